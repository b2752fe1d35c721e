# The two entry points: `make test` (everything from a fresh machine) and `make demo`.
PYTHON ?= /usr/bin/python3
BUILD  ?= build
JOBS   ?= $(shell nproc)
PROJECT ?= examples/sample_project

.PHONY: all deps configure build module test test-cpp test-python demo bench clean

all: build

deps:
	@bash scripts/install-deps.sh

# The build directory is configured for one interpreter, which its cache records; naming another
# PYTHON configures it again instead of silently keeping the old one.
configure: deps
	@configured="$$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' $(BUILD)/CMakeCache.txt 2>/dev/null)"; \
	if [ "$$configured" != "$(PYTHON)" ]; then \
	  [ -z "$$configured" ] || echo "make: $(BUILD) was configured for $$configured; configuring for $(PYTHON)"; \
	  cmake -S . -B $(BUILD) -DPython3_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=RelWithDebInfo; \
	fi

# Everything: the module, the C++ tests and the benchmarks.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The extension module alone.
module: configure
	cmake --build $(BUILD) -j $(JOBS) --target tovik_native

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(abspath $(BUILD))/python $(PYTHON) -m pytest tests/python -q

test: test-cpp test-python

demo: module
	PYTHONPATH=$(abspath $(BUILD))/python $(PYTHON) examples/demo.py $(PROJECT)

bench: build
	PYTHONPATH=$(abspath $(BUILD))/python PYTHON=$(PYTHON) BUILD=$(BUILD) bash bench/run.sh

clean:
	rm -rf $(BUILD)

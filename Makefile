# The two entry points: `make test` (everything from a fresh machine) and `make demo`.
PYTHON ?= /usr/bin/python3
BUILD  ?= build
JOBS   ?= $(shell nproc)
PROJECT ?= examples/sample_project

.PHONY: all deps configure build test test-cpp test-python demo bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DPython3_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest tests/python -q

test: test-cpp test-python

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/demo.py $(PROJECT)

bench: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python PYTHON=$(PYTHON) BUILD=$(BUILD) bash bench/run.sh

clean:
	rm -rf $(BUILD)

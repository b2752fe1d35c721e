# The two entry points: `make test` (everything from a fresh machine) and `make demo`.
PYTHON ?= /usr/bin/python3
BUILD  ?= build
JOBS   ?= $(shell nproc)
PROJECT ?= examples/sample_project
# The build's own make runs below this one; its "Entering directory" lines say nothing here.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build module test test-cpp test-python sanitize demo bench clean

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
	PYTHONPATH=$(abspath $(BUILD))/python $(PYTHON) -m pytest tests/python -q -rs

test: test-cpp test-python

# The module and the C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer in a
# build folder of their own, then CTest and the Python tests run on them; any report fails the run.
# The interpreter is not built with the sanitizer runtime, so the runtime is preloaded into it; the
# interpreter keeps its own allocations until exit, so leak detection is off for it (and the
# embedded interpreter's are suppressed in the C++ tests). TOVIK_SANITIZED tells tests that cap
# memory to skip, since the sanitizer reserves far more address space than the module uses.
SANITIZE_BUILD ?= build-sanitize
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
# g++ 12 reports "may be used uninitialized" on code that the sanitizers' instrumentation rewrites
# (std::expected and std::function moves); the regular build compiles the same code without that
# warning and keeps it on.
SANITIZE_COMPILE_FLAGS := $(SANITIZE_FLAGS) -Wno-maybe-uninitialized
SANITIZE_RUNTIME = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libubsan.so)
SANITIZE_ENV = TOVIK_SANITIZED=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DPython3_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS="$(SANITIZE_COMPILE_FLAGS)" -DCMAKE_CXX_FLAGS="$(SANITIZE_COMPILE_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE_FLAGS)" \
	  -DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE_FLAGS)"
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	$(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(abspath scripts/lsan-interpreter.supp) \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)
	$(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$(SANITIZE_RUNTIME)" \
	  PYTHONPATH=$(abspath $(SANITIZE_BUILD))/python $(PYTHON) -m pytest tests/python -q -rs

demo: module
	PYTHONPATH=$(abspath $(BUILD))/python $(PYTHON) examples/demo.py $(PROJECT)

bench: build
	PYTHONPATH=$(abspath $(BUILD))/python PYTHON=$(PYTHON) BUILD=$(BUILD) bash bench/run.sh

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)

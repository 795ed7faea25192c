# Entry points; see README.md. Everything builds out of tree under build*/.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run demo test bench fuzz format clean

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	@./scripts/run-program $(BUILD)

demo: build
	@./scripts/run-program $(BUILD) --demo

test: build
	@./scripts/run-tests $(BUILD)

bench: build
	@./scripts/run-bench $(BUILD)

fuzz: deps
	@./scripts/run-fuzz

format:
	@git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz

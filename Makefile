# Entry points; see README.md. Everything builds out of tree under build*/.
BUILD ?= build
# Where `make install` puts the program; DESTDIR is honoured as usual.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Ninja where installed (install-deps installs it); a tree made earlier keeps its generator.
GENERATOR = $(if $(wildcard $(BUILD)/CMakeCache.txt),,$(if $(shell command -v ninja),-G Ninja))

.PHONY: deps test-deps configure build program run demo install uninstall package test bench fuzz \
	format clean

deps:
	@./scripts/install-deps

test-deps:
	@./scripts/install-deps --test

configure: deps
	@cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_FLAGS) >/dev/null

# Everything, the tests and benchmarks included, so their packages too.
build: test-deps configure
	@cmake --build $(BUILD) -j$(JOBS)

# The program alone (with the render tool it falls back to and the TV receiver), without the
# tests and benchmarks.
program: configure
	@cmake --build $(BUILD) -j$(JOBS) --target vornek_eq_launcher vornek-eq-render vornek-tv

run: program
	@./scripts/run-program $(BUILD)

demo: program
	@./scripts/run-program $(BUILD) --demo

# The program, the render tool, the page, the desktop entry, icon and metainfo under PREFIX.
install: program
	@cmake --install $(BUILD) --prefix $(PREFIX)

# Removes what the last `make install` from this tree put there.
uninstall:
	@cmake -P $(BUILD)/uninstall.cmake

# A Debian package in $(BUILD)/ (vornek-eq_<version>_<arch>.deb), its Depends from the libraries
# the program links.
package: program
	@cd $(BUILD) && cpack -G DEB

# The tests build their own trees (scripts/run-tests); the optimised tree is not needed for them.
test: test-deps
	@./scripts/run-tests

bench: test-deps build
	@./scripts/run-bench $(BUILD)

# libFuzzer on every target for a bounded time (scripts/run-fuzz; VORNEK_FUZZ_SECONDS per target).
fuzz: test-deps
	@./scripts/run-fuzz

format:
	@git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz

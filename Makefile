# A thin front over two CMake trees: build/host (simulator, tools, tests) and build/target (MIPS).

-include local.mk

BOARD ?= 5000/200
DISK ?= zorvik.img
NET ?= slirp
JOBS ?= $(shell nproc)

NINJA = ninja -j$(JOBS)
SOURCES = $(shell git ls-files -co --exclude-standard '*.cpp' '*.h')

.PHONY: all kernel host setup run test bench fuzz format check-format clean

all: host build/target/build.ninja
	@$(NINJA) -C build/target

kernel: build/target/build.ninja
	@$(NINJA) -C build/target kernels

host: build/host/build.ninja
	@$(NINJA) -C build/host

setup:
	@tools/build/install-packages

build/host/build.ninja: | setup
	@cmake -S . -B build/host -G Ninja --log-level=WARNING

build/target/build.ninja: | setup
	@cmake -S . -B build/target -G Ninja --log-level=WARNING --toolchain cmake/mipsel.cmake

# The disk belongs to the user: it is made once, and no rebuild replaces it.
run: all
	@test -e $(DISK) || { cp --sparse=always build/root.img $(DISK); echo "made $(DISK); delete it to start afresh"; }
	@build/decsim --board $(BOARD) $(if $(SCREEN),--screen) --net builtin=$(NET) --disk $(DISK) build/zorvik-GENERIC_USB

test: all
	@$(NINJA) -C build/host host-tests
	@ctest --test-dir build/host --verbose --no-tests=error --parallel 2

bench: all
	@/usr/bin/python3 bench/run.py

fuzz: all
	@$(NINJA) -C build/host host-tests
	@/usr/bin/python3 tests/fuzz/run.py

format: setup
	@echo $(SOURCES) | xargs -n 64 -P $(JOBS) clang-format -i

check-format: setup
	@echo $(SOURCES) | xargs -n 64 -P $(JOBS) clang-format --dry-run --Werror

clean:
	rm -rf build

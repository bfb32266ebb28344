# make run   : set up, build and run on the embedded SQLite default
# make test  : set up, build and run every test
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test bench clean

all: build

setup:
	./scripts/setup.sh

configure:
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS); fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: setup build
	./$(BUILD_DIR)/all_in_one

test: setup build
	./scripts/run_tests.sh $(BUILD_DIR)

bench: setup build
	./scripts/run_bench.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

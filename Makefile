# Thin wrapper around CMake + Ninja. Settings: pass CMAKE_ARGS, e.g.
#   make run CMAKE_ARGS='-DBASE_URL=http://10.0.0.5:8080 -DNETINSTALL_DIR=/srv/netinstall'
BUILD_DIR ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: all build run test clean configure

all: build

configure:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/pixiecore-api

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

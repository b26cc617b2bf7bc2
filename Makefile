# Thin wrapper around CMake. Settings are compiled in: pass them as CMake cache variables, e.g.
#   make run CMAKE_ARGS='-DBASE_URL=http://10.0.0.5:8080 -DNETINSTALL_DIR=/srv/netinstall'
BUILD_DIR ?= build
RUN_BUILD_DIR ?= build-run
PACKAGE_BUILD_DIR ?= build-package
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)
GENERATOR ?= $(if $(shell command -v ninja),Ninja,Unix Makefiles)

.PHONY: all build run test package bench soak clean

all: build

build:
	cmake -S . -B $(BUILD_DIR) -G "$(GENERATOR)" $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The service alone: no test framework needed.
run:
	cmake -S . -B $(RUN_BUILD_DIR) -G "$(GENERATOR)" -DBUILD_TESTING=OFF $(CMAKE_ARGS)
	cmake --build $(RUN_BUILD_DIR) -j $(JOBS) --target pixiecore-api
	./$(RUN_BUILD_DIR)/pixiecore-api

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# A Debian package of the service alone, installing under /usr, with the settings of CMAKE_ARGS.
package:
	cmake -S . -B $(PACKAGE_BUILD_DIR) -G "$(GENERATOR)" -DBUILD_TESTING=OFF \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_ARGS)
	cmake --build $(PACKAGE_BUILD_DIR) -j $(JOBS) --target package

# The service beside nginx, h2o and lighttpd under the same load (several minutes; see bench/README.md).
bench:
	bench/compare_servers.sh

# Mixed load against a Release binary for SOAK_SECONDS (default 600); not part of `make test`.
soak:
	tests/soak/run.sh

clean:
	rm -rf $(BUILD_DIR) $(RUN_BUILD_DIR) $(PACKAGE_BUILD_DIR) build-asan build-tsan build-fuzz build-bench \
	  build-compare build-soak

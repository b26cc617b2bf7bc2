# Thin wrapper around CMake. Settings are compiled in: pass them as CMake cache variables, e.g.
#   make run CMAKE_ARGS='-DBASE_URL=http://10.0.0.5:8080 -DNETINSTALL_DIR=/srv/netinstall'
BUILD_DIR ?= build
RUN_BUILD_DIR ?= build-run
PACKAGE_BUILD_DIR ?= build-package
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)
# Installs the Debian packages a target needs when missing (as root; else prints the sudo line).
NEEDS = scripts/install_packages.sh
# The generator is picked as each recipe runs, after its install step may have added Ninja:
# GENERATOR when given, else Ninja when present. A configured build directory keeps its own.
GENERATOR ?=
NINJA_WHEN_PRESENT = $$(command -v ninja >/dev/null && echo Ninja || echo 'Unix Makefiles')
CONFIGURE = CMAKE_GENERATOR="$(or $(GENERATOR),$(NINJA_WHEN_PRESENT))" cmake -S .

.PHONY: all build run test package bench soak clean

all: build

# Everything, tests included: `make test` installs what this needs.
build:
	$(CONFIGURE) -B $(BUILD_DIR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The service alone: no test framework needed.
run:
	$(NEEDS) run
	$(CONFIGURE) -B $(RUN_BUILD_DIR) -DBUILD_TESTING=OFF $(CMAKE_ARGS)
	cmake --build $(RUN_BUILD_DIR) -j $(JOBS) --target pixiecore-api
	./$(RUN_BUILD_DIR)/pixiecore-api

test:
	$(NEEDS) test
	$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# A Debian package of the service alone, installing under /usr, with the settings of CMAKE_ARGS.
# The build directory keeps only the package just made.
package:
	$(NEEDS) package
	rm -f $(PACKAGE_BUILD_DIR)/pixiecore-api_*.deb
	$(CONFIGURE) -B $(PACKAGE_BUILD_DIR) -DBUILD_TESTING=OFF \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_ARGS)
	cmake --build $(PACKAGE_BUILD_DIR) -j $(JOBS) --target package

# The service beside nginx, h2o and lighttpd under the same load (several minutes; see bench/README.md).
bench:
	$(NEEDS) bench
	bench/compare_servers.sh

# Mixed load against a Release binary for SOAK_SECONDS (default 600); not part of `make test`.
soak:
	tests/soak/run.sh

clean:
	rm -rf $(BUILD_DIR) $(RUN_BUILD_DIR) $(PACKAGE_BUILD_DIR) build-asan build-tsan build-fuzz build-bench \
	  build-compare build-soak build-fresh build-package-check

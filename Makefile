# Wraps CMake. `make` builds into build/, `make test` builds and runs every test.
BUILD ?= build
CMAKE_FLAGS ?=
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all configure test test-sanitize bench install package clean

PREFIX ?= /usr/local

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_FLAGS)

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same tests built with the address and undefined-behaviour sanitizers.
test-sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS="-DGARV_SANITIZE=ON"

# DESTDIR, when set, is honoured by cmake --install.
install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of both programs and their manual pages, made by CPack.
package: all
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf build build-sanitize

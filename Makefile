# Wraps CMake. `make` builds into build/, `make test` builds and runs every test.
BUILD ?= build
CMAKE_FLAGS ?=
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all configure test test-sanitize demo bench install uninstall package clean fuzz memcheck dos screenshots

PREFIX ?= /usr/local

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# A build directory is configured once it holds the build tool's file; one
# with only a cache is what a failed configure left, and its cache goes, so
# that nothing of it (a compiler, a generator) is kept. $(call reconfigure,FLAGS)
# configures $(BUILD) again, or afresh, with CMAKE_FLAGS and FLAGS.
CONFIGURED = test -f $(BUILD)/build.ninja || test -f $(BUILD)/Makefile
FRESH = rm -f $(BUILD)/CMakeCache.txt; cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_FLAGS)
reconfigure = if $(CONFIGURED); then cmake $(BUILD) $(CMAKE_FLAGS) $(1); else $(FRESH) $(1); fi

configure:
	@$(CONFIGURED) || { $(FRESH); }

# Installs what the tests need, then every test must be built: a library
# still missing stops the configure. At the end, each test skipped, and why.
test:
	@sh tools/need-packages test
	@$(call reconfigure,-DGARV_ALL_TESTS=ON)
	cmake --build $(BUILD) -j $(JOBS)
	@sh tools/run-tests $(BUILD) $(JOBS)

# The same tests built with the address and undefined-behaviour sanitizers.
test-sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS="-DGARV_SANITIZE=ON"

# The lock on a demo password: garvpass writes the password file for "demo"
# into a fresh temporary directory, then garvisto runs on it at this terminal.
# The directory goes on every end, Ctrl-C at the question included. The lock
# is started by a shell that tells its own process number and then becomes
# the lock, so that the number it tells is the lock's. Configuring and
# building say nothing but what the build leaves out, unless they fail.
demo:
	@mkdir -p $(BUILD) && log=$(BUILD)/demo-build.log; \
	if ! { { $(CONFIGURED) || { $(FRESH); }; } && \
	       cmake --build $(BUILD) -j $(JOBS) --target garvpass garvisto; } >$$log 2>&1; then \
		cat $$log; echo "Building the demo failed; its log is $$log." >&2; exit 1; \
	fi; \
	cat $(BUILD)/left-out.txt 2>/dev/null; true
	@dir=$$(mktemp -d) || exit 1; \
	trap 'rm -rf "$$dir"' EXIT; trap 'exit 130' INT; trap 'exit 143' TERM; trap 'exit 129' HUP; \
	if ! out=$$(printf 'demo\rdemo\r%s\n' "$$dir" | $(BUILD)/passgen/garvpass); then \
		printf '%s\n' "$$out"; exit 1; \
	fi; \
	echo; \
	echo "A password file for the password \"demo\" is in $$dir."; \
	echo "After Enter the lock takes this terminal; type demo and Enter to end it."; \
	echo "After INVALID PASSWORD just type it again: the first key is part of the entry."; \
	sh -c 'echo "Three wrong entries lock it for good: then end it from another terminal with"; \
		echo "    kill $$$$"; \
		printf "Press Enter to start the lock. "; read answer && exec "$$0" "$$1"' \
		$(BUILD)/lock/garvisto "$$dir"

# The benchmark: the real lock program on pseudo-terminals beside a floor
# program, every measurement run BENCH_RUNS times; it prints the table of
# docs/performance.md, each figure the median of the runs with their range
# and the target beside it (BENCH_FLAGS may add --idle-seconds S, --copies C
# and --many M, the locks run at once). Then the DOS programs' sizes, the
# DOS lock's start from exec to its screen beside a floor program, timed
# inside DOSBox BENCH_RUNS times, and DOSBox's processor while the DOS lock
# waits beside DOSBox at its own prompt.
BENCH_RUNS ?= 5
BENCH_FLAGS ?=
bench:
	@sh tools/need-packages build bench
	@$(call reconfigure,)
	cmake --build $(BUILD) -j $(JOBS) --target garv_bench garvisto garv_floor
	$(BUILD)/bench/garv_bench --runs $(BENCH_RUNS) $(BENCH_FLAGS) $(BUILD)/lock/garvisto $(BUILD)/bench/garv_floor
	cmake --build $(BUILD) -j $(JOBS) --target garv_dos_programs garv_dos_probe garvpass
	python3 bench/dos_bench.py --runs $(BENCH_RUNS) --dos $(BUILD)/dos --probe $(BUILD)/tests/dos/PROBE.COM \
		--garvpass $(BUILD)/passgen/garvpass

# The pictures of docs/images, taken again from the real programs: the lock
# in xterm under Xvfb and in DOSBox (tools/screenshots). The test
# screenshots.pictures compares them with what the lock draws.
screenshots:
	@sh tools/need-packages screenshots
	@$(call reconfigure,)
	cmake --build $(BUILD) -j $(JOBS) --target garvisto garvpass screen_cells garv_dos_programs garv_dos_probe
	python3 tools/screenshots $(BUILD)

# The fuzzers, built with clang in a directory of their own, about a minute
# each; what they find stays in $(FUZZ_BUILD)/corpus and /artifacts.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	@sh tools/need-packages fuzz
	sh fuzz/run_fuzzers.sh all $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The in-process tests under valgrind's memcheck, in a build without the
# sanitizers.
MEMCHECK_BUILD ?= build-memcheck
memcheck:
	@sh tools/need-packages build memcheck
	$(MAKE) all BUILD=$(MEMCHECK_BUILD) CMAKE_FLAGS="-DGARV_SANITIZE=OFF"
	sh tests/hardening/memcheck.sh $(MEMCHECK_BUILD)

# Built without the tests in a directory of its own: installing needs
# nothing beyond the compiler, CMake and make. DESTDIR, when set, is honoured
# by cmake --install. /etc/shells is the administrator's: it is not touched,
# and garvlogin must not be listed there (su would run another shell past it).
INSTALL_BUILD ?= build-install
install:
	@sh tools/need-packages build
	@$(MAKE) --no-print-directory configure BUILD=$(INSTALL_BUILD) CMAKE_FLAGS="$(CMAKE_FLAGS) -DBUILD_TESTING=OFF"
	cmake --build $(INSTALL_BUILD) -j $(JOBS) --target garv_installed
	cmake --install $(INSTALL_BUILD) --prefix $(PREFIX)
	@echo "garvlogin, the login shell, is $(PREFIX)/bin/garvlogin. Root makes it a user's"
	@echo "login shell with: usermod -s $(PREFIX)/bin/garvlogin USER"
	@echo "Do not add it to /etc/shells: su -s would then run another shell past the lock."

# Takes back what install put for the same PREFIX and DESTDIR: the files the
# install rules put there, learnt from the same build (tools/uninstall).
uninstall:
	@sh tools/need-packages build
	@$(MAKE) --no-print-directory configure BUILD=$(INSTALL_BUILD) CMAKE_FLAGS="$(CMAKE_FLAGS) -DBUILD_TESTING=OFF"
	cmake --build $(INSTALL_BUILD) -j $(JOBS) --target garv_installed
	sh tools/uninstall $(INSTALL_BUILD) $(PREFIX)
	@echo "Give each user whose login shell was $(PREFIX)/bin/garvlogin another one, as root:"
	@echo "usermod -s /bin/bash USER. If it was added to /etc/shells: remove-shell $(PREFIX)/bin/garvlogin"

# The Debian package, made by dpkg-buildpackage in a copy of the source tree;
# the .deb lands in $(PACKAGE_DIR).
PACKAGE_DIR ?= build-package
package:
	@sh tools/need-packages build package
	sh tools/make-package $(PACKAGE_DIR)

# The DOS programs GARVISTO.COM and GARVPASS.COM, and garvisto-dos.zip with
# both and README.TXT, in $(DOS_BUILD): a CMake project of its own
# (platform/dos/), built by g++ for 16-bit real mode.
DOS_BUILD ?= build-dos
dos:
	@sh tools/need-packages dos
	@test -f $(DOS_BUILD)/build.ninja || test -f $(DOS_BUILD)/Makefile || \
		{ rm -f $(DOS_BUILD)/CMakeCache.txt; cmake -S platform/dos -B $(DOS_BUILD) $(GENERATOR); }
	cmake --build $(DOS_BUILD) -j $(JOBS)

clean:
	rm -rf build build-sanitize $(INSTALL_BUILD) $(PACKAGE_DIR) $(DOS_BUILD)

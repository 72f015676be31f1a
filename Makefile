# The front door. `make demo` runs corvan on a simulated server; `make check`
# installs what is missing, builds and runs every test.
SHELL := /bin/bash
JOBS ?= 2
BUILD := build
SAN_BUILD := build-sanitize
WIN_BUILD := build-windows
LINUX_BUILD := build-linux
DEPS := $(CURDIR)/.deps

WINE_PREFIX_DIR ?= $(HOME)/.wine-corvan
# Each test carries its own time limit (tests/CMakeLists.txt); this one is
# the backstop for any test that comes without.
CTEST := ctest --timeout 900

.PHONY: deps native linux dist-linux check-linux check-reproducible-linux demo check check-lane-native check-lane-windows check-native check-sanitize check-memcheck check-fuzz check-fleet fuzz bench bench-fleet windows check-windows dist check-dist clean

deps:
	./scripts/install-deps.sh

native: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# corvan for Linux servers (CORVAN_LINUX_SERVER): the vendor's Linux tools
# and their listing, the paths Linux keeps things in. Only the program: its
# tests are the native build's suite and simulated tools
# (docs/linux-build.md).
linux: deps
	cmake -S . -B $(LINUX_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVAN_LINUX_SERVER=ON \
	  -DCORVAN_BUILD_TESTS=OFF >/dev/null
	cmake --build $(LINUX_BUILD) -j $(JOBS) --target corvan

# Its Debian package, dist/corvan_<version>_<arch>.deb.
dist-linux: linux
	cmake --build $(LINUX_BUILD) -j $(JOBS) --target dist-linux

# The Linux-form pass of the end-to-end suite against build-linux/corvan,
# then the package installed into a scratch root and run on a simulated
# server (and packed once more from the same program, which must give the
# same bytes).
check-linux: native dist-linux
	./scripts/linux-e2e.sh $(BUILD) $(LINUX_BUILD)
	./scripts/test-deb.sh $(BUILD) $(LINUX_BUILD)

# corvan and the package built again from a copy of the sources in another
# folder, which must give the same bytes: a third build of corvan, so not
# part of `make check`.
check-reproducible-linux: dist-linux
	./scripts/check-reproducible-deb.sh $(LINUX_BUILD)

demo: native
	./scripts/demo.sh $(BUILD)

# The stages run in two lanes side by side, each lane one stage after
# another: the native suites, sanitizers, valgrind, fuzzers and fleet; and
# the Windows build, its suites under wine and the package. One lane's
# waiting (closing pauses, wine, the configure of libxml2, one fuzzer per
# core) is then the other lane's compiling. A stage's output comes out
# whole when the stage ends.
check: deps
	$(MAKE) --no-print-directory -j2 --output-sync=target check-lane-native check-lane-windows

check-lane-native: native
	$(MAKE) --no-print-directory check-native check-linux check-sanitize check-memcheck check-fuzz check-fleet CHECK_LANE=native

# The Windows lane needs the native programs too (the end-to-end suite is
# one of them), and leaves their build folder to the native lane.
check-lane-windows: windows native
	$(MAKE) --no-print-directory check-windows check-dist CHECK_LANE=windows

ifdef CHECK_LANE
.NOTPARALLEL:
endif

# Every end-to-end case runs in a directory of its own, so they run side by
# side; most of their time is corvan's closing pause.
check-native: native
	$(CTEST) --test-dir $(BUILD) --output-on-failure -j 8

# The unit and end-to-end suites built with AddressSanitizer and
# UndefinedBehaviorSanitizer (corvan and the simulated tools alike).
check-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVAN_SANITIZE=ON >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(CTEST) --test-dir $(SAN_BUILD) --output-on-failure -j 8

# The main end-to-end scenarios with corvan under valgrind's memcheck: any
# invalid read or write changes the exit status, which the tests check.
MEMCHECK_CASES := e2e\.(StartTest\..*|UpgradeTest\.(DecisionTable|AnswersToTheQuestion|NewerImage.*)|ReportTest\.(RoundTrip.*|UnreadableReports)|FaultTest\.(ToolOutputFaults|ReportWithSixty.*|InjectionFromTheStatusListing))
check-memcheck: native
	CORVAN_LAUNCHER="valgrind -q --error-exitcode=99 --log-file=$(CURDIR)/$(BUILD)/memcheck.%p.log" \
	  $(CTEST) --test-dir $(BUILD) --output-on-failure -j 4 -R '$(MEMCHECK_CASES)'

# One statically linked corvan.exe (and the simulated tools and unit tests as
# Windows programs), against a static libxml2 built from Debian's source.
define configure-windows
	./scripts/build-libxml2-mingw.sh $(DEPS)/mingw
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCORVAN_MINGW_PREFIX=$(DEPS)/mingw >/dev/null
endef

windows: deps
	$(configure-windows)
	cmake --build $(WIN_BUILD) -j $(JOBS)

# The release package, dist/corvan-<version>-win64.zip: the corvan.exe of the
# Windows build (the one check-windows tests), the README followed by the
# pages of docs/ and the licence, with CRLF line ends, and SHA256SUMS. Only corvan.exe is built for it.
# With SIGN_PFX=FILE SIGN_PASSWORD_FILE=FILE (and SIGN_TIMESTAMP_URL=URL)
# corvan.exe is signed before it is packed: scripts/make-dist.py reads the
# three from the environment.
export SIGN_PFX SIGN_PASSWORD_FILE SIGN_TIMESTAMP_URL
dist: deps
	$(configure-windows)
	cmake --build $(WIN_BUILD) -j $(JOBS) --target dist

# Under wine "C:\ravuvido.log" lies on the prefix's drive C: every
# end-to-end case gets a drive C of its own, in one of a few prefixes made
# from $(WINE_PREFIX_DIR), and they run side by side (scripts/wine-e2e.sh).
# Then the fleet role's Windows script runs corvan.exe under wine, in a
# prefix of its own (tests/fleet/run-wine.sh).
check-windows: $(if $(filter windows,$(CHECK_LANE)),,native) windows
	export WINEPREFIX=$(WINE_PREFIX_DIR); eval "$$(./scripts/wine-setup.sh)" && \
	$(CTEST) --test-dir $(WIN_BUILD) --output-on-failure && \
	./scripts/wine-e2e.sh $(BUILD) $(WIN_BUILD) && \
	./tests/fleet/run-wine.sh $(WIN_BUILD)

# The Ansible role of fleet/ on a simulated fleet of servers on this machine
# (ansible_connection=local, then real ssh through an sshd of the tests' own;
# needs root), after ansible-lint and a syntax check; over ssh also the
# corvan for Linux servers. Ansible keeps its state in $(BUILD)/fleet-state.
check-fleet: native linux
	FLEET_LINUX_BUILD_DIR=$(CURDIR)/$(LINUX_BUILD) ./tests/fleet/run.sh $(BUILD)

# The unsigned package, then corvan.exe and the zip built again from a copy
# of the sources in another folder, which must give the same bytes; then a
# package signed with a throwaway certificate, checked and run as an
# administrator receives it, under wine on a simulated server.
check-dist: windows
	$(MAKE) --no-print-directory dist SIGN_PFX= SIGN_PASSWORD_FILE= SIGN_TIMESTAMP_URL=
	./scripts/check-reproducible.sh $(WIN_BUILD) $(DEPS)/mingw
	export WINEPREFIX=$(WINE_PREFIX_DIR); eval "$$(./scripts/wine-setup.sh)" && \
	./scripts/check-signing.sh $(WIN_BUILD)

# libFuzzer targets for every parser of outside input: a minute each, or a
# short smoke run in every check. Seeds and kept findings are under fuzz/.
fuzz: deps
	./fuzz/run.sh 60

check-fuzz: deps
	./fuzz/run.sh 10

# corvan against the bare cost of the tool runs it makes (bench/RESULTS.md).
bench: deps
	./bench/run.sh

# A rollout of fleet/upgrade.yml over 30 simulated servers reached over ssh,
# with and without pipelining (bench/RESULTS.md; needs root).
bench-fleet: native
	./bench/fleet.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(WIN_BUILD) $(LINUX_BUILD) build-fuzz build-bench dist

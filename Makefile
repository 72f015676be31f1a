# The front door. `make demo` runs corvan on a simulated server; `make check`
# installs what is missing, builds and runs every test.
SHELL := /bin/bash
JOBS ?= 2
BUILD := build
SAN_BUILD := build-sanitize
WIN_BUILD := build-windows
DEPS := $(CURDIR)/.deps

.PHONY: deps native demo check check-native check-sanitize windows check-windows clean

deps:
	./scripts/install-deps.sh

native: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: native
	./scripts/demo.sh $(BUILD)

check: check-native

# Every end-to-end case runs in a directory of its own, so they run side by
# side; most of their time is corvan's closing pause.
check-native: native
	ctest --test-dir $(BUILD) --output-on-failure -j 8

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(WIN_BUILD)

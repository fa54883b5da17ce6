# SPDX-License-Identifier: GPL-3.0-or-later
# Thin wrapper over CMake. `make test` and `make demo` install the missing
# Debian packages first (`make deps`), so a fresh Debian 12 machine needs
# nothing else; no build step installs anything.
BUILD ?= build
CMAKE_FLAGS ?= -DTRAMELO_WERROR=ON
# ccache when it is installed: a fresh build folder or a branch switch
# recompiles only what changed.
CCACHE := $(shell command -v ccache)
LAUNCHER := $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE))
JOBS ?= $(shell nproc)
# Package groups of tools/install-deps.sh that `make deps` installs.
DEPS ?= build run test
BENCH ?= OFF
# The demonstrations' discs are made here and are in no database: their
# lookup goes to the discard port of this machine, never to MusicBrainz.
STAY_LOCAL = TRAMELO_MUSICBRAINZ_URL=http://127.0.0.1:9 TRAMELO_COVERART_URL=http://127.0.0.1:9
# More of ctest's options for `make test` (.ci/run leaves some tests out of
# the sanitized run).
CTEST_ARGS ?=

.PHONY: all deps configure build test check demo demo-drive bench package package-root screenshots clean
# CMake runs the build in parallel; the steps here come one after another.
.NOTPARALLEL:

all: build

deps:
	@tools/install-deps.sh $(DEPS)

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRAMELO_BUILD_BENCH=$(BENCH) \
	    $(LAUNCHER) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# The whole suite, in parallel: the real-time sound tests share a lock and
# the timing tests run alone (tests/CMakeLists.txt).
test: deps build
	cd $(BUILD) && ctest --output-on-failure --timeout 600 -j$(JOBS) $(CTEST_ARGS)

# The edit loop's tests: the units, the windows and the quick scripts.
check: build
	cd $(BUILD) && ctest --output-on-failure --timeout 120 -j$(JOBS) -L '^(unit|gui)$$' \
	    -LE '^(slow|audio|timing)$$'

# Only what the first window needs: the program, its image helper and the
# sample disc.
demo: DEPS = build run
demo: deps configure
	cmake --build $(BUILD) -j$(JOBS) --target tramelo-image tramelo-imagescan disc_sample
	$(STAY_LOCAL) $(BUILD)/bin/tramelo-image $(BUILD)/discs/sample.cue

# The real program on the machine's default drive, here a simulated one
# holding the sample disc.
demo-drive: DEPS = build run
demo-drive: deps configure
	cmake --build $(BUILD) -j$(JOBS) --target tramelo tramelo-fakedrive disc_sample
	$(STAY_LOCAL) $(BUILD)/bin/tramelo-fakedrive $(BUILD)/discs/sample.cue -- $(BUILD)/bin/tramelo

bench: DEPS = build run test bench
bench: BENCH = ON
bench: deps configure
	$(STAY_LOCAL) cmake --build $(BUILD) -j$(JOBS) --target bench

package: build
	cd $(BUILD) && cpack -G DEB
	/usr/bin/python3 tests/packaging/check_package.py lintian \
	    "$$(ls -t $(BUILD)/tramelo_*.deb | head -n 1)" packaging/lintian-accepted

# The package installed into a fresh Debian 12 root without Recommends, its
# windows drawn there as here (Debian's mirror and root needed, about a
# minute; not part of `make test`).
package-root: DEPS = build run test root
package-root: deps package
	/usr/bin/python3 tests/packaging/clean_root.py \
	    "$$(ls -t $(BUILD)/tramelo_*.deb | head -n 1)" $(BUILD)

screenshots: build
	$(STAY_LOCAL) cmake --build $(BUILD) --target screenshots

clean:
	rm -rf $(BUILD)

# SPDX-License-Identifier: GPL-3.0-or-later
# Thin wrapper over CMake. `make test` and `make demo` install what is
# missing first, so a fresh Debian 12 machine needs nothing else.
BUILD ?= build
CMAKE_FLAGS ?= -DTRAMELO_WERROR=ON
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo demo-drive bench package screenshots clean

all: build

deps:
	@tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 600

demo: build
	$(BUILD)/bin/tramelo-image $(BUILD)/discs/sample.cue

# The real program on the machine's default drive, here a simulated one
# holding the sample disc.
demo-drive: build
	$(BUILD)/bin/tramelo-fakedrive $(BUILD)/discs/sample.cue -- $(BUILD)/bin/tramelo

bench: build
	cmake --build $(BUILD) --target bench

package: build
	cd $(BUILD) && cpack -G DEB
	/usr/bin/python3 tests/packaging/check_package.py lintian \
	    "$$(ls -t $(BUILD)/tramelo_*.deb | head -n 1)" packaging/lintian-accepted

screenshots: build
	/usr/bin/python3 tests/e2e/screenshots.py $(BUILD) docs/screenshots

clean:
	rm -rf $(BUILD)

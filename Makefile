# SPDX-License-Identifier: Apache-2.0
# Entry points. `make test` sets up a fresh Debian machine, builds and runs
# every test; `make demo` issues a certificate from a local test authority;
# `make deb` builds the Debian packages; `make soak` renews a tree of
# certificates for half an hour under the sanitizers.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test demo deb deb-here soak clean

all: build

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -DQVACME_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The suite runs twice: as built, then built with AddressSanitizer and
# UndefinedBehaviorSanitizer (SANITIZE=0 skips that pass); then every fuzz
# target runs for FUZZ_SECONDS (0 skips them).
SANITIZE ?= 1
FUZZ_SECONDS ?= 60
# Only an end-to-end test against Pebble that fails is run a second time
# (scripts/run-tests.sh), and every test that needed it is named at the end.

test: build
	bash scripts/run-tests.sh $(BUILD) $(JOBS)
ifneq ($(SANITIZE),0)
	cmake -S . -B $(BUILD)-asan -DQVACME_WERROR=ON -DQVACME_SANITIZE=ON -DQVACME_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-asan -j $(JOBS)
	bash scripts/run-tests.sh $(BUILD)-asan $(JOBS)
endif
ifneq ($(FUZZ_SECONDS),0)
	if [ -x scripts/fuzz.sh ]; then FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh; fi
endif
	@for f in $(BUILD)/Testing/passed-on-second-run $(BUILD)-asan/Testing/passed-on-second-run; do \
	  if [ -s $$f ]; then echo "make test: passed only on their second run ($$f):"; sed 's/^/  /' $$f; fi; done

demo: build
	bash scripts/demo.sh $(BUILD)

# The Debian 13 packages, built inside a Debian 13 root that debootstrap
# makes once in /var/cache/quivarel-debootstrap (as root; the Debian mirror
# must be reachable); they land in $(BUILD)-deb/. `make deb-here` builds
# them for the Debian release of this machine instead.
deb: setup
	bash scripts/deb-build.sh $(BUILD)-deb

deb-here: setup
	bash scripts/deb-build.sh --here $(BUILD)-deb

# Not part of `make test`: SOAK_MINUTES (default 30) of `renew --all
# --force` over 200 certificates against a Pebble that refuses nonces,
# built with AddressSanitizer and UndefinedBehaviorSanitizer (bench/soak.sh
# lists the SOAK_ settings it reads).
soak: setup
	cmake -S . -B $(BUILD)-asan -DQVACME_WERROR=ON -DQVACME_SANITIZE=ON -DQVACME_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-asan -j $(JOBS) --target qvacme quivarel-acme
	bash bench/soak.sh $(BUILD)-asan

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-fuzz $(BUILD)-deb

# Entry points. `make test` sets up a fresh Debian machine, builds and runs
# every test; `make demo` issues a certificate from a local test authority;
# `make deb` builds the Debian package.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test demo deb clean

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

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
ifneq ($(SANITIZE),0)
	cmake -S . -B $(BUILD)-asan -DQVACME_WERROR=ON -DQVACME_SANITIZE=ON -DQVACME_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS)
endif
ifneq ($(FUZZ_SECONDS),0)
	if [ -x scripts/fuzz.sh ]; then FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh; fi
endif

demo: build
	bash scripts/demo.sh $(BUILD)

# A build of its own for /usr (the library in the multiarch directory),
# without tests or benchmarks; the package lands in $(BUILD)-deb/.
deb: setup
	cmake -S . -B $(BUILD)-deb -DCMAKE_INSTALL_PREFIX=/usr -DQVACME_BUILD_TESTS=OFF -DQVACME_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-deb -j $(JOBS)
	cd $(BUILD)-deb && cpack -G DEB

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-fuzz $(BUILD)-deb

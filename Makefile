# Thin wrapper: set-up, build, then run or test.
#   make test      the default build and its tests, then the sanitizer build
#                  and the whole suite under it, then the fuzz targets for
#                  FUZZ_SECONDS each (what .ci/run runs)
#   make sanitize  only the sanitizer build and its tests
#   make fuzz      only the fuzz targets (make fuzz FUZZ_SECONDS=60 by hand)
#   make fuzz-long every fuzz target for FUZZ_LONG_SECONDS, JOBS at a time,
#                  growing a corpus kept outside the tree in FUZZ_CORPUS
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 5
FUZZ_LONG_SECONDS ?= 3600
FUZZ_CORPUS ?= $(HOME)/.cache/pei-fuzz-corpus

.PHONY: setup build run test sanitize fuzz fuzz-long clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

run: build
	@./build/Tools/peiboot/peiboot $(ARGS)

test: build
	@ctest --preset default -j $(JOBS)
	@$(MAKE) --no-print-directory sanitize JOBS=$(JOBS)
	@$(MAKE) --no-print-directory fuzz JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS)

sanitize: setup
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize -j $(JOBS)
	@ctest --preset sanitize -j $(JOBS)

fuzz: setup
	@cmake --preset fuzz -DPEI_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@ctest --preset fuzz -j $(JOBS)

fuzz-long: setup
	@cmake --preset fuzz -DPEI_FUZZ_LONG_SECONDS=$(FUZZ_LONG_SECONDS) -DPEI_FUZZ_CORPUS=$(abspath $(FUZZ_CORPUS)) >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@ctest --test-dir build-fuzz -L '^fuzz-long$$' -j $(JOBS) --output-on-failure

clean:
	@rm -rf build build-sanitize build-fuzz

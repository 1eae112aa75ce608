# Thin wrapper: set-up, build, then run or test.
JOBS ?= $(shell nproc)

.PHONY: setup build run test sanitize clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

run: build
	@./build/Tools/peiboot/peiboot $(ARGS)

test: build
	@ctest --preset default -j $(JOBS)

sanitize: setup
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize -j $(JOBS)
	@ctest --preset sanitize -j $(JOBS)

clean:
	@rm -rf build build-sanitize

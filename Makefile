# The two commands of the README: `make run` and `make test`. Both set up the machine first.
.PHONY: setup build build-node run test clean

JOBS ?= $(shell nproc)
RUN_DIR ?= $(CURDIR)/.run

setup:
	bash scripts/setup

build: setup
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

# Only the executable and the web application it embeds: no test binaries.
build-node: setup
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target vantrell

# Starts the node for a try-out: all state under .run/, bound to localhost only.
run: build-node
	bash scripts/run-local "$(RUN_DIR)" build/dev/vantrell

test: setup
	cmake --preset ci >/dev/null
	bash scripts/timed "ci build" cmake --build --preset ci -j $(JOBS)
	cmake --preset tsan >/dev/null
	bash scripts/test-all build/ci build/tsan

clean:
	rm -rf build .run

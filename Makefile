# The two entry points of a fresh Debian 12 machine: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test build setup clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/release -j $(JOBS) --target drelm-acme

run: build
	./build/release/drelm-acme

test:
	bash scripts/test.sh

clean:
	rm -rf build

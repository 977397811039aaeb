# The two entry points of a fresh Debian 12 machine: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test build setup clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/release -j $(JOBS) --target drelm-acme

# `make run`: a state directory under build/ with a local root, an issuing CA and a TLS
# certificate (made once, kept afterwards), then the server on it over HTTPS. Extra options go
# through ARGS, e.g. `make run ARGS="--auto-validate"`.
RUN_STATE ?= build/run-state
PORT ?= 8080
EXTERNAL_URL ?= https://localhost:$(PORT)

run: build
	bash scripts/prepare_run_state.sh $(RUN_STATE)
	@echo "ACME directory: $(EXTERNAL_URL)/directory"
	@echo "Root to trust:  $(abspath $(RUN_STATE))/ca/root.crt"
	./build/release/drelm-acme --state-dir $(RUN_STATE) --port $(PORT) --external-url $(EXTERNAL_URL) $(ARGS)

test:
	bash scripts/test.sh

clean:
	rm -rf build

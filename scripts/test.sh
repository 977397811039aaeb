#!/usr/bin/env bash
# The whole test suite, from a fresh Debian 12 machine: installs what is missing, builds the
# release and the sanitizer configurations, runs the unit tests of both, the fuzz targets for a
# bounded time, and the black-box tests against real tools.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${DRELM_JOBS:-$(nproc)}
fuzz_seconds=${DRELM_FUZZ_SECONDS:-30}

bash scripts/setup.sh

echo "== layering"
/usr/bin/python3 scripts/check_layering.py

echo "== release build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"

echo "== sanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRELM_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs"

echo "== fuzz build"
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRELM_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzzers

echo "== unit tests (release, with the long known-answer runs)"
logs=build/test-logs
mkdir -p "$logs"
DRELM_SLOW_TESTS=1 ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 1500 | tee "$logs/release.log"

echo "== unit tests (address and undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 1500 | tee "$logs/asan.log"

echo "== fuzzing (${fuzz_seconds}s per target)"
fuzzed=0
for target in $(find build/fuzz -name "*_fuzz" -type f -perm -u+x | sort); do
  [ -x "$target" ] || continue
  corpus="build/fuzz/corpus/$(basename "$target")"
  mkdir -p "$corpus"
  seeds="$root/fuzz/seeds/$(basename "$target")"
  [ -d "$seeds" ] || seeds=""
  "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" $seeds >"build/fuzz/$(basename "$target").log" 2>&1 \
    || { tail -n 40 "build/fuzz/$(basename "$target").log"; echo "fuzz target $(basename "$target") failed"; exit 1; }
  echo "$(basename "$target"): no crash in ${fuzz_seconds}s"
  fuzzed=$((fuzzed + 1))
done

echo "== black-box tests"
# Debian's interpreter: pytest and the Python peers (cryptography, argon2) are its packages.
DRELM_BUILD_DIR="$root/build/release" /usr/bin/python3 -m pytest -q tests/e2e | tee "$logs/e2e.log"

# One closing line for the whole run (every stage above stops the script on a failure).
count() { grep -oE "$2" "$logs/$1" | grep -oE '[0-9]+' | tail -n 1; }
unit_release=$(count release.log 'out of [0-9]+')
unit_asan=$(count asan.log 'out of [0-9]+')
e2e=$(count e2e.log '[0-9]+ passed')
echo "unit tests: ${unit_release} release + ${unit_asan} sanitizer; fuzz targets: ${fuzzed}; black-box: ${e2e}"
echo "$((unit_release + unit_asan + fuzzed + e2e)) passed, 0 failed"

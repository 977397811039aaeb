#!/usr/bin/env bash
# The whole test suite, from a fresh Debian 12 machine: installs what is missing, builds the
# release and the sanitizer configurations, runs the unit tests of both, the fuzz targets for a
# bounded time, and the black-box tests against real tools.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${DRELM_JOBS:-$(nproc)}
# One fuzzing budget (seconds of one core) shared by all targets, which run side by side.
fuzz_budget=${DRELM_FUZZ_BUDGET:-240}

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

targets=$(find build/fuzz -name "*_fuzz" -type f -perm -u+x | sort)
fuzzed=$(echo "$targets" | grep -c .)
fuzz_seconds=$(( fuzz_budget / fuzzed ))
[ "$fuzz_seconds" -ge 10 ] || fuzz_seconds=10
echo "== fuzzing (${fuzz_seconds}s per target, ${fuzzed} targets, ${jobs} at a time)"
fuzz_one() {
  local target=$1 name corpus seeds
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/seeds/$name"
  [ -d "$seeds" ] || seeds=""
  if "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" $seeds >"build/fuzz/$name.log" 2>&1; then
    echo "$name: no crash in ${fuzz_seconds}s"
  else
    tail -n 40 "build/fuzz/$name.log"
    echo "fuzz target $name failed"
    return 1
  fi
}
export -f fuzz_one
export root fuzz_seconds
echo "$targets" | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {} || { echo "fuzzing failed"; exit 1; }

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

#!/usr/bin/env bash
# Sets up the machine, builds quorvex and its tests, and runs the suite: a plain
# optimised build, the fuzz targets over their seeds, the suite under
# ThreadSanitizer, and last under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_WERROR=ON "$@" >/dev/null
  if ! ninja -C "$dir" >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"
    exit 1
  fi
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== plain build"
run_suite build
echo "== fuzz targets over their committed seeds (clang, libFuzzer)"
bash fuzz/check.sh build-fuzz
echo "== ThreadSanitizer build"
bash scripts/tsan.sh build-tsan
# Without the precompiled header: every file must compile on its own.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=0 run_suite build-asan -DQUORVEX_SANITIZE=address,undefined -DQUORVEX_BENCH=OFF \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON

#!/usr/bin/env bash
# Builds the fuzz targets (clang) and runs each once over its committed seeds,
# fuzz/corpus/<target>, without fuzzing: an input that once made a target fail
# stays in the seeds and keeps failing until the fault is fixed.
#   bash fuzz/check.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
targets=(tracer_wire cli_parse log_filter log_format)

# The fuzz targets are part of the top-level build; the rest of it stays off.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUORVEX_FUZZ=ON -DQUORVEX_WERROR=ON \
  -DQUORVEX_TESTS=OFF -DQUORVEX_BENCH=OFF >/dev/null
if ! ninja -C "$build" "${targets[@]/%/_fuzz}" >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log"
  exit 1
fi

passed=0
failed=0
for target in "${targets[@]}"; do
  if "$build/fuzz/${target}_fuzz" -runs=0 "fuzz/corpus/$target" >"$build/$target.check.log" 2>&1; then
    passed=$((passed + 1))
    echo "fuzz seeds $target: ok ($(ls "fuzz/corpus/$target" | wc -l) inputs)"
  else
    failed=$((failed + 1))
    echo "fuzz seeds $target: FAILED"
    tail -n 30 "$build/$target.check.log"
  fi
done
echo "fuzz seed runs: $passed of ${#targets[@]} targets clean"
[ "$failed" -eq 0 ]

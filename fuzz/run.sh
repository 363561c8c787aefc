#!/usr/bin/env bash
# Fuzzes every target for a bounded time (default 60 s each, all at once):
#   bash fuzz/run.sh [seconds] [build dir]
# Each target starts from its committed seeds (fuzz/corpus/<target>) and grows
# a working corpus in <build dir>/corpus/<target>; a crash, leak or timeout is
# written to <build dir>/artifacts/<target>/ and fails the script. Copy such an
# input into fuzz/corpus/<target>/ once it is fixed, so check.sh keeps it fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build-fuzz}
targets=(tracer_wire cli_parse log_filter log_format)

# The fuzz targets are part of the top-level build; the rest of it stays off.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUORVEX_FUZZ=ON -DQUORVEX_WERROR=ON \
  -DQUORVEX_TESTS=OFF -DQUORVEX_BENCH=OFF >/dev/null
ninja -C "$build" "${targets[@]/%/_fuzz}" >/dev/null

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$build/artifacts/$target/")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  "$build/fuzz/${target}_fuzz" "${options[@]}" "$build/corpus/$target" "fuzz/corpus/$target" \
    >"$build/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -m1 'stat::number_of_executed_units' "$build/$target.log" | awk '{print $2}')
    cov=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$build/$target.log" | tail -n1 | grep -o 'cov: [0-9]*' || true)
    echo "fuzz $target: ok, ${runs:-?} runs in ${seconds}s, $cov, corpus $(ls "$build/corpus/$target" | wc -l) inputs"
  else
    status=1
    echo "fuzz $target: FAILED (see $build/$target.log and $build/artifacts/$target/)"
    grep -E 'check failed|ERROR: |SUMMARY' "$build/$target.log" | head -n 5 || true
  fi
done
exit $status

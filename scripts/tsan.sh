#!/usr/bin/env bash
# Builds quorvex and its whole test suite under ThreadSanitizer and runs ctest
# (end-to-end and lab tests included):
#   bash scripts/tsan.sh [build dir]        (default build-tsan)
# Reports go to files (TSAN_OPTIONS log_path), so that a race found inside a
# child quorvex process that a test ends with a signal is not lost either: the
# script fails when ctest fails or when any report file was written.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tsan}
started=$(date +%s)

# -Wno-tsan: g++ warns that ThreadSanitizer does not model the
# std::atomic_thread_fence calls in Boost.Asio's handler invocation (its
# "fenced blocks"), and QUORVEX_WERROR would make that fatal. The fences are an
# extra barrier there: the handoff of every handler between threads already
# goes through the scheduler's mutex, which the sanitizer sees (a socket is
# only ever used on its own worker's thread).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_SANITIZE=thread \
  -DQUORVEX_WERROR=ON -DCMAKE_CXX_FLAGS=-Wno-tsan -DQUORVEX_BENCH=OFF >/dev/null
if ! ninja -C "$build" >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  exit 1
fi
built=$(date +%s)

reports="$PWD/$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# halt_on_error: the first report ends the process with status 66, so a test
# that checks the exit status fails at once; second_deadlock_stack for lock
# order reports. scripts/tsan.supp holds the proven false positives inside
# Boost.Asio, each explained there; a report about our own code is a fault.
# atexit_sleep_ms=0: the program ends with _exit() while its worker threads
# still run (the aggregator among them); the sanitizer's default pause of one
# second inside _exit() would let them go on printing reports after "Done".
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 atexit_sleep_ms=0 log_path=$reports/tsan suppressions=$PWD/scripts/tsan.supp"
status=0
# g++ 12's sanitizer runtime cannot lay out its shadow memory on kernels with
# more address randomisation than the x86-64 default (vm.mmap_rnd_bits above
# 28): the tests run with randomisation off.
setarch "$(uname -m)" -R ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=$?

if compgen -G "$reports/tsan*" >/dev/null; then
  echo "ThreadSanitizer reports:"
  for report in "$reports"/tsan*; do
    echo "== $report"
    head -n 60 "$report"
  done
  status=1
fi
echo "tsan: build $((built - started)) s, tests $(($(date +%s) - built)) s"
exit $status

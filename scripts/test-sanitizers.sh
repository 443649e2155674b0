#!/usr/bin/env bash
# Runs the test suite under the sanitizers, each build in a folder of its own:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer, every test;
#   build-tsan  ThreadSanitizer, the tests of our own concurrency (those labelled
#               `concurrency`: logger, accept loop, server and transport, the client and
#               probe, processes, end to end, hostile clients, faults).
# Any report fails the run: the flags make reports fatal in the process that hits them,
# and reports of child processes (the core binary the end-to-end tests start) are
# written to files that are checked at the end.
# With an argument (asan or tsan) only that build runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=2  # the CI machine has two cores
reports="$PWD/build-sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"

common="halt_on_error=1:print_stacktrace=1"
export UBSAN_OPTIONS="$common:log_path=$reports/ubsan"
export ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:log_path=$reports/asan"
export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="$common:second_deadlock_stack=1:log_path=$reports/tsan"

configure() {  # <dir> <sanitizers>
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELM_WERROR=ON \
    -DKELM_SANITIZE="$2" >/dev/null
}

check_reports() {
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:" >&2
    for f in "$reports"/*; do echo "== $f" >&2; cat "$f" >&2; done
    exit 1
  fi
}

run_asan() {
  configure build-asan address,undefined
  cmake --build build-asan -j"$jobs"
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
  check_reports
}

# TSan takes the tests labelled `concurrency` (kelm_test's LABELS) and builds only what
# they need (the tests_concurrency target, the core binary included). The grpc++ interop
# test carries no label: Debian's grpc and absl are not instrumented, and TSan reports
# races inside them that are not ours (our server's side of those calls is covered by
# the Python interop test, whose client is another process).
run_tsan() {
  configure build-tsan thread
  cmake --build build-tsan -j"$jobs" --target tests_concurrency
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L concurrency
  check_reports
}

case "${1:-all}" in
  asan) run_asan ;;
  tsan) run_tsan ;;
  all) run_asan; run_tsan ;;
  *) echo "usage: $0 [asan|tsan]" >&2; exit 2 ;;
esac

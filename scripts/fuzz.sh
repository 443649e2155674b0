#!/usr/bin/env bash
# Builds the fuzz targets as libFuzzer binaries with clang into build-fuzz and runs them.
#   scripts/fuzz.sh                     every target for 5 s (the smoke run of CI)
#   scripts/fuzz.sh <target> <seconds>  one target for longer (session, codec, flags, grammars)
# A run starts from the seed corpus in fuzz/corpus/<target> (never written to) and keeps
# what it finds in build-fuzz/corpus/<target>; a crash leaves its input in
# build-fuzz/crashes/ and fails the script. Such an input, once fixed, belongs in
# fuzz/corpus/<target>/ so every build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

targets=(session codec flags grammars)
seconds=5
if [ $# -gt 0 ]; then
  targets=("$1")
  seconds="${2:-60}"
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DKELM_FUZZ=ON >/dev/null
cmake --build build-fuzz -j2 -- "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir -p build-fuzz/crashes
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  echo "fuzz_$t: ${seconds}s" >&2
  # -close_fd_mask=2: the service logs two lines per call; libFuzzer and the sanitizers
  # keep their own copy of standard error for reports.
  "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$t-" \
    "build-fuzz/corpus/$t" "fuzz/corpus/$t"
done

#!/usr/bin/env bash
# Builds what the benchmark runs: core (optimised, with symbols for the
# profiler) through the main CMake project, the peer through its own, and the
# grpc-java peer with javac (bench/peer-java/build.sh).
# Build directories: $BENCH_CORE_BUILD (build-bench), $BENCH_PEER_BUILD
# (build-bench-peer) and $BENCH_JAVA_BUILD (build-bench-peer-java) at the top
# of the repository.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build_type=${BENCH_BUILD_TYPE:-RelWithDebInfo}
core_build=${BENCH_CORE_BUILD:-$root/build-bench}
peer_build=${BENCH_PEER_BUILD:-$root/build-bench-peer}
java_build=${BENCH_JAVA_BUILD:-$root/build-bench-peer-java}

export PATH="$PATH:/usr/sbin"  # nghttpd
for tool in h2load nghttp nghttpd cmake ninja; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "missing $tool: run bench/install-deps.sh first" >&2
    exit 1
  fi
done

echo "building core ($build_type) in $core_build" >&2
cmake -S "$root" -B "$core_build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
ninja -C "$core_build" -j2 core log_ceiling free_stderr_writes openloop >&2

echo "building the peer in $peer_build" >&2
cmake -S "$here/peer" -B "$peer_build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$peer_build" -j2 core_peer >&2

echo "building the grpc-java peer in $java_build" >&2
bash "$here/peer-java/build.sh" "$java_build"

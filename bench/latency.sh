#!/usr/bin/env bash
# Latency at a given load: builds core, the peer and the open-loop generator
# (bench/build.sh), then runs bench/latency.py: each server at fixed rates on
# two CPU layouts. Figures go to standard output, ending in a Markdown table;
# the JSON to build-bench/latency-results.json, the plot to bench/latency.png.
# Extra arguments go to latency.py, e.g.
#   bench/latency.sh --rates 10000,30000 --layouts 4+2
# Exits non-zero when any run was invalid: a wrong answer or a wrong log.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
core_build=${BENCH_CORE_BUILD:-$root/build-bench}
peer_build=${BENCH_PEER_BUILD:-$root/build-bench-peer}
java_build=${BENCH_JAVA_BUILD:-$root/build-bench-peer-java}

bash "$here/build.sh"
java=()  # the grpc-java peer, where build.sh made it
if [ -x "$java_build/core_peer_java" ]; then java=(--java "$java_build/core_peer_java"); fi
exec /usr/bin/python3 "$here/latency.py" \
  --core "$core_build/services/cmd/core/core" \
  --peer "$peer_build/core_peer" \
  --openloop "$core_build/bench/openloop" \
  --json "$core_build/latency-results.json" \
  --plot "$here/latency.png" "${java[@]}" "$@"

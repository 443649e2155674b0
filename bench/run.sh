#!/usr/bin/env bash
# The benchmark: builds core and the peers (bench/build.sh), then measures core,
# the grpc++ peer, the grpc-java peer and nghttpd on loopback with h2load
# (bench/bench.py). Figures go to standard output, ending in a Markdown table;
# progress goes to standard error.
# Extra arguments go to bench.py (see bench.py --help), e.g.
#   bench/run.sh --reps 5 --loads 16x16
# Exits non-zero when any run was invalid: a wrong answer or a wrong log.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
core_build=${BENCH_CORE_BUILD:-$root/build-bench}
peer_build=${BENCH_PEER_BUILD:-$root/build-bench-peer}
java_build=${BENCH_JAVA_BUILD:-$root/build-bench-peer-java}

bash "$here/build.sh"
export PATH="$PATH:/usr/sbin"  # nghttpd
exec /usr/bin/python3 "$here/bench.py" \
  --core "$core_build/services/cmd/core/core" \
  --peer "$peer_build/core_peer" \
  --java-peer "$java_build/core_peer_java" --kinds core,peer,java,java-direct \
  --json "$core_build/bench-results.json" "$@"

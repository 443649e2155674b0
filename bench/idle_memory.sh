#!/usr/bin/env bash
# Resident memory per idle connection at 1,000 and 10,000 connections for core,
# the peer and nghttpd (bench/idle_memory.py). Builds first (bench/build.sh).
# Extra arguments go to idle_memory.py, e.g. --counts 1000.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
core_build=${BENCH_CORE_BUILD:-$root/build-bench}
peer_build=${BENCH_PEER_BUILD:-$root/build-bench-peer}

bash "$here/build.sh"
export PATH="$PATH:/usr/sbin"  # nghttpd
# Both the client and the servers it starts need a descriptor per connection.
ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 "$here/idle_memory.py" \
  --core "$core_build/services/cmd/core/core" \
  --peer "$peer_build/core_peer" "$@"

#!/usr/bin/env bash
# How core's throughput grows with CPUs: the server pinned to its first 1, 2,
# 4, ... CPUs (one event loop each) and h2load on the CPUs left, with a thread
# per CPU up to 4, so that the load generator is not what limits. Every run is
# checked as in bench/run.sh. Needs at least 2 CPUs; extra arguments go to
# bench.py (e.g. --reps 3 --modes null).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
core_build=${BENCH_CORE_BUILD:-$root/build-bench}

bash "$here/build.sh"
export PATH="$PATH:/usr/sbin"
cpus=$(nproc)
for k in 1 2 4 8 16 32 64; do
  [ $((k * 2)) -le "$cpus" ] || [ "$k" -eq 1 ] || break
  load_threads=$((cpus - k < 4 ? cpus - k : 4))
  echo "## server on CPUs 0-$((k - 1)), h2load -t $load_threads on CPUs $k-$((cpus - 1))"
  /usr/bin/python3 "$here/bench.py" --core "$core_build/services/cmd/core/core" --peer none \
    --kinds core --no-ceiling --server-cpus "0-$((k - 1))" --load-cpus "$k-$((cpus - 1))" \
    --load-threads "$load_threads" --loads 16x16,100x10 "$@" | grep -E '^\| [0-9]'
done

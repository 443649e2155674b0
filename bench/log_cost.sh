#!/usr/bin/env bash
# What the per-call log's two write(2)s cost core: the same binary run as
# "core" with every write to stderr answered at once by a preloaded shim
# (free_stderr_writes), and as "peer" as it is, alternating, stderr to
# /dev/null, with nghttpd as the ceiling (bench/bench.py).
# Extra arguments go to bench.py, e.g.
#   bench/log_cost.sh --reps 5 --server-cpus 0,1 --load-cpus 0,1
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
core_build=${BENCH_CORE_BUILD:-$root/build-bench}

bash "$here/build.sh"
export PATH="$PATH:/usr/sbin"  # nghttpd
wrapper=$core_build/bench/core-free-stderr-writes
printf '#!/bin/sh\nLD_PRELOAD=%s exec %s "$@"\n' \
  "$core_build/bench/libfree_stderr_writes.so" "$core_build/services/cmd/core/core" >"$wrapper"
chmod +x "$wrapper"
exec /usr/bin/python3 "$here/bench.py" --core "$wrapper" \
  --peer "$core_build/services/cmd/core/core" --modes null --loads 16x16,1x1 "$@"

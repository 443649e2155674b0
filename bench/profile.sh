#!/usr/bin/env bash
# Profiles a server under the 16 x 16 load: perf record with call graphs while
# h2load drives it, then a flat report of self time per function. With
# --callgrind it runs the server under valgrind's callgrind instead, for
# instruction counts that repeat from run to run (slower: fewer calls).
#   bench/profile.sh [--callgrind] [core|peer] [seconds]
# Output (perf.data or callgrind.out, and report.txt) lands in
# $BENCH_CORE_BUILD/profile (build-bench/profile).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
core_build=${BENCH_CORE_BUILD:-$root/build-bench}
peer_build=${BENCH_PEER_BUILD:-$root/build-bench-peer}

tool=perf
if [ "${1:-}" = "--callgrind" ]; then tool=callgrind; shift; fi
which=${1:-core}
seconds=${2:-5}
case "$which" in
  core) bin=$core_build/services/cmd/core/core ;;
  peer) bin=$peer_build/core_peer ;;
  *) echo "usage: $0 [--callgrind] [core|peer] [seconds]" >&2; exit 2 ;;
esac

bash "$here/build.sh"
out=$core_build/profile
mkdir -p "$out"
printf '\x00\x00\x00\x00\x07\x0a\x05\x30\x2e\x34\x2e\x32' > "$out/body.bin"
port=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import benchlib; print(benchlib.free_port())' "$here")
load=(h2load -t 1 -c 16 -m 16 -d "$out/body.bin"
      -H 'content-type: application/grpc' -H 'te: trailers' -H 'version: 2.0.1'
      "http://127.0.0.1:$port/core.Core/Check")

server_pid=""
cleanup() { if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT

wait_listening() {
  for _ in $(seq 1 200); do
    if ss -Hltn "sport = :$port" | grep -q LISTEN; then return 0; fi
    sleep 0.05
  done
  echo "server did not listen on $port" >&2
  exit 1
}

if [ "$tool" = perf ]; then
  # The server runs under perf rather than perf attaching to it: on some VMs
  # an attached perf (-p) records no samples. DWARF unwinding: the optimised
  # build keeps no frame pointers.
  perf record -q -e cpu-clock -F 999 --call-graph dwarf,16384 -o "$out/perf.data" \
    -- "$bin" -port "$port" 2>/dev/null &
  perf_pid=$!
  wait_listening
  server_pid=$(pgrep -P "$perf_pid" | head -1)
  "${load[@]}" -D "$seconds" | grep -E '^(finished|requests|traffic)'
  cleanup; server_pid=""
  wait "$perf_pid" || true
  {
    echo "self time per function (perf report --no-children):"
    perf report -i "$out/perf.data" --no-children -F overhead,dso,sym --stdio -g none \
      --percent-limit 0.5 2>/dev/null | grep -E '^ +[0-9.]+%' | sed -E 's/[[:space:]]+$//' | head -40 || true
    echo
    echo "time including callees (perf report --children), named functions only:"
    perf report -i "$out/perf.data" --children -F overhead_children,overhead,sym --stdio -g none \
      --percent-limit 2 2>/dev/null | grep -E '^ +[0-9.]+%' | grep -v '\] 0x0' \
      | sed -E 's/[[:space:]]+$//' | head -40 || true
  } > "$out/report.txt"
  cat "$out/report.txt"
  echo "call graphs: perf report -i $out/perf.data --no-children"
else
  rm -f "$out/callgrind.out"
  valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" \
    "$bin" -port "$port" 2>/dev/null &
  server_pid=$!
  wait_listening
  "${load[@]}" -n 20000 | grep -E '^(finished|requests|traffic)'
  cleanup; server_pid=""
  { callgrind_annotate "$out/callgrind.out" 2>/dev/null | head -60 || true; } > "$out/report.txt"
  cat "$out/report.txt"
fi

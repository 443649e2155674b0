#!/usr/bin/env bash
# Installs the Debian 12 packages the benchmark needs beyond the project's own
# (scripts/install-deps.sh): the HTTP/2 load generator, client and server from
# nghttp2, and the profilers. Idempotent: it asks dpkg what is missing, runs
# apt-get update at most once, and only when something has to be installed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bash "$here/../scripts/install-deps.sh"

packages=(
  nghttp2-client  # h2load, nghttp
  nghttp2-server  # nghttpd, the bare HTTP/2 reference
  iproute2        # ss, to see when a server listens (profile.sh)
  linux-perf      # perf record
  valgrind        # callgrind, where perf events are not available
  python3-matplotlib  # the plot of latency against rate (latency.py)
)

bash "$here/../scripts/install-deps.sh" "${packages[@]}"

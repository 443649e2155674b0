#!/usr/bin/env bash
# Installs what building needs if it is missing, then configures and builds into
# build/: every target, or only those given (scripts/run.sh builds just the server).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake -S . -B build -G Ninja -DKELM_WERROR=ON >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build --target "$@"
else
  cmake --build build
fi

#!/usr/bin/env bash
# Builds core and starts it; extra arguments go to the server (e.g. -port 8080).
# Installs only what building and running the server needs. Builds what
# `cmake --install build` installs too (cmake/Packaging.cmake: both programs), so
# that works right after.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh core core-probe >&2
exec build/services/cmd/core/core "$@"

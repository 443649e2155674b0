#!/usr/bin/env bash
# Builds core and starts it; extra arguments go to the server (e.g. -port 8080).
# Installs only what building and running the server needs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh core >&2
exec build/services/cmd/core/core "$@"

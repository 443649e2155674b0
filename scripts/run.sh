#!/usr/bin/env bash
# Builds core and starts it; extra arguments go to the server (e.g. -port 8080).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >&2
exec build/services/cmd/core/core "$@"

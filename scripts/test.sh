#!/usr/bin/env bash
# Installs what is missing for the whole suite, builds everything and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh all
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"

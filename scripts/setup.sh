#!/usr/bin/env bash
# Installs the dependencies, builds both programs and runs the main job on the
# sample metrics database.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build build/release
LORQUIN_DB="$PWD/build/release/sample/metrics.db" ./build/release/cli/lorquin status

#!/usr/bin/env bash
# Installs the dependencies, builds both programs and runs the main job,
# `lorquin status`, on the sample metrics database.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build build/release
# The sample day, moved forward so that it reads as recorded a minute ago.
db=build/release/sample/recent.db
rm -f "$db" "$db-wal" "$db-shm"
sqlite3 build/release/sample/metrics.db ".backup '$db'"
sqlite3 "$db" < sample/refresh.sql
LORQUIN_DB="$PWD/$db" ./build/release/cli/lorquin status

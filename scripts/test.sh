#!/usr/bin/env bash
# Runs every test: the include-layer and format checks, unit tests (CTest)
# and the black-box tests of the built programs (pytest), all on the
# sanitizer build, then a bounded run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
# The layer check needs no build, so it fails first.
bash scripts/check-layers.sh
bash scripts/install-deps.sh
bash scripts/check-format.sh
jobs=$(nproc)

cmake --preset asan >/dev/null
cmake --build build/asan -j "$jobs"
(cd build/asan && ctest --output-on-failure -j "$jobs")

bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"

status=0
LORQUIN_BUILD_DIR="$PWD/build/asan" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e || status=$?
# pytest's 5 means it found no test to run.
if [ "$status" -ne 0 ] && [ "$status" -ne 5 ]; then exit "$status"; fi

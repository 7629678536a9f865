#!/usr/bin/env bash
# Runs every test: the include-layer and format checks, unit tests (CTest)
# and the black-box tests of the built programs (pytest), all on the
# sanitizer build, then a bounded run of each fuzz target and the relay
# link's tests under ThreadSanitizer.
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

# The relay link's threads under ThreadSanitizer: only its unit tests are
# built and run (the one slow test with the real 40 s limit is left to the
# sanitizer build above).
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$jobs" --target unit_relay
build/tsan/tests/unit/unit_relay --gtest_brief=1 --gtest_filter='Bridge*:Link*:Viewer*:-*Slow*'

status=0
# Four workers: each test runs its own programs, fakes and directories.
LORQUIN_BUILD_DIR="$PWD/build/asan" /usr/bin/python3 -m pytest -q -p no:cacheprovider -n 4 tests/e2e || status=$?
# pytest's 5 means it found no test to run.
if [ "$status" -ne 0 ] && [ "$status" -ne 5 ]; then exit "$status"; fi

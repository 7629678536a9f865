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
# The sanitizer build compiles every source with a std::expected that is
# itself [[nodiscard]] (the fuzz build, with clang, every library), so the
# compiler refuses a dropped result. What silences it, a cast to void, is
# refused here, as written and as the compiler reads each file (macros
# expanded): the check reads the build's compile commands.
cmake --preset asan >/dev/null
/usr/bin/python3 scripts/check-results.py --build build/asan
bash scripts/check-format.sh
jobs=$(nproc)

cmake --build build/asan -j "$jobs"

# The fuzz targets (clang) and the ThreadSanitizer build of the relay link's
# tests are built while the tests below run: most of their time is spent
# waiting (time-outs, child programs, the network), so the cores would stand
# idle. At the lowest priority the builds take only the time the tests leave.
side_log=build/side-builds.log
# The relay link's suites, run once more under ThreadSanitizer.
tsan_suites="Bridge;Link;Viewer"
setsid nice -n 19 bash -c '
  set -euo pipefail
  bash scripts/fuzz.sh --build-only
  cmake --preset tsan -DLORQUIN_TSAN_SUITES="$2" >/dev/null
  cmake --build build/tsan -j "$1" --target unit_relay' side-builds "$jobs" "$tsan_suites" >"$side_log" 2>&1 &
side=$!
# A failing test ends the run: the builds behind it go too.
trap 'kill -- -"$side" 2>/dev/null || true' EXIT

# CTest starts the costliest tests first; with no record of an earlier run
# (a fresh clone) it is told which ones take long, so that none of them is
# left to run alone at the end. Only a missing record is written.
cost=build/asan/Testing/Temporary/CTestCostData.txt
if [ ! -e "$cost" ]; then
  mkdir -p "$(dirname "$cost")"
  printf '%s 1 %s\n' \
    LinkKeepAliveSlow.RealLimits 42 \
    RelayTwo.PairRolesGrantRotateRemoveAndLeave 27 \
    PairingBlob.OpenedObjectChecks 18 \
    V2Flows.JoinRefusesAKeyOrLogTheCodeWasNotMadeFor 14 \
    PairingCode.UpperCasingBeyondAsciiIsExact 13 \
    Enrolment.JoinFailures 13 \
    RelayTwo.ANewEpochTheRelayTookIsHandedOutWhateverTheSaveDid 15 \
    V2Flows.RefusedCodesAndLyingTicketAnswersLeaveNoTrace 13 \
    Tickets.CodeOpensItsBlobOnly 11 \
    BrowserSignInState.AnOlderStartNeverTakesTheStateOfANewerOne 30 >"$cost"
  echo --- >>"$cost"
fi
# The unit tests and the black-box tests run side by side: both spend most
# of their time waiting, so together they still leave cores to the builds.
# Four pytest workers: each test runs its own programs, fakes and directories.
pytest_log=build/pytest.log
LORQUIN_BUILD_DIR="$PWD/build/asan" setsid /usr/bin/python3 -m pytest -q -p no:cacheprovider -n 4 tests/e2e \
  >"$pytest_log" 2>&1 </dev/null &
pytest=$!
trap 'kill -- -"$side" -"$pytest" 2>/dev/null || true' EXIT
# At least four at a time even on a small machine: the tests mostly wait.
# The slowest unit test takes half a minute on an idle machine and under
# three beside four times the processors' worth of busy loops (the key
# derivations of the relay tests are slow under the sanitizers): one that
# hangs fails after fifteen instead of holding the run.
ctest_jobs=$((jobs > 4 ? jobs : 4))
(cd build/asan && ctest --output-on-failure -j "$ctest_jobs" --timeout 900)

status=0
wait "$pytest" || status=$?
# pytest's 5 means it found no test to run. Its report closes the run.
if [ "$status" -ne 0 ] && [ "$status" -ne 5 ]; then
  cat "$pytest_log"
  exit "$status"
fi

# With the tests done the builds need not yield any more (raising a priority
# needs root: otherwise they stay as they are).
renice -n 0 -p $(pgrep -s "$side") >/dev/null 2>&1 || true
if ! wait "$side"; then
  cat "$side_log"
  exit 1
fi
trap - EXIT

bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"

# The relay link's threads under ThreadSanitizer: only its unit tests are
# built and run (the one slow test with the real 40 s limit is left to the
# sanitizer build above).
build/tsan/tests/unit/unit_relay --gtest_brief=1 --gtest_filter="${tsan_suites//;/*:}*:-*Slow*"

cat "$pytest_log"

#!/usr/bin/env bash
# CPU cost of lorquin-helper at its default cycle on a machine with 1,000 extra
# sleeping processes: the helper's CPU time over one minute as a share of one
# core, read from its own /proc/<pid>/stat, beside the same figure for an idle
# `sleep` measured over the same minute. Goal: under 0.5 % at 1,000 processes.
#
#   bash bench/helper_cpu.sh [path/to/lorquin-helper] [seconds]
#
# Without a path it builds the optimised program with the preset "bench".
# Must run as root (the helper refuses anything else).
set -euo pipefail
cd "$(dirname "$0")/.."

helper=${1:-}
seconds=${2:-60}
procs=1000
if [ -z "$helper" ]; then
  cmake --preset bench >/dev/null
  cmake --build build/bench --target lorquin-helper >/dev/null
  helper=build/bench/helper/lorquin-helper
fi
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }

tick=$(getconf CLK_TCK)
work=$(mktemp -d)
sleepers=()
helper_pid=""
base_pid=""
cleanup() {
  for p in "${sleepers[@]}" $helper_pid $base_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# utime and stime of a process (all its threads), in clock ticks: fields 14
# and 15 of /proc/<pid>/stat, counted after the ")" that ends the command name.
cpu_ticks() {
  local stat rest
  stat=$(cat "/proc/$1/stat")
  rest=${stat##*) }
  set -- $rest
  echo "${12} ${13}"
}

for ((i = 0; i < procs; i++)); do
  sleep 100000 &
  sleepers+=("$!")
done
# A glob, not ls: a process that ends during the listing must not make ls
# fail the script.
listed=(/proc/[0-9]*)
total=${#listed[@]}

# Both counted from their start, so the helper's first round (with its PSS
# pass) is included.
start=$(date +%s.%N)
LORQUIN_RUN_DIR="$work/run" "$helper" >"$work/helper.out" 2>"$work/helper.err" &
helper_pid=$!
sleep $((seconds + 30)) &
base_pid=$!
sleep "$seconds"
read -r hu hs < <(cpu_ticks "$helper_pid")
read -r bu bs < <(cpu_ticks "$base_pid")
end=$(date +%s.%N)
kill -TERM "$helper_pid"
wait "$helper_pid" || true
helper_pid=""

awk -v h="$((hu + hs))" -v hu="$hu" -v hs="$hs" -v b="$((bu + bs))" -v t="$tick" -v s="$start" -v e="$end" \
    -v n="$total" -v bin="$helper" 'BEGIN {
  wall = e - s
  hp = 100 * h / t / wall
  bp = 100 * b / t / wall
  printf "processes on the machine: %d (%s)\n", n, bin
  printf "lorquin-helper: %.3f s CPU in %.1f s = %.3f %% of one core (goal < 0.5 %%)\n", h / t, wall, hp
  printf "  of which user %.3f s, kernel %.3f s\n", hu / t, hs / t
  printf "sleep baseline: %.3f s CPU in %.1f s = %.3f %% of one core\n", b / t, wall, bp
  if (b > 0) printf "ratio: %.1f\n", h / b; else printf "ratio: baseline used no measurable CPU (< 1 tick)\n"
}'

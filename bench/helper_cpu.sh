#!/usr/bin/env bash
# CPU cost of lorquin-helper at its default cycle on a machine with 1,000 extra
# processes: the helper's CPU time over one minute as a share of one core,
# read from its own /proc/<pid>/stat, beside the same figure for an idle
# `sleep` measured over the same minute. Two cases, one after the other:
#   sleepers: 1,000 extra sleeping processes;
#   sockets:  500 sleeping processes and 500 that hold 8 sockets each on
#             127.0.0.1 (bench/socket_holders.py), a machine full of
#             networked processes.
# Goal: under 0.5 % of one core in both.
#
#   bash bench/helper_cpu.sh [path/to/lorquin-helper] [seconds] [sleepers|sockets|both]
#
# Without a path it builds the optimised program with the preset "bench".
# Must run as root (the helper refuses anything else).
set -euo pipefail
cd "$(dirname "$0")/.."

helper=${1:-}
seconds=${2:-60}
cases=${3:-both}
procs=1000
holders=500
if [ -z "$helper" ]; then
  cmake --preset bench >/dev/null
  cmake --build build/bench --target lorquin-helper >/dev/null
  helper=build/bench/helper/lorquin-helper
fi
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
case $cases in
  sleepers) cases=(sleepers) ;;
  sockets) cases=(sockets) ;;
  both) cases=(sleepers sockets) ;;
  *) echo "unknown case: $cases" >&2; exit 2 ;;
esac

tick=$(getconf CLK_TCK)
work=$(mktemp -d)
sleepers=()
holder_pid=""
helper_pid=""
base_pid=""
stop_all() {
  for p in "${sleepers[@]}" $holder_pid $helper_pid $base_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  sleepers=()
  holder_pid=""
  helper_pid=""
  base_pid=""
}
cleanup() {
  stop_all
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

measure() {
  local name=$1 sleeping=$procs
  if [ "$name" = sockets ]; then
    sleeping=$((procs - holders))
    # The holders are forked by one parent, which prints "ready" once every
    # one of them holds its sockets.
    coproc HOLDERS { exec /usr/bin/python3 bench/socket_holders.py "$holders"; }
    holder_pid=$HOLDERS_PID
    local line=""
    read -r line <&"${HOLDERS[0]}" || true
    [ "$line" = ready ] || { echo "socket holders did not start" >&2; exit 1; }
  fi
  for ((i = 0; i < sleeping; i++)); do
    sleep 100000 &
    sleepers+=("$!")
  done
  # A glob, not ls: a process that ends during the listing must not make ls
  # fail the script.
  local listed=(/proc/[0-9]*)
  local total=${#listed[@]}
  local rows
  rows=$(cat /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 2>/dev/null | wc -l)

  # Both counted from their start, so the helper's first round (with its PSS
  # pass) is included.
  local start end hu hs bu bs
  start=$(date +%s.%N)
  LORQUIN_RUN_DIR="$work/run-$name" "$helper" >"$work/helper.out" 2>"$work/helper.err" &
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
  stop_all

  awk -v h="$((hu + hs))" -v hu="$hu" -v hs="$hs" -v b="$((bu + bs))" -v t="$tick" -v s="$start" -v e="$end" \
      -v n="$total" -v rows="$rows" -v bin="$helper" -v name="$name" 'BEGIN {
    wall = e - s
    hp = 100 * h / t / wall
    bp = 100 * b / t / wall
    printf "case %s: processes on the machine: %d, socket table rows: %d (%s)\n", name, n, rows, bin
    printf "  lorquin-helper: %.3f s CPU in %.1f s = %.3f %% of one core (goal < 0.5 %%)\n", h / t, wall, hp
    printf "    of which user %.3f s, kernel %.3f s\n", hu / t, hs / t
    printf "  sleep baseline: %.3f s CPU in %.1f s = %.3f %% of one core\n", b / t, wall, bp
    if (b > 0) printf "  ratio: %.1f\n", h / b; else printf "  ratio: baseline used no measurable CPU (< 1 tick)\n"
  }'
}

for name in "${cases[@]}"; do measure "$name"; done

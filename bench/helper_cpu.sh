#!/usr/bin/env bash
# CPU cost of lorquin-helper at its default cycle on a machine with 1,000 extra
# processes: the helper's CPU time over one minute as a share of one core,
# read from its own /proc/<pid>/stat (user and kernel time, so the load of
# other programs on the machine counts little), beside the same figure for an idle
# `sleep` measured over the same minute. Two cases, one after the other:
#   sleepers: 1,000 extra sleeping processes;
#   sockets:  500 sleeping processes and 500 that hold 8 sockets each on
#             127.0.0.1 (bench/socket_holders.py), a machine full of
#             networked processes.
# Goal: under 0.5 % of one core in both.
#
#   bash bench/helper_cpu.sh [path/to/lorquin-helper] [seconds] [sleepers|sockets|both] [other-helper]
#
# Without a path it builds the optimised program with the preset "bench".
# With another helper program (an earlier build, say) both run side by side
# through the same minute, so the two figures share the machine's load: the
# PSS pass alone costs far more while other programs hold gigabytes.
# Must run as root (the helper refuses anything else).
set -euo pipefail
cd "$(dirname "$0")/.."

helper=${1:-}
seconds=${2:-60}
cases=${3:-both}
other=${4:-}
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
helper_pids=()
base_pid=""
stop_all() {
  for p in "${sleepers[@]}" $holder_pid "${helper_pids[@]}" $base_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  sleepers=()
  holder_pid=""
  helper_pids=()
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
  # pass) is included. Read half a round before the minute ends: rounds start
  # every 5 s, and a reading at 60 s would catch the 13th round (with a second
  # PSS pass) or not by chance; at 57.5 s the window holds the 12 rounds of
  # one minute.
  local start end bu bs programs=("$helper") ticks=() i
  [ -n "$other" ] && programs+=("$other")
  start=$(date +%s.%N)
  for i in "${!programs[@]}"; do
    LORQUIN_RUN_DIR="$work/run-$name-$i" "${programs[$i]}" >"$work/helper-$i.out" 2>"$work/helper-$i.err" &
    helper_pids+=("$!")
  done
  sleep $((seconds + 30)) &
  base_pid=$!
  sleep "$(awk -v s="$seconds" 'BEGIN { print s - 2.5 }')"
  for i in "${!programs[@]}"; do ticks+=("$(cpu_ticks "${helper_pids[$i]}")"); done
  read -r bu bs < <(cpu_ticks "$base_pid")
  end=$(date +%s.%N)
  for p in "${helper_pids[@]}"; do kill -TERM "$p"; wait "$p" || true; done
  helper_pids=()
  stop_all

  echo "case $name: processes on the machine: $total, socket table rows: $rows"
  for i in "${!programs[@]}"; do
    local hu hs
    read -r hu hs <<<"${ticks[$i]}"
    awk -v h="$((hu + hs))" -v hu="$hu" -v hs="$hs" -v b="$((bu + bs))" -v t="$tick" -v s="$start" -v e="$end" \
        -v bin="${programs[$i]}" 'BEGIN {
      wall = e - s
      printf "  lorquin-helper (%s): %.3f s CPU in %.1f s = %.3f %% of one core (goal < 0.5 %%)\n", bin, h / t, wall, 100 * h / t / wall
      printf "    of which user %.3f s, kernel %.3f s\n", hu / t, hs / t
      if (b > 0) printf "    ratio to the sleep baseline: %.1f\n", h / b
    }'
  done
  awk -v b="$((bu + bs))" -v t="$tick" -v s="$start" -v e="$end" 'BEGIN {
    wall = e - s
    note = (b > 0) ? "" : " (less than one tick)"
    printf "  sleep baseline: %.3f s CPU in %.1f s = %.3f %% of one core%s\n", b / t, wall, 100 * b / t / wall, note
  }'
}

for name in "${cases[@]}"; do measure "$name"; done

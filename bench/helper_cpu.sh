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
#   runs:     no extra processes, but the helper's outside programs at work:
#             199 drives (a /sys/block of the helper's own, in a mount
#             namespace) whose smartctl answers at once, and the routing
#             daemons bgpd, ospfd and bird (copies of sleep) whose clients
#             vtysh and birdc answer at once, all stand-ins on PATH, with a
#             nethogs stand-in that runs on and a tcpdump that compiles the
#             capture filter. Within the minute: one drive-health pass (199
#             runs, in the first round), two routing passes (3 runs each),
#             the filter's compilation and nethogs's start.
# Goal: under 0.5 % of one core in the first two.
#
#   bash bench/helper_cpu.sh [path/to/lorquin-helper] [seconds] [sleepers|sockets|runs|both|all] [other-helper] [settle]
#
# With `settle` seconds (default 0) the helpers run that long before the
# count begins: the first rounds (the first drive-health pass among them)
# are then left out, and the figure is the steady state.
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
settle=${5:-0}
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
  runs) cases=(runs) ;;
  both) cases=(sleepers sockets) ;;
  all) cases=(sleepers sockets runs) ;;
  *) echo "unknown case: $cases" >&2; exit 2 ;;
esac
drives=199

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

# The stand-ins of the "runs" case, each answering at once from a file, and
# the routing daemons' programs.
make_runs() {
  mkdir -p "$work/bin" "$work/daemons" "$work/answers"
  for d in bgpd ospfd bird; do cp /bin/sleep "$work/daemons/$d"; done
  cat >"$work/answers/smart.json" <<'JSON'
{"device":{"name":"/dev/nvme0","type":"nvme"},"model_name":"Disk","serial_number":"S1","smart_status":{"passed":true},"power_on_time":{"hours":1200},"temperature":{"current":41},"nvme_smart_health_information_log":{"percentage_used":3,"available_spare":100,"media_errors":0,"unsafe_shutdowns":12,"data_units_written":3602879}}
JSON
  cat >"$work/answers/bgp.json" <<'JSON'
{"ipv4Unicast":{"routerId":"10.0.0.1","peers":{"10.0.0.2":{"remoteAs":65002,"state":"Established","peerUptime":"01:02:03","pfxRcd":12},"10.0.0.3":{"remoteAs":65003,"state":"Active","pfxRcd":0}}}}
JSON
  cat >"$work/answers/ospf.json" <<'JSON'
{"neighbors":{"10.0.0.9":[{"nbrState":"Full/DR","ifaceAddress":"192.0.2.9","ifaceName":"eth0"}]}}
JSON
  printf 'BIRD 2.0.12 ready.\nName       Proto      Table      State  Since         Info\nup4        BGP        ---        up     10:00:00.000  Established\n' \
    >"$work/answers/bird.txt"
  printf '#!/bin/sh\nexec cat %s\n' "$work/answers/smart.json" >"$work/bin/smartctl"
  printf '#!/bin/sh\ncase "$2" in *bgp*) exec cat %s ;; *) exec cat %s ;; esac\n' \
    "$work/answers/bgp.json" "$work/answers/ospf.json" >"$work/bin/vtysh"
  printf '#!/bin/sh\nexec cat %s\n' "$work/answers/bird.txt" >"$work/bin/birdc"
  printf '#!/bin/sh\necho "{ 0x6, 0, 0, 0x00040000 },"\n' >"$work/bin/tcpdump"
  printf '#!/bin/sh\nwhile :; do echo Refreshing:; printf "sshd/1/0\\t1\\t2\\n"; sleep 5; done\n' >"$work/bin/nethogs"
  chmod +x "$work/bin/"*
}

# The helper of the "runs" case: the stand-ins first on PATH, and a
# /sys/block of its own with the drives.
runs_prefix=(unshare --mount --propagation private /bin/sh -c
  'mount -t tmpfs none /sys/block || exit 97
   i=0; while [ $i -lt "$1" ]; do mkdir -p /sys/block/sd$i/device; i=$((i + 1)); done
   shift; exec "$@"' sh)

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
  local name=$1 sleeping=$procs prefix=() path=$PATH
  if [ "$name" = runs ]; then
    sleeping=0
    make_runs
    for d in bgpd ospfd bird; do
      "$work/daemons/$d" 100000 &
      sleepers+=("$!")
    done
    prefix=("${runs_prefix[@]}" "$drives")
    path="$work/bin:$PATH"
  fi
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

  # Both counted from their start (or from `settle` seconds on), so the
  # helper's first round (with its PSS pass) is included unless settled. Read half a round before the minute ends: rounds start
  # every 5 s, and a reading at 60 s would catch the 13th round (with a second
  # PSS pass) or not by chance; at 57.5 s the window holds the 12 rounds of
  # one minute.
  local start end bu bs bu0=0 bs0=0 programs=("$helper") ticks=() ticks0=() i
  [ -n "$other" ] && programs+=("$other")
  for i in "${!programs[@]}"; do
    # unshare and the shell exec the helper: $! is the helper.
    PATH=$path LORQUIN_RUN_DIR="$work/run-$name-$i" "${prefix[@]}" "${programs[$i]}" >"$work/helper-$i.out" \
      2>"$work/helper-$i.err" &
    helper_pids+=("$!")
  done
  sleep $((settle + seconds + 30)) &
  base_pid=$!
  for i in "${!programs[@]}"; do ticks0+=("0 0"); done
  if [ "$settle" -gt 0 ]; then
    sleep "$settle"
    ticks0=()
    for i in "${!programs[@]}"; do ticks0+=("$(cpu_ticks "${helper_pids[$i]}")"); done
    read -r bu0 bs0 < <(cpu_ticks "$base_pid")
  fi
  start=$(date +%s.%N)
  sleep "$(awk -v s="$seconds" 'BEGIN { print s - 2.5 }')"
  for i in "${!programs[@]}"; do ticks+=("$(cpu_ticks "${helper_pids[$i]}")"); done
  read -r bu bs < <(cpu_ticks "$base_pid")
  bu=$((bu - bu0))
  bs=$((bs - bs0))
  end=$(date +%s.%N)
  local counted=()
  if [ "$name" = runs ]; then
    # What the runs made: the drives smart.json holds, the peers of routing.json.
    for i in "${!programs[@]}"; do
      local dir="$work/run-$name-$i"
      counted+=("drives $(grep -o '"sd[0-9]*":' "$dir/smart.json" 2>/dev/null | wc -l), peers $(grep -o '"proto"' "$dir/routing.json" 2>/dev/null | wc -l)")
    done
  fi
  for p in "${helper_pids[@]}"; do kill -TERM "$p"; wait "$p" || true; done
  helper_pids=()
  stop_all

  echo "case $name: processes on the machine: $total, socket table rows: $rows"
  for i in "${!programs[@]}"; do
    local hu hs hu0 hs0
    read -r hu hs <<<"${ticks[$i]}"
    read -r hu0 hs0 <<<"${ticks0[$i]}"
    hu=$((hu - hu0))
    hs=$((hs - hs0))
    awk -v h="$((hu + hs))" -v hu="$hu" -v hs="$hs" -v b="$((bu + bs))" -v t="$tick" -v s="$start" -v e="$end" \
        -v bin="${programs[$i]}" 'BEGIN {
      wall = e - s
      printf "  lorquin-helper (%s): %.3f s CPU in %.1f s = %.3f %% of one core (goal < 0.5 %%)\n", bin, h / t, wall, 100 * h / t / wall
      printf "    of which user %.3f s, kernel %.3f s\n", hu / t, hs / t
      if (b > 0) printf "    ratio to the sleep baseline: %.1f\n", h / b
    }'
    if [ -n "${counted[$i]:-}" ]; then echo "    its files: ${counted[$i]}"; fi
    if [ -s "$work/helper-$i.err" ]; then sed 's/^/    stderr: /' "$work/helper-$i.err"; fi
  done
  awk -v b="$((bu + bs))" -v t="$tick" -v s="$start" -v e="$end" 'BEGIN {
    wall = e - s
    note = (b > 0) ? "" : " (less than one tick)"
    printf "  sleep baseline: %.3f s CPU in %.1f s = %.3f %% of one core%s\n", b / t, wall, 100 * b / t / wall, note
  }'
}

for name in "${cases[@]}"; do measure "$name"; done

#!/usr/bin/env bash
# Refuses an #include that runs up a layer, and a write to the standard
# streams that passes by the command line's output door (at the end): in
# cli/ and api/ outside the door, and anywhere in relay/, which lorquin alone
# links and whose failures reach the user as errors or exceptions.
# The layers, lowest first:
#   probes <- relay <- api <- cli,   probes <- helper
# A file in a folder may include headers of its own folder and of the folders
# below it; a unit test in tests/unit/<folder>/ the same, plus test helpers.
# Usage: scripts/check-layers.sh [source root]   (exit status 1 on a violation)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# The folders each folder may include from.
allowed() {
  case $1 in
    probes) echo "probes" ;;
    relay) echo "probes relay" ;;
    api) echo "probes relay api" ;;
    cli) echo "probes relay api cli" ;;
    helper) echo "probes helper" ;;
    *) return 1 ;;
  esac
}

status=0
check() {  # check <folder> <file>...
  local folder=$1 ok file line target
  shift
  ok=" $(allowed "$folder") "
  for file in "$@"; do
    while IFS=: read -r line target; do
      [[ $ok == *" $target "* ]] && continue
      echo "$file:$line: includes $target/, which $folder/ may not use (only:$ok)"
      status=1
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z]+/src/' "$file" |
               sed -E 's|^([0-9]+):.*"([a-z]+)/src/.*|\1:\2|')
  done
}

for folder in probes relay api cli helper; do
  mapfile -t files < <(find "$folder" -name '*.cpp' -o -name '*.hpp' | sort)
  ((${#files[@]})) && check "$folder" "${files[@]}"
  if [ -d "tests/unit/$folder" ]; then
    mapfile -t files < <(find "tests/unit/$folder" -name '*.cpp' -o -name '*.hpp' | sort)
    ((${#files[@]})) && check "$folder" "${files[@]}"
  fi
done
# Every byte the command line writes passes its one door, cli/src/terminal_safe:
# nothing else in cli/, api/ or relay/ writes to the standard streams, or
# hands them to a program it starts. Flushing every stream before an early
# _exit (fflush(nullptr)) writes nothing of its own, so that alone may stand.
door=cli/src/terminal_safe.cpp
stream_writes='std::(cout|cerr|clog)|\b(printf|fprintf|vfprintf|dprintf|puts|fputs|putchar|fputc|putc|perror|fwrite|fflush)[[:space:]]*\(|fmt::print|std::print|\b(stdout|stderr)\b|STD(OUT|ERR)_FILENO|\bwrite[[:space:]]*\([[:space:]]*[12][[:space:]]*,|\bon_terminal\b'
while IFS= read -r hit; do
  [[ $hit =~ ^[^:]+:[0-9]+:[[:space:]]*std::fflush\(nullptr\)\;[[:space:]]*$ ]] && continue
  echo "$hit: writes to a standard stream outside $door"
  status=1
done < <(grep -rnE "$stream_writes" cli api relay --include='*.cpp' --include='*.hpp' | grep -v "^$door:" || true)
exit "$status"

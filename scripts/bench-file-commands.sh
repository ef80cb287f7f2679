#!/usr/bin/env bash
# Benchmarks of the file commands (not part of the test run): cp of one 100 MB file and
# of a tree of 2,000 small files between two host volumes, against the host's cp on the
# same directories, and ls of a directory of 10,000 entries against the host's ls -l.
# Each row prints the shell's figure, the host's figure measured in the same run and
# their ratio; every figure is the median of RUNS runs (default 5). The shell's start-up
# and exit are timed on their own (an empty script) and taken off the shell's figures.
#   scripts/bench-file-commands.sh [efi|host]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# BENCH_ROOT: another checkout whose build/ is measured (an older tree, for comparison).
root="${BENCH_ROOT:-$root}"
flavour="${1:-efi}"
runs="${RUNS:-5}"
host_bin="$root/build/host/HostPkg/Program/zorn-host"
case "$flavour" in
  efi) image="$root/build/efi/ShellPkg/Application/Shell/Shell.efi" ;;
  host) image="$root/build/host/ShellPkg/Application/Shell/Shell.so" ;;
  *) echo "usage: $0 [efi|host]" >&2; exit 2 ;;
esac
[ -x "$host_bin" ] && [ -r "$image" ] || { echo "build first: scripts/build.sh host efi" >&2; exit 2; }

work="$(mktemp -d /tmp/zorn-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/dst" "$work/script" "$work/many"
head -c $((100 * 1024 * 1024)) /dev/urandom > "$work/src/big.bin"
for d in $(seq 1 20); do
  mkdir -p "$work/src/tree/d$d"
  for f in $(seq 1 100); do printf 'file %d of %d\n' "$f" "$d" > "$work/src/tree/d$d/f$f.txt"; done
done
for f in $(seq 1 10000); do : > "$work/many/e$f.txt"; done

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# Runs one script line in the shell on the volumes src (FS0:), dst (FS1:) and many (FS2:).
shell_run() {
  printf 'fs0:\r\n%s\r\n' "$1" > "$work/script/run.nsh"
  "$host_bin" --volume="$work/src" --volume="$work/dst" --volume="$work/many" --volume="$work/script" \
    --load-options="Shell.efi -nomap -noversion -exit FS3:\\run.nsh" "$image" > /dev/null 2>&1
}

time_shell() {  # prints seconds for one run of the line, after the reset command
  local line="$1" reset="$2"
  for _ in $(seq 1 "$runs"); do
    eval "$reset"
    local t0; t0=$(now); shell_run "$line"; local t1; t1=$(now)
    echo "$t1 - $t0" | bc -l
  done | median
}

time_host() {
  local command="$1" reset="$2"
  for _ in $(seq 1 "$runs"); do
    eval "$reset"
    sync
    local t0; t0=$(now); eval "$command"; local t1; t1=$(now)
    echo "$t1 - $t0" | bc -l
  done | median
}

clear_dst='rm -rf "$work/dst"/* "$work/dst"/.[!.]* 2>/dev/null || true'
base=$(time_shell "" "$clear_dst")
big=$(time_shell "cp -q big.bin fs1:\\" "$clear_dst")
[ "$(cmp "$work/src/big.bin" "$work/dst/big.bin" && echo same)" = same ] || { echo "big copy differs" >&2; exit 1; }
tree=$(time_shell "cp -q -r tree fs1:\\" "$clear_dst")
[ "$(find "$work/dst/tree" -type f | wc -l)" = 2000 ] || { echo "tree copy incomplete" >&2; exit 1; }
list=$(time_shell "ls fs2:\\" ":")
host_big=$(time_host 'cp "$work/src/big.bin" "$work/dst/"' "$clear_dst")
host_tree=$(time_host 'cp -r "$work/src/tree" "$work/dst/"' "$clear_dst")
host_list=$(time_host 'ls -l "$work/many" > /dev/null' ":")

printf '%s Shell, seconds, median of %d runs; shell start-up and exit (taken off): %.3f s\n' "$flavour" "$runs" "$base"
printf '%-28s %9s %9s %7s  %s\n' row shell host ratio goal
report() {  # name, shell seconds, host seconds, goal
  local net; net=$(echo "$2 - $base" | bc -l)
  printf '%-28s %9.3f %9.3f %7.2f  %s\n' "$1" "$net" "$3" "$(echo "$net / $3" | bc -l)" "$4"
}
report "cp 100 MB file" "$big" "$host_big" "ratio <= 1.5"
report "cp -r tree of 2,000 files" "$tree" "$host_tree" "ratio <= 4"
report "ls of 10,000 entries" "$list" "$host_list" "ratio <= 3"

#!/usr/bin/env bash
# Benchmarks of script running and command dispatch (not part of the test run). Each row
# prints the shell's figure, the baseline measured in the same run and their ratio; every
# figure is the median of RUNS runs (default 5) of the whole zorn-host process.
#   start-up:    an empty script against HelloConsole started the same way
#   script rows: the script against the empty script (so "net" is the script's own cost)
#   image rows:  200 runs of an image file by name in a directory of 5,000 entries
#                against the same in a directory of 2
#   dmpstore:    loading a save file of 4,000 records against the empty script
#   scripts/bench-script-commands.sh [efi|host]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# BENCH_ROOT: another checkout whose build/ is measured (an older tree, for comparison).
root="${BENCH_ROOT:-$root}"
flavour="${1:-efi}"
runs="${RUNS:-5}"
host_bin="$root/build/host/HostPkg/Program/zorn-host"
case "$flavour" in
  efi) ext=efi; dir="$root/build/efi" ;;
  host) ext=so; dir="$root/build/host" ;;
  *) echo "usage: $0 [efi|host]" >&2; exit 2 ;;
esac
image="$dir/ShellPkg/Application/Shell/Shell.$ext"
hello="$dir/ZornPkg/TestImages/HelloConsole/HelloConsole.$ext"
echo_args="$dir/ZornPkg/TestImages/EchoArgs/EchoArgs.$ext"
for f in "$host_bin" "$image" "$hello" "$echo_args"; do
  [ -r "$f" ] || { echo "build first: scripts/build.sh host efi ($f missing)" >&2; exit 2; }
done

work="$(mktemp -d /tmp/zorn-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/v" "$work/v/few" "$work/v/many"
v="$work/v"
lines() {  # lines FILE: writes the header and then stdin's lines, CR LF ended
  { printf '@echo -off\n'; cat; } | sed 's/$/\r/' > "$1"
}
rep() { awk -v n="$1" -v t="$2" 'BEGIN { for (i = 0; i < n; i++) print t }'; }
: | lines "$v/empty.nsh"
seq 1 1000 | sed 's/.*/# comment line & of the comment script/' | lines "$v/comment.nsh"
seq 1 1000 | sed 's/.*/echo line & of the echo script > NUL/' | lines "$v/echo.nsh"
printf 'for %%i run (1 10000)\n  if %%i == 5000 then\n    set half %%i\n  else\n    set last %%i\n  endif\nendfor\necho %%half%% %%last%%\n' |
  lines "$v/loop.nsh"
rep 10000 'echo hi' | lines "$v/hi10k.nsh"
rep 40000 'echo hi' | lines "$v/hi40k.nsh"
{ rep 1000 'if a == a then'; echo 'echo deep'; rep 1000 endif; } | lines "$v/nested.nsh"
{ echo 'if a == b then'; rep 20000 'echo skipped'; echo endif; echo 'echo after'; } | lines "$v/skip.nsh"
for d in few many; do
  cp "$echo_args" "$v/$d/EchoArgs.efi"
  { echo "fs0:"; echo "cd $d"; rep 200 'EchoArgs.efi x > NUL'; } | lines "$v/$d.nsh"
done
: > "$v/few/other.txt"
(cd "$v/many" && seq 1 4999 | sed 's/.*/e&.txt/' | xargs touch)
# The dmpstore save file: 4,000 variables set by one run and saved by it.
{ seq 1 4000 | sed 's/.*/setvar BenchVar& -guid 5E3B4A2C-1D0F-4E6A-9B8C-7D6E5F4A3B2C -bs =0102030405060708/';
  echo 'dmpstore -guid 5E3B4A2C-1D0F-4E6A-9B8C-7D6E5F4A3B2C -s fs0:\vars.bin > NUL'; } | lines "$v/save.nsh"
echo 'dmpstore -all -l fs0:\vars.bin > NUL' | lines "$v/load.nsh"

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

run_image() {  # run_image IMAGE LOAD-OPTIONS
  "$host_bin" --volume="$v" --transcript="$work/transcript" --load-options="$2" "$1" > /dev/null 2>&1 || true
}
time_image() {  # milliseconds of one whole run, median of $runs
  for _ in $(seq 1 "$runs"); do
    local t0; t0=$(now)
    run_image "$1" "$2"
    local t1; t1=$(now)
    echo "($t1 - $t0) * 1000" | bc -l
  done | median
}
time_script() { time_image "$image" "Shell.efi -nomap -noversion -exit FS0:\\$1"; }
expect() {  # expect TEXT: the last run's transcript holds TEXT
  grep -q "$1" "$work/transcript" || { echo "the last benchmark script did not finish ($1 missing)" >&2; exit 1; }
}

run_image "$image" "Shell.efi -nomap -noversion -exit FS0:\\save.nsh"
[ -s "$v/vars.bin" ] || { echo "the dmpstore save file was not written" >&2; exit 1; }

hello_ms=$(time_image "$hello" "HelloConsole.efi")
base=$(time_script empty.nsh)
comment=$(time_script comment.nsh)
echo_nul=$(time_script echo.nsh)
loop=$(time_script loop.nsh)
expect "5000 10000"
hi10k=$(time_script hi10k.nsh)
hi40k=$(time_script hi40k.nsh)
nested=$(time_script nested.nsh)
expect deep
skip=$(time_script skip.nsh)
expect after
few=$(time_script few.nsh)
many=$(time_script many.nsh)
load=$(time_script load.nsh)

printf '%s Shell, milliseconds, median of %d runs\n' "$flavour" "$runs"
printf '%-44s %9s %9s %7s %9s  %s\n' row shell baseline ratio net goal
row() {  # name shell baseline goal
  printf '%-44s %9.0f %9.0f %7.2f %9.0f  %s\n' "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)" \
    "$(echo "$2 - $3" | bc -l)" "$4"
}
row "start-up and exit: empty script/HelloConsole" "$base" "$hello_ms" "ratio <= 2"
row "1,000 comment lines" "$comment" "$base" "net < 10"
row "1,000 lines echo line N > NUL" "$echo_nul" "$base" "net < 30"
row "for loop, 10,000 passes with if, set" "$loop" "$base" "net < 400"
row "10,000 lines echo hi" "$hi10k" "$base" "linear"
row "40,000 lines echo hi" "$hi40k" "$base" "< 2000"
row "1,000 nested ifs" "$nested" "$base" "< 500"
row "a false if skipping 20,000 lines" "$skip" "$base" "linear"
row "200 image runs: 5,000 entries/2 entries" "$many" "$few" "ratio <= 1.2"
row "dmpstore -all -l of 4,000 records" "$load" "$base" "< 500"

#!/usr/bin/env bash
# Benchmarks of the script-control and echo commands (not part of the test run): a
# 10,000-pass for loop with an if/else and set in its body, and a script of 1,000 echo
# lines written to NUL. Each figure is the median of RUNS runs (default 5) of the whole
# shell (start-up, script, exit); an empty script is timed too, for the start-up share.
#   scripts/bench-script-commands.sh [efi|host]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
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
printf '@echo -off\r\n' > "$work/empty.nsh"
printf '@echo -off\r\nfor %%i run (1 10000)\r\n  if %%i == 5000 then\r\n    set half %%i\r\n  else\r\n    set last %%i\r\n  endif\r\nendfor\r\necho %%half%% %%last%%\r\n' \
  > "$work/loop.nsh"
{
  printf '@echo -off\r\n'
  for n in $(seq 1 1000); do printf 'echo line %d of the echo script > NUL\r\n' "$n"; done
} > "$work/echo.nsh"

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

time_script() {  # milliseconds of one whole run of the script, median of $runs
  for _ in $(seq 1 "$runs"); do
    local t0; t0=$(now)
    "$host_bin" --volume="$work" --transcript="$work/transcript" \
      --load-options="Shell.efi -nomap -noversion -exit FS0:\\$1" "$image" > /dev/null 2>&1
    local t1; t1=$(now)
    echo "($t1 - $t0) * 1000" | bc -l
  done | median
}

base=$(time_script empty.nsh)
loop=$(time_script loop.nsh)
grep -q "5000 10000" "$work/transcript" || { echo "the loop script did not finish its passes" >&2; exit 1; }
echo_lines=$(time_script echo.nsh)
printf '%s Shell, median of %d runs:\n' "$flavour" "$runs"
printf '  start-up and exit (empty script)      %8.0f ms\n' "$base"
printf '  for loop, 10,000 passes with if, set   %8.0f ms\n' "$loop"
printf '  1,000 echo lines to NUL                %8.0f ms\n' "$echo_lines"

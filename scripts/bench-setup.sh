#!/usr/bin/env bash
# Benchmark of the setup front end (not part of the test run): the front page's first
# draw, from the start of Sorvane.efi to the complete front page with 100 listed form
# sets (FrontPageProbeMany, a driver with 100 form sets of the front-page class), drawn by
# the display engine. A run without keys ends as soon as the front page waits for its
# first key; the same zorn-host run of HelloConsole.efi (the platform, the display engine
# and the probe started, an image that prints a line and returns) is taken off. Every
# figure is the median of RUNS runs (default 5).
#   scripts/bench-setup.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
root="${BENCH_ROOT:-$root}"
runs="${RUNS:-5}"
host_bin="$root/build/host/HostPkg/Program/zorn-host"
efi="$root/build/efi"
sorvane="$efi/ZornModulePkg/Application/Sorvane/Sorvane.efi"
hello="$efi/ZornPkg/TestImages/HelloConsole/HelloConsole.efi"
engine="$efi/ZornModulePkg/Universal/VintrelDxe/Vintrel.efi"
probe="$efi/ZornPkg/TestImages/FrontPageProbe/FrontPageProbeMany.efi"
for f in "$host_bin" "$sorvane" "$hello" "$engine" "$probe"; do
  [ -r "$f" ] || { echo "build first: scripts/build.sh host efi ($f is missing)" >&2; exit 2; }
done

work="$(mktemp -d /tmp/zorn-bench-setup.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/esp"

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

run() {  # seconds of one zorn-host run of image $1
  rm -f "$work/vars.bin"
  local t0; t0=$(now)
  "$host_bin" --driver "$engine" --driver "$probe" --console-graphics --volume "$work/esp" \
    --var-file "$work/vars.bin" --dump-screen "$work/screen.txt" "$1" > /dev/null 2>&1 || true
  local t1; t1=$(now)
  echo "$t1 - $t0" | bc -l
}
timed() { for _ in $(seq 1 "$runs"); do run "$1"; done | median; }

base=$(timed "$hello")
front=$(timed "$sorvane")
listed=$(grep -c "Probe Settings" "$work/screen.txt" || true)
printf 'front page first draw (efi, 100 form sets; %s shown on the first screen): %.1f ms\n' "$listed" \
  "$(echo "($front - $base) * 1000" | bc -l)"
printf '  (zorn-host run to the waiting front page %.1f ms, the same run of HelloConsole %.1f ms; median of %s)\n' \
  "$(echo "$front * 1000" | bc -l)" "$(echo "$base * 1000" | bc -l)" "$runs"

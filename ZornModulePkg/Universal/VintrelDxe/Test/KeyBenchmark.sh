#!/usr/bin/env bash
# The display engine's cost per key on the efi images: FormProbe's generated forms of 30
# and 1,000 numerics (load options "long form=2" and "long"), each run with a key script
# in zorn-host. A run's time less that of a run that only leaves (ESC), divided by the
# keys, is the time per key; the characters of the console transcript likewise give the
# cells written per key. The first draw is the ESC run less the same run on 30 questions.
#   ZornModulePkg/Universal/VintrelDxe/Test/KeyBenchmark.sh [BUILD_DIR]   (default build)
set -euo pipefail
root="$(cd "$(dirname "$0")/../../../.." && pwd)"
build="${1:-$root/build}"
host="$build/host/HostPkg/Program/zorn-host"
engine="$build/efi/ZornModulePkg/Universal/VintrelDxe/Vintrel.efi"
probe="$build/efi/ZornPkg/TestImages/FormProbe/FormProbe.efi"
for f in "$host" "$engine" "$probe"; do
  [ -f "$f" ] || { echo "missing $f (build host and efi first)" >&2; exit 2; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

repeat() { local out=""; for ((i = 0; i < $2; i++)); do out+="$1"; done; printf '%s' "$out"; }

# Best of five: "NANOSECONDS CHARACTERS".
measure() {
  local options="$1" keys="$2" best="" chars=0
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(date +%s%N)
    "$host" --driver "$engine" --load-options "FormProbe.efi $options" --keys "$keys" \
      --transcript "$work/t" "$probe" >/dev/null 2>&1 || { echo "run failed: $options" >&2; exit 1; }
    t1=$(date +%s%N)
    local ns=$((t1 - t0))
    [ -z "$best" ] || [ "$ns" -lt "$best" ] && best=$ns
    chars=$(wc -m <"$work/t")
  done
  echo "$best $chars"
}

report() {
  local label="$1" options="$2" keys="$3" count="$4"
  read -r base_ns base_chars <<<"$(measure "$options" "{Esc}")"
  read -r ns chars <<<"$(measure "$options" "$keys{Esc}")"
  local per_us per_cells
  per_us=$(awk -v a="$ns" -v b="$base_ns" -v n="$count" 'BEGIN { d = (a - b) / n / 1000; printf "%.1f", d < 0 ? 0 : d }')
  per_cells=$(( (chars - base_chars) / count ))
  printf '%-44s %8s us/key %7d cells/key\n' "$label" "$per_us" "$per_cells"
}

for set in "long form=2:30" "long:1000"; do
  options="${set%%:*}"
  n="${set##*:}"
  # DOWN and UP inside the first screen (no scrolling): 14 rows below the first.
  report "DOWN/UP inside the screen, $n questions" "$options" "$(repeat "$(repeat '{Down}' 14)$(repeat '{Up}' 14)" 20)" 560
  # PAGE DOWN then PAGE UP over the whole form.
  pages=$(( n / 15 + 1 ))
  rounds=$(( 700 / (2 * pages) ))
  report "PAGE DOWN/UP over the form, $n questions" "$options" \
    "$(repeat "$(repeat '{PgDn}' $pages)$(repeat '{PgUp}' $pages)" $rounds)" $((2 * pages * rounds))
done
read -r small_ns small_chars <<<"$(measure "long form=2" "{Esc}")"
read -r large_ns large_chars <<<"$(measure "long" "{Esc}")"
awk -v a="$large_ns" -v b="$small_ns" 'BEGIN { printf "first display of 1,000 questions over 30: +%.2f ms (browser parse and records included)\n", (a - b) / 1e6 }'
echo "cells of the first display: $small_chars (30), $large_chars (1,000)"

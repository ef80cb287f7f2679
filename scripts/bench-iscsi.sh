#!/usr/bin/env bash
# The iSCSI initiator in the probe image (host or efi build) under zorn-host against tgtd
# in a network namespace of its own (root), beside iscsi-perf on the same 256 MiB LUN in
# /dev/shm: sequential reads at queue depth 1 of 64 KiB (MB/s) and 4 KiB (reads/s),
# medians of 5, and the time of a probe run without the reads (start, login, one write).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
flavour="${1:-host}"
"$root/scripts/build.sh" host >/dev/null
[ "$flavour" = efi ] && "$root/scripts/build.sh" efi >/dev/null
nice ninja -C "$root/build/host" TarnwickNetTest zorn-host TarnwickProbe >/dev/null
ZORN_BENCH_FLAVOUR="$flavour" "$root/build/host/NetworkPkg/Tarnwick/TarnwickNetTest" \
  --gtest_also_run_disabled_tests --gtest_filter='IScsiTgtd.DISABLED_Throughput' | grep -E '^iscsi'

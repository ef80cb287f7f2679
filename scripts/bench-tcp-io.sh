#!/usr/bin/env bash
# The iSCSI driver's TCP layer (DxeTcpIoLib) over the host's TCP service against a plain
# socket copy, in a network namespace of its own (root): 64 KiB packets into a reading
# thread, MB/s, median of 5 runs of 256 MiB.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" host >/dev/null
nice ninja -C "$root/build/host" DxeTcpIoLibPeerTest >/dev/null
"$root/build/host/NetworkPkg/Library/DxeTcpIoLib/DxeTcpIoLibPeerTest" --gtest_also_run_disabled_tests \
  --gtest_filter='TcpIoPeerTest.DISABLED_Throughput' | grep 'tcp-io throughput'

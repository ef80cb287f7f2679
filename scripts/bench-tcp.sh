#!/usr/bin/env bash
# The TCP stand-in's throughput against a plain socket copy, in a network namespace of
# its own (root): 64 KiB writes into a reading thread, MB/s, median of 5 runs of 256 MiB.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" host >/dev/null
nice ninja -C "$root/build/host" HostNetworkPeerTest >/dev/null
"$root/build/host/HostPkg/Network/HostNetworkPeerTest" --gtest_also_run_disabled_tests \
  --gtest_filter='TcpTest.DISABLED_Throughput' | grep 'tcp throughput'

#!/usr/bin/env bash
# Builds the multi-processor tests (the hosted machine's processor threads, the MP
# initialisation and services on them, zorn-pei's hosted run of Gavrin) with
# ThreadSanitizer in build/tsan and runs them.
# A data race or lock-order problem fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
dir="$root/build/tsan"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -G Ninja -S "$root" -B "$dir" -DZORN_FLAVOUR=host -DZORN_TSAN=ON \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
# The unit tests, and zorn-pei running Gavrin on the hosted machine (PlatformHostedMpTest).
tests=(MpThreadsTest MpInitLibTest HostPeiMachineTest PlatformHostedMpTest)
cmake --build "$dir" --target MpThreadsTest MpInitLibTest HostPeiMachineTest zorn-pei PlatformHostedVolume
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "$dir" --output-on-failure --timeout 300 -R "^($(IFS='|'; echo "${tests[*]}"))\$"

#!/usr/bin/env bash
# Builds every flavour and runs all tests: the efi image checks, the host unit and
# end-to-end tests, the same host tests under ASan + UBSan, and the multi-processor tests
# under ThreadSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" efi host asan

jobs="$(nproc 2>/dev/null || echo 4)"
# The host tests that run the efi images fail, rather than skip, when one is missing.
export ZORN_REQUIRE_EFI_IMAGES=1
# The network tests fail, rather than skip, when namespaces or TAP devices cannot be made.
export ZORN_REQUIRE_NET=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for flavour in efi host asan; do
  echo "== tests: $flavour"
  ctest --test-dir "$root/build/$flavour" --output-on-failure -j "$jobs" --timeout 600
done
echo "== tests: tsan (multi-processor)"
"$root/scripts/tsan-mp.sh"

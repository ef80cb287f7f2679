#!/usr/bin/env bash
# Configures and builds the flavours named on the command line (default: efi host).
#   efi   PE32+ images            -> build/efi
#   host  shared objects, tests   -> build/host
#   asan  host with ASan + UBSan  -> build/asan
#   fuzz  libFuzzer fuzz targets  -> build/fuzz (only the fuzz targets are built)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"

flavours=("$@")
[ ${#flavours[@]} -gt 0 ] || flavours=(efi host)

for flavour in "${flavours[@]}"; do
  dir="$root/build/$flavour"
  case "$flavour" in
    efi)
      args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/EfiToolchain.cmake") ;;
    host)
      args=(-DZORN_FLAVOUR=host -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug) ;;
    asan)
      args=(-DZORN_FLAVOUR=host -DZORN_SANITIZE=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug) ;;
    fuzz)
      args=(-DZORN_FLAVOUR=host -DZORN_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    *)
      echo "unknown flavour: $flavour" >&2; exit 2 ;;
  esac
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -G Ninja -S "$root" -B "$dir" "${args[@]}" >/dev/null
  fi
  if [ "$flavour" = fuzz ]; then
    cmake --build "$dir" --target zorn_fuzz_targets
  else
    cmake --build "$dir"
  fi
done

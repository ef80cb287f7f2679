#!/usr/bin/env bash
# Prepares the demo volume DIR from HostPkg/Demo/fs0 and the EchoArgs test image IMAGE,
# keeping what a user saved there:
#
#   scripts/seed-demo.sh DIR IMAGE           add the demo files DIR lacks; change nothing else
#   scripts/seed-demo.sh --reset DIR IMAGE   empty DIR first, then seed it afresh
#
# EchoArgs.efi is the test image of the flavour being run, so it is always the build's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
reset=0
if [ "${1:-}" = --reset ]; then
  reset=1
  shift
fi
if [ $# -ne 2 ]; then
  echo "usage: seed-demo.sh [--reset] DIR IMAGE" >&2
  exit 64
fi
demo="$1"
image="$2"
if [ "$reset" = 1 ]; then
  rm -rf "$demo"
fi
mkdir -p "$demo"
# -n: a file already on the volume (edited, or saved there) is left as it is.
cp -Rn "$root/HostPkg/Demo/fs0/." "$demo/"
cp "$image" "$demo/EchoArgs.efi"

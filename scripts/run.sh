#!/usr/bin/env bash
# The main job: builds the firmware images in both flavours.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" efi host
echo "Images:"
find "$root/build/efi" -name '*.efi' -printf '  %P\n' | sort

#!/usr/bin/env bash
# The main job: builds the firmware images in both flavours, then starts the Shell on
# the host platform with the demo volume build/demo/fs0 as FS0:. The volume is kept from
# run to run (what a user saves there stays); the files of HostPkg/Demo/fs0 that it
# lacks are copied in, with the EchoArgs test image (scripts/seed-demo.sh).
#
#   ./scripts/run.sh                 the efi Shell image, interactive in this terminal
#   ./scripts/run.sh --host          the host shared-object Shell instead
#   ./scripts/run.sh --reset-demo    empty build/demo/fs0 and seed it afresh first
#   ./scripts/run.sh --build-only    build and list the images, start nothing
#   ./scripts/run.sh -- OPTIONS...   extra shell options (default: -nomap)
#
# Ctrl-] leaves the interactive session. When standard input or output is not a
# terminal (CI, pipes) the shell runs start-up once with -exit and the screen is
# printed, so that nothing waits for keys.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
flavour=efi
build_only=0
reset_demo=()
shell_options=(-nomap)
while [ $# -gt 0 ]; do
  case "$1" in
    --host) flavour=host ;;
    --efi) flavour=efi ;;
    --build-only) build_only=1 ;;
    --reset-demo) reset_demo=(--reset) ;;
    --) shift; shell_options=("$@"); break ;;
    *) echo "run.sh: unknown option $1 (see the head of $0)" >&2; exit 64 ;;
  esac
  shift
done

"$root/scripts/build.sh" efi host
echo "Images:"
find "$root/build/efi" -name '*.efi' -printf '  %P\n' | sort
[ "$build_only" = 1 ] && exit 0

if [ "$flavour" = efi ]; then
  shell="$root/build/efi/ShellPkg/Application/Shell/Shell.efi"
  echo_args="$root/build/efi/ZornPkg/TestImages/EchoArgs/EchoArgs.efi"
else
  shell="$root/build/host/ShellPkg/Application/Shell/Shell.so"
  echo_args="$root/build/host/ZornPkg/TestImages/EchoArgs/EchoArgs.so"
fi
demo="$root/build/demo/fs0"
"$root/scripts/seed-demo.sh" "${reset_demo[@]}" "$demo" "$echo_args"
host="$root/build/host/HostPkg/Program/zorn-host"

if [ -t 0 ] && [ -t 1 ]; then
  echo "Starting the $flavour Shell; Ctrl-] leaves."
  exec "$host" --interactive --cpu-io --volume "$demo" --load-options "Shell.efi ${shell_options[*]}" "$shell"
fi
echo "Not a terminal: running the $flavour Shell's start-up once (-exit)."
echo "Run ./scripts/run.sh in a terminal for the interactive shell."
status=0
"$host" --cpu-io --volume "$demo" --load-options "Shell.efi ${shell_options[*]} -nointerrupt -exit" \
  --dump-screen "$root/build/demo/screen.txt" "$shell" || status=$?
sed 's/^/  | /' "$root/build/demo/screen.txt"
exit "$status"

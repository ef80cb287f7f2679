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
#   ./scripts/run.sh --setup         the setup front end (Sorvane, with the display engine and
#                                    the configuration database Corvath) on the demo volume,
#                                    the Shell as its \EFI\BOOT\BOOTX64.EFI
#
# Ctrl-] leaves the interactive session. When standard input or output is not a
# terminal (CI, pipes) the shell runs start-up once with -exit and the screen is
# printed, so that nothing waits for keys.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
flavour=efi
build_only=0
reset_demo=()
setup=0
shell_options=(-nomap)
while [ $# -gt 0 ]; do
  case "$1" in
    --host) flavour=host ;;
    --efi) flavour=efi ;;
    --build-only) build_only=1 ;;
    --setup) setup=1 ;;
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

if [ "$setup" = 1 ]; then
  # The front page of the efi images, its boot manager page offering the Shell; the
  # variables (language, boot options) stay in build/demo/vars.bin from run to run.
  efi="$root/build/efi"
  mkdir -p "$demo/EFI/BOOT"
  cp "$efi/ShellPkg/Application/Shell/Shell.efi" "$demo/EFI/BOOT/BOOTX64.EFI"
  # The tokens come from the system's configuration database (Corvath, from the system
  # volume, over the HOB list of a hosted pre-memory boot), as in the front page's tests.
  pcd="$root/build/host/ZornModulePkg/Universal/PCD"
  setup_args=(--no-host-pcd --fv "$pcd/Pei/TestImages/SystemVolume.fv" --hob-list "$pcd/Dxe/SystemHobList.bin"
              --driver "$efi/ZornModulePkg/Universal/PCD/Dxe/Corvath.efi"
              --driver "$efi/ZornModulePkg/Universal/VintrelDxe/Vintrel.efi" --console-graphics --cpu-io
              --volume "$demo" --var-file "$root/build/demo/vars.bin")
  sorvane="$efi/ZornModulePkg/Application/Sorvane/Sorvane.efi"
  if [ -t 0 ] && [ -t 1 ]; then
    echo "Starting the setup front end; Ctrl-] leaves."
    exec "$host" --interactive "${setup_args[@]}" "$sorvane"
  fi
  echo "Not a terminal: showing the front page once and choosing Continue."
  status=0
  "$host" "${setup_args[@]}" --keys '{Snap}{Up}{Up}{Enter}' --dump-screens "$root/build/demo/setup.txt" \
    "$sorvane" || status=$?
  grep -v '^[0-9a-f]*$' "$root/build/demo/setup.txt" | sed 's/^/  | /'
  exit "$status"
fi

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

#!/usr/bin/env bash
# Boots Debian's U-Boot for qemu-x86_64 under QEMU (TCG) with the efi Shell and
# UbootRun.nsh, and checks the script's output on the serial console.
#
#   UbootRunTest.sh SHELL.EFI ZORN_INCLUDE_DIR WORK_DIR
#
# U-Boot's UEFI has no HII configuration routing, which the Shell requires: the shim
# (UbootShim.cpp, \EFI\BOOT\BOOTX64.EFI of the FAT image) installs a stub of it, then
# loads \EFI\ZORN\SHELL.EFI with the load options of \EFI\ZORN\SHIM.CFG.
# A missing tool, or a QEMU that cannot run here, fails the test with the reason.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
shell_efi=${1:?usage: UbootRunTest.sh SHELL.EFI ZORN_INCLUDE_DIR WORK_DIR}
include=${2:?}
work=${3:?}
rom=/usr/lib/u-boot/qemu-x86_64/u-boot.rom
timeout=${UBOOT_RUN_TIMEOUT:-60}

fail() { echo "UbootRunTest: FAILED: $*" >&2; exit 1; }

[ -f "$shell_efi" ] || fail "no Shell image at $shell_efi (build the efi flavour)"
command -v qemu-system-x86_64 >/dev/null ||
  fail "qemu-system-x86_64 is missing: scripts/setup.sh installs qemu-system-x86"
[ -f "$rom" ] || fail "$rom is missing: scripts/setup.sh installs u-boot-qemu"
for tool in mformat mmd mcopy; do
  command -v "$tool" >/dev/null || fail "$tool is missing: scripts/setup.sh installs mtools"
done
cxx=$(command -v clang++ || command -v clang++-14) || fail "clang++ is missing (needed for the shim)"
link=$(command -v lld-link || command -v lld-link-14) || fail "lld-link is missing (needed for the shim)"

rm -rf "$work"
mkdir -p "$work"
# The shim: a PE32+ application on the project's UEFI headers. U-Boot does not enable
# SSE, hence -mgeneral-regs-only.
"$cxx" --target=x86_64-unknown-windows-msvc -std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti \
  -fno-threadsafe-statics -mgeneral-regs-only -mno-red-zone -fno-stack-protector -mno-stack-arg-probe \
  -fno-asynchronous-unwind-tables -fno-builtin -Wall -Wextra -Werror -Wno-unused-parameter \
  -I"$include" -c "$here/UbootShim.cpp" -o "$work/shim.obj" || fail "the shim does not compile"
"$link" /nologo /nodefaultlib /subsystem:efi_application /entry:ShimEntry /machine:x64 /dynamicbase /nxcompat \
  "$work/shim.obj" /out:"$work/BOOTX64.EFI" >/dev/null || fail "the shim does not link"

img="$work/esp.img"
printf 'cmdline=%s\n' 'Shell.efi -nomap -exit fs0:\test.nsh' > "$work/SHIM.CFG"
dd if=/dev/zero of="$img" bs=1M count=16 status=none
{ mformat -i "$img" :: && mmd -i "$img" ::/EFI ::/EFI/BOOT ::/EFI/ZORN &&
  mcopy -i "$img" "$work/BOOTX64.EFI" ::/EFI/BOOT/BOOTX64.EFI &&
  mcopy -i "$img" "$shell_efi" ::/EFI/ZORN/SHELL.EFI &&
  mcopy -i "$img" "$work/SHIM.CFG" ::/EFI/ZORN/SHIM.CFG &&
  mcopy -i "$img" "$here/UbootRun.nsh" ::/test.nsh; } || fail "the FAT image cannot be made (mtools)"

serial="$work/serial.log"
debug="$work/debugport.log"
qemu_err="$work/qemu.stderr"
: > "$serial"
qemu-system-x86_64 -bios "$rom" -display none -serial file:"$serial" -monitor none -m 512 \
  -drive file="$img",format=raw,if=virtio -no-reboot -net none \
  -debugcon file:"$debug" -global isa-debugcon.iobase=0x402 < /dev/null 2> "$qemu_err" &
qpid=$!
# The shim's last line ends the run; U-Boot would go on to its next boot device.
deadline=$((SECONDS + timeout))
while kill -0 "$qpid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
  grep -aq 'uboot-shim: done' "$serial" && break
  grep -aq '^ASSERT' "$debug" 2>/dev/null && break
  sleep 0.2
done
if kill -0 "$qpid" 2>/dev/null; then
  kill "$qpid"
  wait "$qpid" 2>/dev/null
  qemu_rc=running
else
  wait "$qpid"
  qemu_rc=$?
fi

text=$(sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1b[78]//g' "$serial" | tr -d '\r\033')
show() {
  echo "---- serial console ----"; echo "$text"
  echo "---- debug port ----"; cat "$debug" 2>/dev/null
  echo "---- qemu standard error ----"; cat "$qemu_err"
}
if ! grep -q 'U-Boot 20' <<<"$text"; then
  show
  fail "QEMU could not run U-Boot on this machine (QEMU: $qemu_rc; its error output is above)"
fi
if grep -aq '^ASSERT' "$debug" 2>/dev/null; then show; fail "the Shell failed an assertion"; fi
grep -q 'uboot-shim: done' <<<"$text" ||
  { show; fail "the run did not end within ${timeout}s (no 'uboot-shim: done')"; }

# Each line that must show: one per command, in the script's order.
expected=(
  'UEFI Interactive Shell v2.2'
  'uboot-run: start'
  'uboot-run: for/if 2'
  'Directory of: fs0:\ubt\'
  'b.txt'
  "Handle dump by protocol 'DevicePath'"
  'Device Name'
  "Variable NV+RT+BS 'EFIGlobalVariable:PlatformLang' DataSize = 0x06"
  'pci: Protocol - PciRootBridgeIo not found.'
  'Structure Type: BIOS Information'
  'b.z'
  'Unable to decompress: Unsupported.'
  'No options found.'
  'uboot-run: done'
  'uboot-shim: shell returned EFI_SUCCESS'
)
rest=$text
for line in "${expected[@]}"; do
  case "$rest" in
    *"$line"*) rest=${rest#*"$line"} ;;
    *) show; fail "missing (in order) from the console: $line" ;;
  esac
done
for bad in 'is not recognized' 'ASSERT'; do
  if grep -qF "$bad" <<<"$text"; then show; fail "the console shows '$bad'"; fi
done
echo "UbootRunTest: passed"

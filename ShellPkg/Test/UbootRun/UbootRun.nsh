# Runs on U-Boot's UEFI through the shim: one command of every command library.
# UbootRunTest.sh checks the lines marked "uboot-run:" and each command's output.
echo -off
echo "uboot-run: start"
for %a run (1 3)
  if %a == 2 then
    echo "uboot-run: for/if %a"
  endif
endfor
mkdir fs0:\ubt
echo "payload" > fs0:\ubt\a.txt
cp fs0:\ubt\a.txt fs0:\ubt\b.txt
ls fs0:\ubt
dh -p DevicePath
devices
dmpstore PlatformLang
pci
smbiosview -t 0
eficompress fs0:\ubt\b.txt fs0:\ubt\b.z
ls fs0:\ubt\b.z
efidecompress fs0:\ubt\b.z fs0:\ubt\c.txt
bcfg boot dump
echo "uboot-run: done"

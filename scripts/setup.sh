#!/usr/bin/env bash
# Installs what the build needs when it is missing (Debian/Ubuntu packages).
# A tool counts as present when its command runs; a library when its Debian package is
# installed (dpkg) or its header is in a standard include directory. The sanitizer runtime
# is looked up through clang++ itself, so that it matches the compiler the build uses.
set -euo pipefail

installed() {
  command -v dpkg-query >/dev/null &&
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

header() {
  [ -f "/usr/include/$1" ] || [ -f "/usr/local/include/$1" ]
}

# clang++ finds its sanitizer runtime in one of two layouts, depending on its version.
sanitizer_runtime() {
  command -v clang++ >/dev/null || return 1
  local file dir
  file="$(clang++ -print-file-name=libclang_rt.asan-x86_64.a 2>/dev/null)"
  [ -f "$file" ] && return 0
  dir="$(clang++ -print-runtime-dir 2>/dev/null)"
  [ -n "$dir" ] && { [ -f "$dir/libclang_rt.asan.a" ] || [ -f "$dir/libclang_rt.asan-x86_64.a" ]; }
}

need=()
command -v clang++ >/dev/null || need+=(clang)
command -v lld-link >/dev/null || need+=(lld)
command -v llvm-lib >/dev/null || need+=(llvm)
command -v ninja >/dev/null || need+=(ninja-build)
command -v cmake >/dev/null || need+=(cmake)
command -v python3 >/dev/null || need+=(python3)
installed libgtest-dev || header gtest/gtest.h || need+=(libgtest-dev)
installed libgmock-dev || header gmock/gmock.h || need+=(libgmock-dev)
installed libbenchmark-dev || header benchmark/benchmark.h || need+=(libbenchmark-dev)
# Real option ROMs (a legacy image and a UEFI driver each) that the loadpcirom tests load.
installed ipxe-qemu || [ -f /usr/lib/ipxe/qemu/efi-e1000.rom ] || need+=(ipxe-qemu)
# The efi Shell's run on U-Boot under QEMU (ShellPkg/Test/UbootRun); QEMU's recommended
# packages are not needed (the install below takes none).
command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
installed u-boot-qemu || [ -f /usr/lib/u-boot/qemu-x86_64/u-boot.rom ] || need+=(u-boot-qemu)
command -v mcopy >/dev/null || need+=(mtools)
# The ASL compiler that builds the RAM disk driver's SSDT, whose disassembler the tests
# also use to read the published tables back.
command -v iasl >/dev/null || need+=(acpica-tools)
# The network tests' peers: the kernel's ping and arping, captures, and scapy for
# Debian's /usr/bin/python3.
command -v ip >/dev/null || need+=(iproute2)  # ip netns, ss
command -v ping >/dev/null || need+=(iputils-ping)
command -v arping >/dev/null || need+=(iputils-arping)
command -v tcpdump >/dev/null || need+=(tcpdump)
installed python3-scapy || need+=(python3-scapy)
# Peers of the network stand-ins: a DHCP server (the binary only, no system service),
# an iSCSI target daemon and a third-party iSCSI initiator.
command -v dnsmasq >/dev/null || need+=(dnsmasq-base)
command -v tgtd >/dev/null || need+=(tgt)
command -v iscsi-inq >/dev/null || need+=(libiscsi-bin)
# MD5 for the iSCSI driver's CHAP: the host flavours link the system's libcrypto; the efi
# flavour compiles two files of OpenSSL's source (fetched below), whose Configure is perl.
installed libssl-dev || header openssl/md5.h || need+=(libssl-dev)
command -v perl >/dev/null || need+=(perl)
runtime=""
sanitizer_runtime || runtime=yes

# Debian's openssl source package (the orig tarball, unpacked under build/, which git
# ignores), for the efi flavour's freestanding MD5. The machine lists binary packages only:
# a private apt directory copies its entries as deb-src. The suite is pinned because the
# security suite's source index names files that are not there.
fetch_openssl_source() {
  local root dest f
  root="$(cd "$(dirname "$0")/.." && pwd)"
  dest="$root/build/third-party/openssl"
  [ -f "$dest/src/crypto/md5/md5_dgst.c" ] && return 0
  command -v apt-get >/dev/null || { echo "Missing: the openssl source (no apt-get here)." >&2; return 1; }
  # shellcheck disable=SC1091
  . /etc/os-release
  rm -rf "$dest"
  mkdir -p "$dest/apt/lists/partial" "$dest/apt/sources" "$dest/download" "$dest/src"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" > "$dest/apt/sources/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$dest/apt/sources.list"
  else
    : > "$dest/apt/sources.list"
  fi
  local opts=(-o Dir::Etc::SourceList="$dest/apt/sources.list" -o Dir::Etc::SourceParts="$dest/apt/sources"
              -o Dir::State::Lists="$dest/apt/lists" -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update -qq
  (cd "$dest/download" && apt-get "${opts[@]}" source --download-only -qq "openssl/$VERSION_CODENAME")
  tar xzf "$dest"/download/openssl_*.orig.tar.gz -C "$dest/src" --strip-components=1
  [ -f "$dest/src/crypto/md5/md5_dgst.c" ]
}

if [ ${#need[@]} -eq 0 ] && [ -z "$runtime" ]; then
  fetch_openssl_source
  exit 0
fi

if ! command -v apt-get >/dev/null; then
  echo "Missing: ${need[*]}${runtime:+ clang sanitizer runtime}; install them (no apt-get here)." >&2
  exit 1
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Missing: ${need[*]}; run this as root or install sudo." >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
if [ -n "$runtime" ]; then
  # The runtime of the clang++ already here, or of the default clang about to be installed.
  major=""
  command -v clang++ >/dev/null && major="$(clang++ -dumpversion 2>/dev/null | cut -d. -f1)"
  if [ -n "$major" ] && apt-cache show "libclang-rt-$major-dev" >/dev/null 2>&1; then
    need+=("libclang-rt-$major-dev")
  else
    need+=(libclang-rt-dev)
  fi
fi
echo "Installing: ${need[*]}"
$sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fetch_openssl_source

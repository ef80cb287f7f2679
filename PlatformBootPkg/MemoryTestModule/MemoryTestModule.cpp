// The memory test module of virtual-machine boots: installs permanent memory below the
// top of low memory that the machine reports in CMOS (0x34/0x35: 64 KiB units above
// 16 MiB), until the platform module does this on a board.
#include <Library/IoLib.h>
#include <PiPei.h>

namespace {

constexpr UINT8 kCmosIndex = 0x70;
constexpr UINT8 kCmosData = 0x71;
constexpr UINT64 kWanted = 0x2000000;  // 32 MiB
// Below this lie the page tables, temporary RAM and the two volumes of the stand-in.
constexpr UINT64 kLowest = 0x1400000;

UINT8 CmosRead(UINT8 Index) {
  IoWrite8(kCmosIndex, Index);
  return IoRead8(kCmosData);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  UINT64 Units = ((UINT64)CmosRead(0x35) << 8) | CmosRead(0x34);
  UINT64 Top = Units * 0x10000 + 0x1000000;
  UINT64 Base = Top > kLowest + kWanted ? Top - kWanted : kLowest;
  if (Top < Base + 0x100000) {
    DEBUG((DEBUG_ERROR, "memory module: only 0x%lx bytes of low memory\n", Top));
    return EFI_OUT_OF_RESOURCES;
  }
  DEBUG((DEBUG_ERROR, "memory module: installing 0x%lx bytes at 0x%lx\n", Top - Base, Base));
  return (*PeiServices)->InstallPeiMemory(PeiServices, Base, Top - Base);
}

// How many processors the guest has at boot and may ever have: fw_cfg's boot count and
// the modern CPU hot-plug interface's walk over the possible processors.
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/QemuFwCfgLib.h>

#include "Holvast.h"

namespace holvast {

namespace {

// Registers of the hot-plug block.
constexpr UINT16 kSelector = 0;     // write: the processor selected; read: command data
constexpr UINT16 kStatus = 4;       // byte: bit 0 enabled (present)
constexpr UINT16 kCommand = 5;      // byte
constexpr UINT16 kCommandData = 8;  // read: the selected processor
constexpr UINT8 kStatusEnabled = 1;
constexpr UINT8 kCommandGetSelector = 0;
// The selector walk reads one processor per step; a guest has at most this many.
constexpr UINT32 kMaxPossible = 0x10000;

}  // namespace

EFI_STATUS MaxCpuCountInitialization() {
  FwCfgSelectItem(FW_CFG_ITEM_CPU_COUNT);
  UINT16 BootCpuCount = 0;
  FwCfgReadBytes(sizeof BootCpuCount, &BootCpuCount);
  UINT32 MaxCpuCount;
  if (BootCpuCount == 0) {
    DEBUG((DEBUG_WARN, "%a: boot CPU count unavailable\n", "MaxCpuCountInitialization"));
    MaxCpuCount = LibPcdGet32(kTokenCpuMaxCount);
  } else {
    UINT16 Base = OnQ35() ? 0x0CD8 : 0xAF00;
    IoWrite32(Base + kSelector, 0);
    IoWrite32(Base + kSelector, 0);
    IoWrite8(Base + kCommand, kCommandGetSelector);
    UINT32 CmdData2 = IoRead32(Base + kSelector);
    DEBUG((DEBUG_VERBOSE, "%a: CmdData2=0x%x\n", "MaxCpuCountInitialization", CmdData2));
    if (CmdData2 != 0) {
      DEBUG((DEBUG_WARN, "%a: modern CPU hotplug interface unavailable\n", "MaxCpuCountInitialization"));
      MaxCpuCount = BootCpuCount;
    } else {
      UINT32 Present = 0;
      UINT32 Possible = 0;
      IoWrite32(Base + kSelector, 0);
      UINT32 Selected;
      do {
        if ((IoRead8(Base + kStatus) & kStatusEnabled) != 0) Present++;
        Possible++;
        IoWrite32(Base + kSelector, Possible);
        Selected = IoRead32(Base + kCommandData);
        ASSERT_TEXT(Selected == Possible || Selected == 0, "Selected == Possible || Selected == 0");
        // A block that keeps answering new selectors is broken: the walk stops.
        if ((Selected != Possible && Selected != 0) || Possible >= kMaxPossible) return EFI_DEVICE_ERROR;
      } while (Selected != 0);
      MaxCpuCount = Possible;
      if (BootCpuCount != Present) {
        DEBUG((DEBUG_WARN, "%a: QEMU v2.7 reset bug: BootCpuCount=%d Present=%u\n",
               "MaxCpuCountInitialization", BootCpuCount, Present));
        BootCpuCount = (UINT16)Present;
      }
    }
  }
  DEBUG((DEBUG_INFO, "%a: BootCpuCount=%d mMaxCpuCount=%u\n", "MaxCpuCountInitialization", BootCpuCount,
         MaxCpuCount));
  ASSERT_TEXT(BootCpuCount <= MaxCpuCount, "BootCpuCount <= mMaxCpuCount");
  if (BootCpuCount > MaxCpuCount) return EFI_DEVICE_ERROR;
  gPlatform.MaxCpuCount = MaxCpuCount;
  EFI_STATUS Status = TokenSet32(kTokenCpuBootCount, BootCpuCount);
  if (EFI_ERROR(Status)) return Status;
  return TokenSet32(kTokenCpuMaxCount, MaxCpuCount);
}

}  // namespace holvast

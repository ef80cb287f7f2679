// The guest's memory: the 64-bit RAM of the e820 file, the first address above RAM and
// the 64-bit PCI aperture, the address width, permanent memory, the RAM HOBs and the
// memory caching set-up.
#include <Library/BaseLib.h>
#include <Library/BaseLib/Arithmetic.h>
#include <Library/MtrrLib.h>
#include <Library/PcdLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/QemuFwCfgLib.h>

#include "Holvast.h"

namespace holvast {

namespace {

// Works out where guest RAM ends, places the 64-bit PCI aperture above it, derives the address
// width, installs permanent memory and describes RAM with its caching. GetFirstNonAddress feeds
// AddressWidthInitialization, whose width in turn sizes the page table allowance in
// PublishPeiMemory. Later, QemuInitializeRam uses the base chosen by QemuUc32BaseInitialization.
// Results travel in gPlatform, so the functions rely on the entry's order. RAM sizes come from the
// e820 file where it is usable, and from CMOS otherwise.
constexpr UINT32 kE820EntrySize = 20;
constexpr UINT32 kE820Ram = 1;
constexpr UINT64 kLowRamEnd = 0xA0000;  // 640 KiB
constexpr UINT64 kHighRamStart = 0x100000;

// Packed to match the 20-byte records in the file; natural alignment would pad the struct to 24
// bytes and shift later entries.
struct E820Entry {
  UINT64 Base;
  UINT64 Length;
  UINT32 Type;
} __attribute__((packed));
static_assert(sizeof(E820Entry) == kE820EntrySize);

// "[blanks][zeros]digits": the value of the digits, saturated at MAX_UINT64.
UINT64 ParseMebibytes(CONST CHAR8 *Text) {
  while (*Text == ' ' || *Text == '\t') Text++;
  while (*Text == '0') Text++;
  UINT64 Value = 0;
  for (; *Text >= '0' && *Text <= '9'; Text++) {
    UINT64 Digit = (UINT64)(*Text - '0');
    // Tests before multiplying, so the sum cannot wrap. At Value 1844674407370955161 a digit 5
    // still fits and gives MAX_UINT64 exactly, while a 6 saturates.
    if (Value > (MAX_UINT64 - Digit) / 10) return MAX_UINT64;
    Value = Value * 10 + Digit;
  }
  return Value;
}

}  // namespace

// Serves two purposes by its argument: with a pointer it reports the highest RAM end, at least 4
// GiB, and with NULL it builds a HOB for each usable range. Errors are returned before the output
// is written or a HOB is built, so callers can fall back to CMOS cleanly.
EFI_STATUS ScanOrAdd64BitE820Ram(UINT64 *MaxAddress) {
  UINT16 Item = 0;
  UINTN Size = 0;
  EFI_STATUS Status = FwCfgFindFile("etc/e820", &Item, &Size);
  if (EFI_ERROR(Status)) return Status;
  if (Size % kE820EntrySize != 0) return EFI_PROTOCOL_ERROR;
  if (MaxAddress != NULL) *MaxAddress = kBase4GiB;
  FwCfgSelectItem(Item);
  for (UINTN Offset = 0; Offset < Size; Offset += kE820EntrySize) {
    E820Entry Entry;
    // Reads continue from the selected item's current position, so even entries skipped below must
    // be read in full.
    FwCfgReadBytes(sizeof Entry, &Entry);
    DEBUG((DEBUG_VERBOSE, "%a: Base=0x%Lx Length=0x%Lx Type=%u\n", "ScanOrAdd64BitE820Ram", Entry.Base,
           Entry.Length, Entry.Type));
    // RAM below 4 GiB is left out because QemuInitializeRam describes it from the CMOS size.
    if (Entry.Type != kE820Ram || Entry.Base < kBase4GiB) continue;
    // An entry that runs past the top of the address space describes nothing real.
    if (Entry.Length > MAX_UINT64 - Entry.Base) continue;
    UINT64 End = Entry.Base + Entry.Length;
    if (MaxAddress == NULL) {
      // Shrinks the range to whole pages. RAM from 0x100000800 to 0x100001800 rounds to
      // 0x100001000 at both ends, leaving nothing to add.
      UINT64 Base = ALIGN_VALUE(Entry.Base, (UINT64)EFI_PAGE_SIZE);
      End &= ~(UINT64)EFI_PAGE_MASK;
      if (Base < End) {
        AddMemoryRangeHob(Base, End);
        DEBUG((DEBUG_VERBOSE, "%a: AddMemoryRangeHob [0x%Lx, 0x%Lx)\n", "ScanOrAdd64BitE820Ram", Base, End));
      }
    } else if (End > *MaxAddress) {
      *MaxAddress = End;
      DEBUG((DEBUG_VERBOSE, "%a: MaxAddress=0x%Lx\n", "ScanOrAdd64BitE820Ram", End));
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS GetFirstNonAddress() {
  UINT64 FirstNonAddress = kBase4GiB;
  if (EFI_ERROR(ScanOrAdd64BitE820Ram(&FirstNonAddress))) {
    FirstNonAddress = kBase4GiB + CmosHighMemorySize();
  }

  // The token supplies the default aperture size, which a well-formed fw_cfg file replaces.
  UINT64 ApertureSize = LibPcdGet64(kTokenPciMmio64Size);
  UINT16 Item = 0;
  UINTN Size = 0;
  if (FwCfgFindFile("opt/pavo/X-PciMmio64Mb", &Item, &Size) == EFI_SUCCESS) {
    if (Size >= 8) {
      DEBUG((DEBUG_WARN, "%a: ignoring malformed 64-bit PCI host aperture size from fw_cfg\n",
             "GetFirstNonAddress"));
    } else {
      // Accepting at most seven bytes into eight zeroed ones guarantees the terminator that
      // ParseMebibytes relies on.
      CHAR8 Text[8] = {};
      FwCfgSelectItem(Item);
      FwCfgReadBytes(Size, Text);
      UINT64 Mebibytes = ParseMebibytes(Text);
      // A size whose bytes do not fit 64 bits cannot be placed: it takes the whole
      // address space, which the width check then refuses.
      ApertureSize = Mebibytes > (MAX_UINT64 >> 20) ? MAX_UINT64 : Mebibytes << 20;
    }
  }

  // Without an aperture the address space ends with RAM, and the hot-plug area is not consulted.
  // Tokens are left alone on S3 resume, here and below.
  if (ApertureSize == 0) {
    if (!OnS3Resume()) {
      DEBUG((DEBUG_INFO, "%a: disabling 64-bit PCI host aperture\n", "GetFirstNonAddress"));
      EFI_STATUS Status = TokenSet64(kTokenPciMmio64Size, 0);
      if (EFI_ERROR(Status)) return Status;
    }
    gPlatform.FirstNonAddress = FirstNonAddress;
    return EFI_SUCCESS;
  }

  // The aperture must start above the area set aside for hot-plugged memory. An end below known
  // RAM would make the two overlap, so it is refused.
  if (FwCfgFindFile("etc/reserved-memory-end", &Item, &Size) == EFI_SUCCESS && Size == 8) {
    UINT64 HotPlugMemoryEnd = 0;
    FwCfgSelectItem(Item);
    FwCfgReadBytes(sizeof HotPlugMemoryEnd, &HotPlugMemoryEnd);
    DEBUG((DEBUG_VERBOSE, "%a: HotPlugMemoryEnd=0x%Lx\n", "GetFirstNonAddress", HotPlugMemoryEnd));
    ASSERT_TEXT(HotPlugMemoryEnd >= FirstNonAddress, "HotPlugMemoryEnd >= FirstNonAddress");
    if (HotPlugMemoryEnd < FirstNonAddress) return EFI_ABORTED;
    FirstNonAddress = HotPlugMemoryEnd;
  }

  // Whole gibibytes, at a multiple of the largest power of two within the size. Sums
  // that leave the address space mark it full (the width check stops there).
  if (ApertureSize > MAX_UINT64 - (kSize1GiB - 1) || FirstNonAddress > MAX_UINT64 - (kSize1GiB - 1)) {
    gPlatform.FirstNonAddress = MAX_UINT64;
    return EFI_SUCCESS;
  }
  ApertureSize = ALIGN_VALUE(ApertureSize, kSize1GiB);
  UINT64 Pci64Base = ALIGN_VALUE(FirstNonAddress, kSize1GiB);
  // For a 3 GiB aperture above 5 GiB of address space, Alignment is 2 GiB, the base moves up to 6
  // GiB and the first free address becomes 9 GiB.
  UINT64 Alignment = GetPowerOfTwo64(ApertureSize);
  if (Pci64Base > MAX_UINT64 - (Alignment - 1)) {
    gPlatform.FirstNonAddress = MAX_UINT64;
    return EFI_SUCCESS;
  }
  Pci64Base = ALIGN_VALUE(Pci64Base, Alignment);
  if (!OnS3Resume()) {
    EFI_STATUS Status = TokenSet64(kTokenPciMmio64Base, Pci64Base);
    if (EFI_ERROR(Status)) return Status;
    Status = TokenSet64(kTokenPciMmio64Size, ApertureSize);
    if (EFI_ERROR(Status)) return Status;
    DEBUG(
        (DEBUG_INFO, "%a: Pci64Base=0x%Lx Pci64Size=0x%Lx\n", "GetFirstNonAddress", Pci64Base, ApertureSize));
  }
  gPlatform.FirstNonAddress = ApertureSize > MAX_UINT64 - Pci64Base ? MAX_UINT64 : Pci64Base + ApertureSize;
  return EFI_SUCCESS;
}

// Computes the number of bits needed to address everything below FirstNonAddress, with a floor of
// 36. Exactly 64 GiB needs 36 bits, and one more gibibyte needs 37. The MAX_UINT64 marker from
// GetFirstNonAddress yields 64 and is refused by the limit of 48.
EFI_STATUS AddressWidthInitialization() {
  UINT64 First = gPlatform.FirstNonAddress;
  UINT32 Width = 0;
  if (First != 0) {
    Width = (UINT32)(63 - __builtin_clzll(First));
    if ((First & (First - 1)) != 0) Width++;
  }
  if (Width < 36) Width = 36;
  gPlatform.PhysMemAddressWidth = (UINT8)Width;
  ASSERT_TEXT(Width <= 48, "mPhysMemAddressWidth <= 48");
  return Width <= 48 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS PublishPeiMemory() {
  UINT32 LowerMemorySize = CmosLowMemorySize();
  // Permanent memory, and on a normal boot the S3 reservation too, must fit between the
  // firmware's fixed areas and the top of low memory: anything less would install a
  // range that wraps round.
  UINT32 Reserved = gPlatform.S3Supported ? 0x80000 + 0x8000 * gPlatform.MaxCpuCount : 0;
  if (LowerMemorySize <= kPermanentMemoryFloor || LowerMemorySize - kPermanentMemoryFloor <= Reserved) {
    DEBUG((DEBUG_ERROR,
           "%a: low memory ends at 0x%x: no room for permanent memory above the firmware's areas "
           "(0x%x) and 0x%x reserved bytes\n",
           "PublishPeiMemory", LowerMemorySize, (UINT32)kPermanentMemoryFloor, Reserved));
    ASSERT_TEXT(FALSE, "LowerMemorySize > PermanentMemoryFloor + S3ReservedSize");
    return EFI_OUT_OF_RESOURCES;
  }
  if (gPlatform.S3Supported) {
    gPlatform.S3ReservedSize = Reserved;
    // The reservation takes the top of low memory, and lowering LowerMemorySize keeps a normal
    // boot's permanent memory beneath it.
    gPlatform.S3ReservedBase = LowerMemorySize - Reserved;
    LowerMemorySize = gPlatform.S3ReservedBase;
  }

  UINT64 MemoryBase;
  UINT64 MemoryLength;
  // On resume, permanent memory is confined to the reserved range, so the RAM the sleeping system
  // owns is not used for it. S3ReservedBase is set by then, because the resume mode is chosen only
  // when S3 is supported.
  if (OnS3Resume()) {
    MemoryBase = gPlatform.S3ReservedBase;
    MemoryLength = gPlatform.S3ReservedSize;
  } else {
    UINT32 Width = gPlatform.PhysMemAddressWidth;
    UINT64 Pml4Entries;
    UINT64 PdpEntries;
    if (Width <= 39) {
      Pml4Entries = 1;
      PdpEntries = 1ull << (Width - 30);
      ASSERT_TEXT(PdpEntries <= 0x200, "PdpEntries <= 0x200");
    } else {
      Pml4Entries = 1ull << (Width - 39);
      ASSERT_TEXT(Pml4Entries <= 0x200, "Pml4Entries <= 0x200");
      PdpEntries = 512;
    }
    // Counts one top-level page, one page per PML4 entry and one per PDP entry, enough for 2 MiB
    // mappings. Width 36 gives 1 * (64 + 1) + 1 = 66 pages, and the cap adds 64 MiB to them.
    UINT64 TotalPages = Pml4Entries * (PdpEntries + 1) + 1;
    ASSERT_TEXT(TotalPages <= 0x40201, "TotalPages <= 0x40201");
    UINT64 Cap = TotalPages * EFI_PAGE_SIZE + 0x4000000;
    DEBUG((DEBUG_INFO, "%a: mPhysMemAddressWidth=%d PeiMemoryCap=%u KB\n", "PublishPeiMemory", Width,
           (UINT32)(Cap >> 10)));
    MemoryBase = kPermanentMemoryFloor;
    MemoryLength = LowerMemorySize - MemoryBase;
    // A range larger than the cap keeps its upper end, so permanent memory sits directly below the
    // top of usable low memory.
    if (MemoryLength > Cap) {
      MemoryBase = LowerMemorySize - Cap;
      MemoryLength = Cap;
    }
  }
  ASSERT_TEXT(MemoryLength > 0, "MemoryLength > 0");
  if (MemoryLength == 0) return EFI_OUT_OF_RESOURCES;
  CONST EFI_PEI_SERVICES **Services = FetchPeiServicesPointer();
  EFI_STATUS Status = (*Services)->InstallPeiMemory(Services, MemoryBase, MemoryLength);
  ASSERT_EFI_ERROR(Status);
  return Status;
}

EFI_STATUS QemuUc32BaseInitialization() {
  if (OnQ35()) {
    gPlatform.Uc32Base = 0xB0000000u;
    return EFI_SUCCESS;
  }
  ASSERT_TEXT(gPlatform.HostBridgeDevId == kI440fxDeviceId, "mHostBridgeDevId == 0x1237");
  if (gPlatform.HostBridgeDevId != kI440fxDeviceId) return EFI_UNSUPPORTED;
  UINT32 LowerMemorySize = CmosLowMemorySize();
  // A power-of-two size ending at 4 GiB is naturally aligned and fits one variable MTRR. With low
  // memory ending at 0xA0000000, the gap 0x60000000 is cut to 0x40000000 and the base becomes
  // 0xC0000000.
  UINT64 Uc32Size = GetPowerOfTwo64(kBase4GiB - LowerMemorySize);
  UINT64 Uc32Base = kBase4GiB - Uc32Size;
  ASSERT_TEXT(Uc32Base >= 0x80000000u, "mQemuUc32Base >= 0x80000000");
  if (Uc32Base < 0x80000000u) return EFI_UNSUPPORTED;
  gPlatform.Uc32Base = (UINT32)Uc32Base;
  if (Uc32Base != LowerMemorySize) {
    DEBUG((DEBUG_VERBOSE, "%a: rounded UC32 base from 0x%x up to 0x%x, for an UC32 size of 0x%x\n",
           "QemuUc32BaseInitialization", LowerMemorySize, (UINT32)Uc32Base, (UINT32)Uc32Size));
  }
  return EFI_SUCCESS;
}

EFI_STATUS QemuInitializeRam() {
  DEBUG((DEBUG_INFO, "%a called\n", "QemuInitializeRam"));
  UINT32 LowerMemorySize = CmosLowMemorySize();
  UINT64 UpperMemorySize = CmosHighMemorySize();
  AddMemoryRangeHob(0, kLowRamEnd);
  // A resume describes only the first 640 KiB here; the other RAM HOBs belong to a normal boot.
  if (!OnS3Resume()) {
    AddMemoryRangeHob(kHighRamStart, LowerMemorySize);
    // The CMOS size is used only when the e820 scan fails, so high RAM is not described twice.
    if (EFI_ERROR(ScanOrAdd64BitE820Ram(NULL)) && UpperMemorySize != 0) {
      AddMemoryRangeHob(kBase4GiB, kBase4GiB + UpperMemorySize);
    }
  }

  if (!MtrrSupported()) return EFI_SUCCESS;
  MTRR_SETTINGS Settings;
  MtrrReadAll(&Settings);
  // These checks expect MTRRs still disabled with an uncacheable default, before the whole set is
  // replaced.
  ASSERT_TEXT((Settings.MtrrDefType & (1u << 11)) == 0, "(MtrrSettings.MtrrDefType & BIT11) == 0");
  ASSERT_TEXT((Settings.MtrrDefType & (1u << 10)) == 0, "(MtrrSettings.MtrrDefType & BIT10) == 0");
  ASSERT_TEXT((Settings.MtrrDefType & 0xFF) == 0, "(MtrrSettings.MtrrDefType & 0xFF) == 0");
  for (UINTN Index = 0; Index < MTRR_NUMBER_OF_FIXED_MTRR; Index++)
    Settings.Fixed[Index] = 0x0606060606060606ull;
  for (UINTN Index = 0; Index < MTRR_NUMBER_OF_VARIABLE_MTRR; Index++) Settings.Mtrr[Index] = {0, 0};
  // Enables MTRRs and the fixed ranges with write-back as the default type. The uncacheable holes
  // are carved out of that default afterwards, so this must be programmed first.
  Settings.MtrrDefType = 0xC06;
  MtrrProgramAll(&Settings);

  RETURN_STATUS Status = MtrrSetRangeType(kLowRamEnd, kHighRamStart - kLowRamEnd, MTRR_CACHE_UNCACHEABLE);
  HOLVAST_ASSERT_RETURN_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  Status = MtrrSetRangeType(gPlatform.Uc32Base, kBase4GiB - gPlatform.Uc32Base, MTRR_CACHE_UNCACHEABLE);
  HOLVAST_ASSERT_RETURN_ERROR(Status);
  return Status;
}

}  // namespace holvast

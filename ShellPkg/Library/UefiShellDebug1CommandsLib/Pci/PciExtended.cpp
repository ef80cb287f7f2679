// The walk over the PCI Express extended capabilities (configuration offsets 0x100 to
// 0xFFF) with the registers of each known capability and a dump of it.
#include <Library/BaseMemoryLib.h>

#include "PciInternal.h"

namespace {

constexpr UINTN kHeaderSize = 4;
constexpr UINTN kSlots = kPciExtendedSize / 4;  // possible header positions

struct ExtendedCapability {
  CONST UINT8 *Bytes;  // the header
  UINTN Offset;        // configuration offset of the header
  UINTN Limit;         // bytes that belong to it: up to the next one, or to the end of the space
};

UINT32 Bits(UINT32 Value, UINTN Low, UINTN High) {
  return (Value >> Low) & (UINT32)((1ull << (High - Low + 1)) - 1);
}

UINT32 Dword(CONST ExtendedCapability &C, UINTN At) {
  return PciDword(C.Bytes + At);
}
UINT32 Word(CONST ExtendedCapability &C, UINTN At) {
  return PciWord(C.Bytes + At);
}
UINT32 Byte(CONST ExtendedCapability &C, UINTN At) {
  return C.Bytes[At];
}
UINT64 Qword(CONST ExtendedCapability &C, UINTN At) {
  return PciQword(C.Bytes + At);
}
UINT32 Bits24(CONST ExtendedCapability &C, UINTN At) {
  return Dword(C, At) & 0xFFFFFF;
}

// How many entries of Size bytes, the first at Start, fit within the capability.
UINTN EntriesThatFit(CONST ExtendedCapability &C, UINTN Start, UINTN Size, UINTN Wanted) {
  if (C.Limit < Start) return 0;
  UINTN Room = (C.Limit - Start) / Size;
  return Wanted < Room ? Wanted : Room;
}

// Prints the registers of capability Id and gives its dump size; FALSE when the
// capability has no explanation (Known) or its fixed part does not fit (Fits).
struct Outcome {
  BOOLEAN Known;
  BOOLEAN Fits;
  UINTN DumpSize;
};

UINTN FixedSize(UINT16 Id) {
  switch (Id) {
    case 0x01:
      return 0x48;
    case 0x02:
    case 0x08:
      return 0x10;
    case 0x03:
      return 0x0C;
    case 0x04:
      return 0x10;
    case 0x05:
      return 0x08;
    case 0x06:
      return 0x0C;
    case 0x07:
      return 0x08;
    case 0x0A:
      return 0x14;
    case 0x0B:
      return 0x08;
    case 0x0D:
      return 0x08;
    case 0x0E:
      return 0x08;
    case 0x12:
      return 0x30;
    case 0x15:
      return 0x0A;
    case 0x16:
      return 0x10;
    case 0x17:
      return 0x0C;
    case 0x18:
      return 0x08;
    case 0x19:
      return 0x0C;
    default:
      return 0;
  }
}

Outcome Explain(CONST ExtendedCapability &C, UINT16 Id, UINT32 LinkWidth) {
  EFI_HII_HANDLE H = mDebug1HiiHandle;
  UINTN Fixed = FixedSize(Id);
  if (Fixed == 0) return {FALSE, FALSE, 0};
  if (Fixed > C.Limit) return {TRUE, FALSE, C.Limit};
  switch (Id) {
    case 0x01:
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_AER, H, Dword(C, 0x04), Dword(C, 0x08), Dword(C, 0x0C),
                      Dword(C, 0x10), Dword(C, 0x14), Dword(C, 0x18), Dword(C, 0x1C), Dword(C, 0x20),
                      Dword(C, 0x24), Dword(C, 0x28), Dword(C, 0x2C), Dword(C, 0x30), Word(C, 0x34),
                      Word(C, 0x36), Dword(C, 0x38), Dword(C, 0x3C), Dword(C, 0x40), Dword(C, 0x44));
      return {TRUE, TRUE, 0x48};
    case 0x02:
    case 0x08: {
      UINTN Count = EntriesThatFit(C, 0x10, 12, Byte(C, 0x04) & 7);
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_VC, H, Byte(C, 0x04) & 7, Dword(C, 0x04) >> 3,
                      Bits24(C, 0x08), Byte(C, 0x0B), Word(C, 0x0C), Word(C, 0x0E));
      for (UINTN Index = 0; Index < Count; Index++)
        PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_VC_ITEM, H, (UINT32)(Index + 1),
                        Bits24(C, 0x10 + 12 * Index), Byte(C, 0x13 + 12 * Index), Dword(C, 0x14 + 12 * Index),
                        Word(C, 0x1A + 12 * Index));
      return {TRUE, TRUE, 0x1C + 12 * Count};
    }
    case 0x03:
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_SERIAL, H, Qword(C, 0x04));
      return {TRUE, TRUE, 0x0C};
    case 0x04:
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_POWER, H, Byte(C, 0x04), Dword(C, 0x08), Byte(C, 0x0C) & 1);
      return {TRUE, TRUE, 0x10};
    case 0x05: {
      UINT32 Element = Dword(C, 0x04);
      UINTN Count = EntriesThatFit(C, 0x0C, 4, Bits(Element, 8, 15));
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_LINK_DECL, H, Element);
      for (UINTN Index = 0; Index < Count; Index++)
        PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_LINK_ENTRY, H, (UINT32)(Index + 1),
                        Dword(C, 0x0C + 4 * Index));
      return {TRUE, TRUE, 0x0C + 4 * Count};
    }
    case 0x06:
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_LINK_CONTROL, H, Dword(C, 0x04), Word(C, 0x08),
                      Word(C, 0x0A));
      return {TRUE, TRUE, 0x0C};
    case 0x07:
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_EVENT_COLLECTOR, H, Dword(C, 0x04));
      return {TRUE, TRUE, 0x08};
    case 0x0A:
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_RCRB, H, Word(C, 0x04), Word(C, 0x06), Dword(C, 0x08),
                      Dword(C, 0x0C));
      return {TRUE, TRUE, 0x14};
    case 0x0B:
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_VENDOR, H, Dword(C, 0x04));
      return {TRUE, TRUE, Bits(Dword(C, 0x04), 20, 31)};
    case 0x0D: {
      UINT32 Capability = Word(C, 0x04);
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_ACS, H, Capability, Word(C, 0x06));
      if ((Capability & 0x20) == 0) return {TRUE, TRUE, 8};
      UINTN Count = EntriesThatFit(C, 0x08, 1, 32);
      for (UINTN Index = 1; Index <= Count; Index++)
        PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_ACS_EGRESS, H, (UINT32)Index, Byte(C, 0x07 + Index));
      return {TRUE, TRUE, 8 + Count};
    }
    case 0x0E:
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_ARI, H, Word(C, 0x04), Word(C, 0x06));
      return {TRUE, TRUE, 0x08};
    case 0x12:
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_MULTICAST, H, Word(C, 0x04), Word(C, 0x06), Qword(C, 0x08),
                      Qword(C, 0x10), Qword(C, 0x18), Qword(C, 0x20), Qword(C, 0x28));
      return {TRUE, TRUE, 0x30};
    case 0x15: {
      // Entry i ends with its control word at 0x08 + 8i.
      UINTN Count = EntriesThatFit(C, 0x02, 8, Bits(Word(C, 0x08), 5, 7));
      for (UINTN Index = 0; Index < Count; Index++)
        PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_RESIZABLE_BAR, H, (UINT32)(Index + 1),
                        Dword(C, 0x04 + 8 * Index), Word(C, 0x08 + 8 * Index));
      return {TRUE, TRUE, 8 * Count};
    }
    case 0x16: {
      // The allocation array has one entry per substate, 0 to Substate_Max inclusive.
      UINTN Count = EntriesThatFit(C, 0x10, 1, Bits(Dword(C, 0x04), 0, 3) + 1);
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_DPA, H, Dword(C, 0x04), Dword(C, 0x08), Word(C, 0x0C),
                      Word(C, 0x0E));
      for (UINTN Index = 0; Index < Count; Index++)
        PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_DPA_ENTRY, H, (UINT32)(Index + 1), Byte(C, 0x10 + Index));
      return {TRUE, TRUE, 0x10 + Count};
    }
    case 0x17: {
      // The steering table lies in this capability only when its location (capability
      // bits 10:9) is 01b; its size field (bits 26:16) holds the entry count minus one.
      UINT32 Capability = Dword(C, 0x04);
      UINTN Wanted = Bits(Capability, 9, 10) == 1 ? Bits(Capability, 16, 26) + 1 : 0;
      UINTN Entries = EntriesThatFit(C, 0x0C, 2, Wanted);
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_TPH, H, Dword(C, 0x04), Dword(C, 0x08));
      PrintHexRows(8, C.Offset + 0x0C, 2 * Entries, const_cast<UINT8 *>(C.Bytes + 0x0C));
      return {TRUE, TRUE, 0x0C + 2 * Entries};
    }
    case 0x18:
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_LTR, H, Word(C, 0x04), Word(C, 0x06));
      return {TRUE, TRUE, 0x08};
    case 0x19: {
      UINTN Lanes = EntriesThatFit(C, 0x0C, 2, LinkWidth);
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_SECONDARY, H, Dword(C, 0x04), Dword(C, 0x08));
      PrintHexRows(8, C.Offset + 0x0C, 2 * Lanes, const_cast<UINT8 *>(C.Bytes + 0x0C));
      return {TRUE, TRUE, 0x0C + 2 * Lanes};
    }
  }
  return {FALSE, FALSE, 0};
}

}  // namespace

SHELL_STATUS ExplainExtendedCapabilities(CONST UINT8 *Extended, UINT16 Filter, UINT32 LinkWidth) {
  UINT8 Seen[kSlots / 8];
  MemClear(Seen, sizeof(Seen));
  UINTN Offset = kPciExtendedStart;
  for (;;) {
    if (BreakKeyPressed()) return SHELL_SUCCESS;
    // A header outside the extended space, not on a double word, or seen before ends
    // the walk instead of reading outside the buffer or going round for ever.
    UINTN Slot = (Offset - kPciExtendedStart) / 4;
    if (Offset < kPciExtendedStart || (Offset & 3) != 0 || Offset + kHeaderSize > kPciExtendedEnd ||
        (Seen[Slot / 8] & (1u << (Slot % 8))) != 0) {
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_WALK_ENDED, mDebug1HiiHandle, u"pci", (UINT32)Offset);
      return SHELL_SUCCESS;
    }
    Seen[Slot / 8] |= (UINT8)(1u << (Slot % 8));
    CONST UINT8 *Header = Extended + (Offset - kPciExtendedStart);
    UINT32 Value = PciDword(Header);
    UINT16 Id = (UINT16)Bits(Value, 0, 15);
    UINTN Next = Bits(Value, 20, 31);
    if (Id == 0 || Bits(Value, 16, 19) == 0) return SHELL_SUCCESS;

    if (Filter == kPciAllExtendedCapabilities || Filter == Id) {
      ExtendedCapability C = {Header, Offset, (Next > Offset ? Next : kPciExtendedEnd) - Offset};
      Outcome Result = Explain(C, Id, LinkWidth);
      if (!Result.Known) {
        PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_UNKNOWN, mDebug1HiiHandle, (UINT32)Id);
      } else {
        if (!Result.Fits)
          PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_TRUNCATED, mDebug1HiiHandle, (UINT32)Id, (UINT32)Offset,
                          (UINT32)C.Limit);
        // The dump stays within the capability (the device may claim more).
        UINTN Dump = Result.DumpSize < C.Limit ? Result.DumpSize : C.Limit;
        PrintHexRows(4, Offset, Dump, const_cast<UINT8 *>(Header));
      }
    }
    if (Next == 0) return SHELL_SUCCESS;
    Offset = Next;
  }
}

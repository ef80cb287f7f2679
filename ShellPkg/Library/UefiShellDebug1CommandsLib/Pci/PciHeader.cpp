// The configuration header explanation and the capability-list walk.
#include "PciInternal.h"

namespace {

// Decodes the standard PCI configuration header of one function and searches its capability list
// for the PCI Express entry. The two entry points are independent: FindPciExpressCapability
// follows the linked list and prints nothing, while ExplainPciHeader prints the fields at offsets
// 0x00 to 0x0F. Both only read Config, byte by byte or through PciWord, so the buffer needs no
// alignment. The walk can land anywhere from 0x40 up, so it needs the full 256 bytes.
// mPciConfigSpace is consulted just to compute the offsets that are printed.
constexpr UINT8 kPciExpressCapabilityId = 0x10;
constexpr UINT8 kFirstCapabilityOffset = 0x40;
constexpr UINTN kMaxCapabilities = (kPciConfigSize - kFirstCapabilityOffset) / 4;  // 48

UINT32 Bit(UINT32 Value, UINTN Index) {
  return (Value >> Index) & 1;
}

// The offset of the field Field as the explainers print it: its distance from the start
// of the shown configuration buffer.
UINT32 OffsetOf(CONST UINT8 *Config, CONST UINT8 *Field) {
  // Both pointers must lie in the same buffer for the subtraction to mean anything; Config is the
  // base when no shown buffer is set.
  CONST UINT8 *Base = mPciConfigSpace != nullptr ? mPciConfigSpace : Config;
  return (UINT32)(Field - Base);
}

}  // namespace

UINT8 FindPciExpressCapability(CONST UINT8 *Config, UINT8 *LoopAt) {
  *LoopAt = 0;
  if ((PciWord(Config + 0x06) & 0x10) == 0) return 0;  // no capabilities list
  // Bit 7 is the multi-function flag, so it is masked off before the layout is chosen: 0x81 is
  // layout 1.
  UINT8 HeaderType = Config[0x0E] & 0x7F;
  if (HeaderType > 2) return 0;
  // Layout 2 (CardBus bridge) keeps the list head at 0x14, the other two at 0x34.
  UINT8 Pointer = Config[HeaderType == 2 ? 0x14 : 0x34];
  UINT64 Seen = 0;  // one bit per double word from 0x40 to 0xFC
  for (UINTN Entries = 0; Pointer >= kFirstCapabilityOffset && (Pointer & 3) == 0; Entries++) {
    // Pointer is at most 0xFC here, so the shift is at most 47: 0x50 gives (0x50 - 0x40) / 4 = bit
    // 4.
    UINT64 Mask = 1ull << ((Pointer - kFirstCapabilityOffset) / 4);
    // A chain 0x50, 0x60, 0x50 stops here with *LoopAt = 0x50. There are only 48 slots, so a 49th
    // entry must repeat one.
    if ((Seen & Mask) != 0 || Entries >= kMaxCapabilities) {
      *LoopAt = Pointer;
      return 0;
    }
    Seen |= Mask;
    if (Config[Pointer] == kPciExpressCapabilityId) return Pointer;
    UINT8 Next = Config[Pointer + 1];
    // Leaves *LoopAt at 0, unlike a longer cycle, so the caller sees an ordinary end.
    if (Next == Pointer) return 0;  // a capability that names itself ends the list
    Pointer = Next;
  }
  return 0;
}

VOID ExplainPciHeader(CONST UINT8 *Config) {
  EFI_HII_HANDLE H = mDebug1HiiHandle;
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_VID_DID, H, OffsetOf(Config, Config), (UINT32)PciWord(Config),
                  OffsetOf(Config, Config + 2), (UINT32)PciWord(Config + 2));

  UINT32 Command = PciWord(Config + 4);
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_COMMAND, H, OffsetOf(Config, Config + 4), Command);
  static CONST EFI_STRING_ID kCommandBits[] = {
      STR_PCI_SPACE_ACCESS,         STR_PCI_MEMORY_SPACE, STR_PCI_BEHAVE_BUS_MASTER, STR_PCI_MONITOR_SPECIAL,
      STR_PCI_MEM_WRITE_INVALIDATE, STR_PCI_PALETTE,      STR_PCI_ASSERT_PERR,       STR_PCI_DO_ADDR_STEPPING,
      STR_PCI_SERR_DRIVER,          STR_PCI_FAST_BACK_2};
  // The table position is the bit number, so the rows must stay in bit order: Command 0x0006
  // prints 1 for rows 1 and 2.
  for (UINTN Index = 0; Index < ARRAY_SIZE(kCommandBits); Index++)
    PrintHiiMessage(-1, -1, nullptr, kCommandBits[Index], H, Bit(Command, Index));

  UINT32 Status = PciWord(Config + 6);
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_STATUS, H, OffsetOf(Config, Config + 6), Status);
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_NEW_CAP, H, Bit(Status, 4));
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_66_CAPABLE, H, Bit(Status, 5));
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_FAST_BACK, H, Bit(Status, 7));
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_MASTER_DATA, H, Bit(Status, 8));
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_DEVSEL, H);
  static CONST EFI_STRING_ID kDevselTimings[] = {STR_PCI_FAST, STR_PCI_MEDIUM, STR_PCI_SLOW,
                                                 STR_PCI_RESERVED_2};
  // The two-bit field has four values and the table four rows, so the index needs no check; Status
  // 0x0200 selects row 1, medium.
  PrintHiiMessage(-1, -1, nullptr, kDevselTimings[(Status >> 9) & 3], H);
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_SIGNAL_TARGET, H, Bit(Status, 11));
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_RECEIVED_TARGET, H, Bit(Status, 12));
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_RECEIVED_MASTER, H, Bit(Status, 13));
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_SIGNALED_ERROR, H, Bit(Status, 14));
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_DETECTED_ERROR, H, Bit(Status, 15));
  PrintColored(-1, -1, u"\r\n");

  PrintHiiMessage(-1, -1, nullptr, STR_PCI_RID, H, OffsetOf(Config, Config + 8), (UINT32)Config[8]);
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_BIST, H, OffsetOf(Config, Config + 0x0F));
  // Bit 7 says whether self-test is supported; the low four bits are its completion code, so 0x83
  // prints 3.
  if ((Config[0x0F] & 0x80) != 0)
    PrintHiiMessage(-1, -1, nullptr, STR_PCI_CAPABLE_RETURN, H, (UINT32)(Config[0x0F] & 0x0F));
  else
    PrintHiiMessage(-1, -1, nullptr, STR_PCI_INCAPABLE, H);

  PrintHiiMessage(-1, -1, nullptr, STR_PCI_CLINE_SIZE, H, OffsetOf(Config, Config + 0x0C),
                  (UINT32)Config[0x0C]);
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_LATENCY_TIMER, H, OffsetOf(Config, Config + 0x0D),
                  (UINT32)Config[0x0D]);

  UINT8 HeaderType = Config[0x0E];
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_HEADER_TYPE, H, OffsetOf(Config, Config + 0x0E),
                  (UINT32)HeaderType);
  PrintHiiMessage(-1, -1, nullptr,
                  (HeaderType & 0x80) != 0 ? STR_PCI_MULTI_FUNCTION : STR_PCI_SINGLE_FUNCTION, H);
  static CONST EFI_STRING_ID kHeaderKinds[] = {STR_PCI_PCI_DEVICE, STR_PCI_P2P_BRIDGE,
                                               STR_PCI_CARDBUS_BRIDGE};
  UINT8 Kind = HeaderType & 0x7F;
  // The kind can be as high as 0x7F, so values past the table print as reserved.
  PrintHiiMessage(-1, -1, nullptr, Kind < ARRAY_SIZE(kHeaderKinds) ? kHeaderKinds[Kind] : STR_PCI_RESERVED,
                  H);

  PrintHiiMessage(-1, -1, nullptr, STR_PCI_CLASS, H);
  PrintPciClassName(Config[0x0B], Config[0x0A], Config[0x09], TRUE);
  PrintColored(-1, -1, u"\r\n");
}

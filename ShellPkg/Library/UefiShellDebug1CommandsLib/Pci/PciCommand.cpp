// pci: lists every function behind every PCI root bridge, or shows one function's
// configuration space with an optional explanation.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "PciInternal.h"

// Turns the parsed arguments into either a scan of every bus the root bridges cover or a hex dump
// of one function's configuration space. RunPci checks the argument count and option values first,
// then ListRootBridges supplies a handle buffer that RunPci frees after either path. The scan
// passes a ListingState through the bus range callback, so the title and an abort carry over from
// one bridge to the next. The single-function path picks a bridge by segment and bus, reads
// through it, and hands the bytes to the explaining methods. mPciConfigSpace is shared state that
// is set only while ShowFunction has its local buffer alive.
UINT8 *mPciConfigSpace = nullptr;

namespace {

CONST CHAR16 kCommand[] = u"pci";

// Every handle with a root bridge interface, in a buffer that starts small and grows
// to the size the firmware asks for.
SHELL_STATUS ListRootBridges(EFI_HANDLE **Handles, UINTN *Count) {
  // Eight bytes hold one handle on a 64-bit platform. With three bridges the first call fails and
  // asks for 24 bytes, and the second attempt succeeds.
  UINTN Size = 8;
  *Handles = nullptr;
  *Count = 0;
  // The number of handles can change between two calls, so the size is asked for again on failure,
  // but at most four times.
  for (UINTN Attempt = 0; Attempt < 4; Attempt++) {
    EFI_HANDLE *Buffer = static_cast<EFI_HANDLE *>(PoolAllocZeroed(Size));
    if (Buffer == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_ALLOC_FAILED, mDebug1HiiHandle, kCommand);
      return SHELL_OUT_OF_RESOURCES;
    }
    // LocateHandle takes the buffer size in and writes the needed or used size back, so Size
    // itself must stay unchanged for the comparison below.
    UINTN Needed = Size;
    EFI_STATUS Status =
        gBS->LocateHandle(ByProtocol, &gEfiPciRootBridgeIoProtocolGuid, nullptr, &Needed, Buffer);
    if (!EFI_ERROR(Status)) {
      *Handles = Buffer;
      *Count = Needed / sizeof(EFI_HANDLE);
      return SHELL_SUCCESS;
    }
    PoolFree(Buffer);
    // A retry makes sense only when the firmware asks for more than was offered; otherwise the
    // same call would just fail again.
    if (Status != EFI_BUFFER_TOO_SMALL || Needed <= Size) break;
    Size = Needed;
  }
  PrintHiiMessage(-1, -1, nullptr, STR_D1_NO_ROOT_BRIDGE, mDebug1HiiHandle, kCommand);
  return SHELL_NOT_FOUND;
}

//
// The listing.
//

struct ListingState {
  // Replaced for each handle before its buses are scanned.
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Bridge;
  // Stays TRUE across bridges, so the title appears once, and not at all when no function answers.
  BOOLEAN TitleShown;
  // Any value other than SHELL_SUCCESS ends the loop over the bridges in ListAllFunctions.
  SHELL_STATUS Result;
};

// Lists the functions of the buses First to Last (a range beyond bus 0xFF is cut there).
BOOLEAN ListBusRange(VOID *Context, UINT64 First, UINT64 Last) {
  ListingState &State = *static_cast<ListingState *>(Context);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Bridge = State.Bridge;
  if (Last > 0xFF) Last = 0xFF;
  // The 64-bit counter can step past 0xFF and end the loop; an 8-bit one would wrap to 0 and run
  // for ever. A First above the cut gives no pass at all.
  for (UINT64 Bus = First; Bus <= Last; Bus++) {
    for (UINT64 Device = 0; Device <= 31; Device++) {
      for (UINT64 Function = 0; Function <= 7; Function++) {
        if (BreakKeyPressed()) {
          State.Result = SHELL_ABORTED;
          return FALSE;
        }
        UINT64 Address = RootBridgeConfigAddress(Bus, Device, Function, 0);
        UINT16 Vendor = 0xFFFF;
        // A failed read is treated like an absent function, because 0xFFFF is what a read from an
        // empty slot gives.
        if (EFI_ERROR(Bridge->Pci.Read(Bridge, EfiPciWidthUint16, Address, 1, &Vendor))) Vendor = 0xFFFF;
        if (Vendor == 0xFFFF) {
          // Function 0 must exist on every PCI device, so its absence rules out the other seven. A
          // gap at a higher function says nothing about the rest and is only skipped.
          if (Function == 0) break;  // no device here at all
          continue;
        }
        if (!State.TitleShown) PrintHiiMessage(-1, -1, nullptr, STR_PCI_TITLE, mDebug1HiiHandle);
        State.TitleShown = TRUE;
        UINT32 Header[4] = {};
        Bridge->Pci.Read(Bridge, EfiPciWidthUint32, Address, 4, Header);
        CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Header);
        PrintHiiMessage(-1, -1, nullptr, STR_PCI_LINE_P1, mDebug1HiiHandle, Bridge->SegmentNumber,
                        (UINT32)Bus, (UINT32)Device, (UINT32)Function);
        // The class code is stored low byte first: base class at 0x0B, subclass at 0x0A,
        // programming interface at 0x09.
        PrintPciClassName(Bytes[0x0B], Bytes[0x0A], Bytes[0x09], FALSE);
        PrintHiiMessage(-1, -1, nullptr, STR_PCI_LINE_P2, mDebug1HiiHandle, (UINT32)PciWord(Bytes),
                        (UINT32)PciWord(Bytes + 2), (UINT32)Bytes[0x09]);
        // Bit 7 of the header type marks a multi-function device. Without this test a device that
        // ignores the function number could be listed eight times.
        if (Function == 0 && (Bytes[0x0E] & 0x80) == 0) break;  // single-function device
      }
    }
  }
  return TRUE;
}

// Scans the bridges in handle order and stops at the first abort. A bridge whose interface cannot
// be fetched ends the whole listing, not just its own part.
SHELL_STATUS ListAllFunctions(EFI_HANDLE *Handles, UINTN Count) {
  ListingState State = {nullptr, FALSE, SHELL_SUCCESS};
  for (UINTN Index = 0; Index < Count && State.Result == SHELL_SUCCESS; Index++) {
    VOID *Resources = nullptr;
    if (EFI_ERROR(PciRootBridgeOfHandle(Handles[Index], &State.Bridge, &Resources))) {
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_HANDLE_CFG_ERR, mDebug1HiiHandle, kCommand);
      return SHELL_NOT_FOUND;
    }
    // Without a resource list the bridge's bus ranges are unknown, so all 256 buses are tried.
    if (Resources == nullptr)
      ListBusRange(&State, 0, 0xFF);
    else
      ForEachBusRange(Resources, ListBusRange, &State);
  }
  return State.Result;
}

//
// One function.
//

// A hexadecimal argument of at most Limit; 539 when it is no number, 538 when too big.
BOOLEAN ReadNumber(CONST CHAR16 *Text, UINT64 Limit, UINT16 *Value) {
  // Value is written only on success, so a default set by the caller survives a failure. Limit
  // must not exceed 0xFFFF, or the narrowing cast would drop bits.
  UINT64 Number = 0;
  if (EFI_ERROR(ParseNumberText(Text, &Number, TRUE, TRUE))) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_NOT_HEX, mDebug1HiiHandle, kCommand, Text);
    return FALSE;
  }
  if (Number > Limit) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand, Text);
    return FALSE;
  }
  *Value = (UINT16)Number;
  return TRUE;
}

// Carries the wanted bus into RangeHoldsBus and the answer back out.
struct BusSearch {
  UINT64 Bus;
  BOOLEAN Found;
};

BOOLEAN RangeHoldsBus(VOID *Context, UINT64 First, UINT64 Last) {
  BusSearch &Search = *static_cast<BusSearch *>(Context);
  if (First <= Search.Bus && Search.Bus <= Last) Search.Found = TRUE;
  // The answer travels in Found; the return value only tells whether a further range is still of
  // interest.
  return !Search.Found;
}

// Gives the first bridge of the segment whose ranges include the bus, or null. One handle that
// cannot be opened ends the search, even if a later one would match.
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *FindRootBridge(EFI_HANDLE *Handles, UINTN Count, UINT16 Segment,
                                                UINT16 Bus) {
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Bridge = nullptr;
    VOID *Resources = nullptr;
    if (EFI_ERROR(PciRootBridgeOfHandle(Handles[Index], &Bridge, &Resources))) return nullptr;
    if (Bridge->SegmentNumber != Segment) continue;
    // With no resource list to compare against, a matching segment alone is enough.
    if (Resources == nullptr) return Bridge;
    BusSearch Search = {Bus, FALSE};
    ForEachBusRange(Resources, RangeHoldsBus, &Search);
    if (Search.Found) return Bridge;
  }
  return nullptr;
}

SHELL_STATUS ShowFunction(ListLink *Arguments, EFI_HANDLE *Handles, UINTN Count) {
  // These defaults stand when an argument is left out: segment 0, function 0, and a filter value
  // that lets every extended capability through.
  UINT16 Segment = 0, Bus = 0, Device = 0, Function = 0, Filter = kPciAllExtendedCapabilities;
  CONST CHAR16 *SegmentText = OptionValueText(Arguments, u"-s");
  CONST CHAR16 *FilterText = OptionValueText(Arguments, u"-ec");
  CONST CHAR16 *FunctionText = PositionalArgument(Arguments, 3);
  // The chain stops at the first bad argument, so only one message is printed. Bus and device are
  // mandatory; the others are read only when given. The limits follow the PCI address: 8 bits of
  // bus, 5 of device, 3 of function.
  if ((SegmentText != nullptr && !ReadNumber(SegmentText, 0xFFFF, &Segment)) ||
      !ReadNumber(PositionalArgument(Arguments, 1), 0xFF, &Bus) ||
      !ReadNumber(PositionalArgument(Arguments, 2), 0x1F, &Device) ||
      (FunctionText != nullptr && !ReadNumber(FunctionText, 7, &Function)) ||
      (FilterText != nullptr && !ReadNumber(FilterText, 0xFFFF, &Filter)))
    return SHELL_INVALID_PARAMETER;

  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Bridge = FindRootBridge(Handles, Count, Segment, Bus);
  if (Bridge == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_PCI_NO_FIND, mDebug1HiiHandle, kCommand, (UINT32)Segment,
                    (UINT32)Bus);
    return SHELL_NOT_FOUND;
  }
  UINT8 Config[kPciConfigSize];
  MemClear(Config, sizeof(Config));
  if (EFI_ERROR(Bridge->Pci.Read(Bridge, EfiPciWidthUint8, RootBridgeConfigAddress(Bus, Device, Function, 0),
                                 kPciConfigSize, Config))) {
    PrintHiiMessage(-1, -1, nullptr, STR_PCI_NO_CFG, mDebug1HiiHandle, kCommand);
    return SHELL_ACCESS_DENIED;
  }
  // Points at a local array, so every path from here must reach the reset at the end before
  // returning.
  mPciConfigSpace = Config;
  PrintHiiMessage(-1, -1, nullptr, STR_PCI_INFO, mDebug1HiiHandle, (UINT32)Segment, (UINT32)Bus,
                  (UINT32)Device, (UINT32)Function, (UINT32)Segment, (UINT32)Bus, (UINT32)Device,
                  (UINT32)Function);
  PrintHexRows(2, 0, 0x40, Config);
  PrintColored(-1, -1, u"\r\n");
  PrintHexRows(2, 0x40, kPciConfigSize - 0x40, Config + 0x40);

  UINT8 LoopAt = 0;
  UINT8 CapOffset = FindPciExpressCapability(Config, &LoopAt);
  // A nonzero LoopAt only adds a message; the output goes on with the offset that was returned.
  if (LoopAt != 0)
    PrintHiiMessage(-1, -1, nullptr, STR_PCI_CAP_WALK_ENDED, mDebug1HiiHandle, kCommand, (UINT32)LoopAt);
  // Stays null when there is no PCI Express capability, when allocation fails, or when the read
  // fails. The later steps test just this pointer.
  UINT8 *Extended = nullptr;
  if (CapOffset != 0) {
    Extended = static_cast<UINT8 *>(PoolAllocZeroed(kPciExtendedSize));
    if (Extended != nullptr &&
        EFI_ERROR(Bridge->Pci.Read(Bridge, EfiPciWidthUint32,
                                   RootBridgeConfigAddress(Bus, Device, Function, kPciExtendedStart),
                                   kPciExtendedSize / 4, Extended))) {
      PoolFree(Extended);
      Extended = nullptr;
    }
    if (Extended != nullptr && !BreakKeyPressed()) {
      PrintHiiMessage(-1, -1, nullptr, STR_PCI_EX_DUMP_TITLE, mDebug1HiiHandle);
      PrintHexRows(2, kPciExtendedStart, kPciExtendedSize, Extended);
    }
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  if (OptionIsPresent(Arguments, u"-i")) {
    PrintColored(-1, -1, u"\r\n");
    ExplainPciHeader(Config);
    // The PCI Express structure is explained only together with the extended space, since
    // ExplainPciExpress passes that buffer on.
    if (Extended != nullptr && !BreakKeyPressed())
      Result = ExplainPciExpress(Config, CapOffset, Extended, Filter);
  }
  if (Extended != nullptr) PoolFree(Extended);
  mPciConfigSpace = nullptr;
  return Result;
}

SHELL_STATUS RunPci(ListLink *Arguments) {
  UINTN Count = CountPositionalArguments(Arguments);
  // The count includes the command name: 1 lists everything, 3 gives bus and device, 4 adds the
  // function. A count of 2 is a bus without its device.
  if (Count == 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_FEW, mDebug1HiiHandle, kCommand);
    return SHELL_INVALID_PARAMETER;
  }
  if (Count >= 5) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_MANY, mDebug1HiiHandle, kCommand);
    return SHELL_INVALID_PARAMETER;
  }
  static CONST CHAR16 *CONST kValueFlags[] = {u"-ec", u"-s"};
  for (CONST CHAR16 *Flag : kValueFlags) {
    // ShowFunction takes a null value text to mean that the option is absent, so an option typed
    // without its value has to be caught here or the default would be used silently.
    if (OptionIsPresent(Arguments, Flag) && OptionValueText(Arguments, Flag) == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_MISSING_FLAG_VALUE, mDebug1HiiHandle, kCommand, Flag);
      return SHELL_INVALID_PARAMETER;
    }
  }
  EFI_HANDLE *Handles = nullptr;
  UINTN HandleCount = 0;
  SHELL_STATUS Result = ListRootBridges(&Handles, &HandleCount);
  // ListRootBridges has already printed its message and left no buffer to free.
  if (Result != SHELL_SUCCESS) return Result;
  Result =
      Count == 1 ? ListAllFunctions(Handles, HandleCount) : ShowFunction(Arguments, Handles, HandleCount);
  PoolFree(Handles);
  mPciConfigSpace = nullptr;
  return Result;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandPci(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static CONST ShellOptionSpec kOptions[] = {
      {u"-s", OptionValue}, {u"-i", OptionFlag}, {u"-ec", OptionValue}, {nullptr, OptionTableEnd}};
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Debug1ParseCommandLine(kCommand, kOptions, FALSE, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;
  // RunPci returns early in several places; called from here, each of those returns still passes
  // through the release of the argument list.
  Result = RunPci(Arguments);
  ReleaseArgumentList(Arguments);
  return Result;
}

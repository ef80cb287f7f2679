// Consoles and serial terminals: the terminal menu from the platform's ISA serial ports,
// the console menus from "ConInDev", "ConOutDev" and "ErrOutDev", their values in the
// buffer, the console variables rebuilt from the menus, and the console-mode values.
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/SerialIo.h>
#include <Protocol/SimpleTextOut.h>

#include "BootMaintenance.h"
#include "BootMaintenanceStrings.h"

namespace bmm {

// Keeps serial terminals and other console devices in four menus and converts between them, the
// form buffer and the console variables. BmmTerminalMenuBuild must run first: it lists the ports,
// overlays the settings stored in the variables, and then builds the console menus. Saving runs
// the other way: buffer values go into the menu contexts, and each variable is rebuilt from those
// contexts. Menus and buffer arrays are matched by position, with a menu's console entries first
// and the terminals after them, so filling and applying must walk in the same order.
BmmMenu ConsoleInpMenu = {MenuSignature, {&ConsoleInpMenu.Head, &ConsoleInpMenu.Head}, 0};
BmmMenu ConsoleOutMenu = {MenuSignature, {&ConsoleOutMenu.Head, &ConsoleOutMenu.Head}, 0};
BmmMenu ConsoleErrMenu = {MenuSignature, {&ConsoleErrMenu.Head, &ConsoleErrMenu.Head}, 0};
BmmMenu TerminalMenu = {MenuSignature, {&TerminalMenu.Head, &TerminalMenu.Head}, 0};

// The buffer stores positions in this list, not rates, so reordering it changes what a stored
// index means. The first entry's zero token also tells BmmTerminalMenuBuild that the strings are
// not registered yet.
BmmAttributeEntry BaudRateList[BaudRateCount] = {{115200, 0}, {57600, 0}, {38400, 0}, {19200, 0}, {9600, 0},
                                                 {7200, 0},   {4800, 0},  {3600, 0},  {2400, 0},  {2000, 0},
                                                 {1800, 0},   {1200, 0},  {600, 0},   {300, 0},   {150, 0},
                                                 {134, 0},    {110, 0},   {75, 0},    {50, 0}};
BmmAttributeEntry DataBitsList[DataBitsCount] = {{5, 0}, {6, 0}, {7, 0}, {8, 0}};
// These are the UEFI parity codes, which start at 1 for no parity, so index 0 holds value 1.
BmmAttributeEntry ParityList[ParityCount] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}};
// Codes rather than bit counts: 1 is one stop bit, 2 is one and a half, and 3 is two.
BmmAttributeEntry StopBitsList[StopBitsCount] = {{1, 0}, {2, 0}, {3, 0}};

// Runs parallel to TerminalTypeName: one index selects both the GUID and the name. That index is
// also what TerminalType and COMTerminalType hold.
CONST EFI_GUID TerminalTypeGuid[TerminalTypeCount] = {
    {0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
    {0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
    {0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}},
    {0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}},
    {0x7D916D80, 0x5BB1, 0x458C, {0xA4, 0x8F, 0xE2, 0x5F, 0xDD, 0x51, 0xEF, 0x94}},
    {0xE4364A7F, 0xF825, 0x430E, {0x9D, 0x3A, 0x9C, 0x9B, 0xE6, 0x81, 0x7C, 0xA5}},
    {0xFBFCA56B, 0xBB36, 0x4B78, {0xAA, 0xAB, 0xBE, 0x1B, 0x97, 0xEC, 0x7C, 0xCB}},
    {0x8E46DDDD, 0x3D49, 0x4A9D, {0xB8, 0x75, 0x3C, 0x08, 0x6F, 0x6A, 0xA2, 0xBD}},
    {0xFC7DD6E0, 0x813C, 0x434D, {0xA4, 0x1D, 0xB3, 0xD6, 0x49, 0xE9, 0xE1, 0x5A}}};
CONST CHAR16 *CONST TerminalTypeName[TerminalTypeCount] = {
    u"PC_ANSI", u"VT_100", u"VT_100_PLUS", u"VT_UTF8", u"TTY_TERM", u"LINUX", u"XTERM_R6", u"VT_400", u"SCO"};

namespace {

constexpr UINT32 kIsaSerialHid = 0x50141D0;  // EISA id of PNP0501
constexpr UINT8 kUartType = 3, kUartSubType = 14;
// A 4-byte header, 4 reserved bytes, an 8-byte baud rate, and one byte each for data bits, parity
// and stop bits.
constexpr UINTN kUartLength = 19;
constexpr UINT8 kVendorMessagingSubType = 10;
constexpr UINT32 kConsoleAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

#pragma pack(push, 1)
// The vendor messaging node that ends a terminal's console path. It is packed because it is
// appended to a device path as raw bytes.
struct TerminalTypeNode {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
#pragma pack(pop)
static_assert(sizeof(TerminalTypeNode) == 20);

// The length test is what makes bytes 8 to 18 readable in UartRead and UartWrite, so nodes should
// pass here first.
BOOLEAN IsUartNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == kUartType && DevicePathSubType(Node) == kUartSubType &&
         NodeLength(Node) >= kUartLength;
}

// Subtype 1 ends one instance of a multi-instance path, and further instances follow. The end of
// the whole path has another subtype.
BOOLEAN IsInstanceEnd(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == 0x7F && DevicePathSubType(Node) == 0x01;
}

// The path's nodes lie inside Size bytes and it ends with an end-of-path node: a
// variable's value is walked only after this.
BOOLEAN PathFits(CONST EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size) {
  UINTN At = 0;
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Path);
  // A node is looked at once its 4-byte header fits, which also keeps Size - At below from
  // wrapping.
  while (At + 4 <= Size) {
    CONST auto *Node = reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(Bytes + At);
    UINTN Length = NodeLength(Node);
    // A length below 4 cannot be a node, and zero would keep the walk in place forever. With Size
    // 10 and At 4, a length of 8 is refused because 6 bytes are left.
    if (Length < 4 || Length > Size - At) return FALSE;
    if (IsDevicePathEnd(Node)) return TRUE;
    At += Length;
  }
  // The bytes ran out before an end node, so a later walk would leave the buffer.
  return FALSE;
}

// A console variable when present and well-formed, else null.
EFI_DEVICE_PATH_PROTOCOL *ConsoleVariable(CONST CHAR16 *Name) {
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path;
  UINTN Size = 0;
  // An absent, unreadable or malformed variable gives the same result, so callers treat all of
  // them as an empty console. A returned path belongs to the caller.
  if (EFI_ERROR(GlobalVariableFetch(Name, Path.outVoid(), &Size)) || !Path || !PathFits(Path.get(), Size))
    return NULL;
  return Path.release();
}

// The UART node of a path whose node right before it is an ISA serial node: that node's
// UID; FALSE for any other path.
BOOLEAN SerialPortUid(CONST EFI_DEVICE_PATH_PROTOCOL *Path, UINT32 *Uid) {
  CONST EFI_DEVICE_PATH_PROTOCOL *Previous = NULL;
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NodeNext(Node)) {
    // Such a node would not move the walk past its own header.
    if (NodeLength(Node) < 4) return FALSE;
    if (DevicePathType(Node) == kUartType && DevicePathSubType(Node) == kUartSubType) {
      // The first UART node decides the result. The UID is read at byte 8 of the node before it,
      // after the header and the 4-byte HID; BmmIsIsaSerialNode has checked that the node is long
      // enough.
      if (Previous == NULL || !BmmIsIsaSerialNode(Previous)) return FALSE;
      *Uid =
          LoadU32Unaligned(reinterpret_cast<CONST UINT32 *>(reinterpret_cast<CONST UINT8 *>(Previous) + 8));
      return TRUE;
    }
    Previous = Node;
  }
  return FALSE;
}

// The result points into Path, so writing through it changes that path. A NULL path is accepted
// and gives NULL.
EFI_DEVICE_PATH_PROTOCOL *FirstUartNode(EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Path; Node != NULL && !IsDevicePathEnd(Node); Node = NodeNext(Node)) {
    if (NodeLength(Node) < 4) return NULL;
    if (IsUartNode(Node)) return Node;
  }
  return NULL;
}

// Node must have passed IsUartNode. The baud rate is copied as bytes because nodes in a path need
// not be aligned.
VOID UartWrite(EFI_DEVICE_PATH_PROTOCOL *Node, CONST BmmTerminalContext *Terminal) {
  UINT8 *Bytes = reinterpret_cast<UINT8 *>(Node);
  MemCopy(Bytes + 8, &Terminal->BaudRate, sizeof(UINT64));
  Bytes[16] = Terminal->DataBits;
  Bytes[17] = Terminal->Parity;
  Bytes[18] = Terminal->StopBits;
}

// The reverse of UartWrite. It leaves the list indexes in the context unchanged;
// BmmConsoleValuesFill works them out again from these values.
VOID UartRead(CONST EFI_DEVICE_PATH_PROTOCOL *Node, BmmTerminalContext *Terminal) {
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Node);
  MemCopy(&Terminal->BaudRate, Bytes + 8, sizeof(UINT64));
  Terminal->DataBits = Bytes[16];
  Terminal->Parity = Bytes[17];
  Terminal->StopBits = Bytes[18];
}

// Index is the position in the terminal menu; BmmTerminalByUid is the lookup by port UID.
BmmTerminalContext *TerminalAt(UINTN Index) {
  BmmMenuEntry *Entry = BmmMenuEntryAt(&TerminalMenu, Index);
  return Entry != NULL ? static_cast<BmmTerminalContext *>(Entry->Context) : NULL;
}

// The terminal-type index of a path's last node when it is one of the nine, else -1.
INTN TerminalTypeOfLastNode(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  CONST EFI_DEVICE_PATH_PROTOCOL *Last = NULL;
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NodeNext(Node)) {
    if (NodeLength(Node) < 4) return -1;
    Last = Node;
  }
  // Last is NULL for a path that holds nothing but its end node.
  if (Last == NULL || DevicePathType(Last) != kUartType ||
      DevicePathSubType(Last) != kVendorMessagingSubType || NodeLength(Last) < sizeof(TerminalTypeNode))
    return -1;
  EFI_GUID Guid;
  // Copied out because the GUID inside a path may be unaligned.
  MemCopy(&Guid, reinterpret_cast<CONST UINT8 *>(Last) + 4, sizeof(Guid));
  for (UINTN Type = 0; Type < TerminalTypeCount; Type++)
    if (MemCompare(&Guid, &TerminalTypeGuid[Type], sizeof(Guid)) == 0) return (INTN)Type;
  return -1;
}

// Both conditions are needed: a known terminal type on a port that is not ISA serial has no entry
// in the terminal menu and must stay in the console menus.
BOOLEAN IsTerminalInstance(CONST EFI_DEVICE_PATH_PROTOCOL *Instance) {
  UINT32 Uid = 0;
  return TerminalTypeOfLastNode(Instance) >= 0 && SerialPortUid(Instance, &Uid);
}

// DevName lists the devices that exist, and Name lists those in use. A missing device list gives
// an empty menu and success; a missing console variable gives entries that are all inactive.
EFI_STATUS ConsoleMenuBuild(BmmCallbackData *CallbackData, BmmMenu *Menu, CONST CHAR16 *Name,
                            CONST CHAR16 *DevName) {
  BmmMenuRelease(Menu);
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Devices(ConsoleVariable(DevName));
  if (!Devices) return EFI_SUCCESS;
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Console(ConsoleVariable(Name));
  EFI_DEVICE_PATH_PROTOCOL *Walk = Devices.get();
  UINTN Index = 0;
  while (Walk != NULL) {
    UINTN Size = 0;
    // The call moves Walk on to the next instance and returns this one as a separate copy.
    zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Instance(UtilNextDevicePathInstance(&Walk, &Size));
    if (!Instance) break;
    if (IsTerminalInstance(Instance.get())) continue;  // shown through the terminal menu
    BmmMenuEntry *Entry = BmmMenuEntryNew(ContextConsole);
    if (Entry == NULL) return EFI_OUT_OF_RESOURCES;
    auto *Context = static_cast<BmmConsoleContext *>(Entry->Context);
    // Counted after terminals are skipped, so the numbers stay dense: a keyboard, a terminal and a
    // second keyboard give entries 0 and 1.
    Entry->OptionNumber = Index++;
    Context->IsActive = Console && BmMultiPathContains(Console.get(), Instance.get());
    // The text must be made before the next line, which hands the path over to the context and
    // leaves Instance empty.
    Entry->DisplayString = BmDevicePathText(Instance.get());
    Context->DevicePath = Instance.release();
    Entry->DisplayStringToken = HiiStringStore(CallbackData->BmmHiiHandle, 0,
                                               Entry->DisplayString != NULL ? Entry->DisplayString : u"");
    Entry->HelpStringToken = Entry->DisplayStringToken;
    ListAppend(&Menu->Head, &Entry->Link);
    Menu->MenuNumber++;
  }
  return EFI_SUCCESS;
}

// The index of Value in a list, or Keep when it holds no such value.
template <UINTN N>
UINT8 IndexOf(CONST BmmAttributeEntry (&List)[N], UINT64 Value, UINT8 Keep) {
  // In BaudRateList the value 9600 gives index 4, while 250000 is not listed and gives Keep.
  for (UINTN Index = 0; Index < N; Index++)
    if (List[Index].Value == Value) return (UINT8)Index;
  return Keep;
}

// Stores the texts that the drop-down choices refer to. The two name tables must stay in the order
// of ParityList and StopBitsList, since they are matched by index.
VOID RegisterListStrings(EFI_HII_HANDLE Hii) {
  static CONST CHAR16 *CONST kParity[] = {u"None", u"Even", u"Odd", u"Mark", u"Space"};
  static CONST CHAR16 *CONST kStopBits[] = {u"One", u"One And A Half", u"Two"};
  CHAR16 Text[24];
  for (BmmAttributeEntry &Entry : BaudRateList) {
    WideFormat(Text, sizeof(Text), u"%ld", Entry.Value);
    Entry.StringToken = HiiStringStore(Hii, 0, Text);
  }
  for (BmmAttributeEntry &Entry : DataBitsList) {
    WideFormat(Text, sizeof(Text), u"%ld", Entry.Value);
    Entry.StringToken = HiiStringStore(Hii, 0, Text);
  }
  for (UINTN Index = 0; Index < ParityCount; Index++)
    ParityList[Index].StringToken = HiiStringStore(Hii, 0, kParity[Index]);
  for (UINTN Index = 0; Index < StopBitsCount; Index++)
    StopBitsList[Index].StringToken = HiiStringStore(Hii, 0, kStopBits[Index]);
}

// The loop stops at the first difference or at the end of A, so the last test is true when both
// strings end together: "Con" against "ConOut" compares 0 with O and is FALSE.
BOOLEAN SameText(CONST CHAR16 *A, CONST CHAR16 *B) {
  while (*A != 0 && *A == *B) A++, B++;
  return *A == *B;
}

// Keeps a handle with its UID so that sorting does not have to walk the device paths again.
struct PortHandle {
  EFI_HANDLE Handle;
  UINT32 Uid;
};

}  // namespace

// Matches an ACPI device node by the HID at byte 4. The minimum of 12 bytes also covers the UID at
// byte 8, which callers read without a further check.
BOOLEAN BmmIsIsaSerialNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == 2 && DevicePathSubType(Node) == 1 && NodeLength(Node) >= 12 &&
         LoadU32Unaligned(reinterpret_cast<CONST UINT32 *>(reinterpret_cast<CONST UINT8 *>(Node) + 4)) ==
             kIsaSerialHid;
}

// Terminal entries carry the port UID in OptionNumber, so this is not a menu index. If two ports
// share a UID, the first in the menu is returned.
BmmMenuEntry *BmmTerminalByUid(UINTN Uid) {
  for (ListLink *Link = GetFirstNode(&TerminalMenu.Head); !ListIsHead(&TerminalMenu.Head, Link);
       Link = ListNext(&TerminalMenu.Head, Link)) {
    BmmMenuEntry *Entry = BASE_CR(Link, BmmMenuEntry, Link);
    if (Entry->OptionNumber == Uid) return Entry;
  }
  return NULL;
}

// Returns a new path that the caller frees, made of the terminal's own path plus the node for
// Type. The terminal is unchanged, and NULL covers a bad type, a terminal without a path, and a
// failed append.
EFI_DEVICE_PATH_PROTOCOL *BmmTerminalConsolePath(BmmTerminalContext *Terminal, UINT8 Type) {
  if (Type >= TerminalTypeCount || Terminal->DevicePath == NULL) return NULL;
  // The node length is stored as two bytes, low byte first, hence 20 and then 0.
  TerminalTypeNode Node = {{kUartType, kVendorMessagingSubType, {sizeof(TerminalTypeNode), 0}},
                           TerminalTypeGuid[Type]};
  return UtilAppendDeviceNode(Terminal->DevicePath, &Node.Header);
}

// Copies settings from a console path into the matching terminals; BmmTerminalPathUpdate goes the
// other way. The walk has no size limit of its own, so the path must be well-formed, as one
// returned by ConsoleVariable is.
EFI_STATUS BmmComAttributesFromVariable(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  // Each UART node takes the settings for the terminal of the ISA serial node before it;
  // a UID without a terminal is passed over.
  UINTN Uid = MAX_UINTN;
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;; Node = NodeNext(Node)) {
    if (NodeLength(Node) < 4) return EFI_INVALID_PARAMETER;
    // The exit of the loop: an end node that does not merely close an instance.
    if (DevicePathType(Node) == 0x7F && !IsInstanceEnd(Node)) break;
    if (IsInstanceEnd(Node)) {
      // Forgotten at an instance boundary, so a UART node in the next instance cannot take the
      // port of this one.
      Uid = MAX_UINTN;
      continue;
    }
    if (BmmIsIsaSerialNode(Node)) {
      Uid = LoadU32Unaligned(reinterpret_cast<CONST UINT32 *>(reinterpret_cast<CONST UINT8 *>(Node) + 8));
      continue;
    }
    // MAX_UINTN means that no ISA serial node has been seen in this instance, as with a UART
    // behind some other kind of device.
    if (!IsUartNode(Node) || Uid == MAX_UINTN) continue;
    BmmMenuEntry *Entry = BmmTerminalByUid(Uid);
    if (Entry == NULL) continue;
    auto *Terminal = static_cast<BmmTerminalContext *>(Entry->Context);
    UartRead(Node, Terminal);
    // The terminal's stored path takes the same settings, since console paths are later built from
    // it and looked up in these variables.
    EFI_DEVICE_PATH_PROTOCOL *Own = FirstUartNode(Terminal->DevicePath);
    if (Own != NULL) UartWrite(Own, Terminal);
  }
  return EFI_SUCCESS;
}

// Writes the terminal's settings into the first UART node of DevicePath, in place. The path is
// left unchanged when that node has no ISA serial node before it or the UID has no terminal.
VOID BmmTerminalPathUpdate(EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN UpdateTerminalToo) {
  // The terminal is the one whose UID the ISA serial node before the first UART node names.
  UINT32 Uid = 0;
  BOOLEAN HaveUid = FALSE;
  for (EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node); Node = NodeNext(Node)) {
    if (NodeLength(Node) < 4) return;
    if (BmmIsIsaSerialNode(Node)) {
      Uid = LoadU32Unaligned(reinterpret_cast<CONST UINT32 *>(reinterpret_cast<CONST UINT8 *>(Node) + 8));
      HaveUid = TRUE;
      continue;
    }
    if (!IsUartNode(Node)) continue;
    BmmMenuEntry *Entry = HaveUid ? BmmTerminalByUid(Uid) : NULL;
    if (Entry == NULL) return;
    auto *Terminal = static_cast<BmmTerminalContext *>(Entry->Context);
    UartWrite(Node, Terminal);
    // With UpdateTerminalToo the terminal's own path gets the settings as well, unless it is the
    // path that was just written.
    if (UpdateTerminalToo && Terminal->DevicePath != DevicePath) {
      EFI_DEVICE_PATH_PROTOCOL *Own = FirstUartNode(Terminal->DevicePath);
      if (Own != NULL) UartWrite(Own, Terminal);
    }
    return;
  }
}

EFI_STATUS BmmTerminalMenuBuild(BmmCallbackData *CallbackData) {
  // The console menus are emptied too, although they are rebuilt last, so an early error return
  // leaves no old entries in them.
  BmmConsoleMenusRelease();
  // Registered on the first build; later builds reuse the tokens instead of adding the strings
  // again.
  if (BaudRateList[0].StringToken == 0) RegisterListStrings(CallbackData->BmmHiiHandle);
  UINTN Count = 0;
  zorn::PoolPtr<EFI_HANDLE[]> Handles;
  // A system without serial ports is not an error: the console menus are still built.
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSerialIoProtocolGuid, NULL, &Count, Handles.out())))
    Count = 0;
  // The ports with an ISA serial node before their UART node, sorted by UID (stable).
  zorn::PoolPtr<PortHandle[]> Ports = zorn::PoolAllocArray<PortHandle>(Count > 0 ? Count : 1);
  // Room for at least one record is requested, so NULL here means a failed allocation even when
  // there are no ports.
  if (!Ports) return EFI_OUT_OF_RESOURCES;
  UINTN PortCount = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = GetHandleDevicePath(Handles[Index]);
    UINT32 Uid = 0;
    if (Path == NULL || !SerialPortUid(Path, &Uid)) continue;
    UINTN At = PortCount++;
    // Shifts larger UIDs up to open a place. If port 1 was found first and port 0 next, port 1
    // moves to slot 1 and port 0 takes slot 0.
    while (At > 0 && Ports[At - 1].Uid > Uid) {
      Ports[At] = Ports[At - 1];
      At--;
    }
    Ports[At] = {Handles[Index], Uid};
  }
  for (UINTN Index = 0; Index < PortCount; Index++) {
    EFI_SERIAL_IO_PROTOCOL *Serial = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Ports[Index].Handle, &gEfiSerialIoProtocolGuid, (VOID **)&Serial)) ||
        Serial == NULL || Serial->Mode == NULL)
      continue;
    BmmMenuEntry *Entry = BmmMenuEntryNew(ContextTerminal);
    if (Entry == NULL) return EFI_OUT_OF_RESOURCES;
    auto *Terminal = static_cast<BmmTerminalContext *>(Entry->Context);
    // The UID, unlike the running number in console entries, because BmmTerminalByUid looks
    // terminals up by it.
    Entry->OptionNumber = Ports[Index].Uid;
    Terminal->DevicePath = CloneDevicePath(GetHandleDevicePath(Ports[Index].Handle));
    Entry->DisplayString = Terminal->DevicePath != NULL ? BmDevicePathText(Terminal->DevicePath) : NULL;
    // Registered once: display and help share the string.
    Entry->DisplayStringToken = HiiStringStore(CallbackData->BmmHiiHandle, 0,
                                               Entry->DisplayString != NULL ? Entry->DisplayString : u"");
    Entry->HelpStringToken = Entry->DisplayStringToken;
    // The port's live settings serve as the start; the console variables read below override them
    // where they name this port.
    Terminal->BaudRate = Serial->Mode->BaudRate;
    Terminal->DataBits = (UINT8)Serial->Mode->DataBits;
    Terminal->Parity = (UINT8)Serial->Mode->Parity;
    Terminal->StopBits = (UINT8)Serial->Mode->StopBits;
    ListAppend(&TerminalMenu.Head, &Entry->Link);
    TerminalMenu.MenuNumber++;
    // Checked after linking, so the incomplete entry belongs to the menu and is freed with it.
    if (Terminal->DevicePath == NULL) return EFI_OUT_OF_RESOURCES;
  }
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> ConOut(ConsoleVariable(u"ConOut"));
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> ConIn(ConsoleVariable(u"ConIn"));
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> ErrOut(ConsoleVariable(u"ErrOut"));
  // A port found in several variables with different settings ends up with those of the last one
  // here, so ErrOut wins over ConIn and ConIn over ConOut.
  EFI_DEVICE_PATH_PROTOCOL *Consoles[] = {ConOut.get(), ConIn.get(), ErrOut.get()};
  for (EFI_DEVICE_PATH_PROTOCOL *Console : Consoles)
    if (Console != NULL) BmmComAttributesFromVariable(Console);
  // This pass must follow the one above: the paths built here are looked up in the variables, so
  // they have to carry the variables' UART settings.
  for (ListLink *Link = GetFirstNode(&TerminalMenu.Head); !ListIsHead(&TerminalMenu.Head, Link);
       Link = ListNext(&TerminalMenu.Head, Link)) {
    auto *Terminal = static_cast<BmmTerminalContext *>(BASE_CR(Link, BmmMenuEntry, Link)->Context);
    Terminal->IsConIn = Terminal->IsConOut = Terminal->IsStdErr = 0;
    Terminal->TerminalType = 0;
    // Tries the port's path with each terminal type. If ConOut holds it as type 1 and ConIn as
    // type 3, both flags are set and TerminalType ends as 3, because later types overwrite earlier
    // ones.
    for (UINT8 Type = 0; Type < TerminalTypeCount; Type++) {
      zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(BmmTerminalConsolePath(Terminal, Type));
      if (!Path) continue;
      if (ConOut && BmMultiPathContains(ConOut.get(), Path.get())) {
        Terminal->IsConOut = 1;
        Terminal->TerminalType = Type;
      }
      if (ConIn && BmMultiPathContains(ConIn.get(), Path.get())) {
        Terminal->IsConIn = 1;
        Terminal->TerminalType = Type;
      }
      if (ErrOut && BmMultiPathContains(ErrOut.get(), Path.get())) {
        Terminal->IsStdErr = 1;
        Terminal->TerminalType = Type;
      }
    }
  }
  // Comes after the terminals are complete; the first failure skips the remaining menus and is
  // returned.
  EFI_STATUS Status = ConsoleMenuBuild(CallbackData, &ConsoleInpMenu, u"ConIn", u"ConInDev");
  if (!EFI_ERROR(Status)) Status = ConsoleMenuBuild(CallbackData, &ConsoleOutMenu, u"ConOut", u"ConOutDev");
  if (!EFI_ERROR(Status)) Status = ConsoleMenuBuild(CallbackData, &ConsoleErrMenu, u"ErrOut", u"ErrOutDev");
  return Status;
}

VOID BmmConsoleMenusRelease() {
  BmmMenuRelease(&ConsoleInpMenu);
  BmmMenuRelease(&ConsoleOutMenu);
  BmmMenuRelease(&ConsoleErrMenu);
  BmmMenuRelease(&TerminalMenu);
}

VOID BmmConsoleValuesFill(BmmCallbackData *CallbackData) {
  BmmFakeNvData *Data = &CallbackData->BmmFakeNvData;
  // FlagOffset is the byte offset of a console's flag in BmmTerminalContext, so one loop can serve
  // all three consoles.
  struct Kind {
    BmmMenu *Menu;
    UINT8 *Check;
    UINTN FlagOffset;
  };
  CONST Kind Kinds[] = {{&ConsoleInpMenu, Data->ConsoleInpCheck, OFFSET_OF(BmmTerminalContext, IsConIn)},
                        {&ConsoleOutMenu, Data->ConsoleOutCheck, OFFSET_OF(BmmTerminalContext, IsConOut)},
                        {&ConsoleErrMenu, Data->ConsoleErrCheck, OFFSET_OF(BmmTerminalContext, IsStdErr)}};
  for (CONST Kind &K : Kinds) {
    UINTN Index = 0;
    for (ListLink *Link = GetFirstNode(&K.Menu->Head);
         !ListIsHead(&K.Menu->Head, Link) && Index < MaxMenuEntries; Link = ListNext(&K.Menu->Head, Link))
      K.Check[Index++] =
          static_cast<BmmConsoleContext *>(BASE_CR(Link, BmmMenuEntry, Link)->Context)->IsActive;
    // Index runs on from the console entries. With two console entries and one terminal, slots 0
    // and 1 are the consoles and slot 2 is the terminal; BmmConsoleChecksApply relies on this
    // layout.
    for (UINTN Terminal = 0; Terminal < TerminalMenu.MenuNumber && Index < MaxMenuEntries; Terminal++)
      K.Check[Index++] = reinterpret_cast<UINT8 *>(TerminalAt(Terminal))[K.FlagOffset];
  }
  for (UINTN Index = 0; Index < TerminalMenu.MenuNumber && Index < MaxMenuEntries; Index++) {
    BmmTerminalContext *Terminal = TerminalAt(Index);
    // A setting that is not in its list keeps the earlier index, which is 0 in a new context. The
    // form then shows that list entry while the context still holds the real value.
    Terminal->BaudRateIndex = IndexOf(BaudRateList, Terminal->BaudRate, Terminal->BaudRateIndex);
    Terminal->DataBitsIndex = IndexOf(DataBitsList, Terminal->DataBits, Terminal->DataBitsIndex);
    Terminal->ParityIndex = IndexOf(ParityList, Terminal->Parity, Terminal->ParityIndex);
    Terminal->StopBitsIndex = IndexOf(StopBitsList, Terminal->StopBits, Terminal->StopBitsIndex);
    Data->COMBaudRate[Index] = Terminal->BaudRateIndex;
    Data->COMDataRate[Index] = Terminal->DataBitsIndex;
    Data->COMParity[Index] = Terminal->ParityIndex;
    Data->COMStopBits[Index] = Terminal->StopBitsIndex;
    Data->COMTerminalType[Index] = Terminal->TerminalType;
    Data->COMFlowControl[Index] = Terminal->FlowControl;
  }
  BmmFindConsoleOutMode(CallbackData);
}

// Builds the variable's new value from active console entries, then flagged terminals. It reads
// the menu contexts and not the form buffer, so pending form values must be applied before this
// call.
EFI_STATUS BmmConsoleVariableUpdate(CONST CHAR16 *ConsoleName, BmmMenu *ConsoleMenu, EFI_FORM_ID FormId) {
  // FormId serves to choose the terminal flag; an id other than the two tested selects the
  // standard error flag.
  UINTN FlagOffset = FormId == 0x1009   ? OFFSET_OF(BmmTerminalContext, IsConIn)
                     : FormId == 0x100A ? OFFSET_OF(BmmTerminalContext, IsConOut)
                                        : OFFSET_OF(BmmTerminalContext, IsStdErr);
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Result;
  for (ListLink *Link = GetFirstNode(&ConsoleMenu->Head); !ListIsHead(&ConsoleMenu->Head, Link);
       Link = ListNext(&ConsoleMenu->Head, Link)) {
    auto *Console = static_cast<BmmConsoleContext *>(BASE_CR(Link, BmmMenuEntry, Link)->Context);
    if (!Console->IsActive || Console->DevicePath == NULL) continue;
    // The append returns a new path and leaves Result as it was, so Result is replaced afterwards.
    // On the first pass Result is NULL and the new path starts from this instance.
    EFI_DEVICE_PATH_PROTOCOL *Joined = UtilAppendDevicePathInstance(Result.get(), Console->DevicePath);
    // Returns before anything is written, so the variable keeps its old value when memory runs
    // out.
    if (Joined == NULL) return EFI_OUT_OF_RESOURCES;
    Result.reset(Joined);
  }
  for (UINTN Index = 0; Index < TerminalMenu.MenuNumber; Index++) {
    BmmTerminalContext *Terminal = TerminalAt(Index);
    if (reinterpret_cast<UINT8 *>(Terminal)[FlagOffset] == 0) continue;
    zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(BmmTerminalConsolePath(Terminal, Terminal->TerminalType));
    if (!Path) return EFI_OUT_OF_RESOURCES;
    // Puts the current line settings into the path to be stored and, through TRUE, into the
    // terminal's own path, so later lookups match the variable.
    BmmTerminalPathUpdate(Path.get(), TRUE);
    EFI_DEVICE_PATH_PROTOCOL *Joined = UtilAppendDevicePathInstance(Result.get(), Path.get());
    if (Joined == NULL) return EFI_OUT_OF_RESOURCES;
    Result.reset(Joined);
  }
  // The new value is written over the old one: a failed write keeps the console that
  // the next boot uses. Only an empty console removes the variable.
  if (!Result) {
    BmmDeleteGlobalVariable(ConsoleName);
    return EFI_SUCCESS;
  }
  return gRT->SetVariable(const_cast<CHAR16 *>(ConsoleName), &gEfiGlobalVariableGuid, kConsoleAttributes,
                          DevicePathByteSize(Result.get()), Result.get());
}

// Copies check boxes into the menu contexts and writes no variable. A name other than ConOut or
// ErrOut is handled as ConIn.
VOID BmmConsoleChecksApply(CONST CHAR16 *ConsoleName, BmmFakeNvData *FakeNvData) {
  BmmMenu *Menu = &ConsoleInpMenu;
  UINT8 *Check = FakeNvData->ConsoleInpCheck;
  UINTN FlagOffset = OFFSET_OF(BmmTerminalContext, IsConIn);
  if (SameText(ConsoleName, u"ConOut")) {
    Menu = &ConsoleOutMenu;
    Check = FakeNvData->ConsoleOutCheck;
    FlagOffset = OFFSET_OF(BmmTerminalContext, IsConOut);
  } else if (SameText(ConsoleName, u"ErrOut")) {
    Menu = &ConsoleErrMenu;
    Check = FakeNvData->ConsoleErrCheck;
    FlagOffset = OFFSET_OF(BmmTerminalContext, IsStdErr);
  }
  UINTN Index = 0;
  // Walks in the order used by BmmConsoleValuesFill. Entries past MaxMenuEntries have no slot and
  // keep their state.
  for (ListLink *Link = GetFirstNode(&Menu->Head); !ListIsHead(&Menu->Head, Link) && Index < MaxMenuEntries;
       Link = ListNext(&Menu->Head, Link))
    static_cast<BmmConsoleContext *>(BASE_CR(Link, BmmMenuEntry, Link)->Context)->IsActive = Check[Index++];
  for (UINTN Terminal = 0; Terminal < TerminalMenu.MenuNumber && Index < MaxMenuEntries; Terminal++)
    reinterpret_cast<UINT8 *>(TerminalAt(Terminal))[FlagOffset] = Check[Index++];
}

// Turns the chosen list positions into settings for each terminal and its path. The variables stay
// as they are until BmmConsoleVariableUpdate runs.
VOID BmmTerminalAttributesApply(BmmFakeNvData *FakeNvData) {
  for (UINTN Index = 0; Index < TerminalMenu.MenuNumber && Index < MaxMenuEntries; Index++) {
    // The indexes come from the browser's copy of the buffer: a terminal with any index
    // outside its list keeps its settings.
    if (FakeNvData->COMBaudRate[Index] >= BaudRateCount || FakeNvData->COMDataRate[Index] >= DataBitsCount ||
        FakeNvData->COMParity[Index] >= ParityCount || FakeNvData->COMStopBits[Index] >= StopBitsCount ||
        FakeNvData->COMTerminalType[Index] >= TerminalTypeCount || FakeNvData->COMFlowControl[Index] > 1) {
      DEBUG((DEBUG_ERROR, "[Bmm] terminal %d: attribute index out of range, kept\n", (UINT32)Index));
      continue;
    }
    BmmTerminalContext *Terminal = TerminalAt(Index);
    Terminal->BaudRateIndex = FakeNvData->COMBaudRate[Index];
    Terminal->DataBitsIndex = FakeNvData->COMDataRate[Index];
    Terminal->ParityIndex = FakeNvData->COMParity[Index];
    Terminal->StopBitsIndex = FakeNvData->COMStopBits[Index];
    // Index and value are set together so they agree: baud index 4 gives 9600, and parity index 0
    // gives code 1.
    Terminal->BaudRate = BaudRateList[Terminal->BaudRateIndex].Value;
    Terminal->DataBits = (UINT8)DataBitsList[Terminal->DataBitsIndex].Value;
    Terminal->Parity = (UINT8)ParityList[Terminal->ParityIndex].Value;
    Terminal->StopBits = (UINT8)StopBitsList[Terminal->StopBitsIndex].Value;
    Terminal->TerminalType = FakeNvData->COMTerminalType[Index];
    Terminal->FlowControl = FakeNvData->COMFlowControl[Index];
    // FALSE is enough, because the path passed in is already the terminal's own.
    BmmTerminalPathUpdate(Terminal->DevicePath, FALSE);
  }
}

// Finds the text mode whose size equals the current setup size and stores its number for the form.
// Without a match the stored index stays as it was.
VOID BmmFindConsoleOutMode(BmmCallbackData *CallbackData) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST != NULL ? gST->ConOut : NULL;
  if (Out == NULL || Out->Mode == NULL) return;
  for (INT32 Mode = 0; Mode < Out->Mode->MaxMode; Mode++) {
    UINTN Columns = 0, Rows = 0;
    // A mode number below MaxMode can still be unsupported, such as mode 1 on many screens, so an
    // error moves on to the next one.
    if (EFI_ERROR(Out->QueryMode(Out, (UINTN)Mode, &Columns, &Rows))) continue;
    if (Columns == gSetupTextColumns && Rows == gSetupTextRows) {
      CallbackData->BmmFakeNvData.ConsoleOutModeIndex = (UINT16)Mode;
      return;
    }
  }
}

EFI_STATUS BmmCommitConsoleMode(BmmCallbackData *CallbackData) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST != NULL ? gST->ConOut : NULL;
  if (Out == NULL) return EFI_UNSUPPORTED;
  UINTN Columns = 0, Rows = 0;
  // The query also checks the chosen index: a mode the console refuses returns here, before any of
  // the sizes change.
  EFI_STATUS Status = Out->QueryMode(Out, CallbackData->BmmFakeNvData.ConsoleOutModeIndex, &Columns, &Rows);
  if (EFI_ERROR(Status)) return Status;
  // The setup size is held in two places that must agree. The screen itself is not switched here.
  gSetupTextColumns = (UINT32)Columns;
  gSetupTextRows = (UINT32)Rows;
  gBmmConsoleMode.SetupColumns = (UINT32)Columns;
  gBmmConsoleMode.SetupRows = (UINT32)Rows;
  return EFI_SUCCESS;
}

// All three variables are rebuilt, because a terminal's settings are part of its path in each
// console that uses it. The check boxes are not read here; the flags already in the contexts
// decide which terminals are included.
EFI_STATUS BmmCommitTerminals(BmmCallbackData *CallbackData) {
  BmmTerminalAttributesApply(&CallbackData->BmmFakeNvData);
  EFI_STATUS Status = BmmConsoleVariableUpdate(u"ConIn", &ConsoleInpMenu, 0x1009);
  // A failure stops the sequence, and variables written before it keep their new values.
  if (!EFI_ERROR(Status)) Status = BmmConsoleVariableUpdate(u"ConOut", &ConsoleOutMenu, 0x100A);
  if (!EFI_ERROR(Status)) Status = BmmConsoleVariableUpdate(u"ErrOut", &ConsoleErrMenu, 0x100B);
  return Status;
}

// The check boxes must reach the contexts first, since the update builds the variable from them.
EFI_STATUS BmmCommitConIn(BmmCallbackData *CallbackData) {
  BmmConsoleChecksApply(u"ConIn", &CallbackData->BmmFakeNvData);
  return BmmConsoleVariableUpdate(u"ConIn", &ConsoleInpMenu, 0x1009);
}
EFI_STATUS BmmCommitConOut(BmmCallbackData *CallbackData) {
  BmmConsoleChecksApply(u"ConOut", &CallbackData->BmmFakeNvData);
  return BmmConsoleVariableUpdate(u"ConOut", &ConsoleOutMenu, 0x100A);
}
EFI_STATUS BmmCommitErrOut(BmmCallbackData *CallbackData) {
  BmmConsoleChecksApply(u"ErrOut", &CallbackData->BmmFakeNvData);
  return BmmConsoleVariableUpdate(u"ErrOut", &ConsoleErrMenu, 0x100B);
}

VOID BmmConsoleModeSwitch(BOOLEAN Setup) {
  ConsoleModeSwitchTo(&gBmmConsoleMode, Setup);
}

}  // namespace bmm

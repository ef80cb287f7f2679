// Attempt slots and their variables, NIC records, and loading a controller's attempts.
#include "IScsiAttempt.h"

#include <Library/BaseLib/SafeString.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib/Services.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/PciIo.h>

#include "IScsiDhcp.h"
#include "IScsiForm.h"
#include "IScsiFormInternal.h"
#include "IScsiLibRoutines.h"

// Keeps the iSCSI attempts: it stores each one as its own variable, numbers the NICs, and builds
// the in-memory lists that a controller start works from. The shared state hangs off this pointer,
// so IScsiPrivateInit comes first and IScsiPrivateFree releases it all. IScsiAddNic gives a
// controller its index, then IScsiLoadAttemptsForNic walks the stored order list, refreshes
// attempts already in memory and takes in those whose MAC text matches the active NIC, running
// DHCP where needed. IScsiForgetNic undoes both for one controller. The load relies on
// ActiveNicIndex, ActiveController and UsingIpv6 being set beforehand.
IScsiPrivate *mPrivate = nullptr;

namespace {

// Both order variables are byte lists with one slot index per byte. This one decides which
// attempts are loaded and in what sequence, while the initial list records which slots have been
// created.
CONST CHAR16 kAttemptOrder[] = u"AttemptOrder";
CONST CHAR16 kInitialAttemptOrder[] = u"InitialAttemptOrder";

// The cast holds only while Link is the first member of the record; moving it would make every
// list walk here read the wrong addresses. The same goes for NicOf.
IScsiAttemptRecord *AttemptOf(ListLink *Link) {
  return reinterpret_cast<IScsiAttemptRecord *>(Link);
}

IScsiNicInfo *NicOf(ListLink *Link) {
  return reinterpret_cast<IScsiNicInfo *>(Link);
}

// The name is built in the shared PortString buffer, so index 3 gives "Attempt 3" and the next
// call overwrites it. Use the result at once, and only while mPrivate is set.
CHAR16 *AttemptVariableName(UINT8 Index) {
  WideFormat(mPrivate->PortString, sizeof(mPrivate->PortString), u"Attempt %d", (UINTN)Index);
  return mPrivate->PortString;
}

// Runs DHCP for the family of the binding being started; success sets DhcpSucceeded.
VOID RunDhcpFor(IScsiAttemptRecord *Attempt, BOOLEAN Ipv6) {
  // A failure leaves DhcpSucceeded untouched, which is why callers clear the flag before they
  // call.
  EFI_STATUS Status = Ipv6 ? IScsiRunDhcp6(mPrivate->Image, mPrivate->ActiveController, Attempt)
                           : IScsiRunDhcp4(mPrivate->Image, mPrivate->ActiveController, Attempt);
  if (!EFI_ERROR(Status)) Attempt->DhcpSucceeded = TRUE;
}

// IScsiForgetNic takes these counts back by the same tests, so a change here needs its counterpart
// there. An attempt in neither enabled mode adds to AttemptCount alone.
VOID CountLoaded(CONST IScsiAttemptRecord *Attempt) {
  mPrivate->AttemptCount++;
  if (Attempt->SessionConfigData.Enabled == IScsiModeEnabledForMpio) {
    mPrivate->MultipathAttemptCount++;
    mPrivate->MultipathOn = TRUE;
    if (Attempt->AuthenticationType == IScsiAuthKerberos) mPrivate->MultipathKerberosCount++;
  } else if (Attempt->SessionConfigData.Enabled == IScsiModeEnabled) {
    mPrivate->SinglePathAttemptCount++;
  }
}

// A stored MAC text equals Text when it ends within the field and matches byte for byte.
bool MacTextMatches(CONST CHAR8 *Stored, CONST CHAR8 *Text) {
  UINTN Length = AsciiStrnLenS(Stored, kIScsiMacTextSize);
  if (Length >= kIScsiMacTextSize) return false;
  // The extra byte takes in the terminating NUL, so a stored "AA:BB" does not match "AA:BB:CC" by
  // being its prefix.
  return MemCompare(Stored, Text, Length + 1) == 0;
}

// Reads "Attempt Index" into a new record. A variable of another size or whose stored
// index is not its own is damaged: it is skipped with a message, never read as a record.
IScsiAttemptRecord *ReadAttempt(UINT8 Index) {
  VOID *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(
          ReadVariableAlloc(AttemptVariableName(Index), &gEfiIScsiInitiatorNameProtocolGuid, &Data, &Size))) {
    return nullptr;
  }
  // From here the buffer belongs to Record, so the early returns below free it. Only the release
  // at the end hands it to the caller.
  zorn::PoolPtr<IScsiAttemptRecord> Record(Data);
  if (Size != sizeof(IScsiAttemptRecord)) {
    DEBUG((DEBUG_ERROR, "IScsiAttempt: 'Attempt %d' has %d bytes, not %d: skipped\n", (UINTN)Index, Size,
           sizeof(IScsiAttemptRecord)));
    return nullptr;
  }
  // IScsiSaveAttempt derives the variable name from this field, so a record with a foreign index
  // would later be written over another slot.
  if (Record->AttemptConfigIndex != Index) {
    DEBUG((DEBUG_ERROR, "IScsiAttempt: 'Attempt %d' holds index %d: skipped\n", (UINTN)Index,
           (UINTN)Record->AttemptConfigIndex));
    return nullptr;
  }
  // Every text field ends within its field, whatever the variable held.
  Record->AttemptName[sizeof(Record->AttemptName) - 1] = 0;
  Record->MacText[sizeof(Record->MacText) - 1] = 0;
  Record->SessionConfigData.TargetName[sizeof(Record->SessionConfigData.TargetName) - 1] = 0;
  Record->SessionConfigData.TargetUrl[sizeof(Record->SessionConfigData.TargetUrl) - 1] = 0;
  IScsiChapSettings &Chap = Record->AuthConfigData;
  Chap.CHAPName[sizeof(Chap.CHAPName) - 1] = 0;
  Chap.CHAPSecret[sizeof(Chap.CHAPSecret) - 1] = 0;
  Chap.ReverseCHAPName[sizeof(Chap.ReverseCHAPName) - 1] = 0;
  Chap.ReverseCHAPSecret[sizeof(Chap.ReverseCHAPSecret) - 1] = 0;
  return Record.release();
}

// Refreshes an attempt loaded at an earlier start (Algorithms, step 2, first case).
VOID RefreshLoaded(IScsiAttemptRecord *Attempt) {
  IScsiSessionConfigData &Session = Attempt->SessionConfigData;
  // Autoconfiguration tries one IP family per start. If the mode already names the family being
  // started, that family has had its try and nothing runs. An attempt left at IPv4 that meets an
  // IPv6 start switches mode, runs DHCPv6 and is saved whatever the outcome.
  if (Session.IpMode == IScsiIpModeAutoconfig && !Attempt->AutoconfigDone) {
    UINT8 Mode = mPrivate->UsingIpv6 ? IScsiAutoconfigTryingIp6 : IScsiAutoconfigTryingIp4;
    if (Attempt->AutoconfigMode == Mode) return;
    Attempt->AutoconfigMode = Mode;
    Session.InitiatorInfoViaDhcp = TRUE;
    Session.TargetInfoViaDhcp = TRUE;
    Attempt->DhcpSucceeded = FALSE;
    RunDhcpFor(Attempt, mPrivate->UsingIpv6);
    IScsiSaveAttempt(Attempt);
    return;
  }
  // Attempts that use DHCP with a fixed family ask again at a later start, but not once logged in
  // and not on behalf of another NIC.
  if (Session.InitiatorInfoViaDhcp && !Attempt->LoggedIn && Attempt->NicIndex == mPrivate->ActiveNicIndex) {
    Attempt->DhcpSucceeded = FALSE;
    // DHCP runs only when the family being started is the one the attempt is set to.
    if (!mPrivate->UsingIpv6 && Session.IpMode == IScsiIpMode4) {
      RunDhcpFor(Attempt, FALSE);
    } else if (mPrivate->UsingIpv6 && Session.IpMode == IScsiIpMode6) {
      RunDhcpFor(Attempt, TRUE);
    }
    IScsiSaveAttempt(Attempt);
  }
}

// Takes a stored attempt for the active controller (Algorithms, step 2, second case).
VOID TakeNew(IScsiAttemptRecord *Attempt, CONST IScsiNicInfo *Nic) {
  // A record read from storage still carries the NIC index and the login and DHCP results of an
  // earlier run, so these are reset before anything relies on them.
  IScsiSessionConfigData &Session = Attempt->SessionConfigData;
  Attempt->NicIndex = Nic->NicIndex;
  Attempt->DhcpSucceeded = FALSE;
  Attempt->InIbft = mPrivate->MultipathOn;
  Attempt->LoggedIn = FALSE;
  if (Session.IpMode == IScsiIpModeAutoconfig) {
    Session.InitiatorInfoViaDhcp = TRUE;
    Session.TargetInfoViaDhcp = TRUE;
    Attempt->AutoconfigDone = FALSE;
    Attempt->AutoconfigMode = mPrivate->UsingIpv6 ? IScsiAutoconfigTryingIp6 : IScsiAutoconfigTryingIp4;
  }
  // Only an enabled attempt that uses DHCP is written back. For the others the fields set above
  // change in memory alone.
  if (Session.Enabled != IScsiModeDisabled && Session.InitiatorInfoViaDhcp) {
    if (!mPrivate->UsingIpv6 &&
        (Session.IpMode == IScsiIpMode4 || Attempt->AutoconfigMode == IScsiAutoconfigTryingIp4)) {
      RunDhcpFor(Attempt, FALSE);
    } else if (mPrivate->UsingIpv6 &&
               (Session.IpMode == IScsiIpMode6 || Attempt->AutoconfigMode == IScsiAutoconfigTryingIp6)) {
      RunDhcpFor(Attempt, TRUE);
    }
    IScsiSaveAttempt(Attempt);
  }
}

}  // namespace

// A repeated call drops the old state first, so the lists and counts start empty. Zeroed memory
// also sets HighestNicIndex to 0, which makes 1 the first NIC index given out.
EFI_STATUS IScsiPrivateInit(EFI_HANDLE Image) {
  if (mPrivate != nullptr) IScsiPrivateFree();
  mPrivate = static_cast<IScsiPrivate *>(PoolAllocZeroed(sizeof(IScsiPrivate)));
  if (mPrivate == nullptr) return EFI_OUT_OF_RESOURCES;
  // An empty list head points to itself, so both heads must be set up before any walk or emptiness
  // test.
  ListInit(&mPrivate->NicList);
  ListInit(&mPrivate->AttemptList);
  mPrivate->Image = Image;
  return EFI_SUCCESS;
}

VOID IScsiPrivateFree() {
  if (mPrivate == nullptr) return;
  while (!IsListEmpty(&mPrivate->AttemptList)) {
    ListLink *Link = GetFirstNode(&mPrivate->AttemptList);
    // The link lies inside the record, so it has to leave the list before the record is freed.
    ListUnlink(Link);
    PoolFree(AttemptOf(Link));
  }
  while (!IsListEmpty(&mPrivate->NicList)) {
    ListLink *Link = GetFirstNode(&mPrivate->NicList);
    ListUnlink(Link);
    PoolFree(NicOf(Link));
  }
  PoolFree(mPrivate);
  // The entry points that test mPrivate for null rely on this to turn calls away after the
  // release.
  mPrivate = nullptr;
}

EFI_STATUS IScsiFormatMacText(CONST UINT8 *Mac, UINTN Size, UINT16 VlanId, CHAR8 *Text, UINTN TextSize) {
  if (Mac == nullptr || Text == nullptr || TextSize == 0) return EFI_INVALID_PARAMETER;
  static CONST CHAR8 kUpper[] = "0123456789ABCDEF";
  static CONST CHAR8 kLower[] = "0123456789abcdef";
  // Each byte takes two digits plus a colon, less one colon for the last byte. A VLAN adds a
  // backslash and four digits, and the NUL adds one. Six bytes need 17 + 1 = 18, or 23 with a
  // VLAN. No bytes and no VLAN need 1 and give an empty text.
  UINTN Needed = (Size == 0 ? 0 : Size * 3 - 1) + (VlanId != 0 ? 5 : 0) + 1;
  if (Needed > TextSize) {
    Text[0] = 0;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN At = 0;
  for (UINTN Index = 0; Index < Size; Index++) {
    if (Index != 0) Text[At++] = ':';
    // MAC digits are upper case and VLAN digits lower case. Stored texts are compared byte for
    // byte, so a change of case would stop existing attempts from matching their NIC.
    Text[At++] = kUpper[Mac[Index] >> 4];
    Text[At++] = kUpper[Mac[Index] & 0xF];
  }
  if (VlanId != 0) {
    Text[At++] = '\\';
    // Shifts of 12, 8, 4 and 0 write four digits, so VLAN 100 (0x0064) becomes "0064". Shift must
    // be signed, because an unsigned value would never fall below zero and end the loop.
    for (INTN Shift = 12; Shift >= 0; Shift -= 4) Text[At++] = kLower[(VlanId >> Shift) & 0xF];
  }
  Text[At] = 0;
  return EFI_SUCCESS;
}

// The caller owns the returned buffer. A null result comes with a size of 0, but a buffer can also
// come with size 0 when the second read fails, so callers must go by the size.
UINT8 *IScsiReadOrderVariable(CONST CHAR16 *Name, UINTN *Size) {
  if (Name == nullptr || Size == nullptr) return nullptr;
  *Size = 0;
  UINTN Needed = 0;
  // A first read with no room reports the length needed through EFI_BUFFER_TOO_SMALL. Any other
  // status, such as a variable that does not exist, means there is no list to return.
  EFI_STATUS Status =
      gRT->GetVariable(const_cast<CHAR16 *>(Name), &gIScsiConfigGuid, nullptr, &Needed, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return nullptr;
  UINT8 *Buffer = static_cast<UINT8 *>(PoolAllocZeroed(Needed));
  if (Buffer == nullptr) return nullptr;
  Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &gIScsiConfigGuid, nullptr, &Needed, Buffer);
  *Size = EFI_ERROR(Status) ? 0 : Needed;
  return Buffer;
}

VOID IScsiDefaultAttempt(UINT8 Index, IScsiAttemptRecord *Record) {
  // Clearing the record leaves InUse at zero, so IScsiLoadAttemptsForNic passes over a default
  // slot until that field is set.
  MemClear(Record, sizeof(*Record));
  Record->AttemptConfigIndex = Index;
  Record->SessionConfigData.TargetTcpPort = kIScsiDefaultPort;
  Record->SessionConfigData.ConnectTimeout = 1000;
  Record->SessionConfigData.ConnectRetryCount = 0;
  Record->AuthenticationType = IScsiAuthChap;
  Record->AuthConfigData.CHAPType = IScsiChapOneWay;
  AsciiFormatInto(Record->AttemptName, sizeof(Record->AttemptName), "Attempt %d", (UINTN)Index);
}

// The whole record is written under the name its own index gives, and ReadAttempt later accepts
// only that exact size. The name is built in mPrivate, which must exist.
EFI_STATUS IScsiSaveAttempt(IScsiAttemptRecord *Record) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  return gRT->SetVariable(AttemptVariableName(Record->AttemptConfigIndex),
                          &gEfiIScsiInitiatorNameProtocolGuid, kIScsiVariableAttributes, sizeof(*Record),
                          Record);
}

EFI_STATUS IScsiCreateAttempts(UINTN Count) {
  if (mPrivate == nullptr) return EFI_NOT_STARTED;
  if (Count > kIScsiMaxAttempts) Count = kIScsiMaxAttempts;
  for (UINTN Index = 1; Index <= Count; Index++) {
    UINTN Size = 0;
    // The list is read afresh on each pass because the pass before may have lengthened it. With
    // Count 4 and a stored list of 1, 2, the first two passes find their index, the third stores
    // 1, 2, 3 and the fourth 1, 2, 3, 4.
    zorn::PoolPtr<UINT8[]> Order(IScsiReadOrderVariable(kInitialAttemptOrder, &Size));
    if (Size >= Count) return EFI_SUCCESS;
    // A list cut short (an interrupted first load) already names some slots: those keep
    // their records, so a slot is only created when its index is missing.
    bool Known = false;
    for (UINTN At = 0; At < Size; At++) Known = Known || Order[At] == Index;
    if (Known) continue;
    zorn::PoolPtr<UINT8[]> Grown(PoolAllocZeroed(Size + 1));
    if (Grown.get() == nullptr) return EFI_OUT_OF_RESOURCES;
    if (Size != 0) MemCopy(Grown.get(), Order.get(), Size);
    Grown[Size] = (UINT8)Index;
    EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16 *>(kInitialAttemptOrder), &gIScsiConfigGuid,
                                         kIScsiVariableAttributes, Size + 1, Grown.get());
    if (EFI_ERROR(Status)) {
      DEBUG((DEBUG_ERROR, "%a: Failed to set 'InitialAttemptOrder' with Guid (%g): %r\n",
             "IScsiCreateAttempts", &gIScsiConfigGuid, Status));
      return Status;
    }
    // A sound record already in the slot (the list was lost, the slot was not) is kept.
    zorn::PoolPtr<IScsiAttemptRecord> Existing(ReadAttempt((UINT8)Index));
    // ReadAttempt gives null for a missing record and for a damaged one, so both are replaced by
    // defaults below.
    if (Existing.get() != nullptr) continue;
    zorn::PoolPtr<IScsiAttemptRecord> Record(PoolAllocZeroed(sizeof(IScsiAttemptRecord)));
    if (Record.get() == nullptr) return EFI_OUT_OF_RESOURCES;
    IScsiDefaultAttempt((UINT8)Index, Record.get());
    Status = IScsiSaveAttempt(Record.get());
    if (EFI_ERROR(Status)) {
      DEBUG((DEBUG_ERROR, "%a: Failed to set variable (mPrivate->PortString) with Guid (%g): %r\n",
             "IScsiCreateAttempts", &gEfiIScsiInitiatorNameProtocolGuid, Status));
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// The NIC stays owned by the list; the pointer is good until IScsiForgetNic or IScsiPrivateFree
// frees it.
IScsiNicInfo *IScsiFindNicByIndex(UINT8 Index) {
  if (mPrivate == nullptr) return nullptr;
  for (ListLink *Link = GetFirstNode(&mPrivate->NicList); !ListIsHead(&mPrivate->NicList, Link);
       Link = ListNext(&mPrivate->NicList, Link)) {
    if (NicOf(Link)->NicIndex == Index) return NicOf(Link);
  }
  return nullptr;
}

// A null result tells IScsiLoadAttemptsForNic that the slot is not in memory yet and must be read
// from its variable.
IScsiAttemptRecord *IScsiFindAttemptByIndex(UINT8 Index) {
  if (mPrivate == nullptr) return nullptr;
  for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList); !ListIsHead(&mPrivate->AttemptList, Link);
       Link = ListNext(&mPrivate->AttemptList, Link)) {
    if (AttemptOf(Link)->AttemptConfigIndex == Index) return AttemptOf(Link);
  }
  return nullptr;
}

// A NIC is identified by its MAC length, MAC bytes and VLAN ID together, not by its handle. Adding
// a known one again returns the index it already has, while the same MAC on another VLAN counts as
// a separate NIC.
EFI_STATUS IScsiAddNic(EFI_HANDLE Controller, UINT8 *NicIndex) {
  if (mPrivate == nullptr || Controller == nullptr || NicIndex == nullptr) return EFI_INVALID_PARAMETER;
  EFI_MAC_ADDRESS Mac;
  UINTN MacSize = 0;
  EFI_STATUS Status = NicMacAddress(Controller, &Mac, &MacSize);
  if (EFI_ERROR(Status)) return Status;
  UINT16 VlanId = NetDeviceVlanId(Controller);
  for (ListLink *Link = GetFirstNode(&mPrivate->NicList); !ListIsHead(&mPrivate->NicList, Link);
       Link = ListNext(&mPrivate->NicList, Link)) {
    IScsiNicInfo *Nic = NicOf(Link);
    if (Nic->MacSize == MacSize && Nic->VlanId == VlanId &&
        MemCompare(Nic->MacAddress, Mac.Addr, MacSize) == 0) {
      *NicIndex = Nic->NicIndex;
      return EFI_SUCCESS;
    }
  }
  // Indexes are single bytes and are not handed back when a NIC is forgotten. Stopping at 0xFF
  // keeps the increment below from wrapping to 0 and then repeating indexes in use.
  if (mPrivate->HighestNicIndex == 0xFF) return EFI_OUT_OF_RESOURCES;
  IScsiNicInfo *Nic = static_cast<IScsiNicInfo *>(PoolAllocZeroed(sizeof(IScsiNicInfo)));
  if (Nic == nullptr) return EFI_OUT_OF_RESOURCES;
  Nic->MacSize = (UINT32)MacSize;
  MemCopy(Nic->MacAddress, Mac.Addr, MacSize);
  Nic->VlanId = VlanId;
  Nic->NicIndex = ++mPrivate->HighestNicIndex;
  // The PCI location of the device the controller sits on, when it is on PCI.
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (!EFI_ERROR(
          gBS->HandleProtocol(Controller, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)))) {
    EFI_HANDLE PciHandle = nullptr;
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    // LocateDevicePath finds the closest handle along the path that offers PCI I/O, and advances
    // the local Path pointer as it does so. If any of these lookups fails, the NIC is still added
    // with its location left at zero.
    if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiPciIoProtocolGuid, &Path, &PciHandle)) &&
        !EFI_ERROR(
            gBS->HandleProtocol(PciHandle, &gEfiPciIoProtocolGuid, reinterpret_cast<VOID **>(&PciIo)))) {
      UINTN Segment = 0;
      PciIo->GetLocation(PciIo, &Segment, &Nic->Bus, &Nic->Device, &Nic->Function);
    }
  }
  ListAppend(&mPrivate->NicList, &Nic->Link);
  mPrivate->NicCount++;
  *NicIndex = Nic->NicIndex;
  return EFI_SUCCESS;
}

EFI_STATUS IScsiLoadAttemptsForNic() {
  if (mPrivate == nullptr) return EFI_NOT_STARTED;
  UINTN OrderSize = 0;
  zorn::PoolPtr<UINT8[]> Order(IScsiReadOrderVariable(kAttemptOrder, &OrderSize));
  if (Order.get() == nullptr || OrderSize == 0) return EFI_NOT_FOUND;
  // The size goes in as the room available and comes back as the length of the name, which the NUL
  // check below depends on.
  UINTN NameSize = sizeof(mPrivate->InitiatorName);
  EFI_STATUS Status = IScsiGetInitiatorName(&gIScsiInitiatorName, &NameSize, mPrivate->InitiatorName);
  if (EFI_ERROR(Status)) return Status;
  // A stored name without its NUL is no name.
  if (NameSize == 0 || AsciiStrnLenS(mPrivate->InitiatorName, NameSize) >= NameSize) {
    DEBUG((DEBUG_ERROR, "IScsiLoadAttemptsForNic: 'I_NAME' is not a text: no attempts\n"));
    MemClear(mPrivate->InitiatorName, sizeof(mPrivate->InitiatorName));
    return EFI_PROTOCOL_ERROR;
  }
  mPrivate->InitiatorNameSize = NameSize;

  IScsiNicInfo *Nic = IScsiFindNicByIndex(mPrivate->ActiveNicIndex);
  ASSERT(Nic != nullptr);
  if (Nic == nullptr) return EFI_NOT_FOUND;
  // A controller whose MAC text does not fit the record's field cannot own an attempt.
  CHAR8 MacText[kIScsiMacTextSize];
  bool HasMacText =
      !EFI_ERROR(IScsiFormatMacText(Nic->MacAddress, Nic->MacSize, Nic->VlanId, MacText, sizeof(MacText)));
  if (!HasMacText) {
    DEBUG((DEBUG_ERROR, "IScsiLoadAttemptsForNic: the MAC text of NIC %d does not fit: no attempts\n",
           (UINTN)Nic->NicIndex));
  }

  // An index already in memory is refreshed; any other is read from storage and must be in use and
  // carry this NIC's MAC text. If the list names a slot twice, the second mention finds the
  // attempt loaded by the first and so adds no duplicate.
  for (UINTN At = 0; At < OrderSize; At++) {
    UINT8 Index = Order[At];
    if (Index == 0 || Index > kIScsiMaxAttempts) continue;  // names no slot
    IScsiAttemptRecord *Loaded = IScsiFindAttemptByIndex(Index);
    if (Loaded != nullptr) {
      if (Loaded->SessionConfigData.Enabled != IScsiModeDisabled) RefreshLoaded(Loaded);
      continue;
    }
    // This test comes after the loaded case, so attempts already in memory are refreshed even when
    // the NIC has no usable MAC text.
    if (!HasMacText) continue;
    zorn::PoolPtr<IScsiAttemptRecord> Attempt(ReadAttempt(Index));
    if (Attempt.get() == nullptr || !Attempt->InUse || !MacTextMatches(Attempt->MacText, MacText)) continue;
    TakeNew(Attempt.get(), Nic);
    // The description line and the title are strings of the form's package (none without
    // the form); ids stored by an earlier boot name nothing now.
    Attempt->HelpToken = 0;
    Attempt->TitleToken = 0;
    if (mCallbackInfo != nullptr) {
      Attempt->HelpToken = IScsiDescribeAttempt(Attempt.get());
      // Returning here frees the attempt at hand, which is not yet counted or listed. Those taken
      // earlier in the loop stay in the list.
      if (Attempt->HelpToken == 0) return EFI_OUT_OF_RESOURCES;
    }
    CountLoaded(Attempt.get());
    // The release passes ownership to the list; without it the record would be freed at the end of
    // this pass while still linked.
    ListAppend(&mPrivate->AttemptList, &Attempt.release()->Link);
  }
  // The list follows "AttemptOrder".
  for (UINTN At = 0; At < OrderSize; At++) {
    IScsiAttemptRecord *Attempt = Order[At] == 0 ? nullptr : IScsiFindAttemptByIndex(Order[At]);
    if (Attempt == nullptr) continue;
    ListUnlink(&Attempt->Link);
    ListAppend(&mPrivate->AttemptList, &Attempt->Link);
  }
  IScsiFormRefreshAttempts();
  // Success means there is an enabled attempt to try, counted over all loaded NICs and not just
  // the active one. If only disabled attempts are loaded, the result is EFI_NOT_FOUND.
  if (mPrivate->MultipathOn) return EFI_SUCCESS;
  if (mPrivate->SinglePathAttemptCount != 0) {
    mPrivate->SinglePathRemaining = mPrivate->SinglePathAttemptCount;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// The controller is matched by the same MAC and VLAN identity that IScsiAddNic uses. Its NIC
// record goes first, then the attempts bound to its index, and stored variables are left as they
// are.
EFI_STATUS IScsiForgetNic(EFI_HANDLE Controller) {
  if (mPrivate == nullptr || Controller == nullptr) return EFI_INVALID_PARAMETER;
  EFI_MAC_ADDRESS Mac;
  UINTN MacSize = 0;
  EFI_STATUS Status = NicMacAddress(Controller, &Mac, &MacSize);
  if (EFI_ERROR(Status)) return Status;
  UINT16 VlanId = NetDeviceVlanId(Controller);
  IScsiNicInfo *Found = nullptr;
  for (ListLink *Link = GetFirstNode(&mPrivate->NicList); !ListIsHead(&mPrivate->NicList, Link);
       Link = ListNext(&mPrivate->NicList, Link)) {
    IScsiNicInfo *Nic = NicOf(Link);
    if (Nic->MacSize == MacSize && Nic->VlanId == VlanId &&
        MemCompare(Nic->MacAddress, Mac.Addr, MacSize) == 0) {
      Found = Nic;
      break;
    }
  }
  if (Found == nullptr) return EFI_NOT_FOUND;
  // The index is kept in mPrivate before the NIC is freed, because the loop below still needs it
  // to pick out the attempts. It remains the active index after the return.
  mPrivate->ActiveNicIndex = Found->NicIndex;
  ListUnlink(&Found->Link);
  PoolFree(Found);
  mPrivate->NicCount--;
  ListLink *Link = GetFirstNode(&mPrivate->AttemptList);
  while (!ListIsHead(&mPrivate->AttemptList, Link)) {
    IScsiAttemptRecord *Attempt = AttemptOf(Link);
    // The next link is fetched first, since the current attempt may be freed before the loop comes
    // round again.
    Link = ListNext(&mPrivate->AttemptList, Link);
    if (Attempt->NicIndex != mPrivate->ActiveNicIndex) continue;
    ListUnlink(&Attempt->Link);
    mPrivate->AttemptCount--;
    if (Attempt->SessionConfigData.Enabled == IScsiModeEnabledForMpio) {
      // The zero test keeps the unsigned count from wrapping, and multipath mode ends when the
      // last multipath attempt goes.
      if (mPrivate->MultipathAttemptCount != 0 && --mPrivate->MultipathAttemptCount == 0) {
        mPrivate->MultipathOn = FALSE;
      }
      if (Attempt->AuthenticationType == IScsiAuthKerberos && mPrivate->MultipathKerberosCount != 0) {
        mPrivate->MultipathKerberosCount--;
      }
    } else if (Attempt->SessionConfigData.Enabled == IScsiModeEnabled) {
      // Each count has its own zero test because the two can differ: SinglePathRemaining is set
      // from the total only at the end of a load without multipath.
      if (mPrivate->SinglePathAttemptCount != 0) mPrivate->SinglePathAttemptCount--;
      if (mPrivate->SinglePathRemaining != 0) mPrivate->SinglePathRemaining--;
    }
    PoolFree(Attempt);
  }
  return EFI_SUCCESS;
}

// The boot table's bytes: header, control, initiator, one NIC and target per pair, and the
// string heap that grows down from the declared length.
#include "IScsiIbftBuild.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

#include "IScsiDhcp.h"
#include "IScsiIbft.h"
#include "IScsiIbftLayout.h"

namespace {

// A text field's length, read within the field and without room for its NUL.
UINTN FieldLength(CONST CHAR8 *Field, UINTN Size) {
  // A field without a NUL counts as Size - 1 characters, so its last byte is dropped: a 4-byte
  // field holding "abcd" gives 3 and is recorded as "abc". Size must be at least 1, because Size -
  // 1 would wrap at 0.
  return AsciiStrnLenS(Field, Size - 1);
}

UINT8 ChapType(CONST IScsiAttemptRecord *Attempt) {
  // StringsOf takes its choice of names and secrets from this same result, so the type byte in the
  // target and the strings placed for it agree. A CHAP attempt that is not mutual counts as
  // one-way.
  if (Attempt->AuthenticationType != IScsiAuthChap) return IbftChapNone;
  return Attempt->AuthConfigData.CHAPType == IScsiChapMutual ? IbftChapMutual : IbftChapOneWay;
}

// An Autoconfigure attempt carries the addresses of the family it logged in with.
bool UsesIpv6(CONST IScsiAttemptRecord *Attempt) {
  const IScsiSessionConfigData &Session = Attempt->SessionConfigData;
  return Session.IpMode == IScsiIpMode6 ||
         (Session.IpMode == IScsiIpModeAutoconfig && Attempt->AutoconfigMode == IScsiAutoconfigTryingIp6);
}

// The records are packed: an address is read as the bytes it is.
VOID PutAddress(UINT8 *Out, CONST EFI_IP_ADDRESS *Address, bool Ipv6) {
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Address);
  if (Ipv6) {
    MemCopy(Out, Bytes, sizeof(EFI_IPv6_ADDRESS));
  } else {
    IScsiIbftV4Mapped(reinterpret_cast<CONST EFI_IPv4_ADDRESS *>(Bytes),
                      reinterpret_cast<EFI_IPv6_ADDRESS *>(Out));
  }
}

// The strings of a pair in the order they are placed: target name, then CHAP name and
// secret, then the reverse ones.
struct PairStrings {
  // The pointers lead into the attempt record, nothing is copied, so the record must outlive this
  // struct. Count is 1 without CHAP, 3 with one-way and 5 with mutual CHAP.
  CONST CHAR8 *Data[5];
  UINTN Length[5];
  UINTN Count;
};

PairStrings StringsOf(CONST IScsiAttemptRecord *Attempt) {
  PairStrings S{};
  auto Add = [&](CONST CHAR8 *Field, UINTN Size) {
    S.Data[S.Count] = Field;
    S.Length[S.Count] = FieldLength(Field, Size);
    S.Count++;
  };
  const IScsiChapSettings &Chap = Attempt->AuthConfigData;
  // The order of the Add calls is a contract with the Fields table in FillTarget, which pairs
  // strings and fields by index. Changing one without the other records a string under the wrong
  // field.
  Add(Attempt->SessionConfigData.TargetName, sizeof(Attempt->SessionConfigData.TargetName));
  UINT8 Type = ChapType(Attempt);
  if (Type != IbftChapNone) {
    Add(Chap.CHAPName, sizeof(Chap.CHAPName));
    Add(Chap.CHAPSecret, sizeof(Chap.CHAPSecret));
  }
  if (Type == IbftChapMutual) {
    Add(Chap.ReverseCHAPName, sizeof(Chap.ReverseCHAPName));
    Add(Chap.ReverseCHAPSecret, sizeof(Chap.ReverseCHAPSecret));
  }
  return S;
}

UINTN HeapBytes(CONST PairStrings &S) {
  UINTN Bytes = 0;
  // The extra byte is the NUL that IScsiIbftPlaceString writes, so an empty string still costs one
  // byte. The fit check depends on this matching what placing really consumes.
  for (UINTN Index = 0; Index < S.Count; Index++) Bytes += S.Length[Index] + 1;
  return Bytes;
}

UINTN ControlLength(UINTN Pairs) {
  // One pair still gets the full 18-byte structure with its second slot left zero. Three pairs
  // need 10 + 4 * 3 = 22 bytes.
  return Pairs <= 2 ? sizeof(IbftControl) : offsetof(IbftControl, Pair) + 4 * Pairs;
}
UINTN InitiatorOffset(UINTN Pairs) {
  // The start moves with the number of pairs: up to three pairs end the control at 70 or below and
  // give 72, while four end it at 48 + 26 = 74 and give 80. Offsets worked out for one count are
  // therefore wrong for another, which is why each helper takes Pairs.
  return ALIGN_VALUE(kIbftControlOffset + ControlLength(Pairs), kIbftStructureAlignment);
}
UINTN NicOffset(UINTN Pairs, UINTN Pair) {
  return InitiatorOffset(Pairs) + kIbftNicFromInitiator + kIbftPairStride * Pair;
}
UINTN TargetOffset(UINTN Pairs, UINTN Pair) {
  return InitiatorOffset(Pairs) + kIbftTargetFromInitiator + kIbftPairStride * Pair;
}
// The first byte after the last structure.
UINTN StructuresEnd(UINTN Pairs) {
  if (Pairs == 0) return InitiatorOffset(0) + sizeof(IbftInitiator);
  // For one pair this is 72 + 184 + 54 = 310, for two 470. It is the floor below which the string
  // heap must not grow.
  return TargetOffset(Pairs, Pairs - 1) + sizeof(IbftTarget);
}

VOID PutHeader(IbftStructureHeader *Header, UINT8 Id, UINTN Length, UINT8 Index, UINT8 Flags) {
  Header->StructureId = Id;
  Header->Version = kIbftStructureVersion;
  Header->Length = (UINT16)Length;
  Header->Index = Index;
  Header->Flags = Flags;
}

// Places one string and records where: its offset from the table start and its length.
EFI_STATUS PlaceRecorded(UINT8 *Table, UINT8 **Heap, CONST UINT8 *Floor, CONST CHAR8 *Data, UINTN Length,
                         UINT16 *LengthField, UINT16 *OffsetField) {
  EFI_STATUS Status = IScsiIbftPlaceString(Heap, Floor, Data, Length);
  // The two fields are written after the string is in place, so a failed placement leaves them as
  // they were. The offset is taken from the moved heap pointer: a 20-character name placed first
  // goes to 2048 - 21 = 2027.
  if (EFI_ERROR(Status)) return Status;
  *LengthField = (UINT16)Length;
  *OffsetField = (UINT16)(*Heap - Table);
  return EFI_SUCCESS;
}

VOID FillNic(IbftNic *Nic, UINT8 Pair, CONST IScsiAttemptRecord *Attempt, CONST IScsiNicInfo *Info) {
  const IScsiSessionConfigData &Session = Attempt->SessionConfigData;
  bool Ipv6 = UsesIpv6(Attempt);
  // Pair 0 is the boot attempt because IScsiIbftCollectPairs puts it there; its flags come to 7,
  // those of the other NICs to 5.
  UINT8 Flags = IbftFlagValid | IbftNicFlagGlobal | (Pair == 0 ? IbftFlagBootSelected : 0);
  PutHeader(&Nic->Header, IbftIdNic, sizeof(IbftNic), Pair, Flags);
  PutAddress(Nic->Address, &Session.InitiatorIpAddress, Ipv6);
  Nic->PrefixLength = Ipv6 ? Session.PrefixLength : IScsiMaskToPrefix(&Session.InitiatorNetmask);
  Nic->Origin = Session.InitiatorInfoViaDhcp ? IbftOriginDhcp : IbftOriginManual;
  PutAddress(Nic->Gateway, &Session.InitiatorGateway, Ipv6);
  PutAddress(Nic->PrimaryDns, &Attempt->PrimaryDns, Ipv6);
  PutAddress(Nic->SecondaryDns, &Attempt->SecondaryDns, Ipv6);
  PutAddress(Nic->DhcpServer, &Attempt->DhcpServer, Ipv6);
  Nic->VlanId = Info->VlanId;
  // A shorter address leaves the remaining bytes at the zeros of the buffer, and a longer one is
  // cut to six.
  MemCopy(Nic->Mac, Info->MacAddress, Info->MacSize < sizeof(Nic->Mac) ? Info->MacSize : sizeof(Nic->Mac));
  // Bus goes to the high byte, device to bits 3 to 7 and function to bits 0 to 2: bus 2, device 3,
  // function 1 gives 0x0219. The masks keep a large value from spilling into its neighbour.
  Nic->PciLocation =
      (UINT16)(((Info->Bus & 0xFF) << 8) | ((Info->Device & 0x1F) << 3) | (Info->Function & 0x7));
}

EFI_STATUS FillTarget(UINT8 *Table, UINT8 **Heap, CONST UINT8 *Floor, IbftTarget *Target, UINT8 Pair,
                      CONST IScsiAttemptRecord *Attempt) {
  const IScsiSessionConfigData &Session = Attempt->SessionConfigData;
  UINT8 Flags = IbftFlagValid | (Pair == 0 ? IbftFlagBootSelected : 0);
  PutHeader(&Target->Header, IbftIdTarget, sizeof(IbftTarget), Pair, Flags);
  PutAddress(Target->Address, &Session.TargetIpAddress, UsesIpv6(Attempt));
  Target->Port = Session.TargetTcpPort;
  MemCopy(Target->BootLun, Session.BootLun, sizeof(Target->BootLun));
  Target->ChapType = ChapType(Attempt);
  // The NIC and target of a pair share one index, so the target points back to the NIC filled just
  // before it.
  Target->NicIndex = Pair;
  PairStrings S = StringsOf(Attempt);
  // One row of length and offset for each string, in the order of StringsOf. Rows beyond S.Count
  // are not touched, so unused CHAP fields keep the zeros of the table buffer.
  UINT16 *Fields[5][2] = {{&Target->TargetNameLength, &Target->TargetNameOffset},
                          {&Target->ChapNameLength, &Target->ChapNameOffset},
                          {&Target->ChapSecretLength, &Target->ChapSecretOffset},
                          {&Target->ReverseChapNameLength, &Target->ReverseChapNameOffset},
                          {&Target->ReverseChapSecretLength, &Target->ReverseChapSecretOffset}};
  for (UINTN Index = 0; Index < S.Count; Index++) {
    EFI_STATUS Status =
        PlaceRecorded(Table, Heap, Floor, S.Data[Index], S.Length[Index], Fields[Index][0], Fields[Index][1]);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// An attempt goes into the table when its session may be described: enabled (for MPIO
// when multipath is on), not Kerberos, marked for the table, and its controller known.
bool GoesIntoTable(CONST IScsiAttemptRecord *Attempt) {
  UINT8 Mode = Attempt->SessionConfigData.Enabled;
  if (Mode == IScsiModeDisabled || Attempt->AuthenticationType == IScsiAuthKerberos || !Attempt->InIbft)
    return false;
  if (mPrivate->MultipathOn && Mode != IScsiModeEnabledForMpio) return false;
  // IScsiIbftCollectPairs looks the same index up again without a null test and depends on this
  // check having passed.
  return IScsiFindNicByIndex(Attempt->NicIndex) != nullptr;
}

}  // namespace

EFI_STATUS IScsiIbftPlaceString(UINT8 **Heap, CONST UINT8 *Floor, CONST CHAR8 *Data, UINTN Length) {
  if (Heap == nullptr || *Heap == nullptr || Floor == nullptr || (Data == nullptr && Length != 0))
    return EFI_INVALID_PARAMETER;
  // The room is compared before the pointer moves, so a refusal leaves *Heap unchanged. With
  // exactly Length + 1 bytes left the string still fits and ends up starting at Floor.
  if (*Heap < Floor || (UINTN)(*Heap - Floor) < Length + 1) return EFI_BUFFER_TOO_SMALL;
  *Heap -= Length + 1;
  MemCopy(*Heap, Data, Length);
  (*Heap)[Length] = 0;
  return EFI_SUCCESS;
}

VOID IScsiIbftV4Mapped(CONST EFI_IPv4_ADDRESS *Ipv4, EFI_IPv6_ADDRESS *Ipv6) {
  MemClear(Ipv6->Addr, 10);
  Ipv6->Addr[10] = 0xFF;
  Ipv6->Addr[11] = 0xFF;
  MemCopy(&Ipv6->Addr[12], Ipv4->Addr, sizeof(Ipv4->Addr));
}

UINTN IScsiIbftInitiatorNameLength() {
  UINTN Size = mPrivate->InitiatorNameSize;
  // A stored size of 0, or one larger than the array, is not usable as a bound, so the whole array
  // is searched for the NUL instead.
  UINTN Limit = Size != 0 && Size <= sizeof(mPrivate->InitiatorName) ? Size : sizeof(mPrivate->InitiatorName);
  return FieldLength(mPrivate->InitiatorName, Limit);
}

UINTN IScsiIbftCollectPairs(IbftPair (&Pairs)[kIbftMaxPairs]) {
  IScsiAttemptRecord *Boot = IScsiFindAttemptByIndex(mPrivate->BootAttemptIndex);
  // Without a usable boot attempt no pair is returned at all, even if others would qualify,
  // because pair 0 is the one flagged for boot.
  if (Boot == nullptr || !GoesIntoTable(Boot)) return 0;
  UINTN Count = 0;
  Pairs[Count++] = {Boot, IScsiFindNicByIndex(Boot->NicIndex)};
  for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList);
       !ListIsHead(&mPrivate->AttemptList, Link) && Count < kIbftMaxPairs;
       Link = ListNext(&mPrivate->AttemptList, Link)) {
    // The cast works because the list link sits at the start of the attempt record; moving that
    // member would break this walk.
    IScsiAttemptRecord *Attempt = reinterpret_cast<IScsiAttemptRecord *>(Link);
    // The boot attempt is on this list too and already holds slot 0, so it is skipped to avoid
    // describing it twice.
    if (Attempt == Boot || !GoesIntoTable(Attempt)) continue;
    Pairs[Count++] = {Attempt, IScsiFindNicByIndex(Attempt->NicIndex)};
  }
  return Count;
}

UINTN IScsiIbftPairsThatFit(CONST IbftPair *Pairs, UINTN Count, UINTN NameLength) {
  UINTN Strings = NameLength + 1;
  UINTN Fitting = 0;
  for (UINTN Pair = 0; Pair < Count; Pair++) {
    Strings += HeapBytes(StringsOf(Pairs[Pair].Attempt));
    // Structures grow up and strings grow down, so they fit while their sum is at most 2048. With
    // a 30-character initiator name and one pair with a 40-character target name and no CHAP, that
    // is 310 + 31 + 41 = 382. The end is recomputed for each count because the initiator can
    // shift.
    if (StructuresEnd(Pair + 1) + Strings > kIbftLength) break;
    Fitting = Pair + 1;
  }
  return Fitting;
}

EFI_STATUS IScsiIbftBuild(UINT8 *Table, CONST UINT8 *OemId, CONST UINT8 *OemTableId, CONST IbftPair *Pairs,
                          UINTN Count) {
  UINTN NameLength = IScsiIbftInitiatorNameLength();
  // A caller has to cut Count down with IScsiIbftPairsThatFit first; nothing is written to Table
  // before this test.
  if (IScsiIbftPairsThatFit(Pairs, Count, NameLength) != Count) return EFI_BUFFER_TOO_SMALL;

  auto *Header = reinterpret_cast<IbftTableHeader *>(Table);
  Header->Acpi.Signature = kIbftSignature;
  Header->Acpi.Length = (UINT32)kIbftLength;
  Header->Acpi.Revision = kIbftRevision;
  MemCopy(Header->Acpi.OemId, OemId, sizeof(Header->Acpi.OemId));
  MemCopy(&Header->Acpi.OemTableId, OemTableId, sizeof(Header->Acpi.OemTableId));

  auto *Control = reinterpret_cast<IbftControl *>(Table + kIbftControlOffset);
  PutHeader(&Control->Header, IbftIdControl, ControlLength(Count), 0, 0);
  Control->InitiatorOffset = (UINT16)InitiatorOffset(Count);
  auto *Initiator = reinterpret_cast<IbftInitiator *>(Table + InitiatorOffset(Count));
  PutHeader(&Initiator->Header, IbftIdInitiator, sizeof(IbftInitiator), 0,
            IbftFlagValid | IbftFlagBootSelected);

  // The heap starts one past the declared length, and the first string placed, the initiator name,
  // has its NUL in the last declared byte.
  UINT8 *Heap = Table + kIbftLength;
  CONST UINT8 *Floor = Table + StructuresEnd(Count);
  EFI_STATUS Status = PlaceRecorded(Table, &Heap, Floor, mPrivate->InitiatorName, NameLength,
                                    &Initiator->NameLength, &Initiator->NameOffset);
  for (UINTN Pair = 0; Pair < Count && !EFI_ERROR(Status); Pair++) {
    UINTN Nic = NicOffset(Count, Pair);
    UINTN Target = TargetOffset(Count, Pair);
    FillNic(reinterpret_cast<IbftNic *>(Table + Nic), (UINT8)Pair, Pairs[Pair].Attempt, Pairs[Pair].Nic);
    Status = FillTarget(Table, &Heap, Floor, reinterpret_cast<IbftTarget *>(Table + Target), (UINT8)Pair,
                        Pairs[Pair].Attempt);
    // From the third pair on these slots lie beyond the two that IbftControl declares, so the
    // address is computed: 58 for pair 0, 62 for pair 1, 66 for pair 2.
    UINT8 *Offsets = Table + kIbftControlOffset + offsetof(IbftControl, Pair) + 4 * Pair;
    StoreU16Unaligned(reinterpret_cast<UINT16 *>(Offsets), (UINT16)Nic);
    StoreU16Unaligned(reinterpret_cast<UINT16 *>(Offsets + 2), (UINT16)Target);
  }
  // The fit was checked above: a string that does not fit here is a fault of this file.
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;

  UINT8 Sum = 0;
  // The checksum byte is still zero here, so the sum covers the rest of the declared length,
  // strings included. A sum of 0x3A gives 0xC6, which brings the total to 0 modulo 256. Any later
  // change to the table needs the checksum redone.
  for (UINTN Index = 0; Index < kIbftLength; Index++) Sum = (UINT8)(Sum + Table[Index]);
  Header->Acpi.Checksum = (UINT8)(0 - Sum);
  return EFI_SUCCESS;
}

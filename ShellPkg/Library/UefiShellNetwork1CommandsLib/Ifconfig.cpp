// "ifconfig": lists, renews or sets the IPv4 configuration of the network devices through
// the IPv4 driver's configuration interface, one instance per device.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Ip4.h>
#include <Protocol/Ip4Config2.h>

#include "Network1Commands.h"

namespace {

// Turns one command line into one of three operations on IPv4 devices. RunCommandIfconfig picks
// the operation, fills an IfconfigRequest and has IfconfigCollect build a linked list of device
// records, on which IfconfigList, IfconfigRenew or IfconfigSet then works. IfconfigSet walks the
// words of -s: each keyword is first checked against two file-level masks, which it clears at its
// start, and SetStatic and SetDns take their operands through the same word cursor. The request
// owns the name, the words and the records, and its destructor frees them on each return path.
CONST CHAR16 kName[] = u"ifconfig";

// -s takes the rest of the line, so device name, keywords and addresses arrive as one string for
// SplitWords to cut. -c is listed so that it parses and can be answered with its own message.
CONST ShellOptionSpec kOptions[] = {{u"-b", OptionFlag},       {u"-l", OptionValue},
                                    {u"-r", OptionValue},      {u"-c", OptionValue},
                                    {u"-s", OptionRestOfLine}, {nullptr, OptionTableEnd}};

enum : UINT32 { IfconfigOpList = 1, IfconfigOpSet = 2, IfconfigOpRenew = 3 };
enum : UINT32 { KeywordOk = 0, KeywordDuplicate = 1, KeywordConflict = 2, KeywordUnknown = 3 };

// A word is a duplicate when its Flag was seen before, and a conflict when its ConflictMask shares
// a bit with the masks of the words accepted earlier.
struct IfconfigKeyword {
  CONST CHAR16 *Name;
  UINT32 Flag;
  UINT32 ConflictMask;
};

// static and dhcp share conflict bit 1, so whichever comes second is refused; dns has bit 4 to
// itself and goes with either. After static both masks are 1: dhcp passes the flag test (1 & 2 is
// 0) but fails the conflict test (1 & 1). The null name ends the walk.
CONST IfconfigKeyword mIfconfigSetKeywords[] = {
    {u"static", 1, 1}, {u"dhcp", 2, 1}, {u"dns", 8, 4}, {nullptr, 0, 0}};

// Both masks outlive the command, so they must be cleared before the first check of a run, or a
// second run would report duplicates of the first one's words.
UINT32 mIfconfigSeenFlags = 0;
UINT32 mIfconfigSeenConflicts = 0;

// IfCfg is borrowed from the device handle; the record and its IfInfo belong to the request's
// list.
struct IfconfigInterface {
  EFI_HANDLE NicHandle;
  IfconfigInterface *Next;
  EFI_IP4_CONFIG2_PROTOCOL *IfCfg;
  EFI_IP4_CONFIG2_INTERFACE_INFO *IfInfo;  // owned
  EFI_IP4_CONFIG2_POLICY Policy;
  UINT32 DnsCnt;
  EFI_IPv4_ADDRESS Dns[1];  // DnsCnt of them: the record is allocated with room for all
};

// The words of "-s": one copy of its value, cut in place at every blank.
struct IfconfigWords {
  zorn::PoolString Copy;
  // Pointers into Copy, valid as long as Copy is.
  CHAR16 **Words = nullptr;
  UINTN Count = 0;
  ~IfconfigWords() {
    if (Words != nullptr) PoolFree(Words);
  }
};

struct IfconfigRequest {
  UINT32 OpCode = 0;
  zorn::PoolString IfName;
  IfconfigWords VarArg;  // the words after the device name
  // Owned, in the order of the handle buffer; empty when no device matched.
  IfconfigInterface *IfList = nullptr;
  ~IfconfigRequest() {
    while (IfList != nullptr) {
      IfconfigInterface *Next = IfList->Next;
      if (IfList->IfInfo != nullptr) PoolFree(IfList->IfInfo);
      PoolFree(IfList);
      IfList = Next;
    }
  }
};

VOID Message(EFI_STRING_ID Id) {
  PrintHiiMessage(-1, -1, nullptr, Id, mNetwork1HiiHandle);
}
VOID Message(EFI_STRING_ID Id, CONST CHAR16 *Text) {
  PrintHiiMessage(-1, -1, nullptr, Id, mNetwork1HiiHandle, Text);
}

// Records the bits of an accepted word; a refused one leaves both masks as they were. The
// duplicate test has to come first: a second static also meets its own conflict bit and would
// otherwise be reported as a conflict.
UINT32 IfconfigCheckKeyword(CONST IfconfigKeyword *Table, CONST CHAR16 *Word) {
  for (CONST IfconfigKeyword *Row = Table; Row->Name != nullptr; Row++) {
    if (WideCompare(Row->Name, Word) != 0) continue;
    if ((mIfconfigSeenFlags & Row->Flag) != 0) return KeywordDuplicate;
    if ((mIfconfigSeenConflicts & Row->ConflictMask) != 0) return KeywordConflict;
    mIfconfigSeenFlags |= Row->Flag;
    mIfconfigSeenConflicts |= Row->ConflictMask;
    return KeywordOk;
  }
  return KeywordUnknown;
}

// Context is the IsAddressOk flag in IfconfigSet's frame, so the event must not outlive that call;
// SetEvents closes it on return.
VOID EFIAPI IfconfigAddressNotify(EFI_EVENT, VOID *Context) {
  *static_cast<BOOLEAN *>(Context) = TRUE;
}

// Splits Text at every blank (two blanks give an empty word between them).
BOOLEAN SplitWords(CONST CHAR16 *Text, IfconfigWords *Out) {
  UINTN Length = StrLen(Text);
  Out->Copy.reset(static_cast<CHAR16 *>(PoolAllocateCopy((Length + 1) * sizeof(CHAR16), Text)));
  if (!Out->Copy) return FALSE;
  // One word more than there are blanks: "eth0 dhcp" has one blank, so Count is 2 and Words[1]
  // points at offset 5. An empty text gives one empty word.
  UINTN Count = 1;
  for (UINTN I = 0; I < Length; I++)
    if (Text[I] == u' ') Count++;
  Out->Words = static_cast<CHAR16 **>(PoolAllocZeroed(Count * sizeof(CHAR16 *)));
  if (Out->Words == nullptr) return FALSE;
  CHAR16 *At = Out->Copy.get();
  Out->Words[0] = At;
  Out->Count = 1;
  for (UINTN I = 0; I < Length; I++) {
    if (At[I] == u' ') {
      At[I] = 0;
      // The blank has become the terminator of the word before it. After a blank at the very end
      // this points at the copy's own terminator, which is an empty word and still inside the
      // buffer.
      Out->Words[Out->Count++] = At + I + 1;
    }
  }
  return TRUE;
}

// Appends the configuration of every device with the IPv4 service (or the one named).
SHELL_STATUS IfconfigCollect(IfconfigRequest *Request) {
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiIp4ServiceBindingProtocolGuid, nullptr,
                                              &HandleCount, &Handles);
  // Having no IPv4 service is no failure at this point: the list stays empty and the operation
  // that follows reports it.
  if (Status == EFI_NOT_FOUND) return SHELL_SUCCESS;
  if (EFI_ERROR(Status)) return SHELL_NOT_FOUND;
  zorn::PoolPtr<EFI_HANDLE> OwnedHandles(Handles);
  // Points at the link to fill next, so records are appended in handle order without walking the
  // list.
  IfconfigInterface **Tail = &Request->IfList;
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
    if (gBS->HandleProtocol(Handles[Index], &gEfiIp4Config2ProtocolGuid, (VOID **)&Config) != EFI_SUCCESS)
      return SHELL_NOT_FOUND;
    UINTN Size = 0;
    // Asks for the size first, with no buffer. The answer may exceed the structure, as the route
    // table lies behind it, but a smaller one is refused before its fields are read.
    if (Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr) != EFI_BUFFER_TOO_SMALL ||
        Size < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO))
      return SHELL_NOT_FOUND;
    zorn::PoolPtr<EFI_IP4_CONFIG2_INTERFACE_INFO> Info(
        static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(PoolAllocZeroed(Size)));
    if (!Info || Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, Info.get()) != EFI_SUCCESS)
      return SHELL_NOT_FOUND;
    // A device with another name is skipped; its information is freed at the end of the round, as
    // it has not been handed over yet.
    if (Request->IfName && WideCompare(Info->Name, Request->IfName.get()) != 0) continue;

    UINTN DnsSize = 0;
    Status = Config->GetData(Config, Ip4Config2DataTypeDnsServer, &DnsSize, nullptr);
    if (Status == EFI_NOT_FOUND)
      DnsSize = 0;
    else if (Status != EFI_BUFFER_TOO_SMALL && Status != EFI_SUCCESS)
      return SHELL_NOT_FOUND;
    // 8 bytes mean two servers. The record then has room for three, since the structure already
    // holds one.
    UINTN DnsCount = DnsSize / sizeof(EFI_IPv4_ADDRESS);
    auto *Interface = static_cast<IfconfigInterface *>(
        PoolAllocZeroed(sizeof(IfconfigInterface) + DnsCount * sizeof(EFI_IPv4_ADDRESS)));
    if (Interface == nullptr) return SHELL_NOT_FOUND;
    *Tail = Interface;
    // The record joins the list before its servers and policy are read: if one of those reads
    // fails, the request's destructor still finds and frees it.
    Tail = &Interface->Next;
    Interface->NicHandle = Handles[Index];
    Interface->IfCfg = Config;
    Interface->IfInfo = Info.release();
    Interface->DnsCnt = (UINT32)DnsCount;
    if (DnsCount != 0) {
      UINTN Read = DnsCount * sizeof(EFI_IPv4_ADDRESS);
      if (Config->GetData(Config, Ip4Config2DataTypeDnsServer, &Read, Interface->Dns) != EFI_SUCCESS)
        return SHELL_NOT_FOUND;
    }
    UINTN PolicySize = sizeof(Interface->Policy);
    if (Config->GetData(Config, Ip4Config2DataTypePolicy, &PolicySize, &Interface->Policy) != EFI_SUCCESS)
      return SHELL_NOT_FOUND;
    // A name stands for one device, so the first match ends the search.
    if (Request->IfName) break;
  }
  return SHELL_SUCCESS;
}

VOID PrintAddress(EFI_STRING_ID Id, CONST EFI_IPv4_ADDRESS &A) {
  PrintHiiMessage(-1, -1, nullptr, Id, mNetwork1HiiHandle, (UINTN)A.Addr[0], (UINTN)A.Addr[1],
                  (UINTN)A.Addr[2], (UINTN)A.Addr[3]);
}

VOID PrintRouteField(CONST CHAR16 *Label, CONST EFI_IPv4_ADDRESS &A) {
  PrintHiiMessage(-1, -1, nullptr, STR_IFCONFIG_SHOW_IP_ADDR, mNetwork1HiiHandle, Label, (UINTN)A.Addr[0],
                  (UINTN)A.Addr[1], (UINTN)A.Addr[2], (UINTN)A.Addr[3]);
}

BOOLEAN IsZero(CONST EFI_IPv4_ADDRESS &A) {
  return A.Addr[0] == 0 && A.Addr[1] == 0 && A.Addr[2] == 0 && A.Addr[3] == 0;
}

SHELL_STATUS IfconfigList(IfconfigRequest *Request) {
  // Reached when no device has the service or none bears the given name. The command still
  // succeeds here, while IfconfigSet returns an error for the same case.
  if (Request->IfList == nullptr) {
    Message(STR_IFCONFIG_INVALID_INTERFACE);
    return SHELL_SUCCESS;
  }
  for (IfconfigInterface *If = Request->IfList; If != nullptr; If = If->Next) {
    EFI_IP4_CONFIG2_INTERFACE_INFO *Info = If->IfInfo;
    Message(STR_IFCONFIG_INFO_BREAK);
    Message(STR_IFCONFIG_INFO_IF_NAME, Info->Name);
    EFI_STATUS Media = EFI_SUCCESS;
    CONST CHAR16 *MediaText = u"Media present";
    // The return value says whether the state could be read at all, Media what it is. The return
    // value is tested first because Media starts as EFI_SUCCESS, which would read as present.
    if (EFI_ERROR(NetMediaPresentQuery(If->NicHandle, 0, &Media))) {
      MediaText = u"Media state unknown";
    } else if (Media != EFI_SUCCESS) {
      MediaText = u"Media disconnected";
    }
    Message(STR_IFCONFIG_INFO_MEDIA_STATE, MediaText);
    Message(If->Policy == Ip4Config2PolicyDhcp ? STR_IFCONFIG_INFO_POLICY_DHCP
                                               : STR_IFCONFIG_INFO_POLICY_MAN);

    Message(STR_IFCONFIG_INFO_MAC_ADDR_HEAD);
    // The address field holds 32 bytes, so a larger size is cut to that.
    UINT32 HwSize = Info->HwAddressSize <= 32 ? Info->HwAddressSize : 32;
    for (UINT32 Byte = 0; Byte < HwSize; Byte++) {
      PrintHiiMessage(-1, -1, nullptr, STR_IFCONFIG_INFO_MAC_ADDR_BODY, mNetwork1HiiHandle,
                      (UINTN)Info->HwAddress.Addr[Byte]);
      if (Byte + 1 < HwSize) Message(STR_IFCONFIG_INFO_COLON);
    }
    Message(STR_IFCONFIG_INFO_NEWLINE);

    Message(STR_IFCONFIG_INFO_IP_ADDR_HEAD);
    PrintAddress(STR_IFCONFIG_INFO_IP_ADDR_BODY, Info->StationAddress);
    Message(STR_IFCONFIG_INFO_SUBNET_MASK_HEAD);
    PrintAddress(STR_IFCONFIG_INFO_IP_ADDR_BODY, Info->SubnetMask);

    // The route table lives inside the information buffer; it is read only as far as
    // the driver said it reaches.
    EFI_IPv4_ADDRESS Gateway = {};
    for (UINT32 Route = 0; Route < Info->RouteTableSize && Info->RouteTable != nullptr; Route++) {
      CONST EFI_IP4_ROUTE_TABLE &R = Info->RouteTable[Route];
      // A route with zero subnet and zero mask is the default route. With several of them the last
      // one is shown, with none 0.0.0.0.
      if (IsZero(R.SubnetAddress) && IsZero(R.SubnetMask)) Gateway = R.GatewayAddress;
    }
    Message(STR_IFCONFIG_INFO_GATEWAY_HEAD);
    PrintAddress(STR_IFCONFIG_INFO_IP_ADDR_BODY, Gateway);

    PrintHiiMessage(-1, -1, nullptr, STR_IFCONFIG_ROUTES_SIZE, mNetwork1HiiHandle,
                    (UINTN)Info->RouteTableSize);
    for (UINT32 Route = 0; Route < Info->RouteTableSize && Info->RouteTable != nullptr; Route++) {
      CONST EFI_IP4_ROUTE_TABLE &R = Info->RouteTable[Route];
      PrintHiiMessage(-1, -1, nullptr, STR_IFCONFIG_ROUTES_ENTRY_INDEX, mNetwork1HiiHandle, (UINTN)Route);
      PrintRouteField(u"Subnet ", R.SubnetAddress);
      PrintRouteField(u"Netmask", R.SubnetMask);
      PrintRouteField(u"Gateway", R.GatewayAddress);
    }

    Message(STR_IFCONFIG_INFO_DNS_ADDR_HEAD);
    for (UINT32 Dns = 0; Dns < If->DnsCnt; Dns++) {
      PrintAddress(STR_IFCONFIG_INFO_DNS_ADDR_BODY, If->Dns[Dns]);
      Message(STR_IFCONFIG_INFO_NEWLINE);
    }
  }
  Message(STR_IFCONFIG_INFO_BREAK);
  return SHELL_SUCCESS;
}

EFI_STATUS PolicySet(IfconfigInterface *If, EFI_IP4_CONFIG2_POLICY Policy) {
  return If->IfCfg->SetData(If->IfCfg, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
}

SHELL_STATUS IfconfigRenew(IfconfigRequest *Request) {
  if (Request->IfList == nullptr) {
    Message(STR_IFCONFIG_INVALID_INTERFACE);
    return SHELL_SUCCESS;
  }
  for (IfconfigInterface *If = Request->IfList; If != nullptr; If = If->Next) {
    EFI_STATUS Status = EFI_SUCCESS;
    // Named: static first, so setting DHCP again starts a new exchange.
    if (Request->IfName) Status = PolicySet(If, Ip4Config2PolicyStatic);
    if (!EFI_ERROR(Status)) Status = PolicySet(If, Ip4Config2PolicyDhcp);
    if (EFI_ERROR(Status)) {
      Message(STR_GEN_ERR_AD, kName);
      // The first refusal ends the run; devices earlier in the list have already been switched.
      return SHELL_ACCESS_DENIED;
    }
  }
  return SHELL_SUCCESS;
}

UINT32 HostOrder(CONST EFI_IPv4_ADDRESS &A) {
  return (UINT32)A.Addr[0] << 24 | (UINT32)A.Addr[1] << 16 | (UINT32)A.Addr[2] << 8 | A.Addr[3];
}

// The gateway must be a usable host of the subnet for every prefix up to /30; other
// contiguous masks and non-contiguous ones accept any gateway but 0 and all ones.
BOOLEAN GatewayFits(CONST EFI_IPv4_ADDRESS &MaskAddress, CONST EFI_IPv4_ADDRESS &GatewayAddress) {
  UINT32 Mask = HostOrder(MaskAddress), Gateway = HostOrder(GatewayAddress);
  if (Mask == 0 || Mask == 0xFFFFFFFFu) return TRUE;
  if (Gateway == 0 || Gateway == 0xFFFFFFFFu) return FALSE;
  for (UINT32 Prefix = 1; Prefix <= 30; Prefix++) {
    // Prefix 24 gives 0xFFFFFF00. Starting at 1 keeps the shift at 31 or less; a shift by 32 would
    // be undefined for this type.
    UINT32 Contiguous = 0xFFFFFFFFu << (32 - Prefix);
    if (Mask != Contiguous) continue;
    UINT32 Host = Gateway & ~Mask;
    return Host != 0 && Host != ~Mask;
  }
  return TRUE;
}

struct SetEvents {
  EFI_EVENT Timer = nullptr;
  EFI_EVENT Notify = nullptr;
  ~SetEvents() {
    if (Timer != nullptr) gBS->CloseEvent(Timer);
    if (Notify != nullptr) gBS->CloseEvent(Notify);
  }
};

// Takes three words from *At on, in the order address, mask, gateway, and leaves the cursor behind
// them. The driver is not touched until the three have parsed and the gateway fits. A failure
// after that leaves the settings already made in place.
SHELL_STATUS SetStatic(IfconfigInterface *If, CHAR16 **Words, UINTN Count, UINTN *At, SetEvents &Events,
                       BOOLEAN *IsAddressOk) {
  EFI_IPv4_ADDRESS Address[3];
  for (UINTN Part = 0; Part < 3; Part++) {
    if (*At >= Count) {
      Message(STR_IFCONFIG_LACK_COMMAND);
      return SHELL_INVALID_PARAMETER;
    }
    CHAR16 *Word = Words[(*At)++];
    if (EFI_ERROR(TextToIpv4Address(Word, &Address[Part]))) {
      Message(STR_IFCONFIG_INVALID_IPADDRESS, Word);
      return SHELL_INVALID_PARAMETER;
    }
  }
  if (!GatewayFits(Address[1], Address[2])) {
    // The cursor has moved past the gateway, so the word to show is the one before it.
    Message(STR_IFCONFIG_INVALID_GATEWAY, Words[*At - 1]);
    return SHELL_INVALID_PARAMETER;
  }
  // The interface takes a manual address under the static policy, so the policy has to be switched
  // first.
  if (EFI_ERROR(PolicySet(If, Ip4Config2PolicyStatic))) {
    Message(STR_GEN_ERR_AD, kName);
    return SHELL_ACCESS_DENIED;
  }
  *IsAddressOk = FALSE;
  // Registered before the address is set, and after the flag is cleared, so that an early
  // confirmation is not lost.
  EFI_STATUS Status =
      If->IfCfg->RegisterDataNotify(If->IfCfg, Ip4Config2DataTypeManualAddress, Events.Notify);
  if (!EFI_ERROR(Status)) {
    EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {Address[0], Address[1]};
    Status = If->IfCfg->SetData(If->IfCfg, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
    if (Status == EFI_NOT_READY) {
      // The driver confirms the address later (after its conflict check): wait up to
      // five seconds for the notification.
      gBS->SetTimer(Events.Timer, TimerRelative, 50000000);
      // Each round stalls a millisecond: the wait lets time pass rather than only spin.
      while (!*IsAddressOk) {
        // On time-out Status is still EFI_NOT_READY, an error code, so the gateway is not set and
        // the failure is reported.
        if (gBS->CheckEvent(Events.Timer) == EFI_SUCCESS) break;
        gBS->Stall(1000);
      }
      if (*IsAddressOk) Status = EFI_SUCCESS;
    }
    // The driver must let go of the event before SetEvents closes it.
    If->IfCfg->UnregisterDataNotify(If->IfCfg, Ip4Config2DataTypeManualAddress, Events.Notify);
  }
  if (!EFI_ERROR(Status))
    Status = If->IfCfg->SetData(If->IfCfg, Ip4Config2DataTypeGateway, sizeof(Address[2]), &Address[2]);
  if (EFI_ERROR(Status)) {
    Message(STR_IFCONFIG_SET_ADDR_FAILED);
    return SHELL_ACCESS_DENIED;
  }
  return SHELL_SUCCESS;
}

SHELL_STATUS SetDns(IfconfigInterface *If, CHAR16 **Words, UINTN Count, UINTN *At) {
  UINTN DnsCount = Count - *At;
  // The spare element keeps the request above zero bytes when no word follows dns.
  zorn::PoolPtr<EFI_IPv4_ADDRESS> Servers(
      static_cast<EFI_IPv4_ADDRESS *>(PoolAllocZeroed((DnsCount + 1) * sizeof(EFI_IPv4_ADDRESS))));
  if (!Servers) {
    Message(STR_GEN_OUT_MEM, kName);
    return SHELL_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < DnsCount; Index++) {
    CHAR16 *Word = Words[(*At)++];
    if (EFI_ERROR(TextToIpv4Address(Word, &Servers.get()[Index]))) {
      Message(STR_IFCONFIG_INVALID_IPADDRESS, Word);
      return SHELL_INVALID_PARAMETER;
    }
  }
  if (EFI_ERROR(If->IfCfg->SetData(If->IfCfg, Ip4Config2DataTypeDnsServer,
                                   DnsCount * sizeof(EFI_IPv4_ADDRESS), Servers.get()))) {
    Message(STR_GEN_ERR_AD, kName);
    return SHELL_ACCESS_DENIED;
  }
  return SHELL_SUCCESS;
}

SHELL_STATUS IfconfigSet(IfconfigRequest *Request) {
  if (Request->IfList == nullptr) {
    Message(STR_IFCONFIG_INVALID_INTERFACE);
    return SHELL_INVALID_PARAMETER;
  }
  // The list holds a single record here: -s requires a name, and IfconfigCollect stops at the
  // first match.
  IfconfigInterface *If = Request->IfList;
  mIfconfigSeenFlags = 0;
  mIfconfigSeenConflicts = 0;
  SetEvents Events;
  BOOLEAN IsAddressOk = FALSE;
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Events.Timer)) ||
      EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, IfconfigAddressNotify, &IsAddressOk,
                                 &Events.Notify))) {
    Message(STR_GEN_ERR_AD, kName);
    return SHELL_ACCESS_DENIED;
  }
  // Words after the device name.
  CHAR16 **Words = Request->VarArg.Words + 1;
  // At least 1, because RunCommandIfconfig refuses fewer than two words.
  UINTN Count = Request->VarArg.Count - 1;
  for (UINTN At = 0; At < Count;) {
    CHAR16 *Word = Words[At++];
    switch (IfconfigCheckKeyword(mIfconfigSetKeywords, Word)) {
      case KeywordDuplicate:
        Message(STR_IFCONFIG_DUPLICATE_COMMAND, Word);
        continue;
      case KeywordConflict:
        Message(STR_IFCONFIG_CONFLICT_COMMAND, Word);
        continue;
      case KeywordUnknown:
        // Compared without regard to case. The word ends the command with success, and what
        // earlier words have set stays set.
        if (mCollation->StriColl(mCollation, Word, const_cast<CHAR16 *>(u"PERMANENT")) == 0) {
          Message(STR_IFCONFIG_UNSUPPORTED_OPTION, u"PERMANENT");
          return SHELL_SUCCESS;
        }
        Message(STR_IFCONFIG_UNKNOWN_COMMAND, Word);
        continue;
      default:
        break;
    }
    SHELL_STATUS Status = SHELL_SUCCESS;
    if (WideCompare(Word, u"dhcp") == 0) {
      if (EFI_ERROR(PolicySet(If, Ip4Config2PolicyDhcp))) {
        Message(STR_GEN_ERR_AD, kName);
        return SHELL_ACCESS_DENIED;
      }
    } else if (WideCompare(Word, u"static") == 0) {
      Status = SetStatic(If, Words, Count, &At, Events, &IsAddressOk);
    } else {
      Status = SetDns(If, Words, Count, &At);
    }
    if (Status != SHELL_SUCCESS) return Status;
  }
  return SHELL_SUCCESS;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandIfconfig(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  SHELL_STATUS Status = network1::ParseArguments(kName, kOptions, &Arguments);
  if (Status != SHELL_SUCCESS) return Status;
  zorn::ScopeExit ReleaseArguments([&] { ReleaseArgumentList(Arguments); });

  if (OptionIsPresent(Arguments, u"-c")) {
    Message(STR_IFCONFIG_UNSUPPORTED_OPTION, u"-c");
    return SHELL_INVALID_PARAMETER;
  }
  // Counted rather than tested in turn, so that no operation and more than one each get their own
  // message.
  UINTN Ops = (OptionIsPresent(Arguments, u"-r") ? 1 : 0) + (OptionIsPresent(Arguments, u"-s") ? 1 : 0) +
              (OptionIsPresent(Arguments, u"-l") ? 1 : 0);
  if (Ops == 0) {
    Message(STR_IFCONFIG_LACK_OPTION);
    return SHELL_INVALID_PARAMETER;
  }
  if (Ops > 1) {
    Message(STR_GEN_PARAMS_CONFLICT, kName);
    return SHELL_INVALID_PARAMETER;
  }

  IfconfigRequest Request;
  auto CopyName = [&](CONST CHAR16 *Option) -> BOOLEAN {
    CONST CHAR16 *Value = OptionValueText(Arguments, Option);
    // An option without a value leaves IfName empty, which IfconfigCollect takes as no filter.
    // FALSE means that the copy could not be allocated.
    if (Value == nullptr) return TRUE;
    Request.IfName.reset(static_cast<CHAR16 *>(PoolAllocateCopy(StrSize(Value), Value)));
    return Request.IfName ? TRUE : FALSE;
  };
  BOOLEAN Copied = TRUE;
  if (OptionIsPresent(Arguments, u"-l")) {
    Request.OpCode = IfconfigOpList;
    Copied = CopyName(u"-l");
  } else if (OptionIsPresent(Arguments, u"-r")) {
    Request.OpCode = IfconfigOpRenew;
    Copied = CopyName(u"-r");
  } else {
    CONST CHAR16 *Value = OptionValueText(Arguments, u"-s");
    // An empty value names no device: nothing can be set.
    if (Value == nullptr || Value[0] == 0) {
      Message(STR_IFCONFIG_LACK_INTERFACE);
      return SHELL_INVALID_PARAMETER;
    }
    Request.OpCode = IfconfigOpSet;
    Copied = SplitWords(Value, &Request.VarArg);
    if (Copied) {
      // A name alone is one word; "eth0 dhcp" is two, the least that can set something.
      if (Request.VarArg.Count < 2) {
        Message(STR_IFCONFIG_LACK_COMMAND);
        return SHELL_INVALID_PARAMETER;
      }
      CONST CHAR16 *Name = Request.VarArg.Words[0];
      // IfName frees what it holds, while Words[0] lies inside the request's word buffer, so the
      // name needs a copy of its own.
      Request.IfName.reset(static_cast<CHAR16 *>(PoolAllocateCopy(StrSize(Name), Name)));
      Copied = Request.IfName ? TRUE : FALSE;
    }
  }
  if (!Copied) {
    Message(STR_GEN_OUT_MEM, kName);
    return SHELL_OUT_OF_RESOURCES;
  }

  Status = IfconfigCollect(&Request);
  if (Status != SHELL_SUCCESS) return Status;
  switch (Request.OpCode) {
    case IfconfigOpList:
      return IfconfigList(&Request);
    case IfconfigOpRenew:
      return IfconfigRenew(&Request);
    default:
      return IfconfigSet(&Request);
  }
}

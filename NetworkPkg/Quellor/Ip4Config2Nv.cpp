// The IPv4 configuration form: published on a handle of its own under the controller,
// it shows the live configuration and applies what the user saves through the
// driver's own configuration protocol, which stores it.
#include "Ip4Config2Nv.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Protocol/ManagedNetwork.h>

#include "Ip4Common.h"
#include "Ip4Config2Forms.h"
#include "Ip4Config2Strings.h"

namespace {

// Used to match incoming requests, to read the browser's copy and to build config headers, so it
// has to equal the variable store name in the form package or none of the three finds the block.
CONST CHAR16 kVarStoreName[] = u"IP4_CONFIG2_IFR_NVDATA";
// ConfigToBlock needs a header; the browser's copy comes without one.
CONST CHAR16 kPlaceholderHeader[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";
constexpr UINTN kFormTextChars = 64;
constexpr UINT64 kApplyWait = 50000000;  // 5 s in 100 ns units

// The browser hands these IDs back to FormAction, so they have to equal the question IDs in the
// form package. An ID that FormAction does not list is accepted without a check.
constexpr EFI_QUESTION_ID kQuestionAddress = 0x102;
constexpr EFI_QUESTION_ID kQuestionMask = 0x103;
constexpr EFI_QUESTION_ID kQuestionGateway = 0x104;
constexpr EFI_QUESTION_ID kQuestionDns = 0x105;
constexpr EFI_QUESTION_ID kQuestionSave = 0x106;

CONST CHAR16 kInvalidAddress[] = u"Invalid IP address!";
CONST CHAR16 kInvalidMask[] = u"Invalid Subnet Mask!";
CONST CHAR16 kInvalidGateway[] = u"Invalid Gateway!";
CONST CHAR16 kInvalidDns[] = u"Invalid Dns Server!";

#pragma pack(push, 1)
// Packed because firmware walks a device path as one run of bytes, each node starting where the
// previous one's length ends. The size is 4 + 16 + 4 = 24, of which the vendor node covers the
// first 20.
struct FormVendorPath {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(FormVendorPath) == 24);

// The vendor node of the form's device path.
CONST EFI_GUID kFormNodeGuid = {0x9FB1A1F3, 0x3B71, 0x4324, {0xB3, 0x9A, 0x74, 0x5C, 0xBB, 0x01, 0x5F, 0xFF}};

// The trailing nullptr ends the variable list of text lines. The key that closes the box is read
// and dropped.
VOID DefaultPopup(CONST CHAR16 *Text) {
  EFI_INPUT_KEY Key;
  PopupMessageBox(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, &Key, Text, nullptr);
}

// Walks outward twice, from the protocol to the Ip4FormInfo around it and from there to the
// context. This works only while both are embedded by value; turning either into a pointer breaks
// the arithmetic. The signatures catch a wrong pointer only in builds where ASSERT is active.
Ip4Config2Context *ContextFromAccess(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  auto *Info = BASE_CR(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This), Ip4FormInfo, ConfigAccess);
  ASSERT(Info->Signature == IP4_FORM_INFO_SIGNATURE);
  auto *Context = BASE_CR(Info, Ip4Config2Context, FormInfo);
  ASSERT(Context->Signature == IP4_CONFIG2_SIGNATURE);
  return Context;
}

BOOLEAN NamesOurStore(CONST CHAR16 *Text) {
  EFI_GUID Guid = Ip4Config2FormSetGuid;
  return ConfigHeaderMatches(Text, &Guid, kVarStoreName);
}

VOID AddressText(CHAR16 *Field, UINTN Chars, IP4_ADDR Address) {
  WideFormat(Field, Chars * sizeof(CHAR16), u"%d.%d.%d.%d", (UINTN)(Address >> 24),
             (UINTN)((Address >> 16) & 255), (UINTN)((Address >> 8) & 255), (UINTN)(Address & 255));
}

// The settings block from the live configuration.
VOID BlockFill(Ip4Config2Context *Context, Ip4Config2IfrNvData *Data) {
  // The zeroed block supplies the terminators for the text fields and the "not configured" and
  // "not DHCP" defaults, so each early return below leaves a block that can still be read.
  MemClear(Data, sizeof(*Data));
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_CONFIG2(Context);
  if (Service->PrimaryInterface == nullptr || !Service->PrimaryInterface->Configured) return;
  Data->Configured = 1;
  EFI_IP4_CONFIG2_PROTOCOL *Config = &Context->Protocol;
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  UINTN Size = sizeof(Policy);
  Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, &Policy);
  // Under DHCP only the two flags are filled in and the address texts stay empty.
  if (Policy == Ip4Config2PolicyDhcp) {
    Data->DhcpEnabled = 1;
    return;
  }
  // The interface information varies in length, so an empty first call asks for its size and a
  // second one fetches it. Any answer other than EFI_BUFFER_TOO_SMALL to the first call ends the
  // fill.
  Size = 0;
  if (Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return;
  zorn::PoolPtr<UINT8[]> InfoBytes(static_cast<UINT8 *>(PoolAlloc(Size)));
  if (!InfoBytes ||
      Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, InfoBytes.get()) != EFI_SUCCESS)
    return;
  auto *Info = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(InfoBytes.get());
  EFI_IPv4_ADDRESS Gateway{};
  Size = sizeof(Gateway);
  if (Config->GetData(Config, Ip4Config2DataTypeGateway, &Size, &Gateway) != EFI_SUCCESS) return;
  // Same two-step query as above, except that having no DNS servers is a normal answer: Size goes
  // back to 0, the loop at the end runs zero times and the null Dns is not touched.
  Size = 0;
  zorn::PoolPtr<EFI_IPv4_ADDRESS[]> Dns;
  EFI_STATUS Status = Config->GetData(Config, Ip4Config2DataTypeDnsServer, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Dns.reset(static_cast<EFI_IPv4_ADDRESS *>(PoolAlloc(Size)));
    if (!Dns || Config->GetData(Config, Ip4Config2DataTypeDnsServer, &Size, Dns.get()) != EFI_SUCCESS) return;
  } else if (Status == EFI_NOT_FOUND) {
    Size = 0;
  } else {
    return;
  }
  // The texts are written only after all the queries have succeeded, so the form gets a complete
  // set of static values or none of them.
  AddressText(Data->LocalAddress, IP4_FORM_ADDRESS_CHARS, Ip4FromBytes(Info->StationAddress));
  AddressText(Data->LocalMask, IP4_FORM_ADDRESS_CHARS, Ip4FromBytes(Info->SubnetMask));
  AddressText(Data->LocalGateway, IP4_FORM_ADDRESS_CHARS, Ip4FromBytes(Gateway));
  // As many servers as fit, each "a.b.c.d" followed by a space but the last.
  UINTN Used = 0;
  for (UINTN Index = 0; Index < Size / sizeof(EFI_IPv4_ADDRESS); Index++) {
    CHAR16 One[IP4_FORM_ADDRESS_CHARS];
    AddressText(One, IP4_FORM_ADDRESS_CHARS, Ip4FromBytes(Dns[Index]));
    UINTN Length = StrLen(One);
    UINTN Need = Length + (Used != 0 ? 1 : 0);
    if (Used + Need >= IP4_FORM_DNS_CHARS) break;
    if (Used != 0) Data->DnsServers[Used++] = u' ';
    MemCopy(&Data->DnsServers[Used], One, Length * sizeof(CHAR16));
    Used += Length;
  }
}

// The browser's uncommitted block; EFI_NOT_FOUND when it cannot be read.
EFI_STATUS BrowserBlockRead(Ip4Config2IfrNvData *Data) {
  MemClear(Data, sizeof(*Data));
  EFI_GUID Guid = Ip4Config2FormSetGuid;
  zorn::PoolString Body(BrowserDataAccess(&Guid, kVarStoreName, nullptr));
  if (!Body) return EFI_NOT_FOUND;
  UINTN HeaderLength = StrLen(kPlaceholderHeader), BodyLength = StrLen(Body.get());
  // Room for the header, a possible "&", the body and the terminator. When the body brings its own
  // "&", one character stays spare.
  UINTN Chars = HeaderLength + 1 + BodyLength + 1;
  zorn::PoolString Config(static_cast<CHAR16 *>(PoolAlloc(Chars * sizeof(CHAR16))));
  if (!Config) return EFI_NOT_FOUND;
  // A body that already starts with its "&" gets no second one.
  WideFormat(Config.get(), Chars * sizeof(CHAR16), Body.get()[0] == u'&' ? u"%s%s" : u"%s&%s",
             kPlaceholderHeader, Body.get());
  UINTN Size = sizeof(*Data);
  EFI_STRING Progress = nullptr;
  if (gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Config.get(), reinterpret_cast<UINT8 *>(Data),
                                       &Size, &Progress) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

// Clears pointers and counts along with the memory, so it can run again on the same settings and a
// later apply cannot pick up stale lists. Policy is left as it is.
VOID SettingsFree(Ip4FormSettings &S) {
  Ip4Free(S.ManualAddress);
  Ip4Free(S.Gateway);
  Ip4Free(S.DnsServers);
  S.ManualAddress = nullptr;
  S.Gateway = nullptr;
  S.DnsServers = nullptr;
  S.ManualAddressCount = S.GatewayCount = S.DnsCount = 0;
}

// Runs as an event notification that interrupts the polling loop in StaticApply. The flag is a
// local of that function, so the event has to be unregistered and closed before the function
// returns.
VOID EFIAPI FlagSet(EFI_EVENT, VOID *Flag) {
  *static_cast<BOOLEAN *>(Flag) = TRUE;
}

// Static settings: the policy, then the address (waiting up to 5 s when its setting
// is still in progress), then the gateway and the DNS servers.
EFI_STATUS StaticApply(Ip4Config2Context *Context) {
  Ip4FormSettings &S = Context->FormSettings;
  EFI_IP4_CONFIG2_PROTOCOL *Config = &Context->Protocol;
  // The policy goes first because the protocol accepts a manual address, gateway or DNS list only
  // under the static policy.
  EFI_STATUS Status = Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(S.Policy), &S.Policy);
  if (EFI_ERROR(Status)) return Status;
  EFI_EVENT Timer = nullptr, Notify = nullptr;
  BOOLEAN Done = FALSE;
  // Set up before either event exists, so it covers each return below. It closes only non-null
  // events, which is why a failed CreateEvent resets its variable to nullptr.
  zorn::ScopeExit CloseEvents([&] {
    if (Timer != nullptr) gBS->CloseEvent(Timer);
    if (Notify != nullptr) gBS->CloseEvent(Notify);
  });
  if (gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer) != EFI_SUCCESS) {
    Timer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FlagSet, &Done, &Notify);
  if (EFI_ERROR(Status)) {
    Notify = nullptr;
    return Status;
  }
  // Registered before the address is set; otherwise a completion arriving between the two calls
  // would be missed and the loop would wait out the full time.
  Status = Config->RegisterDataNotify(Config, Ip4Config2DataTypeManualAddress, Notify);
  if (EFI_ERROR(Status)) return Status;
  Status = Config->SetData(Config, Ip4Config2DataTypeManualAddress,
                           S.ManualAddressCount * sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS), S.ManualAddress);
  // EFI_NOT_READY means the address was accepted but is still being checked for conflicts on the
  // network. Polling the timer lets notifications run in the meantime. If the timer expires first,
  // Status is still EFI_NOT_READY, which counts as an error, and the gateway and DNS servers are
  // not set.
  if (Status == EFI_NOT_READY) {
    gBS->SetTimer(Timer, TimerRelative, kApplyWait);
    while (gBS->CheckEvent(Timer) == EFI_NOT_READY) {
      if (Done) {
        Status = EFI_SUCCESS;
        break;
      }
    }
  }
  // Reached on success, failure and timeout alike, since nothing between registration and here
  // returns. It has to come before the event is closed on the way out.
  Config->UnregisterDataNotify(Config, Ip4Config2DataTypeManualAddress, Notify);
  if (EFI_ERROR(Status)) return Status;
  Status = Config->SetData(Config, Ip4Config2DataTypeGateway, S.GatewayCount * sizeof(EFI_IPv4_ADDRESS),
                           S.Gateway);
  if (EFI_ERROR(Status)) return Status;
  // With an empty list no DNS call is made and the result is that of the gateway call.
  if (S.DnsCount != 0)
    Status = Config->SetData(Config, Ip4Config2DataTypeDnsServer, S.DnsCount * sizeof(EFI_IPv4_ADDRESS),
                             S.DnsServers);
  return Status;
}

// Shared by FormRoute and the save question in FormAction. It checks all fields before it replaces
// the stored settings, so a static form that is rejected changes neither the settings nor the live
// configuration. A block whose Configured flag is not 1 succeeds without doing anything.
EFI_STATUS BlockApply(Ip4Config2Context *Context, Ip4Config2IfrNvData *Data) {
  if (Data->Configured != 1) return EFI_SUCCESS;
  EFI_IP4_CONFIG2_PROTOCOL *Config = &Context->Protocol;
  if (Data->DhcpEnabled == 1) {
    Context->FormSettings.Policy = Ip4Config2PolicyDhcp;
    return Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(UINT32), &Context->FormSettings.Policy);
  }
  IP4_ADDR Mask = 0, Address = 0, Gateway = 0;
  // The mask is parsed first because the address and gateway checks depend on it. A zero mask is
  // let through here and switches off the unicast tests below, but Ip4StationAddressValid still
  // judges the address together with it.
  if (Ip4FormAddressParse(Data->LocalMask, IP4_FORM_ADDRESS_CHARS, &Mask) != EFI_SUCCESS ||
      (Mask != 0 && !Ip4FormMaskContiguous(Mask))) {
    gIp4FormPopup(kInvalidMask);
    return EFI_INVALID_PARAMETER;
  }
  if (Ip4FormAddressParse(Data->LocalAddress, IP4_FORM_ADDRESS_CHARS, &Address) != EFI_SUCCESS ||
      (Mask != 0 && !NetIp4IsUnicastAddress(Address, Mask)) || !Ip4StationAddressValid(Address, Mask)) {
    gIp4FormPopup(kInvalidAddress);
    return EFI_INVALID_PARAMETER;
  }
  if (Ip4FormAddressParse(Data->LocalGateway, IP4_FORM_ADDRESS_CHARS, &Gateway) != EFI_SUCCESS ||
      (Gateway != 0 && Mask != 0 && !NetIp4IsUnicastAddress(Gateway, Mask))) {
    gIp4FormPopup(kInvalidGateway);
    return EFI_INVALID_PARAMETER;
  }
  EFI_IPv4_ADDRESS *Dns = nullptr;
  UINTN DnsCount = 0;
  if (Ip4FormDnsListParse(Data->DnsServers, IP4_FORM_DNS_CHARS, &Dns, &DnsCount) != EFI_SUCCESS) {
    // Saved anyway, without DNS servers.
    gIp4FormPopup(kInvalidDns);
    Dns = nullptr;
    DnsCount = 0;
  }
  // Owns the parsed list from here on, so the returns below free it until release() hands it over
  // to the settings.
  zorn::PoolPtr<EFI_IPv4_ADDRESS[]> DnsOwned(Dns);
  for (UINTN Index = 0; Index < DnsCount; Index++) {
    IP4_ADDR One = Ip4FromBytes(Dns[Index]);
    if (One == 0 || One == 0xFFFFFFFFu) {
      gIp4FormPopup(kInvalidDns);
      return EFI_INVALID_PARAMETER;
    }
  }
  Ip4FormSettings &S = Context->FormSettings;
  // The previous apply's lists are freed only now, after the last check. The new ones stay in the
  // context until the next static apply or until Ip4FormWithdraw.
  SettingsFree(S);
  S.Policy = Ip4Config2PolicyStatic;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual{Ip4ToBytes(Address), Ip4ToBytes(Mask)};
  EFI_IPv4_ADDRESS GatewayBytes = Ip4ToBytes(Gateway);
  // The settings outlive this call, so they get pool copies of the two local values. The counts
  // are set only once both copies exist.
  S.ManualAddress = static_cast<EFI_IP4_CONFIG2_MANUAL_ADDRESS *>(PoolAllocateCopy(sizeof(Manual), &Manual));
  S.Gateway = static_cast<EFI_IPv4_ADDRESS *>(PoolAllocateCopy(sizeof(GatewayBytes), &GatewayBytes));
  if (S.ManualAddress == nullptr || S.Gateway == nullptr) {
    SettingsFree(S);
    return EFI_OUT_OF_RESOURCES;
  }
  S.ManualAddressCount = 1;
  S.GatewayCount = 1;
  S.DnsServers = DnsOwned.release();
  S.DnsCount = DnsCount;
  return StaticApply(Context);
}

EFI_STATUS EFIAPI FormExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Request,
                              EFI_STRING *Progress, EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  Ip4Config2Context *Context = ContextFromAccess(This);
  zorn::PoolPtr<Ip4Config2IfrNvData> Data(
      static_cast<Ip4Config2IfrNvData *>(PoolAllocZeroed(sizeof(Ip4Config2IfrNvData))));
  if (!Data) return EFI_OUT_OF_RESOURCES;
  *Progress = Request;
  // Progress already points at the start of the request here, which tells the caller that nothing
  // of it was processed.
  if (Request != nullptr && !NamesOurStore(Request)) return EFI_NOT_FOUND;
  BlockFill(Context, Data.get());
  zorn::PoolString Built;
  EFI_STRING Effective = Request;
  // A null request, or one that names no offset, asks for everything, so a request covering the
  // whole block is built in its place.
  if (Request == nullptr || StrStr(Request, u"OFFSET") == nullptr) {
    EFI_GUID Guid = Ip4Config2FormSetGuid;
    zorn::PoolString Header(BuildConfigHeader(&Guid, kVarStoreName, Context->FormInfo.ChildHandle));
    if (!Header) return EFI_OUT_OF_RESOURCES;
    // The 32 is the fixed tail: "&OFFSET=0&WIDTH=" takes 16 characters and the zero-padded
    // hexadecimal width another 16. The 1 is for the terminator. Changing the format string means
    // changing this sum.
    UINTN Chars = StrLen(Header.get()) + 32 + 1;
    Built.reset(static_cast<CHAR16 *>(PoolAlloc(Chars * sizeof(CHAR16))));
    if (!Built) return EFI_OUT_OF_RESOURCES;
    WideFormat(Built.get(), Chars * sizeof(CHAR16), u"%s&OFFSET=0&WIDTH=%016LX", Header.get(),
               (UINT64)sizeof(Ip4Config2IfrNvData));
    Effective = Built.get();
  }
  EFI_STRING RoutingProgress = nullptr;
  EFI_STATUS Status =
      gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, Effective, (CONST UINT8 *)Data.get(),
                                       sizeof(Ip4Config2IfrNvData), Results, &RoutingProgress);
  // Progress has to point into the caller's own string. When a request was built here,
  // RoutingProgress points into Built, which is freed on return, so the end of the caller's
  // request is reported instead.
  if (Request == nullptr)
    *Progress = nullptr;
  else if (Effective != Request)
    *Progress = Request + StrLen(Request);
  else
    *Progress = RoutingProgress;
  return Status;
}

EFI_STATUS EFIAPI FormRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Configuration,
                            EFI_STRING *Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  if (!NamesOurStore(Configuration)) return EFI_NOT_FOUND;
  Ip4Config2Context *Context = ContextFromAccess(This);
  // ConfigToBlock writes only the elements present in the string. The zeroed block makes absent
  // ones read as 0 or empty text, so a string without the Configured element leaves BlockApply
  // with nothing to do.
  zorn::PoolPtr<Ip4Config2IfrNvData> Data(
      static_cast<Ip4Config2IfrNvData *>(PoolAllocZeroed(sizeof(Ip4Config2IfrNvData))));
  if (!Data) return EFI_OUT_OF_RESOURCES;
  UINTN Size = sizeof(Ip4Config2IfrNvData);
  EFI_STATUS Status = gHiiConfigRouting->ConfigToBlock(
      gHiiConfigRouting, Configuration, reinterpret_cast<UINT8 *>(Data.get()), &Size, Progress);
  if (EFI_ERROR(Status)) return Status;
  return BlockApply(Context, Data.get());
}

// Checks one field as soon as it is edited. These checks look at the field alone; the ones that
// combine address, gateway and mask wait for BlockApply, because the fields are entered one at a
// time.
EFI_STATUS EFIAPI FormAction(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                             EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE *,
                             EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  Ip4Config2Context *Context = ContextFromAccess(This);
  zorn::PoolPtr<Ip4Config2IfrNvData> Data(
      static_cast<Ip4Config2IfrNvData *>(PoolAllocZeroed(sizeof(Ip4Config2IfrNvData))));
  if (!Data) return EFI_OUT_OF_RESOURCES;
  // The edited values are not yet stored anywhere else, so they are read back from the browser.
  // The value passed in by the browser is not used.
  if (BrowserBlockRead(Data.get()) != EFI_SUCCESS) return EFI_NOT_FOUND;
  IP4_ADDR Value = 0;
  switch (QuestionId) {
    case kQuestionAddress:
      if (Ip4FormAddressParse(Data->LocalAddress, IP4_FORM_ADDRESS_CHARS, &Value) != EFI_SUCCESS ||
          Value == 0 || Value == 0xFFFFFFFFu) {
        gIp4FormPopup(kInvalidAddress);
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    case kQuestionMask:
      if (Ip4FormAddressParse(Data->LocalMask, IP4_FORM_ADDRESS_CHARS, &Value) != EFI_SUCCESS ||
          (Value != 0 && !Ip4FormMaskContiguous(Value))) {
        gIp4FormPopup(kInvalidMask);
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    case kQuestionGateway:
      if (Ip4FormAddressParse(Data->LocalGateway, IP4_FORM_ADDRESS_CHARS, &Value) != EFI_SUCCESS ||
          Value == 0xFFFFFFFFu) {
        gIp4FormPopup(kInvalidGateway);
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    case kQuestionDns: {
      EFI_IPv4_ADDRESS *List = nullptr;
      UINTN Count = 0;
      EFI_STATUS Status = Ip4FormDnsListParse(Data->DnsServers, IP4_FORM_DNS_CHARS, &List, &Count);
      if (EFI_ERROR(Status)) {
        gIp4FormPopup(kInvalidDns);
        return Status;
      }
      zorn::PoolPtr<EFI_IPv4_ADDRESS[]> Owned(List);
      for (UINTN Index = 0; Index < Count; Index++) {
        IP4_ADDR One = Ip4FromBytes(List[Index]);
        if (One == 0 || One == 0xFFFFFFFFu) {
          gIp4FormPopup(kInvalidDns);
          return EFI_INVALID_PARAMETER;
        }
      }
      return EFI_SUCCESS;
    }
    // Save applies the uncommitted block at once instead of waiting for the browser to route it
    // through FormRoute, so the status returned is that of the real apply.
    case kQuestionSave: {
      EFI_STATUS Status = BlockApply(Context, Data.get());
      if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
      return Status;
    }
    default:
      return EFI_SUCCESS;
  }
}

}  // namespace

// FormAction and BlockApply report rejected fields through this pointer, so pointing it at another
// function redirects both without opening a box on the screen.
Ip4FormPopupFn gIp4FormPopup = DefaultPopup;

BOOLEAN Ip4FormMaskContiguous(IP4_ADDR Mask) {
  IP4_ADDR Rest = ~Mask;
  return (Rest & (Rest + 1)) == 0;
}

// Reads four decimal parts into a host-order address and writes the output only on success. Empty
// text fails because it yields a single part. A part without digits counts as 0, so "10..0.1"
// reads as 10.0.0.1.
EFI_STATUS Ip4FormAddressParse(CONST CHAR16 *Text, UINTN MaxChars, IP4_ADDR *Address) {
  if (Text == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  UINTN At = 0;
  UINT32 Parts = 0;
  IP4_ADDR Value = 0;
  // Tests the limit before reading the character, so the text needs no terminator within MaxChars.
  // Ip4FormDnsListParse relies on this when it passes one word from the middle of its text.
  auto End = [&](UINTN I) { return I >= MaxChars || Text[I] == 0; };
  while (TRUE) {
    UINT32 Part = 0;
    while (!End(At) && Text[At] >= u'0' && Text[At] <= u'9') {
      Part = Part * 10 + (UINT32)(Text[At] - u'0');
      // Checked after each digit, so a long run of digits stops here before Part can overflow.
      if (Part > 255) return EFI_INVALID_PARAMETER;
      At++;
    }
    Value = (Value << 8) | Part;
    Parts++;
    if (End(At)) break;
    if (Text[At] != u'.') return EFI_INVALID_PARAMETER;
    At++;
    // One dot may end the fourth part; a fifth part fails.
    if (Parts == 4) {
      if (!End(At)) return EFI_INVALID_PARAMETER;
      break;
    }
  }
  if (Parts != 4) return EFI_INVALID_PARAMETER;
  *Address = Value;
  return EFI_SUCCESS;
}

// Text that is empty or only spaces succeeds with a null list and a count of 0. Otherwise the
// caller receives a pool buffer it has to free. On failure the outputs stay null and 0.
EFI_STATUS Ip4FormDnsListParse(CONST CHAR16 *Text, UINTN MaxChars, EFI_IPv4_ADDRESS **List, UINTN *Count) {
  if (Text == nullptr || List == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  *List = nullptr;
  *Count = 0;
  UINTN Length = 0;
  while (Length < MaxChars && Text[Length] != 0) Length++;
  UINTN Words = 0;
  // A word starts at a non-space that is first in the text or follows a space. This first pass
  // gives the size of the allocation.
  for (UINTN I = 0; I < Length; I++)
    if (Text[I] != u' ' && (I == 0 || Text[I - 1] == u' ')) Words++;
  if (Words == 0) return EFI_SUCCESS;
  // Words are split at every space, so a leading or a doubled space makes an empty
  // word, which fails; a trailing space ends the list.
  zorn::PoolPtr<EFI_IPv4_ADDRESS[]> Out(
      static_cast<EFI_IPv4_ADDRESS *>(PoolAlloc(Words * sizeof(EFI_IPv4_ADDRESS))));
  if (!Out) return EFI_OUT_OF_RESOURCES;
  UINTN Parsed = 0, Start = 0;
  while (Start < Length && Parsed < Words) {
    UINTN Stop = Start;
    while (Stop < Length && Text[Stop] != u' ') Stop++;
    IP4_ADDR One = 0;
    if (Ip4FormAddressParse(Text + Start, Stop - Start, &One) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;
    Out[Parsed++] = Ip4ToBytes(One);
    Start = Stop + 1;
  }
  if (Parsed != Words) return EFI_INVALID_PARAMETER;
  *List = Out.release();
  *Count = Words;
  return EFI_SUCCESS;
}

// ChildHandle has to be null on entry so that the install call creates a new handle. Once that
// call has been made, failures go through Ip4FormWithdraw, which undoes just the steps already
// taken.
EFI_STATUS Ip4FormPublish(Ip4Config2Context *Context) {
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_CONFIG2(Context);
  Ip4FormInfo &Form = Context->FormInfo;
  Form.Signature = IP4_FORM_INFO_SIGNATURE;
  Form.ConfigAccess = {FormExtract, FormRoute, FormAction};
  EFI_DEVICE_PATH_PROTOCOL *Parent = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Service->ControllerHandle, &gEfiDevicePathProtocolGuid, (VOID **)&Parent);
  if (EFI_ERROR(Status)) return Status;
  // The node lengths are written as low byte, high byte: 20 for the vendor node with its GUID and
  // 4 for the end node. JoinDevicePaths returns a new path, so this local may go out of scope.
  FormVendorPath Vendor = {{0x01, 0x04, {20, 0}}, kFormNodeGuid, {0x7F, 0xFF, {4, 0}}};
  Form.VendorDevicePath = JoinDevicePaths(Parent, &Vendor.Vendor);
  if (Form.VendorDevicePath == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gBS->InstallMultipleProtocolInterfaces(&Form.ChildHandle, &gEfiDevicePathProtocolGuid,
                                                  Form.VendorDevicePath, &gEfiHiiConfigAccessProtocolGuid,
                                                  &Form.ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) {
    // Nothing was installed, so the null handle makes Ip4FormWithdraw skip the uninstall and just
    // free the path.
    Form.ChildHandle = nullptr;
    Ip4FormWithdraw(Context);
    return Status;
  }
  VOID *Binding = nullptr;
  // The interface pointer is not used. The open records the form's handle as a child of the
  // controller, and MnpOpened remembers that it needs a matching close.
  Status =
      gBS->OpenProtocol(Service->ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, &Binding,
                        Service->ImageHandle, Form.ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    Ip4FormWithdraw(Context);
    return Status;
  }
  Form.MnpOpened = TRUE;
  EFI_GUID Guid = Ip4Config2FormSetGuid;
  Form.HiiHandle = HiiPackagesAdd(&Guid, Form.ChildHandle, Ip4Config2HiiForms, Ip4Config2HiiStrings, nullptr);
  if (Form.HiiHandle == nullptr) {
    Ip4FormWithdraw(Context);
    return EFI_OUT_OF_RESOURCES;
  }
  zorn::PoolString Mac;
  Status = NicMacString(Service->ControllerHandle, Mac.out());
  if (EFI_ERROR(Status)) {
    Ip4FormWithdraw(Context);
    return Status;
  }
  // The help text comes from the package just added and is stored back with the MAC address
  // appended, so forms on several network cards can be told apart. If it cannot be fetched, an
  // empty string takes its place.
  zorn::PoolString Help(HiiStringFetch(Form.HiiHandle, STR_IP4_CONFIG2_FORM_HELP, nullptr));
  CHAR16 Text[kFormTextChars];
  WideFormat(Text, sizeof(Text), u"%s (MAC:%s)", Help ? Help.get() : u"", Mac.get());
  HiiStringStore(Form.HiiHandle, STR_IP4_CONFIG2_FORM_HELP, Text);
  WideFormat(Text, sizeof(Text), u"MAC:%s", Mac.get());
  HiiStringStore(Form.HiiHandle, STR_IP4_CONFIG2_MAC_INFO, Text);
  return EFI_SUCCESS;
}

// Also serves as the cleanup for a partly finished Ip4FormPublish. Each resource is tested or
// reset as it is released, so a second call finds nothing left to undo.
VOID Ip4FormWithdraw(Ip4Config2Context *Context) {
  Ip4ServiceContext *Service = IP4_SERVICE_FROM_CONFIG2(Context);
  Ip4FormInfo &Form = Context->FormInfo;
  if (Form.ChildHandle != nullptr) {
    // The child open is closed while the handle still exists; removing a handle's last protocol
    // destroys the handle.
    if (Form.MnpOpened)
      gBS->CloseProtocol(Service->ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                         Service->ImageHandle, Form.ChildHandle);
    Form.MnpOpened = FALSE;
    gBS->UninstallMultipleProtocolInterfaces(Form.ChildHandle, &gEfiDevicePathProtocolGuid,
                                             Form.VendorDevicePath, &gEfiHiiConfigAccessProtocolGuid,
                                             &Form.ConfigAccess, nullptr);
    Form.ChildHandle = nullptr;
  }
  // Freed only after the uninstall, because until then the handle's device path protocol points at
  // this memory.
  Ip4Free(Form.VendorDevicePath);
  Form.VendorDevicePath = nullptr;
  if (Form.HiiHandle != nullptr) HiiPackagesRemove(Form.HiiHandle);
  Form.HiiHandle = nullptr;
  SettingsFree(Context->FormSettings);
}

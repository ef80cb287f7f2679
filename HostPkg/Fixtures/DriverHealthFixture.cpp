// The scripted driver-health driver: its controllers, message strings and form set.
#include "DriverHealthFixture.h"

#include <Protocol/HiiDatabase.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace host_fixtures {

namespace {

// Not const, because its address goes into Install and the Boot Services calls as a plain EFI_GUID
// pointer. It differs only in its last byte from the message list GUID below and from the form set
// GUID in the header (0x21 here, 0x22 and 0x20 there), so a new GUID of this family needs another
// last byte.
EFI_GUID mHealthMarkerGuid = {0x6C1E7B50, 0x3A24, 0x4F0E, {0x9B, 0x1D, 0x52, 0x7A, 0x10, 0x33, 0x8E, 0x21}};
constexpr EFI_GUID kMessageListGuid = {
    0x6C1E7B50, 0x3A24, 0x4F0E, {0x9B, 0x1D, 0x52, 0x7A, 0x10, 0x33, 0x8E, 0x22}};
constexpr EFI_GUID kDriverHealthClass = {
    0xF22FC20C, 0x8CF4, 0x45EB, {0x8E, 0x06, 0xAD, 0x4E, 0x50, 0xB9, 0x5D, 0xD3}};

// The live fixtures, as pointers that own nothing: the constructor adds itself and the destructor
// takes itself out. The protocol functions are plain functions that get only their This pointer,
// so this list is their way back to the object. As a function-local static it is built on first
// use.
std::vector<DriverHealthFixture *> &Live() {
  static std::vector<DriverHealthFixture *> All;
  return All;
}
// M compares the addresses of protocol members with This, so an interface pointer that belongs to
// no live fixture is never followed and simply gives nullptr.
template <typename Match>
DriverHealthFixture *Find(Match M) {
  for (DriverHealthFixture *F : Live()) {
    if (M(F)) return F;
  }
  return nullptr;
}
// The result stays owned by F->Controllers. The protocol functions answer EFI_UNSUPPORTED when it
// is nullptr, which is how a handle of another driver or another fixture is turned away.
DriverHealthFixture::Controller *ControllerOf(DriverHealthFixture *F, EFI_HANDLE Handle) {
  for (auto &C : F->Controllers) {
    if (C->Handle == Handle) return C.get();
  }
  return nullptr;
}

// Low byte first, whatever the host's byte order: 0x0102 is appended as 02 01.
VOID Put16(std::vector<UINT8> &Out, UINT16 V) {
  Out.push_back(static_cast<UINT8>(V));
  Out.push_back(static_cast<UINT8>(V >> 8));
}
VOID Put32(std::vector<UINT8> &Out, UINT32 V) {
  for (int I = 0; I < 4; I++) Out.push_back(static_cast<UINT8>(V >> (8 * I)));
}
// Copies the GUID as it lies in memory, so unlike Put16 and Put32 it takes over the host's byte
// order for the first three fields.
VOID PutGuid(std::vector<UINT8> &Out, const EFI_GUID &G) {
  const UINT8 *P = reinterpret_cast<const UINT8 *>(&G);
  Out.insert(Out.end(), P, P + sizeof(EFI_GUID));
}
// The first word packs the length in its low 24 bits and the type in the high 8. The length counts
// these 4 bytes too: a body of 48 bytes gives a length of 52. Body must therefore hold only what
// follows the package header.
VOID PutPackage(std::vector<UINT8> &Out, UINT8 Type, const std::vector<UINT8> &Body) {
  Put32(Out, static_cast<UINT32>(4 + Body.size()) | (static_cast<UINT32>(Type) << 24));
  Out.insert(Out.end(), Body.begin(), Body.end());
}
// A string package: Strings[i] is string i + 1; an empty one is skipped (no such string
// in this language).
std::vector<UINT8> StringPackage(const std::string &Language, const std::vector<std::u16string> &Strings) {
  std::vector<UINT8> Body;
  // The leading 4 is the package header that PutPackage adds later; the rest is what is written
  // into Body below, up to and with the language's terminator. For "en-US" that is 4 + 4 + 4 + 32
  // + 2 + 6 = 52, while Body itself is 48 bytes long at that point.
  const UINT32 HeaderSize = 4 + 4 + 4 + 32 + 2 + static_cast<UINT32>(Language.size() + 1);
  // Written twice: once as the header's size and once as the offset of the first string block,
  // which follows the header directly. Both must change together if a header field is added.
  Put32(Body, HeaderSize);
  Put32(Body, HeaderSize);
  Body.resize(Body.size() + 32, 0);
  Put16(Body, 0);
  Body.insert(Body.end(), Language.begin(), Language.end());
  Body.push_back(0);
  for (const std::u16string &S : Strings) {
    // The skip block keeps the numbering in step. Without it the strings after an empty one would
    // move down by one id and no longer match the same ids in the other languages.
    if (S.empty()) {
      Body.push_back(0x22);  // skip one id (SKIP1)
      Body.push_back(1);
      continue;
    }
    Body.push_back(0x14);
    for (char16_t C : S) Put16(Body, C);
    Put16(Body, 0);
  }
  Body.push_back(0x00);
  return Body;
}
std::vector<UINT8> PackageList(const EFI_GUID &Guid, const std::vector<UINT8> &Packages) {
  std::vector<UINT8> List;
  PutGuid(List, Guid);
  // 20 is the list's own header (16 bytes of GUID and this 4-byte length), and the last 4 are the
  // end package appended below, which has no body. Packages must already be whole packages made by
  // PutPackage.
  Put32(List, static_cast<UINT32>(20 + Packages.size() + 4));
  List.insert(List.end(), Packages.begin(), Packages.end());
  PutPackage(List, 0xDF, {});
  return List;
}
// Appends one form opcode. The second byte holds the length with its 2 header bytes in the low 7
// bits and the scope flag in bit 7, so Body may have at most 125 bytes before the length runs into
// the flag. An op with Scope set needs a closing op later.
VOID Op(std::vector<UINT8> &Out, UINT8 Code, bool Scope, const std::vector<UINT8> &Body) {
  Out.push_back(Code);
  Out.push_back(static_cast<UINT8>((2 + Body.size()) | (Scope ? 0x80 : 0)));
  Out.insert(Out.end(), Body.begin(), Body.end());
}

// Answers from the script through StatusOf, so asking changes nothing but the call counter.
// Without a controller it reports on the driver as a whole and leaves Messages and Form untouched;
// with one it fills whichever of the two the caller passed.
EFI_STATUS EFIAPI HealthGetStatus(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                  EFI_DRIVER_HEALTH_STATUS *Status, EFI_DRIVER_HEALTH_HII_MESSAGE **Messages,
                                  EFI_HII_HANDLE *Form) {
  DriverHealthFixture *F = Find([&](DriverHealthFixture *O) { return &O->Health == This; });
  if (F == nullptr || Status == nullptr) return EFI_INVALID_PARAMETER;
  // Counted before the controller is looked at, so queries for the whole driver and those refused
  // with EFI_UNSUPPORTED count too.
  F->GetHealthCalls++;
  if (Controller == nullptr) {
    // Not healthy as a whole as long as a controller is not.
    *Status = EfiDriverHealthStatusHealthy;
    // The last controller that is not healthy decides: repair, healthy, failed in this order gives
    // the failed status.
    for (auto &C : F->Controllers) {
      if (F->StatusOf(*C) != EfiDriverHealthStatusHealthy) *Status = F->StatusOf(*C);
    }
    return EFI_SUCCESS;
  }
  DriverHealthFixture::Controller *C = ControllerOf(F, Controller);
  if (C == nullptr || Child != nullptr) return EFI_UNSUPPORTED;
  *Status = F->StatusOf(*C);
  // The form is offered only while configuration is required. It is nullptr in the other states,
  // and also when the form package could not be registered.
  if (Form != nullptr) *Form = *Status == EfiDriverHealthStatusConfigurationRequired ? F->FormHii : nullptr;
  if (Messages != nullptr) {
    *Messages = nullptr;
    // Messages stay nullptr for a healthy controller or when the message package was not
    // registered, so the status can come without a text. If the allocation fails, Status and Form
    // have already been written.
    if (*Status != EfiDriverHealthStatusHealthy && F->MessageHii != nullptr) {
      // Three messages (the second missing in en-US), then the end entry.
      VOID *List = nullptr;
      if (EFI_ERROR(F->BootServices()->AllocatePool(EfiBootServicesData,
                                                    4 * sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE), &List))) {
        return EFI_OUT_OF_RESOURCES;
      }
      auto *M = static_cast<EFI_DRIVER_HEALTH_HII_MESSAGE *>(List);
      // The ids run 1, 3, 2 so that the string missing in en-US sits in the middle: a reader that
      // stops at the first string it cannot fetch would lose the repair hint in string 2. The
      // entry with a null handle ends the list.
      M[0] = {F->MessageHii, 1, 0x10};
      M[1] = {F->MessageHii, 3, 0x11};
      M[2] = {F->MessageHii, 2, 0x12};
      M[3] = {nullptr, 0, 0};
      *Messages = M;
    }
  }
  return EFI_SUCCESS;
}

// Counts one repair for the controller, whatever its script says; only the Repair state looks at
// the count. With repair:2 the first call still leaves the repair required and the second heals
// it. It returns success even when the controller is not healed yet, so the caller has to ask for
// the status again.
EFI_STATUS EFIAPI HealthRepair(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                               EFI_DRIVER_HEALTH_REPAIR_NOTIFY Notify) {
  DriverHealthFixture *F = Find([&](DriverHealthFixture *O) { return &O->Health == This; });
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  DriverHealthFixture::Controller *C = ControllerOf(F, Controller);
  if (C == nullptr || Child != nullptr) return EFI_UNSUPPORTED;
  // The callback is optional. When given, it sees half of the work and then the whole of it,
  // before the repair is counted.
  if (Notify != nullptr) {
    Notify(1, 2);
    Notify(2, 2);
  }
  C->Repairs++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HealthSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *) {
  DriverHealthFixture *F = Find([&](DriverHealthFixture *O) { return &O->Binding == This; });
  DriverHealthFixture::Controller *C = F != nullptr ? ControllerOf(F, Controller) : nullptr;
  if (C == nullptr) return EFI_UNSUPPORTED;
  return C->Started ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}
// Takes the controller by opening its marker protocol as driver, which makes the handle database
// show the driver as managing it. If the open fails, Started and Starts stay as they were, so
// Starts counts successful starts only.
EFI_STATUS EFIAPI HealthStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              EFI_DEVICE_PATH_PROTOCOL *) {
  DriverHealthFixture *F = Find([&](DriverHealthFixture *O) { return &O->Binding == This; });
  DriverHealthFixture::Controller *C = F != nullptr ? ControllerOf(F, Controller) : nullptr;
  if (C == nullptr || C->Started) return EFI_UNSUPPORTED;
  VOID *Marker = nullptr;
  EFI_STATUS Status = F->BootServices()->OpenProtocol(
      Controller, &mHealthMarkerGuid, &Marker, F->DriverHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  C->Started = true;
  C->Starts++;
  return EFI_SUCCESS;
}
// Closes with the same agent and controller handles that HealthStart opened with. Starts is kept
// on purpose of the Reconnect state: a disconnect followed by a connect raises it from 1 to 2,
// which heals reconnect:1.
EFI_STATUS EFIAPI HealthStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  DriverHealthFixture *F = Find([&](DriverHealthFixture *O) { return &O->Binding == This; });
  DriverHealthFixture::Controller *C = F != nullptr ? ControllerOf(F, Controller) : nullptr;
  if (C == nullptr || !C->Started) return EFI_UNSUPPORTED;
  F->BootServices()->CloseProtocol(Controller, &mHealthMarkerGuid, F->DriverHandle, Controller);
  C->Started = false;
  return EFI_SUCCESS;
}

// Names: component name 2 offers only "de-DE", component name "eng".
EFI_STATUS EFIAPI HealthDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language, CHAR16 **Name) {
  DriverHealthFixture *F =
      Find([&](DriverHealthFixture *O) { return &O->Name2 == This || &O->Name == This; });
  if (F == nullptr || Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  // A plain comparison with the whole list is enough because each of the two lists holds a single
  // language. Adding a second one would need a search through the list.
  if (std::strcmp(Language, reinterpret_cast<const char *>(This->SupportedLanguages)) != 0)
    return EFI_UNSUPPORTED;
  // Static storage, so the name outlives the call and is shared by the fixtures; the caller does
  // not own it.
  static char16_t Text[] = u"Fixture Health Driver";
  *Name = reinterpret_cast<CHAR16 *>(Text);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI HealthControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_HANDLE Child, CHAR8 *Language, CHAR16 **Name) {
  DriverHealthFixture *F =
      Find([&](DriverHealthFixture *O) { return &O->Name2 == This || &O->Name == This; });
  if (F == nullptr || Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  if (std::strcmp(Language, reinterpret_cast<const char *>(This->SupportedLanguages)) != 0)
    return EFI_UNSUPPORTED;
  DriverHealthFixture::Controller *C = ControllerOf(F, Controller);
  if (C == nullptr || Child != nullptr) return EFI_UNSUPPORTED;
  // One slot per controller index, so the names of several controllers can be held side by side.
  // "Health Controller 3" takes 19 characters and a terminator, which fits the 24 of a slot. With
  // up to 8 controllers a slot always receives the same text again.
  static char16_t Names[8][24];
  size_t Index = 0;
  while (Index < F->Controllers.size() && F->Controllers[Index].get() != C) Index++;
  std::u16string Text = u"Health Controller " + std::u16string(1, static_cast<char16_t>(u'0' + Index % 10));
  char16_t *Slot = Names[Index % 8];
  std::copy(Text.begin(), Text.end(), Slot);
  Slot[Text.size()] = 0;
  *Name = reinterpret_cast<CHAR16 *>(Slot);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FormExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING, EFI_STRING *Progress,
                              EFI_STRING *) {
  return EFI_NOT_FOUND;
}
// A submit of the driver's form: the controllers waiting for configuration are healed.
EFI_STATUS EFIAPI FormRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Configuration,
                            EFI_STRING *Progress) {
  DriverHealthFixture *F = Find([&](DriverHealthFixture *O) { return &O->ConfigAccess == This; });
  if (F == nullptr || Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  // The configuration text is not read: reaching this point is enough to heal. Configured is set
  // on every controller, but StatusOf looks at it only for the Configure state. Progress is then
  // moved to the terminator, which tells the caller that the whole string was taken.
  F->RouteCalls++;
  for (auto &C : F->Controllers) C->Configured = true;
  *Progress = Configuration;
  while (**Progress != 0) (*Progress)++;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FormCallback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION, EFI_QUESTION_ID,
                               UINT8, EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

// Collects into Read and copies to Scripts only at the end, so a bad entry leaves the caller's
// list as it was. "repair:2/configure" gives two scripts, the first with Times 2 and the second
// with the default of 1.
bool ParseHealthScripts(const std::string &Text, std::vector<HealthScript> &Scripts, std::string &Error) {
  std::stringstream List(Text);
  std::string Entry;
  std::vector<HealthScript> Read;
  while (std::getline(List, Entry, '/')) {
    HealthScript S;
    // Without a colon find gives npos and the whole entry is the name. An empty entry, as in
    // "repair//failed", matches no kind and is refused.
    std::string Name = Entry.substr(0, Entry.find(':'));
    std::string Count = Entry.find(':') == std::string::npos ? "" : Entry.substr(Entry.find(':') + 1);
    static const std::pair<const char *, HealthScript::Kind> Kinds[] = {
        {"healthy", HealthScript::Healthy},     {"repair", HealthScript::Repair},
        {"configure", HealthScript::Configure}, {"failed", HealthScript::Failed},
        {"reconnect", HealthScript::Reconnect}, {"reboot", HealthScript::Reboot},
        {"bogus", HealthScript::Bogus}};
    bool Known = false;
    for (const auto &K : Kinds) {
      if (Name == K.first) {
        S.State = K.second;
        Known = true;
      }
    }
    if (Count == "forever") {
      S.Times = -1;
    } else if (!Count.empty()) {
      // The limit of 4 digits keeps std::stoi within int. A bad count clears Known and so shares
      // the error path of an unknown name. An empty count, as in "repair:", keeps the default.
      if (Count.find_first_not_of("0123456789") != std::string::npos || Count.size() > 4)
        Known = false;
      else
        S.Times = std::stoi(Count);
    }
    if (!Known) {
      Error = "bad driver-health entry '" + Entry +
              "' (healthy, repair[:N|:forever], configure, failed, reconnect[:N|:forever], reboot, bogus)";
      return false;
    }
    Read.push_back(S);
  }
  // More than 8 would break the numbering elsewhere: controllers take PCI devices FirstDevice to
  // FirstDevice + 7 and the form's handle takes FirstDevice + 8. An empty text gives no entry and
  // ends here.
  if (Read.empty() || Read.size() > 8) {
    Error = "the driver-health script names 1 to 8 controllers";
    return false;
  }
  Scripts = Read;
  return true;
}

// Nothing stores the status; it is worked out on each call from the script and the counters that
// HealthRepair, HealthStart and FormRoute change. For repair:2, Repairs of 0 and 1 still require a
// repair and 2 is healthy.
EFI_DRIVER_HEALTH_STATUS DriverHealthFixture::StatusOf(const Controller &C) const {
  const bool Forever = C.Script.Times < 0;
  switch (C.Script.State) {
    case HealthScript::Repair:
      return Forever || C.Repairs < C.Script.Times ? EfiDriverHealthStatusRepairRequired
                                                   : EfiDriverHealthStatusHealthy;
    case HealthScript::Configure:
      return C.Configured ? EfiDriverHealthStatusHealthy : EfiDriverHealthStatusConfigurationRequired;
    case HealthScript::Failed:
      return EfiDriverHealthStatusFailed;
    case HealthScript::Reconnect:
      // The first start is the one at installation; each reconnect starts it again.
      return Forever || C.Starts <= C.Script.Times ? EfiDriverHealthStatusReconnectRequired
                                                   : EfiDriverHealthStatusHealthy;
    case HealthScript::Reboot:
      return EfiDriverHealthStatusRebootRequired;
    case HealthScript::Bogus:
      return static_cast<EFI_DRIVER_HEALTH_STATUS>(7);
    case HealthScript::Healthy:
      break;
  }
  return EfiDriverHealthStatusHealthy;
}

// Returns nullptr when there is no HII database or it refuses the list. The constructor carries on
// in that case, and the users of MessageHii and FormHii have to expect nullptr.
VOID *DriverHealthFixture::Register(std::vector<UINT8> &List, EFI_HANDLE Handle) {
  EFI_HII_DATABASE_PROTOCOL *Db = nullptr;
  if (Bs_->LocateProtocol == nullptr ||
      EFI_ERROR(Bs_->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Db))) ||
      Db == nullptr) {
    return nullptr;
  }
  EFI_HII_HANDLE Registered = nullptr;
  if (EFI_ERROR(Db->NewPackageList(Db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), Handle,
                                   &Registered))) {
    return nullptr;
  }
  return Registered;
}

DriverHealthFixture::DriverHealthFixture(EFI_SYSTEM_TABLE *SystemTable,
                                         const std::vector<HealthScript> &Scripts, UINT8 FirstDevice)
    : Fixture(SystemTable) {
  // Must come before the controllers are connected, since HealthSupported and HealthStart find
  // their fixture through this list.
  Live().push_back(this);
  Health = {HealthGetStatus, HealthRepair};
  Binding = {HealthSupported, HealthStart, HealthStop, 0x10, nullptr, nullptr};
  Name2 = {HealthDriverName, HealthControllerName, const_cast<CHAR8 *>("de-DE")};
  Name = {HealthDriverName, HealthControllerName, const_cast<CHAR8 *>("eng")};
  Install(&DriverHandle, {{&gEfiDriverHealthProtocolGuid, &Health},
                          {&gEfiComponentName2ProtocolGuid, &Name2},
                          {&gEfiComponentNameProtocolGuid, &Name}});
  // The binding names its own handle, which is known only once the first Install has filled
  // DriverHandle. That is why the binding is installed in a second step.
  Binding.ImageHandle = Binding.DriverBindingHandle = DriverHandle;
  Install(&DriverHandle, {{&gEfiDriverBindingProtocolGuid, &Binding}});

  for (size_t I = 0; I < Scripts.size(); I++) {
    // Held by pointer so that the object does not move when the vector grows: the handle database
    // keeps the addresses of Path's data and of Marker.
    auto C = std::make_unique<Controller>();
    C->Owner = this;
    C->Script = Scripts[I];
    C->Path = DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(static_cast<UINT8>(FirstDevice + I), 0).Build();
    Install(&C->Handle, {{&gEfiDevicePathProtocolGuid, C->Path.data()}, {&mHealthMarkerGuid, &C->Marker}});
    Controllers.push_back(std::move(C));
  }
  // A separate loop after all controllers are listed, because ControllerOf must find them when the
  // driver is asked. A successful connect here is the first start that the Reconnect state allows
  // for.
  for (auto &C : Controllers) {
    if (Bs_->ConnectController != nullptr) Bs_->ConnectController(C->Handle, nullptr, nullptr, TRUE);
  }

  std::vector<UINT8> Strings;
  PutPackage(Strings, EFI_HII_PACKAGE_STRINGS,
             StringPackage("en-US", {u"The controller needs attention.", u"Run the repair.", u""}));
  PutPackage(Strings, EFI_HII_PACKAGE_STRINGS,
             StringPackage("fr-FR", {u"Le contr\u00f4leur demande de l'attention.",
                                     u"Lancez la r\u00e9paration.", u"Seulement en fran\u00e7ais."}));
  MessagePackages_ = PackageList(kMessageListGuid, Strings);
  MessageHii = Register(MessagePackages_, DriverHandle);

  // The configuration form set: title 1, help 2, a form with a numeric in a buffer store.
  ConfigAccess = {FormExtract, FormRoute, FormCallback};
  FormPath = DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(static_cast<UINT8>(FirstDevice + 8), 0).Build();
  Install(&FormHandle, {{&gEfiDevicePathProtocolGuid, FormPath.data()},
                        {&gEfiHiiConfigAccessProtocolGuid, &ConfigAccess}});
  std::vector<UINT8> Ifr, Body;
  PutGuid(Body, kHealthFixtureFormSet);
  Put16(Body, 1);
  Put16(Body, 2);
  Body.push_back(1);
  PutGuid(Body, kDriverHealthClass);
  Op(Ifr, 0x0E, true, Body);
  // Body is reused for the next opcode, so it must be emptied after each Op.
  Body.clear();
  PutGuid(Body, kHealthFixtureFormSet);
  Put16(Body, 1);
  Put16(Body, 4);
  for (char Ch : std::string("HealthData")) Body.push_back(static_cast<UINT8>(Ch));
  Body.push_back(0);
  Op(Ifr, 0x24, false, Body);                     // varstore 1, 4 bytes
  Op(Ifr, 0x01, true, {0x01, 0x00, 0x01, 0x00});  // form 1, title 1
  Op(Ifr, 0x07, false, {0x03, 0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 9, 1});
  // The form set and form 1 were opened with a scope; these two ops close them, the form first.
  Op(Ifr, 0x29, false, {});
  Op(Ifr, 0x29, false, {});
  std::vector<UINT8> Forms;
  PutPackage(Forms, EFI_HII_PACKAGE_FORMS, Ifr);
  PutPackage(Forms, EFI_HII_PACKAGE_STRINGS,
             StringPackage("en-US", {u"Fixture Health Settings", u"Settings of the health fixture", u"Level",
                                     u"Any value heals the controller"}));
  // The GUID of the list is the same as that of the form set and of its variable store.
  FormPackages_ = PackageList(kHealthFixtureFormSet, Forms);
  FormHii = Register(FormPackages_, FormHandle);
}

DriverHealthFixture::~DriverHealthFixture() {
  EFI_HII_DATABASE_PROTOCOL *Db = nullptr;
  if (!EFI_ERROR(
          Bs_->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Db))) &&
      Db != nullptr) {
    if (MessageHii != nullptr) Db->RemovePackageList(Db, MessageHii);
    if (FormHii != nullptr) Db->RemovePackageList(Db, FormHii);
  }
  // Only started controllers need it; disconnecting leads to HealthStop, which searches the list
  // of live fixtures, so the entry is removed last.
  for (auto &C : Controllers) {
    if (C->Started && Bs_->DisconnectController != nullptr)
      Bs_->DisconnectController(C->Handle, DriverHandle, nullptr);
  }
  Live().erase(std::find(Live().begin(), Live().end(), this));
}

}  // namespace host_fixtures

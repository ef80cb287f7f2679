// The VLAN configuration form of one controller: its handle and package list, the
// configuration access (the driver keeps nothing: every visit starts from zeros) and the
// actions that add and remove VLANs through the controller's VLAN protocol.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>

#include "Merrow.h"
#include "MerrowForms.h"
#include "MerrowStrings.h"

namespace merrow {
namespace {

// Builds and serves one controller's VLAN form. InstallVlanConfigForm creates a child handle with
// a device path and the configuration access, then adds the form packages; UninstallVlanConfigForm
// reverses this and accepts a half-built record. User actions arrive in VlanFormAction, which
// reads the browser's uncommitted data, changes VLANs through the controller's protocol, rebuilds
// the list and writes the data back. The recorded VlanId array and the check boxes share one
// index, so both are replaced together in VlanListRebuild. Extract answers with zeros and Route
// stores nothing.
CONST CHAR16 kVarStoreName[] = u"VlanNvData";
// ConfigToBlock and BlockToConfig need a header; the browser's copy is exchanged
// without one, so a fixed placeholder stands in front of it.
CONST CHAR16 kPlaceholderHeader[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";

constexpr EFI_QUESTION_ID kQuestionAddVlan = 0x1000;
constexpr EFI_QUESTION_ID kQuestionRemoveVlan = 0x2000;
constexpr EFI_QUESTION_ID kQuestionEnterMenu = 0x3000;
// Check box questions count up from here, so list entry 0 is question 3 and entry 5 is question 8.
// VlanFormAction has no branch for them; their ticks are read from the browser data when Remove is
// chosen.
constexpr EFI_QUESTION_ID kQuestionVlanListBase = 3;
constexpr EFI_FORM_ID kVlanFormId = 1;
// Opens the Start buffer in VlanListRebuild, ahead of the check boxes; the End buffer carries just
// kLabelEnd. Together they mark the part of the form that is replaced.
constexpr UINT16 kLabelVlanList = 0x0001;
constexpr UINT16 kLabelEnd = 0xFFFF;
// "VLAN Configuration (MAC:" ... ")" with its terminator.
constexpr UINTN kHelpTextChars = 91;

#pragma pack(push, 1)
// Packed, because device path nodes follow one another without gaps: 4 + 16 + 4 = 24 bytes here,
// and 4 + 2 + 4 = 10 for VlanNodePath.
struct FormVendorPath {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
struct VlanNodePath {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(FormVendorPath) == 24 && sizeof(VlanNodePath) == 10);

EFI_GUID FormSetGuid() {
  return VlanConfigFormSetGuid;
}

BOOLEAN NamesOurStore(CONST CHAR16 *Text) {
  EFI_GUID Guid = FormSetGuid();
  return ConfigHeaderMatches(Text, &Guid, kVarStoreName);
}

// The browser's uncommitted "VlanNvData" in Data; FALSE when it cannot be read.
BOOLEAN BrowserDataRead(VlanNvData *Data) {
  MemClear(Data, sizeof(*Data));
  EFI_GUID Guid = FormSetGuid();
  // With a null third argument the call reads; the returned string is pool memory that Body frees.
  zorn::PoolString Body(BrowserDataAccess(&Guid, kVarStoreName, nullptr));
  if (!Body) return FALSE;
  UINTN HeaderLength = StrLen(kPlaceholderHeader);
  UINTN BodyLength = StrLen(Body.get());
  zorn::PoolString Config(static_cast<CHAR16 *>(PoolAlloc((HeaderLength + BodyLength + 1) * sizeof(CHAR16))));
  if (!Config) return FALSE;
  MemCopy(Config.get(), kPlaceholderHeader, HeaderLength * sizeof(CHAR16));
  // Copies the terminator too. No separator is added, so the body has to begin with its own "&",
  // which is also how BrowserDataWrite hands it over.
  MemCopy(Config.get() + HeaderLength, Body.get(), (BodyLength + 1) * sizeof(CHAR16));
  UINTN Size = sizeof(*Data);
  EFI_STRING Progress = nullptr;
  // An empty body (nothing uncommitted) leaves the zeros.
  if (BodyLength != 0)
    gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Config.get(), reinterpret_cast<UINT8 *>(Data), &Size,
                                     &Progress);
  return TRUE;
}

VOID BrowserDataWrite(CONST VlanNvData *Data) {
  CHAR16 Request[96];
  // The suffix adds 32 characters: "&OFFSET=0" is 9, "&WIDTH=" is 7 and the padded width is 16. It
  // asks for the whole structure from its first byte.
  WideFormat(Request, sizeof(Request), u"%s&OFFSET=0&WIDTH=%016LX", kPlaceholderHeader,
             (UINT64)sizeof(*Data));
  EFI_STRING Results = nullptr;
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status = gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, Request, (CONST UINT8 *)Data,
                                                       sizeof(*Data), &Results, &Progress);
  // On failure the browser keeps the data it had.
  if (EFI_ERROR(Status) || Results == nullptr) return;
  zorn::PoolString Owned(Results);
  EFI_GUID Guid = FormSetGuid();
  // BlockToConfig repeats the request's header at the front of its result, so skipping the
  // placeholder's length leaves the body the browser expects.
  BrowserDataAccess(&Guid, kVarStoreName, Owned.get() + StrLen(kPlaceholderHeader));
}

// The handle whose path is exactly the controller's plus a VLAN node of VlanId.
EFI_HANDLE VlanChildHandle(VlanConfigPrivate *Private, UINT16 VlanId) {
  // The first node's length of 6 covers its 4-byte header and the 2-byte VLAN ID; the end node is
  // a bare header of 4.
  VlanNodePath Node = {{0x03, 0x14, {6, 0}}, VlanId, {0x7F, 0xFF, {4, 0}}};
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(JoinDevicePaths(Private->ParentDevicePath, &Node.Header));
  if (!Path) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path.get();
  EFI_HANDLE Handle = nullptr;
  if (gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Handle) != EFI_SUCCESS) return nullptr;
  // LocateDevicePath returns the closest match and moves Remaining past the part that matched. If
  // no VLAN handle exists it can still find the controller, with the VLAN node left over, so just
  // a fully consumed path counts.
  return IsDevicePathEnd(Remaining) ? Handle : nullptr;
}

// The order matters: the VLAN is set first so that the rebuilt list and the path lookup can see
// it, and VlanId is cleared last because the lookup still needs it. Clearing both fields empties
// the entry fields when the data is written back.
EFI_STATUS AddVlan(VlanConfigPrivate *Private, VlanNvData *Data) {
  Private->VlanConfig->Set(Private->VlanConfig, Data->VlanId, Data->Priority);
  EFI_STATUS Status = VlanListRebuild(Private);
  EFI_HANDLE Child = VlanChildHandle(Private, Data->VlanId);
  // Connects recursively, starting at the new VLAN's own handle, or at the controller when no
  // handle has that path.
  gBS->ConnectController(Child != nullptr ? Child : Private->ControllerHandle, nullptr, nullptr, TRUE);
  Data->VlanId = 0;
  Data->Priority = 0;
  return Status;
}

EFI_STATUS RemoveSelectedVlans(VlanConfigPrivate *Private, VlanNvData *Data) {
  UINTN Listed = Private->NumberOfVlan <= kMaxListedVlans ? Private->NumberOfVlan : kMaxListedVlans;
  for (UINTN Index = 0; Index < Listed; Index++) {
    // The index is resolved through the recorded IDs, not a fresh query, so earlier removals in
    // this loop cannot shift it. With recorded IDs 10, 20, 30 and boxes 0 and 2 ticked, 10 and 30
    // are removed.
    if (Data->VlanList[Index] != 0) Private->VlanConfig->Remove(Private->VlanConfig, Private->VlanId[Index]);
  }
  EFI_STATUS Status = VlanListRebuild(Private);
  // NumberOfVlan is current just after a successful rebuild, hence the status test. With no VLAN
  // left, the controller itself is connected again.
  if (!EFI_ERROR(Status) && Private->NumberOfVlan == 0)
    gBS->ConnectController(Private->ControllerHandle, nullptr, nullptr, TRUE);
  // Old ticks must not survive, since after the rebuild the same index can stand for another VLAN.
  MemClear(Data->VlanList, sizeof(Data->VlanList));
  return Status;
}

VOID PackageListRemove(VlanConfigPrivate *Private) {
  if (Private->HiiHandle != nullptr) HiiPackagesRemove(Private->HiiHandle);
  Private->HiiHandle = nullptr;
}

}  // namespace

// Queries the VLANs, prepares one check box for each in a buffer, and changes the record once the
// form has taken the update. Callers can therefore rely on NumberOfVlan and VlanId matching what
// the form shows, even after an error.
EFI_STATUS VlanListRebuild(VlanConfigPrivate *Private) {
  UINT16 Count = 0;
  EFI_VLAN_FIND_DATA *Found = nullptr;
  // A null VLAN ID asks for every configured VLAN. If nothing comes back, Found stays null and the
  // list is built empty.
  Private->VlanConfig->Find(Private->VlanConfig, nullptr, &Count, &Found);
  zorn::PoolPtr<EFI_VLAN_FIND_DATA> Entries(Found);
  // VLANs beyond kMaxListedVlans are not listed, which keeps Ids and the recorded array within
  // bounds.
  UINT16 Listed = Entries ? (Count <= kMaxListedVlans ? Count : (UINT16)kMaxListedVlans) : 0;

  // Allocation failures leave the form and the recorded list as they were.
  HiiOpCodeBuffer *Start = HiiOpBufferNew();
  HiiOpCodeBuffer *End = HiiOpBufferNew();
  // Releases whichever buffers exist on every return below, including the one taken when the
  // second allocation failed.
  zorn::ScopeExit ReleaseBuffers([&] {
    if (Start != nullptr) HiiOpBufferRelease(Start);
    if (End != nullptr) HiiOpBufferRelease(End);
  });
  if (Start == nullptr || End == nullptr) return EFI_OUT_OF_RESOURCES;
  if (IfrGuidLabelOpCode(Start, kLabelVlanList) == nullptr || IfrGuidLabelOpCode(End, kLabelEnd) == nullptr)
    return EFI_OUT_OF_RESOURCES;

  // IDs collect here first, so a failure midway leaves the recorded list alone.
  UINT16 Ids[kMaxListedVlans];
  for (UINT16 Index = 0; Index < Listed; Index++) {
    CHAR16 Prompt[64];
    WideFormat(Prompt, sizeof(Prompt), u"  VLAN ID:%4d, Priority:%d", (UINT32)Entries.get()[Index].VlanId,
               (UINT32)Entries.get()[Index].Priority);
    EFI_STRING_ID StringId = HiiStringStore(Private->HiiHandle, 0, Prompt);
    if (StringId == 0) return EFI_OUT_OF_RESOURCES;
    // Each box is tied to one byte of VlanList: Index 2 becomes question 5 and stores its tick in
    // VlanList[2], the element RemoveSelectedVlans tests for the same index.
    if (CreateCheckBoxOpCode(Start, (EFI_QUESTION_ID)(kQuestionVlanListBase + Index), VlanNvDataVarStore,
                             (UINT16)(__builtin_offsetof(VlanNvData, VlanList) + Index), StringId,
                             STR_VLAN_VLAN_LIST_HELP, 0, 0) == nullptr)
      return EFI_OUT_OF_RESOURCES;
    Ids[Index] = Entries.get()[Index].VlanId;
  }
  EFI_GUID Guid = FormSetGuid();
  EFI_STATUS Status = HiiFormLabelUpdate(Private->HiiHandle, &Guid, kVlanFormId, Start, End);
  if (EFI_ERROR(Status)) return Status;
  // From here nothing can fail, so count and IDs change together.
  Private->NumberOfVlan = Listed;
  MemCopy(Private->VlanId, Ids, Listed * sizeof(UINT16));
  return EFI_SUCCESS;
}

// Expects a zeroed record with the controller, protocol and parent path filled in. Later failures
// return with the earlier pieces still in place; the caller then runs UninstallVlanConfigForm,
// which checks each piece before releasing it.
EFI_STATUS InstallVlanConfigForm(VlanConfigPrivate *Private) {
  // The vendor node's length of 20 is its 4-byte header plus the 16-byte GUID.
  FormVendorPath Vendor = {{0x01, 0x04, {20, 0}}, FormSetGuid(), {0x7F, 0xFF, {4, 0}}};
  Private->ChildDevicePath = JoinDevicePaths(Private->ParentDevicePath, &Vendor.Vendor);
  if (Private->ChildDevicePath == nullptr) return EFI_OUT_OF_RESOURCES;
  // DriverHandle is null at this point, so the call creates a new handle and stores it in the
  // record.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Private->DriverHandle, &gEfiDevicePathProtocolGuid, Private->ChildDevicePath,
      &gEfiHiiConfigAccessProtocolGuid, &Private->ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) {
    PoolFree(Private->ChildDevicePath);
    // Both fields are reset so that the later cleanup neither frees the path again nor uninstalls
    // from a handle that was never made.
    Private->ChildDevicePath = nullptr;
    Private->DriverHandle = nullptr;
    return Status;
  }

  // The form's handle becomes a child of the controller.
  VOID *VlanConfig = nullptr;
  // This open is what makes the firmware pass DriverHandle to VlanBindingStop as a child before
  // the controller is stopped.
  Status =
      gBS->OpenProtocol(Private->ControllerHandle, &gEfiVlanConfigProtocolGuid, &VlanConfig,
                        Private->ImageHandle, Private->DriverHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) return Status;

  EFI_GUID Guid = FormSetGuid();
  Private->HiiHandle =
      HiiPackagesAdd(&Guid, Private->DriverHandle, MerrowHiiForms, MerrowHiiStrings, nullptr);
  if (Private->HiiHandle == nullptr) return EFI_OUT_OF_RESOURCES;

  Status = NicMacString(Private->ControllerHandle, &Private->MacString);
  if (EFI_ERROR(Status)) return Status;
  // The fixed text takes 24 characters before the address, then ")" and the terminator, which
  // leaves 65 of the 91 for the address.
  CHAR16 Help[kHelpTextChars];
  WideFormat(Help, sizeof(Help), u"VLAN Configuration (MAC:%s)", Private->MacString);
  HiiStringStore(Private->HiiHandle, STR_VLAN_FORM_SET_TITLE_HELP, Help);
  HiiStringStore(Private->HiiHandle, STR_VLAN_MAC_INFORMATION, Help);
  return EFI_SUCCESS;
}

// May be called repeatedly and on a partly built record: each piece is tested, released and
// cleared. An error return means the handle is still installed and the strings, path and packages
// are still held.
EFI_STATUS UninstallVlanConfigForm(VlanConfigPrivate *Private) {
  if (Private->DriverHandle != nullptr) {
    EFI_STATUS Status = gBS->CloseProtocol(Private->ControllerHandle, &gEfiVlanConfigProtocolGuid,
                                           Private->ImageHandle, Private->DriverHandle);
    // EFI_NOT_FOUND is accepted because installation may have stopped before the child open was
    // made.
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
    BOOLEAN WasOpen = Status == EFI_SUCCESS;
    Status = gBS->UninstallMultipleProtocolInterfaces(
        Private->DriverHandle, &gEfiDevicePathProtocolGuid, Private->ChildDevicePath,
        &gEfiHiiConfigAccessProtocolGuid, &Private->ConfigAccess, nullptr);
    if (EFI_ERROR(Status)) {
      // The form stays, so its child link is opened again; without it the controller would no
      // longer list this handle as a child. An open that was not there before is not added.
      if (WasOpen) {
        VOID *VlanConfig = nullptr;
        gBS->OpenProtocol(Private->ControllerHandle, &gEfiVlanConfigProtocolGuid, &VlanConfig,
                          Private->ImageHandle, Private->DriverHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      }
      return Status;
    }
    Private->DriverHandle = nullptr;
  }
  // The path is freed after the uninstall above because the handle refers to this very buffer
  // while the protocol is installed.
  if (Private->ChildDevicePath != nullptr) PoolFree(Private->ChildDevicePath);
  Private->ChildDevicePath = nullptr;
  if (Private->MacString != nullptr) PoolFree(Private->MacString);
  Private->MacString = nullptr;
  PackageListRemove(Private);
  return EFI_SUCCESS;
}

// Answers from a zeroed VlanNvData whatever the controller's VLANs are. A null Request means the
// whole store, as does one that names the store without any "OFFSET" element.
EFI_STATUS EFIAPI VlanFormExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Request,
                                  EFI_STRING *Progress, EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  if (Request != nullptr && !NamesOurStore(Request)) return EFI_NOT_FOUND;
  VlanConfigPrivate *Private = PrivateFromConfigAccess(This);

  zorn::PoolString Built;
  EFI_STRING Effective = Request;
  if (Request == nullptr || StrStr(Request, u"OFFSET") == nullptr) {
    EFI_GUID Guid = FormSetGuid();
    zorn::PoolString Header(BuildConfigHeader(&Guid, kVarStoreName, Private->DriverHandle));
    if (!Header) return EFI_OUT_OF_RESOURCES;
    // Room for the header, the 32 characters of "&OFFSET=0&WIDTH=" with its 16 digits, and the
    // terminator.
    UINTN Chars = StrLen(Header.get()) + 32 + 1;
    Built.reset(static_cast<CHAR16 *>(PoolAlloc(Chars * sizeof(CHAR16))));
    if (!Built) return EFI_OUT_OF_RESOURCES;
    WideFormat(Built.get(), Chars * sizeof(CHAR16), u"%s&OFFSET=0&WIDTH=%016LX", Header.get(),
               (UINT64)sizeof(VlanNvData));
    Effective = Built.get();
  }
  VlanNvData Zeros = {};
  EFI_STRING RoutingProgress = nullptr;
  EFI_STATUS Status = gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, Effective, (CONST UINT8 *)&Zeros,
                                                       sizeof(Zeros), Results, &RoutingProgress);
  // Progress must point into the caller's string. RoutingProgress is passed on just when the
  // caller's own request was used, because otherwise it points into Built, which is freed on
  // return.
  if (Request == nullptr) {
    *Progress = nullptr;
  } else if (Effective != Request) {
    *Progress = Request + StrLen(Request);
  } else {
    *Progress = RoutingProgress;
  }
  return Status;
}

// Accepts the settings without storing them; moving Progress to the terminator reports the whole
// string as handled.
EFI_STATUS EFIAPI VlanFormRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Configuration,
                                EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  if (!NamesOurStore(Configuration)) return EFI_NOT_FOUND;
  *Progress = Configuration + StrLen(Configuration);
  return EFI_SUCCESS;
}

// Add and Remove act on CHANGED, after the browser has taken the user's choice, while entering the
// menu acts on CHANGING so that the list is rebuilt before the form is shown.
EFI_STATUS EFIAPI VlanFormAction(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                 EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE *,
                                 EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN || Action == EFI_BROWSER_ACTION_FORM_CLOSE) return EFI_SUCCESS;
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  VlanConfigPrivate *Private = PrivateFromConfigAccess(This);

  // Without the browser's copy nothing is known of what the user entered: acting on
  // zeros would add or remove VLANs nobody asked for.
  VlanNvData Data;
  if (!BrowserDataRead(&Data)) return EFI_OUT_OF_RESOURCES;

  // A list that cannot be rebuilt for want of memory stays as it was and the click
  // answers EFI_OUT_OF_RESOURCES; the protocol's change itself stands.
  EFI_STATUS Rebuilt = EFI_SUCCESS;
  if (Action == EFI_BROWSER_ACTION_CHANGED && QuestionId == kQuestionAddVlan) {
    Rebuilt = AddVlan(Private, &Data);
    if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
  } else if (Action == EFI_BROWSER_ACTION_CHANGED && QuestionId == kQuestionRemoveVlan) {
    Rebuilt = RemoveSelectedVlans(Private, &Data);
    if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
  } else if (Action == EFI_BROWSER_ACTION_CHANGING && QuestionId == kQuestionEnterMenu) {
    Rebuilt = VlanListRebuild(Private);
  }
  // Also runs for questions without a branch above, returning their data as it was read. After Add
  // or Remove it carries the cleared fields back to the browser.
  BrowserDataWrite(&Data);
  return Rebuilt == EFI_OUT_OF_RESOURCES ? Rebuilt : EFI_SUCCESS;
}

}  // namespace merrow

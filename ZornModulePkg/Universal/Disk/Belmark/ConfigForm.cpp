// The setup form: its package list on a handle with a vendor path and the configuration
// access, the callback that answers every question (there is no varstore), and the list
// of registered disks between labels 0x1003 and 0x1004.
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/UefiHii.h>

#include "Belmark.h"
#include "BelmarkForms.h"
#include "BelmarkStrings.h"

namespace belmark {

namespace {

// Puts the form in front of the user and turns its questions into work on the disk list.
// CreateConfigForm installs the configuration access on a new handle and adds the form's packages;
// from then on the browser calls Callback, which hands changed values to Changed. Size and memory
// type wait in the record's Store until a create request reads them, while ticks are kept in the
// disk records. RefreshDiskList numbers the check boxes by list position, so it has to run after a
// change to the list, or ids and prompts would no longer match the disks.
constexpr EFI_QUESTION_ID CreateFromFileId = 0x1001;
constexpr EFI_QUESTION_ID RemoveSelectedId = 0x1002;
constexpr EFI_QUESTION_ID SizeId = 0x2001;
constexpr EFI_QUESTION_ID CreateAndExitId = 0x2002;
constexpr EFI_QUESTION_ID DiscardAndExitId = 0x2003;
constexpr EFI_QUESTION_ID MemoryTypeId = 0x2004;
// Check boxes have this range to themselves: 0x1100 to 0x1FFF gives 3840 ids, above 0x1002 and
// below 0x2001, so Changed can tell a box from a fixed question by its id alone.
constexpr EFI_QUESTION_ID FirstCheckBoxId = 0x1100;
constexpr EFI_QUESTION_ID LastCheckBoxId = 0x1FFF;
constexpr UINT64 DefaultSize = 0x1000;

#pragma pack(push, 1)
// Packed so that the end node follows the vendor node without a gap, as a walk by node length
// expects.
struct HiiVendorDevicePath {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

HiiVendorDevicePath mVendorPath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, BelmarkFormSetGuid},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

RamDiskConfigPrivate *ConfigOf(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  return CR(This, RamDiskConfigPrivate, ConfigAccess, ConfigSignature);
}

// With no varstore there is nothing to extract: Progress set to the start of Request says that
// none of it was processed.
EFI_STATUS EFIAPI ExtractConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Request,
                                EFI_STRING *Progress, EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI RouteConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Configuration,
                              EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  return EFI_NOT_FOUND;
}

// Unregisters every disk whose check box is ticked. The next disk is taken before a
// removal unlinks the current one.
VOID RemoveTickedDisks() {
  ListLink *Link = GetFirstNode(&gRegisteredRamDisks);
  while (!ListIsHead(&gRegisteredRamDisks, Link)) {
    RamDiskPrivate *Disk = DiskOfLink(Link);
    Link = ListNext(&gRegisteredRamDisks, Link);
    // The result is not looked at: a disk that stays registered remains in the list and gets a
    // new, unticked box at the refresh that follows.
    if (Disk->CheckBoxChecked) RamDiskUnregister(Disk->DevicePath);
  }
}

EFI_STATUS Changed(RamDiskConfigPrivate *Private, EFI_QUESTION_ID QuestionId, EFI_IFR_TYPE_VALUE *Value,
                   EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  switch (QuestionId) {
    case SizeId:
      Private->Store.Size = Value->u64;
      return EFI_SUCCESS;
    case MemoryTypeId:
      Private->Store.MemType = Value->u8;
      return EFI_SUCCESS;
    case CreateAndExitId:
      // A failed create has already shown its pop-up; returning EFI_SUCCESS without an action
      // request leaves the user on the form, with Store unchanged for another try.
      if (!EFI_ERROR(CreateDiskOnForm(Private->Store.Size, nullptr, Private->Store.MemType))) {
        RefreshDiskList(Private);
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
      }
      return EFI_SUCCESS;
    case DiscardAndExitId:
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
      return EFI_SUCCESS;
    case RemoveSelectedId:
      RemoveTickedDisks();
      RefreshDiskList(Private);
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
      return EFI_SUCCESS;
    default:
      break;
  }
  if (QuestionId >= FirstCheckBoxId && QuestionId <= LastCheckBoxId) {
    for (ListLink *Link = GetFirstNode(&gRegisteredRamDisks); !ListIsHead(&gRegisteredRamDisks, Link);
         Link = ListNext(&gRegisteredRamDisks, Link)) {
      RamDiskPrivate *Disk = DiskOfLink(Link);
      // The tick waits here until RemoveTickedDisks reads it; an id that matches no disk changes
      // nothing.
      if (Disk->CheckBoxId == QuestionId) Disk->CheckBoxChecked = Value->u8 != 0;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Callback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (This == nullptr || Value == nullptr || ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  RamDiskConfigPrivate *Private = ConfigOf(This);
  switch (Action) {
    case EFI_BROWSER_ACTION_RETRIEVE:
      // Retrieving a value also resets Store, so that what the browser shows and what a create
      // would use start out equal: 0x1000 bytes in boot-services data.
      if (QuestionId == SizeId) {
        Value->u64 = DefaultSize;
        Private->Store.Size = DefaultSize;
        return EFI_SUCCESS;
      }
      if (QuestionId == MemoryTypeId) {
        Value->u8 = 0;
        Private->Store.MemType = 0;
        return EFI_SUCCESS;
      }
      return EFI_UNSUPPORTED;
    case EFI_BROWSER_ACTION_FORM_OPEN:
      // The browser reports the opening of a form for each of its callback questions, so the
      // refresh is tied to one id to avoid rebuilding the list several times.
      if (QuestionId != CreateFromFileId) return EFI_UNSUPPORTED;
      RefreshDiskList(Private);
      return EFI_SUCCESS;
    case EFI_BROWSER_ACTION_CHANGING:
      if (QuestionId == CreateFromFileId) CreateDiskFromChosenFile(Private);
      return EFI_SUCCESS;
    case EFI_BROWSER_ACTION_CHANGED:
      return Changed(Private, QuestionId, Value, ActionRequest);
    default:
      return EFI_UNSUPPORTED;
  }
}

// The null handles mean "not made yet": a null DriverHandle makes the install create a new handle,
// and RemoveConfigForm skips whatever is still null.
const RamDiskConfigPrivate ConfigTemplate = {
    ConfigSignature, {DefaultSize, 0}, {ExtractConfig, RouteConfig, Callback}, nullptr, nullptr};

}  // namespace

EFI_STATUS CreateConfigForm(RamDiskConfigPrivate **Out) {
  zorn::PoolPtr<RamDiskConfigPrivate> Private(
      static_cast<RamDiskConfigPrivate *>(PoolAllocateCopy(sizeof(ConfigTemplate), &ConfigTemplate)));
  if (!Private) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Private->DriverHandle, &gEfiDevicePathProtocolGuid, &mVendorPath, &gEfiHiiConfigAccessProtocolGuid,
      &Private->ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) return Status;
  Private->HiiHandle =
      HiiPackagesAdd(&BelmarkFormSetGuid, Private->DriverHandle, BelmarkHiiStrings, BelmarkHiiForms, nullptr);
  // The protocols are installed by now, so the record goes to RemoveConfigForm, which uninstalls
  // them and frees it. Out stays unwritten on failure, so a caller's null pointer remains null.
  if (Private->HiiHandle == nullptr) {
    RemoveConfigForm(Private.release());
    return EFI_OUT_OF_RESOURCES;
  }
  *Out = Private.release();
  return EFI_SUCCESS;
}

// Undoes CreateConfigForm in reverse. The configuration access lies inside the record, so it must
// be uninstalled before the record is freed.
VOID RemoveConfigForm(RamDiskConfigPrivate *Private) {
  if (Private == nullptr) return;
  if (Private->HiiHandle != nullptr) HiiPackagesRemove(Private->HiiHandle);
  if (Private->DriverHandle != nullptr)
    gBS->UninstallMultipleProtocolInterfaces(Private->DriverHandle, &gEfiDevicePathProtocolGuid, &mVendorPath,
                                             &gEfiHiiConfigAccessProtocolGuid, &Private->ConfigAccess,
                                             nullptr);
  PoolFree(Private);
}

// Start carries the opening label and the boxes, End the closing label; the update replaces what
// lies between the two, so an empty disk list clears the old boxes.
VOID RefreshDiskList(RamDiskConfigPrivate *Private) {
  HiiOpCodeBuffer *Start = HiiOpBufferNew();
  ASSERT(Start != nullptr);
  HiiOpCodeBuffer *End = HiiOpBufferNew();
  ASSERT(End != nullptr);
  if (Start == nullptr || End == nullptr) {
    if (Start != nullptr) HiiOpBufferRelease(Start);
    if (End != nullptr) HiiOpBufferRelease(End);
    return;
  }
  IfrGuidLabelOpCode(Start, DiskListStartLabel);
  IfrGuidLabelOpCode(End, DiskListEndLabel);
  UINT16 Position = 0;
  for (ListLink *Link = GetFirstNode(&gRegisteredRamDisks); !ListIsHead(&gRegisteredRamDisks, Link);
       Link = ListNext(&gRegisteredRamDisks, Link), Position++) {
    RamDiskPrivate *Disk = DiskOfLink(Link);
    // Question ids beyond 0x1FFF would leave the range the callback gives to check boxes.
    if (FirstCheckBoxId + Position > LastCheckBoxId) break;
    Disk->CheckBoxId = (UINT16)(FirstCheckBoxId + Position);
    // Ids follow list positions and may now belong to another disk, so earlier ticks are dropped.
    Disk->CheckBoxChecked = FALSE;
    CHAR16 Prompt[64];
    // The second number is the last byte, not the end: a disk at 0x80000000 of 0x1000 bytes ends
    // at 0x80000FFF. With two 16-digit addresses the text still fits the 64 characters.
    WideFormat(Prompt, sizeof(Prompt), u"  RAM Disk %d: [0x%lx, 0x%lx]\n", Position, Disk->StartingAddr,
               Disk->StartingAddr + Disk->Size - 1);
    EFI_STRING_ID PromptId = HiiStringStore(Private->HiiHandle, 0, Prompt);
    ASSERT(PromptId != 0);
    CreateCheckBoxOpCode(Start, Disk->CheckBoxId, 0, 0xFFFF, PromptId, STR_RAM_DISK_LIST_HELP,
                         EFI_IFR_FLAG_CALLBACK, 0);
  }
  HiiFormLabelUpdate(Private->HiiHandle, &BelmarkFormSetGuid, MainFormId, Start, End);
  HiiOpBufferRelease(Start);
  HiiOpBufferRelease(End);
}

}  // namespace belmark

// The device manager page: the form sets of the platform-setup class, with those of
// network devices grouped by MAC address.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/BootManagerUiLib.h>
#include <Library/DeviceManagerUiLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/SorvaneHiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Protocol/PciIo.h>

#include "DeviceManagerForms.h"
#include "DeviceManagerStrings.h"

namespace {

// Fills the page's three forms at run time from the form sets registered in the HII database.
// Start registers the page and builds the top form; choosing an entry then calls the action
// handler, which builds the list of MAC addresses or the form of one address. Each build walks all
// package lists, asks whether the device behind a form set has a MAC, and replaces the opcodes
// between two labels. The list build records the addresses in module state, and a later choice
// looks its question id up there, so the list has to be built before a device can be selected.
constexpr EFI_GUID kDeviceManagerVendorGuid = {
    0x102579A0, 0x3686, 0x466E, {0xAC, 0xD8, 0x80, 0xC0, 0x87, 0x04, 0x4F, 0x4A}};
constexpr UINTN kMacListGrowth = 10;
// ListFormSet reads the GUID, title and help at bytes 2 to 21 without a check of its own and
// relies on this minimum.
constexpr UINTN kFormSetOpCodeMinimum = 23;

// Ties the stored MAC text of one list entry to the question id that the browser hands back when
// the entry is chosen.
struct MacDevice {
  EFI_STRING_ID StringId;
  EFI_QUESTION_ID QuestionId;
};

PageRegistration mPage;
MacDevice *mMacDeviceList;
UINTN mMacDeviceCount;
UINTN mMacDeviceCapacity;
// Pool memory owned by this module: replaced on each choice, freed on stop, and null until a
// device has been chosen.
CHAR16 *mSelectedMacText;

// Null equals nothing, not even null, so no form set matches while no MAC is selected.
BOOLEAN TextEquals(CONST CHAR16 *First, CONST CHAR16 *Second) {
  return First != NULL && Second != NULL && WideCompare(First, Second) == 0;
}

// Appends an entry for Text; FALSE when the text cannot be stored or the list cannot grow.
BOOLEAN MacListAdd(CONST CHAR16 *Text) {
  // Keeps the question ids within the range that the action handler recognizes as MAC entries.
  if (mMacDeviceCount >= DEVICE_MAC_QUESTION_LAST - DEVICE_MAC_QUESTION_FIRST + 1) return FALSE;
  // Capacity grows in steps of ten: the first entry allocates 10 and the eleventh moves to 20.
  // List and capacity change only after the allocation has succeeded, so a failure leaves the
  // existing entries usable.
  if (mMacDeviceCount == mMacDeviceCapacity) {
    VOID *Grown = PoolRealloc(mMacDeviceCapacity * sizeof(MacDevice),
                              (mMacDeviceCapacity + kMacListGrowth) * sizeof(MacDevice), mMacDeviceList);
    if (Grown == NULL) return FALSE;
    mMacDeviceList = static_cast<MacDevice *>(Grown);
    mMacDeviceCapacity += kMacListGrowth;
  }
  // Id 0 asks for a new string. The count goes up only after this has worked, so a failed store
  // leaves no half-filled entry in the list.
  EFI_STRING_ID Id = HiiStringStore(mPage.HiiHandle, 0, Text);
  if (Id == 0) return FALSE;
  mMacDeviceList[mMacDeviceCount] = {
      Id, static_cast<EFI_QUESTION_ID>(DEVICE_MAC_QUESTION_FIRST + mMacDeviceCount)};
  mMacDeviceCount++;
  return TRUE;
}

// The text of a string of the page, or of another package list.
zorn::PoolPtr<CHAR16[]> Fetch(EFI_HII_HANDLE Handle, EFI_STRING_ID Id) {
  // Id 0 means no string and gives null without a lookup. The returned pointer owns the pool text.
  return zorn::PoolPtr<CHAR16[]>(Id != 0 ? HiiStringFetch(Handle, Id, NULL) : NULL);
}

// A string of the form set's package list stored as a new string of this page, or the
// page's "Missing String".
EFI_STRING_ID CopyString(EFI_HII_HANDLE From, EFI_STRING_ID Id) {
  // A string id is only valid in its own package list, so the text has to be copied before an
  // opcode of this page can refer to it. The result is 0 if the substitute cannot be fetched
  // either.
  zorn::PoolPtr<CHAR16[]> Text = Fetch(From, Id);
  if (!Text) Text = Fetch(mPage.HiiHandle, STR_MISSING_STRING);
  ASSERT(Text);
  return Text ? HiiStringStore(mPage.HiiHandle, 0, Text.get()) : 0;
}

// What the build learns of one form set's device.
struct DeviceCheck {
  BOOLEAN HasMac = FALSE;           // the device (or a child controller) has a MAC node
  BOOLEAN IsNetworkDevice = FALSE;  // the form being built takes it
  BOOLEAN Found = TRUE;             // the device's handle and its PCI I/O openers were found
};

// Looks for a MAC in the device's own path first and only then in its children. On the list form
// this also adds new addresses to the MAC list, through NetworkDeviceCheck.
DeviceCheck CheckDevice(EFI_FORM_ID FormId, EFI_HANDLE DriverHandle) {
  DeviceCheck Result;
  EFI_DEVICE_PATH_PROTOCOL *Path = GetHandleDevicePath(DriverHandle);
  if (Path == NULL) {
    Result.Found = FALSE;
    return Result;
  }
  if (NetworkDeviceCheck(FormId, &Result.IsNetworkDevice, Path)) {
    Result.HasMac = TRUE;
    return Result;
  }
  // A form set on a PCI device: its network children (opened by child controller) decide.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Device = NULL;
  zorn::PoolPtr<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY[]> Openers;
  UINTN OpenerCount = 0;
  // LocateDevicePath also accepts a handle that matches just the front of the path. Requiring the
  // remainder to be at its end rejects such a parent device.
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Device)) ||
      !IsDevicePathEnd(Remaining) ||
      EFI_ERROR(gBS->OpenProtocolInformation(Device, &gEfiPciIoProtocolGuid, Openers.out(), &OpenerCount))) {
    Result.Found = FALSE;
    return Result;
  }
  for (UINTN I = 0; I < OpenerCount; I++) {
    // Other openers, such as the driver itself, do not stand for a child device.
    if ((Openers[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0) continue;
    EFI_DEVICE_PATH_PROTOCOL *ChildPath = NULL;
    if (EFI_ERROR(gBS->OpenProtocol(Openers[I].ControllerHandle, &gEfiDevicePathProtocolGuid,
                                    reinterpret_cast<VOID **>(&ChildPath), NULL, NULL,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
        ChildPath == NULL) {
      continue;
    }
    BOOLEAN Taken = FALSE;
    if (!NetworkDeviceCheck(FormId, &Taken, ChildPath)) continue;
    Result.HasMac = TRUE;
    // The list form goes on through the remaining children, because each one may contribute an
    // address of its own.
    if (FormId != NETWORK_DEVICE_LIST_FORM) {
      Result.IsNetworkDevice = Taken;
      break;
    }
    Result.IsNetworkDevice = Result.IsNetworkDevice || Taken;
  }
  return Result;
}

// Index is the position in the handle list and keeps the question ids of one build distinct. Title
// and help ids are stored low byte first, so bytes 0x34 0x12 mean 0x1234.
VOID ListFormSet(HiiOpCodeBuffer *Buffer, EFI_HII_HANDLE Handle, CONST UINT8 *FormSet, UINTN Index) {
  EFI_STRING_ID Title = CopyString(Handle, static_cast<EFI_STRING_ID>(FormSet[18] | (FormSet[19] << 8)));
  EFI_STRING_ID Help = CopyString(Handle, static_cast<EFI_STRING_ID>(FormSet[20] | (FormSet[21] << 8)));
  zorn::PoolPtr<CHAR16[]> PathText(HiiHandleDevicePathText(Handle));
  EFI_STRING_ID PathId = PathText ? HiiStringStore(mPage.HiiHandle, 0, PathText.get()) : 0;
  EFI_GUID Guid;
  MemCopy(&Guid, FormSet + 2, sizeof(Guid));
  sorvane::CreateFormSetGotoOpCode(Buffer, Title, Help,
                                   static_cast<EFI_QUESTION_ID>(DEVICE_FORMSET_QUESTION_FIRST + Index), &Guid,
                                   PathId);
}

// The first form set of the list with the platform-setup class, or null.
CONST UINT8 *PlatformSetupFormSet(CONST UINT8 *OpCodes, UINTN Size) {
  for (UINTN Offset = 0; Offset + 2 <= Size;) {
    CONST UINT8 *Op = OpCodes + Offset;
    // The top bit of the length byte is the scope flag, not length: 0x97 means 23 bytes.
    UINTN Length = Op[1] & 0x7F;
    // A length of 0 would keep the walk in place for ever, and one beyond the remaining bytes
    // would lead reads past the buffer.
    if (Length < 2 || Length > Size - Offset) return NULL;
    if (Length >= kFormSetOpCodeMinimum && HiiFormSetHasClassGuid(Op, &gEfiHiiPlatformSetupFormsetGuid))
      return Op;
    Offset += Length;
  }
  return NULL;
}

}  // namespace

extern "C" EFI_HII_HANDLE EFIAPI DeviceManagerHiiHandle(VOID) {
  return mPage.HiiHandle;
}

// Goes from the package list to its driver handle, to that handle's device path and then to text.
// Null if one of these steps yields nothing; otherwise the caller frees the text.
extern "C" CHAR16 *EFIAPI HiiHandleDevicePathText(EFI_HII_HANDLE HiiHandle) {
  ASSERT(HiiHandle != NULL);
  if (HiiHandle == NULL || gHiiDatabase == NULL) return NULL;
  EFI_HANDLE Driver = NULL;
  if (EFI_ERROR(gHiiDatabase->GetPackageListHandle(gHiiDatabase, HiiHandle, &Driver))) return NULL;
  EFI_DEVICE_PATH_PROTOCOL *Path = GetHandleDevicePath(Driver);
  return Path != NULL ? BmDevicePathText(Path) : NULL;
}

// The return value says whether the path has a MAC node; IsNetworkDevice says whether the form
// being built takes the device. For the list form it is TRUE only when the address was newly
// added, so this check changes the list.
extern "C" BOOLEAN EFIAPI NetworkDeviceCheck(EFI_FORM_ID FormId, BOOLEAN *IsNetworkDevice,
                                             CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  ASSERT(DevicePath != NULL);
  *IsNetworkDevice = FALSE;
  if (DevicePath == NULL) return FALSE;
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
  while (!NodeIsEndType(Node) && NodeLength(Node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL) &&
         !(DevicePathType(Node) == MESSAGING_DEVICE_PATH && DevicePathSubType(Node) == MSG_MAC_ADDR_DP)) {
    Node = NodeNext(Node);
  }
  if (NodeIsEndType(Node) || NodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
  if (FormId == DEVICE_MANAGER_FORM) {
    *IsNetworkDevice = TRUE;
    return TRUE;
  }
  // The text includes the VLAN id, which is why a VLAN child counts as a device of its own. A MAC
  // node too short for DeviceMacText yields no text; the path still counts as having a MAC, but no
  // form takes it.
  zorn::PoolPtr<CHAR16[]> Text(DeviceMacText(DevicePath));
  if (!Text) return TRUE;
  if (FormId == NETWORK_DEVICE_LIST_FORM) {
    // Two form sets under one MAC give the same text, so the second finds it here and adds
    // nothing.
    for (UINTN I = 0; I < mMacDeviceCount; I++) {
      zorn::PoolPtr<CHAR16[]> Listed = Fetch(mPage.HiiHandle, mMacDeviceList[I].StringId);
      if (!Listed || TextEquals(Listed.get(), Text.get())) return TRUE;
    }
    *IsNetworkDevice = MacListAdd(Text.get());
  } else if (FormId == NETWORK_DEVICE_FORM) {
    *IsNetworkDevice = TextEquals(Text.get(), mSelectedMacText);
  }
  return TRUE;
}

extern "C" VOID EFIAPI DeviceManagerFormBuild(EFI_FORM_ID FormId) {
  if (FormId == NETWORK_DEVICE_LIST_FORM) {
    // Empties the list but keeps its memory. Question ids start from the first one again, so they
    // refer to the latest list build only.
    mMacDeviceCount = 0;
  } else if (FormId == NETWORK_DEVICE_FORM) {
    zorn::PoolPtr<CHAR16[]> Head = Fetch(mPage.HiiHandle, STR_FORM_NETWORK_DEVICE_TITLE);
    if (!Head) return;
    CHAR16 Title[160];
    // The longest MAC text is 104 characters, which with the blank and the terminator leaves 54 of
    // the 160 for the heading. The result goes to a different string id, so the heading stays
    // intact for the next build.
    WideFormat(Title, sizeof(Title), u"%s %s", Head.get(), mSelectedMacText != NULL ? mSelectedMacText : u"");
    HiiStringStore(mPage.HiiHandle, STR_FORM_NETWORK_DEVICE_TITLE_HEAD, Title);
  }
  HiiOpCodeBuffer *Start = HiiOpBufferNew();
  HiiOpCodeBuffer *End = HiiOpBufferNew();
  ASSERT(Start != NULL);
  ASSERT(End != NULL);
  // Covers each return from here on. Either buffer may be null if just one allocation failed.
  zorn::ScopeExit Release([&] {
    if (Start != NULL) HiiOpBufferRelease(Start);
    if (End != NULL) HiiOpBufferRelease(End);
  });
  if (Start == NULL || End == NULL) return;
  // The start label differs per form, for example 0x1101 for form 0x1001, while the end label is
  // shared. Both must match labels in the form for the update to find its place.
  IfrGuidLabelOpCode(Start, static_cast<UINT16>(FormId + 0x100));
  IfrGuidLabelOpCode(End, 0xFFFF);

  zorn::PoolPtr<EFI_HII_HANDLE[]> Handles(HiiHandleList());
  ASSERT(Handles);
  BOOLEAN NetworkListOffered = FALSE;
  // The list ends with a null handle. If it could not be fetched, the loop is skipped and the
  // update below still runs with the bare labels.
  for (UINTN H = 0; Handles && Handles[H] != NULL; H++) {
    zorn::PoolPtr<UINT8[]> OpCodes;
    UINTN Size = 0;
    if (EFI_ERROR(HiiFormSetOpCodes(Handles[H], OpCodes.out(), &Size)) && !OpCodes) continue;
    CONST UINT8 *FormSet = PlatformSetupFormSet(OpCodes.get(), Size);
    if (FormSet == NULL) continue;

    EFI_HANDLE Driver = NULL;
    DeviceCheck Device;
    // Taken before CheckDevice, which may append to the list. If it grows from 1 to 3 here,
    // exactly entries 1 and 2 get an opcode below, and a repeated MAC gets none.
    UINTN ListedBefore = mMacDeviceCount;
    if (gHiiDatabase == NULL ||
        EFI_ERROR(gHiiDatabase->GetPackageListHandle(gHiiDatabase, Handles[H], &Driver))) {
      Device.Found = FALSE;
    } else {
      Device = CheckDevice(FormId, Driver);
    }
    if (Device.HasMac) {
      // All network devices share one entry on the top form, however many form sets have a MAC.
      if (FormId == DEVICE_MANAGER_FORM && !NetworkListOffered) {
        NetworkListOffered = TRUE;
        CreateFormGotoOpCode(Start, NETWORK_DEVICE_LIST_FORM, STR_FORM_NETWORK_DEVICE_LIST_TITLE,
                             STR_NETWORK_DEVICE_LIST_HELP, EFI_IFR_FLAG_CALLBACK,
                             NETWORK_DEVICE_LIST_QUESTION);
      } else if (FormId == NETWORK_DEVICE_LIST_FORM) {
        for (UINTN I = ListedBefore; I < mMacDeviceCount; I++) {
          CreateFormGotoOpCode(Start, NETWORK_DEVICE_FORM, mMacDeviceList[I].StringId,
                               STR_FORM_NETWORK_DEVICE_TITLE, EFI_IFR_FLAG_CALLBACK,
                               mMacDeviceList[I].QuestionId);
        }
      } else if (FormId == NETWORK_DEVICE_FORM && Device.IsNetworkDevice) {
        ListFormSet(Start, Handles[H], FormSet, H);
      }
      // Keeps form sets with a MAC from also being listed directly on the device manager form.
      continue;
    }
    // Not a network device: only the device manager form lists it.
    if (FormId == DEVICE_MANAGER_FORM) ListFormSet(Start, Handles[H], FormSet, H);
  }
  EFI_GUID Page = DeviceManagerFormSetGuid;
  HiiFormLabelUpdate(mPage.HiiHandle, &Page, FormId, Start, End);
}

extern "C" EFI_STATUS EFIAPI DeviceManagerPageFormExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                          CONST EFI_STRING Request, EFI_STRING *Progress,
                                                          EFI_STRING *Results) {
  return PageFormExtract(This, Request, Progress, Results);
}

extern "C" EFI_STATUS EFIAPI DeviceManagerPageFormRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                        CONST EFI_STRING Configuration,
                                                        EFI_STRING *Progress) {
  return PageFormRoute(This, Configuration, Progress);
}

extern "C" EFI_STATUS EFIAPI DeviceManagerPageFormAction(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *,
                                                         EFI_BROWSER_ACTION Action,
                                                         EFI_QUESTION_ID QuestionId, UINT8,
                                                         EFI_IFR_TYPE_VALUE *Value,
                                                         EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action != EFI_BROWSER_ACTION_CHANGING) return EFI_UNSUPPORTED;
  if (Value == NULL || ActionRequest == NULL) return EFI_INVALID_PARAMETER;
  // The selection has to be stored before the build, which uses it both for the title and to pick
  // the form sets.
  if (QuestionId >= DEVICE_MAC_QUESTION_FIRST && QuestionId <= DEVICE_MAC_QUESTION_LAST) {
    for (UINTN I = 0; I < mMacDeviceCount; I++) {
      if (mMacDeviceList[I].QuestionId != QuestionId) continue;
      // The old text is freed before it is replaced. If the new fetch fails, the selection is null
      // and the device form lists no form sets.
      if (mSelectedMacText != NULL) PoolFree(mSelectedMacText);
      mSelectedMacText = HiiStringFetch(mPage.HiiHandle, mMacDeviceList[I].StringId, NULL);
    }
    DeviceManagerFormBuild(NETWORK_DEVICE_FORM);
  } else if (QuestionId == NETWORK_DEVICE_LIST_QUESTION) {
    DeviceManagerFormBuild(NETWORK_DEVICE_LIST_FORM);
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI DeviceManagerUiStart(EFI_HANDLE) {
  EFI_STATUS Status = PageInstall(&mPage, &kDeviceManagerVendorGuid, DeviceManagerPageFormExtract,
                                  DeviceManagerPageFormRoute, DeviceManagerPageFormAction);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  EFI_GUID FormSet = DeviceManagerFormSetGuid;
  // Needs the driver handle that PageInstall has set, and must itself precede the form build,
  // which stores strings under this HII handle.
  mPage.HiiHandle =
      HiiPackagesAdd(&FormSet, mPage.DriverHandle, DeviceManagerHiiForms, DeviceManagerHiiStrings, NULL);
  ASSERT(mPage.HiiHandle != NULL);
  if (mPage.HiiHandle == NULL) {
    // Undoes the registration, so a failed start leaves no page installed.
    PageUninstall(&mPage);
    return EFI_OUT_OF_RESOURCES;
  }
  DeviceManagerFormBuild(DEVICE_MANAGER_FORM);
  return EFI_SUCCESS;
}

// Pointers and counters are cleared together. With a capacity left over, MacListAdd would skip its
// allocation after a restart and write through a null list.
extern "C" VOID EFIAPI DeviceManagerUiStop(VOID) {
  PageUninstall(&mPage);
  mPage.HiiHandle = NULL;
  if (mMacDeviceList != NULL) PoolFree(mMacDeviceList);
  mMacDeviceList = NULL;
  mMacDeviceCount = mMacDeviceCapacity = 0;
  if (mSelectedMacText != NULL) PoolFree(mSelectedMacText);
  mSelectedMacText = NULL;
}

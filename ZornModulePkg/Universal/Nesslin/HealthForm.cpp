// Rebuilding the list of driver-health records between the labels of a form.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>

#include "HealthConfigureForms.h"
#include "HealthStatusForms.h"
#include "Nesslin.h"
#include "NesslinStrings.h"

namespace nesslin {

// Replaces the statements between the start and end labels of a health form with one statement per
// listed record. UpdateHealthForm renews the records in gManager, then turns each into a prompt
// from its driver and controller names, a help text from its status and messages, and an opcode
// chosen by its status. The records stay in gManager afterwards, because the question ids of the
// action statements are their indexes plus FirstRecordQuestion.
ManagerState gManager;

namespace {

// The text of a status, or none for a status outside 0-5.
EFI_STRING_ID StatusText(UINT32 HealthStatus) {
  // The order follows the numeric status values: status 3 reads STR_FAILED, so moving an entry
  // would mislabel records.
  static CONST EFI_STRING_ID Texts[] = {STR_HEALTHY, STR_REPAIR_REQUIRED,    STR_CONFIGURATION_REQUIRED,
                                        STR_FAILED,  STR_RECONNECT_REQUIRED, STR_REBOOT_REQUIRED};
  // Status 7 lies past the six entries and gives 0, on which StoreHelp leaves out the status line.
  return HealthStatus < sizeof(Texts) / sizeof(Texts[0]) ? Texts[HealthStatus] : 0;
}

// StrSize counts bytes including the terminator, so the copy is a complete string. It is pool
// memory that the caller must free.
CHAR16 *CopyText(CONST CHAR16 *Text) {
  return Text != NULL ? static_cast<CHAR16 *>(PoolAllocateCopy(StrSize(Text), Text)) : NULL;
}

// A copy of the driver's name: component name 2, then 1, then its device-path text.
CHAR16 *DriverName(EFI_HANDLE DriverHandle) {
  CHAR16 *Name = NULL;
  // The older interface is asked only when component name 2 fails. The name found is copied so
  // that the caller can free the result whichever way it was made.
  if (!EFI_ERROR(DriverDisplayName(&gEfiComponentName2ProtocolGuid, DriverHandle, &Name)) ||
      !EFI_ERROR(DriverDisplayName(&gEfiComponentNameProtocolGuid, DriverHandle, &Name))) {
    return CopyText(Name);
  }
  return DevicePathAsText(GetHandleDevicePath(DriverHandle), FALSE, TRUE);
}

CHAR16 *ControllerName(CONST DriverHealthInfo &Record) {
  CHAR16 *Name = NULL;
  if (!EFI_ERROR(ControllerDisplayName(&gEfiComponentName2ProtocolGuid, Record.DriverHealthHandle,
                                       Record.ControllerHandle, Record.ChildHandle, &Name)) ||
      !EFI_ERROR(ControllerDisplayName(&gEfiComponentNameProtocolGuid, Record.DriverHealthHandle,
                                       Record.ControllerHandle, Record.ChildHandle, &Name))) {
    return CopyText(Name);
  }
  // The child is the more specific device, so its path is preferred; the controller's path stands
  // in when there is no child.
  EFI_HANDLE Named = Record.ChildHandle != NULL ? Record.ChildHandle : Record.ControllerHandle;
  return DevicePathAsText(GetHandleDevicePath(Named), FALSE, TRUE);
}

EFI_STRING_ID StorePrompt(CONST DriverHealthInfo &Record) {
  zorn::PoolPtr<CHAR16[]> Driver(DriverName(Record.DriverHealthHandle));
  CONST CHAR16 *DriverText = Driver ? Driver.get() : u"Unknown";
  CHAR16 Buffer[HealthTextBufferSize / sizeof(CHAR16)];
  if (Record.ControllerHandle == NULL) {
    WideFormat(Buffer, sizeof(Buffer), u"%s", DriverText);
  } else {
    zorn::PoolPtr<CHAR16[]> Controller(ControllerName(Record));
    WideFormat(Buffer, sizeof(Buffer), u"%s    %s", DriverText, Controller ? Controller.get() : u"Unknown");
  }
  return HiiStringStore(gManager.HiiHandle, 0, Buffer);
}

// The status line, an empty line, then one line per message (a message without text in
// the current language reads as the formatter's missing-string text).
EFI_STRING_ID StoreHelp(CONST DriverHealthInfo &Record) {
  CHAR16 Buffer[HealthTextBufferSize / sizeof(CHAR16)];
  // Used counts characters while WideFormat takes its room in bytes. After "Healthy." and its CR
  // LF, Used is 10, so the next message starts at Buffer + 10 with 1024 - 20 = 1004 bytes left.
  UINTN Used = 0;
  EFI_STRING_ID Status = StatusText(Record.HealthStatus);
  Buffer[0] = 0;
  if (Status != 0) {
    zorn::PoolPtr<CHAR16[]> Text(HiiStringFetch(gManager.HiiHandle, Status, NULL));
    Used = WideFormat(Buffer, sizeof(Buffer), u"%s\n", Text.get());
  }
  for (UINTN I = 0; Record.MessageList != NULL && Record.MessageList[I].HiiHandle != NULL; I++) {
    // Stops when only the terminator's place is left: the buffer holds 512 characters, so Used =
    // 511 ends the loop and the remaining messages are dropped.
    if (Used + 1 >= sizeof(Buffer) / sizeof(CHAR16)) break;
    zorn::PoolPtr<CHAR16[]> Text(
        HiiStringFetch(Record.MessageList[I].HiiHandle, Record.MessageList[I].StringId, NULL));
    Used += WideFormat(Buffer + Used, sizeof(Buffer) - Used * sizeof(CHAR16), u"\n%s", Text.get());
  }
  return HiiStringStore(gManager.HiiHandle, 0, Buffer);
}

// The driver's own form set of the driver-health class in the record's package list:
// FALSE when the list or such a form set cannot be found. Every length of the exported
// list is checked before it is followed.
BOOLEAN FindDriverForm(EFI_HII_HANDLE HiiHandle, EFI_GUID *FormSet) {
  UINTN Size = 0;
  EFI_STATUS Status = gHiiDatabase->ExportPackageLists(gHiiDatabase, HiiHandle, &Size, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL || Size < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return FALSE;
  zorn::PoolPtr<UINT8[]> List(static_cast<UINT8 *>(PoolAlloc(Size)));
  if (!List) return FALSE;
  if (EFI_ERROR(gHiiDatabase->ExportPackageLists(
          gHiiDatabase, HiiHandle, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.get())))) {
    return FALSE;
  }
  // The list header is a 16-byte GUID followed by its 32-bit length, hence offset 16.
  UINT32 ListLength = LoadU32Unaligned(reinterpret_cast<CONST UINT32 *>(List.get() + 16));
  if (ListLength > Size) ListLength = static_cast<UINT32>(Size);
  UINTN Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (Offset + sizeof(EFI_HII_PACKAGE_HEADER) <= ListLength) {
    UINT32 Header = LoadU32Unaligned(reinterpret_cast<CONST UINT32 *>(List.get() + Offset));
    UINT32 PackageLength = Header & 0xFFFFFF;
    // The low 24 bits are the length and the top 8 the type. A length below the header size could
    // keep Offset from advancing, and one beyond the rest of the list would lead the walk out of
    // the buffer.
    if (PackageLength < sizeof(EFI_HII_PACKAGE_HEADER) || PackageLength > ListLength - Offset) return FALSE;
    if ((Header >> 24) == EFI_HII_PACKAGE_FORMS) {
      UINTN Op = Offset + sizeof(EFI_HII_PACKAGE_HEADER);
      while (Op + 2 <= Offset + PackageLength) {
        CONST UINT8 *Code = List.get() + Op;
        UINTN OpLength = Code[1] & 0x7F;
        // The low 7 bits of an opcode's second byte are its length. A bad one ends only this
        // package; the outer loop goes on with the next.
        if (OpLength < 2 || OpLength > Offset + PackageLength - Op) break;
        // The opcode header, GUID, title and help take 2 + 16 + 2 + 2 = 22 bytes, so a longer
        // opcode also has the flags byte that precedes the class GUIDs.
        if (Code[0] == EFI_IFR_FORM_SET_OP && OpLength > 22 &&
            HiiFormSetHasClassGuid(Code, &DriverHealthFormSetClass)) {
          MemCopy(FormSet, Code + 2, sizeof(EFI_GUID));
          return TRUE;
        }
        Op += OpLength;
      }
    }
    Offset += PackageLength;
  }
  return FALSE;
}

VOID AppendText(HiiOpCodeBuffer *Buffer, EFI_STRING_ID Prompt, EFI_STRING_ID Help) {
  EFI_IFR_TEXT Text = {};
  Text.Statement.Prompt = Prompt;
  Text.Statement.Help = Help;
  HiiOpAppend(Buffer, &Text, EFI_IFR_TEXT_OP, sizeof(Text));
}

VOID AppendStatement(HiiOpCodeBuffer *Buffer, CONST DriverHealthInfo &Record, UINTN Index) {
  EFI_STRING_ID Prompt = StorePrompt(Record);
  EFI_STRING_ID Help = StoreHelp(Record);
  switch (Record.HealthStatus) {
    case EfiDriverHealthStatusRepairRequired:
    case EfiDriverHealthStatusReconnectRequired:
    case EfiDriverHealthStatusRebootRequired:
      // The id carries the record's index: record 0 becomes question 3 and record 3 becomes
      // question 6, clear of the two form questions.
      CreateActionOpCode(Buffer, static_cast<EFI_QUESTION_ID>(Index + FirstRecordQuestion), Prompt, Help,
                         EFI_IFR_FLAG_CALLBACK, 0);
      return;
    case EfiDriverHealthStatusConfigurationRequired: {
      // A goto into the driver's own form set; without one the entry is shown as text.
      EFI_GUID FormSet;
      EFI_HANDLE Driver = NULL;
      if (Record.HiiHandle != NULL &&
          !EFI_ERROR(gHiiDatabase->GetPackageListHandle(gHiiDatabase, Record.HiiHandle, &Driver)) &&
          FindDriverForm(Record.HiiHandle, &FormSet)) {
        // Driver is the handle the package list was registered on; its path tells the browser
        // where to find the form set.
        zorn::PoolPtr<CHAR16[]> PathText(DevicePathAsText(GetHandleDevicePath(Driver), FALSE, TRUE));
        EFI_STRING_ID PathId = PathText ? HiiStringStore(gManager.HiiHandle, 0, PathText.get()) : 0;
        CreateFormSetGotoOpCode(Buffer, 0, Prompt, Help, 0, 0, 0, &FormSet, PathId);
        return;
      }
      break;
    }
    default:
      break;
  }
  AppendText(Buffer, Prompt, Help);
}

}  // namespace

VOID UpdateHealthForm(BOOLEAN ConfigureOnly) {
  // The old records are released before the pointer is overwritten, and pointer and count are
  // cleared together so that they agree while the new ones are collected.
  BmDriverHealthRelease(gManager.Records, gManager.RecordCount);
  gManager.Records = NULL;
  gManager.RecordCount = 0;
  gManager.Records = BmCollectDriverHealth(&gManager.RecordCount);

  HiiOpCodeBuffer *Start = HiiOpBufferNew();
  HiiOpCodeBuffer *End = HiiOpBufferNew();
  ASSERT(Start != NULL);
  ASSERT(End != NULL);
  zorn::ScopeExit Release([&] {
    if (Start != NULL) HiiOpBufferRelease(Start);
    if (End != NULL) HiiOpBufferRelease(End);
  });
  // ASSERT can be compiled out, so the failure is handled here too; Release frees whichever buffer
  // was made.
  if (Start == NULL || End == NULL) return;
  IfrGuidLabelOpCode(Start, HealthStartLabel);
  IfrGuidLabelOpCode(End, HealthEndLabel);
  for (UINTN I = 0; I < gManager.RecordCount; I++) {
    CONST DriverHealthInfo &Record = gManager.Records[I];
    // Skipped records still advance I, so a filtered list keeps the indexes of gManager.Records.
    if (ConfigureOnly && Record.HealthStatus != EfiDriverHealthStatusConfigurationRequired) continue;
    AppendStatement(Start, Record, I);
  }
  // With no matching record, Start holds just its label and the form is left empty between the
  // labels.
  EFI_STATUS Status = HiiFormLabelUpdate(
      gManager.HiiHandle, ConfigureOnly ? &HealthConfigureFormSetGuid : &HealthStatusFormSetGuid,
      HealthFormId, Start, End);
  ASSERT_EFI_ERROR(Status);
}

}  // namespace nesslin

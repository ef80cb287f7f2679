// The form-building routines as Sorvane calls them: every call of the application fixes
// these arguments, so its copies have them built in (the boot maintenance varstore
// 0x1000, goto form 0 with no flags, subtitles without help, actions with the callback
// flag). Anything else goes to the general routines of HiiLib.h.
#pragma once

#include <Library/HiiLib.h>

namespace sorvane {

// The boot maintenance manager's varstore: id, GUID and name.
constexpr EFI_VARSTORE_ID BmmVarStoreId = 0x1000;
inline constexpr EFI_GUID BmmVarStoreGuid = {
    0x642237C7, 0x35D4, 0x472D, {0x83, 0x65, 0x12, 0xE0, 0xCC, 0xF2, 0x7A, 0x22}};
inline constexpr CHAR16 BmmVarStoreName[] = u"BmmData";

inline UINT8 *CreateCheckBoxOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_QUESTION_ID QuestionId,
                                   UINT16 VarOffset, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                                   UINT8 QuestionFlags, UINT8 CheckBoxFlags) {
  return ::CreateCheckBoxOpCode(OpCodeHandle, QuestionId, BmmVarStoreId, VarOffset, Prompt, Help,
                                QuestionFlags, CheckBoxFlags);
}

inline UINT8 *CreateFormSetGotoOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                                      EFI_QUESTION_ID QuestionId, CONST EFI_GUID *FormSetGuid,
                                      EFI_STRING_ID DevicePathStringId) {
  return ::CreateFormSetGotoOpCode(OpCodeHandle, 0, Prompt, Help, 0, QuestionId, 0, FormSetGuid,
                                   DevicePathStringId);
}

inline UINT8 *CreateSubtitleOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_STRING_ID Prompt, UINT8 Scope) {
  return ::CreateSubtitleOpCode(OpCodeHandle, Prompt, 0, 0, Scope);
}

inline UINT8 *CreateActionOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_QUESTION_ID QuestionId,
                                 EFI_STRING_ID Prompt, EFI_STRING_ID Help) {
  return ::CreateActionOpCode(OpCodeHandle, QuestionId, Prompt, Help, EFI_IFR_FLAG_CALLBACK, 0);
}

inline CHAR16 *BuildConfigHeader(EFI_HANDLE DriverHandle) {
  return ::BuildConfigHeader(&BmmVarStoreGuid, BmmVarStoreName, DriverHandle);
}

inline BOOLEAN ConfigHeaderMatches(CONST CHAR16 *ConfigHdr) {
  return ::ConfigHeaderMatches(ConfigHdr, &BmmVarStoreGuid, BmmVarStoreName);
}

inline CHAR16 *BrowserDataAccess(CONST CHAR16 *SetResultsData) {
  return ::BrowserDataAccess(&BmmVarStoreGuid, BmmVarStoreName, SetResultsData);
}

}  // namespace sorvane

// Registering, removing and reading HII string packages; building IFR opcodes and
// splicing them into registered forms; configuration headers and the browser's
// uncommitted varstore copy.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiHii.h>

extern "C" {
// Builds one package list (GUID, then the packages of every array, then the end
// package) and registers it for DeviceHandle. Each array (VOID *, the list ended by
// a null pointer) starts with a UINT32 holding its total length, that field
// included. Null when the arrays hold no package, an array is malformed, memory runs
// out or the database refuses.
EFI_HII_HANDLE EFIAPI HiiPackagesAdd(CONST EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...);

// Removes the package list; a refusal of the database is a status assertion.
VOID EFIAPI HiiPackagesRemove(EFI_HII_HANDLE HiiHandle);

// The package list's languages, ";"-separated, as a new pool ASCII string, or null.
CHAR8 *EFIAPI HiiPackageLanguages(EFI_HII_HANDLE HiiHandle);

// The string in the best language as a new pool string, or null. Tried in order:
// Language (when given), the "PlatformLang" variable, the package list's first
// language.
EFI_STRING EFIAPI HiiStringFetch(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId,
                                 CONST CHAR8 *Language OPTIONAL);

// Creates the string (StringId 0) or replaces it, in every language of the package
// list except the "x-UEFI" ones; a new string gets one id, valid in each of them.
// Returns the id, or 0 when a call failed or no language was handled.
EFI_STRING_ID EFIAPI HiiStringStore(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, CONST CHAR16 *String);

// Every package list of the HII database, in a new zeroed array ended by a null
// handle (the caller frees it); null when there is none or memory runs out.
EFI_HII_HANDLE *EFIAPI HiiHandleList(VOID);
}

//
// Opcode buffers. An opcode buffer starts at 512 bytes and grows by the request plus
// 512 bytes; opcodes are written in place.
//
struct HiiOpCodeBuffer {
  UINT8 *Buffer;     // the opcodes, back to back
  UINTN BufferSize;  // bytes allocated at Buffer
  UINTN Position;    // bytes in use; never above BufferSize
};

extern "C" {
// A new empty buffer, or null when memory runs out.
HiiOpCodeBuffer *EFIAPI HiiOpBufferNew(VOID);
VOID EFIAPI HiiOpBufferRelease(HiiOpCodeBuffer *OpCodeHandle);
// Room for Size more bytes: their address (valid until the buffer grows again), or
// null when the buffer cannot grow (an assertion).
UINT8 *EFIAPI HiiOpBufferReserve(HiiOpCodeBuffer *OpCodeHandle, UINTN Size);
// Writes the header into the template OpCode (type; Scope << 7 | the whole length),
// appends its first OpCodeSize bytes and reserves ExtensionSize unwritten bytes behind
// them; the new opcode's address, or null (longer than 0x7F bytes, or no memory).
UINT8 *EFIAPI HiiOpAppendExt(HiiOpCodeBuffer *OpCodeHandle, VOID *OpCode, UINT8 OpCodeType, UINTN OpCodeSize,
                             UINTN ExtensionSize, UINT8 Scope);
UINT8 *EFIAPI HiiOpAppend(HiiOpCodeBuffer *OpCodeHandle, VOID *OpCode, UINT8 OpCodeType, UINTN OpCodeSize);
// Appends the bytes in use of another buffer.
UINT8 *EFIAPI HiiOpAppendRaw(HiiOpCodeBuffer *OpCodeHandle, HiiOpCodeBuffer *RawOpCodeHandle);

//
// Creators: each appends one opcode and returns its address in the buffer (valid
// until the buffer grows again), or null when it could not be appended. These take
// every field; an image whose calls all fix some of them wraps them.
//
// Goto to a form of this form set (15 bytes).
UINT8 *EFIAPI CreateFormGotoOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_FORM_ID FormId, EFI_STRING_ID Prompt,
                                   EFI_STRING_ID Help, UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId);
// Goto to another form set: 35 bytes, or 33 when DevicePath is 0.
UINT8 *EFIAPI CreateFormSetGotoOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_FORM_ID FormId, EFI_STRING_ID Prompt,
                                      EFI_STRING_ID Help, UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId,
                                      EFI_QUESTION_ID RefQuestionId, CONST EFI_GUID *FormSetGuid,
                                      EFI_STRING_ID DevicePath);
UINT8 *EFIAPI CreateCheckBoxOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_QUESTION_ID QuestionId,
                                   EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                                   EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 CheckBoxFlags);
UINT8 *EFIAPI CreateSubtitleOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                                   UINT8 Flags, UINT8 Scope);
UINT8 *EFIAPI CreateActionOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_QUESTION_ID QuestionId,
                                 EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                                 EFI_STRING_ID QuestionConfig);
// The one-of (14 + 3 x W bytes, W = 1 << (OneOfFlags & 3), range all zero) with its
// scope, then every opcode of OptionsOpCodeHandle, then the end; the one-of's address.
UINT8 *EFIAPI CreateOneOfOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_QUESTION_ID QuestionId,
                                EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                                EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 OneOfFlags,
                                HiiOpCodeBuffer *OptionsOpCodeHandle);
// 6 bytes plus the type's width (types 0 to 7), holding the low bytes of Value.
UINT8 *EFIAPI CreateOneOfOptionOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_STRING_ID StringId, UINT8 Flags,
                                      UINT8 Type, UINT64 Value);
UINT8 *EFIAPI CreateEndOpCode(HiiOpCodeBuffer *OpCodeHandle);
// The 21-byte GUID opcode of the IFR extension GUID; bytes 18-20 are the caller's.
UINT8 *EFIAPI HiiOpExtensionGuid(HiiOpCodeBuffer *OpCodeHandle);
// The extension GUID opcode of a label (extend code 0, the number in bytes 19-20).
UINT8 *EFIAPI IfrGuidLabelOpCode(HiiOpCodeBuffer *OpCodeHandle, UINT16 LabelNumber);
UINT8 *EFIAPI CreateStringOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_QUESTION_ID QuestionId,
                                 EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                                 EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 StringFlags, UINT8 MinSize,
                                 UINT8 MaxSize);
// 14 + 3 x W bytes, W = 1 << (NumericFlags & 3); the range is cut to that width.
UINT8 *EFIAPI CreateNumericOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_QUESTION_ID QuestionId,
                                  EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                                  EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 NumericFlags, UINT64 Minimum,
                                  UINT64 Maximum, UINT64 Step);

//
// Registered forms.
//
// Replaces what lies between the start and end anchors (the first opcode of each
// buffer) of form FormId of form set FormSetGuid with the rest of the start buffer.
// EFI_NOT_FOUND when no such anchor pair exists or the exported packages are
// malformed; the form is unchanged on every failure.
EFI_STATUS EFIAPI HiiFormLabelUpdate(EFI_HII_HANDLE HiiHandle, CONST EFI_GUID *FormSetGuid,
                                     EFI_FORM_ID FormId, HiiOpCodeBuffer *StartOpCodeHandle,
                                     HiiOpCodeBuffer *EndOpCodeHandle);
// A new buffer holding, back to back, the form-set opcode of each forms package of the
// package list (the caller frees it). EFI_NOT_FOUND when there is none;
// EFI_OUT_OF_RESOURCES keeps what was gathered.
EFI_STATUS EFIAPI HiiFormSetOpCodes(EFI_HII_HANDLE HiiHandle, UINT8 **Buffer, UINTN *BufferSize);
// The class GUIDs of a form-set opcode: flags & 3 of them from byte 23, but no more
// than its length holds (a 23-byte opcode has none whatever its flags say).
UINTN EFIAPI HiiFormSetClassGuidCount(CONST UINT8 *FormSetOpCode);
// Copies class GUID Index; FALSE when there is no such GUID.
BOOLEAN EFIAPI HiiFormSetClassGuidAt(CONST UINT8 *FormSetOpCode, UINTN Index, EFI_GUID *Guid);
BOOLEAN EFIAPI HiiFormSetHasClassGuid(CONST UINT8 *FormSetOpCode, CONST EFI_GUID *ClassGuid);

//
// Configuration strings.
//
// A new ConfigHdr "GUID=..&NAME=..&PATH=.." with lower-case hexadecimal values; an
// empty PATH when DriverHandle is null. Null when the handle has no device path or
// memory runs out.
CHAR16 *EFIAPI BuildConfigHeader(CONST EFI_GUID *Guid, CONST CHAR16 *Name, EFI_HANDLE DriverHandle OPTIONAL);
// TRUE when the GUID= and NAME= values of ConfigHdr equal those of the varstore
// (case counts; PATH= and what follows are ignored).
BOOLEAN EFIAPI ConfigHeaderMatches(CONST CHAR16 *ConfigHdr, CONST EFI_GUID *Guid, CONST CHAR16 *Name);
// TRUE when the spans between StartSearchString and the next StopSearchString of both
// strings are equal (both empty counts); FALSE when a search fails.
BOOLEAN EFIAPI ConfigElementsEqual(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString,
                                   CONST CHAR16 *StartSearchString, CONST CHAR16 *StopSearchString);
// Without SetResultsData: the browser's uncommitted ConfigResp body of the varstore
// (no GUID and no name: the browser's current one) in a new buffer the caller frees.
// With it: hands the text to the browser and returns SetResultsData itself. Null on
// failure or when no form browser is present.
CHAR16 *EFIAPI BrowserDataAccess(CONST EFI_GUID *VarStoreGuid OPTIONAL, CONST CHAR16 *VarStoreName OPTIONAL,
                                 CONST CHAR16 *SetResultsData OPTIONAL);
}

// A probe of the iSCSI configuration form's keywords (not a deliverable): it creates the
// attempt slots, registers the first network controller, installs the form set and then
// runs each load option through the platform's keyword handler:
//   set:KEYWORD=TEXT   SetData with TEXT as the value (UCS-2): "set KEYWORD STATUS"
//   num:KEYWORD=N      SetData with the decimal N as the number: "set KEYWORD STATUS"
//   get:KEYWORD        GetData: "get KEYWORD STATUS VALUE" (the response's VALUE text)
// Pop-ups are printed as "popup TEXT" instead of waiting for a key.
#include <Library/BaseLib/SafeString.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/HiiConfigKeyword.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleNetwork.h>

#include "../ProbeNics.h"
#include "IScsiAttempt.h"
#include "IScsiForm.h"
#include "IScsiFormInternal.h"

namespace {

// The static line is overwritten by each call and holds 1,024 characters with the NUL; the size
// handed to the formatter is in bytes, 2,048.
VOID EFIAPI Say(CONST CHAR16 *Format, ...) {
  static CHAR16 Line[1024];
  VA_LIST Marker;
  VA_START(Marker, Format);
  WideFormatToBuffer(Line, sizeof(Line), Format, Marker);
  VA_END(Marker);
  gST->ConOut->OutputString(gST->ConOut, Line);
}

VOID PrintPopup(CONST CHAR16 *Text) {
  Say(u"popup %s\n", Text);
}

constexpr UINTN kTextMax = 1024;

// Writes exactly Digits lower-case hex digits, highest first, and drops the bits above them: 65
// with 4 digits gives "0041". Used counts characters, not bytes, and stays below kTextMax so that
// the NUL fits.
VOID AppendHex(CHAR16 *Text, UINTN *Used, UINTN Value, UINTN Digits) {
  static CONST CHAR16 kDigits[] = u"0123456789abcdef";
  for (UINTN At = Digits; At-- > 0 && *Used + 1 < kTextMax;)
    Text[(*Used)++] = kDigits[(Value >> (4 * At)) & 0xF];
  Text[*Used] = 0;
}

// A text that would overflow is cut off silently, still ended by a NUL.
VOID Append(CHAR16 *Text, UINTN *Used, CONST CHAR16 *More) {
  while (*More != 0 && *Used + 1 < kTextMax) Text[(*Used)++] = *More++;
  Text[*Used] = 0;
}

// "PATH=<the form's device path>"
VOID AppendPath(CHAR16 *Text, UINTN *Used) {
  Append(Text, Used, u"PATH=");
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  // mCallbackInfo must be set by now, so this runs only after the form set is installed. The
  // status is not looked at: Path stays null on failure.
  gBS->HandleProtocol(mCallbackInfo->DriverHandle, &gEfiDevicePathProtocolGuid,
                      reinterpret_cast<VOID **>(&Path));
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Path);
  // 24 bytes at two digits each make 48 digits; with a null Path nothing follows "PATH=".
  for (UINTN At = 0; Path != nullptr && At < 24; At++) AppendHex(Text, Used, Bytes[At], 2);
}

EFI_STATUS RunItem(EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL *Keywords, CONST CHAR8 *Item) {
  // Static because of its size, 2 KB; Used starts at 0 for each item, so nothing of the previous
  // request is kept.
  static CHAR16 Text[kTextMax];
  UINTN Used = 0;
  Text[0] = 0;
  // Used only to check the prefix: Length > 4 demands at least one character after the colon, so a
  // bare "get:" is refused.
  UINTN Length = AsciiStrnLenS(Item, 512);
  bool IsSet = Length > 4 && MemCompare(Item, "set:", 4) == 0;
  bool IsNum = Length > 4 && MemCompare(Item, "num:", 4) == 0;
  bool IsGet = Length > 4 && MemCompare(Item, "get:", 4) == 0;
  if (!IsSet && !IsNum && !IsGet) return EFI_INVALID_PARAMETER;
  CONST CHAR8 *Keyword = Item + 4;
  UINTN KeywordLength = 0;
  while (Keyword[KeywordLength] != 0 && Keyword[KeywordLength] != '=') KeywordLength++;
  // Null without '=', but an empty text for "set:KEYWORD=", which is therefore sent as an empty
  // value.
  CONST CHAR8 *Value = Keyword[KeywordLength] == '=' ? Keyword + KeywordLength + 1 : nullptr;
  CHAR16 Name[64] = {};
  // At most 63 characters are copied and the zeroed array ends them. The cast to UINT8 keeps a
  // character above 0x7F from being sign-extended.
  for (UINTN At = 0; At < KeywordLength && At + 1 < 64; At++) Name[At] = (UINT8)Keyword[At];
  UINT32 Error = 0;
  EFI_STRING Progress = nullptr;
  if (IsGet) {
    AppendPath(Text, &Used);
    Append(Text, &Used, u"&KEYWORD=");
    Append(Text, &Used, Name);
    EFI_STRING Results = nullptr;
    // GetData takes the namespace as an argument of its own, whereas the request for SetData
    // carries it in its text.
    CHAR16 Namespace[] = u"x-UEFI-ns";
    EFI_STATUS Status = Keywords->GetData(Keywords, Namespace, Text, &Progress, &Error, &Results);
    CONST CHAR16 *Found = Results == nullptr ? nullptr : StrStr(Results, u"&VALUE=");
    // Found + 7 steps over the seven characters of "&VALUE=" and points into Results, so the line
    // is printed before Results is freed.
    Say(u"get %s %r %s\n", Name, Status, Found == nullptr ? u"-" : Found + 7);
    if (Results != nullptr) gBS->FreePool(Results);
    // The handler's own failure is part of the printed result; an error is returned just for an
    // item that cannot be run.
    return EFI_SUCCESS;
  }
  if (Value == nullptr) return EFI_INVALID_PARAMETER;
  Append(Text, &Used, u"NAMESPACE=x-UEFI-ns&");
  AppendPath(Text, &Used);
  Append(Text, &Used, u"&KEYWORD=");
  Append(Text, &Used, Name);
  Append(Text, &Used, u"&VALUE=");
  if (IsNum) {
    UINTN Number = 0;
    // Stops at the first character that is not a digit: "12x" gives 12, and a text without digits
    // gives 0.
    for (CONST CHAR8 *C = Value; *C >= '0' && *C <= '9'; C++) Number = Number * 10 + (UINTN)(*C - '0');
    // Eight digits carry the low 32 bits, so 10 becomes "0000000a".
    AppendHex(Text, &Used, Number, 8);
  } else {
    // Each character becomes one 16-bit unit of four digits, "A" being "0041"; no NUL is added to
    // the value.
    for (CONST CHAR8 *C = Value; *C != 0; C++) AppendHex(Text, &Used, (UINT8)*C, 4);
  }
  EFI_STATUS Status = Keywords->SetData(Keywords, Text, &Progress, &Error);
  Say(u"set %s %r\n", Name, Status);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The tables come first: Say prints through gST, and the calls below go through gBS.
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  static CHAR8 Options[2048];
  // LoadOptionsSize is in bytes and the options are UCS-2. At most 2,047 characters are kept,
  // leaving room for the NUL.
  UINTN Length = Loaded == nullptr ? 0 : Loaded->LoadOptionsSize / sizeof(CHAR16);
  if (Length >= sizeof(Options)) Length = sizeof(Options) - 1;
  for (UINTN At = 0; At < Length; At++)
    Options[At] = (CHAR8) static_cast<CONST CHAR16 *>(Loaded->LoadOptions)[At];
  Options[Length] = 0;
  // Set before any form code runs, so that no pop-up waits for a key.
  gIScsiFormPopup = PrintPopup;
  EFI_STATUS Status = IScsiPrivateInit(ImageHandle);
  // From here Status carries the first failure: each later step is skipped once it holds an error.
  if (!EFI_ERROR(Status)) Status = IScsiCreateAttempts(kIScsiMaxAttempts);
  EFI_HANDLE Nic = tarnwick_probe::FirstNic();
  if (!EFI_ERROR(Status) && Nic == nullptr) Status = EFI_NOT_FOUND;
  UINT8 Index = 0;
  if (!EFI_ERROR(Status)) Status = IScsiAddNic(Nic, &Index);
  if (!EFI_ERROR(Status)) {
    // The form set is installed with the new controller already the active one.
    mPrivate->ActiveNicIndex = Index;
    Status = IScsiFormInit(ImageHandle);
  }
  if (!EFI_ERROR(Status)) Status = IScsiFormBuildKeywords();
  EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL *Keywords = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = gBS->LocateProtocol(&gEfiConfigKeywordHandlerProtocolGuid, nullptr,
                                 reinterpret_cast<VOID **>(&Keywords));
  }
  // Printed on failure too, so the output shows whether the setup or an item went wrong.
  Say(u"form %r\n", Status);
  if (EFI_ERROR(Status)) return Status;
  // The words after the image's name, one item each.
  CHAR8 *P = Options;
  while (*P != 0 && *P != ' ') P++;
  while (*P != 0) {
    while (*P == ' ') *P++ = 0;
    if (*P == 0) break;
    CHAR8 *Item = P;
    while (*P != 0 && *P != ' ') P++;
    // The item is ended in place for RunItem and the character then put back, so the outer loop
    // sees either the space or the final NUL.
    CHAR8 Saved = *P;
    *P = 0;
    // A bad item is reported and the next one still runs.
    if (EFI_ERROR(RunItem(Keywords, Item))) Say(u"bad item\n");
    *P = Saved;
  }
  IScsiFormUnload();
  return EFI_SUCCESS;
}

// Prints the arguments it finds in the shell parameters interface on its image handle,
// one "argv[N]=TEXT" line each, then with "-in" every line of its standard input as
// "stdin: TEXT", and returns the status given by "-status N" (N decimal or 0x hex; a
// value with the top bit is an error status). "EchoArgs -say WORDS..." prints only the
// words, separated by blanks, as echo would. Writes go to the interface's standard
// output, so that redirection and pipes reach them.
#include <Library/BaseLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/ShellParameters.h>
#include <Protocol/SimpleFileSystem.h>
#include <ShellBase.h>

namespace {

EFI_FILE_PROTOCOL *gOut = nullptr;

VOID Write(CONST CHAR16 *Text) {
  UINTN Size = StrLen(Text) * sizeof(CHAR16);
  if (gOut != nullptr) {
    gOut->Write(gOut, &Size, (VOID *)Text);
  } else {
    gST->ConOut->OutputString(gST->ConOut, (CHAR16 *)Text);
  }
}

BOOLEAN Same(CONST CHAR16 *A, CONST CHAR16 *B) {
  return WideCompare(A, B) == 0;
}

UINT64 ReadNumber(CONST CHAR16 *Text) {
  UINT64 Value = 0;
  if (Text[0] == u'0' && (Text[1] == u'x' || Text[1] == u'X')) {
    for (Text += 2; *Text != 0; Text++) {
      CHAR16 C = *Text;
      UINT64 Digit = (C >= u'0' && C <= u'9')   ? (UINT64)(C - u'0')
                     : (C >= u'a' && C <= u'f') ? (UINT64)(C - u'a' + 10)
                     : (C >= u'A' && C <= u'F') ? (UINT64)(C - u'A' + 10)
                                                : 16;
      if (Digit == 16) break;
      Value = Value * 16 + Digit;
    }
    return Value;
  }
  for (; *Text >= u'0' && *Text <= u'9'; Text++) Value = Value * 10 + (UINT64)(*Text - u'0');
  return Value;
}

// Echoes the standard input line by line, up to 64 KiB of it.
VOID EchoInput(EFI_FILE_PROTOCOL *In) {
  static CHAR16 Buffer[32768];
  UINTN Total = 0;
  while (Total < sizeof(Buffer) - sizeof(CHAR16)) {
    UINTN Size = sizeof(Buffer) - sizeof(CHAR16) - Total;
    if (EFI_ERROR(In->Read(In, &Size, (UINT8 *)Buffer + Total)) || Size == 0) break;
    Total += Size;
  }
  UINTN Count = Total / sizeof(CHAR16);
  Buffer[Count] = 0;
  UINTN Start = (Count > 0 && Buffer[0] == 0xFEFF) ? 1 : 0;
  CHAR16 Line[600];
  while (Start < Count) {
    UINTN End = Start;
    while (End < Count && Buffer[End] != u'\n') End++;
    UINTN Length = End - Start;
    if (Length > 0 && Buffer[Start + Length - 1] == u'\r') Length--;
    if (Length > 500) Length = 500;
    WideCopyNChecked(Line, 600, Buffer + Start, Length);
    CHAR16 Text[620];
    WideFormat(Text, sizeof(Text), u"stdin: %s\r\n", Line);
    Write(Text);
    Start = End + 1;
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, (VOID **)&Parameters)) ||
      Parameters == nullptr) {
    Write(u"EchoArgs: no shell parameters\r\n");
    return EFI_UNSUPPORTED;
  }
  gOut = (EFI_FILE_PROTOCOL *)Parameters->StdOut;
  if (Parameters->Argc > 1 && Parameters->Argv[1] != nullptr && Same(Parameters->Argv[1], u"-say")) {
    for (UINTN Index = 2; Index < Parameters->Argc; Index++) {
      if (Parameters->Argv[Index] == nullptr) continue;
      if (Index > 2) Write(u" ");
      Write(Parameters->Argv[Index]);
    }
    Write(u"\r\n");
    return EFI_SUCCESS;
  }
  EFI_STATUS Result = EFI_SUCCESS;
  BOOLEAN ReadInput = FALSE;
  for (UINTN Index = 0; Index < Parameters->Argc; Index++) {
    CONST CHAR16 *Word = Parameters->Argv[Index];
    if (Word == nullptr) continue;
    CHAR16 Text[600];
    WideFormat(Text, sizeof(Text), u"argv[%u]=%s\r\n", (UINT32)Index, Word);
    Write(Text);
    if (Index == 0) continue;
    if (Same(Word, u"-in")) ReadInput = TRUE;
    if (Same(Word, u"-status") && Index + 1 < Parameters->Argc && Parameters->Argv[Index + 1] != nullptr)
      Result = (EFI_STATUS)ReadNumber(Parameters->Argv[Index + 1]);
  }
  if (ReadInput && Parameters->StdIn != nullptr) EchoInput((EFI_FILE_PROTOCOL *)Parameters->StdIn);
  return Result;
}

// Prints the arguments it finds in the shell parameters interface on its image handle,
// one "argv[N]=TEXT" line each, then with "-in" every line of its standard input as
// "stdin: TEXT", and returns the status given by "-status N" (N decimal or 0x hex; a
// value with the top bit is an error status). "EchoArgs -say WORDS..." prints only the
// words, separated by blanks, as echo would. "-break" waits for the shell's execution
// break event (Ctrl-C) or a key and tells which came; "-key" waits for one key and reads
// it, leaving the break event for the shell; "-execute LINE..." runs the words through
// the shell interface's Execute and reports its results and whether the same shell
// interface is found afterwards. Writes go to the interface's standard output, so that
// redirection and pipes reach them.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Shell.h>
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

EFI_SHELL_PROTOCOL *LocateShell() {
  EFI_SHELL_PROTOCOL *Shell = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, (VOID **)&Shell))) return nullptr;
  return Shell;
}

// Waits for the break event or a key, whichever comes first; a key is read.
EFI_STATUS WaitForBreak() {
  EFI_SHELL_PROTOCOL *Shell = LocateShell();
  if (Shell == nullptr || Shell->ExecutionBreak == nullptr) return EFI_UNSUPPORTED;
  EFI_EVENT Events[2] = {Shell->ExecutionBreak, gST->ConIn->WaitForKey};
  UINTN Index = 0;
  EFI_STATUS Status = gBS->WaitForEvent(2, Events, &Index);
  if (EFI_ERROR(Status)) return Status;
  if (Index == 0) {
    Write(u"break: seen\r\n");
    return EFI_ABORTED;
  }
  EFI_INPUT_KEY Key{};
  gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
  CHAR16 Text[64];
  WideFormat(Text, sizeof(Text), u"break: not seen, key 0x%x\r\n", (UINT32)Key.UnicodeChar);
  Write(Text);
  return EFI_SUCCESS;
}

EFI_STATUS WaitForKey() {
  UINTN Index = 0;
  EFI_STATUS Status = gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
  EFI_INPUT_KEY Key{};
  if (!EFI_ERROR(Status)) Status = gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
  CHAR16 Text[64];
  WideFormat(Text, sizeof(Text), u"key: %r 0x%x\r\n", Status, (UINT32)Key.UnicodeChar);
  Write(Text);
  return Status;
}

EFI_STATUS RunThroughExecute(EFI_HANDLE ImageHandle, EFI_SHELL_PARAMETERS_PROTOCOL *Parameters, UINTN First) {
  static CHAR16 Line[1024];
  UINTN Length = 0;
  Line[0] = 0;
  for (UINTN Index = First; Index < Parameters->Argc; Index++) {
    CONST CHAR16 *Word = Parameters->Argv[Index];
    if (Word == nullptr) continue;
    UINTN WordLength = StrLen(Word);
    if (Length + WordLength + 2 > sizeof(Line) / sizeof(CHAR16)) return EFI_BUFFER_TOO_SMALL;
    if (Length > 0) Line[Length++] = u' ';
    MemCopy(Line + Length, Word, WordLength * sizeof(CHAR16));
    Length += WordLength;
    Line[Length] = 0;
  }
  EFI_SHELL_PROTOCOL *Before = LocateShell();
  if (Before == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS Code = EFI_SUCCESS;
  EFI_STATUS Status = Before->Execute(&ImageHandle, Line, nullptr, &Code);
  EFI_SHELL_PROTOCOL *After = LocateShell();
  CHAR16 Text[200];
  WideFormat(Text, sizeof(Text), u"execute: %r code 0x%lx, %s shell interface\r\n", Status, (UINT64)Code,
             After == Before ? u"same" : u"another");
  Write(Text);
  return Status;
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
  if (Parameters->Argc > 1 && Parameters->Argv[1] != nullptr) {
    if (Same(Parameters->Argv[1], u"-break")) return WaitForBreak();
    if (Same(Parameters->Argv[1], u"-key")) return WaitForKey();
    if (Same(Parameters->Argv[1], u"-execute")) return RunThroughExecute(ImageHandle, Parameters, 2);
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

/*
 * Sets up the global shell state that shell-core code expects. The constructor fills a shell
 * protocol with functions that forward to an in-memory volume or to the file handle itself,
 * attaches recording consoles to the system table, and publishes the protocol and parameters
 * through gShellInfoObject. The protocol functions find the volume through
 * ShellCoreFixture::Current, so one fixture may be active at a time. The destructor undoes the
 * global changes so that the next test starts afresh.
 */
#include "ShellCoreFixture.h"

#include <Library/UefiBootServicesTableLib.h>

namespace shell_test {

ShellCoreFixture *ShellCoreFixture::Current = nullptr;

namespace {

EFI_FILE_PROTOCOL *AsFile(SHELL_FILE_HANDLE File) {
  return static_cast<EFI_FILE_PROTOCOL *>(File);
}

EFI_STATUS EFIAPI OpenFileByName(CONST CHAR16 *Name, SHELL_FILE_HANDLE *Handle, UINT64 Mode) {
  std::u16string Text = Name;
  // These three spellings go to the shared null file and do not touch the volume; other mixes of
  // case are treated as ordinary file names.
  if (Text == u"NUL" || Text == u"nul" || Text == u"NULL") {
    *Handle = &ShellNulFile;
    return EFI_SUCCESS;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = ShellCoreFixture::Current->Volume.Open(Text, Mode, &File);
  *Handle = File;
  return Status;
}
EFI_STATUS EFIAPI DeleteFileByName(CONST CHAR16 *Name) {
  return ShellCoreFixture::Current->Volume.Delete(Name);
}
EFI_STATUS EFIAPI ReadFile(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer) {
  return AsFile(File)->Read(AsFile(File), Size, Buffer);
}
EFI_STATUS EFIAPI WriteFile(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer) {
  return AsFile(File)->Write(AsFile(File), Size, Buffer);
}
EFI_STATUS EFIAPI GetFilePosition(SHELL_FILE_HANDLE File, UINT64 *Position) {
  return AsFile(File)->GetPosition(AsFile(File), Position);
}
EFI_STATUS EFIAPI SetFilePosition(SHELL_FILE_HANDLE File, UINT64 Position) {
  return AsFile(File)->SetPosition(AsFile(File), Position);
}
EFI_STATUS EFIAPI CloseFile(SHELL_FILE_HANDLE File) {
  return AsFile(File)->Close(AsFile(File));
}
EFI_STATUS EFIAPI GetFileSize(SHELL_FILE_HANDLE File, UINT64 *Size) {
  // The record includes the file name, so a name too long for this buffer makes GetInfo fail; the
  // error is returned and Size is left alone.
  UINT8 Buffer[256];
  UINTN BufferSize = sizeof(Buffer);
  EFI_STATUS Status = AsFile(File)->GetInfo(AsFile(File), &gEfiFileInfoGuid, &BufferSize, Buffer);
  if (!EFI_ERROR(Status)) *Size = reinterpret_cast<EFI_FILE_INFO *>(Buffer)->FileSize;
  return Status;
}

RecordingConsole *ConsoleOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  // The cast relies on the protocol sitting at the very start of RecordingConsole.
  return reinterpret_cast<RecordingConsole *>(This);
}
EFI_STATUS EFIAPI RecordString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *Text) {
  ConsoleOf(This)->Text += Text;
  return EFI_SUCCESS;
}
// Reports 80 by 25 whatever mode number is asked for.
EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN *Columns, UINTN *Rows) {
  *Columns = 80;
  *Rows = 25;
  return EFI_SUCCESS;
}

}  // namespace

ShellCoreFixture::ShellCoreFixture() {
  Current = this;
  Shell.OpenFileByName = OpenFileByName;
  Shell.DeleteFileByName = DeleteFileByName;
  Shell.ReadFile = ReadFile;
  Shell.WriteFile = WriteFile;
  Shell.GetFilePosition = GetFilePosition;
  Shell.SetFilePosition = SetFilePosition;
  Shell.CloseFile = CloseFile;
  Shell.GetFileSize = GetFileSize;
  for (RecordingConsole *Console : {&ConOut, &ErrOut}) {
    Console->Protocol.OutputString = RecordString;
    Console->Protocol.QueryMode = QueryMode;
    Console->Protocol.Mode = &Console->Mode;
    Console->Mode.MaxMode = 3;
  }
  // TableCrcIsValid computes its checksum over HeaderSize bytes, so this must cover the whole
  // table.
  Services.SystemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  Services.SystemTable.ConOut = &ConOut.Protocol;
  Services.SystemTable.StdErr = &ErrOut.Protocol;
  Services.SystemTable.ConIn = &ConIn;
  Parameters.StdIn = &ShellStdInFile;
  Parameters.StdOut = &ShellStdOutFile;
  Parameters.StdErr = &ShellStdErrFile;
  gShellInfoObject.NewEfiShellProtocol = &Shell;
  gShellInfoObject.NewShellParametersProtocol = &Parameters;
  gShellInfoObject.ShellInitSettings.OptionFlags = 0;
  ListInit(&gShellInfoObject.SplitList);
}

ShellCoreFixture::~ShellCoreFixture() {
  // The environment list is global and would carry entries into the next test. It is emptied here,
  // in the destructor body, while Services still exists.
  FreeEnvVarList(&gShellEnvVarList);
  gShellInfoObject.NewEfiShellProtocol = nullptr;
  gShellInfoObject.NewShellParametersProtocol = nullptr;
  gShellInfoObject.ShellInitSettings.OptionFlags = 0;
  ListInit(&gShellInfoObject.SplitList);
  mAsciiInputRedirection = FALSE;
  Current = nullptr;
}

bool ShellCoreFixture::TableCrcIsValid() {
  EFI_SYSTEM_TABLE Copy = Services.SystemTable;
  UINT32 Stored = Copy.Hdr.CRC32;
  // The checksum is defined with its own field taken as zero, so the field is cleared in a copy
  // and the live table stays untouched.
  Copy.Hdr.CRC32 = 0;
  return Stored == zorn_test::FakeBootServices::Crc32(&Copy, Copy.Hdr.HeaderSize);
}

std::vector<UINT8> ShellCoreFixture::Ucs2(const std::u16string &Text, bool Tag) {
  // Tag puts the byte order mark in front: on a little-endian machine, "a" becomes FF FE 61 00. No
  // terminator is included.
  std::u16string Full = Tag ? u"\xFEFF" + Text : Text;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Full.data());
  return std::vector<UINT8>(Bytes, Bytes + Full.size() * 2);
}

std::vector<UINT8> ShellCoreFixture::Ascii(const std::string &Text) {
  return std::vector<UINT8>(Text.begin(), Text.end());
}

}  // namespace shell_test

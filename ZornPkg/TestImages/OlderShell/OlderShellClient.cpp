// An application linked with the shell library, started by OlderShellHost: it reports
// one line per step of what the library does through the older shell interfaces
// (attach, the argument vector and "-b", the variable, current-directory and break
// queries, making a directory and a file by name, expanding and releasing a file
// argument, the directory test), all written with WriteToStdOut.
#include <Library/BaseLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/ShellLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

// Runs the shell library's calls in one fixed sequence and prints the status or value each gives,
// so the text on standard output is the result. The entry point sets up the libraries, runs the
// steps once and returns success whatever they reported; a failed step shows only in its line.
// Later steps build on earlier ones: the file goes into the directory made just before, and the
// directory test and the expansion then use those names.
VOID EFIAPI Report(CONST CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  CHAR16 *Line = AppendFormattedList(nullptr, Format, Marker);
  VA_END(Marker);
  if (Line == nullptr) return;
  WriteToStdOut(Line);
  PoolFree(Line);
}

CONST CHAR16 *OrNone(CONST CHAR16 *Text) {
  return Text == nullptr ? u"<none>" : Text;
}

const ShellOptionSpec kOptions[] = {{u"-v", OptionValue}, {u"-x", OptionFlag}, {nullptr, OptionTableEnd}};

VOID RunSteps() {
  Report(u"attach: %r\r\n", ReattachShellProtocols());

  ListLink *List = nullptr;
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ParseCommandOptions(kOptions, &List, &Problem, FALSE);
  Report(u"options: %r\r\n", Status);
  if (!EFI_ERROR(Status)) {
    // The texts are printed before the list they were looked up in is released.
    Report(u"-v: %s, -x: %d, first: %s\r\n", OrNone(OptionValueText(List, u"-v")),
           OptionIsPresent(List, u"-x"), OrNone(PositionalArgument(List, 1)));
    ReleaseArgumentList(List);
  }
  // Outside the success branch, because a parse that fails can be the one that sets it.
  if (Problem != nullptr) PoolFree(Problem);

  Report(u"greeting: %s\r\n", OrNone(ReadShellVariable(u"greeting")));
  Report(u"current directory: %s\r\n", OrNone(CurrentDirectoryText(nullptr)));
  Report(u"break: %d\r\n", BreakKeyPressed());

  SHELL_FILE_HANDLE Directory = nullptr;
  Report(u"make directory: %r\r\n", MakeDirectoryByName(u"fs0:\\made", &Directory));
  // Tests the handle, not the status, so a handle is closed whenever one was given.
  if (Directory != nullptr) CloseOpenFile(&Directory);
  SHELL_FILE_HANDLE File = nullptr;
  Status = OpenByPathName(u"fs0:\\made\\note.txt", &File,
                          EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  Report(u"create file: %r\r\n", Status);
  if (!EFI_ERROR(Status)) {
    CHAR8 Text[] = "written through the walk";
    // The closing zero stays out of the file: the array has 25 bytes, 24 are written.
    UINTN Size = sizeof(Text) - 1;
    Report(u"write: %r\r\n", WriteOpenFile(File, &Size, Text));
    CloseOpenFile(&File);
  }
  Report(u"directory test: %r\r\n", PathIsDirectoryTest(u"fs0:\\made"));
  Report(u"file is no directory: %r\r\n", PathIsDirectoryTest(u"fs0:\\made\\note.txt"));

  EFI_SHELL_FILE_INFO *Files = nullptr;
  // The quotes are part of the string. The host compares the first four characters with "fs0:", so
  // the name is found only once the library has taken the quotes off.
  Status = ExpandFileArgument(u"\"fs0:\\made\\note.txt\"", EFI_FILE_MODE_READ, &Files);
  Report(u"expand: %r\r\n", Status);
  if (!EFI_ERROR(Status)) {
    // Files serves as the list's head, so the walk starts at the node after it and Files itself is
    // not printed as a file.
    for (ListLink *Link = GetFirstNode(&Files->Link); !ListIsHead(&Files->Link, Link);
         Link = ListNext(&Files->Link, Link)) {
      auto *Record = BASE_CR(Link, EFI_SHELL_FILE_INFO, Link);
      UINT64 Size = 0;
      FileSizeOf(Record->Handle, &Size);
      Report(u"  %s (%s) %ld bytes\r\n", Record->FullName, Record->FileName, Size);
    }
    Report(u"release: %r\r\n", ReleaseFileList(&Files));
  }
  Report(u"missing: %r\r\n", ExpandFileArgument(u"fs0:\\none.txt", EFI_FILE_MODE_READ, &Files));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // This entry point calls the library constructors itself, boot services first; only a failure
  // here ends the run early.
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  DevicePathLibConstructor(ImageHandle, SystemTable);
  ShellLibConstructor(ImageHandle, SystemTable);
  RunSteps();
  ShellLibDestructor(ImageHandle, SystemTable);
  return EFI_SUCCESS;
}

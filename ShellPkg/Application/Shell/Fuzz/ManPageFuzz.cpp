// Feeds arbitrary help pages to the manual-page parser: the title search and the
// section collection, over a page in memory and over a file (UCS-2 or ASCII, in
// lines of any length). Any text found is terminated pool memory that the caller frees.
//
// Input: byte 0 bit 0 asks for named sections (the "NAME,SYNOPSIS" pair), bit 1
// searches a file rather than the page in memory; the rest is the page.
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FakeMachine.h"
#include "ShellCoreFixture.h"
#include "ShellManParser.h"

namespace {

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "ManPageFuzz: %s\n", What);
    std::abort();
  }
}

class FuzzShell : public shell_test::ShellCoreFixture {
 public:
  void TestBody() override {}
};

void TakeText(CHAR16 *Text) {
  if (Text == nullptr) return;
  size_t Length = 0;
  while (Text[Length] != 0) Length++;
  PoolFree(Text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  const CHAR16 *Sections = (Data[0] & 1) ? u"NAME,SYNOPSIS" : nullptr;
  bool FromFile = (Data[0] & 2) != 0;
  zorn_test::FakeMachine Machine;
  FuzzShell S;
  if (!FromFile) {
    size_t Units = (Size - 1) / 2;
    std::unique_ptr<CHAR16[]> Page(new CHAR16[Units + 1]);
    for (size_t Index = 0; Index < Units; Index++)
      Page[Index] = (CHAR16)(Data[1 + 2 * Index] | Data[2 + 2 * Index] << 8);
    Page[Units] = 0;
    CHAR16 *Help = nullptr;
    EFI_STATUS Status = SearchHelpPage(Page.get(), u"ls", Sections, &Help);
    Check(!EFI_ERROR(Status) || Help == nullptr, "a failed search gave text");
    TakeText(Help);
  } else {
    S.Volume.File(u"ls.man") = std::vector<UINT8>(Data + 1, Data + Size);
    SHELL_FILE_HANDLE File = nullptr;
    if (!EFI_ERROR(S.Shell.OpenFileByName(u"ls.man", &File, EFI_FILE_MODE_READ))) {
      BOOLEAN Ascii = FALSE;
      if (!EFI_ERROR(FindTitleLine(File, u"ls", &Ascii))) {
        CHAR16 *Help = nullptr;
        UINTN HelpSize = 0;
        CollectHelpSections(File, Sections, &Help, &HelpSize, Ascii);
        TakeText(Help);
      }
      S.Shell.CloseFile(File);
    }
  }
  Check(S.Volume.OpenHandles() == 0, "a file was left open");
  Check(S.Services.LivePool.empty(), "leaked pool");
  return 0;
}

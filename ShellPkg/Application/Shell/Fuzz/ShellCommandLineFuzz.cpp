// Feeds arbitrary command lines to the shell's argument splitting and redirection.
//
// Input: byte 0 holds the options (bit 0: strip quotes; bit 1: the rest is UCS-2,
// little-endian, else each byte is one character), the rest the line. The line lies in
// an allocation of its exact size. Each input runs on a fresh stand-in of a running
// shell (the core tests' fixture: memory volume, variables, consoles) holding a UCS-2
// file, an ASCII file and a variable that input redirections can name. After each
// operation nothing may be left open or allocated, and the consoles, the parameters
// interface and the system table's checksum must be as they were.
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FakeMachine.h"
#include "ShellArguments.h"
#include "ShellCoreFixture.h"
#include "ShellRedirection.h"

namespace {

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "ShellCommandLineFuzz: %s\n", What);
    std::abort();
  }
}

class FuzzShell : public shell_test::ShellCoreFixture {
 public:
  void TestBody() override {}
};

std::unique_ptr<CHAR16[]> CopyLine(const std::vector<CHAR16> &Line) {
  std::unique_ptr<CHAR16[]> Copy(new CHAR16[Line.size()]);
  std::memcpy(Copy.get(), Line.data(), Line.size() * sizeof(CHAR16));
  return Copy;
}

size_t Length(const CHAR16 *Text) {
  size_t Count = 0;
  while (Text[Count] != 0) Count++;
  return Count;
}

void SplitLine(FuzzShell &S, const std::vector<CHAR16> &Line, bool StripQuotes) {
  std::unique_ptr<CHAR16[]> Text = CopyLine(Line);
  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  EFI_STATUS Status = SplitArguments(Text.get(), StripQuotes, &Argv, &Argc);
  Check(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER, "split status");
  if (Status == EFI_SUCCESS) {
    Check(Argc == 0 || Argv != nullptr, "split gave no vector");
    for (UINTN Index = 0; Index < Argc; Index++) {
      Check(Length(Argv[Index]) <= Line.size(), "argument longer than the line");
    }
  } else {
    Check(Argv == nullptr && Argc == 0, "a refused split gave arguments");
  }
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  Parameters.Argv = Argv;
  Parameters.Argc = Argc;
  RestoreArguments(&Parameters, nullptr, nullptr);
  Check(S.Services.LivePool.empty(), "split leaked pool");
  Check(std::memcmp(Text.get(), Line.data(), Line.size() * sizeof(CHAR16)) == 0, "split changed its input");
}

void WalkArguments(const std::vector<CHAR16> &Line, bool StripQuotes) {
  std::unique_ptr<CHAR16[]> Text = CopyLine(Line);
  CHAR16 *End = FindFirstUnescaped(Text.get(), u" \"", u'^');
  Check(End >= Text.get() && End < Text.get() + Line.size(), "unescaped search left the line");
  // A buffer that fits any argument, and one that fits only short ones.
  for (UINTN Size : {(UINTN)(Line.size() * sizeof(CHAR16)), (UINTN)8}) {
    std::unique_ptr<CHAR16[]> Buffer(new CHAR16[Size / sizeof(CHAR16)]);
    CHAR16 *Argument = Buffer.get();
    CHAR16 *Walker = Text.get();
    for (size_t Step = 0; Walker != nullptr; Step++) {
      Check(Step <= Line.size(), "argument walk does not end");
      CHAR16 *Before = Walker;
      EFI_STATUS Status = NextArgument(&Walker, &Argument, Size, StripQuotes);
      if (Status == EFI_BUFFER_TOO_SMALL) {
        Check(Size == 8, "a full-size buffer was too small");
        break;
      }
      if (Status != EFI_SUCCESS) {
        Check(Walker == nullptr, "a refusal kept the walker");
        break;
      }
      Check(Walker > Before && Walker < Text.get() + Line.size(), "walker out of the line");
    }
  }
}

void Redirect(FuzzShell &S, const std::vector<CHAR16> &Line) {
  std::unique_ptr<CHAR16[]> Text = CopyLine(Line);
  RedirectionSaved Saved;
  EFI_STATUS Status = SetUpRedirection(&S.Parameters, Text.get(), &Saved);
  Check(Length(Text.get()) < Line.size(), "redirection lost the terminator");
  if (!EFI_ERROR(Status)) {
    // Use the redirected handles once, as a command would.
    UINTN Size = 4;
    S.Shell.WriteFile(S.Parameters.StdOut, &Size, (VOID *)u"hi");
    Size = 4;
    S.Shell.WriteFile(S.Parameters.StdErr, &Size, (VOID *)u"!!");
    if (S.Parameters.StdIn != &ShellStdInFile) {
      CHAR16 Read[8];
      Size = sizeof(Read);
      S.Shell.ReadFile(S.Parameters.StdIn, &Size, Read);
      Check(Size <= sizeof(Read), "read past the buffer");
    }
  }
  Check(UndoRedirection(&S.Parameters, &Saved) == EFI_SUCCESS, "undo refused");
  Check(S.TableCrcIsValid(), "system table checksum");
  Check(gST->ConOut == &S.ConOut.Protocol && gST->StdErr == &S.ErrOut.Protocol && gST->ConIn == &S.ConIn,
        "consoles not restored");
  Check(S.Parameters.StdIn == &ShellStdInFile && S.Parameters.StdOut == &ShellStdOutFile &&
            S.Parameters.StdErr == &ShellStdErrFile,
        "standard handles not restored");
  Check(S.Volume.OpenHandles() == 0, "a file was left open");
  Check(S.Handles.Interfaces.empty(), "an interface was left installed");
  // Variables written through a redirection stay in the shell's variable cache.
  FreeEnvVarList(&gShellEnvVarList);
  Check(S.Services.LivePool.empty(), "redirection leaked pool");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  bool StripQuotes = (Data[0] & 1) != 0;
  bool Ucs2 = (Data[0] & 2) != 0;
  std::vector<CHAR16> Line;
  for (size_t Index = 1; Index < Size; Index += Ucs2 ? 2 : 1) {
    CHAR16 Character =
        Ucs2 ? (CHAR16)(Data[Index] | (Index + 1 < Size ? Data[Index + 1] << 8 : 0)) : Data[Index];
    if (Character == 0) break;
    Line.push_back(Character);
  }
  Line.push_back(0);

  zorn_test::FakeMachine Machine;
  FuzzShell S;
  S.Volume.File(u"u.txt") = shell_test::ShellCoreFixture::Ucs2(u"abc\r\n", true);
  S.Volume.File(u"a.txt") = shell_test::ShellCoreFixture::Ascii("abc\r\n");
  S.Store.PutText(u"v", gEnvVarNamespaceGuid, 0x2, u"text");

  SplitLine(S, Line, StripQuotes);
  WalkArguments(Line, StripQuotes);
  Redirect(S, Line);
  return 0;
}

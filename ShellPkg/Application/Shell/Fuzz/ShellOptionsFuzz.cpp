// Feeds arbitrary load options and "ShellOpt" values to the shell's start-up option
// reading: the text is taken from either, split into words and parsed as the shell's
// own options. Whatever is kept (start file name, its options) is terminated text, and
// after it is released nothing stays allocated.
//
// Input: byte 0 bit 0 gives the rest as the image's load options, else it is stored as
// "ShellOpt"; bit 1 gives both (the load options then take the stored text's place).
#include <Library/MemoryAllocationLib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FakeCollation.h"
#include "FakeMachine.h"
#include "ShellArguments.h"
#include "ShellCoreFixture.h"
#include "ShellInfo.h"
#include "ShellMain.h"

namespace {

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "ShellOptionsFuzz: %s\n", What);
    std::abort();
  }
}

class FuzzShell : public shell_test::ShellCoreFixture {
 public:
  void TestBody() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  bool AsLoadOptions = (Data[0] & 1) != 0;
  bool Both = (Data[0] & 2) != 0;
  zorn_test::FakeMachine Machine;
  FuzzShell S;
  zorn_test::FakeCollation Collation;
  std::vector<uint8_t> Bytes(Data + 1, Data + Size);
  if (!AsLoadOptions || Both) S.Store.Put(u"ShellOpt", gEnvVarNamespaceGuid, 0x6, Bytes);
  std::unique_ptr<uint8_t[]> Options;
  if (AsLoadOptions || Both) {
    Options.reset(new uint8_t[Bytes.size() + 1]);
    if (!Bytes.empty()) std::memcpy(Options.get(), Bytes.data(), Bytes.size());
  }
  CHAR16 *Text = nullptr;
  EFI_STATUS Status = ReadShellOptionText(Options.get(), (UINT32)Bytes.size(), &Text);
  Check(!EFI_ERROR(Status), "options unread");
  if (Text != nullptr) {
    CHAR16 **Argv = nullptr;
    UINTN Argc = 0;
    if (!EFI_ERROR(SplitArguments(Text, TRUE, &Argv, &Argc))) {
      ShellInitSettingsRecord &Settings = gShellInfoObject.ShellInitSettings;
      ParseShellOptions(&Collation.Protocol, Argv, Argc);
      for (CHAR16 *Kept : {Settings.StartFileName, Settings.FileOptions}) {
        if (Kept == nullptr) continue;
        size_t Length = 0;
        while (Kept[Length] != 0) Length++;
        PoolFree(Kept);
      }
      Settings = {};
      EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
      Parameters.Argv = Argv;
      Parameters.Argc = Argc;
      RestoreArguments(&Parameters, nullptr, nullptr);
    }
    PoolFree(Text);
  }
  Check(S.Services.LivePool.empty(), "leaked pool");
  return 0;
}

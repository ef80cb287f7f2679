// Feeds arbitrary variable files to the platform's variable store at start-up. Every
// variable it keeps must be reachable by a walk of GetNextVariableName that ends, must
// read back with GetVariable under the name the walk gave, and the store saved again
// must load to the same variables; a file that is no variable file is left alone.
//
// Input: byte 0 bit 0 puts the file's magic line in front of the rest (so that a
// fuzzer reaches the records at once); the rest is the file.
#include <HostPlatform/Platform.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"

namespace {

void Check(bool Condition, const char *What) {
  FuzzCheck(Condition, "VariableFileFuzz", What);
}

const std::string &FilePath() {
  static const std::string Path = "/tmp/zorn-variable-fuzz-" + std::to_string(getpid()) + ".vars";
  return Path;
}

// Walks every variable; returns the count.
size_t WalkVariables(host::Platform &P, size_t Bound) {
  EFI_RUNTIME_SERVICES *Rt = P.RuntimeServices();
  std::vector<CHAR16> Name(1, 0);
  EFI_GUID Guid{};
  size_t Count = 0;
  for (;;) {
    UINTN Size = Name.size() * sizeof(CHAR16);
    EFI_STATUS Status = Rt->GetNextVariableName(&Size, Name.data(), &Guid);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      Check(Size > Name.size() * sizeof(CHAR16), "too small, yet big enough");
      Name.resize(Size / sizeof(CHAR16) + 1, 0);
      Status = Rt->GetNextVariableName(&Size, Name.data(), &Guid);
    }
    if (Status == EFI_NOT_FOUND) return Count;
    Check(!EFI_ERROR(Status), "the walk failed");
    Count++;
    Check(Count <= Bound, "the walk does not end");
    UINTN DataSize = 0;
    UINT32 Attributes = 0;
    Status = Rt->GetVariable(Name.data(), &Guid, &Attributes, &DataSize, nullptr);
    Check(Status == EFI_BUFFER_TOO_SMALL || Status == EFI_SUCCESS, "a walked variable does not read");
  }
}

void WriteFile(const std::string &Bytes) {
  FILE *File = std::fopen(FilePath().c_str(), "wb");
  Check(File != nullptr, "cannot write the file");
  std::fwrite(Bytes.data(), 1, Bytes.size(), File);
  std::fclose(File);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  std::string File = (Data[0] & 1) ? std::string("ZVARS01\n") : std::string();
  File.append(reinterpret_cast<const char *>(Data + 1), Size - 1);
  WriteFile(File);
  host::PlatformConfig Config;
  Config.VariableFile = FilePath();
  std::string First;
  {
    host::Platform P(Config);
    WalkVariables(P, Size);
    First = P.DumpVariables();
    // A file that is no variable file, or one read only in part, is never replaced, so it
    // cannot be saved over.
    std::string Damage;
    bool Ours = host::VariableFileUsable(FilePath()) && host::VariableFileIntact(FilePath(), Damage) &&
                (File.empty() || File.compare(0, 8, "ZVARS01\n") == 0);
    Check(EFI_ERROR(P.SaveVariables()) != Ours,
          Ours ? "save failed" : "a foreign or damaged file was saved over");
    if (!Ours) {
      unlink(FilePath().c_str());
      return 0;
    }
  }
  {
    host::Platform P(Config);
    WalkVariables(P, Size);
    Check(P.DumpVariables() == First, "saved variables load differently");
  }
  unlink(FilePath().c_str());
  unlink((FilePath() + ".new").c_str());
  return 0;
}

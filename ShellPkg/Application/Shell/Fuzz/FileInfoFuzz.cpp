// Feeds arbitrary file-information records, as a file system's directory reads and
// GetInfo return them, to the shell's directory listing (EfiShellFindFilesInDir and the
// file-handle library under it). A record is copied only as far as it was read: every
// entry of the list holds a record no longer than the bytes the read gave, with a name
// terminated inside it.
//
// Input: byte 0 bit 0 makes GetInfo of the directory answer the first record (else a
// proper directory record); then records, each with a two-byte length.
#include <Guid/FileInfo.h>
#include <Library/FileHandleLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Protocol/Shell.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FakeBootServices.h"
#include "FakeMachine.h"
#include "ShellProtocol.h"

namespace {

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "FileInfoFuzz: %s\n", What);
    std::abort();
  }
}

struct FuzzDirectory {
  EFI_FILE_PROTOCOL Protocol{};
  std::vector<std::vector<uint8_t>> Records;
  std::vector<uint8_t> Info;
  size_t Next = 0;
};

FuzzDirectory *Of(EFI_FILE_PROTOCOL *This) {
  return reinterpret_cast<FuzzDirectory *>(This);
}

EFI_STATUS EFIAPI DirOpen(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI DirClose(EFI_FILE_PROTOCOL *) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DirRead(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  FuzzDirectory *D = Of(This);
  if (D->Next >= D->Records.size()) {
    *Size = 0;
    return EFI_SUCCESS;
  }
  const std::vector<uint8_t> &Record = D->Records[D->Next];
  if (*Size < Record.size()) {
    *Size = Record.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!Record.empty()) std::memcpy(Buffer, Record.data(), Record.size());
  *Size = Record.size();
  D->Next++;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DirSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  if (Position != 0) return EFI_UNSUPPORTED;
  Of(This)->Next = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DirGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *, UINTN *Size, VOID *Buffer) {
  const std::vector<uint8_t> &Info = Of(This)->Info;
  if (*Size < Info.size()) {
    *Size = Info.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!Info.empty()) std::memcpy(Buffer, Info.data(), Info.size());
  *Size = Info.size();
  return EFI_SUCCESS;
}

std::vector<uint8_t> DirectoryRecord() {
  std::vector<uint8_t> Record(SIZE_OF_EFI_FILE_INFO + 4, 0);
  auto *Info = reinterpret_cast<EFI_FILE_INFO *>(Record.data());
  Info->Size = Record.size();
  Info->Attribute = EFI_FILE_DIRECTORY;
  Info->FileName[0] = u'd';
  return Record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  FuzzDirectory D;
  D.Protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
  D.Protocol.Open = DirOpen;
  D.Protocol.Close = DirClose;
  D.Protocol.Read = DirRead;
  D.Protocol.SetPosition = DirSetPosition;
  D.Protocol.GetInfo = DirGetInfo;
  bool FuzzInfo = (Data[0] & 1) != 0;
  for (size_t At = 1; At + 2 <= Size && D.Records.size() < 16;) {
    size_t Length = Data[At] | Data[At + 1] << 8;
    At += 2;
    if (Length > Size - At) Length = Size - At;
    D.Records.emplace_back(Data + At, Data + At + Length);
    At += Length;
  }
  D.Info = FuzzInfo && !D.Records.empty() ? D.Records[0] : DirectoryRecord();

  EFI_SHELL_FILE_INFO *List = nullptr;
  EFI_STATUS Status = EfiShellFindFilesInDir(&D.Protocol, &List);
  if (!EFI_ERROR(Status) && List != nullptr) {
    size_t Index = 0;
    for (ListLink *Link = List->Link.ForwardLink; Link != &List->Link; Link = Link->ForwardLink, Index++) {
      auto *Node = reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link);
      Check(Index < D.Records.size(), "more entries than records");
      Check(Node->Info != nullptr, "an entry without its record");
      Check(Node->Info->Size <= D.Records[Index].size(), "a record copied past what was read");
      size_t Names = (Node->Info->Size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16);
      bool Terminated = false;
      for (size_t At = 0; At < Names && !Terminated; At++) Terminated = Node->Info->FileName[At] == 0;
      Check(Terminated, "a name not terminated inside its record");
    }
  }
  if (List != nullptr) EfiShellFreeFileList(&List);
  Check(Services.LivePool.empty(), "leaked pool");
  return 0;
}

/*
 * Backs a file protocol table with an in-memory object. The callbacks are captureless lambdas that
 * recover the object through From, which relies on the protocol being the first member of
 * Binding_. Reads draw on Contents or, for a directory, on Entries, while data from Write and
 * SetInfo is recorded apart and does not change what later reads return. A status field set to an
 * error is answered before the call touches position or buffers.
 */
#include "FakeFile.h"

#include <cstddef>
#include <cstring>

namespace zorn_test {

std::vector<uint8_t> FakeFile::MakeInfo(const std::u16string &Name, uint64_t FileSize, uint64_t Attribute) {
  // SIZE_OF_EFI_FILE_INFO counts the fields before the name, so "ab" adds 3 * 2 = 6 bytes for the
  // name and its terminator.
  size_t Size = SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16);
  std::vector<uint8_t> Record(Size);
  EFI_FILE_INFO Info{};
  Info.Size = Size;
  Info.FileSize = FileSize;
  Info.PhysicalSize = FileSize;
  Info.Attribute = Attribute;
  std::memcpy(Record.data(), &Info, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(Record.data() + SIZE_OF_EFI_FILE_INFO, Name.c_str(), (Name.size() + 1) * sizeof(CHAR16));
  return Record;
}

std::vector<uint8_t> FakeFile::InfoRecord() const {
  // The size follows Contents at the time of the call, and the directory bit is added here, so
  // Attribute need not carry it.
  return MakeInfo(Name, Contents.size(), Attribute | (Directory ? EFI_FILE_DIRECTORY : 0));
}

void FakeFile::AddEntry(const std::u16string &EntryName, uint64_t FileSize, uint64_t EntryAttribute) {
  Entries.push_back(MakeInfo(EntryName, FileSize, EntryAttribute));
}

FakeFile::FakeFile(const std::u16string &FileName, bool IsDirectory)
    : Name(FileName), Directory(IsDirectory) {
  // A copied binding would still point at this object, which is why copying is deleted.
  Binding_.Self = this;
  EFI_FILE_PROTOCOL &Protocol_ = Binding_.Protocol;
  Protocol_.Revision = EFI_FILE_PROTOCOL_REVISION;
  Protocol_.Close = [](EFI_FILE_PROTOCOL *This) EFIAPI -> EFI_STATUS {
    // Closing only counts; nothing is freed and the object stays usable.
    From(This)->Closes++;
    return EFI_SUCCESS;
  };
  Protocol_.Delete = [](EFI_FILE_PROTOCOL *This) EFIAPI -> EFI_STATUS {
    From(This)->Deletes++;
    return EFI_SUCCESS;
  };
  Protocol_.Flush = [](EFI_FILE_PROTOCOL *This) EFIAPI -> EFI_STATUS {
    From(This)->Flushes++;
    return EFI_SUCCESS;
  };
  Protocol_.Read = [](EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) EFIAPI -> EFI_STATUS {
    FakeFile *Self = From(This);
    Self->Reads++;
    if (EFI_ERROR(Self->ReadStatus)) return Self->ReadStatus;
    if (Self->Directory) {
      if (Self->NextEntry >= Self->Entries.size()) {
        *Size = 0;
        return EFI_SUCCESS;
      }
      const auto &Entry = Self->Entries[Self->NextEntry];
      // A short buffer leaves NextEntry alone, so a retry with the reported size gets the same
      // entry.
      if (*Size < Entry.size()) {
        *Size = Entry.size();
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(Buffer, Entry.data(), Entry.size());
      *Size = Entry.size();
      Self->NextEntry++;
      return EFI_SUCCESS;
    }
    // At or past the end nothing is left, and the read succeeds with size 0. With 10 bytes,
    // position 8 and room for 5, it returns 2.
    size_t Left = Self->Position < Self->Contents.size() ? Self->Contents.size() - Self->Position : 0;
    size_t Count = *Size < Left ? *Size : Left;
    std::memcpy(Buffer, Self->Contents.data() + Self->Position, Count);
    Self->Position += Count;
    *Size = Count;
    return EFI_SUCCESS;
  };
  Protocol_.Write = [](EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) EFIAPI -> EFI_STATUS {
    FakeFile *Self = From(This);
    if (Self->Directory) return EFI_UNSUPPORTED;
    const uint8_t *Bytes = static_cast<const uint8_t *>(Buffer);
    // Data collects in call order whatever the position, and Position does not move.
    Self->Written.insert(Self->Written.end(), Bytes, Bytes + *Size);
    return EFI_SUCCESS;
  };
  Protocol_.GetPosition = [](EFI_FILE_PROTOCOL *This, UINT64 *Position) EFIAPI -> EFI_STATUS {
    FakeFile *Self = From(This);
    if (Self->Directory) return EFI_UNSUPPORTED;
    *Position = Self->Position;
    return EFI_SUCCESS;
  };
  Protocol_.SetPosition = [](EFI_FILE_PROTOCOL *This, UINT64 Position) EFIAPI -> EFI_STATUS {
    FakeFile *Self = From(This);
    if (EFI_ERROR(Self->SetPositionStatus)) return Self->SetPositionStatus;
    if (Self->Directory) {
      // A directory can only be rewound, which starts its listing over.
      if (Position != 0) return EFI_UNSUPPORTED;
      Self->NextEntry = 0;
      return EFI_SUCCESS;
    }
    Self->Position = Position;
    return EFI_SUCCESS;
  };
  Protocol_.GetInfo = [](EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *Size, VOID *Buffer)
                          EFIAPI -> EFI_STATUS {
    FakeFile *Self = From(This);
    if (EFI_ERROR(Self->GetInfoStatus)) return Self->GetInfoStatus;
    if (std::memcmp(Type, &gEfiFileInfoGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
    std::vector<uint8_t> Record = Self->InfoRecord();
    // A ShortInfoSize of 0 or more replaces the real size in both the check and the answer.
    size_t Reported = Self->ShortInfoSize >= 0 ? size_t(Self->ShortInfoSize) : Record.size();
    if (*Size < Reported) {
      *Size = Reported;
      return EFI_BUFFER_TOO_SMALL;
    }
    // Copies no more than the record holds when a larger size is reported.
    std::memcpy(Buffer, Record.data(), Reported < Record.size() ? Reported : Record.size());
    *Size = Reported;
    return EFI_SUCCESS;
  };
  Protocol_.SetInfo = [](EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN Size, VOID *Buffer)
                          EFIAPI -> EFI_STATUS {
    FakeFile *Self = From(This);
    if (std::memcmp(Type, &gEfiFileInfoGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
    const uint8_t *Bytes = static_cast<const uint8_t *>(Buffer);
    Self->LastSetInfo.assign(Bytes, Bytes + Size);
    return EFI_SUCCESS;
  };
}

}  // namespace zorn_test

// vol: shows a volume's space and label, and sets or clears the label.
#include <Guid/FileInfo.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Protocol/SimpleFileSystem.h>

#include "CommandSteps.h"

namespace {

// Reads the file-system record of a volume's root, optionally replaces the label in it, and prints
// the record. RunCommandVol settles the options before it opens the root, so a refused label never
// touches the volume. ReadVolumeInfo supplies a buffer with its size, WriteLabel edits and may
// enlarge that same buffer, and a second read then fetches what the volume now holds. Root is
// closed by hand on the paths after a successful open, while the buffers free themselves.
CONST CHAR16 kVol[] = u"vol";

const ShellOptionSpec kVolOptions[] = {{u"-d", OptionFlag}, {u"-n", OptionValue}, {nullptr, OptionTableEnd}};

// Counted in characters without the terminator.
constexpr UINTN kMaxLabelLength = 11;
// The last character is a space, so a label of two words is refused as well.
CONST CHAR16 kForbiddenLabelCharacters[] = u"%^*+=[]|:;\"<>?/ ";

// Compares each label character with the whole list and stops at the first match. An empty label
// has nothing to match and passes.
BOOLEAN LabelHasForbiddenCharacter(CONST CHAR16 *Label) {
  for (; *Label != 0; Label++) {
    for (CONST CHAR16 *Bad = kForbiddenLabelCharacters; *Bad != 0; Bad++) {
      if (*Label == *Bad) return TRUE;
    }
  }
  return FALSE;
}

// "fs0", "fs0:" and "fs0:\dir" all become "fs0:\".
CHAR16 *VolumeRootText(CONST CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0 && Text[Length] != u':' && Text[Length] != u'\\') Length++;
  // The three extra characters are the colon, the backslash and the terminator, which the zeroed
  // allocation already provides. "fs0:\dir" has Length 3 and gets room for six.
  CHAR16 *Root = (CHAR16 *)PoolAllocZeroed((Length + 3) * sizeof(CHAR16));
  if (Root == nullptr) return nullptr;
  MemCopy(Root, Text, Length * sizeof(CHAR16));
  Root[Length] = u':';
  Root[Length + 1] = u'\\';
  return Root;
}

// The file-system record of an open root, in a new buffer sized to it; null when it
// cannot be read or its size is not plausible.
EFI_FILE_SYSTEM_INFO *ReadVolumeInfo(SHELL_FILE_HANDLE Root, UINTN *BufferSize) {
  EFI_FILE_PROTOCOL *File = (EFI_FILE_PROTOCOL *)Root;
  UINTN Size = 0;
  // With no buffer and size 0 the call is expected to fail and report the size needed in Size.
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileSystemInfoGuid, &Size, nullptr);
  // Any other status, even success, means there is no usable size. The record must have room for
  // the fixed part and at least the label's terminator.
  if (Status != EFI_BUFFER_TOO_SMALL || Size < SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(CHAR16)) return nullptr;
  EFI_FILE_SYSTEM_INFO *Info = (EFI_FILE_SYSTEM_INFO *)PoolAllocZeroed(Size + sizeof(CHAR16));
  if (Info == nullptr) return nullptr;
  // GetInfo may change the size passed to it, so it gets its own copy and Size keeps the value the
  // allocation was based on.
  UINTN Read = Size;
  if (EFI_ERROR(File->GetInfo(File, &gEfiFileSystemInfoGuid, &Read, Info))) {
    PoolFree(Info);
    return nullptr;
  }
  // The extra zeroed character keeps the label ended even when the record's own
  // terminator is missing.
  *BufferSize = Size + sizeof(CHAR16);
  return Info;
}

// Writes a record with a new label (empty to clear it): the SetInfo status, or
// EFI_OUT_OF_RESOURCES when a longer label cannot be fitted (nothing written then).
// *Info may have been replaced by a larger buffer.
EFI_STATUS WriteLabel(SHELL_FILE_HANDLE Root, EFI_FILE_SYSTEM_INFO **Info, UINTN *BufferSize,
                      CONST CHAR16 *Label) {
  // In bytes, terminator included: an eleven-character label adds 24 to the fixed part, and an
  // empty one adds 2.
  UINTN Needed = SIZE_OF_EFI_FILE_SYSTEM_INFO + StrSize(Label);
  // The buffer only ever grows; a shorter label reuses it. Reallocating carries over the other
  // fields, which SetInfo receives along with the label. *Info is replaced only once the larger
  // buffer exists, so the caller never holds a null one.
  if (Needed > *BufferSize) {
    EFI_FILE_SYSTEM_INFO *Grown = (EFI_FILE_SYSTEM_INFO *)PoolRealloc(*BufferSize, Needed, *Info);
    if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
    *Info = Grown;
    *BufferSize = Needed;
  }
  // The capacity is given in characters: what the buffer holds beyond the fixed part, divided by
  // two.
  WideCopyChecked((*Info)->VolumeLabel, (*BufferSize - SIZE_OF_EFI_FILE_SYSTEM_INFO) / sizeof(CHAR16), Label);
  (*Info)->Size = Needed;
  EFI_FILE_PROTOCOL *File = (EFI_FILE_PROTOCOL *)Root;
  // Passes Needed rather than *BufferSize, so that leftovers of a longer old label behind the new
  // terminator are not part of the record. The Size field set above agrees with it.
  return File->SetInfo(File, &gEfiFileSystemInfoGuid, Needed, *Info);
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandVol(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *List = nullptr;
  SHELL_STATUS Status = StartLevel2Command(kVol, kVolOptions, FALSE, &List);
  if (Status != SHELL_SUCCESS) return Status;
  ArgumentListScope ListScope(List);

  if (PositionalArgument(List, 2) != nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_MANY, mLevel2HiiHandle, kVol);
    return SHELL_INVALID_PARAMETER;
  }
  CONST CHAR16 *VolumeText = PositionalArgument(List, 1);
  if (VolumeText == nullptr) {
    // Without an argument the current directory names the volume; VolumeRootText drops the path
    // behind it. VolumeText itself is kept for the messages.
    VolumeText = mShellProtocol->GetCurDir(nullptr);
    if (VolumeText == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_L2_NO_CWD, mLevel2HiiHandle, kVol);
      return SHELL_NOT_FOUND;
    }
  }
  PoolBuffer<CHAR16> RootName(VolumeRootText(VolumeText));
  if (!RootName) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_ALLOC_FAILED, mLevel2HiiHandle, kVol);
    return SHELL_OUT_OF_RESOURCES;
  }

  BOOLEAN Delete = OptionIsPresent(List, u"-d");
  BOOLEAN Rename = OptionIsPresent(List, u"-n");
  CONST CHAR16 *NewLabel = OptionValueText(List, u"-n");
  // Tested before the missing value, so "-d -n" without a label is reported as a conflict.
  if (Delete && Rename) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_FLAGS_CONFLICT, mLevel2HiiHandle, kVol, u"-d", u"-n");
    return SHELL_INVALID_PARAMETER;
  }
  if (Rename && NewLabel == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_MISSING_FLAG_VALUE, mLevel2HiiHandle, kVol, u"-n");
    return SHELL_INVALID_PARAMETER;
  }
  // NewLabel cannot be null here, because -n without a value has already returned.
  if (Rename && StrLen(NewLabel) > kMaxLabelLength) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_BAD_FLAG_VALUE, mLevel2HiiHandle, kVol, NewLabel, u"-n");
    return SHELL_INVALID_PARAMETER;
  }
  if (Rename && LabelHasForbiddenCharacter(NewLabel)) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_INVALID_ARG, mLevel2HiiHandle, kVol, NewLabel);
    return SHELL_INVALID_PARAMETER;
  }

  SHELL_FILE_HANDLE Root = nullptr;
  // Write access is requested only for a change, so a read-only volume can still be shown.
  UINT64 Mode = (Delete || Rename) ? (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) : EFI_FILE_MODE_READ;
  if (EFI_ERROR(mShellProtocol->OpenFileByName(RootName.Get(), &Root, Mode))) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_CANNOT_OPEN, mLevel2HiiHandle, kVol, VolumeText);
    return SHELL_ACCESS_DENIED;
  }
  UINTN BufferSize = 0;
  PoolBuffer<EFI_FILE_SYSTEM_INFO> Info(ReadVolumeInfo(Root, &BufferSize));
  if (!Info) {
    mShellProtocol->CloseFile(Root);
    PrintHiiMessage(-1, -1, nullptr, STR_L2_FILE_ACCESS, mLevel2HiiHandle, kVol, VolumeText);
    return SHELL_DEVICE_ERROR;
  }
  if (Delete || Rename) {
    // Address() hands over the place where the pointer is kept, so a buffer enlarged by WriteLabel
    // stays owned by Info.
    EFI_STATUS Written = WriteLabel(Root, Info.Address(), &BufferSize, Delete ? u"" : NewLabel);
    if (Written == EFI_OUT_OF_RESOURCES) {
      mShellProtocol->CloseFile(Root);
      PrintHiiMessage(-1, -1, nullptr, STR_L2_ALLOC_FAILED, mLevel2HiiHandle, kVol);
      return SHELL_OUT_OF_RESOURCES;
    }
    // Does not return: the failure is kept in Status while the volume is read and shown once more.
    if (EFI_ERROR(Written)) {
      PrintHiiMessage(-1, -1, nullptr, STR_L2_FILE_ACCESS, mLevel2HiiHandle, kVol, VolumeText);
      Status = SHELL_ACCESS_DENIED;
    }
    // Shown again after a refused write too, so the user sees what the volume holds.
    Info.Reset(ReadVolumeInfo(Root, &BufferSize));
  }
  mShellProtocol->CloseFile(Root);
  if (!Info) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_FILE_ACCESS, mLevel2HiiHandle, kVol, VolumeText);
    // An earlier write failure takes precedence over the failed second read.
    return Status == SHELL_SUCCESS ? SHELL_DEVICE_ERROR : Status;
  }
  PrintHiiMessage(0, -1, nullptr, STR_VOL_INFO, mLevel2HiiHandle, Info.Get()->VolumeLabel,
                  Info.Get()->ReadOnly ? u"r" : u"rw", Info.Get()->VolumeSize, Info.Get()->FreeSpace,
                  Info.Get()->BlockSize);
  return Status;
}

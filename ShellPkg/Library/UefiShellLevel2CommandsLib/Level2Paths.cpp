// Path routines shared by the level-2 commands: a leading-characters comparison without
// regard to case, and the check that every directory above a path's last element exists.
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Level2Commands.h"

namespace {

// A new string holding at most Count leading characters of Text.
CHAR16 *CopyLeading(CONST CHAR16 *Text, UINTN Count) {
  UINTN Length = StrLen(Text);
  if (Length > Count) Length = Count;
  CHAR16 *Copy = (CHAR16 *)PoolAlloc((Length + 1) * sizeof(CHAR16));
  if (Copy == nullptr) return nullptr;
  for (UINTN Index = 0; Index < Length; Index++) Copy[Index] = Text[Index];
  Copy[Length] = L'\0';
  return Copy;
}

}  // namespace

extern "C" INTN EFIAPI CompareLeadingIgnoringCase(CONST CHAR16 *First, CONST CHAR16 *Second, UINTN Count) {
  if (First == nullptr || Second == nullptr) return -1;
  if (mCollation == nullptr && EFI_ERROR(PickUnicodeCollation())) return -1;
  CHAR16 *FirstCopy = CopyLeading(First, Count);
  CHAR16 *SecondCopy = CopyLeading(Second, Count);
  INTN Result = -1;
  if (FirstCopy != nullptr && SecondCopy != nullptr)
    Result = mCollation->StriColl(mCollation, FirstCopy, SecondCopy);
  if (FirstCopy != nullptr) PoolFree(FirstCopy);
  if (SecondCopy != nullptr) PoolFree(SecondCopy);
  return Result;
}

extern "C" EFI_STATUS EFIAPI CheckParentDirectories(CONST CHAR16 *Path) {
  if (Path == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 *Parent = (CHAR16 *)PoolAllocateCopy(StrSize(Path), Path);
  if (Parent == nullptr) return EFI_OUT_OF_RESOURCES;
  // Cut the last element together with the separator before it.
  UINTN Length = StrLen(Parent);
  while (Length > 0 && Parent[Length - 1] != L'\\') Length--;
  if (Length > 0) Length--;
  Parent[Length] = L'\0';

  EFI_STATUS Status = EFI_SUCCESS;
  if (Length > 0) {
    Status = CheckParentDirectories(Parent);
    // A volume root ("fs0:") always exists once its mapping does.
    if (!EFI_ERROR(Status) && Parent[Length - 1] != L':') {
      SHELL_FILE_HANDLE Handle = nullptr;
      Status = OpenByPathName(Parent, &Handle, EFI_FILE_MODE_READ, 0);
      if (!EFI_ERROR(Status)) CloseOpenFile(&Handle);
    }
  }
  PoolFree(Parent);
  return Status;
}

// Splicing run-time opcodes into a registered form between two label anchors.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/HiiPackageWalk.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiHiiServicesLib.h>

#include "HiiAssert.h"
#include "HiiExport.h"

namespace {

constexpr UINTN ListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINTN PackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);
constexpr UINTN MaxPackageLength = 0xFFFFFF;

// The length of a buffer's first opcode, or 0 when the buffer holds no whole opcode.
UINTN FirstOpCodeLength(CONST HiiOpCodeBuffer *Handle) {
  if (Handle == NULL || Handle->Buffer == NULL || Handle->Position < sizeof(EFI_IFR_OP_HEADER) ||
      Handle->Position > Handle->BufferSize) {
    return 0;
  }
  UINTN Length = Handle->Buffer[1] & 0x7F;
  return Length >= sizeof(EFI_IFR_OP_HEADER) && Length <= Handle->Position ? Length : 0;
}

BOOLEAN SameOpCode(CONST HiiOpCodeCursor &Cursor, CONST UINT8 *Anchor, UINTN AnchorLength) {
  return Cursor.Length == AnchorLength && MemCompare(Cursor.OpCode, Anchor, AnchorLength) == 0;
}

VOID WritePackageHeader(UINT8 *At, UINTN Length, UINT8 Type) {
  StoreU32Unaligned(reinterpret_cast<UINT32 *>(At), static_cast<UINT32>(Length) | (UINT32(Type) << 24));
}

struct Splice {
  CONST EFI_GUID *FormSetGuid;
  EFI_FORM_ID FormId;
  CONST HiiOpCodeBuffer *Start;
  UINTN StartLength;
  CONST UINT8 *EndAnchor;
  UINTN EndLength;
};

enum class SpliceResult { Unchanged, Replaced, Malformed };

// Rewrites one forms package into Scratch with the first matching anchor pair's
// content replaced; *ScratchLength is the new package's length when Replaced.
SpliceResult SpliceFormsPackage(CONST Splice &S, CONST EFI_HII_PACKAGE_HEADER *Package, UINT8 *Scratch,
                                UINTN *ScratchLength) {
  HiiOpCodeCursor Cursor;
  HiiOpCodeWalkStart(&Cursor, Package);
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Package);
  UINTN Out = PackageHeaderSize;
  BOOLEAN InFormSet = FALSE;
  BOOLEAN InForm = FALSE;
  EFI_STATUS Status;
  while ((Status = HiiOpCodeWalkNext(&Cursor)) == EFI_SUCCESS) {
    CONST UINT8 *Op = Cursor.OpCode;
    if (Op[0] == EFI_IFR_FORM_SET_OP) {
      InFormSet = Cursor.Length >= OFFSET_OF(EFI_IFR_FORM_SET, FormSetTitle) &&
                  MemCompare(Op + OFFSET_OF(EFI_IFR_FORM_SET, Guid), S.FormSetGuid, sizeof(EFI_GUID)) == 0;
    } else if (Op[0] == EFI_IFR_FORM_OP || Op[0] == EFI_IFR_FORM_MAP_OP) {
      InForm = Cursor.Length >= OFFSET_OF(EFI_IFR_FORM, FormTitle) &&
               LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(Op + OFFSET_OF(EFI_IFR_FORM, FormId))) ==
                   S.FormId;
    }
    MemCopy(Scratch + Out, Op, Cursor.Length);
    Out += Cursor.Length;
    if (!InFormSet || !InForm || !SameOpCode(Cursor, S.Start->Buffer, S.StartLength)) {
      continue;
    }
    // The start anchor: skip what follows up to the end anchor in the same scope. An END
    // that closes the anchor's scope first (the form's own END, at the latest) means the
    // form has no end anchor: removing opcodes past it would take scopes apart.
    UINTN Depth = 0;
    BOOLEAN Found = FALSE;
    while (!Found && (Status = HiiOpCodeWalkNext(&Cursor)) == EFI_SUCCESS) {
      if (Depth == 0 && SameOpCode(Cursor, S.EndAnchor, S.EndLength)) {
        Found = TRUE;
      } else if (Cursor.OpCode[0] == EFI_IFR_END_OP) {
        if (Depth == 0) return SpliceResult::Unchanged;
        Depth--;
      } else if ((Cursor.OpCode[1] & 0x80) != 0) {
        Depth++;
      }
    }
    if (Status == EFI_VOLUME_CORRUPTED) return SpliceResult::Malformed;
    if (!Found) return SpliceResult::Unchanged;  // no end anchor in this package
    UINTN EndAnchorAt = Cursor.Offset;
    // What follows the end anchor is kept as it is, once it has been checked.
    while ((Status = HiiOpCodeWalkNext(&Cursor)) == EFI_SUCCESS) {
    }
    if (Status == EFI_VOLUME_CORRUPTED) return SpliceResult::Malformed;
    UINTN NewContent = S.Start->Position - S.StartLength;
    UINTN Rest = Cursor.Size - EndAnchorAt;
    if (Out + NewContent + Rest > MaxPackageLength) return SpliceResult::Malformed;
    MemCopy(Scratch + Out, S.Start->Buffer + S.StartLength, NewContent);
    Out += NewContent;
    MemCopy(Scratch + Out, Bytes + EndAnchorAt, Rest);
    Out += Rest;
    WritePackageHeader(Scratch, Out, EFI_HII_PACKAGE_FORMS);
    *ScratchLength = Out;
    return SpliceResult::Replaced;
  }
  return Status == EFI_VOLUME_CORRUPTED ? SpliceResult::Malformed : SpliceResult::Unchanged;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI HiiFormLabelUpdate(EFI_HII_HANDLE HiiHandle, CONST EFI_GUID *FormSetGuid,
                                                EFI_FORM_ID FormId, HiiOpCodeBuffer *StartOpCodeHandle,
                                                HiiOpCodeBuffer *EndOpCodeHandle) {
  ASSERT_NOT_NULL(HiiHandle);
  ASSERT_NOT_NULL(StartOpCodeHandle);
  if (HiiHandle == NULL || StartOpCodeHandle == NULL || EndOpCodeHandle == NULL || FormSetGuid == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Splice S = {FormSetGuid,
              FormId,
              StartOpCodeHandle,
              FirstOpCodeLength(StartOpCodeHandle),
              EndOpCodeHandle->Buffer,
              FirstOpCodeLength(EndOpCodeHandle)};
  if (S.StartLength == 0 || S.EndLength == 0) {
    return EFI_INVALID_PARAMETER;
  }

  zorn::PoolPtr<UINT8[]> Exported;
  UINTN ExportedSize = 0;
  EFI_STATUS Status = HiiExportPackageList(HiiHandle, Exported, ExportedSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The new list can grow by the start buffer's content, and gains an end package
  // when the export lacked one.
  UINTN Capacity = ExportedSize + StartOpCodeHandle->Position + PackageHeaderSize;
  zorn::PoolPtr<UINT8[]> NewList(static_cast<UINT8 *>(PoolAllocZeroed(Capacity)));
  zorn::PoolPtr<UINT8[]> Scratch(static_cast<UINT8 *>(PoolAllocZeroed(Capacity)));
  if (!NewList || !Scratch || ExportedSize < ListHeaderSize) {
    return !NewList || !Scratch ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
  }
  MemCopy(NewList.get(), Exported.get(), ListHeaderSize);
  UINTN Out = ListHeaderSize;

  BOOLEAN Replaced = FALSE;
  HiiPackageCursor Cursor;
  HiiPackageWalkStart(&Cursor, Exported.get(), ExportedSize);
  while ((Status = HiiPackageWalkNext(&Cursor)) == EFI_SUCCESS && Cursor.ListOffset == 0) {
    CONST UINT8 *Package = reinterpret_cast<CONST UINT8 *>(Cursor.Package);
    UINTN Length = HiiPackageWalkLength(&Cursor);
    if (HiiPackageWalkType(&Cursor) == EFI_HII_PACKAGE_FORMS) {
      UINTN NewLength = 0;
      SpliceResult Result = SpliceFormsPackage(S, Cursor.Package, Scratch.get(), &NewLength);
      if (Result == SpliceResult::Malformed) {
        return EFI_NOT_FOUND;
      }
      if (Result == SpliceResult::Replaced) {
        Package = Scratch.get();
        Length = NewLength;
        Replaced = TRUE;
      }
    }
    MemCopy(NewList.get() + Out, Package, Length);
    Out += Length;
  }
  if (Status == EFI_VOLUME_CORRUPTED || !Replaced) {
    return EFI_NOT_FOUND;
  }
  WritePackageHeader(NewList.get() + Out, PackageHeaderSize, EFI_HII_PACKAGE_END);
  Out += PackageHeaderSize;
  if (Out > MAX_UINT32) {
    return EFI_NOT_FOUND;
  }
  StoreU32Unaligned(
      reinterpret_cast<UINT32 *>(NewList.get() + OFFSET_OF(EFI_HII_PACKAGE_LIST_HEADER, PackageLength)),
      static_cast<UINT32>(Out));
  return gHiiDatabase->UpdatePackageList(gHiiDatabase, HiiHandle,
                                         reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(NewList.get()));
}

// Bounded walks over package lists and over the opcodes of a forms package.
#include <Library/HiiPackageWalk.h>

#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>

namespace {

// Copies the bytes instead of dereferencing, since package headers may lie at unaligned addresses.
// The caller must already know that four bytes are there.
UINT32 ReadUint32(CONST UINT8 *At) {
  UINT32 Value = 0;
  MemCopy(&Value, At, sizeof(Value));
  return Value;
}

// A device path of Size bytes: nodes of at least 4 bytes each, inside the bytes, up to
// the end-of-path node.
BOOLEAN PathFits(CONST UINT8 *Path, UINTN Size) {
  UINTN At = 0;
  while (At + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Size) {
    UINTN Length = NodeLength(Path + At);
    // A length below 4, zero included, would not move past the node header and could loop forever.
    // The loop condition keeps At within Size, so the subtraction cannot wrap.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Size - At) return FALSE;
    if (IsDevicePathEnd(Path + At)) return TRUE;
    At += Length;
  }
  // The bytes ran out before an end node, so a reader that follows the nodes would run past the
  // package.
  return FALSE;
}

}  // namespace

extern "C" {

// The cursor keeps a pointer into Buffer, which must outlive the walk. A null buffer counts as
// empty, so the first step answers EFI_END_OF_FILE. ListEnd 0 means that no list has been entered
// yet.
VOID EFIAPI HiiPackageWalkStart(HiiPackageCursor *Cursor, CONST VOID *Buffer, UINTN Size) {
  MemClear(Cursor, sizeof(*Cursor));
  Cursor->Buffer = static_cast<CONST UINT8 *>(Buffer);
  Cursor->Size = Buffer == nullptr ? 0 : Size;
}

EFI_STATUS EFIAPI HiiPackageWalkNext(HiiPackageCursor *Cursor) {
  Cursor->Package = nullptr;
  Cursor->Path = nullptr;
  for (;;) {
    if (Cursor->ListEnd == 0 || Cursor->Next >= Cursor->ListEnd) {
      // The next list, right after the current one.
      UINTN Start = Cursor->ListEnd;
      if (Start >= Cursor->Size) return EFI_END_OF_FILE;
      if (Cursor->Size - Start < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return EFI_VOLUME_CORRUPTED;
      UINT32 Length =
          ReadUint32(Cursor->Buffer + Start + OFFSET_OF(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
      // The length includes the 20-byte list header, so requiring at least that much makes every
      // list advance the walk.
      if (Length < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || Length > Cursor->Size - Start)
        return EFI_VOLUME_CORRUPTED;
      Cursor->ListOffset = Start;
      Cursor->ListEnd = Start + Length;
      Cursor->Next = Start + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
      Cursor->List = reinterpret_cast<CONST EFI_HII_PACKAGE_LIST_HEADER *>(Cursor->Buffer + Start);
      // Going round again instead of reading a package here handles a list that is only a header:
      // Next then equals ListEnd and the walk moves on to the following list.
      continue;
    }
    UINTN At = Cursor->Next;
    if (Cursor->ListEnd - At < sizeof(EFI_HII_PACKAGE_HEADER)) return EFI_VOLUME_CORRUPTED;
    UINT32 Header = ReadUint32(Cursor->Buffer + At);
    // The low 24 bits are the length, header included, and the top byte is the type: 0x02000010 is
    // a package of type 2 and 16 bytes.
    UINT32 Length = Header & 0x00FFFFFF;
    UINT8 Type = static_cast<UINT8>(Header >> 24);
    if (Length < sizeof(EFI_HII_PACKAGE_HEADER) || Length > Cursor->ListEnd - At) return EFI_VOLUME_CORRUPTED;
    if (Type == EFI_HII_PACKAGE_END) {
      // The rest of the list, if any, is not packages.
      Cursor->Next = Cursor->ListEnd;
      continue;
    }
    Cursor->Next = At + Length;
    Cursor->Package = reinterpret_cast<CONST EFI_HII_PACKAGE_HEADER *>(Cursor->Buffer + At);
    if (Type == EFI_HII_PACKAGE_DEVICE_PATH) {
      CONST UINT8 *Path = Cursor->Buffer + At + sizeof(EFI_HII_PACKAGE_HEADER);
      // The whole path is checked before it is handed out, so the caller can follow its nodes up
      // to the end node without a size.
      if (!PathFits(Path, Length - sizeof(EFI_HII_PACKAGE_HEADER))) return EFI_VOLUME_CORRUPTED;
      Cursor->Path = reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(Path);
    }
    return EFI_SUCCESS;
  }
}

// The length counts the 4-byte package header. Without a current package it is 0.
UINTN EFIAPI HiiPackageWalkLength(CONST HiiPackageCursor *Cursor) {
  return Cursor->Package == nullptr
             ? 0
             : ReadUint32(reinterpret_cast<CONST UINT8 *>(Cursor->Package)) & 0x00FFFFFF;
}

UINT8 EFIAPI HiiPackageWalkType(CONST HiiPackageCursor *Cursor) {
  return Cursor->Package == nullptr
             ? 0
             : static_cast<UINT8>(ReadUint32(reinterpret_cast<CONST UINT8 *>(Cursor->Package)) >> 24);
}

// The size comes from the package's own header and is not compared with any buffer here, so pass a
// package whose length is already checked, such as one from HiiPackageWalkNext. A null package
// makes the first step answer EFI_END_OF_FILE.
VOID EFIAPI HiiOpCodeWalkStart(HiiOpCodeCursor *Cursor, CONST EFI_HII_PACKAGE_HEADER *Package) {
  MemClear(Cursor, sizeof(*Cursor));
  if (Package == nullptr) return;
  Cursor->Package = reinterpret_cast<CONST UINT8 *>(Package);
  Cursor->Size = ReadUint32(Cursor->Package) & 0x00FFFFFF;
  Cursor->Next = sizeof(EFI_HII_PACKAGE_HEADER);
}

EFI_STATUS EFIAPI HiiOpCodeWalkNext(HiiOpCodeCursor *Cursor) {
  Cursor->OpCode = nullptr;
  Cursor->Length = 0;
  if (Cursor->Package == nullptr || Cursor->Next >= Cursor->Size) return EFI_END_OF_FILE;
  UINTN At = Cursor->Next;
  if (Cursor->Size - At < sizeof(EFI_IFR_OP_HEADER)) return EFI_VOLUME_CORRUPTED;
  // The top bit of the length byte is the scope flag and has to be masked off: 0x95 is an opcode
  // of 0x15 = 21 bytes that opens a scope.
  UINTN Length = Cursor->Package[At + 1] & 0x7F;
  // At least two bytes are required so that the walk moves forward. On failure Next stays put, and
  // a repeated call gives the same answer.
  if (Length < sizeof(EFI_IFR_OP_HEADER) || Length > Cursor->Size - At) return EFI_VOLUME_CORRUPTED;
  Cursor->OpCode = Cursor->Package + At;
  Cursor->Offset = At;
  Cursor->Length = Length;
  Cursor->Next = At + Length;
  return EFI_SUCCESS;
}

}  // extern "C"

// Opcode buffers: a pool buffer that IFR opcodes are appended to in place.
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>

#include <Library/MemoryAllocationLib.h>
#include "HiiAssert.h"

namespace {

constexpr UINTN InitialSize = 512;
// Each growth adds the request plus this much, so a run of small appends reallocates
// once every few hundred bytes instead of on every opcode.
constexpr UINTN GrowthSlack = 512;
constexpr UINTN MaxOpCodeLength = 0x7F;

}  // namespace

extern "C" {

HiiOpCodeBuffer *EFIAPI HiiOpBufferNew(VOID) {
  HiiOpCodeBuffer *Handle = static_cast<HiiOpCodeBuffer *>(PoolAlloc(sizeof(HiiOpCodeBuffer)));
  if (Handle == NULL) {
    return NULL;
  }
  Handle->Buffer = static_cast<UINT8 *>(PoolAlloc(InitialSize));
  if (Handle->Buffer == NULL) {
    PoolFree(Handle);
    return NULL;
  }
  Handle->BufferSize = InitialSize;
  Handle->Position = 0;
  return Handle;
}

VOID EFIAPI HiiOpBufferRelease(HiiOpCodeBuffer *OpCodeHandle) {
  ASSERT_NOT_NULL(OpCodeHandle);
  if (OpCodeHandle == NULL) {
    return;
  }
  if (OpCodeHandle->Buffer != NULL) {
    PoolFree(OpCodeHandle->Buffer);
  }
  PoolFree(OpCodeHandle);
}

UINT8 *EFIAPI HiiOpBufferReserve(HiiOpCodeBuffer *OpCodeHandle, UINTN Size) {
  ASSERT_NOT_NULL(OpCodeHandle);
  if (OpCodeHandle == NULL) {
    return NULL;
  }
  UINT8 *Buffer = OpCodeHandle->Buffer;
  ASSERT_NOT_NULL(Buffer);
  if (Buffer == NULL || OpCodeHandle->Position > OpCodeHandle->BufferSize ||
      Size > MAX_UINTN - OpCodeHandle->BufferSize - GrowthSlack) {
    return NULL;
  }
  if (Size > OpCodeHandle->BufferSize - OpCodeHandle->Position) {
    UINTN NewSize = OpCodeHandle->BufferSize + Size + GrowthSlack;
    UINT8 *Grown = static_cast<UINT8 *>(PoolRealloc(OpCodeHandle->BufferSize, NewSize, OpCodeHandle->Buffer));
    ASSERT_NOT_NULL(Grown);
    if (Grown == NULL) {
      // The old buffer and its opcodes stay as they were.
      return NULL;
    }
    OpCodeHandle->Buffer = Grown;
    OpCodeHandle->BufferSize = NewSize;
  }
  UINT8 *At = OpCodeHandle->Buffer + OpCodeHandle->Position;
  OpCodeHandle->Position += Size;
  return At;
}

UINT8 *EFIAPI HiiOpAppendExt(HiiOpCodeBuffer *OpCodeHandle, VOID *OpCode, UINT8 OpCodeType, UINTN OpCodeSize,
                             UINTN ExtensionSize, UINT8 Scope) {
  ASSERT_NOT_NULL(OpCode);
  ASSERT(OpCodeSize >= sizeof(EFI_IFR_OP_HEADER));
  ASSERT((OpCodeSize + ExtensionSize) <= 0x7F);
  if (OpCode == NULL || OpCodeSize < sizeof(EFI_IFR_OP_HEADER) || OpCodeSize > MaxOpCodeLength ||
      ExtensionSize > MaxOpCodeLength - OpCodeSize) {
    return NULL;
  }
  UINT8 *Template = static_cast<UINT8 *>(OpCode);
  Template[0] = OpCodeType;
  Template[1] = static_cast<UINT8>(((Scope & 1) << 7) | (OpCodeSize + ExtensionSize));
  UINT8 *At = HiiOpBufferReserve(OpCodeHandle, OpCodeSize + ExtensionSize);
  if (At == NULL) {
    return NULL;
  }
  MemCopy(At, Template, OpCodeSize);
  return At;
}

UINT8 *EFIAPI HiiOpAppend(HiiOpCodeBuffer *OpCodeHandle, VOID *OpCode, UINT8 OpCodeType, UINTN OpCodeSize) {
  return HiiOpAppendExt(OpCodeHandle, OpCode, OpCodeType, OpCodeSize, 0, 0);
}

UINT8 *EFIAPI HiiOpAppendRaw(HiiOpCodeBuffer *OpCodeHandle, HiiOpCodeBuffer *RawOpCodeHandle) {
  ASSERT_NOT_NULL(RawOpCodeHandle);
  if (RawOpCodeHandle == NULL) {
    return NULL;
  }
  CONST UINT8 *RawBuffer = RawOpCodeHandle->Buffer;
  ASSERT_NOT_NULL(RawBuffer);
  if (RawBuffer == NULL) {
    return NULL;
  }
  // Read the source after reserving: appending a buffer to itself copies from where the
  // growth moved its bytes.
  UINTN Size = RawOpCodeHandle->Position;
  UINT8 *At = HiiOpBufferReserve(OpCodeHandle, Size);
  if (At == NULL) {
    return NULL;
  }
  MemCopy(At, RawOpCodeHandle->Buffer, Size);
  return At;
}

}  // extern "C"

// The 32 entry stubs and the hook-after stub: push the vector, push RAX, load RAX with
// the common entry's address and jump to it; 15 bytes each.
#include <Library/BaseMemoryLib.h>

#include "ExceptionInternal.h"

extern "C" VOID ExceptionCommonEntry(VOID);

namespace {

constexpr UINTN kStubSize = 15;
// The common entry starts the hook-after sequence's second half for this stub's vector.
UINT8 mStubs[(CPU_EXCEPTION_NUM + 1) * kStubSize];
BOOLEAN mStubsWritten = FALSE;

VOID WriteStub(UINT8 *Stub, UINT8 Vector, UINT64 Entry) {
  Stub[0] = 0x6A;  // push imm8
  Stub[1] = Vector;
  Stub[2] = 0x50;  // push rax
  Stub[3] = 0x48;  // mov rax, imm64
  Stub[4] = 0xB8;
  MemCopyUnchecked(Stub + 5, &Entry, sizeof Entry);
  Stub[13] = 0xFF;  // jmp rax
  Stub[14] = 0xE0;
}

}  // namespace

VOID ExceptionTemplateMapGet(EXCEPTION_HANDLER_TEMPLATE_MAP *Map) {
  if (!mStubsWritten) {
    UINT64 Entry = (UINT64)(UINTN)&ExceptionCommonEntry;
    for (UINTN Vector = 0; Vector <= CPU_EXCEPTION_NUM; Vector++) {
      WriteStub(mStubs + Vector * kStubSize, (UINT8)(Vector < CPU_EXCEPTION_NUM ? Vector : 0), Entry);
    }
    mStubsWritten = TRUE;
  }
  Map->ExceptionStart = (UINTN)mStubs;
  Map->ExceptionStubHeaderSize = kStubSize;
  Map->HookAfterStubHeaderStart = (UINTN)(mStubs + CPU_EXCEPTION_NUM * kStubSize);
}

VOID ExceptionStubVectorSet(UINT8 *Stub, UINT8 Vector) {
  Stub[1] = Vector;
}

// Base routines of the pre-memory images.
#include <Library/AssertText.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>

namespace {

// Reached only when a stack-switch entry point returned.
VOID EFIAPI StackSwitchReturned(VOID) {
  ASSERT(FALSE);
  CpuDeadLoop();
  for (;;) {
  }
}

}  // namespace

extern "C" {

UINT8 EFIAPI ByteSum8(CONST UINT8 *Buffer, UINTN Length) {
  ASSERT_TEXT(Buffer != NULL, "Buffer != ((void *) 0)");
  ASSERT_TEXT(Length == 0 || Length - 1 <= MAX_ADDRESS - (UINTN)Buffer,
              "Length <= (0xFFFFFFFFFFFFFFFFULL - ((UINTN) Buffer) + 1)");
  UINT8 Sum = 0;
  if (Buffer == NULL || (Length != 0 && Length - 1 > MAX_ADDRESS - (UINTN)Buffer)) {
    return Sum;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    Sum = (UINT8)(Sum + Buffer[Index]);
  }
  return Sum;
}

UINT64 EFIAPI LShiftU64(UINT64 Value, UINTN Count) {
  ASSERT_TEXT(Count < 64, "Count < 64");
  return Count < 64 ? Value << Count : 0;
}

VOID EFIAPI SwitchStack(SWITCH_STACK_ENTRY_POINT EntryPoint, VOID *Context1, VOID *Context2, VOID *NewStack) {
  ASSERT_TEXT(EntryPoint != NULL, "EntryPoint != ((void *) 0)");
  ASSERT_TEXT(NewStack != NULL, "NewStack != ((void *) 0)");
  ASSERT_TEXT(((UINTN)NewStack & (16 - 1)) == 0, "((UINTN)NewStack & (16 - 1)) == 0");
  if (EntryPoint == NULL || NewStack == NULL || ((UINTN)NewStack & 15) != 0) {
    return;
  }
  // The entry point's 32-byte register home area lies just below the new top; RBX (kept
  // by the callee in both calling conventions) holds where a return would go.
  __asm__ __volatile__(
      "mov %[Stack], %%rsp\n\t"
      "sub $32, %%rsp\n\t"
      "call *%[Entry]\n\t"
      "call *%%rbx\n\t"
      "ud2"
      :
      : [Stack] "r"(NewStack), [Entry] "r"(EntryPoint), "c"(Context1), "d"(Context2),
        "b"(&StackSwitchReturned)
      : "memory");
  __builtin_unreachable();
}

VOID EFIAPI Paging64Enter(UINT16 Cs, UINT64 EntryPoint, UINT64 Context1, UINT64 Context2, UINT64 NewStack) {
  ASSERT(EntryPoint != 0);
  ASSERT(NewStack != 0);
  // These images already run in 64-bit mode: there is nothing to enter.
  UNREACHABLE_ASSERT();
}

UINT32 EFIAPI PortRead32(UINTN Port) {
  return IoRead32(Port);
}

UINTN EFIAPI ApicBaseFromMsr(VOID) {
  UINT64 Msr = AsmReadMsr64(0x1B);
  return (UINTN)((Msr & 0xFFFFFFFF00000000ull) | (Msr & 0xFFFFF000ull));
}

}  // extern "C"

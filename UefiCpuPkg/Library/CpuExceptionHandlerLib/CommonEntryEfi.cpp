// The common entry every vector stub jumps to (with the vector and the interrupted RAX
// pushed): it gives every frame an error-code slot, builds the EXCEPTION_CONTEXT on an
// aligned stack, calls ExceptionDispatch by the MS ABI, writes the context back into the
// frame and either returns from the exception or chains to the previous handler with the
// frame that handler expects (with or without the error code).
#include <stddef.h>

#include "ExceptionInternal.h"

// Offsets the assembly below relies on.
static_assert(offsetof(EXCEPTION_CONTEXT, System.ExceptionData) == 0);
// FXSAVE and FXRSTOR fault unless their area is 16-byte aligned. The entry aligns RSP and then
// pushes 872 bytes, which is 8 more than a multiple of 16, so the context starts 8 off a boundary
// and this field, 8 bytes in, lands on one.
static_assert(offsetof(EXCEPTION_CONTEXT, System.FxSaveState) == 8);
// 8 + 512 = 520. DR0 to DR3, DR6 and DR7 follow in rising order, which the entry gets by pushing
// DR7 first, as the stack grows down.
static_assert(offsetof(EXCEPTION_CONTEXT, System.Dr0) == 520);
// Six debug registers of 8 bytes lead here from 520. The control registers are saved for the
// handler to see but not loaded back, so changing them in the context has no effect.
static_assert(offsetof(EXCEPTION_CONTEXT, System.Cr0) == 568);
// Copied back into the frame after the call. ExceptionDispatch depends on that when it clears the
// interrupt flag for a hook-after vector.
static_assert(offsetof(EXCEPTION_CONTEXT, System.Rflags) == 616);
// LDTR and then TR. Their stores are 16 bits wide, so EAX is zeroed before each to keep stale
// upper bits out of the slot.
static_assert(offsetof(EXCEPTION_CONTEXT, System.Ldtr) == 624);
// SGDT stores a 2-byte limit followed by the base, while the context wants base, then limit, as
// two 8-byte words. The entry loads both parts into registers before it overwrites the slot.
static_assert(offsetof(EXCEPTION_CONTEXT, System.Gdtr) == 640);
static_assert(offsetof(EXCEPTION_CONTEXT, System.Idtr) == 656);
// Goes back into the frame, so a handler can choose where execution resumes; the hook-after path
// points it at its stub this way.
static_assert(offsetof(EXCEPTION_CONTEXT, System.Rip) == 672);
// GS, FS, ES and DS are recorded here and not restored.
static_assert(offsetof(EXCEPTION_CONTEXT, System.Gs) == 680);
static_assert(offsetof(EXCEPTION_CONTEXT, System.Cs) == 712);
static_assert(offsetof(EXCEPTION_CONTEXT, System.Ss) == 720);
static_assert(offsetof(EXCEPTION_CONTEXT, System.Rdi) == 728);
// Returned through the frame's saved RBP slot and popped last, since RBP addresses the frame until
// then.
static_assert(offsetof(EXCEPTION_CONTEXT, System.Rbp) == 744);
// The interrupted RSP from the frame, not the entry's own. It is written back there, and the stack
// pointer changes when IRETQ loads it.
static_assert(offsetof(EXCEPTION_CONTEXT, System.Rsp) == 752);
// Reloaded after the other registers because RAX is the scratch register for the copies back.
static_assert(offsetof(EXCEPTION_CONTEXT, System.Rax) == 784);
static_assert(offsetof(EXCEPTION_CONTEXT, System.R8) == 792);
static_assert(offsetof(EXCEPTION_CONTEXT, System.R15) == 848);
// Matters when there is an old handler. Nonzero puts that handler in the vector slot, so the final
// RET enters it with the error code on top; zero puts it in the error-code slot and returns
// through ExceptionSkipSlot, which drops that slot.
static_assert(offsetof(EXCEPTION_CONTEXT, ExceptionDataFlag) == 856);
// Pushed as zero. If ExceptionDispatch leaves it so, the entry finishes with IRETQ; otherwise it
// chains to this address.
static_assert(offsetof(EXCEPTION_CONTEXT, OldIdtHandler) == 864);
// 8 + 512 + 44 * 8 = 872. A new field needs its own push, and an odd number of added 8-byte slots
// would also break the alignment of the save area and of the call.
static_assert(sizeof(EXCEPTION_CONTEXT) == 872, "the entry pushes exactly this much");

// The frame, after the entry's first part, seen from RBP:
//   0 saved RBP, 8 vector, 16 error code, 24 RIP, 32 CS, 40 RFLAGS, 48 RSP, 56 SS.
__asm__(R"(
  .text
  .globl ExceptionCommonEntry
  .p2align 4
ExceptionCommonEntry:
  cld
  pushq %rcx
  movq  16(%rsp), %rcx              # the vector
  movl  $0x00227D00, %eax           # vectors the processor pushes an error code for
  btl   %ecx, %eax
  jc    1f
  # No error code: move RCX, RAX and the vector down one slot and put a zero under them.
  subq  $8, %rsp
  movq  8(%rsp), %rax
  movq  %rax, 0(%rsp)
  movq  16(%rsp), %rax
  movq  %rax, 8(%rsp)
  movq  24(%rsp), %rax
  movq  %rax, 16(%rsp)
  movq  $0, 24(%rsp)
1:
  popq  %rcx
  popq  %rax
  pushq %rbp
  movq  %rsp, %rbp
  # The context is 872 bytes: ending on a 16-byte boundary puts its save area on one.
  andq  $-16, %rsp
  pushq $0                          # OldIdtHandler
  pushq $0                          # ExceptionDataFlag
  pushq %r15
  pushq %r14
  pushq %r13
  pushq %r12
  pushq %r11
  pushq %r10
  pushq %r9
  pushq %r8
  pushq %rax
  pushq %rcx
  pushq %rdx
  pushq %rbx
  pushq 48(%rbp)                    # RSP
  pushq 0(%rbp)                     # RBP
  pushq %rsi
  pushq %rdi
  movzwq 56(%rbp), %rax
  pushq %rax                        # SS
  movzwq 32(%rbp), %rax
  pushq %rax                        # CS
  movq  %ds, %rax
  pushq %rax
  movq  %es, %rax
  pushq %rax
  movq  %fs, %rax
  pushq %rax
  movq  %gs, %rax
  pushq %rax
  pushq 24(%rbp)                    # RIP
  subq  $16, %rsp                   # IDTR: base, then limit
  sidt  (%rsp)
  movzwq (%rsp), %rax
  movq  2(%rsp), %rcx
  movq  %rcx, 0(%rsp)
  movq  %rax, 8(%rsp)
  subq  $16, %rsp                   # GDTR: base, then limit
  sgdt  (%rsp)
  movzwq (%rsp), %rax
  movq  2(%rsp), %rcx
  movq  %rcx, 0(%rsp)
  movq  %rax, 8(%rsp)
  xorl  %eax, %eax
  strw  %ax
  pushq %rax                        # TR
  xorl  %eax, %eax
  sldtw %ax
  pushq %rax                        # LDTR
  pushq 40(%rbp)                    # RFLAGS
  movq  %cr8, %rax
  pushq %rax
  movq  %cr4, %rax
  pushq %rax
  movq  %cr3, %rax
  pushq %rax
  movq  %cr2, %rax
  pushq %rax
  pushq $0                          # CR1 does not exist
  movq  %cr0, %rax
  pushq %rax
  movq  %dr7, %rax
  pushq %rax
  movq  %dr6, %rax
  pushq %rax
  movq  %dr3, %rax
  pushq %rax
  movq  %dr2, %rax
  pushq %rax
  movq  %dr1, %rax
  pushq %rax
  movq  %dr0, %rax
  pushq %rax
  subq  $512, %rsp
  fxsave64 (%rsp)
  pushq 16(%rbp)                    # the error code

  movq  8(%rbp), %rcx               # ExceptionDispatch(vector, context)
  movq  %rsp, %rdx
  subq  $40, %rsp                   # the callee's home area, keeping the call aligned
  call  ExceptionDispatch
  addq  $40, %rsp

  # Back into the frame: what the handler may have changed.
  movq  0(%rsp), %rax
  movq  %rax, 16(%rbp)
  fxrstor64 8(%rsp)
  movq  616(%rsp), %rax
  movq  %rax, 40(%rbp)              # RFLAGS
  movq  672(%rsp), %rax
  movq  %rax, 24(%rbp)              # RIP
  movq  712(%rsp), %rax
  movq  %rax, 32(%rbp)              # CS
  movq  720(%rsp), %rax
  movq  %rax, 56(%rbp)              # SS
  movq  752(%rsp), %rax
  movq  %rax, 48(%rbp)              # RSP
  movq  744(%rsp), %rax
  movq  %rax, 0(%rbp)               # RBP

  # Where the final RET goes. Chaining with an error code: to the old handler, which
  # sees the error code on top. Otherwise to a RET that drops the error-code slot, which
  # holds the old handler or the IRETQ.
  movq  864(%rsp), %rax
  testq %rax, %rax
  jz    3f
  cmpq  $0, 856(%rsp)
  je    4f
  movq  %rax, 8(%rbp)
  jmp   5f
3:
  leaq  ExceptionReturnFromHandler(%rip), %rax
4:
  movq  %rax, 16(%rbp)
  leaq  ExceptionSkipSlot(%rip), %rax
  movq  %rax, 8(%rbp)
5:
  movq  728(%rsp), %rdi
  movq  736(%rsp), %rsi
  movq  760(%rsp), %rbx
  movq  768(%rsp), %rdx
  movq  776(%rsp), %rcx
  movq  792(%rsp), %r8
  movq  800(%rsp), %r9
  movq  808(%rsp), %r10
  movq  816(%rsp), %r11
  movq  824(%rsp), %r12
  movq  832(%rsp), %r13
  movq  840(%rsp), %r14
  movq  848(%rsp), %r15
  movq  784(%rsp), %rax
  movq  %rbp, %rsp
  popq  %rbp
  ret

ExceptionSkipSlot:
  ret
ExceptionReturnFromHandler:
  iretq
)");

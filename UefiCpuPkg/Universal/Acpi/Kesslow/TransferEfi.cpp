// The mode changes of the resume, in assembly.
//
// KesslowLoadDescriptors (RCX: the GDT descriptor): LGDT, CS 0x38 (64-bit code) by a far
// return, DS, ES, FS, GS and SS 0x18.
//
// KesslowSwitchStackCall (RCX entry, RDX and R8 its two arguments, R9 the stack top):
// the entry is called by the MS ABI on the new stack (16-byte aligned, home area).
//
// KesslowEnterVector32 (ECX the vector, EDX the stack top): from 64-bit code below 4 GiB
// to 32-bit code (CS 0x10) by a far return, paging off (which leaves long mode), EFER.LME
// and CR4.PAE cleared, the data segments 0x18, then a jump to the vector.
#include "Kesslow.h"

__asm__(R"(
  .text
  .globl KesslowLoadDescriptors
  .p2align 4
KesslowLoadDescriptors:
  lgdt  (%rcx)
  leaq  1f(%rip), %rax
  pushq $0x38
  pushq %rax
  lretq
1:
  movl  $0x18, %eax
  movl  %eax, %ds
  movl  %eax, %es
  movl  %eax, %fs
  movl  %eax, %gs
  movl  %eax, %ss
  ret

  .globl KesslowSwitchStackCall
  .p2align 4
KesslowSwitchStackCall:
  movq  %rcx, %rax
  movq  %rdx, %rcx
  movq  %r8, %rdx
  andq  $-16, %r9
  movq  %r9, %rsp
  subq  $32, %rsp
  call  *%rax
  # The entry never returns.
2:
  hlt
  jmp   2b

  .globl KesslowEnterVector32
  .p2align 4
KesslowEnterVector32:
  cli
  movl  %ecx, %ebx
  movl  %edx, %esi
  leaq  3f(%rip), %rax
  pushq $0x10
  pushq %rax
  lretq
  .code32
3:
  movl  %cr0, %eax
  andl  $0x7FFFFFFF, %eax
  movl  %eax, %cr0
  movl  $0xC0000080, %ecx
  rdmsr
  andl  $0xFFFFFEFF, %eax
  wrmsr
  movl  %cr4, %eax
  andl  $0xFFFFFFDF, %eax
  movl  %eax, %cr4
  movl  $0x18, %eax
  movl  %eax, %ds
  movl  %eax, %es
  movl  %eax, %fs
  movl  %eax, %gs
  movl  %eax, %ss
  movl  %esi, %esp
  jmp   *%ebx
  .code64
)");

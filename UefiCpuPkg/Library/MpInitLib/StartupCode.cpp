// The application processors' start-up code (efi flavour). The BSP copies the bytes
// from MpStartupCode to MpStartupCodeEnd into a 4 KiB-aligned buffer below 1 MiB and
// places the exchange area (MP_CPU_EXCHANGE_INFO) right after them; a start-up IPI
// enters at offset 0 in real mode with CS = buffer >> 4. Everything the code needs comes
// from the exchange area, so the bytes run wherever they are copied.
//
// Also here: the FPU set-up every AP runs before its C entry, and the AP-loop relocation
// routine whose address and size the address map reports for the boot-services phase.
#include "MpInitLibInternal.h"

// Byte length of the start-up code as assembler text. Because the exchange area follows the code
// directly, the length is also that area's offset from the start of the buffer. In real mode DS is
// loaded from CS, so the length plus a field's offset is a complete address. In 32-bit mode the
// buffer address in EBX is added once, and fields are then reached through ESI and later R8. The
// assembler turns the label difference into a constant, so its value does not depend on where the
// bytes are linked or copied.
#define EXCH "(MpStartupCodeEnd - MpStartupCode)"
// CPU_MP_DATA.CpuData, read by the start-up code.
#define MP_CPU_DATA_OFFSET "912"
// MP_CPU_DATA_OFFSET is a string for the assembler, and the compiler checks only the number
// written here, so the macro and this assertion must change together. The start-up code takes the
// CPU_MP_DATA address from offset 132 of the exchange area and then reads CpuData at 912 from it.
// Other offsets stand in the assembler as plain numbers, such as 8 for CpuCount and the step of 20
// bytes through the info array, and likewise have to follow any change of their structures.
static_assert(OFFSET_OF(CPU_MP_DATA, CpuData) == 912);
// The start-up code reads processor 0's signal address at this offset as the upper bound of the
// stacks. An AP with index n computes its stack top as stack start + (n + 1) * stack size. With
// 0x8000-byte stacks for four processors, index 3 gets start + 0x20000, which equals the bound and
// passes the unsigned compare; index 4 gets start + 0x28000 and parks. Before parking it takes
// back its count at offset 124, while the index counter at offset 68 keeps the increment.
static_assert(OFFSET_OF(CPU_AP_DATA, StartupApSignal) == 8);

// EBP carries the self-test result through the mode changes, because EAX is reused at once; it is
// pushed before the C entry is called. PAE, CR3 and LME have to be in place before PG, since
// setting PG is what activates long mode. With InitFlag at ApInitConfig an AP draws its index
// under the byte lock at offset 0; otherwise it finds its index and stack by APIC id in the info
// array. MpRelocateApLoop goes back the other way, clearing PG before LME and PAE, so its code and
// stack must lie below 4 GiB.
__asm__(R"(
        .text
        .p2align 12
        .globl MpStartupCode, MpStartupCodeEnd, MpFlat32Entry, MpLongModeEntry
        .globl MpRelocateApLoop, MpRelocateApLoopEnd, MpFpuInit, MpExchangeRole

        .code16
MpStartupCode:
        movl %eax, %ebp               // the self-test result
        movw %cs, %ax
        movw %ax, %ds
        movw %ax, %es
        movw %ax, %ss
        xorw %ax, %ax
        movw %ax, %fs
        movw %ax, %gs
        movl )" EXCH R"( + 52, %ebx   // buffer address
        movl )" EXCH R"( + 84, %edx   // data selector
        lgdtl )" EXCH R"( + 32
        lidtl )" EXCH R"( + 42
        movl %cr0, %eax
        orl $0x00000003, %eax         // PE, MP
        movl %eax, %cr0
        ljmpl *)" EXCH R"( + 148      // 32-bit entry (offset, selector)

        .code32
MpFlat32Entry:
        movw %dx, %ds
        movw %dx, %es
        movw %dx, %fs
        movw %dx, %gs
        movw %dx, %ss
        leal )" EXCH R"((%ebx), %esi  // the exchange area
        cmpb $0, 92(%esi)
        jz 1f
        movl $0xC0000080, %ecx
        rdmsr
        orl $0x800, %eax              // EFER.NXE
        wrmsr
1:      movl %cr4, %eax
        orl $0x20, %eax               // PAE
        cmpb $0, 160(%esi)
        jz 2f
        orl $0x1000, %eax             // LA57
2:      movl %eax, %cr4
        movl 100(%esi), %eax
        movl %eax, %cr3
        movl $0xC0000080, %ecx
        rdmsr
        orl $0x100, %eax              // EFER.LME
        wrmsr
        movl %cr0, %eax
        orl $0x80000000, %eax         // PG
        movl %eax, %cr0
        ljmpl *154(%esi)              // 64-bit entry (offset, selector)

        .code64
MpLongModeEntry:
        movl %esi, %esi
        movq %rsi, %r8                // r8: the exchange area
        movl %ebp, %ebp               // the self-test result, zero-extended
        cmpq $1, 108(%r8)             // InitFlag == ApInitConfig
        jne 5f
        lock incq 124(%r8)            // one more AP in the start-up code
3:      movb $0xFF, %al
        xchgb %al, 0(%r8)
        cmpb $0xFF, %al
        jne 4f
        pause
        jmp 3b
4:      incq 68(%r8)
        movq 68(%r8), %r9             // r9: the AP's index
        movb $0, 0(%r8)
        leaq 1(%r9), %rax
        mulq 16(%r8)
        addq 8(%r8), %rax
        // More APs than the buffer has stacks for: the stacks end where processor 0's
        // start-up signal word begins. Such an AP leaves the start-up code and parks.
        movq 132(%r8), %rcx
        movq )" MP_CPU_DATA_OFFSET R"((%rcx), %rcx
        cmpq 8(%rcx), %rax
        jbe 73f
        lock decq 124(%r8)
        jmp 9f
73:     movq %rax, %rsp
        jmp 8f

5:      xorl %eax, %eax               // find the APIC id
        cpuid
        cmpl $0xB, %eax
        jb 6f
        movl $0xB, %eax
        xorl %ecx, %ecx
        cpuid
        testl $0xFFFF, %ebx
        jz 6f
        movl %edx, %r10d
        jmp 7f
6:      movl $1, %eax
        cpuid
        shrl $24, %ebx
        movl %ebx, %r10d
7:      movq 132(%r8), %rax           // CPU_MP_DATA
        movl 8(%rax), %ecx            // CpuCount
        movq 116(%r8), %rdx           // the info array
        xorl %r9d, %r9d
71:     cmpq %rcx, %r9
        jae 9f                        // not one of ours: stay parked
        cmpl %r10d, 0(%rdx)
        je 72f
        addq $20, %rdx
        incq %r9
        jmp 71b
72:     movq 12(%rdx), %rsp

8:      pushq %rbp                    // the self-test result, read by the C entry
        subq $40, %rsp
        movq 140(%r8), %rax
        call *%rax                    // FPU set-up
        movq %r8, %rcx
        movq %r9, %rdx
        movq 24(%r8), %rax
        call *%rax                    // ApEntryWorker; does not return
9:      cli
        hlt
        jmp 9b
MpStartupCodeEnd:

// FNINIT, control word 0x037F, CR4.OSFXSR and OSXMMEXCPT, MXCSR 0x1F80.
MpFpuInit:
        fninit
        pushq $0x037F
        fldcw (%rsp)
        movq %cr4, %rax
        orq $0x600, %rax
        movq %rax, %cr4
        movl $0x1F80, (%rsp)
        ldmxcsr (%rsp)
        popq %rax
        ret

// (CPU_EXCHANGE_ROLE_INFO *Mine, CPU_EXCHANGE_ROLE_INFO *Other): stores this processor's
// registers, stack and descriptor tables in Mine, takes over Other's, and continues
// where the other processor stopped (each returns on the other's stack).
MpExchangeRole:
        pushq %rax
        pushq %rbx
        pushq %rcx
        pushq %rdx
        pushq %rsi
        pushq %rdi
        pushq %rbp
        pushq %r8
        pushq %r9
        pushq %r10
        pushq %r11
        pushq %r12
        pushq %r13
        pushq %r14
        pushq %r15
        movq %cr0, %rax
        pushq %rax
        movq %cr4, %rax
        pushq %rax
        pushfq
        sgdt 16(%rcx)
        sidt 26(%rcx)
        movq %rsp, 8(%rcx)
        movb $1, 0(%rcx)              // stored
20:     cmpb $1, 0(%rdx)
        je 21f
        pause
        jmp 20b
21:     lgdt 16(%rdx)
        lidt 26(%rdx)
        movq 8(%rdx), %rsp
        movb $2, 0(%rdx)              // loaded: the other may go on
22:     cmpb $2, 0(%rcx)
        je 23f
        pause
        jmp 22b
23:     popfq
        popq %rax
        movq %rax, %cr4
        popq %rax
        movq %rax, %cr0
        popq %r15
        popq %r14
        popq %r13
        popq %r12
        popq %r11
        popq %r10
        popq %r9
        popq %r8
        popq %rbp
        popq %rdi
        popq %rsi
        popq %rdx
        popq %rcx
        popq %rbx
        popq %rax
        ret

// (BOOLEAN MwaitSupported, UINT8 TargetCState, UINTN PmCodeSegment, UINTN TopOfApStack,
//  UINTN NumberToFinish address): leaves 64-bit mode on a new stack and parks for good.
MpRelocateApLoop:
        cli
        movq 40(%rsp), %rax
        lock decl (%rax)
        movq %r9, %rsp
        movl %ecx, %esi               // MWAIT supported
        movzbl %dl, %edi
        shll $4, %edi                 // MWAIT hint
        pushq %r8
        leaq 10f(%rip), %rax
        pushq %rax
        lretq
        .code32
10:     movl %cr0, %eax
        andl $0x7FFFFFFF, %eax
        movl %eax, %cr0
        movl $0xC0000080, %ecx
        rdmsr
        andl $0xFFFFFEFF, %eax
        wrmsr
        movl %cr4, %eax
        andl $0xFFFFFFDF, %eax
        movl %eax, %cr4
11:     testl %esi, %esi
        jz 12f
        cli
        movl %esp, %eax
        xorl %ecx, %ecx
        xorl %edx, %edx
        monitor
        movl %edi, %eax
        mwait
        jmp 11b
12:     cli
        hlt
        jmp 12b
MpRelocateApLoopEnd:
        .code64
)");

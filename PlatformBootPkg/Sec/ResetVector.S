// The security-phase stand-in of virtual-machine boots: the top 4 KiB of the ROM. From
// the reset vector it goes to 32-bit and then 64-bit mode (identity-mapped 4 GiB in 2 MiB
// pages), turns SSE on, copies both volumes out of the ROM (writes to the ROM are
// dropped, so nothing with data may run there), lays out temporary RAM with an IDT
// whose gates print the vector and end the run, and calls the pre-memory core.
// The ROM layout tool fills the parameter block (where the volumes lie in the ROM, and
// the core's entry in its copy).

#define SEC_BASE 0xFFFFF000
#define ABS(label) (SEC_BASE + ((label) - sec_start))
#define REAL(label) (0xF000 + ((label) - sec_start))

#define PAGE_TABLES 0x800000 /* 24 KiB: PML4, PDPT, four page directories */
#define TEMP_RAM 0x810000
#define TEMP_RAM_SIZE 0x10000
#define HEAP_SIZE 0x6000 /* 24 KiB of heap below a 40 KiB stack */
#define STACK_BASE (TEMP_RAM + HEAP_SIZE)
#define STACK_SIZE (TEMP_RAM_SIZE - HEAP_SIZE)
#define STACK_FILL 0x5AA55AA5
#define PEI_VOLUME 0x820000
#define BOOT_VOLUME 0x900000
#define IDT_GATES 32
#define IDT_BASE (TEMP_RAM + TEMP_RAM_SIZE - IDT_GATES * 16) /* services pointer in the 8 bytes below */
#define HAND_OFF (IDT_BASE - 0x60)
#define INITIAL_RSP (HAND_OFF - 0x10)
#define DEBUG_PORT 0x402
#define EXIT_PORT 0xF4
#define EXIT_EXCEPTION 3
#define EXIT_CORE_RETURNED 4
// Vectors whose exception pushes an error code.
#define ERROR_CODE_VECTORS 0x60227D00

        .text
        .globl sec_start
sec_start:

        .p2align 3
gdt:
        .quad 0
        .quad 0x00CF9A000000FFFF  // 0x08: 32-bit code
        .quad 0x00CF92000000FFFF  // 0x10: data
        .quad 0x00AF9A000000FFFF  // 0x18: 64-bit code
gdt_end:
gdt_pointer:
        .word gdt_end - gdt - 1
        .long ABS(gdt)
        .p2align 3
idt_pointer:
        .word IDT_GATES * 16 - 1
        .quad IDT_BASE

//--------------------------------------------------------------------------------------
        .code16
entry16:
        cli
        cld
        lgdtl %cs:REAL(gdt_pointer)
        movl %cr0, %eax
        andl $0x9FFFFFFF, %eax  // caches on (CD, NW clear)
        orl $0x00000001, %eax   // protected mode
        movl %eax, %cr0
        ljmpl $0x08, $ABS(entry32)

//--------------------------------------------------------------------------------------
        .code32
entry32:
        movw $0x10, %ax
        movw %ax, %ds
        movw %ax, %es
        movw %ax, %ss
        movw %ax, %fs
        movw %ax, %gs
        // A20 on (the boot volume's copy at 0x900000 has address bit 20 set).
        inb $0x92, %al
        orb $0x02, %al
        andb $0xFE, %al
        outb %al, $0x92
        // SSE: no emulation, monitor the coprocessor, FXSAVE and SIMD exceptions; PAE
        // for long mode.
        movl %cr0, %eax
        andl $0xFFFFFFFB, %eax
        orl $0x00000002, %eax
        movl %eax, %cr0
        movl %cr4, %eax
        orl $0x00000620, %eax
        movl %eax, %cr4
        // Page tables: PML4[0] -> PDPT, PDPT[0..3] -> four directories of 2 MiB pages.
        movl $PAGE_TABLES, %edi
        xorl %eax, %eax
        movl $(0x6000 / 4), %ecx
        rep stosl
        movl $(PAGE_TABLES + 0x1000 + 3), PAGE_TABLES
        movl $(PAGE_TABLES + 0x2000 + 3), PAGE_TABLES + 0x1000
        movl $(PAGE_TABLES + 0x3000 + 3), PAGE_TABLES + 0x1008
        movl $(PAGE_TABLES + 0x4000 + 3), PAGE_TABLES + 0x1010
        movl $(PAGE_TABLES + 0x5000 + 3), PAGE_TABLES + 0x1018
        movl $(PAGE_TABLES + 0x2000), %edi
        movl $0x83, %eax  // present, writable, 2 MiB
        movl $2048, %ecx
1:      movl %eax, (%edi)
        addl $0x200000, %eax
        addl $8, %edi
        decl %ecx
        jnz 1b
        movl $PAGE_TABLES, %eax
        movl %eax, %cr3
        movl $0xC0000080, %ecx  // EFER: long mode
        rdmsr
        orl $0x00000100, %eax
        wrmsr
        movl %cr0, %eax
        orl $0x80000000, %eax
        movl %eax, %cr0
        ljmp $0x18, $ABS(entry64)

//--------------------------------------------------------------------------------------
        .code64
entry64:
        movw $0x10, %ax
        movw %ax, %ds
        movw %ax, %es
        movw %ax, %ss
        movw %ax, %fs
        movw %ax, %gs
        movq $INITIAL_RSP, %rsp
        leaq msg_start(%rip), %rsi
        call print_string
        // The volumes out of the ROM.
        movq param_pei_rom(%rip), %rsi
        movq param_pei_size(%rip), %rcx
        movq $PEI_VOLUME, %rdi
        rep movsb
        movq param_boot_rom(%rip), %rsi
        movq param_boot_size(%rip), %rcx
        movq $BOOT_VOLUME, %rdi
        rep movsb
        // The stack filled with the pattern by which the core measures how much was used.
        movq $STACK_BASE, %rdi
        movl $STACK_FILL, %eax
        movq $(STACK_SIZE / 4), %rcx
        rep stosl
        // The IDT at the top of temporary RAM, and the services pointer's slot below it.
        leaq exception_stubs(%rip), %rax
        movq $IDT_BASE, %rdi
        movl $IDT_GATES, %ecx
2:      movq %rax, %rdx
        movw %dx, (%rdi)
        movw $0x18, 2(%rdi)
        movw $0x8E00, 4(%rdi)  // present, ring 0, interrupt gate
        shrq $16, %rdx
        movw %dx, 6(%rdi)
        shrq $16, %rdx
        movl %edx, 8(%rdi)
        movl $0, 12(%rdi)
        addq $16, %rax
        addq $16, %rdi
        decl %ecx
        jnz 2b
        movq $0, IDT_BASE - 8
        lidt idt_pointer(%rip)
        // The hand-off record (EFI_SEC_PEI_HAND_OFF).
        movq $HAND_OFF, %rbx
        movq $0x48, 0(%rbx)
        movq $PEI_VOLUME, 8(%rbx)
        movq param_pei_size(%rip), %rax
        movq %rax, 16(%rbx)
        movq $TEMP_RAM, 24(%rbx)
        movq $TEMP_RAM_SIZE, 32(%rbx)
        movq $TEMP_RAM, 40(%rbx)
        movq $HEAP_SIZE, 48(%rbx)
        movq $STACK_BASE, 56(%rbx)
        movq $STACK_SIZE, 64(%rbx)
        leaq msg_core(%rip), %rsi
        call print_string
        movq param_core_entry(%rip), %rax
        movl $16, %ecx
        call print_hex
        call print_newline
        // The core's entry by the MS ABI: the record in RCX, the SEC's PPI list (in the ROM)
        // in RDX, 32 bytes of shadow space, the stack 16-byte aligned at the call.
        movq $INITIAL_RSP, %rsp
        movq %rbx, %rcx
        movl $ABS(sec_ppi_list), %edx
        subq $0x20, %rsp
        movq param_core_entry(%rip), %rax
        call *%rax
        leaq msg_returned(%rip), %rsi
        call print_string
        movl $EXIT_CORE_RETURNED, %eax
        jmp stop

//--------------------------------------------------------------------------------------
// Exceptions: each stub pushes a zero error code where the processor pushes none, then
// its vector; the common part prints them with the faulting RIP and ends the run.
        .p2align 4
exception_stubs:
        .irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .p2align 4
        .if ((ERROR_CODE_VECTORS >> \vector) & 1) == 0
        pushq $0
        .endif
        pushq $\vector
        jmp exception_common
        .endr
        .p2align 4

exception_common:
        leaq msg_exception(%rip), %rsi
        call print_string
        movq (%rsp), %rax
        movl $2, %ecx
        call print_hex
        leaq msg_rip(%rip), %rsi
        call print_string
        movq 16(%rsp), %rax
        movl $16, %ecx
        call print_hex
        leaq msg_error_code(%rip), %rsi
        call print_string
        movq 8(%rsp), %rax
        movl $8, %ecx
        call print_hex
        call print_newline
        movl $EXIT_EXCEPTION, %eax

// Ends the run with the code in EAX through the exit device; halts if there is none.
stop:
        movw $EXIT_PORT, %dx
        outl %eax, %dx
3:      cli
        hlt
        jmp 3b

// RSI: a NUL-terminated text for the debug port.
print_string:
        movw $DEBUG_PORT, %dx
4:      lodsb
        testb %al, %al
        jz 5f
        outb %al, %dx
        jmp 4b
5:      ret

print_newline:
        movw $DEBUG_PORT, %dx
        movb $'\n', %al
        outb %al, %dx
        ret

// RAX: the value, ECX: its number of hexadecimal digits.
print_hex:
        movq %rax, %r8
        movw $DEBUG_PORT, %dx
6:      leal -4(, %rcx, 4), %r9d
        movq %r8, %rax
        xchgl %ecx, %r9d
        shrq %cl, %rax
        xchgl %ecx, %r9d
        andl $0x0F, %eax
        cmpb $10, %al
        jb 7f
        addb $('a' - '0' - 10), %al
7:      addb $'0', %al
        outb %al, %dx
        decl %ecx
        jnz 6b
        ret

//--------------------------------------------------------------------------------------
// The SEC platform information 2 PPI: PlatformInformation2(PeiServices, StructureSize,
// Record), MS ABI. Its record describes the processor that calls (the BSP): NumberOfCpus
// 1, its APIC id and its self-test result. QEMU's processors leave reset with a zero
// result in EAX, so the result is the parameter block's self-test value, 0 unless the
// layout tool put a test value there. Nothing is kept in RAM: the answer is made anew
// on each call, before and after the move to permanent memory alike.
#define SEC_RECORD_SIZE 72 /* NumberOfCpus, 4 bytes, one 64-byte entry */
sec_platform_information2:
        testq %rdx, %rdx
        jz 9f
        movq (%rdx), %rax
        movq $SEC_RECORD_SIZE, (%rdx)
        cmpq $SEC_RECORD_SIZE, %rax
        jb 8f
        testq %r8, %r8
        jz 9f
        pushq %rdi
        movq %r8, %rdi
        xorl %eax, %eax
        movl $(SEC_RECORD_SIZE / 8), %ecx
        rep stosq
        popq %rdi
        movl $1, (%r8)             // NumberOfCpus
        // The caller's APIC id: from MSR 0x802 in x2APIC mode, else from the xAPIC's id
        // register at the base that MSR 0x1B holds.
        movl $0x1B, %ecx
        rdmsr
        testl $0x400, %eax
        jz 7f
        movl $0x802, %ecx
        rdmsr
        jmp 6f
7:      shlq $32, %rdx
        andl $0xFFFFF000, %eax
        orq %rdx, %rax
        movl 0x20(%rax), %eax
        shrl $24, %eax
6:      movl %eax, 8(%r8)          // CpuLocation
        movl param_bsp_bist(%rip), %eax
        movl %eax, 16(%r8)         // IA32HealthFlags
        xorl %eax, %eax            // EFI_SUCCESS
        ret
8:      movabsq $0x8000000000000005, %rax  // EFI_BUFFER_TOO_SMALL, the size it needs set
        ret
9:      movabsq $0x8000000000000002, %rax  // EFI_INVALID_PARAMETER
        ret

        .p2align 3
sec_ppi_list:                      // EFI_PEI_PPI_DESCRIPTOR, the list's last
        .quad 0x80000010
        .quad ABS(sec_platform_information2_guid)
        .quad ABS(sec_platform_information2_ppi)
sec_platform_information2_ppi:
        .quad ABS(sec_platform_information2)
sec_platform_information2_guid:    // 9E9F374B-8F16-4230-9824-5846EE766A97
        .long 0x9E9F374B
        .word 0x8F16, 0x4230
        .byte 0x98, 0x24, 0x58, 0x46, 0xEE, 0x76, 0x6A, 0x97

msg_start:
        .asciz "SEC: reset vector, long mode\n"
msg_core:
        .asciz "SEC: volumes copied, calling the core at 0x"
msg_returned:
        .asciz "SEC: the core returned\n"
msg_exception:
        .asciz "SEC: exception vector 0x"
msg_rip:
        .asciz " at RIP 0x"
msg_error_code:
        .asciz " error code 0x"

//--------------------------------------------------------------------------------------
// The parameter block, filled by the ROM layout tool.
        .org 0xF80
params:
        .ascii "ZSECPRM1"
param_pei_rom:
        .quad 0
param_pei_size:
        .quad 0
param_boot_rom:
        .quad 0
param_boot_size:
        .quad 0
param_core_entry:
        .quad 0
param_bsp_bist:                    // the BSP's self-test result the PPI reports
        .quad 0

//--------------------------------------------------------------------------------------
// The reset vector: 16 bytes below 4 GiB, CS base 0xFFFF0000, IP 0xFFF0.
        .org 0xFF0
        .code16
reset_vector:
        jmp entry16
        .org 0x1000, 0xCC

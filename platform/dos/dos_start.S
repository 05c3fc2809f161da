// The start of a .COM program and its interrupt handlers. DOS loads the
// program at offset 100h of one segment, CS = DS = ES = SS, SP at the top of
// the segment; the compiled code is 32-bit code in real mode, so this is the
// only 16-bit code and the only place that runs before it.
    .code16

    .section .startup, "ax"
    .globl _start
_start:
    cld
    // A 386 or later: an 8086 keeps bits 12-15 of FLAGS set, a 286 in real
    // mode keeps bits 12-14 clear; only a 386 lets them be changed. The
    // compiled code would not run on either.
    pushf
    pop %ax
    mov %ax, %cx
    and $0x0FFF, %ax
    push %ax
    popf
    pushf
    pop %ax
    and $0xF000, %ax
    cmp $0xF000, %ax
    je .Lnot_386
    mov %cx, %ax
    or $0x7000, %ax
    push %ax
    popf
    pushf
    pop %ax
    push %cx
    popf
    test $0x7000, %ax
    jz .Lnot_386

    // MS-DOS 3.3 or later: the critical-error handler fails a request, which
    // older versions do not allow.
    mov $0x30, %ah
    int $0x21
    xchg %al, %ah
    cmp $0x031E, %ax
    jb .Lold_dos

    // Room for the data and a stack in what DOS gave us.
    cmp $__stack_bottom, %sp
    jb .Lno_memory

    // Four bytes a step: the linker script aligns both ends.
    mov $__bss_start, %di
    mov $__bss_end, %cx
    sub %di, %cx
    shr $2, %cx
    xor %eax, %eax
    rep stosl

    // The compiled code addresses the stack through ESP and EBP.
    movzwl %sp, %esp
    xor %ebp, %ebp

    mov $__init_array_start, %bx
1:  cmp $__init_array_end, %bx
    jae 2f
    calll *(%bx)
    add $4, %bx
    jmp 1b
2:  calll dos_start

.Lnot_386:
    mov $not_386_message, %dx
    jmp .Lfail
.Lold_dos:
    mov $old_dos_message, %dx
    jmp .Lfail
.Lno_memory:
    mov $no_memory_message, %dx
.Lfail:
    mov $0x09, %ah
    int $0x21
    mov $0x4C01, %ax
    int $0x21

not_386_message:   .ascii "This program needs a 386 or later.\r\n$"
old_dos_message:   .ascii "This program needs MS-DOS 3.3 or later.\r\n$"
no_memory_message: .ascii "Not enough memory.\r\n$"

    .text

// Int 1Bh, Ctrl-Break as the BIOS reports it, in the middle of the keyboard's
// interrupt: only counted, with nothing but our code segment known.
    .globl bios_break_handler
bios_break_handler:
    incw %cs:bios_break_count
    iret

// Int 23h, a break DOS met in one of its requests. With a break hook it is
// counted and the request goes on; without one the program ends, put back
// as it found the machine, as a program ended by its break key.
    .globl dos_break_handler
dos_break_handler:
    cmpb $0, %cs:dos_breaks_counted
    je 1f
    incw %cs:dos_break_count
    iret
1:  push %cs
    pop %ds
    push %cs
    pop %es
    cld
    movzwl %sp, %esp
    calll dos_break_ended

// Int 24h, a critical error (a drive not ready, a write-protected disk): the
// request fails, and the caller sees it fail. Nothing is shown, so nothing
// is drawn over the lock screen, and the program is never ended from here.
    .globl critical_error_handler
critical_error_handler:
    movb $3, %al
    iret

    .section .note.GNU-stack, "", @progbits

/* A .COM program: one segment, the image loaded at offset 100h behind the
   program segment prefix, the data cleared by the start-up code behind it,
   the stack at the top of the segment. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

/* What the start-up code asks for at least between the data and the top of
   the segment. */
STACK_SIZE = 4096;
/* The program's image may take IMAGE_LIMIT bytes at most, which the build
   gives for each program (--defsym): a size it keeps to. */

SECTIONS
{
    /* The program segment prefix, at the start of the segment: the command
       tail at 80h, the environment's segment at 2Ch. */
    psp = 0;

    . = 0x100;
    .text : {
        KEEP(*(.startup))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
    }
    .init_array : {
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array .ctors))
        __init_array_end = .;
    }
    .data : {
        *(.data .data.*)
        /* What the linker makes for position-independent code, which is not
           built: kept here, and found empty below. */
        __linker_made_start = .;
        *(.got .got.plt .igot.plt .iplt)
        __linker_made_end = .;
    }
    .rel : {
        *(.rel.*)
    }
    __image_end = .;
    .bss (NOLOAD) : ALIGN(4) {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    /* What the program sets itself before it reads it (the screen model),
       left out of the clearing at the start. */
    .noinit (NOLOAD) : {
        *(.noinit .noinit.*)
    }
    __stack_bottom = . + STACK_SIZE;

    /DISCARD/ : {
        *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.fini_array .fini_array.* .dtors)
    }
}

ASSERT(__linker_made_end == __linker_made_start, "the program has a table of addresses to fix up")
ASSERT(SIZEOF(.rel) == 0, "the program has relocations left")
ASSERT(__image_end - 0x100 <= IMAGE_LIMIT, "the program is larger than its size limit (IMAGE_LIMIT)")
ASSERT(__stack_bottom <= 0xFF00, "the program's data and stack do not fit one segment")

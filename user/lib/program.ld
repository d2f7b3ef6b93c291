/* A static program: one segment to read and execute, one to read and write, and the system's note. */
OUTPUT_ARCH(mips)
ENTRY(_start)
EXTERN(_start)

PHDRS
{
    text PT_LOAD FILEHDR PHDRS FLAGS(5);
    data PT_LOAD FLAGS(6);
    note PT_NOTE;
}

SECTIONS
{
    . = 0x400000 + SIZEOF_HEADERS;
    .note : { KEEP(*(.note.zorvik*)) } :text :note
    .text : { *(.text .text.*) } :text
    .rodata : { *(.rodata .rodata.*) }
    .link_sets : { KEEP(*(SORT_BY_NAME(.link_set.*))) }
    _etext = .;

    . = ALIGN(4096);
    .data : { *(.data .data.* .sdata .sdata.*) } :data
    _gp = .;
    .bss : { *(.sbss .sbss.* .bss .bss.* COMMON) }
    _end = .;

    .init_array : { KEEP(*(.init_array* .ctors*)) }
    ASSERT(SIZEOF(.init_array) == 0, "a global needs a constructor, and none runs: make it constinit")

    /DISCARD/ : { *(.MIPS.abiflags .reginfo .pdr .comment .note.* .eh_frame) }
}

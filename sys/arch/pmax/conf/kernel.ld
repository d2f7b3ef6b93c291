OUTPUT_ARCH(mips)
ENTRY(start)

SECTIONS
{
    . = 0x80030000;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
        __stub_start = .;
        KEEP(*(.stubs))
        __stub_end = .;
    }
    _etext = .;

    .rodata : { *(.rodata .rodata.*) }
    .link_sets : { KEEP(*(SORT_BY_NAME(.link_set.*))) }
    .data : { *(.data .data.*) }
    _gp = .;
    _edata = .;
    .bss : { *(.sbss .sbss.* .bss .bss.* COMMON) }
    _end = .;

    .init_array : { KEEP(*(.init_array* .ctors*)) }
    ASSERT(SIZEOF(.init_array) == 0, "a global needs a constructor, and none runs: make it constinit")

    /DISCARD/ : { *(.MIPS.abiflags .reginfo .gnu.attributes .mdebug.* .pdr .comment .note.* .eh_frame) }
}

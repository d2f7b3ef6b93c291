OUTPUT_ARCH(mips)
ENTRY(start)

PHDRS
{
    image PT_LOAD;
    stub_calls PT_LOAD;
}

SECTIONS
{
    . = 0x80030000;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
        __stub_start = .;
        KEEP(*(.stubs))
        __stub_end = .;
    } :image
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

    /* The addresses of the text's calls of entry stubs, which the build lists. It lies behind the image,
       which it does not move; once the boot has rewritten the calls, its memory is free unless the loader
       put the symbols behind it. */
    .stub_calls ALIGN(4) : {
        __stub_calls = .;
        INCLUDE stub_calls.ld
        __stub_calls_end = .;
    } :stub_calls

    /DISCARD/ : { *(.MIPS.abiflags .reginfo .gnu.attributes .mdebug.* .pdr .comment .note.* .eh_frame) }
}

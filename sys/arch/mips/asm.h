// For assembly sources. Offsets and constants come from "mips_offsets.h", which offsets.cpp generates.
#pragma once

#undef mips // the compiler defines it as 1

// clang-format off
#define FUNCTION(name) .globl name; .type name, @function; .balign 4; name:
#define END(name) .size name, . - name
#define EXPORT(name) .globl name; name:

// A field of the processor's record, with CPU_BASE loaded by lui. The record's alignment makes one base do.
#define CPU_BASE %hi(cpu_info_store)
#define CPU(field) %lo(cpu_info_store + field)
// clang-format on

// The block of restartable sequences in spl.S.
#define RAS_BLOCK_SIZE 256
#define RAS_CELL_SIZE 16

// What the boot loader hands over, and what start-up makes of it.
#pragma once

#include "arch/mips/param.h"

inline constexpr uint32_t BOOTINFO_MAGIC = 0xb007babe;
inline constexpr size_t BOOTINFO_SIZE = 1024;

enum bootinfo_type : uint32_t { BTINFO_MAGIC = 1, BTINFO_BOOTPATH = 2, BTINFO_SYMTAB = 3 };

struct bootinfo_record {
    uint32_t next; // the record's length; 0 ends the list
    bootinfo_type type;
};

struct bootinfo_bootpath : bootinfo_record {
    static constexpr bootinfo_type TYPE = BTINFO_BOOTPATH;
    char path[80];
};

struct bootinfo_symtab : bootinfo_record {
    static constexpr bootinfo_type TYPE = BTINFO_SYMTAB;
    uint32_t unused;
    vaddr_t ssym, esym;
};

// Null if the loader passed no such record, or if its first one of `size` bytes runs past the list's
// BOOTINFO_SIZE bytes.
const bootinfo_record* lookup_bootinfo(bootinfo_type type, size_t size);

template <typename Record>
const Record* lookup_bootinfo()
{
    return static_cast<const Record*>(lookup_bootinfo(Record::TYPE, sizeof(Record)));
}

// Notes the device that the firmware's boot path names, so that autoconfiguration can recognise it.
void makebootdev(const char* path);

// Physical memory, in bytes. The crash dump's header holds these as they are.
struct memory_cluster {
    uint64_t start, size;
};

inline constexpr unsigned MEM_CLUSTERS_MAX = 16;

extern memory_cluster mem_clusters[MEM_CLUSTERS_MAX];
extern unsigned mem_cluster_cnt;
extern vaddr_t physmem_boardmax; // probing stops at this uncached address

// The two ways of filling in mem_clusters. Memory reaches `first_free`, the end of the loaded image; from
// there on it may be used as scratch.
int memsize_scan(vaddr_t first_free);
int memsize_bitmap(vaddr_t first_free);

// Hands everything above the kernel to the virtual-memory system, and takes one page back for the log.
// Gives the memory past the kernel to the page allocator; returns the number of pages given.
size_t mips_page_physload(vaddr_t kernel_end);
void mips_init_msgbuf();

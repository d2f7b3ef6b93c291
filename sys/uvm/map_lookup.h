// uvm_map_lookup_entry() in line, for the fault handler, which looks an entry up on every fault.
#pragma once

#include "uvm/map.h"

#include <cstddef>

namespace map_lookup {

// The last entry that starts at or below the address, else the header. Since entries do not overlap, it is
// the one that holds the address if any does. The walk goes down to a leaf comparing starts alone, which
// takes fewer instructions a level than also testing each end to stop early. It is written out for the
// processor: the compiler loads the right child only on its own way and leaves both delay slots empty, where
// here the right child is loaded in the first and the step down made in the second (7 instructions a level
// to the left, 8 to the right, against 8 and 12). Nothing is read in the delay of its load.
[[gnu::always_inline]] inline vm_map_entry* last_starting_at_or_below(vm_map* map, vaddr_t addr)
{
    static_assert(offsetof(vm_map_entry, node) == 0 && offsetof(rb_node, child) == 0);
    vm_map_entry* found = &map->header;
    vm_map_entry* entry = map->tree.root();
    if (!entry)
        return found;
    uintptr_t start, left, right;
    asm(".set push\n"
        ".set noreorder\n"
        "1:     lw      %[start], %[start_offset](%[entry])\n"
        "       lw      %[left], %[left_offset](%[entry])\n"
        "       sltu    %[start], %[addr], %[start]\n"
        "       bnez    %[start], 2f\n"
        "        lw     %[right], %[right_offset](%[entry])\n"
        "       move    %[found], %[entry]\n"
        "       bnez    %[right], 1b\n"
        "        move   %[entry], %[right]\n"
        "       b       3f\n"
        "        nop\n"
        "2:     bnez    %[left], 1b\n"
        "        move   %[entry], %[left]\n"
        "3:\n"
        ".set pop"
        : [found] "+r"(found), [entry] "+r"(entry), [start] "=&r"(start), [left] "=&r"(left),
          [right] "=&r"(right)
        : [addr] "r"(addr), [start_offset] "i"(offsetof(vm_map_entry, start)),
          [left_offset] "i"(RB_LEFT * sizeof(rb_node*)), [right_offset] "i"(RB_RIGHT * sizeof(rb_node*))
        : "memory");
    return found;
}

// Both bounds are loaded and both compared before the one test: the empty asm keeps the compiler from
// testing the first comparison alone.
[[gnu::always_inline]] inline bool holds(const vm_map_entry* entry, vaddr_t addr)
{
    const vaddr_t start = entry->start, end = entry->end;
    uintptr_t from_start = addr >= start;
    asm("" : "+r"(from_start));
    return from_start & (addr < end);
}

[[gnu::always_inline]] inline bool uvm_map_lookup_entry_in_line(vm_map* map, vaddr_t addr,
                                                                vm_map_entry** result)
{
    vm_map_entry* entry = map->hint;
    if (holds(entry, addr)) { // never so for the header
        *result = entry;
        return true;
    }
    map->hint = entry = last_starting_at_or_below(map, addr);
    *result = entry;
    return (entry != &map->header) & (addr < entry->end); // it starts at or below the address
}

} // namespace map_lookup

using map_lookup::uvm_map_lookup_entry_in_line;

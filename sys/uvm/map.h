// Address maps: a sorted set of mappings, each backed by a memory object, by an amap above it, or by a
// submap.
//
// Writers change entries; readers, the fault handler above all, only look. A writer that must let faults
// through for a while marks the map busy and unlocks it, which keeps other writers out. References are
// dropped only after the map is unlocked, since that may mean I/O. Lock order: map, amap, object, page.
// Ranges are page-aligned, and are clamped to the map.
#pragma once

#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/sync/rwlock_reader.h"
#include "lib/rbtree.h"
#include "uvm/types.h"

struct lwp;
struct pmap;

// The flag word of a new mapping: uvm_mapflag(protections, inheritance, advice, these options).
using uvm_flag_t = unsigned;

inline constexpr uvm_flag_t UVM_FLAG_FIXED = 0x10000;
inline constexpr uvm_flag_t UVM_FLAG_OVERLAY = 0x20000; // make the amap now
inline constexpr uvm_flag_t UVM_FLAG_NOMERGE = 0x40000;
inline constexpr uvm_flag_t UVM_FLAG_COPYONW = 0x80000;
inline constexpr uvm_flag_t UVM_FLAG_AMAPPAD = 0x100000; // leave the amap room to grow
inline constexpr uvm_flag_t UVM_FLAG_TRYLOCK = 0x200000;
inline constexpr uvm_flag_t UVM_FLAG_NOWAIT = 0x400000;
inline constexpr uvm_flag_t UVM_FLAG_WAITVA = 0x800000;
inline constexpr uvm_flag_t UVM_FLAG_VAONLY = 0x2000000;     // unmapping: leave the physical map alone
inline constexpr uvm_flag_t UVM_FLAG_COLORMATCH = 0x4000000; // `align` is a page colour
inline constexpr uvm_flag_t UVM_FLAG_UNMAP = 0x8000000;      // with FIXED: replace what is there

inline constexpr int UVM_INHERIT_SHIFT = 4, UVM_MAXPROT_SHIFT = 8, UVM_ADVICE_SHIFT = 12;

constexpr uvm_flag_t uvm_mapflag(vm_prot_t prot, vm_prot_t max_prot, int inheritance, int advice,
                                 uvm_flag_t options)
{
    return prot | inheritance << UVM_INHERIT_SHIFT | max_prot << UVM_MAXPROT_SHIFT |
           advice << UVM_ADVICE_SHIFT | options;
}

// vm_map_entry::etype
inline constexpr uint8_t UVM_ET_OBJ = 0x1;
inline constexpr uint8_t UVM_ET_SUBMAP = 0x2;
inline constexpr uint8_t UVM_ET_COPYONWRITE = 0x4;
inline constexpr uint8_t UVM_ET_NEEDSCOPY = 0x8; // the amap is missing or borrowed: copy it before a write

// vm_map_entry::flags
inline constexpr uint8_t UVM_MAP_KERNEL = 0x1;
inline constexpr uint8_t UVM_MAP_STATIC = 0x4;
inline constexpr uint8_t UVM_MAP_NOMERGE = 0x8;

struct vm_aref {
    int pageoff; // the amap's slot for the entry's first page
    vm_amap* amap;
};

struct vm_map_entry {
    rb_node node;
    vaddr_t start, end;
    vsize_t gap;    // free space up to the next entry
    vsize_t maxgap; // the largest gap in this subtree
    vm_map_entry *prev, *next;
    union {
        uvm_object* object;
        vm_map* submap;
    };
    voff_t offset;
    uint8_t etype;
    uint8_t flags;
    uint8_t advice;
    uint8_t inheritance;
    vm_prot_t protection, max_protection;
    int wired_count;
    vm_aref aref;

    vsize_t size() const { return end - start; }
    bool is_object() const { return etype & UVM_ET_OBJ; }
    bool is_submap() const { return etype & UVM_ET_SUBMAP; }
    bool copy_on_write() const { return etype & UVM_ET_COPYONWRITE; }
    bool needs_copy() const { return etype & UVM_ET_NEEDSCOPY; }
    voff_t offset_of(vaddr_t va) const { return offset + (va - start); }
};

struct uvm_map_tree_ops {
    static vaddr_t key(const vm_map_entry* entry) { return entry->start; }
    static int compare(const vm_map_entry* entry, vaddr_t addr)
    {
        return addr < entry->start ? 1 : addr < entry->end ? 0 : -1;
    }
};

using vm_map_tree = rb_tree<vm_map_entry, &vm_map_entry::node, uvm_map_tree_ops>;

// vm_map::flags
inline constexpr int VM_MAP_PAGEABLE = 0x01;
inline constexpr int VM_MAP_WIREFUTURE = 0x04;
inline constexpr int VM_MAP_DYING = 0x20;
inline constexpr int VM_MAP_TOPDOWN = 0x40;
inline constexpr int VM_MAP_WANTVA = 0x100; // someone waits for addresses

struct vm_map {
    struct pmap* pmap;
    rwlock lock;
    lwp* busy;
    mutex busy_lock; // guards waiting for `busy` and for addresses
    condvar busy_cv;
    int flags;
    vm_map_tree tree;

    // Closes the list of entries at both ends. It ends where the map begins and starts where the map ends, so
    // the gaps at the two edges look like any other.
    vm_map_entry header;
    int nentries;
    vsize_t size;
    unsigned refs;
    vm_map_entry* hint;       // the last one looked up
    vm_map_entry* first_free; // no entry before this one is followed by a gap
    unsigned version;         // counts write locks
};

inline vaddr_t vm_map_min(const vm_map* map) { return map->header.end; }

inline vaddr_t vm_map_max(const vm_map* map) { return map->header.start; }

// A place found for a mapping, between uvm_map_prepare() and uvm_map_enter().
struct uvm_map_plan {
    vm_map_entry* prev;
    vaddr_t start;
    vsize_t size;
    uvm_object* object;
    voff_t offset;
    uvm_flag_t flags;
};

void uvm_map_init_caches();
void uvm_map_setup(vm_map* map, vaddr_t min, vaddr_t max, int flags);
void uvm_map_reference(vm_map* map);

void vm_map_lock(vm_map* map);
[[nodiscard]] bool vm_map_lock_try(vm_map* map);
void vm_map_busy(vm_map* map);
void vm_map_unbusy(vm_map* map);
bool vm_map_locked_p(vm_map* map);

inline void vm_map_unlock(vm_map* map) { rw_exit_held(&map->lock); }

inline void vm_map_lock_read(vm_map* map) { rw_enter(&map->lock, RW_READER); }

inline void vm_map_unlock_read(vm_map* map) { rw_exit(&map->lock); }

class [[nodiscard]] map_guard : noncopyable {
public:
    explicit map_guard(vm_map* of) : map(of) { vm_map_lock(map); }
    ~map_guard() { vm_map_unlock(map); }

private:
    vm_map* map;
};

// Keeps other writers out of a map for a scope, while faults, the holder's too, go on: what the holder found
// mapped stays mapped, as it was, until the scope ends. Taking it may sleep.
class [[nodiscard]] map_writers_held_off : noncopyable {
public:
    explicit map_writers_held_off(vm_map* of) : map(of)
    {
        vm_map_lock(map);
        vm_map_busy(map);
        vm_map_unlock(map);
    }
    ~map_writers_held_off() { vm_map_unbusy(map); }

private:
    vm_map* map;
};

// With the map locked. When `addr` is not mapped, *entry is the one before it, or the header.
bool uvm_map_lookup_entry(vm_map* map, vaddr_t addr, vm_map_entry** entry);
bool uvm_map_checkprot(vm_map* map, vaddr_t start, vaddr_t end, vm_prot_t prot);

// Maps `size` bytes at or near *start. On success the map owns the caller's reference to `object`.
[[nodiscard]] int uvm_map(vm_map* map, vaddr_t* start, vsize_t size, uvm_object* object, voff_t offset,
                          vsize_t align, uvm_flag_t flags);

// The same in two steps; a successful uvm_map_prepare() leaves the map locked for uvm_map_enter().
[[nodiscard]] int uvm_map_prepare(vm_map* map, vaddr_t start, vsize_t size, uvm_object* object, voff_t offset,
                                  vsize_t align, uvm_flag_t flags, uvm_map_plan* plan);
[[nodiscard]] int uvm_map_enter(vm_map* map, const uvm_map_plan* plan, vm_map_entry* new_entry);

// Holds a range with a blank entry, for uvm_map_extract() to fill.
[[nodiscard]] bool uvm_map_reserve(vm_map* map, vsize_t size, vaddr_t offset, vsize_t align, vaddr_t* addr,
                                   uvm_flag_t flags);

void uvm_unmap1(vm_map* map, vaddr_t start, vaddr_t end, uvm_flag_t flags);

inline void uvm_unmap(vm_map* map, vaddr_t start, vaddr_t end) { uvm_unmap1(map, start, end, 0); }

// The same in two steps: remove with the map write-locked, detach after unlocking it.
void uvm_unmap_remove(vm_map* map, vaddr_t start, vaddr_t end, vm_map_entry** dead, uvm_flag_t flags);
void uvm_unmap_detach(vm_map_entry* dead);

[[nodiscard]] int uvm_map_protect(vm_map* map, vaddr_t start, vaddr_t end, vm_prot_t prot, bool set_max);
[[nodiscard]] int uvm_map_protect_user(lwp* l, vaddr_t start, vaddr_t end, vm_prot_t prot);
[[nodiscard]] int uvm_map_inherit(vm_map* map, vaddr_t start, vaddr_t end, int inheritance);
[[nodiscard]] int uvm_map_advice(vm_map* map, vaddr_t start, vaddr_t end, int advice);
[[nodiscard]] int uvm_map_willneed(vm_map* map, vaddr_t start, vaddr_t end);
[[nodiscard]] int uvm_map_clean(vm_map* map, vaddr_t start, vaddr_t end, int pager_flags);
[[nodiscard]] int uvm_map_submap(vm_map* map, vaddr_t start, vaddr_t end, vm_map* submap);

// Shows a range of one map in another.
inline constexpr int UVM_EXTRACT_REMOVE = 0x01;   // move instead of sharing
inline constexpr int UVM_EXTRACT_CONTIG = 0x02;   // a hole is an error
inline constexpr int UVM_EXTRACT_QREF = 0x04;     // briefly: do not clip the source
inline constexpr int UVM_EXTRACT_FIXPROT = 0x08;  // grant the maximum protection
inline constexpr int UVM_EXTRACT_RESERVED = 0x10; // the caller has reserved *dst_addr
inline constexpr int UVM_EXTRACT_PROT_ALL = 0x20; // grant everything, on private mappings

[[nodiscard]] int uvm_map_extract(vm_map* src, vaddr_t start, vsize_t length, vm_map* dst, vaddr_t* dst_addr,
                                  int flags);

// Wiring.
inline constexpr int UVM_LK_ENTER = 0x1; // the map is write-locked on entry
inline constexpr int UVM_LK_EXIT = 0x2;  // leave it so

[[nodiscard]] int uvm_map_pageable(vm_map* map, vaddr_t start, vaddr_t end, bool pageable, int lock_flags);
[[nodiscard]] int uvm_map_pageable_all(vm_map* map, int mcl_flags, vsize_t limit);

// Names the memory behind an address, wherever else it is mapped, and keeps it alive.
struct uvm_voaddr {
    uintptr_t owner; // an object or an anon, with its kind in the low bits
    voff_t offset;
};

[[nodiscard]] bool uvm_voaddr_acquire(vm_map* map, vaddr_t va, uvm_voaddr* key);
void uvm_voaddr_release(uvm_voaddr* key);
int uvm_voaddr_compare(const uvm_voaddr* a, const uvm_voaddr* b);

// For the debugger and for tests. The checks print the first fault they find and return -1, else 0.
void uvm_map_printit(vm_map* map, bool full, print_function print);
void uvm_whatis(uintptr_t addr, print_function print);
int _uvm_map_sanity(vm_map* map);
int _uvm_tree_sanity(vm_map* map);

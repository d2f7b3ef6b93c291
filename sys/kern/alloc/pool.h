// Pools of fixed-size items, and pool caches, which keep a pool's objects constructed between uses.
//
// A pool may be used at interrupt levels up to the one it was created with, with PR_NOWAIT. A PR_WAITOK
// request never fails, unless it asks to with PR_FAILATLIMIT or a constructor refuses. Idle pages go back to
// the system only when the page daemon asks. Object caches are the first choice:
//
//     static object_cache<pipe> pipes;
//     pipes.init("pipepl");
//     pipe* p = pipes.create();     // zeroed
//     pipes.put(p);
#pragma once

#include <new>

#include "abi/time.h"
#include "arch/mips/intr.h"
#include "kern/log/printf.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "lib/base.h"
#include "lib/list.h"
#include "lib/rbtree.h"
#include "lib/string.h"

struct cpu_info;
struct pool;
struct pool_cache;

// Requests.
inline constexpr int PR_WAITOK = 0x00001;
inline constexpr int PR_NOWAIT = 0x00002;
inline constexpr int PR_FAILATLIMIT = 0x00100; // do not wait at the hard limit
inline constexpr int PR_ZEROFILL = 0x08000;    // pool_get() only

// Creation.
inline constexpr int PR_HDRINPAGE = 0x00040;
inline constexpr int PR_NESTED = 0x00200;         // the items are other pools' pages
inline constexpr int PR_OPAQUEITEMS = 0x00400;    // never write to a free item
inline constexpr int PR_UNALIGNEDPAGES = 0x00800; // the allocator does not align pages to their size
inline constexpr int PR_LARGECACHE = 0x01000;     // cache objects in large groups
inline constexpr int PR_READERSYNC = 0x20000;     // lock-free readers may still look at a freed item
inline constexpr int PR_BULKFILL = 0x40000;       // a cache that runs dry takes several objects at once

// State.
inline constexpr int PR_HASWAITERS = 0x00004;
inline constexpr int PR_GROWBUSY = 0x02000;
inline constexpr int PR_GROWBUSYNOSLEEP = 0x04000;
inline constexpr int PR_USEBMAP = 0x10000;

inline constexpr paddr_t POOL_PADDR_INVALID = ~paddr_t{0};

// A source of pages.
struct pool_allocator {
    void* (*alloc)(pool* pp, int flags);
    void (*free)(pool* pp, void* page);
    unsigned page_size = 0; // a power of two; 0 stands for PAGE_SIZE
};

extern const pool_allocator pool_allocator_kmem, pool_allocator_nointr, pool_allocator_meta;

struct pool_free_item {
    pool_free_item* next;
};

// Describes one page of a pool: at the start of the page, or apart from it and found through a tree.
struct pool_page {
    list_link<pool_page> link;
    uintptr_t page;
    uint32_t time;     // uptime when it last became empty
    uint16_t nmissing; // items that are out
    uint16_t first;    // where its items begin
    uint32_t pool_id;
    union {
        pool_free_item* free_items;
        uint32_t bitmap[1]; // set for a free item; as many words as the pool needs
    };
};

struct pool_page_apart {
    rb_node node;
    pool_page header;

    static uintptr_t key(const pool_page_apart* apart) { return apart->header.page; }
    static int compare(const pool_page_apart* apart, uintptr_t page) { return three_way(key(apart), page); }
};

using pool_header_tree = rb_tree<pool_page_apart, &pool_page_apart::node, pool_page_apart>;
using pool_page_list = list<pool_page, &pool_page::link>;
using pool_drain_fn = void (*)(void* arg, int flags);

struct pool {
    list_link<pool> link; // on pool_head
    unsigned busy;        // holds by walkers of pool_head, under its lock

    mutex lock; // guards all below
    condvar cv;
    pool_page_list empty_pages, full_pages, partial_pages;
    pool_page* curpage;
    pool_header_tree header_tree; // of headers kept apart from their pages,
    pool* header_pool;            // which come from here
    pool_cache* cache;

    const char* name;
    const pool_allocator* allocator;
    unsigned page_size;
    unsigned id;
    int flags, roflags;
    int ipl;
    unsigned size, requested_size, align;
    unsigned ioff; // room for the header in each page
    unsigned itemsperpage;
    unsigned color, max_color;

    unsigned nitems, nout, npages, nidle;
    unsigned minitems, maxitems, minpages, maxpages, hardlimit;
    pool_drain_fn drain_hook;
    void* drain_arg;
    const char* limit_warning;
    timeval warning_interval, last_warning;

    unsigned long nget, nfail, nput, npagealloc, npagefree;
    unsigned hiwat;
};

void pool_subsystem_init();
void pool_init(pool* pp, size_t size, unsigned align, unsigned align_offset, int flags, const char* name,
               const pool_allocator* allocator, int ipl);
void pool_destroy(pool* pp);

[[nodiscard]] void* pool_get(pool* pp, int flags);
void pool_put(pool* pp, void* item);

// Takes up to `count` more items without waiting, as the pool has them free in pages already in use, and
// none from a pool with a hard limit. Returns how many.
[[nodiscard]] unsigned pool_get_more(pool* pp, void** items, unsigned count);

template <typename T>
[[nodiscard]] T* pool_get(pool* pp, int flags)
{
    return static_cast<T*>(pool_get(pp, flags));
}

void pool_prime(pool* pp, unsigned items);
void pool_setlowat(pool* pp, unsigned items);
void pool_sethiwat(pool* pp, unsigned items);
void pool_sethardlimit(pool* pp, unsigned items, const char* warning, int warning_seconds);
void pool_set_drain_hook(pool* pp, pool_drain_fn hook, void* arg);
unsigned long pool_nget(const pool* pp);
unsigned long pool_nput(const pool* pp);

// Both tell whether they freed any page. pool_drain() takes the pools in turn. Short of memory, each also
// asks the pool's owner to give up what it can (its drain hook); otherwise only what nobody holds goes.
// Pages that have been empty for a while go; out of memory, with nothing else left to free, every empty
// page goes at once.
enum class pool_need { short_of_memory, out_of_memory, tidy };
bool pool_reclaim(pool* pp, pool_need need = pool_need::short_of_memory);
bool pool_drain(pool** drained, pool_need need = pool_need::short_of_memory);
size_t pool_count(); // of the pools that exist now

int pool_totalpages();
int pool_totalpages_locked();
int pool_chk(pool* pp, const char* label);
void pool_printit(pool* pp, const char* modifiers, print_function print);
void pool_printall(const char* modifiers, print_function print);
void pool_whatis(uintptr_t addr, print_function print);

using pool_ctor_fn = int (*)(void* arg, void* object, int flags);
using pool_dtor_fn = void (*)(void* arg, void* object);

struct pool_cache_group;

// Everything below the pool is guarded by IPL_VM.
struct pool_cache {
    struct pool pool;
    pool_cache_group *current, *previous; // two, so that a get and a put at the edge of one stay cheap
    pool_cache_group* full_groups;
    unsigned nfull;
    unsigned group_size;
    uint64_t hits, misses, pool_misses;
    pool_ctor_fn ctor;
    pool_dtor_fn dtor;
    void* arg;
    int flags;
};

extern int pool_cache_disable;

pool_cache* pool_cache_init(size_t size, unsigned align, unsigned align_offset, int flags, const char* name,
                            const pool_allocator* allocator, int ipl, pool_ctor_fn ctor, pool_dtor_fn dtor,
                            void* arg);
void pool_cache_destroy(pool_cache* pc);

// The same, in the caller's storage.
void pool_cache_bootstrap(pool_cache* pc, size_t size, unsigned align, unsigned align_offset, int flags,
                          const char* name, const pool_allocator* allocator, int ipl, pool_ctor_fn ctor,
                          pool_dtor_fn dtor, void* arg);
void pool_cache_bootstrap_destroy(pool_cache* pc);

[[nodiscard]] void* pool_cache_get_paddr(pool_cache* pc, int flags, paddr_t* pa);
void pool_cache_put_paddr(pool_cache* pc, void* object, paddr_t pa);

template <typename T = void>
[[nodiscard]] T* pool_cache_get(pool_cache* pc, int flags)
{
    return static_cast<T*>(pool_cache_get_paddr(pc, flags, nullptr));
}

inline void pool_cache_put(pool_cache* pc, void* object)
{
    pool_cache_put_paddr(pc, object, POOL_PADDR_INVALID);
}

void pool_cache_invalidate(pool_cache* pc);
void pool_cache_destruct_object(pool_cache* pc, void* object);
void pool_cache_cpu_init(cpu_info* ci);

void pool_cache_prime(pool_cache* pc, unsigned items);
void pool_cache_setlowat(pool_cache* pc, unsigned items);
void pool_cache_sethiwat(pool_cache* pc, unsigned items);
void pool_cache_sethardlimit(pool_cache* pc, unsigned items, const char* warning, int warning_seconds);
void pool_cache_set_drain_hook(pool_cache* pc, pool_drain_fn hook, void* arg);
unsigned long pool_cache_nget(const pool_cache* pc);
unsigned long pool_cache_nput(const pool_cache* pc);
bool pool_cache_reclaim(pool_cache* pc);

// A pool cache of one type, to be defined statically.
template <typename T>
struct object_cache : pool_cache {
    void init(const char* name, int ipl = IPL_NONE, int pool_flags = 0, pool_ctor_fn construct = nullptr,
              pool_dtor_fn destruct = nullptr)
    {
        constexpr unsigned MIN_ALIGN = 8;
        pool_cache_bootstrap(this, sizeof(T), alignof(T) > MIN_ALIGN ? alignof(T) : MIN_ALIGN, 0, pool_flags,
                             name, nullptr, ipl, construct, destruct, nullptr);
    }

    // As its last user, or the constructor, left it.
    [[nodiscard]] T* get(int request = PR_WAITOK) { return pool_cache_get<T>(this, request); }

    // Zeroed and given its members' initialisers: for caches without a constructor.
    [[nodiscard]] T* create(int request = PR_WAITOK)
    {
        void* object = pool_cache_get(this, request);
        return object ? new (memset(object, 0, sizeof(T))) T : nullptr;
    }

    void put(T* object) { pool_cache_put(this, object); }
};

// Gives the radix trees of lib/radix_tree.h their nodes, from a cache of zeroed blocks.
void radix_tree_nodes_init();

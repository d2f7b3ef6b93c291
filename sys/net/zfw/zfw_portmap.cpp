// Port maps: the TCP and UDP ports handed out to NAT entries, one bitmap of 65,536 ports per translation
// address. A block of 1,024 ports costs one 64-bit word while it holds at most five ports, kept as 12-bit
// slots; the sixth expands it to a 1,024-bit array.
//
// A 64-bit word is two loads here, so readers may see it torn: they only test, and every update takes the
// one global lock, reads the word again and starts over when it changed.
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/sync/thmap.h"
#include "lib/endian.h"
#include "lib/list.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"

namespace {

constexpr unsigned BLOCKS = 64, BLOCK_PORTS = 1024, L1_WORDS = 16;
constexpr unsigned SLOTS = 5, SLOT_BITS = 12, FIRST_SLOT_SHIFT = 4;
constexpr uint64_t EXPANDED = 0x1;
constexpr uint64_t SLOT_MASK = (uint64_t{1} << SLOT_BITS) - 1;
constexpr unsigned PORT_MIN = 1024, PORT_MAX = 65535;

struct zfw_portmap_bitmap {
    uint8_t addr[16];
    uint64_t words[BLOCKS];
    list_link<zfw_portmap_bitmap> link;
    unsigned alen;
};

constinit mutex portmap_lock; // every update of every word

uint64_t slot_of(uint64_t word, unsigned i)
{
    return (word >> (FIRST_SLOT_SHIFT + SLOT_BITS * i)) & SLOT_MASK;
}

uint64_t* level1(uint64_t word) { return reinterpret_cast<uint64_t*>(uintptr_t(word & ~EXPANDED)); }

uint64_t read_word(const volatile uint64_t* at) { return *at; }

} // namespace

struct zfw_portmap {
    thmap* map;
    mutex lock; // the list
    list<zfw_portmap_bitmap, &zfw_portmap_bitmap::link> bitmaps;
    int min_port;
    int max_port;
};

// For the first slot (from the highest) holding expected + 1, the word with that slot XOR-ed with new + 1;
// 0 when none holds it. Expected -1 finds a free slot and fills it; expected = new = offset clears one.
uint64_t bitmap_word_cax(uint64_t word, int expected, unsigned new_offset)
{
    for (int i = SLOTS - 1; i >= 0; i--)
        if (slot_of(word, unsigned(i)) == uint64_t(expected + 1))
            return word ^ (uint64_t(new_offset + 1) << (FIRST_SLOT_SHIFT + SLOT_BITS * unsigned(i)));
    return 0;
}

// Whether a compact word holds offset + 1 in any slot, with all five lanes compared at once.
bool zfw_portmap_word_has(uint64_t word, unsigned offset)
{
    constexpr uint64_t ONES = 0x001001001001001; // the low bit of each 12-bit lane
    constexpr uint64_t HIGHS = ONES << (SLOT_BITS - 1);
    const uint64_t lanes = (word >> FIRST_SLOT_SHIFT) ^ (ONES * (offset + 1));
    return ((lanes - ONES) & ~lanes & HIGHS) != 0;
}

namespace {

// Where a port lies: its block's word, its offset in the block, and its bit in an expanded block's array.
struct port_place {
    volatile uint64_t* at;
    unsigned offset;
    uint64_t bit;

    volatile uint64_t* bits(uint64_t word) const { return level1(word) + offset / 64; }
};

port_place locate(zfw_portmap_bitmap* bm, unsigned port)
{
    const unsigned offset = port & (BLOCK_PORTS - 1);
    return {&bm->words[port / BLOCK_PORTS], offset, uint64_t{1} << (offset & 63)};
}

bool bitmap_set(zfw_portmap_bitmap* bm, unsigned port)
{
    const port_place place = locate(bm, port);
    volatile uint64_t* const at = place.at;
    const unsigned offset = place.offset;
    for (;;) {
        const uint64_t word = read_word(at);
        if (word & EXPANDED) {
            volatile uint64_t* bits = place.bits(word);
            const uint64_t bit = place.bit;
            const uint64_t seen = read_word(bits);
            if (seen & bit)
                return false;
            mutex_guard held(portmap_lock);
            if (read_word(bits) != seen)
                continue;
            *bits = seen | bit;
            return true;
        }
        if (zfw_portmap_word_has(word, offset))
            return false;
        if (const uint64_t filled = bitmap_word_cax(word, -1, offset)) {
            mutex_guard held(portmap_lock);
            if (read_word(at) != word)
                continue;
            *at = filled;
            return true;
        }
        // All five slots are taken: the block grows its array, holding the five.
        uint64_t* array = static_cast<uint64_t*>(kmem_intr_zalloc(L1_WORDS * sizeof(uint64_t), KM_NOSLEEP));
        if (!array)
            return false;
        for (unsigned i = 0; i < SLOTS; i++) {
            const unsigned taken = unsigned(slot_of(word, i)) - 1;
            array[taken / 64] |= uint64_t{1} << (taken & 63);
        }
        bool stored = false;
        {
            mutex_guard held(portmap_lock);
            if (read_word(at) == word) {
                *at = uint64_t(reinterpret_cast<uintptr_t>(array)) | EXPANDED;
                stored = true;
            }
        }
        if (!stored)
            kmem_intr_free(array, L1_WORDS * sizeof(uint64_t));
    }
}

void bitmap_clear(zfw_portmap_bitmap* bm, unsigned port)
{
    const port_place place = locate(bm, port);
    for (;;) {
        const uint64_t word = read_word(place.at);
        if (word & EXPANDED) {
            volatile uint64_t* bits = place.bits(word);
            const uint64_t bit = place.bit;
            mutex_guard held(portmap_lock);
            const uint64_t seen = read_word(bits);
            if (seen & bit)
                *bits = seen & ~bit;
            return;
        }
        if (!zfw_portmap_word_has(word, place.offset))
            return;
        mutex_guard held(portmap_lock);
        if (read_word(place.at) != word)
            continue;
        *place.at = bitmap_word_cax(word, int(place.offset), place.offset);
        return;
    }
}

zfw_portmap_bitmap* zfw_portmap_autoget(zfw_portmap* pm, unsigned alen, const void* addr)
{
    if (alen == 0 || alen > sizeof(zfw_portmap_bitmap::addr))
        return nullptr;
    if (void* found = thmap_get(pm->map, addr, alen))
        return static_cast<zfw_portmap_bitmap*>(found);
    zfw_portmap_bitmap* bm =
        static_cast<zfw_portmap_bitmap*>(kmem_intr_zalloc(sizeof(zfw_portmap_bitmap), KM_NOSLEEP));
    if (!bm)
        return nullptr;
    memcpy(bm->addr, addr, alen);
    bm->alen = alen;
    const int s = splsoftnet();
    void* winner = thmap_put(pm->map, bm->addr, alen, bm);
    splx(s);
    if (winner != bm) {
        kmem_intr_free(bm, sizeof *bm);
        return static_cast<zfw_portmap_bitmap*>(winner);
    }
    mutex_guard held(pm->lock);
    pm->bitmaps.push_front(bm);
    return bm;
}

} // namespace

void zfw_portmap_sysinit() { mutex_init(&portmap_lock, MUTEX_SPIN, IPL_VM); }
void zfw_portmap_sysfini() { mutex_destroy(&portmap_lock); }

zfw_portmap* zfw_portmap_create(int min_port, int max_port)
{
    zfw_portmap* pm = kmem_new<zfw_portmap>(KM_SLEEP);
    pm->map = thmap_create(0, nullptr, THMAP_NOCOPY);
    mutex_init(&pm->lock, MUTEX_SPIN, IPL_VM);
    pm->min_port = min_port;
    pm->max_port = max_port;
    return pm;
}

void zfw_portmap_destroy(zfw_portmap* pm)
{
    zfw_portmap_flush(pm);
    thmap_destroy(pm->map);
    mutex_destroy(&pm->lock);
    kmem_delete(pm);
}

void zfw_portmap_init(zfw_instance* zfw)
{
    zfw_portmap* pm = zfw_portmap_create(PORT_MIN, PORT_MAX);
    const zfw_param params[] = {
        {"portmap.min_port", &pm->min_port, 1024, int(PORT_MIN), int(PORT_MAX)},
        {"portmap.max_port", &pm->max_port, 49151, int(PORT_MIN), int(PORT_MAX)},
    };
    zfw_param_register(zfw, params, sizeof params / sizeof params[0]);
    zfw->portmap = pm;
}

void zfw_portmap_fini(zfw_instance* zfw)
{
    zfw_portmap_destroy(zfw->portmap);
    zfw->portmap = nullptr;
}

void zfw_portmap_flush(zfw_portmap* pm)
{
    for (;;) {
        zfw_portmap_bitmap* bm;
        {
            mutex_guard held(pm->lock);
            bm = pm->bitmaps.pop_front();
        }
        if (!bm)
            break;
        for (uint64_t& word : bm->words) {
            if (word & EXPANDED)
                kmem_intr_free(level1(word), L1_WORDS * sizeof(uint64_t));
            word = 0;
        }
        const int s = splsoftnet();
        (void)thmap_del(pm->map, bm->addr, bm->alen);
        splx(s);
        kmem_intr_free(bm, sizeof *bm);
    }
    thmap_gc(pm->map, thmap_stage_gc(pm->map));
}

uint16_t zfw_portmap_get(zfw_portmap* pm, unsigned alen, const void* addr)
{
    const int low = pm->min_port, high = pm->max_port;
    if (high < low)
        return 0;
    zfw_portmap_bitmap* bm = zfw_portmap_autoget(pm, alen, addr);
    if (!bm)
        return 0;
    const unsigned range = unsigned(high - low) + 1;
    const unsigned start = cprng_fast32() % range;
    unsigned at = start;
    do {
        const unsigned port = unsigned(low) + at;
        if (bitmap_set(bm, port))
            return htons(uint16_t(port));
        at = at + 1 == range ? 0 : at + 1;
    } while (at != start);
    return 0;
}

bool zfw_portmap_take(zfw_portmap* pm, unsigned alen, const void* addr, uint16_t port)
{
    const unsigned p = ntohs(port);
    if (p < unsigned(pm->min_port) || p > unsigned(pm->max_port))
        return false;
    zfw_portmap_bitmap* bm = zfw_portmap_autoget(pm, alen, addr);
    return bm && bitmap_set(bm, p);
}

void zfw_portmap_put(zfw_portmap* pm, unsigned alen, const void* addr, uint16_t port)
{
    if (zfw_portmap_bitmap* bm = zfw_portmap_autoget(pm, alen, addr))
        bitmap_clear(bm, ntohs(port));
}

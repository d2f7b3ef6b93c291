/*
 * Keeps a set of processors as one 32-bit word with a reference count, and works on it with bit
 * operations. Sets come from an object cache; until kcpuset_sysinit() has set that up they come
 * from a small static array, and it then moves them into the cache and redirects their makers'
 * pointers. kcpuset_unuse() gives up a reference, and the last one sends the set to
 * kcpuset_destroy() or onto the caller's list of dead sets.
 */
#include "kern/sched/kcpuset.h"

#include "arch/mips/copy.h"
#include "arch/mips/param.h"
#include "kern/alloc/pool.h"
#include "lib/atomic.h"
#include "lib/bits.h"

struct kcpuset {
    unsigned refcnt;
    kcpuset* next_dead;
    uint32_t members;
};
static_assert(MAXCPUS <= 32);

static constexpr unsigned KC_SAVE_NITEMS = 8;

static object_cache<kcpuset> kc_cache{};
static bool kc_initialised;

// Sets made before there are pools, and where their makers keep them.
static kcpuset kc_early[KC_SAVE_NITEMS];
static kcpuset** kc_noted_early[KC_SAVE_NITEMS];
static unsigned kc_early_count;

void kcpuset_sysinit()
{
    kc_cache.init("kcpuset");
    kc_initialised = true;
    for (unsigned i = 0; i < kc_early_count; i++) {
        kcpuset* set = kc_cache.get();
        // An interrupt between the copy and the change of pointer could alter the old set, and
        // that change would be lost. Just the noted pointer is redirected; another copy of it
        // would go on naming the static entry.
        spl_guard raised(IPL_HIGH);
        *set = kc_early[i];
        *kc_noted_early[i] = set;
    }
}

void kcpuset_create(kcpuset** result, bool)
{
    if (kc_initialised) {
        *result = kc_cache.get();
    } else {
        if (kc_early_count == KC_SAVE_NITEMS)
            panic("kcpuset(9): all early-use entries exhausted; increase KC_SAVE_NITEMS\n");
        kc_noted_early[kc_early_count] = result;
        *result = &kc_early[kc_early_count++];
    }
    **result = {.refcnt = 1};
}

void kcpuset_clone(kcpuset** result, const kcpuset* from)
{
    kcpuset_create(result, false);
    kcpuset_copy(*result, from);
}

void kcpuset_destroy(kcpuset* set)
{
    // The link is read before the set goes back to the cache.
    while (set)
        kc_cache.put(std::exchange(set, set->next_dead));
}

void kcpuset_use(kcpuset* set) { atomic_inc(&set->refcnt); }

void kcpuset_unuse(kcpuset* set, kcpuset** dead)
{
    if (atomic_dec_nv(&set->refcnt) > 0)
        return;
    // The set goes to the front: with A on the list, B gets next_dead = A and *dead becomes B. The
    // caller must start with a null *dead, which ends the chain for kcpuset_destroy().
    if (dead)
        set->next_dead = std::exchange(*dead, set);
    else
        kcpuset_destroy(set);
}

int kcpuset_copyin(user_ptr<const void> from, kcpuset* set, size_t length)
{
    // A length under four replaces the leading bytes of the word and leaves the rest as they were.
    return length > sizeof(set->members) ? EINVAL : copyin(from, &set->members, length);
}

int kcpuset_copyout(const kcpuset* set, user_ptr<void> to, size_t length)
{
    return length > sizeof(set->members) ? EINVAL : copyout(&set->members, to, length);
}

void kcpuset_export_u32(const kcpuset* set, uint32_t* words, size_t length)
{
    // The length is in bytes. A longer buffer is no error, but what lies past the first word is
    // not touched.
    memcpy(words, &set->members, min(length, sizeof(set->members)));
}

void kcpuset_zero(kcpuset* set) { set->members = 0; }
void kcpuset_fill(kcpuset* set) { set->members = ~uint32_t(0); }
void kcpuset_copy(kcpuset* to, const kcpuset* from) { to->members = from->members; }
void kcpuset_set(kcpuset* set, unsigned index) { set->members |= bit(index); }
void kcpuset_clear(kcpuset* set, unsigned index) { set->members &= ~bit(index); }
void kcpuset_merge(kcpuset* to, const kcpuset* from) { to->members |= from->members; }
void kcpuset_intersect(kcpuset* to, const kcpuset* from) { to->members &= from->members; }
void kcpuset_remove(kcpuset* to, const kcpuset* from) { to->members &= ~from->members; }

bool kcpuset_isset(const kcpuset* set, unsigned index) { return set->members & bit(index); }
// Members 0 and 2 (0x5) with index 0 leave 0x4, so true; member 0 alone gives false.
bool kcpuset_isotherset(const kcpuset* set, unsigned index) { return set->members & ~bit(index); }
bool kcpuset_iszero(const kcpuset* set) { return set->members == 0; }
bool kcpuset_match(const kcpuset* a, const kcpuset* b) { return a->members == b->members; }
bool kcpuset_intersecting_p(const kcpuset* a, const kcpuset* b) { return a->members & b->members; }
unsigned kcpuset_ffs(const kcpuset* set) { return ffs(set->members); }
unsigned kcpuset_ffs_intersecting(const kcpuset* a, const kcpuset* b) { return ffs(a->members & b->members); }
unsigned kcpuset_countset(const kcpuset* set) { return popcount32(set->members); }

// One indivisible update, so atomic changes made to other bits at the same moment are kept.
void kcpuset_atomic_set(kcpuset* set, unsigned index) { atomic_or(&set->members, bit(index)); }
void kcpuset_atomic_clear(kcpuset* set, unsigned index) { atomic_and(&set->members, ~bit(index)); }
void kcpuset_atomicly_merge(kcpuset* to, const kcpuset* from) { atomic_or(&to->members, from->members); }
void kcpuset_atomicly_intersect(kcpuset* to, const kcpuset* from) { atomic_and(&to->members, from->members); }
void kcpuset_atomicly_remove(kcpuset* to, const kcpuset* from) { atomic_and(&to->members, ~from->members); }

#include "kern/sync/rwlock.h"
#include "kernel_test.h"
#include "uvm/amap.h"

#include <array>
#include <initializer_list>

// The reference of `slot` by the runs, or -1 where the runs do not tile the slots up to it.
static int ref_at(const vm_amap* amap, int slot)
{
    const int* refs = amap->page_refs;
    for (int start = 0; start < amap->nslots;) {
        const int word = refs[start];
        if (word == 0 || (word < 0 && start + 1 == amap->nslots))
            return -1;
        const int length = word > 0 ? 1 : refs[start + 1];
        if ((word < 0 && length < 2) || start + length > amap->nslots)
            return -1;
        if (slot < start + length)
            return word > 0 ? word - 1 : -word - 1;
        start += length;
    }
    return -1;
}

static bool refs_are(const vm_amap* amap, int from, int to, int ref)
{
    for (int slot = from; slot < to; slot++)
        if (ref_at(amap, slot) != ref)
            return false;
    return true;
}

template <size_t N>
static bool refs_are(const vm_amap* amap, const std::array<int, N>& expected)
{
    if (amap->nslots != int(N))
        return false;
    for (int slot = 0; slot < int(N); slot++)
        if (ref_at(amap, slot) != expected[slot])
            return false;
    return true;
}

static bool fill(vm_amap* amap, std::initializer_list<int> slots)
{
    for (const int slot : slots) {
        vm_anon* anon = uvm_analloc();
        if (!anon)
            return false;
        anon->lock = amap->lock;
        amap_add(vm_aref{0, amap}, ptoa(slot), anon, false);
    }
    return true;
}

static void adjref(vm_amap* amap, int slot, int length, int delta)
{
    uvm_pagefree_batch freed;
    rw_guard held(amap->lock, RW_WRITER);
    amap_pp_adjref(amap, slot, length, delta, freed);
}

// Lets go of the last reference, which frees the amap.
static void release(const vm_aref& aref, vsize_t size)
{
    uvm_pagefree_batch freed;
    amap_unref(aref, size, freed);
}

// An entry of `pages` from `slot` of the amap.
static vm_map_entry entry_in(vm_amap* amap, int slot, int pages)
{
    vm_map_entry entry{};
    entry.end = ptoa(pages);
    entry.aref = {slot, amap};
    return entry;
}

// Has the amap make room for `pages` more, and the entry take them, as the map does.
static int grow(vm_map_entry& entry, int pages, int flags)
{
    const int error = amap_extend(&entry, ptoa(pages), flags);
    if (!error)
        entry.end += ptoa(pages);
    return error;
}

KERNEL_TEST(amap_page_refs_are_runs)
{
    vm_amap* amap = amap_alloc(ptoa(5), 0, 0);
    CHECK(amap);
    {
        rw_guard held(amap->lock, RW_WRITER);
        amap_pp_establish(amap, 2);
    }
    const int* words = amap->page_refs;
    CHECK(words && words != amap_pp_untracked());
    CHECK_EQ(words[0], -1); // 0, 0
    CHECK_EQ(words[1], 2);
    CHECK_EQ(words[2], -2); // 1, 1, 1
    CHECK_EQ(words[3], 3);

    adjref(amap, 4, 1, +1); // a run of one slot at the end
    CHECK(refs_are(amap, std::array{0, 0, 1, 1, 2}));
    CHECK_EQ(words[2], -2);
    CHECK_EQ(words[3], 2);
    CHECK_EQ(words[4], 3);
    adjref(amap, 0, 1, +1); // and at the start
    CHECK(refs_are(amap, std::array{1, 0, 1, 1, 2}));
    CHECK_EQ(words[0], 2);
    CHECK_EQ(words[1], 1);
    adjref(amap, 4, 1, -1); // joins the run before it
    CHECK(refs_are(amap, std::array{1, 0, 1, 1, 1}));
    CHECK_EQ(words[3], 3);
    adjref(amap, 1, 1, +1); // joins the runs on both sides
    CHECK_EQ(words[0], -2);
    CHECK_EQ(words[1], 5);

    adjref(amap, 1, 3, +1); // split at both ends of the range
    CHECK(refs_are(amap, std::array{1, 2, 2, 2, 1}));
    CHECK_EQ(words[1], -3);
    CHECK_EQ(words[2], 3);
    CHECK_EQ(words[4], 2);
    adjref(amap, 1, 3, -1);
    CHECK_EQ(words[0], -2);
    CHECK_EQ(words[1], 5);
    release({0, amap}, ptoa(5));
}

// Two map entries made by a split, and a third reference over the back one.
KERNEL_TEST(amap_page_refs_drop_what_nothing_covers)
{
    vm_amap* amap = amap_alloc(ptoa(8), 0, 0);
    CHECK(amap);
    CHECK(fill(amap, {0, 1, 2, 3, 4, 5, 6, 7}));
    const vm_aref front{0, amap};
    vm_aref back;
    amap_splitref(front, &back, ptoa(4));
    CHECK_EQ(back.pageoff, 4);
    CHECK(refs_are(amap, std::array{1, 1, 1, 1, 1, 1, 1, 1}));
    amap_ref(back, ptoa(4), AMAP_SHARED, back.pageoff);
    CHECK(refs_are(amap, std::array{1, 1, 1, 1, 2, 2, 2, 2}));

    uvm_pagefree_batch freed;
    amap_unref(back, ptoa(4), freed);
    CHECK_EQ(amap->nused, 8);
    CHECK(refs_are(amap, std::array{1, 1, 1, 1, 1, 1, 1, 1}));
    amap_unref(back, ptoa(4), freed);
    CHECK_EQ(amap->nused, 4);
    for (int slot = 0; slot < 8; slot++)
        CHECK_EQ(amap->anons[slot] != nullptr, slot < 4);
    CHECK(refs_are(amap, std::array{1, 1, 1, 1, 0, 0, 0, 0}));
    CHECK_EQ(amap->refs, 1);
    release(front, ptoa(4));
}

KERNEL_TEST(amap_extend_keeps_page_refs)
{
    vm_amap* amap = amap_alloc(ptoa(8), 0, 0);
    CHECK(amap);
    vm_map_entry entry = entry_in(amap, 2, 3);
    {
        rw_guard held(amap->lock, RW_WRITER);
        amap_pp_establish(amap, 2);
    }
    adjref(amap, 5, 3, -1); // the rest of the amap was unmapped
    CHECK(fill(amap, {2, 3, 4}));
    CHECK(refs_are(amap, std::array{0, 0, 1, 1, 1, 0, 0, 0}));

    CHECK_EQ(grow(entry, 2, AMAP_EXTEND_FORWARDS), 0); // in place
    CHECK_EQ(entry.aref.pageoff, 2);
    CHECK(refs_are(amap, std::array{0, 0, 1, 1, 1, 1, 1, 0}));
    CHECK_EQ(amap->page_refs[2], -2);
    CHECK_EQ(amap->page_refs[3], 5);

    CHECK_EQ(grow(entry, 2, 0), 0); // backwards, in place
    CHECK_EQ(entry.aref.pageoff, 0);
    CHECK(refs_are(amap, std::array{1, 1, 1, 1, 1, 1, 1, 0}));

    CHECK_EQ(grow(entry, 10, AMAP_EXTEND_FORWARDS), 0); // to new arrays of 17 slots' words
    CHECK_EQ(amap->maxslots, 18);
    CHECK_EQ(amap->nslots, 17);
    CHECK_EQ(entry.aref.pageoff, 0);
    CHECK(refs_are(amap, 0, 17, 1));
    CHECK(amap->anons[2] && amap->anons[3] && amap->anons[4]);

    CHECK_EQ(grow(entry, 1, 0), 0); // backwards, within the new arrays
    CHECK_EQ(amap->nslots, 18);
    CHECK_EQ(entry.aref.pageoff, 0);
    CHECK(refs_are(amap, 0, 18, 1));
    CHECK(amap->anons[3] && amap->anons[4] && amap->anons[5]);
    CHECK_EQ(amap->nused, 3);

    CHECK_EQ(grow(entry, 256 - 18, 0), E2BIG);
    CHECK_EQ(grow(entry, 255 - 18, 0), 0);
    CHECK_EQ(amap->maxslots, 256);
    CHECK_EQ(amap->nslots, 256);
    CHECK_EQ(entry.aref.pageoff, 1);
    CHECK(refs_are(amap, 0, 1, 0) && refs_are(amap, 1, 256, 1));
    CHECK(amap->anons[241] && amap->anons[242] && amap->anons[243]);
    release(entry.aref, entry.size());
}

// Whether the used-slot list and the back pointers name exactly the slots that hold an anon.
static bool used_list_sound(const vm_amap* amap)
{
    int held = 0;
    for (int slot = 0; slot < amap->maxslots; slot++)
        if (amap->anons[slot]) {
            const int index = amap->used_index[slot];
            if (slot >= amap->nslots || index < 0 || index >= amap->nused || amap->used[index] != slot)
                return false;
            held++;
        }
    return held == amap->nused;
}

// The padding and the allocator's rounding leave room beyond the slot count, which the entry grows into
// without new arrays: forwards after it, backwards by moving it to the end.
KERNEL_TEST(amap_extend_within_the_maximum)
{
    vm_amap* amap = amap_alloc(ptoa(3), ptoa(4), 0); // 7 slots' words round up to 8
    CHECK(amap);
    CHECK_EQ(amap->maxslots, 8);
    CHECK_EQ(amap->nslots, 3);
    vm_map_entry entry = entry_in(amap, 0, 3);
    {
        rw_guard held(amap->lock, RW_WRITER);
        amap_pp_establish(amap, 0);
    }
    CHECK(fill(amap, {0, 1, 2}));
    const std::array anons{amap->anons[0], amap->anons[1], amap->anons[2]};
    vm_anon** const arrays = amap->anons;

    CHECK_EQ(grow(entry, 2, AMAP_EXTEND_FORWARDS), 0);
    CHECK_EQ(amap->anons, arrays);
    CHECK_EQ(entry.aref.pageoff, 0);
    CHECK(refs_are(amap, std::array{1, 1, 1, 1, 1}));
    CHECK_EQ(amap->page_refs[0], -2); // one run
    CHECK_EQ(amap->page_refs[1], 5);

    CHECK_EQ(grow(entry, 1, 0), 0);
    CHECK_EQ(amap->anons, arrays);
    CHECK_EQ(amap->maxslots, 8);
    CHECK_EQ(entry.aref.pageoff, 2);
    CHECK(refs_are(amap, std::array{0, 0, 1, 1, 1, 1, 1, 1}));
    for (int slot = 0; slot < 8; slot++)
        CHECK_EQ(amap->anons[slot], slot >= 3 && slot < 6 ? anons[slot - 3] : nullptr);
    CHECK(used_list_sound(amap));

    CHECK_EQ(grow(entry, 3, 0), 0); // past the maximum: new arrays, 9 slots' words round up
    CHECK(amap->anons != arrays);
    CHECK_EQ(amap->maxslots, 10);
    CHECK_EQ(entry.aref.pageoff, 1);
    CHECK(refs_are(amap, std::array{0, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    CHECK_EQ(amap->anons[5], anons[0]);
    CHECK(used_list_sound(amap));
    release(entry.aref, entry.size());
}

// Two references to the same slots, as a fork leaves them: the first to go sets the counts up, from its own
// first slot.
KERNEL_TEST(amap_unref_establishes)
{
    vm_amap* amap = amap_alloc(ptoa(4), 0, 0);
    CHECK(amap);
    const vm_aref aref{1, amap};
    CHECK(fill(amap, {1, 2}));
    amap_ref(aref, ptoa(2), 0, aref.pageoff);
    CHECK(!amap->page_refs);
    uvm_pagefree_batch freed;
    amap_unref(aref, ptoa(2), freed);
    CHECK(refs_are(amap, std::array{0, 1, 1, 2}));
    CHECK_EQ(amap->refs, 1);
    CHECK_EQ(amap->nused, 2);
    release(aref, ptoa(2));
}

// Forwards into new arrays every slot keeps its number: the entry keeps its offset, and the other half of a
// split still finds its anons. The slots before the entry count in what it needs.
KERNEL_TEST(amap_extend_forwards_keeps_the_slots)
{
    vm_amap* amap = amap_alloc(ptoa(4), 0, 0);
    CHECK(amap);
    CHECK(fill(amap, {0, 1, 2, 3}));
    const std::array anons{amap->anons[0], amap->anons[1], amap->anons[2], amap->anons[3]};
    vm_anon** const arrays = amap->anons;
    const vm_aref front{0, amap};
    vm_map_entry back{};
    back.end = ptoa(2);
    amap_splitref(front, &back.aref, ptoa(2));

    CHECK_EQ(grow(back, 3, AMAP_EXTEND_FORWARDS), 0);
    CHECK(amap->anons != arrays);
    CHECK_EQ(amap->maxslots, 8); // 7 slots' words round up to 8
    CHECK_EQ(back.aref.pageoff, 2);
    CHECK(refs_are(amap, std::array{1, 1, 1, 1, 1, 1, 1}));
    for (int page = 0; page < 2; page++) {
        CHECK_EQ(amap_lookup(front, ptoa(page)), anons[page]);
        CHECK_EQ(amap_lookup(back.aref, ptoa(page)), anons[2 + page]);
    }
    CHECK(!amap_lookup(back.aref, ptoa(2)));
    CHECK(used_list_sound(amap));

    // It ends at slot 7, so 249 more pages need 256 slots.
    CHECK_EQ(grow(back, 249, AMAP_EXTEND_FORWARDS), E2BIG);
    CHECK_EQ(grow(back, 248, AMAP_EXTEND_FORWARDS), 0);
    CHECK_EQ(amap->maxslots, 256);
    CHECK_EQ(amap->nslots, 255);
    CHECK_EQ(back.aref.pageoff, 2);
    CHECK(refs_are(amap, 0, 255, 1));
    CHECK_EQ(amap_lookup(back.aref, ptoa(1)), anons[3]);

    uvm_pagefree_batch freed;
    amap_unref(back.aref, back.size(), freed); // takes the back half's anons only
    CHECK_EQ(amap->nused, 2);
    CHECK_EQ(amap_lookup(front, 0), anons[0]);
    CHECK_EQ(amap_lookup(front, ptoa(1)), anons[1]);
    CHECK(used_list_sound(amap));
    release(front, ptoa(2));
}

// Without references per page, the anons outside the entry may be left by entries long gone: they go before
// the entry grows over their slots, and the amap stays untracked.
KERNEL_TEST(amap_extend_untracked_drops_the_rest)
{
    vm_amap* amap = amap_alloc(ptoa(4), 0, 0);
    CHECK(amap);
    CHECK(fill(amap, {0, 1, 2, 3}));
    const std::array kept{amap->anons[1], amap->anons[2]};
    {
        rw_guard held(amap->lock, RW_WRITER);
        amap->page_refs = amap_pp_untracked();
    }
    vm_map_entry entry = entry_in(amap, 1, 2);

    CHECK_EQ(grow(entry, 1, AMAP_EXTEND_FORWARDS), 0); // in place, over slot 3
    CHECK_EQ(amap->nused, 2);
    CHECK(!amap->anons[0] && !amap_lookup(entry.aref, ptoa(2)));

    CHECK_EQ(grow(entry, 2, 0), 0); // to new arrays, the entry at their end
    CHECK_EQ(amap->maxslots, 6);
    CHECK_EQ(entry.aref.pageoff, 1);
    CHECK_EQ(amap_lookup(entry.aref, ptoa(2)), kept[0]);
    CHECK_EQ(amap_lookup(entry.aref, ptoa(3)), kept[1]);
    CHECK_EQ(amap->page_refs, amap_pp_untracked());
    CHECK(used_list_sound(amap));
    release(entry.aref, entry.size());
}

// A part of an entry that begins after the amap's first slot, referred to on its own (as an extraction that
// does not clip makes it): the counts start at the entry's first slot, so the page of a slot that nobody maps
// any more goes as the entry gives it up, and does not come back when the entry grows over the slot again.
KERNEL_TEST(amap_ref_counts_a_part_from_its_whole)
{
    vm_amap* amap = amap_alloc(ptoa(2), 0, 0);
    CHECK(amap);
    vm_map_entry entry = entry_in(amap, 0, 2);
    CHECK_EQ(grow(entry, 1, 0), 0); // new arrays of 4, the entry at their end
    CHECK_EQ(entry.aref.pageoff, 1);
    CHECK(!amap->page_refs);
    CHECK(fill(amap, {1, 2, 3}));

    uvm_pagefree_batch freed;
    const auto unmap_first_page = [&] {
        vm_aref rest;
        amap_splitref(entry.aref, &rest, ptoa(1));
        amap_unref(entry.aref, ptoa(1), freed);
        entry.aref = rest;
        entry.end -= ptoa(1);
    };
    const vm_aref part{2, amap};
    amap_ref(part, ptoa(1), AMAP_SHARED | AMAP_PARTIAL, entry.aref.pageoff);
    CHECK(refs_are(amap, std::array{0, 1, 2, 1}));
    unmap_first_page(); // while the part lives
    CHECK(refs_are(amap, std::array{0, 0, 2, 1}));
    CHECK_EQ(amap->nused, 2);
    amap_unref(part, ptoa(1), freed);
    CHECK(refs_are(amap, std::array{0, 0, 1, 1}));
    CHECK_EQ(amap->nused, 2);

    CHECK_EQ(grow(entry, 2, 0), 0); // back over the first two slots, in place
    CHECK_EQ(entry.aref.pageoff, 0);
    CHECK(refs_are(amap, std::array{1, 1, 1, 1}));
    CHECK(fill(amap, {0}));
    unmap_first_page();
    CHECK(!amap->anons[0]);
    CHECK_EQ(amap->nused, 2);

    CHECK_EQ(grow(entry, 1, 0), 0); // a new page merges in front
    CHECK_EQ(entry.aref.pageoff, 0);
    CHECK(!amap_lookup(entry.aref, 0));
    CHECK(refs_are(amap, std::array{1, 1, 1, 1}));
    CHECK_EQ(amap->nused, 2);
    release(entry.aref, entry.size());
}

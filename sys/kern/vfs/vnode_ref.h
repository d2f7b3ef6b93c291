// vref() and vrele() with their usual cases in line, for the path walk, which takes and lets go of a few
// references on every look-up. The use count changes with interrupts off, as everywhere in vnode.cpp; this
// header is for the kernel's own build.
#pragma once

#include "arch/mips/cp0.h"
#include "kern/vfs/vnode.h"

// The changes for a caller that has turned interrupts off already, so that it can make several in one
// section.
[[gnu::always_inline]] inline void vref_blocked(vnode* vp, uint32_t count = 1)
{
    vp->usecount = vp->usecount + count;
}

// vcache_tryvget(): true if it got the reference.
[[gnu::always_inline]] inline bool vcache_tryvget_blocked(vnode* vp)
{
    const uint32_t word = vp->usecount;
    if (unlikely(!(word & VUSECOUNT_GATE)))
        return false;
    vp->usecount = (word + 1) | VUSECOUNT_GOTTEN;
    return true;
}

// `count` references at once.
[[gnu::always_inline]] inline void vref_inline(vnode* vp, uint32_t count = 1)
{
    interrupts_off blocked;
    vref_blocked(vp, count);
}

[[gnu::always_inline]] inline bool vtryrele_blocked(vnode* vp, uint32_t count = 1)
{
    const uint32_t word = vp->usecount;
    if ((word & VUSECOUNT_MASK) <= count)
        return false;
    vp->usecount = word - count;
    return true;
}

// Drops `count` references unless the last is among them. `Section` is interrupts_off, or
// interrupts_off_to_jump where the caller returns or calls at once.
template <typename Section = interrupts_off>
[[gnu::always_inline]] inline bool vtryrele(vnode* vp, uint32_t count = 1)
{
    Section blocked;
    return vtryrele_blocked(vp, count);
}

// vrele(), `count` times; only a release that may be the last goes to the call.
[[gnu::always_inline]] inline void vrele_inline(vnode* vp, uint32_t count)
{
    if (likely(vtryrele(vp, count)))
        return;
    while (count--)
        vrele(vp);
}

[[gnu::always_inline]] inline void vrele_inline(vnode* vp) { vrele_inline(vp, 1); }

// vref() and vrele() with their usual cases in line, for the path walk, which takes and lets go of a few
// references on every look-up. The use count changes with interrupts off, as everywhere in vnode.cpp; this
// header is for the kernel's own build.
#pragma once

#include "arch/mips/cp0.h"
#include "kern/vfs/vnode.h"

// `count` references at once.
[[gnu::always_inline]] inline void vref_inline(vnode* vp, uint32_t count = 1)
{
    interrupts_off blocked;
    vp->usecount = vp->usecount + count;
}

// Drops `count` references unless the last is among them.
[[gnu::always_inline]] inline bool vtryrele(vnode* vp, uint32_t count = 1)
{
    interrupts_off blocked;
    const uint32_t word = vp->usecount;
    if ((word & VUSECOUNT_MASK) <= count)
        return false;
    vp->usecount = word - count;
    return true;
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

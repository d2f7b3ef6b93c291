// vref() and vrele() with their usual cases in line, for the path walk, which takes and lets go of a few
// references on every look-up. The use count changes with interrupts off, as everywhere in vnode.cpp; this
// header is for the kernel's own build.
#pragma once

#include "arch/mips/cp0.h"
#include "kern/vfs/vnode.h"

[[gnu::always_inline]] inline void vref_inline(vnode* vp)
{
    interrupts_off blocked;
    vp->usecount = vp->usecount + 1;
}

// Drops a reference unless it is the last.
[[gnu::always_inline]] inline bool vtryrele(vnode* vp)
{
    interrupts_off blocked;
    const uint32_t word = vp->usecount;
    if ((word & VUSECOUNT_MASK) <= 1)
        return false;
    vp->usecount = word - 1;
    return true;
}

// vrele(); only the last reference goes to the call.
[[gnu::always_inline]] inline void vrele_inline(vnode* vp)
{
    if (unlikely(!vtryrele(vp)))
        vrele(vp);
}

/*
 * Tracks references as a linked list for each class instead of a count in the target. Acquiring
 * pushes the caller's record, releasing unlinks it, and a target is in use while a walk finds a
 * record naming it. These steps run at the class's level, so interrupts held off by it never meet
 * a half-changed list.
 */
#include "kern/sync/psref.h"

#include "kern/alloc/kmem.h"
#include "kern/sched/cpu.h"
#include "kern/sync/condvar.h"

struct psref_class {
    psref* held; // the processor's references, newest first; guarded by the class's level
    int ipl;
    mutex lock; // only for waiting
    condvar released;
};

psref_class* psref_class_create(const char* name, int ipl)
{
    auto* cls = kmem_new<psref_class>();
    cls->ipl = ipl;
    mutex_init(&cls->lock, MUTEX_DEFAULT, ipl);
    cv_init(&cls->released, name);
    return cls;
}

void psref_class_destroy(psref_class* cls)
{
    KASSERT(!cls->held);
    cv_destroy(&cls->released);
    mutex_destroy(&cls->lock);
    kmem_delete(cls);
}

void psref_target_init(psref_target* target, psref_class* cls) { *target = {.owner_class = cls}; }

void psref_acquire(psref* ref, const psref_target* target, psref_class* cls)
{
    spl_guard raised(cls->ipl);
    *ref = {.next = cls->held, .target = target, .holder = curlwp, .cpu = curcpu()};
    cls->held = ref;
}

// `from` must still be held, since that is what keeps the target alive.
void psref_copy(psref* ref, const psref* from, psref_class* cls) { psref_acquire(ref, from->target, cls); }

void psref_release(psref* ref, const psref_target* target, psref_class* cls)
{
    spl_guard raised(cls->ipl);
    psref** link = &cls->held;
    // There is no end test: `ref` must be on this class's list. Releasing B from C, B, A makes C
    // point to A.
    while (*link != ref)
        link = &(*link)->next;
    *link = ref->next;
    if (unlikely(target->draining))
        cv_broadcast(&cls->released);
}

bool psref_held(const psref_target* target, psref_class* cls)
{
    spl_guard raised(cls->ipl);
    const psref* ref = cls->held;
    while (ref && ref->target != target)
        ref = ref->next;
    return ref != nullptr;
}

void psref_target_destroy(psref_target* target, psref_class* cls)
{
    // Set before the first search, so that any later release sends a wake-up.
    target->draining = true;

    // Releasers do not take the lock, so a wake-up can be missed: hence the time-out.
    while (psref_held(target, cls)) {
        mutex_guard held(cls->lock);
        cv_timedwait(&cls->released, &cls->lock, 1);
    }
    target->owner_class = nullptr;
}

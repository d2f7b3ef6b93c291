// Telling the device which blocks have been freed. A worker thread does it, so that a free never waits,
// and only then marks them free: else a discard could overtake the block's next use.
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "ufs/ffs/ffs.h"

// Gathers freed fragments into ranges of up to about DISCARD_LIMIT bytes, tells the device about
// them, and then frees them in the maps. ffs_discard() grows one pending range under the state's
// lock and hands it to a work queue when it is full or a free does not adjoin it. The worker
// issues the discard, frees the range piece by piece in journal operations of its own, and counts
// it off. ffs_discard_finish() waits for that count to reach zero before it tears down what the
// worker uses.
static constexpr int DISCARD_LIMIT = 100 * 1024;

struct discard_range {
    work item; // first
    daddr_t address;
    int size;
};

struct discard_state {
    ufs_mountdata* ump;
    workqueue* queue;
    mutex lock;             // guards the rest
    discard_range* pending; // still growing: truncation frees a file's blocks in descending order
    unsigned queued;
    condvar drained;
};

// Consumes the range: it is deleted at the end, even when the loop stops early and its remaining
// fragments stay marked as used.
static void ffs_blkfree_td(ufs_mountdata* ump, discard_range* range)
{
    const fs* fs = ump->fs;
    journal_op op(ump->mount);
    while (range->size > 0) {
        if (const int error = op.restart()) {
            printf("ffs: failed to begin wapbl transaction for discard: %d\n", error);
            break;
        }
        // Each piece ends at a block boundary. With 8 fragments of 2048 bytes to a block, 16384
        // bytes at fragment 13 go as 6144 bytes (13 to 15) and then 10240 from fragment 16.
        const int size = min(range->size, (fs->fs_frag - fs->frag_in_block(range->address)) << fs->fs_fshift);
        ffs_blkfree_cg(ump, range->address, size);
        range->address += fs->bytes_to_frags(size);
        range->size -= size;
    }
    kmem_delete(range);
}

static void ffs_discardcb(work* item, void* arg)
{
    auto* state = static_cast<discard_state*>(arg);
    auto* range = container_of(item, discard_range, item);
    {
        // The device's lock covers the discard alone and is dropped before the journal operation
        // begins. The result is ignored, so the fragments are freed whatever the device answers.
        vnode_lock_guard locked(state->ump->devvp, VL_EXCLUSIVE);
        VOP_FDISCARD(state->ump->devvp, range->address << state->ump->fs->fs_fshift, range->size);
    }
    ffs_blkfree_td(state->ump, range);

    mutex_guard held(state->lock);
    if (--state->queued == 0)
        cv_broadcast(&state->drained);
}

// Call with the lock held and a range pending. From here the worker owns the range, and the next
// free starts a new one.
static void queue_pending(discard_state* state)
{
    state->queued++;
    workqueue_enqueue(state->queue, &std::exchange(state->pending, nullptr)->item, nullptr);
}

void ffs_discard(discard_state* state, daddr_t address, int size)
{
    // Allocated before the mutex is taken; if the free joins the pending range, this one is
    // deleted after the mutex is released.
    kmem_ptr<discard_range> fresh;
    mutex_guard held(state->lock);
    if (const discard_range* range = state->pending) {
        // Only a free that ends where the range begins can join: 8 fragments at 792 extend a range
        // at 800, which then begins at 792.
        const bool adjoins = range->address == address + state->ump->fs->bytes_to_frags(size);
        if (!adjoins || range->size + size > DISCARD_LIMIT)
            queue_pending(state);
    }
    if (!state->pending)
        state->pending = fresh.release();
    state->pending->address = address;
    state->pending->size += size;
    // With 4096-byte blocks the 25th adjoining block makes exactly 102400 bytes, and the range
    // goes at once.
    if (state->pending->size >= DISCARD_LIMIT)
        queue_pending(state);
}

void ffs_discard_init(ufs_mountdata* ump)
{
    kmem_ptr<discard_state> state;
    // On failure ump->discard stays null and the state is deleted.
    if (ump->discard ||
        workqueue_create(&state->queue, "trimwq", ffs_discardcb, state.get(), 0, IPL_NONE, 0) != 0)
        return;
    state->ump = ump;
    mutex_init(&state->lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&state->drained, "trimwqcv");
    ump->discard = state.release();
}

void ffs_discard_finish(ufs_mountdata* ump)
{
    const kmem_ptr<discard_state> state(std::exchange(ump->discard, nullptr));
    if (!state)
        return;
    {
        mutex_guard held(state->lock);
        while (state->queued > 0)
            cv_wait(&state->drained, &state->lock);
    }
    // A range that was never queued is not in the count. It is freed here without a discard.
    if (state->pending)
        ffs_blkfree_td(ump, state->pending);
    // The queue goes first, because its worker uses the lock and the condition variable.
    workqueue_destroy(state->queue);
    cv_destroy(&state->drained);
    mutex_destroy(&state->lock);
}

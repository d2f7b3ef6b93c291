/*
 * Completes the file systems' operation tables into vectors and runs the operations that need more
 * than a jump through one. Descriptors are computed at compile time from the argument records,
 * while vfs_opv_init() fills the vectors at run time, before a vnode can be called through them.
 * An operation in a transaction enters the vnode's mount, checks that the vnode is still on it,
 * and calls through vp->op; a successful lock leaves its transaction open for the unlock to end.
 * Wrapped operations call the file system first and then post events to the vnode's listeners,
 * whose list and interest mask change under the interlock.
 */
#include "kern/vfs/vnode_ops.h"

#include "kern/alloc/kmem.h"
#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/fd/uio.h"
#include "kern/vfs/fstrans_inline.h"
#include "kern/vfs/vnode_lock.h"
#include "kern/vfs/vnode_posting.h"
#include "kern/vfs/vnode_read.h"
#include "kern/vfs/vnode_unlock.h"
#include "miscfs/deadfs/deadfs.h"
#include "miscfs/fifofs/fifofs.h"
#include "miscfs/specfs/specfs.h"

namespace {

// One element more than VOP_MAX_VNODES, so that a record with four vnodes still has room for the
// terminator.
struct vnode_offset_list {
    int offsets[VOP_MAX_VNODES + 1];
};

template <class Args>
constexpr vnode_offset_list vnode_offsets = [] {
    // The field names choose the list: a `tvp` means the four vnodes of a rename, and `dvp` with
    // `vp` means two. Any other record has one vnode, found at the place of vop_args::vp whatever
    // its own name is.
    if constexpr (requires { &Args::tvp; })
        return vnode_offset_list{{offsetof(Args, fdvp), offsetof(Args, fvp), offsetof(Args, tdvp),
                                  offsetof(Args, tvp), VOP_NO_OFFSET}};
    else if constexpr (requires { &Args::dvp, &Args::vp; })
        return vnode_offset_list{{offsetof(Args, dvp), offsetof(Args, vp), VOP_NO_OFFSET}};
    else
        return vnode_offset_list{{offsetof(vop_args, vp), VOP_NO_OFFSET}};
}();

template <class Args>
constexpr vop_desc describe(size_t slot_offset, const char* name, uint32_t flags)
{
    // vnodeops is an array of pointer-sized slots, so a byte offset divided by the pointer size is
    // the index that vop_call() uses. Slot 0 is `fallback`, so the listed operations start at 1.
    vop_desc desc = {.slot = slot_offset / sizeof(vop_function),
                     .name = name,
                     .flags = flags,
                     .vnode_offsets = vnode_offsets<Args>.offsets,
                     .vpp_offset = VOP_NO_OFFSET,
                     .cred_offset = VOP_NO_OFFSET,
                     .component_offset = VOP_NO_OFFSET};
    if constexpr (requires { &Args::vpp; })
        desc.vpp_offset = offsetof(Args, vpp);
    if constexpr (requires { &Args::cred; })
        desc.cred_offset = offsetof(Args, cred);
    if constexpr (requires { &Args::cnp; })
        desc.component_offset = offsetof(Args, cnp);
    // A rename has two component names; the descriptor gives the source's, `fcnp`.
    if constexpr (requires { &Args::fcnp; })
        desc.component_offset = offsetof(Args, fcnp);
    return desc;
}

} // namespace

// Slot 0 is where `fallback` lies, so this descriptor keeps vfs_op_descs[n]->slot equal to n.
constexpr vop_desc vop_default_desc = {0, "default", 0, nullptr, VOP_NO_OFFSET, VOP_NO_OFFSET, VOP_NO_OFFSET};

#define VOP(name, routine, how, flags, ...)                                                                  \
    constexpr vop_desc vop_##name##_desc =                                                                   \
        describe<vop_##name##_args>(offsetof(vnodeops, name), "vop_" #name, flags);
#include "kern/vfs/vnode_ops.def"
#undef VOP

// Must follow the order of vnode_ops.def, as the members of vnodeops do, because the index is the
// slot number.
const vop_desc* const vfs_op_descs[VOP_SLOTS + 1] = {
    &vop_default_desc,
#define VOP(name, ...) &vop_##name##_desc,
#include "kern/vfs/vnode_ops.def"
#undef VOP
    nullptr,
};

static_assert(VOP_SLOTS == 55);
// 0xc0f is 0x00f, which releases all four vnodes, with 0x400 and 0x800, which unlock the third and
// fourth: `tdvp` and `tvp` in the order of vnode_offsets.
static_assert(vop_rename_desc.slot == 26 && vop_rename_desc.flags == 0xc0f);
static_assert(vop_bmap_desc.vpp_offset == 16 && vop_seek_desc.cred_offset == 24);

const opv_desc* const vfs_special_vnodeopv_descs[] = {&dead_vnodeop_opv_desc, &fifo_vnodeop_opv_desc,
                                                      &spec_vnodeop_opv_desc, nullptr};

void vfs_opv_init(const opv_desc* const* list)
{
    for (; *list; list++) {
        const vnodeops& entries = *(*list)->entries;
        // Checked before anything is allocated: without a fallback the empty slots would stay
        // null, and a call through one would jump to address 0.
        if (!entries.fallback)
            panic("vfs_opv_init: operation vector without default routine.");

        auto* slots = kmem_new_array<vop_function>(VOP_SLOTS);
        // Slot 0 is copied as well, so the finished vector has the layout of vnodeops and can be
        // used through a vnodeop_p.
        for (unsigned slot = 0; slot < VOP_SLOTS; slot++)
            slots[slot] = entries[slot] ? entries[slot] : entries.fallback;
        *(*list)->vector = reinterpret_cast<vnodeop_p>(slots);
    }
}

void vfs_opv_free(const opv_desc* const* list)
{
    // The pointer is cleared before the memory goes, so the vector can't be found through it
    // afterwards. A vnode whose `op` still held the old value would call through freed memory, so
    // none may be left.
    for (; *list; list++)
        kmem_delete(std::exchange(*(*list)->vector, nullptr));
}

int vn_default_error(vop_args*) { return EOPNOTSUPP; }

// The descriptor in the record picks the slot, so this one function can stand in any slot of a
// table.
int vn_fifo_bypass(vop_args* ap) { return vop_call(fifo_vnodeop_p, ap); }

// A vnode that is reclaimed while we wait moves to the dead mount, and the transaction must follow it.
[[gnu::always_inline]] static inline mount* enter_mount_of(vnode* vp)
{
    // Starting a transaction may wait, and the mount read before it may be stale afterwards. If
    // the vnode went from mount A to the dead mount, the transaction on A is ended and the next
    // turn starts one on the dead mount, so exactly one is held on return.
    for (;;) {
        mount* mp = vp->mount;
        fstrans_start_inline(mp);
        if (likely(mp == vp->mount))
            return mp;
        fstrans_done(mp);
    }
}

static int try_enter_mount_of(vnode* vp, mount** mpp)
{
    for (;;) {
        *mpp = vp->mount;
        // On failure no transaction is held, although *mpp has already been written; the caller
        // must not end one.
        TRY(fstrans_start_nowait(*mpp));
        if (likely(*mpp == vp->mount))
            return 0;
        fstrans_done(*mpp);
    }
}

[[gnu::noinline]] static int call_in_transaction_uncommonly(vop_args* ap)
{
    // The mount is kept in a local because the operation may move the vnode, and the transaction
    // must end on the mount where it began.
    mount* mp = enter_mount_of(ap->vp);
    const int error = vop_call(ap->vp->op, ap);
    fstrans_done_inline(mp);
    return error;
}

// The vnode moved to another mount while the transaction began: it starts again.
[[gnu::noinline]] static int call_on_moved(vop_args* ap, mount* mp)
{
    fstrans_done(mp);
    return call_in_transaction_uncommonly(ap);
}

// With a transaction on the mount that was the vnode's when it began.
[[gnu::always_inline]] static inline int call_entered(vop_args* ap, vnode* vp, mount* mp)
{
    // Reading the mount and being counted in are separate steps, so the vnode may have moved
    // between them.
    if (unlikely(mp != vp->mount))
        return call_on_moved(ap, mp);
    const int error = vop_call(vp->op, ap);
    fstrans_done_inline(mp);
    return error;
}

[[gnu::noinline]] static int call_after_waiting(vop_args* ap, fstrans_lwp_info* record, mount* mp)
{
    // The vnode can be reclaimed during the wait, so call_entered() compares its mount with `mp`
    // afterwards.
    fstrans_start_waiting(record);
    return call_entered(ap, ap->vp, mp);
}

// As vn_lock() below: the common case calls nothing before the operation, and keeps only the mount across it.
int vop_call_in_transaction(vop_args* ap)
{
    vnode* vp = ap->vp;
    mount* mp = vp->mount;
    // Without a record for this mount there is nothing to count in, and the general path starts
    // the transaction.
    fstrans_lwp_info* record = fstrans_first_record(mp);
    if (unlikely(!record))
        return call_in_transaction_uncommonly(ap);
    if (unlikely(!fstrans_count_in(record)))
        return call_after_waiting(ap, record, mp);
    return call_entered(ap, vp, mp);
}

// The lock's operation, called with the record that VOP_LOCK() would have made.
[[gnu::always_inline]] static inline int call_lock(int (*lock)(vop_lock_args*), vnode* vp, int flags)
{
    vop_lock_args args{&vop_lock_desc, vp, flags};
    return lock(&args);
}

// Every way into the lock but the common one, from the start. A locked vnode holds a transaction, so a
// suspension waits for it.
[[gnu::noinline]] int vn_lock_uncommonly(vnode* vp, int flags)
{
    // With neither bit set no transaction is started, so none has to be ended if the operation
    // fails.
    if (!(flags & (VL_SHARED | VL_EXCLUSIVE)))
        return call_lock(vp->op->lock.call, vp, flags);

    mount* mp;
    if (flags & VL_NOWAIT)
        TRY(try_enter_mount_of(vp, &mp));
    else
        mp = enter_mount_of(vp);

    // `op` is read only now, inside the transaction, because a reclaimed vnode has other
    // operations. On success the transaction stays open until unlock_in_transaction() ends it; on
    // failure no unlock will follow, so it ends here.
    const int error = call_lock(vp->op->lock.call, vp, flags);
    if (unlikely(error))
        fstrans_done(mp);
    return error;
}

[[gnu::noinline]] int vn_lock_on_moved(vnode* vp, int flags, mount* mp)
{
    fstrans_done(mp);
    return vn_lock_uncommonly(vp, flags);
}

// The caller has already entered `mp`. As in vn_lock_uncommonly(), only a failure ends that
// transaction.
[[gnu::noinline]] int vn_lock_by_operation(int (*lock)(vop_lock_args*), vnode* vp, int flags, mount* mp)
{
    const int error = call_lock(lock, vp, flags);
    if (unlikely(error))
        fstrans_done(mp);
    return error;
}

[[gnu::noinline]] int vn_lock_after_waiting(vnode* vp, int flags, fstrans_lwp_info* record, mount* mp)
{
    fstrans_start_waiting(record);
    return vn_lock_entered<interrupts_off_to_jump>(vp, flags, mp);
}

[[gnu::noinline]] int unlock_by_operation(vop_unlock_args* ap, mount* mp)
{
    // The transaction ends even if the operation fails, and the caller gets the operation's error.
    // `mp` comes from the caller, read while the lock still kept the vnode on its mount.
    const int error = ap->vp->op->unlock.call(ap);
    fstrans_done_inline(mp);
    return error;
}

[[gnu::noinline]] int unlocked_ending(mount* mp)
{
    fstrans_done(mp);
    return 0;
}

[[gnu::noinline]] int unlocked_finishing(const fstrans_lwp_info* record)
{
    fstrans_finish_slowly(record);
    return 0;
}

int vop_call_wrapped(vop_unlock_args* ap) { return unlock_in_transaction(ap); }

// For callers that hold only the vnode, such as unlock_recorded(): it makes the record that
// VOP_UNLOCK() would have made.
[[gnu::noinline]] int unlock_vnode_in_transaction(vnode* vp)
{
    vop_unlock_args args{&vop_unlock_desc, vp};
    return unlock_in_transaction(&args);
}

int vop_call_wrapped(vop_lock_args* ap) { return vn_lock(ap->vp, ap->flags); }

// VOP_LOCK(), with its wrapper in line (see vnode_lock.h).
int vn_lock(vnode* vp, int flags) { return vn_lock_inline<interrupts_off_to_jump>(vp, flags); }

static bool is_watched(const vnode* vp, unsigned events) { return unlikely(vp->klist->interest & events); }

void vn_knote_post(vnode* vp, unsigned events)
{
    // vn_knote_attach() and vn_knote_detach() change the mask under this lock, so the test made
    // here is the one that counts, whatever a caller saw before.
    mutex_guard held(vp->interlock);
    if (is_watched(vp, events))
        knote(&vp->klist->notes, events);
}

// The events that can matter to a listener. A read filter wakes for writes and attribute changes,
// a vnode filter for the flags it asked for; another filter adds nothing, so its knote alone never
// makes is_watched() true.
static unsigned knote_interest(const struct knote* kn)
{
    switch (kn->kev.filter) {
    case EVFILT_READ:
        return NOTE_WRITE | NOTE_ATTRIB;
    case EVFILT_VNODE:
        return kn->saved_fflags;
    default:
        return 0;
    }
}

void vn_knote_attach(vnode* vp, struct knote* kn)
{
    mutex_guard held(vp->interlock);
    klist_insert(&vp->klist->notes, kn);
    vp->klist->interest |= knote_interest(kn);
}

void vn_knote_detach(vnode* vp, struct knote* kn)
{
    mutex_guard held(vp->interlock);
    klist_remove(&vp->klist->notes, kn);

    unsigned interest = 0;
    // The bits can't simply be cleared, since another knote may want them too: if two want
    // NOTE_WRITE and one leaves, the bit must stay. The knote is off the list by now, so it isn't
    // counted, and an empty list gives 0.
    for (struct knote* other = vp->klist->notes.first; other; other = other->next_on_source)
        interest |= knote_interest(other);
    vp->klist->interest = interest;
}

// Each operation's slot in the vector, known from the type of its arguments: a wrapper is called only by
// its own operation, so the descriptor that the arguments carry names the same slot.
template <class Args>
struct slot_of;
#define VOP(name, ...)                                                                                       \
    template <>                                                                                              \
    struct slot_of<vop_##name##_args> {                                                                      \
        static constexpr auto member = &vnodeops::name;                                                      \
    };
#include "kern/vfs/vnode_ops.def"
#undef VOP

// Runs an operation and, if it succeeds, posts events on its first vnode.
template <class Args>
static int call_and_post(Args* ap, unsigned events)
{
    // Taken through the generic record because the first vnode is named `dvp` in some records and
    // `vp` in others.
    vnode* vp = vop_generic(ap)->vp;
    TRY((vp->op->*slot_of<Args>::member).call(ap));
    vn_knote(vp, events);
    return 0;
}

int vop_call_wrapped(vop_create_args* ap) { return call_and_post(ap, NOTE_WRITE); }
int vop_call_wrapped(vop_mknod_args* ap) { return call_and_post(ap, NOTE_WRITE); }
int vop_call_wrapped(vop_symlink_args* ap) { return call_and_post(ap, NOTE_WRITE); }
// A new subdirectory's ".." is a link to its parent, hence NOTE_LINK as well.
int vop_call_wrapped(vop_mkdir_args* ap) { return call_and_post(ap, NOTE_WRITE | NOTE_LINK); }
int vop_call_wrapped(vop_open_args* ap) { return open_and_post(ap); }
int vop_call_wrapped(vop_read_args* ap) { return read_and_post(ap); }
int vop_call_wrapped(vop_setacl_args* ap) { return call_and_post(ap, NOTE_ATTRIB); }

int vop_call_wrapped(vop_link_args* ap)
{
    vnode* vp = ap->vp;
    // A failure returns here, so neither vnode is told anything.
    TRY(call_and_post(ap, NOTE_WRITE));
    vn_knote(vp, NOTE_LINK);
    return 0;
}

int vop_call_wrapped(vop_close_args* ap) { return close_and_post(ap); }

static off_t size_of(vnode* vp)
{
    mutex_guard held(vp->interlock);
    return vp->size;
}

// Data that was written is news even if the write then fails.
int vop_call_wrapped(vop_write_args* ap)
{
    vnode* vp = ap->vp;
    // Without a listener the write costs no interlock and no comparison of sizes.
    if (!is_watched(vp, NOTE_WRITE | NOTE_EXTEND))
        return vp->op->write.call(ap);

    // The operation updates the uio as it goes, so the count and the old size must be taken before
    // the call.
    const size_t asked = ap->uio->resid;
    const off_t old_size = size_of(vp);
    const int error = vp->op->write.call(ap);
    // With 100 bytes asked and 40 written before an error, resid is 60 and NOTE_WRITE is posted.
    // On a file of 4096 bytes, ending at offset 4196 adds NOTE_EXTEND, while ending at 100 does
    // not. A write that moves nothing posts nothing.
    if (ap->uio->resid != asked)
        vn_knote(vp, NOTE_WRITE | (ap->uio->offset > old_size ? NOTE_EXTEND : 0));
    return error;
}

int vop_call_wrapped(vop_setattr_args* ap)
{
    // Decided before the operation, which changes the size. VNOVAL means that no size is being
    // set. Going from 4096 to 8192 extends the file; cutting it to 0 is only an attribute change.
    const bool extends = is_watched(ap->vp, NOTE_ATTRIB | NOTE_EXTEND) && ap->vap->size != VNOVAL &&
                         off_t(ap->vap->size) > size_of(ap->vp);
    return call_and_post(ap, NOTE_ATTRIB | (extends ? NOTE_EXTEND : 0));
}

// The operation releases the caller's reference, so a hold must keep the vnode for its last event.
template <class Args>
static int call_removal(Args* ap, unsigned directory_events)
{
    vnode* vp = ap->vp;
    if (!is_watched(vp, NOTE_DELETE | NOTE_LINK))
        return call_and_post(ap, directory_events);

    vhold(vp);
    const int error = call_and_post(ap, directory_events);

    mutex_guard held(vp->interlock);
    if (!error)
        knote(&vp->klist->notes, NOTE_DELETE);
    holdrelel(vp);
    return error;
}

int vop_call_wrapped(vop_remove_args* ap) { return call_removal(ap, NOTE_WRITE); }
// The parent loses the link that the removed directory's ".." was, the reverse of mkdir.
int vop_call_wrapped(vop_rmdir_args* ap) { return call_removal(ap, NOTE_WRITE | NOTE_LINK); }

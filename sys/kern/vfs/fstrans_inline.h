// The transaction records, and fstrans_start() and fstrans_done() with their common case in line, for the
// paths that take a transaction on every call (the vnode lock, the operations called in a transaction).
//
// The common case is a thread whose first record is that of the mount, as it is after its first transaction
// there; everything else, a wait for a suspension and the last transaction on a changing mount included, is
// left to the calls. Only the transaction layer and the vnode operations' wrappers (vnode_unlock.h among
// them) include this.
#pragma once

#include "arch/mips/curlwp.h"
#include "kern/proc/lwp.h"
#include "kern/vfs/fstrans.h"
#include "lib/list.h"

enum fstrans_kind { FST_LAZY, FST_SHARED };

struct fscow_handler {
    slist_link<fscow_handler> link;
    fscow_function function;
    void* argument;
};

// Guarded by fstrans_lock.
struct fstrans_mount_info {
    fstrans_state ftm_state;
    int ftm_refs; // the mount, thread records, mounts stacked on it, handlers
    bool ftm_gone;
    bool ftm_cow_changing;
    slist_link<fstrans_mount_info> ftm_hashlink;
    slist<fscow_handler, &fscow_handler::link> ftm_cow_list;
    mount* ftm_mount;               // freed together with this record
    fstrans_mount_info* ftm_bottom; // of the stack, if the mount stands on another
    lwp* ftm_owner;                 // who took the mount out of the normal state
};

// Changed only by its thread.
struct fstrans_lwp_info {
    fstrans_lwp_info* ftl_next; // of the same thread
    mount* ftl_mount;
    fstrans_lwp_info* ftl_alias; // the record for the bottom of the stack, which does the counting
    fstrans_mount_info* ftl_mountinfo;
    lwp* ftl_thread;
    int ftl_depth;
    int ftl_aliases;
    int ftl_cow_depth;
    fstrans_kind ftl_kind; // of the outermost transaction
    hlist_link<fstrans_lwp_info> ftl_alllink;
};

extern int fstrans_gone_count; // infos that wait for their last thread records

// The thread's record for the mount when it is the first one and does its own counting, else null. The
// two tests are made as one, so that both loads are under way before the branch.
[[gnu::always_inline]] inline fstrans_lwp_info* fstrans_first_record(const mount* mp)
{
    fstrans_lwp_info* record = curlwp->fstrans;
    if (unlikely(!record))
        return nullptr;
    const uintptr_t other = (uintptr_t(record->ftl_mount) ^ uintptr_t(mp)) | uintptr_t(record->ftl_alias);
    return likely(other == 0) ? record : nullptr;
}

// A thread that announced its outermost transaction and then found the mount changing.
[[gnu::cold]] void fstrans_start_waiting(fstrans_lwp_info* record);
// The last transaction of a thread on a mount that is changing state, or while records wait to be freed.
[[gnu::cold]] void fstrans_finish_slowly(const fstrans_lwp_info* record);

// Counts a transaction in the thread's first record; false if the thread must then wait for the mount, with
// fstrans_start_waiting(). An outermost transaction first announces itself in the record and then looks at
// the mount's state (see fstrans.cpp).
[[gnu::always_inline]] inline bool fstrans_count_in(fstrans_lwp_info* record)
{
    const fstrans_mount_info* info = record->ftl_mountinfo; // first, so that its load overlaps the depth's
    if (record->ftl_depth > 0) {
        record->ftl_depth++;
        return true;
    }
    record->ftl_kind = FST_SHARED;
    compiler_barrier();
    record->ftl_depth = 1;
    compiler_barrier();
    return likely(info->ftm_state == FST_NORMAL);
}

[[gnu::always_inline]] inline void fstrans_start_inline(mount* mp)
{
    fstrans_lwp_info* record = fstrans_first_record(mp);
    if (unlikely(!record))
        return fstrans_start(mp);
    if (unlikely(!fstrans_count_in(record)))
        fstrans_start_waiting(record);
}

// Ends a transaction in a record that the caller found already, one that counts a transaction and does its
// own counting, and returns then(); `finishing` is as for fstrans_done_then().
template <typename Then, typename Finishing>
[[gnu::always_inline]] inline auto fstrans_done_in_then(fstrans_lwp_info* record, Then then,
                                                        Finishing finishing)
{
    if (--record->ftl_depth == 0) { // the count is never negative
        compiler_barrier();
        static_assert(FST_NORMAL == 0);
        if (unlikely((unsigned(record->ftl_mountinfo->ftm_state) | unsigned(fstrans_gone_count)) != 0))
            return finishing(record);
    }
    return then();
}

// Ends a transaction and returns then(). The uncommon ends are left to ending(mp), which must end it as
// fstrans_done() does, and, for the last transaction of a thread on a mount that is changing state or while
// records wait to be freed, to finishing(record), which must call fstrans_finish_slowly(); both then do
// then()'s work and return its value, so that a caller can make them calls in tail position.
template <typename Then, typename Ending, typename Finishing>
[[gnu::always_inline]] inline auto fstrans_done_then(mount* mp, Then then, Ending ending, Finishing finishing)
{
    fstrans_lwp_info* record = fstrans_first_record(mp);
    if (unlikely(!record))
        return ending(mp);
    return fstrans_done_in_then(record, then, finishing);
}

[[gnu::always_inline]] inline void fstrans_done_inline(mount* mp)
{
    fstrans_done_then(
        mp, [] {}, fstrans_done, fstrans_finish_slowly);
}

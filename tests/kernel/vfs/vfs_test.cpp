// Parts of the file-system layer that no program can steer.
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/vfs/dirhash.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_ops.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "test_thread.h"

KERNEL_TEST(directory_hash)
{
    dirhash* hash = nullptr;
    dirhash_get(&hash);
    scope_exit free_hash([&] {
        dirhash_put(hash);
        dirhash_purge(&hash);
    });
    dirent name = {};
    name.d_namlen = strlcpy(name.d_name, "name", sizeof(name.d_name));

    dirhash_enter(hash, &name, 48, 16, false);
    dirhash_enter(hash, &name, 48, 16, false);
    dirhash_entry* found = nullptr;
    CHECK(dirhash_lookup(hash, "name", 4, &found) && found->offset == 48);
    CHECK(!dirhash_lookup(hash, "name", 4, &found));

    dirhash_remove(hash, &name, 48, 16);
    CHECK(!dirhash_lookup(hash, "name", 4, &(found = nullptr)));
    CHECK(!dirhash_lookup_freed(hash, 17, &(found = nullptr)));
    CHECK(dirhash_lookup_freed(hash, 16, &(found = nullptr)) && found->offset == 48);
}

KERNEL_TEST(suspension_waits_for_lazy_transactions)
{
    mount* const mp = rootvnode->mount;
    volatile bool writing = false, admitted = false;
    test_thread writer([&] {
        fstrans_start_lazy(mp);
        writing = true;
        settle(hz / 4);
        writing = false;
        fstrans_done(mp);
    });
    settle();

    CHECK_EQ(vfs_suspend(mp, false), 0);
    const bool overtook = writing;
    test_thread latecomer([&] {
        fstrans_guard transaction(mp);
        admitted = true;
    });
    settle();
    const bool leaked = admitted;
    vfs_resume(mp);
    CHECK(!overtook && !leaked);
}

// A thread that has had a transaction on the mount before, so that its record for it comes first, and then
// asks for a vnode's lock or calls an operation in a transaction during a suspension gets them only once
// the suspension is over.
KERNEL_TEST(suspension_holds_back_vnode_locks_and_operations_in_a_transaction)
{
    mount* const mp = rootvnode->mount;
    vnode* const vp = rootvnode;
    volatile bool suspended = false, locked = false, sought = false;
    volatile int lock_error = -1, seek_error = -1;
    auto after_a_transaction = [&] {
        fstrans_start(mp);
        fstrans_done(mp);
        while (!suspended)
            settle(1);
    };
    test_thread locker([&] {
        after_a_transaction();
        lock_error = vn_lock(vp, VL_SHARED);
        locked = true;
        if (lock_error == 0)
            VOP_UNLOCK(vp);
    });
    test_thread seeker([&] {
        after_a_transaction();
        seek_error = VOP_SEEK(vp, 0, 0, NOCRED);
        sought = true;
    });
    settle();

    CHECK_EQ(vfs_suspend(mp, false), 0);
    suspended = true;
    settle(hz / 4);
    const bool early = locked || sought;
    vfs_resume(mp);
    settle();
    CHECK(!early && locked && sought);
    CHECK_EQ(lock_error, 0);
    CHECK_EQ(seek_error, 0);
}

// The generic vnode lock's takes and releases in line step aside for the lock operation whenever a holder or
// a waiter is in the way: a writer waits for a reader and is woken by the reader's release, by VOP_UNLOCK()
// and by vput() alike; a reader waits for the writer; a take that must not wait is refused. Each hold keeps
// a transaction on the mount, and each release or refusal ends it.
KERNEL_TEST(vnode_lock_contention)
{
    mount* const mp = rootvnode->mount;
    vnode* const vp = rootvnode;
    CHECK(vp->op->lock.call == genfs_lock && vp->op->unlock.call == genfs_unlock);
    fstrans_start(mp); // so that the thread's first transaction record is the mount's
    fstrans_done(mp);

    enum release_by { UNLOCK, PUT };
    struct {
        int held, wanted;
        release_by release;
    } cases[] = {
        {VL_SHARED, VL_EXCLUSIVE, UNLOCK},
        {VL_SHARED, VL_EXCLUSIVE, PUT},
        {VL_EXCLUSIVE, VL_SHARED, UNLOCK},
        {VL_EXCLUSIVE, VL_EXCLUSIVE, PUT},
    };
    for (const auto& c : cases) {
        const int references = vrefcnt(vp);
        vref(vp);
        CHECK_EQ(vn_lock(vp, c.held), 0);
        CHECK(fstrans_held(mp));
        CHECK_EQ(vn_lock(vp, c.wanted | VL_NOWAIT), EBUSY);
        CHECK(fstrans_held(mp));

        volatile bool got = false;
        volatile int error = -1;
        volatile bool held_after = true;
        test_thread waiter([&] {
            fstrans_start(mp);
            fstrans_done(mp);
            error = vn_lock(vp, c.wanted);
            got = true;
            if (error == 0)
                VOP_UNLOCK(vp);
            held_after = fstrans_held(mp);
        });
        settle();
        const bool early = got;
        if (c.release == UNLOCK) {
            VOP_UNLOCK(vp);
            vrele(vp);
        } else {
            vput(vp);
        }
        CHECK(!fstrans_held(mp));
        settle();
        CHECK(!early && got && !held_after);
        CHECK_EQ(error, 0);
        CHECK_EQ(vrefcnt(vp), references);
        CHECK_EQ(VOP_ISLOCKED(vp), VL_NONE);
    }
}

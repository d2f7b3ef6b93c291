// Parts of the file-system layer that no program can steer.
#include "kern/time/time.h"
#include "kern/vfs/dirhash.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode.h"
#include "kernel_test.h"
#include "lib/string.h"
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

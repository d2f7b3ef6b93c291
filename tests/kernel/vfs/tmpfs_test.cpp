// Position cookies of memory-file-system directories once the counted range is used up, which no program
// can reach in reasonable time.
#include "fs/tmpfs/tmpfs.h"
#include "kern/alloc/kmem.h"
#include "kernel_test.h"

KERNEL_TEST(tmpfs_cookies_come_from_the_arena_and_start_again)
{
    tmpfs_mnt mnt{};
    tmpfs_mntmem_init(&mnt, ~uint64_t{0});
    tmpfs_node* dir = kmem_new<tmpfs_node>();
    scope_exit cleanup([&] {
        while (tmpfs_dirent* de = dir->dir.entries.first()) {
            tmpfs_dir_detach(dir, de);
            tmpfs_free_dirent(&mnt, de);
        }
        kmem_delete(dir);
        tmpfs_mntmem_destroy(&mnt);
    });
    dir->type = VDIR;
    dir->dir.next_seq = TMPFS_DIRSEQ_ARENA - 2;

    tmpfs_dirent* entries[5];
    const auto add = [&](int index) {
        const char name[] = {char('a' + index)};
        if (tmpfs_alloc_dirent(&mnt, name, 1, &entries[index]) != 0)
            return false;
        tmpfs_dir_attach(dir, entries[index], tmpfs_whiteout_marker());
        return true;
    };
    for (int i = 0; i < 4; i++)
        CHECK(add(i));
    CHECK_EQ(entries[0]->seq, 0x3FFFFFFE);
    CHECK_EQ(entries[1]->seq, 0x3FFFFFFF);
    CHECK_EQ(entries[2]->seq, 0x40000000);
    CHECK_EQ(entries[3]->seq, 0x40000001);
    CHECK(dir->dir.seq_arena != nullptr);
    CHECK(dir->gen & TMPFS_WHITEOUT_BIT);
    CHECK_EQ(dir->size, 4 * sizeof(tmpfs_dirent));
    CHECK(tmpfs_dir_lookupbyseq(dir, 0x40000001) == entries[3]);
    CHECK(tmpfs_dir_lookupbyseq(dir, 0x140000001) == nullptr);

    // A number from the arena is given again once its entry goes.
    tmpfs_dir_detach(dir, entries[2]);
    tmpfs_free_dirent(&mnt, entries[2]);
    CHECK(tmpfs_dir_lookupbyseq(dir, 0x40000000) == nullptr);
    CHECK(add(4));
    CHECK_EQ(entries[4]->seq, 0x40000000);

    // An empty directory drops its arena and counts from the start again.
    while (tmpfs_dirent* de = dir->dir.entries.first()) {
        tmpfs_dir_detach(dir, de);
        tmpfs_free_dirent(&mnt, de);
    }
    CHECK(dir->dir.seq_arena == nullptr);
    CHECK_EQ(dir->size, 0);
    CHECK_EQ(mnt.bytes_used, 0);
    CHECK(add(0));
    CHECK_EQ(entries[0]->seq, TMPFS_DIRSEQ_START);
}

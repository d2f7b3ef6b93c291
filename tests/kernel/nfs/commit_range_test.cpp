// The byte ranges of a regular file that say what the server has committed and what still awaits a COMMIT.
#include "kernel_test.h"
#include "lib/string.h"
#include "nfs/nfs.h"

// A vnode with an empty node of its own, enough for the range routines; each call starts it afresh.
static vnode* fresh_vnode(nfsnode** npp)
{
    static nfsnode node;
    static vnode vp;
    memset(&node, 0, sizeof node);
    vp.data = &node;
    *npp = &node;
    return &vp;
}

KERNEL_TEST(nfs_commit_ranges_keep_the_larger_remainder_and_merge)
{
    struct deletion {
        int64_t lo, hi, offset, length, new_lo, new_hi;
    };
    // Deleting from the committed range [0, 1000): a deletion strictly inside keeps one remainder only.
    static constexpr deletion cases[] = {
        {0, 1000, 100, 100, 0, 100},    // the upper remainder is larger: hi moves down
        {0, 1000, 800, 100, 900, 1000}, // the lower one is larger: lo moves up
        {0, 1000, 400, 200, 600, 1000}, // equal: the upper remainder stays
        {0, 1000, 1001, 10, 0, 1000},   // beyond the range: nothing
        {0, 1000, 900, 500, 0, 900},    // over the upper end
    };
    nfsnode* np;
    for (const deletion& c : cases) {
        vnode* vp = fresh_vnode(&np);
        nfs_add_committed_range(vp, c.lo, c.hi - c.lo);
        nfs_del_committed_range(vp, c.offset, c.length);
        CHECK_EQ(np->pushed_lo, c.new_lo);
        CHECK_EQ(np->pushed_hi, c.new_hi);
        CHECK(np->commit_flags & NFS_COMMIT_PUSHED_VALID);
    }

    // A range deleted whole is no range at all: what is added later covers only itself.
    for (const int64_t end : {1000, 2000}) {
        vnode* vp = fresh_vnode(&np);
        nfs_add_committed_range(vp, 100, 900);
        nfs_del_committed_range(vp, 0, end);
        CHECK(!(np->commit_flags & NFS_COMMIT_PUSHED_VALID));
        nfs_add_committed_range(vp, 3000, 100);
        CHECK(!nfs_in_committed_range(vp, 2000, 1000));
        CHECK(nfs_in_committed_range(vp, 3000, 100));
        nfs_add_tobecommitted_range(vp, 100, 900);
        nfs_del_tobecommitted_range(vp, 100, 900);
        nfs_add_tobecommitted_range(vp, 0, 10);
        CHECK(!nfs_in_tobecommitted_range(vp, 10, 10));
    }

    vnode* vp = fresh_vnode(&np);
    nfs_del_committed_range(vp, 0, 10); // an invalid range stays so
    CHECK(!(np->commit_flags & NFS_COMMIT_PUSHED_VALID));
    CHECK(!nfs_in_committed_range(vp, 0, 0));
    nfs_add_tobecommitted_range(vp, 4096, 4096);
    nfs_add_tobecommitted_range(vp, 0, 1024);
    CHECK(nfs_in_tobecommitted_range(vp, 0, 8192));
    CHECK(!nfs_in_tobecommitted_range(vp, 0, 8193));
    nfs_add_committed_range(vp, 20000, 100);
    nfs_merge_commit_ranges(vp);
    CHECK_EQ(np->pushed_lo, 0);
    CHECK_EQ(np->pushed_hi, 20100);
    CHECK(!(np->commit_flags & NFS_COMMIT_PUSH_VALID));
    CHECK(!nfs_in_tobecommitted_range(vp, 0, 1));
    CHECK(nfs_in_committed_range(vp, 10000, 10000));
}

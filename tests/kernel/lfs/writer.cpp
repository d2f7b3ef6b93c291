// Run by the LFS writing test, which mounts the volume first; the name keeps it out of the list of kernel
// tests that run on a bare machine.
// The segment writer on the volume mounted writable at /mnt, whose /scratch is an empty file: blocks
// allocated and dirtied through lfs_balloc and lfs_bwrite_ext reach the log through lfs_segwrite. The system
// test then has the checker judge the image and read the file back.
#include "abi/fcntl.h"
#include "abi/stat.h"
#include "kern/fd/file.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"
#include "kern/time/time.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/syscalls.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_file.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs_node.h"
#include "test_thread.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"
#include "ufs/ufs/buffer.h"
#include "uvm/pager.h"

// The byte at `at` of logical block `lbn`, as the system test expects it.
static uint8_t pattern(int64_t lbn, int at) { return uint8_t(lbn * 31 + at * 7 + 1); }

static int write_block(vnode* vp, int64_t lbn, int length)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    const lfs* fs = ip->i_lfs;
    buf* bp;
    TRY(lfs_balloc(vp, fs->lbn_to_byte(lbn), length, NOCRED, BA_CLRBUF, &bp));
    for (int at = 0; at < length; at++)
        buf_bytes(bp)[at] = char(pattern(lbn, at));
    const uint64_t end = uint64_t(fs->lbn_to_byte(lbn)) + uint64_t(length);
    if (end > ip->i_size) {
        ip->i_size = end;
        uvm_vnp_setsize(vp, off_t(end));
    }
    ip->i_state |= IN_CHANGE | IN_UPDATE;
    return lfs_bwrite_ext(bp, 0);
}

static bool holds_unwritten(const ulfs_inode* ip)
{
    for (unsigned i = 0; i < LFS_NDADDR; i++)
        if (ip->db(i) == LFS_UNWRITTEN)
            return true;
    for (unsigned i = 0; i < LFS_NIADDR; i++)
        if (ip->ib(i) == LFS_UNWRITTEN)
            return true;
    return false;
}

// A checkpoint that has something to write: a block of the inode map, rewritten.
static int checkpoint(lfs* fs, mount* mp)
{
    buf* map;
    TRY(bread(fs->lfs_ifilevp, fs->cleansz() + fs->segtabsz(), fs->bsize(), BREAD_MODIFY, &map));
    TRY(lfs_bwrite_ext(map, 0));
    return lfs_segwrite(mp, SW_CHECKPOINT | SW_SYNC);
}

// A fragment, written by a plain segment write and then grown to a block, a direct block, the first blocks
// behind the single and the double indirect block, and a block of the index file; then a checkpoint.
KERNEL_TEST(lfs_writer_places_allocated_blocks)
{
    vnode_ref vp;
    CHECK_EQ(namei_simple_kernel("/mnt/scratch", NSM_FOLLOW_NOEMULROOT, vp.out()), 0);
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    mount* mp = vp->mount;

    CHECK_EQ(vn_lock(vp, VL_EXCLUSIVE), 0);
    CHECK_EQ(write_block(vp, 0, int(fs->fsize())), 0);
    CHECK(holds_unwritten(ip));
    VOP_UNLOCK(vp);
    CHECK_EQ(lfs_segwrite(mp, 0), 0);
    CHECK(!holds_unwritten(ip));
    CHECK_EQ(ip->blocks(), ip->i_ext->lfs_effnblks);

    CHECK_EQ(vn_lock(vp, VL_EXCLUSIVE), 0);
    const int64_t single = LFS_NDADDR, dbl = LFS_NDADDR + fs->nindir();
    for (int64_t lbn : {int64_t(3), single, dbl})
        CHECK_EQ(write_block(vp, lbn, int(fs->bsize())), 0);
    CHECK_EQ(ip->i_ext->lfs_fragsize[0], 0u + fs->fsize()); // on the disk still a fragment
    VOP_UNLOCK(vp);

    CHECK_EQ(checkpoint(fs, mp), 0);
    CHECK(!holds_unwritten(ip));
    CHECK_EQ(ip->blocks(), ip->i_ext->lfs_effnblks);
    CHECK_EQ(ip->i_ext->lfs_fragsize[0], fs->bsize());
    CHECK_EQ(ip->i_ext->lfs_hiblk, dbl);
    CHECK_EQ(fs->lost_write, 0);
    CHECK_EQ(locked_queue_count, 0); // a checkpoint leaves no delayed write behind
    CHECK_EQ(locked_queue_bytes, 0);
}

// A rewind to a segment at or below the one the log is in moves nothing and costs no room.
KERNEL_TEST(lfs_rewind_that_stays_keeps_the_room)
{
    vnode_ref vp;
    CHECK_EQ(namei_simple_kernel("/mnt", NSM_FOLLOW_NOEMULROOT, vp.out()), 0);
    lfs* fs = vnode_to_ulfs(vp)->i_lfs;
    CHECK_EQ(lfs_seglock(fs, 0), 0);
    const int64_t avail = fs->avail(), offset = fs->offset();
    lfs_rewind(fs, 0);
    const int64_t after = fs->avail(), moved_to = fs->offset();
    lfs_segunlock(fs);
    CHECK_EQ(after, avail);
    CHECK_EQ(moved_to, offset);
}

// Far more delayed writes than the locked-buffer limits allow, each admitted by lfs_check: the flushes
// they cause keep the counts bounded, and a checkpoint leaves none behind.
KERNEL_TEST(lfs_many_delayed_writes_are_flushed)
{
    constexpr int64_t BLOCKS = 1000;
    vnode_ref vp;
    CHECK_EQ(namei_simple_kernel("/mnt/scratch", NSM_FOLLOW_NOEMULROOT, vp.out()), 0);
    const lfs* fs = vnode_to_ulfs(vp)->i_lfs;
    int most = 0;
    for (int64_t lbn = 0; lbn < BLOCKS; lbn++) {
        CHECK_EQ(lfs_check(vp, -1, 0), 0);
        CHECK_EQ(vn_lock(vp, VL_EXCLUSIVE), 0);
        const int error = write_block(vp, lbn, int(fs->bsize()));
        VOP_UNLOCK(vp);
        CHECK_EQ(error, 0);
        most = max(most, locked_queue_count);
    }
    CHECK(most <= lfs_max_bufs() + 1);
    CHECK_EQ(lfs_segwrite(vp->mount, SW_CHECKPOINT | SW_SYNC), 0);
    CHECK_EQ(locked_queue_count, 0);
    CHECK_EQ(locked_queue_bytes, 0);
    CHECK_EQ(fs->lost_write, 0);
}

// The lock is recursive for its holder; another thread waits for its outermost release, and the page
// daemon's request is refused at once.
KERNEL_TEST(lfs_segment_lock_nests_and_excludes)
{
    vnode_ref vp;
    CHECK_EQ(namei_simple_kernel("/mnt", NSM_FOLLOW_NOEMULROOT, vp.out()), 0);
    lfs* fs = vnode_to_ulfs(vp)->i_lfs;
    event_trace trace;
    for (int depth = 0; depth < 3; depth++)
        CHECK_EQ(lfs_seglock(fs, 0), 0);
    CHECK_EQ(fs->lfs_seglockcnt, 3u);
    {
        test_thread other([&] {
            CHECK_EQ(lfs_seglock(fs, SW_PAGEDAEMON), EWOULDBLOCK);
            trace.add('p');
            CHECK_EQ(lfs_seglock(fs, 0), 0);
            trace.add('o');
            lfs_segunlock(fs);
        });
        settle();
        CHECK(trace.is("p"));
        lfs_segunlock(fs);
        lfs_segunlock(fs);
        settle();
        CHECK(trace.is("p"));
        CHECK_EQ(fs->lfs_seglockcnt, 1u);
        lfs_segunlock(fs);
    }
    CHECK(trace.is("po"));
    CHECK_EQ(fs->lfs_seglockcnt, 0u);
}

// Blocks allocated for pages are registered with the file: once each, however often, and counted as room
// committed in the log and as dirty pages until they are taken out again.
KERNEL_TEST(lfs_registered_blocks_count_once)
{
    vnode_ref vp;
    CHECK_EQ(namei_simple_kernel("/mnt/scratch", NSM_FOLLOW_NOEMULROOT, vp.out()), 0);
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    const int64_t block = fs->lfs_ulfs_seqinc;
    const int64_t regavail = fs->lfs_regavail;
    const int pages = fs->lfs_dirtypages, block_pages = int(fs->bsize() / PAGE_SIZE);
    constexpr int64_t COUNT = 200;
    // A scattered order, each block twice, and numbers that differ only above their low 32 bits.
    for (int pass = 0; pass < 2; pass++)
        for (int64_t i = 0; i < COUNT; i++)
            lfs_register_block(vp, (i * 73 + pass * 11) % COUNT);
    lfs_register_block(vp, (int64_t(1) << 32) + 5);
    lfs_register_block(vp, -12); // an indirect block is never registered
    CHECK_EQ(ip->i_ext->lfs_nbtree, COUNT);
    CHECK_EQ(fs->lfs_regavail, regavail + COUNT * block);
    CHECK_EQ(fs->lfs_dirtypages, pages + int(COUNT) * block_pages);

    for (int64_t i = 0; i < COUNT; i += 2)
        lfs_deregister_block(vp, i);
    for (int64_t i = 0; i < COUNT; i += 2)
        lfs_deregister_block(vp, i); // no longer there: nothing changes
    lfs_deregister_block(vp, COUNT + 1);
    CHECK_EQ(ip->i_ext->lfs_nbtree, COUNT / 2);
    CHECK_EQ(fs->lfs_regavail, regavail + COUNT / 2 * block);
    lfs_register_block(vp, 1);
    CHECK_EQ(ip->i_ext->lfs_nbtree, COUNT / 2);

    lfs_deregister_all(vp);
    CHECK_EQ(ip->i_ext->lfs_nbtree, 0);
    CHECK(ip->i_ext->lfs_lbtree == nullptr);
    CHECK_EQ(fs->lfs_dirtypages, pages);
    CHECK_EQ(fs->lfs_regavail, regavail);
}

// A log short of the clean segments the writer keeps for itself takes no pages: the writer thread skips the
// mount and wakes the cleaner, and an fsync waiting for room ends with a signal instead of spinning. With
// the segments back, the same fsync writes the pages. The system test reads /starve back.
KERNEL_TEST(lfs_starved_log_waits_for_the_cleaner)
{
    vnode_ref vp;
    CHECK_EQ(namei_simple_kernel("/mnt/starve", NSM_FOLLOW_NOEMULROOT, vp.out()), 0);
    lfs* fs = vnode_to_ulfs(vp)->i_lfs;
    char text[] = "starved\n";
    CHECK_EQ(
        vn_rdwr(UIO_WRITE, vp, text, int(sizeof text - 1), 0, UIO_SYSSPACE, 0, curlwp->cred, nullptr, curlwp),
        0);
    const uint32_t nclean = fs->nclean();
    const int64_t offset = fs->offset();
    {
        mutex_guard held(lfs_lock);
        fs->set_nclean(fs->resvseg() - 1);
    }
    int woken = EWOULDBLOCK;
    {
        test_thread cleaner([&] {
            mutex_guard held(lfs_lock);
            woken = cv_timedwait(&fs->lfs_nextsegcv, &lfs_lock, 5 * hz);
        });
        settle();
        mutex_guard held(lfs_lock);
        fs->lfs_pdaemonflush = 1;
        cv_broadcast(&lfs_writerd_cv);
    }
    CHECK_EQ(woken, 0);
    CHECK_EQ(fs->lfs_pdaemonflush, 1); // the writer left the mount alone
    CHECK_EQ(fs->offset(), offset);

    psignal(curproc(), SIGINT);
    CHECK_EQ(vn_lock(vp, VL_EXCLUSIVE), 0);
    const int interrupted = VOP_FSYNC(vp, curlwp->cred, FSYNC_WAIT, 0, 0);
    VOP_UNLOCK(vp);
    {
        ksiginfo_queue removed;
        {
            mutex_guard held(curproc()->lock);
            constexpr sigset_t interrupt = sigset_t::of(SIGINT);
            sigclearall(curproc(), &interrupt, &removed);
        }
        ksiginfo_queue_drain(&removed);
    }
    CHECK(interrupted == EINTR || interrupted == ERESTART);
    CHECK(!uvm_obj_clean_p(&vp->uobj)); // the page is still dirty

    {
        mutex_guard held(lfs_lock);
        fs->set_nclean(nclean);
        fs->lfs_pdaemonflush = 0;
    }
    CHECK_EQ(vn_lock(vp, VL_EXCLUSIVE), 0);
    CHECK_EQ(VOP_FSYNC(vp, curlwp->cred, FSYNC_WAIT, 0, 0), 0);
    VOP_UNLOCK(vp);
    CHECK(uvm_obj_clean_p(&vp->uobj));
}

// While a directory operation is open and a writer waits for it, lfs_check holds a caller back ("bufdirop")
// instead of flushing: no flush could run. The operation's end lets the writer and then the caller go on.
KERNEL_TEST(lfs_check_waits_for_open_directory_operations)
{
    vnode_ref dvp, vp;
    CHECK_EQ(namei_simple_kernel("/mnt", NSM_FOLLOW_NOEMULROOT, dvp.out()), 0);
    CHECK_EQ(namei_simple_kernel("/mnt/scratch", NSM_FOLLOW_NOEMULROOT, vp.out()), 0);
    lfs* fs = vnode_to_ulfs(dvp)->i_lfs;
    event_trace trace;
    CHECK_EQ(lfs_set_dirop(dvp, nullptr), 0);
    vnode_to_ulfs(dvp)->i_state |= IN_CHANGE; // as an operation changes it: the writer then writes it
    CHECK_EQ(lfs_update(dvp, UPDATE_DIROP), 0);
    {
        test_thread writer([&] {
            lfs_writer_enter(fs, "testwrit");
            trace.add('w');
            lfs_writer_leave(fs);
        });
        settle();
        test_thread checker([&] {
            CHECK_EQ(lfs_check(vp, -1, 0), 0);
            trace.add('c');
        });
        settle();
        CHECK(trace.is(""));
        CHECK_EQ(fs->lfs_diropwaiters, 2u);
        lfs_unmark_vnode(dvp);
        lfs_unset_dirop(fs, dvp, "test");
        vrele(dvp);
    }
    CHECK(trace.is("wc"));
    CHECK_EQ(fs->lfs_diropcnt, 0u);
    CHECK_EQ(fs->lfs_diropwaiters, 0u);
}

// A flush of one file that finds a checkpoint due while a directory operation is open writes the file alone:
// holding the segment lock it must not wait for the operation, which may need the lock before it can end
// (a create allocates its inode under it). The checkpoint is made by the next write that may wait.
KERNEL_TEST(lfs_flush_with_a_directory_operation_open_does_not_wait_for_it)
{
    vnode_ref dvp, vp;
    CHECK_EQ(namei_simple_kernel("/mnt", NSM_FOLLOW_NOEMULROOT, dvp.out()), 0);
    CHECK_EQ(namei_simple_kernel("/mnt/flushed", NSM_FOLLOW_NOEMULROOT, vp.out()), 0);
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    event_trace trace;
    CHECK_EQ(lfs_set_dirop(dvp, nullptr), 0);
    vnode_to_ulfs(dvp)->i_state |= IN_CHANGE; // as an operation changes it: the writer then writes it
    CHECK_EQ(lfs_update(dvp, UPDATE_DIROP), 0);
    {
        mutex_guard held(lfs_lock);
        ip->i_state |= IN_CHANGE;
        lfs_mark(ip, IN_MODIFIED);
        fs->lfs_nactivesegs = fs->nseg(); // more than any checkpoint lets pass
    }
    const uint32_t checkpoints = lfs_stats.ncheckpoints;
    bool went_on, written, checkpointed;
    {
        test_thread flusher([&] {
            CHECK_EQ(lfs_vflush(vp), 0);
            trace.add('f');
        });
        settle();
        test_thread creator([&] {
            CHECK_EQ(lfs_seglock(fs, SW_PROTECT), 0); // as inode allocation takes it
            trace.add('c');
            lfs_segunlock(fs);
        });
        for (int tick = 0; tick < 10 * hz && strlen(trace.text) < 2; tick++)
            settle(1);
        went_on = trace.is("fc");
        written = !(ip->i_state & IN_MODIFIED);
        checkpointed = lfs_stats.ncheckpoints != checkpoints;
        // The end of the operation lets both go on in any case, so that a failure does not hang here.
        lfs_unmark_vnode(dvp);
        lfs_unset_dirop(fs, dvp, "test");
        vrele(dvp);
    }
    CHECK(went_on);
    CHECK(written);
    CHECK(!checkpointed);
    lfs_writer_enter(fs, "testckp");
    CHECK_EQ(lfs_segwrite(vp->mount, SW_CHECKPOINT | SW_SYNC), 0);
    lfs_writer_leave(fs);
    CHECK_EQ(fs->lfs_nactivesegs, 0u);
    CHECK_EQ(fs->lost_write, 0);
}

static bool on_dirop_chain(const vnode* vp)
{
    mutex_guard held(lfs_lock);
    return vp->uflag & VU_DIROP;
}

// A flush of the directory operations' files writes the blocks of a new directory and the inodes, and leaves
// the data of a new regular file to the page cache; the files it wrote leave the chain. With nothing on the
// chain it writes nothing. The system test reads /fresh and /made back.
KERNEL_TEST(lfs_flush_of_directory_operations_leaves_file_data_to_the_pages)
{
    vnode_ref root;
    CHECK_EQ(namei_simple_kernel("/mnt", NSM_FOLLOW_NOEMULROOT, root.out()), 0);
    lfs* fs = vnode_to_ulfs(root)->i_lfs;
    auto flush = [fs] {
        lfs_writer_enter(fs, "testflsh");
        const int error = lfs_flush_dirops(fs);
        lfs_writer_leave(fs);
        return error;
    };
    auto checkpoint = [fs, &root] {
        lfs_writer_enter(fs, "testckp");
        const int error = lfs_segwrite(root->mount, SW_CHECKPOINT | SW_SYNC);
        lfs_writer_leave(fs);
        return error;
    };
    CHECK_EQ(checkpoint(), 0);
    CHECK(!on_dirop_chain(root));
    const uint32_t flushes = lfs_stats.flush_invoked;
    const int64_t offset = fs->offset();
    CHECK_EQ(flush(), 0);
    CHECK_EQ(lfs_stats.flush_invoked, flushes);
    CHECK_EQ(fs->offset(), offset);

    CHECK_EQ(do_sys_mkdir("/mnt/made", S_IRWXU), 0);
    {
        pathbuf_ref path(pathbuf_create("/mnt/fresh"));
        vnode* vp;
        CHECK_EQ(
            vn_open(nullptr, path, 0, O_CREAT | O_REGULAR | FWRITE, S_IRUSR | S_IWUSR, &vp, nullptr, nullptr),
            0);
        char text[] = "fresh\n";
        CHECK_EQ(vn_rdwr(UIO_WRITE, vp, text, int(sizeof text - 1), 0, UIO_SYSSPACE, VIO_NODELOCKED,
                         curlwp->cred, nullptr, curlwp),
                 0);
        VOP_UNLOCK(vp);
        CHECK_EQ(vn_close(vp, FWRITE, curlwp->cred), 0);
    }
    vnode_ref made, fresh;
    CHECK_EQ(namei_simple_kernel("/mnt/made", NSM_FOLLOW_NOEMULROOT, made.out()), 0);
    CHECK_EQ(namei_simple_kernel("/mnt/fresh", NSM_FOLLOW_NOEMULROOT, fresh.out()), 0);
    const ulfs_inode* dir = vnode_to_ulfs(made);
    const ulfs_inode* file = vnode_to_ulfs(fresh);
    CHECK(on_dirop_chain(made) && on_dirop_chain(fresh) && on_dirop_chain(root));
    CHECK(dir->blocks() < dir->i_ext->lfs_effnblks);
    CHECK(!uvm_obj_clean_p(&fresh->uobj));

    CHECK_EQ(flush(), 0);
    CHECK_EQ(lfs_stats.flush_invoked, flushes + 1);
    CHECK(!on_dirop_chain(made) && !on_dirop_chain(fresh) && !on_dirop_chain(root));
    CHECK_EQ(dir->blocks(), dir->i_ext->lfs_effnblks);
    CHECK(!uvm_obj_clean_p(&fresh->uobj));
    CHECK(file->blocks() < file->i_ext->lfs_effnblks);
    CHECK(file->i_state & IN_MODIFIED); // the next write takes it up again

    CHECK_EQ(checkpoint(), 0);
    CHECK(uvm_obj_clean_p(&fresh->uobj));
    CHECK_EQ(file->blocks(), file->i_ext->lfs_effnblks);
    CHECK_EQ(fs->lost_write, 0);
}

// Where a file of some size ends as stored: only a last direct block is kept in fragments, and in memory
// every block is whole. A size that is not the file's own lies in a block that is whole on the disk.
KERNEL_TEST(lfs_size_hook_rounds_only_the_last_direct_block)
{
    vnode_ref vp;
    CHECK_EQ(namei_simple_kernel("/mnt/scratch", NSM_FOLLOW_NOEMULROOT, vp.out()), 0);
    ulfs_inode* ip = vnode_to_ulfs(vp);
    const lfs* fs = ip->i_lfs;
    CHECK(fs->fsize() < fs->bsize());
    const off_t bsize = fs->bsize(), fsize = fs->fsize(), part = fsize / 2;
    const off_t direct_end = off_t(LFS_NDADDR) * bsize;
    auto end_of = [&](uint64_t file_size, off_t size, int flags) {
        const uint64_t kept = std::exchange(ip->i_size, file_size);
        off_t end;
        vnode_to_genfs(vp)->ops->size(vp, size, &end, flags);
        ip->i_size = kept;
        return end;
    };
    struct {
        uint64_t file_size;
        off_t size;
        int flags;
        off_t end;
    } cases[] = {
        {uint64_t(part), part, 0, fsize},                           // the file's own last block
        {uint64_t(part), 3 * bsize + part, 0, 3 * bsize + fsize},   // growing into a later block
        {uint64_t(2 * bsize + part), part, 0, bsize},               // a block before the last
        {uint64_t(part), part, GOP_SIZE_MEM, bsize},                // in memory
        {uint64_t(part), direct_end + part, 0, direct_end + bsize}, // past the direct blocks
    };
    for (const auto& c : cases)
        CHECK_EQ(end_of(c.file_size, c.size, c.flags), c.end);
}

// The free fragments and the metadata fragments that the superblock on the disk states.
struct stated_counts {
    int64_t bfree, dmeta;
};

static void read_stated(lfs* fs, stated_counts* counts)
{
    const int64_t address = fs->sboffs(0);
    const daddr_t sector = fs->v1() ? address : fs->fsb_to_db(address);
    brelse(getblk(fs->lfs_devvnode, sector, LFS_SBPAD, 0, 0), BC_INVAL); // not a copy read before
    buf* bp;
    CHECK_EQ(bread(fs->lfs_devvnode, sector, LFS_SBPAD, 0, &bp), 0);
    if (fs->lfs_is64) {
        const auto* sb = static_cast<const dlfs64*>(bp->b_data);
        *counts = {sb->dlfs_bfree, sb->dlfs_dmeta};
    } else {
        const auto* sb = static_cast<const dlfs*>(bp->b_data);
        *counts = {sb->dlfs_bfree, sb->dlfs_dmeta};
    }
    brelse(bp, BC_INVAL);
}

// A block allocated but not yet written, as by another process while a checkpoint is written and waited
// for, is not in that checkpoint: the free count on the disk still has it, as the inodes there and their
// summaries do. Only the checkpoint that writes the block counts it. The system test reads /pending back.
KERNEL_TEST(lfs_checkpoint_counts_only_blocks_in_the_log)
{
    vnode_ref vp;
    CHECK_EQ(namei_simple_kernel("/mnt/pending", NSM_FOLLOW_NOEMULROOT, vp.out()), 0);
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    mount* mp = vp->mount;
    const int bsize = int(fs->bsize());

    CHECK_EQ(checkpoint(fs, mp), 0);
    stated_counts before{}, pending{}, written{};
    read_stated(fs, &before);

    CHECK_EQ(vn_lock(vp, VL_EXCLUSIVE), 0);
    buf* bp;
    const int allocated = lfs_balloc(vp, 0, bsize, NOCRED, BA_CLRBUF, &bp);
    VOP_UNLOCK(vp);
    CHECK_EQ(allocated, 0);
    const int during = checkpoint(fs, mp);
    read_stated(fs, &pending);

    CHECK_EQ(vn_lock(vp, VL_EXCLUSIVE), 0);
    for (int at = 0; at < bsize; at++)
        buf_bytes(bp)[at] = char(pattern(0, at));
    ip->i_size = uint64_t(bsize);
    uvm_vnp_setsize(vp, bsize);
    ip->i_state |= IN_CHANGE | IN_UPDATE;
    const int queued = lfs_bwrite_ext(bp, 0);
    VOP_UNLOCK(vp);
    CHECK_EQ(queued, 0);
    CHECK_EQ(during, 0);
    CHECK_EQ(checkpoint(fs, mp), 0);
    read_stated(fs, &written);

    // Free and metadata fragments together change only with the blocks of files.
    CHECK_EQ(pending.bfree + pending.dmeta, before.bfree + before.dmeta);
    CHECK_EQ(written.bfree + written.dmeta, before.bfree + before.dmeta - fs->lfs_ulfs_seqinc);
    CHECK_EQ(fs->lost_write, 0);
}

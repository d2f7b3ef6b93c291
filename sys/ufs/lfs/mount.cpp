// Mounting, unmounting and the file-system operations.
//
// Of the two superblock copies mount takes the one with the smaller serial number (on version 1 the older
// time stamp): that is the last checkpoint known to be complete. Every superblock field that sizes, divides
// or shifts is checked before use. A writable mount clears PF_CLEAN on the disk at once; only a complete
// flush at unmount or at the change to read-only sets it again.
#include "abi/mount.h"
#include "arch/mips/cpu.h"
#include "kern/alloc/kmem.h"
#include "kern/device/disk.h"
#include "kern/device/root.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/vfs/internal.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"
#include "ufs/lfs/cleaner.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"
#include "ufs/ufs/buffer.h"

static constexpr daddr_t PRIMARY_SECTOR = LFS_LABELPAD / DEV_BSIZE;

static int invalidate_device(vnode* devvp, kauth_cred* cred, lwp* l)
{
    vnode_lock_guard locked(devvp, VL_EXCLUSIVE);
    return vinvalbuf(devvp, V_SAVE, cred, l, false, 0);
}

static bool magic_ok(uint32_t magic) { return magic == LFS_MAGIC || magic == LFS64_MAGIC; }

// The checks that come before the copy is trusted any further.
static int check_copy(const dlfs* copy)
{
    const auto* wide = reinterpret_cast<const dlfs64*>(copy);
    if (!magic_ok(copy->dlfs_magic))
        return EINVAL;
    const uint32_t bsize = copy->dlfs_magic == LFS64_MAGIC ? wide->dlfs_bsize : copy->dlfs_bsize;
    if (bsize > LFS_MAXBLOCKSIZE || copy->dlfs_version > LFS_VERSION || bsize < LFS_MINBLOCKSIZE)
        return EINVAL;
    return 0;
}

struct superblock_copy {
    held_buf block;
    const dlfs* sb() const { return block.at<dlfs>(); }
    const dlfs64* sb64() const { return block.at<dlfs64>(); }
    bool is64() const { return sb()->dlfs_magic == LFS64_MAGIC; }
    uint32_t ffshift() const { return is64() ? sb64()->dlfs_ffshift : sb()->dlfs_ffshift; }
    int64_t sboffs(unsigned i) const { return is64() ? sb64()->dlfs_sboffs[i] : sb()->dlfs_sboffs[i]; }
    uint32_t inodefmt() const { return is64() ? sb64()->dlfs_inodefmt : sb()->dlfs_inodefmt; }
};

// The primary copy's first entry names where it lies; one redirection is followed.
static int read_primary(vnode* devvp, superblock_copy& copy)
{
    daddr_t sector = PRIMARY_SECTOR;
    for (int redirections = 0;; redirections++) {
        TRY(bread(devvp, sector, LFS_SBPAD, 0, copy.block.out()));
        TRY(check_copy(copy.sb()));
        if (copy.inodefmt() != 0)
            return EINVAL;
        if (copy.sb()->dlfs_version < 2)
            return 0;
        const uint32_t shift = copy.ffshift();
        if (shift < DEV_BSHIFT || shift > 16)
            return EINVAL;
        const int64_t named = copy.sboffs(0) << (shift - DEV_BSHIFT);
        if (named == sector)
            return 0;
        if (redirections > 0 || named <= 0)
            return EINVAL;
        copy.block.invalidate();
        sector = named;
    }
}

static int read_second(vnode* devvp, const superblock_copy& primary, superblock_copy& copy)
{
    const bool v1 = primary.sb()->dlfs_version < 2;
    const uint32_t unit = v1 ? DEV_BSIZE : 1u << primary.ffshift();
    const int64_t second = primary.sboffs(1), area = LFS_SBPAD / unit;
    if (second == 0 || second - area <= area)
        return EINVAL;
    TRY(bread(devvp, second * (unit / DEV_BSIZE), LFS_SBPAD, 0, copy.block.out()));
    return check_copy(copy.sb()) ? EINVAL : 0;
}

// A writable mount pins a reserve of nine blocks in locked buffers, below a quarter of the buffer cache's
// low-water mark less ten pages, and the writer's reserved memory, kept below a quarter of the machine's.
static bool memory_allows_writing(const lfs* fs)
{
    constexpr int64_t SLACK = 40960;
    const int64_t bound = int64_t(bufmem_lowater / 4) - SLACK;
    const int64_t reserve = fs->frag_roundup(off_t(9) << fs->bshift());
    return bound > 0 && reserve <= bound && lfs_resblks_size(fs) <= uint64_t(physmem) * PAGE_SIZE / 4;
}

static void apply_version1(lfs* fs)
{
    dlfs& sb = fs->lfs_dlfs_u.u_32;
    sb.dlfs_sumsize = LFS_V1_SUMMARY_SIZE;
    sb.dlfs_ibsize = sb.dlfs_bsize;
    sb.dlfs_s0addr = sb.dlfs_sboffs[0];
    sb.dlfs_tstamp = sb.dlfs_inopf;
    sb.dlfs_fsbtodb = 0;
}

static void default_reserve(lfs* fs)
{
    if (fs->resvseg() != 0)
        return;
    const uint32_t minfreeseg = fs->minfreeseg();
    fs->set_resvseg(min(minfreeseg - 1, max(15u, minfreeseg / 2 + 1)));
}

// The largest file the block pointers can address. The superblock's own limit is believed only up to this:
// a damaged one could otherwise let in an inode whose size no walk over the file's pages ever finishes.
static uint64_t addressable_size(const lfs* fs)
{
    const uint64_t n = fs->nindir();
    const uint64_t blocks = LFS_NDADDR + n + n * n + n * n * n;
    return blocks > uint64_t{INT64_MAX} >> fs->bshift() ? uint64_t{INT64_MAX} : (blocks << fs->bshift()) - 1;
}

static void free_lfs(lfs* fs)
{
    lfs_drop_failed_writes(fs);
    lfs_drop_seguse(&fs->lfs_segdeltas);
    lfs_free_resblks(fs);
    lfs_free_pools(fs);
    lfs_free_inobitmap(fs);
    for (uint32_t*& row : fs->lfs_segflags)
        kmem_delete_array(std::exchange(row, nullptr), fs->nseg());
    kmem_delete(fs);
}

// Reads the usage flags of every segment into the row of the first superblock copy.
static int load_segment_flags(lfs* fs)
{
    for (uint32_t*& row : fs->lfs_segflags)
        row = kmem_new_array<uint32_t>(fs->nseg());
    for (uint32_t segment = 0; segment < fs->nseg(); segment++) {
        uint32_t flags, livebytes;
        TRY(lfs_read_usage(fs, segment, &flags, &livebytes));
        fs->lfs_segflags[0][segment] = flags;
    }
    return 0;
}

static int load_index_file(mount* mp, lfs* fs)
{
    vnode* vp;
    TRY(lfs_vget(mp, LFS_IFILE_INUM, VL_EXCLUSIVE, &vp));
    fs->lfs_ifilevp = vp;
    VOP_UNLOCK(vp);
    const ulfs_inode* ip = vnode_to_ulfs(vp);
    const uint64_t tables = uint64_t(fs->cleansz()) + fs->segtabsz();
    const bool sound = vp->type == VREG && (ip->i_size >> fs->bshift()) > tables &&
                       ip->i_size <= uint64_t(fs->dsize()) << fs->ffshift();
    if (!sound) {
        printf("lfs_mountfs: the index file is too short for its tables\n");
        return EINVAL;
    }
    return load_segment_flags(fs);
}

// Usage flags repaired as a writable mount finds them; the superblocks then say "not clean".
static int begin_writing(lfs* fs)
{
    for (uint32_t segment = 0; segment < fs->nseg(); segment++) {
        lfs_usage_ref ref;
        TRY(lfs_usage_get(fs, segment, &ref));
        seguse_v1* su = ref.entry;
        const uint32_t before = su->seg_flags;
        uint32_t flags = before & ~(SEG_ACTIVE | SEG_INVAL);
        flags = su->seg_livebytes == 0 ? flags | SEG_EMPTY : flags & ~SEG_EMPTY;
        su->seg_flags = flags;
        if (flags != before)
            lfs_usage_put(fs, segment, &ref);
        else
            lfs_usage_release(&ref);
        fs->lfs_segflags[0][segment] = flags;
    }
    fs->lfs_nactivesegs = 0;
    lfs_writesuper(fs, fs->sboffs(0));
    lfs_writesuper(fs, fs->sboffs(1));
    return 0;
}

// The writer starts a partial segment wherever more than a block is left in the segment, so a summary larger
// than a block may not fit there.
static int check_summary_size(const lfs* fs)
{
    if (fs->sumsize() > fs->bsize()) {
        printf("lfs_mountfs: a summary of %u bytes is not one the writer can write; not writable\n",
               fs->sumsize());
        return EINVAL;
    }
    return 0;
}

// The fragments of the partial segment whose summary this is, when it was written in this pass of the log:
// the summary is sound and carries the superblock's serial. Otherwise 0. Version 1 has no serial, and its
// summary is taken when it is sound: see written_partial_end().
static int64_t written_span(const lfs* fs, const uint8_t* sum)
{
    uint32_t sumcksum, magic;
    bool this_pass = true;
    if (fs->lfs_is64) {
        psum64 h;
        memcpy(&h, sum, sizeof h);
        sumcksum = h.ps_sumcksum, magic = h.ps_magic;
        this_pass = h.ps_ident == fs->ident() && h.ps_serial == fs->serial();
    } else if (fs->v1()) {
        psum_v1 h;
        memcpy(&h, sum, sizeof h);
        sumcksum = h.ps_sumcksum, magic = h.ps_magic;
    } else {
        psum32 h;
        memcpy(&h, sum, sizeof h);
        sumcksum = h.ps_sumcksum, magic = h.ps_magic;
        this_pass = h.ps_ident == fs->ident() && h.ps_serial == fs->serial();
    }
    if (magic != PSUM_MAGIC || !this_pass || sumcksum != lfs_cksum(sum + 4, fs->sumsize() - 4))
        return 0;
    return max<int64_t>(lfs_summary_span(fs, sum), 0);
}

// Where the partial segment at `address`, the last one begun, ends when it was written in this pass of the
// log; otherwise (begun and left empty, or an older pass's) the log ends at `address` itself. Version 1 has
// no serial to tell the passes apart, but the log goes on past the last partial segment begun only by
// writing it: where the log's end lies beyond `address`, the summary there is this pass's.
static int written_partial_end(lfs* fs, int64_t address, int64_t* end)
{
    *end = address;
    const size_t header = fs->lfs_is64 ? sizeof(psum64) : fs->v1() ? sizeof(psum_v1) : sizeof(psum32);
    if ((fs->v1() && fs->offset() == address) || fs->sumsize() < header)
        return 0;
    held_buf block;
    TRY(bread(fs->lfs_devvnode, fs->fsb_to_db(address), int(fs->frag_roundup(fs->sumsize())), 0,
              block.out()));
    *end += written_span(fs, block.at<uint8_t>());
    block.invalidate(); // the place may later hold an inode block, a cache buffer of another size
    return 0;
}

// The writer goes on where the superblock says the log ends: in the current segment, then in the next one,
// which it claims whole. A place elsewhere would be written over whatever lives there, and so would one in
// the current segment before the end of the last partial segment written there.
static int check_write_position(lfs* fs)
{
    const auto segment_start_within = [fs](int64_t address) {
        const uint64_t segment = lfs_segment_of(fs, address);
        return address >= fs->s0addr() && segment < fs->nseg() && lfs_segment_start(fs, segment) == address;
    };
    const int64_t current = fs->curseg(), offset = fs->offset(), next = fs->nextseg();
    bool sound = segment_start_within(current) && segment_start_within(next);
    if (sound) {
        const uint32_t segment = uint32_t(lfs_segment_of(fs, current));
        uint32_t current_flags, next_flags, livebytes;
        TRY(lfs_read_usage(fs, segment, &current_flags, &livebytes));
        TRY(lfs_read_usage(fs, uint32_t(lfs_segment_of(fs, next)), &next_flags, &livebytes));
        sound = offset >= lfs_first_pseg(fs, segment, current_flags) &&
                offset <= current + int64_t(fs->fsbpseg()) && !(next_flags & SEG_DIRTY);
        const int64_t last = fs->lastpseg();
        if (sound && last >= current && last < current + int64_t(fs->fsbpseg())) {
            int64_t end;
            TRY(written_partial_end(fs, last, &end));
            sound = offset >= end;
        }
    }
    if (!sound) {
        printf("lfs_mountfs: the log's end (segment 0x%llx, offset 0x%llx, next 0x%llx) is not where it can "
               "go on; not writable\n",
               current, offset, next);
        return EINVAL;
    }
    return 0;
}

static int mark_current_segment(lfs* fs)
{
    const uint32_t segment = uint32_t(lfs_segment_of(fs, fs->offset()));
    lfs_usage_ref ref;
    TRY(lfs_usage_get(fs, segment, &ref));
    ref.entry->seg_flags |= SEG_DIRTY | SEG_ACTIVE;
    fs->lfs_nactivesegs++;
    lfs_usage_put(fs, segment, &ref);
    return 0;
}

// A damaged free list leaves the volume to be read only.
static void prepare_inodes(mount* mp, lfs* fs)
{
    if (lfs_prepare_inodes(mp, fs) != 0) {
        printf("lfs_mountfs: the inode map cannot be read; the volume stays read-only\n");
        fs->lfs_readonly = true;
    }
}

static void describe_mount(mount* mp, lfs* fs)
{
    mp->stat.f_fsidx = {{int32_t(fs->lfs_devno), makefstype(MOUNT_LFS)}};
    mp->stat.f_fsid = fs->lfs_devno;
    mp->stat.f_namemax = 255;
    mp->stat.f_iosize = fs->bsize();
    mp->fs_bshift = fs->bshift();
    mp->dev_bshift = DEV_BSHIFT;
    mp->flag |= MNT_LOCAL;
    mp->iflag |= IMNT_SHRLOOKUP | IMNT_CAN_RWTORO | IMNT_MOVES_BLOCKS;
    if (fs->maxsymlinklen() > 0)
        mp->iflag |= IMNT_DTYPE;
    else
        fs->lfs_hasolddirfmt = true;
}

static void unmount_records(mount* mp)
{
    auto* ump = mount_to_ulfs(mp);
    lfs* fs = ump->um_lfs;
    if (fs->lfs_ifilevp)
        vgone(std::exchange(fs->lfs_ifilevp, nullptr));
    if (fs->lfs_devvnode->type != VBAD)
        spec_node_setmountedfs(fs->lfs_devvnode, nullptr);
    free_lfs(fs);
    kmem_delete(ump);
    mp->data = nullptr;
    mp->flag &= ~MNT_LOCAL;
}

static int lfs_mountfs(vnode* devvp, mount* mp, lwp* l)
{
    TRY(invalidate_device(devvp, l ? l->cred : NOCRED, l));
    superblock_copy primary, second;
    TRY(read_primary(devvp, primary));
    TRY(read_second(devvp, primary, second));
    const bool take_second =
        lfs_prefer_second(primary.sb(), second.sb()) && second.sb()->dlfs_magic == primary.sb()->dlfs_magic;

    auto* fs = kmem_new<lfs>();
    memcpy(&fs->lfs_dlfs_u.u_32, (take_second ? second : primary).sb(), sizeof(dlfs));
    primary.block.invalidate();
    second.block.invalidate();
    fs->lfs_is64 = fs->lfs_dlfs_u.u_32.dlfs_magic == LFS64_MAGIC;
    fs->lfs_dobyteswap = false; // a copy in the other byte order never passes the superblock check
    if (fs->v1())
        apply_version1(fs);
    default_reserve(fs);

    uint64_t sectors;
    unsigned sector_size;
    if (getdisksize(devvp, &sectors, &sector_size) != 0 || sector_size != DEV_BSIZE ||
        lfs_check_superblock(fs, sectors) != 0) {
        kmem_delete(fs);
        return EINVAL;
    }
    fs->lfs_readonly = mp->flag & MNT_RDONLY;
    if (!fs->lfs_readonly && !memory_allows_writing(fs)) {
        kmem_delete(fs);
        return EFBIG;
    }
    if (!fs->lfs_readonly)
        fs->set_pflags(uint16_t(fs->pflags() & ~PF_CLEAN)); // so that the repairs below are written
    if (!fs->lfs_readonly) // a read-only mount writes nothing, and needs none of the writer's memory
        lfs_setup_resblks(fs);
    lfs_setup_pools(fs);
    fs->lfs_devno = vnode_rdev(devvp);
    fs->lfs_devvnode = devvp;
    rw_init(&fs->lfs_fraglk);
    cv_init(&fs->lfs_nextsegcv, "segment");
    cv_init(&fs->lfs_diropcv, "lfs_sdirop");
    cv_init(&fs->lfs_sleepcv, "lfs_slp");
    cv_init(&fs->lfs_stopwrapcv, "lfsstop");
    fs->lfs_devblksize = DEV_BSIZE;
    fs->lfs_devblkshift = DEV_BSHIFT;
    rw_init(&fs->lfs_ifilelk);
    fs->set_uinodes(0);
    fs->lfs_ulfs_flags = 0;
    fs->lfs_ulfs_dirblksiz = LFS_DIRBLKSIZ;
    fs->lfs_ulfs_nindir = fs->nindir();
    fs->lfs_ulfs_lognindir = __builtin_ctz(fs->nindir());
    fs->lfs_ulfs_bptrtodb = fs->ffshift() - DEV_BSHIFT;
    fs->lfs_ulfs_seqinc = fs->frag();
    fs->lfs_ulfs_maxsymlinklen = fs->maxsymlinklen();
    fs->lfs_ulfs_maxfilesize = min(fs->maxfilesize(), addressable_size(fs));

    auto* ump = kmem_new<ulfsmount>();
    ump->um_mountp = mp;
    ump->um_fstype = fs->lfs_is64 ? ULFS2 : ULFS1;
    ump->um_lfs = fs;
    mp->data = ump;
    describe_mount(mp, fs);
    spec_node_setmountedfs(devvp, mp);
    scope_exit undo([mp] {
        (void)vflush(mp, nullptr, VFLUSH_FORCE);
        unmount_records(mp);
    });
    if (l) { // until the mount is finished only its own process loads vnodes
        mutex_guard held(lfs_lock);
        fs->lfs_runflags |= LFS_NOTYET;
        fs->lfs_rollfwdpid = l->process->pid;
    }
    TRY(load_index_file(mp, fs));
    if (!fs->lfs_readonly) {
        TRY(check_summary_size(fs));
        TRY(check_write_position(fs));
        TRY(begin_writing(fs));
    }
    undo.dismiss();
    {
        mutex_guard held(lfs_lock);
        fs->lfs_runflags &= ~LFS_NOTYET;
        cv_broadcast(&lfs_notyet_cv);
    }
    if (!fs->lfs_readonly) {
        (void)lfs_update_cleanerinfo(fs, true, 0, 0);
        (void)mark_current_segment(fs);
        prepare_inodes(mp, fs);
        lfs_start_writer();
    }
    lfs_statvfs(mp, &mp->stat);
    printf("WARNING: the log-structured file system is experimental\n"
           "WARNING: it may cause system crashes and/or corrupt data\n");
    return 0;
}

int lfs_statvfs(mount* mp, struct statvfs* sbp)
{
    const lfs* fs = mount_to_lfs(mp);
    const int64_t cmeta = int64_t(fs->dmeta()) * fs->nclean() / fs->nseg();
    const int64_t nonmeta = int64_t(fs->dsize()) - fs->dmeta() - cmeta;
    sbp->f_bsize = sbp->f_iosize = fs->bsize();
    sbp->f_frsize = fs->fsize();
    sbp->f_blocks = nonmeta - int64_t(vnode_to_ulfs(fs->lfs_ifilevp)->i_ext->lfs_effnblks);
    sbp->f_bfree = fs->bfree() > cmeta ? fs->bfree() - cmeta : 0;
    sbp->f_bresvd = uint64_t(nonmeta) * fs->minfree() / 100;
    sbp->f_bavail = sbp->f_bfree > sbp->f_bresvd ? sbp->f_bfree - sbp->f_bresvd : 0;
    sbp->f_files = uint64_t(fs->bfree() / fs->bytes_to_frags(fs->ibsize())) * fs->inopb();
    sbp->f_ffree = sbp->f_favail = sbp->f_files - fs->nfiles();
    sbp->f_fresvd = 0;
    copy_statvfs_info(sbp, mp);
    return 0;
}

// Every sync is a checkpoint. A write that failed since the last complete checkpoint fails it.
int lfs_sync(mount* mp, int waitfor, kauth_cred*)
{
    lfs* fs = mount_to_lfs(mp);
    if (fs->lfs_readonly)
        return 0;
    {
        mutex_guard held(lfs_lock);
        if (fs->lfs_wrapstopped && fs->nextseg() < fs->curseg())
            return 0;
    }
    lfs_writer_enter(fs, "lfs_dirops");
    int error = lfs_segwrite(mp, SW_CHECKPOINT | (waitfor ? SW_SYNC : 0));
    lfs_writer_leave(fs);
    mutex_guard held(lfs_lock);
    if (!error && fs->lost_write)
        error = EIO;
    return error;
}

static void write_both_superblocks(lfs* fs)
{
    lfs_writesuper(fs, fs->sboffs(0));
    lfs_writesuper(fs, fs->sboffs(1));
    mutex_guard held(lfs_lock);
    while (fs->iocount != 0)
        mtsleep(&fs->iocount, 0, "lfs_umount", 0, &lfs_lock);
}

// What the log could not take is dropped: the delayed writes leave the locked-buffer accounting, and the
// mount writes nothing more.
static void give_up_writing(mount* mp, lfs* fs)
{
    fs->lfs_readonly = true;
    auto discharge = [](vnode* vp) {
        mutex_guard held(bufcache_lock);
        for (buf* bp : vp->dirty_bufs)
            lfs_unlock_buffer(bp);
    };
    discharge(fs->lfs_ifilevp);
    vnode_iterator vnodes(mp);
    while (vnode* vp = vnodes.next()) {
        discharge(vp);
        vrele(vp);
    }
}

// A write that keeps failing fails the flush, and the mount stays; forced, the flush goes on and leaves the
// volume marked unclean at its last complete checkpoint.
int lfs_flushfiles(mount* mp, int flags)
{
    lfs* fs = mount_to_lfs(mp);
    const bool force = flags & VFLUSH_FORCE;
    if (!fs->lfs_readonly) {
        (void)lfs_segwrite(mp, SW_CHECKPOINT | SW_SYNC);
        (void)lfs_segwrite(mp, SW_CHECKPOINT | SW_SYNC);
        if (force && fs->lost_write)
            give_up_writing(mp, fs);
    }
    lfs_wakeup_cleaner(fs);
    TRY(vflush(mp, fs->lfs_ifilevp, flags));
    if (const int error = VFS_SYNC(mp, MNT_WAIT, curlwp->cred); error && !force)
        return error;
    if (!fs->lfs_readonly && fs->lost_write && !force)
        return EIO;
    if (!fs->lfs_readonly && !fs->lost_write) {
        {
            mutex_guard held(bufcache_lock);
            if (!fs->lfs_ifilevp->dirty_bufs.empty())
                panic("lfs_unmount: still dirty blocks on ifile vnode");
        }
        fs->set_pflags(uint16_t(fs->pflags() | PF_CLEAN));
        write_both_superblocks(fs);
        int everything = 1;
        (void)VOP_IOCTL(fs->lfs_devvnode, DIOCSYNCCACHE, &everything, FWRITE, FSCRED);
    }
    mutex_guard held(lfs_lock);
    while (fs->iocount != 0)
        mtsleep(&fs->iocount, 0, "lfs_umount", 0, &lfs_lock);
    return 0;
}

static int find_device(mount* mp, user_ptr<const char> path, vnode_ref& devvp)
{
    if (path)
        TRY(vfs_lookup_block_device(path, devvp.out()));
    if (!(mp->flag & MNT_UPDATE))
        return path ? 0 : EINVAL;
    const lfs* fs = mount_to_lfs(mp);
    if (path && vnode_rdev(devvp) != fs->lfs_devno)
        return EINVAL;
    vref(fs->lfs_devvnode);
    devvp.reset(fs->lfs_devvnode);
    return 0;
}

static int authorize_device(mount* mp, vnode* devvp, bool writing)
{
    vnode_lock_guard locked(devvp, VL_EXCLUSIVE);
    return kauth_authorize_system(curlwp->cred, KAUTH_SYSTEM_MOUNT, KAUTH_SYSTEM_MOUNT_DEVICE, mp, devvp,
                                  writing ? AM_READ | AM_WRITE : AM_READ);
}

// Between read-only and read-write. Becoming writable clears PF_CLEAN on the disk and redoes the repairs a
// writable mount makes.
static int change_mode(mount* mp)
{
    lfs* fs = mount_to_lfs(mp);
    if (!fs->lfs_readonly && (mp->iflag & IMNT_WANTRDONLY)) {
        TRY(lfs_flushfiles(mp, VFLUSH_WRITERS_ONLY | (mp->flag & MNT_FORCE ? VFLUSH_FORCE : 0)));
        fs->lfs_readonly = true;
        return 0;
    }
    if (!fs->lfs_readonly || !(mp->iflag & IMNT_WANTRDWR))
        return 0;
    if (!memory_allows_writing(fs))
        return EFBIG;
    TRY(check_summary_size(fs));
    TRY(check_write_position(fs));
    if (!fs->lfs_resvmem)
        lfs_setup_resblks(fs);
    fs->lfs_readonly = false;
    fs->set_pflags(uint16_t(fs->pflags() & ~PF_CLEAN));
    TRY(begin_writing(fs));
    (void)lfs_update_cleanerinfo(fs, true, 0, 0);
    TRY(mark_current_segment(fs));
    prepare_inodes(mp, fs);
    lfs_start_writer();
    return 0;
}

int lfs_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length)
{
    auto* args = static_cast<lfs_args*>(data);
    if (!args || *data_length < sizeof *args)
        return EINVAL;
    if (mp->flag & MNT_GETARGS) {
        if (!mp->data)
            return EIO;
        args->fspec = nullptr;
        *data_length = sizeof *args;
        return 0;
    }
    const bool update = mp->flag & MNT_UPDATE;
    if (update && !mp->data)
        return EIO;
    const bool writing = update ? mp->iflag & IMNT_WANTRDWR : !(mp->flag & MNT_RDONLY);

    vnode_ref devvp;
    TRY(find_device(mp, user_ptr(args->fspec), devvp));
    TRY(authorize_device(mp, devvp, writing));
    auto record_names = [&] {
        return set_statvfs_info(path.for_user(), UIO_USERSPACE, args->fspec, UIO_USERSPACE, mp->op->name, mp,
                                curlwp);
    };
    if (!update) {
        // Before the volume is set up: the mount code discards a mount that fails without unmounting it.
        TRY(record_names());
        const int mode = writing ? FREAD | FWRITE : FREAD;
        {
            vnode_lock_guard locked(devvp, VL_EXCLUSIVE);
            TRY(VOP_OPEN(devvp, mode, FSCRED));
        }
        if (const int error = lfs_mountfs(devvp, mp, curlwp)) {
            vnode_lock_guard locked(devvp, VL_EXCLUSIVE);
            VOP_CLOSE(devvp, mode, NOCRED);
            return error;
        }
        devvp.release(); // the mount keeps it
    } else {
        TRY(change_mode(mp));
        if (!args->fspec)
            return 0;
        TRY(record_names());
    }
    lfs* fs = mount_to_lfs(mp);
    strncpy(fs->fsmnt(), mp->stat.f_mntonname, sizeof fs->lfs_dlfs_u.u_32.dlfs_fsmnt);
    return 0;
}

int lfs_unmount(mount* mp, int flags)
{
    lfs* fs = mount_to_lfs(mp);
    const int force = flags & MNT_FORCE ? VFLUSH_FORCE : 0;
    const int mode = fs->lfs_readonly ? FREAD : FREAD | FWRITE;
    fs->unmounting = 1;
    {
        // File-control callers inside the mount, the wrap's stoppers among them, leave first; new ones are
        // refused.
        lfs_wakeup_cleaner(fs);
        mutex_guard held(lfs_lock);
        cv_broadcast(&fs->lfs_stopwrapcv);
        wakeup(&fs->lfs_wrapstopped);
        while (fs->lfs_nsleepers > 0)
            (void)cv_timedwait(&fs->lfs_sleepcv, &lfs_lock, hz / 10 + 1);
    }
    if (const int error = lfs_flushfiles(mp, force)) {
        fs->unmounting = 0;
        return error;
    }
    if (fs->lfs_dirtypages > 0)
        printf("lfs_unmount: still claim %d pages (%d in subsystem)\n", fs->lfs_dirtypages, lfs_subsys_pages);
    vnode* devvp = fs->lfs_devvnode;
    lfs_wrap_stop_unmount(fs);
    unmount_records(mp);
    vn_lock(devvp, VL_EXCLUSIVE | VL_RETRY);
    const int error = VOP_CLOSE(devvp, mode, NOCRED);
    vput(devvp);
    return error;
}

int lfs_mountroot()
{
    if (device_class(root_device) != devclass::disk || rootdev == DEV_NONE)
        return ENODEV;
    mount* mp;
    TRY(vfs_rootmountalloc(MOUNT_LFS, "root_device", &mp));
    if (const int error = lfs_mountfs(rootvp, mp, curlwp)) {
        vfs_unbusy(mp);
        vfs_rele(mp);
        return error;
    }
    mountlist_append(mp);
    lfs* fs = mount_to_lfs(mp);
    strncpy(fs->fsmnt(), mp->stat.f_mntonname, sizeof fs->lfs_dlfs_u.u_32.dlfs_fsmnt);
    lfs_statvfs(mp, &mp->stat);
    vfs_unbusy(mp);
    setrootfstime(time_t(fs->tstamp()));
    return 0;
}

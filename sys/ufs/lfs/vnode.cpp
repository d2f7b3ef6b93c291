// Inodes on their way from the log to the vnode cache, and file handles.
//
// An inode is found through its inode-map entry, except the index file's own, whose inode block the
// superblock names. Version 2 keeps every other inode's access time in the map.
#include "arch/mips/copy.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/vfs/namecache.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"
#include "ufs/ufs/buffer.h"
#include "uvm/pager.h"

// Builds in-core inodes from the log or from scratch, and turns them into file handles and back.
// lfs_loadvnode finds an inode's address, reads the dinode and fills the vnode; lfs_newvnode
// allocates a number and makes up the dinode instead. Both attach memory with lfs_init_vnode, then
// call lfs_vinit, which needs the dinode complete because it copies the working fields from it.
// lfs_deinit_vnode returns the memory to the three pools.
static object_cache<ulfs_inode> lfs_inode_pool{};
static object_cache<lfs64_dinode> lfs_dinode_pool{}; // room for either form
static object_cache<lfs_inoext> lfs_inoext_pool{};

// A dinode that is not where its map entry says is looked for again; a write in flight may still move it.
inline constexpr int IFIND_RETRIES = 16;

void lfs_inode_init()
{
    lfs_inode_pool.init("lfsinopl");
    lfs_dinode_pool.init("lfsdinopl");
    lfs_inoext_pool.init("lfsinoextpl");
}

void lfs_inode_done()
{
    pool_cache_bootstrap_destroy(&lfs_inoext_pool);
    pool_cache_bootstrap_destroy(&lfs_dinode_pool);
    pool_cache_bootstrap_destroy(&lfs_inode_pool);
}

// Returns a referenced vnode, locked unless lock_type is VL_NONE. If locking fails, the local
// reference is dropped and *vpp stays null.
int lfs_vget(mount* mp, ino_t ino, int lock_type, vnode** vpp)
{
    *vpp = nullptr;
    vnode_ref vp;
    TRY(vcache_get(mp, &ino, sizeof ino, vp.out()));
    if (lock_type != VL_NONE)
        TRY(vn_lock(vp, lock_type));
    *vpp = vp.release();
    return 0;
}

static void lfs_init_vnode(ulfsmount* ump, ino_t ino, vnode* vp)
{
    lfs* fs = ump->um_lfs;
    ulfs_inode* ip = lfs_inode_pool.create();
    ip->i_din = lfs_dinode_pool.create();
    ip->i_ext = lfs_inoext_pool.create();
    ip->i_vnode = vp;
    ip->i_ump = ump;
    ip->i_dev = fs->lfs_devno;
    ip->i_number = ino;
    ip->i_lfs = fs;
    ip->with_dinode([ino](auto& di) { di.di_inumber = ino; });
    vp->tag = VT_LFS;
    vp->op = lfs_vnodeop_p;
    vp->data = ip;
}

// A marker is given no dinode and no vnode, so it must go back through lfs_chain_marker_destroy
// and not lfs_deinit_vnode. IN_CHAINMARK is what tells it from a real inode.
ulfs_inode* lfs_chain_marker_create()
{
    ulfs_inode* marker = lfs_inode_pool.create();
    marker->i_ext = lfs_inoext_pool.create();
    marker->i_state = IN_CHAINMARK;
    return marker;
}

void lfs_chain_marker_destroy(ulfs_inode* marker)
{
    lfs_inoext_pool.put(marker->i_ext);
    lfs_inode_pool.put(marker);
}

void lfs_deinit_vnode(vnode* vp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    {
        // The pointer is cleared under the interlock before the memory is returned, so whoever
        // looks at it with the interlock held does not find a freed inode.
        mutex_guard held(vp->interlock);
        vp->data = nullptr;
    }
    lfs_inoext_pool.put(ip->i_ext);
    lfs_dinode_pool.put(static_cast<lfs64_dinode*>(ip->i_din));
    lfs_inode_pool.put(ip);
}

// Reads the inode block and copies the inode out of it.
static int read_dinode(ulfs_inode* ip, int64_t daddr)
{
    lfs* fs = ip->i_lfs;
    const unsigned length = fs->v1() ? fs->bsize() : fs->ibsize();
    // Attempts run from 0 to IFIND_RETRIES, which makes at most 17 reads with a one-tick pause
    // between them.
    for (int attempt = 0;; attempt++) {
        held_buf block;
        TRY(bread(fs->lfs_devvnode, fs->fsb_to_db(daddr), length, 0, block.out()));
        if (const void* found = lfs_ifind(fs, ip->i_number, block.at<char>(), length)) {
            memcpy(ip->i_din, found, fs->dinode_size());
            return 0;
        }
        const int64_t offset = fs->offset(), address = block->b_blkno >> fs->lfs_ulfs_bptrtodb;
        printf("searched %u entries for %llu\n", unsigned(length / fs->dinode_size()),
               uint64_t(ip->i_number));
        printf("offset is 0x%llx (seg %llu)\n", offset, lfs_segment_of(fs, offset));
        printf("block is 0x%llx (seg %llu)\n", address, lfs_segment_of(fs, address));
        if (!(block->b_flags & B_LOCKED)) // a locked block is the writer's, still to be written
            block.invalidate();
        // With no writes in flight nothing is going to change the block, so further attempts would
        // be pointless.
        if (attempt == IFIND_RETRIES || fs->iocount == 0) {
            printf("lfs_loadvnode: dinode not found\n");
            return EIO;
        }
        kpause("lfs ifind", false, 1, nullptr);
    }
}

// What the rest of the code takes for granted about an inode from the disk.
static bool is_plausible(const ulfs_inode* ip)
{
    const lfs* fs = ip->i_lfs;
    if (iftovt(ip->i_mode) == VBAD || ip->i_size > fs->lfs_ulfs_maxfilesize)
        return false;
    // Leaves a block's worth of room below INT32_MAX, so that a directory size rounded up to a
    // block still fits a signed 32-bit offset.
    if (S_ISDIR(ip->i_mode) && ip->i_size > uint64_t(INT32_MAX) - LFS_MAXBLOCKSIZE)
        return false;
    // A short link's text sits in the block pointers; a larger size would make readers run past
    // them.
    const uint64_t room = (LFS_NDADDR + LFS_NIADDR) * (fs->lfs_is64 ? sizeof(int64_t) : sizeof(int32_t));
    return !ip->is_short_link() || ip->i_size <= room;
}

static void ulfs_vinit(mount*, vnodeop_p special_ops, vnodeop_p fifo_ops, vnode* vp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    // The type must be set before the device test that follows, which looks at the vnode.
    vp->type = iftovt(ip->i_mode);
    if (vnode_is_device(vp)) {
        vp->op = special_ops;
        // A device inode keeps its device number in the first block pointer, where lfs_newvnode
        // puts it.
        spec_node_init(vp, dev_t(ip->db(0)));
    } else if (vp->type == VFIFO) {
        vp->op = fifo_ops;
    }
    if (ip->i_number == LFS_ROOT_INUM)
        vp->vflag |= VF_ROOT;
    // The uptime in fixed point: higher than any revision an earlier life of this inode reached.
    constexpr uint32_t MICROSECOND = 4294;
    timeval now;
    getmicrouptime(&now);
    // The factor is 2^32 / 1000000 rounded down, so the fraction stays in the low word: 999999 *
    // 4294 = 4293995706, just under 2^32.
    ip->i_modrev = uint64_t(now.tv_sec) << 32 | uint32_t(now.tv_usec) * MICROSECOND;
}

// Besides copying fields, this takes a reference on the device vnode and sets up the genfs node.
// lfs_deinit_vnode releases neither, so a caller that fails afterwards must do so itself.
static void lfs_vinit(mount* mp, vnode* vp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    lfs_inoext* ext = ip->i_ext;
    ip->with_dinode([ip, ext](const auto& di) {
        ip->i_mode = di.di_mode;
        ip->i_nlink = di.di_nlink;
        ip->i_size = di.di_size;
        ip->i_flags = di.di_flags;
        ip->i_gen = di.di_gen;
        ip->i_uid = di.di_uid;
        ip->i_gid = di.di_gid;
        ext->lfs_osize = di.di_size;
        ext->lfs_effnblks = di.di_blocks;
        ext->lfs_odnlink = di.di_nlink;
    });

    // Needs i_mode from the copy above, and sets the vnode type that the link test below reads.
    ulfs_vinit(mp, lfs_specop_p, lfs_fifoop_p, vp);

    memset(ext->lfs_fragsize, 0, sizeof ext->lfs_fragsize);
    // In a short link the pointer slots hold text, not addresses, so no fragment sizes are derived
    // from them.
    if (!(vp->type == VLNK && int64_t(ip->i_size) < fs->lfs_ulfs_maxsymlinklen))
        for (unsigned i = 0; i < LFS_NDADDR; i++)
            if (ip->db(i) != 0)
                ext->lfs_fragsize[i] = uint32_t(ip->lbn_size(i));

    vref(fs->lfs_devvnode);
    ip->i_devvp = fs->lfs_devvnode;
    genfs_node_init(vp, &lfs_genfsops);
    uvm_vnp_setsize(vp, ip->i_size);
    // The highest block in use, or -1 for an empty file. With 8192-byte blocks, size 8193 gives
    // 16384 / 8192 - 1 = 1.
    ext->lfs_hiblk = fs->lbn_of(ip->i_size + fs->bsize() - 1) - 1;
}

int lfs_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length, const void** new_key)
{
    ulfsmount* ump = mount_to_ulfs(mp);
    lfs* fs = ump->um_lfs;
    ino_t ino;
    KASSERT(key_length == sizeof ino);
    memcpy(&ino, key, sizeof ino);

    {
        mutex_guard held(lfs_lock);
        // Loads wait until the volume is ready, except those of the roll-forward process itself,
        // which would otherwise wait for its own work.
        while ((fs->lfs_runflags & LFS_NOTYET) && curproc()->pid != fs->lfs_rollfwdpid)
            cv_wait(&lfs_notyet_cv, &lfs_lock);
    }
    int64_t daddr;
    lfs_map_entry entry{};
    // The map lives in the index file, so that file's own inode cannot be looked up through it.
    if (ino == LFS_IFILE_INUM) {
        daddr = fs->idaddr();
    } else {
        if (ino == 0 || !fs->lfs_ifilevp)
            return ENOENT;
        TRY(lfs_read_map_entry(fs, ino, &entry));
        daddr = entry.daddr;
    }
    // Address 0 means that no inode is on disk. The file-handle path turns this ENOENT into
    // ESTALE.
    if (daddr == 0)
        return ENOENT;
    const int64_t end = fs->s0addr() + int64_t(fs->nseg()) * fs->fsbpseg();
    // The address comes from the disk, so it is checked before anything is allocated or read.
    if (daddr < fs->s0addr() || daddr >= end) {
        printf("lfs_loadvnode: ino %llu: inode block %lld lies outside the segments\n", uint64_t(ino),
               (long long)daddr);
        return EIO;
    }

    lfs_init_vnode(ump, ino, vp);
    // Covers each early return from here until it is dismissed near the end.
    scope_exit undo([vp] { lfs_deinit_vnode(vp); });
    ulfs_inode* ip = vnode_to_ulfs(vp);
    // The cleaner moving an inode has its copy at hand; only a copy of the current one will do.
    const blkinfo* hint = fs->lfs_cleanerhint;
    bool copied = false;
    // The hint is used only by the cleaner's own thread, for an inode rather than a file block
    // (bk_lbn of -1), and at the address just looked up. The copied inode number must match too;
    // otherwise read_dinode overwrites the copy.
    if (hint && curlwp == fs->lfs_cleanerlwp && hint->bk_lbn == -1 && hint->bk_daddr == daddr) {
        TRY(copyin(user_ptr<const void>(hint->bk_data), ip->i_din, fs->dinode_size()));
        ip->with_dinode([&](auto& di) { copied = di.di_inumber == ino; });
    }
    if (!copied)
        TRY(read_dinode(ip, daddr));
    // The index file has no map entry read, so its access time becomes 0 from the zeroed `entry`.
    if (!fs->v1())
        ip->with_dinode([&entry](auto& di) {
            di.di_atime = entry.atime_sec;
            di.di_atimensec = entry.atime_nsec;
        });
    lfs_vinit(mp, vp);
    if (!is_plausible(ip)) {
        printf("%s: bad inode %llu\n", mp->stat.f_mntonname, uint64_t(ino));
        // Gives back what lfs_vinit took; `undo` then frees the inode memory.
        genfs_node_destroy(vp);
        vrele(ip->i_devvp);
        return EIO;
    }
    undo.dismiss();
    *new_key = &ip->i_number;
    return 0;
}

int lfs_newvnode(mount* mp, vnode* dvp, vnode* vp, vattr* vap, kauth_cred* cred, void*, size_t* key_length,
                 const void** new_key)
{
    ulfsmount* ump = mount_to_ulfs(mp);
    lfs* fs = ump->um_lfs;
    const mode_t mode = vttoif(vap->type) | (vap->mode & ALLPERMS);
    ino_t ino;
    uint32_t version;
    *key_length = sizeof ino;
    // With a parent directory a fresh number is allocated. Without one, the caller dictates number
    // and generation through `vap`, and exactly that inode is claimed.
    if (dvp) {
        TRY(lfs_valloc(dvp, cred, &ino, &version));
    } else {
        ino = vap->fileid;
        version = vap->gen;
        TRY(lfs_valloc_fixed(fs, ino, version));
    }
    lfs_init_vnode(ump, ino, vp);
    ulfs_inode* ip = vnode_to_ulfs(vp);
    // Clears whatever the pool object held, including the number lfs_init_vnode stored, which is
    // why it is set again below. Size and link count start at 0.
    memset(ip->i_din, 0, fs->dinode_size());
    const bool by_kernel = !dvp || cred == NOCRED || cred == FSCRED;
    ip->with_dinode([&](auto& di) {
        di.di_inumber = decltype(di.di_inumber)(ino);
        di.di_gen = int32_t(version);
        di.di_mode = uint16_t(mode);
        di.di_uid = by_kernel ? 0 : kauth_cred_geteuid(cred);
        // The group comes from the parent directory, not from the credentials.
        di.di_gid = by_kernel ? 0 : vnode_to_ulfs(dvp)->i_gid;
        if (vap->rdev != dev_t(VNOVAL))
            di.di_db[0] = decltype(di.di_db[0])(vap->rdev);
    });
    if (fs->lfs_is64) {
        timespec now;
        vfs_timestamp(&now);
        ip->i_din64->di_birthtime = now.tv_sec;
        ip->i_din64->di_birthnsec = int32_t(now.tv_nsec);
    }
    lfs_vinit(mp, vp);
    ip->i_ext->lfs_hiblk = -1;
    ip->i_ext->lfs_iflags = 0;
    {
        mutex_guard held(lfs_lock);
        // Nothing of this inode is in the log yet; the marks record that it is modified. They are
        // set with lfs_lock held.
        lfs_mark(ip, IN_CHANGE | IN_MODIFIED);
    }
    *new_key = &ip->i_number;
    return 0;
}

int lfs_vptofh(vnode* vp, fid* fhp, size_t* fh_size)
{
    const ulfs_inode* ip = vnode_to_ulfs(vp);
    // The needed size is stored even on failure, so a caller given E2BIG knows how large a buffer
    // to bring.
    if (std::exchange(*fh_size, sizeof(lfs_fid)) < sizeof(lfs_fid))
        return E2BIG;
    const lfs_fid handle = {sizeof(lfs_fid), 0, uint32_t(ip->i_number), ip->i_gen, ip->i_lfs->ident()};
    memcpy(fhp, &handle, sizeof handle);
    return 0;
}

// The vnode of a handle's inode, if it is still the same file.
static int ulfs_fhtovp(mount* mp, ino_t ino, int32_t generation, int lock_type, vnode** vpp)
{
    if (const int error = lfs_vget(mp, ino, lock_type, vpp))
        return error == ENOENT ? ESTALE : error;
    const ulfs_inode* ip = vnode_to_ulfs(*vpp);
    // A mode of 0 is an inode not in use, and another generation means that the number now belongs
    // to a different file.
    if (ip->i_mode != 0 && ip->i_gen == generation)
        return 0;
    (lock_type != VL_NONE ? vput : vrele)(std::exchange(*vpp, nullptr));
    return ESTALE;
}

int lfs_fhtovp(mount* mp, fid* fhp, int lock_type, vnode** vpp)
{
    lfs* fs = mount_to_lfs(mp);
    lfs_fid handle;
    memcpy(&handle, fhp, sizeof handle);
    if (handle.lf_len != sizeof handle)
        return EINVAL;
    // The identity ties the handle to this volume, and the range test keeps a number beyond the
    // inode map from being looked up.
    if (handle.lf_ino == 0 || handle.lf_ident != fs->ident() || handle.lf_ino >= fs->inode_count())
        return ESTALE;
    return ulfs_fhtovp(mp, handle.lf_ino, handle.lf_gen, lock_type, vpp);
}

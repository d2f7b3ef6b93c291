// Mounting an ISO 9660 volume: the descriptor set of the session the device reports, the choice between
// Rock Ridge, Joliet and the plain tree, node loading and the file-system operations.
#include "abi/cdio.h"
#include "abi/disk.h"
#include "abi/disklabel.h"
#include "arch/mips/intr.h"
#include "fs/cd9660/iso.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/device/disk.h"
#include "kern/device/root.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/vfs/extattr.h"
#include "kern/vfs/vfs_module.h"
#include "lib/default_ops.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/specfs/specfs.h"
#include "ufs/ufs/buffer.h"
#include "uvm/pager.h"

// Mounts a disc and turns node numbers into vnodes. cd9660_mount and cd9660_mountroot both hand an
// open device to iso_mountfs, which reads the descriptors, fills a cd9660_mnt, picks the naming
// scheme and hangs the record on mp->data. A node number is the byte address of a directory
// record, so root, vget and file handles all end in cd9660_loadvnode, which reads the record there
// and builds the node from this pool. The pool must therefore exist before the first node is
// loaded, and the nodes must be gone before cd9660_unmount frees the mount's record.
static pool cd9660_node_pool{};

// A file handle: the node's number.
struct cd9660_fid {
    // Holds sizeof(cd9660_fid), which cd9660_fhtovp checks before it uses the number.
    uint16_t length;
    // The reserved fields put the number at offset 8 and are written as zero, so equal nodes give
    // equal handles byte for byte.
    uint16_t reserved;
    uint32_t reserved2;
    uint64_t number;
};
static_assert(sizeof(cd9660_fid) == 16);

// No smaller than a device block, or the shifts by im_bshift - DEV_BSHIFT would go negative.
static constexpr int MIN_LOGICAL_BLOCK = 512;
// Turns sector numbers into the device block numbers bread takes: 2048 / 512 = 4.
static constexpr unsigned DEVICE_BLOCKS_PER_SECTOR = ISO_SECTOR / DEV_BSIZE;

const genfsops cd9660_genfsops = {.size = genfs_size};

// Attributes and times of the plain tree, or of an extended attribute record.

static const iso_extended_attributes* usable(const iso_extended_attributes* ap)
{
    return ap && ap->version == 1 ? ap : nullptr;
}

// Reads the extended attribute record in front of a file's data, when the mount wants it.
static const iso_extended_attributes* read_extended(const iso_directory_record* ep, cd9660_node* ip,
                                                    held_buf& bp)
{
    // A null answer is no error: callers then use default attributes and the directory record's
    // date. The pointer returned lies inside the buffer, so bp must stay held as long as it is
    // used.
    if (!(ip->i_mnt->im_flags & CD9660MNT_EXTATTR) || ep->ext_attr_length == 0)
        return nullptr;
    char* data;
    // File offsets count from iso_start, which is past the record, so the record is at a negative
    // offset: one block of 2048 bytes gives -2048.
    if (cd9660_blkatoff(ip->i_vnode, -(off_t{ep->ext_attr_length} << ip->i_mnt->im_bshift), &data,
                        bp.out()) != 0)
        return nullptr;
    return reinterpret_cast<const iso_extended_attributes*>(data);
}

void cd9660_defattr(const iso_directory_record* ep, cd9660_node* ip, const iso_extended_attributes* ap)
{
    held_buf bp;
    // The caller may pass a record it has already read; bp then stays empty.
    if (!ap)
        ap = read_extended(ep, ip, bp);
    ip->inode.mode = ep->flags & ISO_FLAG_DIRECTORY ? S_IFDIR : S_IFREG;
    ip->inode.links = 1;
    // A record of another version counts as none, whoever read it.
    if ((ap = usable(ap))) {
        // A set bit takes the right away: the owner's in the second byte, the group's and others' in the
        // first.
        static constexpr uint8_t NO_GROUP_READ = 0x01, NO_GROUP_EXECUTE = 0x04, NO_READ = 0x10,
                                 NO_EXECUTE = 0x40;
        // With second 0x10 and first 0, only the owner's read right goes, which gives 0155. Write
        // rights are never granted.
        const uint8_t first = ap->permissions[0], second = ap->permissions[1];
        mode_t mode = 0;
        mode |= second & NO_READ ? 0 : S_IRUSR;
        mode |= second & NO_EXECUTE ? 0 : S_IXUSR;
        mode |= first & NO_GROUP_READ ? 0 : S_IRGRP;
        mode |= first & NO_GROUP_EXECUTE ? 0 : S_IXGRP;
        mode |= first & NO_READ ? 0 : S_IROTH;
        mode |= first & NO_EXECUTE ? 0 : S_IXOTH;
        ip->inode.mode |= mode;
        ip->inode.uid = load<le16>(&ap->owner.little);
        ip->inode.gid = load<le16>(&ap->group.little);
    } else {
        ip->inode.mode |= S_IRUSR | S_IXUSR | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
        ip->inode.uid = ip->inode.gid = 0;
    }
}

void cd9660_deftstamp(const iso_directory_record* ep, cd9660_node* ip, const iso_extended_attributes* ap)
{
    held_buf bp;
    if (!ap)
        ap = read_extended(ep, ip, bp);
    if ((ap = usable(ap))) {
        // Each time falls back on one set just before it, so the order matters: access on
        // creation, change on access, modification on change. The conversion fails for years
        // before 1970.
        if (!cd9660_tstamp_conv17(ap->effective, &ip->inode.atime))
            cd9660_tstamp_conv17(ap->creation, &ip->inode.atime);
        if (!cd9660_tstamp_conv17(ap->creation, &ip->inode.ctime))
            ip->inode.ctime = ip->inode.atime;
        if (!cd9660_tstamp_conv17(ap->modification, &ip->inode.mtime))
            ip->inode.mtime = ip->inode.ctime;
    } else {
        // The result can be ignored, since a failed conversion leaves zero and all three times
        // then become zero.
        cd9660_tstamp_conv7(ep->date, &ip->inode.ctime);
        ip->inode.atime = ip->inode.mtime = ip->inode.ctime;
    }
}

// Nodes.

static int cd9660_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length, const void** new_key)
{
    cd9660_mnt* imp = vfs_to_iso(mp);
    ino_t number;
    // cd9660_vget passes the number's bytes as the key, so the size must be the same here.
    KASSERT(key_length == sizeof number);
    memcpy(&number, key, sizeof number);

    // The number is split into a block and an offset in it: 43076 with 2048-byte blocks is block
    // 21, offset 68.
    const uint64_t block = number >> imp->im_bshift;
    const uint64_t offset = number & imp->im_bmask;
    // The number may come from a file handle, so it can point anywhere and is checked before the
    // disc is read.
    if (block >= imp->volume_space_size) {
        printf("fhtovp: lbn exceed volume space %d\n", int(block));
        return ESTALE;
    }
    // The fixed part has to fit in the block before ep->length below may be read.
    if (offset + ISO_DIRECTORY_RECORD_MIN > uint64_t(imp->logical_block_size)) {
        printf("fhtovp: crosses block boundary %d\n", int(offset + ISO_DIRECTORY_RECORD_MIN));
        return ESTALE;
    }
    held_buf bp;
    if (const int error = bread(imp->im_devvp, daddr_t(block) << (imp->im_bshift - DEV_BSHIFT),
                                imp->logical_block_size, 0, bp.out())) {
        printf("fhtovp: bread error %d\n", error);
        return error;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(buf_bytes(bp));
    const auto* ep = reinterpret_cast<const iso_directory_record*>(data + offset);
    // The whole record, with its name, must lie in the one block that was read.
    if (offset + ep->length > uint64_t(imp->logical_block_size) || ep->length < ISO_DIRECTORY_RECORD_MIN ||
        ep->length < ISO_DIRECTORY_RECORD_MIN + ep->name_len) {
        printf("fhtovp: directory crosses block boundary %d[off=%d/len=%d]\n", int(offset + ep->length),
               int(offset), int(ep->length));
        return ESTALE;
    }

    // All checks that can fail come before this, so there is no path on which the node would have
    // to be given back.
    auto* ip = pool_get<cd9660_node>(&cd9660_node_pool, PR_WAITOK | PR_ZEROFILL);
    ip->i_vnode = vp;
    ip->i_dev = imp->im_dev;
    // Also serves as the vnode cache's key: *new_key points here, because the caller's key need
    // not outlive the call. It must not change while the vnode exists.
    ip->i_number = number;
    ip->i_mnt = imp;
    ip->i_devvp = imp->im_devvp;
    ip->iso_extent = load<le32>(&ep->extent.little);
    ip->i_size = load<le32>(&ep->size.little);
    // File data begin after the extended attribute record, whose length is in blocks.
    ip->iso_start = ip->iso_extent + ep->ext_attr_length;
    vp->tag = VT_ISOFS;
    vp->op = cd9660_vnodeop_p;
    vp->data = ip;
    genfs_node_init(vp, &cd9660_genfsops);

    // The copy lets the buffer go before other blocks are read, as waiting for a block this thread
    // already holds would never end. ep is dead after the reset.
    const iso_record_copy record(ep);
    bp.reset();
    if (imp->iso_ftype == ISO_FTYPE_RRIP) {
        cd9660_rrip_analyze(record.get(), ip, imp);
    } else {
        held_buf extended;
        const iso_extended_attributes* ap = read_extended(record.get(), ip, extended);
        cd9660_defattr(record.get(), ip, ap);
        cd9660_deftstamp(record.get(), ip, ap);
    }

    // The type comes from the mode, so this has to follow the analysis above.
    vp->type = iftovt(ip->inode.mode);
    switch (vp->type) {
    case VREG:
        uvm_vnp_setsize(vp, ip->i_size);
        break;
    // Devices and fifos come only from Rock Ridge, as cd9660_defattr knows just directories and
    // regular files.
    case VBLK:
    case VCHR:
        vp->op = cd9660_specop_p;
        spec_node_init(vp, ip->inode.rdev);
        uvm_vnp_setsize(vp, 0);
        break;
    case VFIFO:
        vp->op = cd9660_fifoop_p;
        uvm_vnp_setsize(vp, 0);
        break;
    default:
        uvm_vnp_setsize(vp, 0);
        break;
    }
    // The root is known by its extent, which is the Joliet tree's when that one was chosen.
    if (ip->iso_extent == imp->root_extent)
        vp->vflag |= VF_ROOT;
    *new_key = &ip->i_number;
    return 0;
}

void cd9660_free_node(vnode* vp)
{
    // The genfs part is reached through vp->data, so it is torn down before the node goes back to
    // the pool.
    genfs_node_destroy(vp);
    pool_put(&cd9660_node_pool, vp->data);
    vp->data = nullptr;
}

static int cd9660_vget(mount* mp, ino_t number, int lock_type, vnode** vpp)
{
    *vpp = nullptr;
    // Drops the reference if locking fails, so on error the caller gets null and owns nothing.
    vnode_ref vp;
    TRY(vcache_get(mp, &number, sizeof number, vp.out()));
    if (lock_type != VL_NONE)
        TRY(vn_lock(vp, lock_type));
    *vpp = vp.release();
    return 0;
}

static int cd9660_root(mount* mp, int lock_type, vnode** vpp)
{
    const cd9660_mnt* imp = vfs_to_iso(mp);
    // The stored root record yields the number of the root's own "." record.
    return cd9660_vget(mp, isodirino(reinterpret_cast<const iso_directory_record*>(imp->root), imp),
                       lock_type, vpp);
}

// Mounting.

// Where the last session begins, in 2048-byte blocks: from the label, or from the drive.
static uint32_t session_start(vnode* devvp)
{
    auto* label = kmem_new<disklabel>();
    scope_exit free_label([label] { kmem_delete(label); });
    const unsigned partition = disk_part(vnode_rdev(devvp));
    // A failed request or a zero start is no error here; the drive is asked next, and if it has no
    // answer either, the disc is read from its beginning.
    if (VOP_IOCTL(devvp, DIOCGDINFO, label, FREAD, FSCRED) == 0 && partition < label->partition_count &&
        label->partitions[partition].session_start != 0)
        return label->partitions[partition].session_start;
    int32_t address = 0;
    if (VOP_IOCTL(devvp, CDIOC_LAST_SESSION, &address, FREAD, FSCRED) == 0 && address > 0)
        return address;
    return 0;
}

// Fills the volume's geometry and root from one descriptor. It runs for the primary and again for
// a Joliet descriptor, replacing the first values. On -1 nothing has been changed.
static int iso_makemp(cd9660_mnt* imp, const iso_volume_descriptor* vd, int* ext_attr_length)
{
    const int block_size = load<le16>(&vd->logical_block_size.little);
    // The power of two makes the shift and mask below exact: 2048 gives shift 11 and mask 0x7ff.
    // The upper limit keeps a block within one buffer.
    if (block_size < MIN_LOGICAL_BLOCK || !powerof2(block_size) || block_size > MAXBSIZE)
        return -1;
    imp->logical_block_size = block_size;
    imp->im_bshift = __builtin_ctz(block_size);
    imp->im_bmask = block_size - 1;
    imp->volume_space_size = load<le32>(&vd->volume_space_size.little);
    memcpy(imp->root, vd->root_directory_record, sizeof imp->root);
    const auto* root = reinterpret_cast<const iso_directory_record*>(imp->root);
    imp->root_extent = load<le32>(&root->extent.little);
    imp->root_size = load<le32>(&root->size.little);
    if (ext_attr_length)
        *ext_attr_length = root->ext_attr_length;
    // The caller sets the Joliet level after this call, or it would be lost.
    imp->im_joliet_level = 0;
    return 0;
}

// Returns 0 when the descriptor is not Joliet. Only three bytes are compared, as the field on the
// disc has no terminating null.
static int joliet_level_of(const iso_volume_descriptor* vd)
{
    static constexpr struct {
        char sequence[4];
        int level;
    } levels[] = {{"%/@", 1}, {"%/C", 2}, {"%/E", 3}};
    static constexpr uint8_t UNREGISTERED_ESCAPES = 0x1;
    if (vd->flags & UNREGISTERED_ESCAPES)
        return 0;
    for (const auto& level : levels)
        if (memcmp(vd->escape_sequences, level.sequence, 3) == 0)
            return level.level;
    return 0;
}

// The descriptors, held for the mount.
struct descriptor_set {
    // supplementary stays empty when the disc has none. It is kept because the choice for Joliet
    // falls only after the search for Rock Ridge. Both buffers are released when the set goes out
    // of scope.
    held_buf primary, supplementary;
};

static int read_descriptors(vnode* devvp, uint32_t session, descriptor_set& set)
{
    for (uint32_t n = ISO_FIRST_DESCRIPTOR; n <= ISO_LAST_DESCRIPTOR; n++) {
        held_buf bp;
        // The set starts at a fixed sector of the session: with a session at 11702 and first
        // descriptor 16, sector 11718 is read.
        TRY(bread(devvp, daddr_t(n + session) * DEVICE_BLOCKS_PER_SECTOR, ISO_SECTOR, 0, bp.out()));
        const auto* vd = reinterpret_cast<const iso_volume_descriptor*>(buf_bytes(bp));
        if (memcmp(vd->id, ISO_STANDARD_ID, sizeof vd->id) != 0)
            return EINVAL;
        if (vd->type == ISO_VD_END)
            break;
        // The first descriptor of each kind wins. Its buffer moves into the set, while all others
        // are released at the end of their round.
        if (vd->type == ISO_VD_PRIMARY && !set.primary)
            *set.primary.out() = bp.release();
        else if (vd->type == ISO_VD_SUPPLEMENTARY && !set.supplementary)
            *set.supplementary.out() = bp.release();
    }
    return set.primary ? 0 : EINVAL;
}

static void set_identity(mount* mp, cd9660_mnt* imp)
{
    mp->stat.f_fsidx.val[0] = int32_t(imp->im_dev);
    mp->stat.f_fsidx.val[1] = makefstype(MOUNT_CD9660);
    mp->stat.f_fsid = mp->stat.f_fsidx.val[0];
    // The same limit isofntrans keeps to when it writes a name.
    mp->stat.f_namemax = RRIP_NAME_MAX;
    mp->flag |= MNT_LOCAL;
    mp->dev_bshift = DEV_BSHIFT;
    // iso_mountfs sets this again if the Joliet descriptor brings another block size.
    mp->fs_bshift = imp->im_bshift;
    mp->iflag |= IMNT_MPSAFE | IMNT_SHRLOOKUP;
}

// Finds Rock Ridge on the root's "." record; the answer says how many bytes to skip in every record.
static int detect_rock_ridge(vnode* devvp, cd9660_mnt* imp, int root_ext_attr, int32_t* flags)
{
    held_buf bp;
    // The "." record is the first in the root's data, which begin after its extended attribute
    // blocks.
    const daddr_t block = daddr_t(imp->root_extent + root_ext_attr) << (imp->im_bshift - DEV_BSHIFT);
    TRY(bread(devvp, block, imp->logical_block_size, 0, bp.out()));
    const auto* data = reinterpret_cast<const uint8_t*>(buf_bytes(bp));
    const iso_directory_record* ep = iso_record_at(data, imp->logical_block_size, 0);
    // A damaged record does not stop the mount; the disc is just treated as having no Rock Ridge.
    // Only a read error is passed on.
    if (!ep) {
        *flags |= CD9660MNT_NO_RR;
        return 0;
    }
    const iso_record_copy record(ep);
    bp.reset();
    const int skip = cd9660_rrip_offset(record.get(), record.get()->length, imp);
    if (skip < 0) {
        *flags |= CD9660MNT_NO_RR;
    } else {
        // Rock Ridge overrides a request for version numbers. The flag is cleared because
        // iso_mountfs tests it first and would otherwise not choose Rock Ridge.
        imp->rr_skip = skip;
        *flags &= ~CD9660MNT_VERSIONS;
    }
    return 0;
}

static int iso_mountfs(vnode* devvp, mount* mp, int32_t* flags)
{
    if (!(mp->flag & MNT_RDONLY))
        return EROFS;
    {
        // Drops blocks cached from earlier use of the device, so that the descriptors are read
        // from the disc now in it.
        vnode_lock_guard locked(devvp, VL_EXCLUSIVE);
        TRY(vinvalbuf(devvp, V_SAVE, FSCRED, curlwp, false, 0));
    }
    const uint32_t session = session_start(devvp);
    descriptor_set set;
    TRY(read_descriptors(devvp, session, set));

    auto* imp = kmem_new<cd9660_mnt>();
    // Until dismissed below, every return frees the record and clears mp->data, so a failed mount
    // leaves no stale pointer.
    scope_exit free_record([&] {
        kmem_delete(imp);
        mp->data = nullptr;
    });
    int root_ext_attr = 0;
    if (iso_makemp(imp, reinterpret_cast<const iso_volume_descriptor*>(buf_bytes(set.primary)),
                   &root_ext_attr) != 0)
        return EINVAL;
    // Extents count from the start of the disc but the volume size from the session, so the bound
    // in cd9660_loadvnode needs both: 11702 + 5000 = 16702.
    imp->volume_space_size += session;
    imp->im_mountp = mp;
    imp->im_dev = vnode_rdev(devvp);
    imp->im_devvp = devvp;
    mp->data = imp;
    set_identity(mp, imp);

    if (!(*flags & CD9660MNT_NO_RR))
        TRY(detect_rock_ridge(devvp, imp, root_ext_attr, flags));
    // Taken after the search, which may have changed the flags.
    imp->im_flags = *flags & CD9660MNT_STORED_FLAGS;
    // With CD9660MNT_NO_RR clear at this point, Rock Ridge was found, which is why the last branch
    // needs no further test.
    if (*flags & CD9660MNT_VERSIONS) {
        imp->iso_ftype = ISO_FTYPE_9660;
    } else if (*flags & CD9660MNT_NO_RR) {
        imp->iso_ftype = ISO_FTYPE_DEFAULT;
        imp->im_flags |= *flags & CD9660MNT_NO_CASEFOLD;
    } else {
        imp->iso_ftype = ISO_FTYPE_RRIP;
    }

    // Joliet is used only where Rock Ridge is absent or was refused.
    if ((*flags & CD9660MNT_NO_RR) && !(*flags & CD9660MNT_NO_JOLIET) && set.supplementary) {
        const auto* vd = reinterpret_cast<const iso_volume_descriptor*>(buf_bytes(set.supplementary));
        if (const int level = joliet_level_of(vd)) {
            if (iso_makemp(imp, vd, nullptr) != 0)
                return EINVAL;
            // Like the primary's, its volume size counts from the session's start.
            imp->volume_space_size += session;
            // Has to follow iso_makemp, which resets the level to 0.
            imp->im_joliet_level = level;
            mp->fs_bshift = imp->im_bshift;
        }
    }
    // Nothing can fail from here on, and the record now belongs to the mount until cd9660_unmount.
    free_record.dismiss();
    spec_node_setmountedfs(devvp, mp);
    return 0;
}

static int find_device(mount* mp, user_ptr<const char> path, vnode_ref& devvp)
{
    TRY(vfs_lookup_block_device(path, devvp.out()));
    // Held only while permission is checked; the device comes back referenced but unlocked.
    vnode_lock_guard locked(devvp, VL_EXCLUSIVE);
    return kauth_authorize_system(curlwp->cred, KAUTH_SYSTEM_MOUNT, KAUTH_SYSTEM_MOUNT_DEVICE, mp,
                                  devvp.get(), AM_READ);
}

static int cd9660_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length)
{
    auto* args = static_cast<cd9660_args*>(data);
    if (!args || *data_length < sizeof *args)
        return EINVAL;
    // Answers a query about an existing mount and changes nothing, so it comes before the checks
    // on the request. The flags are those in force, which may differ from those asked for.
    if (mp->flag & MNT_GETARGS) {
        const cd9660_mnt* imp = vfs_to_iso(mp);
        if (!imp)
            return EIO;
        args->fspec = nullptr;
        args->flags = imp->im_flags;
        *data_length = sizeof *args;
        return 0;
    }
    if (!(mp->flag & MNT_RDONLY))
        return EROFS;
    if ((mp->flag & MNT_UPDATE) && !args->fspec)
        return EINVAL;

    vnode_ref devvp;
    TRY(find_device(mp, user_ptr(args->fspec), devvp));
    if (mp->flag & MNT_UPDATE) {
        const cd9660_mnt* imp = vfs_to_iso(mp);
        // An update changes nothing; it succeeds if it names the mounted device, even through
        // another vnode with the same device number.
        return devvp.get() == imp->im_devvp || vnode_rdev(devvp) == imp->im_dev ? 0 : EINVAL;
    }
    // Before the disc is set up: the mount code discards a mount that fails without unmounting it.
    TRY(set_statvfs_info(path.for_user(), UIO_USERSPACE, args->fspec, UIO_USERSPACE, mp->op->name, mp,
                         curlwp));
    {
        vnode_lock_guard locked(devvp, VL_EXCLUSIVE);
        TRY(VOP_OPEN(devvp, FREAD, FSCRED));
    }
    // A copy, as iso_mountfs edits the flags while it chooses.
    int32_t flags = args->flags;
    if (const int error = iso_mountfs(devvp, mp, &flags); error != 0) {
        // Undoes the open; the reference is dropped by devvp itself.
        vnode_lock_guard locked(devvp, VL_EXCLUSIVE);
        (void)VOP_CLOSE(devvp, FREAD, NOCRED);
        return error;
    }
    devvp.release(); // the mount keeps it
    return 0;
}

static int cd9660_start(mount*, int) { return 0; }

static int cd9660_unmount(mount* mp, int flags)
{
    // Comes first because it fails while files are in use, unless forced, and the mount must then
    // still be whole.
    TRY(vflush(mp, nullptr, flags & MNT_FORCE ? VFLUSH_FORCE : 0));
    cd9660_mnt* imp = vfs_to_iso(mp);
    vnode* devvp = imp->im_devvp;
    // A revoked device vnode no longer carries the mark to clear.
    if (devvp->type != VBAD)
        spec_node_setmountedfs(devvp, nullptr);
    // The retry takes the lock even on a dead vnode, so the close and vput below can run.
    vn_lock(devvp, VL_EXCLUSIVE | VL_RETRY);
    const int error = VOP_CLOSE(devvp, FREAD, NOCRED);
    // Gives up the lock and the reference cd9660_mount left with the mount.
    vput(devvp);
    kmem_delete(imp);
    mp->data = nullptr;
    mp->flag &= ~MNT_LOCAL;
    // An error from the close is reported, but the mount is gone all the same.
    return error;
}

static int cd9660_statvfs(mount* mp, struct statvfs* sbp)
{
    const cd9660_mnt* imp = vfs_to_iso(mp);
    sbp->f_bsize = sbp->f_frsize = sbp->f_iosize = imp->logical_block_size;
    sbp->f_blocks = imp->volume_space_size;
    // The medium is read-only, so nothing is ever free.
    sbp->f_bfree = sbp->f_bavail = sbp->f_bresvd = 0;
    sbp->f_files = sbp->f_ffree = sbp->f_favail = sbp->f_fresvd = 0;
    copy_statvfs_info(sbp, mp);
    sbp->f_spare[0] = imp->im_flags;
    return 0;
}

static int cd9660_sync(mount*, int, kauth_cred*) { return 0; }

static int cd9660_vptofh(vnode* vp, fid* fidp, size_t* size)
{
    // The needed size is stored in either case, so a caller that passes 0 gets E2BIG and learns
    // that it needs 16 bytes.
    if (std::exchange(*size, sizeof(cd9660_fid)) < sizeof(cd9660_fid))
        return E2BIG;
    const cd9660_fid handle = {sizeof(cd9660_fid), 0, 0, vnode_to_iso(vp)->i_number};
    memcpy(fidp, &handle, sizeof handle);
    return 0;
}

static int cd9660_fhtovp(mount* mp, fid* fidp, int lock_type, vnode** vpp)
{
    *vpp = nullptr;
    cd9660_fid handle;
    memcpy(&handle, fidp, sizeof handle);
    if (handle.length != sizeof handle)
        return EINVAL;
    vnode* vp;
    // The number is not checked here; cd9660_loadvnode answers ESTALE for one outside the volume
    // or not on a record.
    TRY(VFS_VGET(mp, handle.number, lock_type, &vp));
    if (vnode_to_iso(vp)->inode.mode == 0) {
        // The vnode came back locked if a lock was asked for, so the lock goes before the
        // reference.
        if (lock_type != VL_NONE)
            VOP_UNLOCK(vp);
        vrele(vp);
        return ESTALE;
    }
    *vpp = vp;
    return 0;
}

static int cd9660_mountroot()
{
    if (device_class(root_device) != devclass::disk)
        return ENODEV;
    mount* mp;
    if (const int error = vfs_rootmountalloc(MOUNT_CD9660, "root_device", &mp); error != 0) {
        vrele(rootvp);
        return error;
    }
    int32_t flags = 0;
    if (const int error = iso_mountfs(rootvp, mp, &flags); error != 0) {
        vfs_unbusy(mp);
        vfs_rele(mp);
        return error;
    }
    // Listed only once fully set up, so that others do not find a half-built mount.
    mountlist_append(mp);
    cd9660_statvfs(mp, &mp->stat);
    vfs_unbusy(mp);
    return 0;
}

static void cd9660_init()
{
    // IPL_NONE and this allocator mean that nodes must not be taken or returned from an interrupt.
    pool_init(&cd9660_node_pool, sizeof(cd9660_node), 0, 0, 0, "cd9660nopl", &pool_allocator_nointr,
              IPL_NONE);
}

static void cd9660_reinit() {}
// Every node must be back in the pool by now.
static void cd9660_done() { pool_destroy(&cd9660_node_pool); }

// Operations that would write, such as quotas and snapshots, answer that they are not supported,
// and newvnode is null because no file can be created.
constinit vfsops cd9660_vfsops = {
    .name = MOUNT_CD9660,
    .min_mount_data = sizeof(cd9660_args),
    .mount = cd9660_mount,
    .start = cd9660_start,
    .unmount = cd9660_unmount,
    .root = cd9660_root,
    .quotactl = eopnotsupp,
    .statvfs = cd9660_statvfs,
    .sync = cd9660_sync,
    .vget = cd9660_vget,
    .loadvnode = cd9660_loadvnode,
    .newvnode = nullptr,
    .fhtovp = cd9660_fhtovp,
    .vptofh = cd9660_vptofh,
    .init = cd9660_init,
    .reinit = cd9660_reinit,
    .done = cd9660_done,
    .mountroot = cd9660_mountroot,
    .snapshot = eopnotsupp,
    .extattrctl = vfs_stdextattrctl,
    .suspendctl = genfs_suspendctl,
    .renamelock_enter = genfs_renamelock_enter,
    .renamelock_exit = genfs_renamelock_exit,
    .fsync = eopnotsupp,
    .opv_descs = cd9660_vnodeopv_descs,
};

MODULE(MODULE_CLASS_VFS, cd9660, nullptr);

static int cd9660_modcmd(module_cmd command, void* arg)
{
    // Loading and unloading go through the shared handler, which is given this file system's
    // table.
    return vfs_module_command<&cd9660_vfsops>(command, arg);
}

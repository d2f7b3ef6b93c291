// The vnode operations of a mounted ISO 9660 volume: reading files and directories, listings with the
// collapsing of versions, Rock Ridge links, attributes and block mapping. Nothing on the volume changes.
#include "abi/dirent.h"
#include "abi/unistd.h"
#include "fs/cd9660/iso.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"
#include "miscfs/fifofs/fifofs.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/specfs/specfs.h"
#include "ufs/ufs/buffer.h"
#include "uvm/ubc.h"

void cd9660_free_node(vnode* vp);

static constexpr mode_t ANY_EXECUTE = S_IXUSR | S_IXGRP | S_IXOTH;
static constexpr uint32_t ISO_GENERATION = 1;

static int cd9660_access(vop_access_args* ap)
{
    vnode* vp = ap->vp;
    const cd9660_node* ip = vnode_to_iso(vp);
    if ((ap->accmode & AM_WRITE) && (vp->type == VREG || vp->type == VDIR || vp->type == VLNK))
        return EROFS;
    kauth_action action = kauth_accmode_to_action(ap->accmode);
    if (vp->type == VDIR || (ip->inode.mode & ANY_EXECUTE))
        action |= KAUTH_VNODE_FILE_IS_EXECUTABLE;
    const int verdict = genfs_can_access(vp, ap->cred, ip->inode.uid, ip->inode.gid,
                                         ip->inode.mode & ALLPERMS, nullptr, ap->accmode);
    return kauth_authorize_vnode(ap->cred, action, vp, nullptr, verdict);
}

// Reads a Rock Ridge link's target from its directory record; false when there is no complete one.
static bool read_link(cd9660_node* ip, char* target, uint16_t* length)
{
    const cd9660_mnt* imp = ip->i_mnt;
    held_buf bp;
    const daddr_t block = daddr_t(ip->i_number >> imp->im_bshift) << (imp->im_bshift - DEV_BSHIFT);
    if (bread(imp->im_devvp, block, imp->logical_block_size, 0, bp.out()) != 0)
        return false;
    const iso_directory_record* ep = iso_record_at(reinterpret_cast<const uint8_t*>(buf_bytes(bp)),
                                                   imp->logical_block_size, ip->i_number & imp->im_bmask);
    if (!ep)
        return false;
    const iso_record_copy record(ep);
    bp.reset();
    return cd9660_rrip_getsymname(record.get(), target, length, ip->i_mnt);
}

static int cd9660_getattr(vop_getattr_args* ap)
{
    vnode* vp = ap->vp;
    cd9660_node* ip = vnode_to_iso(vp);
    vattr* vap = ap->vap;
    vattr_null(vap);
    vap->fsid = ip->i_dev;
    vap->fileid = ip->i_number;
    vap->mode = ip->inode.mode & ALLPERMS;
    vap->nlink = ip->inode.links;
    vap->uid = ip->inode.uid;
    vap->gid = ip->inode.gid;
    vap->atime = ip->inode.atime;
    vap->mtime = ip->inode.mtime;
    vap->ctime = ip->inode.ctime;
    vap->rdev = ip->inode.rdev;
    vap->size = ip->i_size;
    if (ip->i_size == 0 && vp->type == VLNK && ip->i_mnt->iso_ftype == ISO_FTYPE_RRIP) {
        char* target = static_cast<char*>(kmem_alloc(RRIP_LINK_MAX, KM_SLEEP));
        uint16_t length = 0;
        if (read_link(ip, target, &length))
            vap->size = length;
        kmem_free(target, RRIP_LINK_MAX);
    }
    vap->flags = 0;
    vap->gen = ISO_GENERATION;
    vap->blocksize = ip->i_mnt->logical_block_size;
    vap->bytes = ip->i_size;
    vap->type = vp->type;
    return 0;
}

static int cd9660_setattr(vop_setattr_args* ap)
{
    const vattr* vap = ap->vap;
    if (vap->type != VNON || vap->nlink != VNOVAL || vap->fsid != VNOVAL || vap->fileid != VNOVAL ||
        vap->blocksize != VNOVAL || vap->rdev != VNOVAL || vap->bytes != VNOVAL || vap->gen != VNOVAL ||
        vap->flags != VNOVAL || vap->uid != VNOVAL || vap->gid != VNOVAL || vap->atime.tv_sec != VNOVAL ||
        vap->mtime.tv_sec != VNOVAL || vap->mode != VNOVAL)
        return EOPNOTSUPP;
    if (vap->size == VNOVAL)
        return 0;
    const vtype type = ap->vp->type;
    return type == VCHR || type == VBLK || type == VFIFO ? 0 : EOPNOTSUPP;
}

// Reading.

static int read_directory_blocks(vnode* vp, uio* io)
{
    cd9660_node* ip = vnode_to_iso(vp);
    const cd9660_mnt* imp = ip->i_mnt;
    const int size = imp->logical_block_size;
    while (io->resid > 0 && io->offset < ip->i_size) {
        const daddr_t lbn = io->offset >> imp->im_bshift;
        const size_t on = io->offset & imp->im_bmask;
        const size_t n = min<off_t>(min<size_t>(size - on, io->resid), ip->i_size - io->offset);
        held_buf bp;
        const daddr_t next = lbn + 1;
        if (off_t(next) << imp->im_bshift < ip->i_size)
            TRY(breadn(vp, lbn, size, &next, &size, 1, 0, bp.out()));
        else
            TRY(bread(vp, lbn, size, 0, bp.out()));
        const size_t valid = size - bp->b_resid;
        if (on >= valid)
            break;
        const size_t count = min(n, valid - on);
        TRY(uiomove(buf_bytes(bp) + on, count, io));
    }
    return 0;
}

static int cd9660_read(vop_read_args* ap)
{
    vnode* vp = ap->vp;
    uio* io = ap->uio;
    cd9660_node* ip = vnode_to_iso(vp);
    if (io->resid == 0)
        return 0;
    if (io->offset < 0)
        return EINVAL;
    if (io->offset >= ip->i_size)
        return 0;
    ip->i_flag |= ISO_NODE_ACCESSED;
    if (vp->type != VREG)
        return read_directory_blocks(vp, io);
    const int flags = UBC_READ | UBC_PARTIALOK | (vp->vflag & VF_MAPPED ? UBC_UNMAP : 0);
    int error = 0;
    while (error == 0 && io->resid > 0 && io->offset < ip->i_size) {
        const size_t length = min<off_t>(io->resid, ip->i_size - io->offset);
        error = ubc_uiomove(&vp->uobj, io, length, ap->ioflag & VIO_ADVICE_MASK, flags);
    }
    return error;
}

// Directory listings.

namespace {

constexpr int NO_ROOM = -1;

struct listing_entry {
    alignas(dirent) char storage[sizeof(dirent)];
    off_t cookie;
    dirent* record() { return reinterpret_cast<dirent*>(storage); }
};

struct listing_state {
    listing_entry saved_plain, saved_associated, current;
    off_t current_offset;
    uio* io;
    off_t delivered;
    bool eof;
    off_t* cookies;
    int cookies_left, cookies_used;
};

int iso_uiodir(listing_state* state, listing_entry* entry)
{
    dirent* record = entry->record();
    record->d_name[record->d_namlen] = '\0';
    record->d_reclen = dirent_reclen(record->d_namlen);
    if (record->d_reclen > state->io->resid || (state->cookies && state->cookies_left == 0)) {
        state->eof = false;
        return NO_ROOM;
    }
    const size_t header = __builtin_offsetof(dirent, d_name);
    memset(record->d_name + record->d_namlen, 0, record->d_reclen - header - record->d_namlen);
    if (state->cookies) {
        state->cookies[state->cookies_used++] = entry->cookie;
        state->cookies_left--;
    }
    TRY(uiomove(entry->storage, record->d_reclen, state->io));
    state->delivered = entry->cookie;
    return 0;
}

// The name an entry is compared by: an associated file's without its '='.
void compared_name(dirent* record, const char** name, size_t* length)
{
    *name = record->d_name;
    *length = record->d_namlen;
    if (*length > 1 && **name == '=') {
        ++*name;
        --*length;
    }
}

// Of consecutive records with one name only the last is listed, an associated file just before the plain one.
int iso_shipdir(listing_state* state)
{
    dirent* current = state->current.record();
    const char* name;
    size_t length;
    compared_name(current, &name, &length);
    listing_entry* saved = state->saved_plain.record()->d_namlen        ? &state->saved_plain
                           : state->saved_associated.record()->d_namlen ? &state->saved_associated
                                                                        : nullptr;
    if (saved) {
        const char* saved_name;
        size_t saved_length;
        compared_name(saved->record(), &saved_name, &saved_length);
        if (saved_length != length || memcmp(saved_name, name, length) != 0) {
            for (listing_entry* entry : {&state->saved_associated, &state->saved_plain}) {
                if (entry->record()->d_namlen) {
                    TRY(iso_uiodir(state, entry));
                    entry->record()->d_namlen = 0;
                }
            }
        }
    }
    if (current->d_namlen == 0)
        return 0;
    const bool associated = current->d_namlen > 1 && current->d_name[0] == '=';
    listing_entry* into = associated ? &state->saved_associated : &state->saved_plain;
    memcpy(into, &state->current, sizeof *into);
    into->cookie = state->current_offset;
    return 0;
}

} // namespace

static int list_entries(vnode* vp, listing_state* state)
{
    cd9660_node* dp = vnode_to_iso(vp);
    cd9660_mnt* imp = dp->i_mnt;
    held_buf bp;
    const uint8_t* data = nullptr;
    while (state->current_offset < dp->i_size) {
        const size_t in_block = state->current_offset & imp->im_bmask;
        if (!bp || in_block == 0) {
            char* at;
            TRY(cd9660_blkatoff(vp, state->current_offset - in_block, &at, bp.out()));
            data = reinterpret_cast<const uint8_t*>(at);
        }
        if (data[in_block] == 0) {
            state->current_offset += imp->logical_block_size - in_block;
            continue;
        }
        const iso_directory_record* ep = iso_record_at(data, imp->logical_block_size, in_block);
        if (!ep)
            return EINVAL;
        dirent* record = state->current.record();
        record->d_fileno =
            ep->flags & ISO_FLAG_DIRECTORY ? isodirino(ep, imp) : ino_t(bp->b_blkno) * DEV_BSIZE + in_block;
        record->d_type = DT_UNKNOWN;
        state->current_offset += ep->length;
        uint16_t length = 0;
        int error = 0;
        if (imp->iso_ftype == ISO_FTYPE_RRIP) {
            ino_t number = record->d_fileno;
            cd9660_rrip_getname(ep, record->d_name, &length, &number, imp);
            record->d_fileno = number;
            record->d_namlen = length;
            state->current.cookie = state->current_offset;
            if (length != 0)
                error = iso_uiodir(state, &state->current);
        } else {
            isofntrans(ep->name, ep->name_len, record->d_name, &length, imp->iso_ftype == ISO_FTYPE_9660,
                       !(imp->im_flags & CD9660MNT_NO_CASEFOLD), ep->flags & ISO_FLAG_ASSOCIATED,
                       imp->im_joliet_level);
            record->d_namlen = length;
            state->current.cookie = state->current_offset;
            if (length == 1 && (record->d_name[0] == ISO_NAME_DOT || record->d_name[0] == ISO_NAME_DOTDOT)) {
                if (record->d_name[0] == ISO_NAME_DOT) {
                    record->d_name[0] = '.';
                } else {
                    memcpy(record->d_name, "..", 2);
                    record->d_namlen = 2;
                }
                error = iso_uiodir(state, &state->current);
            } else if (imp->iso_ftype == ISO_FTYPE_9660) {
                error = iso_uiodir(state, &state->current);
            } else {
                error = iso_shipdir(state);
            }
        }
        TRY(error);
    }
    if (imp->iso_ftype == ISO_FTYPE_DEFAULT) {
        state->current.record()->d_namlen = 0;
        TRY(iso_shipdir(state));
    }
    return 0;
}

static int cd9660_readdir(vop_readdir_args* ap)
{
    vnode* vp = ap->vp;
    uio* io = ap->uio;
    if (vp->type != VDIR)
        return ENOTDIR;
    static constexpr size_t SMALLEST_ENTRY = 16;
    auto* state = kmem_new<listing_state>();
    scope_exit free_state([state] { kmem_delete(state); });
    state->eof = true;
    state->io = io;
    state->current_offset = state->delivered = io->offset;
    if (ap->cookies) {
        state->cookies_left = io->resid / SMALLEST_ENTRY;
        state->cookies =
            static_cast<off_t*>(kern_malloc(max(state->cookies_left, 1) * sizeof(off_t), M_WAITOK));
    }

    int error = list_entries(vp, state);
    if (error == NO_ROOM)
        error = 0;
    if (ap->cookies) {
        if (error != 0) {
            kern_free(state->cookies);
            *ap->cookies = nullptr;
            *ap->ncookies = 0;
        } else {
            *ap->cookies = state->cookies;
            *ap->ncookies = state->cookies_used;
        }
    }
    io->offset = state->delivered;
    if (ap->eofflag)
        *ap->eofflag = state->eof;
    return error;
}

static int cd9660_readlink(vop_readlink_args* ap)
{
    cd9660_node* ip = vnode_to_iso(ap->vp);
    if (ip->i_mnt->iso_ftype != ISO_FTYPE_RRIP)
        return EINVAL;
    path_buffer target;
    uint16_t length = 0;
    if (!read_link(ip, target, &length))
        return EINVAL;
    return uiomove(target.get(), length, ap->uio);
}

// Blocks.

static int cd9660_bmap(vop_bmap_args* ap)
{
    const cd9660_node* ip = vnode_to_iso(ap->vp);
    const cd9660_mnt* imp = ip->i_mnt;
    const int shift = imp->im_bshift;
    if (ap->vpp)
        *ap->vpp = ip->i_devvp;
    if (!ap->bnp)
        return 0;
    *ap->bnp = (ip->iso_start + ap->bn) << (shift - DEV_BSHIFT);
    if (ap->runp) {
        static constexpr int64_t MAX_RUN_BYTES = 65536;
        const int64_t run = (int64_t{ip->i_size} >> shift) - (ap->bn + 1);
        *ap->runp = run <= 0 ? 0 : int(min<int64_t>(run, (MAX_RUN_BYTES >> shift) - 1));
    }
    return 0;
}

static int cd9660_strategy(vop_strategy_args* ap)
{
    buf* bp = ap->bp;
    vnode* vp = ap->vp;
    if (vp->type == VBLK || vp->type == VCHR)
        panic("cd9660_strategy: spec");
    if (bp->b_blkno == bp->b_lblkno) {
        daddr_t bn;
        if (const int error = VOP_BMAP(vp, bp->b_lblkno, nullptr, &bn, nullptr); error != 0) {
            bp->b_error = error;
            biodone(bp);
            return error;
        }
        bp->b_blkno = bn;
        if (bn == -1) {
            memset(bp->b_data, 0, bp->b_bcount);
            bp->b_resid = 0;
        }
    }
    if (bp->b_blkno == -1) {
        biodone(bp);
        return 0;
    }
    vnode* devvp = vnode_to_iso(vp)->i_devvp;
    return VOP_STRATEGY(devvp, bp);
}

// The rest.

static int cd9660_pathconf(vop_pathconf_args* ap)
{
    static constexpr int PLAIN_NAME_MAX = 37, FILE_SIZE_BITS = 32;
    if (ap->name == _PC_NAME_MAX) {
        *ap->retval = vnode_to_iso(ap->vp)->i_mnt->iso_ftype == ISO_FTYPE_RRIP ? NAME_MAX : PLAIN_NAME_MAX;
        return 0;
    }
    static constexpr genfs_pathconf_answer answers[] = {
        {_PC_LINK_MAX, 1},
        {_PC_FILESIZEBITS, FILE_SIZE_BITS},
    };
    return genfs_pathconf_answer_of(ap, answers, genfs_local_pathconf);
}

static int cd9660_inactive(vop_inactive_args* ap)
{
    cd9660_node* ip = vnode_to_iso(ap->vp);
    ip->i_flag = 0;
    *ap->recycle = ip->inode.mode == 0;
    return 0;
}

static int cd9660_reclaim(vop_reclaim_args* ap)
{
    VOP_UNLOCK(ap->vp);
    cd9660_free_node(ap->vp);
    return 0;
}

static int cd9660_print(vop_print_args*)
{
    printf("tag VT_ISOFS, isofs vnode\n");
    return 0;
}

static constexpr vnodeops with_node_operations(vnodeops ops)
{
    ops.access = cd9660_access;
    ops.accessx = genfs_accessx;
    ops.getattr = cd9660_getattr;
    ops.setattr = cd9660_setattr;
    ops.fcntl = genfs_fcntl;
    ops.inactive = cd9660_inactive;
    ops.reclaim = cd9660_reclaim;
    ops.lock = genfs_lock;
    ops.unlock = genfs_unlock;
    ops.islocked = genfs_islocked;
    ops.print = cd9660_print;
    ops.bwrite = vn_bwrite;
    return ops;
}

static constexpr vnodeops cd9660_vnodeop_entries = with_node_operations({
    .fallback = vn_default_error,
    .parsepath = genfs_parsepath,
    .lookup = cd9660_lookup,
    .create = genfs_eopnotsupp,
    .mknod = genfs_eopnotsupp,
    .open = genfs_nullop,
    .close = genfs_nullop,
    .read = cd9660_read,
    .write = genfs_eopnotsupp,
    .fallocate = genfs_eopnotsupp,
    .fdiscard = genfs_eopnotsupp,
    .ioctl = genfs_enoioctl,
    .poll = genfs_poll,
    .revoke = genfs_revoke,
    .mmap = genfs_mmap,
    .fsync = genfs_nullop,
    .seek = genfs_seek,
    .remove = genfs_eopnotsupp,
    .link = genfs_erofs_link,
    .rename = genfs_eopnotsupp,
    .mkdir = genfs_eopnotsupp,
    .rmdir = genfs_eopnotsupp,
    .symlink = genfs_erofs_symlink,
    .readdir = cd9660_readdir,
    .readlink = cd9660_readlink,
    .abortop = genfs_abortop,
    .bmap = cd9660_bmap,
    .strategy = cd9660_strategy,
    .pathconf = cd9660_pathconf,
    .advlock = genfs_einval,
    .getpages = genfs_getpages,
    .putpages = genfs_putpages,
});

static constexpr vnodeops cd9660_specop_entries = [] {
    vnodeops ops = with_node_operations(spec_vnodeop_entries);
    ops.fallback = vn_default_error;
    return ops;
}();

static constexpr vnodeops cd9660_fifoop_entries = with_node_operations({
    .fallback = vn_fifo_bypass,
    .parsepath = genfs_badop,
    .getpages = genfs_badop,
});

vnodeop_p cd9660_vnodeop_p, cd9660_specop_p, cd9660_fifoop_p;

static constexpr opv_desc cd9660_vnodeop_opv_desc = {&cd9660_vnodeop_p, &cd9660_vnodeop_entries};
static constexpr opv_desc cd9660_specop_opv_desc = {&cd9660_specop_p, &cd9660_specop_entries};
static constexpr opv_desc cd9660_fifoop_opv_desc = {&cd9660_fifoop_p, &cd9660_fifoop_entries};
const opv_desc* const cd9660_vnodeopv_descs[] = {&cd9660_vnodeop_opv_desc, &cd9660_specop_opv_desc,
                                                 &cd9660_fifoop_opv_desc, nullptr};

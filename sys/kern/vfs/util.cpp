// Attributes, time stamps, a mount's identity, and kern.vnode.

#include "abi/dirent.h"
#include "abi/vfs_stats.h"
#include "arch/mips/copy.h"
#include "kern/proc/proc.h"
#include "kern/time/time.h"
#include "kern/vfs/cwd.h"
#include "kern/vfs/internal.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"

// An entry's position is the vtype it translates, so the order must follow that enumeration. The
// table in vtype2dt() depends on the same order.
const mode_t vttoif_tab[] = {0, S_IFREG, S_IFDIR, S_IFBLK, S_IFCHR, S_IFLNK, S_IFSOCK, S_IFIFO, S_IFMT};
// Indexed by the file type bits of a mode, shifted down by twelve: S_IFDIR is 0040000, which gives
// 4, and entry 4 is VDIR. Values that stand for no type give VNON.
const vtype iftovt_tab[] = {VNON, VFIFO, VCHR, VNON, VDIR,  VNON, VBLK, VNON,
                            VREG, VNON,  VLNK, VNON, VSOCK, VNON, VNON, VBAD};

time_t rootfstime;

void setrootfstime(time_t seconds) { rootfstime = seconds; }

// The type is used as an index unchecked, so it must lie between VNON and VBAD.
uint8_t vtype2dt(vtype type)
{
    static constexpr uint8_t entry_types[] = {DT_UNKNOWN, DT_REG,  DT_DIR,  DT_BLK,    DT_CHR,
                                              DT_LNK,     DT_SOCK, DT_FIFO, DT_UNKNOWN};
    return entry_types[type];
}

// VNOVAL marks an attribute as not given. The type has VNON for that instead. The whole structure
// is assigned, so nothing of its former contents remains.
void vattr_null(vattr* vap)
{
    constexpr timespec no_time = {VNOVAL, VNOVAL, 0};
    *vap = {.type = VNON,
            .mode = VNOVAL,
            .nlink = VNOVAL,
            .uid = VNOVAL,
            .gid = VNOVAL,
            .fsid = VNOVAL,
            .fileid = VNOVAL,
            .size = VNOVAL,
            .blocksize = VNOVAL,
            .atime = no_time,
            .mtime = no_time,
            .ctime = no_time,
            .birthtime = no_time,
            .gen = VNOVAL,
            .flags = VNOVAL,
            .rdev = VNOVAL,
            .bytes = VNOVAL};
}

void vfs_timestamp(timespec* ts)
{
    // These are the values 0, 1 and 2 of vfs_timestamp_precision; any other value selects the full
    // precision of nanotime().
    enum { SECONDS, TICKS, MICROSECONDS };

    switch (vfs_timestamp_precision) {
    case SECONDS:
        *ts = {.tv_sec = time_second};
        break;
    case TICKS:
        getnanotime(ts);
        break;
    case MICROSECONDS: {
        timeval tv;
        // tv_usec stays below a million, so the product is at most 999,999,000 and fits in 32
        // bits.
        microtime(&tv);
        *ts = {.tv_sec = tv.tv_sec, .tv_nsec = tv.tv_usec * int32_t(NSEC_PER_USEC)};
        break;
    }
    default:
        nanotime(ts);
    }
}

void copy_statvfs_info(struct statvfs* sbp, const mount* mp)
{
    if (sbp == &mp->stat)
        return;

    // Everything but the sizes and the counts of blocks and files.
    constexpr size_t identity = offsetof(struct statvfs, f_syncreads);
    // The flags lie ahead of f_syncreads, so the copy of the tail does not reach them.
    sbp->f_flag = mp->stat.f_flag;
    // Takes all from f_syncreads to the end of the structure. Whether a new member is copied thus
    // depends on which side of f_syncreads it is put.
    memcpy(reinterpret_cast<char*>(sbp) + identity, reinterpret_cast<const char*>(&mp->stat) + identity,
           sizeof(*sbp) - identity);
}

// Copies a name behind the first `used` bytes of a field, and clears the rest of that.
static int set_mount_name(char (&field)[VFS_MNAMELEN], size_t used, const char* name, uio_seg seg)
{
    // One byte is kept for the terminator: with 10 bytes used, VFS_MNAMELEN - 11 remain. With no
    // room left the name is dropped and the result is still 0.
    const size_t room = sizeof(field) - 1 - used;
    // Clearing comes first: the copy stops short of the last byte, which therefore stays zero and
    // ends the string.
    memset(field + used, 0, sizeof(field) - used);
    return room ? either_string(name, seg).copy_to(field + used, room) : 0;
}

// A null `on` or `from` leaves that field as it was. An error is returned at once, with the type
// name, and perhaps part of a path, already changed.
int set_statvfs_info(const char* on, uio_seg on_seg, const char* from, uio_seg from_seg,
                     const char* type_name, mount* mp, lwp* l)
{
    struct statvfs& stat = mp->stat;
    strlcpy(stat.f_fstypename, type_name, sizeof(stat.f_fstypename));

    if (on) {
        size_t prefix_length = 0;
        // A process with a root directory of its own names paths relative to that. The root's path
        // goes in front: root "/jail" and name "/mnt" are recorded as "/jail/mnt".
        if (l->process->cwdi->rdir) {
            path_buffer buffer;
            char* root;
            TRY(chroot_path(l, buffer, &root));
            prefix_length = strlcpy(stat.f_mntonname, root, sizeof(stat.f_mntonname));
        }
        TRY(set_mount_name(stat.f_mntonname, prefix_length, on, on_seg));
    }
    return from ? set_mount_name(stat.f_mntfromname, 0, from, from_seg) : 0;
}

static void describe_vnode(const vnode* vp, bool expose, kinfo_vnode* record)
{
    // Null is reported as 0 whether or not addresses may be shown, so a reader can still tell an
    // absent object.
    const auto address = [=](const void* pointer) {
        return pointer ? uint32_t(sysctl_export_address(pointer, expose)) : 0;
    };

    // The record is handed out whole, so padding and the members skipped below must not carry old
    // stack contents.
    zero(*record);
    record->address = address(vp);
    if (expose) {
        // These are raw images of kernel structures with pointers inside, hence only for those who
        // may see addresses. The smaller size bounds each copy.
        memcpy(record->object, &vp->uobj, min(sizeof(record->object), sizeof(vp->uobj)));
        memcpy(record->condvar, &vp->cv, min(sizeof(record->condvar), sizeof(vp->cv)));
    }
    record->size = vp->size;
    record->writesize = vp->writesize;
    record->iflag = vp->iflag;
    record->uflag = vp->uflag;
    record->usecount = vp->usecount;
    record->numoutput = vp->numoutput;
    record->writecount = vp->writecount;
    record->holdcount = vp->holdcount;
    record->clean_bufs = address(vp->clean_bufs.first());
    record->dirty_bufs = address(vp->dirty_bufs.first());
    record->vflag = vp->vflag;
    record->interlock = address(vp->interlock);
    record->mount = address(vp->mount);
    record->op = address(vp->op);
    record->typedata = address(vp->typedata);
    record->type = vp->type;
    record->tag = vp->tag;
    record->data = address(vp->data);
    record->klist = address(vp->klist);
    record->segvguard = address(vp->segvguard);
}

static int list_vnodes(sysctl_output& output)
{
    const bool expose = get_expose_address(curproc());
    for (mount_iterator mounts; mount* mp = mounts.next();) {
        for (vnode_iterator vnodes(mp); vnode* next = vnodes.next();) {
            vnode_ref vp(next);
            // Tested before the record is built. Records already put stay in the caller's buffer.
            if (!output.fits(sizeof(kinfo_vnode)))
                return ENOMEM;
            kinfo_vnode record;
            describe_vnode(vp, expose, &record);
            TRY(output.put(&record, sizeof(record)));
        }
    }
    return 0;
}

int sysctl_kern_vnode(const sysctl_request& rq)
{
    constexpr unsigned slack = 10; // vnodes that may appear before the caller asks again

    if (rq.namelen != 0)
        return EOPNOTSUPP;
    if (rq.newp)
        return EPERM;
    // Without a buffer only the size is wanted: 500 vnodes give room for 510 records. It is an
    // estimate, since the number may change before the next call.
    if (!rq.oldp) {
        *rq.oldlenp = (numvnodes + slack) * sizeof(kinfo_vnode);
        return 0;
    }

    sysctl_unlocked unlocked;
    sysctl_output output(rq);
    // The length is stored even after an error, so that the caller knows how much of a cut-off
    // list is valid.
    const int error = list_vnodes(output);
    *rq.oldlenp = output.written();
    return error;
}

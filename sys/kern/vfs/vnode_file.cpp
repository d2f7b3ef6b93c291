// The operations of an open file whose object is a vnode.

#include "kern/vfs/vnode_file.h"

#include "abi/device.h"
#include "abi/filio.h"
#include "abi/tty.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/proc/proc.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/syscall_support.h"
#include "kern/vfs/vnode_lock.h"
#include "kern/vfs/vnode_nested.h"
#include "kern/vfs/vnode_read.h"
#include "kern/vfs/vnode_unlock.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/pager.h"

static constexpr auto FIOGETBMAP32 = ioctl_inout<int32_t>('f', ioctl_number(FIOGETBMAP));

int (*vn_union_readdir_hook)(vnode** vpp, file* fp, lwp* l);

// Out of line, so that the callers keep no registers across the file's lock.
[[gnu::noinline]] static off_t offset_under_lock(file* fp)
{
    mutex_guard held(fp->lock);
    return fp->offset;
}

// Directories are read under a shared vnode lock, so their offset needs the file's own.
static off_t offset_of(file* fp)
{
    return fp->data_as<vnode>()->type != VDIR ? fp->offset : offset_under_lock(fp);
}

static int common_ioflags(const file* fp)
{
    return (fp->advice & VIO_ADVICE_MASK) | (fp->flags & FNONBLOCK ? VIO_NDELAY : 0) |
           (fp->flags & FALTIO ? VIO_ALTSEMANTICS : 0) | (fp->flags & FDIRECT ? VIO_DIRECT : 0);
}

// A file opened without any of the flags that change a read reads with its advice alone.
[[gnu::always_inline]] static inline int read_ioflags(const file* fp)
{
    if (likely(!(fp->flags & (FNONBLOCK | FALTIO | FDIRECT | FFSYNC))))
        return fp->advice & VIO_ADVICE_MASK;
    int ioflag = common_ioflags(fp);
    if ((fp->flags & FFSYNC) && (fp->flags & FRSYNC))
        ioflag |= VIO_SYNC | VIO_DSYNC;
    return ioflag;
}

// VOP_SEEK() to a place of the caller's, as a transfer that checks its place makes it with the vnode's lock
// held; the seek's transaction nests in the lock's (see check_place()), in `record` if the lock's take found
// one. The file's offset is the seek's old one. The fields are stored one by one: the record's padding
// needs no zeros.
//
// The common seek, genfs_seek(), is made in line: it looks at the new place alone, so it needs neither the
// record nor the transaction.
[[gnu::always_inline]] static inline int accept_place(file* fp, vnode* vp, off_t target,
                                                      fstrans_lwp_info* record)
{
    if (likely(vp->op->seek.call == genfs_seek))
        return target < 0 ? EINVAL : 0;
    vop_seek_args args;
    args.desc = &vop_seek_desc;
    args.vp = vp;
    args.newoff = target;
    args.cred = fp->cred;
    args.oldoff = vp->type != VDIR ? fp->offset : offset_under_lock(fp);
    if (unlikely(!record))
        return call_in_nested_transaction(&vnodeops::seek, &args);
    record->ftl_depth++;
    const int error = vp->op->seek.call(&args);
    record->ftl_depth--;
    return error;
}

// A read at a place of the caller's, which the lock need not guard; with `checked` the place is first
// accepted as that file's seek would. The arguments lie in memory across the lock, so that little more
// than the vnode waits in a register.
[[gnu::always_inline]] static inline int read_at(vnode* vp, uio* transfer, int ioflag, kauth_cred* cred,
                                                 file* checked)
{
    vop_read_args args{&vop_read_desc, vp, transfer, ioflag, cred};
    inline_unlock_guard locked(vp, VL_SHARED);
    if (checked)
        TRY(accept_place(checked, vp, transfer->offset, locked.record()));
    return read_and_post(vp, &args);
}

// Readers that share an offset take turns.
[[gnu::noinline]] static int read_sharing(file* fp, off_t* offset, uio* transfer, kauth_cred* cred, int flags)
{
    vnode* vp = fp->data_as<vnode>();
    const int ioflag = read_ioflags(fp);
    const bool advance = flags & FOF_UPDATE_OFFSET;
    const bool own_offset = offset == &fp->offset;
    inline_unlock_guard locked(vp, own_offset && advance ? VL_EXCLUSIVE : VL_SHARED);

    transfer->offset = own_offset && !advance ? offset_of(fp) : *offset;
    vop_read_args args{&vop_read_desc, vp, transfer, ioflag, cred};
    if (!advance)
        return read_and_post(&args);
    const size_t asked = transfer->resid;
    const int error = read_and_post(&args);
    *offset += asked - transfer->resid;
    return error;
}

// What vn_seek() refuses before it takes the lock.
static bool never_seeks(const vnode* vp) { return vp->type == VFIFO; }

static int vn_read(file* fp, off_t* offset, uio* transfer, kauth_cred* cred, int flags)
{
    if (offset == &fp->offset || (flags & FOF_UPDATE_OFFSET))
        return read_sharing(fp, offset, transfer, cred, flags);
    transfer->offset = *offset;
    return read_at(fp->data_as<vnode>(), transfer, read_ioflags(fp), cred, nullptr);
}

static int vn_read_at(file* fp, uio* transfer, kauth_cred* cred)
{
    vnode* vp = fp->data_as<vnode>();
    if (unlikely(never_seeks(vp)))
        return ESPIPE;
    return read_at(vp, transfer, read_ioflags(fp), cred, fp);
}

// With `checking` the place is first accepted as the file's seek would.
[[gnu::always_inline]] static inline int write_to(file* fp, off_t* offset, uio* transfer, kauth_cred* cred,
                                                  int flags, bool checking)
{
    vnode* vp = fp->data_as<vnode>();
    if (checking && never_seeks(vp))
        return ESPIPE;
    vnode_lock_guard locked(vp, VL_EXCLUSIVE);
    if (checking)
        TRY(accept_place(fp, vp, *offset, nullptr));

    int ioflag = common_ioflags(fp) | VIO_UNIT;
    if (vp->type == VREG && (fp->flags & FAPPEND))
        ioflag |= VIO_APPEND;
    if ((fp->flags & FFSYNC) || (vp->mount->flag & MNT_SYNCHRONOUS))
        ioflag |= VIO_SYNC | VIO_DSYNC;
    else if (fp->flags & FDSYNC)
        ioflag |= VIO_DSYNC;

    transfer->offset = *offset;
    TRY(enforce_rlimit_fsize(vp, transfer, ioflag));

    const size_t asked = transfer->resid;
    const int error = VOP_WRITE(vp, transfer, ioflag, cred);
    if (flags & FOF_UPDATE_OFFSET)
        *offset = (ioflag & VIO_APPEND) && asked > 0 ? transfer->offset : *offset + (asked - transfer->resid);
    return error;
}

static int vn_write(file* fp, off_t* offset, uio* transfer, kauth_cred* cred, int flags)
{
    return write_to(fp, offset, transfer, cred, flags, false);
}

static int vn_write_at(file* fp, uio* transfer, kauth_cred* cred)
{
    off_t offset = transfer->offset;
    return write_to(fp, &offset, transfer, cred, 0, true);
}

static off_t saturating_sum(off_t base, off_t delta)
{
    off_t sum;
    return !__builtin_add_overflow(base, delta, &sum) ? sum : delta < 0 ? INT64_MIN : INT64_MAX;
}

static int seek_target(file* fp, off_t current, off_t delta, int whence, off_t* target)
{
    switch (whence) {
    case SEEK_SET:
        *target = delta;
        return 0;
    case SEEK_CUR:
        *target = saturating_sum(current, delta);
        return 0;
    case SEEK_END: {
        vattr attributes;
        TRY(VOP_GETATTR(fp->data_as<vnode>(), &attributes, fp->cred));
        *target = attributes.size > INT64_MAX ? INT64_MAX : saturating_sum(attributes.size, delta);
        return 0;
    }
    default:
        return EINVAL;
    }
}

// Out of line: the attributes that SEEK_END reads take a large frame.
[[gnu::noinline]] static int seek_locked(file* fp, vnode* vp, off_t delta, int whence, off_t* new_offset,
                                         bool update)
{
    vnode_lock_guard locked(vp, update ? VL_EXCLUSIVE : VL_SHARED);
    const off_t current = update ? fp->offset : offset_of(fp);

    off_t target;
    TRY(seek_target(fp, current, delta, whence, &target));
    TRY(VOP_SEEK(vp, current, target, fp->cred));
    if (new_offset)
        *new_offset = target;
    if (update)
        fp->offset = target;
    return 0;
}

// A seek to a given place that leaves the offset alone, as pread() and pwrite() make to check theirs. The
// seek's transaction nests in the lock's (see call_in_nested_transaction()), and the record that counts both
// is the one that the lock's ends in: a thread's record stays while it counts, and it is the mount's own.
// Both counts come down once the lock is given back, which is made in a transaction either way. The
// arguments that need no lock lie in memory across it.
[[gnu::noinline]] static int check_place(file* fp, off_t target)
{
    vnode* vp = fp->data_as<vnode>();
    vop_seek_args args;
    args.desc = &vop_seek_desc;
    args.vp = vp;
    args.newoff = target;
    args.cred = fp->cred;
    fstrans_lwp_info* record = vn_lock_recording<interrupts_off_unpadded>(vp, VL_SHARED | VL_RETRY);
    args.oldoff = vp->type != VDIR ? fp->offset : offset_under_lock(fp);
    if (unlikely(!record)) {
        record = fstrans_first_record(vp->mount);
        if (!record || record->ftl_depth <= 0) {
            const int error = vop_call_in_transaction(vop_generic(&args));
            unlock_vnode_in_transaction(vp);
            return error;
        }
    }
    record->ftl_depth++;
    const int error = vp->op->seek.call(&args);
    if (likely(generic_unlock_uncontended(vp))) {
        record->ftl_depth--;
        fstrans_done_in_then(
            record, [] { return 0; }, unlocked_finishing);
    } else {
        record->ftl_depth--;
        vop_unlock_args unlock{&vop_unlock_desc, vp};
        unlock_by_operation(&unlock, vp->mount);
    }
    return error;
}

[[gnu::noinline]] static int check_place_reporting(file* fp, off_t target, off_t* new_offset)
{
    TRY(check_place(fp, target));
    *new_offset = target;
    return 0;
}

// The vnode lock orders a change of the offset with the readers that share it, and guards the size that
// SEEK_END reads; a seek that leaves the offset alone takes it shared.
static int vn_seek(file* fp, off_t delta, int whence, off_t* new_offset, int flags)
{
    vnode* vp = fp->data_as<vnode>();
    if (never_seeks(vp))
        return ESPIPE;

    const bool update = flags & FOF_UPDATE_OFFSET;
    if (whence == SEEK_SET && !update)
        return new_offset ? check_place_reporting(fp, delta, new_offset) : check_place(fp, delta);
    return seek_locked(fp, vp, delta, whence, new_offset, update);
}

template <typename Block>
static int map_block(vnode* vp, void* data)
{
    Block* block = static_cast<Block*>(data);
    if (*block < 0)
        return EINVAL;

    vnode_lock_guard locked(vp, VL_SHARED);
    daddr_t mapped;
    TRY(VOP_BMAP(vp, *block, nullptr, &mapped, nullptr));
    *block = mapped;
    return 0;
}

static int count_unread(file* fp, int* count)
{
    vnode* vp = fp->data_as<vnode>();
    vnode_lock_guard locked(vp, VL_SHARED);
    vattr attributes;
    TRY(VOP_GETATTR(vp, &attributes, curlwp->cred));
    *count = attributes.size - offset_of(fp);
    return 0;
}

static void set_controlling_vnode(vnode* vp)
{
    vref(vp);
    vnode_ref previous;
    mutex_guard held(proc_lock);
    previous.reset(std::exchange(curproc()->pgrp->session->tty_vnode, vp));
}

static int vn_ioctl(file* fp, ioctl_word command, void* data)
{
    vnode* vp = fp->data_as<vnode>();
    if (vp->type == VREG || vp->type == VDIR) {
        switch (command) {
        case FIONREAD:
            return count_unread(fp, static_cast<int*>(data));
        case FIONWRITE:
        case FIONSPACE:
            *static_cast<int*>(data) = 0;
            return 0;
        case FIOGETBMAP:
            return map_block<daddr_t>(vp, data);
        case FIOGETBMAP32:
            return map_block<int32_t>(vp, data);
        case FIONBIO:
        case FIOASYNC:
            return 0;
        }
    } else if (!vnode_is_device(vp) && vp->type != VFIFO) {
        return EPASSON;
    }

    TRY(VOP_IOCTL(vp, command, data, fp->flags, curlwp->cred));
    if (command == TIOCSCTTY)
        set_controlling_vnode(vp);
    return 0;
}

static int vn_fcntl(file* fp, unsigned command, void* data)
{
    return VOP_FCNTL(fp->data_as<vnode>(), command, data, fp->flags, curlwp->cred);
}

static int vn_poll(file* fp, int events) { return VOP_POLL(fp->data_as<vnode>(), events); }
static int vn_kqfilter(file* fp, struct knote* kn) { return VOP_KQFILTER(fp->data_as<vnode>(), kn); }
static int vn_closefile(file* fp) { return vn_close_inline(fp->data_as<vnode>(), fp->flags, fp->cred); }

static int vn_statfile(file* fp, struct stat* sb)
{
    vnode* vp = fp->data_as<vnode>();
    vnode_lock_guard locked(vp, VL_EXCLUSIVE);
    return vn_stat(vp, sb);
}

// 0 if stores through a shared mapping may reach the file.
static int check_shared_write(file* fp)
{
    constexpr uint32_t unchangeable = UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND | SF_SNAPSHOT;

    if (!(fp->flags & FWRITE))
        return EACCES;
    vnode* vp = fp->data_as<vnode>();
    vnode_lock_guard locked(vp, VL_SHARED);
    vattr attributes;
    TRY(VOP_GETATTR(vp, &attributes, curlwp->cred));
    return attributes.flags & unchangeable ? EPERM : 0;
}

static int maximum_protection(file* fp, int prot, int flags, int* max_prot)
{
    *max_prot = VM_PROT_EXECUTE;
    if (fp->flags & FREAD)
        *max_prot |= VM_PROT_READ;
    else if (prot & VM_PROT_READ)
        return EACCES;

    const int refusal = flags & MAP_SHARED ? check_shared_write(fp) : 0;
    if (!refusal)
        *max_prot |= VM_PROT_WRITE;
    else if ((prot & VM_PROT_WRITE) || (refusal != EACCES && refusal != EPERM))
        return refusal;

    if (fp->data_as<vnode>()->mount->flag & MNT_NOEXEC) {
        if (prot & VM_PROT_EXECUTE)
            return EACCES;
        *max_prot &= ~VM_PROT_EXECUTE; // or mprotect() would undo the ban
    }
    return 0;
}

// A device may refuse rights that the caller did not ask for; the mapping then does without them.
static int attach_device(dev_t dev, off_t offset, size_t size, int prot, uvm_object** object, int* max_prot)
{
    for (int rights = *max_prot; rights > 0; rights--) {
        if ((rights & ~*max_prot) != 0 || (prot & ~rights) != 0)
            continue;
        if ((*object = udv_attach(dev, rights, offset, size))) {
            *max_prot = rights;
            return 0;
        }
    }
    return EINVAL;
}

static void mark_mapped(vnode* vp, bool writable)
{
    if (!(vp->vflag & VF_MAPPED)) {
        vnode_lock_guard locked(vp, VL_EXCLUSIVE);
        vp->vflag |= VF_MAPPED;
    }
    if (writable && !(vp->iflag & VI_WRMAP)) {
        rw_guard pages(vp->uobj.lock, RW_WRITER);
        mutex_guard held(vp->interlock);
        vp->iflag |= VI_WRMAP;
    }
}

static bool is_zero_device(const vnode* vp)
{
    return vp->type == VCHR && is_memory_device(vnode_rdev(vp)) && minor(vnode_rdev(vp)) == MEM_MINOR_ZERO;
}

static int vn_mmap(file* fp, off_t* offset, size_t size, int prot, int* flags, int* advice,
                   uvm_object** object, int* max_prot)
{
    vnode* vp = fp->data_as<vnode>();
    if (vp->type == VCHR && !vnode_is_special(vp))
        return ENODEV;
    if (is_zero_device(vp)) {
        *object = nullptr;
        *max_prot = VM_PROT_ALL;
        return 0;
    }

    if (vp->type == VCHR) {
        *flags = (*flags & ~MAP_PRIVATE) | MAP_SHARED;
    } else if (vp->type != VREG && vp->type != VBLK) {
        return ENODEV;
    } else if (*offset < 0) {
        return EINVAL;
    } else if (size > INT64_MAX - *offset) {
        return EOVERFLOW;
    } else if (!(*flags & MAP_SHARED)) {
        *flags |= MAP_PRIVATE;
    }
    TRY(maximum_protection(fp, prot, *flags, max_prot));

    if (veriexec_verify(curlwp, vp, "(mmap)", VERIEXEC_INDIRECT, nullptr) != 0) {
        if (prot & VM_PROT_EXECUTE)
            return EPERM;
        *max_prot &= ~VM_PROT_EXECUTE;
    }

    if (vp->type == VCHR) {
        if (vp->state != VS_LOADED)
            return EBADF; // revoked
        TRY(attach_device(vnode_rdev(vp), *offset, size, prot, object, max_prot));
        *advice = UVM_ADV_RANDOM;
    } else {
        TRY(VOP_MMAP(vp, prot, curlwp->cred));
        // Stores through the mapping change the file as writes do, with no later chance to check.
        if ((*flags & MAP_SHARED) && (*max_prot & VM_PROT_WRITE)) {
            vnode_lock_guard locked(vp, VL_EXCLUSIVE);
            TRY(vn_drop_set_id(vp, curlwp->cred));
        }
        vref(vp);
        *object = &vp->uobj;
        if (prot & VM_PROT_EXECUTE)
            vn_markexec(vp);
    }
    mark_mapped(vp, (*flags & MAP_SHARED) && (*max_prot & VM_PROT_WRITE));
    return 0;
}

// A descriptor is being closed under a thread of the closing process.
static void vn_restart(file* fp) { lf_file_closing(fp->data_as<vnode>(), curproc(), fp); }

const fileops vnops = {
    .name = "vn",
    .read = vn_read,
    .write = vn_write,
    .ioctl = vn_ioctl,
    .fcntl = vn_fcntl,
    .poll = vn_poll,
    .stat = vn_statfile,
    .close = vn_closefile,
    .kqfilter = vn_kqfilter,
    .restart = vn_restart,
    .mmap = vn_mmap,
    .seek = vn_seek,
    .read_at = vn_read_at,
    .write_at = vn_write_at,
};

static int read_entries(file* fp, uio* transfer, off_t** cookies, int* ncookies)
{
    vnode* vp = fp->data_as<vnode>();
    if (vp->type != VDIR)
        return EINVAL;

    vnode_lock_guard locked(vp, VL_SHARED);
    transfer->offset = offset_of(fp);
    int at_end;
    const int error = VOP_READDIR(vp, transfer, fp->cred, &at_end, cookies, ncookies);
    mutex_guard held(fp->lock);
    fp->offset = transfer->offset;
    return error;
}

// The listing of a union mount's root goes on in the directory below.
static bool switch_to_covered(file* fp)
{
    vnode* vp = fp->data_as<vnode>();
    if (!(vp->vflag & VF_ROOT) || !(vp->mount->flag & MNT_UNION))
        return false;

    vnode_ref upper(vp);
    vref(vp->mount->vnodecovered);
    mutex_guard held(fp->lock);
    fp->data = vp->mount->vnodecovered;
    fp->offset = 0;
    return true;
}

int vn_readdir(file* fp, char* buffer, uio_seg seg, size_t count, int* done, lwp* l, off_t** cookies,
               int* ncookies)
{
    count = min<size_t>(count, MAXBSIZE);
    for (;;) {
        single_uio transfer(UIO_READ, buffer, count);
        if (seg == UIO_USERSPACE)
            transfer.vm = l->process->vmspace;

        vnode* const vp = fp->data_as<vnode>();
        TRY(read_entries(fp, &transfer, cookies, ncookies));
        *done = count - transfer.resid;
        if (*done != 0)
            return 0;

        vnode* next = vp;
        if (vn_union_readdir_hook)
            TRY(vn_union_readdir_hook(&next, fp, l));
        if (next == vp && !switch_to_covered(fp))
            return 0;
    }
}

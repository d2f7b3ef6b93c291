// The system calls that add, remove and change names.

#include "abi/device.h"
#include "kern/security/fileassoc.h"
#include "kern/security/kauth.h"
#include "kern/trace/ktrace.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/syscall_support.h"
#include "lib/string.h"
#include "syscalls/vfs_name.h"

namespace {

// A lookup for a change to a directory. Whatever no operation has taken over is given back at the end of the
// scope, and a lookup that no operation has followed is aborted.
class directory_change : noncopyable {
public:
    directory_change(uint32_t nameiop, uint32_t flags)
        : nd(nameiop, flags | NF_LOCKDIR | NF_EMULROOT, nullptr)
    {}

    // VOP_ABORTOP needs the directory, so it runs before the references go. The two lock flags
    // choose vput() for a locked vnode and vrele() for an unlocked one, so they must match the
    // real state at every return.
    ~directory_change()
    {
        if (nd.dvp && !carried_out)
            VOP_ABORTOP(nd.dvp, &nd.component);
        if (nd.vp)
            (vp_locked ? vput : vrele)(nd.vp);
        if (nd.dvp)
            (dvp_locked ? vput : vrele)(nd.dvp);
    }

    int copy_path(either_string path) { return pb.copy_in(path); }

    int look_up(int dirfd)
    {
        nd.pathbuf = pb;
        TRY(fd_nameiat(dirfd, &nd));
        // A directory that is its own result is locked once at most.
        const bool lock_result = nd.component.flags & NF_LOCKRESULT;
        // With NF_LOCKRESULT and two distinct vnodes both flags are set. Where a path such as "."
        // yields the directory itself, one lock lies under two references: dvp_locked stands for
        // it if NF_LOCKRESULT was given, and neither flag is set if it was not.
        vp_locked = lock_result && nd.vp != nd.dvp;
        dvp_locked = lock_result || nd.vp != nd.dvp;
        return 0;
    }

    int look_up_new_name(int dirfd)
    {
        TRY(look_up(dirfd));
        return nd.vp ? EEXIST : 0;
    }

    int look_up_new_name(int dirfd, either_string path)
    {
        TRY(copy_path(path));
        return look_up_new_name(dirfd);
    }

    // The component, for the operation that ends the lookup.
    lookup_component* finish()
    {
        // Callers pass this as an argument of the operation, so the mark is set before the
        // operation runs. The destructor then doesn't abort a lookup that a failed operation has
        // already ended.
        carried_out = true;
        return &nd.component;
    }

    // Runs VOP_CREATE or one of its kin.
    template <typename Operation, typename... Extra>
    int create(Operation operation, vattr attributes, Extra... extra)
    {
        vnode* created;
        // On failure created is never read. On success it goes into nd.vp for the destructor to
        // release; vp_locked is false then, as the callers look up without NF_LOCKRESULT.
        TRY(operation(nd.dvp, &created, finish(), &attributes, extra...));
        nd.vp = created;
        return 0;
    }

    int whiteout(int action)
    {
        // Unlike in create(), a failure here leaves the lookup unfinished, and the destructor
        // aborts it.
        TRY(VOP_WHITEOUT(nd.dvp, &nd.component, action));
        finish();
        return 0;
    }

    void unlock_directory()
    {
        // Clearing the flag makes a second call do nothing and has the destructor use vrele().
        if (std::exchange(dvp_locked, false))
            VOP_UNLOCK(nd.dvp);
    }

    bool is_dot() const { return nd.component.namelen == 1 && nd.component.name[0] == '.'; }
    bool is_dotdot() const { return nd.component.flags & NF_DOTDOT; }

    scoped_pathbuf pb;
    namei_data nd;
    bool dvp_locked = false;
    bool vp_locked = false;
    bool carried_out = false;
};

} // namespace

static vattr new_attributes(vtype type, mode_t permissions)
{
    vattr attributes;
    // Marks the attributes as not given; only type and mode are then filled in. Permissions of
    // 0666 under a umask of 022 become 0644.
    vattr_null(&attributes);
    attributes.type = type;
    attributes.mode = without_umask(permissions);
    return attributes;
}

int do_sys_mknodat(lwp* l, int dirfd, either_string path, mode_t mode, dev_t dev)
{
    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_MKNOD));
    directory_change change(NAMEI_CREATE, 0);
    TRY(change.copy_path(path));
    // Taken from the path before the lookup works on it, for the check on a new regular file
    // below.
    const veriexec_path given_path(change.pb);
    TRY(change.look_up_new_name(dirfd));

    vattr attributes = new_attributes(iftovt(mode), mode & ALLPERMS);
    switch (mode & S_IFMT) {
    case S_IFREG:
        TRY(veriexec_openchk(l, nullptr, given_path, O_CREAT));
        return change.create(VOP_CREATE, attributes);
    case S_IFCHR:
    case S_IFBLK:
    case S_IFMT: // a node that holds bad blocks
        attributes.rdev = dev;
        return dev == DEV_NONE ? EINVAL : change.create(VOP_MKNOD, attributes);
    case S_IFWHT:
        return change.whiteout(NAMEI_CREATE);
    default:
        return EINVAL;
    }
}

int do_sys_mkfifoat(lwp*, int dirfd, either_string path, mode_t mode)
{
    directory_change change(NAMEI_CREATE, 0);
    TRY(change.look_up_new_name(dirfd, path));
    return change.create(VOP_MKNOD, new_attributes(VFIFO, mode & ALLPERMS));
}

int do_posix_mknodat(lwp* l, int dirfd, either_string path, mode_t mode, dev_t dev)
{
    // A fifo made this way skips the KAUTH_SYSTEM_MKNOD check that do_sys_mknodat() starts with.
    // S_IFIFO with a dev other than 0 does go there, passes the check and the lookup, matches no
    // case and ends in EINVAL.
    return (mode & S_IFIFO) && dev == 0 ? do_sys_mkfifoat(l, dirfd, path, mode)
                                        : do_sys_mknodat(l, dirfd, path, mode, dev);
}

int do_sys_mkdirat(int dirfd, either_string path, mode_t mode)
{
    directory_change change(NAMEI_CREATE, NF_MAKEDIR);
    TRY(change.look_up_new_name(dirfd, path));
    // Set only after the lookup, so that VOP_MKDIR sees it in the component.
    change.nd.component.flags |= NF_BECOMESDIR;
    return change.create(VOP_MKDIR, new_attributes(VDIR, mode & ACCESSPERMS));
}

int do_sys_symlinkat(either_string text, int dirfd, either_string path)
{
    path_buffer target;
    // Copied in before a directory is locked, so a bad address or an overlong text fails with no
    // lookup to abort.
    TRY(text.copy_to(target, MAXPATHLEN));
    if (ktrace_on)
        ktr_kuser("symlink-target", target, strlen(target));

    directory_change change(NAMEI_CREATE, 0);
    TRY(change.look_up_new_name(dirfd, path));
    return change.create(VOP_SYMLINK, new_attributes(VLNK, ACCESSPERMS), target.get());
}

int do_sys_linkat(int dirfd, either_string path, int link_dirfd, either_string link, int flags)
{
    return with_path_vnode(dirfd, path, flags & AT_SYMLINK_FOLLOW ? LOOKUP_FOLLOW : LOOKUP_NOFOLLOW,
                           [=](vnode* vp) {
                               directory_change change(NAMEI_CREATE, 0);
                               // The file is held but not locked during this second lookup. The
                               // checks follow it because EXDEV needs the new directory's mount;
                               // when one fails, the destructor aborts the lookup.
                               TRY(change.look_up_new_name(link_dirfd, link));
                               if (vp->type == VDIR)
                                   return EPERM;
                               if (vp->mount != change.nd.dvp->mount)
                                   return EXDEV;
                               return VOP_LINK(change.nd.dvp, vp, change.finish());
                           });
}

int do_sys_unlinkat(int dirfd, either_string path, int flags)
{
    directory_change change(NAMEI_DELETE, NF_LOCKRESULT);
    TRY(change.copy_path(path));
    const veriexec_path given_path(change.pb);
    TRY(change.look_up(dirfd));

    // Not null, because a lookup for NAMEI_DELETE fails when the name is missing. NF_LOCKRESULT
    // has it locked together with its directory.
    vnode* const vp = change.nd.vp;
    const bool is_directory = vp->type == VDIR;
    if ((vp->vflag & VF_ROOT) || (is_directory && vp->mountedhere))
        return EBUSY;
    // A path such as "." gives the directory as its own entry, which can't be removed from itself.
    if (vp == change.nd.dvp)
        return EINVAL;
    if (is_directory != bool(flags & AT_REMOVEDIR))
        return is_directory ? EPERM : ENOTDIR;
    if (!is_directory) {
        TRY(veriexec_removechk(curlwp, vp, given_path));
        fileassoc_file_delete(vp);
    }

    change.nd.vp = nullptr; // the operation releases it
    return (is_directory ? VOP_RMDIR : VOP_REMOVE)(change.nd.dvp, vp, change.finish());
}

int sys_undelete(lwp*, const sys_undelete_args& args, syscall_result&)
{
    directory_change change(NAMEI_DELETE, NF_FINDWHITEOUT);
    // A whiteout has no vnode, so it passes as a free name and shows only in NF_WHITEOUTENTRY. An
    // existing file and a name without a whiteout both give EEXIST.
    TRY(change.look_up_new_name(AT_FDCWD, args.path));
    return change.nd.component.flags & NF_WHITEOUTENTRY ? change.whiteout(NAMEI_DELETE) : EEXIST;
}

static int ask_veriexec_about_rename(const namei_data& from, const namei_data& to)
{
    if (!veriexec_policy)
        return 0;
    path_buffer from_name, to_name;
    strlcpy(from_name, from.component.name, from.component.namelen + 1);
    strlcpy(to_name, to.component.name, to.component.namelen + 1);
    return veriexec_renamechk(curlwp, from.vp, from_name, to.vp, to_name);
}

static bool is_same_name(const namei_data& a, const namei_data& b)
{
    return a.dvp == b.dvp && a.component.namelen == b.component.namelen &&
           memcmp(a.component.name, b.component.name, a.component.namelen) == 0;
}

// Under the mount's rename lock. The target may have changed since its directory was last locked.
static int rename_locked(directory_change& source, directory_change& target, bool retain)
{
    namei_data &from = source.nd, &to = target.nd;

    // The target directory was unlocked while the rename lock was awaited, so the name may lead
    // elsewhere by now. The old result keeps its reference until relookup() has found the present
    // one.
    vnode_ref stale_target(std::exchange(to.vp, nullptr));
    vn_lock(to.dvp, VL_EXCLUSIVE | VL_RETRY);
    target.dvp_locked = true;
    TRY(relookup(to.dvp, &to.vp, &to.component, 0));
    target.vp_locked = to.vp != to.dvp;
    stale_target.reset();

    if (to.vp && (from.vp->type == VDIR) != (to.vp->type == VDIR))
        return from.vp->type == VDIR ? ENOTDIR : EISDIR;
    // This catches a directory moved into itself, as in renaming a to a/b.
    if (from.vp == to.dvp)
        return EINVAL;
    // Both names lead to one file. With retain nothing happens and both stay. Without it only a
    // rename to the very same name stops here; renaming link x to link y goes on to VOP_RENAME.
    if (from.vp == to.vp && (retain || is_same_name(from, to)))
        return 0;
    TRY(ask_veriexec_about_rename(from, to));

    // VOP_RENAME releases all four vnodes, whether or not it succeeds. Emptying the fields keeps
    // the destructors from releasing them again.
    const auto take = [](vnode*& vp) { return std::exchange(vp, nullptr); };
    return VOP_RENAME(take(from.dvp), take(from.vp), source.finish(), take(to.dvp), take(to.vp),
                      target.finish());
}

int do_sys_renameat(int from_dirfd, either_string from, int to_dirfd, either_string to, bool retain)
{
    directory_change source(NAMEI_DELETE, 0), target(NAMEI_RENAME, NF_DONTCACHE);
    TRY(source.copy_path(from));
    TRY(target.copy_path(to));

    TRY(source.look_up(from_dirfd));
    mount* const mp = source.nd.dvp->mount;
    // Keeps the file system from being suspended between the lookups and the rename.
    fstrans_guard transaction(mp);
    // Unlocked before the second lookup, which may need the same directory: a rename within one
    // directory would otherwise wait for its own lock.
    source.unlock_directory();
    if (source.is_dot() || source.is_dotdot())
        return EINVAL;

    if (source.nd.vp->type == VDIR)
        target.nd.component.flags |= NF_MAKEDIR | NF_BECOMESDIR;
    TRY(target.look_up(to_dirfd));
    target.unlock_directory();
    if (target.is_dot())
        return EISDIR;
    if (target.is_dotdot())
        return EINVAL;
    if (target.nd.dvp->mount != mp)
        return EXDEV;

    // Taken with neither directory locked, as rename_locked() locks the target directory under it:
    // rename lock first, directory second. Both directories are known to be on mp by now, so one
    // mount's lock covers the rename.
    TRY(mp->op->renamelock_enter(mp));
    scope_exit unlock([=] { mp->op->renamelock_exit(mp); });
    return rename_locked(source, target, retain);
}

int do_sys_readlinkat(lwp* l, int dirfd, either_string path, user_ptr<char> buffer, size_t size,
                      size_t* length)
{
    return with_path_vnode(dirfd, path, LOOKUP_NOFOLLOW | NF_LOCKRESULT | NF_SHAREDLOCK, [=](vnode* vp) {
        if (vp->type != VLNK)
            return EINVAL;
        if (vp->mount->flag & MNT_SYMPERM)
            TRY(VOP_ACCESS(vp, AM_READ, l->cred));

        // A size above MAXPATHLEN is cut to it. The length follows from what the link leaves
        // unfilled: a room of 1024 and a text of 10 bytes leave 1014, which gives 10.
        const size_t room = min(size, MAXPATHLEN);
        single_uio transfer(UIO_READ, l->process->vmspace, buffer.for_user(), room);
        TRY(VOP_READLINK(vp, &transfer, l->cred));
        *length = room - transfer.resid;
        return 0;
    });
}

int sys_readlinkat(lwp* l, const sys_readlinkat_args& args, syscall_result& result)
{
    size_t length;
    TRY(do_sys_readlinkat(l, args.fd, args.path, args.buffer, args.size, &length));
    result = length;
    return 0;
}

int sys_readlink(lwp* l, const sys_readlink_args& args, syscall_result& result)
{
    return sys_readlinkat(l, {AT_FDCWD, args.path, args.buffer, args.size}, result);
}

int sys___mknod50(lwp* l, const sys___mknod50_args& args, syscall_result&)
{
    return do_posix_mknodat(l, AT_FDCWD, args.path, args.mode, args.dev);
}

int sys_mknodat(lwp* l, const sys_mknodat_args& args, syscall_result&)
{
    return do_posix_mknodat(l, args.fd, args.path, args.mode, args.dev);
}

int sys_mkfifo(lwp* l, const sys_mkfifo_args& args, syscall_result&)
{
    return do_sys_mkfifoat(l, AT_FDCWD, args.path, args.mode);
}

int sys_mkfifoat(lwp* l, const sys_mkfifoat_args& args, syscall_result&)
{
    return do_sys_mkfifoat(l, args.fd, args.path, args.mode);
}

int sys_mkdir(lwp*, const sys_mkdir_args& args, syscall_result&)
{
    return do_sys_mkdir(args.path, args.mode);
}

int sys_mkdirat(lwp*, const sys_mkdirat_args& args, syscall_result&)
{
    return do_sys_mkdirat(args.fd, args.path, args.mode);
}

int sys_symlink(lwp*, const sys_symlink_args& args, syscall_result&)
{
    return do_sys_symlink(args.text, args.path);
}

int sys_symlinkat(lwp*, const sys_symlinkat_args& args, syscall_result&)
{
    return do_sys_symlinkat(args.text, args.fd, args.path);
}

int sys_link(lwp*, const sys_link_args& args, syscall_result&)
{
    return do_sys_linkat(AT_FDCWD, args.path, AT_FDCWD, args.link, AT_SYMLINK_FOLLOW);
}

int sys_linkat(lwp*, const sys_linkat_args& args, syscall_result&)
{
    return do_sys_linkat(args.fd, args.path, args.link_fd, args.link, args.flags);
}

int sys_unlink(lwp*, const sys_unlink_args& args, syscall_result&) { return do_sys_unlink(args.path); }

int sys_unlinkat(lwp*, const sys_unlinkat_args& args, syscall_result&)
{
    return do_sys_unlinkat(args.fd, args.path, args.flags);
}

int sys_rmdir(lwp*, const sys_rmdir_args& args, syscall_result&)
{
    return do_sys_unlinkat(AT_FDCWD, args.path, AT_REMOVEDIR);
}

int sys_rename(lwp*, const sys_rename_args& args, syscall_result&)
{
    return do_sys_rename(args.from, args.to, false);
}

int sys___posix_rename(lwp*, const sys___posix_rename_args& args, syscall_result&)
{
    // Passing true sets retain, so when both names are links to one file, both stay.
    return do_sys_rename(args.from, args.to, true);
}

int sys_renameat(lwp*, const sys_renameat_args& args, syscall_result&)
{
    return do_sys_renameat(args.from_fd, args.from, args.to_fd, args.to, false);
}

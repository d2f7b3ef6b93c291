// The system calls on extended attributes: the native family, and the one that goes by prefixed names.

#include "arch/mips/copy.h"
#include "kern/security/kauth.h"
#include "kern/trace/ktrace.h"
#include "kern/vfs/extattr.h"
#include "kern/vfs/syscall_support.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "syscalls/vfs_extattr.h"

// Sets, reads, lists and deletes extended attributes through two families of calls that share
// their bodies. A system call hands its argument record to set_attribute(), get_attribute(),
// delete_attribute() or list_attributes(); on_attribute() copies in the name and picks the name
// space, and on_file() finds the vnode by path or descriptor and turns the byte count into the
// result. The extattr_..._vp functions then do the work with the vnode locked. The record's fields
// select the variant at compile time: attrnamespace marks the native family, fd a call by
// descriptor. Here, NOCRED marks a request by the kernel itself and passes unchecked.
int extattr_check_cred(vnode* vp, int attrnamespace, kauth_cred* cred, accmode_t access)
{
    if (cred == NOCRED)
        return 0;
    return kauth_authorize_vnode(cred, kauth_extattr_action(access), vp, nullptr,
                                 genfs_can_extattr(vp, cred, access, attrnamespace));
}

// Supports no command, but still has to unlock the vnode, since the caller hands it over locked.
// The reference remains the caller's to drop.
int vfs_stdextattrctl(mount*, int, vnode* vp, int, const char*)
{
    if (vp)
        VOP_UNLOCK(vp);
    return EOPNOTSUPP;
}

static void trace_name(const char* name)
{
    if (ktrace_on)
        ktr_kuser("xattr-name", name, strlen(name));
}

static void trace_data(const char* label, user_ptr<const void> data, size_t size)
{
    if (ktrace_on)
        ktruser(label, data, size);
}

// Applies XATTR_CREATE and XATTR_REPLACE. A missing attribute fails under REPLACE and an existing
// one under CREATE, so with both flags set no call can succeed. The caller holds the vnode lock,
// which keeps the answer true until the attribute is written.
static int check_set_flags(vnode* vp, int attrnamespace, const char* name, int flags)
{
    if (!(flags & (XATTR_CREATE | XATTR_REPLACE)))
        return 0;
    size_t size;
    // With no transfer this only asks for the size. The size is not used; what matters is whether
    // the attribute is found.
    const int error = VOP_GETEXTATTR(vp, attrnamespace, name, nullptr, &size, curlwp->cred);
    if (error == ENODATA || error == ENOATTR)
        return flags & XATTR_REPLACE ? error : 0;
    // Other errors, such as a refused permission, are passed on rather than taken for a missing
    // attribute.
    return error ? error : flags & XATTR_CREATE ? EEXIST : 0;
}

static int extattr_set_vp(vnode* vp, int attrnamespace, const char* name, user_ptr<const void> data,
                          size_t size, int flags, size_t* done)
{
    // Covers both the existence check and the write, so that two creators cannot both find the
    // attribute missing.
    vnode_lock_guard locked(vp, VL_EXCLUSIVE);
    TRY(check_set_flags(vp, attrnamespace, name, flags));
    // Sizes with the top bit set are refused, since byte counts are handled as signed values
    // further on.
    if (ssize_t(size) < 0)
        return EINVAL;
    trace_name(name);
    trace_data("xattr-val", data, size);

    // Describes the user's buffer as the source of the write. The cast drops const because a uio
    // serves both directions; UIO_WRITE only reads from the buffer. Whatever the file system
    // leaves in resid was not stored: size 100 with resid 0 gives a count of 100.
    single_uio transfer(UIO_WRITE, curproc()->vmspace, const_cast<void*>(data.for_user()), size);
    TRY(VOP_SETEXTATTR(vp, attrnamespace, name, &transfer, curlwp->cred));
    *done = size - transfer.resid;
    return 0;
}

// Runs read(transfer, size) to fill the caller's buffer or, without one, to learn the size it would need.
template <typename Read>
static int read_to_user(vnode* vp, user_ptr<void> data, size_t size, const char* label, size_t* done,
                        Read read)
{
    vnode_lock_guard locked(vp, VL_EXCLUSIVE);
    *done = 0;
    // Tested before the size, so the size means nothing without a buffer; list_both_namespaces()
    // relies on this.
    if (!data)
        return read(nullptr, done);
    if (ssize_t(size) < 0)
        return EINVAL;

    single_uio transfer(UIO_READ, curproc()->vmspace, data.for_user(), size);
    // On failure the count stays 0, even if some bytes have already reached the user.
    TRY(read(&transfer, nullptr));
    *done = size - transfer.resid;
    // Traced after the transfer and with the length really copied, as the rest of the buffer holds
    // nothing of the attribute.
    trace_data(label, data, *done);
    return 0;
}

static int extattr_get_vp(vnode* vp, int attrnamespace, const char* name, user_ptr<void> data, size_t size,
                          size_t* done)
{
    trace_name(name);
    return read_to_user(vp, data, size, "xattr-val", done, [=](uio* transfer, size_t* needed) {
        return VOP_GETEXTATTR(vp, attrnamespace, name, transfer, needed, curlwp->cred);
    });
}

// `form` goes to the file system unchanged: the native calls pass EXTATTR_LIST_LENPREFIX for
// entries with a length in front, the others 0.
static int extattr_list_vp(vnode* vp, int attrnamespace, user_ptr<void> data, size_t size, int form,
                           size_t* done)
{
    return read_to_user(vp, data, size, "xattr-list", done, [=](uio* transfer, size_t* needed) {
        return VOP_LISTEXTATTR(vp, attrnamespace, transfer, needed, form, curlwp->cred);
    });
}

static int extattr_delete_vp(vnode* vp, int attrnamespace, const char* name)
{
    vnode_lock_guard locked(vp, VL_EXCLUSIVE);
    trace_name(name);
    return vn_extattr_delete_locked(vp, attrnamespace, name, curlwp->cred);
}

// Picks the name space by prefix: "security.x" belongs to the system, "user.x" and a plain "x" to
// the user. The prefix is only looked at; the attribute keeps its full name.
static int xattr_native(const char* name)
{
    for (const char* prefix : {"system.", "security.", "trusted."})
        if (strncmp(name, prefix, strlen(prefix)) == 0)
            return EXTATTR_NAMESPACE_SYSTEM;
    return EXTATTR_NAMESPACE_USER;
}

// The bodies below serve all forms of a call. The argument record tells them apart: it has a path or a
// descriptor, and a name space only in the native family.

enum final_link : uint32_t { FOLLOW = NSM_FOLLOW_NOEMULROOT, NO_FOLLOW = NSM_NOFOLLOW_NOEMULROOT };

// True for argument records with an attrnamespace field.
template <typename Args>
concept native_call = requires(Args args)
{
    args.attrnamespace;
};

// Runs action(vnode, count) and makes the count the call's result.
template <typename Args, typename Action>
static int on_file(const Args& args, final_link link, syscall_result& result, Action action)
{
    size_t count = 0;
    const auto run = [&](vnode* vp) { return action(vp, &count); };

    int error;
    // Decided at compile time, so a record needs only the field of the branch it takes.
    if constexpr (requires { args.fd; })
        error = with_fd_vnode(args.fd, run);
    else
        error = with_path_vnode(AT_FDCWD, args.path, link, run);
    // Stored on failure too, when it is whatever the action had counted so far.
    result = count;
    // The prefixed-name family reports a lack of support as ENOTSUP, the native one as EOPNOTSUPP.
    return error == EOPNOTSUPP && !native_call<Args> ? ENOTSUP : error;
}

// Runs action(vnode, name space, name, count).
template <typename Args, typename Action>
static int on_attribute(const Args& args, final_link link, syscall_result& result, Action action)
{
    // The actions use this buffer by pointer, which works because on_file() runs them before it
    // returns. A name that does not fit with its terminator fails in copyinstr().
    char name[EXTATTR_NAME_SIZE];
    TRY(copyinstr(args.name, name, sizeof(name), nullptr));

    int attrnamespace = xattr_native(name);
    // The native family states its name space, and that overrides the guess from the prefix.
    if constexpr (native_call<Args>)
        attrnamespace = args.attrnamespace;
    return on_file(args, link, result,
                   [&](vnode* vp, size_t* count) { return action(vp, attrnamespace, name, count); });
}

template <typename Args>
static int set_attribute(const Args& args, syscall_result& result, final_link link = FOLLOW)
{
    return on_attribute(
        args, link, result, [&](vnode* vp, int attrnamespace, const char* name, size_t* count) {
            // Native calls have no flags and return the number of bytes stored.
            if constexpr (native_call<Args>) {
                return extattr_set_vp(vp, attrnamespace, name, args.data, args.size, 0, count);
            } else {
                // The setxattr calls return 0 on success, so the byte count goes to a variable
                // nobody reads and on_file()'s count stays 0.
                size_t unreported;
                return extattr_set_vp(vp, attrnamespace, name, args.data, args.size, args.flags, &unreported);
            }
        });
}

template <typename Args>
static int get_attribute(const Args& args, syscall_result& result, final_link link = FOLLOW)
{
    return on_attribute(args, link, result,
                        [&](vnode* vp, int attrnamespace, const char* name, size_t* count) {
                            return extattr_get_vp(vp, attrnamespace, name, args.data, args.size, count);
                        });
}

// The count is left alone, so a successful delete returns 0.
template <typename Args>
static int delete_attribute(const Args& args, syscall_result& result, final_link link = FOLLOW)
{
    return on_attribute(args, link, result, [](vnode* vp, int attrnamespace, const char* name, size_t*) {
        return extattr_delete_vp(vp, attrnamespace, name);
    });
}

// The user's attributes, and the system's too if the caller may see them.
static int list_both_namespaces(vnode* vp, user_ptr<void> data, size_t size, size_t* count)
{
    TRY(extattr_list_vp(vp, EXTATTR_NAMESPACE_USER, data, size, 0, count));
    size_t more;
    // The second list goes right behind the first: with a 100-byte buffer and 30 bytes of user
    // names, the system names get 70 bytes from offset 30. Without a buffer, size - *count may
    // wrap around, but read_to_user() does not look at it then, and the two needed sizes are added
    // up.
    const int error =
        extattr_list_vp(vp, EXTATTR_NAMESPACE_SYSTEM, data ? data + *count : data, size - *count, 0, &more);
    if (!error)
        *count += more;
    // A caller who may not see the system's attributes gets the user's alone, with no sign that
    // there are more.
    return error == EPERM ? 0 : error;
}

template <typename Args>
static int list_attributes(const Args& args, syscall_result& result, final_link link = FOLLOW)
{
    return on_file(args, link, result, [&](vnode* vp, size_t* count) {
        if constexpr (native_call<Args>)
            return extattr_list_vp(vp, args.attrnamespace, args.data, args.size, EXTATTR_LIST_LENPREFIX,
                                   count);
        else
            return list_both_namespaces(vp, args.data, args.size, count);
    });
}

int sys_extattrctl(lwp*, const sys_extattrctl_args& args, syscall_result&)
{
    char name[EXTATTR_NAME_SIZE];
    // The name is optional; a null pointer is passed on as null below, and the array is then not
    // read.
    if (args.name)
        TRY(copyinstr(args.name, name, sizeof(name), nullptr));

    return with_path_vnode(AT_FDCWD, args.path, FOLLOW, [&](vnode* vp) {
        return with_mount_of(vp, [&](mount* mp) {
            vnode_ref file; // the file system unlocks it
            // The file is optional too, and the reference stays empty without it. It is looked up
            // locked because the file system's operation expects to unlock it; `file` drops the
            // reference afterwards.
            if (args.file)
                TRY(lookup_at(AT_FDCWD, args.file, NF_FOLLOWLAST | NF_LOCKRESULT, file.out()));
            return VFS_EXTATTRCTL(mp, args.command, file, args.attrnamespace, args.name ? name : nullptr);
        });
    });
}

int sys_extattr_set_file(lwp*, const sys_extattr_set_file_args& args, syscall_result& result)
{
    return set_attribute(args, result);
}

int sys_extattr_set_link(lwp*, const sys_extattr_set_link_args& args, syscall_result& result)
{
    return set_attribute(args, result, NO_FOLLOW);
}

int sys_extattr_set_fd(lwp*, const sys_extattr_set_fd_args& args, syscall_result& result)
{
    return set_attribute(args, result);
}

// The record of this family carries flags and no name space, which leads set_attribute() to its
// other branch.
int sys_setxattr(lwp*, const sys_setxattr_args& args, syscall_result& result)
{
    return set_attribute(args, result);
}

int sys_lsetxattr(lwp*, const sys_lsetxattr_args& args, syscall_result& result)
{
    return set_attribute(args, result, NO_FOLLOW);
}

int sys_fsetxattr(lwp*, const sys_fsetxattr_args& args, syscall_result& result)
{
    return set_attribute(args, result);
}

int sys_extattr_get_file(lwp*, const sys_extattr_get_file_args& args, syscall_result& result)
{
    return get_attribute(args, result);
}

int sys_extattr_get_link(lwp*, const sys_extattr_get_link_args& args, syscall_result& result)
{
    return get_attribute(args, result, NO_FOLLOW);
}

int sys_extattr_get_fd(lwp*, const sys_extattr_get_fd_args& args, syscall_result& result)
{
    return get_attribute(args, result);
}

int sys_getxattr(lwp*, const sys_getxattr_args& args, syscall_result& result)
{
    return get_attribute(args, result);
}

int sys_lgetxattr(lwp*, const sys_lgetxattr_args& args, syscall_result& result)
{
    return get_attribute(args, result, NO_FOLLOW);
}

int sys_fgetxattr(lwp*, const sys_fgetxattr_args& args, syscall_result& result)
{
    return get_attribute(args, result);
}

int sys_extattr_delete_file(lwp*, const sys_extattr_delete_file_args& args, syscall_result& result)
{
    return delete_attribute(args, result);
}

int sys_extattr_delete_link(lwp*, const sys_extattr_delete_link_args& args, syscall_result& result)
{
    return delete_attribute(args, result, NO_FOLLOW);
}

int sys_extattr_delete_fd(lwp*, const sys_extattr_delete_fd_args& args, syscall_result& result)
{
    return delete_attribute(args, result);
}

int sys_removexattr(lwp*, const sys_removexattr_args& args, syscall_result& result)
{
    return delete_attribute(args, result);
}

int sys_lremovexattr(lwp*, const sys_lremovexattr_args& args, syscall_result& result)
{
    return delete_attribute(args, result, NO_FOLLOW);
}

int sys_fremovexattr(lwp*, const sys_fremovexattr_args& args, syscall_result& result)
{
    return delete_attribute(args, result);
}

int sys_extattr_list_file(lwp*, const sys_extattr_list_file_args& args, syscall_result& result)
{
    return list_attributes(args, result);
}

int sys_extattr_list_link(lwp*, const sys_extattr_list_link_args& args, syscall_result& result)
{
    return list_attributes(args, result, NO_FOLLOW);
}

int sys_extattr_list_fd(lwp*, const sys_extattr_list_fd_args& args, syscall_result& result)
{
    return list_attributes(args, result);
}

// Lists user and system names together, where the native calls list the one name space they are
// given.
int sys_listxattr(lwp*, const sys_listxattr_args& args, syscall_result& result)
{
    return list_attributes(args, result);
}

int sys_llistxattr(lwp*, const sys_llistxattr_args& args, syscall_result& result)
{
    return list_attributes(args, result, NO_FOLLOW);
}

int sys_flistxattr(lwp*, const sys_flistxattr_args& args, syscall_result& result)
{
    return list_attributes(args, result);
}

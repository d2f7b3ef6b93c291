// The system calls on access-control lists.

#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/vfs/acl.h"
#include "kern/vfs/syscall_support.h"
#include "syscalls/vfs_acl.h"

// Gets, sets, deletes and checks the access-control list of a file found by path or by descriptor.
// A vacl_ function packs the type and the user's pointer into a lambda, and with_path_vnode() or
// with_fd_vnode() finds the vnode and runs it. Two type values stand for an older record layout;
// acl_copyin() and acl_copyout() convert it at the user boundary and current_type() translates the
// type, so the vnode operations see acl_record and the current types. The _file and _link calls
// differ in whether the lookup follows a last symbolic link.
static bool is_old_form(int type) { return type == ACL_TYPE_ACCESS_OLD || type == ACL_TYPE_DEFAULT_OLD; }

// Other values, even unknown ones, pass through unchanged, so refusing them is left to the vnode
// operation.
static int current_type(int type)
{
    return type == ACL_TYPE_ACCESS_OLD    ? ACL_TYPE_ACCESS
           : type == ACL_TYPE_DEFAULT_OLD ? ACL_TYPE_DEFAULT
                                          : type;
}

// Fills `acl` from the user's record, converting the old layout through a temporary one.
static int acl_copyin(user_ptr<const void> from, acl_record* acl, int type)
{
    if (is_old_form(type)) {
        const kmem_ptr<old_acl_record> old;
        TRY(copyin(from, old.get(), sizeof(*old)));
        return acl_copy_oldacl_into_acl(old.get(), acl);
    }
    TRY(copyin(from, acl, sizeof(*acl)));
    // The count comes from the user, so it is bounded before anything walks the entries by it. The
    // stated capacity must match exactly: a caller built for another array size would have another
    // record size.
    return acl->acl_maxcnt == ACL_MAX_ENTRIES && acl->acl_cnt <= ACL_MAX_ENTRIES ? 0 : EINVAL;
}

static int acl_copyout(const acl_record* acl, user_ptr<void> to, int type)
{
    if (is_old_form(type)) {
        const kmem_ptr<old_acl_record> old;
        TRY(acl_copy_acl_into_oldacl(acl, old.get()));
        return copyout(old.get(), to, sizeof(*old));
    }
    // The first word of the user's buffer says how many entries it has room for. It is read before
    // writing, as a full acl_record would overrun a smaller buffer.
    uint32_t room;
    TRY(ufetch_32(to, &room));
    return room == ACL_MAX_ENTRIES ? copyout(acl, to, sizeof(*acl)) : EINVAL;
}

// Each of these makes an action on a vnode.

static auto vacl_get_acl(int type, user_ptr<void> to)
{
    return [=](vnode* vp) {
        const kmem_ptr<acl_record> acl(acl_alloc(KM_SLEEP));
        {
            // The inner scope drops the lock before acl_copyout(), which can fault on the user's
            // page and sleep.
            vnode_lock_guard locked(vp, VL_EXCLUSIVE);
            TRY(VOP_GETACL(vp, current_type(type), acl.get(), curlwp->cred));
        }
        return acl_copyout(acl.get(), to, type);
    };
}

// A null `acl` asks the file system to remove the list, which is how vacl_delete() uses this.
static int store_acl(vnode* vp, int type, acl_record* acl)
{
    vnode_lock_guard locked(vp, VL_EXCLUSIVE);
    return VOP_SETACL(vp, current_type(type), acl, curlwp->cred);
}

static auto vacl_set_acl(int type, user_ptr<const void> from)
{
    return [=](vnode* vp) {
        const kmem_ptr<acl_record> acl;
        // The list is copied in before store_acl() takes the lock, so a bad pointer or count fails
        // with the vnode untouched.
        TRY(acl_copyin(from, acl.get(), type));
        return store_acl(vp, type, acl.get());
    };
}

static auto vacl_delete(int type)
{
    return [=](vnode* vp) { return store_acl(vp, type, nullptr); };
}

// Asks whether the list would be valid for this file and stores nothing. Unlike the other actions,
// it takes no vnode lock itself.
static auto vacl_aclcheck(int type, user_ptr<const void> from)
{
    return [=](vnode* vp) {
        const kmem_ptr<acl_record> acl;
        TRY(acl_copyin(from, acl.get(), type));
        return VOP_ACLCHECK(vp, current_type(type), acl.get(), curlwp->cred);
    };
}

// The thread argument is unused: the action takes its credentials from curlwp when it runs.
int kern___acl_get_path(lwp*, user_ptr<const char> path, int type, user_ptr<void> acl,
                        namei_simple_flags lookup)
{
    return with_path_vnode(AT_FDCWD, path, lookup, vacl_get_acl(type, acl));
}

int sys___acl_get_file(lwp* l, const sys___acl_get_file_args& args, syscall_result&)
{
    return kern___acl_get_path(l, args.path, args.type, args.acl, NSM_FOLLOW_NOEMULROOT);
}

int sys___acl_get_link(lwp* l, const sys___acl_get_link_args& args, syscall_result&)
{
    return kern___acl_get_path(l, args.path, args.type, args.acl, NSM_NOFOLLOW_NOEMULROOT);
}

int sys___acl_get_fd(lwp*, const sys___acl_get_fd_args& args, syscall_result&)
{
    return with_fd_vnode(args.fd, vacl_get_acl(args.type, args.acl));
}

int kern___acl_set_path(lwp*, user_ptr<const char> path, int type, user_ptr<const void> acl,
                        namei_simple_flags lookup)
{
    return with_path_vnode(AT_FDCWD, path, lookup, vacl_set_acl(type, acl));
}

int sys___acl_set_file(lwp* l, const sys___acl_set_file_args& args, syscall_result&)
{
    return kern___acl_set_path(l, args.path, args.type, args.acl, NSM_FOLLOW_NOEMULROOT);
}

int sys___acl_set_link(lwp* l, const sys___acl_set_link_args& args, syscall_result&)
{
    return kern___acl_set_path(l, args.path, args.type, args.acl, NSM_NOFOLLOW_NOEMULROOT);
}

int sys___acl_set_fd(lwp*, const sys___acl_set_fd_args& args, syscall_result&)
{
    return with_fd_vnode(args.fd, vacl_set_acl(args.type, args.acl));
}

int kern___acl_delete_path(lwp*, user_ptr<const char> path, int type, namei_simple_flags lookup)
{
    return with_path_vnode(AT_FDCWD, path, lookup, vacl_delete(type));
}

int sys___acl_delete_file(lwp* l, const sys___acl_delete_file_args& args, syscall_result&)
{
    return kern___acl_delete_path(l, args.path, args.type, NSM_FOLLOW_NOEMULROOT);
}

int sys___acl_delete_link(lwp* l, const sys___acl_delete_link_args& args, syscall_result&)
{
    return kern___acl_delete_path(l, args.path, args.type, NSM_NOFOLLOW_NOEMULROOT);
}

int sys___acl_delete_fd(lwp*, const sys___acl_delete_fd_args& args, syscall_result&)
{
    return with_fd_vnode(args.fd, vacl_delete(args.type));
}

int kern___acl_aclcheck_path(lwp*, user_ptr<const char> path, int type, user_ptr<const void> acl,
                             namei_simple_flags lookup)
{
    return with_path_vnode(AT_FDCWD, path, lookup, vacl_aclcheck(type, acl));
}

int sys___acl_aclcheck_file(lwp* l, const sys___acl_aclcheck_file_args& args, syscall_result&)
{
    return kern___acl_aclcheck_path(l, args.path, args.type, args.acl, NSM_FOLLOW_NOEMULROOT);
}

int sys___acl_aclcheck_link(lwp* l, const sys___acl_aclcheck_link_args& args, syscall_result&)
{
    return kern___acl_aclcheck_path(l, args.path, args.type, args.acl, NSM_NOFOLLOW_NOEMULROOT);
}

int sys___acl_aclcheck_fd(lwp*, const sys___acl_aclcheck_fd_args& args, syscall_result&)
{
    return with_fd_vnode(args.fd, vacl_aclcheck(args.type, args.acl));
}

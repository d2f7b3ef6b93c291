// The system calls that read and change a file's attributes.

#include "arch/mips/copy.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/vfs/syscall_support.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ref.h"
#include "kern/vfs/vnode_unlock.h"
#include "lib/atomic.h"
#include "syscalls/vfs_attr.h"

// Checks access, reports status and path limits, and changes mode, flags, owner and times of
// files. The changes are written as lambdas on a vnode (change_field(), change_owner(), the one in
// do_sys_utimensat()), which with_path_vnode() or with_fd_vnode() runs on the file found, so the
// forms by path, by link and by descriptor share one body. A change starts from a vattr cleared by
// vattr_null(), fills in just what is to change and passes it to VOP_SETATTR under an exclusive
// vnode lock. The time calls first bring their input to timespec form and end in
// do_sys_utimensat().
int do_sys_accessat(lwp* l, int dirfd, either_string path, int mode, int flags)
{
    if (mode & ~(R_OK | W_OK | X_OK))
        return EINVAL;
    scoped_pathbuf pb;
    TRY(pb.copy_in(path));

    // The ids are changed in a private copy, as the thread's own credentials must stay as they
    // are. Without AT_EACCESS the real ids decide: in a set-uid program with real uid 1000 and
    // effective uid 0, the answer is the one for uid 1000.
    kauth_cred* cred = kauth_cred_dup(l->cred);
    scope_exit free([=] { kauth_cred_free(cred); });
    if (!(flags & AT_EACCESS)) {
        kauth_cred_seteuid(cred, kauth_cred_getuid(cred));
        kauth_cred_setegid(cred, kauth_cred_getgid(cred));
    }

    namei_data nd(NAMEI_LOOKUP, lookup_flags_of(flags) | NF_LOCKRESULT | NF_SHAREDLOCK, pb);
    // Set before the lookup, so that searching the directories on the way is judged by the same
    // ids as the file itself.
    nd.component.cred = cred;
    TRY(fd_nameiat(dirfd, &nd));
    // Registered once the lookup has succeeded and there is a vnode to release. Being declared
    // after the other guard, it runs first, while the credentials still exist.
    scope_exit put([&] { vput(nd.vp); });
    // F_OK has no rights to ask about; the successful lookup is the answer.
    if (mode == F_OK)
        return 0;

    // Translates the mode bits one by one: R_OK | X_OK becomes AM_READ | AM_EXEC.
    const accmode_t rights =
        (mode & R_OK ? AM_READ : 0) | (mode & W_OK ? AM_WRITE : 0) | (mode & X_OK ? AM_EXEC : 0);
    TRY(VOP_ACCESS(nd.vp, rights, cred));
    // Permission alone does not make a file writable, so a request with W_OK must pass
    // vn_writechk() too.
    return mode & W_OK ? vn_writechk(nd.vp) : 0;
}

// The body of a stat by path, in line in the system calls with vn_stat() in it, so that they need no frame
// for it. The vnode found is locked as vn_stat() needs it, with the lock's usual take and release in line,
// and let go with its reference's usual release in line as well.
[[gnu::always_inline]] static inline int stat_path(int dirfd, either_string path, uint32_t lookup_flags,
                                                   struct stat* sb)
{
    vnode* vp;
    // On failure there is no reference yet, so returning at once leaks nothing.
    TRY(lookup_at_inline(dirfd, path, lookup_flags | NF_EMULROOT, &vp));
    int error;
    {
        // The scope ends the lock before vrele_inline(), which drops a reference on an unlocked
        // vnode. The error is kept in a variable so that the release happens on failure as well.
        inline_unlock_guard locked(vp, VL_EXCLUSIVE);
        error = vn_stat_inline(vp, sb);
    }
    vrele_inline(vp);
    return error;
}

// The same work as an ordinary function, for a result that stays in kernel memory.
int do_sys_statat(int dirfd, either_string path, uint32_t lookup_flags, struct stat* sb)
{
    return stat_path(dirfd, path, lookup_flags, sb);
}

// In line in the stat calls, which then need no frame of their own around it.
[[gnu::always_inline]] static inline int stat_to_user(int dirfd, user_ptr<const char> path,
                                                      uint32_t lookup_flags, user_ptr<struct stat> buffer)
{
    struct stat status;
    // The status is gathered in kernel memory first, so a failed lookup or stat leaves the user's
    // buffer untouched.
    TRY(stat_path(dirfd, path, lookup_flags, &status));
    return copyout(status, buffer);
}

int kern_pathconf(int* value, either_string path, int name, uint32_t lookup_flags)
{
    // The lookup returns the vnode locked, and the action queries it in that state. The answer
    // goes straight to `value`, which for the system calls is the result register.
    return with_path_vnode(AT_FDCWD, path, lookup_flags | NF_LOCKRESULT | NF_EMULROOT,
                           [=](vnode* vp) { return VOP_PATHCONF(vp, name, value); });
}

int sys_pathconf(lwp*, const sys_pathconf_args& args, syscall_result& result)
{
    return kern_pathconf(&result.first, args.path, args.name, LOOKUP_FOLLOW);
}

int sys_lpathconf(lwp*, const sys_lpathconf_args& args, syscall_result& result)
{
    return kern_pathconf(&result.first, args.path, args.name, LOOKUP_NOFOLLOW);
}

int sys_umask(lwp* l, const sys_umask_args& args, syscall_result& result)
{
    // Old and new mask change places in one atomic step, because threads sharing the cwdi may call
    // this at once and each must get the value it replaced. Bits outside ALLPERMS are dropped:
    // 0100022 is stored as 022.
    result = atomic_swap(&l->process->cwdi->cmask, args.mask & ALLPERMS);
    return 0;
}

// The changes below are actions on a vnode, to be combined with the ways of finding one.

static auto change_field(uint32_t vattr::*field, uint32_t value)
{
    return [=](vnode* vp) {
        vattr attributes;
        // Marks every attribute as "leave alone" (VNOVAL); the one assigned next is then the whole
        // request.
        vattr_null(&attributes);
        attributes.*field = value;
        vnode_lock_guard locked(vp, VL_EXCLUSIVE);
        return VOP_SETATTR(vp, &attributes, curlwp->cred);
    };
}

static auto change_flags(uint32_t flags) { return change_field(&vattr::flags, flags); }
// File type bits in the mode are masked off, so 0100644 asks for 0644.
static auto change_mode(mode_t mode) { return change_field(&vattr::mode, mode & ALLPERMS); }

// Decides which set-id bits survive a change of owner. The __posix_ calls use the second rule, the
// others the first by default.
enum class chown_rule {
    traditional, // a set-id bit goes when its id is given
    posix,       // both go unless the caller is privileged
};

// Returns the bits to clear, whether or not the file has them. With the traditional rule, a new
// uid and VNOVAL as gid give S_ISUID alone, so mode 06755 becomes 02755.
static mode_t set_id_bits_lost(vnode* vp, uid_t uid, gid_t gid, chown_rule rule)
{
    const auto loses = [=](uint32_t id, kauth_action keep) {
        if (rule == chown_rule::traditional)
            return id != VNOVAL;
        // The ids do not matter under this rule. Each bit has its own privilege, and any refusal
        // costs the file that bit, even if its id is not being changed.
        return kauth_authorize_vnode(curlwp->cred, keep, vp, nullptr, EPERM) != 0;
    };
    return (loses(uid, KAUTH_VNODE_KEEP_SUID) ? S_ISUID : 0) |
           (loses(gid, KAUTH_VNODE_KEEP_SGID) ? S_ISGID : 0);
}

static auto change_owner(uid_t uid, gid_t gid, chown_rule rule = chown_rule::traditional)
{
    return [=](vnode* vp) {
        // Held from reading the mode to writing it back, so that a concurrent chmod cannot be
        // undone by a stale mode.
        vnode_lock_guard locked(vp, VL_EXCLUSIVE);
        vattr attributes;
        TRY(VOP_GETATTR(vp, &attributes, curlwp->cred));
        const mode_t old_mode = attributes.mode;
        const mode_t new_mode = old_mode & ~set_id_bits_lost(vp, uid, gid, rule);

        // The record still holds what VOP_GETATTR returned. Without clearing it, every attribute
        // would be written back as if the caller had asked for it.
        vattr_null(&attributes);
        attributes.uid = uid;
        attributes.gid = gid;
        // If no bit is lost the mode stays VNOVAL, and the file system sees a pure change of
        // owner. An id of VNOVAL is left alone in the same way.
        if (new_mode != old_mode)
            attributes.mode = new_mode;
        return VOP_SETATTR(vp, &attributes, curlwp->cred);
    };
}

int do_sys_chmodat(lwp*, int dirfd, either_string path, mode_t mode, int flags)
{
    return with_path_vnode(dirfd, path, lookup_flags_of(flags), change_mode(mode));
}

int do_sys_chownat(lwp*, int dirfd, either_string path, uid_t uid, gid_t gid, int flags)
{
    return with_path_vnode(dirfd, path, lookup_flags_of(flags), change_owner(uid, gid));
}

// Indexes into the caller's pair of times, in the order the utimes family defines.
enum { ACCESS_TIME, MODIFICATION_TIME, TIME_COUNT };

// Turns the caller's pair into a setattr request. A null `times` means now for both; UTIME_OMIT
// leaves the field at VNOVAL, so that time is not changed.
static int requested_times(const timespec* times, vattr* attributes)
{
    vattr_null(attributes);
    timespec now = {};
    // Read once, before the loop, so that two times set to now are equal.
    nanotime(&now);

    timespec* const fields[TIME_COUNT] = {&attributes->atime, &attributes->mtime};
    int set_to_now = 0;
    for (int i = 0; i < TIME_COUNT; i++) {
        if (!times || times[i].tv_nsec == UTIME_NOW) {
            *fields[i] = now;
            set_to_now++;
        } else if (times[i].tv_nsec != UTIME_OMIT) {
            // Checked after the two markers, which lie outside the range of a real fraction and
            // would be refused here.
            if (times[i].tv_nsec < 0 || times[i].tv_nsec >= int32_t(NSEC_PER_SEC))
                return EINVAL;
            *fields[i] = {.tv_sec = times[i].tv_sec, .tv_nsec = times[i].tv_nsec};
        }
    }
    // Tells the file system that both times are the present, which POSIX allows to anyone who may
    // write the file, whereas chosen times need its owner. One UTIME_NOW beside a UTIME_OMIT
    // counts 1 and does not set the flag.
    if (set_to_now == TIME_COUNT)
        attributes->vaflags |= VA_UTIMES_NULL;
    return 0;
}

// An omitted modification time still has VNOVAL in tv_nsec and never counts as earlier. A failed
// VOP_GETATTR also gives false, so the birth time is then simply left alone.
static bool is_before_birth(vnode* vp, const timespec& time, kauth_cred* cred)
{
    vattr current;
    return time.tv_nsec != VNOVAL && VOP_GETATTR(vp, &current, cred) == 0 && time < current.birthtime;
}

// With a non-null `vp` the directory, path and lookup flags are ignored.
int do_sys_utimensat(lwp* l, int dirfd, vnode* vp, either_string path, uint32_t lookup_flags,
                     const timespec* times)
{
    vattr attributes;
    TRY(requested_times(times, &attributes));

    // Captures by reference because it may add the birth time to the request. A file cannot be
    // modified before it was born, so an earlier modification time pulls the birth time back with
    // it.
    const auto change_times = [&](vnode* target) {
        vnode_lock_guard locked(target, VL_EXCLUSIVE);
        if (is_before_birth(target, attributes.mtime, l->cred))
            attributes.birthtime = attributes.mtime;
        return VOP_SETATTR(target, &attributes, l->cred);
    };
    return vp ? change_times(vp) : with_path_vnode(dirfd, path, lookup_flags | NF_EMULROOT, change_times);
}

// The microsecond form: converts the pair to timespec and hands it on.
int do_sys_utimes(lwp* l, vnode* vp, either_string path, uint32_t lookup_flags, const timeval* times)
{
    timespec converted[TIME_COUNT];
    for (int i = 0; times && i < TIME_COUNT; i++) {
        const int32_t fraction = times[i].tv_usec;
        // UTIME_NOW and UTIME_OMIT are recognised in tv_usec too and carried over unscaled, since
        // multiplying would destroy them. Real fractions are scaled, 250000 becoming 250000000;
        // the range check keeps the product within 32 bits, 999999 giving 999999000.
        const bool is_marker = fraction == UTIME_NOW || fraction == UTIME_OMIT;
        if (!is_marker && (fraction < 0 || fraction >= int32_t(USEC_PER_SEC)))
            return EINVAL;
        converted[i] = {.tv_sec = times[i].tv_sec,
                        .tv_nsec = is_marker ? fraction : fraction * int32_t(NSEC_PER_USEC)};
    }
    // Null must stay null, as it means "now"; `converted` has not been filled in that case.
    return do_sys_utimens(l, vp, path, lookup_flags, times ? converted : nullptr);
}

// Acts on `vp`, or on the path if that is null.
template <typename Time>
static int set_user_times(int dirfd, vnode* vp, user_ptr<const char> path, uint32_t lookup_flags,
                          user_ptr<const Time> given)
{
    // Filled only if the user gave a pointer; otherwise null is passed on below and the array is
    // not read.
    Time times[TIME_COUNT];
    if (given)
        TRY(copyin(given, times, sizeof(times)));
    // The timeval route has no directory argument, so `dirfd` is dropped here. Its callers pass
    // AT_FDCWD, which makes no difference to them.
    if constexpr (std::is_same_v<Time, timeval>)
        return do_sys_utimes(curlwp, vp, path, lookup_flags, given ? times : nullptr);
    else
        return do_sys_utimensat(curlwp, dirfd, vp, path, lookup_flags, given ? times : nullptr);
}

// The descriptor form. The vnode found takes the place of the path, so the path arguments below
// are fillers.
template <typename Time>
static int set_user_times(int fd, user_ptr<const Time> given)
{
    return with_fd_vnode(fd, [=](vnode* vp) { return set_user_times(AT_FDCWD, vp, nullptr, 0, given); });
}

// Flags of 0 mean that the real ids are checked and a last symbolic link is followed.
int sys_access(lwp* l, const sys_access_args& args, syscall_result&)
{
    return do_sys_accessat(l, AT_FDCWD, args.path, args.mode, 0);
}

int sys_faccessat(lwp* l, const sys_faccessat_args& args, syscall_result&)
{
    return do_sys_accessat(l, args.fd, args.path, args.mode, args.flags);
}

int sys___stat50(lwp*, const sys___stat50_args& args, syscall_result&)
{
    return stat_to_user(AT_FDCWD, args.path, LOOKUP_FOLLOW, args.buffer);
}

int sys___lstat50(lwp*, const sys___lstat50_args& args, syscall_result&)
{
    return stat_to_user(AT_FDCWD, args.path, LOOKUP_NOFOLLOW, args.buffer);
}

int sys_fstatat(lwp*, const sys_fstatat_args& args, syscall_result&)
{
    return stat_to_user(args.fd, args.path, lookup_flags_of(args.flags), args.buffer);
}

int sys_chflags(lwp*, const sys_chflags_args& args, syscall_result&)
{
    return with_path_vnode(AT_FDCWD, args.path, LOOKUP_FOLLOW, change_flags(args.flags));
}

int sys_lchflags(lwp*, const sys_lchflags_args& args, syscall_result&)
{
    return with_path_vnode(AT_FDCWD, args.path, LOOKUP_NOFOLLOW, change_flags(args.flags));
}

int sys_fchflags(lwp*, const sys_fchflags_args& args, syscall_result&)
{
    return with_fd_vnode(args.fd, change_flags(args.flags));
}

int sys_chmod(lwp* l, const sys_chmod_args& args, syscall_result&)
{
    return do_sys_chmodat(l, AT_FDCWD, args.path, args.mode, 0);
}

int sys_lchmod(lwp* l, const sys_lchmod_args& args, syscall_result&)
{
    return do_sys_chmodat(l, AT_FDCWD, args.path, args.mode, AT_SYMLINK_NOFOLLOW);
}

int sys_fchmodat(lwp* l, const sys_fchmodat_args& args, syscall_result&)
{
    return do_sys_chmodat(l, args.fd, args.path, args.mode, args.flags);
}

int sys_fchmod(lwp*, const sys_fchmod_args& args, syscall_result&)
{
    return with_fd_vnode(args.fd, change_mode(args.mode));
}

int sys_chown(lwp* l, const sys_chown_args& args, syscall_result&)
{
    return do_sys_chownat(l, AT_FDCWD, args.path, args.uid, args.gid, 0);
}

int sys_lchown(lwp* l, const sys_lchown_args& args, syscall_result&)
{
    return do_sys_chownat(l, AT_FDCWD, args.path, args.uid, args.gid, AT_SYMLINK_NOFOLLOW);
}

int sys_fchownat(lwp* l, const sys_fchownat_args& args, syscall_result&)
{
    return do_sys_chownat(l, args.fd, args.path, args.uid, args.gid, args.flags);
}

int sys_fchown(lwp*, const sys_fchown_args& args, syscall_result&)
{
    return with_fd_vnode(args.fd, change_owner(args.uid, args.gid));
}

// The lookup is that of chown; what differs is the rule for the set-id bits.
int sys___posix_chown(lwp*, const sys___posix_chown_args& args, syscall_result&)
{
    return with_path_vnode(AT_FDCWD, args.path, LOOKUP_FOLLOW,
                           change_owner(args.uid, args.gid, chown_rule::posix));
}

int sys___posix_lchown(lwp*, const sys___posix_lchown_args& args, syscall_result&)
{
    return with_path_vnode(AT_FDCWD, args.path, LOOKUP_NOFOLLOW,
                           change_owner(args.uid, args.gid, chown_rule::posix));
}

int sys___posix_fchown(lwp*, const sys___posix_fchown_args& args, syscall_result&)
{
    return with_fd_vnode(args.fd, change_owner(args.uid, args.gid, chown_rule::posix));
}

int sys___utimes50(lwp*, const sys___utimes50_args& args, syscall_result&)
{
    return set_user_times(AT_FDCWD, nullptr, args.path, LOOKUP_FOLLOW, args.times);
}

int sys___lutimes50(lwp*, const sys___lutimes50_args& args, syscall_result&)
{
    return set_user_times(AT_FDCWD, nullptr, args.path, LOOKUP_NOFOLLOW, args.times);
}

// The type of args.times selects the template: timespec here, timeval in the utimes calls.
int sys_utimensat(lwp*, const sys_utimensat_args& args, syscall_result&)
{
    return set_user_times(args.fd, nullptr, args.path, lookup_flags_of(args.flags), args.times);
}

int sys___futimes50(lwp*, const sys___futimes50_args& args, syscall_result&)
{
    return set_user_times(args.fd, args.times);
}

int sys_futimens(lwp*, const sys_futimens_args& args, syscall_result&)
{
    return set_user_times(args.fd, args.times);
}

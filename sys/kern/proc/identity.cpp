// The system calls that report a process's identifiers and change its user, group and supplementary groups.

#include "syscalls/identity.h"
#include "kern/proc/proc.h"
#include "kern/proc/uidinfo.h"
#include "kern/security/kauth.h"

int sys_getpid_with_ppid(lwp* l, const sys_getpid_with_ppid_args&, syscall_result& result)
{
    // Both are read before the first store to the result, which might change them for all the compiler knows.
    const proc* p = l->process;
    const pid_t pid = p->pid, ppid = p->ppid;
    result.first = pid;
    result.second = ppid;
    return 0;
}

// This is the stored ppid and not parent->pid. proc_reparent() updates it only when init takes
// over, so a process does not see its debugger as its parent.
int sys_getppid(lwp* l, const sys_getppid_args&, syscall_result& result)
{
    result = l->process->ppid;
    return 0;
}

int sys_getuid_with_euid(lwp* l, const sys_getuid_with_euid_args&, syscall_result& result)
{
    result.first = kauth_cred_getuid(l->cred);
    result.second = kauth_cred_geteuid(l->cred);
    return 0;
}

int sys_geteuid(lwp* l, const sys_geteuid_args&, syscall_result& result)
{
    result = kauth_cred_geteuid(l->cred);
    return 0;
}

int sys_getgid_with_egid(lwp* l, const sys_getgid_with_egid_args&, syscall_result& result)
{
    result.first = kauth_cred_getgid(l->cred);
    result.second = kauth_cred_getegid(l->cred);
    return 0;
}

int sys_getegid(lwp* l, const sys_getegid_args&, syscall_result& result)
{
    result = kauth_cred_getegid(l->cred);
    return 0;
}

// The answer is 0 or 1. A forked child inherits the flag through inherit_settings().
int sys_issetugid(lwp* l, const sys_issetugid_args&, syscall_result& result)
{
    result = (l->process->flags & PF_SUGID) != 0;
    return 0;
}

int sys_getgroups(lwp* l, const sys_getgroups_args& args, syscall_result& result)
{
    const int count = kauth_cred_ngroups(l->cred);
    result = count;
    // A count of zero only asks how many groups there are, and nothing is copied out.
    if (args.count == 0)
        return 0;
    // A buffer that is too small is an error, not a cut: with 5 groups, room for 3 gives EINVAL
    // and room for 16 gets 5.
    return args.count < count ? EINVAL : kauth_cred_getgroups(l->cred, args.groups, count);
}

// The list goes into a fresh credential, so a failed copy leaves the process as it was. After
// that, kauth_proc_setgroups() takes the credential over and it is not freed here.
int sys_setgroups(lwp* l, const sys_setgroups_args& args, syscall_result&)
{
    kauth_cred* cred = kauth_cred_alloc();
    if (int error = kauth_cred_setgroups(cred, args.groups, args.count)) {
        kauth_cred_free(cred);
        return error;
    }
    return kauth_proc_setgroups(l, cred);
}

namespace {

// The three user ids of a credential, or its three group ids.
struct id_triple {
    id_t real, effective, saved;

    // Lets change_ids() notice that a request would change nothing.
    bool operator==(const id_triple&) const = default;
};

enum class id_kind { user, group };

} // namespace

static id_triple ids_of(const kauth_cred* cred, id_kind kind)
{
    if (kind == id_kind::user)
        return {kauth_cred_getuid(cred), kauth_cred_geteuid(cred), kauth_cred_getsvuid(cred)};
    return {kauth_cred_getgid(cred), kauth_cred_getegid(cred), kauth_cred_getsvgid(cred)};
}

// Stores all three as they are, so ID_UNCHANGED must have been replaced before the call.
static void store_ids(kauth_cred* cred, id_kind kind, const id_triple& ids)
{
    if (kind == id_kind::user) {
        kauth_cred_setuid(cred, ids.real);
        kauth_cred_seteuid(cred, ids.effective);
        kauth_cred_setsvuid(cred, ids.saved);
    } else {
        kauth_cred_setgid(cred, ids.real);
        kauth_cred_setegid(cred, ids.effective);
        kauth_cred_setsvgid(cred, ids.saved);
    }
}

// Each id must be ID_UNCHANGED or equal a current id that `allowed` permits for its place. Take
// seteuid() with real 1000, effective 1000 and saved 50: asking for 50 matches the saved id and
// passes, while 60 matches nothing and needs authorization.
static bool needs_no_privilege(const id_triple& wanted, const id_triple& now, unsigned allowed)
{
    const auto fits = [&](id_t id, unsigned as_real, unsigned as_effective, unsigned as_saved) {
        return id == ID_UNCHANGED || ((allowed & as_real) && id == now.real) ||
               ((allowed & as_effective) && id == now.effective) || ((allowed & as_saved) && id == now.saved);
    };
    return fits(wanted.real, ID_R_EQ_R, ID_R_EQ_E, ID_R_EQ_S) &&
           fits(wanted.effective, ID_E_EQ_R, ID_E_EQ_E, ID_E_EQ_S) &&
           fits(wanted.saved, ID_S_EQ_R, ID_S_EQ_E, ID_S_EQ_S);
}

static id_t or_current(id_t wanted, id_t current) { return wanted == ID_UNCHANGED ? current : wanted; }

// A process with 4 LWPs moves one process and three LWPs from one user to the other. Neither move
// is checked against a limit.
static void move_user_counts(const proc* p, uid_t from, uid_t to)
{
    // A process's first LWP is not counted.
    const int counted_lwps = p->lwp_count - 1;
    chgproccnt(from, -1);
    chgproccnt(to, 1);
    chglwpcnt(from, -counted_lwps);
    chglwpcnt(to, counted_lwps);
}

// How the saved id follows the others.
enum class saved_rule {
    // The saved id is used as passed, ID_UNCHANGED included.
    given,
    effective_if_real_changes, // as setreuid() and setregid() change it
};

// The ids are read under the same lock as the change, after the allocation that may sleep.
static int change_ids(lwp* l, id_kind kind, id_triple wanted, unsigned allowed,
                      saved_rule rule = saved_rule::given)
{
    proc* p = l->process;
    kauth_cred* changed = kauth_cred_alloc();
    proc_crmod_enter();
    kauth_cred* cred = p->cred;

    const id_triple now = ids_of(cred, kind);
    // From real 1000, effective 0, saved 0, a swap to real 0 and effective 1000 also makes the
    // saved id 1000. If the real id stays the same, the saved one does too.
    if (rule == saved_rule::effective_if_real_changes) {
        wanted.real = or_current(wanted.real, now.real);
        wanted.effective = or_current(wanted.effective, now.effective);
        wanted.saved = wanted.real == now.real ? ID_UNCHANGED : wanted.effective;
    }
    const id_triple next = {or_current(wanted.real, now.real), or_current(wanted.effective, now.effective),
                            or_current(wanted.saved, now.saved)};
    // The request is tested, not `next`. For seteuid(), `allowed` has no entry for the real or
    // saved id, so these pass only while they still read ID_UNCHANGED.
    const int error = needs_no_privilege(wanted, now, allowed)
                          ? 0
                          : kauth_authorize_process(cred, KAUTH_PROCESS_SET_IDS, p);
    // On an error or when nothing changes, the spare credential is given back and the process
    // keeps its old one.
    if (error != 0 || next == now) {
        proc_crmod_leave(nullptr, changed, false);
        return error;
    }

    // The clone carries over everything else, so only the three ids of this kind differ. The
    // current credential is not edited, since others may hold it.
    kauth_cred_clone(cred, changed);
    store_ids(changed, kind, next);
    // Processes are counted by real user id, as in proc_count_new(), so a change of the effective
    // or saved id moves nothing.
    if (kind == id_kind::user && next.real != now.real)
        move_user_counts(p, now.real, next.real);
    proc_crmod_leave(changed, cred, true);
    return 0;
}

// The caller's `allowed` decides which changes need no authorization.
int do_setresuid(lwp* l, uid_t real, uid_t effective, uid_t saved, unsigned allowed)
{
    return change_ids(l, id_kind::user, {real, effective, saved}, allowed);
}

int do_setresgid(lwp* l, gid_t real, gid_t effective, gid_t saved, unsigned allowed)
{
    return change_ids(l, id_kind::group, {real, effective, saved}, allowed);
}

// Without privilege the id must be the current real one. With real 1000 and effective and saved
// 50, setuid(1000) makes all three 1000, so 50 can't be taken up again without authorization.
static int set_all(lwp* l, id_kind kind, id_t id)
{
    return change_ids(l, kind, {id, id, id}, ID_R_EQ_R | ID_E_EQ_R | ID_S_EQ_R);
}

static int set_effective(lwp* l, id_kind kind, id_t id)
{
    return change_ids(l, kind, {ID_UNCHANGED, id, ID_UNCHANGED}, ID_E_EQ_R | ID_E_EQ_S);
}

static int set_real_and_effective(lwp* l, id_kind kind, id_t real, id_t effective)
{
    // The one pairing left out is a real id taken from the saved one. The saved entries are needed
    // because change_ids() may fill in a saved id that the caller did not name.
    constexpr unsigned ALLOWED =
        ID_R_EQ_R | ID_R_EQ_E | ID_E_EQ_R | ID_E_EQ_E | ID_E_EQ_S | ID_S_EQ_R | ID_S_EQ_E | ID_S_EQ_S;
    return change_ids(l, kind, {real, effective, ID_UNCHANGED}, ALLOWED,
                      saved_rule::effective_if_real_changes);
}

int sys_setuid(lwp* l, const sys_setuid_args& args, syscall_result&)
{
    return set_all(l, id_kind::user, args.uid);
}
int sys_setgid(lwp* l, const sys_setgid_args& args, syscall_result&)
{
    return set_all(l, id_kind::group, args.gid);
}
int sys_seteuid(lwp* l, const sys_seteuid_args& args, syscall_result&)
{
    return set_effective(l, id_kind::user, args.uid);
}
int sys_setegid(lwp* l, const sys_setegid_args& args, syscall_result&)
{
    return set_effective(l, id_kind::group, args.gid);
}

// Either argument may be ID_UNCHANGED; change_ids() puts in the current id once it holds the lock.
int sys_setreuid(lwp* l, const sys_setreuid_args& args, syscall_result&)
{
    return set_real_and_effective(l, id_kind::user, args.real, args.effective);
}

int sys_setregid(lwp* l, const sys_setregid_args& args, syscall_result&)
{
    return set_real_and_effective(l, id_kind::group, args.real, args.effective);
}

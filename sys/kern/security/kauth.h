// Credentials, and the one question behind every privilege: may this credential perform this action?
//
// The question goes to a scope and is put to all its listeners. One denial refuses; otherwise one consent
// allows; and if all defer it is refused, unless no security model is registered at all. Listeners run in the
// caller's context with the caller's locks held.
//
// A credential with more than one reference is never changed: get a private one with kauth_cred_copy() first.
#pragma once

#include "abi/ucred.h"
#include "kern/security/kauth_actions.h"
#include "lib/base.h"
#include "lib/user_ptr.h"

struct cwd_info;
struct kauth_key;
struct kauth_listener;
struct kauth_scope;
struct lwp;
struct proc;
struct secmodel;
struct tty;
struct vnode;

// Made only by kauth_cred_alloc(), which keeps more behind these fields.
struct kauth_cred {
    unsigned refcnt;
    uid_t uid, euid, svuid;
    gid_t gid, egid, svgid;
    unsigned ngroups;
    gid_t groups[NGROUPS];
};

// The kernel and a file system acting for themselves. Everything is allowed to them; never dereference them.
#define NOCRED (reinterpret_cast<kauth_cred*>(-1))
#define FSCRED (reinterpret_cast<kauth_cred*>(-2))

void kauth_init();

kauth_cred* kauth_cred_alloc();
void kauth_cred_hold(kauth_cred* cred);
void kauth_cred_free(kauth_cred* cred);
kauth_cred* kauth_cred_get(); // the current thread's, without a reference
void kauth_cred_clone(kauth_cred* from, kauth_cred* to);
kauth_cred* kauth_cred_dup(kauth_cred* cred);
kauth_cred* kauth_cred_copy(kauth_cred* cred); // trades the caller's reference for a private credential

void kauth_proc_fork(proc* parent, proc* child);
void kauth_proc_chroot(kauth_cred* cred, cwd_info* cwdi);
// Gives the current process the groups of `cred`, a private credential that this consumes.
[[nodiscard]] int kauth_proc_setgroups(lwp* l, kauth_cred* cred);

// clang-format off
inline unsigned kauth_cred_getrefcnt(const kauth_cred* cred) { return cred->refcnt; }
inline uid_t kauth_cred_getuid(const kauth_cred* cred) { return cred->uid; }
inline uid_t kauth_cred_geteuid(const kauth_cred* cred) { return cred->euid; }
inline uid_t kauth_cred_getsvuid(const kauth_cred* cred) { return cred->svuid; }
inline gid_t kauth_cred_getgid(const kauth_cred* cred) { return cred->gid; }
inline gid_t kauth_cred_getegid(const kauth_cred* cred) { return cred->egid; }
inline gid_t kauth_cred_getsvgid(const kauth_cred* cred) { return cred->svgid; }
inline unsigned kauth_cred_ngroups(const kauth_cred* cred) { return cred->ngroups; }
inline gid_t kauth_cred_group(const kauth_cred* cred, unsigned i) { return cred->groups[i]; }

inline void kauth_cred_setuid(kauth_cred* cred, uid_t uid) { cred->uid = uid; }
inline void kauth_cred_seteuid(kauth_cred* cred, uid_t uid) { cred->euid = uid; }
inline void kauth_cred_setsvuid(kauth_cred* cred, uid_t uid) { cred->svuid = uid; }
inline void kauth_cred_setgid(kauth_cred* cred, gid_t gid) { cred->gid = gid; }
inline void kauth_cred_setegid(kauth_cred* cred, gid_t gid) { cred->egid = gid; }
inline void kauth_cred_setsvgid(kauth_cred* cred, gid_t gid) { cred->svgid = gid; }
// clang-format on

// True if gid is a supplementary group; true if it is that or the effective group.
bool kauth_cred_ismember_gid(const kauth_cred* cred, gid_t gid);
bool kauth_cred_groupmember(const kauth_cred* cred, gid_t gid);

// True if the two share a real or effective user id.
bool kauth_cred_uidmatch(const kauth_cred* a, const kauth_cred* b);

[[nodiscard]] int kauth_cred_setgroups(kauth_cred* cred, const gid_t* groups, size_t count);
[[nodiscard]] int kauth_cred_setgroups(kauth_cred* cred, user_ptr<const gid_t> groups, size_t count);
[[nodiscard]] int kauth_cred_getgroups(const kauth_cred* cred, gid_t* groups, size_t count);
[[nodiscard]] int kauth_cred_getgroups(const kauth_cred* cred, user_ptr<gid_t> groups, size_t count);

void kauth_uucred_to_cred(kauth_cred* cred, const uucred* uuc);
void kauth_cred_to_uucred(uucred* uuc, const kauth_cred* cred);
int kauth_cred_uucmp(const kauth_cred* cred, const uucred* uuc); // 0 if they agree
void kauth_cred_toucred(const kauth_cred* cred, ucred* uc);
void kauth_cred_topcred(const kauth_cred* cred, pcred* pc);

// A security model's own storage in every credential.
[[nodiscard]] int kauth_register_key(secmodel* model, kauth_key** key);
void kauth_deregister_key(kauth_key* key);
void* kauth_cred_getdata(kauth_cred* cred, const kauth_key* key);
void kauth_cred_setdata(kauth_cred* cred, const kauth_key* key, void* value);

// An argument of an action: any pointer, or an integer or enumerator that fits in a word.
class kauth_arg {
public:
    constexpr kauth_arg(std::nullptr_t = nullptr) : word_(0) {}

    template <typename T>
    kauth_arg(T* pointer) : word_(reinterpret_cast<uintptr_t>(pointer))
    {}

    template <typename T>
    requires(std::is_integral_v<T> || std::is_enum_v<T>) &&
        (sizeof(T) <= sizeof(uintptr_t)) constexpr kauth_arg(T value) : word_(uintptr_t(value))
    {}

    // The value as the type that the caller passed: arg.as<proc*>(), arg.as<int>().
    template <typename T>
    T as() const
    {
        return T(word_);
    }

    constexpr bool operator==(const kauth_arg&) const = default;

private:
    uintptr_t word_;
};

// A question, as a listener sees it.
struct kauth_request {
    kauth_action action;
    kauth_cred* cred;
    void* cookie; // the scope's
    kauth_arg arg0, arg1, arg2, arg3;
};

enum kauth_result { KAUTH_RESULT_ALLOW, KAUTH_RESULT_DENY, KAUTH_RESULT_DEFER };

using kauth_listener_fn = kauth_result(const kauth_request& rq);

constexpr kauth_result kauth_allow_if(bool condition)
{
    return condition ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

constexpr kauth_result kauth_deny_if(bool condition)
{
    return condition ? KAUTH_RESULT_DENY : KAUTH_RESULT_DEFER;
}

// Every action, for a listener that may deny any.
inline constexpr kauth_action KAUTH_ANY_ACTION = ~kauth_action(0);

// The id is not copied. Null if it is taken; null if it is unknown. A listener that can deny only actions
// with one of the bits of `deniable` says so: a vnode question that has none of them, and that the file
// system allows, cannot be refused and is answered without asking it.
kauth_scope* kauth_register_scope(const char* id, kauth_listener_fn* default_listener, void* cookie);
kauth_listener* kauth_listen_scope(const char* id, kauth_listener_fn* callback,
                                   kauth_action deniable = KAUTH_ANY_ACTION);

// Questions take no lock, so these need a moment at which none can be under way.
void kauth_deregister_scope(kauth_scope* scope);
void kauth_unlisten_scope(kauth_listener* listener);

// 0 or EPERM.
[[nodiscard]] int kauth_authorize_action(kauth_scope* scope, kauth_cred* cred, kauth_action action,
                                         kauth_arg arg0 = {}, kauth_arg arg1 = {}, kauth_arg arg2 = {},
                                         kauth_arg arg3 = {});
[[nodiscard]] int kauth_authorize_generic(kauth_cred* cred, kauth_generic_action action, kauth_arg arg0 = {});
[[nodiscard]] int kauth_authorize_system(kauth_cred* cred, kauth_system_action action,
                                         kauth_system_request request = {}, kauth_arg arg1 = {},
                                         kauth_arg arg2 = {}, kauth_arg arg3 = {});
[[nodiscard]] int kauth_authorize_process(kauth_cred* cred, kauth_process_action action, proc* p,
                                          kauth_arg arg1 = {}, kauth_arg arg2 = {}, kauth_arg arg3 = {});
[[nodiscard]] int kauth_authorize_network(kauth_cred* cred, kauth_network_action action,
                                          kauth_network_request request = {}, kauth_arg arg1 = {},
                                          kauth_arg arg2 = {}, kauth_arg arg3 = {});
[[nodiscard]] int kauth_authorize_machdep(kauth_cred* cred, kauth_machdep_action action, kauth_arg arg0 = {},
                                          kauth_arg arg1 = {}, kauth_arg arg2 = {}, kauth_arg arg3 = {});
[[nodiscard]] int kauth_authorize_device(kauth_cred* cred, kauth_device_action action, kauth_arg arg0 = {},
                                         kauth_arg arg1 = {}, kauth_arg arg2 = {}, kauth_arg arg3 = {});
[[nodiscard]] int kauth_authorize_device_tty(kauth_cred* cred, kauth_device_action action, tty* tp);
[[nodiscard]] int kauth_authorize_device_spec(kauth_cred* cred, kauth_device_request request, vnode* vp);
[[nodiscard]] int kauth_authorize_device_passthru(kauth_cred* cred, dev_t dev, uint32_t bits, void* data);

// 0 if allowed, EACCES if denied, and the file system's own decision if all defer. Where the file system
// allows, only a denial can change the answer: a question that no listener may deny is answered in line.
inline constexpr int KAUTH_VNODE_NO_DECISION = -1;
extern kauth_action kauth_vnode_deniable; // what the vnode scope's listeners may deny; read without a lock
[[nodiscard]] int kauth_ask_vnode_listeners(kauth_cred* cred, kauth_action action, vnode* vp, vnode* dvp,
                                            int fs_decision);

// True if no listener may deny the action: where the file system allows it, it is allowed.
inline bool kauth_vnode_undeniable(kauth_action action) { return !(action & kauth_vnode_deniable); }

[[nodiscard]] inline int kauth_authorize_vnode(kauth_cred* cred, kauth_action action, vnode* vp, vnode* dvp,
                                               int fs_decision)
{
    if ((fs_decision == 0 || fs_decision == KAUTH_VNODE_NO_DECISION) && kauth_vnode_undeniable(action))
        return 0;
    return kauth_ask_vnode_listeners(cred, action, vp, dvp, fs_decision);
}

// The rights of an access mode (the vnode layer's AM_ bits, which kauth.cpp checks these against) that ask to
// read, to write and to execute.
inline constexpr uint32_t KAUTH_ACCMODE_READING = 0x480100;
inline constexpr uint32_t KAUTH_ACCMODE_WRITING = 0x1b45080;
inline constexpr uint32_t KAUTH_ACCMODE_EXECUTING = 0x40;

// The vnode actions that an access mode asks for. In line: every access check asks it.
inline kauth_action kauth_accmode_to_action(uint32_t access_mode)
{
    kauth_action action = 0;
    if (access_mode & KAUTH_ACCMODE_READING)
        action |= KAUTH_VNODE_READ;
    if (access_mode & KAUTH_ACCMODE_WRITING)
        action |= KAUTH_VNODE_WRITE;
    if (access_mode & KAUTH_ACCMODE_EXECUTING)
        action |= KAUTH_VNODE_EXECUTE;
    return action ? action : kauth_action(KAUTH_VNODE_ACCESS);
}

kauth_action kauth_extattr_action(uint32_t access_mode);

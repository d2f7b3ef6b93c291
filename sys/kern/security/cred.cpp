// Credentials: their life cycle, groups and exported forms.
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth_private.h"
#include "lib/atomic.h"

// Filler for unused slots of the groups array. The searches are bounded by ngroups, not by this
// value.
static constexpr gid_t NO_GROUP = ~gid_t(0);

// The cache hands out this larger object, while callers get a pointer to its kauth_cred base.
struct cred_record : kauth_cred {
    specificdata_holder specific;
};

struct kauth_key {
    secmodel* model;
    specificdata_key key;
};

static object_cache<cred_record> cred_cache{};
static specificdata_domain* cred_domain;

// The cast holds only for credentials from kauth_cred_alloc(); a bare kauth_cred has no holder
// behind it.
static specificdata_holder* specific_of(kauth_cred* cred)
{
    return &static_cast<cred_record*>(cred)->specific;
}

void kauth_cred_init()
{
    cred_cache.init("kcredpl");
    cred_domain = specificdata_domain_create();
}

// The one reference belongs to the caller. The holder is set up before the notice goes out, so
// that listeners can already attach data.
kauth_cred* kauth_cred_alloc()
{
    kauth_cred* const cred = cred_cache.create();
    cred->refcnt = 1;
    specificdata_init(cred_domain, specific_of(cred));
    kauth_cred_notify(cred, KAUTH_CRED_ALLOC);
    return cred;
}

void kauth_cred_hold(kauth_cred* cred) { atomic_inc(&cred->refcnt); }

// Only the call that brings the count to zero tears the credential down. Listeners are told first,
// while their data can still be fetched from the holder.
void kauth_cred_free(kauth_cred* cred)
{
    KASSERT(cred->refcnt > 0);
    if (atomic_dec_nv(&cred->refcnt) > 0)
        return;
    kauth_cred_notify(cred, KAUTH_CRED_FREE);
    specificdata_fini(cred_domain, specific_of(cred));
    cred_cache.put(static_cast<cred_record*>(cred));
}

kauth_cred* kauth_cred_get() { return curlwp->cred; }

static void copy_ids(const kauth_cred* from, kauth_cred* to)
{
    to->uid = from->uid;
    to->euid = from->euid;
    to->svuid = from->svuid;
    to->gid = from->gid;
    to->egid = from->egid;
    to->svgid = from->svgid;
}

// Leaves refcnt alone, since it counts the holders of each credential separately. Listeners get
// both credentials, so that they can carry their own data across.
void kauth_cred_clone(kauth_cred* from, kauth_cred* to)
{
    copy_ids(from, to);
    to->ngroups = from->ngroups;
    memcpy(to->groups, from->groups, sizeof(to->groups));
    kauth_cred_notify(from, KAUTH_CRED_COPY, to);
}

kauth_cred* kauth_cred_dup(kauth_cred* cred)
{
    kauth_cred* const copy = kauth_cred_alloc();
    kauth_cred_clone(cred, copy);
    return copy;
}

// Gives the caller a credential it may change in place, and consumes its reference to cred. With a
// count of 1 the caller is the sole holder and gets cred back; with 3 it gets a duplicate with a
// count of 1, and cred drops to 2.
kauth_cred* kauth_cred_copy(kauth_cred* cred)
{
    if (cred->refcnt == 1)
        return cred;
    kauth_cred* const copy = kauth_cred_dup(cred);
    kauth_cred_free(cred);
    return copy;
}

void kauth_proc_fork(proc* parent, proc* child)
{
    {
        // parent->cred is read twice, and the lock keeps both reads on the same credential.
        mutex_guard held(parent->lock);
        kauth_cred_hold(parent->cred);
        child->cred = parent->cred;
    }
    kauth_cred_notify(child->cred, KAUTH_CRED_FORK, parent, child);
}

void kauth_proc_chroot(kauth_cred* cred, cwd_info* cwdi) { kauth_cred_notify(cred, KAUTH_CRED_CHROOT, cwdi); }

// cred arrives with its new groups and takes only the ids from the old credential. The old one is
// what gets judged, so the new groups cannot help to authorize themselves.
int kauth_proc_setgroups(lwp* l, kauth_cred* cred)
{
    proc_crmod_enter();
    kauth_cred* const old = l->process->cred;
    copy_ids(old, cred);
    kauth_cred_notify(old, KAUTH_CRED_COPY, cred);

    const int error = kauth_authorize_process(old, KAUTH_PROCESS_SET_IDS, l->process);
    if (error)
        proc_crmod_leave(old, cred, false);
    else
        proc_crmod_leave(cred, old, true);
    return error;
}

// Searches the supplementary groups alone; kauth_cred_groupmember() counts the effective group as
// well.
bool kauth_cred_ismember_gid(const kauth_cred* cred, gid_t gid)
{
    for (unsigned i = 0; i < cred->ngroups; i++) {
        if (cred->groups[i] == gid)
            return true;
    }
    return false;
}

bool kauth_cred_groupmember(const kauth_cred* cred, gid_t gid)
{
    return cred->egid == gid || kauth_cred_ismember_gid(cred, gid);
}

// One id in common is enough: real 1000 with effective 0 matches real 0 with effective 5. Saved
// ids do not count.
bool kauth_cred_uidmatch(const kauth_cred* a, const kauth_cred* b)
{
    return a->uid == b->uid || a->uid == b->euid || a->euid == b->uid || a->euid == b->euid;
}

// count must not exceed NGROUPS, or ngroups would lead the searches past the array. groups may be
// the credential's own array, as each kept slot is then rewritten with itself.
static void store_groups(kauth_cred* cred, const gid_t* groups, size_t count)
{
    cred->ngroups = count;
    for (size_t i = 0; i < NGROUPS; i++)
        cred->groups[i] = i < count ? groups[i] : NO_GROUP;
}

int kauth_cred_setgroups(kauth_cred* cred, const gid_t* groups, size_t count)
{
    if (count > NGROUPS)
        return EINVAL;
    store_groups(cred, groups, count);
    return 0;
}

int kauth_cred_setgroups(kauth_cred* cred, user_ptr<const gid_t> groups, size_t count)
{
    if (count > NGROUPS)
        return EINVAL;
    // A failed copyin may leave the array half written, so storing zero groups wipes it. The
    // former groups are lost in that case, whereas EINVAL leaves them untouched.
    const int error = count ? copyin(groups, cred->groups, count * sizeof(gid_t)) : 0;
    store_groups(cred, cred->groups, error ? 0 : count);
    return error;
}

// A smaller count yields the first groups only; asking for more than there are is an error.
int kauth_cred_getgroups(const kauth_cred* cred, gid_t* groups, size_t count)
{
    if (count > cred->ngroups)
        return EINVAL;
    memcpy(groups, cred->groups, count * sizeof(gid_t));
    return 0;
}

int kauth_cred_getgroups(const kauth_cred* cred, user_ptr<gid_t> groups, size_t count)
{
    return count > cred->ngroups ? EINVAL : copyout(cred->groups, groups, count * sizeof(gid_t));
}

// cred must have no other holders, since its count is set to one. The single uid and gid fill the
// real, effective and saved ids alike, and groups beyond NGROUPS are dropped.
void kauth_uucred_to_cred(kauth_cred* cred, const uucred* uuc)
{
    cred->refcnt = 1;
    cred->uid = cred->euid = cred->svuid = uuc->uid;
    cred->gid = cred->egid = cred->svgid = uuc->gid;
    store_groups(cred, uuc->groups, min<unsigned>(uuc->ngroups, NGROUPS));
}

void kauth_cred_to_uucred(uucred* uuc, const kauth_cred* cred)
{
    uuc->uid = cred->euid;
    uuc->gid = cred->egid;
    uuc->ngroups = cred->ngroups;
    memcpy(uuc->groups, cred->groups, cred->ngroups * sizeof(gid_t));
}

// Returns zero for a match. The order of the groups does not matter, and the counts are compared
// first to keep the loop within uuc's list.
int kauth_cred_uucmp(const kauth_cred* cred, const uucred* uuc)
{
    bool same = cred->euid == uuc->uid && cred->egid == uuc->gid && int(cred->ngroups) == uuc->ngroups;
    for (unsigned i = 0; same && i < cred->ngroups; i++)
        same = kauth_cred_ismember_gid(cred, uuc->groups[i]);
    return !same;
}

void kauth_cred_toucred(const kauth_cred* cred, ucred* uc)
{
    *uc = {cred->refcnt, cred->euid, cred->egid, cred->ngroups};
    memcpy(uc->groups, cred->groups, cred->ngroups * sizeof(gid_t));
}

// Holds the real and saved ids, which kauth_cred_toucred() leaves out in favour of the effective
// ones.
void kauth_cred_topcred(const kauth_cred* cred, pcred* pc)
{
    *pc = {.uid = cred->uid,
           .svuid = cred->svuid,
           .gid = cred->gid,
           .svgid = cred->svgid,
           .refcnt = cred->refcnt};
}

// Needs the domain made by kauth_cred_init().
int kauth_register_key(secmodel* model, kauth_key** result)
{
    kmem_ptr<kauth_key> key;
    key->model = model;
    TRY(specificdata_key_create(cred_domain, &key->key, nullptr));
    *result = key.release();
    return 0;
}

void kauth_deregister_key(kauth_key* key)
{
    specificdata_key_delete(cred_domain, key->key);
    kmem_delete(key);
}

void* kauth_cred_getdata(kauth_cred* cred, const kauth_key* key)
{
    return specificdata_getspecific(cred_domain, specific_of(cred), key->key);
}

void kauth_cred_setdata(kauth_cred* cred, const kauth_key* key, void* value)
{
    specificdata_setspecific(cred_domain, specific_of(cred), key->key, value);
}

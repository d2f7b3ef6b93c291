// What both quota formats share: the cache of records, the charges and the control operations.
#include "ufs/ufs/quota.h"
#include "kern/alloc/hashinit.h"
#include "kern/alloc/pool.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "lib/string.h"
#include "ufs/ufs/ufs.h"

using dquot_chain = hlist<dquot, &dquot::hash_link>;

// Guards the hash table, its chains and the reference counts. A record's own lock is taken before
// this one; only a fresh record, which nobody can contend for, is locked the other way round.
mutex dqlock;
condvar dqcv{};
const char* const quotatypes[QUOTA_TYPES] = {"user", "group"};
const char* const limnames[QUOTA_OBJECTS] = {"block", "file"};

static object_cache<dquot> dquot_cache{};
static dquot_chain* dqhashtbl;
static uint32_t dqhash_mask;

// Call with dqlock held, as dqreinit can replace the table. Neighbouring ids fall into
// neighbouring chains: with a mask of 1023, id 1000 and a shifted address ending in 50, the sum
// 1050 selects chain 26.
static dquot_chain& chain_of(const vnode* file, uint32_t id)
{
    constexpr int ALIKE_BITS = 8;
    return dqhashtbl[(id + (reinterpret_cast<uintptr_t>(file) >> ALIKE_BITS)) & dqhash_mask];
}

void dqinit()
{
    mutex_init(&dqlock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&dqcv, "quota");
    dqhashtbl = hashinit<dquot_chain>(desiredvnodes, true, &dqhash_mask);
    dquot_cache.init("ufsdq");
}

void dqreinit()
{
    uint32_t mask;
    // Allocated before dqlock is taken, and the old table is freed after it is dropped, so the
    // lock covers only the move.
    dquot_chain* table = hashinit<dquot_chain>(desiredvnodes, true, &mask);
    {
        mutex_guard held(dqlock);
        std::swap(table, dqhashtbl);
        std::swap(mask, dqhash_mask);
        // After the swap, `table` and `mask` are the old ones, while chain_of already uses the
        // new.
        for (uint32_t i = 0; i <= mask; i++)
            while (dquot* dq = table[i].pop_front())
                chain_of(dq->file, dq->id).push_front(dq);
    }
    hashdone(table, mask);
}

void dqdone()
{
    pool_cache_bootstrap_destroy(&dquot_cache);
    hashdone(dqhashtbl, dqhash_mask);
    cv_destroy(&dqcv);
    mutex_destroy(&dqlock);
}

// For a record that is in no chain and has no other holder.
static void free_dquot(dquot* dq)
{
    mutex_destroy(&dq->lock);
    dquot_cache.put(dq);
}

// Gives the cached record a reference, or enters `fresh`, locked, if there is one.
static int find_or_enter(uint32_t id, ufs_mountdata* ump, int type, dquot* fresh, dquot** dqp)
{
    // Searching and entering under one hold of the lock keeps two records for the same id from
    // arising. Finding nothing without a `fresh` record is no error: the result is then null.
    mutex_guard held(dqlock);
    const ufs_quota_file& file = ump->quotas[type];
    if (!file.vp || file.closing)
        return ENODEV;

    dquot_chain& chain = chain_of(file.vp, id);
    // The file alone does not tell the type, since users and groups may share one.
    dquot* dq = chain.find([&](const dquot* other) {
        return other->id == id && other->file == file.vp && other->type == type && other->ump == ump;
    });
    if (!dq && (dq = fresh)) {
        dq->file = file.vp;
        chain.push_front(dq);
        mutex_enter(&dq->lock); // nobody else knows it yet
    }
    if (dq)
        dq->refs++;
    *dqp = dq;
    return 0;
}

// Those who find the record meanwhile wait for its lock.
static int load(dquot* dq)
{
    const int error = dq->ump->flags & UFS_QUOTA2 ? dq2get(dq) : dq1get(dq);
    dq->loaded = error == 0;
    // Out of its chain, the failed record cannot be found again, so the next dqget tries afresh.
    // Those already waiting for it see `loaded` false and get EIO.
    if (error != 0) {
        mutex_guard held(dqlock);
        dquot_chain::remove(dq);
    }
    // Taken in find_or_enter, when the record was entered.
    mutex_exit(&dq->lock);
    return error;
}

static int wait_until_loaded(dquot* dq)
{
    // The thread that entered the record holds this lock until load has finished, so getting it
    // means the outcome is known.
    mutex_guard held(dq->lock);
    return dq->loaded ? 0 : EIO;
}

int dqget(uint32_t id, ufs_mountdata* ump, int type, dquot** dqp)
{
    dquot *dq, *fresh = nullptr;
    *dqp = nullptr;
    TRY(find_or_enter(id, ump, type, nullptr, &dq));
    if (!dq) {
        // Made without dqlock, so another thread may enter the same id meanwhile; the second call
        // therefore searches again before it enters this one.
        fresh = dquot_cache.create();
        fresh->ump = ump;
        fresh->id = id;
        fresh->type = type;
        mutex_init(&fresh->lock, MUTEX_DEFAULT, IPL_NONE);
        const int error = find_or_enter(id, ump, type, fresh, &dq);
        // True if another record was found, and also if the second call failed, as dq is then
        // still null from the first. Either way the fresh record was never entered.
        if (dq != fresh)
            free_dquot(std::exchange(fresh, nullptr));
        TRY(error);
    }

    const int error = fresh ? load(dq) : wait_until_loaded(dq);
    if (error != 0)
        dqrele(dq);
    else
        *dqp = dq;
    return error;
}

void dqref(dquot* dq)
{
    // The caller must already have a reference; the lock does not keep an unreferenced record from
    // being freed before this runs.
    mutex_guard held(dqlock);
    dq->refs++;
}

// A modified record is written while it can still be found, or the next load would read old counts.
static bool drop_reference(dquot* dq)
{
    mutex_guard record(dq->lock);
    mutex_guard table(dqlock);
    // Others can find the record while dqlock is released for the write, so the count is tested
    // again. If a dqget raises it from 1 to 2 meanwhile, the loop ends, the count falls back to 1
    // and the record stays.
    while (dq->refs == 1 && dq->modified) {
        mutex_released unlocked(dqlock);
        dq1sync(dq);
    }
    if (--dq->refs > 0)
        return false;
    // A failed load or quota_retire_records may have taken it out already.
    if (dq->hash_link.linked())
        dquot_chain::remove(dq);
    return true;
}

void dqrele(dquot* dq)
{
    // Freed only here, after drop_reference has let go of the record's lock, because freeing
    // destroys that lock.
    if (dq && drop_reference(dq))
        free_dquot(dq);
}

void ufsquota_free(inode* ip)
{
    for (dquot*& dq : ip->quotas)
        dqrele(std::exchange(dq, nullptr));
}

static bool is_quota_file(const inode* ip)
{
    const ufs_quota_file* files = ip->ump->quotas;
    return ip->vnode == files[QUOTA_IDTYPE_USER].vp || ip->vnode == files[QUOTA_IDTYPE_GROUP].vp;
}

int getinoquota(inode* ip)
{
    if (is_quota_file(ip))
        return 0;
    for (int type = 0; type < QUOTA_TYPES; type++) {
        const uint32_t id = type == QUOTA_IDTYPE_USER ? ip->uid : ip->gid;
        dquot*& attached = ip->quotas[type];
        // The owner has changed since the record was attached. If a file goes from user 1000 to
        // 1001, the record of 1000 is released here and that of 1001 fetched below.
        if (attached && attached->id != id)
            dqrele(std::exchange(attached, nullptr));
        if (attached || !ip->ump->quotas[type].vp)
            continue;

        dquot* dq;
        // ENODEV means that quotas were switched off after the test above; dq is then null and the
        // inode goes without a record.
        if (const int error = dqget(id, ip->ump, type, &dq); error != 0 && error != ENODEV)
            return error;
        dqrele(std::exchange(attached, dq)); // a page fault may have been here meanwhile
    }
    return 0;
}

// The node lock keeps out the charges of page faults, which do not hold the vnode lock.
void quota_detach_inodes(ufs_mountdata* ump, int type)
{
    ufs_for_each_inode(ump->mount, [type](inode* ip) {
        dquot* dq;
        {
            rw_guard node_lock(ip->node.lock, RW_WRITER);
            dq = std::exchange(ip->quotas[type], nullptr);
        }
        // Released outside the node lock, as dropping the last reference can write the record to
        // the quota file.
        dqrele(dq);
        return 0;
    });
}

// With dqlock held. Gives the record a reference for the caller. Both types may share one file.
static dquot* hold_record_of(const ufs_mountdata* ump, int type)
{
    const vnode* file = ump->quotas[type].vp;
    // With no id to hash, every chain has to be searched.
    for (uint32_t i = 0; i <= dqhash_mask; i++) {
        dquot* dq = dqhashtbl[i].find([=](const dquot* other) {
            return other->file == file && other->type == type && other->ump == ump;
        });
        if (dq) {
            dq->refs++;
            return dq;
        }
    }
    return nullptr;
}

// Each round writes and unhashes one record, then searches from the start, because dqlock was
// dropped in between. It ends only if no records are being added, which find_or_enter ensures
// while the type is marked closing.
void quota_retire_records(ufs_mountdata* ump, int type)
{
    for (;;) {
        dquot* dq;
        {
            mutex_guard held(dqlock);
            if (!(dq = hold_record_of(ump, type)))
                return;
        }
        {
            // The reference from hold_record_of keeps the record alive while dqlock is dropped to
            // take the two locks in their order, and the write is done before dqlock is taken
            // again.
            mutex_guard record(dq->lock);
            dq1sync(dq);
            mutex_guard table(dqlock);
            if (dq->hash_link.linked())
                dquot_chain::remove(dq);
            // Inodes may still hold references, so the record can outlive its place in the table,
            // but it no longer points to the quota file.
            dq->file = nullptr;
        }
        dqrele(dq);
    }
}

void quota_mark_system(vnode* vp, bool system)
{
    vnode_lock_guard locked(vp, VL_EXCLUSIVE);
    vp->vflag = system ? vp->vflag | VF_SYSTEM : vp->vflag & ~VF_SYSTEM;
}

bool quota_exempt(kauth_cred* cred, int type, int object)
{
    // Zero from kauth means allowed, which here means that the limits do not bind this caller.
    return kauth_authorize_system(cred, KAUTH_SYSTEM_FS_QUOTA, KAUTH_SYSTEM_FS_QUOTA_EXEMPT, type, object) ==
           0;
}

int quota_charge(inode* ip, int object, int64_t change, kauth_cred* cred, int flags)
{
    // Snapshots, the log and the quota files themselves are charged to nobody.
    if ((ip->flags & (SF_SNAPSHOT | SF_LOG)) || is_quota_file(ip))
        return 0;
    // Comes before the test for zero, so a call with no change still attaches the records of the
    // current owner.
    TRY(getinoquota(ip));
    if (change == 0)
        return 0;
    return (ip->ump->flags & UFS_QUOTA2 ? quota2_check : quota1_check)(ip, object, change, cred, flags);
}

int qsync(mount* mp) { return mount_to_ufs(mp)->flags & UFS_QUOTA1 ? q1sync(mp) : 0; }

namespace {

// One request's mount and caller. Queries about the format and the types need no rights; the other
// commands check theirs before they reach the code of either format.
struct quota_command {
    ufs_mountdata* ump;
    lwp* caller;

    bool format2() const { return ump->flags & UFS_QUOTA2; }
    static bool is_type(int type) { return type >= 0 && type < QUOTA_TYPES; }
    static bool is_object(int object) { return object >= 0 && object < QUOTA_OBJECTS; }

    int authorize(kauth_system_request request, int32_t id = 0) const
    {
        return kauth_authorize_system(caller->cred, KAUTH_SYSTEM_FS_QUOTA, request, ump->mount, id);
    }

    int check_key(const quota_key_record* key) const
    {
        // Both numbers come from the request, and the type is used as an array index just below.
        if (!is_type(key->qk_idtype) || !is_object(key->qk_objtype))
            return EINVAL;
        return ump->quotas[key->qk_idtype].vp ? 0 : ENODEV;
    }

    int stat(quota_stat_record* info) const
    {
        constexpr uint32_t FORMAT1_RESTRICTIONS =
            QUOTA_RESTRICT_NEEDSQUOTACHECK | QUOTA_RESTRICT_UNIFORMGRACE | QUOTA_RESTRICT_32BIT;
        *info = {{}, QUOTA_TYPES, QUOTA_OBJECTS, format2() ? 0 : FORMAT1_RESTRICTIONS};
        strlcpy(info->qs_implname, format2() ? "ufs/ffs quota v2" : "ufs/ffs quota v1", QUOTA_NAMELEN);
        return 0;
    }

    static int idtypestat(int type, quota_idtype_record* info)
    {
        if (!is_type(type))
            return EINVAL;
        strncpy(info->qis_name, quotatypes[type], QUOTA_NAMELEN);
        return 0;
    }

    static int objtypestat(int object, quota_objtype_record* info)
    {
        if (!is_object(object))
            return EINVAL;
        strncpy(info->qos_name, limnames[object], QUOTA_NAMELEN);
        info->qos_isbytes = object == QUOTA_OBJTYPE_BLOCKS;
        return 0;
    }

    int get(const quota_key_record* key, quota_value_record* value) const
    {
        // Users may read their own record without further rights. User 1000 may ask for user id
        // 1000, but asking for group 1000 goes through the authorization.
        if (key->qk_idtype != QUOTA_IDTYPE_USER || uid_t(key->qk_id) != kauth_cred_geteuid(caller->cred))
            TRY(authorize(KAUTH_SYSTEM_FS_QUOTA_GET, key->qk_id));
        TRY(check_key(key));
        return (format2() ? quota2_handle_cmd_get : quota1_handle_cmd_get)(ump, key, value);
    }

    // Without a value, deletes the limits.
    int change(const quota_key_record* key, const quota_value_record* value) const
    {
        TRY(authorize(KAUTH_SYSTEM_FS_QUOTA_MANAGE, key->qk_id == QUOTA_DEFAULTID ? 0 : key->qk_id));
        TRY(check_key(key));
        // Only format 2 can delete; quota_handle_cmd turns the request away for format 1 before it
        // gets here.
        const int error = value ? (format2() ? quota2_handle_cmd_put : quota1_handle_cmd_put)(ump, key, value)
                                : quota2_handle_cmd_del(ump, key);
        return error == ENOENT ? 0 : error;
    }

    // Without a path, switches off.
    int switch_over(int type, const char* path) const
    {
        // Format 2 cannot be switched by these calls: switching on reports that it is busy,
        // switching off that it is unsupported.
        if (format2())
            return path ? EBUSY : EOPNOTSUPP;
        TRY(authorize(KAUTH_SYSTEM_FS_QUOTA_ON_OFF));
        if (!is_type(type))
            return EINVAL;
        return path ? quota1_handle_cmd_quotaon(caller, ump, type, path)
                    : quota1_handle_cmd_quotaoff(caller, ump, type);
    }
};

} // namespace

int quota_handle_cmd(mount* mp, lwp* l, quotactl_request* request)
{
    const quota_command command = {mount_to_ufs(mp), l};
    // Switching on must get through while neither format is active; everything else needs one of
    // them.
    if (request->op != QUOTACTL_QUOTAON && request->op != QUOTACTL_QUOTAOFF &&
        !(command.ump->flags & (UFS_QUOTA1 | UFS_QUOTA2)))
        return EOPNOTSUPP;

    switch (request->op) {
    case QUOTACTL_STAT:
        return command.stat(request->stat.info);
    case QUOTACTL_IDTYPESTAT:
        return command.idtypestat(request->idtypestat.idtype, request->idtypestat.info);
    case QUOTACTL_OBJTYPESTAT:
        return command.objtypestat(request->objtypestat.objtype, request->objtypestat.info);
    case QUOTACTL_GET:
        return command.get(request->get.key, request->get.value);
    case QUOTACTL_PUT:
        return command.change(request->put.key, request->put.value);
    case QUOTACTL_DEL:
        return command.format2() ? command.change(request->del.key, nullptr) : EOPNOTSUPP;
    case QUOTACTL_CURSOROPEN:
    case QUOTACTL_CURSORCLOSE:
    case QUOTACTL_CURSORGET:
        // Opening, closing and reading a cursor need the right to read quotas; the operations that
        // join below only move or test one. Format 1 has no cursors and falls through to the
        // refusal.
        if (command.format2())
            TRY(command.authorize(KAUTH_SYSTEM_FS_QUOTA_GET));
        [[fallthrough]];
    case QUOTACTL_CURSORSKIPIDTYPE:
    case QUOTACTL_CURSORATEND:
    case QUOTACTL_CURSORREWIND:
        return command.format2() ? quota2_handle_cursor_cmd(command.ump, request) : EOPNOTSUPP;
    case QUOTACTL_QUOTAON:
        return command.switch_over(request->quotaon.idtype, request->quotaon.quotafile);
    case QUOTACTL_QUOTAOFF:
        return command.switch_over(request->quotaoff.idtype, nullptr);
    }
    panic("Invalid quotactl operation %d\n", request->op);
}

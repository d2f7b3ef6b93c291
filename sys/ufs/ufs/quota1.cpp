// Quota format 1: a file of dqblk records, indexed by id, for each type.
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode_file.h"
#include "ufs/ufs/quota.h"
#include "ufs/ufs/ufs.h"

// Times are stored in 32 bits; one beyond that range is kept as the nearest that is in it.
static int32_t stored_time(int64_t seconds) { return clamp<int64_t>(seconds, INT32_MIN, INT32_MAX); }

// Stored limits are one too high so that 0 can mean no limit: stored 1 is a limit of 0, stored 101
// a limit of 100.
static int64_t decode_limit(uint32_t stored) { return stored == 0 ? QUOTA_NOLIMIT : int64_t{stored} - 1; }
// The highest limit that fits is UINT32_MAX - 1; anything above it becomes no limit instead of
// wrapping round to a small one.
static uint32_t encode_limit(uint64_t limit) { return limit >= UINT32_MAX ? 0 : limit + 1; }

static void decode(const dqblk* record, int object, quota_value_record* value)
{
    const dqblk::amount& amount = record->amounts[object];
    value->qv_hardlimit = decode_limit(amount.hard_limit);
    value->qv_softlimit = decode_limit(amount.soft_limit);
    value->qv_usage = amount.usage;
    value->qv_expiretime = record->expiry[object];
}

static void encode(const quota_value_record* value, int object, dqblk* record)
{
    // Usage saturates: 2^32 + 5 is kept as UINT32_MAX, not as 5.
    record->amounts[object] = {encode_limit(value->qv_hardlimit), encode_limit(value->qv_softlimit),
                               uint32_t(min<uint64_t>(value->qv_usage, UINT32_MAX))};
    record->expiry[object] = stored_time(value->qv_expiretime);
}

void dqblk_to_quotavals(const dqblk* record, quota_value_record* blocks, quota_value_record* files)
{
    decode(record, QUOTA_OBJTYPE_BLOCKS, blocks);
    decode(record, QUOTA_OBJTYPE_FILES, files);
}

void quotavals_to_dqblk(const quota_value_record* blocks, const quota_value_record* files, dqblk* record)
{
    encode(blocks, QUOTA_OBJTYPE_BLOCKS, record);
    encode(files, QUOTA_OBJTYPE_FILES, record);
}

static ufs_quota_file& file_of(const dquot* dq) { return dq->ump->quotas[dq->type]; }
// `limit` is in its stored form, so >= here means going over: a limit of 100 is stored as 101,
// which a usage of 100 does not reach and 101 does.
static bool reaches(uint64_t usage, uint32_t limit) { return limit != 0 && usage >= limit; }

// The expiry of id 0 is the grace period of everybody else.
static void start_grace(dquot* dq, int object)
{
    if (dq->id != 0)
        dq->record.expiry[object] = stored_time(time_second + file_of(dq).grace[object]);
}

// The caller has the quota file locked already if that is what it is renaming or removing.
static int transfer(uio_rw rw, dquot* dq, size_t* resid)
{
    // vn_rdwr takes the vnode lock itself unless told that it is held; without the flag a caller
    // holding it would wait for itself.
    const int ioflag = VOP_ISLOCKED(dq->file) == VL_EXCLUSIVE ? VIO_NODELOCKED : 0;
    // With a null `resid` a short transfer is an error, as a write needs. dq1get passes one, since
    // a read behind the end of the file comes back short.
    return vn_rdwr(rw, dq->file, &dq->record, sizeof(dqblk), off_t{dq->id} * sizeof(dqblk), UIO_SYSSPACE,
                   ioflag, file_of(dq).cred, resid, nullptr);
}

int dq1get(dquot* dq)
{
    size_t resid; // what lies behind the end of the file stays zero
    TRY(transfer(UIO_READ, dq, &resid));
    for (int object = 0; object < QUOTA_OBJECTS; object++)
        if (dq->record.expiry[object] == 0)
            start_grace(dq, object);
    return 0;
}

// What changes after the quotas went off is not counted.
int dq1sync(dquot* dq)
{
    return std::exchange(dq->modified, false) && dq->file ? transfer(UIO_WRITE, dq, nullptr) : 0;
}

int q1sync(mount* mp)
{
    // Many inodes share one record. dq1sync clears `modified`, so the first inode met has it
    // written and the others pass it by.
    ufs_for_each_inode(mp, [](inode* ip) {
        for (dquot* dq : ip->quotas) {
            if (dq && dq->modified) {
                mutex_guard held(dq->lock);
                dq1sync(dq);
            }
        }
        return 0;
    });
    return 0;
}

// Returns 0 or EDQUOT without charging. With a soft limit of 100 and a hard one of 120, going from
// 95 to 105 starts the grace and is allowed, 105 to 115 is allowed until the grace expires, and
// 115 to 125 is refused at once.
static int check_limits(inode* ip, dquot* dq, int object, int64_t change, kauth_cred* cred)
{
    mutex_guard held(dq->lock);
    const dqblk::amount& amount = dq->record.amounts[object];
    const uint64_t usage = amount.usage + change;
    const bool over_hard = reaches(usage, amount.hard_limit);
    // The exemption is looked up last, so charges within the limits do not pay for it.
    if ((!over_hard && !reaches(usage, amount.soft_limit)) || quota_exempt(cred, dq->type, object))
        return 0;

    const bool blocks = object == QUOTA_OBJTYPE_BLOCKS, is_owner = ip->uid == kauth_cred_geteuid(cred);
    const char *where = ip->ump->name(), *who = quotatypes[dq->type];
    // This charge is the one that crosses the soft limit. Should the other record still refuse it,
    // the usage stays below the limit and the next crossing starts the grace afresh.
    if (!over_hard && !reaches(amount.usage, amount.soft_limit)) {
        start_grace(dq, object);
        if (is_owner)
            uprintf("\n%s: warning, %s %s\n", where, who,
                    blocks ? "disk quota exceeded" : "inode quota exceeded");
        return 0;
    }
    // For id 0 the expiry field holds a length of time, not a date, so it must not be compared
    // with the clock.
    if (!over_hard && (dq->id == 0 || time_second <= dq->record.expiry[object]))
        return 0;

    // The order matters: a charge by somebody other than the owner is refused before `warned` is
    // touched, and so does not use up the owner's message.
    if (!is_owner || std::exchange(dq->warned[object], true))
        return EDQUOT;
    if (over_hard)
        uprintf(blocks ? "\n%s: write failed, %s disk limit reached\n"
                       : "\n%s: write failed, %s inode limit reached\n",
                where, who);
    else
        uprintf("\n%s: write failed, %s %s\n", where, who,
                blocks ? "disk quota exceeded for too long" : "inode quota exceeded for too long");
    return EDQUOT;
}

int quota1_check(inode* ip, int object, int64_t change, kauth_cred* cred, int flags)
{
    // Both records are asked before either is charged, so a refusal by the group leaves nothing to
    // take back from the user.
    if (change > 0 && !(flags & QUOTA_FORCE))
        for (dquot* dq : ip->quotas)
            if (dq)
                TRY(check_limits(ip, dq, object, change, cred));

    for (dquot* dq : ip->quotas) {
        if (!dq)
            continue;
        mutex_guard held(dq->lock);
        uint32_t& usage = dq->record.amounts[object].usage;
        // The sum is made in 64 bits and clamped: crediting 8 to a usage of 5 gives 0, not a huge
        // count.
        usage = clamp<int64_t>(usage + change, 0, UINT32_MAX);
        if (change < 0)
            dq->warned[object] = false;
        dq->modified = true;
    }
    return 0;
}

// With dqlock held.
static void wait_until_settled(const ufs_quota_file& file)
{
    // cv_wait drops dqlock while it sleeps, so the flags are tested again after each wakeup.
    while (file.opening || file.closing)
        cv_wait(&dqcv, &dqlock);
}

static int open_quota_file(const char* path, lwp* l, vnode** vpp)
{
    const pathbuf_ref name(pathbuf_create(path));
    if (!name)
        return ENOMEM;
    TRY(vn_open(nullptr, name, 0, FREAD | FWRITE, 0, vpp, nullptr, nullptr));
    VOP_UNLOCK(*vpp);
    // From here on the file is open, so turning it down means closing it with the flags it was
    // opened with.
    if ((*vpp)->type == VREG)
        return 0;
    vn_close(*vpp, FREAD | FWRITE, l->cred);
    return EACCES;
}

// Id 0's record supplies the periods. If it cannot be loaded, or holds no positive time, the
// default applies.
static void read_grace_periods(ufs_mountdata* ump, int type)
{
    locked_dquot defaults;
    const bool found = defaults.get(ump, type, 0) == 0;
    for (int object = 0; object < QUOTA_OBJECTS; object++) {
        const int32_t stored = found ? defaults->record.expiry[object] : 0;
        ump->quotas[type].grace[object] = stored > 0 ? stored : QUOTA_DEFAULT_GRACE;
    }
}

int quota1_handle_cmd_quotaon(lwp* l, ufs_mountdata* ump, int type, const char* path)
{
    if (ump->mount->wapbl)
        return quota1_refuse_journal(ump);
    ufs_quota_file& file = ump->quotas[type];
    vnode* vp;
    TRY(open_quota_file(path, l, &vp));
    // Switching on the file already in use just rereads the grace periods and attaches records
    // again; a different file first has the old one switched off.
    if (vp == file.vp)
        vn_close(vp, FREAD | FWRITE, l->cred); // the first open serves on
    else
        quota1_handle_cmd_quotaoff(l, ump, type);
    quota_mark_system(vp, true);

    {
        mutex_guard held(dqlock);
        wait_until_settled(file);
        file.opening = true;
        file.vp = vp;
        // The credential is still there when the same file is switched on again; taking another
        // would leak a reference.
        if (!file.cred)
            kauth_cred_hold(file.cred = l->cred);
    }
    ump->mount->flag |= MNT_QUOTA;
    // Must come before the walk: loading any other id may start a grace, which uses these periods.
    read_grace_periods(ump, type);
    // Files already open for writing get their records now. UFS_QUOTA1 goes up after the walk, and
    // until then chkdq and chkiq charge nothing on behalf of this format.
    const int error = ufs_for_each_inode(
        ump->mount, [](inode* ip) { return ip->vnode->writecount > 0 ? getinoquota(ip) : 0; });
    {
        mutex_guard held(dqlock);
        file.opening = false;
        cv_broadcast(&dqcv);
        ump->flags |= UFS_QUOTA1;
    }
    // `opening` has to be cleared by now, or quotaoff would wait for it for ever.
    if (error != 0)
        quota1_handle_cmd_quotaoff(l, ump, type);
    return error;
}

int quota1_refuse_journal(const ufs_mountdata* ump)
{
    printf("%s: quota v1 cannot be used with -o log\n", ump->name());
    return EOPNOTSUPP;
}

int quota1_handle_cmd_quotaoff(lwp* l, ufs_mountdata* ump, int type)
{
    ufs_quota_file& file = ump->quotas[type];
    {
        mutex_guard held(dqlock);
        wait_until_settled(file);
        if (!file.vp)
            return 0;
        // Keeps other switches of this type waiting while dqlock is dropped for the slow work
        // below.
        file.closing = true;
    }
    // The slot stays filled during both steps, because writing a record out still takes the
    // credential from it.
    quota_detach_inodes(ump, type);
    quota_retire_records(ump, type);

    ufs_quota_file closed;
    {
        mutex_guard held(dqlock);
        // Emptying the slot also clears `closing`, so waiters wake to a settled state.
        closed = std::exchange(file, {});
        cv_broadcast(&dqcv);
        if (!ump->quotas[QUOTA_IDTYPE_USER].vp && !ump->quotas[QUOTA_IDTYPE_GROUP].vp) {
            ump->flags &= ~UFS_QUOTA1;
            ump->mount->flag &= ~MNT_QUOTA;
        }
    }
    kauth_cred_free(closed.cred);
    quota_mark_system(closed.vp, false);
    return vn_close(closed.vp, FREAD | FWRITE, l->cred);
}

bool quota1_files_busy(ufs_mountdata* ump, bool writers_only)
{
    mutex_guard held(dqlock);
    for (const ufs_quota_file& file : ump->quotas) {
        if (!file.vp)
            continue;
        int opens = 0; // both types may share a file
        for (const ufs_quota_file& other : ump->quotas)
            opens += other.vp == file.vp;
        // If user and group share a file, `opens` is 2: two references are the quotas' own, and a
        // third makes it busy.
        if ((writers_only ? int(file.vp->writecount) : vrefcnt(file.vp)) > opens)
            return true;
    }
    return false;
}

void quota1_umount(mount* mp)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    // quotaoff clears UFS_QUOTA1 with the last open type, which also ends this loop.
    for (int type = 0; type < QUOTA_TYPES && (ump->flags & UFS_QUOTA1); type++)
        quota1_handle_cmd_quotaoff(curlwp, ump, type);
}

static uint32_t record_id(const quota_key_record* key)
{
    return key->qk_id == QUOTA_DEFAULTID ? 0 : key->qk_id;
}

int quota1_handle_cmd_get(ufs_mountdata* ump, const quota_key_record* key, quota_value_record* value)
{
    locked_dquot dq;
    TRY(dq.get(ump, key->qk_idtype, record_id(key)));
    decode(&dq->record, key->qk_objtype, value);
    if (key->qk_id != QUOTA_DEFAULTID)
        value->qv_grace = QUOTA_NOTIME;
    else
        value->qv_grace = value->qv_expiretime > 0 ? value->qv_expiretime : QUOTA_DEFAULT_GRACE;
    return 0;
}

int quota1_handle_cmd_put(ufs_mountdata* ump, const quota_key_record* key, const quota_value_record* value)
{
    const int object = key->qk_objtype;
    locked_dquot dq;
    TRY(dq.get(ump, key->qk_idtype, record_id(key)));
    dq->modified = true;
    // The chained assignment gives the live grace period the same 32-bit value as the record, so
    // both agree after a reload.
    if (dq->id == 0 && value->qv_grace != QUOTA_NOTIME)
        file_of(dq).grace[object] = dq->record.expiry[object] = stored_time(value->qv_grace);
    // A default key carries nothing but the grace period here; its limits are not stored.
    if (key->qk_id == QUOTA_DEFAULTID)
        return 0;

    dqblk::amount& amount = dq->record.amounts[object];
    // The grace starts only on a crossing. With a usage of 50, lowering the soft limit from 100 to
    // 40 starts it, while going on from 40 to 30 leaves the clock running.
    const bool was_over = reaches(amount.usage, amount.soft_limit);
    amount.hard_limit = encode_limit(value->qv_hardlimit);
    amount.soft_limit = encode_limit(value->qv_softlimit);
    if (!reaches(amount.usage, amount.soft_limit))
        dq->warned[object] = false;
    else if (!was_over)
        start_grace(dq, object);
    return 0;
}

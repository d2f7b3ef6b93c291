// Disk quotas: limits on the blocks and files of each user and group.
//
// Format 1 keeps them in ordinary files, switched on by hand, whose usage counts are only as good as the
// last check. Format 2 keeps them in nameless files of the file system and updates them with every charge.
// Both share a cache of dquot records. Lock order: the user's record, the group's record, dqlock.
#pragma once

#include "abi/ufs.h"
#include "ufs/ufs/inode.h"

inline constexpr int QUOTA_FORCE = 0x1; // charge without regard to the limits
inline constexpr time_t QUOTA_DEFAULT_GRACE = 7 * 24 * 60 * 60;

struct dquot {
    hlist_link<dquot> hash_link; // this and the next: dqlock
    uint32_t refs;
    ufs_mountdata* ump;
    vnode* file; // null once its quota file has closed
    uint32_t id;
    uint8_t type;

    mutex lock;    // guards all below
    bool loaded;   // false after a failed load
    bool modified; // format 1: must be written
    bool warned[QUOTA_OBJECTS];
    union {
        dqblk record; // format 1
        off_t entry;  // format 2: the offset of the id's entry; 0 if it has none
    };
};

extern mutex dqlock;
extern condvar dqcv; // a quota file has finished opening or closing
extern const char* const quotatypes[QUOTA_TYPES];
extern const char* const limnames[QUOTA_OBJECTS];

void dqinit();
void dqreinit();
void dqdone();

// ENODEV if quotas of that type are off.
[[nodiscard]] int dqget(uint32_t id, ufs_mountdata* ump, int type, dquot** dqp);
void dqref(dquot* dq);
void dqrele(dquot* dq); // null is ignored

// One id's record, referenced and locked for a scope.
class locked_dquot : noncopyable {
public:
    ~locked_dquot()
    {
        if (dq_)
            mutex_exit(&dq_->lock);
        dqrele(dq_);
    }

    [[nodiscard]] int get(ufs_mountdata* ump, int type, uint32_t id)
    {
        TRY(dqget(id, ump, type, &dq_));
        mutex_enter(&dq_->lock);
        return 0;
    }

    operator dquot*() const { return dq_; }
    dquot* operator->() const { return dq_; }

private:
    dquot* dq_ = nullptr;
};

// An inode holds the records of its owner and its group.
inline void ufsquota_init(inode* ip)
{
    ip->quotas[QUOTA_IDTYPE_USER] = ip->quotas[QUOTA_IDTYPE_GROUP] = nullptr;
}
void ufsquota_free(inode* ip);
[[nodiscard]] int getinoquota(inode* ip);
void quota_detach_inodes(ufs_mountdata* ump, int type);
// Format 1, once no inode can attach a record of the type any more: writes out the records still held (by
// inodes on their way out, which the walk over the inodes passes by) and cuts them off their file, which
// is about to close.
void quota_retire_records(ufs_mountdata* ump, int type);
void quota_mark_system(vnode* vp, bool system); // so that unmounting leaves it for last
bool quota_exempt(kauth_cred* cred, int type, int object);

[[nodiscard]] int quota_charge(inode* ip, int object, int64_t change, kauth_cred* cred, int flags);

// Charge or credit DEV_BSIZE units, and files; inside a journal operation. Only a charge can be refused.
inline int chkdq(inode* ip, int64_t change, kauth_cred* cred, int flags)
{
    const bool on = ip->ump->flags & (UFS_QUOTA1 | UFS_QUOTA2);
    return on ? quota_charge(ip, QUOTA_OBJTYPE_BLOCKS, change, cred, flags) : 0;
}

inline int chkiq(inode* ip, int change, kauth_cred* cred, int flags)
{
    const bool on = ip->ump->flags & (UFS_QUOTA1 | UFS_QUOTA2);
    return on ? quota_charge(ip, QUOTA_OBJTYPE_FILES, change, cred, flags) : 0;
}

int qsync(mount* mp);
[[nodiscard]] int quota_handle_cmd(mount* mp, lwp* l, quotactl_request* request);

// The routines of the two formats. A key's types have been checked, and its quota file is open; an inode
// has its records attached.

[[nodiscard]] int dq1get(dquot* dq);
int dq1sync(dquot* dq);
int q1sync(mount* mp);
[[nodiscard]] int quota1_check(inode* ip, int object, int64_t change, kauth_cred* cred, int flags);
[[nodiscard]] int quota1_handle_cmd_quotaon(lwp* l, ufs_mountdata* ump, int type, const char* path);
int quota1_handle_cmd_quotaoff(lwp* l, ufs_mountdata* ump, int type);
[[nodiscard]] int quota1_handle_cmd_get(ufs_mountdata* ump, const quota_key_record* key,
                                        quota_value_record* value);
[[nodiscard]] int quota1_handle_cmd_put(ufs_mountdata* ump, const quota_key_record* key,
                                        const quota_value_record* value);
void quota1_umount(mount* mp);
// Whether anybody but the quotas has a quota file open (for writing, with `writers_only`): once the quotas
// were off, that would keep the unmount or downgrade that needs the file gone from going on.
bool quota1_files_busy(ufs_mountdata* ump, bool writers_only);
// Its writes come from within other changes, and journal operations do not nest. Says so, and fails.
[[nodiscard]] int quota1_refuse_journal(const ufs_mountdata* ump);

// The grace periods are left alone.
void dqblk_to_quotavals(const dqblk* record, quota_value_record* blocks, quota_value_record* files);
void quotavals_to_dqblk(const quota_value_record* blocks, const quota_value_record* files, dqblk* record);

[[nodiscard]] int dq2get(dquot* dq);
[[nodiscard]] int quota2_check(inode* ip, int object, int64_t change, kauth_cred* cred, int flags);
[[nodiscard]] int quota2_handle_cmd_get(ufs_mountdata* ump, const quota_key_record* key,
                                        quota_value_record* value);
[[nodiscard]] int quota2_handle_cmd_put(ufs_mountdata* ump, const quota_key_record* key,
                                        const quota_value_record* value);
[[nodiscard]] int quota2_handle_cmd_del(ufs_mountdata* ump, const quota_key_record* key);
[[nodiscard]] int quota2_handle_cursor_cmd(ufs_mountdata* ump, quotactl_request* request);
[[nodiscard]] int ffs_quota2_mount(mount* mp);
[[nodiscard]] int quota2_umount(mount* mp);

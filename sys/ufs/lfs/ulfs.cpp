// The ULFS layer's start and end, the snapshot-gone hook, and the quota-1 record conversions.
//
// Nothing in this configuration calls the conversions: quotas are not kept on log-structured volumes.
#include "abi/quota.h"
#include "abi/ufs.h"
#include "ufs/lfs/dirhash.h"
#include "ufs/lfs/namespace.h"

static constinit int ulfs_initcount = 0;

void ulfs_init()
{
    if (ulfs_initcount++ == 0)
        ulfsdirhash_init();
}

void ulfs_reinit() {}

void ulfs_done()
{
    if (--ulfs_initcount == 0)
        ulfsdirhash_done();
}

// This file system makes no snapshots and refuses the snapshot flags, so an inode reaches here only when
// its flags came from the disk that way; nothing keeps track of it.
void ulfs_snapgone(ulfs_inode*) {}

// A stored limit of 0 is no limit; any other is one more than the limit.
static int64_t from_stored(uint32_t stored) { return stored == 0 ? QUOTA_NOLIMIT : int64_t(stored) - 1; }
static uint32_t to_stored(int64_t value) { return value == QUOTA_NOLIMIT ? 0 : uint32_t(value + 1); }

void lfs_dqblk_to_quotavals(const dqblk* record, quota_value_record* blocks, quota_value_record* files)
{
    quota_value_record* values[] = {blocks, files};
    for (int object = 0; object < 2; object++) {
        const dqblk::amount& amount = record->amounts[object];
        *values[object] = {};
        values[object]->qv_hardlimit = from_stored(amount.hard_limit);
        values[object]->qv_softlimit = from_stored(amount.soft_limit);
        values[object]->qv_usage = amount.usage;
        values[object]->qv_expiretime = record->expiry[object]; // sign-extended
    }
}

void lfs_quotavals_to_dqblk(const quota_value_record* blocks, const quota_value_record* files, dqblk* record)
{
    const quota_value_record* values[] = {blocks, files};
    *record = {};
    for (int object = 0; object < 2; object++) {
        record->amounts[object] = {to_stored(values[object]->qv_hardlimit),
                                   to_stored(values[object]->qv_softlimit),
                                   uint32_t(values[object]->qv_usage)};
        record->expiry[object] = int32_t(values[object]->qv_expiretime);
    }
}

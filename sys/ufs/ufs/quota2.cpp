// Quota format 2: the files, the charges, and getting and setting limits.
#include "ufs/ufs/quota2.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/vfs/vnode_file.h"
#include "lib/bits.h"
#include "ufs/ufs/ufs.h"
#include "uvm/pager.h"

int quota2_file::read_block(uint64_t offset, int bread_flags, held_buf& block) const
{
    const fs* fs = ump_->fs;
    // Only whole blocks count, since bread is asked for a full one: with blocks of 8192 bytes and
    // a size of 20000, offsets from 16384 on are refused.
    if (offset >= uint64_t(file()->size - fs->byte_in_block(file()->size)))
        return corrupt("dq2get: %s quota file truncated");
    return bread(vp_, fs->byte_to_lbn(offset), fs->fs_bsize, bread_flags, block.out());
}

int quota2_file::getq2h(int bread_flags, held_header* header) const
{
    TRY(read_block(0, bread_flags, header->block));
    const quota2_header* stored = header->record = header->block.at<quota2_header>();
    // The header and its hash table must fit in the first block, the only one read for them.
    // hash_size is checked before end() is worked out.
    if (stored->magic != QUOTA2_MAGIC || stored->type != type_ || stored->hash_size == 0 ||
        !powerof2(stored->hash_size) || stored->end() > size_t(ump_->fs->fs_bsize))
        return corrupt("dq2get: corrupted %s quota header");
    return 0;
}

// An entry lies within one block, aligned, and behind the header. A caller that holds the header
// block must pass it in.
int quota2_file::getq2e(uint64_t offset, int bread_flags, held_entry* entry, const held_header* header) const
{
    const size_t block_size = ump_->fs->fs_bsize, place = ump_->fs->byte_in_block(offset);
    if (place % alignof(quota2_entry) != 0 || place + sizeof(quota2_entry) > block_size ||
        (header && offset < (*header)->end()))
        return corrupt("dq2get: %s quota file corrupted");

    // Block 0 is already held through the header, and reading it again would wait for ourselves.
    // The entry then points into the header's buffer and its own block stays empty, so changes
    // reach the disk when the header is written.
    const bool beside_header = header && offset < block_size;
    entry->block.reset();
    if (!beside_header)
        TRY(read_block(offset, bread_flags, entry->block));
    entry->record = (beside_header ? header->block : entry->block).at<quota2_entry>(place);
    return 0;
}

int quota2_file::write(held_buf& block) const
{
    // An empty block belongs to an entry beside the header and counts as written; the caller
    // writes the header itself.
    return block ? block.write_or_delay(ump_->mount->flag & MNT_SYNCHRONOUS) : 0;
}

int quota2_file::read_defaults(quota2_entry* defaults) const
{
    mutex_guard held(dqlock);
    held_header header;
    TRY(getq2h(0, &header));
    *defaults = header->defaults;
    return 0;
}

// Chains the slots of a new block in front of `head`, and returns the new head.
static uint64_t quota2_addfreeq2e(uint64_t head, const held_buf& block, uint64_t start, size_t size)
{
    // The last slot ends up as the head: the first slot's `next` is the old head, the second's is
    // the first slot, and so on. A remainder too small for an entry is left out.
    for (size_t place = 0; place + sizeof(quota2_entry) <= size; place += sizeof(quota2_entry))
        block.at<quota2_entry>(place)->next = std::exchange(head, start + place);
    return head;
}

// Called with dqlock and the header held and the free list empty: the new chain ends in 0 and
// replaces the list.
int quota2_file::grow(const held_header& header) const
{
    inode* ip = file();
    const int size = ip->fs->fs_bsize;
    const off_t start = ip->fs->block_roundup(ip->size);
    held_buf block;
    TRY(ump_->ops->balloc(vp_, start, size, ump_->quotas[type_].cred, BALLOC_FILLBUF | BALLOC_SYNCWRITE,
                          block.out()));
    uvm_vnp_setsize(vp_, ip->size = start + size);
    ip->state |= IN_CHANGE | IN_UPDATE;

    const uint64_t head = quota2_addfreeq2e(0, block, start, size);
    TRY(block.write());
    TRY(ufs_update(ip, UPDATE_WAIT));
    // Set last, after the block and the inode have been written, so that after a failure the
    // header does not point at slots that may not be there.
    header->free_list = head;
    return 0;
}

// Takes the first free slot, fills it from the defaults and puts it at the front of its id's hash
// chain. The caller holds the dquot's lock; dqlock comes after it in the lock order.
int quota2_file::quota2_q2ealloc(dquot* dq) const
{
    mutex_guard held(dqlock);
    held_header header;
    TRY(getq2h(BREAD_MODIFY, &header));
    if (header->free_list == 0)
        TRY(grow(header));

    const uint64_t offset = header->free_list;
    held_entry entry;
    TRY(getq2e(offset, BREAD_MODIFY, &entry, &header));
    // The rest of the free list must be saved first: copying the defaults overwrites the whole
    // entry, which is also why `id` and `next` are set afterwards.
    header->free_list = entry->next;
    *entry.record = header->defaults;
    entry->id = dq->id;
    entry->next = std::exchange(header->chain_of(dq->id), offset);
    dq->entry = offset;
    // Both writes are tried even if the first fails, and the first error is the one returned.
    const int error = write(entry.block), header_error = write(header.block);
    return error ?: header_error;
}

// Moves the dquot's entry from its hash chain to the free list. The chain is linked one way, so it
// is walked to find the predecessor.
int quota2_file::free_entry(dquot* dq) const
{
    mutex_guard held(dqlock);
    held_header header;
    TRY(getq2h(BREAD_MODIFY, &header));
    const uint64_t doomed = dq->entry;
    uint64_t before = 0, after = 0;
    bool found = false;
    // In a chain A, B, C with B doomed, the walk stops with `before` = A and `after` = C. If A is
    // doomed, `before` stays 0 and the chain's head is changed instead.
    TRY(quota2_walk_list(header, header->chain_of(dq->id), [&](uint64_t offset, const quota2_entry& entry) {
        found = offset == doomed;
        if (found)
            after = entry.next;
        else
            before = offset;
        return !found;
    }));
    if (!found)
        return corrupt("quota2_walk_list: %s quota file corrupted");

    // The two entries may share a block, so they are held in turn.
    held_entry entry;
    if (before != 0)
        TRY(getq2e(before, BREAD_MODIFY, &entry, &header));
    (before != 0 ? entry->next : header->chain_of(dq->id)) = after;
    // The dquot no longer has an entry; a later charge makes a new one.
    dq->entry = 0;
    int error = write(entry.block);
    // The slot is freed only once its predecessor has been written; otherwise the chain on disk
    // could still lead into the free list.
    if (error == 0 && (error = getq2e(doomed, BREAD_MODIFY, &entry, &header)) == 0) {
        entry->next = std::exchange(header->free_list, doomed);
        error = write(entry.block);
    }
    const int header_error = write(header.block);
    return error ?: header_error;
}

// A chain can mix ids, hence the comparison. Finding none is no error: `entry` stays 0 and the
// first charge makes one. It must be 0 on entry too, or the walk would stop at the first entry.
int dq2get(dquot* dq)
{
    const quota2_file file(dq);
    mutex_guard held(dqlock);
    held_header header;
    TRY(file.getq2h(0, &header));
    return file.quota2_walk_list(header, header->chain_of(dq->id), [dq](uint64_t offset, const auto& entry) {
        if (entry.id == dq->id)
            dq->entry = offset;
        return dq->entry == 0;
    });
}

// When a grace that begins now ends; one too long to end within the clock's range ends at its last second.
static int64_t grace_end(int64_t grace)
{
    return grace > INT64_MAX - time_second ? INT64_MAX : time_second + grace;
}

enum class quota_verdict { allow, allow_in_grace, deny };

// Limits are stored as they are here, unlike in format 1. With a soft limit of 100 and a hard one
// of 120, going from 95 to 100 is allowed, 95 to 105 is in grace, 105 to 115 depends on the
// expiry, and 115 to 125 is denied.
static quota_verdict quota_check_limit(const quota2_val& value, int64_t change)
{
    const uint64_t usage = value.usage + change;
    if (usage > value.hard_limit)
        return quota_verdict::deny;
    if (usage <= value.soft_limit)
        return quota_verdict::allow;
    // The expiry counts only if usage was over before this charge; otherwise it is left from an
    // earlier excess, and add_usage will replace it.
    const bool expired = value.usage > value.soft_limit && value.expiry < time_second;
    return expired ? quota_verdict::deny : quota_verdict::allow_in_grace;
}

static int check_limits(dquot* dq, const quota2_val& value, int object, int64_t change, kauth_cred* cred)
{
    const quota_verdict verdict = quota_check_limit(value, change);
    if (verdict == quota_verdict::allow || quota_exempt(cred, dq->type, object))
        return 0;
    const bool denied = verdict == quota_verdict::deny;
    if (!std::exchange(dq->warned[object], true))
        uprintf(denied ? "\n%s: write failed, %s %s limit reached\n"
                       : "\n%s: warning, %s %s quota exceeded\n",
                dq->ump->name(), quotatypes[dq->type], limnames[object]);
    return denied ? EDQUOT : 0;
}

static void add_usage(quota2_val& value, int64_t change)
{
    // Starting the grace here rather than in check_limits covers forced charges too, which skip
    // the check. A credit larger than the usage leaves 0.
    const bool was_over = value.usage > value.soft_limit;
    value.usage = change < 0 && value.usage < uint64_t(-change) ? 0 : value.usage + change;
    if (!was_over && value.usage > value.soft_limit)
        value.expiry = grace_end(value.grace);
}

// Missing entries are made before any block is held: that takes dqlock, whose holders wait for blocks.
static int charge_records(dquot* const (&records)[QUOTA_TYPES], int object, int64_t change, kauth_cred* cred,
                          int flags)
{
    // A credit to an id without an entry has nothing to lower, so it makes none and is passed over
    // below.
    for (dquot* dq : records)
        if (dq && dq->entry == 0 && change > 0)
            TRY(quota2_file(dq).quota2_q2ealloc(dq));

    // The blocks of both types stay held until both have agreed. An early return releases them
    // with the usage unchanged.
    held_entry entries[QUOTA_TYPES];
    for (dquot* dq : records) {
        if (!dq || dq->entry == 0)
            continue;
        held_entry& entry = entries[dq->type];
        TRY(quota2_file(dq).getq2e(dq->entry, BREAD_MODIFY, &entry));
        if (change > 0 && !(flags & QUOTA_FORCE))
            TRY(check_limits(dq, entry->values[object], object, change, cred));
    }

    for (dquot* dq : records) {
        if (dq && dq->entry != 0) {
            add_usage(entries[dq->type]->values[object], change);
            (void)quota2_file(dq).write(entries[dq->type].block); // the charge stands
        }
    }
    return 0;
}

// Takes the locks in the required order, user before group, and keeps them over check and charge,
// so usage cannot move in between. The work is a function of its own so that its early returns
// still come back here to unlock.
int quota2_check(inode* ip, int object, int64_t change, kauth_cred* cred, int flags)
{
    dquot* const records[QUOTA_TYPES] = {ip->quotas[QUOTA_IDTYPE_USER], ip->quotas[QUOTA_IDTYPE_GROUP]};
    for (dquot* dq : records)
        if (dq)
            mutex_enter(&dq->lock);
    const int error = charge_records(records, object, change, cred, flags);
    for (dquot* dq : records)
        if (dq)
            mutex_exit(&dq->lock);
    return error;
}

// Copies the entry out so that no lock or block is held afterwards. An id without an entry gives
// ENOENT, not the defaults.
static int read_entry(ufs_mountdata* ump, const quota_key_record* key, quota2_entry* copy)
{
    const quota2_file file(ump, key->qk_idtype);
    if (key->qk_id == QUOTA_DEFAULTID)
        return file.read_defaults(copy);

    locked_dquot dq;
    TRY(dq.get(ump, key->qk_idtype, key->qk_id));
    if (dq->entry == 0)
        return ENOENT;
    held_entry entry;
    TRY(file.getq2e(dq->entry, 0, &entry));
    *copy = *entry.record;
    return 0;
}

int quota2_handle_cmd_get(ufs_mountdata* ump, const quota_key_record* key, quota_value_record* value)
{
    quota2_entry entry;
    TRY(read_entry(ump, key, &entry));
    const quota2_val& stored = entry.values[key->qk_objtype];
    *value = {int64_t(stored.hard_limit), int64_t(stored.soft_limit), int64_t(stored.usage), stored.expiry,
              stored.grace};
    return 0;
}

static void set_limits(quota2_val& stored, const quota_value_record* value)
{
    stored.hard_limit = value->qv_hardlimit;
    stored.soft_limit = value->qv_softlimit;
    stored.grace = value->qv_grace;
}

int quota2_handle_cmd_put(ufs_mountdata* ump, const quota_key_record* key, const quota_value_record* value)
{
    const quota2_file file(ump, key->qk_idtype);
    // Declared before the locks and blocks, so it is destroyed after them and they are let go
    // while the operation still lasts.
    journal_op op(ump->mount);
    TRY(op.begin());
    // The defaults live in the header and have no dquot, so dqlock alone guards them.
    if (key->qk_id == QUOTA_DEFAULTID) {
        mutex_guard held(dqlock);
        held_header header;
        TRY(file.getq2h(BREAD_MODIFY, &header));
        set_limits(header->defaults.values[key->qk_objtype], value);
        return file.write(header.block);
    }

    locked_dquot dq;
    TRY(dq.get(ump, key->qk_idtype, key->qk_id));
    // Limits need an entry even for an id that owns nothing yet. It starts from the defaults, so
    // the object not named by the key keeps the usual limits.
    if (dq->entry == 0)
        TRY(file.quota2_q2ealloc(dq));
    held_entry entry;
    TRY(file.getq2e(dq->entry, BREAD_MODIFY, &entry));
    quota2_val& stored = entry->values[key->qk_objtype];
    // Reads through the reference, so it answers for the old limits before set_limits and for the
    // new ones after it.
    const auto is_over = [&stored] { return stored.soft_limit != 0 && stored.usage >= stored.soft_limit; };
    const bool was_over = is_over();
    set_limits(stored, value);
    if (is_over() && !was_over)
        stored.expiry = grace_end(stored.grace);
    return file.write(entry.block);
}

// True if dropping the entry loses nothing: no usage, and for both objects the limits and grace
// that a new entry would get anyway.
static bool says_nothing(const quota2_entry& entry, const quota2_entry& defaults)
{
    for (int object = 0; object < QUOTA_OBJECTS; object++) {
        const quota2_val &value = entry.values[object], &usual = defaults.values[object];
        if (value.usage != 0 || value.hard_limit != usual.hard_limit ||
            value.soft_limit != usual.soft_limit || value.grace != usual.grace)
            return false;
    }
    return true;
}

int quota2_handle_cmd_del(ufs_mountdata* ump, const quota_key_record* key)
{
    if (key->qk_id == QUOTA_DEFAULTID)
        return EOPNOTSUPP;
    const quota2_file file(ump, key->qk_idtype);
    quota2_entry defaults;
    // Read up front, because this takes dqlock, which must not be waited for once the entry's
    // block is held.
    TRY(file.read_defaults(&defaults));

    journal_op op(ump->mount);
    TRY(op.begin());
    locked_dquot dq;
    TRY(dq.get(ump, key->qk_idtype, key->qk_id));
    if (dq->entry == 0)
        return ENOENT;
    held_entry entry;
    TRY(file.getq2e(dq->entry, BREAD_MODIFY, &entry));
    // Only the object named by the key goes back to the defaults. Its usage is kept, as the files
    // are still there.
    quota2_val& stored = entry->values[key->qk_objtype];
    const quota2_val& usual = defaults.values[key->qk_objtype];
    stored = {usual.hard_limit, usual.soft_limit, stored.usage, 0, usual.grace};

    // Decided while the block is held. It is written before free_entry runs, which reads the same
    // block again under dqlock.
    const bool needless = says_nothing(*entry.record, defaults);
    TRY(file.write(entry.block));
    return needless ? file.free_entry(dq) : 0;
}

static int open_quota_inode(ufs_mountdata* ump, int type)
{
    vnode* vp;
    int error = VFS_VGET(ump->mount, ump->fs->fs_quotafile[type], VL_EXCLUSIVE, &vp);
    // A vnode already marked as a system file is refused. If both types name one inode, the user's
    // turn marks it and the group's fails with EINVAL.
    if (error == 0 && (vp->type != VREG || (vp->vflag & VF_SYSTEM))) {
        vput(vp);
        error = EINVAL;
    }
    if (error != 0) {
        printf(type == QUOTA_IDTYPE_USER ? "%s: can't vget() user quota inode: %d\n"
                                         : "%s: can't vget() group quota inode: %d\n",
               ump->name(), error);
        return error;
    }

    vp->vflag |= VF_SYSTEM;
    {
        mutex_guard held(vp->interlock);
        // The file does not come from vn_open, so the write count that vn_close will drop is taken
        // by hand.
        vp->writecount++;
    }
    // Only the lock goes; the reference stays with the quota slot until quota2_umount closes it.
    VOP_UNLOCK(vp);
    mutex_guard held(dqlock);
    kauth_cred_hold(ump->quotas[type].cred = curlwp->cred);
    ump->quotas[type].vp = vp;
    return 0;
}

int ffs_quota2_mount(mount* mp)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    const fs* fs = ump->fs;
    if (!(fs->fs_flags & FS_QUOTA2))
        return 0;
    if (fs->fs_quota_magic != QUOTA2_MAGIC) {
        printf("%s: invalid quota magic number\n", ump->name());
        return EINVAL;
    }
    // Everything is checked before anything is changed, so these returns need no undoing.
    for (int type = 0; type < QUOTA_TYPES; type++) {
        if ((fs->fs_quota_flags & bit(type)) && fs->fs_quotafile[type] == 0) {
            printf(type == QUOTA_IDTYPE_USER ? "%s: no user quota inode\n" : "%s: no group quota inode\n",
                   ump->name());
            return EINVAL;
        }
    }

    // Both formats use the same slots. A format 1 file left in one would be taken below for a
    // quota inode already open.
    quota1_umount(mp); // it can be switched on while the file system is read-only
    // Must be set before the undo can run, since quota2_umount does nothing without it.
    ump->flags |= UFS_QUOTA2;
    scope_exit undo([mp] { (void)quota2_umount(mp); });
    for (int type = 0; type < QUOTA_TYPES; type++)
        if ((fs->fs_quota_flags & bit(type)) && !ump->quotas[type].vp)
            TRY(open_quota_inode(ump, type));
    undo.dismiss();
    mp->flag |= MNT_QUOTA;
    return 0;
}

int quota2_umount(mount* mp)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    for (int type = 0; type < QUOTA_TYPES && (ump->flags & UFS_QUOTA2); type++) {
        ufs_quota_file closed;
        {
            mutex_guard held(dqlock);
            // The slot is emptied before the inodes let go of their records. Unlike in format 1,
            // no records have to be written out, as each charge went into its entry at once.
            closed = std::exchange(ump->quotas[type], {});
        }
        if (!closed.vp)
            continue;
        quota_detach_inodes(ump, type);
        quota_mark_system(closed.vp, false);
        const int error = vn_close(closed.vp, FREAD | FWRITE, closed.cred);
        kauth_cred_free(closed.cred);
        // The slot is empty by now, so a repeated call passes over this type and goes on with the
        // next.
        if (error != 0) {
            printf("quota2_umount failed: close(%p) %d\n", closed.vp, error);
            return error;
        }
    }
    return 0;
}

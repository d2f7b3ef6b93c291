// Allocating blocks and fragments. A file's first blocks stay in its inode's group; a large file moves on
// after every fs_maxbpg blocks, so that it leaves room for its neighbours.
#include "ufs/ffs/alloc.h"

#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/vfs/fstrans.h"
#include "lib/string.h"
#include "ufs/ffs/ffs.h"
#include "ufs/ufs/quota.h"

// Nonzero makes optimises_for_time log each switch it makes between the two ways of placing
// fragments.
int ffs_log_changeopt;

// Writes one line to the kernel log and changes nothing, so it can be called on failure paths.
void ffs_fserr(const fs* fs, kauth_cred* cred, const char* text)
{
    const proc* p = curproc();
    // NOCRED and FSCRED are marker values and not real credentials, so no uid may be read through
    // them.
    if (cred == NOCRED || cred == FSCRED)
        log(LOG_ERR, "pid %d, command %s, on %s: %s\n", p->pid, p->comm, fs->fs_fsmnt, text);
    else
        log(LOG_ERR, "uid %d, pid %d, command %s, on %s: %s\n", kauth_cred_getuid(cred), p->pid, p->comm,
            fs->fs_fsmnt, text);
}

// Tells both the log and the user's terminal, and gives ENOSPC so that a caller can return the
// result directly.
static int file_system_full(const fs* fs, kauth_cred* cred)
{
    ffs_fserr(fs, cred, "file system full");
    uprintf("\n%s: write failed, file system is full\n", fs->fs_fsmnt);
    return ENOSPC;
}

// Gives the address where the block would best go, or 0 for no wish. The address need not be free:
// the allocator tries it first and then searches on from there. `index` is the block's place in
// `table`, the table that will point at it; an empty table means that it has no neighbour to
// follow.
daddr_t ffs_blkpref(const inode* ip, daddr_t lbn, int index, int flags, block_table table)
{
    const fs* fs = ip->fs;
    if (flags & BALLOC_ATHINT)
        return flags & BALLOC_INDIRONLY ? ip->first_indirect_hint
                                        : ip->first_data_hint + fs->blocks_to_frags(lbn);

    // The table comes from the disk, so an entry counts as a neighbour only if it lies inside the
    // file system. A hole before this block gives 0 too.
    const daddr_t previous = table && index > 0 && fs->holds(table[index - 1]) ? table[index - 1] : 0;
    // With an fs_maxbpg of 2048, the block at index 2047 goes right behind its neighbour, while
    // the one at index 2048 falls through to the choice of a group below.
    if (previous != 0 && index % fs->fs_maxbpg != 0)
        return previous + fs->fs_frag;
    const uint32_t home = fs->ino_group(ip->number);
    // The direct blocks and those under the first indirect block start in the inode's own group.
    if (lbn < UFS_NDADDR + fs->fs_nindir)
        return fs->group_base(home) + fs->fs_frag;

    // Without a neighbour the distance grows with the place in the file: with an fs_maxbpg of
    // 2048, block 5000 starts 2 groups after the home group. The sum can pass the last group,
    // hence the remainder taken below.
    const uint32_t start =
        previous != 0 ? fs->frag_group(previous + 1) : home + uint32_t(lbn / fs->fs_maxbpg);
    mutex_guard held(ip->ump->ufs_summary_lock);
    // The mean is rounded down, so some group reaches it as long as the total is the sum of the
    // groups' counts. The lock keeps both from changing during the search.
    const int64_t average = fs->fs_cstotal.cs_nbfree / fs->fs_ncg;
    const int group = ffs_find_group(fs, start % fs->fs_ncg,
                                     [=](uint32_t g) { return fs->fs_csp[g].cs_nbfree >= average; });
    return group >= 0 ? fs->group_base(group) + fs->fs_frag : 0;
}

// The last fs_minfree percent are for the privileged.
static bool may_allocate(ufs_mountdata* ump, bool whole_block, kauth_cred* cred)
{
    // The caller must not hold ufs_summary_lock, which is taken here.
    const fs* fs = ump->fs;
    {
        mutex_guard held(ump->ufs_summary_lock);
        // Privilege cannot help here: there is no whole block to give to anyone.
        if (whole_block && fs->fs_cstotal.cs_nbfree <= 0)
            return false;
        // Counted in fragments: 100 free blocks of 8 and 40 loose fragments make 840.
        const int64_t free = fs->blocks_to_frags(fs->fs_cstotal.cs_nbfree) + fs->fs_cstotal.cs_nffree;
        // Both sides are multiplied out to avoid a division. With an fs_dsize of 100000 and an
        // fs_minfree of 5, anybody may allocate while more than 5000 fragments are free.
        if (free * 100 > fs->fs_dsize * fs->fs_minfree)
            return true;
    }
    // The inner braces have dropped the lock by now, so the credential is judged without it.
    return kauth_authorize_system(cred, KAUTH_SYSTEM_FS_RESERVED_SPACE) == 0;
}

namespace {

// What stays the same while one search goes from group to group. The preference is an address in
// the file system, not a place in a group.
struct block_request {
    daddr_t preference; // or 0
    int frags;          // to take
    // Take the fragments from the start of a free block even where a shorter run would hold them,
    // so that they have room to grow.
    bool from_whole_block;
    // Give up if the preferred block is taken, instead of searching the group for another.
    bool exactly_there;
};

} // namespace

// Returns the block's place in the group, or -1.
static int ffs_alloccgblk(const fs* fs, cylinder_group& group, unsigned preference, bool exactly_there)
{
    // The preference is rounded down to its block, and all fragments of that block must be free.
    // Place 0 stands for no preference.
    if (preference != 0 && group.count_free(fs->block_base(preference), fs->fs_frag) == fs->fs_frag)
        return fs->block_base(preference);
    // ffs_mapsearch treats a search without a result as a corrupt map, so it may be called only
    // when the record counts a free block.
    if (exactly_there || group->cg_counts.cs_nbfree <= 0)
        return -1;
    // Without a preference the search goes on where the last one ended, and so does not pass over
    // the full start of the group each time.
    const int block = group.ffs_mapsearch(preference != 0 ? preference : group->cg_blkrotor, fs->fs_frag);
    if (block >= 0)
        group->cg_blkrotor = block;
    return block;
}

// Fragments come from the shortest free run that holds them; only if there is none is a block split.
static daddr_t ffs_alloccg(ufs_mountdata* ump, uint32_t index, const block_request& request,
                           daddr_t preference, int& read_error)
{
    const fs* fs = ump->fs;
    const csum summary = fs->fs_csp[index]; // only a hint: the record decides
    // Spares reading the record of a group that cannot serve: it has no free block, and its loose
    // fragments are too few or not wanted.
    if (summary.cs_nbfree <= 0 && (request.from_whole_block || summary.cs_nffree < request.frags))
        return 0;
    cylinder_group group(ump, index);
    if (const int error = group.read(BREAD_MODIFY)) {
        ffs_keep_first_error(read_error, error);
        return 0;
    }

    // From here on places are relative to the group. allocate_near passes a preference only to the
    // group that it lies in, so the difference cannot be negative.
    const unsigned wanted = preference != 0 ? preference - group.base() : 0;
    // For 3 fragments out of 8 this looks at the counts for runs of 3, 4 and so on to 7. Ending at
    // fs_frag means that a whole block is needed, and a request for a whole block starts there.
    int run = request.from_whole_block ? fs->fs_frag : request.frags;
    while (run < fs->fs_frag && group->cg_fragruns[run] == 0)
        run++;
    // The search is for a run of exactly `run` fragments, which may be longer than the request.
    // Only the first request.frags of it are claimed, and the rest stays free as a shorter run.
    const int first = run < fs->fs_frag ? group.ffs_mapsearch(wanted != 0 ? wanted : group->cg_fragrotor, run)
                                        : ffs_alloccgblk(fs, group, wanted, request.exactly_there);
    // The map comes from the disk, so its answer is checked against the file system's bounds
    // before anything is claimed.
    if (first < 0 || !fs->holds(group.base() + first))
        return 0;
    group.claim(first, request.frags);
    group.write_later();
    return group.base() + first;
}

static daddr_t allocate_near(ufs_mountdata* ump, uint32_t preferred, const block_request& request, int flags,
                             int& read_error)
{
    const fs* fs = ump->fs;
    // The preferred address means something only in its own group. If it lies elsewhere, the first
    // group is searched without it.
    const bool usable = fs->holds(request.preference) && fs->frag_group(request.preference) == preferred;
    // From group 10 of 100 the order is 10, 11, 13, 17, 25, 41, 73, 37, and then 12, 13, 14 and on
    // round to 9. Some groups are offered twice.
    return ffs_hashalloc(fs, preferred, [&](uint32_t group, bool first) -> daddr_t {
        // A hint is good for its own group only, so every further group is turned down unread.
        if (!first && (flags & BALLOC_ATHINT))
            return 0;
        return ffs_alloccg(ump, group, request, first && usable ? request.preference : 0, read_error);
    });
}

// The inode counts disk sectors, not file system blocks. Changed attributes leave the file's
// modification time alone, so they do not set IN_UPDATE.
static void note_growth(inode* ip, int bytes, int flags)
{
    ip->blocks += btodb(bytes);
    ip->state |= flags & VIO_EXTATTR ? IN_CHANGE : IN_CHANGE | IN_UPDATE;
}

// Takes `size` bytes, a whole number of fragments and at most one block, and charges them to the
// quota and the inode. *address is 0 after a failure. Linking the new place into the file is left
// to the caller.
int ffs_alloc(inode* ip, daddr_t preference, int size, int flags, kauth_cred* cred, daddr_t* address)
{
    const fs* fs = ip->fs;
    // Under a hint a data block must go exactly where it is wanted, while an indirect block may go
    // anywhere in the same group.
    const block_request request = {
        .preference = preference,
        .frags = fs->bytes_to_frags(size),
        .from_whole_block = size == fs->fs_bsize,
        .exactly_there = (flags & (BALLOC_ATHINT | BALLOC_INDIRONLY)) == BALLOC_ATHINT,
    };
    *address = 0;
    int read_error = 0;
    if (may_allocate(ip->ump, request.from_whole_block, cred)) {
        // The charge comes before the search, so a user over quota is refused while there is
        // nothing to undo yet.
        TRY(chkdq(ip, btodb(size), cred, 0));
        const uint32_t group = fs->holds(preference) ? fs->frag_group(preference) : fs->ino_group(ip->number);
        *address = allocate_near(ip->ump, group, request, flags, read_error);
        if (*address != 0) {
            note_growth(ip, size, flags);
            return 0;
        }
        // Nothing was found, so the charge is taken back.
        chkdq(ip, -btodb(size), cred, QUOTA_FORCE);
    }
    // A hinted request has looked at one group at most. Its failure does not show that the file
    // system is full, so it is not logged as such.
    if (flags & BALLOC_ATHINT)
        return ENOSPC;
    return read_error != 0 ? read_error : file_system_full(fs, cred);
}

// Claims the fragments right behind the old ones. False means that the caller must look for
// another place; an unreadable record gives false too, with the error kept in read_error.
static bool extend_in_place(ufs_mountdata* ump, daddr_t address, int old_frags, int frags, int& read_error)
{
    const fs* fs = ump->fs;
    const int more = frags - old_frags;
    cylinder_group group(ump, fs->frag_group(address));
    // Fragments may not cross a block's end: 3 of them at place 2 of 8 can grow to 6 but not to 7.
    // The missing ones lie in a block that is partly taken, so they must be among the group's
    // loose fragments. All this is known without reading the record.
    if (fs->frag_in_block(address) + frags > fs->fs_frag || fs->fs_csp[group.index()].cs_nffree < more ||
        address + frags > fs->fs_size)
        return false;
    if (const int error = group.read(BREAD_MODIFY)) {
        ffs_keep_first_error(read_error, error);
        return false;
    }

    const unsigned first = address - group.base() + old_frags;
    // The summary only told that there are enough loose fragments somewhere in the group. The map
    // decides whether they are the right ones.
    if (group.count_free(first, more) != more)
        return false;
    group.claim(first, more);
    group.write_later();
    return true;
}

// Fragments that move to the start of a whole block can go on growing there, at the price of leaving more
// fragments about. The file system does that until they threaten to eat the reserve.
static bool optimises_for_time(ufs_mountdata* ump)
{
    constexpr int LEAST_MINFREE = 5, MARGIN = 2; // percent
    fs* fs = ump->fs;
    mutex_guard held(ump->ufs_summary_lock);
    const int32_t before = fs->fs_optim;
    // Kept as a hundredfold, to compare with percentages of fs_dsize without dividing.
    const int64_t loose = 100 * fs->fs_cstotal.cs_nffree;

    if (before == FS_OPTIMISE_TIME) {
        // With an fs_minfree of 5 percent, the change to space comes when loose fragments reach 3
        // percent, and the change back at 2.5. The gap stops the choice from flipping to and fro.
        // At 4 percent both limits would be 2, so below LEAST_MINFREE there is no way back to
        // time.
        if (loose >= fs->fs_dsize * (fs->fs_minfree - MARGIN))
            fs->fs_optim = FS_OPTIMISE_SPACE;
    } else if (before == FS_OPTIMISE_SPACE) {
        if (fs->fs_minfree >= LEAST_MINFREE && 2 * loose <= fs->fs_dsize * fs->fs_minfree)
            fs->fs_optim = FS_OPTIMISE_TIME;
    } else {
        ufs_corrupt(fs, "%s: bad optim: dev = 0x%llx, optim = %d, fs = %s", "ffs_realloccg", ump->dev, before,
                    fs->fs_fsmnt);
        // A valid value replaces the bad one, so the next call does not report it again.
        fs->fs_optim = FS_OPTIMISE_SPACE;
        return false;
    }
    if (ffs_log_changeopt && fs->fs_optim != before)
        log(LOG_NOTICE,
            before == FS_OPTIMISE_TIME ? "%s: optimization changed from TIME to SPACE\n"
                                       : "%s: optimization changed from SPACE to TIME\n",
            fs->fs_fsmnt);
    // The answer is the setting found on entry; a switch made here counts from the next call on.
    return before == FS_OPTIMISE_TIME;
}

// Finds a new place for all `size` bytes and gives up the old one. If there is none, *address
// stays as it was and false is returned.
static bool move_fragments(inode* ip, daddr_t* address, daddr_t preference, int old_size, int size, int flags,
                           int& read_error)
{
    const fs* fs = ip->fs;
    const uint32_t group = fs->frag_group(*address);
    block_request request = {preference, fs->bytes_to_frags(size),
                             optimises_for_time(ip->ump) || size == fs->fs_bsize, false};
    // The search starts in the group that holds the old fragments. It gets 0 for flags, so that a
    // hint in the caller's flags does not confine it to that group.
    daddr_t moved = allocate_near(ip->ump, group, request, 0, read_error);
    // No whole block was to be had, but a shorter run may still hold the fragments.
    if (moved == 0 && request.from_whole_block && size < fs->fs_bsize) {
        request.from_whole_block = false;
        moved = allocate_near(ip->ump, group, request, 0, read_error);
    }
    if (moved == 0)
        return false;

    // The log may hold the old place, so that must not be used again before the next commit.
    const daddr_t old = std::exchange(*address, moved);
    // Without a journal the old place is freed at once. So are the contents of a regular file
    // while there are no snapshots. Directories and attributes, for instance, have to register it
    // with the journal.
    wapbl* journal = ip->ump->mount->wapbl;
    if (!journal || (S_ISREG(ip->mode) && !(flags & VIO_EXTATTR) && !ffs_snapshots_exist(ip->ump)))
        ffs_blkfree(ip->ump, old, old_size, ip->number);
    else if (wapbl_register_deallocation(journal, fs->frag_to_sector(old), old_size, true, nullptr) != 0)
        panic("ffs_realloccg: dealloc registration failed");
    return true;
}

static int grow_buffer(buf* bp, daddr_t sector, int old_size, int size)
{
    if (std::exchange(bp->b_blkno, sector) != sector)
        bp->b_flags &= ~B_COWDONE; // snapshots have not seen the new place
    TRY(allocbuf(bp, size, true));
    // What the disk held in the new fragments must not show up in the file. Growing from 2048 to
    // 8192 bytes clears the last 6144.
    memset(buf_bytes(bp) + old_size, 0, size - old_size);
    mutex_guard held(bp->b_objlock);
    bp->b_dstate |= BD_DONE;
    return 0;
}

// Grows a short block from old_size to size, in place if possible. *address is the old place on
// entry and the new one on return. With a null bpp no buffer is read or returned.
int ffs_realloccg(inode* ip, daddr_t lbn, daddr_t* address, daddr_t preference, int old_size, int size,
                  int flags, kauth_cred* cred, buf** bpp)
{
    fs* fs = ip->fs;
    if (!fs->holds(*address))
        return ufs_corrupt(fs, "%s: bad bprev: dev = 0x%llx, bsize = %d, bprev = %lld, fs = %s", __func__,
                           ip->ump->dev, fs->fs_bsize, *address, fs->fs_fsmnt);
    // Only the reserve is checked: growing in place needs no whole block, so having none is no
    // reason to refuse yet.
    if (!may_allocate(ip->ump, false, cred))
        return file_system_full(fs, cred);

    held_buf data;
    if (bpp) {
        // The old contents are read before anything is charged or claimed, so a failed read leaves
        // nothing to undo.
        TRY(bread(ip->vnode, lbn, old_size, 0, data.out()));
        // A buffer that belongs to another sector would put its contents in the wrong place on the
        // disk.
        if (data->b_blkno != fs->frag_to_sector(*address))
            panic("%s: bad blockno %#llx != %#llx", __func__, data->b_blkno, fs->frag_to_sector(*address));
    }
    TRY(chkdq(ip, btodb(size - old_size), cred, 0));
    int read_error = 0;
    // The second way is tried only if the first one fails. The quota was charged for the growth
    // alone, since a move gives the old fragments back.
    if (!extend_in_place(ip->ump, *address, fs->bytes_to_frags(old_size), fs->bytes_to_frags(size),
                         read_error) &&
        !move_fragments(ip, address, preference, old_size, size, flags, read_error)) {
        chkdq(ip, -btodb(size - old_size), cred, QUOTA_FORCE);
        return read_error != 0 ? read_error : file_system_full(fs, cred);
    }

    note_growth(ip, size - old_size, flags);
    if (bpp) {
        TRY(grow_buffer(data, fs->frag_to_sector(*address), old_size, size));
        *bpp = data.release();
    }
    return 0;
}

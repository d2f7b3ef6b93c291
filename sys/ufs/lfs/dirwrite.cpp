// Changing directories: entering, removing and repointing names in their 512-byte blocks.
//
// The directory is locked exclusively and a directory operation is open. Every entry read for a change is
// checked first, as the lookup checks it: the block may hold anything that the disk gave back.
#include "abi/stat.h"
#include "kern/log/printf.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"
#include "ufs/lfs/dirhash.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"
#include "ufs/ufs/buffer.h"
#include "uvm/pager.h"

// Edits directory records in place inside a buffered file-system block, guided by the offsets that
// an earlier lookup left in ulfs_lookup_results. A change reads the block through dir_block,
// checks the record, edits the bytes, and then gives the buffer up to VOP_BWRITE. The directory
// hash is told of moved, added and removed names while the buffer is still held, and is dropped if
// the write fails, since it would then describe something the disk lacks. Link counts change in
// memory and in the dinode together. The two readers at the end serve callers that need the
// parent's number or must know whether a directory may be removed.
int ulfs_entry_size(const lfs* fs, int namlen) { return int(fs->dirheader_size()) + ((namlen + 4) & ~3); }

// The file type sits in the top four bits of the mode, and those bits are the entry type: a
// directory's 0x4000 gives 4, a regular file's 0x8000 gives 8.
uint8_t ulfs_entry_type(mode_t mode) { return uint8_t((mode & S_IFMT) >> 12); }

// Callers also pass the negated count to clear every link at once, as rmdir does. The in-core
// count and the dinode's copy must change together, and IN_CHANGE gets the inode's change time
// taken later.
void ulfs_add_links(ulfs_inode* ip, int change)
{
    ip->i_nlink = int16_t(ip->i_nlink + change);
    ip->with_dinode([ip](auto& di) { di.di_nlink = decltype(di.di_nlink)(ip->i_nlink); });
    ip->i_state |= IN_CHANGE;
    // Only a decrease that leaves no links reports a snapshot as gone; adding links or removing
    // one of several does not.
    if (change < 0 && ip->i_nlink <= 0 && (ip->i_flags & SF_SNAPSHOT))
        ulfs_snapgone(ip);
}

namespace {

// The file-system block that holds a directory offset, read for a change.
struct dir_block {
    held_buf block;
    int base = 0; // directory offset of the block's first byte

    // The buffer can be shorter than a full block at the end of the directory, so an offset may
    // fall inside the block's range and still lie past its data; that is reported and fails with
    // EIO before anyone uses at().
    int read(ulfs_inode* dp, int offset)
    {
        const lfs* fs = dp->i_lfs;
        const int64_t lbn = fs->lbn_of(offset);
        TRY(bread(dp->i_vnode, lbn, dp->lbn_size(lbn), BREAD_MODIFY, block.out()));
        base = int(fs->lbn_to_byte(lbn));
        if (offset - base >= block->b_bcount) {
            ulfs_dirbad(dp, offset, "i_size too small");
            return EIO;
        }
        return 0;
    }
    char* at(int offset) { return block.at<char>(offset - base); }
    char* dirblock(int offset) { return at(rounddown2(offset, int(LFS_DIRBLKSIZ))); }
    int dirblock_offset(int offset) const { return rounddown2(offset, int(LFS_DIRBLKSIZ)); }

    // The sound entry at a directory offset, or false (reported) for a damaged one.
    bool entry(ulfs_inode* dp, int offset, ulfs_entry* e)
    {
        if (offset - base >= block->b_bcount ||
            !ulfs_read_entry(dp->i_lfs, block.at<char>(), offset - base, e) || e->reclen == 0) {
            ulfs_dirbad(dp, offset, "mangled entry");
            return false;
        }
        return true;
    }

    // The block goes to the log with the directory's next write; a hash that saw a change the disk will
    // not see goes.
    int write(ulfs_inode* dp, int offset)
    {
        const int start = dirblock_offset(offset);
        // The check needs the bytes, so it comes before release() hands the buffer over; after
        // that neither at() nor dirblock() may be used. It looks at the one 512-byte block around
        // the offset: 1300 gives 1024.
        ulfsdirhash_checkblock(dp, dirblock(start), start);
        const int error = VOP_BWRITE(dp->i_vnode, block.release());
        if (error != 0)
            ulfsdirhash_free(dp);
        return error;
    }
};

} // namespace

// The last four header bytes are the two-byte record length followed by type and name length, or
// by a two-byte name length in the old format. memcpy spares the field any alignment demand.
static void set_reclen(const lfs* fs, char* at, int reclen)
{
    const uint16_t length = uint16_t(reclen);
    memcpy(at + fs->dirheader_size() - 4, &length, sizeof length);
}

static void set_ino(const lfs* fs, char* at, ino_t ino)
{
    if (fs->lfs_is64) {
        const uint64_t wide = ino;
        memcpy(at, &wide, sizeof wide);
    } else {
        const uint32_t narrow = uint32_t(ino);
        memcpy(at, &narrow, sizeof narrow);
    }
}

// In the old format this byte belongs to the name length, so writing a type there would corrupt
// it.
static void set_type(const lfs* fs, char* at, uint8_t type)
{
    if (!fs->lfs_hasolddirfmt)
        at[fs->dirheader_size() - 2] = char(type);
}

// Fills in everything but the record length, which the caller must set.
void ulfs_direntry_assign(const lfs* fs, char* at, const char* name, int namlen, ino_t ino, uint8_t type)
{
    const int header = int(fs->dirheader_size());
    // The name area is cleared first, so the terminator and padding are zero and no old bytes
    // reach the disk. A name of 3 takes 4 bytes, one of 4 takes 8.
    memset(at + header, 0, ulfs_entry_size(fs, namlen) - header);
    set_ino(fs, at, ino);
    if (fs->lfs_hasolddirfmt) {
        const uint16_t length = uint16_t(namlen);
        memcpy(at + header - 2, &length, sizeof length);
    } else {
        at[header - 2] = char(type);
        at[header - 1] = char(namlen);
    }
    memcpy(at + header, name, namlen);
}

// reclen may exceed what the name needs; the excess is the entry's free space. In a new directory
// ".." owns the rest of the 512 bytes this way.
void ulfs_fill_entry(const lfs* fs, char* at, ino_t ino, uint8_t type, const char* name, int namlen,
                     int reclen)
{
    ulfs_direntry_assign(fs, at, name, namlen, ino, type);
    set_reclen(fs, at, reclen);
}

// Describes a new entry for the hash. Its size is the least the name needs, not the stored record
// length, and its name points into the buffer, so it must be used before the buffer is written.
static ulfs_entry entry_of(const lfs* fs, const char* at, const lookup_component* cnp, ino_t ino)
{
    return {ino, uint16_t(ulfs_entry_size(fs, int(cnp->namelen))), 0, uint8_t(cnp->namelen),
            at + fs->dirheader_size()};
}

// The entry goes into a new 512-byte block at the end of the directory.
static int enter_in_new_block(ulfs_inode* dp, int offset, ino_t ino, uint8_t type,
                              const lookup_component* cnp)
{
    lfs* fs = dp->i_lfs;
    vnode* dvp = dp->i_vnode;
    if (offset % LFS_DIRBLKSIZ != 0)
        panic("ulfs_direnter: newblk");
    buf* bp;
    TRY(lfs_balloc(dvp, offset, LFS_DIRBLKSIZ, cnp->cred, BA_CLRBUF, &bp));
    dp->i_size = uint64_t(offset) + LFS_DIRBLKSIZ;
    dp->with_dinode([dp](auto& di) { di.di_size = dp->i_size; });
    // The number of the last block, rounded up and less one: with 8192-byte blocks a size of 8704
    // gives 2 - 1 = 1.
    dp->i_ext->lfs_hiblk = fs->lbn_of(off_t(dp->i_size) + fs->bsize() - 1) - 1;
    dp->i_state |= IN_CHANGE | IN_UPDATE;
    uvm_vnp_setsize(dvp, off_t(dp->i_size));

    char* at = buf_bytes(bp) + (offset - int(fs->lbn_to_byte(fs->lbn_of(offset))));
    ulfs_fill_entry(fs, at, ino, type, cnp->name, int(cnp->namelen), LFS_DIRBLKSIZ);
    ulfsdirhash_newblk(dp, offset);
    ulfsdirhash_add(dp, entry_of(fs, at, cnp, ino), offset);
    ulfsdirhash_checkblock(dp, at, offset);
    const int error = VOP_BWRITE(dvp, bp);
    if (error != 0)
        ulfsdirhash_free(dp);
    // With UPDATE_DIROP this only marks the inode for the writer and does not flush. The write's
    // error takes precedence.
    const int update_error = lfs_update(dvp, UPDATE_DIROP);
    return error ?: update_error;
}

// The entries of the range slide together; the new one takes the free space gathered at the end.
static int enter_by_compacting(ulfs_inode* dp, const ulfs_lookup_results* where, ino_t ino, uint8_t type,
                               const lookup_component* cnp)
{
    lfs* fs = dp->i_lfs;
    const int start = where->ulr_offset, count = where->ulr_count;
    const int needed = ulfs_entry_size(fs, int(cnp->namelen));
    if (start % LFS_DIRBLKSIZ + count > LFS_DIRBLKSIZ)
        panic("ulfs_direnter: compact1");
    if (uint64_t(start + count) > dp->i_size) {
        dp->i_size = uint64_t(start + count);
        dp->with_dinode([dp](auto& di) { di.di_size = dp->i_size; });
        dp->i_state |= IN_CHANGE | IN_UPDATE;
    }
    dir_block block;
    TRY(block.read(dp, start));

    // First check the whole range, so that a damaged entry changes nothing.
    ulfs_entry e;
    for (int loc = 0; loc < count; loc += e.reclen)
        if (!block.entry(dp, start + loc, &e))
            return EIO;

    int write_at = 0, last = -1, last_size = 0;
    bool replaces_whiteout = false;
    for (int loc = 0; loc < count;) {
        (void)block.entry(dp, start + loc, &e);
        const int next = loc + e.reclen;
        // Unused records are not copied, so their space joins the free room at the end.
        if (e.ino != 0) {
            const int used = ulfs_entry_size(fs, e.namlen);
            if (loc != write_at) {
                // The hash goes first because the name in e points at the old bytes, which the
                // overlapping move may overwrite.
                ulfsdirhash_move(dp, e, start + loc, start + write_at);
                memmove(block.at(start + write_at), block.at(start + loc), used);
            }
            // An entry's length is settled only when another live one follows, as the last may yet
            // be replaced.
            if (last >= 0)
                set_reclen(fs, block.at(start + last), last_size);
            last = write_at;
            last_size = used;
            write_at += used;
            // Set anew for each live entry, so only a whiteout of this name that comes last in the
            // range is replaced.
            replaces_whiteout =
                e.ino == ULFS_WINO && e.namlen == cnp->namelen &&
                memcmp(block.at(start + last) + fs->dirheader_size(), cnp->name, e.namlen) == 0;
        }
        loc = next;
    }

    int place;
    if (last < 0 || replaces_whiteout) {
        place = last < 0 ? 0 : last;
    } else {
        set_reclen(fs, block.at(start + last), last_size);
        place = write_at;
    }
    if (count - place < needed)
        panic("ulfs_direnter: compact2");
    char* at = block.at(start + place);
    ulfs_fill_entry(fs, at, ino, type, cnp->name, int(cnp->namelen), count - place);
    // A replaced whiteout already has its name in the hash, at this very offset.
    if (!replaces_whiteout)
        ulfsdirhash_add(dp, entry_of(fs, at, cnp, ino), start + place);
    const int error = block.write(dp, start);
    dp->i_state |= IN_CHANGE | IN_UPDATE;
    return error;
}

int ulfs_direnter(vnode* dvp, const ulfs_lookup_results* where, ino_t ino, uint8_t type,
                  const lookup_component* cnp)
{
    ulfs_inode* dp = vnode_to_ulfs(dvp);
    // A count of zero means that the lookup found no room, and ulr_offset is where the directory
    // is to grow.
    if (where->ulr_count == 0)
        return enter_in_new_block(dp, where->ulr_offset, ino, type, cnp);
    TRY(enter_by_compacting(dp, where, ino, type, cnp));
    // Blocks past the last entry in use go; the entry is safe whatever the shortening gives.
    if (where->ulr_endoff != 0 && uint64_t(where->ulr_endoff) < dp->i_size) {
        ulfsdirhash_dirtrunc(dp, where->ulr_endoff);
        (void)lfs_truncate(dvp, where->ulr_endoff, cnp->cred);
    }
    return 0;
}

// ip is null when no inode loses a name, as when a whiteout is removed. The link is dropped
// whatever the write returned, and the write's error is still passed on.
static int drop_link(ulfs_inode* dp, dir_block& block, int offset, ulfs_inode* ip, uint32_t state)
{
    const int error = block.write(dp, offset);
    if (ip)
        ulfs_add_links(ip, -1);
    dp->i_state |= state;
    return error;
}

int ulfs_dirremove(vnode* dvp, const ulfs_lookup_results* where, ulfs_inode* ip, uint32_t name_flags)
{
    ulfs_inode* dp = vnode_to_ulfs(dvp);
    const lfs* fs = dp->i_lfs;
    const int offset = where->ulr_offset;
    dir_block block;
    TRY(block.read(dp, offset));
    ulfs_entry e;
    if (!block.entry(dp, offset, &e))
        return EIO;
    // A whiteout keeps the record and its name in place, so the hash entry stays valid.
    if ((name_flags & NF_FINDWHITEOUT) && !fs->lfs_hasolddirfmt) {
        constexpr uint8_t DT_WHITEOUT = 14;
        set_ino(fs, block.at(offset), ULFS_WINO);
        set_type(fs, block.at(offset), DT_WHITEOUT);
        return drop_link(dp, block, offset, ip, IN_CHANGE | IN_UPDATE);
    }
    ulfsdirhash_remove(dp, e, offset);
    // The first entry of a 512-byte block has no predecessor to absorb it, so it stays as a free
    // record with inode 0.
    if (where->ulr_count == 0 || offset % LFS_DIRBLKSIZ == 0) {
        set_ino(fs, block.at(offset), 0);
    } else {
        // ulr_count is the distance back to the previous entry, which takes over the space:
        // removing a 40-byte record at 536 with a count of 24 makes the 24-byte one at 512 64
        // long. It must lie in the same 512-byte block and end exactly at the removed entry.
        const int previous = offset - where->ulr_count;
        ulfs_entry before;
        if (rounddown2(previous, int(LFS_DIRBLKSIZ)) != rounddown2(offset, int(LFS_DIRBLKSIZ)) ||
            !block.entry(dp, previous, &before) || previous + before.reclen != offset) {
            // The name has already left the hash but is still in the block, so the two no longer
            // agree.
            ulfsdirhash_free(dp);
            return EIO;
        }
        set_reclen(fs, block.at(previous), before.reclen + e.reclen);
    }
    return drop_link(dp, block, offset, ip, IN_CHANGE | IN_UPDATE);
}

// Name and offset stay the same, so the hash needs no update. old_ip loses the link that the entry
// gave it.
int ulfs_dirrewrite(ulfs_inode* dp, int offset, ulfs_inode* old_ip, ino_t ino, uint8_t type, uint32_t state)
{
    dir_block block;
    TRY(block.read(dp, offset));
    ulfs_entry e;
    if (!block.entry(dp, offset, &e))
        return EIO;
    set_ino(dp->i_lfs, block.at(offset), ino);
    set_type(dp->i_lfs, block.at(offset), type);
    return drop_link(dp, block, offset, old_ip, state);
}

// Takes ".." to be the record right after the first one; anything else there gives ENOTDIR.
int ulfs_read_dotdot(ulfs_inode* dp, ino_t* parent)
{
    const lfs* fs = dp->i_lfs;
    held_buf block;
    TRY(ulfs_blkatoff(dp, 0, block.out()));
    ulfs_entry dot, dotdot;
    const char* data = block.at<char>();
    if (block->b_bcount < int(LFS_DIRBLKSIZ) || !ulfs_read_entry(fs, data, 0, &dot) || dot.reclen == 0 ||
        !ulfs_read_entry(fs, data, dot.reclen, &dotdot) || dotdot.namlen != 2 ||
        memcmp(dotdot.name, "..", 2) != 0)
        return ENOTDIR;
    *parent = dotdot.ino;
    return 0;
}

// An unreadable block or damaged entry counts as not empty, so rmdir refuses rather than lose
// names it could not see.
bool ulfs_dirempty(ulfs_inode* ip, ino_t parent)
{
    const lfs* fs = ip->i_lfs;
    const int end = roundup2(int(ip->i_size), int(LFS_DIRBLKSIZ));
    held_buf block;
    int64_t lbn = -1;
    ulfs_entry e;
    for (int offset = 0; offset < end; offset += e.reclen) {
        // A block is read only when the walk crosses into it.
        if (fs->lbn_of(offset) != lbn) {
            lbn = fs->lbn_of(offset);
            if (ulfs_blkatoff(ip, lbn, block.out()) != 0)
                return false;
        }
        const int in_block = offset - int(fs->lbn_to_byte(lbn));
        if (in_block >= block->b_bcount || !ulfs_read_entry(fs, block.at<char>(), in_block, &e) ||
            e.reclen == 0) {
            ulfs_dirbad(ip, offset, "mangled entry");
            return false;
        }
        // Free records and whiteouts name no file, so they do not keep a directory from being
        // empty.
        if (e.ino == 0 || e.ino == ULFS_WINO)
            continue;
        if (e.namlen > 2 || e.name[0] != '.')
            return false;
        // "." must lead to the directory itself and ".." to the given parent; a two-letter name
        // such as ".a" fails on its second character.
        if (e.namlen == 1 ? e.ino != ip->i_number : e.name[1] != '.' || e.ino != parent)
            return false;
    }
    return true;
}

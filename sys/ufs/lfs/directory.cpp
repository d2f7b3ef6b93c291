// Directories: reading their entries, looking names up and listing them.
//
// An entry's record length and name length come from the disk and are checked before every use, whatever
// lfs_dirchk says: a bad entry is reported as mangled, a lookup goes on with the next 512-byte block and a
// listing ends at it.
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "ufs/lfs/dirhash.h"
#include "ufs/ufs/buffer.h"

// Turns raw directory blocks into checked entries and serves name lookups, listings and symbolic
// link reads. Blocks are fetched through ulfs_blkatoff, and both the linear search and the listing
// step through them with entry_walk. A lookup asks the name cache first, then the directory hash,
// and walks the directory only if neither can answer. What it learns, such as where the entry lies
// or where a new one fits, is left in the inode's i_lookup for the operation that follows, so
// another lookup in the same directory overwrites it.
int lfs_dirchk = 0;

inline constexpr unsigned ULFS_MAXNAMLEN = 255;

// The most a listing reads in one call, whatever the caller asks.
inline constexpr size_t READDIR_LIMIT = 64 * 1024;

// A name takes its length plus a terminating zero, rounded up to four bytes: length 3 takes 4,
// length 4 takes 8. Whatever a live record's reclen has beyond this size is free space.
static int entry_size(const lfs* fs, int namlen) { return fs->dirheader_size() + ((namlen + 4) & ~3); }

// Callers pass the start of a 512-byte directory block and an offset within it. On false the entry
// must not be used, though its fields may already be filled in.
bool ulfs_read_entry(const lfs* fs, const char* block, int offset, ulfs_entry* entry)
{
    const int space = LFS_DIRBLKSIZ - offset % LFS_DIRBLKSIZ;
    const int header = fs->dirheader_size();
    // With fewer bytes left than a header takes, the copies below would run past the directory
    // block.
    if (space < header)
        return false;
    const char* at = block + offset;
    uint16_t reclen, packed;
    memcpy(&reclen, at + header - 4, sizeof reclen);
    memcpy(&packed, at + header - 2, sizeof packed);
    if (fs->lfs_is64) {
        uint64_t ino;
        memcpy(&ino, at, sizeof ino);
        entry->ino = ino;
    } else {
        uint32_t ino;
        memcpy(&ino, at, sizeof ino);
        entry->ino = ino;
    }
    // The old format has a 16-bit name length here. The new one has the length in the high byte
    // and the type in the low byte, so 0x0804 gives length 8 and type 4.
    const unsigned namlen = fs->lfs_hasolddirfmt ? packed : packed >> 8;
    entry->type = fs->lfs_hasolddirfmt ? DT_UNKNOWN : packed & 0xff;
    entry->reclen = reclen;
    // The clipped length only has to fit the field. The check below gets the unclipped one, so an
    // old-format length of 300 is rejected instead of passing as 255.
    entry->namlen = uint8_t(min(namlen, ULFS_MAXNAMLEN));
    // The name is not copied: it points into the caller's block and is good only while that buffer
    // is held.
    entry->name = at + header;
    return ulfs_dirbadentry(fs, *entry, offset, namlen) == 0;
}

int ulfs_dirbadentry(const lfs* fs, const ulfs_entry& entry, int offset, unsigned namlen)
{
    const int space = LFS_DIRBLKSIZ - offset % LFS_DIRBLKSIZ;
    const int reclen = entry.reclen;
    // A record may not cross its 512-byte block, so at offset 500 it can have at most 12 bytes. A
    // reclen of 0 fails the last test, because even the shortest entry has a size, and so a walk
    // cannot stall on it.
    if (reclen % 4 != 0 || reclen > space || namlen > ULFS_MAXNAMLEN ||
        reclen < entry_size(fs, int(namlen))) {
        if (lfs_dirchk)
            printf("First bad, reclen=%#x, DIRSIZ=%lu, namlen=%d, flags=%#x, entryoffsetinblock=%d, "
                   "dirblksiz = %d\n",
                   reclen, (unsigned long)entry_size(fs, int(namlen)), int(namlen), 0, offset % LFS_DIRBLKSIZ,
                   LFS_DIRBLKSIZ);
        return 1;
    }
    // The test above has shown that the record covers the name and its terminator, so reading
    // name[namlen] stays inside it.
    if (lfs_dirchk && entry.ino != 0 &&
        (memchr(entry.name, '\0', namlen) != nullptr || entry.name[namlen] != '\0')) {
        printf("Second bad\n");
        return 1;
    }
    return 0;
}

void ulfs_dirbad(const ulfs_inode* dp, int offset, const char* why)
{
    printf("%s: bad dir ino %llu at offset %d: %s\n", dp->i_ump->um_mountp->stat.f_mntonname,
           uint64_t(dp->i_number), offset, why);
}

// Directory blocks read ahead of the one asked for; like lfs_dirchk, set only from the debugger.
constinit int ulfs_dirrablks = 0;
inline constexpr int ULFS_MAX_DIRRABLKS = 8;

// On success the caller owns the buffer in *bpp. On an error or a hole nothing is handed over.
int ulfs_blkatoff(ulfs_inode* dp, int64_t lbn, buf** bpp)
{
    const lfs* fs = dp->i_lfs;
    daddr_t ahead[ULFS_MAX_DIRRABLKS] = {};
    int sizes[ULFS_MAX_DIRRABLKS] = {};
    int count = 0;
    // The first block number past the directory: 10000 bytes in 8192-byte blocks give 2, so
    // read-ahead stops after block 1.
    const int64_t end = fs->lbn_of(off_t(dp->i_size) + fs->bsize() - 1);
    for (int64_t next = lbn + 1; count < min(ulfs_dirrablks, ULFS_MAX_DIRRABLKS) && next < end; next++) {
        ahead[count] = next;
        sizes[count++] = int(dp->lbn_size(next));
    }
    held_buf block;
    TRY(breadn(dp->i_vnode, lbn, int(dp->lbn_size(lbn)), ahead, sizes, count, 0, block.out()));
    if (block->b_blkno == ULFS_HOLE) {
        ulfs_dirbad(dp, int(fs->lbn_to_byte(lbn)), "hole");
        return EIO;
    }
    *bpp = block.release();
    return 0;
}

namespace {

// Walks the entries of a directory from one offset to another, a file-system block at a time.
class entry_walk {
public:
    entry_walk(ulfs_inode* dp, int start, int end) : dp_(dp), fs_(dp->i_lfs), offset_(start), end_(end) {}

    // False at the end, at a read error (error()) or at a damaged entry (damaged()).
    bool next(ulfs_entry* entry)
    {
        if (offset_ >= end_)
            return false;
        const int64_t lbn = fs_->lbn_of(offset_);
        // The buffer is kept between calls and replaced only when the walk enters another
        // file-system block.
        if (!block_ || lbn != lbn_) {
            if ((error_ = ulfs_blkatoff(dp_, lbn, block_.out())) != 0)
                return false;
            lbn_ = lbn;
        }
        const int in_block = offset_ - int(fs_->lbn_to_byte(lbn));
        const int dirblock = in_block - in_block % LFS_DIRBLKSIZ;
        if (in_block >= block_->b_bcount ||
            !ulfs_read_entry(fs_, block_.at<char>(dirblock), in_block - dirblock, entry) ||
            entry->reclen == 0) {
            damaged_ = true;
            return false;
        }
        // offset_ moves on before the caller sees the entry, so offset() needs this copy. On
        // damage offset_ stays where it is, which lets offset() and skip() name the bad entry.
        current_ = offset_;
        offset_ += entry->reclen;
        return true;
    }

    int offset() const { return damaged_ ? offset_ : current_; }
    bool damaged() const { return damaged_; }
    int error() const { return error_; }

    // Past a damaged entry, to the next directory block.
    void skip()
    {
        ulfs_dirbad(dp_, offset_, "mangled entry");
        damaged_ = false;
        // The added 1 guarantees progress: a bad entry at 512, the very start of a block, leads to
        // 1024 and not back to 512.
        offset_ = roundup2(offset_ + 1, int(LFS_DIRBLKSIZ));
    }

private:
    ulfs_inode* dp_;
    const lfs* fs_;
    held_buf block_;
    int64_t lbn_ = -1;
    int offset_, end_, current_ = 0;
    bool damaged_ = false;
    int error_ = 0;
};

} // namespace

static int directory_end(const ulfs_inode* dp) { return roundup2<int>(int(dp->i_size), int(LFS_DIRBLKSIZ)); }

static bool is_named(const ulfs_entry& entry, const char* name, size_t length)
{
    // A free entry has number 0 and may still carry an old name, so it must not match. Comparing
    // lengths first keeps memcmp inside the name.
    return entry.ino != 0 && entry.namlen == length && memcmp(entry.name, name, length) == 0;
}

// Returns 0 with a referenced vnode, ENOENT, or EJUSTRETURN when the name is absent but the caller
// may go on, with the place recorded in i_lookup.
int ulfs_lookup(vop_lookup_args* ap)
{
    vnode* dvp = ap->dvp;
    lookup_component* cnp = ap->cnp;
    *ap->vpp = nullptr;
    TRY(VOP_ACCESS(dvp, AM_EXEC, cnp->cred));
    const bool last = cnp->flags & NF_LASTCOMP;
    if (last && (dvp->mount->flag & MNT_RDONLY) &&
        (cnp->nameiop == NAMEI_DELETE || cnp->nameiop == NAMEI_RENAME))
        return EROFS;

    bool is_whiteout = false;
    if (cache_lookup(dvp, cnp->name, cnp->namelen, cnp->nameiop, cnp->flags, &is_whiteout, ap->vpp)) {
        if (is_whiteout)
            cnp->flags |= NF_WHITEOUTENTRY;
        // A hit without a vnode is a remembered absence.
        return *ap->vpp ? 0 : ENOENT;
    }
    if (cnp->namelen > ULFS_MAXNAMLEN)
        return ENAMETOOLONG;
    // From here on the search writes to i_lookup and may build or drop the hash, which a shared
    // lock would not protect. Answers from the name cache have already returned.
    if (VOP_ISLOCKED(dvp) != VL_EXCLUSIVE)
        return ENOLCK;

    ulfs_inode* dp = vnode_to_ulfs(dvp);
    const lfs* fs = dp->i_lfs;
    ulfs_lookup_results& results = dp->i_lookup;
    const int end = directory_end(dp);
    // A plain lookup resumes at the block where the last one succeeded, which suits callers that
    // look names up in directory order. With ulr_diroff 1024 and end 2048 it scans 1024 to 2048,
    // then 0 to 1024.
    const bool two_passes =
        cnp->nameiop == NAMEI_LOOKUP && results.ulr_diroff > 0 && results.ulr_diroff < end;
    const int start = two_passes ? results.ulr_diroff : 0;

    // Room for a new entry, for a create or a rename.
    const bool want_slot = last && (cnp->nameiop == NAMEI_CREATE || cnp->nameiop == NAMEI_RENAME);
    const int needed = entry_size(fs, int(cnp->namelen));
    // FOUND means one record has enough room, COMPACT that several neighbours have it together.
    // When no slot is wanted the state starts as FOUND, which turns the bookkeeping in the scan
    // off.
    enum { NONE, COMPACT, FOUND } slot = want_slot ? NONE : FOUND;
    int slot_offset = -1, slot_size = 0, gathered = 0, useful_end = 0;

    ulfs_entry entry{};
    int found_at = -1, previous = start;
    int passes = two_passes ? 2 : 1;
    if (ulfsdirhash_build(dp) == 0) {
        useful_end = int(dp->i_size);
        if (want_slot) {
            int size;
            if (const int offset = ulfsdirhash_findfree(dp, needed, &size); offset >= 0) {
                slot = COMPACT;
                slot_offset = offset;
                slot_size = size;
                const int end_useful = ulfsdirhash_enduseful(dp);
                useful_end = end_useful >= 0 ? end_useful : int(dp->i_size);
            }
        }
        ulfsdirhash_match match;
        const int answer = ulfsdirhash_lookup(dp, cnp->name, int(cnp->namelen), &match);
        // Both 0 and ENOENT are final and cancel the scan. With any other answer the hash could
        // not tell, and the directory itself is read.
        if (answer == 0) {
            found_at = match.offset;
            previous = match.previous_offset;
            entry = match.entry;
            passes = 0;
        } else if (answer == ENOENT) {
            passes = 0;
        } else {
            previous = 0;
        }
    }
    for (int pass = 0; pass < passes && found_at < 0; pass++) {
        entry_walk walk(dp, pass == 0 ? start : 0, pass == 0 ? end : start);
        previous = pass == 0 ? start : 0;
        for (;;) {
            if (!walk.next(&entry)) {
                if (walk.error() != 0)
                    return walk.error();
                if (!walk.damaged())
                    break;
                walk.skip();
                continue;
            }
            preempt_point();
            const int offset = walk.offset();
            // A new entry cannot span two directory blocks, so space gathered in the previous one
            // is forgotten.
            if (slot == NONE && offset % LFS_DIRBLKSIZ == 0) {
                slot_offset = -1;
                gathered = 0;
            }
            if (slot != FOUND) {
                // A free record gives all its bytes, a live one what its name leaves over. With an
                // 8-byte header, a 5-letter name uses 16 bytes, so a record of 40 has 24 free.
                const int free_space = entry.reclen - (entry.ino != 0 ? entry_size(fs, entry.namlen) : 0);
                if (free_space > 0) {
                    if (free_space >= needed) {
                        slot = FOUND;
                        slot_offset = offset;
                        slot_size = entry.reclen;
                    } else if (slot == NONE) {
                        if (slot_offset < 0)
                            slot_offset = offset;
                        gathered += free_space;
                        if (gathered >= needed) {
                            slot = COMPACT;
                            // The slot runs from the first record with spare room to the end of
                            // this one. If 24 bytes are needed, a record at 0 of length 32 with 16
                            // free and one at 32 of length 28 with 12 free give a slot of 60
                            // bytes.
                            slot_size = offset + entry.reclen - slot_offset;
                        }
                    }
                }
            }
            if (is_named(entry, cnp->name, cnp->namelen)) {
                found_at = offset;
                break;
            }
            previous = offset;
            // Only live entries move the useful end, so free records at the tail stay beyond it.
            if (entry.ino != 0)
                useful_end = offset + entry.reclen;
        }
    }

    constexpr uint8_t DT_WHITEOUT = 14;
    const bool typed = dvp->mount->iflag & IMNT_DTYPE;
    // A whiteout marks the name as absent, so it counts as not found, and its own record is
    // offered as the slot for a new entry of that name.
    if (found_at >= 0 && typed && entry.type == DT_WHITEOUT) {
        slot = FOUND;
        slot_offset = found_at;
        slot_size = entry.reclen;
        results.ulr_reclen = entry.reclen;
        useful_end = end;
        cnp->flags |= NF_WHITEOUTENTRY;
        found_at = -1;
    }

    if (found_at < 0) {
        const bool removing_whiteout =
            cnp->nameiop == NAMEI_DELETE && (cnp->flags & NF_WHITEOUTENTRY) && (cnp->flags & NF_FINDWHITEOUT);
        // A directory whose link count is zero has been removed and must not gain entries, so it
        // falls through to ENOENT.
        if (last && dp->i_nlink > 0 && (want_slot || removing_whiteout)) {
            TRY(VOP_ACCESS(dvp, AM_WRITE, cnp->cred));
            // No room anywhere: the entry goes at the end of the directory, and a count of 0 says
            // that no existing space is used.
            if (slot == NONE) {
                results.ulr_offset = end;
                results.ulr_count = 0;
                useful_end = end;
            } else if (cnp->nameiop == NAMEI_DELETE) {
                results.ulr_offset = slot_offset;
                results.ulr_count = slot_offset % LFS_DIRBLKSIZ == 0 ? 0 : slot_offset - previous;
            } else {
                results.ulr_offset = slot_offset;
                results.ulr_count = slot_size;
                useful_end = max(useful_end, slot_offset + slot_size);
            }
            // The end covers both the last entry seen in use and the chosen slot, rounded up to a
            // whole directory block.
            results.ulr_endoff = roundup2(useful_end, int(LFS_DIRBLKSIZ));
            return EJUSTRETURN;
        }
        // A name looked up for creation is not remembered as absent, since it may be about to
        // exist.
        if (cnp->nameiop != NAMEI_CREATE)
            cache_enter(dvp, nullptr, cnp->name, cnp->namelen, cnp->flags);
        return ENOENT;
    }

    if (found_at + entry_size(fs, entry.namlen) > int64_t(dp->i_size)) {
        ulfs_dirbad(dp, found_at, "i_size too small");
        if (dvp->mount->flag & MNT_RDONLY) {
            dp->i_size = found_at + entry_size(fs, entry.namlen);
            dp->with_dinode([dp](auto& di) { di.di_size = dp->i_size; });
            dp->i_state |= IN_CHANGE | IN_UPDATE;
        }
    }
    results.ulr_reclen = entry.reclen;
    results.ulr_offset = found_at;
    const ino_t number = entry.ino;
    auto get_vnode = [&](vnode** vpp) -> int {
        // An entry that names the directory itself takes one more reference to the vnode already
        // at hand.
        if (number == dp->i_number) {
            vref(*vpp = dvp);
            return 0;
        }
        return vcache_get(dvp->mount, &number, sizeof number, vpp);
    };

    // Rounded down because a walk must start where a record is known to begin, and each 512-byte
    // block starts with one.
    if (last && cnp->nameiop == NAMEI_LOOKUP)
        results.ulr_diroff = rounddown2(found_at, int(LFS_DIRBLKSIZ));
    if (last && cnp->nameiop == NAMEI_DELETE) {
        // The distance back to the preceding record, or 0 if the entry is the first in its block:
        // found at 548 after one at 524 gives 24, found at 512 gives 0.
        results.ulr_count = found_at % LFS_DIRBLKSIZ == 0 ? 0 : found_at - previous;
        vnode_ref target;
        TRY(get_vnode(target.out()));
        TRY(VOP_ACCESS(dvp, AM_WRITE, cnp->cred));
        // In a sticky directory the owner of the target matters too, which is why the target's
        // vnode is fetched before this check.
        if (dp->i_mode & S_ISVTX) {
            const int verdict = genfs_can_sticky(dvp, cnp->cred, dp->i_uid, vnode_to_ulfs(target)->i_uid);
            if (kauth_authorize_vnode(cnp->cred, KAUTH_VNODE_DELETE, target, dvp, verdict))
                return EPERM;
        }
        *ap->vpp = target.release();
        return 0;
    }
    // Neither delete nor rename enters the name in the cache, as the entry is about to change.
    if (last && cnp->nameiop == NAMEI_RENAME) {
        TRY(VOP_ACCESS(dvp, AM_WRITE, cnp->cred));
        if (number == dp->i_number)
            return EISDIR;
        return vcache_get(dvp->mount, &number, sizeof number, ap->vpp);
    }
    vnode_ref target;
    TRY(get_vnode(target.out()));
    cache_enter(dvp, target, cnp->name, cnp->namelen, cnp->flags);
    *ap->vpp = target.release();
    return 0;
}

static int put_record(uio* io, const ulfs_entry& entry)
{
    alignas(dirent) char storage[dirent_reclen(ULFS_MAXNAMLEN)];
    auto* record = reinterpret_cast<dirent*>(storage);
    const size_t length = dirent_reclen(entry.namlen);
    // Clearing the record first supplies the name's terminator and keeps old stack contents out of
    // the padding that is copied to the reader.
    memset(storage, 0, length);
    record->d_fileno = entry.ino;
    record->d_reclen = length;
    record->d_namlen = entry.namlen;
    record->d_type = entry.type;
    memcpy(storage + offsetof(dirent, d_name), entry.name, entry.namlen);
    return uiomove(storage, length, io);
}

// Offsets and cookies are positions in the directory itself, not in the records handed out, so a
// listing can resume at the offset stored after any entry.
int ulfs_readdir(vop_readdir_args* ap)
{
    ulfs_inode* dp = vnode_to_ulfs(ap->vp);
    uio* io = ap->uio;
    const off_t start = io->offset;
    // Record lengths are multiples of four, so no entry can begin at any other offset.
    if (start < 0 || io->resid < DIRENT_MINSIZE || start % 4 != 0)
        return EINVAL;
    const size_t window = min<size_t>(io->resid, READDIR_LIMIT);
    const size_t room_before = io->resid;
    const int end = directory_end(dp);

    off_t* cookies = nullptr;
    if (ap->cookies)
        cookies = static_cast<off_t*>(kern_malloc((window / DIRENT_MINSIZE + 1) * sizeof(off_t), M_WAITOK));
    int count = 0, error = 0;
    if (start < end) {
        // The walk begins at the directory block and skips the entries before the offset.
        entry_walk walk(dp, rounddown2(int(start), int(LFS_DIRBLKSIZ)), end);
        ulfs_entry entry{};
        int offset = int(start);
        while (walk.next(&entry)) {
            const int next = walk.offset() + entry.reclen;
            if (next <= offset)
                continue;
            // The offset falls inside a record. With a record from 512 to 524, a start of 520 ends
            // here.
            if (walk.offset() != offset) {
                error = EINVAL;
                break;
            }
            if (room_before - io->resid + dirent_reclen(entry.namlen) > window)
                break;
            if ((error = put_record(io, entry)) != 0) // free entries too, with number 0
                break;
            offset = next;
            if (cookies)
                cookies[count] = next;
            count++;
        }
        // Damage ends the listing without an error. A read error is reported only if no entry was
        // delivered; otherwise the next call starts at the same place and meets it again.
        if (walk.damaged())
            ulfs_dirbad(dp, walk.offset(), "mangled entry");
        else if (error == 0 && count == 0)
            error = walk.error();
        // uiomove has advanced the offset by the bytes of the records handed out, so it is set
        // back to a directory position.
        io->offset = offset;
    }
    if (ap->cookies) {
        if (error != 0)
            kern_free(std::exchange(cookies, nullptr));
        *ap->cookies = cookies;
        *ap->ncookies = cookies ? count : 0;
    }
    if (!(dp->i_ump->um_mountp->flag & MNT_NOATIME))
        dp->i_state |= IN_ACCESS;
    if (ap->eofflag)
        *ap->eofflag = int64_t(dp->i_size) <= io->offset;
    return error;
}

int lfs_bufrd(vnode* vp, uio* io, int)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    const lfs* fs = ip->i_lfs;
    if (io->offset < 0 || uint64_t(io->offset) > fs->lfs_ulfs_maxfilesize)
        return EFBIG;
    while (io->resid > 0 && io->offset < off_t(ip->i_size)) {
        const int64_t lbn = fs->lbn_of(io->offset);
        const int in_block = int(fs->block_offset(io->offset));
        held_buf block;
        TRY(ulfs_blkatoff(ip, lbn, block.out()));
        // Stops at whichever comes first, the data really read into the buffer or the end of the
        // file. uiomove limits the copy to what the caller asked for and advances io->offset,
        // which drives the loop.
        const int valid = min<off_t>(block->b_bcount - block->b_resid - in_block, ip->i_size - io->offset);
        if (valid <= 0)
            break;
        TRY(uiomove(block.at<char>(in_block), valid, io));
    }
    if (!(vp->mount->flag & MNT_NOATIME))
        ip->i_state |= IN_ACCESS;
    return 0;
}

int ulfs_readlink(vop_readlink_args* ap)
{
    ulfs_inode* ip = vnode_to_ulfs(ap->vp);
    // A short link's text is kept in the inode, so no block is read for it.
    if (!ip->is_short_link())
        return lfs_bufrd(ap->vp, ap->uio, 0);
    return uiomove(const_cast<char*>(ip->link_text()), ip->i_size, ap->uio);
}

// Directories: files of variable-length entries, packed into blocks that a disk writes atomically.
//
// The entries of a block chain through d_reclen to its very end, so free space is slack behind an entry.
// Only a block's first entry can be wholly free. All routines need the directory locked exclusively, and
// those that change it run inside the caller's journal operation.
#pragma once

#include "abi/dirent.h"
#include "kern/sched/sched.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"
#include "ufs/ufs/buffer.h"
#include "ufs/ufs/inode.h"

inline constexpr int UFS_DIRBLKSIZ = 512;
inline constexpr int UFS_MAXNAMLEN = 255;
inline constexpr int DIRECT_ALIGN = 4;

// The old format has a 16-bit name length in place of d_type and d_namlen; `typed` says which is meant.
struct direct {
    uint32_t d_fileno; // 0: free
    uint16_t d_reclen;
    uint8_t d_type;
    uint8_t d_namlen;
    char d_name[UFS_MAXNAMLEN + 1]; // padded with NULs; only that much is present

    int name_length(bool typed) const { return typed ? d_namlen : d_type; }
    uint8_t type(bool typed) const { return typed ? d_type : d_namlen; }
    bool is_whiteout(bool typed) const { return typed && d_type == DT_WHT; }
    direct* at(int offset) { return reinterpret_cast<direct*>(reinterpret_cast<char*>(this) + offset); }

    bool is_named(const char* name, int length, bool typed) const
    {
        return d_fileno != 0 && name_length(typed) == length && d_name[0] == name[0] &&
               memcmp(d_name, name, length) == 0;
    }
    inline int used(bool typed) const; // the bytes it needs; 0 if it is free
};

constexpr int direct_size(int name_length)
{
    return offsetof(direct, d_name) + rounddown2(name_length + DIRECT_ALIGN, DIRECT_ALIGN);
}

inline int direct::used(bool typed) const { return d_fileno != 0 ? direct_size(name_length(typed)) : 0; }

inline constexpr int DIRECT_MIN_SIZE = direct_size(1);
inline constexpr int DOTDOT_OFFSET = direct_size(1);

constexpr int dirblock_start(int offset) { return rounddown2(offset, UFS_DIRBLKSIZ); }
constexpr int dirblock_room(int offset) { return dirblock_start(offset) + UFS_DIRBLKSIZ - offset; }

// True if the entry at this offset can be used and stepped over without leaving its block.
inline bool direct_fits(const direct* ep, int offset, bool typed)
{
    const int room = dirblock_room(offset);
    return room >= DIRECT_MIN_SIZE && ep->d_reclen % DIRECT_ALIGN == 0 && ep->d_reclen <= room &&
           ep->d_reclen >= direct_size(ep->name_length(typed));
}

extern int dirchk;        // lookups check the names too
extern int ufs_dirrablks; // blocks to read ahead

// What is wrong with an entry, or null.
const char* ufs_dirbadentry(vnode* dvp, const direct* ep, int offset);
// Reports a damaged directory. Returns EIO.
[[gnu::cold]] int ufs_dirbad(inode* dp, int offset, const char* fault);

// The block that holds an offset. `entry` may be null.
[[nodiscard]] int ufs_blkatoff(vnode* dvp, off_t offset, direct** entry, buf** bpp, bool modify);

// Steps through the entries, free ones included, of whole directory blocks. Every entry it gives fits.
class directory_walk {
public:
    directory_walk(inode* dp, int start, int end) : dp_(dp), next_(start), end_(end) {}

    // Null at the end, after a read error, or at a damaged entry: then error() tells which.
    direct* next()
    {
        // Inside the block and before the end the walk needs only locals and the block's address.
        const int offset = next_;
        offset_ = offset;
        if (unlikely(offset >= limit_) && !enter_block())
            return nullptr;
        direct* ep = likely(!debug_buffer_checks) ? reinterpret_cast<direct*>(base_ + offset)
                                                  : block_.at<direct>(offset - block_start_);
        if (unlikely(!direct_fits(ep, offset, typed_) || (dirchk && ufs_dirbadentry(dp_->vnode, ep, offset))))
            return stop_at_damage(ep);
        next_ = offset + ep->d_reclen;
        return ep;
    }

    // Steps as next() does until `wanted(ep, offset)` is true, and returns that entry, or null where next()
    // would. Within a block the walk's place stays in locals. `Typed` is the file system's format, fixed so
    // that the step does not test it for every entry.
    template <bool Typed, typename Wanted>
    direct* find(Wanted wanted)
    {
        KASSERT(Typed == typed_);
        for (;;) {
            offset_ = next_;
            if (offset_ >= limit_ && !enter_block())
                return nullptr;
            // Either switch is read once a block, and each way through the block has a loop of its own, so
            // that an entry costs no test of them.
            direct* ep = likely(!(debug_buffer_checks || dirchk)) ? find_in_block<Typed, false>(wanted)
                                                                  : find_in_block<Typed, true>(wanted);
            if (ep || at_damage())
                return ep;
        }
    }

    int offset() const { return offset_; }
    bool at_damage() const { return fault_ != nullptr; }
    bool at_null_entry() const { return at_damage() && null_entry_; }
    bool failed() const { return at_damage() || error_ != 0; }

    // Reports damage too.
    int error() const
    {
        return fault_ ? ufs_dirbad(dp_, offset_, null_entry_ ? "null entry" : fault_) : error_;
    }

    void skip_damaged_block()
    {
        fault_ = nullptr;
        next_ = offset_ + dirblock_room(offset_);
    }

private:
    bool read_block();

    // For an offset at or past limit_: reads the next block, if the walk has not reached its end.
    bool enter_block()
    {
        if (offset_ >= end_ || (offset_ >= block_end_ && !read_block()))
            return false;
        base_ = buf_bytes(block_) - block_start_;
        limit_ = min(end_, block_end_);
        return true;
    }

    // find() in the block entered: the entry wanted, or null at damage or at the block's end.
    template <bool Typed, bool Checks, typename Wanted>
    [[gnu::always_inline]] direct* find_in_block(Wanted& wanted)
    {
        const int limit = limit_;
        char* const base = base_;
        int offset = next_;
        do {
            direct* ep = !Checks ? reinterpret_cast<direct*>(base + offset) : checked_entry(offset);
            if (unlikely(!direct_fits(ep, offset, Typed) ||
                         (Checks && dirchk && ufs_dirbadentry(dp_->vnode, ep, offset)))) {
                offset_ = offset;
                next_ = offset;
                return stop_at_damage(ep);
            }
            const int following = offset + ep->d_reclen;
            if (wanted(ep, offset)) {
                offset_ = offset;
                next_ = following;
                return ep;
            }
            offset = following;
        } while (offset < limit);
        next_ = offset;
        return nullptr;
    }

    [[gnu::cold]] direct* checked_entry(int offset)
    {
        return debug_buffer_checks ? block_.at<direct>(offset - block_start_)
                                   : reinterpret_cast<direct*>(base_ + offset);
    }

    [[gnu::cold]] direct* stop_at_damage(const direct* ep)
    {
        fault_ = ufs_dirbadentry(dp_->vnode, ep, offset_);
        null_entry_ = dirblock_room(offset_) >= DIRECT_MIN_SIZE && ep->d_reclen == 0;
        return nullptr;
    }

    inode* dp_;
    const bool typed_ = dp_->ump->has_entry_types();
    bool null_entry_ = false;
    held_buf block_;
    char* base_ = nullptr; // the block's bytes, less block_start_: an entry is at base_ + its offset
    int limit_ = 0;        // the lesser of end_ and block_end_
    int block_start_ = 0, block_end_ = 0;
    int offset_ = 0, next_, end_;
    int error_ = 0;
    const char* fault_ = nullptr;
};

// The end of a directory's last block. Loading has made sure that it fits an int.
inline int directory_end(const inode* dp) { return roundup2<int>(dp->size, UFS_DIRBLKSIZ); }

// Fills in all but d_reclen, in the file system's format.
void ufs_filldirentry(const ufs_mountdata* ump, ino_t number, uint8_t type, const char* name, int length,
                      direct* ep);
void ufs_makedirentry(const inode* ip, const lookup_component* cnp, direct* ep);

[[nodiscard]] int ufs_direnter(vnode* dvp, const ufs_lookup_results* where, direct* ep,
                               const lookup_component* cnp);
// The two above together, for a file or, if `ip` is null, a whiteout.
[[nodiscard]] int ufs_add_name(vnode* dvp, const ufs_lookup_results* where, const inode* ip,
                               const lookup_component* cnp);

// These two drop the link of the inode that loses its entry, even when the write fails.
[[nodiscard]] int ufs_dirremove(vnode* dvp, const ufs_lookup_results* where, inode* ip, uint32_t namei_flags);
[[nodiscard]] int ufs_dirrewrite(inode* dp, int offset, inode* old_ip, const inode* new_ip,
                                 uint32_t dp_state);

bool ufs_dirempty(inode* ip, ino_t parent);
// Finishes off a directory that has lost its name.
void ufs_empty_directory(inode* ip, kauth_cred* cred);

// Counts a link before it is made, and takes that back if making it fails.
template <typename MakeLink>
int with_new_link(inode* ip, MakeLink make_link)
{
    ip->add_links(1);
    int error = ufs_update(ip, UPDATE_DIROP);
    if (error == 0)
        error = make_link();
    if (error != 0) {
        ip->add_links(-1);
        ufs_journal_update(ip, UPDATE_DIROP);
    }
    return error;
}

void ufs_directory_init();
void ufs_directory_done();

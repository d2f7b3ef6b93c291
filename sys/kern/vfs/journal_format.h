// The journal on the disk, and the arithmetic of its circular area. Private to the journal.
//
// The log starts with two header slots of one log block each, written in turn. The rest is the circular area,
// which holds records from `tail` to `head`. Integers are in the machine's byte order.
#pragma once

#include "arch/mips/param.h"
#include "kern/vfs/journal.h"

enum journal_record_type : uint32_t {
    JREC_COMMIT = 0x5741424c,
    JREC_INODES = 0x5741424d,
    JREC_REVOKE = 0x5741424e,
    JREC_BLOCKS = 0x5741424f,
};

inline constexpr uint32_t JOURNAL_VERSION = 1;
inline constexpr int JOURNAL_HEADER_SLOTS = 2;
inline constexpr size_t JOURNAL_MIN_HASH = 83; // entries that a table is sized for, at the least

struct journal_commit {
    journal_record_type type;
    uint32_t length;
    uint32_t checksum; // always 0
    uint32_t generation;
    uint64_t reserved;
    int64_t seconds;
    int32_t nanoseconds;
    uint32_t version;
    int32_t log_dev_bshift;
    int32_t fs_dev_bshift;
    off_t head; // both 0: the log is empty
    off_t tail;
    off_t area_off;
    off_t area_size;
};
static_assert(sizeof(journal_commit) == 80);

// In a block list the entries' data follows the record's own block. A revocation cancels earlier copies.
struct journal_extent {
    daddr_t address;
    uint32_t unused;
    int32_t length;
};
static_assert(sizeof(journal_extent) == 16 && sizeof(wapbl_unlinked_inode) == 8);

// One log block: this header, then as many entries as fit.
struct journal_list {
    journal_record_type type;
    uint32_t length; // of everything the record covers
    uint32_t count;
    uint32_t clear; // an inode list that replaces all earlier ones

    template <typename Entry>
    Entry* entries()
    {
        return reinterpret_cast<Entry*>(this + 1);
    }

    template <typename Entry>
    static size_t capacity(size_t block_size)
    {
        return (block_size - sizeof(journal_list)) / sizeof(Entry);
    }
};
static_assert(sizeof(journal_list) == 16);

// Offsets count from the start of the log.
struct journal_area {
    off_t start;
    off_t size;

    off_t end() const { return start + size; }

    off_t used(off_t head, off_t tail) const
    {
        return tail == 0 ? 0 : head > tail ? head - tail : head + size - tail;
    }

    off_t advance(off_t offset, off_t delta) const
    {
        if (delta == 0)
            return offset;
        offset = max(offset, start) + delta;
        return offset >= end() ? offset - size : offset;
    }

    // Calls transfer(offset, bytes done, length) for the one or two pieces of a range, and moves *offset on.
    template <typename Transfer>
    int for_each_piece(off_t* offset, size_t length, Transfer transfer) const
    {
        for (size_t done = 0; done < length;) {
            const off_t position = max(*offset, start);
            const size_t piece = min<off_t>(length - done, end() - position);
            TRY(transfer(position, done, piece));
            *offset = advance(position, piece);
            done += piece;
        }
        return 0;
    }
};

// Where a log lies.
struct journal_location {
    vnode* devvp;
    daddr_t start; // in log blocks
    int bshift;
};

inline daddr_t journal_address(daddr_t log_start, int bshift, off_t offset)
{
    return btodb((log_start << bshift) + offset);
}

[[nodiscard]] int journal_locate(vnode* vp, daddr_t off, size_t blksize, journal_location* location);

// Starts a transfer with an I/O buffer of the device's vnode, for journal_wait_io() to finish.
void journal_start_io(buf* bp, void* data, size_t length, daddr_t address, uint32_t flags);
[[nodiscard]] int journal_wait_io(buf* bp); // a short transfer is an error

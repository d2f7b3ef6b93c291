// The files of quota format 2: a header with a hash table, and entries chained by their offsets in the file.
//
// dqlock guards the header, the chains and the free list; a dquot's lock guards the values of its entry.
// Nothing read from such a file is trusted: damage gives EIO.
#pragma once

#include "ufs/ufs/buffer.h"
#include "ufs/ufs/quota.h"

inline constexpr uint32_t QUOTA2_MAGIC = 0xb746915e;

// Usage may reach a limit. A limit of all ones is none.
struct quota2_val {
    uint64_t hard_limit;
    uint64_t soft_limit;
    uint64_t usage;
    int64_t expiry; // when the grace that began at the soft limit ends
    int64_t grace;
};

struct quota2_entry {
    quota2_val values[QUOTA_OBJECTS];
    uint64_t next; // in the hash chain or the free list; 0 ends it
    uint32_t id;
    uint32_t padding;
};
static_assert(sizeof(quota2_entry) == 96);

// The heads of the chains follow, and then as many entries as the block holds.
struct quota2_header {
    uint32_t magic;
    uint8_t type;
    uint8_t hash_shift;
    uint16_t hash_size;
    quota2_entry defaults; // what a new entry starts as
    uint64_t free_list;

    uint64_t* chains() { return reinterpret_cast<uint64_t*>(this + 1); }
    uint64_t& chain_of(uint32_t id) { return chains()[id & (hash_size - 1)]; }
    size_t end() const { return sizeof *this + hash_size * sizeof(uint64_t); }
};
static_assert(sizeof(quota2_header) == 112);

// A record in a held block. An entry that shares the block of a held header has no buffer of its own.
template <typename Record>
struct held_record {
    held_buf block;
    Record* record = nullptr;

    Record* operator->() const { return record; }
};

using held_header = held_record<quota2_header>;
using held_entry = held_record<quota2_entry>;

class quota2_file {
public:
    quota2_file(ufs_mountdata* ump, int type) : ump_(ump), type_(type), vp_(ump->quotas[type].vp) {}
    explicit quota2_file(const dquot* dq) : ump_(dq->ump), type_(dq->type), vp_(dq->file) {}

    [[nodiscard]] int getq2h(int bread_flags, held_header* header) const;
    [[nodiscard]] int getq2e(uint64_t offset, int bread_flags, held_entry* entry,
                             const held_header* header = nullptr) const;
    [[nodiscard]] int write(held_buf& block) const;

    // Calls `visit(offset, entry)` for the entries of a chain for as long as it returns true.
    template <typename Visit>
    [[nodiscard]] int quota2_walk_list(const held_header& header, uint64_t offset, Visit visit) const
    {
        held_entry entry;
        for (off_t unseen = file()->size; offset != 0; offset = entry->next) {
            if ((unseen -= sizeof(quota2_entry)) < 0) // it goes round in a circle
                return corrupt("quota2_walk_list: %s quota file corrupted");
            TRY(getq2e(offset, 0, &entry, &header));
            if (!visit(offset, *entry.record))
                break;
        }
        return 0;
    }

    // These take dqlock. The record is locked.
    [[nodiscard]] int read_defaults(quota2_entry* defaults) const;
    [[nodiscard]] int quota2_q2ealloc(dquot* dq) const;
    [[nodiscard]] int free_entry(dquot* dq) const;

private:
    inode* file() const { return vnode_to_inode(vp_); }
    int corrupt(const char* format) const { return ufs_corrupt(ump_->fs, format, quotatypes[type_]); }
    int read_block(uint64_t offset, int bread_flags, held_buf& block) const;
    int grow(const held_header& header) const;

    ufs_mountdata* ump_;
    int type_;
    vnode* vp_;
};

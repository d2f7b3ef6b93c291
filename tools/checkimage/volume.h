// A file system in an image file. Changes, such as a replayed journal, stay in memory.
//
// Nothing on the disk is trusted: an access outside the partition throws std::runtime_error.
#pragma once

#include "diskformat/format.h"

#include <map>
#include <span>
#include <string>

class volume {
public:
    // Without a label the whole file is the file system.
    volume(const std::string& path, unsigned partition);
    volume(const volume&) = delete;
    ~volume();

    std::span<uint8_t> bytes(uint64_t offset, uint64_t length) const;
    std::span<uint8_t> fragments(uint64_t first, uint64_t length) const
    {
        return bytes(first * sb.fsize, length);
    }

    template <typename T>
    T read(uint64_t offset) const
    {
        T value;
        std::memcpy(&value, bytes(offset, sizeof value).data(), sizeof value);
        return value;
    }

    void load_superblock();
    // A log-structured file system has its own checker; `sb` is then not loaded.
    bool holds_lfs() const;
    uint64_t size() const { return partition.size(); }
    void save(const std::string& path) const;

    disk::superblock sb; // always with the 64-bit fields valid

private:
    static constexpr uint64_t lfs_superblock = 8192;
    static constexpr uint32_t lfs_magic32 = 0x00070162, lfs_magic64 = 0xE69DF8FE;
    std::span<uint8_t> file, partition;
};

using unlinked_inodes = std::map<uint32_t, uint32_t>; // number -> mode

// Applies the journal, if one was left running. Returns the inodes it lists as unlinked.
unlinked_inodes replay_journal(volume&);

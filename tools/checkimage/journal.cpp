/*
 * Replays the journal into the image before anything else is judged, and returns the inodes that
 * were unlinked but not yet freed. log_reader picks the newer of two commit headers and follows
 * the records from tail to head. Along the way it notes for each home block where its newest copy
 * lies, and it copies blocks only after the whole log has been read. Damage in the log ends the
 * run with an exception.
 */
#include "checkimage/volume.h"

#include <algorithm>
#include <map>
#include <stdexcept>

using namespace disk;

namespace {

class log_reader {
public:
    explicit log_reader(volume& fs)
        : fs(fs), block_size(fs.sb.journal_sector_size), start(fs.sb.journal_start * block_size)
    {
        commit = fs.read<log_commit>(start);
        auto second = fs.read<log_commit>(start + block_size);
        if (second.generation > commit.generation)
            commit = second;
        uint64_t end = commit.area_start + commit.area_size;
        // Zero is accepted too; with head and tail both zero, replay() reads nothing.
        auto in_area = [&](uint64_t at) { return at == 0 || (at >= commit.area_start && at < end); };
        if (commit.type != log_record_type::commit || block_size < sector_size ||
            block_size > superblock_room || end > fs.sb.journal_length * block_size ||
            !in_area(commit.head) || !in_area(commit.tail))
            throw std::runtime_error("the journal's header is damaged");
    }

    unlinked_inodes replay()
    {
        for (position = commit.tail; position != commit.head;)
            read_record();
        // Done last, so that a later revoke or newer copy has already taken effect and a damaged
        // log changes nothing.
        for (auto [home, copy] : copies)
            std::ranges::copy(fs.bytes(copy, block_size), fs.bytes(home, block_size).begin());
        return unlinked;
    }

private:
    // Where the next block of the circular area lies.
    uint64_t next_block()
    {
        // Without this limit, a head that lies on no block boundary of the walk would keep it
        // circling forever.
        if ((consumed += block_size) > commit.area_size)
            throw std::runtime_error("the journal's records miss its head");
        uint64_t offset = start + position;
        position += block_size;
        // For an area of 8192 bytes from 2048 on and blocks of 512, the block at 9728 is followed
        // by the one at 2048.
        if (position >= commit.area_start + commit.area_size)
            position = commit.area_start;
        return offset;
    }

    template <typename Entry>
    Entry entry(uint64_t record, uint32_t index) const
    {
        uint64_t offset = sizeof(log_record) + uint64_t{index} * sizeof(Entry);
        if (offset + sizeof(Entry) > block_size)
            throw std::runtime_error("a journal record has too many entries");
        return fs.read<Entry>(record + offset);
    }

    void read_record()
    {
        uint64_t before = consumed, offset = next_block();
        auto record = fs.read<log_record>(offset);
        if (record.type == log_record_type::inodes) {
            // Such a record carries the full list, so earlier entries are dropped.
            if (record.replaces_inodes)
                unlinked.clear();
            for (uint32_t i = 0; i < record.count; i++) {
                auto [number, mode] = entry<log_inode>(offset, i);
                unlinked[number] = mode;
            }
        } else if (record.type == log_record_type::blocks || record.type == log_record_type::revoke) {
            for (uint32_t i = 0; i < record.count; i++)
                apply(record.type, entry<log_extent>(offset, i));
        } else {
            throw std::runtime_error("the journal holds a record of unknown type");
        }
        // A record's length covers its own block and the copies after it: with blocks of 512 bytes
        // and one extent of 1024, it is 1536.
        if (consumed - before != record.length)
            throw std::runtime_error("a journal record has the wrong length");
    }

    void apply(log_record_type type, const log_extent& extent)
    {
        // The copies follow their record in the order of its extents, so each must be consumed in
        // turn. A revoke has no copies; it only cancels those noted so far, and a later record may
        // add the block again.
        for (uint64_t done = 0; done < extent.length; done += block_size) {
            uint64_t home = extent.sector * sector_size + done;
            if (type == log_record_type::blocks)
                copies[home] = next_block();
            else
                copies.erase(home);
        }
    }

    volume& fs;
    uint64_t block_size, start;
    log_commit commit;
    uint64_t position = 0, consumed = 0;
    std::map<uint64_t, uint64_t> copies; // home offset -> offset of the newest copy
    unlinked_inodes unlinked;
};

} // namespace

unlinked_inodes replay_journal(volume& fs)
{
    if (!(fs.sb.flags & flag_journalled))
        return {};
    if (fs.sb.journal_version != 1)
        throw std::runtime_error("the file system is marked journalled but records no journal");
    auto unlinked = log_reader(fs).replay();
    // The replay may have overwritten the superblock in the image, so it is parsed again.
    fs.load_superblock();
    return unlinked;
}

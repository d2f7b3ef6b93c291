/*
 * Compares the usage recorded in the quota files with the usage added up from the inodes. For each
 * quota type the superblock enables, the file's contents are loaded whole, its free list and hash
 * chains are walked, and the entries found are matched by id against the counted totals. Wrong
 * values are reported and the check goes on, but a broken link throws and ends the whole run.
 */
#include "checkimage/checker.h"

using namespace disk;

namespace {

class quota_check {
public:
    quota_check(checker& check, unsigned type, std::string data)
        : check(check), type(type), name(type == 0 ? "user quota" : "group quota"), data(std::move(data))
    {}

    void run()
    {
        auto header = read<quota_header>(0);
        // A hash size of 0 has no single bit set, so it is refused here and the modulo in
        // read_chain never divides by zero.
        if (header.magic != quota_magic || header.type != type || !std::has_single_bit(header.hash_size)) {
            check.problem(name, " file: bad header");
            return;
        }
        // The free list and the chains share the visited set, so an entry that is both free and in
        // use is caught, and a loop in either ends.
        for (uint64_t offset = header.free_list; offset != 0;)
            offset = visit(offset).next;
        // The chain heads are 64-bit offsets right after the header: chain 3 starts at the one 24
        // bytes past it.
        for (unsigned chain = 0; chain < header.hash_size; chain++)
            read_chain(read<uint64_t>(sizeof header + chain * sizeof(uint64_t)), chain, header.hash_size);

        auto counted = usage_by_owner(check, type);
        // Ids with an entry but no files join with zero usage, so a stale entry is reported too.
        // In the loop below, recorded[id] likewise yields zeros for an owner without an entry.
        for (auto& [id, stored] : recorded)
            counted.try_emplace(id);
        for (auto& [id, used] : counted) {
            check.expect(recorded[id].sectors, used.sectors, name, " of id ", id, ": block usage");
            check.expect(recorded[id].files, used.files, name, " of id ", id, ": file usage");
        }
    }

private:
    template <typename T>
    T read(uint64_t offset) const
    {
        T value;
        // The first test is needed because copy throws its own exception for a start past the end;
        // a value cut short shows in the count copied.
        if (offset > data.size() ||
            data.copy(reinterpret_cast<char*>(&value), sizeof value, offset) != sizeof value)
            throw std::runtime_error(name + " file: an offset lies beyond its end");
        return value;
    }

    quota_entry visit(uint64_t offset)
    {
        if (!visited.insert(offset).second)
            throw std::runtime_error(name + " file: an entry is linked twice");
        return read<quota_entry>(offset);
    }

    void read_chain(uint64_t offset, unsigned chain, unsigned chains)
    {
        while (offset != 0) {
            quota_entry entry = visit(offset);
            // With 16 chains, id 37 belongs in chain 5.
            check.expect(chain, entry.id % chains, name, " of id ", entry.id, ": hash chain");
            // emplace keeps the first entry, so a duplicate doesn't change the usage compared
            // later.
            if (!recorded.emplace(entry.id, usage{entry.sectors.usage, entry.files.usage}).second)
                check.problem(name, " of id ", entry.id, ": has two entries");
            offset = entry.next;
        }
    }

    checker& check;
    unsigned type;
    std::string name, data;
    std::set<uint64_t> visited;
    std::map<uint32_t, usage> recorded;
};

} // namespace

std::map<uint32_t, usage> usage_by_owner(const checker& check, unsigned type)
{
    std::map<uint32_t, usage> result;
    for (auto& [number, file] : check.files) {
        // Snapshots, the log and the quota files themselves are charged to no owner.
        if ((file.flags & (inode_snapshot | inode_log)) || check.is_quota_file(number))
            continue;
        result[file.owners[type]].sectors += file.sectors;
        result[file.owners[type]].files++;
    }
    return result;
}

void check_quotas(checker& check)
{
    if (!(check.sb.flags & flag_quotas))
        return;
    check.expect(check.sb.quota_magic, quota_magic, "superblock: quota magic");
    for (unsigned type = 0; type < quota_types; type++) {
        // The shift binds tighter than the mask: type 0 tests bit 0, type 1 tests bit 1.
        if (!(check.sb.quota_flags & 1 << type))
            continue;
        if (auto file = check.files.find(check.sb.quotafile[type]); file != check.files.end())
            quota_check(check, type, check.contents(file->second)).run();
        else
            check.problem("superblock: the quota inode ", check.sb.quotafile[type], " is free");
    }
}

/*
 * Recomputes the maps and counts of every cylinder group from the inodes in `files` and the
 * fragment owners, and compares them with the stored ones. One group_check handles one group: its
 * steps compare the maps bit by bit and add up `counted`, which is then held against the group's
 * header and its entry in the summary area. check_groups sums the results for the superblock's
 * totals. check_inodes must have filled `files` and `owners` before.
 */
#include "checkimage/checker.h"

#include <algorithm>
#include <utility>

using namespace disk;

namespace {

template <typename Stored, typename Counted>
void expect_counts(checker& check, const counts<Stored>& stored, const counts<Counted>& counted,
                   const std::string& place)
{
    check.expect(stored.directories, counted.directories, place, ": count of directories");
    check.expect(stored.free_blocks, counted.free_blocks, place, ": count of free blocks");
    check.expect(stored.free_inodes, counted.free_inodes, place, ": count of free inodes");
    check.expect(stored.free_fragments, counted.free_fragments, place, ": count of free fragments");
}

class group_check {
public:
    // Members are initialised in the order of their declaration, and `header`, `record`, `base`
    // and `fragments` are computed from `sb` and `index`, so those two must stay declared ahead of
    // them.
    group_check(checker& check, uint32_t index)
        : check(check), sb(check.sb), index(index), name("group " + std::to_string(index)),
          header(check.group(index)),
          record(check.fs.fragments(sb.group_start(index) + sb.cblkno, sb.cgsize)),
          base(sb.group_base(index)), fragments(sb.group_fragments(index))
    {}

    counts<int32_t> run()
    {
        // A bad header ends the check with an exception, because the offsets of all maps are taken
        // from it.
        if (header.magic != group_magic || header.index != int32_t(index))
            throw std::runtime_error(name + " has a bad header");
        // check_inode_map and check_free_runs fill `counted`, so both have to run before the
        // comparisons further down.
        check_inode_map();
        check_fragment_map();
        check_free_runs();
        if (sb.contigsumsize > 0)
            check_clusters();
        if (sb.is_old() && sb.old_cpg == 1)
            check.expect(words(header.old_cylinder_totals, 1)[0], counted.free_blocks, name,
                         ": cylinder total");
        expect_counts(check, header.summary, counted, name);
        auto summary = check.fs.read<counts<int32_t>>(sb.csaddr * sb.fsize + index * sizeof counted);
        expect_counts(check, summary, counted, "summary of " + name);
        return counted;
    }

private:
    const uint8_t* map(uint32_t offset, uint64_t bits) const
    {
        // Rounds up to whole bytes: a map of 2049 bits needs 257.
        if (offset + divide_up(bits, 8) > record.size())
            throw std::runtime_error(name + " has a map outside its record");
        return &record[offset];
    }

    std::vector<int32_t> words(uint32_t offset, unsigned count) const
    {
        std::vector<int32_t> result(count);
        // Copied rather than cast, as the offset comes from the image and need not be aligned.
        std::memcpy(result.data(), map(offset, count * 32), count * sizeof(int32_t));
        return result;
    }

    bool is_free(uint32_t fragment) const
    {
        // Fragments past the group's end count as not free. A short last block is therefore never
        // whole, and loops that look one block too far find the end of a run.
        return fragment < fragments && check.owners[base + fragment] == checker::no_owner;
    }

    bool block_is_free(uint32_t first) const
    {
        for (int i = 0; i < sb.frag; i++)
            if (!is_free(first + i))
                return false;
        return true;
    }

    void check_inode_map()
    {
        const uint8_t* used = map(header.inode_map, sb.ipg);
        for (uint32_t i = 0; i < sb.ipg; i++) {
            uint32_t number = index * sb.ipg + i;
            auto file = check.files.find(number);
            bool exists = file != check.files.end(), marked = test_bit(used, i);
            // Inodes below the root are reserved and count as in use. For an unlinked inode
            // without an entry in `files`, either state of the bit is accepted.
            bool in_use = exists || number < root_inode || (marked && check.unlinked.contains(number));
            if (marked != in_use)
                check.problem(name, ": inode ", number,
                              in_use ? " is in use but marked free" : " is free but marked in use");
            counted.free_inodes += !in_use;
            counted.directories += exists && file->second.type == type_directory;
        }
        // An inode that was allocated, but not yet written or already cleared, still counts as its type.
        for (auto [number, mode] : check.unlinked)
            if (number / sb.ipg == index && !check.files.contains(number) && test_bit(used, number % sb.ipg))
                counted.directories += mode >> type_shift == type_directory;
    }

    void check_fragment_map()
    {
        // Here a set bit means free, while in the inode map it means used.
        const uint8_t* free = map(header.fragment_map, sb.fpg);
        for (int i = 0; i < sb.fpg; i++)
            if (test_bit(free, i) != is_free(i))
                check.problem(name, ": fragment ", base + i,
                              is_free(i) ? " is free but marked in use" : " is in use but marked free");
    }

    void check_free_runs()
    {
        int runs[max_fragments_per_block] = {};
        for (uint32_t block = 0; block < fragments; block += sb.frag) {
            if (block_is_free(block)) {
                counted.free_blocks++;
                continue;
            }
            // Goes one step past the block so that a run touching its end is closed too. With 8
            // fragments of which 0-1 and 5-7 are free, runs of 2 and 3 are counted at i = 2 and i
            // = 8. Steps without an open run land in runs[0], which is not compared.
            for (int i = 0, run = 0; i <= sb.frag; i++) {
                if (i < sb.frag && is_free(block + i)) {
                    run++;
                    counted.free_fragments++;
                } else {
                    runs[std::exchange(run, 0)]++;
                }
            }
        }
        for (int length = 1; length < sb.frag; length++)
            check.expect(header.fragment_runs[length], runs[length], name, ": count of free runs of length ",
                         length);
    }

    void check_clusters()
    {
        uint32_t blocks = fragments / sb.frag;
        const uint8_t* free = map(header.cluster_map, blocks);
        std::vector<int32_t> clusters(sb.contigsumsize + 1);
        int run = 0;
        for (uint32_t block = 0; block <= blocks; block++) {
            bool whole = block_is_free(block * sb.frag);
            if (block < blocks)
                check.expect(test_bit(free, block), whole, name, ": cluster map bit ", block);
            // The step at block == blocks is not whole and closes the last run. Runs longer than
            // `contigsumsize` share the last slot: with a limit of 7, a run of 12 blocks counts in
            // clusters[7].
            if (whole)
                run++;
            else
                clusters[std::min(std::exchange(run, 0), sb.contigsumsize)]++;
        }
        auto stored = words(header.cluster_summary, clusters.size());
        for (int length = 1; length <= sb.contigsumsize; length++)
            check.expect(stored[length], clusters[length], name, ": count of clusters of length ", length);
    }

    checker& check;
    const superblock& sb;
    uint32_t index;
    std::string name;
    group_header header;
    std::span<uint8_t> record;
    uint64_t base;
    uint32_t fragments;
    counts<int32_t> counted{};
};

} // namespace

void check_groups(checker& check)
{
    // Sums in 64 bits, since the 32-bit counts of many groups could overflow together.
    counts<int64_t> total{};
    for (uint32_t group = 0; group < check.sb.ncg; group++)
        total += group_check(check, group).run();
    expect_counts(check, check.sb.cstotal, total, "superblock");
}

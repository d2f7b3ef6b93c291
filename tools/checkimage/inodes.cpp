/*
 * Reads every inode in use, records it in `files` and marks each fragment it holds in `owners`.
 * claim_metadata marks the file system's own areas first, so that a file's claim on them shows up
 * as a conflict. check_inode then validates one inode and has block_walk claim its attribute and
 * data blocks, adding up sectors to compare with the stored block count. For directories and quota
 * files the walk also keeps the map from logical block to fragment, from which contents() later
 * reads.
 */
#include "checkimage/checker.h"

#include <algorithm>
#include <type_traits>

using namespace disk;

namespace {

// Claims the blocks of one inode.
template <typename Inode>
class block_walk {
    using address = typename Inode::address;

public:
    block_walk(checker& check, uint32_t number, const Inode& inode, file_info& file)
        : check(check), sb(check.sb), number(number), inode(inode), file(file)
    {}

    void run()
    {
        // A template's member functions are compiled only where they are used, so this test keeps
        // claim_attributes out of the UFS1 walk.
        if constexpr (std::is_same_v<Inode, ufs2_inode>)
            claim_attributes();
        if (has_data_blocks())
            claim_data();
        check.expect(inode.sectors, sectors, "inode ", number, ": block count");
    }

private:
    bool has_data_blocks() const
    {
        // A short link keeps its text where the pointers would be, and those bytes must not be
        // taken for addresses. Its length decides if the superblock sets a limit, otherwise
        // whether it holds sectors.
        if (file.type == type_link)
            return sb.maxsymlinklen > 0 ? inode.size >= unsigned(sb.maxsymlinklen) : inode.sectors != 0;
        return file.type == type_regular || file.type == type_directory;
    }

    // Only the last block of a short area may be less than whole.
    unsigned fragments_of(uint64_t block, uint64_t size) const
    {
        // With blocks of 32768 and fragments of 4096 bytes, a file of 70000 bytes has 4464 bytes
        // in block 2, which takes 2 fragments.
        bool is_tail = block < direct_blocks && block == size / sb.bsize && size % sb.bsize != 0;
        return is_tail ? divide_up(size % sb.bsize, sb.fsize) : sb.frag;
    }

    bool claim(uint64_t first, unsigned count)
    {
        // A run may not cross a block boundary: with 8 fragments per block, 4 fragments from 13 on
        // fail, as 5 + 4 > 8. The range must be tested before subspan(), which does not check it.
        if (first >= check.owners.size() || first + count > check.owners.size() ||
            first % sb.frag + count > unsigned(sb.frag)) {
            check.problem("inode ", number, ": bad block address ", first);
            return false;
        }
        // Added before the owner is looked at, so a block claimed twice still counts for both
        // inodes and does not also upset their block counts.
        sectors += count * (sb.fsize / sector_size);
        auto run = std::span(check.owners).subspan(first, count);
        // The largest value tells enough: 0 means the run is unclaimed, 1 that it touches metadata
        // at most, and anything higher is an inode.
        if (uint32_t other = std::ranges::max(run); other == checker::metadata_owner) {
            check.problem("inode ", number, ": block ", first, " lies in the file system's own records");
            return false;
        } else if (other != checker::no_owner) {
            check.problem("block ", first, " is owned by both inode ", other, " and inode ", number);
            return false;
        }
        std::ranges::fill(run, number);
        return true;
    }

    void claim_attributes()
    {
        if (inode.attribute_size > attribute_blocks * sb.bsize)
            check.problem("inode ", number, ": attribute area of ", inode.attribute_size,
                          " bytes is too large");
        for (unsigned block = 0; block < attribute_blocks; block++) {
            // With blocks of 32768 bytes, an area of 40000 needs blocks 0 and 1; an empty area
            // needs none.
            bool needed = block * sb.bsize < inode.attribute_size;
            if (needed != (inode.attributes[block] != 0))
                check.problem("inode ", number, ": attribute block ", block,
                              " does not match the area's size");
            if (inode.attributes[block] != 0)
                claim(inode.attributes[block], fragments_of(block, inode.attribute_size));
        }
    }

    void claim_data()
    {
        uint64_t block = 0, span = 1;
        // `block` advances by the span of the slot just done. With 12 direct slots and 4096
        // pointers per block, slot 12 maps 4096 blocks from 12 on, and slot 13 maps 4096 * 4096
        // from 4108 on.
        for (unsigned i = 0; i < std::size(inode.pointers); i++, block += span) {
            if (i >= direct_blocks)
                span *= sb.nindir;
            claim_tree(inode.pointers[i], block, span);
        }
    }

    // `pointer` maps the `span` logical blocks from `block` on.
    void claim_tree(address pointer, uint64_t block, uint64_t span)
    {
        // In a snapshot, small pointer values are markers and not addresses.
        if (pointer == 0 || (pointer <= last_snapshot_marker && (inode.flags & inode_snapshot)))
            return;
        if (block >= divide_up(inode.size, sb.bsize))
            check.problem("inode ", number, ": block ", pointer, " lies beyond the file's size");
        // Descending only after a successful claim keeps reads inside the file system and ends the
        // recursion if an indirect block leads back to itself.
        if (!claim(pointer, span == 1 ? fragments_of(block, inode.size) : sb.frag))
            return;
        if (span == 1) {
            if (file.type == type_directory || check.is_quota_file(number))
                file.blocks[block] = pointer;
            return;
        }
        span /= sb.nindir;
        for (int i = 0; i < sb.nindir; i++)
            claim_tree(check.fs.template read<address>(uint64_t{pointer} * sb.fsize + i * sizeof(address)),
                       block + i * span, span);
    }

    checker& check;
    const superblock& sb;
    uint32_t number;
    const Inode& inode;
    file_info& file;
    uint64_t sectors = 0;
};

bool is_file_type(unsigned type)
{
    constexpr file_type types[] = {type_fifo,    type_character, type_directory, type_block,
                                   type_regular, type_link,      type_socket};
    return std::ranges::count(types, type) != 0;
}

template <typename Inode>
void check_inode(checker& check, uint32_t number)
{
    auto inode = check.fs.read<Inode>(check.sb.inode_offset(number));
    if (inode.mode == 0) {
        if (inode.size != 0 || inode.sectors != 0 || std::ranges::max(inode.pointers) != 0)
            check.problem("inode ", number, ": free, but has a size or blocks");
        return;
    }
    if (!is_file_type(inode.mode >> type_shift)) {
        check.problem("inode ", number, ": unknown type ", inode.mode >> type_shift);
        return;
    }
    // With the older inode format the owners come from `old_ids`. Only the local copy is changed,
    // not the image.
    if constexpr (std::is_same_v<Inode, ufs1_inode>) {
        if (check.sb.old_inodefmt < current_inode_format) {
            inode.uid = inode.old_ids[0];
            inode.gid = inode.old_ids[1];
        }
    }
    // Entered before the walk, which adds to `blocks` through this reference; references to map
    // elements survive later insertions.
    file_info& file = check.files[number] = {file_type(inode.mode >> type_shift),
                                             inode.links,
                                             inode.size,
                                             inode.sectors,
                                             inode.flags,
                                             {inode.uid, inode.gid},
                                             {}};
    block_walk(check, number, inode, file).run();
}

void claim_metadata(checker& check)
{
    const superblock& sb = check.sb;
    auto claim = [&check](uint64_t first, uint64_t count) {
        // Compares by subtraction, so that a huge address cannot wrap around.
        if (first > check.owners.size() || count > check.owners.size() - first)
            throw std::runtime_error("the file system's own records lie outside it");
        std::fill_n(check.owners.begin() + first, count, checker::metadata_owner);
    };
    check.owners.assign(sb.size, checker::no_owner);
    claim(0, sb.sblkno);
    claim(sb.csaddr, divide_up(sb.cssize, sb.fsize));
    for (uint32_t group = 0; group < sb.ncg; group++)
        claim(sb.group_start(group) + sb.sblkno, sb.dblkno - sb.sblkno);
}

void check_snapshot_list(checker& check)
{
    for (uint32_t number : check.sb.snapinum) {
        auto file = check.files.find(number);
        if (number != 0 && (file == check.files.end() || !(file->second.flags & inode_snapshot)))
            check.problem("superblock: inode ", number, " is listed as a snapshot but is none");
    }
}

} // namespace

void check_inodes(checker& check)
{
    const superblock& sb = check.sb;
    claim_metadata(check);
    for (uint32_t group = 0; group < sb.ncg; group++) {
        // UFS2 initialises inodes on demand, so those past the group's mark may hold leftover
        // bytes and are not read.
        uint32_t count = sb.is_ufs1() ? sb.ipg : std::min(check.group(group).initialised_inodes, sb.ipg);
        for (uint32_t first = group * sb.ipg, number = std::max(first, root_inode); number < first + count;
             number++)
            (sb.is_ufs1() ? check_inode<ufs1_inode> : check_inode<ufs2_inode>)(check, number);
    }
    // Looks up the listed inodes in `files`, so it has to come last.
    check_snapshot_list(check);
}

// Up to the first hole.
std::string checker::contents(const file_info& file) const
{
    std::string data;
    // Only directories and quota files have a block map here; any other file yields an empty
    // string.
    for (uint64_t block = 0; data.size() < file.size && file.blocks.contains(block); block++) {
        auto bytes =
            fs.fragments(file.blocks.at(block), std::min<uint64_t>(file.size - data.size(), sb.bsize));
        data.append(bytes.begin(), bytes.end());
    }
    return data;
}

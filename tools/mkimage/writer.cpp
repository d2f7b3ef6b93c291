/*
 * Builds an FFS image in memory from a tree of nodes, as UFS1 or UFS2 by the inode type given to
 * the template. A superblock is planned from the number of names, then inodes are numbered,
 * contents written, and the group maps and totals derived from what was taken. The image must
 * start zeroed, since a zero mode means an inode not yet written and a zero pointer a block not
 * yet allocated. Inode numbers and link counts are stored in the nodes and counted up, so a tree
 * serves for one run.
 */
#include "mkimage/writer.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

using namespace disk;

namespace {

// count_names knows only the tree; the quota files take their inodes from these.
constexpr unsigned spare_inodes = 16;
constexpr unsigned quota_hash_shift = 6;
constexpr int64_t default_grace = 7 * 24 * 60 * 60;

// The contents of a directory, packed into directory blocks.
class directory_builder {
public:
    explicit directory_builder(bool with_types) : with_types(with_types) {}

    // An entry may not cross a directory block, and the last one in a block stretches to the
    // block's end. If a block has 512 bytes and "." and ".." need 12 each, "." first gets length
    // 512, then is cut to 12 while ".." gets 500. An entry that does not fit opens a new block and
    // leaves its predecessor stretched. The file must have its inode number already.
    void add(const std::string& name, const node& file)
    {
        unsigned size = entry_size(name.size());
        if (next + size > data.size()) {
            next = data.size();
            data.resize(next + directory_block_size);
        } else {
            header_at(last).record_length = next - last;
        }
        auto length = uint8_t(name.size());
        // Without types, the two bytes read as one little-endian 16-bit name length.
        header_at(next) = {file.inode, uint16_t(data.size() - next), with_types ? uint8_t(file.type) : length,
                           with_types ? length : uint8_t(0)};
        name.copy(&data[next + sizeof(entry_header)], length);
        last = next;
        next += size;
    }

    const std::string& contents() const { return data; }

private:
    // The reference is good only until data is resized, so add fetches it anew after growing.
    entry_header& header_at(size_t offset) { return reinterpret_cast<entry_header&>(data[offset]); }

    bool with_types;
    std::string data;
    size_t last = 0, next = 0;
};

// Inodes and blocks are handed out in ascending order; the maps are derived from them at the end.
template <typename Inode>
class writer {
    using address = typename Inode::address;
    static constexpr bool is_ufs2 = std::is_same_v<Inode, ufs2_inode>;

public:
    // sb has to be declared before used and directories, because members are initialised in the
    // order of declaration and these two take their sizes from it.
    writer(uint8_t* image, const format_options& options, node& root)
        : image(image), options(options), root(root),
          sb(plan_superblock(options, count_names(root) + spare_inodes)), used(sb.size), directories(sb.ncg)
    {}

    // Numbering comes first because a directory's entries need its children's inode numbers, and
    // inodes their final link counts. Quota files record the usage of what is written before them.
    // The groups add to the totals in sb, so the superblocks go last.
    void write()
    {
        reserve_metadata();
        assign_inodes(root, root);
        write_node(root, root);
        write_quota_files();
        for (uint32_t group = 0; group < sb.ncg; group++)
            write_group(group);
        write_superblocks();
    }

private:
    template <typename T>
    T* at(uint64_t offset)
    {
        return reinterpret_cast<T*>(image + offset);
    }

    void take(uint64_t first, uint64_t count) { std::fill_n(used.begin() + first, count, true); }

    bool is_free(uint64_t first, unsigned count) const
    {
        return std::none_of(used.begin() + first, used.begin() + first + count, std::identity());
    }

    void reserve_metadata()
    {
        // In group 0 everything up to the end of the summary table is taken. In later groups the
        // fragments in front of sblkno stay free for data.
        take(0, sb.csaddr + sb.cssize / sb.fsize);
        for (uint32_t group = 1; group < sb.ncg; group++)
            take(sb.group_start(group) + sb.sblkno, sb.dblkno - sb.sblkno);
    }

    // Tails share a block for as long as they fit.
    address allocate(Inode& owner, unsigned fragments)
    {
        uint64_t first = tail;
        // tail is the next fragment of a partly filled block, or a multiple of frag when there is
        // none. With 8 fragments to a block, 3 taken at 40 leave tail at 43; 5 more fit and move
        // it to 48, while 6 would need a new block.
        if (tail % sb.frag == 0 || tail % sb.frag + fragments > unsigned(sb.frag)) {
            while (next_block < used.size() && !is_free(next_block, sb.frag))
                next_block += sb.frag;
            if (next_block >= used.size())
                throw std::runtime_error("the files do not fit: give a larger size");
            first = next_block;
        }
        // A whole block leaves tail alone, so a later small piece can still fill the open one.
        if (fragments < unsigned(sb.frag))
            tail = first + fragments;
        take(first, fragments);
        owner.sectors += fragments * (sb.fsize / sector_size);
        return first;
    }

    // The place of a logical block's address, with the indirect blocks that lead to it allocated.
    address& block_pointer(Inode& inode, uint64_t block)
    {
        if (block < direct_blocks)
            return inode.pointers[block];
        block -= direct_blocks;
        address* pointer = &inode.pointers[direct_blocks];
        uint64_t span = sb.nindir;
        // Finds the level of indirection. With 12 direct blocks and 2048 addresses to a block,
        // block 2065 becomes 2053, then 5 under the double indirect pointer; the loop below
        // follows entry 0 and then entry 5. Nothing here bounds the level: write_data refuses
        // sizes above maxfilesize beforehand.
        for (; block >= span; span *= sb.nindir, pointer++)
            block -= span;
        while (span > 1) {
            if (*pointer == 0)
                *pointer = allocate(inode, sb.frag);
            span /= sb.nindir;
            pointer = at<address>(uint64_t{*pointer} * sb.fsize) + block / span;
            block %= span;
        }
        return *pointer;
    }

    // Blocks of zeros become holes, except the last.
    void write_data(Inode& inode, std::istream& in, uint64_t size)
    {
        if (size > sb.maxfilesize)
            throw std::runtime_error("a file is too large for this block size");
        inode.size = size;
        const std::string zeros(sb.bsize, 0);
        std::string data;
        for (uint64_t block = 0, left = size; left > 0; block++) {
            data.resize(std::min<uint64_t>(left, sb.bsize));
            if (!in.read(data.data(), data.size()))
                throw std::runtime_error("a file could not be read to its end");
            left -= data.size();
            // left is already reduced here, so the last block is written even if it is zeros. An
            // empty file does not enter the loop and gets no block.
            if (left > 0 && data == zeros)
                continue;
            address& pointer = block_pointer(inode, block);
            // Only a last block among the direct ones can be short: with 2048-byte fragments, 7232
            // bytes take 4. Behind an indirect block a whole block is used.
            pointer = allocate(inode, block < direct_blocks ? divide_up(data.size(), sb.fsize) : sb.frag);
            data.copy(at<char>(uint64_t{pointer} * sb.fsize), data.size());
        }
    }

    void write_data(Inode& inode, const std::string& data)
    {
        std::istringstream in(data);
        write_data(inode, in, data.size());
    }

    void assign_inodes(node& file, node& parent)
    {
        // Each name adds a link, but only the first gives a number and descends. A directory gets
        // one more for its ".", and its parent one for its "..". The root is its own parent and
        // skips the latter, so a root with two subdirectories ends at 4.
        if (file.links++ > 0)
            return;
        file.inode = next_inode++;
        if (file.type != type_directory)
            return;
        file.links++;
        if (&file != &parent)
            parent.links++;
        directories[file.inode / sb.ipg]++;
        for (auto& [name, child] : file.children)
            assign_inodes(*child, file);
    }

    Inode& start_inode(const node& file)
    {
        if (file.links > INT16_MAX)
            throw std::runtime_error("a file has too many links");
        Inode& inode = *at<Inode>(sb.inode_offset(file.inode));
        // The type bits keep the mode from being 0 even without permissions, which write_node
        // needs to recognise a finished inode.
        inode.mode = file.type << type_shift | file.permissions;
        inode.links = file.links;
        inode.generation = 1;
        inode.atime = inode.mtime = inode.ctime = sb.time;
        if constexpr (is_ufs2)
            inode.birthtime = sb.time;
        return inode;
    }

    void write_node(const node& file, const node& parent)
    {
        // A hard link arrives here once for each name; its data is written and charged the first
        // time only.
        if (at<Inode>(sb.inode_offset(file.inode))->mode != 0)
            return;
        Inode& inode = start_inode(file);
        if (file.type == type_regular) {
            std::ifstream in(file.source, std::ios::binary);
            if (!in)
                throw std::system_error(errno, std::generic_category(), file.source);
            write_data(inode, in, std::filesystem::file_size(file.source));
        } else if (file.type == type_link && file.target.size() < unsigned(sb.maxsymlinklen)) {
            // A short target is kept in the inode where the block pointers would be, and takes no
            // block.
            inode.size = file.target.copy(reinterpret_cast<char*>(inode.pointers), file.target.size());
        } else if (file.type == type_link) {
            write_data(inode, file.target);
        } else if (file.type == type_directory) {
            write_directory(inode, file, parent);
        } else {
            inode.pointers[0] = file.device;
        }
        sectors_charged += inode.sectors;
    }

    void write_directory(Inode& inode, const node& directory, const node& parent)
    {
        directory_builder entries(sb.has_entry_types());
        entries.add(".", directory);
        entries.add("..", parent);
        for (auto& [name, child] : directory.children)
            entries.add(name, *child);
        write_data(inode, entries.contents());
        for (auto& [name, child] : directory.children)
            write_node(*child, directory);
    }

    // One block: the header, an entry for id 0, which owns everything, and free entries.
    std::string quota_file(uint8_t type, uint64_t files) const
    {
        std::string block(sb.bsize, 0);
        auto& header = reinterpret_cast<quota_header&>(block[0]);
        const quota_value unlimited{UINT64_MAX, UINT64_MAX, 0, 0, default_grace};
        header = {
            quota_magic, type, quota_hash_shift, 1 << quota_hash_shift, {unlimited, unlimited, 0, 0, 0}, 0};

        uint64_t offset = sizeof header + header.hash_size * sizeof(uint64_t);
        // Id 0 belongs to the first hash chain, so the first of the 64 heads behind the header
        // points to its entry. Links are byte offsets in the file.
        reinterpret_cast<uint64_t&>(block[sizeof header]) = offset;
        auto& owner = reinterpret_cast<quota_entry&>(block[offset]) = header.defaults;
        owner.sectors.usage = sectors_charged;
        owner.files.usage = files;

        // Each entry that fits whole is pushed on the front of the free list, so the list runs
        // from the last entry back to the first, whose next is 0.
        while ((offset += sizeof owner) + sizeof owner <= block.size()) {
            reinterpret_cast<quota_entry&>(block[offset]).next = header.free_list;
            header.free_list = offset;
        }
        return block;
    }

    void write_quota_files()
    {
        // Counted before the quota files take inodes, so they are left out, as are their sectors,
        // and both files record the same usage.
        uint64_t files = next_inode - root_inode;
        for (uint8_t type = 0; type < quota_types; type++) {
            if (!options.quotas[type])
                continue;
            node file(type_regular, 0);
            file.links = 1;
            sb.quotafile[type] = file.inode = next_inode++;
            write_data(start_inode(file), quota_file(type, files));
            sb.flags |= flag_quotas;
            sb.quota_magic = quota_magic;
            sb.quota_flags |= 1 << type;
        }
    }

    void map_inodes(group_header& header, uint8_t* record)
    {
        uint64_t first = uint64_t{sb.ipg} * header.index;
        // Inodes are taken without gaps, including the numbers below root_inode. With 1024 to a
        // group and next_inode at 1500, the groups have 1024, 476 and then 0 taken.
        uint32_t taken = std::clamp<uint64_t>(next_inode, first, first + sb.ipg) - first;
        for (uint32_t i = 0; i < taken; i++)
            set_bit(record + header.inode_map, i);
        header.inodes = sb.ipg;
        header.summary.free_inodes = sb.ipg - taken;
        header.summary.directories = directories[header.index];
        if constexpr (is_ufs2)
            header.initialised_inodes = std::min<uint64_t>(sb.ipg, round_up(taken, sb.inopb) + 2 * sb.inopb);
    }

    void map_fragments(group_header& header, uint8_t* record)
    {
        uint64_t base = sb.group_base(header.index);
        for (int block = 0; block < header.fragments; block += sb.frag) {
            int run = 0;
            // The extra step at i == frag closes a run that reaches the block's end. A set bit
            // means free. A wholly free block counts as a block only; if just fragments 3 to 7 of
            // 8 are free, fragment_runs[5] goes up by one and free_fragments by 5.
            for (int i = 0; i <= sb.frag; i++) {
                if (i < sb.frag && !used[base + block + i]) {
                    set_bit(record + header.fragment_map, block + i);
                    run++;
                } else if (run == sb.frag) {
                    header.summary.free_blocks++;
                } else if (run > 0) {
                    header.fragment_runs[run]++;
                    header.summary.free_fragments += std::exchange(run, 0);
                }
            }
        }
    }

    void map_clusters(group_header& header, uint8_t* record)
    {
        auto* summary = reinterpret_cast<int32_t*>(record + header.cluster_summary);
        header.cluster_blocks = header.fragments / sb.frag;
        int run = 0;
        // Again one step past the end closes the last run. Longer runs share the last slot: with
        // contigsumsize 7, a run of 20 blocks counts in summary[7].
        for (uint32_t block = 0; block <= header.cluster_blocks; block++) {
            if (block < header.cluster_blocks &&
                is_free(sb.group_base(header.index) + block * sb.frag, sb.frag)) {
                set_bit(record + header.cluster_map, block);
                run++;
            } else if (run > 0) {
                summary[std::min(std::exchange(run, 0), sb.contigsumsize)]++;
            }
        }
    }

    void write_group(uint32_t group)
    {
        uint8_t* record = at<uint8_t>((sb.group_start(group) + sb.cblkno) * sb.fsize);
        // The planned header holds the offsets of the maps, so it has to be in place before they
        // are filled.
        auto& header = *reinterpret_cast<group_header*>(record) = plan_group(sb);
        header.magic = group_magic;
        header.index = group;
        header.old_time = header.time = sb.time;
        header.fragments = sb.group_fragments(group);
        map_inodes(header, record);
        map_fragments(header, record);
        if (sb.contigsumsize > 0)
            map_clusters(header, record);
        if constexpr (!is_ufs2) {
            // For the older fields the group is a single cylinder, with its free blocks counted in
            // one place.
            header.old_ncyl = 1;
            header.old_inodes = sb.ipg;
            *reinterpret_cast<int32_t*>(record + header.old_cylinder_totals) = header.summary.free_blocks;
            *reinterpret_cast<int16_t*>(record + header.old_positions) = header.summary.free_blocks;
        }

        // The table at csaddr repeats each group's summary, and cstotal sums them, so a group must
        // be written just once.
        at<counts<int32_t>>(sb.csaddr * sb.fsize)[group] = header.summary;
        sb.cstotal += header.summary;
        if constexpr (!is_ufs2)
            sb.old_cstotal += header.summary;
    }

    void write_superblocks()
    {
        sb.clean = state_clean;
        // The fields are cleared in a copy, as sb is still needed to find the groups below.
        superblock stored = sb;
        if (sb.is_old()) // such a superblock knows nothing of the newer fields
            std::memset(&stored.maxbsize, 0,
                        offsetof(superblock, contigsumsize) - offsetof(superblock, maxbsize));
        *at<superblock>(sb.sblockloc) = stored;
        for (uint32_t group = 0; group < sb.ncg; group++)
            *at<superblock>((sb.group_start(group) + sb.sblkno) * sb.fsize) = stored;
    }

    uint8_t* image;
    const format_options& options;
    node& root;
    superblock sb;
    std::vector<bool> used;           // by fragment
    std::vector<int32_t> directories; // by group
    uint64_t next_block = 0, tail = 0;
    uint32_t next_inode = root_inode;
    uint64_t sectors_charged = 0;
};

} // namespace

void write_file_system(uint8_t* image, const format_options& options, node& root)
{
    if (options.ufs2)
        writer<ufs2_inode>(image, options, root).write();
    else
        writer<ufs1_inode>(image, options, root).write();
}

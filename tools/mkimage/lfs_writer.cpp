/*
 * Builds a log-structured file system image from a tree of nodes, in one forward pass through the
 * segments. log_writer computes the geometry, numbers the nodes and loads their contents, then
 * appends data blocks, the index file and inodes at a shared cursor, grouped into partial segments
 * that each begin with a summary. Placing a block fixes its address, so pointers, segment usage
 * and inode addresses are gathered on the way. The index file is placed as zeros and filled in
 * afterwards; the summaries with their checksums follow, and the superblocks come last.
 */
#include "mkimage/lfs_writer.h"

#include "diskformat/lfs.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

using namespace lfs;

namespace {

constexpr unsigned cleaner_blocks = 1;
// Appears alike in each inode, in the file records of the summaries and in the inode map.
constexpr uint32_t first_generation = 1;

uint64_t power(uint64_t base, unsigned exponent)
{
    uint64_t result = 1;
    while (exponent-- > 0)
        result *= base;
    return result;
}

unsigned log2_exact(uint64_t value, const char* what)
{
    if (!std::has_single_bit(value))
        throw std::runtime_error(std::string(what) + " must be a power of two");
    return std::countr_zero(value);
}

// A file as it goes into the log: its blocks by logical number (data from 0, indirect ones negative).
struct file {
    uint64_t number = 0;
    // Null until fill() has loaded the file, which is how a node reached by a second name is
    // recognised; it stays null for the index file.
    node* source = nullptr;
    inode ip{};
    std::map<int64_t, std::string> blocks; // data, fragment-rounded on disk
    std::map<int64_t, int64_t> addresses;  // by logical number, once placed
};

// Keeps references to the options and the tree, which must outlive it, and needs an image with
// room for options.bytes. Bytes that it does not place keep what the buffer held.
class log_writer {
public:
    log_writer(uint8_t* image, const format_options& options, const lfs_options& lfs, node& root)
        : image(image), options(options), lfs(lfs), root(root)
    {}

    // The order is fixed by what each step needs: link counts and inode numbers before directories
    // and inodes are built, data addresses before the inodes that point to them, and the index
    // file's inode after all others. The index contents come after the last placement, because
    // placing anything changes them, and before the summaries, whose checksums read them.
    void write()
    {
        plan();
        assign(root, root);
        files.resize(next_inode);
        fill(root, root);
        for (uint64_t n = root_inode; n < next_inode; n++)
            place_data(files[n]);
        plan_ifile();
        place_data(files[ifile_inode]);
        for (uint64_t n = root_inode; n < next_inode; n++)
            place_inode(files[n]);
        place_inode(files[ifile_inode]);
        close_partial();
        fill_ifile();
        finish_summaries();
        write_superblocks();
    }

private:
    // A run of blocks behind one summary. In the summary, file records with their block numbers
    // grow from the front and inode block addresses from the back.
    struct partial {
        uint64_t start;
        std::vector<uint8_t> summary;
        size_t records = 0, entries_end = 0; // bytes used from the front
        size_t last_record = 0;
        uint64_t last_ino = 0;
        unsigned ninodes = 0;
        std::vector<uint64_t> inode_blocks;
        std::vector<std::pair<uint64_t, uint64_t>> pieces; // address, bytes: what follows the summary
        uint64_t serial = 0;
        uint64_t next_segment = 0;
    };

    void plan()
    {
        sb.magic = lfs.wide ? magic64 : magic32;
        sb.version = lfs.version;
        if (lfs.wide && lfs.version != 2)
            throw std::runtime_error("a 64-bit file system is always version 2");
        sb.bsize = options.block_size;
        // Version 1 counts addresses in sectors, so its fragments are sectors.
        sb.fsize = lfs.version == 1 ? disk::sector_size : options.fragment_size;
        sb.bshift = log2_exact(sb.bsize, "the block size");
        sb.ffshift = log2_exact(sb.fsize, "the fragment size");
        if (sb.bsize < min_block || sb.bsize > max_block || sb.fsize > sb.bsize ||
            sb.fsize < disk::sector_size || sb.fsize > superblock_area)
            throw std::runtime_error("blocks are 512 to 65536 bytes, fragments 512 to 8192 and no larger");
        sb.frag = sb.bsize / sb.fsize;
        sb.fbshift = sb.bshift - sb.ffshift;
        sb.bmask = sb.bsize - 1;
        sb.ffmask = sb.fsize - 1;
        sb.fbmask = sb.frag - 1;
        sb.blktodb = sb.bshift - 9;
        sb.fsbtodb = sb.v1() ? 0 : sb.ffshift - 9;
        sb.nspf = sb.fsize / disk::sector_size;
        sb.nindir = sb.bsize / sb.address_size();
        sb.sumsize = sb.v1() ? v1_summary : sb.fsize;
        sb.ibsize = sb.v1() ? sb.bsize : sb.fsize;
        sb.inopb = sb.ibsize / sb.inode_size();
        sb.inopf = sb.v1() ? 0 : sb.fsize / sb.inode_size();
        sb.ifpb = sb.bsize / sb.ifile_entry();
        sb.sepb = sb.bsize / sb.usage_entry();
        sb.sushift = std::has_single_bit(sb.sepb) ? std::countr_zero(sb.sepb) : 0;

        uint64_t segment = lfs.segment_size;
        unsigned segment_shift = log2_exact(segment, "the segment size");
        if (segment < 4 * sb.bsize || segment < 2 * superblock_area)
            throw std::runtime_error("a segment must hold at least four blocks and two superblock areas");
        sb.ssize = sb.v1() ? segment >> sb.bshift : segment;
        sb.segmask = segment - 1;
        sb.segshift = segment_shift;
        sb.fsbpseg = segment >> sb.ffshift;

        sb.sboffs[0] = label_area >> sb.ffshift;
        sb.s0addr = sb.sboffs[0];
        uint64_t fragments = options.bytes >> sb.ffshift;
        // Counts whole segments after the label area; the comparison keeps the unsigned
        // subtraction from wrapping on a tiny image.
        sb.nseg = fragments > sb.s0addr ? (fragments - sb.s0addr) / sb.fsbpseg : 0;
        if (sb.nseg < 4)
            throw std::runtime_error("the file system must hold at least four segments");
        uint64_t used_fragments = sb.s0addr + sb.nseg * sb.fsbpseg;
        sb.size = sb.v1() ? used_fragments >> sb.fbshift : used_fragments;
        // The second superblock opens the middle segment: with 10 segments, segment 5.
        sb.sboffs[1] = int64_t(sb.segment_start(sb.nseg / 2));
        sb.dsize = sb.nseg * sb.fsbpseg - 2 * (superblock_area >> sb.ffshift);
        sb.segtabsz = disk::divide_up(sb.nseg, sb.sepb);
        sb.cleansz = cleaner_blocks;

        uint64_t n = sb.nindir;
        uint64_t blocks = direct + n + n * n + n * n * n;
        // Compares before shifting, so that a huge block count is capped at INT64_MAX instead of
        // overflowing.
        sb.maxfilesize =
            blocks > (uint64_t{INT64_MAX} >> sb.bshift) ? uint64_t{INT64_MAX} : (blocks << sb.bshift) - 1;
        sb.maxsymlinklen = lfs.old_directories ? 0 : link_room(lfs.wide);
        sb.minfree = lfs.min_free;
        sb.minfreeseg = lfs.min_free_segments ? lfs.min_free_segments : std::max<uint64_t>(2, sb.nseg / 10);
        if (sb.minfreeseg >= sb.nseg)
            throw std::runtime_error("the segments kept free must be fewer than the segments");
        // Stays below minfreeseg: 10 segments kept free reserve min(9, max(15, 6)) = 9, and 40
        // reserve min(39, max(15, 21)) = 21.
        sb.resvseg = std::min<uint64_t>(sb.minfreeseg - 1, std::max<uint64_t>(15, sb.minfreeseg / 2 + 1));
        sb.interleave = 0;
        sb.inodefmt = 0;
        sb.ifile = ifile_inode;
        sb.ident = std::random_device()();
        sb.tstamp = options.time;
        // Version 1 holds a time in this field, cut to 32 bits. Inodes are placed by inopb, so the
        // writer does not depend on it.
        if (sb.v1())
            sb.inopf = uint32_t(options.time);
        sb.pflags = flag_clean;

        usage.assign(sb.nseg, {});
        // These flags must be set before the cursor, as first_writable goes by them to skip the
        // superblock areas.
        usage[0].flags = usage[sb.nseg / 2].flags = seg_superblock;
        segment_number = 0;
        cursor = first_writable(0);
    }

    uint64_t first_writable(uint64_t segment) const
    {
        uint64_t start = sb.segment_start(segment);
        if (usage[segment].flags & seg_superblock)
            start += superblock_area >> sb.ffshift;
        return start;
    }
    uint64_t segment_end() const { return sb.segment_start(segment_number) + sb.fsbpseg; }

    // Numbers nodes depth first and counts links, which must start at zero. A first visit assigns
    // the number; a later one, through another name, just adds a link. A directory gets one more
    // for ".", and each subdirectory adds one to its parent for "..". Root is passed as its own
    // parent, so with two subdirectories it ends at 1 + 1 + 2 = 4.
    void assign(node& f, node& parent)
    {
        if (f.links++ > 0)
            return;
        f.inode = next_inode++;
        if (f.type != disk::type_directory)
            return;
        f.links++;
        if (&f != &parent)
            parent.links++;
        for (auto& [name, child] : f.children)
            assign(*child, f);
    }

    void add_data(file& f, const std::string& data)
    {
        f.ip.size = data.size();
        if (data.size() > sb.maxfilesize)
            throw std::runtime_error("a file is too large for this block size");
        const std::string zeros(sb.bsize, 0);
        for (uint64_t offset = 0, lbn = 0; offset < data.size(); offset += sb.bsize, lbn++) {
            std::string block = data.substr(offset, sb.bsize);
            bool last = offset + sb.bsize >= data.size();
            // A full block of zeros becomes a hole: it gets no address, and its pointer stays
            // zero. The last block is kept even if it is zero, so a file with data has at least
            // one block.
            if (!last && block == zeros)
                continue;
            // Only the last block of a file without indirect blocks may be short. With 8192-byte
            // blocks and 1024-byte fragments, 10000 bytes make one full block and a rest of 1808
            // bytes, rounded up to 2048.
            if (lbn >= direct || !last)
                block.resize(sb.bsize);
            else
                block.resize(disk::round_up(block.size(), sb.fsize));
            f.blocks[int64_t(lbn)] = std::move(block);
        }
    }

    std::string directory_contents(const node& dir, const node& parent) const
    {
        std::string data;
        size_t last = 0, next = 0;
        bool wide = lfs.wide;
        auto add = [&](const std::string& name, const node& target) {
            unsigned size = entry_size(wide, name.size());
            // No entry crosses a directory_block boundary. One that does not fit opens a new
            // chunk, and the entry before it keeps the unused tail in its record length.
            if (next + size > data.size()) {
                next = data.size();
                data.resize(next + directory_block);
            } else {
                // The newest entry's length runs to the end of the chunk, so the next one in the
                // same chunk first cuts it down. With 512-byte chunks and 12-byte entries, "."
                // goes from 512 to 12 and ".." gets 500.
                put(bytes_of(data), last + (wide ? 8 : 4), 2, next - last);
            }
            std::span<uint8_t> span = bytes_of(data);
            put(span, next, wide ? 8 : 4, target.inode);
            unsigned at = next + (wide ? 8 : 4);
            put(span, at, 2, data.size() - next);
            if (lfs.old_directories) {
                put(span, at + 2, 2, name.size());
            } else {
                put(span, at + 2, 1, target.type);
                put(span, at + 3, 1, name.size());
            }
            name.copy(&data[next + entry_header()], name.size());
            last = next;
            next += size;
        };
        add(".", dir);
        add("..", parent);
        for (auto& [name, child] : dir.children) {
            if (name.size() > disk::max_name_length)
                throw std::runtime_error(name + ": the name is too long");
            add(name, *child);
        }
        return data;
    }
    unsigned entry_header() const { return lfs.wide ? 12 : 8; }
    static std::span<uint8_t> bytes_of(std::string& data)
    {
        return {reinterpret_cast<uint8_t*>(data.data()), data.size()};
    }

    // Loads a node and, for a directory, all below it into files. assign() must have finished,
    // since directory entries hold the numbers of their targets and the inode holds the final link
    // count.
    void fill(node& f, node& parent)
    {
        file& out = files[f.inode];
        if (out.source)
            return;
        out.source = &f;
        out.number = f.inode;
        if (f.links > INT16_MAX)
            throw std::runtime_error("a file has too many links");
        inode& ip = out.ip;
        ip.mode = uint64_t{f.type} << disk::type_shift | f.permissions;
        ip.nlink = f.links;
        ip.inumber = f.inode;
        ip.gen = first_generation;
        ip.atime = ip.mtime = ip.ctime = options.time;
        ip.birthtime = lfs.wide ? options.time : 0;
        if (f.type == disk::type_regular) {
            std::ifstream in(f.source, std::ios::binary);
            if (!in)
                throw std::system_error(errno, std::generic_category(), f.source);
            std::ostringstream text;
            text << in.rdbuf();
            add_data(out, text.str());
        } else if (f.type == disk::type_link && int64_t(f.target.size()) < sb.maxsymlinklen) {
            // A short target lives in the inode itself, where place_inode copies it. The strict
            // comparison leaves a byte spare. Old directories set the limit to zero, so their
            // targets go to a block instead.
            ip.size = f.target.size();
            link_text[f.inode] = f.target;
        } else if (f.type == disk::type_link) {
            add_data(out, f.target);
        } else if (f.type == disk::type_directory) {
            add_data(out, directory_contents(f, parent));
            for (auto& [name, child] : f.children)
                fill(*child, f);
        } else if (f.type == disk::type_character || f.type == disk::type_block) {
            // A device has no blocks; its number goes in the first pointer.
            ip.pointers[0] = f.device;
        }
    }

    // The indirect blocks that lead to data block `lbn`, top first, with the index used in each.
    std::vector<std::pair<int64_t, uint64_t>> chain(int64_t lbn) const
    {
        // Needs lbn to be at least direct. Takes away what each level covers until the rest fits:
        // block direct + n + 3 leaves 3 at level 2, which gives index 0 in the top block and index
        // 3 in the one below.
        uint64_t rest = lbn - direct, n = sb.nindir;
        unsigned level = 1;
        while (rest >= power(n, level)) {
            rest -= power(n, level);
            if (++level > levels)
                throw std::runtime_error("a file is too large for this block size");
        }
        std::vector<std::pair<int64_t, uint64_t>> result;
        int64_t number = top_indirect(level, n);
        for (unsigned l = level; l > 0; l--) {
            uint64_t index = rest / power(n, l - 1) % n;
            result.push_back({number, index});
            // A child's number is one above its parent's, less the data blocks that the earlier
            // children cover: index 2 in a double indirect block leads to number + 1 - 2n.
            if (l > 1)
                number = number + 1 - int64_t(index * power(n, l - 1));
        }
        return result;
    }

    // Places the data blocks in file order, then the indirect blocks from the lowest level up, as
    // an indirect block needs the addresses of its children. Holes are left as zero entries. The
    // inode's pointers are complete afterwards, so place_inode may follow.
    void place_data(file& f)
    {
        for (auto& [lbn, data] : f.blocks)
            if (lbn >= 0)
                place_block(f, lbn, data);
        // Each level of indirect blocks is a run of its own, after the level below it.
        std::map<int64_t, unsigned> level_of;
        std::map<int64_t, std::vector<std::pair<uint64_t, int64_t>>> children; // indirect -> index, child
        for (auto& [lbn, data] : f.blocks) {
            if (lbn < 0)
                continue;
            if (lbn < int64_t(direct)) {
                f.ip.pointers[lbn] = f.addresses[lbn];
                continue;
            }
            auto links = chain(lbn);
            for (size_t i = 0; i < links.size(); i++) {
                level_of[links[i].first] = links.size() - i;
                int64_t child = i + 1 < links.size() ? links[i + 1].first : lbn;
                // Upper blocks get the same pair once for each data block beneath that child; the
                // repeats write the same address to the same slot.
                children[links[i].first].push_back({links[i].second, child});
            }
        }
        for (unsigned level = 1; level <= levels; level++) {
            std::vector<int64_t> run;
            for (auto& [lbn, l] : level_of)
                if (l == level)
                    run.push_back(lbn);
            std::sort(run.begin(), run.end(), [](int64_t a, int64_t b) { return uint64_t(a) < uint64_t(b); });
            for (int64_t lbn : run) {
                std::string block(sb.bsize, 0);
                std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(block.data()), block.size());
                for (auto& [index, child] : children[lbn])
                    put(bytes, index * sb.address_size(), sb.address_size(), f.addresses.at(child));
                f.blocks[lbn] = block;
                place_block(f, lbn, f.blocks[lbn]);
                if (lbn == top_indirect(level, sb.nindir))
                    f.ip.pointers[direct + level - 1] = f.addresses[lbn];
            }
        }
    }

    // Room in the open summary for so many more bytes of records and addresses.
    bool summary_has_room(size_t bytes) const
    {
        return open &&
               open->entries_end + bytes + open->inode_blocks.size() * sb.address_size() <= sb.sumsize;
    }

    void open_partial()
    {
        // Moves on unless more than a block's worth of fragments is left: at 8 fragments a block,
        // 9 are enough for a one-fragment summary and a full block.
        if (segment_end() - cursor <= sb.frag) {
            usage[segment_number].flags |= seg_dirty;
            segment_number++;
            // Leaves minfreeseg segments untouched: of 100 with 10 kept free, 0 to 89 take data
            // and reaching 90 fails.
            if (segment_number >= sb.nseg - sb.minfreeseg)
                throw std::runtime_error("the files do not fit: give a larger size");
            cursor = first_writable(segment_number);
        }
        // A deque does not move its elements when one is added at the end, so a pointer to a
        // partial stays valid.
        open = &partials.emplace_back();
        open->start = cursor;
        open->summary.resize(sb.sumsize);
        open->entries_end = sb.summary_header();
        open->serial = partials.size();
        open_segment = segment_number;
        usage[segment_number].nsums++;
        usage[segment_number].flags |= seg_dirty;
        cursor += sb.fragments(sb.sumsize);
        dmeta += sb.fragments(sb.sumsize);
    }

    void close_partial()
    {
        if (!open)
            return;
        open->next_segment = sb.segment_start(segment_number + 1 < sb.nseg ? segment_number + 1 : 0);
        last_partial = open->start;
        open = nullptr;
    }

    // Room for `fragments` more in the segment of the open partial segment, and `bytes` in its summary.
    void make_room(uint64_t fragments, size_t bytes)
    {
        if (open && cursor + fragments <= segment_end() && summary_has_room(bytes))
            return;
        close_partial();
        open_partial();
        if (cursor + fragments > segment_end())
            throw std::runtime_error("a segment is too small for a block");
    }

    void place_block(file& f, int64_t lbn, const std::string& data)
    {
        uint64_t fragments = sb.fragments(data.size());
        unsigned entry = sb.address_size();
        bool same_record = open && open->records > 0 && open->last_ino == f.number;
        make_room(fragments, same_record ? entry : sb.record_header() + entry);
        // Asked again because make_room may have opened a new partial segment, whose summary has
        // no record for this file yet.
        same_record = open->records > 0 && open->last_ino == f.number;
        std::span<uint8_t> s(open->summary);
        if (!same_record) {
            open->last_record = open->entries_end;
            open->entries_end += sb.record_header();
            open->records++;
            open->last_ino = f.number;
            put(s, open->last_record + 4, 4, first_generation);
            put(s, open->last_record + 8, lfs.wide ? 8 : 4, f.number);
        }
        size_t record = open->last_record;
        put(s, record, 4, get(s, record, 4) + 1);
        // Overwritten by each block, so the record ends up with the length of its last one. That
        // suffices, as a short block is the last of its file: files with indirect blocks have full
        // blocks only.
        put(s, record + (lfs.wide ? 16 : 12), 4, data.size());
        put(s, open->entries_end, entry, uint64_t(lbn));
        open->entries_end += entry;

        uint64_t address = cursor;
        f.addresses[lbn] = int64_t(address);
        std::memcpy(image + (address << sb.ffshift), data.data(), data.size());
        open->pieces.push_back({address, data.size()});
        cursor += fragments;
        f.ip.blocks += fragments;
        usage[segment_number].livebytes += data.size();
    }

    void place_inode(file& f)
    {
        // An inode block takes inopb inodes. With 8 to a block, the ninth inode of a partial
        // segment finds ninodes at 8 and opens another block, starting at slot 0.
        if (!open || open->ninodes % sb.inopb == 0) {
            make_room(sb.fragments(sb.ibsize), sb.address_size());
            open->inode_blocks.push_back(cursor);
            open->pieces.push_back({cursor, sb.ibsize});
            cursor += sb.fragments(sb.ibsize);
            dmeta += sb.fragments(sb.ibsize);
            usage[segment_number].ninoblks++;
        }
        uint64_t block = open->inode_blocks.back();
        unsigned slot = open->ninodes++ % sb.inopb;
        std::span<uint8_t> bytes(image + (block << sb.ffshift) + slot * sb.inode_size(), sb.inode_size());
        f.ip.inumber = f.number;
        write_inode(f.ip, bytes, lfs.wide);
        if (auto text = link_text.find(f.number); text != link_text.end())
            text->second.copy(reinterpret_cast<char*>(bytes.data()) + link_offset(lfs.wide),
                              text->second.size());
        inode_address[f.number] = block;
        usage[segment_number].livebytes += sb.inode_size();
        blocks_charged += f.ip.blocks;
        if (f.number == ifile_inode)
            sb.idaddr = block;
    }

    void plan_ifile()
    {
        // The extra entry leaves at least one free inode number: with 100 entries per block, a
        // next_inode of 100 takes two blocks, not one.
        map_blocks = disk::divide_up(next_inode + 1, sb.ifpb);
        uint64_t blocks = sb.cleansz + sb.segtabsz + map_blocks;
        file& f = files[ifile_inode];
        f.number = ifile_inode;
        f.ip.mode = uint64_t{disk::type_regular} << disk::type_shift | 0600;
        f.ip.nlink = 1;
        f.ip.gen = first_generation;
        f.ip.atime = f.ip.mtime = f.ip.ctime = options.time;
        f.ip.birthtime = lfs.wide ? options.time : 0;
        f.ip.size = blocks * sb.bsize;
        // Adds the zero blocks directly, since add_data would turn most of them into holes and
        // fill_ifile needs an address for each.
        for (uint64_t lbn = 0; lbn < blocks; lbn++)
            f.blocks[int64_t(lbn)] = std::string(sb.bsize, 0);
    }

    std::span<uint8_t> ifile_block(uint64_t lbn)
    {
        return {image + (uint64_t(files[ifile_inode].addresses.at(int64_t(lbn))) << sb.ffshift), sb.bsize};
    }

    // The index file's contents depend on where everything went, itself included.
    void fill_ifile()
    {
        usage[segment_number].flags |= seg_dirty;
        sb.offset = cursor;
        sb.curseg = sb.lastseg = sb.segment_start(segment_number);
        sb.lastpseg = last_partial;
        sb.nextseg = sb.segment_start(segment_number + 1);
        sb.serial = partials.size();
        sb.dmeta = dmeta;
        sb.bfree = int64_t(sb.dsize - blocks_charged - dmeta);

        uint64_t nclean = 0;
        int64_t writable = int64_t(segment_end() - cursor);
        for (uint64_t s = 0; s < sb.nseg; s++) {
            auto& su = usage[s];
            if (!(su.flags & seg_dirty)) {
                nclean++;
                writable += int64_t(sb.segment_start(s) + sb.fsbpseg - first_writable(s));
            }
            su.modtime = (su.flags & seg_dirty) ? options.time : 0;
            if (su.livebytes == 0)
                su.flags |= seg_empty;
            uint64_t entry = s % sb.sepb;
            write_usage(su, ifile_block(sb.cleansz + s / sb.sepb).subspan(entry * sb.usage_entry()), sb.v1());
        }
        sb.nclean = nclean;
        sb.avail = writable - int64_t(sb.minfreeseg * sb.fsbpseg);
        sb.nfiles = next_inode - 1;

        uint64_t inodes = map_blocks * sb.ifpb;
        // Unused numbers form a chain that ends with 0: with next_inode 5 and 8 entries, 5 leads
        // to 6, 6 to 7 and 7 to 0, so the head is 5 and the tail 7.
        uint64_t head = next_inode < inodes ? next_inode : 0;
        for (uint64_t n = 0; n < inodes; n++) {
            map_entry m{};
            if (n >= ifile_inode && n < next_inode) {
                m.version = first_generation;
                m.daddr = n == ifile_inode ? 0 : int64_t(inode_address.at(n));
                m.atime_sec = options.time;
            } else if (n >= next_inode) {
                m.nextfree = n + 1 < inodes ? n + 1 : 0;
            }
            if (n == ifile_inode)
                m.daddr = int64_t(sb.idaddr);
            write_map_entry(
                m,
                ifile_block(sb.cleansz + sb.segtabsz + n / sb.ifpb).subspan(n % sb.ifpb * sb.ifile_entry()),
                sb);
        }
        sb.freehd = head;
        cleaner_info ci{nclean, sb.nseg - nclean, head, head ? inodes - 1 : 0, 0, sb.bfree, sb.avail};
        write_cleaner_info(ci, ifile_block(0), lfs.wide);
    }

    void finish_summaries()
    {
        for (auto& p : partials) {
            std::span<uint8_t> s(p.summary);
            summary h{};
            h.magic = summary_magic;
            h.ident = sb.ident;
            h.nfilerecs = p.records;
            h.ninodes = p.ninodes;
            h.serial = p.serial;
            h.create = options.time;
            h.next = int64_t(p.next_segment);
            write_summary(h, s, sb);
            // Fills from the end backwards: in a 512-byte summary with 4-byte addresses, the first
            // goes to 508 and the second to 504.
            for (size_t j = 0; j < p.inode_blocks.size(); j++)
                put(s, sb.sumsize - sb.address_size() * (j + 1), sb.address_size(), p.inode_blocks[j]);
            uint32_t data_sum = 0;
            // Samples the first four bytes of each block as it stands in the image, so the index
            // file must have its final contents by now.
            for (auto& [address, bytes] : p.pieces)
                for (uint64_t offset = 0; offset < bytes; offset += sb.bsize)
                    data_sum = checksum({image + (address << sb.ffshift) + offset, 4}, data_sum);
            put(s, 4, 4, data_sum);
            // Covers everything behind itself, the data checksum included, so it is computed last.
            put(s, 0, 4, checksum(s.subspan(4)));
            std::memcpy(image + (p.start << sb.ffshift), s.data(), s.size());
        }
    }

    void write_superblocks()
    {
        for (int copy = 0; copy < 2; copy++) {
            // Version 2 offsets count fragments: with 1024-byte fragments, offset 8 is sector 16.
            uint64_t sector =
                sb.v1() ? uint64_t(sb.sboffs[copy]) : uint64_t(sb.sboffs[copy]) << sb.ffshift >> 9;
            write_superblock(sb, {image + sector * disk::sector_size, superblock_bytes});
        }
    }

    uint8_t* image;
    const format_options& options;
    const lfs_options& lfs;
    node& root;
    superblock sb{};
    std::vector<segment_usage> usage;
    std::vector<file> files;
    std::map<uint64_t, std::string> link_text;
    std::map<uint64_t, uint64_t> inode_address;
    std::deque<partial> partials; // the open one is the last
    partial* open = nullptr;
    // Addresses count fragments from the start of the image; cursor is the next free one, and
    // map_blocks is the length of the inode map in blocks.
    uint64_t open_segment = 0, segment_number = 0, cursor = 0, last_partial = 0, map_blocks = 0;
    // Both count fragments: dmeta those of summaries and inode blocks, blocks_charged those of
    // file blocks, indirect ones included. What remains of dsize after both is the free space.
    uint64_t dmeta = 0, blocks_charged = 0;
    uint64_t next_inode = root_inode;
};

} // namespace

// Changes the tree as well: the nodes get their inode numbers and link counts here, so it needs a
// tree whose links are still zero.
void write_lfs(uint8_t* image, const format_options& options, const lfs_options& lfs, node& root)
{
    log_writer(image, options, lfs, root).write();
}

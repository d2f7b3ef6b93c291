// The log-structured file system is checked as a mount would find it: the superblock copy that mount
// chooses, the index file it names, and from there every inode, block, partial segment and count.
#include "checkimage/lfs.h"

#include "diskformat/lfs.h"

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <vector>

using namespace lfs;

namespace {

// A block that an inode points to. check_summaries compares it with the listed_block at the same
// address.
struct claim {
    uint64_t ino;
    int64_t lbn;
    uint64_t bytes;
};

// What a segment summary says about the block at an address, whether or not an inode still uses
// it.
struct listed_block {
    uint64_t ino, version;
    int64_t lbn;
    uint64_t bytes;
};

// An inode with what the walk over its blocks found. `fragments` includes indirect blocks, while
// `data` has only data blocks. `readable` turns false once an address cannot be followed, and
// contents() then returns nothing. `names` is filled later, by the directory walk.
struct file_state {
    file_state(const inode& ip, uint64_t daddr) : ip(ip), daddr(daddr) {}
    file_state() = default;

    inode ip{};
    uint64_t daddr = 0, fragments = 0;
    std::map<int64_t, uint64_t> data; // data blocks: logical number -> address
    bool readable = true;
    uint64_t names = 0;
};

// Checks the file system from two sides that must agree. The inodes, found through the index file,
// yield `claims`, `livebytes` and `files`; the log's partial segments yield `listed` and `dmeta`.
// Problems in a single item are counted and the check goes on, but an exception ends it where
// later steps would have nothing to rely on.
class lfs_checker {
public:
    lfs_checker(const volume& fs, const lfs_request& request) : fs(fs), request(request) {}

    // The order matters: the geometry is verified before anything is computed from it, the index
    // file supplies the segment flags and the inode map, and the comparisons need the inode and
    // segment walks complete. The directory walk fills `paths`, on which the list and print_file
    // depend.
    unsigned run()
    {
        choose_superblock();
        check_geometry();
        load_index_file();
        load_inodes();
        walk_segments();
        check_summaries();
        check_counts();
        check_free_list();
        check_directories();
        if (request.summary)
            print_summary();
        if (request.list)
            for (auto& [path, number] : paths)
                std::cout << number << ' ' << path << '\n';
        if (!request.cat.empty())
            print_file(request.cat);
        return problems;
    }

private:
    template <typename... Pieces>
    void problem(const Pieces&... pieces)
    {
        // When a file is printed, standard output carries its contents, so messages go to standard
        // error.
        if (!request.cat.empty())
            ((std::cerr << ... << pieces) << '\n');
        else
            ((std::cout << ... << pieces) << '\n');
        problems++;
    }

    template <typename... Pieces>
    void expect(int64_t stored, int64_t counted, const Pieces&... what)
    {
        if (stored != counted)
            problem(what..., " is ", stored, ", should be ", counted);
    }

    std::span<const uint8_t> fragments(uint64_t address, uint64_t bytes) const
    {
        return fs.bytes(address << sb.ffshift, bytes);
    }

    // The version 1 fields that mount fills in itself.
    superblock adjusted(superblock copy) const
    {
        // Version 1 keeps its timestamp in the field read as `inopf`; choose_superblock compares
        // it to find the older copy.
        if (copy.v1()) {
            copy.sumsize = v1_summary;
            copy.ibsize = copy.bsize;
            copy.s0addr = copy.sboffs[0];
            copy.tstamp = uint32_t(copy.inopf);
            copy.fsbtodb = 0;
        }
        return copy;
    }

    void choose_superblock()
    {
        auto first_bytes = fs.bytes(label_area, superblock_bytes);
        superblock first = read_superblock(first_bytes);
        expect(first.cksum, checksum(first_bytes.first(checksum_offset)), "superblock 0: checksum");
        // The second copy's address counts sectors in version 1 and fragments in version 2.
        unsigned unit = first.v1() ? disk::sector_size : unsigned(first.fsize);
        // The second copy has to lie clear of the first; a zero or very small address is refused
        // here.
        if (unit == 0 || first.sboffs[1] <= int64_t(2 * superblock_area / unit))
            throw std::runtime_error("the second superblock's address is unusable");
        auto second_bytes = fs.bytes(uint64_t(first.sboffs[1]) * unit, superblock_bytes);
        superblock second = read_superblock(second_bytes);
        expect(second.cksum, checksum(second_bytes.first(checksum_offset)), "superblock 1: checksum");
        first = adjusted(first);
        bool second_valid = second.magic == magic32 || second.magic == magic64;
        if (!second_valid)
            problem("superblock 1: magic number is ", second.magic);
        second = adjusted(second);
        // The second copy is chosen only if it is valid and strictly older. Serials 8 and 7 select
        // the second, equal ones the first.
        bool older = first.v1() ? second.tstamp < first.tstamp : second.serial < first.serial;
        chosen = second_valid && older;
        sb = chosen ? second : first;
        if (sb.magic != magic32 && sb.magic != magic64)
            throw std::runtime_error("no superblock of a log-structured file system");
        if (request.require_clean && !(sb.pflags & flag_clean))
            problem("superblock: not marked clean");
    }

    void check_geometry()
    {
        // The limit on `shift` comes first, because shifting by the full width of the type or more
        // is undefined.
        auto power = [](uint64_t value, uint64_t shift) {
            return shift < 32 && value == uint64_t{1} << shift;
        };
        bool wide = sb.is64();
        // Version 1 gives the segment size in blocks, version 2 in bytes.
        uint64_t bytes_per_segment = sb.v1() ? sb.ssize << sb.bshift : sb.ssize;
        // Everything later shifts, divides and indexes by these fields without testing them again.
        // The tests run left to right, so a divisor such as `fsize` is known to be nonzero before
        // it is used. Blocks of 8192 and fragments of 1024 bytes need bshift 13, ffshift 10, frag
        // 8, fbshift 3, bmask 8191 and fbmask 7. The last term keeps all segments inside the
        // image.
        bool sound = sb.version >= 1 && sb.version <= 2 && !(wide && sb.v1()) && sb.inodefmt == 0 &&
                     sb.bsize >= min_block && sb.bsize <= max_block && power(sb.bsize, sb.bshift) &&
                     power(sb.fsize, sb.ffshift) && sb.fsize >= disk::sector_size && sb.fsize <= sb.bsize &&
                     sb.frag == sb.bsize / sb.fsize && power(sb.frag, sb.fbshift) &&
                     sb.bmask == sb.bsize - 1 && sb.ffmask == sb.fsize - 1 && sb.fbmask == sb.frag - 1 &&
                     sb.nindir == sb.bsize / sb.address_size() && sb.ibsize >= sb.inode_size() &&
                     sb.ibsize % sb.fsize == 0 && sb.inopb == sb.ibsize / sb.inode_size() &&
                     sb.ifpb == sb.bsize / sb.ifile_entry() && sb.sepb == sb.bsize / sb.usage_entry() &&
                     (!sb.v1() || (std::has_single_bit(sb.sepb) && sb.fsize == disk::sector_size)) &&
                     sb.fsbpseg > 0 && bytes_per_segment >> sb.ffshift == sb.fsbpseg && sb.nseg > 0 &&
                     sb.sumsize >= sb.summary_header() && sb.sumsize <= bytes_per_segment &&
                     sb.segtabsz == disk::divide_up(sb.nseg, sb.sepb) && sb.cleansz >= 1 &&
                     sb.maxsymlinklen <= int64_t(link_room(wide)) &&
                     (sb.s0addr + sb.nseg * sb.fsbpseg) << sb.ffshift <= fs.size();
        if (!sound)
            throw std::runtime_error("the superblock's geometry is inconsistent");
        volume_end = sb.s0addr + sb.nseg * sb.fsbpseg;
        // Zero means unclaimed. The array is indexed by absolute fragment address, so it also
        // covers the fragments ahead of segment 0.
        owner.assign(volume_end, 0);
    }

    // The first fragment of a segment that the log may use. Both skips can apply to segment 0 and
    // then add up. The result depends on the segment's flags, so `usage` must be filled before.
    uint64_t first_writable(uint64_t segment) const
    {
        uint64_t start = sb.segment_start(segment);
        if (usage.at(segment).flags & seg_superblock)
            start += superblock_area >> sb.ffshift;
        // Version 2 may begin segment 0 inside the label area, which is never written.
        if (!sb.v1() && segment == 0 && sb.s0addr << sb.ffshift < label_area)
            start += (label_area - (sb.s0addr << sb.ffshift)) >> sb.ffshift;
        return start;
    }

    bool inside(uint64_t address, uint64_t bytes) const
    {
        // The size is compared with what is left up to the end, not added to the address, so a
        // huge address cannot wrap. The subtraction is reached only for addresses below
        // `volume_end`.
        return address >= sb.s0addr && address < volume_end && sb.fragments(bytes) <= volume_end - address;
    }

    // Where an inode's copy lies in its inode block, if it is there.
    std::optional<inode> find_inode(uint64_t number, uint64_t block)
    {
        if (!inside(block, sb.ibsize)) {
            problem("inode ", number, ": its inode block ", block, " lies outside the segments");
            return std::nullopt;
        }
        auto bytes = fragments(block, sb.ibsize);
        // The map gives only the block, so the slot is found by comparing inode numbers.
        for (unsigned slot = 0; slot < sb.inopb; slot++) {
            inode ip = read_inode(bytes.subspan(slot * sb.inode_size(), sb.inode_size()), sb.is64());
            if (ip.inumber == number)
                return ip;
        }
        problem("inode ", number, ": not in its inode block ", block);
        return std::nullopt;
    }

    uint64_t block_bytes(const inode& ip, int64_t lbn) const
    {
        // Only a last block among the direct ones is cut to whole fragments. With blocks of 8192
        // and fragments of 1024, a file of 10000 bytes ends in block 1 with 1808 bytes, which take
        // up 2048. Indirect blocks have negative numbers and are full size.
        uint64_t last = ip.size == 0 ? 0 : (ip.size - 1) >> sb.bshift;
        if (lbn >= 0 && lbn < int64_t(direct) && uint64_t(lbn) == last)
            return disk::round_up(ip.size - (last << sb.bshift), sb.fsize);
        return sb.bsize;
    }

    // False when the block cannot be read.
    bool take(uint64_t number, file_state& f, int64_t lbn, int64_t address)
    {
        uint64_t bytes = block_bytes(f.ip, lbn);
        // Tested ahead of the range so that a block without a disk address gets its own message.
        if (address == unwritten) {
            problem("inode ", number, ": block ", lbn, " has no address on disk");
            f.readable = false;
            return false;
        }
        if (address < 0 || !inside(uint64_t(address), bytes)) {
            problem("inode ", number, ": block ", lbn, " at ", address, " lies outside the segments");
            f.readable = false;
            return false;
        }
        // Looked up only after inside() has accepted the address, which keeps the segment number
        // within `usage`.
        uint64_t segment = sb.segment_of(address);
        if (!(usage[segment].flags & seg_dirty))
            problem("inode ", number, ": block ", lbn, " lies in clean segment ", segment);
        if (uint64_t(address) < first_writable(segment))
            problem("inode ", number, ": block ", lbn, " lies in a superblock's area");
        // Owners are stored as number + 1, since 0 stands for unclaimed. Stopping at the first
        // conflict gives one message per block; the block still counts as live and in the file's
        // total.
        for (uint64_t i = 0; i < sb.fragments(bytes); i++) {
            if (owner[address + i] != 0) {
                problem("fragment ", address + i, " is claimed by inode ", owner[address + i] - 1,
                        " and inode ", number);
                break;
            }
            owner[address + i] = number + 1;
        }
        claims[uint64_t(address)] = {number, lbn, bytes};
        livebytes[segment] += bytes;
        f.fragments += sb.fragments(bytes);
        // Indirect blocks are claimed and counted like data but stay out of `data`, from which
        // contents() builds the file.
        if (lbn >= 0)
            f.data[lbn] = uint64_t(address);
        return true;
    }

    // Claims an indirect block and everything below it. `first` is the first data block it maps
    // and `lbn` its own negative number. The level falls with each step down, so the recursion
    // ends even if pointers form a loop.
    void walk_indirect(uint64_t number, file_state& f, int64_t lbn, unsigned level, uint64_t first,
                       int64_t address)
    {
        if (!take(number, f, lbn, address))
            return;
        auto bytes = fragments(uint64_t(address), sb.bsize);
        // The number of data blocks behind each pointer: 1 at level 1, `nindir` at level 2 and its
        // square at level 3.
        uint64_t span = 1;
        for (unsigned l = 1; l < level; l++)
            span *= sb.nindir;
        for (uint64_t k = 0; k < sb.nindir; k++) {
            int64_t pointer = sb.is64() ? get_signed(bytes, k * 8, 8) : pointer32(get(bytes, k * 4, 4));
            if (pointer == 0)
                continue;
            // Each child's number follows from its parent's. Below a level 2 block numbered -2061
            // with 2048 pointers, the children are -2060, -4108, -6156 and so on. check_summaries
            // needs these exact numbers to match the summaries.
            if (level == 1)
                take(number, f, int64_t(first + k), pointer);
            else
                walk_indirect(number, f, lbn + 1 - int64_t(k * span), level - 1, first + k * span, pointer);
        }
    }

    bool has_block_map(const inode& ip) const
    {
        // A link shorter than the limit keeps its text in the inode. Without a limit, having no
        // blocks marks such a link. Its pointer fields then hold text, so they must not be walked.
        uint64_t type = ip.mode >> disk::type_shift;
        if (type == disk::type_link)
            return !(int64_t(ip.size) < sb.maxsymlinklen || (sb.maxsymlinklen <= 0 && ip.blocks == 0));
        return type == disk::type_regular || type == disk::type_directory;
    }

    void walk_blocks(uint64_t number, file_state& f)
    {
        if (!has_block_map(f.ip))
            return;
        // An inode with an impossible size is not walked at all, and its contents count as
        // unreadable.
        if (f.ip.size > sb.maxfilesize) {
            problem("inode ", number, ": size ", f.ip.size, " exceeds the largest file");
            f.readable = false;
            return;
        }
        for (unsigned i = 0; i < direct; i++)
            if (f.ip.pointers[i] != 0)
                take(number, f, i, f.ip.pointers[i]);
        // `first` moves past each level's range in turn. With 12 direct blocks and 2048 pointers
        // per block, the levels begin at data blocks 12, 2060 and 4196364.
        uint64_t first = direct, span = sb.nindir;
        for (unsigned level = 1; level <= levels; level++, span *= sb.nindir) {
            if (int64_t pointer = f.ip.pointers[direct + level - 1]; pointer != 0)
                walk_indirect(number, f, top_indirect(level, sb.nindir), level, first, pointer);
            first += span;
        }
        uint64_t last = f.ip.size == 0 ? 0 : (f.ip.size - 1) >> sb.bshift;
        // The map is sorted, so its last key is the highest data block, and one message covers
        // however many lie past the end. An empty file may have none.
        if (!f.data.empty() && (f.data.rbegin()->first > int64_t(last) || f.ip.size == 0))
            problem("inode ", number, ": block ", f.data.rbegin()->first, " lies past its size ", f.ip.size);
        expect(f.ip.blocks, f.fragments, "inode ", number, ": blocks");
    }

    std::string contents(const file_state& f) const
    {
        // A size beyond the whole image is refused before memory is reserved for it.
        if (!f.readable || f.ip.size > fs.size())
            return {};
        // Starts out as zeros, which is how holes read.
        std::string result(f.ip.size, '\0');
        for (auto& [lbn, address] : f.data) {
            uint64_t offset = uint64_t(lbn) << sb.bshift;
            if (offset >= f.ip.size)
                continue;
            uint64_t length = std::min<uint64_t>(sb.bsize, f.ip.size - offset);
            auto bytes = fragments(address, disk::round_up(length, sb.fsize));
            std::memcpy(result.data() + offset, bytes.data(), length);
        }
        return result;
    }

    void load_index_file()
    {
        if (!inside(sb.idaddr, sb.ibsize))
            throw std::runtime_error("the index file's inode lies outside the segments");
        // The usage table is needed to place blocks; read it through a provisional walk first.
        usage.assign(sb.nseg, segment_usage{0, 0, 0, seg_dirty, 0});
        auto ip = find_inode(ifile_inode, sb.idaddr);
        if (!ip)
            throw std::runtime_error("the index file's inode is missing");
        file_state provisional{*ip, sb.idaddr};
        // The provisional walk marks owners as well. Without this copy to return to, the second
        // walk would find every block of the index file already claimed by the file itself.
        std::vector<uint32_t> saved(owner);
        walk_blocks(ifile_inode, provisional);
        uint64_t blocks = provisional.ip.size >> sb.bshift;
        // The index file holds the cleaner information, then the segment usage table, then the
        // inode map, which needs at least one block. Passing this test keeps the table reads below
        // within `ifile`.
        if (blocks < sb.cleansz + sb.segtabsz + 1 || !provisional.readable || provisional.ip.size > fs.size())
            throw std::runtime_error("the index file is too short for its tables");
        ifile = contents(provisional);
        // With 256 entries per block, segment 300 is entry 44 of the table's second block.
        for (uint64_t s = 0; s < sb.nseg; s++)
            usage[s] = read_usage(
                ifile_bytes(sb.cleansz + s / sb.sepb, s % sb.sepb * sb.usage_entry(), sb.usage_entry()),
                sb.v1());
        // Now the real walk, with the true usage flags.
        owner = saved;
        // Drops what the provisional walk recorded, or the index file's live bytes would count
        // twice.
        claims.clear();
        livebytes.clear();
        file_state f{*ip, sb.idaddr};
        walk_blocks(ifile_inode, f);
        // All blocks after the two tables belong to the map: of 10 blocks with one block for each
        // table, 8 remain, and 256 entries in each make 2048 inode numbers.
        inodes = (blocks - sb.cleansz - sb.segtabsz) * sb.ifpb;
        ci = read_cleaner_info(ifile_bytes(0, 0, sb.is64() ? 44 : 28), sb.is64());
        // Entered here because load_inodes starts at the root and does not reach the index file.
        // Its inode also takes up live bytes in its segment.
        files[ifile_inode] = f;
        livebytes[sb.segment_of(sb.idaddr)] += sb.inode_size();
        inode_blocks_used.insert(sb.idaddr);
    }

    std::span<const uint8_t> ifile_bytes(uint64_t block, uint64_t offset, uint64_t length) const
    {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ifile.data()), ifile.size())
            .subspan((block << sb.bshift) + offset, length);
    }

    // `number` must be below `inodes`, since subspan() does not check that the entry lies within
    // the file.
    map_entry entry(uint64_t number) const
    {
        return read_map_entry(ifile_bytes(sb.cleansz + sb.segtabsz + number / sb.ifpb,
                                          number % sb.ifpb * sb.ifile_entry(), sb.ifile_entry()),
                              sb);
    }

    void load_inodes()
    {
        for (uint64_t n = root_inode; n < inodes; n++) {
            map_entry m = entry(n);
            // A zero address marks a free inode; check_free_list looks for it on the free list.
            if (m.daddr == 0)
                continue;
            if (m.daddr < 0 || !inside(uint64_t(m.daddr), sb.ibsize)) {
                problem("inode ", n, ": map entry names ", m.daddr, ", outside the segments");
                continue;
            }
            uint64_t segment = sb.segment_of(m.daddr);
            if (!(usage[segment].flags & seg_dirty))
                problem("inode ", n, ": its inode block lies in clean segment ", segment);
            auto ip = find_inode(n, uint64_t(m.daddr));
            if (!ip)
                continue;
            file_state f{*ip, uint64_t(m.daddr)};
            // On an inode in use, this value in place of a free list link marks an orphan, for
            // which check_directories expects no links and no names.
            if (m.nextfree == orphan(sb.is64()))
                orphans.insert(n);
            walk_blocks(n, f);
            livebytes[segment] += sb.inode_size();
            inode_blocks_used.insert(uint64_t(m.daddr));
            // Stored after the walk, so that the copy includes the block map. An inode that could
            // not be found gets no entry, and names that lead to it are then reported as naming a
            // free inode.
            files[n] = f;
        }
    }

    // Every partial segment of every dirty segment, up to where the checkpoint left the log.
    void walk_segments()
    {
        for (uint64_t s = 0; s < sb.nseg; s++) {
            if (!(usage[s].flags & seg_dirty))
                continue;
            uint64_t end = sb.segment_start(s) + sb.fsbpseg;
            // The segment being filled is valid only up to the superblock's offset; what lies
            // behind it does not belong to the checkpoint.
            if (s == sb.segment_of(sb.offset))
                end = sb.offset;
            uint64_t address = first_writable(s);
            // Empty again for each segment: its first partial segment sets the serial from which
            // the following ones are counted.
            std::optional<uint64_t> serial;
            while (address + sb.fragments(sb.sumsize) <= end) {
                auto next = walk_partial(s, address, serial);
                if (!next)
                    break;
                address = *next;
            }
        }
    }

    // Checks one partial segment and returns the address where the next would start, or nothing
    // where the walk of this segment has to end.
    std::optional<uint64_t> walk_partial(uint64_t segment, uint64_t start, std::optional<uint64_t>& serial)
    {
        auto bytes = fragments(start, sb.sumsize);
        summary h = read_summary(bytes, sb);
        // Not a problem: the log may end before the segment does, and whatever follows is no
        // summary of this file system.
        if (h.magic != summary_magic || (!sb.v1() && h.ident != sb.ident))
            return std::nullopt;
        if (!sb.v1() && serial && h.serial < *serial)
            return std::nullopt; // an older pass of the log
        if (!sb.v1() && serial && h.serial != *serial)
            problem("partial segment at ", start, ": serial is ", h.serial, ", should be ", *serial);
        // Continues from the serial found, so a gap is reported once: for 5, 7, 8 only the 7 is,
        // and 8 fits again.
        serial = h.serial + 1;
        if (start == sb.lastpseg && !sb.v1())
            expect(h.serial, sb.serial, "partial segment at ", start, ": serial beside the superblock's");
        // The first four bytes hold the sum itself and are left out.
        uint32_t sum = checksum(bytes.subspan(4));
        if (sum != h.sumcksum) {
            problem("partial segment at ", start, ": summary checksum is ", h.sumcksum, ", should be ", sum);
            return std::nullopt;
        }
        unsigned width = sb.address_size();
        uint64_t ninoblocks = disk::divide_up(h.ninodes, sb.inopb);
        // Has to pass before `room` is computed, as that subtraction would wrap for too long a
        // list.
        if (ninoblocks > (sb.sumsize - sb.summary_header()) / width) {
            problem("partial segment at ", start, ": its inode-block list overruns the summary");
            return std::nullopt;
        }
        // Inode block addresses are stored backwards from the summary's end, while file records
        // grow from its header. In a summary of 512 bytes, three addresses of 4 bytes lie at 508,
        // 504 and 500, so the records must end by 500.
        uint64_t room = sb.sumsize - ninoblocks * width;
        std::vector<uint64_t> inode_list;
        for (uint64_t j = 0; j < ninoblocks; j++)
            inode_list.push_back(get(bytes, sb.sumsize - width * (j + 1), width));
        uint64_t address = start + sb.fragments(sb.sumsize), next_inode_block = 0;
        std::vector<std::pair<uint64_t, uint64_t>> pieces;
        // Inode blocks can lie between file blocks, and only their addresses tell where. This is
        // called before each file block and once after the last, so that `address` steps over any
        // that come next.
        auto place_inode_blocks = [&] {
            while (next_inode_block < inode_list.size() && inode_list[next_inode_block] == address) {
                pieces.push_back({address, sb.ibsize});
                inode_blocks_listed.insert(address);
                address += sb.fragments(sb.ibsize);
                next_inode_block++;
            }
        };
        size_t offset = sb.summary_header();
        for (uint64_t r = 0; r < h.nfilerecs; r++) {
            if (offset + sb.record_header() > room) {
                problem("partial segment at ", start, ": its file records overrun the summary");
                return std::nullopt;
            }
            uint64_t count = get(bytes, offset, 4), version = get(bytes, offset + 4, 4);
            uint64_t ino = get(bytes, offset + 8, sb.is64() ? 8 : 4);
            uint64_t lastlen = get(bytes, offset + (sb.is64() ? 16 : 12), 4);
            offset += sb.record_header();
            // Dividing the room, instead of multiplying the count, rules out an overflow and keeps
            // the reads of block numbers inside the summary.
            if (count > (room - offset) / width) {
                problem("partial segment at ", start, ": a block list overruns the summary");
                return std::nullopt;
            }
            if (count > 0 && (lastlen == 0 || lastlen > sb.bsize))
                problem("partial segment at ", start, ": inode ", ino, " has last length ", lastlen);
            for (uint64_t i = 0; i < count; i++, offset += width) {
                place_inode_blocks();
                int64_t lbn = get_signed(bytes, offset, width);
                // Only the last block of a record may be shorter than a full block.
                uint64_t length = i + 1 == count ? lastlen : sb.bsize;
                if (length == 0 || address + sb.fragments(length) > sb.segment_start(segment) + sb.fsbpseg) {
                    problem("partial segment at ", start, ": runs past its segment");
                    return std::nullopt;
                }
                listed[address] = {ino, version, lbn, length};
                pieces.push_back({address, length});
                address += sb.fragments(length);
            }
        }
        place_inode_blocks();
        // Addresses must match in the order of the list, so one that fits no position also holds
        // up those after it; the first one left over is named.
        if (next_inode_block != inode_list.size())
            problem("partial segment at ", start, ": inode block ", inode_list[next_inode_block],
                    " is not where its blocks end");
        if (address > sb.segment_start(segment) + sb.fsbpseg) {
            problem("partial segment at ", start, ": runs past its segment");
            return std::nullopt;
        }
        uint32_t data = 0;
        // The data checksum covers the first four bytes of each block and is chained through
        // `data`, so the pieces must be in disk order. The test above has made sure that all of
        // them lie within the segment.
        for (auto& [piece, length] : pieces)
            for (uint64_t at = 0; at < length; at += sb.bsize)
                data = checksum(fragments(piece, length).subspan(at, 4), data);
        expect(h.datacksum, data, "partial segment at ", start, ": data checksum");
        // Summaries and inode blocks count as metadata, but only for partial segments that passed
        // every test that ends the walk.
        dmeta += sb.fragments(sb.sumsize) + ninoblocks * sb.fragments(sb.ibsize);
        return address;
    }

    void check_summaries()
    {
        // Compared in one direction only. In a log, blocks that were replaced since stay listed
        // until their segment is reused, so a listed block without a claim is normal.
        for (auto& [address, c] : claims) {
            auto found = listed.find(address);
            if (found == listed.end() || found->second.ino != c.ino || found->second.lbn != c.lbn)
                problem("inode ", c.ino, ": block ", c.lbn, " at ", address,
                        " is not listed there by a summary");
            else if (found->second.bytes != c.bytes)
                problem("inode ", c.ino, ": block ", c.lbn, " is listed with ", found->second.bytes,
                        " bytes, not ", c.bytes);
        }
        for (uint64_t block : inode_blocks_used)
            if (!inode_blocks_listed.count(block))
                problem("inode block ", block, " is not listed by a summary");
    }

    void check_counts()
    {
        uint64_t clean = 0, blocks = 0;
        int64_t writable = 0;
        for (uint64_t s = 0; s < sb.nseg; s++) {
            // The lookup creates a zero for a segment in which nothing was claimed, so its stored
            // count has to be zero as well.
            expect(usage[s].livebytes, livebytes[s], "segment ", s, ": live bytes");
            if (!(usage[s].flags & seg_dirty)) {
                clean++;
                // Clean segments count from their first writable fragment on. The rest of the
                // segment being filled is added after the loop.
                writable += int64_t(sb.segment_start(s) + sb.fsbpseg - first_writable(s));
            }
        }
        for (auto& [n, f] : files)
            blocks += f.ip.blocks;
        uint64_t current_end = sb.segment_start(sb.segment_of(sb.offset)) + sb.fsbpseg;
        writable += int64_t(current_end - sb.offset);
        expect(sb.nclean, clean, "superblock: clean segments");
        expect(ci.clean, clean, "cleaner information: clean segments");
        expect(ci.dirty, sb.nseg - clean, "cleaner information: dirty segments");
        expect(sb.dmeta, dmeta, "superblock: metadata fragments");
        // Signed, so that an overcommitted file system gives a negative number instead of a huge
        // one. With a data size of 10000, 2500 fragments in files and 100 of metadata, 7400 are
        // free.
        int64_t bfree = int64_t(sb.dsize) - int64_t(blocks) - int64_t(dmeta);
        expect(sb.bfree, bfree, "superblock: free fragments");
        expect(ci.bfree, sb.bfree, "cleaner information: free fragments");
        // The space available is compared only if the superblock is marked clean. The segments
        // held in reserve are taken off what can be written.
        if (sb.pflags & flag_clean) {
            expect(sb.avail, writable - int64_t(sb.minfreeseg * sb.fsbpseg),
                   "superblock: available fragments");
            expect(ci.avail, sb.avail, "cleaner information: available fragments");
        }
        expect(sb.nfiles, files.size(), "superblock: files");
    }

    void check_free_list()
    {
        // Version 1 has the head in the superblock. Version 2 starts from the one in the index
        // file, and the superblock's must equal it.
        uint64_t head = sb.v1() ? sb.freehd : ci.freehead;
        if (!sb.v1())
            expect(sb.freehd, ci.freehead, "superblock: free list head");
        std::set<uint64_t> seen;
        uint64_t last = 0;
        for (uint64_t n = head; n != 0;) {
            // Must precede entry(), which does not check the number.
            if (n >= inodes || n <= ifile_inode) {
                problem("free list: names inode ", n, ", outside the map");
                break;
            }
            // A number met before means a loop, and following it again would not end.
            if (!seen.insert(n).second) {
                problem("free list: loops at inode ", n);
                break;
            }
            map_entry m = entry(n);
            if (m.daddr != 0)
                problem("free list: inode ", n, " is in use");
            // In version 2 the list has to be in ascending order.
            if (!sb.v1() && n < last)
                problem("free list: inode ", n, " follows ", last, " out of order");
            last = n;
            if (m.nextfree == 0)
                break;
            n = m.nextfree;
        }
        // For an empty list `last` is still 0, so the tail must be 0 too.
        expect(ci.freetail, last, "cleaner information: free list tail");
        // The other direction: each free inode has to have been met on the list. If the walk broke
        // off early, the free inodes it did not reach are reported here.
        for (uint64_t n = root_inode; n < inodes; n++)
            if (entry(n).daddr == 0 && !seen.count(n))
                problem("inode ", n, ": free but not on the free list");
    }

    // Checks one directory and descends into each subdirectory as it is met. `parent` is what ".."
    // has to name; the root is passed as its own parent.
    void check_directory(uint64_t number, file_state& dir, const std::string& path, uint64_t parent)
    {
        std::string data = contents(dir);
        if (data.size() % directory_block != 0)
            problem(path, ": size ", data.size(), " is not a multiple of ", directory_block);
        bool wide = sb.is64();
        unsigned header = sb.entry_header();
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        // Counts records through the whole directory, unused ones included, so "." and ".." have
        // to be its very first two.
        uint64_t index = 0;
        for (size_t block = 0; block + directory_block <= data.size(); block += directory_block) {
            for (size_t at = block; at < block + directory_block; index++) {
                uint64_t ino = get(bytes, at, wide ? 8 : 4);
                uint64_t reclen = get(bytes, at + (wide ? 8 : 4), 2);
                uint64_t type = sb.old_directories() ? 0 : get(bytes, at + header - 2, 1);
                // Old directories use both bytes before the name for its length; newer ones split
                // them into a type and a one-byte length.
                uint64_t namelen =
                    sb.old_directories() ? get(bytes, at + header - 2, 2) : get(bytes, at + header - 1, 1);
                // A record at least as long as its header makes the loop advance, and one within
                // the block keeps the name inside the data. After a bad record only the rest of
                // its block is skipped.
                if (reclen < header || reclen % 4 != 0 || at + reclen > block + directory_block ||
                    (ino != 0 && entry_size(wide, namelen) > reclen)) {
                    problem(path, ": bad record length ", reclen, " at offset ", at);
                    break;
                }
                std::string name(data, at + header, namelen);
                // Advanced here because several branches below go straight on to the next record.
                at += reclen;
                if (ino == 0)
                    continue;
                if (name.find_first_of(std::string("/\0", 2)) != std::string::npos || namelen == 0)
                    problem(path, ": a name holds a slash or a NUL");
                if (index == 0 && name != ".")
                    problem(path, ": the first entry is not \".\"");
                if (index == 1 && name != "..")
                    problem(path, ": the second entry is not \"..\"");
                auto target = files.find(ino);
                if (target == files.end()) {
                    problem(path, "/", name, ": names free inode ", ino);
                    continue;
                }
                // "." and ".." are counted like other names, as they are part of a directory's
                // link count.
                target->second.names++;
                uint64_t mode_type = target->second.ip.mode >> disk::type_shift;
                if (!sb.old_directories() && type != mode_type)
                    problem(path, "/", name, ": type is ", type, ", should be ", mode_type);
                if (name == "." && ino != number)
                    problem(path, ": \".\" names inode ", ino);
                if (name == ".." && ino != parent)
                    problem(path, ": \"..\" names inode ", ino, ", should be ", parent);
                if (name == "." || name == "..")
                    continue;
                // The root's path already ends in a slash: "/" and "etc" give "/etc", which with
                // "rc" gives "/etc/rc".
                std::string child = path == "/" ? "/" + name : path + "/" + name;
                if (mode_type == disk::type_directory) {
                    // Each directory is entered once, which also ends the recursion where
                    // directories form a loop. A second name does not get into `paths`.
                    if (!visited.insert(ino).second) {
                        problem(child, ": a second name of a directory");
                        continue;
                    }
                    paths[child] = ino;
                    check_directory(ino, target->second, child, number);
                } else {
                    // If a name appears twice, the first entry keeps the path.
                    paths.try_emplace(child, ino);
                    check_link(ino, target->second, child);
                }
            }
        }
    }

    void check_link(uint64_t number, const file_state& f, const std::string& path)
    {
        if ((f.ip.mode >> disk::type_shift) != disk::type_link)
            return;
        // Uses the same rule as the block walk: a link without a block map has its text in the
        // inode and so may hold no blocks.
        bool inline_text = !has_block_map(f.ip);
        if (inline_text && f.ip.blocks != 0)
            problem(path, ": a short link holds blocks");
        if (!inline_text && int64_t(f.ip.size) < sb.maxsymlinklen)
            problem(path, ": a link of ", f.ip.size, " bytes lies outside its inode");
        (void)number;
    }

    void check_directories()
    {
        auto root = files.find(root_inode);
        if (root == files.end() || (root->second.ip.mode >> disk::type_shift) != disk::type_directory) {
            problem("the root directory is missing");
            return;
        }
        // Entered by hand, since no directory entry names the path "/". Marking the root as
        // visited makes any further name for it show up as a second one.
        paths["/"] = root_inode;
        visited.insert(root_inode);
        check_directory(root_inode, root->second, "/", root_inode);
        for (auto& [n, f] : files) {
            if (n == ifile_inode)
                continue;
            // An orphan was removed while still in use: it keeps its inode, but may have neither
            // links nor directory entries.
            if (orphans.count(n)) {
                if (f.ip.nlink != 0 || f.names != 0)
                    problem("inode ", n, ": an orphan with ", f.ip.nlink, " links");
                continue;
            }
            expect(int16_t(f.ip.nlink), f.names, "inode ", n, ": link count");
        }
    }

    void print_summary() const
    {
        uint64_t directories = 0;
        for (auto& [n, f] : files)
            directories += (f.ip.mode >> disk::type_shift) == disk::type_directory;
        std::cout << "format " << (sb.is64() ? "lfs64" : "lfs32") << "\nversion " << sb.version << "\nclean "
                  << (sb.pflags & flag_clean) << "\nsuperblock " << chosen << "\nserial " << sb.serial
                  << "\nident " << sb.ident << "\nbsize " << sb.bsize << "\nfsize " << sb.fsize << "\nibsize "
                  << sb.ibsize << "\ninopb " << sb.inopb << "\nsegments " << sb.nseg << "\nclean_segments "
                  << sb.nclean << "\nminfree " << sb.minfree << "\nminfreeseg " << sb.minfreeseg
                  << "\nresvseg " << sb.resvseg << "\ndsize " << sb.dsize << "\ndmeta " << sb.dmeta
                  << "\nbfree " << sb.bfree << "\navail " << sb.avail << "\nnfiles " << sb.nfiles
                  << "\ndirectories " << directories << "\norphans " << orphans.size() << "\nifile_blocks "
                  << files.at(ifile_inode).ip.blocks << "\ninodes " << inodes << '\n';
    }

    void print_file(const std::string& path)
    {
        // Looks in the paths gathered by the directory walk, so a file in a directory that could
        // not be read is not found.
        auto found = paths.find(path);
        if (found == paths.end())
            throw std::runtime_error(path + ": no such file");
        const file_state& f = files.at(found->second);
        if (!has_block_map(f.ip)) {
            uint64_t type = f.ip.mode >> disk::type_shift;
            if (type != disk::type_link)
                throw std::runtime_error(path + ": not a file");
            // The text of a short link is taken from the raw bytes of its inode, so the block is
            // searched again for the slot. The length is capped by the room an inode has for it.
            auto bytes = fragments(f.daddr, sb.ibsize);
            for (unsigned slot = 0; slot < sb.inopb; slot++) {
                auto copy = bytes.subspan(slot * sb.inode_size(), sb.inode_size());
                if (read_inode(copy, sb.is64()).inumber == found->second)
                    std::cout.write(reinterpret_cast<const char*>(copy.data()) + link_offset(sb.is64()),
                                    std::min<uint64_t>(f.ip.size, link_room(sb.is64())));
            }
            return;
        }
        std::cout << contents(f);
    }

    // Both are held by reference and must outlive the checker, which holds in check_lfs, where it
    // is a temporary.
    const volume& fs;
    const lfs_request& request;
    superblock sb{};
    unsigned chosen = 0;
    uint64_t volume_end = 0, inodes = 0, dmeta = 0;
    unsigned problems = 0;
    // Starts with every segment marked dirty, until load_index_file has read the real table.
    std::vector<segment_usage> usage;
    std::string ifile;
    cleaner_info ci{};
    std::vector<uint32_t> owner; // by fragment: inode number + 1
    std::map<uint64_t, claim> claims;
    std::map<uint64_t, listed_block> listed;
    std::map<uint64_t, uint64_t> livebytes; // by segment
    // The first two sets pair up: inode blocks that the map names must be among those that the
    // summaries list.
    std::set<uint64_t> inode_blocks_used, inode_blocks_listed, orphans, visited;
    std::map<uint64_t, file_state> files;
    std::map<std::string, uint64_t> paths;
};

} // namespace

// Returns the number of problems found, so zero means that everything compared agreed.
unsigned check_lfs(const volume& fs, const lfs_request& request) { return lfs_checker(fs, request).run(); }

// The kernel's superblock checks, checksums, indirect-block numbering, inode search and summaries, on
// volumes that mkimage made, judged by the bytes that went in and by what checkimage reads back.
#include "arch/mips/param.h"
#include "ufs/lfs/lfs_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;

// Runs a shell command and hands back its whole standard output. The append takes a length, so
// file contents with zero bytes, as --cat prints them, come through complete. A nonzero exit is
// recorded as a test failure, but the output is still returned and the caller goes on.
std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        output.append(chunk, got);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

// The standard fixes the sequence of mt19937, so one size and seed give the same bytes in each run
// and a failure can be repeated. The cast keeps the low eight bits of each number.
std::string noise(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = char(random());
    return bytes;
}

// A volume of a few files, in one of the three forms, loaded as the kernel's mount would hold it.
struct volume {
    explicit volume(const std::string& form)
    {
        // The counter separates volumes made by one process, the process id those of test
        // processes running side by side. A folder left by an earlier process with the same id is
        // removed before the tree is made.
        static int made;
        folder = fsys::path(testing::TempDir()) /
                 ("lfs-" + std::to_string(getpid()) + "-" + std::to_string(made++));
        fsys::remove_all(folder);
        fsys::create_directories(folder / "tree/sub");
        // The sizes reach each level of the block map. With 1024-byte blocks, /direct fills
        // exactly the 12 pointers in the inode, /single needs 98 blocks and so an indirect block,
        // and /double needs 293, more than 12 + 256, so it enters the double-indirect range even
        // with 4-byte pointers. /sub/hole has zeros between two single bytes, which the maker may
        // leave as a hole.
        files = {{"/small", noise(700, 1)},
                 {"/direct", noise(12 * 1024, 2)},
                 {"/single", noise(100'000, 3)},
                 {"/double", noise(300'000, 4)},
                 {"/sub/hole", std::string(1, 'x') + std::string(150'000, '\0') + "y"}};
        for (auto& [path, bytes] : files)
            std::ofstream(folder / ("tree" + path), std::ios::binary) << bytes;
        image = folder / "image";
        run(std::string(MKIMAGE) + " " + image.string() + " --from " + (folder / "tree").string() +
            " --lfs --block-size 1024 --segment-size 65536 --size 8 --swap 0 --no-dev " + form);
        std::ifstream in(image, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        // load() copies from LFS_LABELPAD without a bounds check, so the size must be tested
        // first. It throws because gtest's ASSERT macros return from the function and cannot be
        // used in a constructor.
        if (bytes.size() < LFS_LABELPAD + LFS_SBSIZE)
            throw std::runtime_error("mkimage made no volume");
        load();
        std::istringstream listing(run(std::string(CHECKIMAGE) + " --list " + image.string()));
        // Each listing entry is an inode number and a path, split at white space, so the paths in
        // the tree must contain none.
        for (std::string number, path; listing >> number >> path;)
            inodes[path] = std::stoull(number);
    }
    ~volume() { fsys::remove_all(folder); }

    // Fills fs from the superblock at LFS_LABELPAD. Both widths are copied through the 32-bit
    // view, whose magic then tells which one it is. lfs_is64 has to be set before the accessors
    // below are used, because the layout depends on it.
    void load()
    {
        memcpy(&fs.lfs_dlfs_u.u_32, &bytes[LFS_LABELPAD], sizeof fs.lfs_dlfs_u.u_32);
        fs.lfs_is64 = fs.lfs_dlfs_u.u_32.dlfs_magic == LFS64_MAGIC;
        if (fs.v1()) { // as mount reads version 1
            fs.lfs_dlfs_u.u_32.dlfs_sumsize = LFS_V1_SUMMARY_SIZE;
            fs.lfs_dlfs_u.u_32.dlfs_ibsize = fs.lfs_dlfs_u.u_32.dlfs_bsize;
            fs.lfs_dlfs_u.u_32.dlfs_s0addr = fs.lfs_dlfs_u.u_32.dlfs_sboffs[0];
        }
        fs.lfs_ulfs_nindir = fs.nindir();
        // Counting trailing zeros gives the logarithm only for a power of two: 256 pointers give
        // 8, 128 give 7. ulfs_getlbns() works from these two fields, so they must be set before
        // address() is called.
        fs.lfs_ulfs_lognindir = __builtin_ctz(fs.nindir());
    }

    uint64_t sectors() const { return bytes.size() / DEV_BSIZE; }
    // Disk addresses count fragments, and the shift turns them into byte offsets. at() throws when
    // the first byte lies outside the image, so a wrong pointer ends the test instead of reading
    // stray memory.
    const uint8_t* fragment(int64_t address) const { return &bytes.at(uint64_t(address) << fs.ffshift()); }

    // The inode from its map entry, through the index file read with the same walk.
    std::vector<uint8_t> inode(ino_t ino) const
    {
        const uint32_t ibsize = fs.ibsize();
        // The index file holds the map that locates the other inodes, so its own inode comes from
        // the superblock's idaddr. This is also what ends the recursion: contents() below calls
        // inode() again, with this number.
        if (ino == LFS_IFILE_INUM)
            return copy(lfs_ifind(&fs, ino, fragment(fs.idaddr()), ibsize));
        const std::string ifile = contents(LFS_IFILE_INUM);
        // The inode map follows the cleaner blocks and the segment table in the index file. With
        // cleansz 1, segtabsz 1 and 1024-byte blocks, the entry of inode 5 starts at 2048 + 5 *
        // ifile_entry_size().
        const size_t entry = (fs.cleansz() + fs.segtabsz()) * fs.bsize() + ino * fs.ifile_entry_size();
        int64_t daddr;
        if (fs.lfs_is64)
            daddr = *reinterpret_cast<const int64_t*>(&ifile.at(entry + offsetof(ifile64, if_daddr)));
        else
            daddr = *reinterpret_cast<const int32_t*>(&ifile.at(entry + offsetof(ifile32, if_daddr)));
        // The map entry names a block of inodes, not one inode, so lfs_ifind() still has to pick
        // the right one out of it.
        return copy(lfs_ifind(&fs, ino, fragment(daddr), ibsize));
    }

    std::vector<uint8_t> copy(const void* found) const
    {
        EXPECT_NE(found, nullptr);
        auto* at = static_cast<const uint8_t*>(found);
        return found ? std::vector<uint8_t>(at, at + fs.dinode_size()) : std::vector<uint8_t>();
    }

    // Reads one block pointer of the volume's width. The 32-bit form goes through an unsigned
    // type, so an address of 0x80000000 or more stays positive when widened.
    int64_t pointer(const uint8_t* table, unsigned index) const
    {
        if (fs.lfs_is64)
            return reinterpret_cast<const int64_t*>(table)[index];
        return reinterpret_cast<const uint32_t*>(table)[index];
    }

    // Where a data block lies, by the kernel's chain of indirect blocks; 0 for a hole.
    int64_t address(const std::vector<uint8_t>& di, int64_t lbn) const
    {
        const uint8_t* direct =
            di.data() + (fs.lfs_is64 ? offsetof(lfs64_dinode, di_db) : offsetof(lfs32_dinode, di_db));
        const uint8_t* indirect =
            di.data() + (fs.lfs_is64 ? offsetof(lfs64_dinode, di_ib) : offsetof(lfs32_dinode, di_ib));
        if (lbn < int64_t(LFS_NDADDR))
            return pointer(direct, lbn);
        // One entry for the slot in the inode and one for each level of indirect blocks below it,
        // which is the longest chain ulfs_getlbns() gives.
        ulfs_indir chain[LFS_NIADDR + 1];
        int count;
        EXPECT_EQ(ulfs_getlbns(&fs, lbn, chain, &count), 0);
        // The first offset picks a slot in the inode's di_ib, and each later one a slot in the
        // indirect block just reached. With 256 pointers to a block, data block 779 has the
        // offsets 1, 1, 255. A zero on the way means that the whole range below is a hole, so the
        // walk stops there and returns 0.
        int64_t at = pointer(indirect, chain[0].in_off);
        for (int i = 1; i < count && at != 0; i++)
            at = pointer(fragment(at), chain[i].in_off);
        return at;
    }

    std::string contents(ino_t ino) const
    {
        const std::vector<uint8_t> di = inode(ino);
        uint64_t size;
        memcpy(&size,
               di.data() + (fs.lfs_is64 ? offsetof(lfs64_dinode, di_size) : offsetof(lfs32_dinode, di_size)),
               sizeof size);
        // Starting from zeros makes holes come out right with no read. The last block is cut to
        // the file size: of the one block of /small, 700 bytes are copied and not 1024.
        std::string result(size, '\0');
        for (uint64_t offset = 0; offset < size; offset += fs.bsize())
            if (int64_t at = address(di, offset / fs.bsize()))
                memcpy(result.data() + offset, fragment(at), std::min<uint64_t>(fs.bsize(), size - offset));
        return result;
    }

    fsys::path folder, image;
    std::map<std::string, std::string> files;
    std::map<std::string, ino_t> inodes;
    std::vector<uint8_t> bytes;
    // The in-memory superblock that the functions under test work on. Value initialization leaves
    // zero in the fields that load() does not set.
    lfs fs{};
};

// The parameter is the option text added to the mkimage command, so each TEST_P below runs once
// for each on-disk form.
class forms : public testing::TestWithParam<const char*> {};

TEST_P(forms, files_read_through_the_kernel_block_map_as_they_went_in)
{
    volume v(GetParam());
    ASSERT_EQ(lfs_check_superblock(&v.fs, v.sectors()), 0);
    // This runs after load() has filled in the version 1 fields, so the sum must match the stored
    // one with those fields set as well.
    EXPECT_EQ(v.fs.cksum(), lfs_sb_cksum(&v.fs));
    for (auto& [path, bytes] : v.files) {
        // The lookup has to be asserted first, because operator[] would quietly add inode 0 for a
        // path that checkimage did not list. The contents are then judged twice against the
        // original bytes, through the kernel's block map and through checkimage's own reading.
        ASSERT_TRUE(v.inodes.count(path)) << path;
        EXPECT_EQ(v.contents(v.inodes[path]), bytes) << path;
        EXPECT_EQ(run(std::string(CHECKIMAGE) + " --cat " + path + " " + v.image.string()), bytes) << path;
    }
}

// Each change makes the superblock one that mount must refuse.
TEST_P(forms, damaged_superblocks_are_refused)
{
    volume v(GetParam());
    const lfs sound = v.fs;
    // Each entry breaks one relation and starts from a fresh copy of the sound superblock, so one
    // refusal cannot hide that another is missing. The idaddr entry is the first address past the
    // last segment. The lambdas capture nothing, which lets them convert to plain function
    // pointers.
    const std::pair<const char*, void (*)(lfs&)> damage[] = {
        {"sepb", [](lfs& fs) { fs.set_sepb(0); }},
        {"ifpb", [](lfs& fs) { fs.set_ifpb(0); }},
        {"inopb", [](lfs& fs) { fs.set_inopb(0); }},
        {"nseg", [](lfs& fs) { fs.set_nseg(0); }},
        {"huge nseg", [](lfs& fs) { fs.set_nseg(1u << 30); }},
        {"fsbpseg", [](lfs& fs) { fs.set_fsbpseg(0); }},
        {"bshift", [](lfs& fs) { fs.set_bshift(fs.bshift() + 1); }},
        {"bmask", [](lfs& fs) { fs.set_bmask(fs.bmask() >> 1); }},
        {"ffmask", [](lfs& fs) { fs.set_ffmask(0); }},
        {"fbshift", [](lfs& fs) { fs.set_fbshift(fs.fbshift() + 1); }},
        {"nindir", [](lfs& fs) { fs.set_nindir(fs.nindir() * 2); }},
        {"segtabsz", [](lfs& fs) { fs.set_segtabsz(fs.segtabsz() + 1); }},
        {"cleansz", [](lfs& fs) { fs.set_cleansz(0); }},
        {"sumsize", [](lfs& fs) { fs.set_sumsize(4); }},
        {"ibsize", [](lfs& fs) { fs.set_ibsize(fs.ibsize() + 1); }},
        {"maxsymlinklen", [](lfs& fs) { fs.set_maxsymlinklen(fs.lfs_is64 ? 121 : 61); }},
        {"idaddr", [](lfs& fs) { fs.set_idaddr(fs.s0addr() + int64_t(fs.nseg()) * fs.fsbpseg()); }},
        {"version", [](lfs& fs) { fs.set_version(3); }},
        {"inodefmt", [](lfs& fs) { fs.set_inodefmt(1); }},
        {"bsize", [](lfs& fs) { fs.set_bsize(1 << 17); }},
    };
    for (auto& [what, change] : damage) {
        lfs copy = sound;
        change(copy);
        EXPECT_EQ(lfs_check_superblock(&copy, v.sectors()), EINVAL) << what;
    }
    // The end of the last segment, turned from fragments into device sectors. With 1024-byte
    // fragments and 512-byte sectors the shift is 1, so fragment 8000 becomes sector 16000. A
    // device of exactly this size must pass, and one sector less must not.
    const uint64_t end = uint64_t(sound.s0addr() + int64_t(sound.nseg()) * sound.fsbpseg())
                         << (sound.ffshift() - DEV_BSHIFT);
    EXPECT_EQ(lfs_check_superblock(&sound, end), 0);
    EXPECT_EQ(lfs_check_superblock(&sound, end - 1), EINVAL) << "a device one sector short of the segments";
}

// The fields that the three summary header layouts are reduced to, in types wide enough for the
// 64-bit one, so that the tests need not tell the forms apart.
struct header_fields {
    int64_t next;
    uint64_t serial, create, reclaimino;
    uint16_t nfilerecs, ninodes, flags;
};

header_fields read_header(const lfs& fs, const uint8_t* sum)
{
    // Serial and reclaimino come in as arguments because the version 1 branch passes 0 for both.
    // The other fields are read by the same names from whichever header type is given.
    auto fields = [](const auto& h, uint64_t serial, uint64_t reclaimino) {
        return header_fields{h.ps_next,      serial,       h.ps_create, reclaimino,
                             h.ps_nfilerecs, h.ps_ninodes, h.ps_flags};
    };
    if (fs.lfs_is64) {
        auto& h = *reinterpret_cast<const psum64*>(sum);
        return fields(h, h.ps_serial, h.ps_reclaimino);
    }
    if (fs.v1())
        return fields(*reinterpret_cast<const psum_v1*>(sum), 0, 0);
    auto& h = *reinterpret_cast<const psum32*>(sum);
    return fields(h, h.ps_serial, h.ps_reclaimino);
}

// The kernel's summary code, fed the records of the partial segment mkimage wrote, gives back the same
// bytes, checksums included; the first partial segment lies where mkimage put it.
void rebuild(const volume& v, int64_t start);

TEST_P(forms, the_maker_summary_is_rebuilt_byte_for_byte)
{
    volume v(GetParam());
    const lfs& fs = v.fs;
    const int64_t first = lfs_first_pseg(&fs, 0, SEG_SUPERBLOCK);
    EXPECT_EQ(lfs_segment_of(&fs, first), 0u);
    // The second superblock copy lies at the very start of its segment, so going from its address
    // to the segment number and back must return the same address. Without SEG_SUPERBLOCK the
    // first partial segment is placed at that start too, with no room left for the copy.
    EXPECT_EQ(lfs_segment_start(&fs, lfs_segment_of(&fs, fs.sboffs(1))), fs.sboffs(1));
    EXPECT_EQ(lfs_first_pseg(&fs, lfs_segment_of(&fs, fs.sboffs(1)), 0), fs.sboffs(1));
    for (const int64_t start : {first, int64_t(fs.lastpseg())}) {
        SCOPED_TRACE(start);
        rebuild(v, start);
    }
}

// Works as a decoder for the maker's summary and feeds what it reads to the lfs_summary calls. An
// ASSERT here leaves only this function, so the caller still goes on to its next start, and the
// trace there tells which one failed.
void rebuild(const volume& v, int64_t start)
{
    const lfs& fs = v.fs;
    const uint8_t* theirs = v.fragment(start);
    const header_fields h = read_header(fs, theirs);
    ASSERT_EQ(*reinterpret_cast<const uint32_t*>(theirs + offsetof(psum32, ps_magic)), PSUM_MAGIC);
    ASSERT_GT(h.nfilerecs, 0);
    const unsigned width = fs.lfs_is64 ? 8 : 4, record = fs.lfs_is64 ? sizeof(filerec64) : sizeof(filerec32);
    const unsigned header = fs.lfs_is64 ? sizeof(psum64) : fs.v1() ? sizeof(psum_v1) : sizeof(psum32);
    // Rounds up to whole inode blocks: if a block held 8 inodes, 9 inodes would take (9 + 7) / 8 =
    // 2 blocks.
    const unsigned ninoblocks = (h.ninodes + fs.inopb() - 1) / fs.inopb();
    // Reads an address or a block number of the volume's width. The 32-bit form is signed here,
    // since indirect blocks have negative numbers, such as -12, that must survive the widening.
    auto entry = [&](size_t at) -> int64_t {
        if (fs.lfs_is64)
            return *reinterpret_cast<const int64_t*>(theirs + at);
        return *reinterpret_cast<const int32_t*>(theirs + at);
    };

    // The fill makes a byte that the summary code leaves unwritten show up in the comparison at
    // the end.
    std::vector<uint8_t> ours(fs.sumsize(), 0xa5);
    lfs_summary s;
    lfs_summary_begin(&s, &fs, ours.data(), h.next);
    lfs_summary_set_flags(&s, h.flags, 0);
    std::vector<int64_t> inode_blocks;
    // Inode-block addresses are stored backwards from the end of the summary. In a 512-byte
    // summary with 4-byte addresses the first is at 508 and the second at 504. They are added in
    // that same order, so each lands in the slot it was read from.
    for (unsigned j = 0; j < ninoblocks; j++) {
        inode_blocks.push_back(entry(fs.sumsize() - width * (j + 1)));
        ASSERT_TRUE(lfs_summary_add_inode_block(&s, inode_blocks.back()));
    }
    for (unsigned k = 0; k < h.ninodes; k++)
        lfs_summary_count_inode(&s);

    // The blocks in disk order, each inode block where the running address meets it.
    int64_t address = start + fs.bytes_to_frags(fs.sumsize());
    uint32_t data = 0;
    size_t next_inode_block = 0;
    // Inode blocks lie among the file blocks on disk, and only their recorded addresses tell
    // where. This is therefore called before each file block and once after the last. It loops
    // because several may lie in a row. The running address must step over each of them, or every
    // later block would be read from the wrong place.
    auto place_inode_blocks = [&] {
        for (; next_inode_block < inode_blocks.size() && inode_blocks[next_inode_block] == address;
             next_inode_block++) {
            data = lfs_data_cksum_part(&fs, v.fragment(address), fs.ibsize(), data);
            address += fs.bytes_to_frags(fs.ibsize());
        }
    };
    size_t at = header;
    for (unsigned r = 0; r < h.nfilerecs; r++) {
        const uint32_t count = *reinterpret_cast<const uint32_t*>(theirs + at);
        const uint32_t version = *reinterpret_cast<const uint32_t*>(theirs + at + 4);
        const uint64_t ino = fs.lfs_is64 ? *reinterpret_cast<const uint64_t*>(theirs + at + 8)
                                         : *reinterpret_cast<const uint32_t*>(theirs + at + 8);
        const uint32_t lastlen = *reinterpret_cast<const uint32_t*>(theirs + at + (fs.lfs_is64 ? 16 : 12));
        // Steps over the fixed part of the record to its list of block numbers. The inner loop
        // then moves the offset by one entry a block, which leaves it at the next record.
        at += record;
        ASSERT_TRUE(lfs_summary_open_file(&s, ino, version));
        for (uint32_t i = 0; i < count; i++, at += width) {
            place_inode_blocks();
            // A record stores one length, that of its last block. The blocks before it are taken
            // as full ones.
            const uint32_t length = i + 1 == count ? lastlen : fs.bsize();
            ASSERT_TRUE(lfs_summary_add_block(&s, entry(at), length));
            data = lfs_data_cksum_part(&fs, v.fragment(address), length, data);
            address += fs.bytes_to_frags(length);
        }
        EXPECT_TRUE(lfs_summary_close_file(&s));
    }
    place_inode_blocks();
    // An address that was never met would mean that the walk and the maker disagree about where
    // the blocks lie.
    EXPECT_EQ(next_inode_block, inode_blocks.size());
    // Sealing comes last because the summary's checksum covers everything after its first four
    // bytes, including the fields that are passed in here.
    lfs_summary_seal(&fs, ours.data(), h.serial, h.create, data, h.reclaimino);
    EXPECT_EQ(ours, std::vector<uint8_t>(theirs, theirs + fs.sumsize()));
    if (!fs.v1() && start == fs.lastpseg()) {
        EXPECT_EQ(h.serial, fs.serial()) << "the last partial segment carries the superblock's serial";
    }
}

// Records and inode-block addresses share the room between the header and the end of the summary: the
// call that would overlap them is refused and changes nothing; an empty record is withdrawn.
TEST_P(forms, summary_room_is_shared_and_never_overrun)
{
    volume v(GetParam());
    const lfs& fs = v.fs;
    const unsigned width = fs.lfs_is64 ? 8 : 4, record = fs.lfs_is64 ? sizeof(filerec64) : sizeof(filerec32);
    const unsigned header = fs.lfs_is64 ? sizeof(psum64) : fs.v1() ? sizeof(psum_v1) : sizeof(psum32);
    std::vector<uint8_t> sum(fs.sumsize());
    lfs_summary s;

    lfs_summary_begin(&s, &fs, sum.data(), 1234);
    const std::vector<uint8_t> fresh = sum;
    ASSERT_TRUE(lfs_summary_open_file(&s, 7, 3));
    EXPECT_FALSE(lfs_summary_close_file(&s));
    EXPECT_EQ(sum, fresh) << "a record that listed nothing is withdrawn";
    EXPECT_EQ(read_header(fs, sum.data()).next, 1234);

    // One address is put at the far end first, so the records have one entry less to grow into.
    // The lengths below alternate so that the last one accepted can be recognized in the record.
    ASSERT_TRUE(lfs_summary_add_inode_block(&s, 99));
    ASSERT_TRUE(lfs_summary_open_file(&s, 7, 3));
    unsigned blocks = 0;
    while (lfs_summary_add_block(&s, blocks, blocks % 2 ? fs.bsize() : fs.fsize()))
        blocks++;
    // If the summary had 512 bytes, the header 48 and the record 16, then 4-byte entries would
    // leave (512 - 48 - 16 - 4) / 4 = 111 blocks.
    EXPECT_EQ(blocks, (fs.sumsize() - header - record - width) / width);
    // Taken before the record is closed. The later comparison thus shows that the refused calls
    // wrote nothing, and also that closing a record with blocks leaves the bytes as they were.
    const std::vector<uint8_t> full = sum;
    EXPECT_FALSE(lfs_summary_add_inode_block(&s, 100));
    EXPECT_TRUE(lfs_summary_close_file(&s));
    EXPECT_FALSE(lfs_summary_open_file(&s, 8, 1));
    EXPECT_EQ(sum, full);
    const uint32_t lastlen = *reinterpret_cast<const uint32_t*>(&sum[header + (fs.lfs_is64 ? 16 : 12)]);
    // Blocks are numbered from 0, so the last accepted is blocks - 1. After 111 blocks that is
    // 110, an even number, and the length must be fsize.
    EXPECT_EQ(lastlen, (blocks - 1) % 2 ? fs.bsize() : fs.fsize());
    const size_t address_at = fs.sumsize() - width;
    EXPECT_EQ(fs.lfs_is64 ? *reinterpret_cast<const int64_t*>(&sum[address_at])
                          : *reinterpret_cast<const int32_t*>(&sum[address_at]),
              99);

    // Only the first four bytes of each block enter the data checksum.
    std::vector<uint8_t> blocks_data(3 * fs.bsize(), 0x11);
    const uint32_t data = lfs_data_cksum_part(&fs, blocks_data.data(), blocks_data.size(), 0);
    // Byte 4 of the second block is the first one past the part that counts, and byte 3 below is
    // the last one inside it. Using the second block shows that the rule starts afresh at each
    // block.
    blocks_data[fs.bsize() + 4] ^= 0xff;
    EXPECT_EQ(lfs_data_cksum_part(&fs, blocks_data.data(), blocks_data.size(), 0), data);
    blocks_data[fs.bsize() + 3] ^= 0xff;
    EXPECT_NE(lfs_data_cksum_part(&fs, blocks_data.data(), blocks_data.size(), 0), data);

    lfs_summary_seal(&fs, sum.data(), 5, 6, data, 0);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(&sum[0]), lfs_cksum(&sum[4], sum.size() - 4));
}

// A copy written from the superblock in memory, stamped with the time the maker gave it, is the maker's.
TEST_P(forms, the_superblock_copy_is_the_maker_copy)
{
    volume v(GetParam());
    for (unsigned i = 0; i < 2; i++) {
        const uint8_t* theirs = v.fragment(v.fs.sboffs(i));
        // Read from the copy on disk and not taken from v.fs, where load() has changed fields for
        // version 1. The stamp has to be saved before it is cleared. The cleared fields then match
        // only if lfs_super_image() fills them in.
        lfs fs{};
        memcpy(&fs.lfs_dlfs_u.u_32, theirs, LFS_SBSIZE);
        fs.lfs_is64 = fs.lfs_dlfs_u.u_32.dlfs_magic == LFS64_MAGIC;
        const uint64_t stamp = fs.tstamp();
        fs.set_cksum(0);
        if (fs.v1())
            fs.lfs_dlfs_u.u_32.dlfs_inopf = 0;
        fs.set_tstamp(0);
        // The comparison covers all LFS_LABELPAD bytes, not just the LFS_SBSIZE copied in, so any
        // fill byte left behind makes it fail.
        std::vector<uint8_t> ours(LFS_LABELPAD, 0xa5);
        lfs_super_image(&fs, stamp, fs.bfree(), ours.data());
        EXPECT_EQ(ours, std::vector<uint8_t>(theirs, theirs + LFS_LABELPAD)) << "copy " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(lfs, forms, testing::Values("", "--lfs64", "--lfs-version 1"));

TEST(lfs_checksum, covers_whole_words_only)
{
    // The sum is the exclusive or of 16-bit little-endian words, and an odd last byte is dropped.
    // One byte gives 0, three give 0x3412, and five give 0x3412 ^ 0x7856 = 0x4c44. A sum can be
    // carried on from an earlier part, as the last check shows.
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9a};
    EXPECT_EQ(lfs_cksum(bytes, 1), 0u);
    EXPECT_EQ(lfs_cksum(bytes, 3), 0x3412u);
    EXPECT_EQ(lfs_cksum(bytes, 5), 0x3412u ^ 0x7856u);
    EXPECT_EQ(lfs_cksum_part(bytes + 2, 2, lfs_cksum(bytes, 2)), lfs_cksum(bytes, 4));
}

TEST(lfs_checksum, of_a_superblock_leaves_out_its_own_field)
{
    lfs fs{};
    fs.lfs_dlfs_u.u_32.dlfs_magic = LFS_MAGIC;
    fs.lfs_dlfs_u.u_32.dlfs_bsize = 4096;
    const uint32_t sum = lfs_sb_cksum(&fs);
    fs.lfs_dlfs_u.u_32.dlfs_cksum = 0xdeadbeef;
    EXPECT_EQ(lfs_sb_cksum(&fs), sum);
}

TEST(lfs_indirect_numbering, follows_the_levels)
{
    lfs fs{};
    // Set by hand, since no superblock is loaded. The two fields must agree: 1 << 8 is 256.
    fs.lfs_ulfs_nindir = 256;
    fs.lfs_ulfs_lognindir = 8;
    const int64_t n = 256;
    ulfs_indir chain[LFS_NIADDR + 1];
    int count;
    // Block 11 is the last one that the inode points to directly. The count of 0 means that there
    // is no chain to follow.
    ASSERT_EQ(ulfs_getlbns(&fs, 11, chain, &count), 0);
    EXPECT_EQ(count, 0);

    ASSERT_EQ(ulfs_getlbns(&fs, 12, chain, &count), 0);
    ASSERT_EQ(count, 2);
    // An indirect block's number is the negative of the first data block it maps, here 12. The
    // first chain entry is the slot in the inode and the second the slot in the indirect block,
    // and both carry that number.
    EXPECT_EQ(chain[0].in_lbn, -12);
    EXPECT_EQ(chain[0].in_off, 0);
    EXPECT_EQ(chain[1].in_lbn, -12);
    EXPECT_EQ(chain[1].in_off, 0);

    // The last block of the second single-indirect block below the double-indirect one.
    ASSERT_EQ(ulfs_getlbns(&fs, 12 + n + n + n - 1, chain, &count), 0);
    ASSERT_EQ(count, 3);
    // With n = 256 the double-indirect block is -269: its first data block is 268, and the level
    // above subtracts one more. The single-indirect block asked for starts at data block 524 and
    // is therefore -524, which is what -(13 + n) + 1 - n comes to.
    EXPECT_EQ(chain[0].in_lbn, -(13 + n));
    EXPECT_EQ(chain[0].in_off, 1);
    EXPECT_EQ(chain[1].in_lbn, -(13 + n));
    EXPECT_EQ(chain[1].in_off, 1);
    EXPECT_EQ(chain[2].in_lbn, -(13 + n) + 1 - n);
    EXPECT_EQ(chain[2].in_off, int(n - 1));

    // An indirect block's own number ends the chain at the entry that names it.
    ASSERT_EQ(ulfs_getlbns(&fs, -(13 + n) + 1 - n, chain, &count), 0);
    EXPECT_EQ(chain[count - 1].in_lbn, -(13 + n));

    // The first block past the triple-indirect range: 12 + 256 + 65536 + 16777216 = 16843020. The
    // block before it needs the longest chain, four entries.
    const int64_t past = 12 + n + n * n + n * n * n;
    EXPECT_EQ(ulfs_getlbns(&fs, past - 1, chain, &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(ulfs_getlbns(&fs, past, chain, &count), EFBIG);
}

} // namespace

namespace {

// Callback that returns a segment's flags and notes the number in the context's string, so the
// test can check the order of reads as well as the result. at() throws if the search asks for a
// segment past the table.
uint32_t table_flags(void* context, uint32_t segment)
{
    auto* table = static_cast<std::pair<std::string, std::vector<uint32_t>>*>(context);
    table->first += std::to_string(segment) + " ";
    return table->second.at(segment);
}

// The search for a clean segment: which it takes, whether it had to accept an invalid one, and the order in
// which it read the usage entries.
TEST(lfs_segment_search, takes_the_next_clean_and_valid_segment)
{
    const uint32_t D = SEG_DIRTY, I = SEG_INVAL, C = 0;
    struct {
        std::vector<uint32_t> flags;
        uint32_t start;
        int64_t segment;
        bool took_invalid;
        const char* read;
    } cases[] = {
        {{D, D, C, C}, 0, 2, false, "1 2 "},
        {{C, D, D, D}, 2, 0, false, "3 0 "},
        {{D, I, D, I | D, C}, 4, 4, true, "0 1 2 3 4 "}, // only the start is clean: second turn
        {{D, I, D, I}, 2, 3, true, "3 0 1 2 3 "},
        {{D, D, D}, 1, -1, false, "2 0 1 2 0 "},
        {{C}, 0, 0, true, "0 "},
        {{D, C, D}, 6, 1, false, "1 "}, // a start past the end counts round the disk
    };
    for (auto& c : cases) {
        std::pair<std::string, std::vector<uint32_t>> table{"", c.flags};
        const lfs_segment_choice got = lfs_choose_segment(c.flags.size(), c.start, table_flags, &table);
        EXPECT_EQ(got.segment, c.segment) << c.read;
        EXPECT_EQ(got.took_invalid, c.took_invalid) << c.read;
        EXPECT_EQ(table.first, c.read);
    }
}

// Device writes of a partial segment: the buffers each takes, from lengths in disk order.
TEST(lfs_clusters, copy_small_buffers_together_and_send_long_ones_alone)
{
    lfs fs{};
    fs.lfs_dlfs_u.u_32.dlfs_magic = LFS_MAGIC;
    fs.lfs_dlfs_u.u_32.dlfs_version = 2;
    fs.lfs_dlfs_u.u_32.dlfs_bsize = 4096;
    // Calls lfs_cluster_take() on what is left until all lengths are used, and writes each count
    // with c if owndata was set and d if not. A count of 0 would keep the loop from ending.
    auto split = [&](std::vector<uint32_t> lengths) {
        std::string writes;
        for (size_t at = 0; at < lengths.size();) {
            bool owndata;
            const unsigned n = lfs_cluster_take(&fs, lengths.data() + at, lengths.size() - at, &owndata);
            writes += std::to_string(n) + (owndata ? "c " : "d ");
            at += n;
        }
        return writes;
    };
    EXPECT_EQ(split(std::vector<uint32_t>(17, 4096)), "16c 1c ") << "a summary and fifteen blocks fill one";
    EXPECT_EQ(split({4096, 4096, 32768, 1024, 4096}), "2c 1d 2c ") << "a page cluster goes alone";
    EXPECT_EQ(split({32768, 32768, 2048}), "1d 1d 1c ");
    EXPECT_EQ(split({1024, 4096, 2048}), "3c ");
    // Fifteen blocks and a 1024-byte fragment make 62464 bytes. One more block would make 66560,
    // beyond the 65536 that sixteen whole blocks fill, so it goes into the next write. Below, the
    // fragment comes first instead, and two blocks are left over.
    std::vector<uint32_t> tail(16, 4096);
    tail[15] = 1024;
    tail.push_back(4096);
    EXPECT_EQ(split(tail), "16c 1c ") << "room for the fragment, not for the block after it";
    tail[15] = 4096;
    tail.insert(tail.begin(), 1024);
    EXPECT_EQ(split(tail), "16c 2c ") << "a block that would overflow the cluster starts the next";
}

} // namespace

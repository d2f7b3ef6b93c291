// The kernel's superblock checks, checksums, indirect-block numbering and inode search, on volumes that
// mkimage made, judged by the bytes that went in and by what checkimage reads back.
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
        static int made;
        folder = fsys::path(testing::TempDir()) /
                 ("lfs-" + std::to_string(getpid()) + "-" + std::to_string(made++));
        fsys::remove_all(folder);
        fsys::create_directories(folder / "tree/sub");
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
        if (bytes.size() < LFS_LABELPAD + LFS_SBSIZE)
            throw std::runtime_error("mkimage made no volume");
        load();
        std::istringstream listing(run(std::string(CHECKIMAGE) + " --list " + image.string()));
        for (std::string number, path; listing >> number >> path;)
            inodes[path] = std::stoull(number);
    }
    ~volume() { fsys::remove_all(folder); }

    void load()
    {
        memcpy(&fs.u32, &bytes[LFS_LABELPAD], sizeof fs.u32);
        fs.is64 = fs.u32.dlfs_magic == LFS64_MAGIC;
        if (fs.v1()) { // as mount reads version 1
            fs.u32.dlfs_sumsize = LFS_V1_SUMMARY_SIZE;
            fs.u32.dlfs_ibsize = fs.u32.dlfs_bsize;
            fs.u32.dlfs_s0addr = fs.u32.dlfs_sboffs[0];
        }
        fs.ulfs_nindir = fs.nindir();
        fs.ulfs_lognindir = __builtin_ctz(fs.nindir());
    }

    uint64_t sectors() const { return bytes.size() / DEV_BSIZE; }
    const uint8_t* fragment(int64_t address) const { return &bytes.at(uint64_t(address) << fs.ffshift()); }

    // The inode from its map entry, through the index file read with the same walk.
    std::vector<uint8_t> inode(ino_t ino) const
    {
        const uint32_t ibsize = fs.ibsize();
        if (ino == LFS_IFILE_INUM)
            return copy(lfs_ifind(&fs, ino, fragment(fs.idaddr()), ibsize));
        const std::string ifile = contents(LFS_IFILE_INUM);
        const size_t entry = (fs.cleansz() + fs.segtabsz()) * fs.bsize() + ino * fs.ifile_entry_size();
        int64_t daddr;
        if (fs.is64)
            daddr = *reinterpret_cast<const int64_t*>(&ifile.at(entry + offsetof(ifile64, if_daddr)));
        else
            daddr = *reinterpret_cast<const int32_t*>(&ifile.at(entry + offsetof(ifile32, if_daddr)));
        return copy(lfs_ifind(&fs, ino, fragment(daddr), ibsize));
    }

    std::vector<uint8_t> copy(const void* found) const
    {
        EXPECT_NE(found, nullptr);
        auto* at = static_cast<const uint8_t*>(found);
        return found ? std::vector<uint8_t>(at, at + fs.dinode_size()) : std::vector<uint8_t>();
    }

    int64_t pointer(const uint8_t* table, unsigned index) const
    {
        if (fs.is64)
            return reinterpret_cast<const int64_t*>(table)[index];
        return reinterpret_cast<const uint32_t*>(table)[index];
    }

    // Where a data block lies, by the kernel's chain of indirect blocks; 0 for a hole.
    int64_t address(const std::vector<uint8_t>& di, int64_t lbn) const
    {
        const uint8_t* direct =
            di.data() + (fs.is64 ? offsetof(lfs64_dinode, di_db) : offsetof(lfs32_dinode, di_db));
        const uint8_t* indirect =
            di.data() + (fs.is64 ? offsetof(lfs64_dinode, di_ib) : offsetof(lfs32_dinode, di_ib));
        if (lbn < int64_t(LFS_NDADDR))
            return pointer(direct, lbn);
        ulfs_indir chain[LFS_NIADDR + 1];
        int count;
        EXPECT_EQ(ulfs_getlbns(&fs, lbn, chain, &count), 0);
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
               di.data() + (fs.is64 ? offsetof(lfs64_dinode, di_size) : offsetof(lfs32_dinode, di_size)),
               sizeof size);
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
    lfs fs{};
};

class forms : public testing::TestWithParam<const char*> {};

TEST_P(forms, files_read_through_the_kernel_block_map_as_they_went_in)
{
    volume v(GetParam());
    ASSERT_EQ(lfs_check_superblock(&v.fs, v.sectors()), 0);
    EXPECT_EQ(v.fs.cksum(), lfs_sb_cksum(&v.fs));
    for (auto& [path, bytes] : v.files) {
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
        {"maxsymlinklen", [](lfs& fs) { fs.set_maxsymlinklen(fs.is64 ? 121 : 61); }},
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
    const uint64_t end = uint64_t(sound.s0addr() + int64_t(sound.nseg()) * sound.fsbpseg())
                         << (sound.ffshift() - DEV_BSHIFT);
    EXPECT_EQ(lfs_check_superblock(&sound, end), 0);
    EXPECT_EQ(lfs_check_superblock(&sound, end - 1), EINVAL) << "a device one sector short of the segments";
}

INSTANTIATE_TEST_SUITE_P(lfs, forms, testing::Values("", "--lfs64", "--lfs-version 1"));

TEST(lfs_checksum, covers_whole_words_only)
{
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9a};
    EXPECT_EQ(lfs_cksum(bytes, 1), 0u);
    EXPECT_EQ(lfs_cksum(bytes, 3), 0x3412u);
    EXPECT_EQ(lfs_cksum(bytes, 5), 0x3412u ^ 0x7856u);
    EXPECT_EQ(lfs_cksum_part(bytes + 2, 2, lfs_cksum(bytes, 2)), lfs_cksum(bytes, 4));
}

TEST(lfs_checksum, of_a_superblock_leaves_out_its_own_field)
{
    lfs fs{};
    fs.u32.dlfs_magic = LFS_MAGIC;
    fs.u32.dlfs_bsize = 4096;
    const uint32_t sum = lfs_sb_cksum(&fs);
    fs.u32.dlfs_cksum = 0xdeadbeef;
    EXPECT_EQ(lfs_sb_cksum(&fs), sum);
}

TEST(lfs_indirect_numbering, follows_the_levels)
{
    lfs fs{};
    fs.ulfs_nindir = 256;
    fs.ulfs_lognindir = 8;
    const int64_t n = 256;
    ulfs_indir chain[LFS_NIADDR + 1];
    int count;
    ASSERT_EQ(ulfs_getlbns(&fs, 11, chain, &count), 0);
    EXPECT_EQ(count, 0);

    ASSERT_EQ(ulfs_getlbns(&fs, 12, chain, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(chain[0].in_lbn, -12);
    EXPECT_EQ(chain[0].in_off, 0);
    EXPECT_EQ(chain[1].in_lbn, -12);
    EXPECT_EQ(chain[1].in_off, 0);

    // The last block of the second single-indirect block below the double-indirect one.
    ASSERT_EQ(ulfs_getlbns(&fs, 12 + n + n + n - 1, chain, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(chain[0].in_lbn, -(13 + n));
    EXPECT_EQ(chain[0].in_off, 1);
    EXPECT_EQ(chain[1].in_lbn, -(13 + n));
    EXPECT_EQ(chain[1].in_off, 1);
    EXPECT_EQ(chain[2].in_lbn, -(13 + n) + 1 - n);
    EXPECT_EQ(chain[2].in_off, int(n - 1));

    // An indirect block's own number ends the chain at the entry that names it.
    ASSERT_EQ(ulfs_getlbns(&fs, -(13 + n) + 1 - n, chain, &count), 0);
    EXPECT_EQ(chain[count - 1].in_lbn, -(13 + n));

    const int64_t past = 12 + n + n * n + n * n * n;
    EXPECT_EQ(ulfs_getlbns(&fs, past - 1, chain, &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(ulfs_getlbns(&fs, past, chain, &count), EFBIG);
}

} // namespace

// The guest's half of tests/system/pseudodisk/test_pseudo_disks.py.
#include "../vfs/files.h"
#include "abi/ccd.h"
#include "abi/disk.h"
#include "abi/fss.h"
#include "abi/lfs.h"
#include "abi/mount.h"
#include "abi/swap.h"
#include "abi/vnd.h"
#include "device/label.h"

// Builds disks out of other disks and files (ccd, vnd, wedges, snapshots), moves patterned data
// through them and checks sizes, refusals and contents. Most tests configure a unit, use it and
// unconfigure it, in that order, because several share /dev/rvnd1c or /dev/rvnd3c and some expect
// to find it unconfigured. Where units are stacked, the upper one must go first, since it holds
// the one below. The helpers share one 64 KiB `buffer`, so calling copy_image, use_image or
// hash_of overwrites what a test had put there.
constexpr size_t sector = 512;
alignas(4096) static char buffer[1 << 16];

static int open_unit(const char* path) { return CHECK_OK(open(path, O_RDWR)); }

// sd1 has 64 sectors, sd2 has 32.
static int configure_ccd(int fd, int interleave, unsigned components = 2)
{
    static const char* const paths[] = {"/dev/sd1c", "/dev/sd2c"};
    ccd_config config = {paths, components, interleave, CCD_F_NOLABEL, 0, 0, 0};
    // Returns the size in sectors that the driver filled in, or -1 with errno from the ioctl, so
    // callers can use it with both CHECK_EQ and CHECK_ERROR.
    return ioctl(fd, CCDIOCCONFIG, &config) == -1 ? -1 : config.size;
}

static void fill_ccd(int interleave)
{
    // All 64 + 32 sectors are expected in either layout: striping must also use the 32 sectors
    // that sd1 has beyond the end of sd2.
    constexpr size_t size = 96 * sector;
    const int fd = open_unit("/dev/rccd0c");
    // The raw device can be opened before it is configured, but not read.
    CHECK_ERROR(read(fd, buffer, sector), ENXIO);
    CHECK_ERROR(configure_ccd(fd, -1), EINVAL);
    CHECK_ERROR(configure_ccd(fd, interleave, 0), EINVAL);
    CHECK_EQ(configure_ccd(fd, interleave), size / sector);
    CHECK_ERROR(configure_ccd(fd, interleave), EBUSY);
    // A configured unit holds its components, so nobody else can open them until CCDIOCUNCONFIG,
    // as the last check confirms.
    CHECK_EQ(try_open("/dev/sd1c", O_RDONLY), EBUSY);

    fill_pattern(buffer, size, 1);
    // Asks for 65536 bytes of a 49152-byte unit: the transfer is cut at the end instead of
    // refused.
    CHECK_EQ(pwrite(fd, buffer, sizeof(buffer), 0), size);
    // Starting at sector 15, one short of the 16-sector stripe, makes the read cross from one
    // component to the other out of step. 96 - 15 = 81 sectors remain.
    CHECK_EQ(pread(fd, buffer, sizeof(buffer), 15 * sector), size - 15 * sector);
    CHECK(has_pattern(buffer, size - 15 * sector, 1, 15 * sector));
    // Exactly at the end a read gives 0 bytes, as at the end of a file; one sector further is an
    // error.
    CHECK_EQ(pread(fd, buffer, sector, size), 0);
    CHECK_ERROR(pread(fd, buffer, sector, size + sector), EINVAL);

    ccd_config config = {};
    const int partition = open_unit("/dev/ccd0c");
    // The open block partition keeps the unit busy; the descriptor that makes the request does
    // not.
    CHECK_ERROR(ioctl(fd, CCDIOCUNCONFIG, &config), EBUSY);
    CHECK_OK(close(partition));
    CHECK_OK(ioctl(fd, CCDIOCUNCONFIG, &config));
    CHECK_EQ(try_open("/dev/sd1c", O_RDONLY), 0);
}

TEST(striped) { fill_ccd(16); }
TEST(concatenated) { fill_ccd(0); }

static int configure_vnd(int fd, const char* path, uint32_t flags = 0, vnd_geometry geometry = {})
{
    vnd_config config = {path, flags, geometry, 0, 0, 0};
    return ioctl(fd, VNDIOCCONFIG, &config);
}

static int unconfigure_vnd(int fd)
{
    vnd_config config = {};
    return ioctl(fd, VNDIOCUNCONFIG, &config);
}

static void use_image(const char* path)
{
    const int fd = open_unit("/dev/rvnd0c");
    CHECK_OK(configure_vnd(fd, path));
    vnd_unit_status status = {VND_OWN_UNIT, 0, 0, 0};
    // The unit must report the inode number of its backing file.
    CHECK_OK(ioctl(fd, VNDIOCSTATUS, &status));
    CHECK_EQ(status.file_number, status_of(path).st_ino);

    make_tree({"mnt/"});
    CHECK_OK(mount_ffs("/dev/vnd0a", "mnt", 0));
    CHECK_TEXT(read_file("mnt/greeting"), "hello");
    fill_pattern(buffer, sizeof(buffer), 3);
    write_file("mnt/written", buffer, sizeof(buffer));
    // The mount holds the unit, so it can be released only after the unmount below.
    CHECK_ERROR(unconfigure_vnd(fd), EBUSY);
    check_partition_in_use_keeps_its_place(fd, 0);
    CHECK_OK(unmount("mnt", 0));
    CHECK_OK(unconfigure_vnd(fd));
}

static void copy_image(const char* target, bool with_holes)
{
    constexpr size_t piece = 16384;
    static const char zeros[piece] = {};
    const int from = CHECK_OK(open("/image", O_RDONLY)), to = CHECK_OK(open(target, O_CREAT | O_RDWR, 0644));
    // The loop ends when read returns 0. The last piece may be short, so only `got` bytes are
    // compared and written.
    for (off_t at = 0; const ssize_t got = CHECK_OK(read(from, buffer, piece)); at += got)
        if (!with_holes || memcmp(buffer, zeros, got) != 0)
            CHECK_EQ(pwrite(to, buffer, got, at), got);
    // Skipped pieces at the end would leave the copy too short; this gives it the full length,
    // with a hole there.
    CHECK_OK(ftruncate(to, status_of("/image").st_size));
    CHECK_OK(close(to));
}

TEST(dense_image)
{
    copy_image("/dense", false);
    use_image("/dense");
}

TEST(sparse_image)
{
    copy_image("/sparse", true);
    use_image("/sparse");
}

TEST(image_requests)
{
    fill_pattern(buffer, sizeof(buffer), 4);
    write_file("file", buffer, sizeof(buffer));
    const int fd = open_unit("/dev/rvnd1c");
    CHECK_ERROR(read(fd, buffer, sector), ENXIO);
    CHECK_OK(configure_vnd(fd, "file", VND_CONFIG_READONLY));
    CHECK_ERROR(write(fd, buffer, sector), EACCES);
    // 700 bytes is not a whole number of 512-byte sectors.
    CHECK_ERROR(pread(fd, buffer, 700, 0), EINVAL);
    // Starts in the last of the file's 128 sectors, so only one of the four asked for comes back.
    CHECK_EQ(pread(fd, buffer, 4 * sector, sizeof(buffer) - sector), sector);
    CHECK(has_pattern(buffer, sector, 4, sizeof(buffer) - sector));
    CHECK_OK(unconfigure_vnd(fd));

    // A refused request leaves nothing behind.
    CHECK_ERROR(configure_vnd(fd, "file", VND_CONFIG_READONLY | VND_CONFIG_GEOMETRY, {2048, 16, 4, 9}),
                EINVAL);
    CHECK_OK(configure_vnd(fd, "file"));
    // This write also shows that the read-only flag of the refused request did not stick. The
    // geometry refused there comes to 2048 * 16 * 4 * 9 = 1179648 bytes, against a file of 65536.
    CHECK_EQ(pwrite(fd, buffer, sector, 8 * sector), sector);
    CHECK_OK(unconfigure_vnd(fd));
}

// A component of 2048-byte sectors holds four blocks of the unit in each.
TEST(ccd_of_large_sectors)
{
    constexpr size_t size = 65536;
    memset(buffer, 0, size);
    write_file("large", buffer, size);
    const int disk = open_unit("/dev/rvnd3c");
    CHECK_OK(configure_vnd(disk, "large", VND_CONFIG_GEOMETRY, {2048, 16, 1, 0}));
    static const char* const paths[] = {"/dev/vnd3c"};
    ccd_config config = {paths, 1, 0, CCD_F_NOLABEL, 0, 0, 0};
    const int fd = open_unit("/dev/rccd1c");
    CHECK_OK(ioctl(fd, CCDIOCCONFIG, &config));
    // The size is given in 512-byte blocks, 65536 / 512 = 128, and not as the component's 32
    // sectors.
    CHECK_EQ(config.size, size / sector);
    fill_pattern(buffer, size, 7);
    CHECK_EQ(pwrite(fd, buffer, size, 0), size);
    CHECK_OK(ioctl(fd, CCDIOCUNCONFIG, &config));
    CHECK_OK(unconfigure_vnd(disk));
    // Reads the backing file itself once both units are released, so that a block put in the wrong
    // place would show.
    size_t got;
    char* contents = read_file("large", &got);
    CHECK(got == size && has_pattern(contents, size, 7));
    free(contents);

    // Behind a component of 512-byte sectors, a request that reaches into the large one by less than its
    // sector is refused whole: the small component's part is not written either.
    write_file("small", buffer, size);
    const int small = open_unit("/dev/rvnd1c");
    CHECK_OK(configure_vnd(small, "small"));
    CHECK_OK(configure_vnd(disk, "large", VND_CONFIG_GEOMETRY, {2048, 16, 1, 0}));
    static const char* const both[] = {"/dev/vnd1c", "/dev/vnd3c"};
    config = {both, 2, 6, CCD_F_NOLABEL, 0, 0, 0};
    CHECK_ERROR(ioctl(fd, CCDIOCCONFIG, &config), EINVAL); // a stripe of a sector and a half
    // Without interleave the components follow each other: bytes 0 to 65535 are in the small one,
    // and the large one starts at 65536.
    config = {both, 2, 0, CCD_F_NOLABEL, 0, 0, 0};
    CHECK_OK(ioctl(fd, CCDIOCCONFIG, &config));
    CHECK_EQ(config.size, 2 * size / sector);
    memset(buffer, 0xee, 2 * sector);
    // One sector falls at the end of the small component and one at the start of the large one,
    // where 512 bytes are only a quarter of a sector.
    CHECK_ERROR(pwrite(fd, buffer, 2 * sector, size - sector), EINVAL);
    CHECK_ERROR(pwrite(fd, buffer, sector, size + sector), EINVAL);
    // The last four sectors of the small component must still hold pattern 7 and none of the 0xee
    // bytes.
    CHECK_EQ(pread(fd, buffer, 4 * sector, size - 4 * sector), 4 * sector);
    CHECK(has_pattern(buffer, 4 * sector, 7, size - 4 * sector));
    // Four blocks at the start of the large component make exactly one of its sectors, so this is
    // accepted.
    CHECK_EQ(pwrite(fd, buffer, 4 * sector, size), 4 * sector);
    CHECK_OK(ioctl(fd, CCDIOCUNCONFIG, &config));
    CHECK_OK(unconfigure_vnd(small));
    CHECK_OK(unconfigure_vnd(disk));
}

// A label that names sectors of 4096 bytes on a unit of 512-byte ones: its entries still count in the unit's
// own sectors, as its transfers are checked, so the swap area is the partition's size and no more.
TEST(swap_on_a_label_of_other_sectors)
{
    constexpr uint32_t swap_start = 4, swap_sectors = 64;
    memset(buffer, 0, sizeof(buffer));
    write_file("swapped", buffer, sizeof(buffer));
    const int fd = open_unit("/dev/rvnd1c");
    CHECK_OK(configure_vnd(fd, "swapped"));
    const int labelled = open_unit("/dev/rvnd1c"); // the first open of a configured unit reads its label
    disklabel label;
    CHECK_OK(ioctl(labelled, DIOCGDEFAULTLABEL, &label));
    // Counted in these sectors, the 64 of the partition would be 262144 bytes, four times the
    // whole file; in the unit's own they are 32768 and fit.
    label.sector_size = 4096;
    label.partitions[1] = {.size = swap_sectors, .offset = swap_start, .fstype = FSTYPE_SWAP};
    // The checksum covers the fields changed above, so it must be computed after them.
    set_checksum(&label);
    CHECK_OK(ioctl(labelled, DIOCSDINFO, &label));
    CHECK_OK(swapctl(SWCTL_ON, const_cast<char*>("/dev/vnd1b"), 0));
    static swap_stat_entry entries[4];
    const int count = CHECK_OK(swapctl(SWCTL_STATS, entries, 4));
    const swap_stat_entry* found = nullptr;
    // Other swap areas may be listed too, so the entry is looked up by its path.
    for (int i = 0; i < count; i++)
        if (strcmp(entries[i].path, "/dev/vnd1b") == 0)
            found = &entries[i];
    CHECK(found);
    CHECK_EQ(found->blocks, swap_sectors);
    // Swapping must stop before the unit under it can be released.
    CHECK_OK(swapctl(SWCTL_OFF, const_cast<char*>("/dev/vnd1b"), 0));
    CHECK_OK(close(labelled));
    CHECK_OK(unconfigure_vnd(fd));
}

// A label in the file that names sectors larger than any buffer, as no label given to the unit may: it is no
// label, and the unit's whole disk stays readable in its own sectors.
TEST(label_of_sectors_too_large)
{
    memset(buffer, 0, sizeof(buffer));
    write_file("oversized", buffer, sizeof(buffer));
    const int fd = open_unit("/dev/rvnd1c");
    CHECK_OK(configure_vnd(fd, "oversized"));
    disklabel label;
    CHECK_OK(ioctl(fd, DIOCGDEFAULTLABEL, &label));
    label.sector_size = 1 << 20;
    set_checksum(&label);
    CHECK_ERROR(ioctl(fd, DIOCSDINFO, &label), EINVAL);
    CHECK_OK(unconfigure_vnd(fd));
    // The ioctl refuses this label, so it is placed straight into the backing file, while the unit
    // is unconfigured.
    memcpy(buffer + LABELOFFSET, &label, sizeof(label));
    write_file("oversized", buffer, sizeof(buffer));

    CHECK_OK(configure_vnd(fd, "oversized"));
    // This open makes the driver look at the label in the file; the default one, with 512-byte
    // sectors, must be in force afterwards.
    const int labelled = open_unit("/dev/rvnd1c");
    CHECK_OK(ioctl(labelled, DIOCGDINFO, &label));
    CHECK_EQ(label.sector_size, sector);
    CHECK_EQ(pread(labelled, buffer, sector, 0), sector);
    CHECK_OK(close(labelled));
    CHECK_OK(unconfigure_vnd(fd));
}

// The file shrinks under the unit: what its last block gave up may hold other files by now.
TEST(shrunk_image)
{
    constexpr size_t kept = 1000, victims = 16, victim_size = 3000;
    make_tree({"fs/"});
    CHECK_OK(mount_ffs("/dev/sd1a", "fs", 0));
    fill_pattern(buffer, sizeof(buffer), 6);
    write_file("fs/image", buffer, sizeof(buffer));
    const int fd = open_unit("/dev/rvnd2c");
    CHECK_OK(configure_vnd(fd, "fs/image"));

    CHECK_OK(truncate("fs/image", kept));
    // These files are there to take up the space that the truncation freed. Each has its own
    // pattern, 10 to 25, so a stray write shows and can be told apart.
    for (size_t i = 0; i < victims; i++) {
        fill_pattern(buffer, victim_size, 10 + i);
        write_file(numbered("fs/victim", i), buffer, victim_size);
    }
    sync();
    memset(buffer, 0xee, sizeof(buffer));
    // Bytes 0 to 511 are still within the 1000 that were kept, so this write goes through.
    CHECK_EQ(pwrite(fd, buffer, sector, 0), sector);
    // Bytes 1024 to 8191 lie wholly beyond the kept 1000. A write there could land in a victim,
    // and a read could reveal one.
    CHECK_ERROR(pwrite(fd, buffer, 8192 - 2 * sector, 2 * sector), EIO);
    CHECK_ERROR(pread(fd, buffer, 8192 - 2 * sector, 2 * sector), EIO);
    CHECK_OK(unconfigure_vnd(fd));
    CHECK_OK(unmount("fs", 0));

    // The fresh mount makes the checks read from the disk and not from cached pages.
    CHECK_OK(mount_ffs("/dev/sd1a", "fs", 0));
    for (size_t i = 0; i < victims; i++) {
        size_t size;
        char* contents = read_file(numbered("fs/victim", i), &size);
        CHECK(size == victim_size && has_pattern(contents, victim_size, 10 + i));
        free(contents);
    }
    // Writing through the unit must not have made the file longer again.
    CHECK_EQ(status_of("fs/image").st_size, kept);
    CHECK_OK(unmount("fs", 0));
}

// The log writes every block anew elsewhere: a write in place would go behind its back.
TEST(image_on_a_log)
{
    make_tree({"log/"});
    CHECK_OK(mount_block_device(MOUNT_LFS, "/dev/sd1a", "log", 0));
    fill_pattern(buffer, sizeof(buffer), 7);
    write_file("log/image", buffer, sizeof(buffer));
    // Puts pattern 7 on the disk first, so that the write through the unit replaces blocks that
    // the log has already placed.
    sync();
    const int fd = open_unit("/dev/rvnd3c");
    CHECK_OK(configure_vnd(fd, "log/image"));
    fill_pattern(buffer, sizeof(buffer), 8);
    CHECK_EQ(pwrite(fd, buffer, sizeof(buffer), 0), sizeof(buffer));
    CHECK_OK(unconfigure_vnd(fd));
    CHECK_OK(unmount("log", 0));

    // After a new mount only what the log recorded can be found: pattern 7 here would mean that
    // the unit's write was lost.
    CHECK_OK(mount_block_device(MOUNT_LFS, "/dev/sd1a", "log", MNT_RDONLY));
    size_t size;
    char* contents = read_file("log/image", &size);
    CHECK(size == sizeof(buffer) && has_pattern(contents, size, 8));
    free(contents);
    CHECK_OK(unmount("log", 0));
}

static wedge_info wedge(const char* name, int64_t offset, uint64_t size)
{
    wedge_info info = {};
    strlcpy(info.name, name, sizeof(info.name));
    info.offset = offset;
    info.size = size;
    return info;
}

// Takes `info` by value, so what the kernel writes into it is lost. A test that needs the answer,
// such as the device name, calls ioctl itself.
static int request(int fd, ioctl_word word, wedge_info info) { return outcome(ioctl(fd, word, &info)); }

TEST(wedges)
{
    const int disk = open_unit("/dev/rsd1c"), other = open_unit("/dev/rsd2c");
    wedge_info first = wedge("first", 20, 8);
    CHECK_OK(ioctl(disk, DIOCADDWEDGE, &first));
    CHECK_TEXT(first.device_name, "dk0");
    // The same name and start with a larger size extends the wedge from sectors 20-27 to 20-29.
    CHECK_EQ(request(disk, DIOCADDWEDGE, wedge("first", 20, 10)), 0); // grows
    // Sector 29 belongs to the grown wedge, and the next request, sectors 10 to 39, would enclose
    // it. Starting at 30 is accepted.
    CHECK_EQ(request(disk, DIOCADDWEDGE, wedge("second", 29, 4)), EINVAL);
    CHECK_EQ(request(disk, DIOCADDWEDGE, wedge("second", 10, 30)), EINVAL);
    // Wedge names are unique across disks, even where the sectors are free.
    CHECK_EQ(request(other, DIOCADDWEDGE, wedge("first", 0, 4)), EEXIST);
    CHECK_EQ(request(disk, DIOCADDWEDGE, wedge("second", 30, 4)), 0);

    const int fd = open_unit("/dev/rdk0");
    fill_pattern(buffer, sizeof(buffer), 5);
    // The write is cut to the ten sectors of the grown wedge.
    CHECK_EQ(write(fd, buffer, sizeof(buffer)), 10 * sector);
    CHECK_EQ(request(disk, DIOCDELWEDGE, first), EBUSY);

    int count;
    // Removes the unopened second wedge; the first survives because `fd` is open on it.
    CHECK_OK(ioctl(disk, DIOCDELIDLEWEDGES, &count));
    wedge_info found[2];
    // There is room for two entries, so a second wedge that was wrongly kept would be seen.
    wedge_list list = {reinterpret_cast<uint32_t>(found), sizeof(found), 0, 0};
    CHECK_OK(ioctl(disk, DIOCLISTWEDGES, &list));
    CHECK(list.wedge_count == 1 && list.copied_count == 1 && found[0].size == 10);
    CHECK_OK(close(fd));
    CHECK_EQ(request(disk, DIOCDELWEDGE, first), 0);
    CHECK_EQ(try_open("/dev/rdk0", O_RDONLY), ENXIO);
}

static uint32_t hash_of(int fd)
{
    uint32_t hash = 0;
    for (off_t at = 0; const ssize_t got = CHECK_OK(pread(fd, buffer, sizeof(buffer), at)); at += got)
        for (ssize_t i = 0; i < got; i += sizeof(uint32_t))
            hash = hash * 33 + *reinterpret_cast<uint32_t*>(buffer + i);
    return hash;
}

// sd1a holds /greeting. The snapshot keeps what is overwritten in `store`.
static void take_snapshot(const char* store, bool keeps_free_blocks = true)
{
    make_tree({"live/", "frozen/"});
    CHECK_OK(mount_ffs("/dev/sd1a", "live", 0));
    write_text("live/greeting", "before");
    // An empty store of 4 MiB, made in the working directory for every variant but used only by
    // the first.
    CHECK_OK(ftruncate(CHECK_OK(open("store", O_CREAT | O_RDWR, 0600)), 4 << 20));
    // Creates the store inside the mounted file system, which is why it must follow the mount; the
    // disk and the file above already exist.
    if (!exists(store))
        write_text(store, "");

    const int fd = open_unit("/dev/rfss0");
    fss_status status;
    const fss_create_request create = {"live", store, 0, FSS_U_CLEAR_ON_CLOSE};
    CHECK_ERROR(ioctl(fd, FSSIOC_STATUS, &status), ENXIO);
    CHECK_OK(ioctl(fd, FSSIOC_CREATE, &create));
    CHECK_ERROR(ioctl(fd, FSSIOC_CREATE, &create), EBUSY);
    CHECK_ERROR(write(fd, buffer, sector), EROFS);

    // Must be taken before the changes below, as it is what the snapshot is compared with.
    const uint32_t hash = hash_of(fd);
    write_text("live/greeting", "after");
    for (int i = 0; i < 20; i++)
        write_file(numbered("live/file", i), buffer, sizeof(buffer));
    CHECK_OK(fsync(CHECK_OK(open("live/greeting", O_RDWR))));
    // The changes must reach the disk before the second hash, or the snapshot would have had
    // nothing to preserve.
    sync();
    // With the store inside the file system the free blocks may differ, so there only the mounted
    // copy below is judged.
    CHECK(hash_of(fd) == hash || !keeps_free_blocks);

    CHECK_OK(mount_ffs("/dev/fss0", "frozen", MNT_RDONLY));
    CHECK_TEXT(read_file("frozen/greeting"), "before");
    CHECK_OK(unmount("frozen", 0));

    CHECK_OK(unmount("live", MNT_FORCE));
    // Forcing the live file system away ends the snapshot too, though its device is still open.
    CHECK_ERROR(pread(fd, buffer, sector, 0), ENXIO);
}

TEST(snapshot_in_a_file) { take_snapshot("store"); }
TEST(snapshot_on_a_disk) { take_snapshot("/dev/rsd2c"); }
TEST(snapshot_in_the_file_system) { take_snapshot("live/store", false); }

// Labels, partitions, queues and statistics. sd1 has no label, and starts with a megabyte of pattern 1.
#include "abi/disk.h"
#include "check.h"
#include "device/label.h"

static constexpr size_t SECTOR = 512, MEGABYTE = 1024 * 1024;
static constexpr uint32_t SEED = 1, SMALL_START = 100, SMALL_SIZE = 10;
static constexpr char PACK_NAME[] = "relabelled";
static constexpr int YES = 1;
alignas(disklabel) static uint8_t bytes[MEGABYTE];

static void check_first_megabyte(int fd)
{
    memset(bytes, 0, sizeof(bytes));
    CHECK_EQ(pread(fd, bytes, sizeof(bytes), 0), sizeof(bytes));
    CHECK(has_pattern(bytes, sizeof(bytes), SEED));
}

// Partition a takes in the label; d is small.
static disklabel new_label(int fd)
{
    disklabel label;
    CHECK_OK(ioctl(fd, DIOCGDEFAULTLABEL, &label));
    memcpy(label.pack_name, PACK_NAME, sizeof(PACK_NAME));
    label.partitions[0] = {.size = SMALL_START, .fstype = FSTYPE_FFS};
    label.partitions[3] = {.size = SMALL_SIZE, .offset = SMALL_START, .fstype = FSTYPE_FFS};
    label.partition_count = 4;
    label.sectors_per_track = 0; // error messages divide by it
    set_checksum(&label);
    return label;
}

TEST(raw_and_block_nodes)
{
    const int raw = CHECK_OK(open("/dev/rsd1c", O_RDONLY));
    check_first_megabyte(raw);
    CHECK_ERROR(pread(raw, bytes, SECTOR, 100), EINVAL);
    CHECK_ERROR(pread(raw, bytes, 100, 0), EINVAL);
    CHECK_ERROR(pread(raw, nullptr, SECTOR, 0), EFAULT);

    const int block = CHECK_OK(open("/dev/sd1c", O_RDONLY));
    check_first_megabyte(block);
    CHECK_EQ(pread(block, bytes, 3000, 100), 3000);
    CHECK(has_pattern(bytes, 3000, SEED, 100));
    CHECK_ERROR(open("/dev/sd1c", O_RDONLY), EBUSY);
}

TEST(every_queue_strategy_reads_the_same)
{
    const int fd = CHECK_OK(open("/dev/rsd1c", O_RDWR));
    for (const disk_queue_strategy wanted : (disk_queue_strategy[]){{"fcfs"}, {"disksort"}, {"priocscan"}}) {
        check_context("%s", wanted.name);
        disk_queue_strategy current;
        CHECK_OK(ioctl(fd, DIOCSQUEUESTRAT, &wanted));
        CHECK_OK(ioctl(fd, DIOCGQUEUESTRAT, &current));
        CHECK_TEXT(current.name, wanted.name);
        const pid_t rival = spawn([&] { check_first_megabyte(fd); });
        check_first_megabyte(fd);
        CHECK_CHILD(rival);
    }
    const disk_queue_strategy unknown = {"lottery"};
    CHECK_EQ(ioctl(fd, DIOCSQUEUESTRAT, &unknown), -1);
    check_first_megabyte(fd);
}

static iostat_report statistics()
{
    constexpr size_t MOST_PARTS = 4;
    int path[MOST_PARTS];
    unsigned length = MOST_PARTS;
    CHECK_OK(sysctl_resolve("hw.iostats", path, &length));
    path[length++] = sizeof(iostat_report);
    size_t size;
    const auto* reports = static_cast<iostat_report*>(sysctl_fetch(path, length, &size));
    for (size_t i = 0; reports && i < size / sizeof(*reports); i++)
        if (strcmp(reports[i].name, "sd1") == 0)
            return reports[i];
    check_failed(CHECK_SITE("hw.iostats"), "sd1 is missing");
}

TEST(statistics_count_the_bytes)
{
    const int fd = CHECK_OK(open("/dev/rsd1c", O_RDWR));
    const iostat_report before = statistics();
    check_first_megabyte(fd);
    CHECK_EQ(pwrite(fd, bytes, 3 * SECTOR, MEGABYTE), 3 * SECTOR);
    const iostat_report after = statistics();
    CHECK_EQ(after.read_bytes - before.read_bytes, MEGABYTE);
    CHECK_EQ(after.write_bytes - before.write_bytes, 3 * SECTOR);
    CHECK_EQ(after.write_transfers - before.write_transfers, 1);
    CHECK_EQ(after.busy, 0);
}

TEST(write_label)
{
    const int fd = CHECK_OK(open("/dev/rsd1c", O_RDWR));
    disklabel label = new_label(fd);

    // A label is only ever replaced, so the first one is written as plain data.
    CHECK_ERROR(ioctl(fd, DIOCWDINFO, &label), ESRCH);
    CHECK_OK(ioctl(fd, DIOCGDEFAULTLABEL, bytes + LABELOFFSET));
    CHECK_OK(ioctl(fd, DIOCWLABEL, &YES));
    CHECK_EQ(pwrite(fd, bytes, SECTOR, 0), SECTOR);

    label.checksum ^= 1;
    CHECK_ERROR(ioctl(fd, DIOCWDINFO, &label), EINVAL);
    label.checksum ^= 1;
    // Even a label that only drops the old one needs sectors that a buffer can hold.
    disklabel dropping = label;
    dropping.magic = DISKLABEL_INVALID_MAGIC;
    dropping.sector_size = 1 << 20;
    CHECK_ERROR(ioctl(fd, DIOCWDINFO, &dropping), EINVAL);
    CHECK_ERROR(ioctl(CHECK_OK(open("/dev/rsd1c", O_RDONLY)), DIOCWDINFO, &label), EBADF);
    CHECK_OK(ioctl(fd, DIOCWDINFO, &label));

    // With the raw partition moved off the label's sector, only partition a could reach it; empty, it
    // reaches nothing, and the label stays as it was.
    disklabel moved = label;
    moved.partitions[0] = {};
    moved.partitions[DISK_RAW_PARTITION].offset = 1;
    moved.partitions[DISK_RAW_PARTITION].size--;
    set_checksum(&moved);
    CHECK_ERROR(ioctl(fd, DIOCWDINFO, &moved), EXDEV);
    CHECK_OK(ioctl(fd, DIOCSDINFO, &label));
}

// The rest need that label.

TEST(transfers_end_with_the_partition)
{
    constexpr off_t END = SMALL_SIZE * SECTOR;
    constexpr uint8_t UNTOUCHED = 0xee;
    const int fd = CHECK_OK(open("/dev/rsd1d", O_RDWR));
    disklabel label;
    CHECK_OK(ioctl(fd, DIOCGDINFO, &label));
    CHECK_TEXT(label.pack_name, PACK_NAME);

    memset(bytes, UNTOUCHED, 4 * SECTOR);
    CHECK_EQ(pread(fd, bytes, 4 * SECTOR, END - SECTOR), SECTOR);
    CHECK(has_pattern(bytes, SECTOR, SEED, SMALL_START * SECTOR + END - SECTOR));
    CHECK_EQ(bytes[SECTOR], UNTOUCHED);
    CHECK_EQ(pread(fd, bytes, SECTOR, END), 0);
    CHECK_ERROR(pread(fd, bytes, SECTOR, END + SECTOR), EINVAL);
    CHECK_EQ(pwrite(fd, bytes, 4 * SECTOR, END - SECTOR), SECTOR);
    CHECK_ERROR(open("/dev/rsd1e", O_RDONLY), ENXIO);
}

TEST(the_label_is_protected)
{
    const int fd = CHECK_OK(open("/dev/rsd1a", O_RDWR));
    CHECK_EQ(pread(fd, bytes, SECTOR, 0), SECTOR);
    CHECK_ERROR(pwrite(fd, bytes, SECTOR, 0), EROFS);
    CHECK_OK(ioctl(fd, DIOCWLABEL, &YES));
    CHECK_EQ(pwrite(fd, bytes, SECTOR, 0), SECTOR);
}

TEST(a_partition_in_use_keeps_its_place)
{
    const int in_use = CHECK_OK(open("/dev/sd1d", O_RDONLY));
    check_partition_in_use_keeps_its_place(CHECK_OK(open("/dev/rsd1c", O_RDWR)), 3);
    CHECK_OK(close(in_use));
}

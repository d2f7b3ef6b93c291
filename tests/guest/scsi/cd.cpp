// cd0 holds the same image as /disc.iso; cd1 is empty.
#include "abi/cdio.h"
#include "abi/disk.h"
#include "check.h"
#include "device/label.h"

// The unit of raw transfers here: a read of 512 bytes is refused with EINVAL.
static constexpr size_t BLOCK = 2048;
// An object and not a literal, because DIOCEJECT takes its argument by address.
static constexpr int NO = 0;

// The expected lead-out address. The last block that can be read is one less, since blocks count
// from 0.
static size_t disc_blocks()
{
    struct stat image;
    CHECK_OK(stat("/disc.iso", &image));
    return image.st_size / BLOCK;
}

TEST(contents)
{
    size_t size;
    const char* image = read_file("/disc.iso", &size);
    void* bytes = malloc(size + BLOCK);
    for (const char* path : (const char*[]){"/dev/rcd0c", "/dev/cd0c", "/dev/rcd0a"}) {
        check_context("%s", path);
        const int fd = CHECK_OK(open(path, O_RDONLY));
        // Cleared for each path, so that data left by the previous device cannot satisfy the
        // comparison.
        memset(bytes, 0, size);
        CHECK_EQ(read(fd, bytes, size), size);
        CHECK_EQ(memcmp(bytes, image, size), 0);
        CHECK_OK(close(fd));
    }
    const int raw = CHECK_OK(open("/dev/rcd0c", O_RDONLY));
    // A read that starts exactly at the end returns 0, as at the end of a file, and is no error.
    CHECK_EQ(pread(raw, bytes, BLOCK, size), 0);
    CHECK_ERROR(pread(raw, bytes, 512, 0), EINVAL);
}

TEST(a_label_with_smaller_sectors)
{
    constexpr uint32_t SECTOR = 512, START = 67, SIZE = 301;
    const int fd = CHECK_OK(open("/dev/rcd0c", O_RDWR));
    disklabel label;
    CHECK_OK(ioctl(fd, DIOCGDINFO, &label));
    label.sector_size = SECTOR;
    // The count is in sectors, so it grows fourfold (2048 / 512) and the disc keeps its size in
    // bytes.
    label.total_sectors *= BLOCK / SECTOR;
    // 67 is no multiple of 4: the partition starts at byte 34304, which is 1536 bytes into disc
    // block 16. Reads have to cope with a start inside a block.
    label.partitions[0] = {.size = SIZE, .offset = START, .fstype = FSTYPE_FFS};
    // The checksum comes after the last change to the label, as it covers the fields set above.
    set_checksum(&label);
    CHECK_OK(ioctl(fd, DIOCSDINFO, &label));

    // One sector more than the partition has, so the read asks for 302 sectors and must stop at
    // 301.
    static char bytes[(SIZE + 1) * SECTOR];
    CHECK_EQ(read(CHECK_OK(open("/dev/rcd0a", O_RDONLY)), bytes, sizeof(bytes)), SIZE * SECTOR);
    CHECK_EQ(memcmp(bytes, read_file("/disc.iso") + START * SECTOR, SIZE * SECTOR), 0);
}

TEST(empty_drive)
{
    char bytes[BLOCK];
    // Starts as 1, so that the 0 checked below can only come from the drive's answer.
    int ready = 1;
    CHECK_ERROR(open("/dev/rcd1a", O_RDONLY), ENODEV);
    // The whole-disc partition opens even without a disc, which is what lets a program ask about
    // the drive.
    const int fd = CHECK_OK(open("/dev/rcd1c", O_RDONLY));
    CHECK_OK(ioctl(fd, DIOCTESTREADY, &ready));
    CHECK_EQ(ready, 0);
    CHECK_EQ(read(fd, bytes, sizeof(bytes)), -1);
}

TEST(table_of_contents)
{
    const int fd = CHECK_OK(open("/dev/rcd0c", O_RDONLY));
    cd_toc_header header;
    CHECK_OK(ioctl(fd, CDIOC_READ_TOC_HEADER, &header));
    CHECK(header.first_track == 1 && header.last_track == 1);

    // One track needs two entries, itself and the lead-out. The third starts as zero and must stay
    // so.
    cd_toc_entry entries[3] = {};
    const cd_read_toc request = {CD_LBA_FORMAT, 1, sizeof(entries), entries};
    CHECK_OK(ioctl(fd, CDIOC_READ_TOC, &request));
    CHECK(entries[0].track == 1 && entries[0].lba == 0);
    CHECK(entries[1].track == CD_TRACK_LEADOUT && entries[1].lba == disc_blocks());
    CHECK_EQ(entries[2].track, 0);

    mmc_disc_info disc;
    CHECK_OK(ioctl(fd, MMC_GET_DISC_INFO, &disc));
    CHECK(disc.profile == MMC_PROFILE_CD_ROM && disc.track_count == 1 && disc.session_count == 1);
    CHECK_EQ(disc.last_possible_block, disc_blocks() - 1);
}

TEST(volume)
{
    const int fd = CHECK_OK(open("/dev/rcd0c", O_RDONLY));
    // Four different values, so that a swapped or dropped channel shows in the comparison.
    cd_ports wanted = {10, 20, 30, 40}, current;
    CHECK_OK(ioctl(fd, CDIOC_SET_VOLUME, &wanted));
    CHECK_OK(ioctl(fd, CDIOC_GET_VOLUME, &current));
    CHECK_EQ(memcmp(&current, &wanted, sizeof(wanted)), 0);
}

TEST(tray)
{
    const int partition = CHECK_OK(open("/dev/rcd0a", O_RDONLY));
    int fd = CHECK_OK(open("/dev/rcd0c", O_RDONLY));
    // The open partition blocks the eject although the request comes through another node. Once it
    // is closed, the same request succeeds.
    CHECK_ERROR(ioctl(fd, DIOCEJECT, &NO), EBUSY);
    CHECK_OK(close(partition));
    CHECK_OK(ioctl(fd, DIOCEJECT, &NO));
    CHECK_OK(close(fd));
    CHECK_ERROR(open("/dev/rcd0a", O_RDONLY), ENODEV);

    // With the tray out only this node can be opened, so the request to close it has to go through
    // here.
    fd = CHECK_OK(open("/dev/rcd0c", O_RDONLY));
    CHECK_OK(ioctl(fd, CDIOC_CLOSE_TRAY, nullptr));
    CHECK_OK(close(fd));
    CHECK_OK(open("/dev/rcd0a", O_RDONLY));
}

// The drive refuses them all; the host judges what it was sent.
TEST(audio_and_recording_commands)
{
    const int fd = CHECK_OK(open("/dev/rcd0c", O_RDWR));
    const auto send = [&](uint32_t request, auto argument) { CHECK_EQ(ioctl(fd, request, &argument), -1); };
    // The bytes of both numbers differ from each other, so a wrong byte order would be visible in
    // the command.
    send(CDIOC_PLAY_BLOCKS, cd_play_blocks{0x010203, 0x0405});
    send(CDIOC_PLAY_MSF, cd_play_msf{{1, 2, 3}, {4, 5, 6}});
    send(CDIOC_PLAY_TRACKS, cd_play_tracks{1, 1, 99, 1});
    send(CDIOC_RESUME, 0);
    send(CDIOC_READ_SUBCHANNEL_BUFFERED, cd_read_subchannel_buffered{{CD_MSF_FORMAT, 1, 0, 48}});
    send(MMC_OPERATION, mmc_operation{MMC_OP_CLOSE_TRACK, MMC_PROFILE_CD_R, 7});
    send(MMC_OPERATION, mmc_operation{MMC_OP_FINALISE_DISC, MMC_PROFILE_DVD_PLUS_R, 0, 2});
    send(MMC_OPERATION, mmc_operation{MMC_OP_RESERVE_UP_TO, MMC_PROFILE_DVD_R, 0, 0, 0x110});
    send(DVD_READ_STRUCTURE, dvd_structure{DVD_STRUCTURE_BURST_AREA, 1});
}

// Now the drive claims the longest possible table, with 255 tracks.
TEST(false_table_of_contents)
{
    const int fd = CHECK_OK(open("/dev/rcd0c", O_RDONLY));
    const cd_play_tracks tracks = {.start_track = 200, .end_track = 255};
    CHECK_ERROR(ioctl(fd, CDIOC_PLAY_TRACKS, &tracks), EINVAL);

    cd_toc_entry entries[4] = {{}, {}, {}, {.track = 77}};
    // The length covers three of the four entries. The last is a guard, whose 77 must survive a
    // table far longer than the buffer.
    const cd_read_toc request = {CD_LBA_FORMAT, 1, sizeof(entries) - sizeof(*entries), entries};
    CHECK_OK(ioctl(fd, CDIOC_READ_TOC, &request));
    CHECK_EQ(entries[3].track, 77);
}

// Full disks, large directories and files, and forced unmounts, on a volume that is mounted already.
#include "abi/fss.h"
#include "directory.h"
#include "volume.h"

// Drives a mounted volume to its extremes and checks the answers against counts taken beforehand
// or a record kept in memory. The fill test runs out of blocks and then inodes, first as an
// ordinary user and then as root, and wants the free counts back at the end. Both directory tests
// run the same churn and differ in the sysctls around it. The later tests remount or forcibly
// unmount the volume to see what outlives the kernel's cached state.
static char chunk[50000];

TEST(fill)
{
    CHECK_OK(chdir(VOLUME));
    CHECK_OK(mkdir("all", 0777));
    // The counts are taken once "all" exists but before "all/in", which is removed at the end, so
    // they can be compared exactly.
    sync();
    const struct statvfs before = volume_counts();
    CHECK_OK(mkdir("all/in", 0777));
    CHECK_OK(chmod("all/in", 0777));
    fill_pattern(chunk, sizeof chunk, 1);

    // An ordinary user stops at the reserve, and a failed write leaves the file as it was.
    const auto append_until_full = [](const char* path) {
        const int fd = CHECK_OK(open(path, O_CREAT | O_RDWR, 0644));
        off_t size = 0;
        for (; write(fd, chunk, sizeof chunk) == sizeof chunk; size += sizeof chunk) {
        }
        CHECK_EQ(errno, ENOSPC);
        CHECK_EQ(lseek(fd, 0, SEEK_END), size);
        CHECK_EQ(pread(fd, chunk, sizeof chunk, size - sizeof chunk), sizeof chunk);
        CHECK(has_pattern(chunk, sizeof chunk, 1));
        close(fd);
    };
    CHECK_CHILD(spawn([&] {
        become_user(7);
        append_until_full("all/in/user");
    }));
    // Half the reserve separates the two cases: the user must leave at least that much free, and
    // root must go below it.
    CHECK(volume_counts().f_bfree >= before.f_bresvd / 2);
    append_until_full("all/in/root");
    CHECK(volume_counts().f_bfree < before.f_bresvd / 2);
    CHECK_OK(unlink("all/in/user"));
    CHECK_OK(unlink("all/in/root"));
    sync();

    // Inodes have their reserve too.
    CHECK(before.f_fresvd > 0 && before.f_favail == before.f_ffree - before.f_fresvd);
    const auto create_until_full = [](unsigned files) {
        for (int fd; (fd = open(numbered("all/in/%u", files), O_CREAT, 0644)) >= 0; files++)
            close(fd);
        CHECK_EQ(errno, ENOSPC);
        return files;
    };
    CHECK_CHILD(spawn([&] {
        become_user(7);
        // One inode went to all/in. With 1000 free and 50 of them in reserve, the user makes 949
        // files, 0 to 948, and root goes on from 949 until there are 999.
        CHECK_EQ(create_until_full(0), before.f_favail - 1);
        CHECK_ERROR(mkdir("all/in/more", 0755), ENOSPC);
    }));
    unsigned files = create_until_full(before.f_favail - 1);
    CHECK_EQ(files, before.f_ffree - 1);
    CHECK_ERROR(mkdir("all/in/more", 0755), ENOSPC);
    CHECK_ERROR(symlink("text", "all/in/more"), ENOSPC);
    while (files > 0)
        CHECK_OK(unlink(numbered("all/in/%u", --files)));
    CHECK_OK(rmdir("all/in"));

    sync();
    CHECK_EQ(volume_counts().f_bfree, before.f_bfree);
    CHECK_EQ(volume_counts().f_ffree, before.f_ffree);
}

static constexpr unsigned NAMES = 5000;

static const char* name_of(unsigned number)
{
    static char name[64];
    // The width lies between 1 and 13 and differs from one number to the next: 5 gives 1 + 35 % 13
    // = 10 digits, 0000000005. The zeros only pad, so the listing can turn a name back into its
    // number. The next call overwrites the buffer.
    snprintf(name, sizeof name, "%0*u", 1 + number * 7 % 13, number);
    return name;
}

// Removing and adding names of other lengths makes the directory reuse and compact its free space.
static void churn(const char* directory)
{
    static bool present[NAMES];
    CHECK_OK(mkdir(directory, 0755));
    CHECK_OK(chdir(directory));
    write_text("../file", "");
    for (unsigned i = 0; i < NAMES; i++)
        present[i] = CHECK_OK(link("../file", name_of(i))) == 0;

    test_random chance(5);
    for (int i = 0; i < 400; i++) {
        // Dividing by 8 keeps both numbers within 0 to 624, so the same names come up again and
        // calls that must fail mix with those that succeed.
        const unsigned from = chance.below(NAMES) / 8, to = chance.below(NAMES) / 8;
        check_context("%s: %u to %u", directory, from, to);
        // The exchange yields the old state, which decides the expected answer, and records the
        // new one. If from and to are equal, the name is gone by the second call and the link
        // succeeds.
        CHECK_EQ(unlink(name_of(from)), std::exchange(present[from], false) ? 0 : -1);
        CHECK_EQ(link("../file", name_of(to)), std::exchange(present[to], true) ? -1 : 0);
    }

    static bool listed[NAMES];
    zero(listed);
    CHECK(for_each_entry(".", [](const dirent& entry) {
        if (!is_dot_or_dot_dot(entry.d_name))
            CHECK(!std::exchange(listed[number_argument(entry.d_name)], true));
    }));
    CHECK(memcmp(listed, present, sizeof listed) == 0);
    for (unsigned i = 0; i < NAMES; i += 37)
        CHECK_EQ(access(name_of(i), F_OK), present[i] ? 0 : -1);
    CHECK_OK(chdir(".."));
}

TEST(names_unhashed)
{
    CHECK_OK(chdir(VOLUME));
    CHECK_OK(sysctl_set("vfs.ufs.dirhash.maxmem", 0));
    churn("unhashed");
    CHECK_EQ(sysctl_get("vfs.ufs.dirhash.memused"), 0);
}

TEST(names_hashed)
{
    CHECK_OK(chdir(VOLUME));
    CHECK_OK(sysctl_set("vfs.ufs.dirhash.maxmem", 1 << 20));
    CHECK_OK(sysctl_set("vfs.ufs.dirhash.docheck", 1));
    churn("hashed");
    CHECK(sysctl_get<unsigned>("vfs.ufs.dirhash.memused") > NAMES);
}

// With blocks of 4096 bytes these lie under single, double and triple indirect blocks.
TEST(far_offsets)
{
    constexpr off_t GIGABYTE = 1 << 30, OFFSETS[] = {100000, 50000000, 5 * GIGABYTE - 20000, 300 * GIGABYTE};
    CHECK_OK(chdir(VOLUME));
    int fd = CHECK_OK(open("sparse", O_CREAT | O_RDWR, 0644));
    for (const off_t offset : OFFSETS) {
        // Each piece has its own seed, 901 for offset 100000 and 50 for 50000000, so data that
        // came from another piece would not match.
        fill_pattern(chunk, sizeof chunk, offset % 1001);
        CHECK_EQ(pwrite(fd, chunk, sizeof chunk, offset), sizeof chunk);
    }
    CHECK_ERROR(pwrite(fd, chunk, 1, off_t{1} << 60), EFBIG);
    close(fd);
    remount_volume();

    // The file is cut in the middle of each piece in turn.
    fd = CHECK_OK(open("sparse", O_RDWR));
    // Goes from the far end back, as each cut drops everything beyond it. The read then gets 25000
    // of the 50000 bytes.
    for (int i = countof(OFFSETS) - 1; i >= 0; i--) {
        CHECK_OK(ftruncate(fd, OFFSETS[i] + sizeof chunk / 2));
        CHECK_EQ(pread(fd, chunk, sizeof chunk, OFFSETS[i]), sizeof chunk / 2);
        CHECK(has_pattern(chunk, sizeof chunk / 2, OFFSETS[i] % 1001));
    }
    CHECK_EQ(pwrite(fd, chunk, 1, OFFSETS[2]), 1); // for the checker
}

// Whatever is still open, has no name or is a snapshot.
TEST(forced_unmount)
{
    CHECK_OK(chdir(VOLUME));
    write_pattern("nameless", 200000, 1);
    const int nameless = CHECK_OK(open("nameless", O_RDWR)),
              kept = CHECK_OK(open("kept", O_CREAT | O_RDWR, 0644));
    CHECK_OK(unlink("nameless"));
    const int device = CHECK_OK(open("/dev/rfss0", O_RDWR));
    write_text("snapshot", "");
    fss_create_request request = {VOLUME, "snapshot", 0, FSS_U_UNLINK_STORE};
    CHECK_OK(ioctl(device, FSSIOC_CREATE, &request));
    CHECK_EQ(write(kept, "text", 4), 4);

    // The open files and the working directory keep the volume busy, so it takes force to unmount
    // it.
    CHECK_ERROR(unmount(VOLUME, 0), EBUSY);
    CHECK_OK(unmount(VOLUME, MNT_FORCE));
    CHECK_EQ(write(nameless, "text", 4), -1);
    enter_volume();
    CHECK_TEXT(read_file("kept"), "text");
}

TEST(handles_go_stale)
{
    CHECK_OK(chdir(VOLUME));
    write_text("file", "text");
    uint32_t handle[16];
    size_t size = sizeof handle;
    CHECK_OK(getfh("file", handle, &size));
    remount_volume();
    close(CHECK_OK(fhopen(handle, size, O_RDONLY)));
    CHECK_OK(unlink("file"));
    CHECK_ERROR(fhopen(handle, size, O_RDONLY), ESTALE);
    // The new file may take over the inode just freed, and the old handle must not open it.
    write_text("heir", "");
    CHECK_ERROR(fhopen(handle, size, O_RDONLY), ESTALE);
}

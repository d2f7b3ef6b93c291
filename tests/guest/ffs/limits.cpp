// Full disks and large directories, on a volume that is mounted already.
#include "directory.h"
#include "volume.h"

static char chunk[50000];

TEST(fill)
{
    CHECK_OK(chdir(VOLUME));
    CHECK_OK(mkdir("all", 0777));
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
    CHECK(volume_counts().f_bfree >= before.f_bresvd / 2);
    append_until_full("all/in/root");
    CHECK(volume_counts().f_bfree < before.f_bresvd / 2);
    CHECK_OK(unlink("all/in/user"));
    CHECK_OK(unlink("all/in/root"));
    sync();

    unsigned files = 0;
    for (int fd; (fd = open(numbered("all/in/%u", files), O_CREAT, 0644)) >= 0; files++)
        close(fd);
    CHECK_EQ(errno, ENOSPC);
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
        const unsigned from = chance.below(NAMES) / 8, to = chance.below(NAMES) / 8;
        check_context("%s: %u to %u", directory, from, to);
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

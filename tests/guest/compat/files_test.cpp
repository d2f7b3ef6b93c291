/*
 * Makes the old file calls and compares their results with those of the current calls on the same
 * files, or with values the test has set. Records to be filled mostly sit in guarded, whose
 * destructor fails the test if the bytes behind the record changed. The status and listing checks
 * are templates that take the calls as arguments, so one set of checks serves several layouts.
 * Files are made by relative name in the test's own empty directory. Descriptors are often left
 * open, to go with the test's process.
 */
#include "abi/compat_files.h"
#include "abi/dirent.h"
#include "abi/fdesc.h"
#include "abi/kernfs.h"
#include "abi/mount.h"
#include "abi/procfs.h"
#include "abi/ptyfs.h"
#include "abi/sysctl.h"
#include "abi/tty.h"
#include "guarded.h"

// 5 GiB, or 5368709120 bytes, does not fit in 32 bits, so a record with a narrower size field
// cannot report it.
static constexpr off_t HUGE_SIZE = off_t{5} << 30;
// Lies between INT32_MAX (2147483647) and 2^32: as a signed word it turns into 2208988800 -
// 4294967296 = -2085978496.
static constexpr time_t YEAR_2040 = 2'208'988'800;

// The caller must have made "file", owned by 7:8 with the times checked below, and "link" pointing
// to it. The size is a parameter because the oldest layout reports a marker instead of the real
// one.
template <typename Old>
static void check_status(int (*by_path)(const char*, Old*), int (*by_link)(const char*, Old*),
                         int (*by_fd)(int, Old*), off_t size)
{
    struct stat now;
    // Both records compared with memcmp() below start out with the same fill pattern, so padding
    // that the calls leave alone compares equal.
    guarded<Old> old, again, link;
    check_context("the record of %zu bytes", sizeof(Old));
    // The path call has to follow the link and describe the file, while the link call has to stop
    // at the link itself.
    CHECK(stat("file", &now) == 0 && by_path("link", &old) == 0 && by_link("link", &link) == 0);
    CHECK_OK(by_fd(open("file", O_RDONLY), &again));
    CHECK(memcmp(&old, &again, sizeof(Old)) == 0 && S_ISLNK(link->st_mode));
    CHECK(old->st_dev == now.st_dev && old->st_ino == now.st_ino && old->st_mode == now.st_mode &&
          old->st_nlink == 1);
    CHECK(old->st_uid == 7 && old->st_gid == 8 && old->st_blocks == now.st_blocks &&
          int(old->st_blksize) == now.st_blksize);
    // The 5 microseconds set by the caller must come back as 5000 nanoseconds.
    CHECK(old->st_atim.tv_sec == 1000 && old->st_mtim.tv_sec == 2000 && old->st_mtim.tv_nsec == 5000);
    CHECK_EQ(old->st_size, size);
    CHECK_ERROR(by_path("absent", &old), ENOENT);
    // The file exists, so the null record is what makes this fail.
    CHECK_ERROR(by_path("file", nullptr), EFAULT);
}

TEST(status_records_agree_with_the_current_one)
{
    const timeval50 times[] = {{1000, 0}, {2000, 5}};
    const int fd = CHECK_OK(compat_43_creat("file", 0640));
    CHECK(ftruncate(fd, HUGE_SIZE) == 0 && fchown(fd, 7, 8) == 0 && symlink("file", "link") == 0);
    // Setting the times through the link puts them on the file, where check_status() looks for
    // them.
    CHECK_OK(compat_50_utimes("link", times));

    check_status(compat_43_stat, compat_43_lstat, compat_43_fstat, STAT43_SIZE_TOO_LARGE);
    check_status(compat_12_stat, compat_12_lstat, compat_12_fstat, HUGE_SIZE);
    check_status(compat_30___stat13, compat_30___lstat13, compat_30___fstat13, HUGE_SIZE);
    check_status(compat_50___stat30, compat_50___lstat30, compat_50___fstat30, HUGE_SIZE);
}

TEST(late_time_is_clamped_only_in_the_oldest_record)
{
    int ends[2];
    const timespec late = {YEAR_2040};
    timespec before;
    guarded<stat43> oldest;
    guarded<stat30> newer;
    // The pipe takes its times from the clock at its creation, so it is made while the clock
    // stands in 2040. The clock belongs to the whole system and is set back before the values are
    // compared, so that a mismatch does not leave it wrong.
    CHECK(clock_gettime(CLOCK_REALTIME, &before) == 0 && clock_settime(CLOCK_REALTIME, &late) == 0);
    CHECK(pipe(ends) == 0 && compat_43_fstat(ends[0], &oldest) == 0 &&
          compat_50___fstat30(ends[0], &newer) == 0);
    CHECK_OK(clock_settime(CLOCK_REALTIME, &before));
    CHECK_EQ(oldest->st_mtim.tv_sec, INT32_MAX);
    // The newer record keeps the low 32 bits, here -2085978496, instead of clamping.
    CHECK_EQ(newer->st_mtim.tv_sec, int32_t(YEAR_2040));
}

TEST(offsets_are_signed_words)
{
    struct stat status;
    const int fd = CHECK_OK(compat_43_creat("file", 0644));
    // The offset must be widened with its sign: 100 - 10 = 90. Taken as unsigned, -10 would be
    // 4294967286 and land far behind the end.
    CHECK(compat_43_truncate("file", 100) == 0 && compat_43_lseek(fd, -10, SEEK_END) == 90);
    CHECK(compat_43_ftruncate(fd, 50) == 0 && fstat(fd, &status) == 0 && status.st_size == 50);
    CHECK_ERROR(compat_43_ftruncate(fd, -1), EINVAL);
    CHECK(compat_50_mknod("node", S_IFCHR | 0600, 0x80000302) == 0 && stat("node", &status) == 0);
    // Both sides are compared as 64-bit numbers, so a device number widened with its sign,
    // 0xffffffff80000302, would fail.
    CHECK_EQ(status.st_rdev, 0x80000302);
}

TEST(file_system_records_and_handles)
{
    static struct statvfs now;
    guarded<statvfs90> newer;
    guarded<statfs12> old, listed;
    guarded<fhandle30> handle;
    guarded<stat13> status;
    write_text("file", "text");

    CHECK_OK(compat_30_getfh("file", &handle));
    CHECK(compat_30_fhstat(&handle, &status) == 0 && status->st_size == 4);
    CHECK_OK(compat_30_fhopen(&handle, O_RDONLY));
    // The handle's record is compared with that of "/", so the test's directory has to lie on the
    // root file system.
    CHECK(statvfs1("/", &now, ST_WAIT) == 0 && compat_20_fhstatfs(&handle, &old) == 0);
    CHECK(old->f_type == 1 && old->f_bsize == int(now.f_frsize) && old->f_bfree == int(now.f_bfree));
    CHECK(old->f_bavail == int(now.f_bfree - now.f_bresvd) && old->f_fsid == now.f_fsidx);
    CHECK_TEXT(old->f_mntfromname, now.f_mntfromname);
    // The size covers one record and a fraction. The fraction must not be used: the count is 1 and
    // the guard behind the record stays whole.
    CHECK_EQ(compat_20_getfsstat(&listed, sizeof(statfs12) + 100, MNT_WAIT), 1);
    CHECK_EQ(memcmp(&listed, &old, sizeof(statfs12)), 0);

    CHECK_OK(compat_90_statvfs1("file", &newer, ST_WAIT));
    CHECK(newer->f_ffree == now.f_ffree && newer->f_namemax == now.f_namemax);
    CHECK_TEXT(newer->f_mntonname, "/");

    vfsconf type;
    size_t size = sizeof(type);
    int path[] = {CTL_VFS, VFS_GENERIC, VFS_CONF, 1};
    CHECK_OK(sysctl(path, countof(path), &type, &size, nullptr, 0));
    CHECK_TEXT(type.name, "ffs");
    path[3] = 8;
    CHECK_ERROR(sysctl(path, countof(path), &type, &size, nullptr, 0), EOPNOTSUPP);

    // The low bits of the command hold the quota type. Users are 0 and groups 1, so 2 has to be
    // refused.
    CHECK_ERROR(compat_50_quotactl("/", Q_GETQUOTA << Q_COMMAND_SHIFT | 2, 0, &type), EINVAL);
    // Root is given up last, since the mounts' records and handles above are fetched with its
    // rights.
    become_user(100);
    CHECK_ERROR(compat_30_getfh("file", &handle), EPERM);
}

// Read a few at a time, every name must appear once.
template <typename Old>
static void check_listing(int names, auto read_some)
{
    const int fd = CHECK_OK(open(".", O_RDONLY));
    // One bit for each name, so `names` must stay below 64 for the shift in the final check to be
    // defined.
    uint64_t seen = 0;
    int entries = 0;
    guarded<uint32_t[128]> buffer;
    // Even the shortest record takes 12 bytes. The call must return 0 without skipping an entry,
    // or the count at the end falls short.
    CHECK_EQ(read_some(fd, &buffer, 8), 0);
    while (const int length = CHECK_OK(read_some(fd, &buffer, 48))) {
        for (int at = 0; at < length; ++entries) {
            const auto* entry = reinterpret_cast<const Old*>(reinterpret_cast<char*>(&buffer) + at);
            // A record is 8 bytes of header, the name and its NUL, rounded up to 4: a name of 2
            // takes 11, so 12, and one of 10 takes 19, so 20.
            CHECK(entry->d_namlen == strlen(entry->d_name) &&
                  entry->d_reclen == (entry->d_namlen + 12) / 4 * 4);
            seen |= entry->d_name[0] == 'n' ? uint64_t{1} << (entry->d_name[1] - '0') : 0;
            at += entry->d_reclen;
        }
    }
    // The 2 are "." and "..". The bits show that no name is missing, the count that none came
    // twice.
    CHECK(entries == names + 2 && seen == (uint64_t{1} << names) - 1);
}

TEST(directories_are_read_in_the_old_layouts)
{
    constexpr int NAMES = 60;
    for (int i = 0; i < NAMES; ++i) {
        char name[16];
        // Lengths run from 2 to 10 so that record sizes vary: 0 gives "n0", 10 gives "n:a". The
        // second character goes from '0' to 'k' and never meets a slash.
        snprintf(name, sizeof(name), "n%c%.*s", '0' + i, i % 9, "ameofmine");
        write_text(name, "");
    }
    int32_t base;
    check_listing<dirent43>(
        NAMES, [&](int fd, void* to, size_t size) { return compat_43_getdirentries(fd, to, size, &base); });
    check_listing<dirent12>(
        NAMES, [&](int fd, void* to, size_t size) { return compat_12_getdirentries(fd, to, size, &base); });
    check_listing<dirent12>(NAMES, compat_30_getdents);
    CHECK_ERROR(compat_12_getdirentries(open("n0", O_RDONLY), &base, 4, &base), ENOTDIR);
    CHECK_ERROR(compat_30_getdents(open("n0", O_RDONLY), &base, 4), EINVAL);
}

// The names in a directory, each followed by a slash: as getdents() lists them, or as the old layout's read
// of two or three records a call does, which goes on each time from the offset that the last record taken
// gave.
static void names_in(const char* path, bool old_layout, char* names, size_t size)
{
    const int fd = CHECK_OK(open(path, O_RDONLY | O_DIRECTORY));
    size_t used = 0;
    alignas(dirent) char buffer[2048];
    int32_t base;
    for (;;) {
        const int length = CHECK_OK(old_layout ? compat_12_getdirentries(fd, buffer, 48, &base)
                                               : getdents(fd, buffer, sizeof buffer));
        if (length == 0)
            break;
        for (int at = 0; at < length;) {
            const char* record = &buffer[at];
            const char* name = old_layout ? reinterpret_cast<const dirent12*>(record)->d_name
                                          : reinterpret_cast<const dirent*>(record)->d_name;
            used += snprintf(names + used, size - used, "%s/", name);
            // snprintf() returns the length it wanted, so this catches a cut name, and keeps `size
            // - used` from wrapping in the next round.
            CHECK(used < size);
            at += old_layout ? reinterpret_cast<const dirent12*>(record)->d_reclen
                             : reinterpret_cast<const dirent*>(record)->d_reclen;
        }
    }
    CHECK_OK(close(fd));
}

// The directories that the kernel makes up leave gaps in their offsets (entries not shown, terminals not in
// use): an old-layout read that takes a few of the records read must go on where the last one it took ends.
TEST(made_up_directories_are_read_in_the_old_layouts)
{
    procfs_args process_args = {PROCFS_ARGSVERSION, 0};
    ptyfs_args terminal_args = {.version = PTYFS_ARGSVERSION, .gid = 0, .mode = 0600, .flags = 0};
    static const struct {
        const char* type;
        const char* mounted_on;
        void* data;
        size_t data_size;
        const char* listed;
    } made_up[] = {
        {MOUNT_KERNFS, "kern", nullptr, 0, "kern"},
        {MOUNT_PROCFS, "proc", &process_args, sizeof process_args, "proc"},
        {MOUNT_FDESC, "fdesc", nullptr, 0, "fdesc/fd"},
        {MOUNT_PTYFS, "pts", &terminal_args, sizeof terminal_args, "pts"},
    };
    for (const auto& fs : made_up) {
        CHECK_OK(mkdir(fs.mounted_on, 0755));
        CHECK_OK(mount(fs.type, fs.mounted_on, 0, fs.data, fs.data_size));
    }
    // Descriptors and terminals with gaps between them.
    int masters[3], files[3];
    for (int i = 0; i < 3; i++) {
        files[i] = CHECK_OK(open(".", O_RDONLY));
        masters[i] = CHECK_OK(open("/dev/ptmx", O_RDWR));
        CHECK_OK(ioctl(masters[i], TIOCGRANTPT, nullptr));
    }
    // Closing the middle ones leaves the gaps, with neighbours in use on both sides.
    CHECK_OK(close(files[1]));
    CHECK_OK(close(masters[1]));

    for (const auto& fs : made_up) {
        check_context("%s", fs.listed);
        static char listed[4096], read_old[4096];
        // Each call opens the lowest free descriptor and closes it again, so both listings of
        // fdesc/fd contain the same extra entry.
        names_in(fs.listed, false, listed, sizeof listed);
        names_in(fs.listed, true, read_old, sizeof read_old);
        CHECK_TEXT(read_old, listed);
        // Two empty listings would agree as well, so something must follow the dot entries.
        CHECK(strncmp(listed, "./../", 5) == 0 && strlen(listed) > 5);
    }
    CHECK(close(files[0]) == 0 && close(files[2]) == 0 && close(masters[0]) == 0 && close(masters[2]) == 0);
    for (const auto& fs : made_up)
        CHECK_OK(unmount(fs.mounted_on, 0));
}

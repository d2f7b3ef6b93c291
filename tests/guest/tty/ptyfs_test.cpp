// The pseudo-terminal file system: slaves named by number under the mount, for as long as their master is
// in use.
#include "abi/device.h"
#include "abi/dirent.h"
#include "abi/mount.h"
#include "abi/ptyfs.h"
#include "terminal.h"

// Checks the pseudo-terminal file system from the outside: a test mounts it on a fresh directory,
// opens a master through /dev/ptmx, grants the slave with TIOCGRANTPT and asks for its path with
// TIOCPTSNAME. That path is then held against what stat, getdents or the mount table say. Mounts
// and terminal numbers are shared by the whole system, so a test closes its masters and unmounts
// what it mounted before it ends. Work that changes a process for good, such as giving up root or
// a chroot, is left to a child.
static constexpr gid_t GRANTED_GROUP = 5;
static constexpr mode_t GRANTED_MODE = 0620;
static constexpr unsigned MULTIPLEXER_MAJOR = 165;

// The directory must not exist yet, as mkdir would fail with EEXIST. `flags` are those of the
// mount call, such as MNT_RELATIME; the flags inside the file system's own arguments stay 0.
static void mount_terminals(const char* path, gid_t gid = GRANTED_GROUP, mode_t mode = GRANTED_MODE,
                            uint32_t flags = 0)
{
    CHECK_OK(mkdir(path, 0755));
    ptyfs_args args = {.version = PTYFS_ARGSVERSION, .gid = gid, .mode = mode, .flags = 0};
    CHECK_OK(mount(MOUNT_PTYFS, path, flags, &args, sizeof args));
}

// Where the slave of terminal `number` should be, as this process sees the mount.
static const char* slave_in(const char* mount_point, int number)
{
    // One buffer serves all calls, so a result holds only until the next call.
    static char path[MAXPATHLEN];
    struct statvfs mounted;
    CHECK_OK(statvfs1(mount_point, &mounted, ST_WAIT));
    snprintf(path, sizeof path, "%s/%d", mounted.f_mntonname, number);
    return path;
}

TEST(a_granted_slave_is_the_callers_and_carries_data)
{
    mount_terminals("p");
    CHECK_CHILD(spawn([] {
        // Before the open and the grant, so that the slave's owner, checked below, is 100 and not
        // root.
        become_user(100);
        const int master = CHECK_OK(open("/dev/ptmx", O_RDWR));
        CHECK_OK(ioctl(master, TIOCGRANTPT, nullptr));
        const ptmget names = ioctl_get<ptmget>(master, TIOCPTSNAME);
        CHECK_TEXT(names.slave_path, slave_in("p", names.slave));
        struct stat status;
        CHECK_OK(stat(names.slave_path, &status));
        CHECK_EQ(status.st_mode, S_IFCHR | GRANTED_MODE);
        CHECK_EQ(status.st_uid, 100);
        CHECK_EQ(status.st_gid, GRANTED_GROUP);

        // The listing shows it, with its number as the name.
        const int directory = CHECK_OK(open("p", O_RDONLY | O_DIRECTORY));
        char buffer[256];
        const int length = CHECK_OK(getdents(directory, buffer, sizeof buffer));
        // Three records of 32 bytes, the terminal's being the third, at offset 64. A second
        // terminal in use under the mount would make the length 128.
        CHECK_EQ(length, 3 * 32);
        const auto* record = reinterpret_cast<const dirent*>(buffer + 2 * 32);
        CHECK_EQ(record->d_type, DT_CHR);
        CHECK_EQ(record->d_fileno, status.st_ino);
        char number[16];
        snprintf(number, sizeof number, "%d", names.slave);
        CHECK_TEXT(record->d_name, number);
        CHECK_OK(close(directory));

        terminal t;
        t.master = master;
        t.slave = CHECK_OK(open(names.slave_path, O_RDWR));
        // Raw modes keep the terminal from echoing, translating or interpreting bytes of the
        // pattern.
        t.make_raw();
        constexpr size_t SIZE = 64 * 1024;
        static uint8_t bytes[SIZE];
        for (const auto& [from, to] : {std::pair{t.master, t.slave}, {t.slave, t.master}}) {
            // The writer is a process of its own because a write of 64 KiB may have to wait until
            // the other side reads. It fills its own copy of `bytes`, so the parent's buffer gets
            // the pattern only through the terminal.
            const pid_t writer = spawn([from = from] {
                fill_pattern(bytes, SIZE, from);
                CHECK_EQ(write(from, bytes, SIZE), SIZE);
            });
            // Reads may come back short, so they are added up. If each is full, 16 reads of 4000
            // bytes leave 1536 for the last.
            for (size_t got = 0; got < SIZE;)
                got += CHECK_OK(read(to, bytes + got, min<size_t>(SIZE - got, 4000)));
            CHECK(has_pattern(bytes, SIZE, from));
            CHECK_CHILD(writer);
        }
        CHECK_OK(close(t.slave));
        CHECK_OK(close(t.master));
        // The destructor closes both members again; -1 keeps it off descriptor numbers that are no
        // longer its own.
        t.master = t.slave = -1;
        CHECK_ERROR(stat(names.slave_path, &status), ENOENT);
    }));
    CHECK_OK(unmount("p", 0));
}

TEST(names_that_are_not_terminals_in_use)
{
    mount_terminals("p");
    struct stat status;
    CHECK_ERROR(stat("p/0", &status), ENOENT);
    // Too large for any integer type here: it must not wrap round to the number of some terminal.
    CHECK_ERROR(stat("p/123456789012345678901234567890", &status), ENOENT);
    CHECK_ERROR(stat("p/tty", &status), ENOENT);
    CHECK_ERROR(open("p/new", O_CREAT | O_WRONLY, 0644), EROFS);
    const int directory = CHECK_OK(open("p", O_RDONLY | O_DIRECTORY));
    char buffer[64];
    // One byte short of a record. The answer must be an error, since 0 would mean the end of the
    // directory.
    CHECK_ERROR(getdents(directory, buffer, 31), EINVAL);
    CHECK_OK(close(directory));
    CHECK_OK(stat("p", &status));
    CHECK_EQ(status.st_mode, S_IFDIR | 0555);
    CHECK_OK(unmount("p", 0));

    // With no mount left, terminals have their fixed names again.
    const terminal t;
    CHECK(strncmp(t.slave_path, "/dev/ttyp", 9) == 0);
}

TEST(a_chrooted_caller_sees_its_own_mount_and_the_shared_nodes)
{
    mount_terminals("p");
    CHECK_OK(mkdir("jail", 0755));
    CHECK_OK(mkdir("jail/dev", 0755));
    CHECK_OK(mknod("jail/dev/ptmx", S_IFCHR | 0666, makedev(MULTIPLEXER_MAJOR, 0)));
    // Group 6 and mode 0640 differ from the first mount's 5 and 0620, and the 0604 set below
    // differs from both modes, so the mode seen later tells where it came from.
    mount_terminals("jail/q", GRANTED_GROUP + 1, 0640);

    // A grant through the first mount, then a change that the node keeps.
    const int master = CHECK_OK(open("/dev/ptmx", O_RDWR));
    CHECK_OK(ioctl(master, TIOCGRANTPT, nullptr));
    const ptmget names = ioctl_get<ptmget>(master, TIOCPTSNAME);
    CHECK_TEXT(names.slave_path, slave_in("p", names.slave));
    CHECK_OK(chmod(names.slave_path, 0604));
    // Frees the number, which the child's open is then expected to get again.
    CHECK_OK(close(master));

    // The child makes no grant of its own, so the 0604 it finds can only be what the chmod left on
    // the node.
    CHECK_CHILD(spawn([number = names.slave] {
        CHECK_OK(chroot("jail"));
        const int again = CHECK_OK(open("/dev/ptmx", O_RDWR));
        const ptmget seen = ioctl_get<ptmget>(again, TIOCPTSNAME);
        CHECK_EQ(seen.slave, number);
        char expected[32];
        snprintf(expected, sizeof expected, "/q/%d", number);
        CHECK_TEXT(seen.slave_path, expected);
        struct stat status;
        CHECK_OK(stat(expected, &status));
        CHECK_EQ(status.st_mode, S_IFCHR | 0604);
        CHECK_OK(close(again));
    }));
    CHECK_OK(unmount("jail/q", 0));
    CHECK_OK(unmount("p", 0));
}

// A modification time set alone on a mount that keeps access times relative to it brings the access time up
// to now, not to the marker of a time not given.
TEST(a_modification_time_set_alone_leaves_a_real_access_time)
{
    mount_terminals("p", GRANTED_GROUP, GRANTED_MODE, MNT_RELATIME);
    const int master = CHECK_OK(open("/dev/ptmx", O_RDWR));
    CHECK_OK(ioctl(master, TIOCGRANTPT, nullptr));
    const ptmget names = ioctl_get<ptmget>(master, TIOCPTSNAME);
    struct stat before;
    CHECK_OK(stat(names.slave_path, &before));
    // Access time first, then modification time; UTIME_OMIT stands in the nanoseconds of the one
    // to leave out.
    const timespec times[] = {{0, UTIME_OMIT}, {1000, 0}};
    CHECK_OK(utimensat(AT_FDCWD, names.slave_path, times, 0));
    struct stat status;
    CHECK_OK(stat(names.slave_path, &status));
    CHECK_EQ(status.st_mtim.tv_sec, 1000);
    CHECK(status.st_atim.tv_sec >= before.st_atim.tv_sec);
    // UTIME_OMIT lies outside the range of valid nanoseconds, so a marker stored as a time would
    // fail here.
    CHECK(status.st_atim.tv_nsec >= 0 && status.st_atim.tv_nsec < 1000000000);
    CHECK_OK(close(master));
    CHECK_OK(unmount("p", 0));
}

// The terminals that a listing of `path` names, read two records a call.
static uint64_t listed_terminals(const char* path)
{
    const int directory = CHECK_OK(open(path, O_RDONLY | O_DIRECTORY));
    uint64_t listed = 0;
    char buffer[2 * 32];
    // Bit n of the result stands for terminal n. The small buffer makes the listing resume from
    // the directory's offset again and again, until a call returns 0.
    while (const int length = CHECK_OK(getdents(directory, buffer, sizeof buffer))) {
        for (int at = 0; at < length;) {
            const auto* record = reinterpret_cast<const dirent*>(buffer + at);
            // Passes over the directory's entries for itself and its parent.
            if (record->d_type == DT_CHR)
                listed |= uint64_t{1} << strtoll(record->d_name, nullptr, 10);
            at += record->d_reclen;
        }
    }
    CHECK_OK(close(directory));
    return listed;
}

// However many are in use, and wherever the last of them lies in the table of terminals, each is listed.
TEST(every_terminal_in_use_is_listed)
{
    static constexpr int MOST = 20;
    mount_terminals("p");
    int masters[MOST];
    uint64_t in_use = 0;
    for (int& master : masters) {
        master = CHECK_OK(open("/dev/ptmx", O_RDWR));
        CHECK_OK(ioctl(master, TIOCGRANTPT, nullptr));
        const int number = ioctl_get<ptmget>(master, TIOCPTSNAME).slave;
        // A number of 64 or more would not fit the mask, and the shift by it would be undefined.
        CHECK(number >= 0 && number < 64);
        in_use |= uint64_t{1} << number;
        // Checked after each open, so that listings of 1 to 20 terminals are tried, with the last
        // record falling by turns first and second in the buffer.
        CHECK_EQ(listed_terminals("p"), in_use);
    }
    for (const int master : masters)
        CHECK_OK(close(master));
    CHECK_EQ(listed_terminals("p"), uint64_t{0});
    CHECK_OK(unmount("p", 0));
}

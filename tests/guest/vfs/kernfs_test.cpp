// The kernel information file system: each file reads as what sysctl and the other calls report.
#include "abi/dirent.h"
#include "abi/kernfs.h"
#include "abi/mount.h"
#include "abi/sched.h"
#include "abi/sysctl.h"
#include "check.h"

// Mounts the kernel information file system on "k" and compares each file with an independent
// source: sysctl, gettimeofday, or the nodes in /dev. Most contents go through read_whole, which
// also holds the file's size to its attributes; check_number builds on it for files of a single
// number. The host name is the one file written here, and its test saves the old name first and
// puts it back. Each test mounts and unmounts for itself.
static void mount_kernel()
{
    CHECK_OK(mkdir("k", 0755));
    CHECK_OK(mount(MOUNT_KERNFS, "k", 0, nullptr, 0));
}

// The whole file, which must be as long as its attributes say.
static char* read_whole(const char* path, size_t* length = nullptr)
{
    // The text is allocated by read_file and passed on to the caller, who frees it.
    size_t size;
    char* text = read_file(path, &size);
    struct stat st;
    CHECK_OK(stat(path, &st));
    CHECK_EQ(st.st_size, size);
    if (length)
        *length = size;
    return text;
}

static void check_number(const char* path, long long expected)
{
    char* text = read_whole(path);
    char wanted[32];
    // The match is exact, newline included: a value of 100 must read as "100\n", with no padding.
    snprintf(wanted, sizeof wanted, "%lld\n", expected);
    CHECK_TEXT(text, wanted);
    free(text);
}

TEST(files_read_as_the_kernel_reports)
{
    mount_kernel();
    check_number("k/hz", sysctl_get<clockinfo>("kern.clockrate").hz);
    check_number("k/pagesize", sysctl_get("hw.pagesize"));
    // The file counts pages where sysctl counts bytes: 8 MB in pages of 4096 would read as 2048.
    check_number("k/physmem", sysctl_get("hw.physmem") / sysctl_get("hw.pagesize"));
    const timespec boot = sysctl_get<timespec>("kern.boottime");
    check_number("k/boottime", boot.tv_sec);

    char* version = read_whole("k/version");
    size_t size = 0;
    int path[SYSCTL_MAX_DEPTH];
    unsigned length;
    CHECK_OK(sysctl_resolve("kern.version", path, &length));
    char* reported = static_cast<char*>(sysctl_fetch(path, length, &size));
    CHECK_TEXT(version, reported);
    free(version);
    free(reported);
    char* notice = read_whole("k/copyright");
    // There is no second source to compare the notice with, so only its form is checked: some text
    // that ends in a newline.
    CHECK(strlen(notice) > 1 && notice[strlen(notice) - 1] == '\n');
    free(notice);

    // The load averages in their raw fixed point, with the scale.
    const loadavg load = sysctl_get<loadavg>("vm.loadavg");
    char* averages = read_whole("k/loadavg");
    long long fields[4];
    char* at = averages;
    // Each call skips the blank before its number and leaves `at` behind it, so after four fields
    // only the newline may remain.
    for (long long& field : fields)
        field = strtoll(at, &at, 10);
    CHECK_TEXT(at, "\n");
    // The scale: 2048 stands for a load of 1.0, so 3072 would be 1.5.
    CHECK_EQ(fields[3], 2048);
    // The load may move between the sysctl and the read, so the file may exceed the earlier figure
    // by up to one whole unit of load.
    CHECK_BETWEEN(fields[0], 0, load.ldavg[0] + 2048);
    free(averages);

    // "time" is seconds and microseconds; "boottime" is also the boot time's modification time.
    timeval before, after;
    CHECK_OK(gettimeofday(&before, nullptr));
    // Read between two clock readings, which bound the seconds it may show.
    char* now = read_whole("k/time");
    CHECK_OK(gettimeofday(&after, nullptr));
    char* end;
    const long long seconds = strtoll(now, &end, 10);
    const long long microseconds = strtoll(end, &end, 10);
    CHECK_TEXT(end, "\n");
    CHECK_BETWEEN(seconds, before.tv_sec, after.tv_sec);
    CHECK_BETWEEN(microseconds, 0, 999999);
    free(now);
    struct stat st;
    CHECK_OK(stat("k/boottime", &st));
    CHECK_EQ(st.st_mtim.tv_sec, boot.tv_sec);
    CHECK_EQ(st.st_uid, 0);
    CHECK_EQ(st.st_mode, S_IFREG | 0444);
    CHECK_OK(stat("k/time", &st));
    // The modification time is taken at the stat, later than `after`, hence the extra second.
    CHECK_BETWEEN(st.st_mtim.tv_sec, before.tv_sec, after.tv_sec + 1);
    CHECK_OK(unmount("k", 0));
}

TEST(host_name_is_written_whole_from_the_start)
{
    mount_kernel();
    char old[256] = {};
    size_t old_length = sizeof old;
    // Kept for the end of the test, since the host name outlives this mount.
    CHECK_OK(sysctlbyname("kern.hostname", old, &old_length, nullptr, 0));

    const int fd = CHECK_OK(open("k/hostname", O_WRONLY));
    // The newline is not part of the name: five bytes set "name", and reading the file adds the
    // newline back.
    CHECK_EQ(write(fd, "name\n", 5), 5);
    char name[256] = {};
    size_t name_length = sizeof name;
    CHECK_OK(sysctlbyname("kern.hostname", name, &name_length, nullptr, 0));
    CHECK_TEXT(name, "name");
    char* text = read_whole("k/hostname");
    CHECK_TEXT(text, "name\n");
    free(text);

    char too_long[256];
    memset(too_long, 'x', sizeof too_long);
    // One byte over the 255 that a write may bring; it is refused, not cut short.
    CHECK_ERROR(pwrite(fd, too_long, sizeof too_long, 0), EIO);
    // A name is replaced as a whole, so a write at any offset but the start is refused.
    CHECK_ERROR(pwrite(fd, "abc", 3, 5), EINVAL);
    // 255 bytes are taken, but a name longer than 253 no longer reads back.
    CHECK_EQ(pwrite(fd, too_long, 255, 0), 255);
    // The call before overwrote the length with that of "name", so it must be set back to the
    // buffer's size.
    name_length = sizeof name;
    CHECK_OK(sysctlbyname("kern.hostname", name, &name_length, nullptr, 0));
    CHECK_EQ(strlen(name), 255);
    CHECK_ERROR(open("k/hostname", O_RDONLY), EINVAL);
    // The descriptor opened earlier still writes, though the file just refused to open for
    // reading. 253 bytes and the newline read back as 254.
    CHECK_EQ(pwrite(fd, too_long, 253, 0), 253);
    text = read_whole("k/hostname");
    CHECK_EQ(strlen(text), 254);
    free(text);
    CHECK_OK(close(fd));
    // Restored by sysctl, with the length excluding the terminator.
    CHECK_OK(sysctlbyname("kern.hostname", nullptr, nullptr, old, strlen(old)));

    // Only its owner may write it; the other files are read-only for everyone.
    CHECK_CHILD(spawn([] {
        // In a child, so that the test itself keeps the rights it needs to unmount.
        become_user(1000);
        CHECK_ERROR(open("k/hostname", O_WRONLY), EACCES);
        CHECK_ERROR(open("k/hz", O_WRONLY), EACCES);
        // This node has mode 0400, so others may not even read it, unlike the host name.
        CHECK_ERROR(open("k/rrootdev", O_RDONLY), EACCES);
        CHECK_OK(close(CHECK_OK(open("k/hostname", O_RDONLY))));
    }));
    CHECK_OK(unmount("k", 0));

    // A read-only mount takes no name.
    CHECK_OK(mount(MOUNT_KERNFS, "k", MNT_RDONLY, nullptr, 0));
    CHECK_ERROR(open("k/hostname", O_WRONLY), EROFS);
    CHECK_OK(close(CHECK_OK(open("k/hostname", O_RDONLY))));
    CHECK_OK(unmount("k", 0));
}

// The message buffer reads as the ring from its oldest byte; a read stops where the ring wraps.
TEST(message_buffer_reads_oldest_first)
{
    mount_kernel();
    int path[SYSCTL_MAX_DEPTH];
    unsigned length;
    CHECK_OK(sysctl_resolve("kern.msgbuf", path, &length));
    size_t size = 0;
    char* expected = static_cast<char*>(sysctl_fetch(path, length, &size));
    CHECK_EQ(size, sysctl_get("kern.msgbufsize"));

    // The spare byte keeps the request above zero once all `size` bytes are in, so the final 0
    // from read means end of file and not an empty request.
    char* text = static_cast<char*>(malloc(size + 1));
    const int fd = CHECK_OK(open("k/msgbuf", O_RDONLY));
    size_t got = 0;
    int reads = 0;
    for (ssize_t n; (n = CHECK_OK(read(fd, text + got, size + 1 - got))) > 0; reads++)
        got += n;
    CHECK_OK(close(fd));
    CHECK_EQ(got, size);
    // One read if the oldest byte lies at the start of the ring, two if the text wraps.
    CHECK_BETWEEN(reads, 1, 2);
    CHECK(memcmp(text, expected, size) == 0);
    struct stat st;
    CHECK_OK(stat("k/msgbuf", &st));
    CHECK_EQ(st.st_size, size);
    free(text);
    free(expected);
    CHECK_OK(unmount("k", 0));
}

TEST(root_lists_fixed_entries_and_refuses_changes)
{
    mount_kernel();
    const int fd = CHECK_OK(open("k", O_RDONLY | O_DIRECTORY));
    char buffer[1024];
    // One byte less than a record, which is 32 bytes here.
    CHECK_ERROR(getdents(fd, buffer, 31), EINVAL);
    char names[512] = {};
    for (int n; (n = CHECK_OK(getdents(fd, buffer, sizeof buffer))) > 0;) {
        for (int at = 0; at < n;) {
            const auto* record = reinterpret_cast<const dirent*>(buffer + at);
            CHECK_EQ(record->d_reclen, 32);
            if (names[0])
                strlcat(names, " ", sizeof names);
            strlcat(names, record->d_name, sizeof names);
            char entry[64];
            snprintf(entry, sizeof entry, "k/%s", record->d_name);
            struct stat st;
            CHECK_OK(lstat(entry, &st));
            // ".." leads out of the mount, so its number need not agree with what lstat finds
            // there.
            if (strcmp(record->d_name, "..") != 0)
                CHECK_EQ(st.st_ino, record->d_fileno);
            at += record->d_reclen;
        }
    }
    CHECK_TEXT(names,
               ". .. boottime copyright hostname hz loadavg msgbuf pagesize physmem rootdev rrootdev time "
               "version");

    // Offsets count entries: the fourth is "copyright", whose number is its place + 2.
    CHECK_EQ(lseek(fd, 3, SEEK_SET), 3);
    // Room for exactly one record, so the entry at the new offset comes back alone.
    CHECK_EQ(getdents(fd, buffer, 32), 32);
    const auto* record = reinterpret_cast<const dirent*>(buffer);
    CHECK_TEXT(record->d_name, "copyright");
    CHECK_EQ(record->d_fileno, 5);
    CHECK_EQ(record->d_type, DT_REG);
    CHECK_OK(close(fd));

    struct stat st;
    CHECK_OK(stat("k", &st));
    CHECK_EQ(st.st_nlink, 2);
    // The same rule as for the entries: "." has place 0, and 0 + 2 is 2.
    CHECK_EQ(st.st_ino, 2);
    CHECK_ERROR(open("k/nothing", O_RDONLY), ENOENT);
    CHECK_ERROR(open("k/hz/x", O_RDONLY), ENOTDIR);
    // The mount is not read-only; the file system itself refuses every change to its names with
    // EROFS.
    CHECK_ERROR(open("k/new", O_CREAT | O_WRONLY, 0644), EROFS);
    CHECK_ERROR(unlink("k/hz"), EROFS);
    CHECK_ERROR(rename("k/hz", "k/hz2"), EROFS);
    CHECK_ERROR(mkdir("k/dir", 0755), EROFS);
    CHECK_ERROR(symlink("hz", "k/link"), EROFS);
    const int directory = CHECK_OK(open("k", O_RDONLY));
    CHECK_ERROR(read(directory, buffer, 1), EISDIR);
    CHECK_OK(close(directory));
    CHECK_EQ(pathconf("k/hz", _PC_LINK_MAX), 32767);
    CHECK_EQ(pathconf("k/hz", _PC_MAX_CANON), 255);
    CHECK_EQ(pathconf("k/hz", _PC_ACL_EXTENDED), 0); // the generic answer
    CHECK_ERROR(pathconf("k/hz", _PC_NAME_MAX), EINVAL);
    // The refused update leaves the mount as it was, and the unmount below still works.
    CHECK_ERROR(mount(MOUNT_KERNFS, "k", MNT_UPDATE, nullptr, 0), EOPNOTSUPP);
    CHECK_OK(unmount("k", 0));
}

// The root device as a block node and its raw twin as a character node, both the root's own.
TEST(root_device_nodes_name_the_root)
{
    mount_kernel();
    struct stat root, block, raw;
    CHECK_OK(stat("/", &root));
    CHECK_OK(stat("k/rootdev", &block));
    CHECK_OK(stat("k/rrootdev", &raw));
    CHECK(S_ISBLK(block.st_mode));
    CHECK_EQ(block.st_mode & 07777, 0400);
    // The node's own device number must be the one on which the root file system's files live.
    CHECK_EQ(block.st_rdev, root.st_dev);
    CHECK(S_ISCHR(raw.st_mode));

    // The raw node is the one /dev has beside the block node.
    bool found = false;
    const int dev = CHECK_OK(open("/dev", O_RDONLY | O_DIRECTORY));
    char buffer[4096];
    for (int n; !found && (n = CHECK_OK(getdents(dev, buffer, sizeof buffer))) > 0;) {
        for (int at = 0; at < n;) {
            const auto* record = reinterpret_cast<const dirent*>(buffer + at);
            // Moved on before the tests below, as `continue` would otherwise return to the same
            // record for ever.
            at += record->d_reclen;
            char name[600];
            snprintf(name, sizeof name, "/dev/%s", record->d_name);
            struct stat st;
            if (record->d_name[0] != 'r' || stat(name, &st) != 0 || !S_ISCHR(st.st_mode) ||
                st.st_rdev != raw.st_rdev)
                continue;
            // Dropping the leading "r" gives the block twin: "rsd0a" leads to "sd0a", which must
            // carry the root's device number.
            snprintf(name, sizeof name, "/dev/%s", record->d_name + 1);
            found = stat(name, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == root.st_dev;
        }
    }
    CHECK_OK(close(dev));
    CHECK(found);

    // The raw node opens the root's disk.
    char first[512];
    const int fd = CHECK_OK(open("k/rrootdev", O_RDONLY));
    // A raw disk transfers whole sectors, so the read asks for 512 bytes and not fewer.
    CHECK_EQ(read(fd, first, sizeof first), 512);
    CHECK_OK(close(fd));
    CHECK_OK(unmount("k", 0));
}

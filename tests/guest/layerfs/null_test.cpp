// The loopback and overlay file systems: what is done through them happens below, and the mounts come and go
// cleanly.
#include "../tty/terminal.h"
#include "../vfs/fifo_waiter.h"
#include "abi/fdesc.h"
#include "abi/layer.h"
#include "abi/mman.h"
#include "abi/mount.h"
#include "abi/procfs.h"
#include "abi/tmpfs.h"
#include "check.h"

static constexpr char LOWER[] = "lower";
static constexpr char UPPER[] = "upper";

static int mount_null(const char* target, const char* at, uint32_t flags = 0)
{
    layer_args args{};
    args.target = target;
    return mount(MOUNT_NULL, at, flags, &args, sizeof args);
}

static void mount_memory(const char* at)
{
    tmpfs_args args{};
    args.ta_version = TMPFS_ARGS_VERSION;
    args.ta_root_mode = 0777;
    CHECK_OK(mount(MOUNT_TMPFS, at, 0, &args, sizeof args));
}

// The directories of a layer, with a memory file system below.
static void memory_below()
{
    CHECK_OK(mkdir(LOWER, 0777));
    CHECK_OK(mkdir(UPPER, 0777));
    mount_memory(LOWER);
}

static bool exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// Both directories made; the layer shows `lower` at `upper`.
struct layered {
    explicit layered(bool memory_below = false, uint32_t flags = 0)
    {
        CHECK_OK(mkdir(LOWER, 0777));
        CHECK_OK(mkdir(UPPER, 0777));
        if (memory_below)
            mount_memory(LOWER);
        CHECK_OK(mount_null(LOWER, UPPER, flags));
        memory_ = memory_below;
    }
    layered(const layered&) = delete;
    ~layered()
    {
        CHECK_OK(unmount(UPPER, 0));
        if (memory_)
            CHECK_OK(unmount(LOWER, 0));
    }

private:
    bool memory_;
};

static void passes_through(bool memory_below)
{
    check_context(memory_below ? "over tmpfs" : "over ffs");
    layered layer(memory_below);

    write_text("upper/made-above", "above\n");
    CHECK_TEXT(read_file("lower/made-above"), "above\n");
    write_text("lower/made-below", "below\n");
    CHECK_TEXT(read_file("upper/made-below"), "below\n");

    const int fd = CHECK_OK(open("upper/made-below", O_WRONLY | O_APPEND));
    CHECK_EQ(write(fd, "more\n", 5), 5);
    CHECK_OK(close(fd));
    CHECK_TEXT(read_file("lower/made-below"), "below\nmore\n");

    CHECK_OK(rename("upper/made-above", "upper/renamed"));
    CHECK(!exists("lower/made-above"));
    CHECK_TEXT(read_file("lower/renamed"), "above\n");
    CHECK_OK(rename("upper/renamed", "upper/made-below")); // over an existing file
    CHECK_TEXT(read_file("lower/made-below"), "above\n");

    CHECK_OK(mkdir("upper/dir", 0755));
    struct stat below, above;
    CHECK_OK(stat("lower/dir", &below));
    CHECK(S_ISDIR(below.st_mode));
    CHECK_OK(symlink("made-below", "upper/dir/link"));
    char target[32] = {};
    CHECK_EQ(readlink("lower/dir/link", target, sizeof target - 1), 10);
    CHECK_TEXT(target, "made-below");
    CHECK_OK(link("upper/made-below", "upper/dir/hard"));
    CHECK_OK(stat("lower/made-below", &below));
    CHECK_EQ(below.st_nlink, 2);

    CHECK_OK(unlink("upper/dir/hard"));
    CHECK_OK(unlink("upper/dir/link"));
    CHECK_ERROR(rmdir("upper/nothing"), ENOENT);
    CHECK_OK(rmdir("upper/dir"));
    CHECK(!exists("lower/dir"));
    CHECK_OK(unlink("upper/made-below"));
    CHECK(!exists("lower/made-below"));

    // The same files under another device; "." is the directory itself.
    write_text("lower/f", "x");
    CHECK_OK(stat("lower/f", &below));
    CHECK_OK(stat("upper/f", &above));
    CHECK_EQ(above.st_ino, below.st_ino);
    CHECK(above.st_dev != below.st_dev);
    struct stat root, dot;
    CHECK_OK(stat(UPPER, &root));
    CHECK_OK(stat("upper/.", &dot));
    CHECK_EQ(dot.st_ino, root.st_ino);
    CHECK_EQ(dot.st_dev, root.st_dev);
    CHECK_OK(unlink("upper/f"));

    // The counts are those below, under the layer's own identity.
    struct statvfs lower_counts, upper_counts;
    CHECK_OK(statvfs1(LOWER, &lower_counts, ST_WAIT));
    CHECK_OK(statvfs1(UPPER, &upper_counts, ST_WAIT));
    if (!memory_below) { // the memory file system's counts follow free memory from one call to the next
        CHECK_EQ(upper_counts.f_blocks, lower_counts.f_blocks);
        CHECK_EQ(upper_counts.f_files, lower_counts.f_files);
    }
    CHECK_EQ(upper_counts.f_bsize, lower_counts.f_bsize);
    CHECK_EQ(upper_counts.f_namemax, lower_counts.f_namemax);
    CHECK_TEXT(upper_counts.f_fstypename, MOUNT_NULL);
    CHECK(upper_counts.f_fsidx.val[0] != lower_counts.f_fsidx.val[0]);
    CHECK(strstr(upper_counts.f_mntonname, UPPER) != nullptr);
    CHECK_TEXT(upper_counts.f_mntfromname, LOWER);
    CHECK(upper_counts.f_flag & MNT_LOCAL);
    CHECK_EQ(above.st_dev, dev_t(upper_counts.f_fsidx.val[0]));
}

TEST(operations_reach_the_lower_file_system)
{
    passes_through(false);
    CHECK_OK(rmdir(UPPER));
    CHECK_OK(rmdir(LOWER));
    passes_through(true);
}

TEST(mapped_stores_are_shared_both_ways)
{
    static constexpr size_t LENGTH = 3 * 4096;
    layered layer;
    char* pattern = static_cast<char*>(malloc(LENGTH));
    fill_pattern(pattern, LENGTH, 17);
    write_file("lower/mapped", pattern, LENGTH);

    const int above = CHECK_OK(open("upper/mapped", O_RDWR));
    auto* mapped = static_cast<char*>(mmap(nullptr, LENGTH, PROT_READ | PROT_WRITE, MAP_SHARED, above, 0));
    CHECK(mapped != reinterpret_cast<char*>(-1));
    CHECK(has_pattern(mapped, LENGTH, 17));
    memcpy(mapped + 4096, "stored above", 12);

    const int below = CHECK_OK(open("lower/mapped", O_RDWR));
    char seen[12];
    CHECK_EQ(pread(below, seen, sizeof seen, 4096), 12);
    CHECK(memcmp(seen, "stored above", 12) == 0);
    CHECK_EQ(pwrite(below, "written below", 13, 8192), 13);
    CHECK(memcmp(mapped + 8192, "written below", 13) == 0);

    CHECK_OK(munmap(mapped, LENGTH));
    CHECK_OK(close(below));
    CHECK_OK(close(above));
    free(pattern);
}

// A file removed below while it is open through the layer goes at the last close above, as it does without
// the layer; the memory file system counts its files exactly.
TEST(a_file_removed_below_goes_at_the_last_close_above)
{
    layered layer(true);
    const auto files_below = [] {
        struct statvfs counts;
        CHECK_OK(statvfs1(LOWER, &counts, ST_WAIT));
        return counts.f_files - counts.f_ffree;
    };
    const uint64_t before = files_below();
    write_text("lower/file", "x");
    const int fd = CHECK_OK(open("upper/file", O_RDONLY));
    CHECK_OK(unlink("lower/file"));
    CHECK_EQ(files_below(), before + 1);
    char byte;
    CHECK_EQ(read(fd, &byte, 1), 1);
    CHECK_OK(close(fd));
    CHECK_EQ(files_below(), before);
}

TEST(a_read_only_layer_refuses_changes_but_not_to_devices_and_fifos)
{
    CHECK_OK(mkdir(LOWER, 0777));
    CHECK_OK(mkdir(UPPER, 0777));
    write_text("lower/file", "kept\n");
    CHECK_OK(mkdir("lower/dir", 0755));
    CHECK_OK(mkfifo("lower/fifo", 0666));
    CHECK_OK(mount_null(LOWER, UPPER, MNT_RDONLY));

    CHECK_ERROR(open("upper/new", O_CREAT | O_WRONLY, 0644), EROFS);
    CHECK_ERROR(mkdir("upper/newdir", 0755), EROFS);
    CHECK_ERROR(unlink("upper/file"), EROFS);
    CHECK_ERROR(rmdir("upper/dir"), EROFS);
    CHECK_ERROR(rename("upper/file", "upper/moved"), EROFS);
    CHECK_ERROR(open("upper/file", O_WRONLY), EROFS);
    CHECK_ERROR(chmod("upper/file", 0600), EROFS);
    CHECK_ERROR(truncate("upper/file", 0), EROFS);
    CHECK_TEXT(read_file("upper/file"), "kept\n");

    // A FIFO below stays usable for writing, and truncating it is a no-op.
    const int fifo = CHECK_OK(open("upper/fifo", O_RDWR | O_NONBLOCK));
    CHECK_EQ(write(fifo, "ab", 2), 2);
    char two[2];
    CHECK_EQ(read(fifo, two, 2), 2);
    CHECK_OK(close(fifo));
    CHECK_OK(truncate("upper/fifo", 0));
    CHECK_OK(unmount(UPPER, 0));

    // So does a device.
    CHECK_OK(mount_null("/dev", UPPER, MNT_RDONLY));
    const int device = CHECK_OK(open("upper/null", O_WRONLY));
    CHECK_EQ(write(device, "gone", 4), 4);
    CHECK_OK(close(device));
    CHECK_OK(unmount(UPPER, 0));

    // Unless devices are refused.
    CHECK_OK(mount_null("/dev", UPPER, MNT_NODEV));
    CHECK_ERROR(open("upper/null", O_WRONLY), ENXIO);
    CHECK_OK(unmount(UPPER, 0));
}

TEST(bad_mounts_are_refused)
{
    CHECK_OK(mkdir(LOWER, 0777));
    CHECK_OK(mkdir(UPPER, 0777));
    layer_args args{};
    args.target = LOWER;
    CHECK_ERROR(mount(MOUNT_NULL, UPPER, 0, &args, sizeof args - 1), EINVAL);
    CHECK_ERROR(mount_null("missing", UPPER), ENOENT);
    CHECK_ERROR(mount_null("lower/missing/deeper", UPPER), ENOENT);

    CHECK_OK(mount_null(LOWER, UPPER));
    CHECK_ERROR(mount_null(LOWER, UPPER, MNT_UPDATE), EOPNOTSUPP);
    layer_args shown;
    memset(&shown, 0x55, sizeof shown);
    CHECK_EQ(mount(MOUNT_NULL, UPPER, MNT_GETARGS, &shown, sizeof shown), sizeof shown);
    CHECK(shown.target == nullptr);
    CHECK_OK(unmount(UPPER, 0));

    // Another user may not mount at all.
    const pid_t child = spawn([] {
        become_user(1000);
        CHECK_ERROR(mount_null(LOWER, UPPER), EPERM);
    });
    CHECK_CHILD(child);
}

TEST(a_regular_file_can_be_the_target)
{
    write_text("file", "whole file\n");
    CHECK_OK(mkdir("cover", 0755));
    CHECK_OK(mount_null("file", "cover"));
    CHECK_TEXT(read_file("cover"), "whole file\n");
    write_text("cover", "replaced\n");
    CHECK_TEXT(read_file("file"), "replaced\n");
    struct stat st;
    CHECK_OK(stat("cover", &st));
    CHECK(S_ISREG(st.st_mode));
    CHECK_OK(unmount("cover", 0));
    CHECK_OK(stat("cover", &st));
    CHECK(S_ISDIR(st.st_mode));
}

TEST(open_files_hold_the_mount_until_forced)
{
    memory_below();
    CHECK_OK(mount_null(LOWER, UPPER));

    // An open file, or a process sitting in the root, keeps the layer.
    const int fd = CHECK_OK(open("upper/open", O_CREAT | O_RDWR, 0644));
    CHECK_ERROR(unmount(UPPER, 0), EBUSY);
    CHECK_ERROR(unmount(LOWER, 0), EBUSY);
    CHECK_OK(close(fd));
    const int root = CHECK_OK(open(UPPER, O_RDONLY));
    CHECK_ERROR(unmount(UPPER, 0), EBUSY);
    CHECK_OK(close(root));
    CHECK_OK(unmount(UPPER, 0));
    CHECK_TEXT(read_file("lower/open"), "");

    // Forced, with a file still open: the descriptor goes dead but stays closable.
    CHECK_OK(mount_null(LOWER, UPPER));
    const int held = CHECK_OK(open("upper/open", O_RDWR));
    CHECK_OK(unmount(UPPER, MNT_FORCE));
    char byte;
    CHECK(read(held, &byte, 1) <= 0);
    CHECK_OK(close(held));
    CHECK(!exists("upper/open"));
    CHECK_OK(unmount(LOWER, 0)); // nothing of the layer is left holding it

    // The lower file system forced away from under the layer: the layer's vnodes go with it, its root
    // included, open files go dead, and the layer, named by the directory it covers, still unmounts.
    mount_memory(LOWER);
    write_text("lower/file", "x");
    CHECK_OK(mount_null(LOWER, UPPER));
    const int below = CHECK_OK(open("upper/file", O_RDONLY));
    const int root_held = CHECK_OK(open(UPPER, O_RDONLY));
    CHECK_OK(unmount(LOWER, MNT_FORCE));
    struct stat st;
    CHECK_ERROR(stat(UPPER, &st), EINVAL);
    CHECK_ERROR(stat("upper/file", &st), EINVAL);
    CHECK(read(below, &byte, 1) <= 0);
    CHECK_OK(close(below));
    CHECK_OK(close(root_held));
    CHECK_OK(unmount(UPPER, 0));
    CHECK_OK(stat(UPPER, &st)); // the directory below the layer again
    CHECK(S_ISDIR(st.st_mode));
}

static int64_t locks_counted() { return sysctl_get<int64_t>("kern.uidinfo.lockcnt"); }

// Whether another process finds the whole of `path` locked, by flock() and by fcntl().
static void check_locked_for_others(const char* path, bool locked)
{
    CHECK_CHILD(spawn([=] {
        const int fd = CHECK_OK(open(path, O_RDWR));
        struct flock whole = {0, 0, 0, F_WRLCK, SEEK_SET};
        if (locked) {
            CHECK_ERROR(flock(fd, LOCK_EX | LOCK_NB), EWOULDBLOCK);
            CHECK_ERROR(fcntl(fd, F_SETLK, reinterpret_cast<intptr_t>(&whole)), EAGAIN);
        } else {
            CHECK_OK(flock(fd, LOCK_EX | LOCK_NB));
            CHECK_OK(flock(fd, LOCK_UN));
            CHECK_OK(fcntl(fd, F_SETLK, reinterpret_cast<intptr_t>(&whole)));
        }
    }));
}

// Locks taken through a layer lie below, where everybody sees them. Once a forced unmount has taken the
// layer's node, its holders' unlocks reach only the dead node, so the locks go with the node; a request that
// waited through it meanwhile comes back without one.
TEST(locks_taken_through_a_layer_go_with_it)
{
    memory_below();
    write_text("lower/file", "x");
    const int64_t before = locks_counted();

    CHECK_OK(mount_null(LOWER, UPPER));
    const int whole = CHECK_OK(open("upper/file", O_RDWR));
    CHECK_OK(flock(whole, LOCK_SH));
    const int ranges = CHECK_OK(open("upper/file", O_RDWR));
    struct flock range = {0, 10, 0, F_RDLCK, SEEK_SET};
    CHECK_OK(fcntl(ranges, F_SETLK, reinterpret_cast<intptr_t>(&range)));
    check_locked_for_others("lower/file", true);
    CHECK_EQ(locks_counted(), before + 2);
    CHECK_OK(unmount(UPPER, MNT_FORCE));
    check_locked_for_others("lower/file", false);
    CHECK_EQ(locks_counted(), before);
    CHECK_OK(close(whole));
    CHECK_OK(close(ranges));

    CHECK_OK(mount_null(LOWER, UPPER));
    const int below = CHECK_OK(open("lower/file", O_RDWR));
    CHECK_OK(flock(below, LOCK_EX));
    const pid_t waiter = spawn([] {
        const int fd = CHECK_OK(open("upper/file", O_RDWR));
        CHECK_ERROR(flock(fd, LOCK_EX), EBADF);
    });
    sleep_ms(200); // the waiter waits below, behind this process's lock
    CHECK_OK(unmount(UPPER, MNT_FORCE));
    CHECK_OK(flock(below, LOCK_UN));
    CHECK_CHILD(waiter);
    CHECK_OK(close(below));
    check_locked_for_others("lower/file", false);
    CHECK_EQ(locks_counted(), before);
    CHECK_OK(unmount(LOWER, 0));
}

// The size that kern.vnode asks for follows the number of vnodes in the system.
static size_t vnode_table_size()
{
    size_t size = 0;
    CHECK_OK(sysctlbyname("kern.vnode", nullptr, &size, nullptr, 0));
    return size;
}

TEST(repeated_mounts_leave_no_vnodes_behind)
{
    memory_below();
    write_text("lower/warm", ""); // the lower directory's own vnodes exist from here on
    CHECK_OK(unlink("lower/warm"));
    const size_t before = vnode_table_size();
    for (int round = 0; round < 200; round++) {
        check_context("round %d", round);
        CHECK_OK(mount_null(LOWER, UPPER));
        write_text("upper/file", "round");
        CHECK_OK(mkdir("upper/dir", 0755));
        CHECK_OK(rename("upper/file", "upper/dir/file"));
        CHECK_TEXT(read_file("upper/dir/file"), "round");
        CHECK_OK(unlink("upper/dir/file"));
        CHECK_OK(rmdir("upper/dir"));
        CHECK_OK(unmount(UPPER, 0));
    }
    CHECK_EQ(vnode_table_size(), before);
    CHECK_OK(unmount(LOWER, 0));
}

TEST(an_overlay_covers_its_own_tree)
{
    CHECK_OK(mkdir(LOWER, 0777));
    write_text("lower/before", "under the overlay\n");
    struct stat plain, covered;
    CHECK_OK(stat("lower/before", &plain));
    layer_args args{};
    args.target = "shown-name";
    CHECK_OK(mount(MOUNT_OVERLAY, LOWER, 0, &args, sizeof args));

    CHECK_OK(stat("lower/before", &covered));
    CHECK_EQ(covered.st_ino, plain.st_ino);
    CHECK(covered.st_dev != plain.st_dev);
    CHECK_TEXT(read_file("lower/before"), "under the overlay\n");
    write_text("lower/during", "through the overlay\n");
    // The top directory is covered, so renames there are refused below; inside it they pass.
    CHECK_ERROR(rename("lower/before", "lower/renamed"), EBUSY);
    CHECK_OK(mkdir("lower/sub", 0755));
    write_text("lower/sub/first", "in a subdirectory\n");
    CHECK_OK(rename("lower/sub/first", "lower/sub/renamed"));
    struct statvfs counts;
    CHECK_OK(statvfs1(LOWER, &counts, ST_WAIT));
    CHECK_TEXT(counts.f_fstypename, MOUNT_OVERLAY);
    CHECK_TEXT(counts.f_mntfromname, "shown-name");
    const int fd = CHECK_OK(open("lower/during", O_RDONLY));
    CHECK_ERROR(unmount(LOWER, 0), EBUSY);
    CHECK_OK(close(fd));
    CHECK_OK(unmount(LOWER, 0));

    CHECK_TEXT(read_file("lower/during"), "through the overlay\n");
    CHECK_TEXT(read_file("lower/sub/renamed"), "in a subdirectory\n");
    CHECK(!exists("lower/sub/first"));
    CHECK_OK(mount(MOUNT_OVERLAY, LOWER, MNT_RDONLY, &args, sizeof args));
    CHECK_ERROR(unlink("lower/during"), EROFS);
    CHECK_OK(unmount(LOWER, 0));
}

// The process file system hands out the very files of a process's descriptors, which lie on other file
// systems; a layer above it passes them on as they are. Opening a device that way once left the opener
// holding the device's file system, and the next revoke there waited for ever.
TEST(files_of_other_file_systems_pass_through_a_layer)
{
    CHECK_OK(mkdir("processes", 0755));
    procfs_args processes = {PROCFS_ARGSVERSION, 0};
    CHECK_OK(mount(MOUNT_PROCFS, "processes", 0, &processes, sizeof processes));
    CHECK_OK(mkdir(UPPER, 0755));
    CHECK_OK(mount_null("processes", UPPER));
    write_text("file", "data");

    int ready[2], done[2];
    CHECK_OK(pipe(ready));
    CHECK_OK(pipe(done));
    const pid_t holder = spawn([&] {
        const int device = CHECK_OK(open("/dev/null", O_RDONLY));
        char path[64];
        snprintf(path, sizeof path, "%s/curproc/fd/%d", UPPER, device);
        const int through = CHECK_OK(open(path, O_RDONLY));
        struct stat direct, layered;
        CHECK_OK(fstat(device, &direct));
        CHECK_OK(fstat(through, &layered));
        CHECK_EQ(layered.st_rdev, direct.st_rdev);
        CHECK_EQ(layered.st_dev, direct.st_dev);
        char byte = 0;
        CHECK_EQ(write(ready[1], &byte, 1), 1);
        CHECK_EQ(read(done[0], &byte, 1), 1);
    });
    CHECK_OK(close(ready[1]));
    CHECK_OK(close(done[0]));
    char byte = 0;
    CHECK_EQ(read(ready[0], &byte, 1), 1);
    CHECK_OK(revoke("file"));
    CHECK_EQ(write(done[1], &byte, 1), 1);
    CHECK_CHILD(holder);
    CHECK_OK(unmount(UPPER, 0));
    CHECK_OK(unmount("processes", 0));
}

// A layer above a layer: the middle one forced away under a file open for writing through the top one. The
// file below must not be left counting that writer, which no close will ever take back.
TEST(a_writer_through_two_layers_outlives_the_middle_one)
{
    CHECK_OK(mkdir(LOWER, 0777));
    CHECK_OK(mkdir(UPPER, 0777));
    CHECK_OK(mkdir("top", 0777));
    mount_memory(LOWER);
    write_text("lower/file", "x");
    CHECK_OK(mount_null(LOWER, UPPER));
    CHECK_OK(mount_null(UPPER, "top"));
    const int writer = CHECK_OK(open("top/file", O_RDWR));
    CHECK_OK(unmount(UPPER, MNT_FORCE));
    CHECK_OK(close(writer));
    CHECK_OK(unmount("top", 0));
    CHECK_TEXT(read_file("lower/file"), "x");
    CHECK_OK(unmount(LOWER, 0));
}

// An opener or a reader of a fifo waits below with the vnode unlocked, and a forced unmount takes the layer's
// node away meanwhile. What the waiter takes again is the lock of the node below, which it must give back
// once it wakes: the reader when its open is closed below with the node, the opener when the other side
// comes. The fifo stays usable from below, and the file system below unmounts. An open that finds its node
// gone fails, as a dead node's open does.
TEST(a_waiter_below_outlives_a_forced_unmount)
{
    memory_below();
    for (const bool in_open : {false, true}) {
        check_context(in_open ? "waiting in open" : "waiting in read");
        char below[32], above[32];
        snprintf(below, sizeof below, "lower/fifo%d", in_open);
        snprintf(above, sizeof above, "upper/fifo%d", in_open);
        CHECK_OK(mkfifo(below, 0666));
        CHECK_OK(mount_null(LOWER, UPPER));
        // A read comes to the end of the file: no writer is left below.
        const pid_t waiter = wait_in_fifo(above, in_open, [](auto count) { CHECK_EQ(count, 0); });
        CHECK_OK(unmount(UPPER, MNT_FORCE));

        if (in_open) {
            const int writer = CHECK_OK(open(below, O_WRONLY | O_NONBLOCK));
            CHECK_CHILD(waiter);
            CHECK_OK(close(writer));
        } else {
            CHECK_CHILD(waiter);
        }
        const int again = CHECK_OK(open(below, O_RDWR | O_NONBLOCK));
        CHECK_OK(close(again));
    }
    CHECK_OK(unmount(LOWER, 0));
}

// A file system forced away takes the nodes of the layers standing on it. A program that waits for the lock
// of such a node, behind the unmount that takes it, must not come back holding the lock below: the file
// there would stay locked, and the file system at the bottom could not be suspended again, as a mount on it
// does. Here the lock is held by a sync of two megabytes while the two wait.
TEST(a_waiter_for_a_layer_lock_outlives_the_layer_below)
{
    CHECK_OK(mkdir(LOWER, 0777));
    CHECK_OK(mkdir(UPPER, 0777));
    CHECK_OK(mkdir("top", 0777));
    static char chunk[64 * 1024];
    const int writer = CHECK_OK(open("lower/file", O_CREAT | O_RDWR, 0644));
    for (int i = 0; i < 32; i++)
        CHECK_EQ(write(writer, chunk, sizeof chunk), ssize_t(sizeof chunk));
    CHECK_OK(mount_null(LOWER, UPPER));
    CHECK_OK(mount_null(UPPER, "top"));
    const int through = CHECK_OK(open("top/file", O_RDONLY));

    const pid_t syncing = spawn([&] { CHECK_OK(fsync(writer)); });
    sleep_ms(50);
    const pid_t unmounting = spawn([] { CHECK_OK(unmount(UPPER, MNT_FORCE)); });
    sleep_ms(50);
    struct stat st;
    (void)fstat(through, &st); // the node may be gone once this has the lock
    CHECK_CHILD(syncing);
    CHECK_CHILD(unmounting);
    CHECK_OK(close(through));
    CHECK_OK(unmount("top", 0));

    CHECK_OK(fstat(writer, &st));
    CHECK_EQ(st.st_size, 32 * int64_t(sizeof chunk));
    CHECK_OK(close(writer));
    mount_memory(UPPER);
    CHECK_OK(unmount(UPPER, 0));
}

// What was opened through a layer's node and is still open when a forced unmount takes the node is closed
// below: the other end of a fifo sees its reader or writer go. A device opened through one layer or two, here
// the one-reader kernel log, stays open for its descriptor, which goes on reading it, and is closed with it.
TEST(opens_through_a_layer_are_closed_below_when_it_goes)
{
    memory_below();
    for (const bool writing_above : {true, false}) {
        check_context(writing_above ? "writer above" : "reader above");
        const char* below = writing_above ? "lower/to_reader" : "lower/to_writer";
        const char* above = writing_above ? "upper/to_reader" : "upper/to_writer";
        CHECK_OK(mkfifo(below, 0666));
        CHECK_OK(mount_null(LOWER, UPPER));
        const int reader = CHECK_OK(open(writing_above ? below : above, O_RDONLY | O_NONBLOCK));
        const int writer = CHECK_OK(open(writing_above ? above : below, O_WRONLY | O_NONBLOCK));
        CHECK_OK(unmount(UPPER, MNT_FORCE));
        char byte;
        if (writing_above) {
            CHECK_EQ(read(reader, &byte, 1), 0); // no writer left: the end of the file, not EAGAIN
            CHECK_OK(close(writer));
            CHECK_OK(close(reader));
        } else {
            CHECK_OK(close(writer));
            CHECK_OK(close(reader));
            CHECK_ERROR(open(below, O_WRONLY | O_NONBLOCK), ENXIO); // nobody reading
        }
    }
    CHECK_OK(unmount(LOWER, 0));

    CHECK_OK(mkdir("top", 0777));
    for (const bool two : {false, true}) {
        check_context(two ? "two layers" : "one layer");
        CHECK_OK(mount_null("/dev", UPPER));
        if (two)
            CHECK_OK(mount_null(UPPER, "top"));
        const int log = CHECK_OK(open(two ? "top/klog" : "upper/klog", O_RDONLY | O_NONBLOCK));
        CHECK_OK(unmount(two ? "top" : UPPER, MNT_FORCE));
        if (two)
            CHECK_OK(unmount(UPPER, 0));
        CHECK_ERROR(open("/dev/klog", O_RDONLY | O_NONBLOCK), EBUSY);
        char text[64];
        CHECK(read(log, text, sizeof text) > 0 || errno == EAGAIN);
        CHECK_OK(close(log));
        CHECK_OK(close(CHECK_OK(open("/dev/klog", O_RDONLY | O_NONBLOCK))));
    }
}

// A terminal's open waits below, with the vnode unlocked, for the other side; a forced unmount meanwhile
// leaves the layer's node to its users as the device's own vnode. The open that then ends below fails as it
// would through a dead node, and is closed there: the terminal's next first open starts with fresh modes.
TEST(an_opener_below_outlives_a_forced_unmount_that_keeps_the_device)
{
    CHECK_OK(mkdir(UPPER, 0777));
    CHECK_OK(mount_null("/dev", UPPER));
    const pid_t opener = spawn([] { CHECK_ERROR(open("upper/ttyp7", O_RDWR), ENXIO); });
    sleep_ms(200); // into the wait for the other side
    CHECK_OK(unmount(UPPER, MNT_FORCE));
    answer_and_check_left_closed(opener, "/dev/ptyp7", "/dev/ttyp7");
}

// A layer asks the node below for its link count when a name's vnode goes. Below a layer over the descriptor
// file system that node answers for the file its descriptor names: here the directory that the removal of
// the name itself holds locked.
TEST(a_name_removed_through_a_layer_may_stand_for_its_own_directory)
{
    CHECK_OK(mkdir("descriptors", 0755));
    CHECK_OK(mount(MOUNT_FDESC, "descriptors", 0, nullptr, 0));
    CHECK_OK(mkdir(UPPER, 0755));
    CHECK_OK(mount_null("descriptors", UPPER));
    const int directory = CHECK_OK(open("upper/fd", O_RDONLY));
    char name[32];
    snprintf(name, sizeof name, "upper/fd/%d", directory);
    struct stat status;
    CHECK_OK(stat(name, &status));
    CHECK(unlink(name) != 0);
    CHECK_OK(close(directory));
    CHECK_OK(unmount(UPPER, 0));
    CHECK_OK(unmount("descriptors", 0));
}

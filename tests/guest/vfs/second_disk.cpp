// Tests that need a file system on sd1a. See tests/system/vfs/test_mounts.py.
#include "abi/extattr.h"
#include "abi/mount.h"
#include "abi/statvfs.h"
#include "files.h"

// Mounts the second disk on a directory called mnt and checks what holds at the border between two
// file systems: names that cross it, mount options and their updates, forced unmounts, revoked
// directories and extended attributes. Tests that need no special order of mounting hand their
// body to in_mounted, while the others mount and unmount by themselves. The disk is shared by them
// all, and a device already mounted is refused with EBUSY, so each test has to unmount it before
// the next can start.
constexpr char device[] = "/dev/sd1a";

template <typename Body>
static void in_mounted(uint32_t flags, Body body)
{
    make_tree({"mnt/"});
    CHECK_OK(mount_ffs(device, "mnt", flags));
    // The body runs in a child because its working directory, its root and descriptors it leaves
    // open would keep the file system busy. They go when the child exits, and then the unmount
    // needs no force.
    CHECK_CHILD(spawn([&] {
        CHECK_OK(chdir("mnt"));
        body();
    }));
    CHECK_OK(unmount("mnt", 0));
}

TEST(crossing_a_mount_point)
{
    const ino_t above = status_of(".").st_ino;
    char expected[200];
    snprintf(expected, sizeof(expected), "%s/mnt/dir", working_directory());
    in_mounted(0, [&] {
        make_tree({"dir/", "dir/file", "../other/"});
        // The first step up leads from dir to the root of the disk, the second across the mount
        // point to the directory that holds mnt.
        CHECK_EQ(status_of("dir/../..").st_ino, above);
        CHECK_ERROR(link("dir/file", "../link"), EXDEV);
        CHECK_ERROR(rename("dir/file", "../moved"), EXDEV);
        CHECK_ERROR(rmdir("../mnt"), EBUSY);
        CHECK_ERROR(mkdir("../mnt", 0755), EEXIST);
        CHECK_ERROR(mount_ffs(device, "../other", 0), EBUSY);
        CHECK_EQ(try_open(device, O_RDONLY), EBUSY);
        CHECK_OK(chdir("dir"));
        CHECK_TEXT(working_directory(), expected);
        CHECK_ERROR(unmount("..", 0), EBUSY);

        // Inside a new root there is one file system, and it is called "/".
        CHECK_OK(chroot(".."));
        // The root now is the disk's own, so however many steps up are taken, they end there and
        // not in the file system above.
        CHECK_EQ(status_of("../../..").st_dev, status_of(".").st_dev);
        int count;
        const struct statvfs* mounts = mounted_file_systems(&count);
        CHECK_EQ(count, 1);
        CHECK_TEXT(mounts->f_mntonname, "/");
    });
    // The directory that was covered is seen again, and it is empty: dir was made on the disk.
    CHECK(!exists("mnt/dir"));
}

TEST(options_and_updates)
{
    in_mounted(MNT_NODEV | MNT_NOEXEC, [] {
        CHECK_OK(mknod("null", S_IFCHR | 0666, status_of("/dev/null").st_rdev));
        CHECK_EQ(try_open("null", O_RDONLY), ENXIO);
        const int fd = CHECK_OK(open("program", O_CREAT | O_WRONLY, 0755));
        const char* const argv[] = {"program", nullptr};
        CHECK_ERROR(execve("program", argv, environ), EACCES);

        // The descriptor still open for writing stands in the way of a read-only file system. Once
        // it is closed, the same update succeeds below.
        CHECK_ERROR(mount_ffs(device, ".", MNT_UPDATE | MNT_RDONLY), EBUSY);
        CHECK_EQ(write(fd, "text", 4), 4);
        CHECK_OK(close(fd));
        // A refused update changes nothing: the file system stays writable, as its flags say.
        CHECK_ERROR(mount_ffs(device, ".", MNT_UPDATE | MNT_RDONLY | MNT_POSIX1EACLS | MNT_NFS4ACLS), EINVAL);
        write_text("written", "after");
        CHECK_OK(mount_ffs(device, ".", MNT_UPDATE | MNT_RDONLY));
        CHECK_EQ(try_open("program", O_WRONLY), EROFS);
        // The update did not repeat MNT_NODEV, so the node that gave ENXIO above can now be
        // opened, even though the file system is read-only.
        CHECK_EQ(try_open("null", O_RDONLY), 0);
        as_user(100, [] { CHECK_ERROR(unmount(".", MNT_FORCE), EPERM); });
    });
}

TEST(forced_unmount)
{
    make_tree({"mnt/"});
    CHECK_OK(mount_ffs(device, "mnt", 0));
    const int fd = CHECK_OK(open("mnt/unsynced", O_CREAT | O_RDWR, 0644));
    CHECK_EQ(write(fd, "kept", 4), 4);
    CHECK_OK(mknod("mnt/zero", S_IFCHR | 0666, status_of("/dev/zero").st_rdev));
    const int zero = CHECK_OK(open("mnt/zero", O_RDONLY));
    const pid_t busy = spawn([] {
        CHECK_OK(chdir("mnt"));
        // The loop ends when the forced unmount makes one of these calls fail, and the child then
        // exits normally.
        while (mkdir("work", 0755) == 0 && try_open("work/file", O_CREAT) == 0 && unlink("work/file") == 0 &&
               rmdir("work") == 0) {
        }
    });
    // The child must be inside mnt before the unmount. If it entered later, it would find the
    // plain directory underneath, where its loop would never fail.
    sleep_ms(300);

    CHECK_ERROR(unmount("mnt", 0), EBUSY);
    CHECK_OK(unmount("mnt", MNT_FORCE));
    CHECK_CHILD(busy);
    char byte;
    CHECK_ERROR(pread(fd, &byte, 1, 0), EIO);
    // The device behind the node is not part of the file system that went, so its descriptor still
    // reads, while the regular file's gives EIO.
    CHECK_EQ(read(zero, &byte, 1), 1);
    CHECK_OK(close(fd));
    CHECK_OK(close(zero));
}

// The root of a mounted file system is where the mount joins the name space: revoking it would strand
// everyone inside, whose ".." would lead nowhere. A directory below it can be revoked.
TEST(revoking_a_mount_root)
{
    make_tree({"mnt/"});
    CHECK_OK(mount_ffs(device, "mnt", 0));
    const dev_t mounted = status_of("mnt").st_dev;
    CHECK_ERROR(revoke("mnt"), EBUSY);
    CHECK_ERROR(revoke("/"), EBUSY);
    CHECK_CHILD(spawn([&] {
        CHECK_OK(chdir("mnt"));
        CHECK_ERROR(revoke("."), EBUSY);
        CHECK_OK(chdir(".."));
        CHECK_EQ(status_of("mnt").st_dev, mounted);

        make_tree({"mnt/gone/"});
        CHECK_OK(chdir("mnt/gone"));
        CHECK_OK(revoke("."));
        CHECK_EQ(outcome(access(".", F_OK)), ENOENT);
    }));
    // Revoking took the directory from the process that stood in it, not from the disk: the name
    // is still there and can be removed as usual.
    CHECK_EQ(status_of("mnt/gone").st_dev, mounted);
    CHECK_OK(rmdir("mnt/gone"));
    CHECK_OK(unmount("mnt", 0));
    CHECK(status_of("mnt").st_dev != mounted);
}

TEST(extended_attributes)
{
    in_mounted(0, [] {
        make_tree({"tagged"});
        char value[40] = {};
        CHECK_ERROR(setxattr("tagged", "user.a", "one", 3, XATTR_REPLACE), ENOATTR);
        CHECK_OK(setxattr("tagged", "user.a", "one", 3, XATTR_CREATE));
        CHECK_ERROR(setxattr("tagged", "user.a", "two", 3, XATTR_CREATE), EEXIST);
        CHECK_OK(setxattr("tagged", "trusted.b", "secret", 6, 0));
        CHECK_EQ(getxattr("tagged", "user.a", nullptr, 0), 3);
        CHECK_EQ(extattr_get_file("tagged", EXTATTR_NAMESPACE_SYSTEM, "trusted.b", value, sizeof(value)), 6);
        CHECK_TEXT(value, "secret");
        // The list holds each name with its terminating zero: 7 bytes for user.a and 10 for
        // trusted.b, 17 in all. An ordinary user is not shown the trusted name and gets 7.
        CHECK_EQ(listxattr("tagged", value, sizeof(value)), sizeof("user.a") + sizeof("trusted.b"));
        as_user(100, [&] {
            CHECK_EQ(listxattr("tagged", value, sizeof(value)), sizeof("user.a"));
            CHECK_ERROR(removexattr("tagged", "user.a"), EACCES);
        });
        CHECK_OK(removexattr("tagged", "user.a"));
        CHECK_ERROR(getxattr("tagged", "user.a", value, sizeof(value)), ENOATTR);
    });
}

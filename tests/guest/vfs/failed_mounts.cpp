// Mounts that fail after the file system has set itself up, because the mount point's path does not fit
// beneath a deep root: nothing of them may stay behind. See tests/system/vfs/test_mounts.py, which runs these
// on the test image, whose freed memory is filled.
#include "abi/cd9660.h"
#include "abi/fdesc.h"
#include "abi/lfs.h"
#include "abi/mount.h"
#include "abi/procfs.h"
#include "files.h"

// A set-id exec runs the process file system's exec hooks, which must all belong to live mounts.
TEST(process_files)
{
    size_t size;
    char* image = read_file("/bin/echo", &size);
    write_file("setid", image, size, 0755);
    free(image);
    CHECK_OK(chown("setid", 1000, 1000));
    CHECK_OK(chmod("setid", 04755));
    CHECK_CHILD(spawn([] {
        procfs_args args = {PROCFS_ARGSVERSION, 0};
        CHECK_ERROR(mount(MOUNT_PROCFS, beneath_a_deep_root(), 0, &args, sizeof args), ENAMETOOLONG);
    }));
    CHECK_CHILD(spawn([] {
        const char* argv[] = {"./setid", nullptr};
        CHECK_OK(execve(argv[0], argv, nullptr));
    }));
}

// The root vnode that a failed mount made is put away with it.
TEST(descriptor_files)
{
    CHECK_CHILD(
        spawn([] { CHECK_ERROR(mount(MOUNT_FDESC, beneath_a_deep_root(), 0, nullptr, 0), ENAMETOOLONG); }));
    CHECK_OK(mkdir("fd", 0755));
    CHECK_OK(mount(MOUNT_FDESC, "fd", 0, nullptr, 0));
    CHECK_OK(unmount("fd", 0));
}

// A device mount that fails closes its device again, and leaves it free for the next mount.
template <typename Arguments>
static void device_is_free_again(const char* type, const char* device, uint32_t flags)
{
    struct stat status;
    CHECK_OK(stat(device, &status));
    CHECK_CHILD(spawn([&] {
        const char* point = beneath_a_deep_root();
        CHECK_OK(mknod("device", S_IFBLK | 0600, status.st_rdev));
        Arguments args = {};
        args.fspec = "device";
        CHECK_ERROR(mount(type, point, flags, &args, sizeof args), ENAMETOOLONG);
    }));
    CHECK_OK(mkdir("mnt", 0755));
    Arguments args = {};
    args.fspec = device;
    CHECK_OK(mount(type, "mnt", flags, &args, sizeof args));
    CHECK_OK(unmount("mnt", 0));
}

TEST(log_structured_volume) { device_is_free_again<lfs_args>(MOUNT_LFS, "/dev/sd1a", MNT_RDONLY); }

TEST(iso_disc) { device_is_free_again<cd9660_args>(MOUNT_CD9660, "/dev/cd0a", MNT_RDONLY); }

// Mounts that fail after the file system has set itself up, because the mount point's path does not fit
// beneath a deep root: nothing of them may stay behind. See tests/system/vfs/test_mounts.py, which runs these
// on the test image, whose freed memory is filled.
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

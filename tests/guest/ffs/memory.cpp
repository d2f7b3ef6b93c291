// The memory file system, on the image /image.
#include "abi/ufs.h"
#include "volume.h"

// Checks a file system that lives in the memory of the process that mounts it. In the child that
// start_server spawns, a successful mount returns only when the volume is gone, so the parent
// polls is_mounted before it goes on, and the tests collect the child later to learn how its mount
// ended. The image handed to mount is also what the child writes to /served.
static bool is_mounted() { return strcmp(volume_counts().f_fstypename, MOUNT_MFS) == 0; }

static mfs_args load_image()
{
    size_t size;
    char* image = read_file("/image", &size);
    return {"memory", {}, image, size};
}

// The server leaves the image in /served when it is done.
static pid_t start_server(int expected_error)
{
    const pid_t server = spawn([=] {
        // Without a handler the signal would kill the child before mount could return EINTR and
        // the image be written.
        signal(
            SIGUSR1, +[](int) {}, SA_RESTART);
        mfs_args args = load_image();
        const int result = mount(MOUNT_MFS, VOLUME, MNT_ASYNC, &args, sizeof args);
        CHECK_EQ(result == 0 ? 0 : errno, expected_error);
        write_file("/served", args.base, args.size);
    });
    for (int tries = 0; !is_mounted(); tries++) {
        CHECK(tries < 100);
        sleep_ms(100);
    }
    return server;
}

TEST(refusals)
{
    mfs_args args = load_image();
    CHECK_ERROR(mount(MOUNT_MFS, VOLUME, 0, &args, sizeof args - 1), EINVAL);
    args.size /= 2; // the file system claims more
    CHECK_ERROR(mount(MOUNT_MFS, VOLUME, 0, &args, sizeof args), EIO);
    CHECK(!is_mounted());
}

TEST(unmounting_ends_the_server)
{
    const pid_t server = start_server(0);
    CHECK_EQ(volume_counts().f_flag & (MNT_SYNCHRONOUS | MNT_ASYNC), MNT_SYNCHRONOUS);
    mfs_args args = {};
    CHECK_OK(mount(MOUNT_MFS, VOLUME, MNT_GETARGS, &args, sizeof args));
    CHECK_EQ(args.size, load_image().size);
    CHECK_EQ(sysctl_get("vfs.mfs.extattr_autocreate"), 1024);
    write_pattern("/mnt/file", 100000, 1);
    CHECK_OK(unmount(VOLUME, 0));
    CHECK_CHILD(server);
}

TEST(a_signal_unmounts_unless_busy)
{
    const pid_t server = start_server(EINTR);
    // A working directory inside keeps the volume busy, so the first signal must leave it mounted;
    // after the chdir to / the second one ends it.
    CHECK_OK(chdir(VOLUME));
    CHECK_OK(kill(server, SIGUSR1));
    sleep_ms(200);
    write_pattern("file", 200000, 2);
    CHECK(is_mounted() && holds_pattern("file", 200000, 2));

    CHECK_OK(chdir("/"));
    sleep_ms(200);
    CHECK_OK(kill(server, SIGUSR1));
    CHECK_CHILD(server);
    CHECK(!is_mounted());
}

// Mounts: what the path of a disk's device must name, and what an unmount must leave in place.
#include "abi/cd9660.h"
#include "abi/device.h"
#include "abi/layer.h"
#include "abi/lfs.h"
#include "abi/mount.h"
#include "abi/tmpfs.h"
#include "abi/ufs.h"
#include "check.h"

TEST(a_disk_mount_needs_a_block_device_with_a_driver)
{
    constexpr unsigned UNUSED_MAJOR = 200;
    CHECK_OK(mkdir("on", 0755));
    CHECK_OK(close(CHECK_OK(open("plain", O_CREAT | O_WRONLY, 0644))));
    CHECK_OK(mknod("no_driver", S_IFBLK | 0600, makedev(UNUSED_MAJOR, 0)));
    const struct {
        const char* device;
        int error;
    } devices[] = {{"plain", ENOTBLK}, {"/dev/null", ENOTBLK}, {"no_driver", ENXIO}, {"missing", ENOENT}};
    for (const auto& row : devices) {
        check_context("%s", row.device);
        ufs_args ufs{.fspec = row.device};
        CHECK_ERROR(mount(MOUNT_FFS, "on", 0, &ufs, sizeof ufs), row.error);
        lfs_args lfs{.fspec = row.device};
        CHECK_ERROR(mount(MOUNT_LFS, "on", 0, &lfs, sizeof lfs), row.error);
        cd9660_args disc{};
        disc.fspec = row.device;
        CHECK_ERROR(mount(MOUNT_CD9660, "on", MNT_RDONLY, &disc, sizeof disc), row.error);
    }
}

static void mount_memory(const char* at)
{
    tmpfs_args args{};
    args.ta_version = TMPFS_ARGS_VERSION;
    args.ta_root_mode = 0777;
    CHECK_OK(mount(MOUNT_TMPFS, at, 0, &args, sizeof args));
}

// A file system with another mounted on one of its directories, or on a directory of a layer above it, stays
// until that one has gone, even when forced: the other would be left out of the name space, where nobody
// could reach its files or name it to unmount it.
TEST(a_file_system_under_another_mount_stays)
{
    CHECK_OK(mkdir("lower", 0755));
    CHECK_OK(mkdir("layer", 0755));
    mount_memory("lower");
    CHECK_OK(mkdir("lower/inner", 0755));
    CHECK_OK(mkdir("lower/shown", 0755));
    layer_args layer{};
    layer.target = "lower";
    CHECK_OK(mount(MOUNT_NULL, "layer", 0, &layer, sizeof layer));

    for (const char* at : {"lower/inner", "layer/shown"}) {
        check_context("%s", at);
        mount_memory(at);
        char file[64];
        snprintf(file, sizeof file, "%s/file", at);
        write_text(file, "kept");
        CHECK_ERROR(unmount("lower", 0), EBUSY);
        CHECK_ERROR(unmount("lower", MNT_FORCE), EBUSY);
        CHECK_TEXT(read_file(file), "kept");
        CHECK_OK(unmount(at, 0));
    }
    CHECK_OK(unmount("layer", 0));
    CHECK_OK(unmount("lower", MNT_FORCE));
}

// A directory with a file system mounted on it cannot be revoked: reclaimed, it would take the mount out of
// the name space. Through a layer the directory below is reached without crossing the mount.
TEST(a_directory_under_a_mount_stays)
{
    CHECK_OK(mkdir("lower", 0755));
    CHECK_OK(mkdir("lower/covered", 0755));
    CHECK_OK(mkdir("layer", 0755));
    layer_args layer{};
    layer.target = "lower";
    CHECK_OK(mount(MOUNT_NULL, "layer", 0, &layer, sizeof layer));
    mount_memory("lower/covered");
    write_text("lower/covered/file", "kept");

    CHECK_ERROR(revoke("layer/covered"), EBUSY);
    CHECK_TEXT(read_file("lower/covered/file"), "kept");
    CHECK_OK(unmount("lower/covered", 0));
    CHECK_OK(revoke("layer/covered"));
    CHECK_OK(unmount("layer", 0));
}

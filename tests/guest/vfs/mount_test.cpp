// Mounts of a disk's file system: what the path of its device must name.
#include "abi/cd9660.h"
#include "abi/device.h"
#include "abi/lfs.h"
#include "abi/mount.h"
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

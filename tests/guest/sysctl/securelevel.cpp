// The level cannot be lowered again, so this needs a machine to itself.
#include "abi/clockctl.h"
#include "abi/mount.h"
#include "abi/time.h"
#include "nodes.h"

static int step_clock(int seconds, int clock_device = -1)
{
    timespec now;
    CHECK_OK(clock_gettime(CLOCK_REALTIME, &now));
    now.tv_sec += seconds;
    if (clock_device < 0)
        return clock_settime(CLOCK_REALTIME, &now);
    const clockctl_set_clock request = {CLOCK_REALTIME, &now};
    return ioctl(clock_device, CLOCKCTL_SET_CLOCK, &request);
}

TEST(each_level_takes_more_from_root)
{
    CHECK_OK(sysctl_set("security.curtain", 1));
    CHECK_OK(unload_module("aes_ccm"));
    CHECK_OK(close(CHECK_OK(open("/dev/mem", O_RDWR))));

    CHECK_OK(sysctl_set("kern.securelevel", 1));
    CHECK_ERROR(sysctl_set("kern.securelevel", 0), EPERM);
    CHECK_ERROR(load_module("aes_ccm", MODCTL_F_FORCE), EPERM);
    CHECK_ERROR(create_vendor_node(node_record(SYSCTL_TYPE_NODE, "late")), EPERM);
    CHECK_ERROR(sysctl_set("security.curtain", 0), EPERM);
    CHECK_ERROR(sysctl_set("vfs.generic.usermount", 1), EPERM);
    CHECK_ERROR(sysctl_set("kern.coredump.setid.dump", 1), EPERM);
    CHECK_ERROR(sysctl_set("kern.rtc_offset", 60), EPERM);
    CHECK_ERROR(open("/dev/mem", O_RDWR), EPERM);
    CHECK_ERROR(open("/dev/rsd0a", O_RDWR), EPERM);
    CHECK_OK(open("/dev/rsd0a", O_RDONLY));
    CHECK_OK(close(CHECK_OK(open("/dev/rsd1c", O_RDWR))));
    CHECK_OK(step_clock(-1));

    CHECK_OK(sysctl_set("security.models.securelevel.securelevel", 2));
    CHECK_ERROR(open("/dev/rsd1c", O_RDWR), EPERM);
    CHECK_ERROR(mount_ffs("/dev/sd1a", ".", MNT_RDONLY), EPERM);
    CHECK_ERROR(step_clock(-1), EPERM);
    CHECK_OK(step_clock(1));

    // The clock device stands in for the privilege, not for the level.
    const int clock_device = CHECK_OK(open("/dev/clockctl", O_WRONLY));
    CHECK_ERROR(step_clock(-1, clock_device), EPERM);
    CHECK_OK(step_clock(1, clock_device));
}

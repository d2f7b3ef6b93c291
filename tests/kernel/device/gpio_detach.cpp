// The detach of a set of pins while a request to its node is under way: no program can hold the request
// there, so the test holds the unit's request flag itself. The system test boots a TC-USB card, whose pins
// are gpio0.
#include "abi/fcntl.h"
#include "abi/gpio.h"
#include "dev/gpio/gpio.h"
#include "kern/device/device.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/lwp.h"
#include "kern/vfs/syscalls.h"
#include "kern/vfs/vnode_ops.h"
#include "kernel_test.h"
#include "test_thread.h"

KERNEL_TEST(gpio_detach_waits_for_a_request_under_way)
{
    gpio_unit* gpio = gpio_find_device("gpio0");
    CHECK(gpio != nullptr);
    if (!gpio)
        return;
    int fd;
    CHECK_EQ(fd_open("/dev/gpio0", O_RDWR, 0, &fd), 0);
    vnode* vp;
    {
        const fd_ref fp{unsigned(fd)};
        vp = fp->data_as<vnode>();
    }

    CHECK_EQ(gpio_lock(gpio), 0); // another request, under way
    int request = -1, pins = 0, detached = -1;
    {
        test_thread requester([&] { request = VOP_IOCTL(vp, GPIO_IOC_INFO, &pins, FREAD, lwp0.cred); });
        settle();
        test_thread detacher([&] { detached = config_detach(device_find_by_xname("gpio0"), 0); });
        settle();
        // The unit stays until the request that waits has had its turn.
        CHECK_EQ(detached, -1);
        CHECK(gpio_find_device("gpio0") == gpio);
        gpio_unlock(gpio);
    }
    CHECK_EQ(request, 0);
    CHECK(pins > 0);
    CHECK_EQ(detached, 0);
    CHECK(gpio_find_device("gpio0") == nullptr);
    // The descriptor outlives the unit, and reaches nothing.
    CHECK(VOP_IOCTL(vp, GPIO_IOC_INFO, &pins, FREAD, lwp0.cred) != 0);
    CHECK_EQ(fd_close_number(unsigned(fd)), 0);
}

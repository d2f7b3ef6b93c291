// Choosing the root device: a root of type "nfs" that neither the configuration nor the loader names goes
// over the first interface that is neither loopback nor point-to-point.
#include "abi/device.h"
#include "abi/reboot.h"
#include "arch/mips/cpu.h"
#include "kern/device/root.h"
#include "kernel_test.h"
#include "lib/string.h"

namespace {

// The choice as the running system made it, put back at the end of the scope.
struct saved_choice {
    const char *spec = rootspec, *boot = bootspec, *type = rootfstype, *dump = dumpspec;
    device_t root = root_device;
    dev_t number = rootdev, dump_number = dumpdev, dump_char = dumpcdev;
    int howto = boothowto;

    ~saved_choice()
    {
        rootspec = spec;
        bootspec = boot;
        rootfstype = type;
        dumpspec = dump;
        root_device = root;
        rootdev = number;
        dumpdev = dump_number;
        dumpcdev = dump_char;
        boothowto = howto;
    }
};

} // namespace

KERNEL_TEST(setroot_takes_the_first_broadcast_interface_for_an_unnamed_network_root)
{
    const saved_choice saved;
    rootspec = bootspec = nullptr;
    rootfstype = "nfs";
    boothowto &= ~RB_ASKNAME;
    setroot(nullptr, 0);
    CHECK(rootspec != nullptr && strcmp(rootspec, "le0") == 0);
    CHECK(root_device == device_find_by_xname("le0"));
    CHECK(root_device != nullptr && device_class(root_device) == devclass::network);
    CHECK_EQ(rootdev, DEV_NONE);
}

// The union file system's making of a vnode when the vnode cache refuses, as it does once the union is gone:
// no program stays inside a union long enough to meet that.
#include "fs/union/union.h"
#include "kern/alloc/kmem.h"
#include "kern/vfs/namei.h"
#include "kernel_test.h"

// An upper node of another type than the lower one hides it; on failure both stay the caller's.
KERNEL_TEST(union_allocation_refused_leaves_the_layers_with_the_caller)
{
    vnode_ref directory, device;
    CHECK_EQ(namei_simple_kernel("/dev", NSM_FOLLOW_NOEMULROOT, directory.out()), 0);
    CHECK_EQ(namei_simple_kernel("/dev/null", NSM_FOLLOW_NOEMULROOT, device.out()), 0);
    union_mount_info layers = {.uppervp = device, .lowervp = directory, .op = UNMNT_ABOVE};
    mount* gone = kmem_new<mount>();
    scope_exit release([=] { kmem_delete(gone); });
    gone->iflag = IMNT_GONE;
    gone->data = &layers;

    const int devices = vrefcnt(device), directories = vrefcnt(directory);
    vref(device); // what a success would take over
    vref(directory);
    vnode* vp = nullptr;
    const int error = union_allocvp(&vp, gone, nullptr, nullptr, nullptr, device, directory, true);
    const int devices_after = vrefcnt(device), directories_after = vrefcnt(directory);
    vrele(device);
    vrele(directory);
    CHECK_EQ(error, ENOENT);
    CHECK(vp == nullptr);
    CHECK_EQ(devices_after, devices + 1);
    CHECK_EQ(directories_after, directories + 1);
}

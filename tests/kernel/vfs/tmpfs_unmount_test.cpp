// A memory file system going away while a lookup by file handle waits for it, as a file server's thread
// does: no program can hold a handle lookup in the middle of an unmount.
#include "abi/fcntl.h"
#include "abi/stat.h"
#include "abi/tmpfs.h"
#include "arch/mips/copy.h"
#include "kern/fd/file.h"
#include "kern/proc/lwp.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/syscalls.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "kernel_test.h"
#include "test_thread.h"
#include "user_page.h"

namespace {

constexpr char MOUNT_POINT[] = "/mnt";
constexpr char FILE_NAME[] = "/mnt/f";

struct tmpfs_handle {
    fid header;
    uint8_t rest[12];
};

} // namespace

// The lookup holds nothing of the file system while it waits, so the unmount goes on, and the lookup then
// finds the file system gone.
KERNEL_TEST(tmpfs_unmount_goes_on_past_a_waiting_handle_lookup)
{
    const user_page page;
    CHECK(page.entered);
    CHECK_EQ(copyout(MOUNT_POINT, user_ptr<void>(page.address()), sizeof MOUNT_POINT), 0);
    tmpfs_args args = {.ta_version = TMPFS_ARGS_VERSION, .ta_root_mode = 0755};
    int returned;
    CHECK_EQ(do_sys_mount(curlwp, MOUNT_TMPFS, user_ptr<const char>(page.at), 0, &args, UIO_SYSSPACE,
                          sizeof args, &returned),
             0);
    bool mounted = true;
    scope_exit unmount([&] {
        if (mounted)
            (void)do_sys_unmount(curlwp, MOUNT_POINT, MNT_FORCE);
    });

    tmpfs_handle handle;
    mount* mp;
    {
        const pathbuf_ref path(pathbuf_create(FILE_NAME));
        vnode* vp;
        CHECK_EQ(
            vn_open(nullptr, path, 0, O_CREAT | O_REGULAR | FWRITE, S_IRUSR | S_IWUSR, &vp, nullptr, nullptr),
            0);
        size_t size = sizeof handle;
        const int error = VFS_VPTOFH(vp, &handle.header, &size);
        mp = vp->mount;
        VOP_UNLOCK(vp);
        CHECK_EQ(vn_close(vp, FWRITE, curlwp->cred), 0);
        CHECK_EQ(error, 0);
    }
    vfs_ref(mp);
    scope_exit release([=] { vfs_rele(mp); });
    CHECK_EQ(vflush(mp, nullptr, 0), 0); // the lookup must make the node's vnode anew

    CHECK_EQ(vfs_suspend(mp, false), 0);
    volatile int lookup_error = -1;
    {
        test_thread lookup([&] {
            vnode* vp = nullptr;
            lookup_error = VFS_FHTOVP(mp, &handle.header, VL_EXCLUSIVE, &vp);
            if (vp)
                vput(vp);
        });
        settle();
        const int error = dounmount(mp, 0, curlwp);
        vfs_resume(mp);
        mounted = error != 0;
        CHECK_EQ(error, 0);
    }
    CHECK_EQ(lookup_error, ESTALE);
}

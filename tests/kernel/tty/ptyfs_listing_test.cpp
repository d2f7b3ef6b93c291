// The listing of a pseudo-terminal mount while the driver's table grows: no program can make the table grow
// at the moment a listing waits in the middle.
#include "abi/dirent.h"
#include "abi/errno.h"
#include "abi/ptyfs.h"
#include "arch/mips/copy.h"
#include "fs/ptyfs/ptyfs.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/uio.h"
#include "kern/proc/lwp.h"
#include "kern/tty/pty.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/syscalls.h"
#include "kern/vfs/vnode.h"
#include "kernel_test.h"
#include "lib/heap.h"
#include "test_thread.h"
#include "user_page.h"

namespace {

constexpr char MOUNT_POINT[] = "/mnt";
constexpr size_t RECORD = 32;

struct listing {
    int error;
    size_t bytes;
    off_t* cookies;
    int count;
    off_t offset; // where the next listing goes on
};

listing list_from(vnode* root, off_t offset, void* buffer, size_t size)
{
    single_uio transfer(UIO_READ, buffer, size, offset);
    listing got = {};
    int at_end;
    {
        vnode_lock_guard locked(root, VL_SHARED);
        got.error = VOP_READDIR(root, &transfer, curlwp->cred, &at_end, &got.cookies, &got.count);
    }
    got.bytes = size - transfer.resid;
    got.offset = transfer.offset;
    return got;
}

void free_cookies(const listing& got)
{
    if (got.cookies)
        kern_free(got.cookies);
}

// Every terminal is in use, so the record at offset k names terminal k - 2 and goes on at k + 1.
void check_listed(const listing& got, const uint8_t* buffer, off_t from, int records)
{
    CHECK_EQ(got.error, 0);
    CHECK_EQ(got.count, records);
    CHECK_EQ(got.bytes, size_t(records) * RECORD);
    CHECK_EQ(got.offset, from + records);
    for (int i = 0; i < records; i++) {
        const auto* record = reinterpret_cast<const dirent*>(buffer + size_t(i) * RECORD);
        const off_t offset = from + i;
        CHECK_EQ(got.cookies[i], offset + 1);
        if (offset >= 2) {
            CHECK_EQ(record->d_type, DT_CHR);
            CHECK_EQ(record->d_fileno, (offset - 1) * 2 + 1);
        }
    }
}

} // namespace

// A listing is sized for the terminals there are as it begins, and lists no more than that even when the
// table grows while it waits for the mount's map: the rest follows from where it stopped.
KERNEL_TEST(ptyfs_listing_keeps_the_count_it_began_with)
{
    const user_page page;
    CHECK(page.entered);
    CHECK_EQ(copyout(MOUNT_POINT, user_ptr<void>(page.address()), sizeof MOUNT_POINT), 0);
    ptyfs_args args = {.version = PTYFS_ARGSVERSION, .gid = 0, .mode = 0600, .flags = 0};
    int returned;
    CHECK_EQ(do_sys_mount(curlwp, MOUNT_PTYFS, user_ptr<const char>(page.at), 0, &args, UIO_SYSSPACE,
                          sizeof args, &returned),
             0);
    scope_exit unmount([] { (void)do_sys_unmount(curlwp, MOUNT_POINT, MNT_FORCE); });

    vnode_ref root;
    CHECK_EQ(namei_simple_kernel(MOUNT_POINT, NSM_FOLLOW_NOEMULROOT, root.out()), 0);
    ptyfs_mount_data* pmnt = vfs_to_ptyfs(root->mount);
    const int before = npty;
    const int shown = before + 2; // two past the table as it is
    for (int number = 0; number < shown; number++)
        ptyfs_set_active(pmnt, number);
    scope_exit inactive([=] {
        for (int number = 0; number < shown; number++)
            ptyfs_clr_active(pmnt, number);
    });

    const size_t size = size_t(shown + 8) * RECORD;
    kmem_array<uint8_t> buffer{size};
    {
        // Holds the map while the listing begins, then grows the table.
        test_thread grower([=] {
            mutex_enter(&pmnt->lock);
            kpause("holdmap", false, 4, nullptr);
            const int error = pty_check(before);
            KASSERT(error == 0);
            mutex_exit(&pmnt->lock);
        });
        settle(1);
        const listing got = list_from(root, 0, buffer.data(), size);
        scope_exit release([&] { free_cookies(got); });
        CHECK(npty > before);
        check_listed(got, buffer.data(), 0, before + 2);
    }

    // The terminals past the old table follow.
    const listing rest = list_from(root, before + 2, buffer.data(), size);
    scope_exit release([&] { free_cookies(rest); });
    check_listed(rest, buffer.data(), before + 2, 2);
}

// Format-1 quota records that an inode on its way out still holds while the quotas go off: the walk over
// the inodes cannot reach such an inode, and no program can hold one there.
#include "abi/fcntl.h"
#include "abi/stat.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/file.h"
#include "kern/proc/lwp.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/syscalls.h"
#include "kern/vfs/vfs_module.h"
#include "kern/vfs/vnode_file.h"
#include "kernel_test.h"
#include "ufs/ufs/quota.h"
#include "ufs/ufs/ufs.h"

namespace {

constexpr char QUOTA_FILE[] = "/tmp/quota.user";
constexpr uint32_t ID = 70;

uint32_t stored_usage()
{
    vnode_ref vp;
    dqblk record{};
    KASSERT(namei_simple_kernel(QUOTA_FILE, NSM_FOLLOW_NOEMULROOT, vp.out()) == 0);
    size_t resid;
    vn_lock(vp, VL_SHARED | VL_RETRY);
    const int error = vn_rdwr(UIO_READ, vp, &record, sizeof record, off_t{ID} * sizeof record, UIO_SYSSPACE,
                              VIO_NODELOCKED, curlwp->cred, &resid, curlwp);
    VOP_UNLOCK(vp);
    KASSERT(error == 0);
    return record.amounts[QUOTA_OBJTYPE_FILES].usage;
}

void set_usage(dquot* dq, uint32_t usage)
{
    mutex_guard held(dq->lock);
    dq->record.amounts[QUOTA_OBJTYPE_FILES].usage = usage;
    dq->modified = true;
}

} // namespace

// The record is written while its file is still open, and what changes after that is not.
KERNEL_TEST(quota_records_held_past_quotaoff_are_written_before_the_file_closes)
{
    {
        const pathbuf_ref path(pathbuf_create(QUOTA_FILE));
        vnode* vp;
        CHECK_EQ(
            vn_open(nullptr, path, 0, O_CREAT | O_REGULAR | FWRITE, S_IRUSR | S_IWUSR, &vp, nullptr, nullptr),
            0);
        VOP_UNLOCK(vp);
        CHECK_EQ(vn_close(vp, FWRITE, curlwp->cred), 0);
    }
    scope_exit remove([] { (void)do_sys_unlink(QUOTA_FILE); });

    // A file system of no inodes of its own, whose quotas live in that file.
    mount* mp = vfs_mountalloc(vfs_getopsbyname(MOUNT_FFS), nullptr);
    auto* ump = kmem_new<ufs_mountdata>();
    scope_exit release([=] {
        kmem_delete(ump);
        vfs_rele(mp);
    });
    ump->mount = mp;
    mp->data = ump;
    CHECK_EQ(quota1_handle_cmd_quotaon(curlwp, ump, QUOTA_IDTYPE_USER, QUOTA_FILE), 0);

    dquot* dq;
    CHECK_EQ(dqget(ID, ump, QUOTA_IDTYPE_USER, &dq), 0);
    set_usage(dq, 5);
    CHECK_EQ(quota1_handle_cmd_quotaoff(curlwp, ump, QUOTA_IDTYPE_USER), 0);
    CHECK(!(ump->flags & UFS_QUOTA1));
    const uint32_t written = stored_usage();
    set_usage(dq, 9);
    dqrele(dq);
    CHECK_EQ(written, 5u);
    CHECK_EQ(stored_usage(), 5u);
}

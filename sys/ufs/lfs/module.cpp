// The file-system table and the module.
#include "kern/module/module.h"
#include "arch/mips/intr.h"
#include "kern/log/printf.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/extattr.h"
#include "kern/vfs/vfs_module.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "ufs/lfs/cleaner.h"
#include "ufs/lfs/dirhash.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"

// Registers the file system with the kernel: the module command attaches lfs_vfsops, through which
// mounts and other file-system operations arrive, along with the cleaner's calls and the log-wrap
// stops. The small functions here forward a request, refuse it or have nothing to do, while
// lfs_init and lfs_done manage the lock and condition variables that mounts share. The rest
// publishes the segment writer's settings and counters through sysctl, backed directly by the
// variables the code uses.
static int ulfs_start(mount*, int) { return 0; }

static int ulfs_root(mount* mp, int lock_type, vnode** vpp)
{
    return lfs_vget(mp, LFS_ROOT_INUM, lock_type, vpp);
}

static int ulfs_quotactl(mount*, quotactl_request*) { return EOPNOTSUPP; } // no quotas are configured

static int lfs_snapshot(mount*, vnode*, timespec*) { return EOPNOTSUPP; }

static int lfs_fsync(vnode*, int) { return EOPNOTSUPP; }

static int lfs_extattrctl(mount* mp, int command, vnode* vp, int attrnamespace, const char* name)
{
    return vfs_stdextattrctl(mp, command, vp, attrnamespace, name);
}

// Calls of lfs_init not yet matched by lfs_done. After two inits the first done lowers it to 1 and
// returns; the second reaches 0 and tears down.
static int lfs_initcount;
// One mutex for every mounted log, not one per mount, so holding it for long delays the other
// volumes too.
constinit mutex lfs_lock{};
// Broadcast under lfs_lock when a mount clears LFS_NOTYET. Since mounts share it, a wakeup may
// concern another volume, and a waiter must test its own mount's flag again.
constinit condvar lfs_notyet_cv{};

void lfs_init()
{
    if (lfs_initcount++ > 0)
        return;
    // IPL_NONE makes this a mutex that may sleep, so it must not be taken from an interrupt
    // handler.
    mutex_init(&lfs_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&lfs_notyet_cv, "lfs_notyet");
    cv_init(&lfs_allclean_wakeup, "segment");
    cv_init(&locked_queue_cv, "lfsbuf");
    cv_init(&lfs_writerd_cv, "lfswrite");
    cv_init(&lfs_writing_cv, "lfsflush");
    lfs_inode_init();
    lfs_lbnentry_init();
    ulfs_init();
}

void lfs_reinit() { ulfs_reinit(); }

void lfs_done()
{
    if (--lfs_initcount > 0)
        return;
    // Teardown runs against the order of lfs_init: the layers set up last go first, and the mutex
    // goes last.
    ulfs_done();
    lfs_lbnentry_done();
    lfs_inode_done();
    cv_destroy(&lfs_writing_cv);
    cv_destroy(&lfs_writerd_cv);
    cv_destroy(&locked_queue_cv);
    cv_destroy(&lfs_notyet_cv);
    mutex_destroy(&lfs_lock);
}

constinit vfsops lfs_vfsops = {
    .name = MOUNT_LFS,
    .min_mount_data = sizeof(lfs_args),
    .mount = lfs_mount,
    .start = ulfs_start,
    .unmount = lfs_unmount,
    .root = ulfs_root,
    .quotactl = ulfs_quotactl,
    .statvfs = lfs_statvfs,
    .sync = lfs_sync,
    .vget = lfs_vget,
    .loadvnode = lfs_loadvnode,
    .newvnode = lfs_newvnode,
    .fhtovp = lfs_fhtovp,
    .vptofh = lfs_vptofh,
    .init = lfs_init,
    .reinit = lfs_reinit,
    .done = lfs_done,
    .mountroot = lfs_mountroot,
    .snapshot = lfs_snapshot,
    .extattrctl = lfs_extattrctl,
    .suspendctl = genfs_suspendctl,
    .renamelock_enter = genfs_renamelock_enter,
    .renamelock_exit = genfs_renamelock_exit,
    .fsync = lfs_fsync,
    .opv_descs = lfs_vnodeopv_descs,
};

// Attaching the type also installs the cleaner's calls.
static int lfs_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT: {
        TRY(lfs_wrap_stops_init());
        // Covers both failure returns below, so a failed load leaves no wrap-stop state behind.
        scope_exit undo([] { lfs_wrap_stops_fini(); });
        TRY(vfs_attach(&lfs_vfsops));
        if (const int error = lfs_cleaner_calls_init()) {
            (void)vfs_detach(&lfs_vfsops);
            return error;
        }
        undo.dismiss();
        return 0;
    }
    case MODULE_CMD_FINI:
        // The calls go before the type. If they cannot be removed, the module stays loaded with
        // the type still attached.
        TRY(lfs_cleaner_calls_fini());
        // A refused detach means the module stays in use, so the cleaner's calls are put back; the
        // wrap stops have not been touched yet.
        if (const int error = vfs_detach(&lfs_vfsops)) {
            (void)lfs_cleaner_calls_init();
            return error;
        }
        lfs_wrap_stops_fini();
        return 0;
    default:
        return ENOTTY;
    }
}

MODULE_WITH_COMMAND(MODULE_CLASS_VFS, lfs, nullptr, lfs_modcmd);

// Settings of the segment writer and its statistics.
int lfs_writeindir = 1;
int lfs_clean_vnhead = 0;
int lfs_dostats = 1;
int lfs_fs_pagetrip = 0;
int lfs_ignore_lazy_sync = 1;
// Must remain a plain run of uint32_t counters, because the sysctl setup below indexes it as an
// array.
lfs_statistics lfs_stats;

// Turning the statistics off clears them.
static int sysctl_lfs_dostats(const sysctl_request& rq)
{
    // Stores the new value first, so the test below sees what was just written. Writing 0 clears
    // the counters even if they were already off; a plain read never does.
    TRY(sysctl_lookup(rq));
    if (rq.is_write() && lfs_dostats == 0)
        memset(&lfs_stats, 0, sizeof lfs_stats);
    return 0;
}

SYSCTL_SETUP(lfs_sysctl_setup)
{
    // These numbers identify the nodes to callers that use numeric names, so the gaps at 4, 7 and
    // 8 must not be closed by renumbering.
    enum : int {
        FLUSHINDIR = 1,
        CLEAN_VNHEAD = 2,
        DOSTATS = 3,
        PAGETRIP = 5,
        STATS = 6,
        IGNORE_LAZY_SYNC = 9
    };
    constexpr uint32_t WRITABLE = SYSCTL_F_READWRITE;
    const sysctl_dir dir =
        sysctl_dir(log, {CTL_VFS}).node("lfs", "Log-structured file system", {.number = VFS_LFS});
    dir.value("flushindir", nullptr, &lfs_writeindir, {FLUSHINDIR, WRITABLE});
    dir.value("clean_vnhead", nullptr, &lfs_clean_vnhead, {CLEAN_VNHEAD, WRITABLE});
    dir.value("dostats", "Maintain statistics on LFS operations", &lfs_dostats,
              {DOSTATS, WRITABLE, sysctl_lfs_dostats});
    dir.value("pagetrip", "How many dirty pages in fs triggers a flush", &lfs_fs_pagetrip,
              {PAGETRIP, WRITABLE});
    dir.value("ignore_lazy_sync", "Lazy Sync is ignored entirely", &lfs_ignore_lazy_sync,
              {IGNORE_LAZY_SYNC, WRITABLE});

    static constexpr struct {
        const char* name;
        const char* description;
    } counters[] = {
        {"segsused", "Number of new segments allocated"},
        {"psegwrites", "Number of partial-segment writes"},
        {"psyncwrites", "Number of synchronous partial-segment writes"},
        {"pcleanwrites", "Number of partial-segment writes by the cleaner"},
        {"blocktot", "Number of blocks written"},
        {"cleanblocks", "Number of blocks written by the cleaner"},
        {"ncheckpoints", "Number of checkpoints made"},
        {"nwrites", "Number of whole writes"},
        {"nsync_writes", "Number of synchronous writes"},
        {"wait_exceeded", "Number of times writer waited for cleaner"},
        {"write_exceeded", "Number of times writer invoked flush"},
        {"flush_invoked", "Number of times flush was invoked"},
        {"vflush_invoked", "Number of time vflush was called"},
        {"clean_inlocked", "Number of vnodes skipped for being dead"},
        {"clean_vnlocked", "Number of vnodes skipped for vget failure"},
        {"segs_reclaimed", "Number of segments reclaimed"},
    };
    // Checks the count only: 16 names need a 64-byte structure. A swapped pair would still compile
    // and show values under the wrong names, so keep the table in the structure's field order.
    static_assert(sizeof counters / sizeof counters[0] == sizeof(lfs_statistics) / sizeof(uint32_t));
    const sysctl_dir stats = dir.node("stats", "Debugging options", {.number = STATS});
    auto* counter = reinterpret_cast<int*>(&lfs_stats);
    // The index picks both the counter and its sysctl number: "segsused" is 0 and "segs_reclaimed"
    // is 15. Inserting an entry in the middle renumbers those after it.
    for (int i = 0; i < int(sizeof counters / sizeof counters[0]); i++)
        stats.value(counters[i].name, counters[i].description, &counter[i], {.number = i});
}

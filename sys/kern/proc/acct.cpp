/*
 * Appends a record to the accounting file for each process handed to it while accounting is
 * active. The system call opens the file, stops any earlier accounting and makes sure that a
 * watcher thread runs. The watcher wakes periodically to pause or resume accounting by free space,
 * and ends it if the file is revoked. State, file and credential change together under one lock,
 * held as writer to change them and as reader to write a record.
 */
#include "kern/proc/acct.h"

#include "abi/acct.h"
#include "abi/device.h"
#include "abi/syslog.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/resource.h"
#include "kern/sched/kthread.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/time/timemath.h"
#include "kern/tty/tty.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"
#include "syscalls/acct.h"

// Accounting pauses while the file system is nearly full: percentages of it, and seconds between checks.
int acctsuspend = 2;
// Must be above `acctsuspend`: in the gap between the two the state does not change, which keeps
// accounting from flapping around a single limit.
int acctresume = 4;
int acctchkfreq = 15;

static constexpr int ACCT_FILE_MODE = FWRITE | O_APPEND;
static constexpr int MICROSECONDS = 1'000'000;

static constinit rwlock acct_lock{}; // guards all below; records are written as reader
static enum { ACCT_STOPPED, ACCT_ACTIVE, ACCT_SUSPENDED } acct_state;
static vnode* acct_vp;
static kauth_cred* acct_cred; // of whoever turned accounting on
// Null when no watcher runs. The thread clears it under the lock before it exits, so sys_acct()
// either finds one that will see the new state or creates another.
static lwp* acct_dkwatcher;

void acct_init() { rw_init(&acct_lock); }

// A revoked vnode is turned into a dead one, which shows in its type or tag.
static bool acct_file_revoked() { return acct_vp->type == VBAD || acct_vp->tag == VT_NON; }

// Needs the lock as writer, and does nothing when already stopped. The file is closed first,
// because closing still uses the credential.
static void acct_stop()
{
    if (acct_state == ACCT_STOPPED)
        return;
    vn_close(std::exchange(acct_vp, nullptr), ACCT_FILE_MODE, acct_cred);
    kauth_cred_free(std::exchange(acct_cred, nullptr));
    acct_state = ACCT_STOPPED;
}

static int acct_chkfree()
{
    kmem_ptr<struct statvfs> usage;
    {
        // The lock keeps an unmount from taking the file system away.
        TRY(vn_lock(acct_vp, VL_SHARED));
        scope_exit unlock([] { VOP_UNLOCK(acct_vp); });
        TRY(VFS_STATVFS(acct_vp->mount, usage.get()));
    }

    // Blocks reserved for the superuser do not count, and the minimum keeps the difference from
    // wrapping. In a file system of 1000 blocks, the defaults suspend at 20 available or fewer and
    // resume above 40.
    const uint64_t available = usage->f_bfree - min(usage->f_bresvd, usage->f_bfree);
    if (acct_state == ACCT_ACTIVE && available <= acctsuspend * usage->f_blocks / 100) {
        acct_state = ACCT_SUSPENDED;
        log(LOG_NOTICE, "Accounting suspended\n");
    } else if (acct_state == ACCT_SUSPENDED && available > acctresume * usage->f_blocks / 100) {
        acct_state = ACCT_ACTIVE;
        log(LOG_NOTICE, "Accounting resumed\n");
    }
    return 0;
}

// False once there is nothing left to watch.
static bool acct_watch_once()
{
    rw_guard held(acct_lock, RW_WRITER);
    // Checked before acct_chkfree(), which needs a vnode that still belongs to a mounted file
    // system.
    if (acct_state != ACCT_STOPPED && acct_file_revoked()) {
        log(LOG_NOTICE, "Accounting terminated\n");
        acct_stop();
    }
    if (acct_state == ACCT_STOPPED) {
        acct_dkwatcher = nullptr;
        return false;
    }
    // An error is ignored: the state stays as it is and the next round tries again.
    acct_chkfree();
    return true;
}

static void acctwatch(void*)
{
    log(LOG_NOTICE, "Accounting started\n");
    while (acct_watch_once())
        kpause("actwat", false, acctchkfreq * hz, nullptr);
    kthread_exit(0);
}

// The file is locked.
static int drop_partial_record(vnode* vp, kauth_cred* cred)
{
    if (vp->type != VREG)
        return EACCES;

    vattr attributes;
    TRY(VOP_GETATTR(vp, &attributes, cred));
    // Cuts off the remains of an incomplete write, so that appended records start on a record
    // boundary. With records of 64 bytes, a file of 150 would shrink to 128.
    const uint64_t whole = rounddown2<uint64_t>(attributes.size, sizeof(acct_record));
    if (whole == attributes.size)
        return 0;
    // Marks every attribute as unset, so that only the size is changed.
    vattr_null(&attributes);
    attributes.size = whole;
    return VOP_SETATTR(vp, &attributes, cred);
}

// vn_open() returns the vnode locked. It is unlocked on both paths, and closed here on failure, so
// the caller owns an open file only when the result is 0.
static int open_acct_file(user_ptr<const char> path, kauth_cred* cred, vnode** vpp)
{
    pathbuf_ref name;
    TRY(pathbuf_copyin(path, name.out()));
    TRY(vn_open(nullptr, name, NF_EMULROOT, ACCT_FILE_MODE, 0, vpp, nullptr, nullptr));

    const int error = drop_partial_record(*vpp, cred);
    VOP_UNLOCK(*vpp);
    if (error)
        vn_close(*vpp, ACCT_FILE_MODE, cred);
    return error;
}

int sys_acct(lwp* l, const sys_acct_args& args, syscall_result&)
{
    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_ACCOUNTING));

    // The new file is opened before the lock is taken and the old one closed, so a bad path leaves
    // running accounting untouched. A null path just stops it.
    vnode* vp = nullptr;
    if (args.path)
        TRY(open_acct_file(args.path, l->cred, &vp));

    rw_guard held(acct_lock, RW_WRITER);
    acct_stop();
    if (!vp)
        return 0;

    // Set before acct_chkfree(), which suspends only active accounting.
    acct_state = ACCT_ACTIVE;
    acct_vp = vp;
    acct_cred = l->cred;
    kauth_cred_hold(acct_cred);

    // Closes the file and drops the credential if a step below fails. It is declared after the
    // guard, so it runs while the lock is still held.
    scope_exit give_up(acct_stop);
    TRY(acct_chkfree());
    if (!acct_dkwatcher)
        TRY(kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, acctwatch, nullptr, &acct_dkwatcher,
                           "acctwatch"));
    give_up.dismiss();
    return 0;
}

// Rounds to nearest, and saturates.
static comp_t encode_comp_t(const timeval& time)
{
    constexpr unsigned EXPONENT_STEP = 3;
    constexpr uint64_t LARGEST_MANTISSA = (1 << COMP_MANTISSA_BITS) - 1;

    // Counts units of 1/ACCT_HZ second. A negative time, as after the clock was set back, becomes
    // 0.
    uint64_t count = max<int64_t>(time.tv_sec * ACCT_HZ + time.tv_usec / (MICROSECONDS / ACCT_HZ), 0);
    unsigned exponent = 0;
    // Each step divides by 8 and raises the exponent. With 13 mantissa bits, 10004 becomes 1250,
    // rounded up to 1251, with exponent 1: 8192 + 1251 = 9443. Only the last division rounds, and
    // if that overflows the mantissa the loop runs once more.
    for (; count > LARGEST_MANTISSA; ++exponent) {
        const bool round_up = count >> (EXPONENT_STEP - 1) & 1;
        count >>= EXPONENT_STEP;
        count += round_up && count <= LARGEST_MANTISSA;
    }
    return min<uint64_t>((exponent << COMP_MANTISSA_BITS) + count, UINT16_MAX);
}

static dev_t controlling_terminal(const proc* p)
{
    mutex_guard held(proc_lock);
    const tty* tp = p->tree_flags & PTF_CONTROLT ? p->pgrp->session->tty : nullptr;
    return tp ? tp->dev : DEV_NONE;
}

static void describe_process(lwp* l, acct_record& record)
{
    proc* p = l->process;
    timeval user, system, now;
    rusage usage;
    {
        // Times and usage are read under one hold of the lock, so that they belong together.
        mutex_guard held(p->lock);
        calcru(p, &user, &system, nullptr, nullptr);
        usage = p->stats->own;
        rulwps(p, &usage);
    }
    getmicrotime(&now);

    const timeval running = user + system;
    const int64_t ticks = running.tv_sec * hz + running.tv_usec / tick;

    // The record goes to the file byte for byte, so padding must not carry old stack contents.
    zero(record);
    // A name that fills the field is stored without a terminating zero.
    strncpy(record.acct_comm, p->comm, sizeof(record.acct_comm));
    record.acct_utime = encode_comp_t(user);
    record.acct_stime = encode_comp_t(system);
    record.acct_etime = encode_comp_t(now - p->stats->start);
    record.acct_btime = p->stats->start.tv_sec;
    record.acct_uid = kauth_cred_getuid(l->cred);
    record.acct_gid = kauth_cred_getgid(l->cred);
    // Average memory use: the usage integrals divided by the clock ticks run. A process too brief
    // for a single tick gets 0 instead of a division by zero.
    record.acct_mem = ticks != 0 ? (int64_t{usage.ru_ixrss} + usage.ru_idrss + usage.ru_isrss) / ticks : 0;
    // The block count is passed as seconds, so it is stored scaled by ACCT_HZ like the times.
    record.acct_io = encode_comp_t({.tv_sec = int64_t{usage.ru_inblock} + usage.ru_oublock});
    record.acct_tty = controlling_terminal(p);
    record.acct_flag = p->acct_flags;
}

int acct_process(lwp* l)
{
    // A quick test without the lock for the usual case. It is repeated under the lock, since
    // accounting may stop in between and take `acct_vp` with it.
    if (likely(acct_state != ACCT_ACTIVE))
        return 0;

    rw_guard held(acct_lock, RW_READER);
    if (acct_state != ACCT_ACTIVE)
        return 0;

    // A process must not escape accounting by lowering its own file-size limit.
    lim_privatise(l->process);
    // Taken after lim_privatise(), so that raising the limit does not affect processes that shared
    // the old structure. The scope exit restores it even when the write fails.
    rlimit& file_size = l->process->limit->limits[RLIMIT_FSIZE];
    const rlimit own_limit = std::exchange(file_size, {RLIM_INFINITY, RLIM_INFINITY});
    scope_exit restore([&] { file_size = own_limit; });

    acct_record record;
    describe_process(l, record);
    // VIO_UNIT makes the write all or nothing, so a full disk leaves no partial record. It uses
    // the credential of whoever turned accounting on, not that of the process.
    const int error = vn_rdwr(UIO_WRITE, acct_vp, &record, sizeof(record), 0, UIO_SYSSPACE,
                              VIO_APPEND | VIO_UNIT, acct_cred, nullptr, nullptr);
    if (error)
        log(LOG_ERR, "Accounting: write failed %d\n", error);
    return error;
}

// What verified exec allows at each strict level.
#include "kern/security/veriexec.h"

#include "abi/syslog.h"
#include "kern/device/root.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/security/veriexec_table.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_ops.h"
#include "miscfs/genfs/genfs_stack.h"
#include "miscfs/specfs/specfs.h"

// Checks the use of files against fingerprint tables, and refuses more as veriexec_strict rises
// from learning through IDS and IPS to lockdown. veriexec_init() prepares the tables, adds two
// kauth listeners and publishes the checks through veriexec_policy last, so none of them is called
// before the tables exist. Running or opening a file goes through veriexec_file_verify(), which
// caches its verdict in the entry's status; code that lets contents change resets that status. The
// tables are guarded by veriexec_op_lock, taken as writer to remove, rename or write raw.
static bool bypassed() { return veriexec_bypass && veriexec_strict == VERIEXEC_LEARNING; }
static int refuse_from(int level) { return veriexec_strict >= level ? EPERM : 0; }

// With a thread the report is an alarm that names it.
static void veriexec_file_report(const veriexec_file* entry, const char* message, const char* name,
                                 const lwp* l = nullptr)
{
    // The name stored in the entry wins over the caller's path. A rename clears it, after which
    // the caller's path is used; with neither there is no message.
    if (entry && entry->name)
        name = entry->name.data();
    if (!name)
        return;

    if (l) {
        log(LOG_ALERT, "Veriexec: %s [%s, prog=%s pid=%u, uid=%u, gid=%u]\n", message, name, l->process->comm,
            l->process->pid, kauth_cred_getuid(l->cred), kauth_cred_getgid(l->cred));
    } else {
        log(LOG_NOTICE, "Veriexec: %s [%s]\n", message, name);
    }
}

static bool mapped_writable(vnode* vp)
{
    // The flag is read under the interlock, but the answer is only a snapshot, since the lock is
    // dropped on return.
    mutex_guard held(vp->interlock);
    return vp->iflag & VI_WRMAP;
}

// A fingerprint belongs to the file, whichever mount stacked over it shows it: the entry is the bottom
// node's.
static veriexec_file* entry_of(vnode* vp) { return veriexec_get(genfs_stack_bottom(vp)); }

// The file and the tables are locked; `entry` is the file's, or null. The file is read through `vp`.
static int veriexec_file_verify(lwp* l, vnode* vp, veriexec_file* entry, const char* name, int use)
{
    if (!entry) {
        if (veriexec_verbose > 0)
            veriexec_file_report(nullptr, "No entry.", name);
        // A file without an entry can be opened as plain data until lockdown, while any other use
        // of it is refused from IPS on.
        return refuse_from(use == VERIEXEC_FILE ? VERIEXEC_LOCKDOWN : VERIEXEC_IPS);
    }

    // While the file is open for writing or mapped writable, it may have changed since any verdict on it,
    // and no verdict on it can be kept.
    vnode* const file = genfs_stack_bottom(vp);
    // A writable mapping may have been made through the upper vnode or directly on the bottom one,
    // so both are asked.
    const bool changing = file->writecount != 0 || mapped_writable(file) || mapped_writable(vp);
    const bool stale = entry->status == FINGERPRINT_NOTEVAL || (entry->type & VERIEXEC_UNTRUSTED) || changing;
    // A cached verdict is used only if there is one, the entry is not marked untrusted and the
    // file is not changing. A failed calculation is returned as an error at every strict level,
    // learning included.
    if (const int error = stale ? veriexec_fp_status(l, vp, entry) : 0) {
        veriexec_file_report(entry, "Fingerprint calculation error.", name);
        return error;
    }
    // Taken before the status is reset, because the verdict just reached still decides this call;
    // the reset only makes the next call calculate again.
    const bool matches = entry->status == FINGERPRINT_VALID;
    if (changing)
        entry->status = FINGERPRINT_NOTEVAL;

    if (!(entry->type & use)) {
        veriexec_file_report(entry, "Incorrect access type.", name, l);
        // Below IPS a wrong kind of use is only reported, and the fingerprint goes on to decide.
        TRY(refuse_from(VERIEXEC_IPS));
    }
    if (!matches || veriexec_verbose > 0)
        veriexec_file_report(entry, matches ? "Match." : "Mismatch.", name);
    // A mismatch is refused from IDS on, one level earlier than a wrong kind of use.
    return matches ? 0 : refuse_from(VERIEXEC_IDS);
}

static int check_use(lwp* l, vnode* vp, const char* name, int use, bool* found)
{
    if (bypassed() || vp->type != VREG)
        return 0;

    // veriexec_file_verify() needs the file locked. It is locked here, before the tables;
    // check_open_file() takes only the table lock and relies on its caller for the file's.
    vnode_lock_guard file_held(vp, VL_SHARED);
    rw_guard held(veriexec_op_lock, RW_READER);
    veriexec_file* entry = entry_of(vp);
    // Set before the verdict, so it is right even if the use is then refused.
    if (found)
        *found = entry != nullptr;
    return veriexec_file_verify(l, vp, entry, name, use);
}

// The verdict from the tables. Apart, so that an open that needs none takes no frame.
[[gnu::noinline]] static int check_open_file(lwp* l, vnode* vp, const char* path, int fmode)
{
    rw_guard held(veriexec_op_lock, RW_READER);
    veriexec_file* entry = entry_of(vp);
    TRY(veriexec_file_verify(l, vp, entry, path, VERIEXEC_FILE));
    // O_TRUNC is tested too, because it changes the contents even without FWRITE.
    if (entry && (fmode & (FWRITE | O_TRUNC))) {
        veriexec_file_report(entry, "Write access request.", path, l);
        TRY(refuse_from(VERIEXEC_IPS));
        // Reached only below IPS: the open goes ahead and the contents may change, so the verdict
        // just made must not be reused.
        entry->status = FINGERPRINT_NOTEVAL;
    }
    return 0;
}

[[gnu::noinline]] static int refuse_creation(const char* path)
{
    log(LOG_ALERT, "Veriexec: Preventing new file creation in `%s'.\n", path);
    return EPERM;
}

static int check_open(lwp* l, vnode* vp, const char* path, int fmode)
{
    // A null `vp` with O_CREAT means that the file does not exist yet. Below lockdown such an open
    // passes, as there is nothing to compare.
    if (!vp && (fmode & O_CREAT) && veriexec_strict >= VERIEXEC_LOCKDOWN)
        return refuse_creation(path);
    if (bypassed() || !vp || vp->type != VREG)
        return 0;
    return check_open_file(l, vp, path, fmode);
}

static int check_remove(lwp* l, vnode* vp, const char* path)
{
    if (bypassed())
        return 0;

    rw_guard held(veriexec_op_lock, RW_WRITER);
    const veriexec_file* entry = entry_of(vp);
    // An unmonitored file can be removed until lockdown, a monitored one only in learning mode.
    if (!entry)
        return refuse_from(VERIEXEC_LOCKDOWN);
    veriexec_file_report(entry, "Remove request.", path, l);
    TRY(refuse_from(VERIEXEC_IDS));
    // The entry goes together with the file, so that it cannot outlive what it describes.
    return fileassoc_clear(genfs_stack_bottom(vp), veriexec_hook);
}

static int check_rename(lwp* l, vnode* from, const char* from_name, vnode* to, const char* to_name)
{
    if (bypassed())
        return 0;

    const uid_t uid = kauth_cred_geteuid(l->cred);
    const pid_t pid = l->process->pid;
    if (veriexec_strict >= VERIEXEC_LOCKDOWN) {
        log(LOG_ALERT, "Veriexec: Preventing rename of `%s' to `%s', uid=%u, pid=%u: Lockdown mode.\n",
            from_name, to_name, uid, pid);
        return EPERM;
    }

    rw_guard held(veriexec_op_lock, RW_WRITER);
    veriexec_file *source = entry_of(from), *target = to ? entry_of(to) : nullptr;
    if (!source && !target)
        return 0;
    if (veriexec_strict >= VERIEXEC_IPS) {
        log(LOG_ALERT,
            "Veriexec: Preventing rename of `%s' to `%s', uid=%u, pid=%u: IPS mode, %s monitored.\n",
            from_name, to_name, uid, pid, source && target ? "files" : "file");
        return EPERM;
    }

    log(LOG_NOTICE, "Veriexec: %s file `%s' renamed to %s file `%s', uid=%u, pid=%u.\n",
        source ? "Monitored" : "Non-monitored", from_name, target ? "monitored" : "non-monitored", to_name,
        uid, pid);
    // The entry stays with the file, but the stored text is its old path.
    if (source)
        source->name = {};
    // The file being replaced loses its entry. If both names lead to the same file they share one
    // entry, which must survive, hence the comparison.
    if (target && target != source)
        fileassoc_clear(genfs_stack_bottom(to), veriexec_hook);
    return 0;
}

static int check_unmount(mount* mp)
{
    // Without the exception for shutdown, a system in lockdown could not unmount anything on its
    // way down.
    if (veriexec_strict == VERIEXEC_LEARNING || shutting_down)
        return 0;

    rw_guard held(veriexec_op_lock, RW_READER);
    const char* name = mp->stat.f_mntonname;
    if (veriexec_strict >= VERIEXEC_LOCKDOWN) {
        log(LOG_ALERT, "Veriexec: Lockdown mode, preventing unmount of \"%s\".\n", name);
        return EPERM;
    }
    // Entries are counted here, so a mount whose table is empty can still go.
    if (veriexec_strict == VERIEXEC_IPS && veriexec_entry_count(mp) != 0) {
        log(LOG_ALERT, "Veriexec: IPS mode, preventing unmount of \"%s\" with monitored files.\n", name);
        return EPERM;
    }
    if (veriexec_strict == VERIEXEC_IDS && veriexec_has_table(mp))
        log(LOG_INFO, "Veriexec: IDS mode, allowing unmount of \"%s\".\n", name);
    return 0;
}

static kauth_result veriexec_listener_cb(const kauth_request& rq)
{
    // Root's grant for this request comes from the superuser model; a denial outweighs it in
    // kauth, so from IDS on the tables are closed to root as well.
    if (rq.action != KAUTH_SYSTEM_VERIEXEC || rq.arg0 != KAUTH_SYSTEM_VERIEXEC_MODIFY ||
        veriexec_strict < VERIEXEC_IDS)
        return KAUTH_RESULT_DEFER;
    log(LOG_WARNING, "Veriexec: Strict mode, modifying tables not permitted.\n");
    return KAUTH_RESULT_DENY;
}

// A raw write can change any file of the file system that is mounted from the disk.
static kauth_result check_raw_write(vnode* device)
{
    if (iskmemvp(device))
        return kauth_deny_if(veriexec_strict >= VERIEXEC_IPS);

    vnode* block_device = nullptr;
    if (rawdev_mounted(device, &block_device) == EINVAL || !block_device)
        return KAUTH_RESULT_DEFER;
    mount* mp = spec_node_getmountedfs(block_device);

    // Locked as writer because, below IPS, the status of every entry on the mount is about to be
    // reset.
    rw_guard held(veriexec_op_lock, RW_WRITER);
    if (!mp || !veriexec_has_table(mp))
        return KAUTH_RESULT_DEFER;
    if (veriexec_strict >= VERIEXEC_IPS)
        return KAUTH_RESULT_DENY;

    auto veriexec_file_purge_cb = [](void* entry, void*) {
        static_cast<veriexec_file*>(entry)->status = FINGERPRINT_NOTEVAL;
    };
    // In learning and IDS modes the write is not refused here, so each file's fingerprint has to
    // be calculated afresh at its next use.
    fileassoc_table_run(mp, veriexec_hook, veriexec_file_purge_cb, nullptr);
    return KAUTH_RESULT_DEFER;
}

static kauth_result veriexec_raw_cb(const kauth_request& rq)
{
    if (bypassed())
        return KAUTH_RESULT_DEFER;
    // Whatever is not a plain read is treated as a write, read-write included.
    if (rq.action == KAUTH_DEVICE_RAWIO_SPEC && rq.arg0 != KAUTH_DEVICE_RAWIO_SPEC_READ)
        return check_raw_write(rq.arg1.as<vnode*>());
    return kauth_deny_if(rq.action == KAUTH_DEVICE_RAWIO_PASSTHRU && veriexec_strict >= VERIEXEC_IPS);
}

void veriexec_init()
{
    static constexpr veriexec_checks checks = {
        .verify = check_use,
        .open = check_open,
        .remove = check_remove,
        .rename = check_rename,
        .unmount = check_unmount,
    };

    veriexec_table_init();
    // Going on without this listener would leave raw writes to disks unchecked, so failure stops
    // the boot.
    if (!kauth_listen_scope(KAUTH_SCOPE_DEVICE, veriexec_raw_cb))
        panic("Veriexec: Can't listen on device scope");
    if (!kauth_listen_scope(KAUTH_SCOPE_SYSTEM, veriexec_listener_cb))
        panic("Veriexec: Can't listen on system scope");
    veriexec_policy = &checks;
}

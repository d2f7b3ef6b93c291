// The securelevel model: once the level has been raised, some things are refused even to the superuser, so
// that whoever gains that privilege still cannot alter the running kernel or its protected files. It never
// allows. Only init may lower the level.
#include "kern/device/devsw.h"
#include "kern/proc/proc.h"
#include "kern/security/model.h"
#include "kern/time/time.h"
#include "kern/vfs/mount.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"

// Compares one kernel-wide level with a threshold for each restricted action, and either refuses
// or leaves the decision to others. The scope callbacks choose the threshold and any extra
// condition, and mostly leave the comparison to deny_from(). The level is a plain static: the
// callbacks read it, securelevel_eval() reports on it to other models, and
// secmodel_securelevel_sysctl() changes it. The callbacks take effect once the module command has
// handed the model's table to secmodel_command().
enum : int { LEVEL_INSECURE = 0, LEVEL_SECURE = 1, LEVEL_HIGHLY_SECURE = 2 };

static int securelevel;

// A threshold holds from its level upwards: at securelevel 2, deny_from(LEVEL_SECURE) refuses too.
// LEVEL_INSECURE is already met at 0, where the level starts, so rules with that threshold are off
// only while the level is negative.
static kauth_result deny_from(int level, bool applies = true)
{
    return kauth_deny_if(applies && securelevel >= level);
}

// The new flags must be the mount's present ones plus exactly these four. An update that drops a
// present flag, or adds a fifth, fails the comparison even if it also asks for MNT_RDONLY.
static bool is_downgrade(const mount* mp, uint32_t flags)
{
    return flags == (mp->flag | MNT_RDONLY | MNT_UPDATE | MNT_RELOAD | MNT_FORCE);
}

static kauth_result secmodel_securelevel_system_cb(const kauth_request& rq)
{
    const auto request = rq.arg0.as<kauth_system_request>();
    switch (rq.action) {
    case KAUTH_SYSTEM_RESERVED_3:
    case KAUTH_SYSTEM_SETIDCORE:
    case KAUTH_SYSTEM_MODULE:
    case KAUTH_SYSTEM_USER_VA0:
        return deny_from(LEVEL_SECURE);
    case KAUTH_SYSTEM_SYSCTL:
        return deny_from(LEVEL_SECURE, request == KAUTH_SYSTEM_SYSCTL_ADD ||
                                           request == KAUTH_SYSTEM_SYSCTL_DELETE ||
                                           request == KAUTH_SYSTEM_SYSCTL_DESCRIBE);
    case KAUTH_SYSTEM_TIME:
        // Setting the clock is restricted only if time_wraps() holds for the two times, and only
        // from level 2; changing the RTC offset is refused a level earlier.
        if (request == KAUTH_SYSTEM_TIME_SETTIME)
            return deny_from(LEVEL_HIGHLY_SECURE,
                             time_wraps(rq.arg1.as<timespec*>(), rq.arg2.as<timespec*>()));
        return deny_from(LEVEL_SECURE, request == KAUTH_SYSTEM_TIME_RTC_OFFSET);
    case KAUTH_SYSTEM_MOUNT:
        if (request == KAUTH_SYSTEM_MOUNT_UPDATE)
            return deny_from(LEVEL_HIGHLY_SECURE,
                             !is_downgrade(rq.arg1.as<mount*>(), rq.arg2.as<uint32_t>()));
        return deny_from(LEVEL_HIGHLY_SECURE, request == KAUTH_SYSTEM_MOUNT_NEW);
    default:
        return KAUTH_RESULT_DEFER;
    }
}

// Whoever controls init can lower the level.
static kauth_result secmodel_securelevel_process_cb(const kauth_request& rq)
{
    const bool is_init = rq.arg0 == initproc;
    switch (rq.action) {
    case KAUTH_PROCESS_PROCFS:
        // Only access that can write counts; reading init through procfs is left to the other
        // models.
        return deny_from(LEVEL_INSECURE, is_init && (rq.arg2 == KAUTH_PROCESS_PROCFS_READ_WRITE ||
                                                     rq.arg2 == KAUTH_PROCESS_PROCFS_WRITE));
    case KAUTH_PROCESS_PTRACE:
        return deny_from(LEVEL_INSECURE, is_init);
    case KAUTH_PROCESS_CORENAME:
        return deny_from(LEVEL_HIGHLY_SECURE);
    default:
        return KAUTH_RESULT_DEFER;
    }
}

static kauth_result secmodel_securelevel_network_cb(const kauth_request& rq)
{
    if (rq.action == KAUTH_NETWORK_FIREWALL)
        return deny_from(LEVEL_HIGHLY_SECURE,
                         rq.arg0 == KAUTH_NETWORK_FIREWALL_FILTER || rq.arg0 == KAUTH_NETWORK_FIREWALL_NAT);
    return deny_from(LEVEL_SECURE, rq.action == KAUTH_NETWORK_FORWSRCRT);
}

static kauth_result secmodel_securelevel_machdep_cb(const kauth_request& rq)
{
    switch (rq.action) {
    case KAUTH_MACHDEP_RESERVED_4:
    case KAUTH_MACHDEP_RESERVED_5:
    case KAUTH_MACHDEP_RESERVED_11:
    case KAUTH_MACHDEP_RESERVED_13:
        return deny_from(LEVEL_SECURE);
    default:
        return deny_from(LEVEL_HIGHLY_SECURE, rq.action == KAUTH_MACHDEP_RESERVED_2);
    }
}

static kauth_result rule_on_raw_write(vnode* vp)
{
    // Both thresholds used below are at least LEVEL_SECURE, so under it nothing could be refused
    // and the device lookups are skipped.
    if (securelevel < LEVEL_SECURE)
        return KAUTH_RESULT_DEFER;
    if (iskmemvp(vp))
        return KAUTH_RESULT_DENY;

    const dev_t dev = vnode_rdev(vp);
    const bool is_disk = (vp->type == VBLK ? bdev_type(dev) : cdev_type(dev)) == DEVSW_TYPE_DISK;
    // At level 1 a disk for which rawdev_mounted() reports EBUSY is closed to raw writes, while
    // another disk can still be written; from level 2 both are closed. Devices that are not disks
    // are not refused here.
    return deny_from(rawdev_mounted(vp, nullptr) == EBUSY ? LEVEL_SECURE : LEVEL_HIGHLY_SECURE, is_disk);
}

static kauth_result secmodel_securelevel_device_cb(const kauth_request& rq)
{
    switch (rq.action) {
    case KAUTH_DEVICE_RANDOM_ADD_ENTROPY:
        return deny_from(LEVEL_HIGHLY_SECURE);
    case KAUTH_DEVICE_GPIO_PIN_SET:
        return deny_from(LEVEL_SECURE);
    case KAUTH_DEVICE_RAWIO_PASSTHRU:
        // Any bit besides KAUTH_PASSTHRU_READ_CONFIG leaves a nonzero value and brings the
        // refusal; a request for that bit alone masks to 0.
        return deny_from(LEVEL_SECURE, rq.arg0.as<uint32_t>() & ~KAUTH_PASSTHRU_READ_CONFIG);
    case KAUTH_DEVICE_RAWIO_SPEC:
        if (rq.arg0 == KAUTH_DEVICE_RAWIO_SPEC_WRITE || rq.arg0 == KAUTH_DEVICE_RAWIO_SPEC_READ_WRITE)
            return rule_on_raw_write(rq.arg1.as<vnode*>());
        return KAUTH_RESULT_DEFER;
    default:
        return KAUTH_RESULT_DEFER;
    }
}

static kauth_result secmodel_securelevel_vnode_cb(const kauth_request& rq)
{
    constexpr kauth_action CHANGING_SET_FLAGS =
        KAUTH_VNODE_WRITE_SYSTEM_FLAGS | KAUTH_VNODE_FILE_HAS_SYSTEM_FLAGS;
    // Both bits have to be there, hence the comparison with the whole mask and not just with zero.
    // Giving system flags to a file that has none is not refused here, but changing them
    // afterwards is.
    return deny_from(LEVEL_SECURE, (rq.action & CHANGING_SET_FLAGS) == CHANGING_SET_FLAGS);
}

static int securelevel_eval(const char* query, kauth_arg level, void* result)
{
    // The answer is a strict comparison: at securelevel 1, asking about 0 gives true and asking
    // about 1 gives false.
    if (strcasecmp(query, SECMODEL_QUERY_IS_SECURELEVEL_ABOVE) != 0)
        return ENOENT;
    *static_cast<bool*>(result) = securelevel > level.as<int>();
    return 0;
}

static constinit secmodel_module securelevel_model = {
    .module_name = "securelevel",
    .id = SECMODEL_SECURELEVEL_ID,
    .name = "Traditional Zorvik: Securelevel",
    .eval = securelevel_eval,
    .scopes =
        {
            {KAUTH_SCOPE_SYSTEM, secmodel_securelevel_system_cb},
            {KAUTH_SCOPE_PROCESS, secmodel_securelevel_process_cb},
            {KAUTH_SCOPE_NETWORK, secmodel_securelevel_network_cb},
            {KAUTH_SCOPE_MACHDEP, secmodel_securelevel_machdep_cb},
            {KAUTH_SCOPE_DEVICE, secmodel_securelevel_device_cb},
            {.scope = KAUTH_SCOPE_VNODE,
             .callback = secmodel_securelevel_vnode_cb,
             .deniable = KAUTH_VNODE_WRITE_SYSTEM_FLAGS},
        },
};

MODULE(MODULE_CLASS_SECMODEL, securelevel, nullptr);

static int securelevel_modcmd(module_cmd command, void*)
{
    return secmodel_command(&securelevel_model, command);
}

static int secmodel_securelevel_sysctl(const sysctl_request& rq)
{
    // The exchange works on a copy, so a write that is refused below leaves the real level as it
    // was.
    int level = securelevel;
    TRY(sysctl_exchange(rq, &level));
    if (!rq.is_write())
        return 0;
    // Another process may raise the level from 1 to 2, but its attempt to go back to 1 then gets
    // EPERM. Writing the present value again is accepted.
    if (level < securelevel && curproc() != initproc)
        return EPERM;
    securelevel = level;
    return 0;
}

static void add_level_node(const sysctl_dir& dir, int number = SYSCTL_OP_CREATE)
{
    dir.computed<int>("securelevel", "System security level", secmodel_securelevel_sysctl,
                      {.number = number, .flags = SYSCTL_F_READWRITE});
}

SYSCTL_SETUP(sysctl_security_securelevel_setup)
{
    const sysctl_dir own = secmodel_sysctl_dir(log, "securelevel");
    own.string("name", nullptr, securelevel_model.name);
    add_level_node(own);
    // All three nodes share one handler and one variable, so a change through any of them shows in
    // the others. The one under CTL_KERN has the fixed number KERN_SECURELEVEL.
    add_level_node(secmodel_sysctl_dir(log, "vrx44"));
    add_level_node(sysctl_dir(log, {CTL_KERN}), KERN_SECURELEVEL);
}

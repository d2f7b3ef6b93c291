// The extensions model: optional rules, all off until the administrator switches them on.
#include "kern/proc/proc.h"
#include "kern/security/model.h"
#include "kern/socket/socket.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_ops.h"

static int curtain; // users do not see each other's processes and sockets
// Reached through two sysctl nodes, one in the model's own directory and one under the generic vfs
// node.
static int dovfsusermount;
static int user_set_cpu_affinity;
// When set, a link demands that the user own the file, or belong to its group.
static int hardlink_check_uid, hardlink_check_gid;

// Without a model that knows who root is, nobody is refused.
static kauth_result deny_unless_root(kauth_cred* cred)
{
    // Has no initial value, so it may be read only once secmodel_eval() has returned zero.
    bool is_root;
    return kauth_deny_if(secmodel_eval(SECMODEL_SUSER_ID, SECMODEL_QUERY_IS_ROOT, cred, &is_root) == 0 &&
                         !is_root);
}

// Grants nothing by itself: a viewer who shares an id with the owner is left to the other models.
static kauth_result apply_curtain(kauth_cred* viewer, const kauth_cred* owner)
{
    return kauth_cred_uidmatch(viewer, owner) ? KAUTH_RESULT_DEFER : deny_unless_root(viewer);
}

static bool is_curtained(kauth_arg view)
{
    return view == KAUTH_PROCESS_VIEW_ARGS || view == KAUTH_PROCESS_VIEW_ENTRY ||
           view == KAUTH_PROCESS_VIEW_OPEN_FILES || view == KAUTH_PROCESS_VIEW_EPROC;
}

// The curtain can only take away and the affinity switch can only give. With the latter set, users
// may bind processes that share a real or effective uid with them.
static kauth_result secmodel_extensions_process_cb(const kauth_request& rq)
{
    const proc* const p = rq.arg0.as<proc*>();
    if (curtain && rq.action == KAUTH_PROCESS_VIEW && is_curtained(rq.arg1))
        return apply_curtain(rq.cred, p->cred);
    return kauth_allow_if(user_set_cpu_affinity && rq.action == KAUTH_PROCESS_SCHED_SETAFFINITY &&
                          kauth_cred_uidmatch(rq.cred, p->cred));
}

static kauth_result secmodel_extensions_network_cb(const kauth_request& rq)
{
    if (!curtain || rq.action != KAUTH_NETWORK_SOCKET || rq.arg0 != KAUTH_NETWORK_SOCKET_VIEW)
        return KAUTH_RESULT_DEFER;
    const socket* const so = rq.arg1.as<socket*>();
    // A socket without a credential has no owner to compare with, so the curtain hides it from
    // everyone, root included.
    return so && so->cred ? apply_curtain(rq.cred, so->cred) : KAUTH_RESULT_DENY;
}

// Takes the vnode's lock itself, so vp must not arrive locked. Attributes that cannot be read
// count as not owned.
static bool owns_directory(kauth_cred* cred, vnode* vp)
{
    vattr attributes;
    vnode_lock_guard locked(vp, VL_SHARED);
    return VOP_GETATTR(vp, &attributes, cred) == 0 && attributes.uid == kauth_cred_geteuid(cred);
}

static bool owns_mount(const kauth_cred* cred, const mount* mp)
{
    return mp->stat.f_owner == kauth_cred_geteuid(cred);
}

// Lets users mount on directories they own, and update or unmount mounts they own. What does not
// qualify is not denied here, but left to the other models.
static kauth_result secmodel_extensions_system_cb(const kauth_request& rq)
{
    if (!dovfsusermount || rq.action != KAUTH_SYSTEM_MOUNT)
        return KAUTH_RESULT_DEFER;

    const auto flags = rq.arg2.as<uint32_t>();
    // arg1 changes its type with the request: the vnode to be covered for a new mount, the mount
    // itself otherwise. The request must therefore be known before the pointer is used.
    if (rq.arg0 == KAUTH_SYSTEM_MOUNT_NEW) {
        vnode* const covered = rq.arg1.as<vnode*>();
        return kauth_allow_if(owns_directory(rq.cred, covered) &&
                              usermount_common_policy(covered->mount, flags) == 0);
    }

    mount* const mp = rq.arg1.as<mount*>();
    if (rq.arg0 == KAUTH_SYSTEM_MOUNT_UPDATE)
        return kauth_allow_if(owns_mount(rq.cred, mp) && usermount_common_policy(mp, flags) == 0);
    // Unmounting depends on ownership alone; the flags play no part.
    return kauth_allow_if(rq.arg0 == KAUTH_SYSTEM_MOUNT_UNMOUNT && owns_mount(rq.cred, mp));
}

// With both checks on, both must pass: user 1000 may not link to a file of user 0 even as a member
// of its group. Unreadable attributes count as a failed check.
static bool may_link(kauth_cred* cred, vnode* vp)
{
    vattr attributes;
    if (VOP_GETATTR(vp, &attributes, cred) != 0)
        return false;
    if (hardlink_check_uid && attributes.uid != kauth_cred_geteuid(cred))
        return false;
    return !hardlink_check_gid || kauth_cred_groupmember(cred, attributes.gid);
}

// Passing the checks only defers, so other models may still refuse the link. Inlining this would
// put may_link()'s attributes into the frame of every vnode authorization.
[[gnu::noinline]] static kauth_result judge_link(const kauth_request& rq)
{
    return may_link(rq.cred, rq.arg0.as<vnode*>()) ? KAUTH_RESULT_DEFER : deny_unless_root(rq.cred);
}

// Every vnode authorization asks, and few are links: the others go by without a frame for the attributes.
static kauth_result secmodel_extensions_vnode_cb(const kauth_request& rq)
{
    // The action is a set of bits here, so a request that combines linking with other rights is
    // caught too.
    if (likely(!(rq.action & KAUTH_VNODE_LINK)))
        return KAUTH_RESULT_DEFER;
    return judge_link(rq);
}

// deniable names the one vnode action that the callback can refuse, and has to stay in step with
// the test in secmodel_extensions_vnode_cb().
static constinit secmodel_module extensions_model = {
    .module_name = "extensions",
    .id = "zorvik.secmodel.extensions",
    .name = "Traditional Zorvik: Extensions",
    .scopes =
        {
            {KAUTH_SCOPE_SYSTEM, secmodel_extensions_system_cb},
            {KAUTH_SCOPE_PROCESS, secmodel_extensions_process_cb},
            {KAUTH_SCOPE_NETWORK, secmodel_extensions_network_cb},
            {.scope = KAUTH_SCOPE_VNODE,
             .callback = secmodel_extensions_vnode_cb,
             .deniable = KAUTH_VNODE_LINK},
        },
};

MODULE(MODULE_CLASS_SECMODEL, extensions, nullptr);

static int extensions_modcmd(module_cmd command, void*)
{
    return secmodel_command(&extensions_model, command);
}

// Where no model answers the query, the level counts as not raised and the switches move freely.
static bool securelevel_is_raised()
{
    bool above;
    return secmodel_eval(SECMODEL_SECURELEVEL_ID, SECMODEL_QUERY_IS_SECURELEVEL_ABOVE, 0, &above) == 0 &&
           above;
}

// While the security level is raised, a switch cannot be moved to its guarded side.
static int exchange_switch(const sysctl_request& rq, bool guarded_side)
{
    // The node carries the address of its variable, so one function serves all switches. The
    // exchange works on a copy, which lets a refused write leave the setting as it was.
    int* const setting = static_cast<int*>(rq.node->sysctl_data);
    int value = *setting;
    TRY(sysctl_exchange(rq, &value));
    // Reads, and writes that change nothing, pass at any security level.
    if (!rq.is_write() || value == *setting)
        return 0;
    // For the curtain guarded_side is false: going from 1 to 0 is refused while the level is
    // raised, and going from 0 to 1 is not.
    if ((value != 0) == guarded_side && securelevel_is_raised())
        return EPERM;
    *setting = value;
    return 0;
}

static int sysctl_extensions_user_handler(const sysctl_request& rq) { return exchange_switch(rq, true); }
static int sysctl_extensions_curtain_handler(const sysctl_request& rq) { return exchange_switch(rq, false); }

// Every node added here shares one variable, so a write through one shows in the others.
static void add_curtain_node(const sysctl_dir& dir)
{
    dir.value("curtain", "Curtain information about objects to users not owning them.", &curtain,
              {.flags = SYSCTL_F_READWRITE, .handler = sysctl_extensions_curtain_handler});
}

SYSCTL_SETUP(sysctl_security_extensions_setup)
{
    constexpr sysctl_options guarded = {.flags = SYSCTL_F_READWRITE,
                                        .handler = sysctl_extensions_user_handler};
    static constexpr char about_usermount[] = "Whether unprivileged users may mount filesystems";

    const sysctl_dir own = secmodel_sysctl_dir(log, "extensions");
    own.string("name", nullptr, extensions_model.name);
    own.value("usermount", about_usermount, &dovfsusermount, guarded);
    own.value("user_set_cpu_affinity", "Whether unprivileged users may control CPU affinity.",
              &user_set_cpu_affinity, guarded);
    own.value("hardlink_check_uid", "Whether unprivileged users can hardlink to files they don't own",
              &hardlink_check_uid, guarded);
    own.value("hardlink_check_gid",
              "Whether unprivileged users can hardlink to files that are not in their group membership",
              &hardlink_check_gid, guarded);

    add_curtain_node(own);
    add_curtain_node(secmodel_sysctl_dir(log, "vrx44"));
    add_curtain_node(sysctl_dir(log, {CTL_SECURITY}));
    // This second way to the usermount switch needs the same handler, or it would let the switch
    // be turned on despite a raised security level.
    sysctl_dir(log, {CTL_VFS})
        .node("generic", "Non-specific vfs related information", {VFS_GENERIC})
        .value("usermount", about_usermount, &dovfsusermount,
               {VFS_USERMOUNT, guarded.flags, guarded.handler});
}

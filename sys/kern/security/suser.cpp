// The superuser model: effective user id 0 may do each privileged thing listed here. It never denies.
#include "kern/security/model.h"
#include "lib/string.h"

// An action, with any request or with those from first to last.
struct privilege {
    // An action may fill several rows, as KAUTH_SYSTEM_MOUNT does; a request needs to fit only one
    // of them.
    unsigned action;
    unsigned first = 0;
    // With `first` left at 0 the range is 0 to ~0u, which takes any request. With `first` alone,
    // `last` equals it: {KAUTH_SYSTEM_CPU, KAUTH_SYSTEM_CPU_SET_STATE} covers that single request.
    // A row for one request therefore needs a request number other than 0.
    unsigned last = first ? first : ~0u;
};

// A range covers whatever is numbered between its ends, so these rows depend on the order of the
// request constants. A request inserted inside a range is granted to root with no change here,
// while one numbered outside gets no grant until a row names it.
static constexpr privilege system_privileges[] = {
    {KAUTH_SYSTEM_ACCOUNTING},
    {KAUTH_SYSTEM_CHROOT},
    {KAUTH_SYSTEM_RESERVED_3},
    {KAUTH_SYSTEM_CPU, KAUTH_SYSTEM_CPU_SET_STATE},
    {KAUTH_SYSTEM_FILE_HANDLE},
    {KAUTH_SYSTEM_MKNOD},
    {KAUTH_SYSTEM_MOUNT, KAUTH_SYSTEM_MOUNT_GET, KAUTH_SYSTEM_MOUNT_UPDATE},
    {KAUTH_SYSTEM_MOUNT, KAUTH_SYSTEM_MOUNT_UMAP, KAUTH_SYSTEM_MOUNT_DEVICE},
    {KAUTH_SYSTEM_PSET, KAUTH_SYSTEM_PSET_ASSIGN, KAUTH_SYSTEM_PSET_DESTROY},
    {KAUTH_SYSTEM_REBOOT},
    {KAUTH_SYSTEM_SETIDCORE},
    {KAUTH_SYSTEM_SWAPCTL},
    {KAUTH_SYSTEM_SYSCTL, KAUTH_SYSTEM_SYSCTL_ADD, KAUTH_SYSTEM_SYSCTL_PRIVATE},
    {KAUTH_SYSTEM_TIME, KAUTH_SYSTEM_TIME_ADJTIME, KAUTH_SYSTEM_TIME_TIMECOUNTER},
    {KAUTH_SYSTEM_MODULE},
    {KAUTH_SYSTEM_FS_RESERVED_SPACE},
    {KAUTH_SYSTEM_FS_QUOTA, KAUTH_SYSTEM_FS_QUOTA_GET, KAUTH_SYSTEM_FS_QUOTA_MANAGE},
    {KAUTH_SYSTEM_SEMAPHORE},
    {KAUTH_SYSTEM_SYSVIPC, KAUTH_SYSTEM_SYSVIPC_PERM_BYPASS, KAUTH_SYSTEM_SYSVIPC_MSG_QUEUE_SIZE},
    {KAUTH_SYSTEM_MQUEUE},
    {KAUTH_SYSTEM_VERIEXEC, KAUTH_SYSTEM_VERIEXEC_ACCESS, KAUTH_SYSTEM_VERIEXEC_MODIFY},
    {KAUTH_SYSTEM_RESERVED_22},
    {KAUTH_SYSTEM_USER_VA0},
    {KAUTH_SYSTEM_LFS, KAUTH_SYSTEM_LFS_MARKV, KAUTH_SYSTEM_LFS_FCNTL},
    {KAUTH_SYSTEM_FS_EXTATTR},
    {KAUTH_SYSTEM_FS_SNAPSHOT},
    {KAUTH_SYSTEM_INTR, KAUTH_SYSTEM_INTR_AFFINITY},
    {KAUTH_SYSTEM_EXPOSE_ADDRESS},
};

static constexpr privilege process_privileges[] = {
    {KAUTH_PROCESS_VIEW, KAUTH_PROCESS_VIEW_ARGS, KAUTH_PROCESS_VIEW_OPEN_FILES},
    {KAUTH_PROCESS_VIEW, KAUTH_PROCESS_VIEW_EPROC, KAUTH_PROCESS_VIEW_KERNEL_ADDRESSES},
    {KAUTH_PROCESS_CORENAME},
    {KAUTH_PROCESS_FORK},
    {KAUTH_PROCESS_KEVENT_FILTER},
    {KAUTH_PROCESS_KTRACE},
    {KAUTH_PROCESS_NICE},
    {KAUTH_PROCESS_PROCFS},
    {KAUTH_PROCESS_PTRACE},
    {KAUTH_PROCESS_RLIMIT, KAUTH_PROCESS_RLIMIT_GET, KAUTH_PROCESS_RLIMIT_BYPASS},
    {KAUTH_PROCESS_SCHED_GETAFFINITY},
    {KAUTH_PROCESS_SCHED_SETAFFINITY},
    {KAUTH_PROCESS_SCHED_GETPARAM},
    {KAUTH_PROCESS_SCHED_SETPARAM},
    {KAUTH_PROCESS_SET_IDS},
    {KAUTH_PROCESS_SIGNAL},
    {KAUTH_PROCESS_STOP_FLAGS},
};

// Where an action has two rows of a single request each, as KAUTH_NETWORK_IPV6 does, the grant
// does not depend on how the two are numbered, and a request that lies between them is not let in
// by accident.
static constexpr privilege network_privileges[] = {
    {KAUTH_NETWORK_RESERVED_1, KAUTH_NETWORK_RESERVED_1_FIRST, KAUTH_NETWORK_RESERVED_1_LAST},
    {KAUTH_NETWORK_BIND, KAUTH_NETWORK_BIND_PORT, KAUTH_NETWORK_BIND_RESERVED_PORT},
    {KAUTH_NETWORK_BIND, KAUTH_NETWORK_BIND_ANY_ADDRESS},
    {KAUTH_NETWORK_FIREWALL, KAUTH_NETWORK_FIREWALL_FILTER, KAUTH_NETWORK_FIREWALL_NAT},
    {KAUTH_NETWORK_INTERFACE, KAUTH_NETWORK_INTERFACE_GET, KAUTH_NETWORK_INTERFACE_SET_PRIVATE},
    {KAUTH_NETWORK_INTERFACE, KAUTH_NETWORK_INTERFACE_RESERVED},
    {KAUTH_NETWORK_FORWSRCRT},
    {KAUTH_NETWORK_NFS, KAUTH_NETWORK_NFS_EXPORT, KAUTH_NETWORK_NFS_SVC},
    {KAUTH_NETWORK_ROUTE},
    {KAUTH_NETWORK_SOCKET, KAUTH_NETWORK_SOCKET_OPEN, KAUTH_NETWORK_SOCKET_SET_PRIVATE},
    {KAUTH_NETWORK_INTERFACE_PPP, KAUTH_NETWORK_INTERFACE_PPP_ADD},
    {KAUTH_NETWORK_INTERFACE_SLIP, KAUTH_NETWORK_INTERFACE_SLIP_ADD},
    {KAUTH_NETWORK_RESERVED_12, KAUTH_NETWORK_RESERVED_12_ONLY},
    {KAUTH_NETWORK_INTERFACE_BRIDGE, KAUTH_NETWORK_INTERFACE_BRIDGE_GET_PRIVATE,
     KAUTH_NETWORK_INTERFACE_BRIDGE_SET_PRIVATE},
    {KAUTH_NETWORK_RESERVED_14, KAUTH_NETWORK_RESERVED_14_ONLY},
    {KAUTH_NETWORK_RESERVED_15, KAUTH_NETWORK_RESERVED_15_ONLY},
    {KAUTH_NETWORK_IPV6, KAUTH_NETWORK_IPV6_HOP_BY_HOP},
    {KAUTH_NETWORK_IPV6, KAUTH_NETWORK_IPV6_JOIN_MULTICAST},
    {KAUTH_NETWORK_RESERVED_17, KAUTH_NETWORK_RESERVED_17_FIRST, KAUTH_NETWORK_RESERVED_17_LAST},
    {KAUTH_NETWORK_RESERVED_18, KAUTH_NETWORK_RESERVED_18_FIRST, KAUTH_NETWORK_RESERVED_18_LAST},
};

// Raw I/O is missing on purpose: the special-device layer allows it to whoever could open the device.
static constexpr privilege device_privileges[] = {
    {KAUTH_DEVICE_TTY_OPEN},
    {KAUTH_DEVICE_TTY_PRIVATE_SET},
    {KAUTH_DEVICE_TTY_INJECT},
    {KAUTH_DEVICE_BLUETOOTH_SET_PRIVATE},
    {KAUTH_DEVICE_RANDOM_ADD_DATA},
    {KAUTH_DEVICE_RANDOM_ADD_ENTROPY},
    {KAUTH_DEVICE_RANDOM_GET_PRIVATE},
    {KAUTH_DEVICE_RANDOM_SET_PRIVATE},
    {KAUTH_DEVICE_RESERVED_11, KAUTH_DEVICE_RESERVED_REQUEST_FIRST, KAUTH_DEVICE_RESERVED_REQUEST_LAST},
    {KAUTH_DEVICE_RESERVED_12, KAUTH_DEVICE_RESERVED_REQUEST_FIRST, KAUTH_DEVICE_RESERVED_REQUEST_LAST},
    {KAUTH_DEVICE_GPIO_PIN_SET},
    {KAUTH_DEVICE_BLUETOOTH_SEND},
    {KAUTH_DEVICE_BLUETOOTH_RECEIVE},
    {KAUTH_DEVICE_TTY_CONSOLE},
    {KAUTH_DEVICE_KEYBOARD_BELL},
    {KAUTH_DEVICE_KEYBOARD_REPEAT},
    {KAUTH_DEVICE_RESERVED_19},
};

// Only the effective id counts: a process with real id 0 that has switched its effective id to
// another user gets nothing from this model.
static bool is_root(const kauth_cred* cred) { return kauth_cred_geteuid(cred) == 0; }

// The table and the argument that holds the request are template parameters, so each instance is
// an ordinary function with the listener's signature and needs no context pointer. The tables must
// have static storage to be used this way.
template <const auto& Privileges, kauth_arg kauth_request::*Request>
static kauth_result allow_listed(const kauth_request& rq)
{
    if (!is_root(rq.cred))
        return KAUTH_RESULT_DEFER;
    // Read before the action is known, so for some actions this may not be a request number at
    // all. That does no harm in a row without a range, which accepts any value.
    const unsigned request = (rq.*Request).template as<unsigned>();
    for (const privilege& listed : Privileges) {
        // Both ends are included: a row from 3 to 5 takes 3, 4 and 5, but not 6.
        if (listed.action == rq.action && request >= listed.first && request <= listed.last)
            return KAUTH_RESULT_ALLOW;
    }
    // An action missing from the table is left open, even for root, so that a listener of another
    // model can still allow it.
    return KAUTH_RESULT_DEFER;
}

static kauth_result secmodel_suser_generic_cb(const kauth_request& rq)
{
    // The scope has just one privilege here, so no table is needed; other generic actions are left
    // undecided for root as well.
    return kauth_allow_if(is_root(rq.cred) && rq.action == KAUTH_GENERIC_IS_SUPERUSER);
}

static kauth_result secmodel_suser_machdep_cb(const kauth_request& rq)
{
    // Root gets the whole range without a list. A new machine-dependent action has to be numbered
    // between these two ends, or it gets no grant here.
    return kauth_allow_if(is_root(rq.cred) && rq.action >= KAUTH_MACHDEP_FIRST &&
                          rq.action <= KAUTH_MACHDEP_LAST);
}

// Not even root may run a file that nobody may run.
static kauth_result secmodel_suser_vnode_cb(const kauth_request& rq)
{
    // The action is a set of bits, and these two are looked at together. Only KAUTH_VNODE_EXECUTE
    // without KAUTH_VNODE_FILE_IS_EXECUTABLE withholds the grant; with both, or with neither, root
    // is allowed. The grant is for the whole set, so asking to read and execute a file that is not
    // executable gets none, not even for the reading.
    const kauth_action running = rq.action & (KAUTH_VNODE_EXECUTE | KAUTH_VNODE_FILE_IS_EXECUTABLE);
    return kauth_allow_if(is_root(rq.cred) && running != KAUTH_VNODE_EXECUTE);
}

static constexpr kauth_listener_fn* secmodel_suser_system_cb =
    allow_listed<system_privileges, &kauth_request::arg0>;
// In the process scope arg0 carries the process itself, so the request is found one argument
// further on than in the other three.
static constexpr kauth_listener_fn* secmodel_suser_process_cb =
    allow_listed<process_privileges, &kauth_request::arg1>;
static constexpr kauth_listener_fn* secmodel_suser_network_cb =
    allow_listed<network_privileges, &kauth_request::arg0>;
static constexpr kauth_listener_fn* secmodel_suser_device_cb =
    allow_listed<device_privileges, &kauth_request::arg0>;

// An unknown query leaves `*result` untouched, and its ENOENT reaches the caller of
// secmodel_eval() as -ENOENT. That function has already turned away a null `result`, so it is not
// tested again here.
static int suser_eval(const char* query, kauth_arg cred, void* result)
{
    if (strcasecmp(query, SECMODEL_QUERY_IS_ROOT) != 0)
        return ENOENT;
    *static_cast<bool*>(result) = is_root(cred.as<kauth_cred*>());
    return 0;
}

// The vnode callback allows or defers but never denies, which agrees with its `deniable` mask of
// 0; the two have to be kept in step.
static constinit secmodel_module suser_model = {
    .module_name = "suser",
    .id = SECMODEL_SUSER_ID,
    .name = "Traditional Zorvik: Superuser",
    .eval = suser_eval,
    .scopes =
        {
            {KAUTH_SCOPE_GENERIC, secmodel_suser_generic_cb},
            {KAUTH_SCOPE_SYSTEM, secmodel_suser_system_cb},
            {KAUTH_SCOPE_PROCESS, secmodel_suser_process_cb},
            {KAUTH_SCOPE_NETWORK, secmodel_suser_network_cb},
            {KAUTH_SCOPE_MACHDEP, secmodel_suser_machdep_cb},
            {KAUTH_SCOPE_DEVICE, secmodel_suser_device_cb},
            {.scope = KAUTH_SCOPE_VNODE, .callback = secmodel_suser_vnode_cb, .deniable = 0},
        },
};

MODULE(MODULE_CLASS_SECMODEL, suser, nullptr);

// The shared code refuses an autounload with EPERM, so root's grants do not vanish because the
// module seems idle.
static int suser_modcmd(module_cmd command, void*) { return secmodel_command(&suser_model, command); }

SYSCTL_SETUP(sysctl_security_suser_setup)
{
    secmodel_sysctl_dir(log, "suser").string("name", nullptr, suser_model.name);
}

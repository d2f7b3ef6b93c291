// The general nodes under kern: limits, standards, boot and core-file settings.
#include "kern/sysctl/kern_nodes.h"

#include "abi/exec.h"
#include "abi/reboot.h"
#include "abi/uio.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/vmem.h"
#include "kern/device/configuration.h"
#include "kern/device/device.h"
#include "kern/device/disk.h"
#include "kern/device/root.h"
#include "kern/fd/file.h"
#include "kern/init/init.h"
#include "kern/log/printf.h"
#include "kern/proc/lifecycle.h"
#include "kern/proc/resource.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"
#include "kern/sysctl/identity.h"
#include "kern/time/time.h"
#include "kern/tty/cons.h"
#include "kern/tty/tty.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"
#include "uvm/km.h"

// Builds the general part of the kern subtree and supplies the handlers for values that can't
// simply be read from or written to a variable. The setup function at the end adds the table of
// constants and then the groups of limits, facilities, boot settings and core-file settings. A
// typical handler copies the present value, lets sysctl_exchange send it out and take in a new
// one, and changes kernel state only after checking the copy. Writes reach the handlers with the
// sysctl tree locked for writing when they come through old_sysctl.
static constexpr uint32_t RW = SYSCTL_F_READWRITE;

int hostid;
int kern_has_sysvmsg, kern_has_sysvsem, kern_has_sysvshm;

int security_setidcore_dump;
char security_setidcore_path[CORENAME_MAX] = "/var/crash/%n.core";
uid_t security_setidcore_owner;
gid_t security_setidcore_group;
mode_t security_setidcore_mode = 0600;

// Reads out `value`; a new one goes to `store`, which checks it and returns an error number.
template <typename Store>
static int exchange_int(const sysctl_request& rq, int value, Store store)
{
    // `value` is a copy that sysctl_exchange overwrites on a write, so the kernel's variable
    // changes only if `store` accepts the number. By then the old value has already gone out to
    // the reader.
    TRY(sysctl_exchange(rq, &value));
    return rq.is_write() ? store(value) : 0;
}

// Too large a request is cut down silently, not refused. If calc_cache_size gives 64 MB, `most` is
// 67108864 / 2048 = 32768, and a request for 100000 vnodes sets 32768. Reading the node again
// shows what was granted.
static int set_maxvnodes(int wanted)
{
    constexpr int MEMORY_PERCENT = 75;
    constexpr size_t VNODE_COST = 2048;
    if (wanted < 1)
        return EINVAL;

    const size_t arena = vmem_size(kmem_arena, VMEM_ALLOC | VMEM_FREE);
    const unsigned most = calc_cache_size(arena, MEMORY_PERCENT, MEMORY_PERCENT) / VNODE_COST;
    // The new limit is in place while vfs_drainvnodes runs, and the old one is put back if that
    // fails. vfs_reinit follows only once the drain has succeeded.
    const unsigned old = std::exchange(desiredvnodes, min<unsigned>(wanted, most));
    if (const int error = vfs_drainvnodes()) {
        desiredvnodes = old;
        return error;
    }
    vfs_reinit();
    return 0;
}

static int sysctl_kern_maxvnodes(const sysctl_request& rq)
{
    return exchange_int(rq, desiredvnodes, set_maxvnodes);
}

static int sysctl_kern_maxproc(const sysctl_request& rq)
{
    // Taking the number as unsigned covers negative input with one test: -1 becomes 4294967295,
    // which is not below PID_MAX.
    return exchange_int(rq, maxproc, [](unsigned wanted) -> int {
        if (wanted >= PID_MAX)
            return EINVAL;
        maxproc = wanted;
        return 0;
    });
}

// A refusal is answered with 0, which is also a limit one may ask for: the limit itself tells.
static int sysctl_kern_maxptys(const sysctl_request& rq)
{
    return exchange_int(rq, pty_maxptys(0, false), [](int wanted) {
        // The first call sets the limit and the second reads it back. If the limit is 16 and a
        // request for 0 is refused, the first call returns 0, just as on success, but the second
        // returns 16 and the answer is EINVAL.
        return pty_maxptys(wanted, true) == wanted && pty_maxptys(0, false) == wanted ? 0 : EINVAL;
    });
}

// The variable counts clock ticks while the node speaks in milliseconds, so a value may read back
// rounded to whole ticks.
static int sysctl_kern_forkfsleep(const sysctl_request& rq)
{
    return exchange_int(rq, hztoms(forkfsleep), [](unsigned milliseconds) -> int {
        constexpr unsigned LONGEST = 20000;
        if (milliseconds > LONGEST)
            return EINVAL;
        // 0 turns the sleep off, so a small nonzero request must not be rounded down to it. With
        // ticks of 10 ms, a request for 5 ms is kept as one tick and reads back as 10.
        forkfsleep = milliseconds == 0 ? 0 : max(mstohz(milliseconds), 1u);
        return 0;
    });
}

// The chip keeps its reading, so it is the system time that moves.
static int set_rtc_offset(int minutes)
{
    constexpr time_t MINUTE = 60;
    // This right is asked for on top of the general one to modify nodes, and before anything is
    // changed.
    TRY(kauth_authorize_system(kauth_cred_get(), KAUTH_SYSTEM_TIME, KAUTH_SYSTEM_TIME_RTC_OFFSET, minutes));
    if (minutes == rtc_offset)
        return 0;

    timespec now;
    nanotime(&now);
    const int old = std::exchange(rtc_offset, minutes);
    // Going from an offset of 0 to 60 minutes moves the clock forward by 3600 seconds. The
    // widening to time_t comes before the subtraction, so that two extreme offsets can't overflow
    // an int.
    now.tv_sec += (time_t(minutes) - old) * MINUTE;
    const int error = settime(curproc(), &now);
    // Offset and system time have to change together, so a refused settime brings the old offset
    // back.
    if (error)
        rtc_offset = old;
    return error;
}

static int sysctl_kern_rtc_offset(const sysctl_request& rq)
{
    return exchange_int(rq, rtc_offset, set_rtc_offset);
}

static int sysctl_kern_messages(const sysctl_request& rq)
{
    // The index is the level that the node shows: 0 is silent, 2 is normal with none of the flags
    // set, and 4 is debug.
    static constexpr int flags_of_level[] = {RB_SILENT, RB_QUIET, 0, RB_VERBOSE, RB_DEBUG};
    constexpr int MESSAGE_FLAGS = RB_SILENT | RB_QUIET | RB_VERBOSE | RB_DEBUG;
    constexpr int NORMAL_LEVEL = 2;

    int level = NORMAL_LEVEL;
    // Only an exact match counts. A mixture such as RB_QUIET with RB_VERBOSE fits no entry and is
    // reported as the normal level, 2.
    for (unsigned i = 0; i < countof(flags_of_level); i++) {
        if (flags_of_level[i] == (boothowto & MESSAGE_FLAGS))
            level = i;
    }
    return exchange_int(rq, level, [](unsigned wanted) -> int {
        if (wanted >= countof(flags_of_level))
            return EINVAL;
        // Clears all four message flags before setting the one for the level, and leaves the other
        // boot flags alone.
        boothowto = (boothowto & ~MESSAGE_FLAGS) | flags_of_level[wanted];
        return 0;
    });
}

static int sysctl_kern_boottime(const sysctl_request& rq)
{
    timespec boottime;
    getnanoboottime(&boottime);
    return sysctl_exchange(rq, &boottime);
}

int sysctl_root_device(const sysctl_request& rq)
{
    return sysctl_reply_string(rq, root_device ? device_xname(root_device) : "");
}

static int sysctl_kern_root_partition(const sysctl_request& rq)
{
    int partition = disk_part(rootdev);
    return sysctl_exchange(rq, &partition);
}

// Older programs know device numbers of 32 bits.
int sysctl_consdev(const sysctl_request& rq)
{
    dev_t dev = cn_tab ? cn_tab->dev : DEV_NONE;
    // The size of the reader's buffer selects the format. Without a buffer the full dev_t size is
    // reported, and a buffer of any length other than the two accepted is refused, not filled in
    // part.
    const size_t size = rq.oldp ? *rq.oldlenp : sizeof(dev);
    return size == sizeof(dev) || size == sizeof(uint32_t) ? sysctl_exchange(rq, &dev, size) : EINVAL;
}

// Works on whatever buffer the node points at, which lets the default name and the set-id path
// share it. That buffer must hold CORENAME_MAX bytes, since the last strlcpy may write that many.
static int sysctl_kern_defcorename(const sysctl_request& rq)
{
    char* const pattern = static_cast<char*>(rq.node->sysctl_data);
    // The new pattern lands in a copy first, so an empty one can be refused while the old pattern
    // is still whole.
    const kmem_buffer copy(CORENAME_MAX);
    strlcpy(copy.data(), pattern, copy.size());
    TRY(sysctl_exchange(rq, copy.data(), copy.size()));
    if (!rq.is_write())
        return 0;
    if (copy[0] == '\0')
        return EINVAL;
    strlcpy(pattern, copy.data(), CORENAME_MAX);
    return 0;
}

// Reading needs no extra right; a write needs this one as well as those that sysctl_exchange asks
// for.
static int authorize_setidcore(const sysctl_request& rq)
{
    return rq.is_write() ? kauth_authorize_system(kauth_cred_get(), KAUTH_SYSTEM_SETIDCORE) : 0;
}

static int sysctl_security_setidcore(const sysctl_request& rq)
{
    TRY(authorize_setidcore(rq));
    return sysctl_lookup(rq);
}

static int sysctl_security_setidcorename(const sysctl_request& rq)
{
    TRY(authorize_setidcore(rq));
    return sysctl_kern_defcorename(rq);
}

static void add_limits(const sysctl_dir& kern)
{
    kern.computed<int>("maxvnodes", "Maximum number of vnodes", sysctl_kern_maxvnodes, {KERN_MAXVNODES, RW});
    kern.computed<int>("maxproc", "Maximum number of simultaneous processes", sysctl_kern_maxproc,
                       {KERN_MAXPROC, RW});
    // Without a handler, a write goes through sysctl_lookup straight into the variable, and only
    // its size is checked.
    kern.value("maxfiles", "Maximum number of open files", &maxfiles, {KERN_MAXFILES, RW});
    kern.computed<int>("maxptys", "Maximum number of pseudo-ttys", sysctl_kern_maxptys, {KERN_MAXPTYS, RW});
    kern.computed<int>("forkfsleep", "Milliseconds to sleep on fork failure due to process limits",
                       sysctl_kern_forkfsleep, {KERN_FORKFSLEEP, RW});
}

// One read-only number under kern. Entries without a fixed number of their own carry
// SYSCTL_OP_CREATE in `number`.
struct kern_constant {
    int number;
    const char* name;
    int value;
    const char* description;
};

// The argument must be a string literal, because the text is joined by placing literals side by
// side.
#define POSIX_1B_OPTION(option) "Whether the POSIX 1003.1b " option " Option is available on this system"
#define POSIX_OPTION(option)                                                                                 \
    "Version of IEEE Std 1003.1 and its " option " option to which the system attempts to conform"

// Yes-or-no entries hold true or false, which read as 1 or 0, while options tied to an edition of
// the standard hold POSIX_VERSION, 200112.
static constexpr kern_constant kern_constants[] = {
    {KERN_ARGMAX, "argmax", ARG_MAX, "Maximum number of bytes of arguments to execve(2)"},
    {KERN_NGROUPS, "ngroups", NGROUPS, "Maximum number of supplemental groups"},
    {KERN_IOV_MAX, "iov_max", IOV_MAX, "Maximum number of iovec structures per process"},
    {KERN_LOGIN_NAME_MAX, "login_name_max", MAXLOGNAME + 1, "Maximum login name length"},
    {KERN_FSCALE, "fscale", FSCALE, "Kernel fixed-point scale factor"},
    {KERN_MAXPHYS, "maxphys", MAXPHYS, "Maximum raw I/O transfer size"},

    {KERN_MAXPARTITIONS, "maxpartitions", DISK_NPARTITIONS, "Maximum number of partitions allowed per disk"},
    {KERN_LABELSECTOR, "labelsector", LABELSECTOR, "Sector number containing the disklabel"},
    {KERN_LABELOFFSET, "labeloffset", LABELOFFSET, "Offset of the disklabel within the sector"},
    {SYSCTL_OP_CREATE, "labelusesmbr", false, "disklabel is inside MBR partition"},

    {KERN_POSIX1VERSION, "posix1version", POSIX_VERSION,
     "Version of ISO/IEC 9945 (POSIX 1003.1) with which the operating system attempts to comply"},
    {KERN_JOB_CONTROL, "job_control", true, "Whether job control is available"},
    {KERN_SAVED_IDS, "saved_ids", false, "Whether POSIX saved set-group/user ID is available"},
    {KERN_FSYNC, "fsync", true, POSIX_1B_OPTION("File Synchronization")},
    {KERN_SYNCHRONIZED_IO, "synchronized_io", true, POSIX_1B_OPTION("Synchronized I/O")},
    {KERN_MAPPED_FILES, "mapped_files", true, POSIX_1B_OPTION("Memory Mapped Files")},
    {KERN_MEMLOCK, "memlock", true, POSIX_1B_OPTION("Process Memory Locking")},
    {KERN_MEMLOCK_RANGE, "memlock_range", true, POSIX_1B_OPTION("Range Memory Locking")},
    {KERN_MEMORY_PROTECTION, "memory_protection", true, POSIX_1B_OPTION("Memory Protection")},
    {KERN_MONOTONIC_CLOCK, "monotonic_clock", POSIX_VERSION,
     "Implementation version of the POSIX 1003.1b Monotonic Clock Option"},
    {KERN_POSIX_THREADS, "posix_threads", POSIX_VERSION, POSIX_OPTION("Threads")},
    {KERN_POSIX_SEMAPHORES, "posix_semaphores", POSIX_VERSION, POSIX_OPTION("Semaphores")},
    {KERN_POSIX_BARRIERS, "posix_barriers", POSIX_VERSION, POSIX_OPTION("Barriers")},
    {KERN_POSIX_TIMERS, "posix_timers", POSIX_VERSION, POSIX_OPTION("Timers")},
    {KERN_POSIX_SPIN_LOCKS, "posix_spin_locks", POSIX_VERSION, POSIX_OPTION("Spin Locks")},
    {KERN_POSIX_READER_WRITER_LOCKS, "posix_reader_writer_locks", POSIX_VERSION,
     POSIX_OPTION("Read-Write Locks")},
    {SYSCTL_OP_CREATE, "posix_sched", POSIX_VERSION, POSIX_OPTION("Process Scheduling")},
};

static void add_facilities(const sysctl_dir& kern)
{
    // Stays in the tree so that a query is still answered; any other request gets EOPNOTSUPP.
    kern.node("profiling", "Profiling information (not available)",
              {.number = KERN_PROFILING, .handler = sysctl_notavail});
    kern.computed("timex", nullptr, sysctl_notavail, {KERN_TIMEX});
    kern.computed("vnode", "System vnode table", sysctl_kern_vnode, {KERN_VNODE});
    kern.value("ccpu", "Scheduler exponential decay value", &ccpu, {KERN_CCPU});
    kern.constant("no_sa_support", "0 if the kernel supports SA, otherwise it doesn't", 1, {.flags = RW});

    const auto ipc = kern.node("ipc", "SysV IPC options", {KERN_IPC});
    // These three point at variables that change as modules come and go, so they can't be entries
    // in the table of constants. They lack the write flag and can't be set from here.
    ipc.value("sysvmsg", "System V style message support available", &kern_has_sysvmsg, {KERN_IPC_SYSVMSG});
    ipc.value("sysvsem", "System V style semaphore support available", &kern_has_sysvsem, {KERN_IPC_SYSVSEM});
    ipc.value("sysvshm", "System V style shared memory support available", &kern_has_sysvshm,
              {KERN_IPC_SYSVSHM});
}

static void add_boot_settings(const sysctl_dir& kern)
{
    kern.value("hostid", "System host ID number", &hostid, {KERN_HOSTID, RW | SYSCTL_F_HEX});
    // Read-only in this raw form; the verbosity bits in it can be changed through the messages
    // node below.
    kern.value("boothowto", "Flags from boot loader", &boothowto, {.flags = SYSCTL_F_HEX});
    // There is no variable behind this node, hence the null pointer and the explicit size; the
    // handler works out the time at each read.
    kern.leaf(SYSCTL_TYPE_STRUCT, "boottime", "System boot time", nullptr, sizeof(timespec),
              {.number = KERN_BOOTTIME, .handler = sysctl_kern_boottime});
    kern.computed<int>("rtc_offset", "Offset of real time clock from UTC in minutes", sysctl_kern_rtc_offset,
                       {KERN_RTC_OFFSET, RW});
    kern.computed<char>("root_device", "Name of the root device", sysctl_root_device, {KERN_ROOT_DEVICE});
    kern.computed<int>("root_partition", "Root partition on the root device", sysctl_kern_root_partition,
                       {KERN_ROOT_PARTITION});
    kern.leaf(SYSCTL_TYPE_STRUCT, "consdev", "Console device", nullptr, sizeof(dev_t),
              {.number = KERN_CONSDEV, .handler = sysctl_consdev});
    kern.string("configname", "Name of config file", kernel_ident);
    kern.string("buildinfo", "Information from build environment", "");
    kern.computed<int>("messages", "Kernel message verbosity", sysctl_kern_messages, {.flags = RW});
}

static void add_core_settings(const sysctl_dir& kern)
{
    kern.value("defcorename", "Default core file name", &defcorename,
               {KERN_DEFCORENAME, RW, sysctl_kern_defcorename});
    kern.value("logsigexit", "Log process exit when caused by signals", &kern_logsigexit,
               {KERN_LOGSIGEXIT, RW});
    kern.value("dump_on_panic", "Perform a crash dump on system panic", &dumponpanic,
               {KERN_DUMP_ON_PANIC, RW});

    // Shared by the plain set-id settings, so that each write passes authorize_setidcore before
    // sysctl_lookup stores it.
    constexpr sysctl_options guarded = {.flags = RW, .handler = sysctl_security_setidcore};
    const auto setid =
        kern.node("coredump", "Coredump settings.").node("setid", "Set-id processes' coredump settings.");
    setid.value("dump", "Allow set-id processes to dump core.", &security_setidcore_dump, guarded);
    // Needs its own handler in place of the shared one, because a path must also be refused when
    // it is empty. The size matches what sysctl_kern_defcorename copies.
    setid.string("path", "Path pattern for set-id coredumps.", security_setidcore_path, CORENAME_MAX,
                 {.flags = RW, .handler = sysctl_security_setidcorename});
    setid.value("owner", "Owner id for set-id processes' cores.", &security_setidcore_owner, guarded);
    setid.value("group", "Group id for set-id processes' cores.", &security_setidcore_group, guarded);
    setid.value("mode", "Mode for set-id processes' cores.", &security_setidcore_mode, guarded);
}

// Reached from the loop over setup functions in sysctl_init, once the locks and the root are
// ready.
SYSCTL_SETUP(sysctl_kern_setup)
{
    const sysctl_dir kern(log, {CTL_KERN});
    for (const kern_constant& constant : kern_constants)
        kern.constant(constant.name, constant.description, constant.value, {constant.number});
    add_limits(kern);
    add_facilities(kern);
    add_boot_settings(kern);
    add_core_settings(kern);
}

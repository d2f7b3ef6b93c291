// Old calls about processes, memory and the system as a whole.
#include "abi/compat_process.h"
#include "abi/exec.h"
#include "abi/mman.h"
#include "abi/vmstat.h"
#include "abi/wait.h"
#include "compat/compat.h"
#include "compat/convert.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/filedesc.h"
#include "kern/module/kmodule.h"
#include "kern/proc/lifecycle.h"
#include "kern/proc/proc.h"
#include "kern/proc/resource.h"
#include "kern/sched/cpu.h"
#include "kern/security/kauth.h"
#include "kern/sync/kernel_lock.h"
#include "kern/sysctl/identity.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "syscalls/kern_exit_43.h"
#include "syscalls/kern_info_43.h"
#include "syscalls/kern_resource_43.h"
#include "syscalls/kern_sa_60.h"
#include "syscalls/kern_xxx_12.h"
#include "syscalls/memory.h"
#include "syscalls/reboot.h"
#include "syscalls/swap.h"
#include "syscalls/vm_12.h"
#include "syscalls/vm_43.h"
#include "uvm/swap.h"

// Processes

int compat_43_sys_wait(lwp*, const compat_43_sys_wait_args&, syscall_result& result)
{
    // Goes in as the choice of child and comes back as the one that was found.
    pid_t pid = WAIT_ANY;
    int status;
    TRY(do_sys_wait(&pid, &status, 0, nullptr));
    result.first = pid;
    // The status is a second return value, since the old call passes no pointer to store it
    // through.
    result.second = status;
    return 0;
}

int compat_43_sys_getdtablesize(lwp* l, const compat_43_sys_getdtablesize_args&, syscall_result& result)
{
    result = fd_limit(l->process);
    return 0;
}

// The old record's largest value is its "unlimited", and a limit beyond its reach reads as that: its low bits
// alone would tell the program a far smaller limit, or a negative one, which it might then set again.
static int32_t narrow_limit(rlim_t limit) { return min<rlim_t>(limit, INT32_MAX); }
// A limit of 5000000000 reads as 2147483647; its low 32 bits alone would have read as 705032704.
static void narrow(const rlimit& limit, rlimit43* old)
{
    *old = {narrow_limit(limit.rlim_cur), narrow_limit(limit.rlim_max)};
}
// On the way in that value is "unlimited" too: a program that sets again what it read must not lower an
// unlimited hard limit, which it could never raise back.
static rlim_t widen_limit(int32_t limit) { return limit == INT32_MAX ? RLIM_INFINITY : limit; }
// RLIM_INFINITY read as 2147483647 and set again is RLIM_INFINITY once more, while 1024 goes
// through unchanged both ways.
static rlimit widen(const rlimit43& old) { return {widen_limit(old.rlim_cur), widen_limit(old.rlim_max)}; }

int compat_43_sys_getrlimit(lwp* l, const compat_43_sys_getrlimit_args& args, syscall_result&)
{
    // Tested before it is used as an index. The cast turns a negative number into a large one,
    // which is refused too.
    return unsigned(args.which) < RLIM_NLIMITS
               ? copyout_old(l->process->limit->limits[args.which], args.limit)
               : EINVAL;
}

int compat_43_sys_setrlimit(lwp* l, const compat_43_sys_setrlimit_args& args, syscall_result&)
{
    rlimit limit;
    TRY(copyin_old(args.limit, &limit));
    return dosetrlimit(l, l->process, args.which, &limit);
}

int compat_12_sys_reboot(lwp* l, const compat_12_sys_reboot_args& args, syscall_result& result)
{
    return sys_reboot(l, {args.howto, nullptr}, result);
}

// Memory

int compat_43_sys_getpagesize(lwp*, const compat_43_sys_getpagesize_args&, syscall_result& result)
{
    result = PAGE_SIZE;
    return 0;
}

int compat_43_sys_mmap(lwp* l, const compat_43_sys_mmap_args& args, syscall_result& result)
{
    constexpr int MAP_INHERIT = 0x80; // accepted, and without effect
    // Each row holds a mask, the value sought under it and the flag to give when it is found. The
    // empty row ends the table, and bits that no row names are dropped.
    static constexpr emul_flag_translation cvtvrxprot[] = {
        {PROT43_READ, PROT43_READ, PROT_READ},
        {PROT43_WRITE, PROT43_WRITE, PROT_WRITE},
        {PROT43_EXEC, PROT43_EXEC, PROT_EXEC},
        {},
    };
    // The old call has one sharing bit where the current one has two flags, so the first two rows
    // test the same bit for clear and for set. MAP43_ANON alone becomes MAP_PRIVATE | MAP_ANON;
    // with MAP43_SHARED it becomes MAP_SHARED | MAP_ANON.
    static constexpr emul_flag_translation flags[] = {
        {MAP43_SHARED, 0, MAP_PRIVATE},
        {MAP43_SHARED, MAP43_SHARED, MAP_SHARED},
        {MAP43_ANON, MAP43_ANON, MAP_ANON},
        {MAP43_COPY, MAP43_COPY, MAP_PRIVATE},
        {MAP43_FIXED, MAP43_FIXED, MAP_FIXED},
        {MAP43_INHERIT, MAP43_INHERIT, MAP_INHERIT},
        {},
    };
    return sys_mmap(l,
                    {args.addr, args.length, int(emul_flags_translate(cvtvrxprot, args.prot)),
                     int(emul_flags_translate(flags, args.flags)), args.fd, args.position},
                    result);
}

int compat_12_sys_msync(lwp* l, const compat_12_sys_msync_args& args, syscall_result& result)
{
    // The old call has no flags argument, so the behaviour is fixed here: write the pages out,
    // wait for that, and invalidate cached copies.
    return sys___msync13(l, {args.addr, args.length, MS_SYNC | MS_INVALIDATE}, result);
}

int compat_12_sys_swapon(lwp* l, const compat_12_sys_swapon_args& args, syscall_result& result)
{
    return sys_swapctl(l, {SWCTL_ON, args.path.cast<void>(), 0}, result);
}

static void swapent13_cvt(void* record, const swap_stat_entry* entry)
{
    *static_cast<swapent13*>(record) = {uint32_t(entry->dev), entry->flags, entry->blocks,
                                        entry->blocks_in_use, entry->priority};
}

// Relies on swapent50 beginning with the fields of swapent13 in the same layout, so the older
// converter can fill the head and only the path is added.
static void swapent50_cvt(void* record, const swap_stat_entry* entry)
{
    swapent13_cvt(record, entry);
    strlcpy(static_cast<swapent50*>(record)->path, entry->path, SWAP_PATH_SIZE);
}

int compat_uvm_swap_stats13(user_ptr<void> records, int count, syscall_result& result)
{
    // The converter and the record size must belong to the same structure, as the size is what
    // separates one record from the next.
    return uvm_swap_stats(records, count, swapent13_cvt, sizeof(swapent13), result);
}

int compat_uvm_swap_stats50(user_ptr<void> records, int count, syscall_result& result)
{
    return uvm_swap_stats(records, count, swapent50_cvt, sizeof(swapent50), result);
}

// The system's names

static int read_node(lwp* l, const sysctl_path& path, user_ptr<void> buffer, size_t* size)
{
    // The null new value and zero length make this a read. The size goes in as the buffer's room
    // and comes back as the length of the data.
    return old_sysctl(path.number, path.length, buffer.for_user(), size, nullptr, 0, l);
}

int compat_43_sys_gethostname(lwp* l, const compat_43_sys_gethostname_args& args, syscall_result&)
{
    // A copy, because the read changes it. The old call has no way to report the new length, so it
    // is dropped.
    size_t length = args.length;
    return read_node(l, {CTL_KERN, KERN_HOSTNAME}, args.name, &length);
}

int compat_43_sys_sethostname(lwp* l, const compat_43_sys_sethostname_args& args, syscall_result&)
{
    static constexpr int path[] = {CTL_KERN, KERN_HOSTNAME};
    return old_sysctl(path, countof(path), nullptr, nullptr, args.name.for_user(), args.length, l);
}

int compat_43_sys_gethostid(lwp*, const compat_43_sys_gethostid_args&, syscall_result& result)
{
    result = hostid;
    return 0;
}

// The value is in the kernel, so sysctl would take the request for the kernel's own and check nothing.
int compat_43_sys_sethostid(lwp* l, const compat_43_sys_sethostid_args& args, syscall_result&)
{
    static constexpr int path[] = {CTL_KERN, KERN_HOSTID};
    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_SYSCTL, KAUTH_SYSTEM_SYSCTL_MODIFY));
    // The value's address is a kernel one, so it is passed without for_user and with no lwp. That
    // makes the authorisation above the only check, and it has to stay ahead of this call.
    return old_sysctl(path, countof(path), nullptr, nullptr, &args.id, sizeof(args.id), nullptr);
}

// Its tables

static int describe_system(user_ptr<void> buffer, size_t* size)
{
    // Fixed answers, the same on whatever machine this runs.
    constexpr int CPU_SPEED = 40, REVISION = 199905, OPEN_MAX = 128, CHILD_MAX = 160;
    // The fields for the texts are left zero here and get their offsets in the loop below.
    kerninfo_system info = {.ncpu = ncpu,
                            .cpu_speed = CPU_SPEED,
                            .physmem = physmem * PAGE_SIZE,
                            .usermem = physmem * PAGE_SIZE,
                            .page_size = PAGE_SIZE,
                            .os_revision = REVISION,
                            .posix1_version = POSIX_VERSION,
                            .hz = hz,
                            .profhz = profhz,
                            .ngroups_max = NGROUPS,
                            .arg_max = ARG_MAX,
                            .open_max = OPEN_MAX,
                            .child_max = CHILD_MAX};
    timeval boottime;
    getmicroboottime(&boottime);
    narrow(boottime, &info.boottime);

    // Each pair refers to a field of info, so assigning to offset in the loop writes into the
    // record itself.
    const std::pair<uint32_t&, const char*> texts[] = {
        {info.machine, MACHINE},     {info.model, cpu_getmodel()},     {info.ostype, ostype},
        {info.osrelease, osrelease}, {info.version, kernel_version()}, {info.hostname, hostname},
    };
    // From here *size is a running total that starts just past the fixed record, while room keeps
    // what the program offered.
    const size_t room = std::exchange(*size, sizeof(info));
    for (const auto& [offset, text] : texts) {
        const size_t length = strlen(text) + 1;
        // The text starts where the total stood, and the total then grows by its length with the
        // terminator. After a record of 100 bytes, a first text of 6 characters gets offset 100
        // and the second gets 107.
        offset = std::exchange(*size, *size + length);
        // Without a buffer the loop only adds up the size needed. With one, the first text that
        // does not fit ends the call with ENOMEM.
        if (buffer)
            TRY(*size <= room ? copyout(text, buffer + offset, length) : ENOMEM);
    }
    // Copied last, when the offsets are known. With a buffer, getting here also proves that the
    // record fits, since the texts lie beyond it and they fitted.
    return copyout_if_wanted(info, buffer.cast<kerninfo_system>());
}

static int read_table(lwp* l, const compat_43_sys_getkerninfo_args& args, size_t* size)
{
    constexpr int ROUTING_FAMILY = 34;
    // Three bytes are packed into one number, lowest first, and each conversion to uint8_t cuts
    // off what lies above. 0x021203 gives selector 3, table 0x12 and family 2.
    const uint8_t selector = args.operation, table = args.operation >> 8, family = args.operation >> 16;
    const auto read = [&](const sysctl_path& path) { return read_node(l, path, args.buffer, size); };

    switch (table) {
    case KINFO_PROC:
        return read({CTL_KERN, KERN_PROC, selector, args.argument});
    case KINFO_RT:
        return read({CTL_NET, ROUTING_FAMILY, 0, family, selector, args.argument});
    case KINFO_VNODE:
        return read({CTL_KERN, KERN_VNODE});
    case KINFO_FILE:
        return read({CTL_KERN, KERN_FILE});
    case KINFO_METER:
        return read({CTL_VM, VM_METER});
    case KINFO_LOADAVG:
        return read({CTL_VM, VM_LOADAVG});
    case KINFO_CLOCKRATE:
        return read({CTL_KERN, KERN_CLOCKRATE});
    case KINFO_SYSINFO:
        // The one table put together here instead of being read through sysctl; it follows the
        // same rule for size.
        return describe_system(args.buffer, size);
    default:
        return EOPNOTSUPP;
    }
}

int compat_43_sys_getkerninfo(lwp* l, const compat_43_sys_getkerninfo_args& args, syscall_result& result)
{
    constexpr size_t LARGEST_BUFFER = 4096;
    size_t size;
    // The size is required even when no buffer is given, because the answer's length is stored
    // there.
    TRY(args.size ? copyin(args.size, &size) : EINVAL);
    // Refused before any table is read, so the caller cannot ask for more than this in one call.
    if (size > LARGEST_BUFFER)
        return EINVAL;
    TRY(read_table(l, args, &size));
    // The length is given twice, as the return value and through the pointer. If reading the table
    // fails, neither is set.
    result = size;
    return copyout(size, args.size);
}

// Modules. They are all built in, and so have no address or size to show.

static kmem_buffer old_module_status()
{
    // Held across both walks. The buffer is sized by the first, so a module added before the
    // second would be written past its end.
    kernconfig_guard held;
    size_t count = 0;
    for_each_module([&](const kmodule*, uint32_t) { ++count; });

    kmem_buffer status(count * sizeof(modstat80));
    modstat80* record = status.as<modstat80>();
    for_each_module([&](const kmodule* mod, uint32_t refcount) {
        constexpr char CUT[] = "...";
        strlcpy(record->name, mod->info->name, sizeof(record->name));
        // strlcpy returns the full length of the source, so a result as large as the field means
        // that the text was cut. The last 4 bytes are then replaced by "..." and its terminator,
        // to show that the list goes on. A module that names no requirements gives an empty text.
        if (strlcpy(record->required, mod->info->required ?: "", sizeof(record->required)) >=
            sizeof(record->required))
            memcpy(record->required + sizeof(record->required) - sizeof(CUT), CUT, sizeof(CUT));
        record->source = module_source(mod);
        record->class_code = mod->info->class_code;
        record->refcount = refcount;
        // A module that has not started shows no flags, whatever its own field holds.
        record->flags = refcount == MODSTAT_NOT_STARTED ? 0 : mod->flags;
        ++record;
    });
    return status;
}

int compat_80_modstat(int command, user_ptr<void> argument)
{
    // The function is handed over, not called, so a bad command costs no walk of the modules.
    return command == MODCTL_OLD_STAT ? modctl_reply(argument.cast<modctl_buffer>(), old_module_status)
                                      : EINVAL;
}

// Scheduler activations

int compat_60_sys_sa_register(lwp* l, const compat_60_sys_sa_register_args& args, syscall_result& result)
{
    // The scheduler activation calls in this group keep their entry points but are answered as
    // system calls that do not exist.
    return sys_nosys(l, &args, result);
}

int compat_60_sys_sa_stacks(lwp* l, const compat_60_sys_sa_stacks_args& args, syscall_result& result)
{
    return sys_nosys(l, &args, result);
}

int compat_60_sys_sa_enable(lwp* l, const compat_60_sys_sa_enable_args& args, syscall_result& result)
{
    return sys_nosys(l, &args, result);
}

int compat_60_sys_sa_setconcurrency(lwp* l, const compat_60_sys_sa_setconcurrency_args& args,
                                    syscall_result& result)
{
    return sys_nosys(l, &args, result);
}

int compat_60_sys_sa_yield(lwp* l, const compat_60_sys_sa_yield_args& args, syscall_result& result)
{
    return sys_nosys(l, &args, result);
}

int compat_60_sys_sa_preempt(lwp* l, const compat_60_sys_sa_preempt_args& args, syscall_result& result)
{
    return sys_nosys(l, &args, result);
}

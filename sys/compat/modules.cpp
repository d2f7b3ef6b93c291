// The modules that keep the interfaces of earlier releases, one for each release that changed any. Each
// requires the next newer one, and is made of parts that go in and come out as a whole.
#include <span>

#include "compat/compat.h"
#include "compat/tty/tty.h"
#include "dev/wscons/event.h"
#include "kern/exec/syscall.h"
#include "kern/module/module.h"
#include "lib/default_ops.h"
#include "net/if.h"
#include "net/if_spppvar.h"
#include "syscalls/compat_60.h"
#include "syscalls/compat_sysv_14.h"
#include "syscalls/compat_sysv_50.h"
#include "syscalls/kern_50.h"
#include "syscalls/kern_exit_43.h"
#include "syscalls/kern_info_43.h"
#include "syscalls/kern_resource_43.h"
#include "syscalls/kern_sa_60.h"
#include "syscalls/kern_select_50.h"
#include "syscalls/kern_sig_13.h"
#include "syscalls/kern_sig_43.h"
#include "syscalls/kern_time_30.h"
#include "syscalls/kern_time_50.h"
#include "syscalls/kern_xxx_12.h"
#include "syscalls/uipc_syscalls_30.h"
#include "syscalls/uipc_syscalls_43.h"
#include "syscalls/vfs_syscalls_12.h"
#include "syscalls/vfs_syscalls_20.h"
#include "syscalls/vfs_syscalls_30.h"
#include "syscalls/vfs_syscalls_40.h"
#include "syscalls/vfs_syscalls_43.h"
#include "syscalls/vfs_syscalls_50.h"
#include "syscalls/vfs_syscalls_50_quota.h"
#include "syscalls/vfs_syscalls_90.h"
#include "syscalls/vm_12.h"
#include "syscalls/vm_43.h"
#include "uvm/swap.h"

namespace {

// One thing that a module puts into the kernel and takes out again. Both functions return 0 or an
// error number. An init that fails must leave nothing behind, since start does not call its fini,
// and a fini that fails must leave its part working, since stop does not call its init.
struct part {
    int (*init)();
    int (*fini)();
};

// The set is a template argument because a lambda can become a plain function pointer only if it
// captures nothing. The same holds for the templates below. Unlike those, this part can fail in
// both directions, and the error is passed on.
template <const syscall_set* Calls>
constexpr part calls = {[] { return syscall_establish(nullptr, Calls); },
                        [] { return syscall_disestablish(nullptr, Calls); }};

// The comma operator drops whatever Init and Fini return, so they may also be void. A function
// whose error matters must be put into a part directly, as kern_sig_16 is.
template <auto Init, auto Fini>
constexpr part infallible = {[] { return Init(), 0; }, [] { return Fini(), 0; }};

// Hook is a reference to the hook object itself, so the part acts on that one global.
template <auto& Hook, auto Function>
constexpr part hook = {[] { return Hook.set(Function), 0; }, [] { return Hook.unset(), 0; }};

// This is a bare function pointer and not a hook. It goes back to enosys and not to null, so that
// a call through it still finds a function.
template <swap_stats_hook& Pointer, swap_stats_hook Function>
constexpr part swap_listing = {[] { return Pointer = Function, 0; }, [] { return Pointer = enosys, 0; }};

// Only a flag changes here; the code that acts on it is in the hook that follows in compat_70.
constexpr part old_credentials_option = {[] { return compat70_ocreds_valid = true, 0; },
                                         [] { return compat70_ocreds_valid = false, 0; }};

// Starts the parts in order, all or none. If the third of five fails, done is 2, so part 1 and
// then part 0 are taken out again, and the error of the third is returned.
int start(std::span<const part> parts)
{
    for (size_t done = 0; done < parts.size(); ++done) {
        if (const int error = parts[done].init()) {
            while (done > 0)
                parts[--done].fini();
            return error;
        }
    }
    return 0;
}

// Takes the parts out in reverse order, so that a part goes before the ones it was built on. If
// the middle one of five refuses, left is 3: parts 3 and 4, already out, are started again in
// their usual order, parts 0 to 2 were not disturbed, and the module stays loaded.
int stop(std::span<const part> parts)
{
    // Counts the parts still in, one more than the index in use, because an unsigned index could
    // not go below 0 to end the loop.
    for (size_t left = parts.size(); left > 0; --left) {
        if (const int error = parts[left - 1].fini()) {
            start(parts.subspan(left));
            return error;
        }
    }
    return 0;
}

} // namespace

// The parts are listed in starting order, and that order also settles how they are undone. The
// name is pasted into the array and both functions, which MODULE_WITH_LIFE_CYCLE is given only the
// name to find.
#define RELEASE(name, required, ...)                                                                         \
    static constexpr part name##_parts[] = {__VA_ARGS__};                                                    \
    static int name##_init() { return start(name##_parts); }                                                 \
    static int name##_fini() { return stop(name##_parts); }                                                  \
    MODULE_WITH_LIFE_CYCLE(MODULE_CLASS_EXEC, name, required)

// The components that are more than a set of calls: each fills the hooks of one area of the kernel.
static constexpr part kern_tty_43 = infallible<kern_tty_43_init, kern_tty_43_fini>;
static constexpr part uvm_13 = swap_listing<uvm_swap_stats13, compat_uvm_swap_stats13>;
// The braces keep the return values, so an error from either function reaches start or stop.
static constexpr part kern_sig_16 = {kern_sig_16_init, kern_sig_16_fini};
static constexpr part bio_30 = hook<compat_bio_30_hook, compat_30_bio>;
static constexpr part vnd_30 = hook<compat_vndioctl_30_hook, compat_30_vndioctl>;
// Two hooks make two parts, so start and stop can undo one without the other.
static constexpr part usb_30_fill = hook<usb_subr_fill_30_hook, usbd_fill_deviceinfo_old>;
static constexpr part usb_30_copy = hook<usb_copy_to_old30_hook, usb_copy_to_old30>;
static constexpr part sysmon_power_40 = hook<compat_sysmon_power_40_hook, compat_40_sysmon_power>;
static constexpr part uvm_50 = swap_listing<uvm_swap_stats50, compat_uvm_swap_stats50>;
static constexpr part clockctl_50 = hook<clockctl_ioctl_50_hook, compat50_clockctlioctl>;
static constexpr part if_spppsubr_50 = hook<sppp_params_50_hook, sppp_compat50_params>;
static constexpr part wsevent_50 = infallible<wsevent_50_init, wsevent_50_fini>;
static constexpr part vnd_50 = hook<compat_vndioctl_50_hook, compat_50_vndioctl>;
static constexpr part rndpseudo_50 = hook<rnd_ioctl_50_hook, compat_50_rnd_ioctl>;
static constexpr part puffs_50 = {puffs_50_init, puffs_50_fini};
static constexpr part kern_tty_60 = infallible<kern_tty_60_init, kern_tty_60_fini>;
static constexpr part ccd_60 = hook<ccd_ioctl_60_hook, compat_60_ccdioctl>;
static constexpr part uipc_usrreq_70_credentials = hook<uipc_unp_70_hook, compat_70_unp_addsockcred>;
static constexpr part kern_mod_80 = hook<compat_modstat_80_hook, compat_80_modstat>;
static constexpr part sysv_ipc_50 = hook<sysvipc_sysctl_50_hook, sysctl_kern_sysvipc50>;
static constexpr part if_43_cvtcmd = hook<if_cvtcmd_43_hook, do_compat_cvtcmd>;
static constexpr part if_43_ioctl = hook<if_ifioctl_43_hook, compat_ifioctl>;
static constexpr part if43_20 = hook<if43_cvtcmd_20_hook, if43_cvtcmd_20>;
static constexpr part ieee80211_20 = hook<ieee80211_ioctl_20_hook, ieee80211_20_ioctl>;
static constexpr part uipc_syscalls_40 = hook<uipc_syscalls_40_hook, compat_ifconf>;
static constexpr part uipc_syscalls_50 = hook<uipc_syscalls_50_hook, compat_ifdatareq>;
static constexpr part ifmedia_80_pre = hook<ifmedia_80_pre_hook, compat_ifmediareq_pre>;
static constexpr part ifmedia_80_post = hook<ifmedia_80_post_hook, compat_ifmediareq_post>;
static constexpr part rtsock_14 = {rtsock_14_init, rtsock_14_fini};
static constexpr part rtsock_50 = {rtsock_50_init, rtsock_50_fini};
static constexpr part rtsock_70 = {rtsock_70_init, rtsock_70_fini};

// Three hooks that belong together form one part. None of them can fail to be set, so there is
// nothing to undo here.
static int kern_uipc_socket_50_init()
{
    uipc_socket_50_setopt1_hook.set(uipc_socket_50_setopt1);
    uipc_socket_50_getopt1_hook.set(uipc_socket_50_getopt1);
    uipc_socket_50_sbts_hook.set(uipc_socket_50_sbts);
    return 0;
}

// The reverse of the order in which they were set.
static int kern_uipc_socket_50_fini()
{
    uipc_socket_50_sbts_hook.unset();
    uipc_socket_50_getopt1_hook.unset();
    uipc_socket_50_setopt1_hook.unset();
    return 0;
}

static constexpr part kern_uipc_socket_50 = {kern_uipc_socket_50_init, kern_uipc_socket_50_fini};

// clang-format off
RELEASE(compat_43, "compat_sysctl_09_43,compat_util,compat_60",
    calls<kern_exit_43_syscalls>,
    calls<kern_info_43_syscalls>,
    calls<kern_resource_43_syscalls>,
    calls<kern_sig_43_syscalls>,
    kern_tty_43,
    calls<uipc_syscalls_43_syscalls>,
    calls<vfs_syscalls_43_syscalls>,
    calls<vm_43_syscalls>,
    // The interface hooks come last, so that they go first, before any of the calls, and come back when
    // removing a set of calls fails.
    if_43_cvtcmd,
    if_43_ioctl);

// Loading this brings in the whole chain: 13, 14, 16, 20, 30, 40, 50, 60, 70, 80 and 90. compat_43
// is not on it, and itself joins the chain only at compat_60.
RELEASE(compat_12, "compat_13",
    calls<kern_xxx_12_syscalls>,
    calls<vm_12_syscalls>,
    calls<vfs_syscalls_12_syscalls>);

RELEASE(compat_13, "compat_14",
    calls<kern_sig_13_syscalls>,
    uvm_13);

// It changed only the routing socket.
RELEASE(compat_14, "compat_16",
    rtsock_14);

RELEASE(compat_16, "compat_20",
    kern_sig_16);

// The two hooks serve the same requests: if43_20 lets compat_cvtcmd widen the 802.11 statistics
// words, and ieee80211_20 then answers them.
RELEASE(compat_20, "compat_30",
    calls<vfs_syscalls_20_syscalls>,
    if43_20,
    ieee80211_20);

RELEASE(compat_30, "compat_util,compat_40",
    calls<vfs_syscalls_30_syscalls>,
    calls<kern_time_30_syscalls>,
    calls<uipc_syscalls_30_syscalls>,
    bio_30,
    vnd_30,
    usb_30_fill,
    usb_30_copy);

RELEASE(compat_40, "compat_50",
    calls<vfs_syscalls_40_syscalls>,
    sysmon_power_40,
    uipc_syscalls_40);

RELEASE(compat_50, "compat_60",
    calls<kern_50_syscalls>,
    calls<kern_time_50_syscalls>,
    calls<kern_select_50_syscalls>,
    calls<vfs_syscalls_50_syscalls>,
    uvm_50,
    clockctl_50,
    if_spppsubr_50,
    wsevent_50,
    vnd_50,
    rndpseudo_50,
    puffs_50,
    kern_uipc_socket_50,
    uipc_syscalls_50,
    rtsock_50);

// Kept apart from compat_50 because it needs ufs as well; no other module here requires it.
RELEASE(compat_50_quota, "compat_50,ufs",
    calls<vfs_syscalls_50_quota_syscalls>);

// The chains from compat_43 and compat_50 meet here.
RELEASE(compat_60, "compat_70",
    calls<compat_60_syscalls>,
    calls<kern_sa_60_syscalls>,
    kern_tty_60,
    ccd_60);

// The flag is set before the hook and cleared after it, so the hook is never in place while the
// option is off.
RELEASE(compat_70, "compat_80",
    old_credentials_option,
    uipc_usrreq_70_credentials,
    rtsock_70);

// The two media hooks work as a pair: the second needs the converted command and the count that
// the first one saved.
RELEASE(compat_80, "compat_90",
    kern_mod_80,
    ifmedia_80_pre,
    ifmedia_80_post);

// The end of the chain: a null list means that nothing else is required.
RELEASE(compat_90, nullptr,
    calls<vfs_syscalls_90_syscalls>);

// The System V modules form a chain of their own, since they depend on sysv_ipc and not on the
// releases above.
RELEASE(compat_sysv_14, "compat_sysv_50,sysv_ipc",
    calls<compat_sysv_14_syscalls>);

RELEASE(compat_sysv_50, "sysv_ipc",
    calls<compat_sysv_50_syscalls>,
    sysv_ipc_50);
// clang-format on

MODULE_LIBRARY(MODULE_CLASS_MISC, compat_util, nullptr);
// The libraries have no parts to start or stop. They come in because the modules above name them
// as required.
MODULE_LIBRARY(MODULE_CLASS_EXEC, compat_sysctl_09_43, nullptr);

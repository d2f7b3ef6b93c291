// What the compatibility modules are made of, besides their system calls.
#pragma once

#include "abi/ioctl.h"
#include "kern/exec/sysent.h"
#include "kern/module/compat_hooks.h"

struct sigaction;
struct sigaction13;
struct sigset_t;
struct vnode;

// A foreign flag word is translated by a table that ends with a zero mask. An entry applies if the bits under
// its mask have its value, and then uses them up.
struct emul_flag_translation {
    uint32_t mask, value, result;
};
uint32_t emul_flags_translate(const emul_flag_translation* table, uint32_t flags,
                              uint32_t* leftover = nullptr);

// Tells the log and the program's user that a directory offset does not fit in 32 bits.
void compat_offseterr(vnode* vp, const char* caller);

// The old signal frames, and the trampoline through which their handlers return.
[[nodiscard]] int kern_sig_16_init();
[[nodiscard]] int kern_sig_16_fini();

struct sigaction widen(const sigaction13& old);
void narrow(const struct sigaction& action, sigaction13* old);

// One-word masks hold signals 1 to 32: widening clears the others, narrowing drops them.
void native_sigset13_to_sigset(const uint32_t* mask, sigset_t* set);
void native_sigset_to_sigset13(const sigset_t* set, uint32_t* mask);

// The functions behind the hooks of kern/module/compat_hooks.h.
int uipc_socket_50_setopt1(int name, socket* so, const sockopt* option);
int uipc_socket_50_getopt1(int name, socket* so, sockopt* option);
int uipc_socket_50_sbts(int options, mbuf*** link);
mbuf* compat_70_unp_addsockcred(lwp* l, mbuf* control);
int compat50_clockctlioctl(dev_t dev, ioctl_word command, void* data, int flags, lwp* l);
int compat_50_rnd_ioctl(struct file* fp, ioctl_word command, void* data);
int compat_30_vndioctl(ioctl_word command, lwp* l, void* data, int unit, vattr* attributes,
                       vnd_status_fn get);
int compat_50_vndioctl(ioctl_word command, lwp* l, void* data, int unit, vattr* attributes,
                       vnd_status_fn get);
int compat_60_ccdioctl(dev_t dev, ioctl_word command, void* data, int flags, lwp* l, ccd_ioctl_fn native);
int compat_30_bio(void* cookie, ioctl_word command, void* data, bio_ioctl_fn native);
void compat_40_sysmon_power(power_event_record* record, const sysmon_pswitch* button, int event);
int compat_80_modstat(int command, user_ptr<void> argument);
int usbd_fill_deviceinfo_old(usbd_device* dev, usb_device_report_old* di, bool usedev,
                             usb_print_bcd_fn print_bcd, usb_devinfo_vp_fn devinfo_vp);
int usb_copy_to_old30(const usb_event_record* ue, usb_event_record_old* old, struct uio* io);
int sysctl_kern_sysvipc50(const sysctl_request& rq);
int ieee80211_20_ioctl(ieee80211com* ic, ioctl_word command, void* data);

int compat_uvm_swap_stats13(user_ptr<void> records, int count, syscall_result& result);
int compat_uvm_swap_stats50(user_ptr<void> records, int count, syscall_result& result);

// Old interface requests.
struct if_data;
struct if_data50;
struct ifnet;
inline constinit module_hook<int(ioctl_word command)> if43_cvtcmd_20_hook; // 0 for a request of that release
ioctl_word compat_cvtcmd(ioctl_word command);
int do_compat_cvtcmd(ioctl_word* converted, ioctl_word command);
int if43_cvtcmd_20(ioctl_word command);
int compat_ifioctl(socket* so, ioctl_word old_command, ioctl_word command, void* data, lwp* l);
int compat_ifconf(ioctl_word command, void* data);
int compat_ifdatareq(lwp* l, ioctl_word command, void* data);
int compat_ifmediareq_pre(void* data, ioctl_word* command, int* saved_count);
int compat_ifmediareq_post(void* data, ioctl_word command, int saved_count);
void if_data_to_50(const if_data& from, if_data50* to);

// The routing socket's old layouts.
[[nodiscard]] int rtsock_14_init();
[[nodiscard]] int rtsock_14_fini();
[[nodiscard]] int rtsock_50_init();
[[nodiscard]] int rtsock_50_fini();
[[nodiscard]] int rtsock_70_init();
[[nodiscard]] int rtsock_70_fini();

// Converts the user-space file system's messages for servers of release 5.0.
int puffs_50_init();
int puffs_50_fini();

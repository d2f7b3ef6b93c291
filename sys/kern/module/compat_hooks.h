// The hooks through which the compatibility modules extend the resident kernel.
#pragma once

#include "abi/ioctl.h"
#include "kern/module/hook.h"
#include "lib/user_ptr.h"

struct lwp;
struct mbuf;
struct power_event_record;
struct socket;
struct sockopt;
struct sysctl_request;
struct sysmon_pswitch;
struct tty;
struct fsid_t;
struct timeval;

// The messages of a user-space file system whose server speaks the earlier release's format. Outgoing: ENOSYS
// when the message travels as it is, else a new zeroed buffer in *old and the (negative) change of length.
// Incoming: the reply's fields from the old frame into the current message; EPROTO when the reply does not
// answer the converted request.
inline constinit module_hook<int(const void* message, void** old, int32_t* delta)> puffs_out_50_hook;
inline constinit module_hook<int(const void* old_reply, void* message)> puffs_in_50_hook;

// Builds a signal frame of the old kind.
inline constinit module_hook<void(const struct ksiginfo*, const struct sigset_t*)> sendsig_sigcontext_16_hook;

// Socket-level options in their old forms; the socket is locked throughout. ENOSYS or EPASSON: not one of
// them.
inline constinit module_hook<int(int name, struct socket*, const sockopt*)> uipc_socket_50_setopt1_hook;
inline constinit module_hook<int(int name, struct socket*, sockopt*)> uipc_socket_50_getopt1_hook;

// If the options ask for the old time stamp: stores its message at **link, moves *link on, and returns 0.
inline constinit module_hook<int(int options, mbuf*** link)> uipc_socket_50_sbts_hook;

// Adds the sender's credentials, in their old form, to control messages (or to none). LOCAL_OCREDS, which
// asks for that, is accepted while the flag is set.
inline constinit module_hook<mbuf*(lwp*, mbuf* control)> uipc_unp_70_hook;
inline constinit bool compat70_ocreds_valid = false;

// Requests that the clock-control device does not know. ENOSYS: nor does the module.
inline constinit module_hook<int(dev_t, ioctl_word, void*, int, lwp*)> clockctl_ioctl_50_hook;

// Fills in the switch's fields of a power event's record.
inline constinit module_hook<void(power_event_record*, const sysmon_pswitch*, int event)>
    compat_sysmon_power_40_hook;

// The modctl commands of earlier releases. ENOSYS: not one of them.
inline constinit module_hook<int(int, user_ptr<void>)> compat_modstat_80_hook;

// Requests that a terminal, or the pseudo-terminal multiplexer, does not know. EPASSON: nor does the module.
inline constinit module_hook<int(tty*, ioctl_word, void*, int, lwp*)> tty_ttioctl_43_hook;
inline constinit module_hook<int(tty*, ioctl_word, void*, int, lwp*)> tty_ttioctl_60_hook;
inline constinit module_hook<int(dev_t, ioctl_word, void*, int, lwp*)> tty_ptmioctl_60_hook;

// Old requests of disk management, for a driver whose own routine is `native`. ENOSYS: not one of them.
using bio_ioctl_fn = int (*)(void* cookie, ioctl_word, void*);
inline constinit module_hook<int(void* cookie, ioctl_word, void*, bio_ioctl_fn native)> compat_bio_30_hook;

// Requests that the random devices do not know. ENOSYS: nor does the module.
inline constinit module_hook<int(struct file*, ioctl_word, void*)> rnd_ioctl_50_hook;

// The System V IPC listings in the layouts of earlier releases. EPASSON: not one of them.
inline constinit module_hook<int(const sysctl_request&)> sysvipc_sysctl_50_hook;

// Old requests of the concatenated disk; ENOSYS for any other. Without data, 0 only says that the request
// configures a unit. The hook calls `native` with the request translated.
using ccd_ioctl_fn = int (*)(dev_t, ioctl_word, void*, int, lwp*);
inline constinit module_hook<int(dev_t, ioctl_word, void*, int, lwp*, ccd_ioctl_fn native)> ccd_ioctl_60_hook;

// Old requests of the file-backed disk; ENOSYS or EPASSON for any other. `get` reads the attributes of the
// file of the unit whose number the record at `data` begins with.
struct vattr;
using vnd_status_fn = int (*)(lwp*, void* data, int own_unit, vattr*);
using vnd_ioctl_hook =
    module_hook<int(ioctl_word, lwp*, void* data, int own_unit, vattr*, vnd_status_fn get)>;
inline constinit vnd_ioctl_hook compat_vndioctl_50_hook;
inline constinit vnd_ioctl_hook compat_vndioctl_30_hook;

// Copies input events out in the layout of release 5.0.
inline constinit module_hook<int(const struct wsevent_record*, size_t count, struct uio*)>
    wscons_copyout_events_50_hook;

// The USB records of release 3.0. ENOSYS: the module is not there.
struct usbd_device;
struct usb_device_report_old;
struct usb_event_record;
struct usb_event_record_old;
using usb_print_bcd_fn = int (*)(char* buffer, size_t length, int bcd);
using usb_devinfo_vp_fn = void (*)(usbd_device*, char* vendor, size_t vlen, char* product, size_t plen,
                                   bool usedev, bool useencoded);
inline constinit module_hook<int(usbd_device*, usb_device_report_old*, bool usedev, usb_print_bcd_fn,
                                 usb_devinfo_vp_fn)>
    usb_subr_fill_30_hook;
inline constinit module_hook<int(const usb_event_record*, usb_event_record_old*, struct uio*)>
    usb_copy_to_old30_hook;

// The 802.11 statistics requests of release 2.0. EPASSON: not one of them.
struct ieee80211com;
inline constinit module_hook<int(ieee80211com*, ioctl_word, void*)> ieee80211_ioctl_20_hook;

// The cleaner's wait of the log-structured file system, for its old call; the time is null for none.
// ENOSYS: no such file system.
inline constinit module_hook<int(lwp*, user_ptr<const fsid_t>, const timeval*)> lfs_segwait_hook;

// The HID parent: one per HID interface. It owns the interface's interrupt pipes
// and report descriptor, and hands each report id to a child driver.
#pragma once

#include "abi/time.h"
#include "dev/usb/usbdi.h"
#include "kern/entropy/entropy.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"

struct device;
struct lwp;
struct uhidev_parent;

using uhidev_intr_fn = void (*)(void* cookie, void* data, unsigned length);

inline constexpr uint8_t UHIDEV_REPORT_OPEN = 0x01;
inline constexpr uint8_t UHIDEV_REPORT_STOPPED = 0x02;
inline constexpr int UHIDEV_PARENT_XBOX_ONE = 0x01;

// The largest output report the parent's output transfer carries.
inline constexpr uint32_t UHIDEV_OSIZE = 64;

struct uhidev_report {
    uhidev_parent* parent;
    device* child;
    uhidev_intr_fn intr;
    void* cookie;
    rndsource rnd;
    int isize;
    uint8_t reportid;
    uint8_t state; // read by the input path with acquire ordering
};

struct uhidev_parent {
    device* dev;
    usbd_device* udev;
    usbd_interface* iface;
    int iep_addr;
    int oep_addr;
    unsigned isize;
    int repdesc_size;
    void* repdesc;
    int nrepid;
    uhidev_report* subdevs;
    mutex lock;
    condvar cv;
    lwp* writer; // a thread, or UHIDEV_ASYNC_WRITER
    lwp* configlwp;
    int refcnt;
    int writereportid;
    int stopreportid;
    uint8_t* ibuf;
    usbd_pipe* ipipe;
    usbd_pipe* opipe;
    usbd_xfer* oxfer;
    usbd_callback writecallback;
    void* writecookie;
    int flags;
    timeval unknown_id_told; // when a report of an id beyond the descriptor's was last told of
};

struct uhidev_child_args {
    usb_interface_attach_args* uiaa;
    uhidev_report* parent;
    int reportid;
};

// The locator of the children's attribute.
inline constexpr int UHIDBUSCF_REPORTID = 0;
inline constexpr int UHIDBUSCF_NLOCS = 1;
inline constexpr int UHIDEV_CLAIM_MULTIPLE_REPORTID = 255;

void uhidev_get_report_desc(uhidev_report* report, void** desc, int* size);
[[nodiscard]] int uhidev_open(uhidev_report* report, uhidev_intr_fn intr, void* cookie);
void uhidev_stop(uhidev_report* report);
void uhidev_close(uhidev_report* report);
usbd_status uhidev_set_report(uhidev_report* report, int type, void* data, int length);
usbd_status uhidev_get_report(uhidev_report* report, int type, void* data, int length);
// Output reports of more than UHIDEV_OSIZE bytes are refused with INVAL.
usbd_status uhidev_write(uhidev_report* report, void* data, int length);
usbd_status uhidev_write_async(uhidev_report* report, void* data, int length, int flags, int timeout,
                               usbd_callback callback, void* cookie);

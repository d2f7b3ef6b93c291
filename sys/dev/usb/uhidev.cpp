// The HID parent: the interface's pipes and report descriptor, shared by one
// child per report id.
#include "dev/usb/uhidev.h"

#include "abi/errno.h"
#include "abi/usb.h"
#include "arch/mips/cpu.h"
#include "arch/mips/curlwp.h"
#include "arch/mips/intr.h"
#include "dev/usb/hid.h"
#include "dev/usb/uhid_rdesc.h"
#include "dev/usb/usb_quirks.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/sync/xcall.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"

namespace {

// The writer of an asynchronous write, which belongs to no thread.
lwp* const async_writer = reinterpret_cast<lwp*>(uintptr_t{1});

constexpr uint16_t VENDOR_WACOM = 0x056a;
constexpr uint16_t VENDOR_LOGITECH = 0x046d;
constexpr uint16_t VENDOR_SONY = 0x054c;
constexpr uint16_t VENDOR_0507 = 0x0507;
constexpr uint16_t WACOM_GRAPHIRE_SLOW = 0x0043;
// Product 0x0043 is in this table and is also WACOM_GRAPHIRE_SLOW, so at attach it gets both the
// half-second delay and the feature report.
constexpr uint16_t wacom_feature_set[] = {0x0010, 0x0011, 0x0043, 0x033e};
constexpr uint16_t wacom_graphire3[] = {0x0013, 0x0014, 0x0015};
constexpr uint16_t LOGITECH_KEYBOARD_C517 = 0xc517;
constexpr uint16_t SONY_PS3_CONTROLLER = 0x0268;
constexpr uint16_t PRODUCT_0507_0011 = 0x0011;

// The two vendor-class game pads that carry no descriptor of their own.
constexpr int XINPUT_SUBCLASS = 0x5d, XINPUT_PROTOCOL = 0x01;
constexpr int X1INPUT_SUBCLASS = 0x47, X1INPUT_PROTOCOL = 0xd0;

constexpr int UHID_INPUT_REPORT = 1, UHID_OUTPUT_REPORT = 2, UHID_FEATURE_REPORT = 3;
// Report ids travel as one byte and are stored in a uint8_t, so 255 is the highest that can be
// represented.
constexpr int MAX_REPORT_ID = 255;

bool listed(const uint16_t* begin, const uint16_t* end, uint16_t product)
{
    for (const uint16_t* p = begin; p != end; ++p)
        if (*p == product)
            return true;
    return false;
}

// Deduces the table's length from its type, so a product can be added to a table without updating
// a count.
template <size_t N>
bool listed(const uint16_t (&table)[N], uint16_t product)
{
    return listed(table, table + N, product);
}

bool is_xinput(const usb_interface_attach_args* uiaa)
{
    return uiaa->uiaa_class == UICLASS_VENDOR && uiaa->uiaa_subclass == XINPUT_SUBCLASS &&
           uiaa->uiaa_proto == XINPUT_PROTOCOL;
}

bool is_x1input(const usb_interface_attach_args* uiaa)
{
    return uiaa->uiaa_class == UICLASS_VENDOR && uiaa->uiaa_subclass == X1INPUT_SUBCLASS &&
           uiaa->uiaa_proto == X1INPUT_PROTOCOL;
}

// Puts a built-in descriptor on the heap, so that uhidev_detach can kmem_free the descriptor the
// same way wherever it came from. The copy is also writable, unlike the table.
void* copy_descriptor(const uint8_t* bytes, size_t size)
{
    void* copy = kmem_alloc(size, KM_SLEEP);
    memcpy(copy, bytes, size);
    return copy;
}

// The game pads are tested first because their class is vendor, not HID, and the class test below
// would turn them away. For the second kind, interface 0 alone is accepted.
int uhidev_match(device_t, cfdata*, void* aux)
{
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    if (is_xinput(uiaa) || (is_x1input(uiaa) && uiaa->uiaa_ifaceno == 0))
        return UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO;
    if (uiaa->uiaa_class != UICLASS_HID)
        return UMATCH_NONE;
    if (usbd_get_quirks(uiaa->uiaa_device)->uq_flags & UQ_HID_IGNORE)
        return UMATCH_NONE;
    return UMATCH_IFACECLASS_GENERIC;
}

// Autoconfiguration passes a parent name when no driver took the child, and the line then has to
// name the device itself. Id 0 means the device uses no report ids, so it is not printed.
int uhidevprint(void* aux, const char* parent_name)
{
    auto* args = static_cast<uhidev_child_args*>(aux);
    if (parent_name)
        aprint_normal("uhid at %s", parent_name);
    if (args->reportid != 0)
        aprint_normal(" reportid %d", args->reportid);
    return PRINT_UNCONFIGURED;
}

// The first byte repeats the report id and the second is the value, the same layout
// uhidev_set_report builds. The result is not looked at, so a device that refuses the request
// still goes on attaching.
void set_feature_two(uhidev_parent* sc)
{
    uint8_t report[] = {0x02, 0x02};
    usbd_set_report(sc->iface, UHID_FEATURE_REPORT, 2, report, sizeof report);
}

// An early return leaves the device attached but without children: nrepid and subdevs are not yet
// set, and uhidev_detach copes with that. What detach tears down without a test, the lock and the
// condition variable, is therefore set up before the first return.
void uhidev_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<uhidev_parent>(self);
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    sc->dev = self;
    sc->udev = uiaa->uiaa_device;
    sc->iface = uiaa->uiaa_iface;
    aprint_naive("\n");
    aprint_normal("\n");
    // The write callback takes this lock from the USB completion path, hence a soft interrupt
    // level and not a plain thread mutex.
    mutex_init(&sc->lock, MUTEX_DEFAULT, IPL_SOFTNET);
    cv_init(&sc->cv, "uhidev");
    // Report id 0 is a real id, so "none" has to be -1 in these fields. The endpoint addresses use
    // the same marker, and open_pipes reads oep_addr == -1 as "no output pipe".
    sc->writereportid = -1;
    sc->stopreportid = -1;
    sc->iep_addr = -1;
    sc->oep_addr = -1;

    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->iface);
    char* info = usbd_devinfo_alloc(sc->udev, false);
    aprint_normal_dev(self, "%s, iclass %d/%d\n", info, id->bInterfaceClass, id->bInterfaceSubClass);
    usbd_devinfo_free(info);

    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");

    const uint16_t vendor = static_cast<uint16_t>(uiaa->uiaa_vendor);
    const uint16_t product = static_cast<uint16_t>(uiaa->uiaa_product);
    // The delay is in microseconds: 500000 is half a second of busy waiting, before the first
    // class request goes to the device.
    if (vendor == VENDOR_WACOM && product == WACOM_GRAPHIRE_SLOW)
        delay(500000);

    // An idle rate of 0 asks the device to report on change and not to repeat unchanged reports.
    // Protocol 1 is the report protocol: in the boot protocol the data would not follow the report
    // descriptor parsed below.
    usbd_set_idle(sc->iface, 0, 0);
    if (!(usbd_get_quirks(sc->udev)->uq_flags & UQ_NO_SET_PROTO))
        usbd_set_protocol(sc->iface, 1);

    for (uint8_t i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->iface, i);
        if (!ed) {
            aprint_error_dev(self, "could not read endpoint descriptor\n");
            return;
        }
        // Where an interface has several interrupt endpoints of one direction, the last one listed
        // wins. The input packet size becomes isize, which is later the size of the input buffer
        // and of each input transfer.
        const bool interrupt = UE_GET_XFERTYPE(ed->bmAttributes) == UE_INTERRUPT;
        if (interrupt && UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN) {
            sc->iep_addr = ed->bEndpointAddress;
            sc->isize = UGETW_SIZE(ed->wMaxPacketSize);
        } else if (interrupt) {
            sc->oep_addr = ed->bEndpointAddress;
        } else {
            aprint_verbose_dev(self, "endpoint %d: ignored\n", i);
        }
    }
    // An endpoint that moves nothing cannot carry a report: the input path
    // would only ever see empty transfers.
    if (sc->iep_addr == -1 || sc->isize == 0) {
        aprint_error_dev(self, "no input interrupt endpoint\n");
        return;
    }

    void* desc = nullptr;
    int size = 0;
    // These tablets get the feature report but still supply their own descriptor. The
    // wacom_graphire3 products get the same report and then a built-in descriptor. Either way the
    // report goes out before any descriptor is read.
    if (vendor == VENDOR_WACOM && listed(wacom_feature_set, product))
        set_feature_two(sc);
    const bool graphire3 = vendor == VENDOR_WACOM && listed(wacom_graphire3, product);
    if (graphire3)
        set_feature_two(sc);
    if (is_xinput(uiaa)) {
        desc = copy_descriptor(uhid_xinput_report_descr, sizeof uhid_xinput_report_descr);
        size = sizeof uhid_xinput_report_descr;
    } else if (is_x1input(uiaa)) {
        desc = copy_descriptor(uhid_x1input_report_descr, sizeof uhid_x1input_report_descr);
        size = sizeof uhid_x1input_report_descr;
        sc->flags |= UHIDEV_PARENT_XBOX_ONE;
    } else if (graphire3) {
        desc = copy_descriptor(uhid_graphire3_4x5_report_descr, sizeof uhid_graphire3_4x5_report_descr);
        size = sizeof uhid_graphire3_4x5_report_descr;
    } else if (usbd_read_report_desc(sc->iface, &desc, &size) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "no report descriptor\n");
        return;
    }

    if (vendor == VENDOR_0507 && product == PRODUCT_0507_0011) {
        uint8_t one = 0x01;
        usbd_set_report(sc->iface, UHID_FEATURE_REPORT, 0, &one, sizeof one);
    }
    constexpr uint8_t logitech_keys_min[] = {0x19, 0x01, 0x2a, 0x8c};
    // The size test comes first and keeps the comparison of bytes 86 to 89 inside the buffer. On a
    // match, byte 87 is the 0x01 of the pattern, and it becomes 0. This must happen before the
    // parse below, and children see the patched copy too.
    if (vendor == VENDOR_LOGITECH && product == LOGITECH_KEYBOARD_C517 && size == 177 &&
        memcmp(static_cast<uint8_t*>(desc) + 86, logitech_keys_min, sizeof logitech_keys_min) == 0)
        static_cast<uint8_t*>(desc)[87] = 0;
    if (vendor == VENDOR_SONY && product == SONY_PS3_CONTROLLER) {
        // The controller sends nothing until this feature report has been read.
        usb_device_request req;
        req.bmRequestType = UT_READ_CLASS_INTERFACE;
        req.bRequest = UR_GET_REPORT;
        // The high byte is the report type, 3 for feature, and the low byte is the report id,
        // 0xf2. The answer is thrown away, and short answers are accepted, since the read itself
        // is what matters.
        req.wValue = 0x03f2;
        req.wIndex = 0;
        req.wLength = 17;
        uint8_t answer[17];
        int actlen;
        usbd_do_request_flags(sc->udev, &req, answer, USBD_SHORT_XFER_OK, &actlen, USBD_DEFAULT_TIMEOUT);
    }
    // Stored before the parse, so that a return for a descriptor without reports still leaves
    // detach a pointer and a size to free.
    sc->repdesc = desc;
    sc->repdesc_size = size;

    // Starting at -1 tells a descriptor with no items (still -1, no children) from one whose items
    // carry no id (0, a single child).
    int maxid = -1;
    hid_parse_state* s = hid_start_parse(desc, size, hid_none);
    hid_parse_item h;
    while (hid_get_item(s, &h))
        if (h.report_ID > maxid)
            maxid = h.report_ID;
    hid_end_parse(s);
    if (maxid < 0)
        return;
    if (maxid > MAX_REPORT_ID)
        maxid = MAX_REPORT_ID;
    if (maxid != 0)
        aprint_normal_dev(self, "%d report ids\n", maxid);

    // Slots are indexed directly by report id, so the array runs up to the highest id, gaps
    // included. With ids 1 and 4, nrepid is 5 and slots 0, 2 and 3 stay without a child. nrepid ==
    // 1 therefore means that the device sends no id byte, which uhidev_intr relies on.
    sc->nrepid = maxid + 1;
    sc->subdevs = kmem_new_array<uhidev_report>(static_cast<size_t>(sc->nrepid));
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->udev, self);

    for (int repid = 0; repid < sc->nrepid; repid++) {
        uhidev_report* r = &sc->subdevs[repid];
        // The parent and id must be in place before config_found, because a child may use its
        // report handle while it attaches.
        r->parent = sc;
        r->reportid = static_cast<uint8_t>(repid);
        r->isize = hid_report_size(desc, size, hid_input, static_cast<uint32_t>(repid));
        // An id that has neither input, output nor feature data is a gap in the numbering and gets
        // no child.
        if (r->isize == 0 && hid_report_size(desc, size, hid_output, static_cast<uint32_t>(repid)) == 0 &&
            hid_report_size(desc, size, hid_feature, static_cast<uint32_t>(repid)) == 0)
            continue;
        uhidev_child_args args = {.uiaa = uiaa, .parent = r, .reportid = repid};
        const int locators[UHIDBUSCF_NLOCS] = {repid};
        device_t child =
            config_found(self, &args, uhidevprint,
                         {.submatch = config_stdsubmatch, .iattr = "uhidbus", .locators = locators});
        r->child = child;
        // The entropy source exists exactly when a child was attached. uhidev_childdet removes it
        // together with the child pointer.
        if (child)
            rnd_attach_source(&r->rnd, device_xname(child), RND_TYPE_TTY, RNDSRC_DEFAULT);
    }
}

// Clearing the slot keeps uhidev_detach from detaching the same child again, for instance when an
// earlier detach stopped halfway.
void uhidev_childdet(device_t self, device_t child)
{
    auto* sc = device_private<uhidev_parent>(self);
    for (int i = 0; i < sc->nrepid; i++) {
        if (sc->subdevs[i].child == child) {
            sc->subdevs[i].child = nullptr;
            rnd_detach_source(&sc->subdevs[i].rnd);
            return;
        }
    }
}

// Children go first, because they hold pointers into subdevs and may use the lock. If one refuses,
// the error is returned with the parent's own state untouched, and a later call resumes with the
// children that are left.
int uhidev_detach(device_t self, int flags)
{
    auto* sc = device_private<uhidev_parent>(self);
    for (int i = 0; i < sc->nrepid; i++)
        if (device_t child = sc->subdevs[i].child)
            if (int error = config_detach(child, flags))
                return error;
    if (sc->repdesc)
        kmem_free(sc->repdesc, static_cast<size_t>(sc->repdesc_size));
    sc->repdesc = nullptr;
    // subdevs is set exactly when attach announced the driver, so the detach event is sent just
    // for a matching attach event.
    if (sc->subdevs) {
        kmem_delete_array(sc->subdevs, static_cast<size_t>(sc->nrepid));
        sc->subdevs = nullptr;
        usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->udev, self);
    }
    pmf_device_deregister(self);
    cv_destroy(&sc->cv);
    mutex_destroy(&sc->lock);
    return 0;
}

// Input completion for the shared pipe: picks the child by the leading id byte and hands it the
// rest. It runs without the lock and depends on the state flag and the barrier in uhidev_close.
void uhidev_intr(usbd_xfer* xfer, void* cookie, usbd_status status)
{
    auto* sc = static_cast<uhidev_parent*>(cookie);
    uint32_t cc;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &cc, nullptr);
    // Cancellation comes from the pipe being aborted, as close_pipes does, so there is no stall to
    // clear. Other errors clear the stall so that input can continue.
    if (status == USBD_CANCELLED)
        return;
    if (status != USBD_NORMAL_COMPLETION) {
        usbd_clear_endpoint_stall_async(sc->ipipe);
        return;
    }
    uint8_t* p = sc->ibuf;
    uhidev_report* r;
    if (sc->nrepid == 1) {
        r = &sc->subdevs[0];
    } else {
        if (cc == 0)
            return;
        // The id byte is stripped before delivery. With nrepid 3, the four bytes 02 aa bb cc go to
        // slot 2 as aa bb cc with cc equal to 3, while a leading 03 is out of range and dropped.
        const uint8_t rep = *p++;
        cc--;
        if (rep >= sc->nrepid) {
            // A device may go on sending them at its endpoint's rate.
            constexpr timeval TELLING_INTERVAL = {.tv_sec = 10, .tv_usec = 0};
            if (ratecheck(&sc->unknown_id_told, &TELLING_INTERVAL))
                printf("uhidev_intr: bad repid %d\n", rep);
            return;
        }
        r = &sc->subdevs[rep];
    }
    // The acquire pairs with the release store in uhidev_open: once the open flag is seen, intr
    // and cookie are seen as well. A report that has nothing after its id byte is not delivered.
    if ((atomic_load_acquire(&r->state) & UHIDEV_REPORT_OPEN) && cc != 0) {
        rnd_add_uint32(&r->rnd, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sc->ibuf)));
        r->intr(r->cookie, p, cc);
    }
}

// Completion of uhidev_write_async, whether it succeeded, failed or was cancelled. It gives up the
// claim on the output transfer and wakes the threads waiting for it.
void uhidev_write_callback(usbd_xfer* xfer, void* cookie, usbd_status status)
{
    auto* sc = static_cast<uhidev_parent*>(cookie);
    if (status != USBD_NORMAL_COMPLETION && status != USBD_CANCELLED)
        usbd_clear_endpoint_stall_async(sc->opipe);
    usbd_callback callback;
    void* callback_cookie;
    {
        mutex_guard held(sc->lock);
        // The callback is copied out because the fields are cleared here for the next writer. It
        // is called after the lock is dropped, so it may itself start another write, which takes
        // the same lock.
        callback = sc->writecallback;
        callback_cookie = sc->writecookie;
        sc->writereportid = -1;
        sc->writer = nullptr;
        sc->writecallback = nullptr;
        sc->writecookie = nullptr;
        cv_wakeup_all(&sc->cv);
    }
    if (callback)
        callback(xfer, callback_cookie, status);
}

// Closes whichever of the shared pipes exist; the lock is not held.
void close_pipes(uhidev_parent* sc)
{
    if (sc->opipe) {
        // The order matters: abort ends any transfer in progress, then the transfer can be
        // destroyed, and then the pipe it belongs to can be closed.
        usbd_abort_pipe(sc->opipe);
        if (sc->oxfer) {
            usbd_destroy_xfer(sc->oxfer);
            sc->oxfer = nullptr;
        }
        usbd_close_pipe(sc->opipe);
        sc->opipe = nullptr;
    }
    if (sc->ipipe) {
        usbd_abort_pipe(sc->ipipe);
        usbd_close_pipe(sc->ipipe);
        sc->ipipe = nullptr;
    }
    if (sc->ibuf) {
        // The input pipe fills this buffer, so it is freed after that pipe is closed. isize must
        // still be the value it was allocated with.
        kmem_free(sc->ibuf, sc->isize);
        sc->ibuf = nullptr;
    }
}

// Opens the shared pipes; the lock is not held. An error number, or 0.
int open_pipes(uhidev_parent* sc)
{
    // The buffer must exist before the interrupt pipe is opened, since the pipe starts reading
    // into it at once. The caller holds configlwp, which keeps other threads from opening or
    // closing the pipes meanwhile.
    sc->ibuf = static_cast<uint8_t*>(kmem_alloc(sc->isize, KM_SLEEP));
    int error = 0;
    if (usbd_open_pipe_intr(sc->iface, static_cast<uint8_t>(sc->iep_addr), USBD_SHORT_XFER_OK, &sc->ipipe, sc,
                            sc->ibuf, sc->isize, uhidev_intr,
                            USBD_DEFAULT_INTERVAL) != USBD_NORMAL_COMPLETION) {
        // Each failed step resets its pointer to null, because close_pipes decides by the pointers
        // what there is to undo.
        sc->ipipe = nullptr;
        error = EIO;
    } else if (sc->oep_addr != -1) {
        if (usbd_open_pipe(sc->iface, static_cast<uint8_t>(sc->oep_addr), 0, &sc->opipe) !=
            USBD_NORMAL_COMPLETION) {
            sc->opipe = nullptr;
            error = EIO;
        } else if ((error = usbd_create_xfer(sc->opipe, UHIDEV_OSIZE, 0, 0, &sc->oxfer)) != 0) {
            sc->oxfer = nullptr;
        } else if (sc->flags & UHIDEV_PARENT_XBOX_ONE) {
            // This pad is sent a start packet each time the pipes are opened. The transfer is
            // waited for, and its failure fails the open.
            uint8_t start[] = {0x05, 0x20};
            uint32_t size = sizeof start;
            if (usbd_intr_transfer(sc->oxfer, sc->opipe, 0, USBD_NO_TIMEOUT, start, &size) !=
                USBD_NORMAL_COMPLETION)
                error = EIO;
        }
    }
    if (error)
        close_pipes(sc);
    return error;
}

} // namespace

void uhidev_get_report_desc(uhidev_report* report, void** desc, int* size)
{
    *desc = report->parent->repdesc;
    *size = report->parent->repdesc_size;
}

// The first opener opens the shared pipes and later ones just add to refcnt. A report can be open
// once; a second open gets EBUSY. The call may sleep.
int uhidev_open(uhidev_report* report, uhidev_intr_fn intr, void* cookie)
{
    uhidev_parent* sc = report->parent;
    mutex_enter(&sc->lock);
    if (report->state & UHIDEV_REPORT_OPEN) {
        mutex_exit(&sc->lock);
        return EBUSY;
    }
    report->intr = intr;
    report->cookie = cookie;
    // The handler and cookie are written before the flag is released, so uhidev_intr cannot see
    // the flag with stale pointers. Setting it this early also reserves the report while this
    // thread sleeps below, and each failure path has to clear it again.
    atomic_store_release(&report->state, static_cast<uint8_t>(report->state | UHIDEV_REPORT_OPEN));
    if (sc->refcnt != 0) {
        sc->refcnt++;
        mutex_exit(&sc->lock);
        return 0;
    }
    // Without an input endpoint there are no pipes to open. The open succeeds without counting in
    // refcnt, and uhidev_close accepts a count of 0.
    if (sc->isize == 0) {
        mutex_exit(&sc->lock);
        return 0;
    }
    // configlwp marks a thread that is opening or closing the pipes with the lock dropped. A
    // signal ends the wait and gives the report back.
    while (sc->configlwp) {
        if (int error = cv_wait_sig(&sc->cv, &sc->lock)) {
            report->state &= static_cast<uint8_t>(~UHIDEV_REPORT_OPEN);
            mutex_exit(&sc->lock);
            return error;
        }
    }
    sc->configlwp = curlwp;
    // While this thread slept, another may have finished opening the pipes. In that case it joins
    // them, since a second open_pipes would overwrite the live pipe and buffer pointers.
    if (sc->refcnt != 0) {
        sc->refcnt++;
        sc->configlwp = nullptr;
        cv_wakeup_all(&sc->cv);
        mutex_exit(&sc->lock);
        return 0;
    }
    mutex_exit(&sc->lock);

    const int error = open_pipes(sc);

    // The count goes up after the pipes exist, so a nonzero refcnt means that they are usable.
    // Waiters are woken on failure too, and the next one then tries the open itself.
    mutex_enter(&sc->lock);
    sc->configlwp = nullptr;
    if (error)
        report->state &= static_cast<uint8_t>(~UHIDEV_REPORT_OPEN);
    else
        sc->refcnt++;
    cv_wakeup_all(&sc->cv);
    mutex_exit(&sc->lock);
    return error;
}

// Makes further writes of this report return USBD_CANCELLED and interrupts one in progress. The
// report stays open until uhidev_close, which also lifts the suspension.
void uhidev_stop(uhidev_report* report)
{
    uhidev_parent* sc = report->parent;
    mutex_guard held(sc->lock);
    report->state |= UHIDEV_REPORT_STOPPED;
    if (sc->opipe && sc->writereportid == report->reportid) {
        // Set before the lock is dropped, so that no new writer of any report claims the output
        // transfer while the pipe is being suspended.
        sc->stopreportid = report->reportid;
        // The write callback needs this lock, so it is not held across the suspend. It must be
        // taken again before the block ends, because the guard releases it on return.
        mutex_exit(&sc->lock);
        usbd_suspend_pipe(sc->opipe);
        mutex_enter(&sc->lock);
        sc->stopreportid = report->reportid;
        cv_wakeup_all(&sc->cv);
    }
}

void uhidev_close(uhidev_report* report)
{
    uhidev_parent* sc = report->parent;
    mutex_enter(&sc->lock);
    // This report had suspended the output pipe, so the pipe is resumed before stopreportid is
    // cleared. Writers of other reports are held back until then.
    if (sc->stopreportid == report->reportid) {
        mutex_exit(&sc->lock);
        usbd_resume_pipe(sc->opipe);
        mutex_enter(&sc->lock);
        sc->stopreportid = -1;
        cv_wakeup_all(&sc->cv);
    }
    if (sc->refcnt >= 2) {
        sc->refcnt--;
    } else {
        // This looks like the last user, so the closer takes the configlwp role as an opener does.
        // The wait ignores signals because a close cannot be given up. The count is tested again
        // afterwards, since other reports may have opened during the sleep.
        while (sc->configlwp)
            cv_wait(&sc->cv, &sc->lock);
        sc->configlwp = curlwp;
        if (sc->refcnt >= 2) {
            sc->refcnt--;
        } else {
            // With no input endpoint open, nothing was opened and there is
            // nothing to close: close_pipes() touches only what exists.
            sc->refcnt = 0;
            // The lock is dropped because aborting the output pipe can run the write callback,
            // which takes it. New openers find refcnt 0 but wait on configlwp until the pipes are
            // gone.
            mutex_exit(&sc->lock);
            close_pipes(sc);
            mutex_enter(&sc->lock);
        }
        sc->configlwp = nullptr;
        cv_wakeup_all(&sc->cv);
    }
    report->state &= static_cast<uint8_t>(~(UHIDEV_REPORT_OPEN | UHIDEV_REPORT_STOPPED));
    mutex_exit(&sc->lock);
    // uhidev_intr tests the flag without the lock, so one already past the test may still be
    // calling the handler. The barrier waits for it to finish before the pointers are cleared.
    // This can sleep, so the lock is released first.
    xc_barrier(XC_HIGHPRI);
    mutex_guard held(sc->lock);
    report->intr = nullptr;
    report->cookie = nullptr;
}

// With report ids in use, the data on the wire must start with the id. For id 3 and data aa bb,
// the device receives 03 aa bb, three bytes. The caller passes the data without the id.
usbd_status uhidev_set_report(uhidev_report* report, int type, void* data, int length)
{
    uhidev_parent* sc = report->parent;
    if (report->reportid == 0)
        return usbd_set_report(sc->iface, type, 0, data, length);
    if (length < 0)
        return USBD_INVAL;
    const size_t size = static_cast<size_t>(length) + 1;
    auto* buffer = static_cast<uint8_t*>(kmem_alloc(size, KM_SLEEP));
    buffer[0] = report->reportid;
    memcpy(buffer + 1, data, static_cast<size_t>(length));
    const usbd_status status = usbd_set_report(sc->iface, type, report->reportid, buffer, length + 1);
    kmem_free(buffer, size);
    return status;
}

// The id goes out in the request, and the caller's buffer and length are passed on as they are.
usbd_status uhidev_get_report(uhidev_report* report, int type, void* data, int length)
{
    return usbd_get_report(report->parent->iface, type, report->reportid, data, length);
}

// Sends one output report and waits for it to finish. Writers share a single transfer, so each
// claims it through writer under the lock and sleeps while another has it.
usbd_status uhidev_write(uhidev_report* report, void* data, int length)
{
    uhidev_parent* sc = report->parent;
    if (!sc->opipe)
        return USBD_INVAL;
    // The output transfer holds UHIDEV_OSIZE bytes; a larger report would run past it.
    if (length < 0 || static_cast<uint32_t>(length) > UHIDEV_OSIZE)
        return USBD_INVAL;
    mutex_enter(&sc->lock);
    for (;;) {
        // Tested on each pass, so a thread already waiting when uhidev_stop marks its report gives
        // up at its next wakeup.
        if (report->state & UHIDEV_REPORT_STOPPED) {
            mutex_exit(&sc->lock);
            return USBD_CANCELLED;
        }
        if (!sc->writer && sc->stopreportid == -1) {
            sc->writer = curlwp;
            sc->writereportid = report->reportid;
            break;
        }
        if (cv_wait_sig(&sc->cv, &sc->lock)) {
            mutex_exit(&sc->lock);
            return USBD_INTERRUPTED;
        }
    }
    mutex_exit(&sc->lock);
    uint32_t size = static_cast<uint32_t>(length);
    // The data goes out unchanged: no id byte is added here, unlike in uhidev_set_report. There is
    // no timeout, so a silent device holds the claim until the transfer is aborted.
    const usbd_status status = usbd_intr_transfer(sc->oxfer, sc->opipe, 0, USBD_NO_TIMEOUT, data, &size);
    mutex_enter(&sc->lock);
    sc->writereportid = -1;
    sc->writer = nullptr;
    cv_wakeup_all(&sc->cv);
    mutex_exit(&sc->lock);
    return status;
}

// Unlike uhidev_write this never waits for its turn: a busy or suspended pipe gives USBD_IN_USE at
// once. After USBD_IN_PROGRESS the callback gets the result.
usbd_status uhidev_write_async(uhidev_report* report, void* data, int length, int flags, int timeout,
                               usbd_callback callback, void* cookie)
{
    uhidev_parent* sc = report->parent;
    if (!sc->opipe)
        return USBD_INVAL;
    if (length < 0 || static_cast<uint32_t>(length) > UHIDEV_OSIZE)
        return USBD_INVAL;
    mutex_guard held(sc->lock);
    if (report->state & UHIDEV_REPORT_STOPPED)
        return USBD_CANCELLED;
    if (sc->writer || sc->stopreportid != -1)
        return USBD_IN_USE;
    // Nonnull but no real thread, so other writers see the transfer as taken until
    // uhidev_write_callback clears it.
    sc->writer = async_writer;
    sc->writereportid = report->reportid;
    sc->writecallback = callback;
    sc->writecookie = cookie;
    usbd_setup_xfer(sc->oxfer, sc, data, static_cast<uint32_t>(length), static_cast<uint16_t>(flags),
                    static_cast<uint32_t>(timeout), uhidev_write_callback);
    // Submitted with the lock held. A completion on another CPU has to wait for the lock in the
    // callback, so it cannot clear the claim before this function has looked at the status.
    const usbd_status status = usbd_transfer(sc->oxfer);
    if (status == USBD_NORMAL_COMPLETION)
        panic("unexpected normal completion of async xfer under lock");
    // The transfer did not start, so the claim is undone here and waiting writers are woken.
    if (status != USBD_IN_PROGRESS) {
        sc->writer = nullptr;
        sc->writereportid = -1;
        sc->writecallback = nullptr;
        sc->writecookie = nullptr;
        cv_wakeup_all(&sc->cv);
    }
    return status;
}

cfattach uhidev_ca = {
    .name = "uhidev",
    .private_size = sizeof(uhidev_parent),
    .match = uhidev_match,
    .attach = uhidev_attach,
    .detach = uhidev_detach,
    .child_detached = uhidev_childdet,
};

// Generic USB access: a device, or one interface of it, as sixteen character nodes, one for each endpoint
// number. Node 0 takes descriptor and control requests; the others carry the endpoint's data.
//
// The unit lock guards the rings, queues, state bits, the reference count and the dying flag; completions
// take it in the soft interrupt and notify selectors after letting it go. The unit table's lock is taken
// before a unit's.
//
// The control lock orders the control node's ioctls: those that change the configuration or an interface's
// setting, and so free the descriptors and interfaces, write; those that read them, and may sleep while they
// do (a copy-out that waits for a page, a descriptor read from the device), read. It is taken before the
// unit lock.
#include "abi/ugen.h"
#include "abi/filio.h"
#include "arch/mips/copy.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/fd/select.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/module/compat_hooks.h"
#include "kern/module/module.h"
#include "kern/sync/rwlock.h"
#include "kern/time/time.h"
#include "kern/tty/clist.h"
#include "kern/vfs/vnode.h"
#include "lib/rbtree.h"
#include "lib/string.h"

// Turns opens, reads, writes, ioctls and polls on a node into USB pipes and transfers. Attach puts
// a unit into the table and maps its endpoint descriptors into sc_endpoints by number and
// direction; entry points find the unit from the minor number and hold a reference while they run.
// Plain bulk transfers and interrupt writes run inside the caller's own read or write, while
// interrupt input, isochronous input and the optional bulk rings are moved by completions that
// wake the sleepers. Detach marks the unit dying, aborts the pipes, waits for the references to go
// and then closes what is left.
extern cfdriver ugen_cd;

static constexpr int UGEN_BBSIZE = 1024;   // the bounce buffer of an unbuffered read or write
static constexpr int UGEN_IBSIZE = 1020;   // the interrupt queue's limit
static constexpr int UGEN_NISOREQS = 4;    // isochronous transfers in flight
static constexpr int UGEN_NISORFRMS = 8;   // frames in each
// Equal to UGEN_NISOREQS * UGEN_NISORFRMS, 4 * 8, so the ring has room for one full round of the
// transfers in flight.
static constexpr int UGEN_NISOFRAMES = 32; // packets the isochronous ring holds
// The two sizes a bulk endpoint starts with at each open; UGENIOC_SET_BULK_RA_OPT and
// UGENIOC_SET_BULK_WB_OPT replace them. No ring exists until read-ahead or write-behind is
// switched on.
static constexpr uint32_t UGEN_BULK_RA_WB_BUFSIZE = 16384;
static constexpr uint32_t UGEN_BULK_RA_WB_REQSIZE = 1024;
static constexpr int UGEN_ENDPOINT_MASK = 0x0f;
static constexpr int UGEN_UNIT_SHIFT = 4;
// A control request with a longer wLength is refused with EINVAL before any buffer is made for it.
static constexpr int UGEN_MAX_REQUEST = 32767;
// Compared with a count of milliseconds in timeout_ticks: from this value up the division comes
// before the multiplication, to keep the product within 32 bits.
static constexpr unsigned TIMEOUT_SECONDS_LIMIT = 131072;
// 0 turns forcing off and any other value but -1 turns it on, whatever the configuration entry
// says.
constinit int ugen_override = -1;           // -1: the configuration entry's flags decide
static constexpr int UGEN_FLAG_FORCE = 0x1; // of a configuration entry: take the device before others

// State bits of an endpoint.
static constexpr int UGEN_EP_SHORT_OK = XFER_SHORT_OK;
// Read-ahead is on: reads take their data from the ring, which completions fill. It shares the
// state word with UGEN_EP_SHORT_OK, so code that passes state on as transfer flags must mask it
// first.
static constexpr int UGEN_EP_BULK_RA = 0x08;
static constexpr int UGEN_EP_BULK_WB = 0x10;
// Set while the ring's single transfer is idle. The start functions do nothing unless it is set,
// which keeps a second use of ra_wb_xfer from beginning while the first is still on its way.
static constexpr int UGEN_EP_RA_WB_STOP = 0x20;

// OUT and IN index the second dimension of sc_endpoints, and DIRECTIONS is its size.
enum { OUT, IN, DIRECTIONS };

struct ugen_device;

// One of the isochronous transfers that are kept going round while the endpoint is open. The
// completion gets this as its private pointer and reaches the endpoint through sce.
struct ugen_isoreq {
    struct ugen_endpoint_state* sce;
    usbd_xfer* xfer;
    uint8_t* dmabuf;
    // Holds the length asked for in each frame when the transfer is submitted and the length
    // received when it completes, so it has to be set again before each submission.
    uint16_t sizes[UGEN_NISORFRMS];
};

// One direction of one endpoint. A null edesc means that the present setting has no such endpoint,
// a null pipeh that it is not open. Interrupt input uses ibuf for the packet and q for the bytes
// waiting; isochronous input uses ibuf as a ring that is empty when cur equals fill; a bulk ring
// uses the same pointers but counts its bytes in ra_wb_used.
struct ugen_endpoint_state {
    ugen_device* sc;
    usb_endpoint_descriptor* edesc;
    usbd_interface* iface;
    int state;
    usbd_pipe* pipeh;
    clist q;
    uint8_t* ibuf; // start of the ring, or the interrupt packet
    // Where the next byte goes in. Like cur, it wraps to ibuf on reaching limit, which is one past
    // the ring's last byte.
    uint8_t* fill;
    uint8_t* limit;
    // The oldest byte still held: the next for a reader, or for write-behind the next to send.
    uint8_t* cur;
    size_t ibuf_size; // of what ibuf points at
    uint32_t timeout;
    // The ring and request sizes asked for. They are separate from ibuf_size and ra_wb_xferlen,
    // which describe the ring that exists now.
    uint32_t ra_wb_bufsize;
    uint32_t ra_wb_reqsize;
    // Bytes held in the bulk ring. It tells a full ring from an empty one, since cur equals fill
    // in both.
    uint32_t ra_wb_used;
    // The size ra_wb_xfer was created with, and so the upper limit for one transfer even after
    // ra_wb_reqsize has changed.
    uint32_t ra_wb_xferlen;
    usbd_xfer* ra_wb_xfer;
    ugen_isoreq isoreqs[UGEN_NISOREQS];
    selinfo rsel;
    condvar cv;
};

struct ugen_device {
    device* sc_dev;
    usbd_device* sc_udev;
    rb_node sc_node; // in the unit table
    int sc_unit;
    mutex sc_lock;
    condvar sc_detach_cv;
    rwlock sc_control_lock;
    // By endpoint number, not direction: a data node has one opener at a time. ugen_set_config
    // also sets these marks to keep openers out while it rebuilds the endpoints.
    bool sc_is_open[UGEN_ENDPOINTS];
    ugen_endpoint_state sc_endpoints[UGEN_ENDPOINTS][DIRECTIONS];
    // Entry points inside the unit. Detach takes one more away than was added, so the count drops
    // below zero when the last user has left: with two users it goes 2, 1 at detach, then 0 and -1
    // as they leave.
    int sc_refcnt;
    // Once set, ugenif_acquire refuses the unit and sleepers in wait_for return EIO.
    bool sc_dying;
    // Set at the end of a successful attach. Without it detach skips the pipes, the nodes and the
    // unit table, which a failed attach has not reached.
    bool sc_attached;
    bool sc_one_interface;    // attached to one interface: the configuration is not the unit's to change
    usbd_interface* sc_iface; // that interface, the only one whose setting the unit may choose
};

// The unit table: a tree ordered by unit number.
static int compare_ugen(const ugen_device* a, const ugen_device* b)
{
    return three_way(a->sc_unit, b->sc_unit);
}
static int compare_ugen_key(const ugen_device* sc, int unit) { return three_way(sc->sc_unit, unit); }

// The unit is its own key, so that insertion compares two units while a lookup compares a unit
// with a plain number.
struct ugenif_tree_ops {
    static const ugen_device* key(const ugen_device* sc) { return sc; }
    static int compare(const ugen_device* sc, const ugen_device* other) { return compare_ugen(sc, other); }
    static int compare(const ugen_device* sc, int unit) { return compare_ugen_key(sc, unit); }
};

struct ugen_unit_table {
    mutex lock = {};
    rb_tree<ugen_device, &ugen_device::sc_node, ugenif_tree_ops> units;
};
static constinit ugen_unit_table ugenif;

// The driver's module sets up the unit table before autoconfiguration offers it devices.
static int ugen_modcmd(module_cmd command, void*)
{
    if (command != MODULE_CMD_INIT)
        return ENOTTY;
    mutex_init(&ugenif.lock, MUTEX_DEFAULT, IPL_NONE);
    return 0;
}
MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, ugen, nullptr, ugen_modcmd);

// With UGEN_UNIT_SHIFT 4, minor 0x23 is unit 2, endpoint 3: 0x23 >> 4 is 2 and 0x23 & 0x0f is 3.
static int unit_of(dev_t dev) { return int(minor(dev) >> UGEN_UNIT_SHIFT & UGEN_ENDPOINT_MASK); }
static int endpoint_of(dev_t dev) { return int(minor(dev) & UGEN_ENDPOINT_MASK); }

// Finds a unit and counts a reference, or returns null when there is none or it is dying. The
// table lock is held until the count has gone up: detach needs that lock to take the unit out of
// the table, so the unit found here cannot leave between the lookup and the count.
static ugen_device* ugenif_acquire(int unit)
{
    mutex_guard table(ugenif.lock);
    ugen_device* sc = ugenif.units.find(unit);
    if (!sc)
        return nullptr;
    mutex_guard held(sc->sc_lock);
    if (sc->sc_dying)
        return nullptr;
    ++sc->sc_refcnt;
    return sc;
}

// Drops a reference. The count can fall below zero only after detach has taken its extra one, so
// the broadcast goes out just when detach is waiting for the last user.
static void ugenif_release(ugen_device* sc)
{
    mutex_guard held(sc->sc_lock);
    if (--sc->sc_refcnt < 0)
        cv_broadcast(&sc->sc_detach_cv);
}

// Holds a unit for the length of an entry point.
class ugen_ref : noncopyable {
public:
    // get() is null when the unit is absent or dying, so each entry point has to check it before
    // use; the destructor then has nothing to release.
    explicit ugen_ref(dev_t dev) : sc_(ugenif_acquire(unit_of(dev))) {}
    ~ugen_ref()
    {
        if (sc_)
            ugenif_release(sc_);
    }
    ugen_device* get() const { return sc_; }

private:
    ugen_device* sc_;
};

// Milliseconds to clock ticks, in 32-bit arithmetic. With hz 100, 2500 ms gives 2500 * 100 / 1000
// = 250 ticks; 200000 ms is over the limit and gives 200000 / 1000 * 100 = 20000, where a fraction
// of a second would be dropped.
static int timeout_ticks(uint32_t ms)
{
    if (ms >= TIMEOUT_SECONDS_LIMIT)
        return int(ms / 1000 * unsigned(hz));
    return int(ms * unsigned(hz) / 1000);
}

// Follows edesc, so the caller must know that the endpoint exists.
static uint8_t xfertype(const ugen_endpoint_state* sce) { return UE_GET_XFERTYPE(sce->edesc->bmAttributes); }
static uint16_t max_packet(const ugen_endpoint_state* sce) { return UGETW_SIZE(sce->edesc->wMaxPacketSize); }
// A running ring keeps the size it was made with: sizes asked for meanwhile apply at the next switch-on.
static uint32_t ring_size(const ugen_endpoint_state* sce) { return uint32_t(sce->ibuf_size); }

// Configuration

static void clear_endpoint_states(ugen_device* sc)
{
    for (auto& pair : sc->sc_endpoints) {
        for (ugen_endpoint_state& sce : pair) {
            sce.sc = nullptr;
            sce.edesc = nullptr;
            sce.iface = nullptr;
            sce.state = 0;
            sce.pipeh = nullptr;
            sce.q = {};
            sce.ibuf = sce.fill = sce.limit = sce.cur = nullptr;
            sce.ibuf_size = 0;
            sce.timeout = 0;
            sce.ra_wb_bufsize = sce.ra_wb_reqsize = sce.ra_wb_used = sce.ra_wb_xferlen = 0;
            sce.ra_wb_xfer = nullptr;
            zero(sce.isoreqs);
        }
    }
}

// Enters an interface's endpoints in the table by the address in their descriptors: 0x81 goes to
// number 1, IN, and 0x02 to number 2, OUT. Entries the interface does not have keep what they
// held, which is why callers clear the table first.
static void fill_endpoints(ugen_device* sc, usbd_interface* iface)
{
    // Stays 0 if the count cannot be had, and then the loop adds nothing.
    uint8_t count = 0;
    (void)usbd_endpoint_count(iface, &count);
    for (uint8_t i = 0; i < count; ++i) {
        usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(iface, i);
        if (!ed)
            continue;
        const int number = UE_GET_ADDR(ed->bEndpointAddress);
        const int dir = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN ? IN : OUT;
        ugen_endpoint_state& sce = sc->sc_endpoints[number][dir];
        sce.sc = sc;
        sce.edesc = ed;
        sce.iface = iface;
    }
}

// Selects a configuration by its value and rebuilds the endpoint table from all its interfaces.
// With check_open it fails with USBD_IN_USE if a data node is open, because the pipes rest on the
// descriptors about to be replaced. A failure after the table is cleared leaves endpoints out of
// it, and opening their nodes gives ENXIO.
static usbd_status ugen_set_config(ugen_device* sc, int value, bool check_open)
{
    if (check_open) {
        for (int n = 1; n < UGEN_ENDPOINTS; ++n)
            if (sc->sc_is_open[n])
                return USBD_IN_USE;
        // Marks the data nodes as open for the duration, so that an open that arrives while the
        // device is being configured gets EBUSY. Each return from here on has to go through
        // unmark.
        for (int n = 1; n < UGEN_ENDPOINTS; ++n)
            sc->sc_is_open[n] = true;
    }
    auto unmark = [&] {
        if (check_open)
            for (int n = 1; n < UGEN_ENDPOINTS; ++n)
                sc->sc_is_open[n] = false;
    };
    usbd_device* udev = sc->sc_udev;
    // A value that is already set is not sent to the device again, but the table below is still
    // rebuilt.
    if (udev->ud_config != value) {
        if (usbd_status err = usbd_set_config_no(udev, value, true)) {
            unmark();
            return err;
        }
    }
    clear_endpoint_states(sc);
    uint8_t nifaces = 0;
    if (usbd_status err = usbd_interface_count(udev, &nifaces)) {
        unmark();
        return err;
    }
    for (uint8_t i = 0; i < nifaces; ++i) {
        usbd_interface* iface;
        if (usbd_status err = usbd_device2interface_handle(udev, i, &iface)) {
            unmark();
            return err;
        }
        fill_endpoints(sc, iface);
    }
    unmark();
    return USBD_NORMAL_COMPLETION;
}

// Match and attach

static int ugen_match(device*, cfdata* entry, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    // The override wins over the entry's flag unless it is -1. A forced match outbids other
    // drivers; otherwise the device is taken just when the caller offers it for generic use.
    const bool forced = ugen_override != -1 ? ugen_override != 0 : (entry->flags & UGEN_FLAG_FORCE) != 0;
    if (forced)
        return UMATCH_HIGHEST;
    return uaa->uaa_usegeneric ? UMATCH_GENERIC : UMATCH_NONE;
}

static int ugenif_match(device*, cfdata*, void*) { return UMATCH_HIGHEST; }

// Attaches a unit for a whole device or for one interface; a negative uiaa_ifaceno tells the
// first. The locks, selectors and condition variables are set up before the first return, because
// detach destroys them even after a failed attach. The unit goes into the table late, so no node
// can reach it until its endpoints are known.
static void ugenif_attach(device*, device* self, void* aux)
{
    auto* sc = device_private<ugen_device>(self);
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    usbd_device* udev = uiaa->uiaa_device;
    aprint_naive("\n");
    aprint_normal("\n");
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, IPL_SOFTNET);
    cv_init(&sc->sc_detach_cv, "ugendet");
    rw_init(&sc->sc_control_lock);
    char* info = usbd_devinfo_alloc(udev, false);
    aprint_normal_dev(self, "%s\n", info);
    usbd_devinfo_free(info);
    sc->sc_dev = self;
    sc->sc_udev = udev;
    // Not in the table yet; detach sets the same value after taking the unit out.
    sc->sc_unit = -1;
    for (auto& pair : sc->sc_endpoints) {
        for (ugen_endpoint_state& sce : pair) {
            selinit(&sce.rsel);
            cv_init(&sce.cv, "ugensce");
        }
    }
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");

    const bool whole_device = uiaa->uiaa_ifaceno < 0;
    sc->sc_one_interface = !whole_device;
    sc->sc_iface = uiaa->uiaa_iface;
    // With the whole device to itself the unit picks the first configuration. A unit on one
    // interface leaves the configuration as it is, since other drivers may be using it.
    if (whole_device && usbd_set_config_index(udev, 0, true) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "setting configuration index 0 failed\n");
        return;
    }
    // Without a configuration descriptor the value is 0.
    const int value = udev->ud_cdesc ? udev->ud_cdesc->bConfigurationValue : 0;
    if (ugen_set_config(sc, value, whole_device) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "setting configuration %d failed\n", value);
        return;
    }
    {
        // Held over both the search and the insertion, so that two units attaching at once cannot
        // settle on the same number.
        mutex_guard table(ugenif.lock);
        // The lowest free unit number.
        int unit = 0;
        // The tree is walked in ascending order, so the first mismatch is a gap: with units 0, 1
        // and 3 present the walk stops at 3 with unit at 2. Without a gap it ends one past the
        // highest.
        for (ugen_device* at : ugenif.units) {
            if (at->sc_unit != unit)
                break;
            ++unit;
        }
        sc->sc_unit = unit;
        ugenif.units.insert(sc);
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, udev, self);
    sc->sc_attached = true;
}

// The whole-device attachment goes through ugenif_attach too, with -1 for the interface number as
// the sign that no single interface was given.
static void ugen_attach(device* parent, device* self, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    usb_interface_attach_args uiaa = {.uiaa_port = uaa->uaa_port,
                                      .uiaa_configno = -1,
                                      .uiaa_ifaceno = -1,
                                      .uiaa_vendor = uaa->uaa_vendor,
                                      .uiaa_product = uaa->uaa_product,
                                      .uiaa_release = uaa->uaa_release,
                                      .uiaa_device = uaa->uaa_device,
                                      .uiaa_iface = nullptr};
    ugenif_attach(parent, self, &uiaa);
}

// Open and close

static void release_direction(ugen_endpoint_state* sce)
{
    if (!sce->edesc)
        return;
    if (sce->pipeh) {
        usbd_abort_pipe(sce->pipeh);
    }
    switch (xfertype(sce)) {
    case UE_BULK:
        // Read-ahead or write-behind left on at close. Bytes still in the ring are dropped, among
        // them written data that had not yet been sent.
        if (sce->state & (UGEN_EP_BULK_RA | UGEN_EP_BULK_WB)) {
            if (sce->ra_wb_xfer)
                usbd_destroy_xfer(std::exchange(sce->ra_wb_xfer, nullptr));
            if (sce->ibuf)
                kmem_free(std::exchange(sce->ibuf, nullptr), sce->ibuf_size);
        }
        break;
    case UE_INTERRUPT:
        // Input that nobody read is thrown away with the queue.
        if (sce->q.start) {
            ndflush(&sce->q, sce->q.count);
            clfree(&sce->q);
        }
        break;
    case UE_ISOCHRONOUS:
        for (ugen_isoreq& req : sce->isoreqs)
            if (req.xfer)
                usbd_destroy_xfer(std::exchange(req.xfer, nullptr));
        break;
    default:
        break;
    }
    // The interrupt packet or the isochronous ring. A bulk ring freed above has left ibuf null, so
    // it is not freed twice.
    if (sce->ibuf)
        kmem_free(std::exchange(sce->ibuf, nullptr), sce->ibuf_size);
    sce->ibuf_size = 0;
    sce->state &= ~(UGEN_EP_BULK_RA | UGEN_EP_BULK_WB);
    if (sce->pipeh)
        usbd_close_pipe(std::exchange(sce->pipeh, nullptr));
}

// Closes the directions named by flags. The open mark is cleared last, so another open gets EBUSY
// until the pipes and buffers have gone. Endpoint 0 has no pipe here and just loses its mark.
static void ugen_do_close(ugen_device* sc, int flags, int endpoint)
{
    if (endpoint != 0 && sc->sc_is_open[endpoint]) {
        if (flags & FWRITE)
            release_direction(&sc->sc_endpoints[endpoint][OUT]);
        if (flags & FREAD)
            release_direction(&sc->sc_endpoints[endpoint][IN]);
    }
    sc->sc_is_open[endpoint] = false;
}

static void ugenintr(usbd_xfer* xfer, void* priv, usbd_status status);
static void ugen_isoc_rintr(usbd_xfer* xfer, void* priv, usbd_status status);

// Opens the pipe of one direction and makes the buffers its transfer type needs. The endpoint must
// have a descriptor. On an error it leaves what it had already made for the caller, ugenopen, to
// release through ugen_do_close.
static int open_direction(ugen_endpoint_state* sce, int dir)
{
    // Options last for one open: short transfers and the timeout go back to their defaults here.
    sce->state = 0;
    sce->timeout = 0;
    const uint8_t address = sce->edesc->bEndpointAddress;
    switch (xfertype(sce)) {
    case UE_BULK:
        if (usbd_open_pipe(sce->iface, address, 0, &sce->pipeh))
            return EIO;
        sce->ra_wb_bufsize = UGEN_BULK_RA_WB_BUFSIZE;
        sce->ra_wb_reqsize = UGEN_BULK_RA_WB_REQSIZE;
        return 0;
    case UE_INTERRUPT: {
        // Interrupt output needs neither packet buffer nor queue, because write_packets brings its
        // own transfer.
        if (dir == OUT)
            return usbd_open_pipe(sce->iface, address, 0, &sce->pipeh) ? EIO : 0;
        const uint16_t size = max_packet(sce);
        // A packet size of 0 would mean an empty buffer.
        if (size == 0)
            return EINVAL;
        sce->ibuf = static_cast<uint8_t*>(kmem_alloc(size, KM_SLEEP));
        sce->ibuf_size = size;
        // The queue has to exist before the pipe is opened: from then on packets arrive in ibuf
        // and ugenintr copies them to the queue, whether or not anyone is reading.
        clalloc(&sce->q, UGEN_IBSIZE, false);
        if (usbd_open_pipe_intr(sce->iface, address, XFER_SHORT_OK, &sce->pipeh, sce, sce->ibuf, size,
                                ugenintr, USBD_DEFAULT_INTERVAL))
            return EIO;
        return 0;
    }
    case UE_ISOCHRONOUS: {
        if (dir == OUT)
            return EINVAL;
        const uint16_t size = max_packet(sce);
        if (size == 0)
            return EINVAL;
        // With packets of 192 bytes the ring is 192 * 32 = 6144 bytes, and each transfer below
        // carries 192 * 8 = 1536.
        sce->ibuf_size = size_t(size) * UGEN_NISOFRAMES;
        sce->ibuf = static_cast<uint8_t*>(kmem_alloc(sce->ibuf_size, KM_SLEEP));
        // Equal pointers mean an empty ring.
        sce->cur = sce->fill = sce->ibuf;
        sce->limit = sce->ibuf + sce->ibuf_size;
        if (usbd_open_pipe(sce->iface, address, 0, &sce->pipeh))
            return EIO;
        // Several transfers are queued at once, so that the device still has one to go on with
        // while the completion of another is handled. Each submits itself again in
        // ugen_isoc_rintr.
        for (ugen_isoreq& req : sce->isoreqs) {
            if (usbd_create_xfer(sce->pipeh, size * UGEN_NISORFRMS, 0, UGEN_NISORFRMS, &req.xfer))
                return ENOMEM;
            req.sce = sce;
            req.dmabuf = static_cast<uint8_t*>(usbd_get_buffer(req.xfer));
            for (uint16_t& frame : req.sizes)
                frame = size;
            usbd_setup_isoc_xfer(req.xfer, &req, req.sizes, UGEN_NISORFRMS, 0, ugen_isoc_rintr);
            (void)usbd_transfer(req.xfer);
        }
        return 0;
    }
    default:
        return EINVAL;
    }
}

// Opens a node. The control node can be opened any number of times, a data node once. A data node
// needs a descriptor for each direction asked for, so opening for reading and writing fails with
// ENXIO when the endpoint exists one way only.
static int ugenopen(dev_t dev, int flags, int, lwp*)
{
    ugen_ref ref(dev);
    ugen_device* sc = ref.get();
    if (!sc)
        return ENXIO;
    const int endpoint = endpoint_of(dev);
    if (endpoint == 0) {
        sc->sc_is_open[0] = true;
        return 0;
    }
    if (sc->sc_is_open[endpoint])
        return EBUSY;
    // Set before the pipes are opened, which can sleep, so that a second opener meanwhile gets
    // EBUSY.
    sc->sc_is_open[endpoint] = true;
    auto& pair = sc->sc_endpoints[endpoint];
    if (((flags & FWRITE) && !pair[OUT].edesc) || ((flags & FREAD) && !pair[IN].edesc)) {
        sc->sc_is_open[endpoint] = false;
        return ENXIO;
    }
    for (int dir : {OUT, IN}) {
        if (!(flags & (dir == OUT ? FWRITE : FREAD)))
            continue;
        if (const int error = open_direction(&pair[dir], dir)) {
            // Releases both requested directions, the one that failed and the one that may have
            // opened before it, and clears the mark.
            ugen_do_close(sc, flags, endpoint);
            return error;
        }
    }
    return 0;
}

// A dying unit cannot be acquired and gives ENXIO; detach then does the closing through
// ugen_do_close itself.
static int ugenclose(dev_t dev, int flags, int, lwp*)
{
    ugen_ref ref(dev);
    if (!ref.get())
        return ENXIO;
    ugen_do_close(ref.get(), flags, endpoint_of(dev));
    return 0;
}

// Read and write

// Waits, with the unit lock, until `ready` holds.
template <typename Ready>
static int wait_for(ugen_device* sc, ugen_endpoint_state* sce, int ioflags, Ready ready)
{
    // The condition is tested again after each wakeup, since another reader or writer may have
    // been quicker. Each pass starts a full timeout of its own.
    while (!ready()) {
        if (ioflags & VIO_NDELAY)
            return EWOULDBLOCK;
        if (sc->sc_dying)
            return EIO;
        const int error = cv_timedwait_sig(&sce->cv, &sc->sc_lock, timeout_ticks(sce->timeout));
        // The lock was dropped during the sleep, so detach may have begun. This test comes before
        // the one for error, so a dying unit gives EIO whatever ended the sleep.
        if (sc->sc_dying)
            return EIO;
        if (error)
            return error;
    }
    return 0;
}

static void ugen_bulkra_intr(usbd_xfer* xfer, void* priv, usbd_status status);
static void ugen_bulkwb_intr(usbd_xfer* xfer, void* priv, usbd_status status);

// With the unit lock: starts the ring's transfer, which the caller has set up. False, with the ring stopped
// again, when it did not start.
static bool start_ring_transfer(ugen_endpoint_state* sce)
{
    sce->state &= ~UGEN_EP_RA_WB_STOP;
    const usbd_status err = usbd_transfer(sce->ra_wb_xfer);
    // For a transfer with a completion routine this is the normal answer; all others are taken as
    // a failure to start.
    if (err == USBD_IN_PROGRESS)
        return true;
    sce->state |= UGEN_EP_RA_WB_STOP;
    printf("error=%d\n", int(err));
    return false;
}

// With the unit lock: starts the next read-ahead transfer, if there is room and none runs. False when one
// should have started and did not.
static bool start_read_ahead(ugen_endpoint_state* sce)
{
    // The room seen here is still there when the data come: one transfer runs at a time, and
    // readers can only make more.
    const uint32_t room = ring_size(sce) - sce->ra_wb_used;
    // Whole packets only: a device that sends a full packet into a shorter request loses the rest of it.
    const uint32_t packet = max<uint32_t>(max_packet(sce), 1);
    // With 512-byte packets and a transfer size of 1024, room for 1300 bytes asks for 1024 and
    // room for 700 asks for 512. Room for 300 gives 0, and nothing starts until a reader has made
    // more space.
    const uint32_t n = min(room, sce->ra_wb_xferlen) / packet * packet;
    // Having nothing to start counts as success, so a caller that needs a running transfer must
    // look at UGEN_EP_RA_WB_STOP as well.
    if (!(sce->state & UGEN_EP_RA_WB_STOP) || n == 0)
        return true;
    usbd_setup_xfer(sce->ra_wb_xfer, sce, nullptr, n, XFER_SHORT_OK, USBD_NO_TIMEOUT, ugen_bulkra_intr);
    return start_ring_transfer(sce);
}

// With the unit lock: sends held write-behind data, if none is on its way. False when it did not start.
static bool start_write_behind(ugen_endpoint_state* sce)
{
    if (!(sce->state & UGEN_EP_RA_WB_STOP) || sce->ra_wb_used == 0)
        return true;
    const uint32_t n = min(sce->ra_wb_used, sce->ra_wb_xferlen);
    auto* out = static_cast<uint8_t*>(usbd_get_buffer(sce->ra_wb_xfer));
    // The bytes are copied out without moving cur or ra_wb_used: ugen_bulkwb_intr does that, for
    // as many as the device took, so what was not sent stays in the ring.
    uint8_t* at = sce->cur;
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = *at++;
        if (at == sce->limit)
            at = sce->ibuf;
    }
    usbd_setup_xfer(sce->ra_wb_xfer, sce, nullptr, n, 0, USBD_NO_TIMEOUT, ugen_bulkwb_intr);
    return start_ring_transfer(sce);
}

// Unbuffered reads and writes bounce through their own transfer's buffer: the nodes of one unit are used at
// once by different programs, and a read's data land in the buffer from the completion.
//
// What moved before a timeout is the caller's, as it is before a signal: the call returns that count.
static int keep_what_moved(int error, const uio* io, size_t wanted)
{
    return error == ETIMEDOUT && io->resid < wanted ? 0 : error;
}

// Reads straight from the device in pieces of up to UGEN_BBSIZE: a request for 3000 bytes is made
// as 1024, 1024 and 952. A piece that comes back shorter ends the read, as the device had no more
// to give.
static int read_bulk(ugen_endpoint_state* sce, uio* io)
{
    usbd_xfer* xfer;
    TRY(usbd_create_xfer(sce->pipeh, UGEN_BBSIZE, 0, 0, &xfer));
    auto* buffer = static_cast<uint8_t*>(usbd_get_buffer(xfer));
    const size_t wanted_in_all = io->resid;
    int error = 0;
    while (io->resid > 0) {
        uint32_t n = uint32_t(min<size_t>(io->resid, UGEN_BBSIZE));
        const uint32_t wanted = n;
        // Takes the size asked for in n and puts the size received there. Unless
        // UGENIOC_SET_SHORT_XFER has set the flag, the USB stack reports a short transfer as an
        // error.
        const usbd_status err = usbd_bulk_transfer(xfer, sce->pipeh, uint16_t(sce->state & UGEN_EP_SHORT_OK),
                                                   sce->timeout, buffer, &n);
        // What came before an error is the reader's.
        if ((error = uiomove(buffer, n, io)) != 0)
            break;
        if (err) {
            error = usbd_transfer_errno(err);
            break;
        }
        if (n < wanted)
            break;
    }
    usbd_destroy_xfer(xfer);
    return keep_what_moved(error, io, wanted_in_all);
}

// Reads from the read-ahead ring, sleeping whenever it is empty until the whole count has been met
// or a wait fails. Emptying the ring also makes room, so each round tries to start the next
// transfer.
static int read_ring(ugen_device* sc, ugen_endpoint_state* sce, uio* io, int ioflags)
{
    mutex_guard held(sc->sc_lock);
    // VIO_NDELAY is tested here and masked out of the waits below: it decides whether the read
    // begins at all.
    if (sce->ra_wb_used == 0 && (ioflags & VIO_NDELAY))
        return EWOULDBLOCK;
    while (io->resid > 0) {
        TRY(wait_for(sc, sce, ioflags & ~VIO_NDELAY, [&] { return sce->ra_wb_used > 0; }));
        while (io->resid > 0 && sce->ra_wb_used > 0) {
            // The longest piece in one run: no more than is wanted, than is held, or than lies
            // before the end of the ring. In a ring of 16384 with cur at 16000 and 1000 bytes
            // held, a read of 2000 takes 384, wraps, and then takes 616.
            const size_t run =
                min<size_t>(min<size_t>(io->resid, sce->ra_wb_used), size_t(sce->limit - sce->cur));
            TRY(uiomove(sce->cur, run, io));
            sce->cur += run;
            if (sce->cur >= sce->limit)
                sce->cur = sce->ibuf;
            sce->ra_wb_used -= uint32_t(run);
        }
        (void)start_read_ahead(sce);
    }
    return 0;
}

// The two directions of a data endpoint's node, for reads, writes, poll and kqueue: ENXIO without the unit,
// ENODEV on the control endpoint's node.
static int data_endpoint(const ugen_ref& ref, dev_t dev, ugen_endpoint_state** pair)
{
    ugen_device* sc = ref.get();
    if (!sc)
        return ENXIO;
    const int endpoint = endpoint_of(dev);
    if (endpoint == 0)
        return ENODEV;
    *pair = sc->sc_endpoints[endpoint];
    return 0;
}

// The direction that a read or write goes to; EIO while it is not open.
static int open_direction(const ugen_ref& ref, dev_t dev, int direction, ugen_endpoint_state** sce)
{
    ugen_endpoint_state* pair;
    TRY(data_endpoint(ref, dev, &pair));
    *sce = &pair[direction];
    // The descriptor is tested as well as the pipe because the callers go on to xfertype, which
    // follows edesc.
    return (*sce)->edesc && (*sce)->pipeh ? 0 : EIO;
}

// Waits until at least one byte is queued and then returns what is there, up to the count, without
// waiting for more. Bytes of successive packets run together in the queue, so packet boundaries
// are not kept.
static int read_interrupt(ugen_device* sc, ugen_endpoint_state* sce, uio* io, int ioflags)
{
    kmem_buffer buffer(UGEN_BBSIZE);
    mutex_guard held(sc->sc_lock);
    TRY(wait_for(sc, sce, ioflags, [&] { return sce->q.count > 0; }));
    while (sce->q.count > 0 && io->resid > 0) {
        const int n = q_to_b(&sce->q, buffer.data(), int(min<size_t>(io->resid, UGEN_BBSIZE)));
        TRY(uiomove(buffer.data(), size_t(n), io));
    }
    return 0;
}

// Waits for the ring to hold something, then copies what is there. Data that wrap take two rounds:
// in a ring of 6144 with cur at 6000 and fill at 192, the first run is 144 bytes up to limit and
// the second 192 from the start.
static int read_isoc(ugen_device* sc, ugen_endpoint_state* sce, uio* io, int ioflags)
{
    mutex_guard held(sc->sc_lock);
    TRY(wait_for(sc, sce, ioflags, [&] { return sce->cur != sce->fill; }));
    while (sce->cur != sce->fill && io->resid > 0) {
        uint8_t* end = sce->fill > sce->cur ? sce->fill : sce->limit;
        const size_t run = min<size_t>(io->resid, size_t(end - sce->cur));
        TRY(uiomove(sce->cur, run, io));
        sce->cur += run;
        if (sce->cur >= sce->limit)
            sce->cur = sce->ibuf;
    }
    return 0;
}

// Picks the reader by transfer type; a bulk endpoint reads from the ring when read-ahead is on and
// from the device otherwise. The reference held by ref keeps detach from finishing until the read
// returns.
static int ugenread(dev_t dev, uio* io, int ioflags)
{
    ugen_ref ref(dev);
    ugen_endpoint_state* sce;
    TRY(open_direction(ref, dev, IN, &sce));
    ugen_device* sc = ref.get();
    switch (xfertype(sce)) {
    case UE_BULK:
        return sce->state & UGEN_EP_BULK_RA ? read_ring(sc, sce, io, ioflags) : read_bulk(sce, io);
    case UE_INTERRUPT:
        return read_interrupt(sc, sce, io, ioflags);
    case UE_ISOCHRONOUS:
        return read_isoc(sc, sce, io, ioflags);
    default:
        return ENXIO;
    }
}

// Sends the caller's data in transfers of at most piece bytes and returns when the device has
// taken them or one fails. For an interrupt endpoint with 64-byte packets, 150 bytes go as 64, 64
// and 22.
static int write_packets(ugen_endpoint_state* sce, uio* io, uint32_t piece, bool interrupt)
{
    usbd_xfer* xfer;
    TRY(usbd_create_xfer(sce->pipeh, piece, 0, 0, &xfer));
    auto* buffer = static_cast<uint8_t*>(usbd_get_buffer(xfer));
    const size_t wanted_in_all = io->resid;
    int error = 0;
    while (io->resid > 0) {
        uint32_t n = uint32_t(min<size_t>(io->resid, piece));
        // Copies without consuming, because n may come back smaller from the transfer; uio_skip
        // then moves the caller on by what was really sent.
        if ((error = uio_peek(io, buffer, n)) != 0)
            break;
        const usbd_status err = interrupt ? usbd_intr_transfer(xfer, sce->pipeh, 0, sce->timeout, buffer, &n)
                                          : usbd_bulk_transfer(xfer, sce->pipeh, 0, sce->timeout, buffer, &n);
        // Only what the device took is taken from the caller.
        uio_skip(io, n);
        if (err) {
            error = usbd_transfer_errno(err);
            break;
        }
    }
    usbd_destroy_xfer(xfer);
    return keep_what_moved(error, io, wanted_in_all);
}

// Copies the caller's data into the write-behind ring, sleeping while it is full. Success means
// that the bytes are in the ring, not that the device has them, so an error in sending them later
// is not returned by this call.
static int write_ring(ugen_device* sc, ugen_endpoint_state* sce, uio* io, int ioflags)
{
    mutex_guard held(sc->sc_lock);
    // As in read_ring, VIO_NDELAY matters just at the start: a full ring gives EWOULDBLOCK, while
    // one with some room lets the write go on and wait.
    if (sce->ra_wb_used == ring_size(sce) && (ioflags & VIO_NDELAY))
        return EWOULDBLOCK;
    while (io->resid > 0) {
        TRY(wait_for(sc, sce, ioflags & ~VIO_NDELAY, [&] { return sce->ra_wb_used < ring_size(sce); }));
        while (io->resid > 0 && sce->ra_wb_used < ring_size(sce)) {
            const size_t room = ring_size(sce) - sce->ra_wb_used;
            // Limited by the caller's data, the free space and the distance to the end of the
            // ring, so a write that wraps takes two rounds.
            const size_t run = min<size_t>(min<size_t>(io->resid, room), size_t(sce->limit - sce->fill));
            TRY(uiomove(sce->fill, run, io));
            sce->fill += run;
            if (sce->fill >= sce->limit)
                sce->fill = sce->ibuf;
            sce->ra_wb_used += uint32_t(run);
        }
        (void)start_write_behind(sce);
    }
    return 0;
}

static int ugenwrite(dev_t dev, uio* io, int ioflags)
{
    ugen_ref ref(dev);
    ugen_endpoint_state* sce;
    TRY(open_direction(ref, dev, OUT, &sce));
    ugen_device* sc = ref.get();
    switch (xfertype(sce)) {
    case UE_BULK:
        if (sce->state & UGEN_EP_BULK_WB)
            return write_ring(sc, sce, io, ioflags);
        return write_packets(sce, io, UGEN_BBSIZE, false);
    case UE_INTERRUPT: {
        const uint32_t size = max_packet(sce);
        if (size == 0) // would never advance
            return EINVAL;
        return write_packets(sce, io, min<uint32_t>(size, UGEN_BBSIZE), true);
    }
    default:
        return ENXIO;
    }
}

// Completions

static void notify(ugen_endpoint_state* sce) { selnotify(&sce->rsel, 0, 0); }

// Completion of the interrupt pipe: moves the packet from ibuf to the queue and wakes a reader. It
// submits nothing, as a pipe opened with usbd_open_pipe_intr repeats its transfer.
static void ugenintr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sce = static_cast<ugen_endpoint_state*>(priv);
    // The pipe is being aborted, and its owner is about to free the buffers.
    if (status == USBD_CANCELLED)
        return;
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_STALLED)
            usbd_clear_endpoint_stall_async(sce->pipeh);
        return;
    }
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    {
        // What does not fit in the queue is lost: the result of b_to_q is ignored, so a reader
        // that falls far behind misses the newest bytes.
        mutex_guard held(sce->sc->sc_lock);
        (void)b_to_q(sce->ibuf, int(count), &sce->q);
        cv_signal(&sce->cv);
    }
    notify(sce);
}

// Completion of one isochronous transfer: copies the frames into the ring, submits the same
// transfer again and wakes a reader. Apart from cancellation the status is not looked at, so the
// stream goes on after an error.
static void ugen_isoc_rintr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* req = static_cast<ugen_isoreq*>(priv);
    ugen_endpoint_state* sce = req->sce;
    if (status == USBD_CANCELLED)
        return;
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    const uint16_t size = max_packet(sce);
    {
        mutex_guard held(sce->sc->sc_lock);
        // The incoming bytes would run into unread ones, so the reader is moved on and loses the
        // oldest. With fill at 1000, cur at 2000 and 1536 bytes arriving, 2536 has passed 2000 and
        // cur becomes 3536. Equality counts too, since cur equal to fill would read as an empty
        // ring.
        if (sce->fill < sce->cur && sce->cur <= sce->fill + count) {
            sce->cur += count;
            if (sce->cur >= sce->limit)
                sce->cur = sce->ibuf + (sce->cur - sce->limit);
        }
        for (int i = 0; i < UGEN_NISORFRMS; ++i) {
            // Frame i begins at i * size in the transfer's buffer however little arrived in the
            // ones before it: with 192-byte packets frame 2 is at 384. Copying just the received
            // length of each closes the gaps in the ring.
            const uint8_t* from = req->dmabuf + i * size;
            for (uint16_t k = 0; k < req->sizes[i]; ++k) {
                *sce->fill++ = from[k];
                if (sce->fill >= sce->limit)
                    sce->fill = sce->ibuf;
            }
            // Back from the received length to the full packet, for the submission below.
            req->sizes[i] = size;
        }
        usbd_setup_isoc_xfer(xfer, req, req->sizes, UGEN_NISORFRMS, 0, ugen_isoc_rintr);
        (void)usbd_transfer(xfer);
        cv_signal(&sce->cv);
    }
    notify(sce);
}

// The read-ahead and write-behind completions differ only in what the bytes moved do to the ring and in how
// the next transfer starts; each stops the ring on an error, and clears a stall.
template <typename Move, typename Restart>
static void ra_wb_done(usbd_xfer* xfer, void* priv, usbd_status status, Move move, Restart restart)
{
    auto* sce = static_cast<ugen_endpoint_state*>(priv);
    // set_ra_wb or release_direction aborted the pipe and will free the ring, so it is left
    // untouched.
    if (status == USBD_CANCELLED)
        return;
    if (status != USBD_NORMAL_COMPLETION) {
        mutex_guard held(sce->sc->sc_lock);
        sce->state |= UGEN_EP_RA_WB_STOP;
        if (status == USBD_STALLED)
            usbd_clear_endpoint_stall_async(sce->pipeh);
        return;
    }
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    {
        mutex_guard held(sce->sc->sc_lock);
        // The order matters: the bytes are accounted for first, then the transfer is marked idle,
        // and then restart can see both the new room or data and the idle mark without which it
        // would start nothing.
        move(sce, xfer, count);
        sce->state |= UGEN_EP_RA_WB_STOP;
        restart(sce);
        cv_signal(&sce->cv);
    }
    notify(sce);
}

static void ugen_bulkra_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    const auto fill = [](ugen_endpoint_state* sce, usbd_xfer* done, uint32_t count) {
        const auto* from = static_cast<const uint8_t*>(usbd_get_buffer(done));
        // Keeps the copy within the free space, so unread bytes are not overwritten.
        count = min(count, ring_size(sce) - sce->ra_wb_used);
        for (uint32_t i = 0; i < count; ++i) {
            *sce->fill++ = from[i];
            if (sce->fill >= sce->limit)
                sce->fill = sce->ibuf;
        }
        sce->ra_wb_used += count;
    };
    const auto more = [](ugen_endpoint_state* sce) {
        if (sce->ra_wb_used < ring_size(sce))
            (void)start_read_ahead(sce);
    };
    ra_wb_done(xfer, priv, status, fill, more);
}

// Completion of a write-behind transfer: what the device took leaves the ring, and the rest goes
// out in the next transfer.
static void ugen_bulkwb_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    const auto drain = [](ugen_endpoint_state* sce, usbd_xfer*, uint32_t count) {
        count = min(count, sce->ra_wb_used);
        // Needs at most one wrap, as count is no larger than the ring: with 16384 bytes, cur at
        // 16000 and 1024 sent, 17024 becomes 640.
        sce->cur += count;
        if (sce->cur >= sce->limit)
            sce->cur = sce->ibuf + (sce->cur - sce->limit);
        sce->ra_wb_used -= count;
    };
    const auto more = [](ugen_endpoint_state* sce) {
        if (sce->ra_wb_used > 0)
            (void)start_write_behind(sce);
    };
    ra_wb_done(xfer, priv, status, drain, more);
}

// Requests

static int set_ra_wb(ugen_device* sc, ugen_endpoint_state* sce, bool read_ahead, bool on)
{
    const int mode = read_ahead ? UGEN_EP_BULK_RA : UGEN_EP_BULK_WB;
    if (!sce->edesc || !sce->pipeh || xfertype(sce) != UE_BULK)
        return EINVAL;
    if (bool(sce->state & mode) == on)
        return 0;
    if (!on) {
        {
            // The mode goes first, so that later reads and writes take the unbuffered path; then
            // the pipe is aborted, and only then are the transfer and the ring freed. Bytes still
            // in the ring are dropped.
            mutex_guard held(sc->sc_lock);
            sce->state &= ~mode;
        }
        usbd_abort_pipe(sce->pipeh);
        usbd_destroy_xfer(std::exchange(sce->ra_wb_xfer, nullptr));
        kmem_free(std::exchange(sce->ibuf, nullptr), sce->ibuf_size);
        sce->ibuf_size = 0;
        return 0;
    }
    if (sce->ra_wb_bufsize == 0 || sce->ra_wb_reqsize == 0)
        return EINVAL;
    // Created before the ring, so a failure returns with the mode still off and no ring to free.
    TRY(usbd_create_xfer(sce->pipeh, sce->ra_wb_reqsize, 0, 0, &sce->ra_wb_xfer));
    sce->ra_wb_xferlen = sce->ra_wb_reqsize;
    sce->ibuf_size = sce->ra_wb_bufsize;
    sce->ibuf = static_cast<uint8_t*>(kmem_alloc(sce->ibuf_size, KM_SLEEP));
    sce->fill = sce->cur = sce->ibuf;
    sce->limit = sce->ibuf + sce->ibuf_size;
    sce->ra_wb_used = 0;
    mutex_guard held(sc->sc_lock);
    // The new transfer has not been started, and the start functions act just when it is marked
    // idle.
    sce->state |= mode | UGEN_EP_RA_WB_STOP;
    if (read_ahead) {
        // The second test catches a request size below one packet: with 100 bytes asked for and
        // 512-byte packets, start_read_ahead rounds down to 0 and returns true with nothing
        // running. The ring would never fill, so the mode is undone and the ioctl fails.
        if (!start_read_ahead(sce) || (sce->state & UGEN_EP_RA_WB_STOP)) {
            sce->state &= ~mode;
            mutex_released unlocked(sc->sc_lock);
            usbd_destroy_xfer(std::exchange(sce->ra_wb_xfer, nullptr));
            kmem_free(std::exchange(sce->ibuf, nullptr), sce->ibuf_size);
            sce->ibuf_size = 0;
            return EIO;
        }
    }
    return 0;
}

// Carries a control request from the caller to the device and copies data in or out by the
// request's direction. It needs a node open for writing even when the request reads, as a request
// can change the device.
static int do_request(ugen_device* sc, ugen_ctl_request* ur, int flags)
{
    if (!(flags & FWRITE))
        return EPERM;
    const usb_device_request& req = ur->ucr_request;
    // These would change the address, configuration or setting without the USB stack knowing,
    // leaving its interfaces and the endpoint table out of date. UGENIOC_SET_CONFIG and
    // UGENIOC_SET_ALTSETTING are the way to do the last two.
    const bool changes_state = (req.bmRequestType == UT_WRITE_DEVICE && req.bRequest == UR_SET_ADDRESS) ||
                               (req.bmRequestType == UT_WRITE_DEVICE && req.bRequest == UR_SET_CONFIG) ||
                               (req.bmRequestType == UT_WRITE_INTERFACE && req.bRequest == UR_SET_INTERFACE);
    const uint16_t length = req.wLength;
    if (changes_state || length > UGEN_MAX_REQUEST)
        return EINVAL;
    const bool reads = usb_request_reads(req);
    kmem_buffer data(length);
    if (length > 0 && !reads)
        TRY(copyin(user_ptr<const void>(ur->ucr_data), data.data(), length));
    int actlen = 0;
    // The timeout is the one UGENIOC_SET_TIMEOUT stored on the control node, which sets both
    // directions alike.
    if (usbd_do_request_flags(sc->sc_udev, &req, length ? data.data() : nullptr, uint16_t(ur->ucr_flags),
                              &actlen, sc->sc_endpoints[0][IN].timeout) != USBD_NORMAL_COMPLETION)
        return EIO;
    ur->ucr_actlen = actlen;
    // No more is copied out than the device returned, nor more than the caller asked for.
    if (length > 0 && reads)
        TRY(copyout(data.data(), user_ptr<void>(ur->ucr_data), min<size_t>(size_t(actlen), length)));
    return 0;
}

// The configuration descriptor of an index, or the current one; the caller frees a read one.
static usb_config_descriptor* config_desc(ugen_device* sc, int index, size_t* size)
{
    usbd_device* udev = sc->sc_udev;
    // The current descriptor belongs to the USB stack; the size of 0 tells config_ref not to free
    // it.
    if (index == UGEN_CURRENT) {
        *size = 0;
        return udev->ud_cdesc;
    }
    // Read in two steps, first the fixed head to learn the total length and then the whole into a
    // buffer of that length.
    usb_config_descriptor head;
    if (usbd_get_config_desc(udev, index, &head))
        return nullptr;
    const uint16_t total = head.wTotalLength;
    if (total < USB_CONFIG_DESCRIPTOR_SIZE)
        return nullptr;
    auto* cdesc = static_cast<usb_config_descriptor*>(kmem_alloc(total, KM_SLEEP));
    // The walkers and the copy-out go by the length in the descriptor: a device that gives another one the
    // second time would send them past the buffer.
    if (usbd_get_config_desc_full(udev, index, cdesc, total) || cdesc->bDescriptorType != UDESC_CONFIG ||
        uint16_t(cdesc->wTotalLength) != total) {
        kmem_free(cdesc, total);
        return nullptr;
    }
    *size = total;
    return cdesc;
}

// A descriptor read for an ioctl, freed at the end of the scope.
class config_ref : noncopyable {
public:
    config_ref(ugen_device* sc, int index) : cdesc_(config_desc(sc, index, &size_)) {}
    ~config_ref()
    {
        // A size of 0 marks the stack's own descriptor, which must stay.
        if (cdesc_ && size_)
            kmem_free(cdesc_, size_);
    }
    usb_config_descriptor* get() const { return cdesc_; }

private:
    // Has to be declared before cdesc_. Members are initialized in this order, and config_desc
    // stores the size while cdesc_ is being initialized; the other way round the 0 would overwrite
    // it and the descriptor would not be freed.
    size_t size_ = 0;
    usb_config_descriptor* cdesc_;
};

// Turns UGEN_CURRENT into the index of the setting in use, which has a meaning only in the current
// configuration; other values pass through. It gives -1 if there is no such interface, and callers
// check for a negative result before searching.
static int alt_index(ugen_device* sc, int config, int iface, int alt)
{
    if (config == UGEN_CURRENT && alt == UGEN_CURRENT) {
        usbd_interface* ifc;
        if (usbd_device2interface_handle(sc->sc_udev, uint8_t(iface), &ifc))
            return -1;
        return usbd_get_interface_altindex(ifc);
    }
    return alt;
}

// Handles the control node's commands. The caller holds the control lock, for writing when the
// command replaces descriptors, except for UGENIOC_DO_REQUEST, which runs without it.
static int control_ioctl(ugen_device* sc, ioctl_word command, void* data, int flags)
{
    usbd_device* udev = sc->sc_udev;
    switch (command) {
    case UGENIOC_GET_CONFIG: {
        uint8_t value;
        if (usbd_get_config(udev, &value))
            return EIO;
        *static_cast<int*>(data) = value;
        return 0;
    }
    case UGENIOC_SET_CONFIG: {
        if (!(flags & FWRITE))
            return EPERM;
        const int value = *static_cast<int*>(data);
        // Another configuration would free the interfaces under the drivers of the device's other
        // interfaces, and under other units' readers of the descriptor, which hold other control locks.
        if (sc->sc_one_interface && value != udev->ud_config)
            return EBUSY;
        // Fails with EBUSY while a data node is open, even if the value is the one already set.
        const usbd_status err = ugen_set_config(sc, value, true);
        return err == USBD_IN_USE ? EBUSY : err ? EIO : 0;
    }
    case UGENIOC_GET_ALTSETTING: {
        auto* ai = static_cast<ugen_alt_interface*>(data);
        usbd_interface* iface;
        if (usbd_device2interface_handle(udev, uint8_t(ai->uai_interface_index), &iface))
            return EINVAL;
        usb_interface_descriptor* id = usbd_get_interface_descriptor(iface);
        if (!id)
            return EIO;
        ai->uai_alt_no = id->bAlternateSetting;
        return 0;
    }
    case UGENIOC_SET_ALTSETTING: {
        if (!(flags & FWRITE))
            return EPERM;
        auto* ai = static_cast<ugen_alt_interface*>(data);
        // An open data node may have pipes on endpoints that the new setting replaces.
        for (int n = 1; n < UGEN_ENDPOINTS; ++n)
            if (sc->sc_is_open[n])
                return EBUSY;
        uint8_t count;
        usbd_interface* iface;
        // The range is checked on the full integer before the cast to eight bits, which would turn
        // 256 into interface 0.
        if (usbd_interface_count(udev, &count) || ai->uai_interface_index < 0 ||
            ai->uai_interface_index >= count ||
            usbd_device2interface_handle(udev, uint8_t(ai->uai_interface_index), &iface))
            return EINVAL;
        // The other interfaces are their drivers', which keep their endpoints while no pipe is open.
        if (sc->sc_one_interface && iface != sc->sc_iface)
            return EINVAL;
        if (usbd_set_interface(iface, ai->uai_alt_no))
            return EINVAL;
        // The table pointed at the descriptors of the old setting, so it is emptied before the new
        // endpoints go in.
        clear_endpoint_states(sc);
        fill_endpoints(sc, iface);
        return 0;
    }
    case UGENIOC_GET_ALT_COUNT: {
        auto* ai = static_cast<ugen_alt_interface*>(data);
        config_ref cdesc(sc, ai->uai_config_index);
        if (!cdesc.get())
            return EINVAL;
        // The caller gives an index, but usbd_get_no_alts counts by interface number; the
        // descriptor of setting 0 supplies that number.
        usb_interface_descriptor* id = usbd_find_idesc(cdesc.get(), ai->uai_interface_index, 0);
        if (!id)
            return EINVAL;
        ai->uai_alt_no = usbd_get_no_alts(cdesc.get(), id->bInterfaceNumber);
        return 0;
    }
    case UGENIOC_GET_DEVICE_DESC:
        memcpy(data, &udev->ud_ddesc, USB_DEVICE_DESCRIPTOR_SIZE);
        return 0;
    case UGENIOC_GET_CONFIG_DESC: {
        auto* cd = static_cast<ugen_config_desc*>(data);
        config_ref cdesc(sc, cd->ucd_config_index);
        if (!cdesc.get())
            return EINVAL;
        // Just the fixed head fits in ucd_desc; UGENIOC_GET_FULL_DESC returns the interfaces and
        // endpoints behind it as well.
        memcpy(cd->ucd_desc, cdesc.get(), sizeof cd->ucd_desc);
        return 0;
    }
    case UGENIOC_GET_INTERFACE_DESC: {
        auto* id = static_cast<ugen_interface_desc*>(data);
        config_ref cdesc(sc, id->uid_config_index);
        const int alt = alt_index(sc, id->uid_config_index, id->uid_interface_index, id->uid_alt_index);
        // A missing configuration and an unresolved setting both skip the search and end in the
        // same EINVAL.
        usb_interface_descriptor* found =
            cdesc.get() && alt >= 0 ? usbd_find_idesc(cdesc.get(), id->uid_interface_index, alt) : nullptr;
        if (!found)
            return EINVAL;
        memcpy(id->uid_desc, found, sizeof id->uid_desc);
        return 0;
    }
    case UGENIOC_GET_ENDPOINT_DESC: {
        auto* ed = static_cast<ugen_endpoint_desc*>(data);
        config_ref cdesc(sc, ed->ued_config_index);
        const int alt = alt_index(sc, ed->ued_config_index, ed->ued_interface_index, ed->ued_alt_index);
        usb_endpoint_descriptor* found =
            cdesc.get() && alt >= 0
                ? usbd_find_edesc(cdesc.get(), ed->ued_interface_index, alt, ed->ued_endpoint_index)
                : nullptr;
        if (!found)
            return EINVAL;
        memcpy(ed->ued_desc, found, sizeof ed->ued_desc);
        return 0;
    }
    case UGENIOC_GET_FULL_DESC: {
        auto* fd = static_cast<ugen_full_desc*>(data);
        config_ref cdesc(sc, fd->ufd_config_index);
        if (!cdesc.get())
            return EINVAL;
        // A caller with a smaller buffer gets the beginning; one with a larger buffer gets no more
        // than the descriptor's own length. With 64 bytes of room and a total of 200, 64 are
        // copied.
        const size_t n = min<size_t>(fd->ufd_size, uint16_t(cdesc.get()->wTotalLength));
        return copyout(cdesc.get(), user_ptr<void>(fd->ufd_data), n);
    }
    case UGENIOC_GET_STRING_DESC: {
        auto* sd = static_cast<ugen_string_desc*>(data);
        int size;
        kmem_ptr<usb_string_descriptor> desc;
        if (usbd_get_string_desc(udev, sd->usd_string_index, sd->usd_language_id, desc.get(), &size))
            return EINVAL;
        // Clears what a short string does not cover, so that no old bytes go back to the caller
        // behind it.
        zero(sd->usd_desc);
        memcpy(sd->usd_desc, desc.get(), min<size_t>(size_t(size), sizeof sd->usd_desc));
        return 0;
    }
    case UGENIOC_DO_REQUEST:
        return do_request(sc, static_cast<ugen_ctl_request*>(data), flags);
    case UGENIOC_GET_DEVICEINFO: {
        auto* di = static_cast<usb_device_report*>(data);
        zero(*di);
        usbd_fill_deviceinfo(udev, di, true);
        return 0;
    }
    case UGENIOC_GET_DEVICEINFO_OLD: {
        auto* di = static_cast<usb_device_report_old*>(data);
        zero(*di);
        // The old layout is filled in by a compatibility hook. ENOSYS is the answer chosen for
        // when the hook is not there, and it is turned into the EINVAL that an unknown command
        // gets.
        const int error =
            usb_subr_fill_30_hook.call_or(ENOSYS, udev, di, true, usbd_printBCD, usbd_devinfo_vp);
        return error == ENOSYS ? EINVAL : error;
    }
    default:
        return EINVAL;
    }
}

// Handles the commands that tune a data endpoint. Short transfers and read-ahead concern the IN
// side, write-behind the OUT side, and that side must be open.
static int endpoint_ioctl(ugen_device* sc, int endpoint, ioctl_word command, void* data)
{
    ugen_endpoint_state* in = &sc->sc_endpoints[endpoint][IN];
    ugen_endpoint_state* out = &sc->sc_endpoints[endpoint][OUT];
    const int value = *static_cast<int*>(data);
    switch (command) {
    case UGENIOC_SET_SHORT_XFER:
        if (!in->pipeh)
            return EINVAL;
        // Has its effect in read_bulk, which passes the bit on with each transfer.
        if (value)
            in->state |= UGEN_EP_SHORT_OK;
        else
            in->state &= ~UGEN_EP_SHORT_OK;
        return 0;
    case UGENIOC_SET_BULK_RA:
        return set_ra_wb(sc, in, true, value != 0);
    case UGENIOC_SET_BULK_WB:
        return set_ra_wb(sc, out, false, value != 0);
    case UGENIOC_SET_BULK_RA_OPT:
    case UGENIOC_SET_BULK_WB_OPT: {
        ugen_endpoint_state* sce = command == UGENIOC_SET_BULK_RA_OPT ? in : out;
        const auto* opt = static_cast<ugen_bulk_ra_wb_opt*>(data);
        // A request may not be larger than the ring that has to hold its data.
        if (!sce->pipeh || opt->ra_wb_buffer_size < 1 || opt->ra_wb_buffer_size > UGEN_BULK_RA_WB_BUFMAX ||
            opt->ra_wb_request_size < 1 || opt->ra_wb_request_size > opt->ra_wb_buffer_size)
            return EINVAL;
        // Just noted for the next switch-on; a ring in use keeps its buffer and transfer.
        sce->ra_wb_bufsize = opt->ra_wb_buffer_size;
        sce->ra_wb_reqsize = opt->ra_wb_request_size;
        return 0;
    }
    default:
        return EINVAL;
    }
}

// Sorts commands by node: the control node takes the descriptor, configuration and request
// commands, a data node the tuning ones, and a command on the wrong kind of node gives EINVAL. Two
// commands work on either, FIONBIO and UGENIOC_SET_TIMEOUT.
static int ugenioctl(dev_t dev, ioctl_word command, void* data, int flags, lwp*)
{
    ugen_ref ref(dev);
    ugen_device* sc = ref.get();
    if (!sc)
        return ENXIO;
    const int endpoint = endpoint_of(dev);
    // Nothing to store: each read and write is told through its ioflags whether it may wait.
    if (command == FIONBIO)
        return 0;
    if (command == UGENIOC_SET_TIMEOUT) {
        const int ms = *static_cast<int*>(data);
        // Sets both directions of the node, with a negative time taken as 0. On a data node it
        // lasts until the next open, which resets it.
        for (ugen_endpoint_state& sce : sc->sc_endpoints[endpoint])
            sce.timeout = uint32_t(max(ms, 0));
        return 0;
    }
    const bool for_endpoint = command == UGENIOC_SET_SHORT_XFER || command == UGENIOC_SET_BULK_RA ||
                              command == UGENIOC_SET_BULK_WB || command == UGENIOC_SET_BULK_RA_OPT ||
                              command == UGENIOC_SET_BULK_WB_OPT;
    if (endpoint == 0) {
        if (for_endpoint)
            return EINVAL;
        // A request to the device waits as long as its opener chose, and touches no descriptor.
        if (command == UGENIOC_DO_REQUEST)
            return control_ioctl(sc, command, data, flags);
        const bool changes = command == UGENIOC_SET_CONFIG || command == UGENIOC_SET_ALTSETTING;
        rw_guard ordered(sc->sc_control_lock, changes ? RW_WRITER : RW_READER);
        return control_ioctl(sc, command, data, flags);
    }
    return for_endpoint ? endpoint_ioctl(sc, endpoint, command, data) : EINVAL;
}

// Poll and kqueue

static int ugenpoll(dev_t dev, int events, lwp* l)
{
    ugen_ref ref(dev);
    ugen_endpoint_state* pair;
    if (const int error = data_endpoint(ref, dev, &pair))
        return error == ENXIO ? POLLHUP : POLLERR;
    ugen_device* sc = ref.get();
    ugen_endpoint_state* in = &pair[IN];
    ugen_endpoint_state* out = &pair[OUT];
    int revents = 0;
    mutex_guard held(sc->sc_lock);
    if ((events & (POLLIN | POLLRDNORM)) && in->edesc && in->pipeh) {
        bool ready = false;
        switch (xfertype(in)) {
        case UE_BULK:
            // Without read-ahead nothing is known before a transfer is tried, so the node counts
            // as ready.
            ready = !(in->state & UGEN_EP_BULK_RA) || in->ra_wb_used > 0;
            break;
        case UE_INTERRUPT:
            ready = in->q.count > 0;
            break;
        case UE_ISOCHRONOUS:
            ready = in->cur != in->fill;
            break;
        default:
            break;
        }
        if (ready)
            revents |= events & (POLLIN | POLLRDNORM);
        else
            selrecord(l, &in->rsel);
    }
    // Output is reported for bulk endpoints alone: ready when unbuffered or when the ring has
    // room.
    if ((events & POLLOUT) && out->edesc && out->pipeh && xfertype(out) == UE_BULK) {
        if (!(out->state & UGEN_EP_BULK_WB) || out->ra_wb_used < ring_size(out))
            revents |= POLLOUT;
        else
            selrecord(l, &out->rsel);
    }
    return revents;
}

static void filt_ugenrdetach(struct knote* kn)
{
    auto* sce = static_cast<ugen_endpoint_state*>(kn->hook);
    mutex_guard held(sce->sc->sc_lock);
    selremove_knote(&sce->rsel, kn);
}

// Interrupt input: readable while bytes are queued, with their number in kev.data. A dying unit
// reports nothing here and in the other filters.
static int filt_ugenread_intr(struct knote* kn, long)
{
    auto* sce = static_cast<ugen_endpoint_state*>(kn->hook);
    mutex_guard held(sce->sc->sc_lock);
    if (sce->sc->sc_dying)
        return 0;
    kn->kev.data = sce->q.count;
    return kn->kev.data > 0;
}

static int filt_ugenread_isoc(struct knote* kn, long)
{
    auto* sce = static_cast<ugen_endpoint_state*>(kn->hook);
    mutex_guard held(sce->sc->sc_lock);
    if (sce->sc->sc_dying || sce->cur == sce->fill)
        return 0;
    // When the data wrap, the two parts are added: in a ring of 6144 with cur at 6000 and fill at
    // 192 that is 144 + 192 = 336.
    kn->kev.data =
        sce->cur < sce->fill ? sce->fill - sce->cur : (sce->limit - sce->cur) + (sce->fill - sce->ibuf);
    return 1;
}

static int filt_ugenread_bulk(struct knote* kn, long)
{
    auto* sce = static_cast<ugen_endpoint_state*>(kn->hook);
    mutex_guard held(sce->sc->sc_lock);
    if (sce->sc->sc_dying)
        return 0;
    // As in ugenpoll, an unbuffered endpoint counts as ready, and kev.data is left as it was
    // because no amount is known.
    if (!(sce->state & UGEN_EP_BULK_RA))
        return 1;
    kn->kev.data = sce->ra_wb_used;
    return sce->ra_wb_used > 0;
}

static int filt_ugenwrite_bulk(struct knote* kn, long)
{
    auto* sce = static_cast<ugen_endpoint_state*>(kn->hook);
    mutex_guard held(sce->sc->sc_lock);
    if (sce->sc->sc_dying)
        return 0;
    if (!(sce->state & UGEN_EP_BULK_WB))
        return 1;
    // For a writer the figure is the free space in the ring.
    kn->kev.data = ring_size(sce) - sce->ra_wb_used;
    return sce->ra_wb_used < ring_size(sce);
}

static constexpr filterops ugenread_intr_filtops = {
    .flags = FILTEROP_ISFD, .detach = filt_ugenrdetach, .event = filt_ugenread_intr};
static constexpr filterops ugenread_isoc_filtops = {
    .flags = FILTEROP_ISFD, .detach = filt_ugenrdetach, .event = filt_ugenread_isoc};
static constexpr filterops ugenread_bulk_filtops = {
    .flags = FILTEROP_ISFD, .detach = filt_ugenrdetach, .event = filt_ugenread_bulk};
static constexpr filterops ugenwrite_bulk_filtops = {
    .flags = FILTEROP_ISFD, .detach = filt_ugenrdetach, .event = filt_ugenwrite_bulk};

// Picks the filter by direction and transfer type. Unlike poll it asks for a descriptor but not
// for an open pipe. Writing can be watched on bulk endpoints alone.
static int ugenkqfilter(dev_t dev, struct knote* kn)
{
    ugen_ref ref(dev);
    ugen_endpoint_state* pair;
    TRY(data_endpoint(ref, dev, &pair));
    ugen_device* sc = ref.get();
    ugen_endpoint_state* sce;
    if (kn->kev.filter == EVFILT_READ) {
        sce = &pair[IN];
        if (!sce->edesc)
            return EINVAL;
        switch (xfertype(sce)) {
        case UE_INTERRUPT:
            kn->ops = &ugenread_intr_filtops;
            break;
        case UE_ISOCHRONOUS:
            kn->ops = &ugenread_isoc_filtops;
            break;
        case UE_BULK:
            kn->ops = &ugenread_bulk_filtops;
            break;
        default:
            return EINVAL;
        }
    } else if (kn->kev.filter == EVFILT_WRITE) {
        sce = &pair[OUT];
        if (!sce->edesc || xfertype(sce) != UE_BULK)
            return EINVAL;
        kn->ops = &ugenwrite_bulk_filtops;
    } else {
        return EINVAL;
    }
    // The hook is set before the knote is recorded, because from then on a completion can run the
    // filter, which follows it to the endpoint.
    kn->hook = sce;
    mutex_guard held(sc->sc_lock);
    selrecord_knote(&sce->rsel, kn);
    return 0;
}

// Detach

static int ugen_activate(device* self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    device_private<ugen_device>(self)->sc_dying = true;
    return 0;
}

extern const cdevsw ugen_cdevsw;

// Takes a unit down in an order that matters: refuse new users, wake and wait for the present
// ones, revoke the nodes, close the pipes, leave the table, and destroy the locks last. Unless
// forced, it gives up with EBUSY before changing anything if a node is open.
static int ugen_detach(device* self, int flags)
{
    auto* sc = device_private<ugen_device>(self);
    if (!(flags & CFDETACH_FORCE)) {
        for (bool open : sc->sc_is_open)
            if (open)
                return EBUSY;
    }
    {
        // From here no reference can be added, so the count can only fall.
        mutex_guard held(sc->sc_lock);
        sc->sc_dying = true;
    }
    // Pollers would sleep on: nothing wakes them once the unit has gone. The filters take the unit lock.
    for (auto& pair : sc->sc_endpoints)
        for (ugen_endpoint_state& sce : pair)
            notify(&sce);
    pmf_device_deregister(self);
    if (sc->sc_attached) {
        // Ends the transfers that entry points may be sleeping in, so that they return and drop
        // their references.
        for (auto& pair : sc->sc_endpoints)
            for (ugen_endpoint_state& sce : pair)
                if (sce.pipeh)
                    usbd_abort_pipe(sce.pipeh);
        {
            mutex_guard held(sc->sc_lock);
            // Takes away the extra one that lets the count go below zero. A result of 0 or more
            // means that users remain; they are woken, see the dying flag in wait_for and leave,
            // and the last one signals sc_detach_cv.
            if (--sc->sc_refcnt >= 0) {
                for (auto& pair : sc->sc_endpoints)
                    for (ugen_endpoint_state& sce : pair)
                        cv_broadcast(&sce.cv);
                while (sc->sc_refcnt >= 0)
                    cv_wait(&sc->sc_detach_cv, &sc->sc_lock);
            }
        }
        // Revokes the vnodes of the unit's sixteen minors: for unit 2 these run from 32 to 47.
        const int major = cdevsw_lookup_major(&ugen_cdevsw);
        const int first = sc->sc_unit * UGEN_ENDPOINTS;
        vdevgone(major, first, first + UGEN_ENDPOINTS - 1, VCHR);
        // Both directions are named because it is not recorded how each node was opened;
        // release_direction passes over what was not.
        for (int n = 0; n < UGEN_ENDPOINTS; ++n)
            ugen_do_close(sc, FREAD | FWRITE, n);
        usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
        mutex_guard table(ugenif.lock);
        // Done before sc_unit changes, as the tree is ordered by that number.
        ugenif.units.remove(sc);
        sc->sc_unit = -1;
    }
    // Reached after a failed attach as well, which had already initialized all of these.
    for (auto& pair : sc->sc_endpoints) {
        for (ugen_endpoint_state& sce : pair) {
            seldestroy(&sce.rsel);
            cv_destroy(&sce.cv);
        }
    }
    cv_destroy(&sc->sc_detach_cv);
    rw_destroy(&sc->sc_control_lock);
    mutex_destroy(&sc->sc_lock);
    return 0;
}

// The attachment for a whole device. It differs from ugenif_ca in its match and attach functions;
// both share the unit structure, detach and activate.
cfattach ugen_ca = {
    .name = "ugen",
    .private_size = sizeof(ugen_device),
    .match = ugen_match,
    .attach = ugen_attach,
    .detach = ugen_detach,
    .activate = ugen_activate,
};

cfattach ugenif_ca = {
    .name = "ugenif",
    .private_size = sizeof(ugen_device),
    .match = ugenif_match,
    .attach = ugenif_attach,
    .detach = ugen_detach,
    .activate = ugen_activate,
};

// DEVSW_MPSAFE has the entry points called without the big kernel lock, so they rely on the unit,
// table and control locks for their ordering.
extern const cdevsw ugen_cdevsw = {
    .open = ugenopen,
    .close = ugenclose,
    .read = ugenread,
    .write = ugenwrite,
    .ioctl = ugenioctl,
    .poll = ugenpoll,
    .kqfilter = ugenkqfilter,
    .flags = DEVSW_MPSAFE,
};

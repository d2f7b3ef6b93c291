// Device enumeration and configuration: from a new connection to a configured device with drivers, and
// back on disconnect.
//
// All of it runs in the bus's explore thread (or, for the root hub, in the bus's attach), which serialises
// it per bus. Driver attach and detach run there with no USB lock held.
#include "arch/mips/cpu.h"
#include "dev/usb/usb_report.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/init/init.h"
#include "kern/log/printf.h"
#include "kern/module/hook.h"
#include "kern/module/module.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "libprop/proplib.h"

// Takes a device from a new port connection to attached drivers and frees it again.
// usbd_new_device builds the record, reads descriptors over the default pipe, gives the device its
// address, then offers it whole, by interface and last to generic drivers. A configuration change
// frees the old interfaces and descriptors before it builds new ones. Other threads reach a device
// through ub_devices and counted holds, both under ub_lock, and the two teardown paths refuse new
// holds and wait for old ones before they free the record. The remaining functions search
// descriptors and format device names and reports.
static constexpr int USB_INITIAL_DESC_TRIES = 10;
static constexpr int USB_INITIAL_DESC_RESET_AFTER = 4; // failures between two port resets
static constexpr int USB_DESC_RETRY_WAIT = 200;        // ms
static constexpr int USB_FULL_DESC_TRIES = 3;
static constexpr int USB_DEVINFO_SIZE = 1024;
// The allocated size of each device string, however short the text; kmem_free() is given the same
// size, so the two must stay equal.
static constexpr int USB_MAX_STRING = int(USB_MAX_ENCODED_STRING_LEN);

static int usb_cookie_next = 1;

static constexpr char USB_VERBOSE_MODULE[] = "usbverbose";

// The name module, when there is one: it fills the buffer and returns it, or returns null.
inline constinit module_hook<const char*(char*, size_t, uint16_t)> usb_verbose_vendor_hook;
inline constinit module_hook<const char*(char*, size_t, uint16_t, uint16_t)> usb_verbose_product_hook;

// The module is asked for once, at the first lookup; this configuration has none, so the numbers are shown.
static void usb_verbose_load()
{
    static bool tried;
    if (tried || usb_verbose_vendor_hook.is_set())
        return;
    // Set before the load, so that a failed load is not repeated at each lookup and a lookup made
    // during the load does not start another.
    tried = true;
    (void)module_autoload(USB_VERBOSE_MODULE, MODULE_CLASS_MISC);
}

// usbd_devinfo_vp() ignores the result and reads the buffer, so a hook that returns a name must
// also have written it there. Without a name, vendor 0x5ac gives "vendor 05ac".
const char* usb_findvendor(char* buffer, size_t size, uint16_t vendor)
{
    usb_verbose_load();
    if (const char* name = usb_verbose_vendor_hook.call_or(nullptr, buffer, size, vendor))
        return name;
    snprintf(buffer, size, "vendor %4.4x", vendor);
    return buffer;
}

const char* usb_findproduct(char* buffer, size_t size, uint16_t vendor, uint16_t product)
{
    usb_verbose_load();
    if (const char* name = usb_verbose_product_hook.call_or(nullptr, buffer, size, vendor, product))
        return name;
    snprintf(buffer, size, "product %4.4x", product);
    return buffer;
}

// Delays

static void usb_delay(usbd_bus* bus, unsigned ms, mutex* lock)
{
    // During early boot or while the bus is polled the thread cannot sleep, so it spins, with the
    // caller's lock still held. The count is in microseconds with one millisecond to spare: 10 ms
    // gives 11000.
    if (cold || (bus && usb_bus_polling(bus))) {
        delay(int(ms * 1000 + 1000));
        return;
    }
    // Rounded up, plus one tick because the current one is already partly over. With hz at 100, 10
    // ms gives (1000 + 999) / 1000 + 1 = 2 ticks; a single tick could end too early.
    const int ticks = int((ms * unsigned(hz) + 999) / 1000 + 1);
    kpause("usbdly", false, ticks, lock);
}

void usb_delay_ms(usbd_bus* bus, unsigned ms) { usb_delay(bus, ms, nullptr); }
void usb_delay_ms_locked(usbd_bus* bus, unsigned ms, mutex* lock) { usb_delay(bus, ms, lock); }
void usbd_delay_ms(usbd_device* dev, unsigned ms) { usb_delay(dev->ud_bus, ms, nullptr); }
void usbd_delay_ms_locked(usbd_device* dev, unsigned ms, mutex* lock) { usb_delay(dev->ud_bus, ms, lock); }

// Identification

static void trim_spaces(char* text)
{
    char* start = text;
    while (*start == ' ')
        ++start;
    size_t length = strlen(start);
    while (length > 0 && start[length - 1] == ' ')
        --length;
    // Source and target overlap when there are leading spaces, hence memmove. "  ab " has its
    // start at 2 and a length of 2 and becomes "ab"; a text of spaces only becomes empty.
    memmove(text, start, length);
    text[length] = '\0';
}

// A string of the device, trimmed; null if it has none or it cannot be read.
static char* usbd_get_trimmed_string(usbd_device* dev, int index, bool unicode)
{
    // Index 0 in a descriptor means that the device has no such string, so no request is sent.
    if (index == 0)
        return nullptr;
    // The caller owns the result and frees it with USB_MAX_STRING, as trimming does not shrink the
    // block.
    char* text = static_cast<char*>(kmem_alloc(USB_MAX_STRING, KM_SLEEP));
    if (usbd_get_string0(dev, index, text, unicode) != USBD_NORMAL_COMPLETION) {
        kmem_free(text, USB_MAX_STRING);
        return nullptr;
    }
    trim_spaces(text);
    return text;
}

// Reads the three strings once, so that later reports need no transfers. The pointers are
// overwritten, so they must own nothing at the time of the call.
void usbd_get_device_strings(usbd_device* dev)
{
    const usb_device_descriptor& dd = dev->ud_ddesc;
    dev->ud_vendor = usbd_get_trimmed_string(dev, dd.iManufacturer, true);
    dev->ud_product = usbd_get_trimmed_string(dev, dd.iProduct, true);
    dev->ud_serial = usbd_get_trimmed_string(dev, dd.iSerialNumber, true);
}

static void free_device_strings(usbd_device* dev)
{
    // Clearing each pointer makes a second call harmless.
    for (char** text : {&dev->ud_vendor, &dev->ud_product, &dev->ud_serial}) {
        if (*text)
            kmem_free(*text, USB_MAX_STRING);
        *text = nullptr;
    }
}

// Takes the text from the device when usedev is set, which costs a transfer, and otherwise from
// the stored copy. The size must be at least 1, since the terminator is written first.
static void copy_or_read(usbd_device* dev, char* out, size_t size, const char* stored, int index, bool usedev,
                         bool useencoded)
{
    // An empty result is how usbd_devinfo_vp() learns that there was no string.
    out[0] = '\0';
    if (usedev) {
        if (char* text = usbd_get_trimmed_string(dev, index, useencoded)) {
            strlcpy(out, text, size);
            kmem_free(text, USB_MAX_STRING);
        }
    } else if (stored) {
        strlcpy(out, stored, size);
    }
}

// Either buffer may be null to skip that name. A string that is missing, unreadable or made of
// spaces only is replaced by the name module's text or by the number.
void usbd_devinfo_vp(usbd_device* dev, char* vendor, size_t vlen, char* product, size_t plen, bool usedev,
                     bool useencoded)
{
    const usb_device_descriptor& dd = dev->ud_ddesc;
    if (vendor) {
        copy_or_read(dev, vendor, vlen, dev->ud_vendor, dd.iManufacturer, usedev, useencoded);
        if (!vendor[0])
            usb_findvendor(vendor, vlen, dd.idVendor);
    }
    if (product) {
        copy_or_read(dev, product, plen, dev->ud_product, dd.iProduct, usedev, useencoded);
        if (!product[0])
            usb_findproduct(product, plen, dd.idVendor, dd.idProduct);
    }
}

// The caller returns the text through usbd_devinfo_free(), which knows the size of the block. Only
// stored strings are used, so no string is read from the device.
char* usbd_devinfo_alloc(usbd_device* dev, bool showclass)
{
    char* info = static_cast<char*>(kmem_alloc(USB_DEVINFO_SIZE, KM_SLEEP));
    kmem_buffer vendor(USB_MAX_STRING), product(USB_MAX_STRING);
    usbd_devinfo_vp(dev, vendor.data(), vendor.size(), product.data(), product.size(), false, true);
    const usb_device_descriptor& dd = dev->ud_ddesc;
    int length = snprintf(info, USB_DEVINFO_SIZE, "%s (0x%04x) %s (0x%04x)", vendor.data(),
                          unsigned(uint16_t(dd.idVendor)), product.data(), unsigned(uint16_t(dd.idProduct)));
    // snprintf returns the length it would have needed, so the sum may pass the buffer's size. If
    // it reaches 1030 of 1024, the test drops all further parts, and the remaining size is never
    // computed as a negative number.
    auto append = [&](const char* format, auto... args) {
        if (length < USB_DEVINFO_SIZE)
            length += snprintf(info + length, USB_DEVINFO_SIZE - length, format, args...);
    };
    if (showclass)
        append(", class %d/%d", dd.bDeviceClass, dd.bDeviceSubClass);
    const uint16_t usb = dd.bcdUSB, release = dd.bcdDevice;
    // A bcdUSB of 0x0200 and a bcdDevice of 0x0103 print as ", rev 2.00/1.03".
    append(", rev %x.%02x/%x.%02x", usb >> 8, usb & 0xff, release >> 8, release & 0xff);
    append(", addr %d", dev->ud_addr);
    return info;
}

void usbd_devinfo_free(char* devinfo) { kmem_free(devinfo, USB_DEVINFO_SIZE); }

// Finds the first endpoint of the given type in each direction. A true result does not mean that
// both exist: a direction without one stays null and the caller has to test it. False means an
// endpoint had no descriptor; its index is then in *bad, which is otherwise left alone.
bool usbd_find_endpoints(usbd_interface* iface, int type, usb_endpoint_pair* pair, int* bad)
{
    *pair = {};
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(iface);
    for (uint8_t i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(iface, i);
        if (ed == nullptr) {
            *bad = i;
            return false;
        }
        if (UE_GET_XFERTYPE(ed->bmAttributes) != type)
            continue;
        const usb_endpoint_descriptor*& slot =
            UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN ? pair->in : pair->out;
        // Later endpoints of the same type and direction do not replace the first.
        if (slot == nullptr)
            slot = ed;
    }
    return true;
}

void usbd_attach_banner(device_t self, usbd_device* dev)
{
    aprint_naive("\n");
    aprint_normal("\n");
    char* info = usbd_devinfo_alloc(dev, false);
    aprint_normal_dev(self, "%s\n", info);
    usbd_devinfo_free(info);
}

// A parent name is passed when no driver took the device. The first offer then stays quiet,
// because the interfaces and the generic drivers are still to be tried; only the generic offer,
// the last one, names the device as unclaimed.
int usbd_print(void* aux, const char* parent_name)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    if (parent_name) {
        if (!uaa->uaa_usegeneric)
            return PRINT_QUIET;
        char* info = usbd_devinfo_alloc(uaa->uaa_device, true);
        aprint_normal("%s, %s", info, parent_name);
        usbd_devinfo_free(info);
    }
    aprint_normal(" port %d", uaa->uaa_port);
    return PRINT_UNCONFIGURED;
}

// An interface without a driver is passed over in silence. If none of them finds one, the generic
// offer in usbd_probe_and_attach() speaks for the whole device.
int usbd_ifprint(void* aux, const char* parent_name)
{
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    if (parent_name)
        return PRINT_QUIET;
    aprint_normal(" port %d", uiaa->uiaa_port);
    aprint_normal(" configuration %d", uiaa->uiaa_configno);
    aprint_normal(" interface %d", uiaa->uiaa_ifaceno);
    return PRINT_UNCONFIGURED;
}

// Accessors

usbd_status usbd_device2interface_handle(usbd_device* dev, uint8_t index, usbd_interface** iface)
{
    if (!dev->ud_cdesc)
        return USBD_NOT_CONFIGURED;
    // The index is a position in ud_ifaces, not a bInterfaceNumber; the two differ on devices that
    // number their interfaces with gaps.
    if (index >= dev->ud_cdesc->bNumInterface)
        return USBD_INVAL;
    *iface = &dev->ud_ifaces[index];
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_interface_count(usbd_device* dev, uint8_t* count)
{
    if (!dev->ud_cdesc)
        return USBD_NOT_CONFIGURED;
    *count = dev->ud_cdesc->bNumInterface;
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_endpoint_count(usbd_interface* iface, uint8_t* count)
{
    *count = iface->ui_idesc->bNumEndpoints;
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_interface2device_handle(usbd_interface* iface, usbd_device** dev)
{
    *dev = iface->ui_dev;
    return USBD_NORMAL_COMPLETION;
}

// Null while the device is unconfigured. The descriptor belongs to the device and is freed by the
// next configuration change, as are the interface and endpoint descriptors, which point into it.
usb_config_descriptor* usbd_get_config_descriptor(usbd_device* dev) { return dev->ud_cdesc; }
usb_device_descriptor* usbd_get_device_descriptor(usbd_device* dev) { return &dev->ud_ddesc; }
usb_interface_descriptor* usbd_get_interface_descriptor(usbd_interface* iface) { return iface->ui_idesc; }
int usbd_get_interface_altindex(usbd_interface* iface) { return iface->ui_altindex; }
const usbd_quirks* usbd_get_quirks(usbd_device* dev) { return dev->ud_quirks; }

usb_endpoint_descriptor* usbd_interface2endpoint_descriptor(usbd_interface* iface, uint8_t index)
{
    if (index >= iface->ui_idesc->bNumEndpoints)
        return nullptr;
    return iface->ui_endpoints[index].ue_edesc;
}

// Compares the whole address, direction bit included: 0x81 and 0x01 are different endpoints.
usb_endpoint_descriptor* usbd_get_endpoint_descriptor(usbd_interface* iface, uint8_t address)
{
    for (int i = 0; i < iface->ui_idesc->bNumEndpoints; ++i) {
        usb_endpoint_descriptor* ed = iface->ui_endpoints[i].ue_edesc;
        if (ed && ed->bEndpointAddress == address)
            return ed;
    }
    return nullptr;
}

// Interface locks, under the bus lock.

usbd_status usbd_iface_lock(usbd_interface* iface)
{
    // ui_busy is 0 when idle, -1 when locked, and otherwise the number of pipe references. Only an
    // idle interface can be locked, so its endpoint array is not replaced while a pipe refers to
    // it.
    mutex_guard held(iface->ui_dev->ud_bus->ub_lock);
    if (iface->ui_busy != 0)
        return USBD_IN_USE;
    iface->ui_busy = -1;
    return USBD_NORMAL_COMPLETION;
}

void usbd_iface_unlock(usbd_interface* iface)
{
    mutex_guard held(iface->ui_dev->ud_bus->ub_lock);
    KASSERT(iface->ui_busy == -1);
    iface->ui_busy = 0;
}

// The answer holds only for the moment it is taken, since the bus lock is released before the
// caller sees it.
bool usbd_iface_locked(usbd_interface* iface)
{
    mutex_guard held(iface->ui_dev->ud_bus->ub_lock);
    return iface->ui_busy == -1;
}

usbd_status usbd_iface_piperef(usbd_interface* iface)
{
    mutex_guard held(iface->ui_dev->ud_bus->ub_lock);
    // While the interface is locked, its endpoints may be in the middle of being replaced or
    // freed, so no pipe may take a reference.
    if (iface->ui_busy == -1)
        return USBD_IN_USE;
    ++iface->ui_busy;
    return USBD_NORMAL_COMPLETION;
}

void usbd_iface_pipeunref(usbd_interface* iface)
{
    mutex_guard held(iface->ui_dev->ud_bus->ub_lock);
    // Each call pairs with one successful usbd_iface_piperef(); one too many would turn 0 into -1,
    // which means locked.
    KASSERT(iface->ui_busy > 0);
    --iface->ui_busy;
}

// Descriptor search

static uint8_t* cdesc_end(usb_config_descriptor* cdesc)
{
    // Relies on wTotalLength matching the allocated block, which usbd_set_config_index() checks
    // before the descriptor is searched.
    return reinterpret_cast<uint8_t*>(cdesc) + uint16_t(cdesc->wTotalLength);
}

// Both indexes count positions, not the numbers in the descriptors. With interface numbers 0, 0, 2
// in a row, (0, 1) finds the second descriptor and (1, 0) finds the one numbered 2.
usb_interface_descriptor* usbd_find_idesc(usb_config_descriptor* cdesc, int ifaceindex, int altindex)
{
    uint8_t* at = reinterpret_cast<uint8_t*>(cdesc);
    uint8_t* end = cdesc_end(cdesc);
    int curidx = -1, curalt = 0, lastno = -1;
    // Length and type take two bytes, which must be there before either is read.
    while (end - at >= 2) {
        auto* d = reinterpret_cast<usb_interface_descriptor*>(at);
        // A length of 0 would keep the loop on the same spot, and one beyond the rest would lead
        // out of the block.
        if (d->bLength < 2 || d->bLength > end - at)
            break;
        if (d->bDescriptorType == UDESC_INTERFACE) {
            if (d->bLength < USB_INTERFACE_DESCRIPTOR_SIZE)
                break;
            // Alternates are recognised by standing next to each other with the same number; a
            // different number starts a new interface and resets the alternate count.
            if (d->bInterfaceNumber != lastno) {
                lastno = d->bInterfaceNumber;
                ++curidx;
                curalt = 0;
            } else {
                ++curalt;
            }
            if (curidx == ifaceindex && curalt == altindex)
                return d;
        }
        at += d->bLength;
    }
    return nullptr;
}

// Counts endpoints inside one alternate setting only. Other descriptors in between are stepped
// over, and the next interface descriptor ends the search.
usb_endpoint_descriptor* usbd_find_edesc(usb_config_descriptor* cdesc, int ifaceindex, int altindex,
                                         int endptindex)
{
    usb_interface_descriptor* d = usbd_find_idesc(cdesc, ifaceindex, altindex);
    if (!d || endptindex >= d->bNumEndpoints)
        return nullptr;
    uint8_t* at = reinterpret_cast<uint8_t*>(d) + d->bLength;
    uint8_t* end = cdesc_end(cdesc);
    int seen = 0;
    while (end - at >= 2) {
        auto* e = reinterpret_cast<usb_endpoint_descriptor*>(at);
        if (e->bLength < 2 || e->bLength > end - at || e->bDescriptorType == UDESC_INTERFACE)
            return nullptr;
        // An endpoint descriptor that is too short is skipped and not counted.
        // usbd_fill_iface_data() does the same, so an index means the same endpoint in both.
        if (e->bDescriptorType == UDESC_ENDPOINT && e->bLength >= USB_ENDPOINT_DESCRIPTOR_SIZE) {
            if (seen++ == endptindex)
                return e;
        }
        at += e->bLength;
    }
    return nullptr;
}

// Here the argument is the interface number itself, not a position as in usbd_find_idesc(). The
// result is 0 if no descriptor has that number.
int usbd_get_no_alts(const usb_config_descriptor* cdesc, int ifaceno)
{
    auto* at = reinterpret_cast<const uint8_t*>(cdesc);
    auto* end = at + uint16_t(cdesc->wTotalLength);
    int count = 0;
    while (end - at >= 2) {
        auto* d = reinterpret_cast<const usb_interface_descriptor*>(at);
        if (d->bLength < 2 || d->bLength > end - at)
            break;
        if (d->bDescriptorType == UDESC_INTERFACE && d->bLength >= USB_INTERFACE_DESCRIPTOR_SIZE &&
            d->bInterfaceNumber == ifaceno)
            ++count;
        at += d->bLength;
    }
    return count;
}

// Builds the endpoint array aside and swaps it in only when it is complete, so a failure leaves
// the interface as it was. The caller must keep pipes off the interface, since the old array is
// freed.
usbd_status usbd_fill_iface_data(usbd_device* dev, int ifaceindex, int altindex)
{
    static constexpr char NAME[] = "usbd_fill_iface_data";
    usbd_interface* iface = &dev->ud_ifaces[ifaceindex];
    usb_interface_descriptor* idesc = usbd_find_idesc(dev->ud_cdesc, ifaceindex, altindex);
    if (!idesc)
        return USBD_INVAL;
    const int nendpt = idesc->bNumEndpoints;
    usbd_endpoint* endpoints = kmem_new_array<usbd_endpoint>(nendpt);
    uint8_t* at = reinterpret_cast<uint8_t*>(idesc) + idesc->bLength;
    uint8_t* end = cdesc_end(dev->ud_cdesc);
    // The read position carries on from one endpoint to the next. An interface that claims two
    // endpoints but has only one before the next interface descriptor is refused with USBD_INVAL.
    for (int i = 0; i < nendpt; ++i) {
        usb_endpoint_descriptor* ed = nullptr;
        while (!ed) {
            const char* problem = nullptr;
            auto* d = reinterpret_cast<usb_endpoint_descriptor*>(at);
            if (end - at < 2)
                problem = "%s: no desc found\n";
            else if (d->bLength < 2)
                problem = "%s: bad descriptor: too short\n";
            else if (d->bLength > end - at)
                problem = "%s: bad descriptor: too long\n";
            else if (d->bDescriptorType == UDESC_INTERFACE)
                problem = "%s: bad descriptor: iface desc\n";
            if (problem) {
                printf(problem, NAME);
                kmem_delete_array(endpoints, nendpt);
                return USBD_INVAL;
            }
            at += d->bLength;
            if (d->bDescriptorType == UDESC_ENDPOINT && d->bLength >= USB_ENDPOINT_DESCRIPTOR_SIZE)
                ed = d;
        }
        // The standard fixes these sizes at high speed. A wrong value is corrected in the stored
        // configuration itself, so later readers of the descriptor see the corrected one as well.
        if (dev->ud_speed == USB_SPEED_HIGH) {
            const uint8_t type = UE_GET_XFERTYPE(ed->bmAttributes);
            static constexpr uint16_t HS_CONTROL_PACKET = 64, HS_BULK_PACKET = 512;
            if (type == UE_CONTROL && ed->wMaxPacketSize != HS_CONTROL_PACKET)
                ed->wMaxPacketSize = HS_CONTROL_PACKET;
            else if (type == UE_BULK && ed->wMaxPacketSize != HS_BULK_PACKET)
                ed->wMaxPacketSize = HS_BULK_PACKET;
        }
        endpoints[i] = {.ue_edesc = ed, .ue_refcnt = 0, .ue_toggle = 0};
    }
    // The array's length is known only from the old descriptor, so this has to come before
    // ui_idesc is replaced.
    if (iface->ui_endpoints && iface->ui_idesc)
        kmem_delete_array(iface->ui_endpoints, iface->ui_idesc->bNumEndpoints);
    iface->ui_idesc = idesc;
    iface->ui_index = ifaceindex;
    iface->ui_altindex = altindex;
    iface->ui_endpoints = endpoints;
    return USBD_NORMAL_COMPLETION;
}

static void usbd_free_iface_data(usbd_interface* iface)
{
    // Reads the endpoint count through ui_idesc, which points into the configuration descriptor;
    // that must still be allocated here.
    if (iface->ui_endpoints && iface->ui_idesc)
        kmem_delete_array(iface->ui_endpoints, iface->ui_idesc->bNumEndpoints);
    iface->ui_endpoints = nullptr;
    iface->ui_idesc = nullptr;
}

// Frees the interfaces and the descriptors of the current configuration.
static void usbd_free_config(usbd_device* dev)
{
    // Goes by the number of interfaces allocated, so it also clears up after a build that stopped
    // half way. The interfaces go before ud_cdesc because freeing them still reads it.
    for (int i = 0; i < dev->ud_nifaces_alloc; ++i) {
        usbd_interface* iface = &dev->ud_ifaces[i];
        {
            mutex_guard held(dev->ud_bus->ub_lock);
            // Makes usbd_iface_piperef() refuse new pipes before the endpoints go away.
            iface->ui_busy = -1;
        }
        usbd_free_iface_data(iface);
    }
    kmem_delete_array(dev->ud_ifaces, dev->ud_nifaces_alloc);
    dev->ud_ifaces = nullptr;
    dev->ud_nifaces_alloc = 0;
    if (dev->ud_cdesc)
        kmem_free(dev->ud_cdesc, dev->ud_cdesc_size);
    dev->ud_cdesc = nullptr;
    dev->ud_cdesc_size = 0;
    if (dev->ud_bdesc)
        kmem_free(dev->ud_bdesc, dev->ud_bdesc_size);
    dev->ud_bdesc = nullptr;
    dev->ud_bdesc_size = 0;
    // Changes only the record; telling the device is left to usbd_set_config_index().
    dev->ud_config = USB_UNCONFIG_NO;
}

// Configuration

usbd_status usbd_set_config_no(usbd_device* dev, int value, bool msg)
{
    if (value == USB_UNCONFIG_NO)
        return usbd_set_config_index(dev, USB_UNCONFIG_INDEX, msg);
    // A configuration's value need not equal its index, so the descriptors are read one by one
    // until the value is found. A descriptor that cannot be read ends the search with its error.
    for (int index = 0; index < dev->ud_ddesc.bNumConfigurations; ++index) {
        usb_config_descriptor cd;
        if (usbd_status err = usbd_get_config_desc(dev, index, &cd))
            return err;
        if (cd.bConfigurationValue == value)
            return usbd_set_config_index(dev, index, msg);
    }
    return USBD_INVAL;
}

// Reads a descriptor of wTotalLength `length` whole, with retries; INVAL if it changes its mind.
static usbd_status read_whole(usbd_device* dev, uint8_t type, int index, void* buffer, uint16_t length)
{
    // Gives back the error of the last attempt. The caller compares the type and the total length
    // of what was read.
    usbd_status err = USBD_NORMAL_COMPLETION;
    for (int attempt = 0; attempt < USB_FULL_DESC_TRIES; ++attempt) {
        err = usbd_get_desc(dev, type, index, length, buffer);
        if (!err)
            break;
        // Waits after each failed attempt, the last included: three failures add 600 ms.
        usbd_delay_ms(dev, USB_DESC_RETRY_WAIT);
    }
    return err;
}

static usbd_status usbd_build_interfaces(usbd_device* dev)
{
    const int count = dev->ud_cdesc->bNumInterface;
    // Without an interface there would be nothing for a driver to attach to, so such a
    // configuration is refused.
    if (count == 0)
        return USBD_INVAL;
    dev->ud_ifaces = kmem_new_array<usbd_interface>(count);
    dev->ud_nifaces_alloc = count;
    for (int i = 0; i < count; ++i) {
        usbd_interface* iface = &dev->ud_ifaces[i];
        iface->ui_dev = dev;
        // Locked until its endpoints are in place. On an error the half-built array stays on the
        // device, and usbd_set_config_index() frees it.
        iface->ui_busy = -1;
        if (usbd_status err = usbd_fill_iface_data(dev, i, 0))
            return err;
        iface->ui_busy = 0;
    }
    return USBD_NORMAL_COMPLETION;
}

// Drops the current configuration first, then reads, checks, selects and builds the new one. No
// driver or pipe may still use the old interfaces. If a later step fails, the device record is
// left unconfigured rather than back in its old configuration.
usbd_status usbd_set_config_index(usbd_device* dev, int index, bool msg)
{
    if (index != USB_UNCONFIG_INDEX && index >= dev->ud_ddesc.bNumConfigurations) {
        printf("usbd_set_config_index: illegal index\n");
        return USBD_INVAL;
    }
    if (dev->ud_config != USB_UNCONFIG_NO || dev->ud_cdesc)
        usbd_free_config(dev);
    if (index == USB_UNCONFIG_INDEX)
        return usbd_set_config(dev, USB_UNCONFIG_NO);

    usb_config_descriptor cd;
    if (usbd_status err = usbd_get_config_desc(dev, index, &cd))
        return err;
    const uint16_t total = cd.wTotalLength;
    // The fixed fields are read from a block of this size, so it must hold at least the basic
    // descriptor.
    if (total < USB_CONFIG_DESCRIPTOR_SIZE)
        return USBD_INVAL;
    auto* cdesc = static_cast<usb_config_descriptor*>(kmem_alloc(total, KM_SLEEP));
    // Stored before the read, so that usbd_free_config() at the end releases the block whichever
    // step fails.
    dev->ud_cdesc = cdesc;
    dev->ud_cdesc_size = total;
    usbd_status err = read_whole(dev, UDESC_CONFIG, index, cdesc, total);
    // The second answer may differ from the first. A larger wTotalLength would make cdesc_end()
    // point beyond the block that was allocated for the first one.
    if (!err && (cdesc->bDescriptorType != UDESC_CONFIG || uint16_t(cdesc->wTotalLength) != total))
        err = USBD_INVAL;

    // The BOS descriptor is read only at SuperSpeed and above. A device that fails to deliver it
    // goes on without one; only a stated total below the header's size fails the configuration.
    if (!err && (dev->ud_speed == USB_SPEED_SUPER || dev->ud_speed == USB_SPEED_SUPER_PLUS)) {
        usb_bos_descriptor bd;
        if (usbd_get_bos_desc(dev, 0, &bd) == USBD_NORMAL_COMPLETION) {
            const uint16_t bos_total = bd.wTotalLength;
            if (bos_total < sizeof bd) {
                err = USBD_INVAL;
            } else {
                auto* bdesc = static_cast<usb_bos_descriptor*>(kmem_alloc(bos_total, KM_SLEEP));
                if (read_whole(dev, UDESC_BOS, 0, bdesc, bos_total) || bdesc->bDescriptorType != UDESC_BOS ||
                    uint16_t(bdesc->wTotalLength) != bos_total) {
                    kmem_free(bdesc, bos_total);
                } else {
                    dev->ud_bdesc = bdesc;
                    dev->ud_bdesc_size = bos_total;
                }
            }
        }
    }

    // The budget is checked before the device is told to switch, so a configuration that needs too
    // much is never selected. If the port offers 100 mA and the configuration asks for 500 mA, the
    // result is USBD_NO_POWER.
    if (!err) {
        const int power = cdesc->bMaxPower * UC_POWER_FACTOR;
        const int budget = dev->ud_powersrc ? dev->ud_powersrc->up_power : USB_MAX_POWER;
        if (power > budget) {
            if (msg)
                printf("%s: device addr %d (config %d) exceeds power budget, %d mA > %d mA\n",
                       device_xname(dev->ud_bus->usbctl), dev->ud_addr, cdesc->bConfigurationValue, power,
                       budget);
            err = USBD_NO_POWER;
        } else {
            dev->ud_power = uint16_t(power);
            dev->ud_selfpowered = (cdesc->bmAttributes & UC_SELF_POWERED) != 0;
        }
    }
    // The device changes over first, and only then are the interfaces built from the descriptor.
    if (!err)
        err = usbd_set_config(dev, cdesc->bConfigurationValue);
    if (!err) {
        dev->ud_config = cdesc->bConfigurationValue;
        err = usbd_build_interfaces(dev);
    }
    if (err)
        usbd_free_config(dev);
    return err;
}

// Needs an interface without open pipes and returns USBD_IN_USE otherwise. The altindex is a
// position among the alternates, as in usbd_find_idesc().
usbd_status usbd_set_interface(usbd_interface* iface, int altindex)
{
    if (usbd_status err = usbd_iface_lock(iface))
        return err;
    usbd_status err = usbd_fill_iface_data(iface->ui_dev, iface->ui_index, altindex);
    if (!err) {
        // The request takes its numbers from the newly chosen descriptor, which is why
        // usbd_fill_iface_data() runs before it.
        const usb_device_request req = {.bmRequestType = UT_WRITE_INTERFACE,
                                        .bRequest = UR_SET_INTERFACE,
                                        .wValue = iface->ui_idesc->bAlternateSetting,
                                        .wIndex = iface->ui_idesc->bInterfaceNumber,
                                        .wLength = 0};
        err = usbd_do_request(iface->ui_dev, &req, nullptr);
    }
    usbd_iface_unlock(iface);
    return err;
}

// Driver search

static void usbd_properties(device* child, usbd_device* dev)
{
    prop_dictionary* dict = device_properties(child);
    const usb_device_descriptor& dd = dev->ud_ddesc;
    prop_dictionary_set_uint8(dict, "class", dd.bDeviceClass);
    prop_dictionary_set_uint8(dict, "subclass", dd.bDeviceSubClass);
    prop_dictionary_set_uint8(dict, "proto", dd.bDeviceProtocol);
    prop_dictionary_set_uint16(dict, "release", dd.bcdDevice);
    prop_dictionary_set_uint16(dict, "vendor-id", dd.idVendor);
    prop_dictionary_set_uint16(dict, "product-id", dd.idProduct);
    // A string that the device lacks leaves its property unset.
    if (dev->ud_vendor)
        prop_dictionary_set_string(dict, "vendor-string", dev->ud_vendor);
    if (dev->ud_product)
        prop_dictionary_set_string(dict, "product-string", dev->ud_product);
    if (dev->ud_serial)
        prop_dictionary_set_string(dict, "serialnumber", dev->ud_serial);
}

// Holds

usbd_device* usbd_hold_device(usbd_bus* bus, int addr)
{
    // A hold keeps the record from being freed until usbd_release_device(). The address is used as
    // an index without a check, so the caller must keep it within the table.
    mutex_guard held(bus->ub_lock);
    usbd_device* dev = bus->ub_devices[addr];
    // A device that is being reattached or taken away is treated as if it were not there.
    if (!dev || dev->ud_holdstate != usbd_hold_state::open)
        return nullptr;
    ++dev->ud_holds;
    return dev;
}

bool usbd_release_device(usbd_device* dev)
{
    usbd_bus* bus = dev->ud_bus;
    mutex_guard held(bus->ub_lock);
    KASSERT(dev->ud_holds > 0);
    // The condition variable is shared by the whole bus; a woken waiter checks the count of its
    // own device again.
    if (--dev->ud_holds == 0)
        cv_broadcast(&bus->ub_holdcv);
    // False tells the holder that the device is going away, and it must not touch the record after
    // this call.
    return dev->ud_holdstate != usbd_hold_state::leaving;
}

// Takes no new holds on the device and waits for those taken to be let go.
static void usbd_shut_device(usbd_device* dev, usbd_hold_state state)
{
    usbd_bus* bus = dev->ud_bus;
    mutex_guard held(bus->ub_lock);
    // The state changes before the wait, otherwise new holds could keep the count above zero
    // without end. A caller that holds the device itself would wait for ever.
    dev->ud_holdstate = state;
    while (dev->ud_holds > 0)
        cv_wait(&bus->ub_holdcv, bus->ub_lock);
}

static void usbd_open_device(usbd_device* dev)
{
    mutex_guard held(dev->ud_bus->ub_lock);
    dev->ud_holdstate = usbd_hold_state::open;
}

static void free_child_table(usbd_device* dev)
{
    // Frees the table only; the children in it are not detached here.
    kmem_delete_array(dev->ud_subdevs, dev->ud_subdevlen);
    dev->ud_subdevs = nullptr;
    dev->ud_subdevlen = 0;
    dev->ud_nifaces_claimed = 0;
}

static void fill_attach_args(usb_device_attach_args* uaa, usbd_device* dev, int port, bool usegeneric)
{
    const usb_device_descriptor& dd = dev->ud_ddesc;
    *uaa = {.uaa_port = port,
            .uaa_vendor = dd.idVendor,
            .uaa_product = dd.idProduct,
            .uaa_release = dd.bcdDevice,
            .uaa_device = dev,
            .uaa_class = dd.bDeviceClass,
            .uaa_subclass = dd.bDeviceSubClass,
            .uaa_proto = dd.bDeviceProtocol,
            .uaa_usegeneric = usegeneric};
}

static bool usbd_attachwholedevice(device* parent, usbd_device* dev, int port, bool usegeneric)
{
    usb_device_attach_args uaa;
    fill_attach_args(&uaa, dev, port, usegeneric);
    const int locators[USBDEVIFCF_NLOCS] = {port,           LOCATOR_ANY,     LOCATOR_ANY,
                                            uaa.uaa_vendor, uaa.uaa_product, uaa.uaa_release};
    // Marks configuration under the parent as unfinished while drivers are tried; the count must
    // be lowered on both outcomes, so it comes before the test of child.
    config_pending_incr(parent);
    device* child = config_found(parent, &uaa, usbd_print,
                                 {.submatch = config_stdsubmatch, .iattr = "usbdevif", .locators = locators});
    config_pending_decr(parent);
    if (!child)
        return false;
    free_child_table(dev);
    dev->ud_subdevs = kmem_new_array<device*>(1);
    // One slot stands for the whole device. usbd_reattach_steps() compares this length with the
    // number of interfaces to tell such a driver from interface drivers.
    dev->ud_subdevlen = 1;
    dev->ud_subdevs[0] = child;
    dev->ud_nifaces_claimed = 1;
    usbd_properties(child, dev);
    return true;
}

static void usbd_attachinterfaces(device* parent, usbd_device* dev, int port, const int* locators)
{
    const int count = dev->ud_subdevlen;
    // A driver may take more than the interface it is offered by clearing entries of ifaces.
    // offered keeps the list as it was before the call, so the difference shows what this child
    // took.
    kmem_array<usbd_interface*> ifaces(count), offered(count);
    // On a rescan, interfaces that already have a driver start out empty and are not offered
    // again.
    for (int i = 0; i < count; ++i)
        ifaces[i] = dev->ud_subdevs[i] ? nullptr : &dev->ud_ifaces[i];
    const usb_device_descriptor& dd = dev->ud_ddesc;
    for (int i = 0; i < count; ++i) {
        usbd_interface* iface = ifaces[i];
        if (!iface)
            continue;
        const usb_interface_descriptor* id = iface->ui_idesc;
        usb_interface_attach_args uiaa = {.uiaa_port = port,
                                          .uiaa_configno = dev->ud_cdesc->bConfigurationValue,
                                          .uiaa_ifaceno = id->bInterfaceNumber,
                                          .uiaa_vendor = dd.idVendor,
                                          .uiaa_product = dd.idProduct,
                                          .uiaa_release = dd.bcdDevice,
                                          .uiaa_device = dev,
                                          .uiaa_iface = iface,
                                          .uiaa_class = id->bInterfaceClass,
                                          .uiaa_subclass = id->bInterfaceSubClass,
                                          .uiaa_proto = id->bInterfaceProtocol,
                                          .uiaa_ifaces = ifaces.data(),
                                          .uiaa_nifaces = count};
        if (locators) {
            const int conf = locators[USBIFIFCF_CONFIGURATION], ifno = locators[USBIFIFCF_INTERFACE];
            // A rescan limited to one configuration or interface passes over the others;
            // LOCATOR_ANY matches every value.
            if ((conf != LOCATOR_ANY && conf != uiaa.uiaa_configno) ||
                (ifno != LOCATOR_ANY && ifno != uiaa.uiaa_ifaceno))
                continue;
        }
        const int ilocs[USBIFIFCF_NLOCS] = {port,
                                            uiaa.uiaa_configno,
                                            uiaa.uiaa_ifaceno,
                                            uiaa.uiaa_vendor,
                                            uiaa.uiaa_product,
                                            uiaa.uiaa_release};
        // Copied anew before each offer, so that interfaces taken by earlier children are not
        // credited to this one.
        memcpy(offered.data(), ifaces.data(), offered.size_bytes());
        device* child = config_found(parent, &uiaa, usbd_ifprint,
                                     {.submatch = config_stdsubmatch, .iattr = "usbifif", .locators = ilocs});
        if (!child)
            continue;
        usbd_properties(child, dev);
        // The interface that was offered belongs to the child even if the driver did not clear the
        // entry itself.
        ifaces[i] = nullptr;
        // The attach may sleep, and a detach of the device's other children meanwhile gives the table back.
        // The child owns what it took from the list: slots that a child detached meanwhile left empty were
        // not offered to it.
        if (!dev->ud_subdevs) {
            dev->ud_subdevs = kmem_new_array<device*>(size_t(count));
            dev->ud_subdevlen = count;
            dev->ud_nifaces_claimed = 0;
        }
        // With three interfaces, a driver offered the first that also clears the second leaves
        // {null, null, third}. The child is entered in slots 0 and 1, the claimed count rises by
        // 2, and the outer loop goes on to the third.
        for (int j = 0; j < count; ++j) {
            if (offered[j] && !ifaces[j]) {
                dev->ud_subdevs[j] = child;
                ++dev->ud_nifaces_claimed;
            }
        }
    }
}

// Offers the device whole, then configuration by configuration to interface drivers, then to
// generic drivers. Finding no driver is still a success, so the device stays on the bus and can be
// offered again later.
usbd_status usbd_probe_and_attach(device* parent, usbd_device* dev, int port, int addr)
{
    if (usbd_attachwholedevice(parent, dev, port, false))
        return USBD_NORMAL_COMPLETION;
    const int nconfigs = dev->ud_ddesc.bNumConfigurations;
    for (int index = 0; index < nconfigs; ++index) {
        // One configuration that cannot be set ends the whole search, and for a new device the
        // error leads to its removal.
        if (usbd_status err = usbd_set_config_index(dev, index, true)) {
            printf("%s: port %d, set config at addr %d failed\n", device_xname(parent), port, addr);
            return err;
        }
        // The table gets one empty slot for each interface of this configuration, and the claimed
        // count starts again from zero.
        free_child_table(dev);
        dev->ud_subdevlen = dev->ud_cdesc->bNumInterface;
        dev->ud_subdevs = kmem_new_array<device*>(dev->ud_subdevlen);
        usbd_attachinterfaces(parent, dev, port, nullptr);
        // The first configuration in which a driver takes an interface is kept; the later ones are
        // not tried.
        if (dev->ud_nifaces_claimed > 0)
            return USBD_NORMAL_COMPLETION;
        free_child_table(dev);
    }
    // The loop leaves the device in its last configuration, so a device with several goes back to
    // the first for the generic driver. With a single one, index 0 is still set. The message about
    // power is turned off because the loop has already had its chance to print it.
    if (nconfigs > 1)
        (void)usbd_set_config_index(dev, 0, false);
    (void)usbd_attachwholedevice(parent, dev, port, true);
    return USBD_NORMAL_COMPLETION;
}

static usbd_status usbd_reattach_steps(device* parent, usbd_device* dev, int port, const int* locators)
{
    const usb_device_descriptor& dd = dev->ud_ddesc;
    if (locators) {
        const int wanted[][2] = {{locators[USBDEVIFCF_PORT], port},
                                 {locators[USBDEVIFCF_VENDOR], dd.idVendor},
                                 {locators[USBDEVIFCF_PRODUCT], dd.idProduct},
                                 {locators[USBDEVIFCF_RELEASE], dd.bcdDevice}};
        for (const auto& [locator, value] : wanted) {
            // A rescan meant for another port or device is no error; there is just nothing to do.
            if (locator != LOCATOR_ANY && locator != value)
                return USBD_NORMAL_COMPLETION;
        }
    }
    // No table means that no driver holds any part of the device, so the full search runs again.
    if (!dev->ud_subdevs)
        return usbd_probe_and_attach(parent, dev, port, dev->ud_addr);
    if (!dev->ud_cdesc || dev->ud_subdevlen != dev->ud_cdesc->bNumInterface)
        return USBD_NORMAL_COMPLETION; // a whole-device or generic driver has it
    // One empty slot is enough reason for a pass, since usbd_attachinterfaces() itself goes
    // through all the free interfaces.
    for (int i = 0; i < dev->ud_subdevlen; ++i) {
        if (!dev->ud_subdevs[i]) {
            usbd_attachinterfaces(parent, dev, port, locators);
            break;
        }
    }
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_attach_roothub(device* parent, usbd_device* dev)
{
    usb_device_attach_args uaa;
    fill_attach_args(&uaa, dev, 0, false);
    // The root hub has no port above it and is offered under an attribute of its own, so hub
    // drivers bind to it without locators or a print function.
    device* child = config_found(parent, &uaa, nullptr, {.iattr = "usbroothubif"});
    if (!child)
        return USBD_NORMAL_COMPLETION;
    dev->ud_subdevs = kmem_new_array<device*>(1);
    dev->ud_subdevlen = 1;
    dev->ud_subdevs[0] = child;
    dev->ud_nifaces_claimed = 1;
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_reattach_device(device* parent, usbd_device* dev, int port, const int* locators)
{
    // Holders may be reading the child table, which the search can replace. The state is closed
    // and not leaving, so usbd_release_device() still returns true: the device remains.
    usbd_shut_device(dev, usbd_hold_state::closed);
    const usbd_status err = usbd_reattach_steps(parent, dev, port, locators);
    // Done on failure too, or the device could not be held again.
    usbd_open_device(dev);
    return err;
}

// Enumeration

static bool valid_ep0_size(uint8_t size)
{
    static constexpr uint8_t sizes[] = {8, 16, 32, 64}; // the only sizes the standard allows endpoint 0
    for (uint8_t s : sizes)
        if (size == s)
            return true;
    return false;
}

static usbd_status reopen_pipe0(usbd_device* dev)
{
    // The pointer is cleared before the old pipe goes, so that a failed setup leaves null and a
    // later cleanup does not kill the same pipe twice.
    if (dev->ud_pipe0)
        usbd_kill_pipe(std::exchange(dev->ud_pipe0, nullptr));
    return usbd_setup_pipe_flags(dev, nullptr, &dev->ud_ep0, USBD_DEFAULT_INTERVAL, &dev->ud_pipe0,
                                 PIPE_MPSAFE);
}

// The lowest free address, or 0.
static int usbd_getnewaddr(usbd_bus* bus)
{
    // Address 0 is what a device answers to before it has its own, so the search starts at 1: with
    // 1, 2 and 4 in use the result is 3. The address is not reserved here; the slot is filled once
    // the device has accepted it.
    mutex_guard held(bus->ub_lock);
    for (int addr = 1; addr < USB_MAX_DEVICES; ++addr)
        if (!bus->ub_devices[addr])
            return addr;
    return 0;
}

// Returns at the first failure without cleaning up; usbd_new_device() removes the device then. The
// default pipe is opened three times: for the first read, with the packet size the device
// reported, and at the new address.
static usbd_status usbd_new_device_steps(device* parent, usbd_bus* bus, usbd_device* dev, int port, int addr,
                                         usbd_port* up)
{
    if (usbd_status err = reopen_pipe0(dev))
        return err;
    usbd_status err = USBD_NORMAL_COMPLETION;
    for (int failures = 0; failures < USB_INITIAL_DESC_TRIES; ++failures) {
        err = usbd_get_initial_ddesc(dev, &dev->ud_ddesc);
        if (!err)
            break;
        usbd_delay_ms(dev, USB_DESC_RETRY_WAIT);
        // Ten attempts are made, with a port reset after the fourth and the eighth failure. A root
        // hub has no parent hub whose port could be reset.
        if ((failures + 1) % USB_INITIAL_DESC_RESET_AFTER == 0 && up->up_parent) {
            usb_port_status ps;
            (void)usbd_reset_port(up->up_parent, port, &ps);
        }
    }
    if (err)
        return err;
    // Puts the device back into its default state before it is given an address.
    if (up->up_parent) {
        usb_port_status ps;
        (void)usbd_reset_port(up->up_parent, port, &ps);
    }
    static constexpr uint8_t HS_EP0_PACKET = 64;
    // The standard allows only 64 here, so at high speed whatever the device said is replaced
    // before the size is checked.
    if (dev->ud_speed == USB_SPEED_HIGH)
        dev->ud_ddesc.bMaxPacketSize = HS_EP0_PACKET;
    if (dev->ud_ddesc.bDescriptorType != UDESC_DEVICE || dev->ud_ddesc.bLength < USB_DEVICE_DESCRIPTOR_SIZE)
        return USBD_INVAL;
    // A packet size the standard does not allow would later divide by zero or split packets wrongly.
    if (!valid_ep0_size(dev->ud_ddesc.bMaxPacketSize))
        return USBD_INVAL;
    // ud_ep0 points to this descriptor, so the size must be in place before the pipe is opened
    // again.
    dev->ud_ep0desc.wMaxPacketSize = dev->ud_ddesc.bMaxPacketSize;
    if (usbd_status reopen = reopen_pipe0(dev))
        return reopen;

    if (usbd_set_address(dev, addr) != USBD_NORMAL_COMPLETION)
        return USBD_SET_ADDR_FAILED;
    // The device needs a moment before it answers at the new address.
    usbd_delay_ms(dev, USB_SET_ADDRESS_SETTLE);
    dev->ud_addr = uint8_t(addr);
    {
        mutex_guard held(bus->ub_lock);
        // The slot is taken from here on, while usbd_open_device() at the end is what lets holders
        // in.
        bus->ub_devices[addr] = dev;
    }
    if (usbd_status reopen = reopen_pipe0(dev))
        return reopen;

    if (usbd_status full = usbd_get_device_desc(dev, &dev->ud_ddesc))
        return full;
    // The full read has overwritten the descriptor, so the earlier check no longer covers it.
    if (dev->ud_ddesc.bDescriptorType != UDESC_DEVICE || dev->ud_ddesc.bLength < USB_DEVICE_DESCRIPTOR_SIZE)
        return USBD_INVAL;
    // The lookup needs vendor, product and release, which are known only after the full read.
    dev->ud_quirks = usbd_find_quirk(&dev->ud_ddesc);
    dev->ud_power = USB_MIN_POWER;
    dev->ud_selfpowered = 0;
    usbd_get_device_strings(dev);
    usbd_add_dev_event(USB_EVENT_DEVICE_ATTACH, dev);
    const usbd_status attached =
        port == 0 ? usbd_attach_roothub(parent, dev) : usbd_probe_and_attach(parent, dev, port, addr);
    if (!attached)
        usbd_open_device(dev);
    return attached;
}

usbd_status usbd_new_device(device* parent, usbd_bus* bus, int depth, int speed, int port, usbd_port* up)
{
    // A controller that supplies its own enumeration takes over completely, and the rest of this
    // function is not used for it.
    if (bus->ub_methods->newdev)
        return bus->ub_methods->newdev(parent, bus, depth, speed, port, up);
    const int addr = usbd_getnewaddr(bus);
    if (addr == 0) {
        printf("%s: No free USB addresses, new device ignored.\n", device_xname(bus->usbctl));
        return USBD_NO_ADDR;
    }
    auto* dev = kmem_new<usbd_device>();
    dev->ud_bus = bus;
    static constexpr uint16_t FS_EP0_PACKET = 64, LS_EP0_PACKET = 8;
    // A starting value until the device has told its own size: 64 bytes from full speed up, 8 at
    // low speed. usbd_new_device_steps() replaces it with the reported one.
    dev->ud_ep0desc = {.bLength = USB_ENDPOINT_DESCRIPTOR_SIZE,
                       .bDescriptorType = UDESC_ENDPOINT,
                       .bEndpointAddress = 0,
                       .bmAttributes = UE_CONTROL,
                       .wMaxPacketSize = speed >= USB_SPEED_FULL ? FS_EP0_PACKET : LS_EP0_PACKET,
                       .bInterval = 0};
    // Points into the record itself, so the record must not be copied or moved.
    dev->ud_ep0 = {.ue_edesc = &dev->ud_ep0desc, .ue_refcnt = 0, .ue_toggle = 0};
    dev->ud_quirks = &usbd_no_quirk;
    dev->ud_depth = uint8_t(depth);
    dev->ud_powersrc = up;
    dev->ud_myhub = up->up_parent;
    // Must precede the search below, which finds the port by comparing up_dev with the device
    // under the hub.
    up->up_dev = dev;

    // The nearest high-speed hub above, and its port on the path down to this device.
    usbd_device* below = dev;
    // With a high-speed hub A, a full-speed hub B on it and the device on B, the loop passes over
    // B, remembers it as below, and finds the port of A whose up_dev is B.
    for (usbd_device* hub = up->up_parent; hub; below = hub, hub = hub->ud_myhub) {
        if (hub->ud_speed != USB_SPEED_HIGH)
            continue;
        for (int p = 0; p < hub->ud_hub->uh_nports; ++p)
            if (hub->ud_hub->uh_ports[p].up_dev == below)
                dev->ud_myhsport = &hub->ud_hub->uh_ports[p];
        if (!dev->ud_myhsport)
            panic("usbd_new_device: cannot find HS port");
        break;
    }
    dev->ud_speed = uint8_t(speed);
    dev->ud_langid = -1;
    dev->ud_cookie = usb_cookie_next++;

    const usbd_status err = usbd_new_device_steps(parent, bus, dev, port, addr, up);
    // Takes back whatever the steps had set up, including the entries in the port and in the
    // address table; the record is gone afterwards.
    if (err)
        usbd_remove_device(dev, up);
    return err;
}

// Removes a device whose drivers are not attached, such as one that failed to enumerate. The port
// may be null.
void usbd_remove_device(usbd_device* dev, usbd_port* up)
{
    // The default pipe is suspended before the wait, so that a holder with a request on it can
    // finish and let go.
    if (dev->ud_pipe0)
        usbd_suspend_pipe(dev->ud_pipe0);
    usbd_shut_device(dev, usbd_hold_state::leaving);
    if (dev->ud_pipe0)
        usbd_kill_pipe(std::exchange(dev->ud_pipe0, nullptr));
    usbd_bus* bus = dev->ud_bus;
    {
        // Readers of the port and address tables use the same lock, so none of them can pick up
        // the record after this block.
        mutex_guard held(bus->ub_lock);
        if (up)
            up->up_dev = nullptr;
        // A device that failed before it was given an address was never entered, so the slot is
        // cleared only if it really points to this one.
        if (bus->ub_devices[dev->ud_addr] == dev)
            bus->ub_devices[dev->ud_addr] = nullptr;
    }
    usbd_free_config(dev);
    free_child_table(dev);
    free_device_strings(dev);
    kmem_delete(dev);
}

// Frees a record that others can no longer reach. Unlike usbd_remove_device() it neither waits for
// holders nor clears the port and address tables, so the caller must have done both.
void usb_free_device(usbd_device* dev)
{
    if (dev->ud_pipe0)
        usbd_kill_pipe(std::exchange(dev->ud_pipe0, nullptr));
    usbd_free_config(dev);
    free_child_table(dev);
    free_device_strings(dev);
    kmem_delete(dev);
}

// Detaches the drivers of the device on a port and frees it. An empty port counts as done. If a
// driver refuses, its error is returned and the device stays, without the children already
// detached.
int usb_disconnect_port(usbd_port* up, device* parent, int flags)
{
    usbd_device* dev = up->up_dev;
    if (!dev)
        return 0;
    usbd_suspend_pipe(dev->ud_pipe0);
    // A holder may be reading the child table or the hub's ports, which the detaches below free.
    usbd_shut_device(dev, usbd_hold_state::leaving);
    // Detaching a child changes the table (the last one frees it), so walk a copy, and detach an instance
    // that holds several interfaces only once.
    const int count = dev->ud_subdevlen;
    kmem_array<device*> children(count);
    for (int i = 0; i < count; ++i)
        children[i] = dev->ud_subdevs[i];
    for (int i = 0; i < count; ++i) {
        device* child = children[i];
        if (!child)
            continue;
        // For children {A, A, B}, the first pass clears the second A, so that the loop next
        // detaches B and not a driver that no longer exists.
        for (int j = i + 1; j < count; ++j)
            if (children[j] == child)
                children[j] = nullptr;
        char name[DEVICE_XNAME_SIZE];
        // Copied now because the name belongs to the child, which is gone when the message is
        // printed.
        strlcpy(name, device_xname(child), sizeof name);
        if (const int error = config_detach(child, flags)) {
            // The device stays: its default pipe takes requests again.
            usbd_resume_pipe(dev->ud_pipe0);
            // Lets holders in again, since the device remains on the port.
            usbd_open_device(dev);
            return error;
        }
        printf("%s: at %s", name, device_xname(parent));
        if (up->up_portno != 0)
            printf(" port %d", up->up_portno);
        printf(" (addr %d) disconnected\n", dev->ud_addr);
    }
    usbd_bus* bus = dev->ud_bus;
    {
        mutex_guard held(bus->ub_lock);
        if (bus->ub_devices[dev->ud_addr] == dev)
            bus->ub_devices[dev->ud_addr] = nullptr;
        up->up_dev = nullptr;
    }
    // The event is built from the record, so it has to be sent before the record is freed.
    usbd_add_dev_event(USB_EVENT_DEVICE_DETACH, dev);
    usb_free_device(dev);
    return 0;
}

usbd_status usbd_reload_device_desc(usbd_device* dev)
{
    // Renews the descriptor and the quirks that depend on it; strings, configuration and drivers
    // stay as they are.
    if (usbd_status err = usbd_get_device_desc(dev, &dev->ud_ddesc))
        return err;
    if (dev->ud_ddesc.bDescriptorType != UDESC_DEVICE || dev->ud_ddesc.bLength < USB_DEVICE_DESCRIPTOR_SIZE)
        return USBD_INVAL;
    dev->ud_quirks = usbd_find_quirk(&dev->ud_ddesc);
    return USBD_NORMAL_COMPLETION;
}

// Device reports

void usbd_fill_deviceinfo(usbd_device* dev, usb_device_report* di, bool usedev)
{
    di->udi_bus = uint8_t(device_unit(dev->ud_bus->usbctl));
    di->udi_addr = dev->ud_addr;
    di->udi_cookie = dev->ud_cookie;
    // With usedev the names are read from the device, which may sleep; otherwise the copies made
    // at enumeration are used.
    usbd_devinfo_vp(dev, di->udi_vendor, sizeof di->udi_vendor, di->udi_product, sizeof di->udi_product,
                    usedev, true);
    usbd_printBCD(di->udi_release, sizeof di->udi_release, dev->ud_ddesc.bcdDevice);
    // A missing serial number stays empty, since unlike vendor and product there is no number to
    // show in its place.
    di->udi_serial[0] = '\0';
    if (usedev) {
        if (char* serial = usbd_get_trimmed_string(dev, dev->ud_ddesc.iSerialNumber, true)) {
            strlcpy(di->udi_serial, serial, sizeof di->udi_serial);
            kmem_free(serial, USB_MAX_STRING);
        }
    } else if (dev->ud_serial) {
        strlcpy(di->udi_serial, dev->ud_serial, sizeof di->udi_serial);
    }
    // Takes the bus lock for a hub, so the caller must not hold it.
    usb_report_fill_common(dev, di);
}

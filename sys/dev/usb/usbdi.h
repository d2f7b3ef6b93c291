// The USB driver interface: pipes, transfers, requests, configuration and tasks.
//
// Every USB call returns a usbd_status, except usbd_create_xfer(), which returns an error number. Calls that
// may sleep need a thread and no USB lock; control requests default to a 5000 ms timeout. Completion
// callbacks run in the controller's soft interrupt without the bus lock: they may start asynchronous
// transfers, read a transfer's status and queue tasks, but must not sleep or close pipes. Work that sleeps
// goes to a task (usb_add_task).
//
// Drivers keep a dying flag, set when they are deactivated or detached; entry points then fail with EIO and
// completions stop starting transfers again.
#pragma once

#include <initializer_list>

#include "dev/usb/usb.h"
#include "lib/list.h"

struct device;
struct usbd_bus;
struct usbd_device;
struct usbd_interface;
struct usbd_pipe;
struct usbd_xfer;
struct usbd_quirks;
struct mutex;
struct timeval;

enum usbd_status : uint8_t {
    USBD_NORMAL_COMPLETION = 0,
    USBD_IN_PROGRESS,
    USBD_PENDING_REQUESTS,
    USBD_NOT_STARTED,
    USBD_INVAL,
    USBD_NOMEM,
    USBD_CANCELLED,
    USBD_BAD_ADDRESS,
    USBD_IN_USE,
    USBD_NO_ADDR,
    USBD_SET_ADDR_FAILED,
    USBD_NO_POWER,
    USBD_TOO_DEEP,
    USBD_IOERROR,
    USBD_NOT_CONFIGURED,
    USBD_TIMEOUT,
    USBD_SHORT_XFER,
    USBD_STALLED,
    USBD_INTERRUPTED,
    USBD_ERROR_MAX, // never returned
};

// The name of a status, or its number for one that has none.
const char* usbd_errstr(int status);

// Transfer flags.
inline constexpr uint16_t XFER_SYNCHRONOUS = 0x02;
inline constexpr uint16_t XFER_SHORT_OK = USBD_SHORT_XFER_OK;
inline constexpr uint16_t XFER_FORCE_SHORT = 0x08; // an OUT transfer of whole packets ends with an empty one
inline constexpr uint16_t XFER_SYNCHRONOUS_SIG = 0x10;
inline constexpr uint16_t XFER_MPSAFE = 0x80;

// Pipe-open flags.
inline constexpr uint8_t PIPE_EXCLUSIVE = 0x01;
inline constexpr uint8_t PIPE_MPSAFE = 0x80;

inline constexpr uint32_t USBD_NO_TIMEOUT = 0;
inline constexpr uint32_t USBD_DEFAULT_TIMEOUT = 5000; // ms
inline constexpr int USBD_DEFAULT_INTERVAL = -1;       // the endpoint's own bInterval

using usbd_callback = void (*)(usbd_xfer* xfer, void* priv, usbd_status status);

// Pipes

usbd_status usbd_open_pipe(usbd_interface* iface, uint8_t address, uint8_t flags, usbd_pipe** pipe);
usbd_status usbd_open_pipe_ival(usbd_interface* iface, uint8_t address, uint8_t flags, usbd_pipe** pipe,
                                int ival);
// A pipe that keeps one transfer of `length` bytes, started again after every completion.
usbd_status usbd_open_pipe_intr(usbd_interface* iface, uint8_t address, uint8_t flags, usbd_pipe** pipe,
                                void* priv, void* buffer, uint32_t length, usbd_callback callback, int ival);
void usbd_close_pipe(usbd_pipe* pipe);
void usbd_abort_pipe(usbd_pipe* pipe);
void usbd_abort_default_pipe(usbd_device* dev);
// Refuses every transfer with CANCELLED until it is resumed.
void usbd_suspend_pipe(usbd_pipe* pipe);
void usbd_resume_pipe(usbd_pipe* pipe);
usbd_status usbd_clear_endpoint_stall(usbd_pipe* pipe);
void usbd_clear_endpoint_stall_async(usbd_pipe* pipe); // may be called from a completion
void usbd_clear_endpoint_toggle(usbd_pipe* pipe);
usbd_device* usbd_pipe2device_handle(usbd_pipe* pipe);
usbd_pipe* usbd_get_pipe0(usbd_device* dev);

// Transfers

[[nodiscard]] int usbd_create_xfer(usbd_pipe* pipe, size_t length, unsigned flags, unsigned nframes,
                                   usbd_xfer** xfer);
void usbd_destroy_xfer(usbd_xfer* xfer);
// The transfer must be idle. A null buffer stands for the transfer's own.
void usbd_setup_xfer(usbd_xfer* xfer, void* priv, void* buffer, uint32_t length, uint16_t flags,
                     uint32_t timeout, usbd_callback callback);
void usbd_setup_default_xfer(usbd_xfer* xfer, usbd_device* dev, void* priv, uint32_t timeout,
                             const usb_device_request* request, void* buffer, uint32_t length, uint16_t flags,
                             usbd_callback callback);
void usbd_setup_isoc_xfer(usbd_xfer* xfer, void* priv, const uint16_t* frame_lengths, uint32_t nframes,
                          uint16_t flags, usbd_callback callback);
usbd_status usbd_transfer(usbd_xfer* xfer);
usbd_status usbd_sync_transfer(usbd_xfer* xfer);
usbd_status usbd_sync_transfer_sig(usbd_xfer* xfer);
// For callbacks; each out-pointer may be null.
void usbd_get_xfer_status(usbd_xfer* xfer, void** priv, void** buffer, uint32_t* count, usbd_status* status);
void* usbd_get_buffer(usbd_xfer* xfer);
// A pipe with the one transfer that a driver keeps on it.
struct usbd_pipe_with_xfer {
    usbd_pipe** pipe;
    usbd_xfer** xfer;
};
// Gives them back: every pipe is aborted before any transfer goes, so that no completion finds its transfer
// freed, and each transfer goes before the pipes close. Null ones are passed over; all are left null.
void usbd_close_pipes_with_xfers(std::initializer_list<usbd_pipe_with_xfer> pipes);
void usbd_set_polling(usbd_device* dev, bool on);
void usbd_dopoll(usbd_interface* iface);
bool usbd_ratecheck(timeval* last); // one message in 250 ms

// Requests on the default pipe

usbd_status usbd_do_request(usbd_device* dev, const usb_device_request* request, void* data);
usbd_status usbd_do_request_flags(usbd_device* dev, const usb_device_request* request, void* data,
                                  uint16_t flags, int* actlen, uint32_t timeout);
usbd_status usbd_do_request_len(usbd_device* dev, const usb_device_request* request, size_t length,
                                void* data, uint16_t flags, int* actlen, uint32_t timeout);

usbd_status usbd_get_desc(usbd_device* dev, int type, int index, int length, void* buffer);
usbd_status usbd_get_config_desc(usbd_device* dev, int index, usb_config_descriptor* buffer);
usbd_status usbd_get_config_desc_full(usbd_device* dev, int index, void* buffer, int size);
usbd_status usbd_get_bos_desc(usbd_device* dev, int index, usb_bos_descriptor* buffer);
usbd_status usbd_get_device_desc(usbd_device* dev, usb_device_descriptor* buffer);
usbd_status usbd_get_initial_ddesc(usbd_device* dev, usb_device_descriptor* buffer);
usbd_status usbd_get_string_desc(usbd_device* dev, int index, int language, usb_string_descriptor* buffer,
                                 int* size);
usbd_status usbd_get_device_status(usbd_device* dev, usb_status* buffer);
usbd_status usbd_get_config(usbd_device* dev, uint8_t* value);
usbd_status usbd_set_config(usbd_device* dev, int value);
usbd_status usbd_set_address(usbd_device* dev, int address);
usbd_status usbd_get_interface(usbd_interface* iface, uint8_t* alternate);
usbd_status usbd_clear_endpoint_feature(usbd_device* dev, int endpoint, int selector);
usbd_status usbd_get_hub_status(usbd_device* dev, usb_hub_status* buffer);
usbd_status usbd_get_port_status(usbd_device* dev, int port, usb_port_status* buffer);
usbd_status usbd_get_port_status_ext(usbd_device* dev, int port, void* buffer);
usbd_status usbd_clear_hub_feature(usbd_device* dev, int selector);
usbd_status usbd_set_hub_feature(usbd_device* dev, int selector);
usbd_status usbd_clear_port_feature(usbd_device* dev, int port, int selector);
usbd_status usbd_set_port_feature(usbd_device* dev, int port, int selector);
usbd_status usbd_set_port_u1_timeout(usbd_device* dev, int port, int timeout);
usbd_status usbd_set_port_u2_timeout(usbd_device* dev, int port, int timeout);
usbd_status usbd_set_idle(usbd_interface* iface, int duration, int id);
usbd_status usbd_get_protocol(usbd_interface* iface, uint8_t* report);
usbd_status usbd_set_protocol(usbd_interface* iface, int report);
usbd_status usbd_set_report(usbd_interface* iface, int type, int id, void* data, int length);
usbd_status usbd_get_report(usbd_interface* iface, int type, int id, void* data, int length);
usbd_status usbd_get_report_descriptor(usbd_device* dev, int ifaceno, int size, void* buffer);
const usb_hid_descriptor* usbd_get_hid_descriptor(usbd_interface* iface);
// The caller frees *descriptor with kmem_free(*descriptor, *size).
usbd_status usbd_read_report_desc(usbd_interface* iface, void** descriptor, int* size);

// `buffer` holds USB_MAX_ENCODED_STRING_LEN bytes.
usbd_status usbd_get_string(usbd_device* dev, int index, char* buffer);
usbd_status usbd_get_string0(usbd_device* dev, int index, char* buffer, bool unicode);

// Synchronous, interruptible transfers on a driver's pipe; an error clears the endpoint's stall.
usbd_status usbd_bulk_transfer(usbd_xfer* xfer, usbd_pipe* pipe, uint16_t flags, uint32_t timeout,
                               void* buffer, uint32_t* size);
usbd_status usbd_intr_transfer(usbd_xfer* xfer, usbd_pipe* pipe, uint16_t flags, uint32_t timeout,
                               void* buffer, uint32_t* size);
// What a read or write of a device file answers for such a transfer: 0, EINTR for a signal, ETIMEDOUT, else
// EIO.
int usbd_transfer_errno(usbd_status status);

// Walks the descriptors of a device's current configuration without leaving it.
struct usb_desc_iter {
    const uint8_t* cur;
    const uint8_t* end;
};
void usb_desc_iter_init(usbd_device* dev, usb_desc_iter* iter);
const usb_descriptor* usb_desc_iter_peek(usb_desc_iter* iter);
const usb_descriptor* usb_desc_iter_next(usb_desc_iter* iter);
const usb_interface_descriptor* usb_desc_iter_next_interface(usb_desc_iter* iter);
const usb_descriptor* usb_desc_iter_next_non_interface(usb_desc_iter* iter);
inline constexpr int USBD_SUBTYPE_ANY = -1;
const usb_descriptor* usb_find_desc(usbd_device* dev, int type, int subtype);
const usb_descriptor* usb_find_desc_if(usbd_device* dev, int type, int subtype,
                                       const usb_interface_descriptor* idesc);

// Configuration. Only a driver that owns the whole device changes its configuration.

inline constexpr int USB_UNCONFIG_INDEX = -1;
inline constexpr int USB_UNCONFIG_NO = 0;
usbd_status usbd_set_config_no(usbd_device* dev, int value, bool msg);
usbd_status usbd_set_config_index(usbd_device* dev, int index, bool msg);
usbd_status usbd_set_interface(usbd_interface* iface, int altindex);
usbd_status usbd_device2interface_handle(usbd_device* dev, uint8_t index, usbd_interface** iface);
usbd_status usbd_interface_count(usbd_device* dev, uint8_t* count);
usbd_status usbd_endpoint_count(usbd_interface* iface, uint8_t* count);
usbd_status usbd_interface2device_handle(usbd_interface* iface, usbd_device** dev);
usb_config_descriptor* usbd_get_config_descriptor(usbd_device* dev);
usb_device_descriptor* usbd_get_device_descriptor(usbd_device* dev);
usb_interface_descriptor* usbd_get_interface_descriptor(usbd_interface* iface);
usb_endpoint_descriptor* usbd_interface2endpoint_descriptor(usbd_interface* iface, uint8_t index);
usb_endpoint_descriptor* usbd_get_endpoint_descriptor(usbd_interface* iface, uint8_t address);
int usbd_get_interface_altindex(usbd_interface* iface);
// The first IN and the first OUT endpoint of a transfer type (UE_BULK, UE_INTERRUPT) on an interface, null
// where there is none. False when a descriptor cannot be read; *bad is then its index.
struct usb_endpoint_pair {
    const usb_endpoint_descriptor* in;
    const usb_endpoint_descriptor* out;
};
bool usbd_find_endpoints(usbd_interface* iface, int type, usb_endpoint_pair* pair, int* bad);
int usbd_get_no_alts(const usb_config_descriptor* cdesc, int ifaceno);
const usbd_quirks* usbd_get_quirks(usbd_device* dev);
usbd_status usbd_reload_device_desc(usbd_device* dev);

// Identification

// "vendor (0x0000) product (0x0000), class 9/0, rev 1.00/1.00, addr 1"; free it with usbd_devinfo_free().
char* usbd_devinfo_alloc(usbd_device* dev, bool showclass);
void usbd_devinfo_free(char* devinfo);
// What a driver's attach prints first: the end of the autoconfiguration line, then the device's identity
// on a line of its own.
void usbd_attach_banner(device* self, usbd_device* dev);
void usbd_devinfo_vp(usbd_device* dev, char* vendor, size_t vlen, char* product, size_t plen, bool usedev,
                     bool useencoded);
int usbd_printBCD(char* buffer, size_t length, int bcd);

// Device-id tables: arrays of records that begin with these.
struct usb_devno {
    uint16_t ud_vendor;
    uint16_t ud_product;
};
inline constexpr uint16_t USB_PRODUCT_ANY = 0xffff;
const usb_devno* usb_match_device(const usb_devno* table, size_t count, size_t entry_size, uint16_t vendor,
                                  uint16_t product);

template <typename T, size_t N>
const T* usb_lookup(const T (&table)[N], uint16_t vendor, uint16_t product)
{
    static_assert(std::is_standard_layout_v<T>);
    return reinterpret_cast<const T*>(
        usb_match_device(reinterpret_cast<const usb_devno*>(&table[0]), N, sizeof(T), vendor, product));
}

// Delays; they busy-wait while polling or cold. The locked forms let go of `lock` while they sleep.
void usbd_delay_ms(usbd_device* dev, unsigned ms);
void usb_delay_ms(usbd_bus* bus, unsigned ms);
void usbd_delay_ms_locked(usbd_device* dev, unsigned ms, mutex* lock);
void usb_delay_ms_locked(usbd_bus* bus, unsigned ms, mutex* lock);

// Match priorities, the highest winning.
inline constexpr int UMATCH_HIGHEST = 15;
inline constexpr int UMATCH_VENDOR_PRODUCT = 13;
inline constexpr int UMATCH_DEVCLASS_DEVSUBCLASS = 10;
inline constexpr int UMATCH_VENDOR_PRODUCT_CONF_IFACE = 8;
inline constexpr int UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO = 5;
inline constexpr int UMATCH_IFACECLASS_IFACESUBCLASS = 4;
inline constexpr int UMATCH_IFACECLASS = 3;
inline constexpr int UMATCH_IFACECLASS_GENERIC = 2;
inline constexpr int UMATCH_GENERIC = 1;
inline constexpr int UMATCH_NONE = 0;

// A driver's match against its id table: `priority` when the table lists the device.
template <typename T, size_t N>
int usb_lookup_match(const T (&table)[N], int vendor, int product, int priority = UMATCH_VENDOR_PRODUCT)
{
    return usb_lookup(table, uint16_t(vendor), uint16_t(product)) ? priority : UMATCH_NONE;
}

// What a driver of "usbdevif" (a whole device) or "usbroothubif" is attached with.
struct usb_device_attach_args {
    int uaa_port;
    int uaa_vendor;
    int uaa_product;
    int uaa_release;
    usbd_device* uaa_device;
    int uaa_class;
    int uaa_subclass;
    int uaa_proto;
    int uaa_usegeneric; // set only in the last, generic pass
};

// What a driver of "usbifif" (one interface) is attached with. A driver that takes over more interfaces
// sets their entries in uiaa_ifaces to null.
struct usb_interface_attach_args {
    int uiaa_port;
    int uiaa_configno;
    int uiaa_ifaceno;
    int uiaa_vendor;
    int uiaa_product;
    int uiaa_release;
    usbd_device* uiaa_device;
    usbd_interface* uiaa_iface;
    int uiaa_class;
    int uiaa_subclass;
    int uiaa_proto;
    usbd_interface** uiaa_ifaces;
    int uiaa_nifaces;
};

// The locators of the two attributes, in order.
enum : int {
    USBDEVIFCF_PORT,
    USBDEVIFCF_CONFIGURATION,
    USBDEVIFCF_INTERFACE,
    USBDEVIFCF_VENDOR,
    USBDEVIFCF_PRODUCT,
    USBDEVIFCF_RELEASE,
    USBDEVIFCF_NLOCS,
};
inline constexpr int USBIFIFCF_PORT = USBDEVIFCF_PORT;
inline constexpr int USBIFIFCF_CONFIGURATION = USBDEVIFCF_CONFIGURATION;
inline constexpr int USBIFIFCF_INTERFACE = USBDEVIFCF_INTERFACE;
inline constexpr int USBIFIFCF_VENDOR = USBDEVIFCF_VENDOR;
inline constexpr int USBIFIFCF_PRODUCT = USBDEVIFCF_PRODUCT;
inline constexpr int USBIFIFCF_RELEASE = USBDEVIFCF_RELEASE;
inline constexpr int USBIFIFCF_NLOCS = USBDEVIFCF_NLOCS;

// Print functions of the two attachments.
int usbd_print(void* aux, const char* parent_name);
int usbd_ifprint(void* aux, const char* parent_name);

// Tasks: deferred work that may sleep, run by the two task threads. A task lives inside its user's record;
// its user always queues it on the same queue.

enum usb_task_queue : uint8_t {
    USB_TASKQ_HC = 0, // "usbtask-hc": the host controllers' own work
    USB_TASKQ_DRIVER, // "usbtask-dr"
    USB_NUM_TASKQS,
};
inline constexpr uint8_t USB_TASKQ_NONE = USB_NUM_TASKQS; // on no queue

inline constexpr uint8_t USB_TASKQ_MPSAFE = 0x80;

struct usb_task {
    list_link<usb_task> next;
    void (*fun)(void* arg);
    void* arg;
    volatile uint8_t queue; // USB_TASKQ_NONE, or the queue it is on
    uint8_t flags;
};

void usb_init_task(usb_task* task, void (*fun)(void*), void* arg, uint8_t flags);
// From any context that may take a spin mutex.
void usb_add_task(usbd_device* dev, usb_task* task, int queue);
bool usb_rem_task(usbd_device* dev, usb_task* task);
// Thread only: also waits for the task if the queue's thread is running it; `interlock` is let go meanwhile.
bool usb_rem_task_wait(usbd_device* dev, usb_task* task, int queue, mutex* interlock);
bool usb_task_pending(usbd_device* dev, usb_task* task);

// Exploration, events and detach

void usb_needs_explore(usbd_device* dev);
void usb_needs_reattach(usbd_device* dev);
void usbd_add_dev_event(int type, usbd_device* dev);
void usbd_add_drv_event(int type, usbd_device* dev, device* child);
bool usb_in_event_thread(device* dev);
void usb_detach_waitold(device* dev);
// For detach: drops the driver's own hold on `refcnt`, which users take and drop at splsoftserial, and
// waits while users remain for the last one to leave, without a limit.
void usb_detach_drain(device* dev, int* refcnt);
void usb_detach_wakeupold(device* dev);

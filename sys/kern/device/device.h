// The device tree: what a driver needs to be found, attached, looked up and detached.
//
// The tables are generated from the image's configuration file (see docs/configuration.md). For a line
// "device sd at scsibus/scsibus" the generator defines the driver `sd_cd`; the driver's source defines the
// attachment:
//
//     cfattach sd_ca = {.name = "sd", .private_size = sizeof(sd_disk), .match = sdmatch, .attach = sdattach};
//
// A bus offers each child it finds with config_found(). Match and attach routines run in thread context with
// no autoconfiguration lock held. The accessors take no lock: the caller knows the device to be alive.
#pragma once

#include "lib/base.h"
#include "lib/list.h"

struct cfdata;
struct device;
struct prop_dictionary;

using device_t = device*;

inline constexpr size_t DEVICE_XNAME_SIZE = 16;

enum class devclass : int {
    none = 0,
    disk = 2,
    network = 3,
    tape = 4,
    tty = 5,
    audio = 6,
    bus = 8,
    virtual_device = 9, // stands for no hardware; may hold the root file system
};

// Configuration tables

enum cfstate : uint8_t {
    CFSTATE_NOT_FOUND, // a fixed unit that is not attached yet
    CFSTATE_FOUND,     // a fixed unit that is attached
    CFSTATE_STAR,      // any number of units may attach through this entry
    CFSTATE_DISABLED_STAR,
    CFSTATE_DISABLED_NOT_FOUND,
};

inline constexpr int LOCATOR_ANY = -1; // the default of most locators
inline constexpr int CFUNIT_ANY = -1;

struct cflocdesc {
    const char* name;
    const char* default_text; // null: the locator has no wildcard
    int default_value;
};

// An interface attribute: a kind of place at which a parent offers children, and the locators that tell
// such places apart.
struct cfiattrdata {
    const char* name;
    int locator_count;
    const cflocdesc* locators;
};

struct cfparent {
    const char* iattr;
    const char* driver; // null: any parent that offers the attribute
    int unit;           // or CFUNIT_ANY
};

// One way in which a driver may attach. Arrays of these end with a null name.
struct cfdata {
    const char* name = nullptr;
    const char* attachment = nullptr;
    uint32_t unit : 24 = 0; // for a star entry, the lowest unit it hands out
    cfstate state : 8 = CFSTATE_NOT_FOUND;
    int* locators = nullptr; // in the order of the attribute's locators
    int flags = 0;
    const cfparent* parent = nullptr; // null for a root or a pseudo-device
};

inline constexpr int CFATTACH_DETACH_SHUTDOWN = 0x80; // detach at shutdown even without kern.detachall

inline constexpr int CFDETACH_FORCE = 0x1; // a failure panics
inline constexpr int CFDETACH_QUIET = 0x2;
inline constexpr int CFDETACH_SHUTDOWN = 0x4;
inline constexpr int CFDETACH_POWEROFF = 0x8;

inline constexpr int CFACT_DEACTIVATE = 0;

struct cfattach {
    const char* name = nullptr;
    hlist_link<cfattach> link = {};
    size_t private_size = 0; // the private record is allocated zero-filled; no constructor runs
    int flags = 0;
    int (*match)(device_t parent, cfdata* entry, void* aux) = nullptr; // the highest result above 0 wins
    void (*attach)(device_t parent, device_t self, void* aux) = nullptr;
    int (*detach)(device_t self, int flags) = nullptr;
    int (*activate)(device_t self, int action) = nullptr; // runs at splhigh
    int (*rescan)(device_t self, const char* iattr, const int* locators) = nullptr;
    void (*child_detached)(device_t self, device_t child) = nullptr;
};

struct cfdriver {
    hlist_link<cfdriver> link = {};
    hlist<cfattach, &cfattach::link> attachments = {};
    device_t* devices = nullptr; // by unit; read it through device_lookup()
    const char* name = nullptr;
    devclass class_code = devclass::none;
    int slot_count = 0;                         // every unit is below this
    const cfiattrdata* const* iattrs = nullptr; // ends with null
};

struct cfattachlist {
    const char* driver;           // null ends an array of these
    cfattach* const* attachments; // ends with null
};

void config_init();
void config_init_mi();

[[nodiscard]] int config_cfdriver_attach(cfdriver* driver);
[[nodiscard]] int config_cfdriver_detach(cfdriver* driver);
cfdriver* config_cfdriver_lookup(const char* name);
[[nodiscard]] int config_cfattach_attach(const char* driver, cfattach* attachment);
[[nodiscard]] int config_cfattach_detach(const char* driver, cfattach* attachment);
cfattach* config_cfattach_lookup(const char* driver, const char* attachment);
[[nodiscard]] int config_cfdata_attach(cfdata* entries, bool rescan);
[[nodiscard]] int config_cfdata_detach(cfdata* entries);

// Registers or removes a component's tables as a whole; a failure leaves everything as it was.
[[nodiscard]] int config_init_component(cfdriver* const* drivers, const cfattachlist* attachments,
                                        cfdata* entries);
[[nodiscard]] int config_fini_component(cfdriver* const* drivers, const cfattachlist* attachments,
                                        cfdata* entries);

const cfiattrdata* cfiattr_lookup(const char* name, const cfdriver* driver); // null driver: any
const char* cfdata_ifattr(const cfdata* entry);
bool ifattr_match(const char* wanted, const char* name);

// Device handles: a platform's opaque reference to a device, with a chain of implementations that resolve
// named calls.

struct devhandle_impl;

struct devhandle {
    const devhandle_impl* impl = nullptr;
    intptr_t value = 0;
};

using device_call_fn = int (*)(device_t, devhandle, void* args);

inline constexpr uint32_t DEVHANDLE_TYPE_INVALID = 0;
inline constexpr uint32_t DEVHANDLE_TYPE_PRIVATE = 0x50525654; // "PRVT": told apart by implementation

struct devhandle_impl {
    uint32_t type;
    const devhandle_impl* super;
    device_call_fn (*lookup_device_call)(devhandle handle, const char* name, devhandle* call_handle);
};

struct device_call_generic_record {
    const char* name;
    void* args;
};

struct device_enumerate_children_args {
    bool (*callback)(device_t parent, devhandle child, void* arg);
    void* arg;
};

devhandle devhandle_invalid(devhandle* handle);
bool devhandle_is_valid(const devhandle* handle);
uint32_t devhandle_type(const devhandle* handle);
int devhandle_compare(devhandle a, devhandle b);
void devhandle_impl_inherit(devhandle_impl* impl, const devhandle_impl* base);
device_call_fn devhandle_lookup_device_call(devhandle handle, const char* name, devhandle* call_handle);
[[nodiscard]] int device_call_generic(device_t dev, const device_call_generic_record* call);
[[nodiscard]] int device_enumerate_children(device_t dev, bool (*callback)(device_t, devhandle, void*),
                                            void* arg);

// Search and attach

using cfsubmatch_fn = int (*)(device_t parent, cfdata* entry, const int* locators, void* aux);

inline constexpr unsigned CFARGS_VERSION = 1;

struct cfargs {
    unsigned version = CFARGS_VERSION;
    cfsubmatch_fn submatch = nullptr; // called in place of the entries' match routines
    cfsubmatch_fn search = nullptr;   // the same, for a bus that attaches from the callback; not both
    const char* iattr = nullptr;
    const int* locators = nullptr;
    devhandle handle = {};
};

// What a print function returns. With a parent name it describes a child that matched nothing; with a null
// name it adds the locators to an attach line.
inline constexpr int PRINT_QUIET = 0;
inline constexpr int PRINT_UNCONFIGURED = 1;
inline constexpr int PRINT_UNSUPPORTED = 2;
using cfprint_fn = int (*)(void* aux, const char* parent_name);

// config_found(self, &args, print, {.submatch = config_stdsubmatch, .locators = locators});
device_t config_found(device_t parent, void* aux, cfprint_fn print, const cfargs& args = {});
cfdata* config_search(device_t parent, void* aux, const cfargs& args = {});
device_t config_attach(device_t parent, cfdata* entry, void* aux, cfprint_fn print, const cfargs& args = {});
device_t config_rootfound(const char* name, void* aux);
device_t config_attach_pseudo(cfdata* entry); // the entry must outlive the device
int config_match(device_t parent, cfdata* entry, void* aux);
int config_probe(device_t parent, cfdata* entry, void* aux);
int config_stdsubmatch(device_t parent, cfdata* entry, const int* locators, void* aux);

// Supplied by the platform: called before and after a device's attach routine.
void device_register(device_t dev, void* aux);
void device_register_post_config(device_t dev, void* aux);

// The device monitor's hook. It owns the event when it returns 0.
extern int (*devmon_insert_vec)(const char* event_name, prop_dictionary* event);
int no_devmon_insert(const char* event_name, prop_dictionary* event);

// Detach. These may sleep.

[[nodiscard]] int config_detach(device_t dev, int flags);
[[nodiscard]] int config_detach_children(device_t parent, int flags);
void config_detach_commit(device_t dev);
bool config_detach_all(int howto);
int config_deactivate(device_t dev);
void null_childdetached(device_t parent, device_t child);

// Deferred configuration

void config_defer(device_t dev, void (*function)(device_t));      // until the parent has attached
void config_interrupts(device_t dev, void (*function)(device_t)); // until interrupts work
void config_mountroot(device_t dev, void (*function)(device_t));  // until the root is mounted
void config_deferred(device_t parent);

// Holds back the end of autoconfiguration, and the device's detach, while it looks for children.
void config_pending_incr(device_t dev);
void config_pending_decr(device_t dev);

// Finalizers run, again and again, until all return 0.
[[nodiscard]] int config_finalize_register(device_t dev, int (*function)(device_t));

void config_twiddle_init();
void config_twiddle_fn(void* ignored);
void config_create_interruptthreads();
void config_finalize();
void config_create_mountrootthreads();
void config_finalize_mountroot();
extern bool root_is_mounted;

// Lookup

device_t device_lookup(cfdriver* driver, int unit);
void* device_lookup_private(cfdriver* driver, int unit);
device_t device_lookup_acquire(cfdriver* driver, int unit); // holds off a detach until device_release()
void device_release(device_t dev);
device_t device_find_by_driver_unit(const char* driver, int unit);
device_t device_find_by_xname(const char* name);

template <typename T>
T* device_lookup_private(cfdriver* driver, int unit)
{
    return static_cast<T*>(device_lookup_private(driver, unit));
}

// Iteration. An iterator sees the devices that existed when it started, and none is freed before it is
// released.

inline constexpr int DEVITER_WRITER = 0x1; // may detach; walks from the newest device
inline constexpr int DEVITER_SHUTDOWN = 0x2;
inline constexpr int DEVITER_LEAVES_FIRST = 0x4;
inline constexpr int DEVITER_ROOT_FIRST = 0x8;

struct deviter {
    device_t next;
    int flags;
    int depth;
    int max_depth;
    uint64_t generation;
};

void deviter_init(deviter* iter, int flags);
device_t deviter_first(deviter* iter, int flags);
device_t deviter_next(deviter* iter);
void deviter_release(deviter* iter);

// for (device_t dev : device_walk(DEVITER_ROOT_FIRST)) ...
class device_walk {
public:
    struct cursor {
        deviter* iter;
        device_t dev;

        device_t operator*() const { return dev; }
        void operator++() { dev = deviter_next(iter); }
        bool operator!=(decltype(nullptr)) const { return dev != nullptr; }
    };

    explicit device_walk(int flags = 0) { deviter_init(&iter, flags); }
    device_walk(const device_walk&) = delete;
    ~device_walk() { deviter_release(&iter); }

    cursor begin() { return {&iter, deviter_next(&iter)}; }
    decltype(nullptr) end() { return nullptr; }

private:
    deviter iter;
};

// Accessors

devclass device_class(device_t dev);
cfdata* device_cfdata(device_t dev);
cfdriver* device_cfdriver(device_t dev);
cfattach* device_cfattach(device_t dev);
int device_unit(device_t dev);
const char* device_xname(device_t dev);
device_t device_parent(device_t dev);
void* device_private(device_t dev); // null for a null device
void device_set_private(device_t dev, void* record);
prop_dictionary* device_properties(device_t dev);
int device_locator(device_t dev, unsigned index);
bool device_is_a(device_t dev, const char* driver);
bool device_attached_to_iattr(device_t dev, const char* iattr);
devhandle device_handle(device_t dev);
void device_set_handle(device_t dev, devhandle handle);

template <typename T>
T* device_private(device_t dev)
{
    return static_cast<T*>(device_private(dev));
}

// The layers in which a device is suspended, from the top.
enum devact_level : int { DEVACT_LEVEL_CLASS, DEVACT_LEVEL_DRIVER, DEVACT_LEVEL_BUS };

bool device_is_enabled(device_t dev); // not deactivated
bool device_is_active(device_t dev);  // enabled, and suspended at no level
bool device_has_power(device_t dev);  // enabled, and not suspended by its bus
bool device_activation(device_t dev, devact_level level);

// Activity handlers. device_active() may be called from an interrupt.

enum devactive : int { DEVACTIVE_SYSTEM, DEVACTIVE_HARDWARE };
using device_activity_fn = void (*)(device_t, devactive);

bool device_active_register(device_t dev, device_activity_fn handler);
void device_active_deregister(device_t dev, device_activity_fn handler);
bool device_active(device_t dev, devactive type);

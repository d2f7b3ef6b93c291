// The hub: the local controller in the device tree while its unit is up, and /dev/bthub, through which a
// program attaches and detaches drivers for remote devices by a dictionary naming the local and remote
// addresses and the service.
#include "abi/errno.h"
#include "bluetooth/hci.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "lib/string.h"
#include "libprop/proplib.h"

// A hub keeps no private state: what identifies it and its children lives in their device
// properties. bthub_attach_to() offers a unit's address to autoconfiguration, and bthub_attach()
// stores it on the new hub. A request arrives at bthubioctl() as a dictionary, and hub_request()
// finds the hub by local address, then looks among its children for the remote address and
// service. It writes the same keys on a child it has just attached, so that later requests can
// find that child.
extern cfdriver bthub_cd;

namespace {

constexpr char LOCAL_BDADDR[] = "local-bdaddr", REMOTE_BDADDR[] = "remote-bdaddr",
               SERVICE_NAME[] = "service-name", DEVICE_TYPE[] = "device-type";

// The address is held lowest byte first, so b[5] is printed first: bytes 55 44 33 22 11 00 appear
// as 00:11:22:33:44:55.
void print_address(const char* key, const bdaddr& a)
{
    aprint_verbose(" %s %2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x", key, a.b[5], a.b[4], a.b[3], a.b[2], a.b[1],
                   a.b[0]);
}

// The 6-byte address stored under the key, if the object there is one.
bool get_address(prop_dictionary* dict, const char* key, bdaddr* out)
{
    const auto* data = prop_cast<prop_data>(prop_dictionary_get(dict, key));
    // The dictionary may come from a program, so the exact size is checked before the copy into
    // the fixed 6 bytes.
    if (!data || prop_data_size(data) != sizeof(bdaddr))
        return false;
    memcpy(out, prop_data_value(data), sizeof *out);
    return true;
}

bool set_address(prop_dictionary* dict, const char* key, const bdaddr& addr)
{
    prop_data* data = prop_data_create_copy(&addr, sizeof addr);
    // The set consumes the reference to the new data object even when it fails, so nothing is
    // released here.
    return data && prop_dictionary_set_and_rel(dict, key, data);
}

int bthub_match(device_t, cfdata*, void*) { return 1; }

void bthub_attach(device_t, device_t self, void* aux)
{
    const auto* addr = static_cast<const bdaddr*>(aux);
    (void)set_address(device_properties(self), LOCAL_BDADDR, *addr);
    print_address(LOCAL_BDADDR, *addr);
    aprint_normal("\n");
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

int bthub_detach(device_t self, int flags)
{
    pmf_device_deregister(self);
    return config_detach_children(self, flags);
}

// Autoconfiguration passes the parent's name only when no driver took the device; otherwise the
// line is already begun and just the address is added.
int bthub_print(void* aux, const char* parent_name)
{
    auto* dict = static_cast<prop_dictionary*>(aux);
    if (parent_name) {
        const char* type = nullptr;
        (void)prop_dictionary_get_string(dict, DEVICE_TYPE, &type);
        aprint_normal("%s: %s '%s',", parent_name, DEVICE_TYPE, type ? type : "");
    }
    bdaddr remote;
    if (get_address(dict, REMOTE_BDADDR, &remote))
        print_address(REMOTE_BDADDR, remote);
    return PRINT_UNCONFIGURED;
}

device_t find_hub(const bdaddr& local)
{
    for (int unit = 0; unit < bthub_cd.slot_count; unit++) {
        // Slots can be empty where a hub has gone, so the walk covers every slot and skips the
        // null ones.
        device_t hub = device_lookup(&bthub_cd, unit);
        bdaddr addr;
        if (hub && get_address(device_properties(hub), LOCAL_BDADDR, &addr) && addr == local)
            return hub;
    }
    return nullptr;
}

bool same_string(prop_dictionary* a, prop_dictionary* b, const char* key)
{
    const char *x = nullptr, *y = nullptr;
    return prop_dictionary_get_string(a, key, &x) && prop_dictionary_get_string(b, key, &y) &&
           strcmp(x, y) == 0;
}

int hub_request(ioctl_word cmd, prop_dictionary* dict)
{
    bdaddr local, remote;
    if (!get_address(dict, LOCAL_BDADDR, &local))
        return EINVAL;
    device_t hub = find_hub(local);
    if (!hub)
        return ENXIO;
    // This points into the dictionary, which bthubioctl() releases only after the request is over.
    const char* service = nullptr;
    if (!get_address(dict, REMOTE_BDADDR, &remote) || remote.is_any() ||
        !prop_dictionary_get_string(dict, SERVICE_NAME, &service))
        return EINVAL;

    device_t child = nullptr;
    for (device_t dev : device_walk(DEVITER_ROOT_FIRST)) {
        bdaddr theirs;
        // Only direct children of this hub count, and the service must match too: one remote
        // device may have several children, one for each service.
        if (device_parent(dev) == hub && get_address(device_properties(dev), REMOTE_BDADDR, &theirs) &&
            theirs == remote && same_string(device_properties(dev), dict, SERVICE_NAME)) {
            child = dev;
            break;
        }
    }
    if (cmd == BTHUB_DETACH_DEVICE)
        return child ? config_detach(child, CFDETACH_FORCE) : ENXIO;
    if (child)
        return EADDRINUSE;
    child = config_found(hub, dict, bthub_print);
    if (!child)
        return ENXIO;
    // The walk above compares the last two of these. Without them a second attach would not give
    // EADDRINUSE, and a detach would find no child.
    prop_dictionary* props = device_properties(child);
    (void)set_address(props, LOCAL_BDADDR, local);
    (void)set_address(props, REMOTE_BDADDR, remote);
    (void)prop_dictionary_set_string(props, SERVICE_NAME, service);
    return 0;
}

int bthubioctl(dev_t, ioctl_word cmd, void* data, int, lwp*)
{
    // Other commands are turned away before their data is taken for a dictionary reference.
    if (cmd != BTHUB_ATTACH_DEVICE && cmd != BTHUB_DETACH_DEVICE)
        return EPASSON;
    prop_dictionary* dict = nullptr;
    TRY(prop_dictionary_copyin_ioctl(static_cast<const prop_ioctl_ref*>(data), cmd, &dict));
    const int error = hub_request(cmd, dict);
    prop_object_release(dict);
    return error;
}

} // namespace

device* bthub_attach_to(hci_unit* unit)
{
    // The hub copies the address while attaching, so the unit's address must be known by now.
    return config_found(unit->hu_dev, &unit->hu_bdaddr, nullptr, {.iattr = "btbus"});
}

cfattach bthub_ca = {
    .name = "bthub",
    .private_size = 0,
    .match = bthub_match,
    .attach = bthub_attach,
    .detach = bthub_detach,
};

extern const cdevsw bthub_cdevsw = {
    .read = enodev,
    .write = enodev,
    .ioctl = bthubioctl,
    .driver = &bthub_cd,
};

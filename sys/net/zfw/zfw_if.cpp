// The interface-id map and the interface-address tables.
//
// Rules and connections name interfaces; packets carry the small id that the map stores in each interface's
// filter word, read without a lock. A table named ".ifnet-" and an interface's name is kept filled with that
// interface's addresses: each refresh builds a new table and swaps it in. Interfaces and their addresses are
// read in passive-serialisation sections, never under the interface-list lock.
#include "abi/in.h"
#include "abi/socket.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "lib/string.h"
#include "lib/text_format.h"
#include "net/if.h"
#include "net/zfw/zfw_impl.h"

namespace {

// The IPv6 socket address, as far as the filter reads it.
struct zfw_sockaddr_in6 {
    uint8_t sin6_len;
    uint8_t sin6_family;
    uint16_t sin6_port;
    uint32_t sin6_flowinfo;
    uint8_t sin6_addr[ZFW_IP6_ALEN];
    uint32_t sin6_scope_id;
};
static_assert(sizeof(zfw_sockaddr_in6) == 28);

constexpr uint32_t IFMAP_BASE_LIMIT = 65535; // ids fit the 16 bits that NAT entries keep
constexpr size_t MAX_IFADDRS = 64;           // addresses of one interface a table takes

} // namespace

void zfw_ifmap_init(zfw_instance* zfw, const zfw_ifops* ifops)
{
    zfw->ifops = ifops;
    ifops->flush(0);
    mutex_init(&zfw->ifmap_lock, MUTEX_DEFAULT, IPL_NONE);
    zfw->ifmap = static_cast<zfw_ifmap_slot*>(kmem_zalloc(ZFW_MAX_IFMAP * sizeof(zfw_ifmap_slot), KM_SLEEP));
    zfw->ifmap_count = 0;
    zfw->ifmap_base = 0;
}

void zfw_ifmap_fini(zfw_instance* zfw)
{
    zfw->ifops->flush(0);
    mutex_destroy(&zfw->ifmap_lock);
    kmem_free(zfw->ifmap, ZFW_MAX_IFMAP * sizeof(zfw_ifmap_slot));
}

static uint32_t lookup_locked(zfw_instance* zfw, const char* name)
{
    for (unsigned i = 0; i < zfw->ifmap_count; i++)
        if (strncmp(zfw->ifmap[i].name, name, ZFW_IFNAME_SLOT - 2) == 0)
            return zfw->ifmap_base + i + 1;
    return 0;
}

uint32_t zfw_ifmap_register(zfw_instance* zfw, const char* name)
{
    mutex_guard held(zfw->ifmap_lock);
    if (const uint32_t id = lookup_locked(zfw, name))
        return id;
    if (zfw->ifmap_count == ZFW_MAX_IFMAP) {
        printf("zfw_ifmap_new: out of slots; bump ZFW_MAX_IFMAP\n");
        return 0;
    }
    const unsigned slot = zfw->ifmap_count++;
    strlcpy(zfw->ifmap[slot].name, name, ZFW_IFNAME_SLOT - 1);
    const uint32_t id = zfw->ifmap_base + slot + 1;
    psref ref;
    if (ifnet* ifp = if_get(name, &ref)) {
        zfw->ifops->setmeta(ifp, id);
        if_put(ifp, &ref);
    }
    return id;
}

uint32_t zfw_ifmap_lookup(zfw_instance* zfw, const char* name)
{
    mutex_guard held(zfw->ifmap_lock);
    return lookup_locked(zfw, name);
}

void zfw_ifmap_flush(zfw_instance* zfw)
{
    mutex_guard held(zfw->ifmap_lock);
    zfw->ifops->flush(0);
    memset(zfw->ifmap, 0, ZFW_MAX_IFMAP * sizeof(zfw_ifmap_slot));
    zfw->ifmap_count = 0;
    // Ids handed out before must not match again, and every id must fit in 16 bits.
    zfw->ifmap_base =
        zfw->ifmap_base + 2 * ZFW_MAX_IFMAP > IFMAP_BASE_LIMIT ? 0 : zfw->ifmap_base + ZFW_MAX_IFMAP;
}

uint32_t zfw_ifmap_getid(zfw_instance* zfw, const ifnet* ifp) { return zfw->ifops->getmeta(ifp); }

void zfw_ifmap_copylogname(zfw_instance* zfw, uint32_t id, char* buffer, size_t size)
{
    const uint32_t slot = id - zfw->ifmap_base - 1;
    if (id && slot < ZFW_MAX_IFMAP && size) {
        const size_t room = min(size, ZFW_IFNAME_SLOT - 1);
        memcpy(buffer, zfw->ifmap[slot].name, room - 1);
        buffer[room - 1] = '\0'; // a racing flush may be clearing the slot
        return;
    }
    strlcpy(buffer, "???", size);
}

void zfw_ifmap_copyname(zfw_instance* zfw, uint32_t id, char* buffer, size_t size)
{
    mutex_guard held(zfw->ifmap_lock);
    zfw_ifmap_copylogname(zfw, id, buffer, size);
}

void zfwk_ifmap_attach(zfw_instance* zfw, ifnet* ifp)
{
    mutex_guard held(zfw->ifmap_lock);
    zfw->ifops->setmeta(ifp, lookup_locked(zfw, zfw->ifops->getname(ifp)));
}

void zfwk_ifmap_detach(zfw_instance* zfw, ifnet* ifp)
{
    mutex_guard held(zfw->ifmap_lock);
    zfw->ifops->setmeta(ifp, 0);
}

namespace {

struct ifaddr_copy {
    uint8_t alen;
    uint8_t addr[ZFW_IP6_ALEN];
};

// Copies the interface's IPv4 and IPv6 addresses without sleeping. Returns how many.
size_t collect_addresses(ifnet* ifp, ifaddr_copy* out)
{
    size_t count = 0;
    pserialize_read_guard reading;
    for (ifaddr* ifa : ifp->if_addrlist) {
        if (count == MAX_IFADDRS)
            break;
        const sockaddr* sa = ifa->ifa_addr;
        if (sa->sa_family == AF_INET) {
            out[count].alen = ZFW_IP4_ALEN;
            memcpy(out[count++].addr, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, ZFW_IP4_ALEN);
        } else if (sa->sa_family == AF_INET6) {
            out[count].alen = ZFW_IP6_ALEN;
            memcpy(out[count++].addr, reinterpret_cast<const zfw_sockaddr_in6*>(sa)->sin6_addr, ZFW_IP6_ALEN);
        }
    }
    return count;
}

// Refreshes the table of that name, if the active configuration has one: filled from the interface of that
// name, or empty when there is none (or `empty` says so).
void refresh_table(zfw_instance* zfw, const char* interface, bool empty)
{
    char name[ZFW_TABLE_NAME_MAX];
    if (size_t(snprintf(name, sizeof name, "%s%s", ZFW_IFADDR_TABLE_PREFIX, interface)) >= sizeof name)
        return;

    ifaddr_copy* addresses = kmem_new_array<ifaddr_copy>(MAX_IFADDRS, KM_SLEEP);
    scope_exit release([&] { kmem_delete_array(addresses, MAX_IFADDRS); });
    size_t count = 0;
    if (!empty) {
        psref ref;
        if (ifnet* ifp = if_get(interface, &ref)) {
            count = collect_addresses(ifp, addresses);
            if_put(ifp, &ref);
        }
    }

    zfw_config* config = zfw_config_enter(zfw);
    zfw_table* current = zfw_tableset_getbyname(config->tableset, name);
    if (!current || current->type != ZFW_TABLE_IFADDR) {
        zfw_config_exit(zfw);
        return;
    }
    zfw_table* table = zfw_table_create(name, current->id, ZFW_TABLE_IFADDR, nullptr, 0);
    for (size_t i = 0; i < count; i++)
        (void)zfw_table_insert(table, addresses[i].alen, addresses[i].addr, ZFW_NO_NETMASK); // a twin is one
    zfw_table* old = zfw_tableset_swap(config->tableset, table);
    zfw_config_sync(zfw);
    zfw_config_exit(zfw);
    zfw_table_destroy(old);
}

} // namespace

void zfw_ifaddr_sync(zfw_instance* zfw, ifnet* ifp) { refresh_table(zfw, zfw->ifops->getname(ifp), false); }
void zfw_ifaddr_flush(zfw_instance* zfw, ifnet* ifp) { refresh_table(zfw, zfw->ifops->getname(ifp), true); }

void zfw_ifaddr_syncall(zfw_instance* zfw)
{
    // Every interface-address table of the configuration, by name: one whose interface has gone empties.
    constexpr size_t prefix_length = sizeof ZFW_IFADDR_TABLE_PREFIX - 1;
    char(*names)[ZFW_TABLE_NAME_MAX] =
        static_cast<char(*)[ZFW_TABLE_NAME_MAX]>(kmem_zalloc(ZFW_MAX_TABLES * ZFW_TABLE_NAME_MAX, KM_SLEEP));
    scope_exit release([&] { kmem_free(names, ZFW_MAX_TABLES * ZFW_TABLE_NAME_MAX); });
    size_t count = 0;
    {
        zfw_config* config = zfw_config_enter(zfw);
        for (unsigned i = 0; i < config->tableset->nitems; i++)
            if (const zfw_table* table = config->tableset->tables[i];
                table && table->type == ZFW_TABLE_IFADDR &&
                strncmp(table->name, ZFW_IFADDR_TABLE_PREFIX, prefix_length) == 0)
                strlcpy(names[count++], table->name + prefix_length, ZFW_TABLE_NAME_MAX);
        zfw_config_exit(zfw);
    }
    for (size_t i = 0; i < count; i++)
        refresh_table(zfw, names[i], false);
}

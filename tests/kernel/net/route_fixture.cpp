/*
 * Builds Internet-shaped addresses and masks for a private routing family and adds or deletes
 * routes that leave by one static interface address. The first use of that address attaches the
 * family and fills in the static objects, so callers need no separate setup step. A prefix length
 * above 32 means a host route: no mask is passed and RTF_HOST is set instead.
 */
#include "route_fixture.h"

#include "lib/endian.h"
#include "lib/string.h"

sockaddr_in route_test_address(uint32_t address)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof(sin);
    sin.sin_family = ROUTE_TEST_FAMILY;
    sin.sin_addr.s_addr = htonl(address);
    return sin;
}

sockaddr_in route_test_mask(int bits)
{
    // Zero bits is a case of its own because shifting a 32-bit value by 32 is undefined. For 24
    // bits, ~0u << 8 gives 0xffffff00.
    sockaddr_in mask = route_test_address(bits ? ~0u << (32 - bits) : 0);
    mask.sin_family = 0;
    return mask;
}

static constinit domain test_domain = {
    .family = ROUTE_TEST_FAMILY,
    .name = "routetest",
    .protocols = nullptr,
    .protocols_end = nullptr,
    .rtattach = rt_inithead,
    .rtoffset = 32,
    .maxrtkey = sizeof(sockaddr_in),
};

static constinit ifnet test_ifp{};
static constinit ifaddr test_ifa{};
static constinit sockaddr_in test_address{}, test_netmask{};

ifaddr* route_test_ifa()
{
    // A null ifa_addr marks the first call, so the family is attached once.
    if (!test_ifa.ifa_addr) {
        domain_attach(&test_domain);
        strlcpy(test_ifp.if_xname, "rtest0", sizeof(test_ifp.if_xname));
        test_address = route_test_address(0xc0000201);
        test_ifa.ifa_addr = reinterpret_cast<sockaddr*>(&test_address);
        test_ifa.ifa_ifp = &test_ifp;
        test_ifa.ifa_refcnt = 1; // never freed
    }
    return &test_ifa;
}

ifnet* route_test_ifp()
{
    route_test_ifa();
    return &test_ifp;
}

int route_test_add(uint32_t address, int bits, rtentry** result)
{
    const sockaddr_in destination = route_test_address(address), mask = route_test_mask(bits);
    rt_addrinfo info{};
    info.rti_info[RTAX_DST] = reinterpret_cast<const sockaddr*>(&destination);
    info.rti_info[RTAX_GATEWAY] = route_test_ifa()->ifa_addr;
    if (bits <= 32)
        info.rti_info[RTAX_NETMASK] = reinterpret_cast<const sockaddr*>(&mask);
    info.rti_flags = RTF_UP | (bits > 32 ? RTF_HOST : 0);
    info.rti_ifa = route_test_ifa();
    // A caller that passes a result gets a reference to the route and must give it back with
    // rt_unref.
    return rtrequest1(RTM_ADD, &info, result);
}

int route_test_delete(uint32_t address, int bits)
{
    const sockaddr_in destination = route_test_address(address), mask = route_test_mask(bits);
    return rtrequest(RTM_DELETE, reinterpret_cast<const sockaddr*>(&destination), nullptr,
                     bits <= 32 ? reinterpret_cast<const sockaddr*>(&mask) : nullptr,
                     bits > 32 ? RTF_HOST : 0, nullptr);
}

void route_test_attach_to_loopback()
{
    static bool attached;
    if (attached)
        return;
    attached = true;
    ifaddr* ifa = route_test_ifa();
    // The interface address keeps a pointer to its mask, so the mask has static storage.
    test_netmask = route_test_mask(24);
    ifa->ifa_netmask = reinterpret_cast<sockaddr*>(&test_netmask);
    ifa_psref_init(ifa);
    ifa_insert(lo0ifp, ifa);
}

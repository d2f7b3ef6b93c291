// The link domain gives link-level addresses the form of socket addresses. Its sockets carry no data; they
// exist to have interface requests made on them.
#include "abi/sockio.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "lib/string.h"
#include "net/if.h"

constexpr int DATA_OFFSET = offsetof(sockaddr_dl, sdl_data);

static char* data_of(sockaddr_dl* sdl) { return reinterpret_cast<char*>(sdl) + DATA_OFFSET; }

// Each part goes straight into the text: what does not fit is counted all the same. The parts' lengths are
// believed only as far as the record's own length goes: a gateway that a program gave is printed when it is
// found to be bad.
int dl_print(char* text, size_t size, const sockaddr_dl* sdl)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(sdl->sdl_data);
    const int held = max(int(sdl->sdl_len) - DATA_OFFSET, 0);
    const int name = min<int>(sdl->sdl_nlen, held), address = min<int>(sdl->sdl_alen, held - name),
              selector = min<int>(sdl->sdl_slen, held - name - address);
    size_t count = 0;
    const auto rest = [&]() { return count < size ? text + count : nullptr; };
    const auto room = [&]() { return count < size ? size - count : 0; };
    count += snprintf(rest(), room(), "%.*s", name, sdl->sdl_data);
    if (address) {
        count += snprintf(rest(), room(), ":");
        count += link_address_print(rest(), room(), bytes + name, address);
    }
    if (selector) {
        count += snprintf(rest(), room(), ":");
        count += link_address_print(rest(), room(), bytes + name + address, selector);
    }
    return int(count);
}

int sdl_print(char* text, size_t size, const sockaddr_dl* sdl)
{
    if (sdl->sdl_nlen == 0 && sdl->sdl_alen == 0 && sdl->sdl_slen == 0)
        return snprintf(text, size, "link#%hu", sdl->sdl_index);
    size_t count = snprintf(text, size, "[");
    count += dl_print(count < size ? text + count : nullptr, count < size ? size - count : 0, sdl);
    count += snprintf(count < size ? text + count : nullptr, count < size ? size - count : 0, "]:%hu",
                      sdl->sdl_index);
    return int(count);
}

sockaddr_dl* sockaddr_dl_setaddr(sockaddr_dl* sdl, socklen_t size, const void* address,
                                 uint8_t address_length)
{
    const size_t length = sockaddr_dl_measure(sdl->sdl_nlen, address_length);
    if (length > min(size, SOCKADDR_MAX_SIZE))
        return nullptr;
    memcpy(data_of(sdl) + sdl->sdl_nlen, address, address_length);
    sdl->sdl_alen = address_length;
    sdl->sdl_len = length;
    return sdl;
}

sockaddr_dl* sockaddr_dl_init(sockaddr_dl* sdl, socklen_t size, uint16_t index, uint8_t type,
                              const void* name, uint8_t name_length, const void* address,
                              uint8_t address_length)
{
    const size_t length = sockaddr_dl_measure(name_length, address_length);
    sdl->sdl_family = AF_LINK;
    sdl->sdl_slen = 0;
    sdl->sdl_len = min(min(length, size), SOCKADDR_MAX_SIZE);
    if (sdl->sdl_len < length)
        return nullptr;

    sdl->sdl_index = index;
    sdl->sdl_type = type;
    sdl->sdl_nlen = name ? name_length : 0;
    sdl->sdl_alen = address ? address_length : 0;
    memset(data_of(sdl), 0, name_length + address_length);
    memcpy(data_of(sdl), name, sdl->sdl_nlen);
    memcpy(data_of(sdl) + sdl->sdl_nlen, address, sdl->sdl_alen);
    return sdl;
}

sockaddr* sockaddr_dl_alloc(uint16_t index, uint8_t type, const void* name, uint8_t name_length,
                            const void* address, uint8_t address_length, int flags)
{
    sockaddr* sa = sockaddr_alloc(AF_LINK, sockaddr_dl_measure(name_length, address_length), flags);
    if (sa)
        sockaddr_dl_init(reinterpret_cast<sockaddr_dl*>(sa), sa->sa_len, index, type, name, name_length,
                         address, address_length);
    return sa;
}

// By interface, name and address. An address may be cut short anywhere, and then orders by its length.
static int sockaddr_dl_cmp(const sockaddr* sa, const sockaddr* sb)
{
    const auto *a = reinterpret_cast<const sockaddr_dl*>(sa), *b = reinterpret_cast<const sockaddr_dl*>(sb);
    const int common = min(a->sdl_len, b->sdl_len), by_length = a->sdl_len - b->sdl_len;
    const auto compare = [&](int start, int end) {
        const int order = memcmp(&a->sdl_len + start, &b->sdl_len + start, max(min(end, common) - start, 0));
        return order == 0 && common < end ? by_length : order;
    };

    TRY(compare(offsetof(sockaddr_dl, sdl_index), offsetof(sockaddr_dl, sdl_nlen)));
    if (common < DATA_OFFSET)
        return by_length;
    TRY(compare(DATA_OFFSET, DATA_OFFSET + min(a->sdl_nlen, b->sdl_nlen)));
    TRY(a->sdl_nlen - b->sdl_nlen);
    const int address = DATA_OFFSET + a->sdl_nlen;
    TRY(compare(address, address + min(a->sdl_alen, b->sdl_alen)));
    TRY(a->sdl_alen - b->sdl_alen);
    TRY(a->sdl_slen - b->sdl_slen);
    return by_length;
}

// There is no control block, so nothing to detach: closing frees the socket by itself.
static int link_attach(socket* so, int)
{
    sosetlock(so);
    return 0;
}

static void link_detach(socket*) {}

// The domain carries no data: every request but the status and interface ones is refused.
static constexpr auto &link_accept = eopnotsupp, &link_connect = eopnotsupp, &link_connect2 = eopnotsupp,
                      &link_bind = eopnotsupp, &link_listen = eopnotsupp, &link_disconnect = eopnotsupp,
                      &link_shutdown = eopnotsupp, &link_abort = eopnotsupp, &link_peeraddr = eopnotsupp,
                      &link_sockaddr = eopnotsupp, &link_rcvd = eopnotsupp, &link_recvoob = eopnotsupp,
                      &link_purgeif = eopnotsupp;

static int link_stat(socket*, struct stat*) { return 0; }

static bool is_factory_address(const ifnet* ifp, const ifaddr* ifa)
{
    return ifp->if_hwdl && sockaddr_cmp(ifa->ifa_addr, ifp->if_hwdl->ifa_addr) == 0;
}

static void announce_address(int command, ifaddr* ifa)
{
    if (if_route_hook.addrmsg)
        if_route_hook.addrmsg(command, ifa);
}

// Requests about an interface's link-level addresses: add one (and make it the active one), delete one,
// or get one. The request's address carries its own name bytes, which are skipped, not trusted: the name
// length and address length together must leave the address inside the request's 128 bytes.
static int link_ioctl(socket*, ioctl_word command, void* data, ifnet* ifp)
{
    constexpr int RTM_ADD = 1, RTM_DELETE = 2, RTM_CHANGE = 3;
    if (command != SIOCALIFADDR && command != SIOCDLIFADDR && command != SIOCGLIFADDR)
        return ENOTTY;
    if (ifp == nullptr)
        return EINVAL;
    auto* request = static_cast<link_address_request*>(data);
    const auto* given = reinterpret_cast<const sockaddr_dl*>(&request->addr);
    if (given->sdl_family != AF_LINK || given->sdl_alen != ifp->if_addrlen)
        return EINVAL;
    if (size_t(DATA_OFFSET) + given->sdl_nlen + given->sdl_alen > sizeof request->addr)
        return EINVAL;
    sockaddr_storage wanted_storage;
    zero(wanted_storage);
    auto* wanted = reinterpret_cast<sockaddr_dl*>(&wanted_storage);
    const char* given_address = given->sdl_data + given->sdl_nlen;
    if (!sockaddr_dl_init(wanted, sizeof wanted_storage, ifp->if_index, ifp->if_type, ifp->if_xname,
                          strnlen(ifp->if_xname, IFNAMSIZ), given_address, given->sdl_alen))
        return EINVAL;
    if ((request->flags & LAREQ_PREFIX) && request->prefixlen != 8u * ifp->if_addrlen)
        return EINVAL;

    psref ref;
    ifaddr* match = nullptr;
    {
        pserialize_read_guard reading;
        for (ifaddr* ifa : ifp->if_addrlist)
            if (ifa->ifa_addr->sa_family == AF_LINK &&
                sockaddr_cmp(ifa->ifa_addr, reinterpret_cast<const sockaddr*>(wanted)) == 0) {
                match = ifa;
                ifa_acquire(ifa, &ref);
                break;
            }
    }

    if (command == SIOCGLIFADDR) {
        ifa_release(match, &ref);
        // Without the prefix flag, the interface's first link-level address answers, whatever was asked.
        if (!(request->flags & LAREQ_PREFIX)) {
            pserialize_read_guard reading;
            match =
                ifp->if_addrlist.find([](const ifaddr* ifa) { return ifa->ifa_addr->sa_family == AF_LINK; });
            if (match)
                ifa_acquire(match, &ref);
        } else if (match) {
            ifa_acquire(match, &ref);
        }
        if (match == nullptr)
            return EADDRNOTAVAIL;
        request->flags =
            (match == ifp->if_dl ? LAREQ_ACTIVE : 0) | (is_factory_address(ifp, match) ? LAREQ_FACTORY : 0);
        memset(&request->addr, 0, sizeof request->addr);
        memcpy(&request->addr, match->ifa_addr, min(size_t(match->ifa_addr->sa_len), sizeof request->addr));
        ifa_release(match, &ref);
        return 0;
    }

    if (command == SIOCDLIFADDR) {
        if (match == nullptr)
            return EADDRNOTAVAIL;
        if (match == ifp->if_dl || is_factory_address(ifp, match)) {
            ifa_release(match, &ref);
            return EBUSY;
        }
        announce_address(RTM_DELETE, match);
        ifaref(match);
        ifa_release(match, &ref);
        ifa_remove(ifp, match);
        ifafree(match);
        return 0;
    }

    bool reset = false;
    if (match == nullptr) {
        const sockaddr_dl* sdl;
        match = if_dl_create(ifp, &sdl);
        ifa_acquire(match, &ref);
        memcpy(match->ifa_addr, wanted, wanted->sdl_len);
        ifa_insert(ifp, match);
        announce_address(RTM_ADD, match);
    }
    if ((request->flags & LAREQ_ACTIVE) && match != ifp->if_dl) {
        if_activate_sadl(ifp, match, reinterpret_cast<const sockaddr_dl*>(match->ifa_addr));
        announce_address(RTM_CHANGE, match);
        reset = true;
    }
    ifa_release(match, &ref);
    if (reset && (ifp->if_flags & IFF_RUNNING) && ifp->if_init)
        return if_init(ifp);
    return 0;
}

// Both own what they are given.
static int link_send(socket* so, mbuf* data, const sockaddr* to, mbuf* control, lwp* l)
{
    return pru_send_unsupported(so, data, to, control, l);
}

static int link_sendoob(socket* so, mbuf* data, mbuf* control)
{
    return pru_sendoob_unsupported(so, data, control);
}

static const usrreqs link_usrreqs = {
    .attach = link_attach,
    .detach = link_detach,
    .accept = link_accept,
    .connect = link_connect,
    .connect2 = link_connect2,
    .bind = link_bind,
    .listen = link_listen,
    .disconnect = link_disconnect,
    .shutdown = link_shutdown,
    .abort = link_abort,
    .ioctl = link_ioctl,
    .stat = link_stat,
    .peeraddr = link_peeraddr,
    .sockaddr = link_sockaddr,
    .rcvd = link_rcvd,
    .recvoob = link_recvoob,
    .send = link_send,
    .sendoob = link_sendoob,
    .purgeif = link_purgeif,
};

static void link_init() {}

static const protosw linksw[] = {
    {.type = SOCK_DGRAM,
     .domain = &linkdomain,
     .flags = PRF_ATOMIC | PRF_ADDR | PRF_PURGEIF,
     .usrreqs = &link_usrreqs,
     .init = link_init},
};

constinit domain linkdomain = {
    .family = AF_LINK,
    .name = "link",
    .protocols = linksw,
    .protocols_end = linksw + countof(linksw),
    .compare = sockaddr_dl_cmp,
};

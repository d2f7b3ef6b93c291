// The link domain gives link-level addresses the form of socket addresses. Its sockets carry no data; they
// exist to have interface requests made on them.
#include "kern/socket/socket.h"
#include "lib/string.h"

// Builds, changes and orders link-level addresses, then registers the AF_LINK domain around them.
// An address keeps its name and its link-level address back to back in one data area, so the start
// of the second follows from sdl_nlen. The builders measure the whole first and return null where
// it does not fit. The comparison is handed to the socket layer through linkdomain, whose single
// datagram protocol refuses most requests.
constexpr int DATA_OFFSET = offsetof(sockaddr_dl, sdl_data);

static char* data_of(sockaddr_dl* sdl) { return reinterpret_cast<char*>(sdl) + DATA_OFFSET; }

sockaddr_dl* sockaddr_dl_setaddr(sockaddr_dl* sdl, socklen_t size, const void* address,
                                 uint8_t address_length)
{
    const size_t length = sockaddr_dl_measure(sdl->sdl_nlen, address_length);
    // The check comes before any write, so a null return leaves the old address as it was. The
    // room is given by size, not by the current sdl_len, as the new address may be longer than the
    // old.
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
    // The length is cut to the room there is, so that even on a null return it claims no more than
    // the caller's buffer holds. With a measured length of 30 and a size of 20, sdl_len becomes
    // 20, the test below finds 20 < 30, and index, type and data stay unwritten.
    sdl->sdl_len = min(min(length, size), SOCKADDR_MAX_SIZE);
    if (sdl->sdl_len < length)
        return nullptr;

    sdl->sdl_index = index;
    sdl->sdl_type = type;
    // A null name or address counts as empty, though its length was measured and its room is
    // cleared below. A caller can thus reserve room for an address and fill it in later with
    // sockaddr_dl_setaddr.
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
    // Offsets count from sdl_len. Only bytes that both addresses have are compared; if those agree
    // but the range runs past the shorter address, the lengths decide. The max keeps the count
    // from going negative when the range starts beyond common.
    const auto compare = [&](int start, int end) {
        const int order = memcmp(&a->sdl_len + start, &b->sdl_len + start, max(min(end, common) - start, 0));
        return order == 0 && common < end ? by_length : order;
    };

    TRY(compare(offsetof(sockaddr_dl, sdl_index), offsetof(sockaddr_dl, sdl_nlen)));
    // The three length fields are read from here on, so both addresses must reach past them.
    if (common < DATA_OFFSET)
        return by_length;
    // Shared bytes go first and lengths second: "en" and "en0" agree over two bytes, then 2 - 3
    // puts "en" first.
    TRY(compare(DATA_OFFSET, DATA_OFFSET + min(a->sdl_nlen, b->sdl_nlen)));
    TRY(a->sdl_nlen - b->sdl_nlen);
    // The names are equally long by now, so one offset serves both addresses.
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

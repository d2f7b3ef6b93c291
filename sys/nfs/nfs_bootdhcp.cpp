// The boot's BOOTP and DHCP client (RFC 951, 2131 and the options of RFC 2132): one broadcast request that
// carries a DHCP DISCOVER, taking a plain BOOTP reply or an OFFER; after an OFFER, a REQUEST for the offered
// address and its ACK. The reply gives the address, mask, router, names, server and root path. A NAK of the
// chosen server sends the client back to DISCOVER (RFC 2131), a bounded number of times.
//
// Replies come from anyone on the wire. Every option is checked to lie inside the reply before it is read,
// and names are copied by their length, so no reply can make the client read or write past it.
#include "abi/errno.h"
#include "abi/socket.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sysctl/identity.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "nfs/nfs_boot.h"

namespace {

constexpr uint16_t BOOTP_SERVER_PORT = 67, BOOTP_CLIENT_PORT = 68;
constexpr uint8_t BOOTP_REQUEST = 1, BOOTP_REPLY = 2;
constexpr uint8_t HTYPE_ETHERNET = 1, HTYPE_IEEE802 = 6;
constexpr uint8_t IFT_ISO88025 = 0x09, IFT_FDDI = 0x0f; // beside IFT_ETHER
constexpr int BOOTP_SHORTEST_REPLY = 300;               // a vendor area of 64 bytes
constexpr int BOOTP_CHECKED_HEADER = 44;                // up to and with the start of chaddr
constexpr uint8_t BOOTP_MULTICAST_TTL = 7;
constexpr uint32_t DHCP_REQUESTED_LEASE = 300; // seconds
constexpr size_t VENDOR_CLASS_LONGEST = 63;
constexpr int ROOT_PATH_LONGEST = 80; // bytes, not counting a terminator: at this length the path is refused
constexpr int SNAME_LONGEST = 63;
constexpr int MIN_INTERFACE_MTU = 576;

constexpr uint8_t MAGIC_COOKIE[4] = {99, 130, 83, 99};

// Option codes.
constexpr uint8_t TAG_PAD = 0, TAG_SUBNET_MASK = 1, TAG_ROUTERS = 3, TAG_HOST_NAME = 12, TAG_DOMAIN_NAME = 15,
                  TAG_SWAP_SERVER = 16, TAG_ROOT_PATH = 17, TAG_INTERFACE_MTU = 26,
                  TAG_REQUESTED_ADDRESS = 50, TAG_LEASE_TIME = 51, TAG_OVERLOAD = 52,
                  TAG_DHCP_MESSAGE_TYPE = 53, TAG_SERVER_ID = 54, TAG_PARAMETER_LIST = 55,
                  TAG_VENDOR_CLASS = 60, TAG_END = 255;
constexpr uint8_t OVERLOAD_SNAME = 0x2;
constexpr uint8_t DHCPDISCOVER = 1, DHCPOFFER = 2, DHCPREQUEST = 3, DHCPACK = 5, DHCPNAK = 6;
constexpr int DHCP_NAKS_LONGEST = 5; // after this many, the boot gives up on the address

constexpr uint8_t PARAMETERS_WANTED[] = {TAG_SUBNET_MASK, TAG_ROUTERS,     TAG_HOST_NAME,    TAG_DOMAIN_NAME,
                                         TAG_ROOT_PATH,   TAG_SWAP_SERVER, TAG_INTERFACE_MTU};

struct bootp_packet {
    uint8_t op, htype, hlen, hops;
    uint8_t xid[4]; // the counter's bytes as they lie in memory
    be16 secs;
    be16 flags;
    uint8_t ciaddr[4], yiaddr[4], siaddr[4], giaddr[4];
    uint8_t chaddr[16];
    char sname[64];
    char file[128];
    uint8_t vend[312];
};
static_assert(sizeof(bootp_packet) == 548);
static_assert(__builtin_offsetof(bootp_packet, vend) == 236);

// One exchange: what a reply must match, and what the filter took from the one it kept.
struct bootp_context {
    uint8_t xid[4];
    const uint8_t* hardware_address;
    uint8_t hardware_length;
    bootp_packet* reply; // the kept reply, with its length
    int reply_length;
    uint8_t expected_type;
    bool dhcp_seen;
    bool refused; // the kept reply is the chosen server's NAK
    uint8_t server_id[4];
    uint8_t chosen_server[4]; // the server identifier the REQUEST names
};

uint32_t bootp_xid = 0xffffff00;

// Everything the vendor area said, by position in the reply buffer.
struct bootp_options {
    const uint8_t* mask = nullptr;
    const uint8_t* router = nullptr;
    const uint8_t* swap_server = nullptr;
    const uint8_t* host_name = nullptr;
    int host_name_length = 0;
    const uint8_t* domain_name = nullptr;
    int domain_name_length = 0;
    const uint8_t* root_path = nullptr;
    int root_path_length = 0;
    int mtu = 0;
    bool sname_overloaded = false;
};

struct address_text {
    char text[ADDRESS_TEXT_SIZE];
    explicit address_text(const uint8_t address[4]) { in_print(text, sizeof text, address); }
    explicit address_text(in_addr address) : address_text(reinterpret_cast<const uint8_t*>(&address)) {}
};

uint8_t* put_option(uint8_t* at, uint8_t tag, const void* value, size_t length)
{
    *at++ = tag;
    *at++ = uint8_t(length);
    memcpy(at, value, length);
    return at + length;
}

uint8_t* bootp_addvend(uint8_t* at)
{
    at = put_option(at, TAG_PARAMETER_LIST, PARAMETERS_WANTED, sizeof PARAMETERS_WANTED);
    char vendor_class[VENDOR_CLASS_LONGEST + 1];
    snprintf(vendor_class, sizeof vendor_class, "%s:%s:kernel:%s", ostype, "pmax", osrelease);
    at = put_option(at, TAG_VENDOR_CLASS, vendor_class, strlen(vendor_class));
    *at++ = TAG_END;
    return at;
}

int bootpset(mbuf* request, void*, int waited)
{
    request->data_as<bootp_packet>()->secs = uint16_t(waited);
    return 0;
}

void print_bad_reply(const bootp_packet* reply)
{
    printf(" (bad reply from %s)\n", address_text(reply->siaddr).text);
}

// Calls visit(tag, value, length) for each option of the kept reply up to the end option; -1 (and a message,
// if `report`) when one runs past the reply, or the first non-zero result of `visit`.
template <typename Visit>
int walk_options(const bootp_context& context, Visit visit, bool report = true)
{
    const bootp_packet* reply = context.reply;
    const uint8_t* at = reply->vend + sizeof MAGIC_COOKIE;
    const uint8_t* end = reinterpret_cast<const uint8_t*>(reply) + context.reply_length;
    while (at < end) {
        const uint8_t tag = *at++;
        if (tag == TAG_PAD)
            continue;
        if (tag == TAG_END)
            break;
        if (at >= end || *at > end - at - 1) {
            if (report) {
                printf("nfs_boot: option %d too long", tag);
                print_bad_reply(reply);
            }
            return -1;
        }
        const uint8_t length = *at++;
        const uint8_t* value = at;
        at += length;
        TRY(visit(tag, value, length));
    }
    return 0;
}

// Whether every option lies inside the reply; notes the DHCP type and server identifier on the way. -1 drops.
int check_options(bootp_context* context)
{
    return walk_options(*context, [context](uint8_t tag, const uint8_t* value, uint8_t length) {
        if (tag == TAG_DHCP_MESSAGE_TYPE) {
            if (length != 1 || value[0] != context->expected_type)
                return -1;
            context->dhcp_seen = true;
        } else if (tag == TAG_SERVER_ID) {
            if (length != sizeof context->server_id)
                return -1;
            memcpy(context->server_id, value, sizeof context->server_id);
        }
        return 0;
    });
}

// Whether the kept reply, while an ACK is awaited, is a NAK from the server the REQUEST chose. Another
// server's NAK is not an answer to this client's REQUEST.
bool is_refusal(const bootp_context& context)
{
    if (context.expected_type != DHCPACK ||
        memcmp(context.reply->vend, MAGIC_COOKIE, sizeof MAGIC_COOKIE) != 0)
        return false;
    bool nak = false, from_chosen = false;
    const int error = walk_options(
        context,
        [&](uint8_t tag, const uint8_t* value, uint8_t length) {
            if (tag == TAG_DHCP_MESSAGE_TYPE)
                nak = length == 1 && value[0] == DHCPNAK;
            else if (tag == TAG_SERVER_ID)
                from_chosen = length == sizeof context.chosen_server &&
                              memcmp(value, context.chosen_server, sizeof context.chosen_server) == 0;
            return 0;
        },
        false);
    return !error && nak && from_chosen;
}

int bootpcheck(mbuf** packet, const mbuf*, void* argument)
{
    auto* context = static_cast<bootp_context*>(argument);
    const int length = int(nfs_boot_length(*packet));
    if (length < BOOTP_SHORTEST_REPLY || length > int(sizeof(bootp_packet)))
        return -1;
    if ((*packet)->len < BOOTP_CHECKED_HEADER && !(*packet = m_pullup(*packet, BOOTP_CHECKED_HEADER)))
        return -1;
    const auto* header = (*packet)->data_as<const bootp_packet>();
    if (header->op != BOOTP_REPLY || header->hlen != context->hardware_length ||
        memcmp(header->chaddr, context->hardware_address, context->hardware_length) != 0 ||
        memcmp(header->xid, context->xid, sizeof context->xid) != 0)
        return -1;

    bootp_packet* reply = context->reply;
    memset(reply, 0, sizeof *reply);
    m_copydata(*packet, 0, length, reply);
    context->reply_length = length;
    context->dhcp_seen = false;
    context->refused = is_refusal(*context);
    if (context->refused)
        return 0;

    const uint32_t offered = load<be32>(reply->yiaddr);
    if (offered == INADDR_ANY || offered == INADDR_BROADCAST) {
        printf("nfs_boot: wrong IP addr %s", address_text(reply->yiaddr).text);
        print_bad_reply(reply);
        return -1;
    }
    if (memcmp(reply->vend, MAGIC_COOKIE, sizeof MAGIC_COOKIE) != 0) {
        printf("nfs_boot: reply missing options");
        print_bad_reply(reply);
        return -1;
    }
    return check_options(context);
}

int hardware_type(const ifnet* ifp, uint8_t* type)
{
    switch (ifp->if_sadl->sdl_type) {
    case IFT_ETHER:
    case IFT_FDDI:
        *type = HTYPE_ETHERNET;
        return 0;
    case IFT_ISO88025:
        *type = HTYPE_IEEE802;
        return 0;
    default:
        printf("bootp: unsupported interface type %d\n", ifp->if_sadl->sdl_type);
        return EINVAL;
    }
}

int prepare_socket(socket* so, lwp* l)
{
    const int on = 1;
    TRY(nfs_boot_setsockopt(so, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on));
    TRY(nfs_boot_enbroadcast(so));
    // Lets a request pass a simple forwarder that relays broadcasts by this rule.
    TRY(nfs_boot_setsockopt(so, IPPROTO_IP, IP_MULTICAST_TTL, &BOOTP_MULTICAST_TTL,
                            sizeof BOOTP_MULTICAST_TTL));
    TRY(nfs_boot_setrecvtimo(so));
    return nfs_boot_sobind_ipport(so, BOOTP_CLIENT_PORT, l);
}

void start_vendor_area(bootp_packet* request, uint8_t type, uint8_t** at)
{
    memset(request->vend, 0, sizeof request->vend);
    memcpy(request->vend, MAGIC_COOKIE, sizeof MAGIC_COOKIE);
    *at = put_option(request->vend + sizeof MAGIC_COOKIE, TAG_DHCP_MESSAGE_TYPE, &type, 1);
}

void build_discover(bootp_packet* request, uint8_t htype, const bootp_context& context)
{
    memset(request, 0, sizeof *request);
    request->op = BOOTP_REQUEST;
    request->htype = htype;
    request->hlen = context.hardware_length;
    memcpy(request->xid, context.xid, sizeof request->xid);
    memcpy(request->chaddr, context.hardware_address, context.hardware_length);
    uint8_t* at;
    start_vendor_area(request, DHCPDISCOVER, &at);
    bootp_addvend(at);
}

void build_request(bootp_packet* request, const bootp_context& context)
{
    uint8_t* at;
    start_vendor_area(request, DHCPREQUEST, &at);
    at = put_option(at, TAG_REQUESTED_ADDRESS, context.reply->yiaddr, sizeof context.reply->yiaddr);
    at = put_option(at, TAG_SERVER_ID, context.server_id, sizeof context.server_id);
    const be32 lease = DHCP_REQUESTED_LEASE;
    at = put_option(at, TAG_LEASE_TIME, &lease, sizeof lease);
    bootp_addvend(at);
}

void take_address(const uint8_t* value, int length, const uint8_t** slot, const char* complaint)
{
    if (length >= int(sizeof(in_addr)))
        *slot = value;
    else
        printf("%s", complaint);
}

// The options of the kept reply; check_options() has seen that each lies inside it.
bootp_options parse_options(const bootp_context& context)
{
    bootp_options options;
    (void)walk_options(context, [&options](uint8_t tag, const uint8_t* value, int length) {
        switch (tag) {
        case TAG_SUBNET_MASK:
            take_address(value, length, &options.mask, "nfs_boot: subnet mask < 4 bytes\n");
            break;
        case TAG_ROUTERS: // the first is the gateway
            take_address(value, length, &options.router, "nfs_boot: routers < 4 bytes\n");
            break;
        case TAG_HOST_NAME:
            options.host_name = value;
            options.host_name_length = length;
            break;
        case TAG_DOMAIN_NAME:
            options.domain_name = value;
            options.domain_name_length = length;
            break;
        case TAG_SWAP_SERVER:
            take_address(value, length, &options.swap_server, "nfs_boot: swap server < 4 bytes\n");
            break;
        case TAG_ROOT_PATH:
            if (length >= ROOT_PATH_LONGEST) {
                printf("nfs_boot: rootpath >= %d bytes\n", ROOT_PATH_LONGEST);
            } else {
                options.root_path = value;
                options.root_path_length = length;
            }
            break;
        case TAG_INTERFACE_MTU:
            if (length == 2)
                options.mtu = load<be16>(value);
            else
                printf("nfs_boot: interface-mtu len != 2 (%d)\n", length);
            break;
        case TAG_OVERLOAD:
            if (length > 0 && (value[0] & OVERLOAD_SNAME))
                options.sname_overloaded = true;
            break;
        default:
            break;
        }
        return 0;
    });
    return options;
}

// A name of the reply into one of the system's, by its length: the reply itself is never written. A server
// may end the text with zero bytes (RFC 2132), which are not part of the name. `report` is the format of the
// line that shows the name.
void take_name(const uint8_t* value, int length, char* name, int* name_length, const char* report)
{
    length = int(strnlen(reinterpret_cast<const char*>(value), size_t(length)));
    memcpy(name, value, size_t(length)); // a length byte is below MAXHOSTNAMELEN
    name[length] = '\0';
    *name_length = length;
    printf(report, name);
}

in_addr address_at(const uint8_t* bytes)
{
    in_addr address;
    memcpy(&address, bytes, sizeof address);
    return address;
}

void apply_reply(diskless_info* nd, const bootp_context& context, const bootp_options& options, int* found)
{
    const bootp_packet* reply = context.reply;
    static_assert(MAXHOSTNAMELEN > UINT8_MAX);
    if (options.host_name)
        take_name(options.host_name, options.host_name_length, hostname, &hostnamelen,
                  "nfs_boot: my_name=%s\n");
    if (options.domain_name)
        take_name(options.domain_name, options.domain_name_length, domainname, &domainnamelen,
                  "nfs_boot: my_domain=%s\n");

    if (!(*found & NFS_BOOT_HAS_MYIP)) {
        *found |= NFS_BOOT_HAS_MYIP;
        nd->own_address = address_at(reply->yiaddr);
        printf("nfs_boot: my_addr=%s\n", address_text(nd->own_address).text);
    }
    if (!(*found & NFS_BOOT_HAS_MASK)) {
        *found |= NFS_BOOT_HAS_MASK;
        nd->mask = options.mask ? address_at(options.mask) : in_addr{INADDR_ANY};
        printf("nfs_boot: my_mask=%s\n", address_text(nd->mask).text);
    }
    if (!(*found & NFS_BOOT_HAS_GWIP)) {
        *found |= NFS_BOOT_HAS_GWIP;
        nd->gateway = options.router ? address_at(options.router) : in_addr{INADDR_ANY};
        printf("nfs_boot: gateway=%s\n", address_text(nd->gateway).text);
    }
    if (options.mtu >= MIN_INTERFACE_MTU) {
        nd->mtu = options.mtu;
        printf("nfs_boot: mtu=%d\n", nd->mtu);
    }

    const in_addr next_server = address_at(reply->siaddr);
    if (!(*found & NFS_BOOT_HAS_SERVADDR)) {
        *found |= NFS_BOOT_HAS_SERVADDR;
        const in_addr server = options.swap_server ? address_at(options.swap_server) : next_server;
        nd->root_server = {};
        nd->root_server.sin_len = sizeof nd->root_server;
        nd->root_server.sin_family = AF_INET;
        nd->root_server.sin_addr = server;
    }
    if (!(*found & NFS_BOOT_HAS_SERVER)) {
        *found |= NFS_BOOT_HAS_SERVER;
        if (!options.sname_overloaded && reply->sname[0] &&
            nd->root_server.sin_addr.s_addr == next_server.s_addr) {
            const size_t length = strnlen(reply->sname, SNAME_LONGEST);
            memcpy(nd->root_host, reply->sname, length);
            nd->root_host[length] = '\0';
        } else {
            strlcpy(nd->root_host, address_text(nd->root_server.sin_addr).text, sizeof nd->root_host);
        }
    }
    if (!(*found & NFS_BOOT_HAS_ROOTPATH) && options.root_path) {
        const size_t host_length = strlen(nd->root_host);
        if (host_length + 1 + size_t(options.root_path_length) < sizeof nd->root_host) {
            nd->root_host[host_length] = ':';
            memcpy(nd->root_host + host_length + 1, options.root_path, size_t(options.root_path_length));
            nd->root_host[host_length + 1 + options.root_path_length] = '\0';
            *found |= NFS_BOOT_HAS_ROOTPATH;
        }
    }
}

// The two exchanges, over a socket made ready; the kept reply is in context.reply.
int exchange(socket* so, ifnet* ifp, bootp_context& context, lwp* l)
{
    uint8_t htype;
    TRY(hardware_type(ifp, &htype));
    TRY(prepare_socket(so, l));

    mbuf_chain request(m_getcl(MB_WAIT, MBT_DATA, MF_PKTHDR));
    if (!static_cast<mbuf*>(request))
        return ENOBUFS;
    request->len = request->pkthdr.len = sizeof(bootp_packet);
    auto* packet = request->data_as<bootp_packet>();

    const sockaddr_in everyone = {.sin_len = sizeof(sockaddr_in),
                                  .sin_family = AF_INET,
                                  .sin_port = htons(BOOTP_SERVER_PORT),
                                  .sin_addr = {INADDR_BROADCAST},
                                  .sin_zero = {}};
    for (int naks = 0;;) {
        build_discover(packet, htype, context);
        context.expected_type = DHCPOFFER;
        TRY(nfs_boot_sendrecv(so, &everyone, bootpset, request, bootpcheck, nullptr, nullptr, &context, l));
        if (!context.dhcp_seen)
            break;
        memcpy(context.chosen_server, context.server_id, sizeof context.chosen_server);
        build_request(packet, context);
        context.expected_type = DHCPACK;
        TRY(nfs_boot_sendrecv(so, &everyone, bootpset, request, bootpcheck, nullptr, nullptr, &context, l));
        if (!context.refused)
            break;
        printf("nfs_boot: DHCP NAK from %s\n", address_text(context.chosen_server).text);
        if (++naks == DHCP_NAKS_LONGEST)
            return EADDRNOTAVAIL;
        // A new exchange, which no late answer to the last one can join.
        memcpy(context.xid, &++bootp_xid, sizeof context.xid);
    }
    printf("nfs_boot: %s next-server: %s\n", context.dhcp_seen ? "DHCP" : "BOOTP",
           address_text(context.reply->siaddr).text);
    return 0;
}

} // namespace

int nfs_bootdhcp(diskless_info* nd, lwp* l, int* found)
{
    ifnet* ifp = nd->interface;
    const in_addr_t temporary = *found & NFS_BOOT_HAS_MYIP ? nd->own_address.s_addr : INADDR_ANY;
    const in_addr_t temporary_mask = *found & NFS_BOOT_HAS_MASK ? nd->mask.s_addr : INADDR_ANY;
    if (const int error = nfs_boot_setaddress(ifp, l, temporary, temporary_mask, INADDR_BROADCAST)) {
        printf("nfs_boot: set ifaddr zero, error=%d\n", error);
        return error;
    }

    int error;
    {
        nfs_boot_socket holder;
        error = socreate(AF_INET, &holder.so, SOCK_DGRAM, 0, l, nullptr);
        if (error) {
            printf("bootp: socreate, error=%d\n", error);
        } else {
            kmem_ptr<bootp_packet> reply;
            bootp_context context{};
            memcpy(context.xid, &++bootp_xid, sizeof context.xid);
            context.hardware_address = CLLADDR(ifp->if_sadl);
            context.hardware_length = ifp->if_sadl->sdl_alen;
            context.reply = reply.get();
            error = exchange(holder.so, ifp, context, l);
            if (!error)
                apply_reply(nd, context, parse_options(context), found);
        }
    }
    (void)nfs_boot_deladdress(ifp, l, temporary);

    if (error) {
        (void)nfs_boot_ifupdown(ifp, l, false);
        nfs_boot_flushrt(ifp);
        return error;
    }
    if (const int failed = nfs_boot_setaddress(ifp, l, nd->own_address.s_addr, nd->mask.s_addr, INADDR_ANY)) {
        printf("nfs_boot: set ifaddr real, error=%d\n", failed);
        (void)nfs_boot_ifupdown(ifp, l, false);
        nfs_boot_flushrt(ifp);
        return failed;
    }
    if ((*found & NFS_BOOT_ALLINFO) != NFS_BOOT_ALLINFO) {
        printf("nfs_boot: missing options (need IP, netmask, gateway, next-server, root-path)\n");
        // The boot ends here, and nothing keeps the lease: the address goes again with the interface's
        // routes, as after any other failure, and a later attempt starts without one.
        nfs_boot_cleanup(nd, l);
        return EADDRNOTAVAIL;
    }
    return 0;
}

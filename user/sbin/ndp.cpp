// ndp: shows what IPv6 neighbour discovery knows of its neighbours and of an interface, and sets the
// interface's flags.
//
//     ndp -a
//     ndp -n address interface
//     ndp -i interface [[-]disabled] [[-]auto_linklocal] [[-]nud]
//
// Changing flags is the superuser's. Failures are reported by the error's name.
#include "abi/in6.h"
#include "abi/route.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "inet.h"
#include "runtime.h"

namespace {

constexpr const char* PROGRAM = "ndp";
constexpr const char* USAGE =
    "-a | -n address interface | -i interface [[-]disabled] [[-]auto_linklocal] [[-]nud]";

// Shared by the flag display and the flag parser in interface(): its order is the order set flags
// are printed in, and its words are the ones accepted. USAGE spells the words out separately, so a
// new entry has to be added there too.
constexpr struct {
    const char* word;
    uint32_t bit;
} flag_words[] = {{"nud", ND6_IFF_PERFORMNUD},
                  {"disabled", ND6_IFF_IFDISABLED},
                  {"auto_linklocal", ND6_IFF_AUTO_LINKLOCAL}};

// Any value without a case of its own, known or not, comes out as "waitdelete".
const char* state_name(int state)
{
    switch (state) {
    case ND6_LLINFO_INCOMPLETE:
        return "incomplete";
    case ND6_LLINFO_REACHABLE:
        return "reachable";
    case ND6_LLINFO_STALE:
        return "stale";
    case ND6_LLINFO_DELAY:
        return "delay";
    case ND6_LLINFO_PROBE:
        return "probe";
    case ND6_LLINFO_UNREACHABLE:
        return "unreachable";
    case ND6_LLINFO_NOSTATE:
        return "nostate";
    default:
        return "waitdelete";
    }
}

int neighbour(int s, const char* address, const char* name)
{
    in6_nbrinfo request{};
    strlcpy(request.ifname, name, sizeof request.ifname);
    if (!inet6_parse(address, &request.addr)) {
        // die_named reports through errno, so a malformed address is given an error name here
        // before the call.
        errno = EINVAL;
        die_named(PROGRAM, address);
    }
    if (ioctl(s, SIOCGNBRINFO_IN6, &request) != 0)
        die_named(PROGRAM, address);
    printf("%s on %s: state %s router %d asked %d expire %d\n", inet6_text(request.addr), name,
           state_name(request.state), request.isrouter, request.asked, request.expire);
    return 0;
}

// Every neighbour in the kernel's tables, from the routing dump of link-layer entries, with its state.
int neighbours(int s)
{
    const int path[] = {CTL_NET, AF_ROUTE, 0, AF_INET6, NET_RT_FLAGS, RTF_LLDATA};
    size_t size = 0;
    auto* buffer = static_cast<uint8_t*>(sysctl_fetch(path, 6, &size));
    if (!buffer)
        die_named(PROGRAM, "net.route");
    printf("%-40s %-18s %-8s %s\n", "Neighbor", "Linklayer Address", "Netif", "State");
    for (size_t at = 0; at + sizeof(rt_msghdr) <= size;) {
        rt_msghdr header;
        memcpy(&header, buffer + at, sizeof header);
        // A length shorter than the header could stop the walk from advancing, and one past the
        // end would read outside the buffer. Either ends the listing, keeping the rows already
        // printed.
        if (header.rtm_msglen < sizeof header || at + header.rtm_msglen > size)
            break;
        sockaddr_in6 destination{};
        sockaddr_dl gateway{};
        size_t position = at + sizeof header;
        // The addresses follow the header in the order of their bits in rtm_addrs, with nothing
        // stored for a clear bit. Position therefore moves only for set bits, and even unwanted
        // addresses must be stepped over to reach later ones.
        for (int i = 0; i < RTAX_MAX && position < at + header.rtm_msglen; i++) {
            if (!(header.rtm_addrs & 1 << i))
                continue;
            const uint8_t length = buffer[position];
            if (i == RTAX_DST)
                memcpy(&destination, buffer + position, min<size_t>(length, sizeof destination));
            else if (i == RTAX_GATEWAY)
                memcpy(&gateway, buffer + position, min<size_t>(length, sizeof gateway));
            position += rt_roundup(length);
        }
        // Advances before the filters below, so that their continue goes on to the next message.
        at += header.rtm_msglen;
        // An address the message lacked is still zeroed and fails its family test. The length
        // tests keep a terminator after the name and the link address inside sdl_data: for "em0"
        // with 6 address bytes, the name takes bytes 0 to 2 and the address 3 to 8.
        if (!(header.rtm_flags & RTF_LLDATA) || destination.sin6_family != AF_INET6 ||
            gateway.sdl_family != AF_LINK || gateway.sdl_nlen >= IFNAMSIZ ||
            gateway.sdl_nlen + gateway.sdl_alen > sizeof gateway.sdl_data)
            continue;
        char name[IFNAMSIZ] = {};
        memcpy(name, gateway.sdl_data, gateway.sdl_nlen);
        // The kernel keeps a link-local address's zone in it.
        in6_addr address = destination.sin6_addr;
        // The zone sits in bytes 2 and 3: fe80:2::1 on em0 becomes fe80::1 and is shown as
        // fe80::1%em0. The cleared form also goes into the state request, where the interface name
        // tells the link.
        const bool scoped = IN6_IS_ADDR_LINKLOCAL(address);
        if (scoped)
            address.s6_addr[2] = address.s6_addr[3] = 0;
        char text[INET6_ADDRSTRLEN + IFNAMSIZ + 1];
        snprintf(text, sizeof text, scoped ? "%s%%%s" : "%s", inet6_text(address), name);
        const char* link =
            gateway.sdl_alen == 6
                ? ether_text(reinterpret_cast<const uint8_t*>(gateway.sdl_data + gateway.sdl_nlen))
                : "(incomplete)";
        in6_nbrinfo request{};
        strlcpy(request.ifname, name, sizeof request.ifname);
        request.addr = address;
        // The dump is a snapshot, so an entry can disappear before its state is asked for. That
        // row is still printed, as "gone".
        const char* state = ioctl(s, SIOCGNBRINFO_IN6, &request) == 0 ? state_name(request.state) : "gone";
        printf("%-40s %-18s %-8s %s%s\n", text, link, name, state, request.isrouter ? " router" : "");
    }
    free(buffer);
    return 0;
}

int interface(int s, const char* name, int argc, char** argv)
{
    in6_ndireq request{};
    strlcpy(request.ifname, name, sizeof request.ifname);
    if (ioctl(s, SIOCGIFINFO_IN6, &request) != 0)
        die_named(PROGRAM, name);
    if (argc == 0) {
        printf("%s: hop limit %u reachable %u ms retransmit %u ms flags 0x%x", name, request.ndi.chlim,
               unsigned(request.ndi.basereachable), unsigned(request.ndi.retrans),
               unsigned(request.ndi.flags));
        for (const auto& flag : flag_words)
            if (request.ndi.flags & flag.bit)
                printf(" %s", flag.word);
        printf("\n");
        return 0;
    }
    // Starts from the current flags, so those not named keep their values. Words apply left to
    // right and the last wins: "nud -nud" leaves the bit clear. The kernel is not asked to change
    // anything until every word has been read.
    uint32_t flags = request.ndi.flags;
    for (int i = 0; i < argc; i++) {
        const bool off = argv[i][0] == '-';
        const char* word = off ? argv[i] + 1 : argv[i];
        bool known = false;
        for (const auto& flag : flag_words)
            if (strcmp(word, flag.word) == 0) {
                flags = off ? flags & ~flag.bit : flags | flag.bit;
                known = true;
            }
        if (!known)
            usage(USAGE);
    }
    request.ndi.flags = flags;
    if (ioctl(s, SIOCSIFINFO_FLAGS, &request) != 0)
        die_named(PROGRAM, name);
    // The kernel may keep a flag it was asked to clear: say how it stands.
    if (ioctl(s, SIOCGIFINFO_IN6, &request) != 0)
        die_named(PROGRAM, name);
    // Compares the whole flag word, so a difference in a bit the user did not name also gives exit
    // status 1.
    if (request.ndi.flags != flags) {
        printf("%s: flags 0x%x, not 0x%x\n", name, unsigned(request.ndi.flags), unsigned(flags));
        return 1;
    }
    return 0;
}

} // namespace

// One datagram socket serves every mode, merely as a handle for the interface ioctls; even -a
// needs it, for each neighbour's state.
int main(int argc, char** argv)
{
    if (argc < 2)
        usage(USAGE);
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    if (s < 0)
        die_named(PROGRAM, "socket");
    if (strcmp(argv[1], "-a") == 0 && argc == 2)
        return neighbours(s);
    if (argc < 3)
        usage(USAGE);
    if (strcmp(argv[1], "-n") == 0 && argc == 4)
        return neighbour(s, argv[2], argv[3]);
    // The words after the interface name are the flag changes: "ndp -i em0 -nud" has argc 4 and
    // passes one word, while "ndp -i em0" passes none and only displays.
    if (strcmp(argv[1], "-i") == 0)
        return interface(s, argv[2], argc - 3, argv + 3);
    usage(USAGE);
}

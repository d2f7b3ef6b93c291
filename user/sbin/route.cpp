// Adds, deletes, looks up and lists routes, and shows what the routing socket announces.
//
//     route add [-host | -net] destination[/bits] gateway [-netmask mask] [-interface] [-reject | -blackhole]
//     route delete [-host | -net] destination[/bits] [-netmask mask]
//     route get destination      (IPv4 or IPv6)
//     route show
//     route monitor [count]
//
// "default" is 0.0.0.0/0. Failures name the error.
#include "abi/route.h"
#include "abi/compat_route.h"
#include "abi/in.h"
#include "abi/sysctl.h"
#include "inet.h"
#include "lib/endian.h"
#include "runtime.h"

namespace {

// The error is a parameter and not read from errno, because it may also come from the rtm_errno of
// a reply, as exchange() returns it.
[[noreturn]] void fail(const char* subject, int error)
{
    dprintf(STDERR, "route: %s: %s\n", subject, error_name(error));
    exit(1);
}

// Reads one to four decimal parts into a host-order address. Missing parts on the right become
// zero: "10.1" collects 0x0a01, which is shifted by 16 bits to 10.1.0.0. The result is written
// only on success.
bool parse_address(const char* text, in_addr_t* address)
{
    uint32_t value = 0;
    int parts = 0;
    while (*text) {
        if (*text < '0' || *text > '9')
            return false;
        uint32_t part = 0;
        while (*text >= '0' && *text <= '9') {
            part = part * 10 + (*text++ - '0');
            // Tested after each digit, so the part never exceeds 2559 and can't overflow, however
            // many digits follow.
            if (part > 255)
                return false;
        }
        value = value << 8 | part;
        // A fifth part is refused here, which also keeps the shift at the end from going negative.
        if (++parts > 4)
            return false;
        // A dot is skipped only if something follows it, so "10." fails here; in "10..1" the
        // second dot fails the digit test at the top of the loop.
        if (*text == '.' && text[1])
            text++;
        else if (*text)
            return false;
    }
    // Refuses the empty string. It must come before the shift, which would be by 32 bits with no
    // parts, and that is undefined for a 32-bit value.
    if (parts == 0)
        return false;
    *address = value << 8 * (4 - parts); // "10" is 10.0.0.0
    return true;
}

// Addresses are kept in host order throughout and converted only here and in host_order(). The
// length field has to be set, since readers of a message step from one address to the next by it.
sockaddr_in inet(in_addr_t address)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof(sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(address);
    return sin;
}

in_addr_t host_order(const sockaddr_in& sin) { return ntohl(sin.sin_addr.s_addr); }

// Takes 0 to 32 bits: 24 gives 0xffffff00. Zero is handled apart because shifting a 32-bit value
// by 32 is undefined.
in_addr_t prefix_mask(int bits) { return bits == 0 ? 0 : ~in_addr_t{0} << (32 - bits); }

// An address as text: dotted or colon-separated for the Internet families, the name or "link#N" for a
// link-level one.
const char* format_address(const sockaddr* sa, char* text, size_t size)
{
    // A null pointer is allowed, since split_addresses() leaves one for each address that is
    // absent. The caller's buffer is returned, so the call can stand directly among the arguments
    // of a printf.
    if (!sa || sa->sa_len == 0) {
        snprintf(text, size, "-");
    } else if (sa->sa_family == AF_INET) {
        sockaddr_in sin{};
        // An address in a message may be shorter than its structure. Copying at most sa_len bytes
        // into a zeroed local makes the missing ones read as zero.
        memcpy(&sin, sa, min<size_t>(sa->sa_len, sizeof(sin)));
        const in_addr_t a = host_order(sin);
        snprintf(text, size, "%u.%u.%u.%u", a >> 24, a >> 16 & 0xff, a >> 8 & 0xff, a & 0xff);
    } else if (sa->sa_family == AF_INET6) {
        strlcpy(text, route6_text(sa), size);
    } else if (sa->sa_family == AF_LINK) {
        sockaddr_dl sdl{};
        memcpy(&sdl, sa, min<size_t>(sa->sa_len, sizeof(sdl)));
        // The name in sdl_data has no terminator, so its length is given as the precision. With
        // neither a name nor a link address, the index is printed; with a link address alone,
        // nothing is written yet and the loop below starts at the front.
        int used = sdl.sdl_nlen        ? snprintf(text, size, "%.*s", sdl.sdl_nlen, sdl.sdl_data)
                   : sdl.sdl_alen == 0 ? snprintf(text, size, "link#%u", sdl.sdl_index)
                                       : 0;
        // The link address lies directly behind the name in sdl_data, and the loop stops at the
        // end of that array. snprintf() returns the length it wanted, so `used` can pass `size`;
        // the min() calls then leave no room instead of a wrapped size. A name "wm0" with bytes 02
        // and 1a gives "wm0 02:1a".
        for (int i = 0; i < sdl.sdl_alen && sdl.sdl_nlen + i < int(sizeof(sdl.sdl_data)); i++)
            used += snprintf(text + min<size_t>(used, size), size - min<size_t>(used, size), "%s%02x",
                             i ? ":" : (sdl.sdl_nlen ? " " : ""), uint8_t(sdl.sdl_data[sdl.sdl_nlen + i]));
        if (used == 0)
            snprintf(text, size, "-");
    } else {
        snprintf(text, size, "(family %u)", sa->sa_family);
    }
    return text;
}

void print_address(const sockaddr* sa)
{
    char text[64];
    printf("%s", format_address(sa, text, sizeof(text)));
}

// Letters come out in table order, so a static gateway route that is up gives "UGS". The buffer
// needs 14 bytes, one for each of the 13 flags and the terminator, and must grow with the table.
const char* flag_letters(int flags, char* text)
{
    static constexpr struct {
        int flag;
        char letter;
    } letters[] = {{RTF_UP, 'U'},      {RTF_GATEWAY, 'G'},  {RTF_HOST, 'H'},      {RTF_REJECT, 'R'},
                   {RTF_DYNAMIC, 'D'}, {RTF_MODIFIED, 'M'}, {RTF_DONE, 'd'},      {RTF_CONNECTED, 'C'},
                   {RTF_LLDATA, 'L'},  {RTF_STATIC, 'S'},   {RTF_BLACKHOLE, 'B'}, {RTF_PROXY, 'p'},
                   {RTF_LOCAL, 'l'}};
    char* at = text;
    for (auto [flag, letter] : letters)
        if (flags & flag)
            *at++ = letter;
    *at = '\0';
    return text;
}

// The addresses after a header, by their bits.
void split_addresses(const uint8_t* at, const uint8_t* end, int addrs, const sockaddr* out[RTAX_MAX])
{
    // Addresses lie one behind another in ascending bit order, and an absent one takes no space. A
    // clear bit therefore moves nothing, and a present address advances by its own length, rounded
    // up.
    for (int i = 0; i < RTAX_MAX; i++) {
        out[i] = nullptr;
        // A bit may be set with nothing left behind it; that entry stays null too, so callers must
        // test each one.
        if (!(addrs & (1 << i)) || at >= end)
            continue;
        // The entries point into the message and are valid only as long as its buffer is
        // unchanged.
        out[i] = reinterpret_cast<const sockaddr*>(at);
        at += rt_roundup(out[i]->sa_len);
    }
}

// A header with room for addresses directly behind it, so that the same block is written as a
// request and then filled by the reply.
struct request {
    rt_msghdr header;
    uint8_t addresses[RTAX_MAX * 32];
};

// Adds an address to a request; its bit must be above those already there.
void put_address(request* rq, size_t* length, int which, const void* sa, size_t size)
{
    // `length` is both the offset for this address and the size of the message so far, so it must
    // start at sizeof(rt_msghdr). The padding added by the rounding stays zero because callers
    // start from a zeroed request.
    memcpy(reinterpret_cast<uint8_t*>(rq) + *length, sa, size);
    *length += rt_roundup(size);
    rq->header.rtm_addrs |= 1 << which;
}

int open_socket()
{
    const int fd = socket(AF_ROUTE, SOCK_RAW, 0);
    if (fd < 0)
        fail("socket", errno);
    return fd;
}

// Sends a request and waits for its own reply; returns it in `rq`.
int exchange(request* rq, size_t length)
{
    const int fd = open_socket();
    // Kept across calls, so that each request of this process has a number of its own.
    static int sequence;
    rq->header.rtm_msglen = length;
    rq->header.rtm_version = RTM_VERSION;
    rq->header.rtm_seq = ++sequence;
    const pid_t self = getpid();
    // The write itself can fail with the reason for a refusal. errno is saved first because
    // close() may change it.
    if (write(fd, rq, length) < 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    for (;;) {
        // Each read overwrites the request, header included, so the reply is recognised by `self`
        // and `sequence` and not by the old header.
        const ssize_t got = read(fd, rq, sizeof(*rq));
        if (got < 0) {
            const int error = errno;
            close(fd);
            return error;
        }
        // A routing socket also delivers what other processes and the kernel announce. Short
        // messages and those with another process id or number are skipped.
        if (got >= ssize_t(sizeof(rt_msghdr)) && rq->header.rtm_pid == self && rq->header.rtm_seq == sequence)
            break;
    }
    close(fd);
    // Zero means success. Otherwise the result is an errno value, in the same form as the early
    // returns above.
    return rq->header.rtm_errno;
}

// What parse_destination() makes of one word. For a host the mask is all ones, and add_or_delete()
// sends no netmask but sets RTF_HOST.
struct destination_spec {
    sockaddr_in address;
    sockaddr_in mask;
    bool host;
};

destination_spec parse_destination(int* argi, int argc, char** argv, bool force_host, bool force_net)
{
    if (*argi >= argc)
        usage("add|delete|get|show|monitor ...");
    char text[64];
    // Works on a copy, because the slash is overwritten to cut off the bits.
    strlcpy(text, argv[(*argi)++], sizeof(text));
    int bits = -1;
    if (char* slash = strchr(text, '/')) {
        *slash = '\0';
        const long long given = number_argument(slash + 1);
        // Checked while still a long long, before the narrowing to int; prefix_mask() depends on
        // this range.
        if (given < 0 || given > 32)
            usage("destination/bits, with 0 to 32 bits");
        bits = int(given);
    }
    in_addr_t address;
    if (strcmp(text, "default") == 0) {
        address = 0;
        bits = 0;
    } else if (!parse_address(text, &address)) {
        dprintf(STDERR, "route: %s: not an address\n", text);
        exit(1);
    }
    destination_spec spec{};
    // -1 still means that no bits were given. With -net such an address gets 32 of them below.
    spec.host = force_host || (bits < 0 && !force_net);
    if (!spec.host && bits < 0)
        bits = 32;
    // The host part is cleared for a network, so that the address agrees with its mask.
    spec.address = inet(spec.host ? address : address & prefix_mask(bits));
    spec.mask = inet(spec.host ? ~0u : prefix_mask(bits));
    return spec;
}

void print_route_message(const rt_msghdr* rtm, const uint8_t* end)
{
    const sockaddr* sa[RTAX_MAX];
    // `rtm + 1` is the first byte behind the header, where the addresses begin.
    split_addresses(reinterpret_cast<const uint8_t*>(rtm + 1), end, rtm->rtm_addrs, sa);
    char flags[32];
    printf("destination: ");
    print_address(sa[RTAX_DST]);
    // The prefix length is counted in the destination's family, or as IPv4 if the message has no
    // destination.
    if (sa[RTAX_NETMASK])
        printf("/%d", route_mask_bits(sa[RTAX_NETMASK], sa[RTAX_DST] ? sa[RTAX_DST]->sa_family : AF_INET));
    printf("\ngateway: ");
    print_address(sa[RTAX_GATEWAY]);
    printf("\ninterface: ");
    print_address(sa[RTAX_IFP]);
    printf("\nflags: %s\n", flag_letters(rtm->rtm_flags, flags));
}

// The words are taken in a fixed order: -host or -net, the destination, for an add the gateway,
// then the remaining options in any order. A delete has no gateway word.
int add_or_delete(int type, int argc, char** argv)
{
    int argi = 2;
    bool host = false, net = false, interface = false;
    int flags = RTF_UP | RTF_STATIC;
    // Any other option ends the loop and is then read as the destination, where it fails as not
    // being an address.
    for (; argi < argc && argv[argi][0] == '-'; argi++) {
        if (strcmp(argv[argi], "-host") == 0)
            host = true;
        else if (strcmp(argv[argi], "-net") == 0)
            net = true;
        else
            break;
    }
    destination_spec spec = parse_destination(&argi, argc, argv, host, net);
    in_addr_t gateway = 0;
    bool have_gateway = false;
    if (type == RTM_ADD) {
        if (argi >= argc || !parse_address(argv[argi], &gateway))
            usage("add [-host | -net] destination[/bits] gateway [-netmask mask] [-interface] [-reject | "
                  "-blackhole]");
        argi++;
        have_gateway = true;
    }
    for (; argi < argc; argi++) {
        if (strcmp(argv[argi], "-netmask") == 0 && argi + 1 < argc) {
            in_addr_t mask;
            if (!parse_address(argv[++argi], &mask))
                usage("-netmask a.b.c.d");
            spec.mask = inet(mask);
            spec.host = false;
            spec.address = inet(host_order(spec.address) & mask);
        } else if (strcmp(argv[argi], "-interface") == 0) {
            interface = true;
        } else if (strcmp(argv[argi], "-reject") == 0) {
            flags |= RTF_REJECT;
        } else if (strcmp(argv[argi], "-blackhole") == 0) {
            flags |= RTF_BLACKHOLE;
        } else {
            usage("add|delete ... [-netmask mask] [-interface] [-reject | -blackhole]");
        }
    }
    // With -interface the gateway word is still read and sent, but without the flag that marks it
    // as a router to go through.
    if (type == RTM_ADD && !interface)
        flags |= RTF_GATEWAY;
    if (spec.host)
        flags |= RTF_HOST;

    request rq{};
    rq.header.rtm_type = type;
    rq.header.rtm_flags = flags;
    size_t length = sizeof(rt_msghdr);
    // Destination, gateway, netmask is the ascending order of their bits, which put_address()
    // needs. An address left out leaves no gap.
    put_address(&rq, &length, RTAX_DST, &spec.address, sizeof(spec.address));
    if (have_gateway) {
        const sockaddr_in sin = inet(gateway);
        put_address(&rq, &length, RTAX_GATEWAY, &sin, sizeof(sin));
    }
    if (!spec.host)
        put_address(&rq, &length, RTAX_NETMASK, &spec.mask, sizeof(spec.mask));
    const char* what = type == RTM_ADD ? "add" : "delete";
    // The reply overwrites the request, so the lines below print from `spec`.
    if (const int error = exchange(&rq, length))
        fail(what, error);
    printf("%s %s: ", what, spec.host ? "host" : "net");
    print_address(reinterpret_cast<const sockaddr*>(&spec.address));
    if (!spec.host)
        printf("/%d", route_mask_bits(reinterpret_cast<const sockaddr*>(&spec.mask), AF_INET));
    printf("\n");
    return 0;
}

// A colon in the word selects IPv6, and anything else goes through parse_destination(). That also
// covers a missing word, which ends in the usage message there.
int get(int argc, char** argv)
{
    request rq{};
    rq.header.rtm_type = RTM_GET;
    size_t length = sizeof(rt_msghdr);
    if (argc > 2 && strchr(argv[2], ':')) {
        sockaddr_in6 sin6{};
        sin6.sin6_len = sizeof sin6;
        sin6.sin6_family = AF_INET6;
        if (!inet6_parse(argv[2], &sin6.sin6_addr)) {
            dprintf(STDERR, "route: %s: not an address\n", argv[2]);
            exit(1);
        }
        put_address(&rq, &length, RTAX_DST, &sin6, sizeof sin6);
    } else {
        int argi = 2;
        const destination_spec spec = parse_destination(&argi, argc, argv, true, false);
        put_address(&rq, &length, RTAX_DST, &spec.address, sizeof(spec.address));
    }
    rq.header.rtm_addrs |= RTA_IFP | RTA_IFA; // the interface too, with nothing behind the bits
    if (const int error = exchange(&rq, length))
        fail("get", error);
    // The end comes from the length in the reply, since `length` describes only the request.
    print_route_message(&rq.header, reinterpret_cast<const uint8_t*>(&rq) + rq.header.rtm_msglen);
    return 0;
}

int show()
{
    // Asks for a dump of the IPv4 routes only; the trailing 0 sets no flag filter.
    const int path[] = {CTL_NET, AF_ROUTE, 0, AF_INET, NET_RT_DUMP, 0};
    size_t size;
    auto* dump = static_cast<uint8_t*>(sysctl_fetch(path, countof(path), &size));
    if (!dump)
        fail("show", errno);
    printf("%-20s %-18s %-8s %s\n", "Destination", "Gateway", "Flags", "Interface");
    // The dump is a run of messages of varying length, and each one's rtm_msglen leads to the
    // next. The loop needs room for a whole header before it reads one.
    for (size_t at = 0; at + sizeof(rt_msghdr) <= size;) {
        const auto* rtm = reinterpret_cast<const rt_msghdr*>(dump + at);
        // A length of zero would keep the loop in place forever, and one past the end would lead
        // outside the dump; both end the listing.
        if (rtm->rtm_msglen == 0 || at + rtm->rtm_msglen > size)
            break;
        const sockaddr* sa[RTAX_MAX];
        split_addresses(dump + at + sizeof(rt_msghdr), dump + at + rtm->rtm_msglen, rtm->rtm_addrs, sa);
        // Starts empty, so a route whose destination is missing or not IPv4 shows a blank column.
        char flags[32], destination[40] = "";
        if (sa[RTAX_DST] && sa[RTAX_DST]->sa_family == AF_INET) {
            sockaddr_in sin{};
            memcpy(&sin, sa[RTAX_DST], sizeof(sin));
            const in_addr_t a = host_order(sin);
            if (sa[RTAX_NETMASK])
                snprintf(destination, sizeof(destination), "%u.%u.%u.%u/%d", a >> 24, a >> 16 & 0xff,
                         a >> 8 & 0xff, a & 0xff, route_mask_bits(sa[RTAX_NETMASK], AF_INET));
            else
                snprintf(destination, sizeof(destination), "%u.%u.%u.%u", a >> 24, a >> 16 & 0xff,
                         a >> 8 & 0xff, a & 0xff);
        }
        // Two buffers, because both texts are used by the same printf.
        char gateway[64], interface[64];
        printf(
            "%-20s %-18s %-8s %s\n", destination, format_address(sa[RTAX_GATEWAY], gateway, sizeof(gateway)),
            flag_letters(rtm->rtm_flags, flags), format_address(sa[RTAX_IFP], interface, sizeof(interface)));
        at += rtm->rtm_msglen;
    }
    free(dump);
    return 0;
}

// A type without a case still gets a name, so monitor() prints a line for it as well.
const char* type_name(int type)
{
    switch (type) {
    case RTM_ADD:
        return "RTM_ADD";
    case RTM_DELETE:
        return "RTM_DELETE";
    case RTM_CHANGE:
        return "RTM_CHANGE";
    case RTM_GET:
        return "RTM_GET";
    case RTM_LOSING:
        return "RTM_LOSING";
    case RTM_REDIRECT:
        return "RTM_REDIRECT";
    case RTM_MISS:
        return "RTM_MISS";
    case RTM_LOCK:
        return "RTM_LOCK";
    case RTM_RESOLVE:
        return "RTM_RESOLVE";
    case RTM_ONEWADDR:
        return "RTM_ONEWADDR";
    case RTM_ODELADDR:
        return "RTM_ODELADDR";
    case RTM_OOIFINFO:
        return "RTM_OOIFINFO";
    case RTM_OIFINFO:
        return "RTM_OIFINFO";
    case RTM_IFANNOUNCE:
        return "RTM_IFANNOUNCE";
    case RTM_IEEE80211:
        return "RTM_IEEE80211";
    case RTM_IFINFO:
        return "RTM_IFINFO";
    case RTM_OCHGADDR:
        return "RTM_OCHGADDR";
    case RTM_NEWADDR:
        return "RTM_NEWADDR";
    case RTM_DELADDR:
        return "RTM_DELADDR";
    case RTM_CHGADDR:
        return "RTM_CHGADDR";
    default:
        return "unknown";
    }
}

// One line a message: its type, total length, and the lengths of its addresses as they lie in it.
int monitor(int argc, char** argv)
{
    // -1 runs until a read fails or the program is stopped; 0 ends without reading anything. A
    // positive count goes down only for messages that were printed.
    long long count = argc > 2 ? number_argument(argv[2]) : -1;
    const int fd = open_socket();
    static uint8_t buffer[4096];
    while (count != 0) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0)
            fail("monitor", errno);
        // The first four bytes are common to the messages: a 16-bit length, the version and the
        // type. Anything shorter can't be identified, so it is skipped without being counted.
        if (got < 4)
            continue;
        uint16_t length;
        memcpy(&length, buffer, sizeof(length));
        printf("%s: len %u version %u", type_name(buffer[3]), length, buffer[2]);
        int header = 0, addrs = 0;
        // The address bits sit at a different offset in each kind of header, so the type decides
        // both where they are read and where the addresses begin.
        switch (buffer[3]) {
        case RTM_IFINFO:
            header = sizeof(if_msghdr);
            memcpy(&addrs, buffer + offsetof(if_msghdr, ifm_addrs), sizeof(addrs));
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_CHGADDR:
            header = sizeof(ifa_msghdr);
            memcpy(&addrs, buffer + offsetof(ifa_msghdr, ifam_addrs), sizeof(addrs));
            break;
        case RTM_IFANNOUNCE: {
            if_announcemsghdr ifan;
            // `header` stays 0 for announcements, which carry a name and not addresses, so the
            // address part below is passed over.
            memcpy(&ifan, buffer, sizeof(ifan));
            printf(" %.16s %s", ifan.ifan_name, ifan.ifan_what == IFAN_ARRIVAL ? "arrival" : "departure");
            break;
        }
        case RTM_IEEE80211: {
            // The wireless event's number, then its data.
            if_announcemsghdr ifan;
            memcpy(&ifan, buffer, sizeof(ifan));
            printf(" %.16s event %u", ifan.ifan_name, ifan.ifan_what);
            // The data ends at the smaller of what was read and what the message claims, so no
            // bytes left from an earlier message are shown.
            const ssize_t end = min<ssize_t>(got, length);
            if (end > ssize_t(sizeof(ifan))) {
                printf(" data");
                for (ssize_t i = sizeof(ifan); i < end; i++)
                    printf(" %02x", buffer[i]);
            }
            break;
        }
        case RTM_ONEWADDR:
        case RTM_ODELADDR:
        case RTM_OCHGADDR:
            header = sizeof(ifa_msghdr70);
            memcpy(&addrs, buffer + offsetof(ifa_msghdr70, ifam_addrs), sizeof(addrs));
            break;
        default:
            header = sizeof(rt_msghdr);
            memcpy(&addrs, buffer + offsetof(rt_msghdr, rtm_addrs), sizeof(addrs));
            break;
        }
        if (header) {
            printf(" addrs %#x", addrs);
            // The same walk as in split_addresses(), but it prints as it goes. The first byte of
            // each address is its length, which is shown and then, rounded up, gives the step to
            // the next.
            const uint8_t* at = buffer + header;
            for (int i = 0; i < RTAX_MAX; i++)
                if (addrs & (1 << i) && at < buffer + got) {
                    printf(" %u:", *at);
                    print_address(reinterpret_cast<const sockaddr*>(at));
                    at += rt_roundup(*at);
                }
            // The offset where the walk stopped. It equals the printed length when the addresses
            // fill the message exactly.
            printf(" end %d", int(at - buffer));
        }
        printf("\n");
        if (count > 0)
            count--;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        usage("add|delete|get|show|monitor ...");
    const char* command = argv[1];
    if (strcmp(command, "add") == 0)
        return add_or_delete(RTM_ADD, argc, argv);
    if (strcmp(command, "delete") == 0)
        return add_or_delete(RTM_DELETE, argc, argv);
    if (strcmp(command, "get") == 0)
        return get(argc, argv);
    if (strcmp(command, "show") == 0)
        return show();
    if (strcmp(command, "monitor") == 0)
        return monitor(argc, argv);
    // Reached only by a word that matched none of the commands.
    usage("add|delete|get|show|monitor ...");
}

// ndp: shows what IPv6 neighbour discovery knows of a neighbour and of an interface, and sets the
// interface's flags.
//
//     ndp -n address interface
//     ndp -i interface [[-]disabled] [[-]auto_linklocal] [[-]nud]
//
// Changing flags is the superuser's. Failures are reported by the error's name.
#include "abi/in6.h"
#include "abi/sockio.h"
#include "inet.h"
#include "runtime.h"

namespace {

constexpr const char* PROGRAM = "ndp";
constexpr const char* USAGE =
    "-n address interface | -i interface [[-]disabled] [[-]auto_linklocal] [[-]nud]";

constexpr struct {
    const char* word;
    uint32_t bit;
} flag_words[] = {{"nud", ND6_IFF_PERFORMNUD},
                  {"disabled", ND6_IFF_IFDISABLED},
                  {"auto_linklocal", ND6_IFF_AUTO_LINKLOCAL}};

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
        errno = EINVAL;
        die_named(PROGRAM, address);
    }
    if (ioctl(s, SIOCGNBRINFO_IN6, &request) != 0)
        die_named(PROGRAM, address);
    printf("%s on %s: state %s router %d asked %d expire %d\n", inet6_text(request.addr), name,
           state_name(request.state), request.isrouter, request.asked, request.expire);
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
    if (request.ndi.flags != flags) {
        printf("%s: flags 0x%x, not 0x%x\n", name, unsigned(request.ndi.flags), unsigned(flags));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        usage(USAGE);
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    if (s < 0)
        die_named(PROGRAM, "socket");
    if (strcmp(argv[1], "-n") == 0 && argc == 4)
        return neighbour(s, argv[2], argv[3]);
    if (strcmp(argv[1], "-i") == 0)
        return interface(s, argv[2], argc - 3, argv + 3);
    usage(USAGE);
}

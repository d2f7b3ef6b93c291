// tunnelctl: shows and changes the outer addresses of a tunnel interface (gif).
//
//     tunnelctl IF                        its outer source and destination, or that it has none
//     tunnelctl IF tunnel SRC DST         sets them with the request that takes either family
//     tunnelctl IF tunnel4 SRC DST        the same with the IPv4 request
//     tunnelctl IF tunnel6 SRC DST        the same with the IPv6 request
//     tunnelctl IF deletetunnel           takes them away
//     tunnelctl IF source|destination     one of them, asked with the common request
//     tunnelctl IF source6|destination6   one of them, asked with the IPv6 request
//
// Addresses are dotted IPv4 or IPv6 text; each request passes them as given, whatever its family, so the
// kernel's refusals can be seen. Each failure is reported with the name of its error.
#include "abi/if.h"
#include "abi/in6.h"
#include "abi/sockio.h"
#include "inet.h"
#include "runtime.h"

namespace {

int control = -1;
const char* tunnel = nullptr;

[[noreturn]] void fail(const char* subject) { die_named("tunnelctl", subject); }

[[noreturn]] void usage()
{
    dprintf(STDERR, "usage: tunnelctl IF [tunnel|tunnel4|tunnel6 SRC DST | deletetunnel | source | "
                    "destination | source6 | destination6]\n");
    exit(2);
}

// One address as a socket address of its family, in a slot big enough for either.
sockaddr_in6 parse(const char* text)
{
    sockaddr_in6 out = {};
    in_addr v4;
    if (inet_parse(text, &v4)) {
        const sockaddr_in sin = inet_sockaddr(v4, 0);
        memcpy(&out, &sin, sizeof sin);
        return out;
    }
    if (!inet6_parse(text, &out.sin6_addr)) {
        dprintf(STDERR, "tunnelctl: bad address %s\n", text);
        exit(2);
    }
    out.sin6_len = sizeof out;
    out.sin6_family = AF_INET6;
    return out;
}

// Into a field of `room` bytes: as much of the address as fits, its length and family always.
void place(void* field, size_t room, const sockaddr_in6& sa)
{
    memcpy(field, &sa, min<size_t>(room, sa.sin6_len));
}

void print_address(const sockaddr* sa)
{
    if (sa->sa_family == AF_INET)
        printf("%s", inet_text(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr));
    else if (sa->sa_family == AF_INET6)
        printf("%s", inet6_text(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr));
    else
        printf("family %u", sa->sa_family);
}

void set(const char* how, const char* source, const char* destination)
{
    const sockaddr_in6 src = parse(source), dst = parse(destination);
    int result;
    if (strcmp(how, "tunnel4") == 0) {
        ifaliasreq request = {};
        strlcpy(request.ifra_name, tunnel, sizeof request.ifra_name);
        place(&request.ifra_addr, sizeof request.ifra_addr, src);
        place(&request.ifra_dstaddr, sizeof request.ifra_dstaddr, dst);
        result = ioctl(control, SIOCSIFPHYADDR, &request);
    } else if (strcmp(how, "tunnel6") == 0) {
        in6_addr_request request = {};
        strlcpy(request.ifra_name, tunnel, sizeof request.ifra_name);
        place(&request.ifra_addr, sizeof request.ifra_addr, src);
        place(&request.ifra_dstaddr, sizeof request.ifra_dstaddr, dst);
        result = ioctl(control, SIOCSIFPHYADDR_IN6, &request);
    } else {
        laddr_request request = {};
        strlcpy(request.iflr_name, tunnel, sizeof request.iflr_name);
        place(&request.addr, sizeof request.addr, src);
        place(&request.dstaddr, sizeof request.dstaddr, dst);
        result = ioctl(control, SIOCSLIFPHYADDR, &request);
    }
    if (result != 0)
        fail(how);
}

void get_one(const char* which)
{
    const bool inet6 = which[strlen(which) - 1] == '6';
    const bool source = strncmp(which, "source", 6) == 0;
    if (inet6) {
        in6_if_request request = {};
        strlcpy(request.ifr_name, tunnel, sizeof request.ifr_name);
        if (ioctl(control, source ? SIOCGIFPSRCADDR_IN6 : SIOCGIFPDSTADDR_IN6, &request) != 0)
            fail(which);
        print_address(reinterpret_cast<const sockaddr*>(&request.ifr_ifru.ifru_addr));
    } else {
        ifreq request = {};
        strlcpy(request.ifr_name, tunnel, sizeof request.ifr_name);
        if (ioctl(control, source ? SIOCGIFPSRCADDR : SIOCGIFPDSTADDR, &request) != 0)
            fail(which);
        print_address(&request.ifr_ifru.ifru_addr);
    }
    printf("\n");
}

void show()
{
    laddr_request request = {};
    strlcpy(request.iflr_name, tunnel, sizeof request.iflr_name);
    if (ioctl(control, SIOCGLIFPHYADDR, &request) != 0) {
        if (errno != EADDRNOTAVAIL)
            fail(tunnel);
        printf("%s: no tunnel\n", tunnel);
        return;
    }
    printf("%s: tunnel ", tunnel);
    print_address(reinterpret_cast<const sockaddr*>(&request.addr));
    printf(" --> ");
    print_address(reinterpret_cast<const sockaddr*>(&request.dstaddr));
    printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        usage();
    tunnel = argv[1];
    control = socket(AF_INET, SOCK_DGRAM, 0);
    if (control < 0)
        fail("socket");
    if (argc == 2) {
        show();
        return 0;
    }
    const char* command = argv[2];
    if (strncmp(command, "tunnel", 6) == 0 && argc == 5) {
        set(command, argv[3], argv[4]);
    } else if (strcmp(command, "deletetunnel") == 0 && argc == 3) {
        ifreq request = {};
        strlcpy(request.ifr_name, tunnel, sizeof request.ifr_name);
        if (ioctl(control, SIOCDIFPHYADDR, &request) != 0)
            fail(command);
    } else if ((strncmp(command, "source", 6) == 0 || strncmp(command, "destination", 11) == 0) &&
               argc == 3) {
        get_one(command);
    } else {
        usage();
    }
    return 0;
}

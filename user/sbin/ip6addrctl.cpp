// ip6addrctl: the address-selection policy table.
//
//     ip6addrctl [show]
//     ip6addrctl add prefix/length precedence label
//     ip6addrctl delete prefix/length
//
// Changes are the superuser's. Failures are reported by the error's name.
#include "abi/in6.h"
#include "abi/sysctl.h"
#include "inet.h"
#include "runtime.h"

namespace {

constexpr const char* PROGRAM = "ip6addrctl";
constexpr const char* USAGE = "[show] | add prefix/length precedence label | delete prefix/length";

// Fills in just the prefix and its mask; precedence and label stay zero, and delete sends the
// policy like that.
in6_addr_policy policy_of(const char* text)
{
    // The slash is overwritten in a copy, so an error can still name the argument as it was typed.
    char address[INET6_ADDRSTRLEN + 8];
    strlcpy(address, text, sizeof address);
    char* slash = strchr(address, '/');
    if (!slash)
        usage(USAGE);
    *slash = 0;
    const long long length = number_argument(slash + 1);
    in6_addr_policy policy{};
    policy.addr.sin6_len = policy.addrmask.sin6_len = sizeof(sockaddr_in6);
    policy.addr.sin6_family = policy.addrmask.sin6_family = AF_INET6;
    if (length < 0 || length > 128 || !inet6_parse(address, &policy.addr.sin6_addr)) {
        errno = EINVAL;
        die_named(PROGRAM, text);
    }
    // Each mask byte takes its share of the length. For /10, byte 0 has 10 bits left and becomes
    // 0xff, byte 1 has 2 and becomes the low byte of 0xff00 >> 2, which is 0xc0, and the rest are
    // 0.
    for (int i = 0; i < 16; i++) {
        const long long bits = length - 8 * i;
        policy.addrmask.sin6_addr.s6_addr[i] = bits >= 8 ? 0xff : bits > 0 ? uint8_t(0xff00 >> bits) : 0;
    }
    return policy;
}

int show()
{
    const int path[] = {CTL_NET, AF_INET6, IPPROTO_IPV6, IPV6CTL_ADDRCTLPOLICY};
    size_t size = 0;
    auto* policies = static_cast<in6_addr_policy*>(sysctl_fetch(path, 4, &size));
    // No buffer and a zero size is an empty table, which prints just the heading; no buffer with a
    // size is a failure.
    if (!policies && size)
        die_named(PROGRAM, "net.inet6.ip6.addctlpolicy");
    printf("%-30s %5s %5s %8s\n", "Prefix", "Prec", "Label", "Use");
    for (size_t i = 0; i < size / sizeof(in6_addr_policy); i++) {
        const in6_addr_policy& p = policies[i];
        // The length is recovered by adding up the leading one bits of the mask's bytes: ff c0 and
        // then zeros gives 8 + 2 = 10.
        int length = 0;
        for (uint8_t byte : p.addrmask.sin6_addr.s6_addr)
            for (uint8_t bit = 0x80; bit && byte & bit; bit >>= 1)
                length++;
        char prefix[INET6_ADDRSTRLEN + 8];
        snprintf(prefix, sizeof prefix, "%s/%d", inet6_text(p.addr.sin6_addr), length);
        printf("%-30s %5d %5d %8llu\n", prefix, int(p.preced), int(p.label), (unsigned long long)p.use);
    }
    free(policies);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 1 || (argc == 2 && strcmp(argv[1], "show") == 0))
        return show();
    // No traffic passes over this socket; the ioctl calls need a descriptor to act on.
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    if (s < 0)
        die_named(PROGRAM, "socket");
    if (argc == 5 && strcmp(argv[1], "add") == 0) {
        in6_addr_policy policy = policy_of(argv[2]);
        policy.preced = int32_t(number_argument(argv[3], INT32_MIN, INT32_MAX));
        policy.label = int32_t(number_argument(argv[4], INT32_MIN, INT32_MAX));
        if (ioctl(s, SIOCAADDRCTL_POLICY, &policy) != 0)
            die_named(PROGRAM, argv[2]);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "delete") == 0) {
        in6_addr_policy policy = policy_of(argv[2]);
        if (ioctl(s, SIOCDADDRCTL_POLICY, &policy) != 0)
            die_named(PROGRAM, argv[2]);
        return 0;
    }
    usage(USAGE);
}

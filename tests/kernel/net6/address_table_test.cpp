// The prefix masks of addresses and the address-selection policy table's requests.
#include "abi/errno.h"
#include "abi/in6.h"
#include "kernel_test.h"
#include "lib/list.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"
#include "socket/softnet_wait.h"

// Builds IPv6 addresses from their leading bytes, checks the conversions between masks and prefix
// lengths, then drives the policy table through in6_src_ioctl(). The table outlives a single
// request, so a test that adds a policy deletes it again before it ends. bytes() leaves what
// follows the given bytes zero and takes sixteen at most.
static in6_addr bytes(std::initializer_list<uint8_t> leading)
{
    in6_addr a{};
    int i = 0;
    for (uint8_t b : leading)
        a.s6_addr[i++] = b;
    return a;
}

KERNEL_TEST(masks_must_be_contiguous)
{
    // A length of -1 marks a mask with a one after a zero: ff fe is 8 + 7 = 15 bits, but ff 7f has
    // its zero first.
    const struct {
        in6_addr mask;
        int length;
    } cases[] = {
        {bytes({}), 0},
        {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 64},
        {bytes({0xff, 0xfe}), 15},
        {bytes({0xff, 0x7f}), -1},
        {bytes({0xff, 0xff, 0xff, 0x00, 0xff}), -1},
        {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                0xff}),
         128},
    };
    for (const auto& c : cases)
        CHECK_EQ(in6_mask2len(c.mask, nullptr), c.length);
    in6_addr mask;
    in6_prefixlen2mask(mask, 20);
    CHECK(IN6_ARE_ADDR_EQUAL(mask, bytes({0xff, 0xff, 0xf0})));
    // b8 and b9 differ only in their lowest bit, so 24 + 7 = 31 bits match.
    CHECK_EQ(in6_matchlen(bytes({0x20, 0x01, 0x0d, 0xb8}), bytes({0x20, 0x01, 0x0d, 0xb9})), 31);
}

static in6_addr_policy policy(std::initializer_list<uint8_t> prefix, int length, int label)
{
    in6_addr_policy p{};
    p.addr.sin6_len = p.addrmask.sin6_len = sizeof(sockaddr_in6);
    p.addr.sin6_family = p.addrmask.sin6_family = AF_INET6;
    p.addr.sin6_addr = bytes(prefix);
    in6_prefixlen2mask(p.addrmask.sin6_addr, length);
    p.label = label;
    return p;
}

KERNEL_TEST(policies_are_added_once_and_deleted_once)
{
    in6_addr_policy documentation = policy({0x20, 0x01, 0x0d, 0xb8}, 32, 7);
    CHECK_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &documentation), 0);
    CHECK_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &documentation), EEXIST);
    CHECK_EQ(in6_src_ioctl(SIOCDADDRCTL_POLICY, &documentation), 0);
    CHECK_EQ(in6_src_ioctl(SIOCDADDRCTL_POLICY, &documentation), ESRCH);

    // The length is irrelevant here, as the next line replaces the mask by one with a hole.
    in6_addr_policy holed = policy({0x20, 0x01}, 0, 3);
    holed.addrmask.sin6_addr = bytes({0xff, 0xff, 0xff, 0x00, 0xff});
    CHECK_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &holed), EINVAL);
    // The mask is valid this time, leaving the label as the reason for refusal.
    in6_addr_policy unlabelled = policy({0x20, 0x01}, 16, ADDR_LABEL_NOTAPP);
    CHECK_EQ(in6_src_ioctl(SIOCAADDRCTL_POLICY, &unlabelled), EINVAL);
    CHECK_EQ(in6_src_ioctl(SIOCAIFADDR_IN6, &documentation), EOPNOTSUPP);
}

// A policy's entry (the policy and its link on the table) is not waited for under softnet_lock.
KERNEL_TEST(a_policy_waits_for_its_entry_without_softnet_lock)
{
    in6_addr_policy site = policy({0xfe, 0xc0}, 10, 9);
    // Starts as neither success nor an errno, so a request that never ran fails the check below.
    int error = -1;
    bool waited = false;
    run_without_softnet_lock_when_short(
        sizeof(in6_addr_policy) + sizeof(list_link<in6_addr_policy>),
        [&] { error = in6_src_ioctl(SIOCAADDRCTL_POLICY, &site); }, &waited);
    CHECK(waited);
    CHECK_EQ(error, 0);
    // Succeeds only if the add really left its entry in the table.
    CHECK_EQ(in6_src_ioctl(SIOCDADDRCTL_POLICY, &site), 0);
}

// Printing IPv6 addresses, and moving zones between the kernel's form and the one programs see.
#include "abi/errno.h"
#include "abi/icmp6.h"
#include "abi/ip6.h"
#include "abi/ip6_mroute.h"
#include "kern/alloc/kmem.h"
#include "kern/socket/domain.h"
#include "kernel_test.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"

// Compares the printing, scope and conversion routines with answers written out by hand, on
// addresses mostly built by `address` from 16-bit groups. The printing and scope cases are tables
// walked by a loop, with nothing carried from one row to the next. The zone and mapped-address
// tests instead rewrite one socket address step by step, so each of their checks rests on the
// statements before it.
static in6_addr address(std::initializer_list<uint16_t> groups)
{
    // Starting from zero lets a short list leave the tail of the address zero. Nothing bounds `i`,
    // so a list may hold eight groups at most.
    in6_addr a{};
    int i = 0;
    for (uint16_t g : groups) {
        // The high byte goes first, which gives network order on any host: 0x2001 becomes 0x20,
        // 0x01.
        a.s6_addr[i++] = uint8_t(g >> 8);
        a.s6_addr[i++] = uint8_t(g);
    }
    return a;
}

// Both the text and the returned count must agree; the count leaves out the terminating null, so
// "::1" has to return 3.
static bool prints_as(const in6_addr& a, const char* expected)
{
    char text[INET6_ADDRSTRLEN];
    const int length = in6_print(text, sizeof text, a.s6_addr);
    const bool same = strcmp(text, expected) == 0 && length == int(strlen(expected));
    if (!same)
        printf("printed %s (%d), wanted %s\n", text, length, expected);
    return same;
}

KERNEL_TEST(in6_print_compresses_the_first_run_only)
{
    // A run needs two zero groups to be compressed: the single zero in 1:2:3:4:5:6:7:0 stays. The
    // first run wins even over a longer one, so 1:0:0:2:0:0:0:3 shortens its two zeros and prints
    // the later three. Only the ffff prefix brings dotted IPv4 output; without it the same last 32
    // bits print as a01:203.
    const struct {
        in6_addr a;
        const char* text;
    } cases[] = {
        {address({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
        {address({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {address({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
        {address({0xfe80, 0, 0, 0, 0, 0, 1, 2}), "fe80::1:2"},
        {address({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
        {address({1, 0, 0, 2, 0, 0, 0, 3}), "1::2:0:0:0:3"},
        {address({1, 2, 3, 4, 5, 6, 7, 0}), "1:2:3:4:5:6:7:0"},
        {address({0, 1, 2, 3, 4, 5, 6, 7}), "0:1:2:3:4:5:6:7"},
        {address({0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203}), "::ffff:10.1.2.3"},
        {address({0, 0, 0, 0, 0, 0, 0x0a01, 0x0203}), "::a01:203"},
    };
    for (const auto& c : cases)
        CHECK(prints_as(c.a, c.text));

    char small[4];
    // The full text "2001:db8::1" has 11 characters, and that is returned although only three of
    // them and the null fit in the four bytes.
    CHECK_EQ(in6_print(small, sizeof small, address({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}).s6_addr), 11);
    CHECK(strcmp(small, "200") == 0);
}

KERNEL_TEST(sin6_print_shows_a_port_in_brackets)
{
    sockaddr_in6 sin6{.sin6_len = sizeof(sockaddr_in6), .sin6_family = AF_INET6};
    sin6.sin6_addr = address({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
    char text[64];
    sin6_print(text, sizeof text, reinterpret_cast<const sockaddr*>(&sin6));
    CHECK(strcmp(text, "2001:db8::1") == 0);
    // With the port still zero the address came out bare. The brackets keep the colon before the
    // port apart from those of the address.
    sin6.sin6_port = htons(80);
    sin6_print(text, sizeof text, reinterpret_cast<const sockaddr*>(&sin6));
    CHECK(strcmp(text, "[2001:db8::1]:80") == 0);
}

KERNEL_TEST(scopes_of_addresses)
{
    // Scope and embeddability are separate answers: loopback counts as link-local yet takes no
    // embedded zone, while fe80, ff02 and ff01 do. Multicast scopes 4 and 8 are reported as
    // global, and so is the unspecified address.
    const struct {
        in6_addr a;
        int scope;
        bool embeddable;
    } cases[] = {
        {address({0xfe80, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_SCOPE_LINKLOCAL, true},
        {address({0, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_SCOPE_LINKLOCAL, false},
        {address({0xff02, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_SCOPE_LINKLOCAL, true},
        {address({0xff01, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_SCOPE_INTFACELOCAL, true},
        {address({0xff05, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_SCOPE_SITELOCAL, false},
        {address({0xfec0, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_SCOPE_SITELOCAL, false},
        {address({0xff04, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_SCOPE_GLOBAL, false},
        {address({0xff08, 0, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_SCOPE_GLOBAL, false},
        {address({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), IPV6_ADDR_SCOPE_GLOBAL, false},
        {address({0, 0, 0, 0, 0, 0, 0, 0}), IPV6_ADDR_SCOPE_GLOBAL, false},
    };
    for (const auto& c : cases) {
        CHECK_EQ(in6_addrscope(c.a), c.scope);
        CHECK_EQ(in6_scope_embeddable(c.a), c.embeddable);
    }
}

KERNEL_TEST(zones_are_embedded_and_recovered)
{
    // The loopback interface exists on every machine; its index names a zone.
    const uint32_t zone = lo0ifp->if_index;
    sockaddr_in6 sin6{.sin6_len = sizeof(sockaddr_in6), .sin6_family = AF_INET6};
    sin6.sin6_addr = address({0xfe80, 0, 0, 0, 0, 0, 0, 1});
    sin6.sin6_scope_id = zone;
    // Embedding moves the zone out of sin6_scope_id, which becomes zero, and into the address
    // itself.
    CHECK_EQ(sa6_embedscope(&sin6, false), 0);
    CHECK_EQ(sin6.sin6_scope_id, 0);
    CHECK_EQ(in6_getscope(sin6.sin6_addr), zone);
    // The zone sits in the second 16-bit group, high byte first, so zone 1 would turn fe80::1 into
    // fe80:1::1.
    CHECK_EQ(sin6.sin6_addr.s6_addr[2] << 8 | sin6.sin6_addr.s6_addr[3], int(zone));
    // Recovering is the exact reverse: the field gets the zone back and bytes 2 and 3 are zero
    // again, as the comparison with the plain address shows.
    CHECK_EQ(sa6_recoverscope(&sin6), 0);
    CHECK_EQ(sin6.sin6_scope_id, zone);
    CHECK(IN6_ARE_ADDR_EQUAL(sin6.sin6_addr, address({0xfe80, 0, 0, 0, 0, 0, 0, 1})));

    // A site-scoped group keeps its zone in the field, and without a zone nothing is embedded.
    sin6.sin6_addr = address({0xff05, 0, 0, 0, 0, 0, 0, 1});
    sin6.sin6_scope_id = zone;
    CHECK_EQ(sa6_embedscope(&sin6, false), 0);
    CHECK_EQ(sin6.sin6_scope_id, zone);
    sin6.sin6_addr = address({0xfe80, 0, 0, 0, 0, 0, 0, 1});
    sin6.sin6_scope_id = 0;
    CHECK_EQ(sa6_embedscope(&sin6, false), 0);
    CHECK_EQ(in6_getscope(sin6.sin6_addr), 0);

    // A zone that names no interface.
    sin6.sin6_scope_id = 99;
    // This holds only while no interface has index 99.
    CHECK_EQ(sa6_embedscope(&sin6, false), ENXIO);
    // Written straight into the address, since embedding has just refused this zone; the field is
    // then cleared so that the address alone carries it.
    in6_setzoneid(sin6.sin6_addr, 99);
    sin6.sin6_scope_id = 0;
    CHECK_EQ(sa6_recoverscope(&sin6), ENXIO);
    // True means a zone was there to remove, so the failed recovery had left it embedded. The
    // second call finds none and returns false.
    CHECK(in6_clearscope(sin6.sin6_addr));
    CHECK(!in6_clearscope(sin6.sin6_addr));
}

KERNEL_TEST(mapped_socket_addresses_convert_in_place)
{
    // The storage has the size of the larger form, and the IPv4 form is written over its start.
    // `sa` and `sin` both point into it.
    sockaddr_in6 storage{.sin6_len = sizeof(sockaddr_in6), .sin6_family = AF_INET6, .sin6_port = htons(53)};
    in6_in_2_v4mapin6(in_addr{htonl(0xc0000201)}, storage.sin6_addr);
    auto* sa = reinterpret_cast<sockaddr*>(&storage);
    in6_sin6_2_sin_in_sock(sa);
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    CHECK_EQ(sin->sin_len, sizeof(sockaddr_in));
    CHECK_EQ(sin->sin_family, AF_INET);
    CHECK_EQ(sin->sin_port, htons(53));
    CHECK_EQ(ntohl(sin->sin_addr.s_addr), 0xc0000201u);

    // The allocated IPv4 form is replaced by an allocated IPv6 one.
    auto* v4 = static_cast<sockaddr_in*>(kmem_alloc(sizeof(sockaddr_in), KM_SLEEP));
    // A copy is needed because the next conversion gives up its input, while `sin` is still read
    // below for comparison.
    memcpy(v4, sin, sizeof *v4);
    sockaddr* held = reinterpret_cast<sockaddr*>(v4);
    // The call takes the address of the pointer so that it can put the new block there. From here
    // on `v4` may only be compared, not read or freed.
    in6_sin_2_v4mapsin6_in_sock(&held);
    CHECK(held != reinterpret_cast<sockaddr*>(v4));
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(held);
    CHECK_EQ(sin6->sin6_len, sizeof(sockaddr_in6));
    CHECK_EQ(sin6->sin6_family, AF_INET6);
    CHECK_EQ(sin6->sin6_port, htons(53));
    CHECK(IN6_IS_ADDR_V4MAPPED(sin6->sin6_addr));
    CHECK_EQ(memcmp(&sin6->sin6_addr.s6_addr[12], &sin->sin_addr, 4), 0);
    CHECK_EQ(sin6->sin6_scope_id, 0u);
    // The size must be that of the IPv6 form now held, not the one first allocated.
    kmem_free(held, sizeof(sockaddr_in6));
}

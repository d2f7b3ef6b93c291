#include "kern/alloc/kmem.h"
#include "kern/socket/domain.h"
#include "kernel_test.h"
#include "lib/string.h"

static constexpr uint8_t ETHER_TYPE = 6;

// A link address in storage large enough for any.
struct link_address {
    union {
        sockaddr_dl sdl;
        char bytes[128];
    };

    link_address(const char* name, const void* address, uint8_t length)
    {
        memset(bytes, 0xee, sizeof(bytes));
        (void)sockaddr_dl_init(&sdl, sizeof(bytes), 2, ETHER_TYPE, name, strlen(name), address, length);
    }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&sdl); }
};

static int sign(int order) { return (order > 0) - (order < 0); }

KERNEL_TEST(link_addresses_are_built_and_ordered)
{
    static const uint8_t first[6] = {8, 0, 0x2b, 1, 2, 3}, second[6] = {8, 0, 0x2b, 1, 2, 4};

    const link_address a("ln0", first, 6), b("ln0", second, 6);
    CHECK_EQ(a.sdl.sdl_len, 8 + 3 + 6);
    CHECK(a.sdl.sdl_family == AF_LINK && a.sdl.sdl_index == 2 && a.sdl.sdl_slen == 0);
    CHECK_EQ(memcmp(a.sdl.sdl_data, "ln0", 3), 0);
    CHECK_EQ(memcmp(a.sdl.sdl_data + 3, first, 6), 0);
    CHECK_EQ(uint8_t(a.bytes[a.sdl.sdl_len]), 0xee);

    // By the first differing address byte; then, names that agree as far as both go, by their lengths.
    CHECK_EQ(sign(sockaddr_cmp(a.sa(), b.sa())), -1);
    CHECK_EQ(sign(sockaddr_cmp(b.sa(), a.sa())), 1);
    CHECK_EQ(sockaddr_cmp(a.sa(), link_address("ln0", first, 6).sa()), 0);
    const link_address longer_name("ln0x", first, 6);
    CHECK_EQ(sign(sockaddr_cmp(a.sa(), longer_name.sa())), -1);

    // Too small a buffer keeps its own size as the length.
    sockaddr_dl small;
    memset(&small, 0, sizeof(small));
    CHECK(!sockaddr_dl_init(&small, 12, 1, ETHER_TYPE, "ln0", 3, first, 6));
    CHECK_EQ(small.sdl_len, 12);

    // An address that does not fit leaves the old one.
    link_address c("ln0", first, 6);
    static const uint8_t long_address[120] = {1};
    CHECK(!sockaddr_dl_setaddr(&c.sdl, sizeof(sockaddr_dl), long_address, sizeof(long_address)));
    CHECK(c.sdl.sdl_alen == 6 && memcmp(c.sdl.sdl_data + 3, first, 6) == 0);
    CHECK(sockaddr_dl_setaddr(&c.sdl, sizeof(c.bytes), second, 6));
    CHECK_EQ(sockaddr_cmp(c.sa(), b.sa()), 0);

    sockaddr* copy = sockaddr_dl_alloc(2, ETHER_TYPE, "ln0", 3, second, 6, M_WAITOK);
    CHECK(copy);
    CHECK_EQ(sockaddr_cmp(copy, b.sa()), 0);
    sockaddr_free(copy);
}

// A record's parts are printed only as far as its own length goes, whatever their counts say.
KERNEL_TEST(link_addresses_print_only_the_bytes_they_hold)
{
    static const uint8_t address[6] = {8, 0, 0x2b, 1, 2, 3};
    char text[160];
    link_address whole("ln0", address, 6);
    sdl_print(text, sizeof(text), &whole.sdl);
    CHECK_EQ(strcmp(text, "[ln0:08:00:2b:01:02:03]:2"), 0);

    static const struct {
        uint8_t length, name, address, selector;
        const char* printed;
    } cases[] = {
        {8 + 3 + 2, 3, 6, 0, "[ln0:08:00]:2"}, // the address cut short
        {8 + 3, 3, 6, 4, "[ln0]:2"},           // and the selector beyond the end
        {8 + 2, 100, 0, 0, "[ln]:2"},          // a name longer than the record
        {4, 3, 6, 0, "[]:2"},                  // not even a whole head
    };
    for (const auto& c : cases) {
        link_address cut("ln0", address, 6);
        cut.sdl.sdl_len = c.length;
        cut.sdl.sdl_nlen = c.name;
        cut.sdl.sdl_alen = c.address;
        cut.sdl.sdl_slen = c.selector;
        sdl_print(text, sizeof(text), &cut.sdl);
        CHECK_EQ(strcmp(text, c.printed), 0);
    }
}

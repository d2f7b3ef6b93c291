/*
 * Runs random chain operations against a flat copy of the same bytes, feeds whole and odd frames
 * to the packet decoder, and empties and refills the cluster supply. Each random step may change a
 * shadowed packet while mbufs are limited, brings its flat bytes into line, and compares the two;
 * a null chain means that the step lost its packet, and the next step builds another. The decoder
 * tests share one text buffer, which has to be emptied before each decoding because collect() only
 * appends. Counters read through statistics() before and after the work show leaked mbufs and
 * drains.
 */
#include "abi/socket.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/sysctl/sysctl.h"
#include "kernel_test.h"
#include "pool_shortage.h"

// Leaves room for one step's growth: a packet over 8000 bytes is replaced before the next change,
// and the largest growth is an append of 3000, so the flat bytes stay within 11000.
constexpr int CAPACITY = 12000;

static mbstat statistics()
{
    const int path[] = {CTL_KERN, KERN_MBUF, MBUF_STATS};
    mbstat result = {};
    size_t size = sizeof(result);
    (void)old_sysctl(path, countof(path), &result, &size, nullptr, 0, nullptr);
    return result;
}

static mbuf* packet_of(const void* bytes, int size)
{
    return m_devget(static_cast<const char*>(bytes), size, 0, 0);
}

// A packet, and the bytes that it should hold.
struct shadowed {
    mbuf* m;
    int size;
    char bytes[CAPACITY];

    bool agrees() const
    {
        static char actual[CAPACITY];
        // Both lengths are compared before the copy, so a chain shorter than its header claims
        // counts as a mismatch instead of being read past its end.
        if (m->pkthdr.len != size || mbuf_bytes(m) != size)
            return false;
        m_copydata(m, 0, size, actual);
        return memcmp(actual, bytes, size) == 0;
    }
};

static void change_at_random(shadowed& p, shadowed& copy, test_random& random)
{
    static char fresh[3000];
    // Keeps off + len inside the packet, so the cases need no range checks of their own. With a
    // size of 100 and off at 90, len is 1 to 10, and header is at most len. The size must be at
    // least 1.
    const int off = random.below(p.size), len = 1 + random.below(min<int>(p.size - off, sizeof(fresh)));
    const int header = min(len, 1 + int(random.below(64)));
    for (int i = 0; i < len; i++)
        fresh[i] = random.next();

    switch (random.below(10)) {
    case 0:
        // The copy may share storage with the packet. Only the packet is changed afterwards, so a
        // write that reaches shared bytes shows up when the caller compares the copy. Without a
        // new copy the old one is kept.
        if (mbuf* shared =
                off % 2 ? m_copypacket(p.m, MB_DONTWAIT) : m_copym(p.m, 0, MCOPY_ALL, MB_DONTWAIT)) {
            m_freem(copy.m);
            copy = p;
            copy.m = shared;
        }
        break;
    case 1:
        p.m = m_copyback_cow(p.m, off, len, fresh, MB_DONTWAIT);
        memcpy(p.bytes + off, fresh, len);
        break;
    case 2:
        // On failure the chain stays in use, so the flat bytes are left alone and the caller's
        // comparison proves that nothing was altered.
        if (m_makewritable(&p.m, off, len, MB_DONTWAIT) == 0) {
            m_copyback(p.m, off, len, fresh);
            memcpy(p.bytes + off, fresh, len);
        }
        break;
    case 3:
        if ((p.m = mbuf_prepend_fast(p.m, header, MB_DONTWAIT))) {
            memmove(p.bytes + header, p.bytes, p.size);
            // The inner memcpy fills the new space in the chain and returns its address, from
            // which the outer one fills the flat bytes.
            memcpy(p.bytes, memcpy(p.m->data, fresh, header), header);
            p.size += header;
        }
        break;
    case 4:
        // An odd len trims the front, an even one the tail, by a negative count. With size 100 and
        // off 41, 10 bytes go and 90 remain; as off is below size, the packet never becomes empty.
        m_adj(p.m, len % 2 ? off / 4 : -(off / 4));
        p.size -= off / 4;
        memmove(p.bytes, p.bytes + (len % 2 ? off / 4 : 0), p.size);
        break;
    case 5:
        if (mbuf* tail = off ? m_split(p.m, off, MB_DONTWAIT) : nullptr) {
            CHECK_EQ(p.m->pkthdr.len, off);
            CHECK_EQ(tail->pkthdr.len, p.size - off);
            // m_cat() does not update the packet header's length, so it is set by hand; agrees()
            // would fail otherwise.
            m_cat(p.m, tail);
            p.m->pkthdr.len = p.size;
        }
        break;
    case 6:
        if ((p.m = m_pullup(p.m, header)))
            CHECK(p.m->len >= header);
        break;
    case 7:
        // The bytes are written in place through holder, so they must not be shared with the copy.
        // After a null result the chain is already freed, and the pointer is only dropped.
        if (int at; mbuf* holder = m_pulldown(p.m, off, header, &at)) {
            CHECK(at + header <= holder->len && uintptr_t(holder->data + at) % sizeof(uint32_t) == 0);
            memcpy(p.bytes + off, memcpy(holder->data + at, fresh, header), header);
        } else {
            p.m = nullptr;
        }
        break;
    case 8:
        if (mbuf* more = packet_of(fresh, len)) {
            m_cat(p.m, more);
            memcpy(p.bytes + p.size, fresh, len);
            p.m->pkthdr.len = p.size += len;
        }
        break;
    default:
        if (mbuf* compact = m_defrag(p.m, MB_DONTWAIT))
            p.m = compact;
    }
}

KERNEL_TEST(chains_match_flat_bytes)
{
    static shadowed packet, copy;
    const int in_use = statistics().by_type[MBT_DATA];
    test_random random(1);
    for (int step = 0; step < 3000; step++) {
        if (!packet.m || packet.size > CAPACITY * 2 / 3) {
            m_freem(packet.m);
            packet.size = 1 + random.below(5000);
            // The new packet takes whatever the flat bytes hold at this point, so they need no
            // refilling.
            packet.m = packet_of(packet.bytes, packet.size);
        }
        {
            // The limit covers the change alone: the packet is built before it and compared after
            // it.
            const pool_shortage shortage(mb_cache, step % 4 ? 1000 : random.below(2));
            change_at_random(packet, copy, random);
        }
        CHECK(!packet.m || packet.agrees());
        CHECK(!copy.m || copy.agrees());
    }
    // Both chains go before the count is compared, or they would look like leaks. The statics are
    // left null, so another run starts with a new packet.
    m_freem(std::exchange(packet.m, nullptr));
    m_freem(std::exchange(copy.m, nullptr));
    CHECK_EQ(statistics().by_type[MBT_DATA], in_use);
}

static char printed[4096];

static void collect(const char* format, ...)
{
    const size_t used = strlen(printed);
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(printed + used, sizeof(printed) - used, format, arguments);
    va_end(arguments);
}

KERNEL_TEST(frames_are_decoded_however_short)
{
    constexpr char frame[] =
        "\x08\x00\x2b\x01\x02\x03\x08\x00\x2b\x0a\x0b\x0c\x08\x00"
        "\x45\x00\x00\x2c\x12\x34\x40\x00\x40\x06\x3c\x5c\xc0\x00\x02\x01\xc6\x33\x64\x07"
        "\xc0\x01\x00\x50\x00\x00\x03\xe8\x00\x00\x00\x00\x60\x02\x20\x00\xc6\xb0\x00\x00"
        "\x02\x04\x05\xb4";
    // The string's terminating zero is left out, so sizes run from 1 to 58. The text is emptied on
    // each pass, so the lines sought below come from the whole frame; shorter ones need only be
    // survived.
    for (size_t size = 1; size < sizeof(frame); size++) {
        printed[0] = 0;
        m_print(mbuf_chain(packet_of(frame, size)), "v", collect);
    }
    for (const char* line :
         (const char*[]){"DST = 08:00:2b:01:02:03", "TYPE = 0x0800", "Packet Length = 44", "TTL = 64",
                         "Src = 192.0.2.1\n", "Dst = 198.51.100.7\n", "Src = 49153", "Dst = 80\n",
                         "Seq. = 1000", "SYN", "Size = 8192", "MSS = 1460"})
        CHECK(strstr(printed, line));
}

KERNEL_TEST(odd_headers_are_decoded_as_they_stand)
{
    static constexpr uint8_t pppoe[] = {8,    0,    0x2b, 1, 2, 3, 8, 0, 0x2b, 1, 2,    4,
                                        0x88, 0x64, 0x11, 0, 0, 1, 0, 4, 0xff, 3, 0xc0, 0x21};
    static constexpr uint8_t discovery[] = {8, 0, 0x2b, 1,    2,    3,    8,    0,    0x2b,
                                            1, 2, 4,    0x88, 0x63, 0xaa, 0xbb, 0xcc, 0xdd};
    static constexpr uint8_t evil[] = {0x45, 0, 0, 20, 0, 1, 0x80, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    static constexpr uint8_t acknowledgement[] = {0x45, 0, 0,  40, 0,    1,    0, 0,  64, 6, 0, 0, 10, 0,
                                                  0,    1, 10, 0,  0,    2,    0, 80, 4,  0, 0, 0, 0,  1,
                                                  0,    0, 0,  2,  0x50, 0x10, 1, 0,  0,  0, 0, 0};
    // Next header 0 puts an 8-byte options header after the 40 bytes of IPv6. Its first byte, 17,
    // names UDP, whose ports therefore start at offset 48: 0x1234 is 4660.
    static constexpr uint8_t hop_by_hop[] = {0x60, 0, 0, 0, 0, 16, 0,    64,   0xfe, 0x80, 0,    0,    0,  0,
                                             0,    0, 0, 0, 0, 0,  0,    0,    0,    1,    0xfe, 0x80, 0,  0,
                                             0,    0, 0, 0, 0, 0,  0,    0,    0,    0,    0,    2,    17, 0,
                                             1,    4, 0, 0, 0, 0,  0x12, 0x34, 0,    53,   0,    8,    0,  0};
    static constexpr uint8_t nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    static const struct {
        const uint8_t* bytes;
        int size, family;
        const char* wanted;
    } cases[] = {
        {pppoe, sizeof(pppoe), AF_ETHER, "PPPoE: Version = 1\nPPPoE: Type = 1\nPPPoE: Code = 0(DATA)\n"},
        {pppoe, sizeof(pppoe), AF_ETHER, "SPPP: Address = 255(ALLSTATIONS)\nSPPP: Protocol = 49185(LCP)\n"},
        {discovery, sizeof(discovery), AF_ETHER, "TYPE = 0x8863(unknown)\noffset 0014: aa bb cc dd\n"},
        {evil, sizeof(evil), AF_INET, "IP: Flag 0x8000 (reserved)\nIP: Flag 0x8000 (evil flag)\n"},
        {evil, sizeof(evil), AF_INET, "m_examine_udp: too short mbuf chain (0 < 8)\n"},
        {acknowledgement, sizeof(acknowledgement), AF_INET, "TCP: Flags 0x10 : \nTCP: Windows Size = 256\n"},
        {hop_by_hop, sizeof(hop_by_hop), AF_INET6,
         "IPv6: Stripped Hop-by-Hop\nIPv6: Next Header = 17(UDP)\n"},
        {hop_by_hop, sizeof(hop_by_hop), AF_INET6, "UDP: Src = 4660\nUDP: Dst = 53\n"},
        {nine, sizeof(nine), AF_UNSPEC,
         "offset 0000: 01 02 03 04\noffset 0004: 05 06 07 08\noffset 0008: 09 \n"},
        {nine, sizeof(nine), AF_APPLETALK, "No parser for AF 16\noffset 0000: 01"},
    };
    for (const auto& each : cases) {
        printed[0] = 0;
        mbuf* m = packet_of(each.bytes, each.size);
        m_examine(m, each.family, "", collect);
        m_freem(m);
        if (!strstr(printed, each.wanted))
            printf("decoded as:\n%s", printed);
        CHECK(strstr(printed, each.wanted));
    }
}

KERNEL_TEST(clusters_run_out_and_come_back)
{
    const unsigned drains = statistics().drains;
    mbuf* hoard = nullptr;
    // Even a waiting request returns null in the end, which stops the loop. The clusters are
    // linked through next, so one m_freem() returns them all.
    while (mbuf* m = m_getcl(MB_WAIT, MBT_DATA, 0))
        m->next = std::exchange(hoard, m);
    CHECK(!m_getcl(MB_DONTWAIT, MBT_DATA, 0));
    CHECK(statistics().drains > drains);
    m_freem(hoard);
    CHECK(mbuf_chain(m_getcl(MB_DONTWAIT, MBT_DATA, 0)));
}

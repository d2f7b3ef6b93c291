// Header decompression against receive states: a compressed header rebuilds only a connection that an
// uncompressed packet has described.
#include "kern/alloc/kmem.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "net/slcompress.h"

namespace {

constexpr uint8_t SLOT_PRESENT = 0x40; // the change mask's bit for a slot number that follows
constexpr uint8_t SLOT = 3;
constexpr unsigned HEADERS = 40; // IPv4 and TCP, no options

// An uncompressed-TCP packet for SLOT: the IP protocol field carries the slot number.
void describe_connection(uint8_t* packet)
{
    memset(packet, 0, HEADERS);
    packet[0] = 0x45;                 // version 4, five words
    packet[3] = HEADERS;              // total length
    packet[8] = 64;                   // time to live
    packet[9] = SLOT;                 // in place of the protocol
    packet[HEADERS - 20 + 12] = 0x50; // TCP data offset: five words
}

} // namespace

KERNEL_TEST(vj_compressed_packet_for_a_slot_never_described_is_an_error)
{
    auto* comp = static_cast<slcompress*>(kmem_zalloc(sizeof(slcompress), KM_SLEEP));
    sl_compress_init(comp);
    uint8_t compressed[] = {SLOT_PRESENT, SLOT, 0x12, 0x34, 'd', 'a', 't', 'a'};
    const uint8_t* header = nullptr;
    unsigned header_length = 0;
    CHECK_EQ(sl_uncompress_tcp_core(compressed, sizeof compressed, sizeof compressed, TYPE_COMPRESSED_TCP,
                                    comp, &header, &header_length),
             -1);
    CHECK_EQ(comp->stats.vjs_errorin, 1u);
    CHECK(comp->flags & SLF_TOSS);

    // Once described, the same compressed header rebuilds the connection's headers.
    uint8_t plain[HEADERS];
    describe_connection(plain);
    CHECK_EQ(
        sl_uncompress_tcp_core(plain, HEADERS, HEADERS, TYPE_UNCOMPRESSED_TCP, comp, &header, &header_length),
        0);
    CHECK_EQ(sl_uncompress_tcp_core(compressed, sizeof compressed, sizeof compressed, TYPE_COMPRESSED_TCP,
                                    comp, &header, &header_length),
             4);
    CHECK_EQ(header_length, HEADERS);
    CHECK_EQ(header[9], 6); // TCP
    CHECK_EQ(comp->stats.vjs_errorin, 1u);
    kmem_free(comp, sizeof(slcompress));
}

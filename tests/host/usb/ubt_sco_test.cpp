// The SCO stream of the USB Bluetooth transport: packets joined from frames, and cut into them.
#include <gtest/gtest.h>

#include <vector>

#include "dev/usb/ubt_sco.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes sco_packet(uint16_t handle, size_t length, uint8_t seed)
{
    bytes p = {uint8_t(handle), uint8_t(handle >> 8), uint8_t(length)};
    for (size_t i = 0; i < length; i++)
        p.push_back(uint8_t(seed + i));
    return p;
}

void collect(void* arg, const uint8_t* packet, size_t length)
{
    static_cast<std::vector<bytes>*>(arg)->emplace_back(packet, packet + length);
}

// Feeds the stream in frames of `frame` bytes, as transfers of ten frames would bring it.
std::vector<bytes> read_stream(const bytes& stream, size_t frame, bool* ok = nullptr, unsigned* bad = nullptr)
{
    ubt_sco_reader reader = {};
    std::vector<bytes> got;
    unsigned lost = 0;
    for (size_t at = 0; at < stream.size(); at += frame) {
        const size_t n = std::min(frame, stream.size() - at);
        if (!ubt_sco_read(&reader, stream.data() + at, n, collect, &got, &lost)) {
            if (ok)
                *ok = false;
            if (bad)
                *bad = lost;
            return got;
        }
    }
    if (ok)
        *ok = true;
    return got;
}

TEST(ubt_sco, packets_split_across_frames_come_out_whole)
{
    const std::vector<bytes> packets = {sco_packet(0x2a, 48, 1), sco_packet(0x2a, 1, 9),
                                        sco_packet(0x2b, 180, 7), sco_packet(0x2a, 7, 3)};
    bytes stream;
    for (const bytes& p : packets)
        stream.insert(stream.end(), p.begin(), p.end());
    // Frame sizes of the alternate settings, so that headers straddle frames at every offset.
    for (size_t frame : {1, 2, 9, 17, 25, 33, 49}) {
        SCOPED_TRACE(frame);
        bool ok;
        EXPECT_EQ(read_stream(stream, frame, &ok), packets);
        EXPECT_TRUE(ok);
    }
}

TEST(ubt_sco, a_length_out_of_range_loses_sync)
{
    for (unsigned length : {0u, 181u}) {
        SCOPED_TRACE(length);
        bytes stream = sco_packet(0x2a, 10, 1);
        stream.insert(stream.end(), {0x2a, 0x00, uint8_t(length)});
        stream.insert(stream.end(), 20, 0x55);
        bool ok;
        unsigned bad = 0;
        const auto got = read_stream(stream, 9, &ok, &bad);
        EXPECT_FALSE(ok);
        EXPECT_EQ(bad, length);
        ASSERT_EQ(got.size(), 1u); // the packet before it was whole
    }
}

struct queue_source {
    std::vector<bytes> queued;
    size_t next = 0, sent = 0;

    static bool take(void* arg, uint8_t* packet, size_t* length)
    {
        auto* q = static_cast<queue_source*>(arg);
        if (q->next == q->queued.size())
            return false;
        const bytes& p = q->queued[q->next];
        std::copy(p.begin(), p.end(), packet);
        *length = p.size();
        return true;
    }
    static void done(void* arg)
    {
        auto* q = static_cast<queue_source*>(arg);
        q->next++;
        q->sent++;
    }
};

TEST(ubt_sco, queued_packets_fill_transfers_and_are_handed_back_when_in)
{
    queue_source q;
    q.queued = {sco_packet(1, 60, 1), sco_packet(1, 60, 2), sco_packet(1, 60, 3), sco_packet(1, 5, 4)};
    const ubt_sco_source source = {queue_source::take, queue_source::done, &q};
    ubt_sco_writer writer = {};
    constexpr size_t room = 10 * 9; // ten frames of nine bytes
    bytes sent;
    std::vector<size_t> handed_back;
    for (;;) {
        uint8_t buffer[room];
        const size_t n = ubt_sco_write(&writer, buffer, room, source);
        if (n == 0)
            break;
        sent.insert(sent.end(), buffer, buffer + n);
        handed_back.push_back(q.sent);
    }
    bytes all;
    for (const bytes& p : q.queued)
        all.insert(all.end(), p.begin(), p.end());
    EXPECT_EQ(sent, all);
    // 63, 126, 189 and 197 bytes: after 90 one packet is in, after 180 two, then the last two.
    EXPECT_EQ(handed_back, (std::vector<size_t>{1, 2, 4}));
    // And the stream reads back as the packets.
    EXPECT_EQ(read_stream(sent, 9), q.queued);
}

} // namespace

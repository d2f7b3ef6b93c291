// The isochronous completions of the USB Video Class driver, against a stand-in of the USB calls that
// completes a transfer with scripted packets, and a video unit that records the payloads it is handed.
#include <gtest/gtest.h>

#include <vector>

#include "dev/usb/uvideo_isoc.h"
#include "dev/video/video_if.h"

struct usbd_xfer {
    void* priv = nullptr;
    uint16_t* frames = nullptr;
    uint32_t nframes = 0;
    usbd_callback callback = nullptr;
    uint32_t actual = 0;
};

namespace {

using bytes = std::vector<uint8_t>;

struct payload {
    // The bytes are copied on delivery, because the transfer buffer is filled again by the next
    // completion.
    bytes data;
    int frameno;
    bool end_of_frame;
    bool operator==(const payload&) const = default;
};

std::vector<payload> delivered;
int submitted = 0, stalls_cleared = 0;

} // namespace

void usbd_setup_isoc_xfer(usbd_xfer* xfer, void* priv, const uint16_t* frame_lengths, uint32_t nframes,
                          uint16_t, usbd_callback callback)
{
    xfer->priv = priv;
    xfer->frames = const_cast<uint16_t*>(frame_lengths);
    xfer->nframes = nframes;
    xfer->callback = callback;
}

usbd_status usbd_transfer(usbd_xfer*)
{
    submitted++;
    return USBD_IN_PROGRESS;
}

void usbd_get_xfer_status(usbd_xfer* xfer, void**, void**, uint32_t* count, usbd_status*)
{
    if (count)
        *count = xfer->actual;
}

void usbd_clear_endpoint_stall_async(usbd_pipe*) { stalls_cleared++; }

void video_submit_payload(device*, const video_payload* p)
{
    delivered.push_back({bytes(p->data, p->data + p->size), p->frameno, p->end_of_frame});
}

namespace {

// A packet of 64 bytes holds a 12-byte header and at most 52 bytes of data, which is why the tests
// use 52 for a full packet.
constexpr uint32_t PACKET = 64, FRAMES = 8;
constexpr uint8_t FID = 0x01, EOF_BIT = 0x02, ERR = 0x40;

bytes packet(uint8_t flags, const bytes& data, uint8_t hlen = 12)
{
    // At least two bytes are laid down so that the flags have a place even when the claimed header
    // length is 0 or 1. The first byte holds the claimed length, which may be wrong on purpose.
    bytes p(hlen < 2 ? 2 : hlen, 0);
    p[0] = hlen;
    p[1] = flags;
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

bytes data_of(uint8_t seed, size_t n)
{
    bytes d(n);
    for (size_t i = 0; i < n; i++)
        d[i] = uint8_t(seed + i * 3);
    return d;
}

struct isoc : ::testing::Test {
    bool dying = false;
    int fake_unit = 0;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(PACKET * FRAMES);
    uint16_t sizes[FRAMES] = {};
    usbd_xfer xfer;
    uvideo_isoc_stream stream = {};
    uvideo_isoc* ix = &stream.xfers[0];

    void SetUp() override
    {
        // These are globals that outlive the fixture, so the results of one test would otherwise
        // show up in the next.
        delivered.clear();
        submitted = stalls_cleared = 0;
        stream.videodev = reinterpret_cast<device*>(&fake_unit);
        stream.dying = &dying;
        stream.nframes = FRAMES;
        stream.max_packet_size = PACKET;
        *ix = {.xfer = &xfer, .buf = buffer.data(), .size = sizes, .stream = &stream};
        uvideo_isoc_transfer(ix);
        ASSERT_EQ(submitted, 1);
        for (uint16_t s : sizes)
            ASSERT_EQ(s, PACKET);
    }

    // Completes the transfer with these packets in its frames; the rest of the frames bring nothing.
    void complete(const std::vector<bytes>& packets, usbd_status status = USBD_NORMAL_COMPLETION)
    {
        ASSERT_LE(packets.size(), FRAMES);
        xfer.actual = 0;
        for (uint32_t i = 0; i < FRAMES; i++) {
            const bytes none;
            const bytes& p = i < packets.size() ? packets[i] : none;
            ASSERT_LE(p.size(), PACKET);
            std::copy(p.begin(), p.end(), buffer.begin() + i * PACKET);
            // The driver was given this array as its frame lengths, so writing here tells it how
            // much each packet brought. Bytes of earlier packets stay in the buffer beyond that
            // length and must not be delivered.
            sizes[i] = uint16_t(p.size());
            xfer.actual += uint32_t(p.size());
        }
        xfer.callback(&xfer, xfer.priv, status);
    }
};

TEST_F(isoc, frames_split_over_packets_come_out_in_order)
{
    const bytes a = data_of(1, 52), b = data_of(60, 52), c = data_of(120, 10), d = data_of(200, 30);
    // The FID bit becomes the frame number and changes with each new picture. The picture that
    // starts with d is still open when this transfer ends, so its state has to last into the next
    // one.
    complete({packet(0, a), packet(0, b), packet(EOF_BIT, c), packet(FID, d)});
    // A bare header with the end bit still delivers a payload, with no data, as it is the only
    // sign that the picture is complete.
    complete({packet(FID | EOF_BIT, {}), packet(0, data_of(7, 20))});
    const std::vector<payload> wanted = {{a, 0, false}, {b, 0, false}, {c, 0, true},
                                         {d, 1, false}, {{}, 1, true}, {data_of(7, 20), 0, false}};
    EXPECT_EQ(delivered, wanted);
    EXPECT_EQ(submitted, 3); // started, then once after each completion
}

TEST_F(isoc, damaged_packets_are_dropped_alone)
{
    const bytes good = data_of(9, 20);
    bytes one_byte = {12};
    // At 13 + 4 bytes this packet fits its frame, so the header length, which is not 12, is the
    // only reason to drop it.
    bytes long_header = packet(0, data_of(1, 4), 13);
    bytes header_past_packet = {12, 0, 1, 2, 3}; // claims 12 bytes, has 5
    // The bare header sent second has no end bit and so brings nothing to deliver. The good packet
    // comes last to show that none of the others stops the loop.
    complete({one_byte, packet(0, {}), packet(0, data_of(1, 4), 1), long_header, header_past_packet,
              packet(0, good)});
    EXPECT_EQ(delivered, std::vector<payload>({{good, 0, false}}));
}

TEST_F(isoc, the_error_bit_ends_the_transfers_packets)
{
    // What came before the error bit stays delivered; the packet that carries it and the sound one
    // after it are both lost.
    complete({packet(0, data_of(1, 8)), packet(ERR, data_of(2, 8)), packet(0, data_of(3, 8))});
    EXPECT_EQ(delivered, std::vector<payload>({{data_of(1, 8), 0, false}}));
    EXPECT_EQ(submitted, 2); // the stream goes on with the next transfer
}

TEST_F(isoc, a_stall_restarts_and_other_errors_stop)
{
    // Data in a stalled transfer is discarded, but the stall is cleared and the transfer submitted
    // again. An I/O error discards the data too and leaves the transfer idle.
    complete({packet(0, data_of(1, 8))}, USBD_STALLED);
    EXPECT_EQ(stalls_cleared, 1);
    EXPECT_EQ(submitted, 2);
    EXPECT_TRUE(delivered.empty());
    complete({packet(0, data_of(1, 8))}, USBD_IOERROR);
    EXPECT_EQ(submitted, 2);
    EXPECT_TRUE(delivered.empty());
    // A dying device still has the packets of a good completion delivered; only the new submission
    // is held back, so the count stays at 2.
    dying = true;
    complete({packet(0, data_of(1, 8))});
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(submitted, 2);
}

} // namespace

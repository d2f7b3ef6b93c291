// The isochronous completions of the two television bridges, against a stand-in of the USB calls that
// completes a transfer with scripted packets: the AU0828's field weaving into whole frames, and the
// EM28xx's transport stream passed on frame by frame by transfers that take turns in pairs.
#include <gtest/gtest.h>

#include <vector>

#include "dev/usb/auvitek_isoc.h"
#include "dev/usb/emdtv_isoc.h"
#include "dev/video/video_if.h"

struct usbd_xfer {
    void* priv = nullptr;
    uint16_t* frames = nullptr;
    uint32_t nframes = 0;
    usbd_callback callback = nullptr;
    uint32_t actual = 0;
    int queued = 0;
};

namespace {

using bytes = std::vector<uint8_t>;

std::vector<bytes> frames_delivered;
std::vector<bytes> ts_delivered;
std::vector<usbd_xfer*> started;
int stalls_cleared = 0;

} // namespace

void usbd_setup_isoc_xfer(usbd_xfer* xfer, void* priv, const uint16_t* frame_lengths, uint32_t nframes,
                          uint16_t, usbd_callback callback)
{
    xfer->priv = priv;
    xfer->frames = const_cast<uint16_t*>(frame_lengths);
    xfer->nframes = nframes;
    xfer->callback = callback;
}

usbd_status usbd_transfer(usbd_xfer* xfer)
{
    xfer->queued++;
    started.push_back(xfer);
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
    EXPECT_TRUE(p->end_of_frame);
    EXPECT_EQ(p->frameno, -1);
    frames_delivered.emplace_back(p->data, p->data + p->size);
}

namespace {

// Completes a transfer whose frames are packet_size apart with these packets; the other frames bring
// nothing.
void complete(usbd_xfer* xfer, uint8_t* buffer, uint32_t packet_size, const std::vector<bytes>& packets,
              usbd_status status = USBD_NORMAL_COMPLETION)
{
    ASSERT_LE(packets.size(), xfer->nframes);
    xfer->actual = 0;
    xfer->queued--;
    for (uint32_t i = 0; i < xfer->nframes; i++) {
        const bytes none;
        const bytes& p = i < packets.size() ? packets[i] : none;
        ASSERT_LE(p.size(), packet_size);
        std::copy(p.begin(), p.end(), buffer + i * packet_size);
        xfer->frames[i] = uint16_t(p.size());
        xfer->actual += uint32_t(p.size());
    }
    xfer->callback(xfer, xfer->priv, status);
}

// The AU0828: a packet opens with 4 bytes the driver skips, and the first packet of a field with a
// further 4-byte header whose bit 0x80 marks it and whose bit 0x40 tells the second field.

constexpr uint32_t AU_PACKET = 3072 + 8, AU_FRAMES = 8;
constexpr uint8_t FIELD_HEADER = 0x80, SECOND_FIELD = 0x40;

bytes au_packet(const bytes& picture, int header = -1)
{
    bytes p;
    if (header >= 0)
        p = {uint8_t(header), 0, 0, 0};
    p.insert(p.end(), 4, 0);
    p.insert(p.end(), picture.begin(), picture.end());
    return p;
}

struct auvitek : ::testing::Test {
    bool dying = false;
    int fake_unit = 0;
    bytes frame = bytes(AUVITEK_FRAME, 0xee);
    bytes buffer = bytes(AU_PACKET * AU_FRAMES);
    uint16_t sizes[AU_FRAMES] = {};
    usbd_xfer xfer;
    auvitek_isoc_stream st = {};
    auvitek_isoc* ix = &st.xfers[0];

    void SetUp() override
    {
        frames_delivered.clear();
        started.clear();
        stalls_cleared = 0;
        st.videodev = reinterpret_cast<device*>(&fake_unit);
        st.dying = &dying;
        st.packet_size = AU_PACKET;
        st.nframes = AU_FRAMES;
        st.frame = frame.data();
        *ix = {.xfer = &xfer, .buf = buffer.data(), .size = sizes, .stream = &st};
        auvitek_isoc_reset(&st);
        ASSERT_EQ(auvitek_isoc_start(ix), USBD_IN_PROGRESS);
        for (uint16_t s : sizes)
            ASSERT_EQ(s, AU_PACKET);
    }

    void send(const std::vector<bytes>& packets, usbd_status status = USBD_NORMAL_COMPLETION)
    {
        complete(&xfer, buffer.data(), AU_PACKET, packets, status);
    }

    // One field: a packet with the field header alone, then packets of two lines each; `lines` lines in
    // all, each filled with a byte that tells field and line apart.
    void send_field(int field, uint32_t lines, uint8_t tag)
    {
        std::vector<bytes> batch = {au_packet({}, FIELD_HEADER | (field ? SECOND_FIELD : 0))};
        for (uint32_t n = 0; n < lines; n += 2) {
            bytes two(AUVITEK_LINE, uint8_t(tag + n));
            two.insert(two.end(), AUVITEK_LINE, uint8_t(tag + n + 1));
            batch.push_back(au_packet(two));
            if (batch.size() == AU_FRAMES) {
                send(batch);
                batch.clear();
            }
        }
        if (!batch.empty())
            send(batch);
    }
};

TEST_F(auvitek, two_fields_weave_into_one_frame_and_extra_lines_are_dropped)
{
    send_field(0, 240, 0);
    EXPECT_TRUE(frames_delivered.empty());
    // The second field's header ends the frame that holds only the first field; its lines then go to the
    // even lines of the next frame, whose first field brings ten lines too many.
    send_field(1, 240, 128);
    ASSERT_EQ(frames_delivered.size(), 1u);
    send_field(0, 250, 0);
    send_field(1, 0, 0);
    ASSERT_EQ(frames_delivered.size(), 2u);
    const bytes& f = frames_delivered[1];
    ASSERT_EQ(f.size(), AUVITEK_FRAME);
    for (uint32_t row = 0; row < AUVITEK_HEIGHT; row++) {
        // Row 2n comes from the second field's line n (tagged 128 + n) and row 2n + 1 from the first
        // field's (tagged n).
        const uint8_t want = uint8_t(row / 2 + (row % 2 ? 0 : 128));
        const bytes line(f.begin() + row * AUVITEK_LINE, f.begin() + (row + 1) * AUVITEK_LINE);
        ASSERT_EQ(line, bytes(AUVITEK_LINE, want)) << "row " << row;
    }
}

TEST_F(auvitek, a_stream_without_a_second_field_header_never_delivers)
{
    for (int i = 0; i < 3; i++)
        send_field(0, 240, uint8_t(i));
    send({au_packet(bytes(100, 1)), bytes{}, au_packet({}, FIELD_HEADER)});
    EXPECT_TRUE(frames_delivered.empty());
}

TEST_F(auvitek, short_and_empty_packets_copy_nothing)
{
    send({bytes{}, bytes{1, 2, 3}, au_packet({}, FIELD_HEADER), bytes{FIELD_HEADER, 0, 0}});
    EXPECT_EQ(st.field[0].line, 0u);
    EXPECT_EQ(st.field[0].offset, 0u);
    EXPECT_EQ(frame, bytes(AUVITEK_FRAME, 0xee));
}

TEST_F(auvitek, a_stall_restarts_other_errors_and_dying_stop)
{
    const size_t before = started.size();
    send({}, USBD_STALLED);
    EXPECT_EQ(stalls_cleared, 1);
    EXPECT_EQ(started.size(), before + 1);
    send({}, USBD_IOERROR);
    EXPECT_EQ(started.size(), before + 1);
    auvitek_isoc_start(ix);
    dying = true;
    send({au_packet({}, FIELD_HEADER | SECOND_FIELD)});
    EXPECT_TRUE(frames_delivered.empty());
    EXPECT_EQ(started.size(), before + 2);
}

// The EM28xx.

constexpr uint32_t EM_PACKET = 940;

void ts_submit(void*, const dtv_payload* p) { ts_delivered.emplace_back(p->data, p->data + p->size); }

struct emdtv : ::testing::Test {
    bool dying = false;
    int pipe_stand_in = 0;
    emdtv_isoc_stream st = {};
    usbd_xfer xfers[EMDTV_NXFERS];
    std::vector<bytes> buffers = std::vector<bytes>(EMDTV_NXFERS, bytes(EM_PACKET* EMDTV_NFRAMES));

    void SetUp() override
    {
        ts_delivered.clear();
        started.clear();
        stalls_cleared = 0;
        emdtv_isoc_link(&st);
        st.dying = &dying;
        st.pipe = reinterpret_cast<usbd_pipe*>(&pipe_stand_in);
        st.packet_size = EM_PACKET;
        st.submit = ts_submit;
        for (int i = 0; i < EMDTV_NXFERS; i++) {
            st.xfers[i].xfer = &xfers[i];
            st.xfers[i].buf = buffers[i].data();
        }
        for (int i = 0; i < EMDTV_NXFERS; i += 2)
            emdtv_dtv_isoc_start(&st.xfers[i]);
    }

    void send(int i, const std::vector<bytes>& packets, usbd_status status = USBD_NORMAL_COMPLETION)
    {
        complete(&xfers[i], buffers[i].data(), EM_PACKET, packets, status);
    }

    int in_flight() const
    {
        int n = 0;
        for (const usbd_xfer& x : xfers)
            n += x.queued;
        return n;
    }
};

bytes ts_packet(uint8_t seed) { return bytes(188, seed); }

TEST_F(emdtv, non_empty_frames_go_on_and_the_partner_takes_over)
{
    EXPECT_EQ(in_flight(), 3);
    EXPECT_EQ(started, (std::vector<usbd_xfer*>{&xfers[0], &xfers[2], &xfers[4]}));
    const bytes five = [] {
        bytes b;
        for (uint8_t i = 0; i < 5; i++) {
            const bytes p = ts_packet(i);
            b.insert(b.end(), p.begin(), p.end());
        }
        return b;
    }();
    send(0, {ts_packet(1), {}, five, {}, ts_packet(2)});
    EXPECT_EQ(ts_delivered, (std::vector<bytes>{ts_packet(1), five, ts_packet(2)}));
    EXPECT_EQ(started.back(), &xfers[1]);
    send(1, {});
    EXPECT_EQ(started.back(), &xfers[0]);
    send(4, {ts_packet(9)});
    EXPECT_EQ(started.back(), &xfers[5]);
    EXPECT_EQ(in_flight(), 3); // each pair keeps one queued
    EXPECT_EQ(ts_delivered.size(), 4u);
}

TEST_F(emdtv, errors_end_a_pair_and_stopping_ends_them_all)
{
    send(0, {}, USBD_STALLED);
    EXPECT_EQ(stalls_cleared, 1);
    EXPECT_EQ(in_flight(), 3);
    send(2, {ts_packet(1)}, USBD_IOERROR);
    EXPECT_EQ(in_flight(), 2);
    EXPECT_TRUE(ts_delivered.empty());
    st.submit = nullptr; // stop forgets the routine
    send(1, {ts_packet(2)});
    send(4, {ts_packet(3)});
    EXPECT_EQ(in_flight(), 0);
    EXPECT_TRUE(ts_delivered.empty());
}

} // namespace

// The sample streams of the USB audio driver, against a stand-in of the USB calls that queues what is
// submitted and completes it with scripted frame lengths, as an isochronous pipe would.
#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <vector>

#include "dev/usb/uaudio_stream.h"
#include "kern/sync/mutex.h"

struct usbd_xfer {
    std::vector<uint8_t> buffer;
    void* priv = nullptr;
    // This is the caller's own array, not a copy: complete() writes the lengths that really moved
    // into it, and the driver's callback finds them there.
    uint16_t* frames = nullptr;
    uint32_t nframes = 0;
    usbd_callback callback = nullptr;
};

namespace {

std::deque<usbd_xfer*> submitted;
int made = 0;
// At -1 the countdown moves away from 0 and no creation fails. Once it reaches 0 it stays there,
// as the refusal returns before the decrement, so later creations fail too until a test sets it
// again.
int refuse_after = -1; // the transfer creations that succeed before one fails

} // namespace

int usbd_create_xfer(usbd_pipe*, size_t length, unsigned, unsigned, usbd_xfer** xfer)
{
    if (refuse_after == 0)
        return ENOMEM;
    refuse_after--;
    *xfer = new usbd_xfer;
    (*xfer)->buffer.resize(length);
    made++;
    return 0;
}

void usbd_destroy_xfer(usbd_xfer* xfer)
{
    made--;
    delete xfer;
}

void* usbd_get_buffer(usbd_xfer* xfer) { return xfer->buffer.data(); }

void usbd_setup_isoc_xfer(usbd_xfer* xfer, void* priv, const uint16_t* frame_lengths, uint32_t nframes,
                          uint16_t, usbd_callback callback)
{
    uint32_t total = 0;
    for (uint32_t i = 0; i < nframes; i++)
        total += frame_lengths[i];
    EXPECT_LE(total, xfer->buffer.size());
    xfer->priv = priv;
    xfer->frames = const_cast<uint16_t*>(frame_lengths);
    xfer->nframes = nframes;
    xfer->callback = callback;
}

usbd_status usbd_transfer(usbd_xfer* xfer)
{
    // Submitting only queues. The callback runs from complete() alone, so a test decides when each
    // transfer ends and can look at its buffer first.
    submitted.push_back(xfer);
    return USBD_IN_PROGRESS;
}

const char* usbd_errstr(int) { return "error"; }

namespace {

struct stream : ::testing::Test {
    mutex intr_lock = {};
    bool dying = false;
    std::vector<uint8_t> ring;
    uaudio_chan ch = {};
    int blocks = 0;

    static void block_done(void* arg)
    {
        auto* self = static_cast<stream*>(arg);
        // The block callback must be called with the interrupt lock held; the driver has to take
        // it, since no test does.
        EXPECT_TRUE(self->intr_lock.held);
        self->blocks++;
    }

    void open(uint32_t rate, uint32_t channels, uint32_t ring_size, uint32_t blksize, bool record = false)
    {
        submitted.clear();
        refuse_after = -1;
        ring.resize(ring_size);
        // Multiples of 7 repeat every 256 bytes; the i / 251 term breaks that repeat, so data
        // copied from 256 bytes too far along does not match by chance.
        for (size_t i = 0; i < ring.size(); i++)
            ring[i] = record ? 0 : uint8_t(i * 7 + i / 251);
        ch.intr_lock = &intr_lock;
        ch.dying = &dying;
        ch.sample_size = channels * 2;
        ch.sample_rate = rate;
        // The rate is split into whole samples per 1 ms frame and a remainder in thousandths:
        // 44100 gives 44 samples, or 176 bytes in 16-bit stereo, and a fraction of 100.
        ch.fraction = rate % 1000;
        ch.bytes_per_frame = ch.sample_size * (rate / 1000);
        ch.start = ch.cur = ring.data();
        ch.end = ring.data() + ring.size();
        ch.blksize = blksize;
        ch.intr = block_done;
        ch.arg = this;
        ASSERT_EQ(uaudio_chan_alloc_buffers(&ch), USBD_NORMAL_COMPLETION);
    }

    void TearDown() override
    {
        uaudio_chan_free_buffers(&ch);
        EXPECT_EQ(made, 0);
    }

    // Completes the oldest transfer; for a recording, each frame first moves `lengths[i]` bytes of `fill`.
    void complete(usbd_status status = USBD_NORMAL_COMPLETION, const std::vector<uint16_t>& lengths = {},
                  const std::vector<uint8_t>& fill = {})
    {
        ASSERT_FALSE(submitted.empty());
        usbd_xfer* x = submitted.front();
        // The transfer leaves the queue before its callback runs, because the callback may submit
        // again and the tests count what is in flight afterwards.
        submitted.pop_front();
        size_t from = 0;
        auto* cb = static_cast<uaudio_chanbuf*>(x->priv);
        for (size_t i = 0; i < lengths.size(); i++) {
            // Each frame has a fixed place in the buffer, given by the driver's offsets. A short
            // frame therefore leaves a gap before the next one, which the driver must skip when it
            // copies to the ring.
            std::copy_n(fill.begin() + long(from), lengths[i], x->buffer.begin() + cb->offsets[i]);
            from += lengths[i];
            // The length that arrived replaces the one asked for. When a test passes no lengths,
            // the requested ones stand and the transfer counts as moved in full.
            x->frames[i] = lengths[i];
        }
        x->callback(x, x->priv, status);
    }

    std::vector<uint16_t> frames_of(const usbd_xfer* x) { return {x->frames, x->frames + x->nframes}; }
};

TEST_F(stream, play_frames_carry_the_fraction_of_a_sample_once_in_ten)
{
    struct rate_case {
        uint32_t rate;
        bool whole_samples;
        std::vector<uint16_t> frames;
    };
    // At 44100 Hz the fraction of 100 adds up to 1000 in the tenth frame, which then carries one
    // more 4-byte sample: 180 instead of 176. The remainder is back at 0 after that, so all the
    // transfers look alike.
    const std::vector<uint16_t> fractional = {176, 176, 176, 176, 176, 176, 176, 176, 176, 180};
    const rate_case cases[] = {
        {44100, false, fractional},
        {48000, false, std::vector<uint16_t>(10, 192)},
        {44100, true, std::vector<uint16_t>(10, 176)},
    };
    for (const rate_case& c : cases) {
        SCOPED_TRACE(c.rate);
        // The buffers of the previous case must go before the channel is cleared, or their
        // pointers would be lost and the count in TearDown would not return to 0.
        uaudio_chan_free_buffers(&ch);
        ch = {};
        ch.whole_samples = c.whole_samples;
        open(c.rate, 2, 11520, 11520);
        for (int i = 0; i < UAUDIO_NCHANBUFS; i++)
            uaudio_chan_ptransfer(&ch);
        ASSERT_EQ(submitted.size(), size_t(UAUDIO_NCHANBUFS));
        for (usbd_xfer* x : submitted)
            EXPECT_EQ(frames_of(x), c.frames);
    }
}

TEST_F(stream, play_copies_the_ring_in_order_across_its_end_and_counts_blocks)
{
    // 44100 Hz stereo: 1764 bytes per transfer; a ring of three 1000-byte blocks wraps in the second.
    open(44100, 2, 3000, 1000);
    for (int i = 0; i < UAUDIO_NCHANBUFS; i++)
        uaudio_chan_ptransfer(&ch);
    std::vector<uint8_t> sent;
    for (int n = 0; n < 20; n++) {
        // The buffer is read before complete(), since the callback may refill it with the next
        // stretch of the ring.
        usbd_xfer* x = submitted.front();
        const uint32_t size = std::accumulate(x->frames, x->frames + x->nframes, 0u);
        sent.insert(sent.end(), x->buffer.begin(), x->buffer.begin() + size);
        complete();
        ASSERT_EQ(submitted.size(), size_t(UAUDIO_NCHANBUFS)); // each completion starts the next
    }
    for (size_t i = 0; i < sent.size(); i++)
        ASSERT_EQ(sent[i], ring[i % ring.size()]) << i;
    // Blocks follow the bytes completed, not those submitted: 35280 bytes make 35 blocks in 20
    // completions, so one completion can report more than one block.
    EXPECT_EQ(blocks, int(20 * 1764 / 1000));
}

TEST_F(stream, record_fills_the_ring_across_its_end_with_one_callback_per_block)
{
    // 48000 Hz stereo asks 192 bytes a frame; the device sends some frames short.
    open(48000, 2, 5000, 2500, true);
    for (int i = 0; i < UAUDIO_NRECORDBUFS; i++)
        uaudio_chan_rtransfer(&ch);
    ASSERT_EQ(submitted.size(), size_t(UAUDIO_NRECORDBUFS));
    for (usbd_xfer* x : submitted)
        EXPECT_EQ(frames_of(x), std::vector<uint16_t>(10, 192));
    std::vector<uint8_t> fed;
    size_t total = 0;
    int expected_blocks = 0;
    for (int n = 0; n < 6; n++) {
        std::vector<uint16_t> lengths(10, 192);
        // The short frame moves along by one with each transfer, so the gap lies in a different
        // place each time. A transfer brings 9 * 192 + 100 = 1828 bytes.
        lengths[n % 10] = 100; // a short frame
        const size_t size = std::accumulate(lengths.begin(), lengths.end(), size_t(0));
        std::vector<uint8_t> fill(size);
        // The value follows the position in the whole recording. The ring's 5000 bytes are not a
        // multiple of 256, so a byte left from the previous lap differs from the one due in its
        // place.
        for (size_t i = 0; i < size; i++)
            fill[i] = uint8_t(fed.size() + i + 1);
        fed.insert(fed.end(), fill.begin(), fill.end());
        const int before = blocks;
        // Odd rounds end with the short-transfer status, which must be handled like a normal
        // completion: data kept and the next transfer started.
        complete(n % 2 ? USBD_SHORT_XFER : USBD_NORMAL_COMPLETION, lengths, fill);
        total += size;
        expected_blocks = int(total / 2500);
        EXPECT_EQ(blocks, expected_blocks) << n;
        EXPECT_LE(blocks - before, 1);
        ASSERT_EQ(submitted.size(), size_t(UAUDIO_NRECORDBUFS));
    }
    ASSERT_GT(fed.size(), ring.size());
    // The ring holds the newest bytes: those that wrapped, then the rest of the last lap.
    for (size_t i = 0; i < fed.size(); i++) {
        // Of the 10968 bytes fed, the first 5968 have been overwritten by later ones; the write
        // position ends at 968.
        if (i + ring.size() < fed.size())
            continue;
        ASSERT_EQ(ring[i % ring.size()], fed[i]) << i;
    }
    EXPECT_EQ(ch.cur - ch.start, long(fed.size() % ring.size()));
}

TEST_F(stream, a_cancelled_or_dying_stream_starts_nothing_more)
{
    // A block of 1920 bytes is exactly one transfer of ten 192-byte frames, so each transfer that
    // counts adds one block.
    open(48000, 2, 11520, 1920);
    uaudio_chan_ptransfer(&ch);
    uaudio_chan_ptransfer(&ch);
    complete(USBD_CANCELLED);
    EXPECT_EQ(submitted.size(), 1u);
    EXPECT_EQ(blocks, 0);
    dying = true;
    complete(USBD_IOERROR); // an error is reported, the block still counted
    EXPECT_TRUE(submitted.empty());
    EXPECT_EQ(blocks, 1);
}

TEST_F(stream, a_failed_transfer_leaves_no_buffers)
{
    open(48000, 2, 11520, 11520);
    uaudio_chan_free_buffers(&ch);
    // Three transfers are created and the fourth is refused; the allocation must then release
    // those three itself.
    refuse_after = 3;
    EXPECT_EQ(uaudio_chan_alloc_buffers(&ch), USBD_NOMEM);
    EXPECT_EQ(made, 0);
    // The pointers must be cleared as well, because TearDown frees the channel again and a stale
    // one would be destroyed twice.
    for (const uaudio_chanbuf& cb : ch.chanbufs)
        EXPECT_EQ(cb.xfer, nullptr);
}

} // namespace

/*
 * Keeps a USB audio channel running by having each completion queue the transfer after it. For
 * playing, a transfer takes its bytes from the ring before it starts and its completion only
 * accounts for them; for recording, the completion copies the received frames into the ring and
 * then accounts for them. The channel carries the ring cursor, the rotating buffer index and the
 * block counter from one transfer to the next. Buffers must be allocated before the first
 * transfer, and a cancelled transfer or the dying flag ends the chain.
 */
#include "dev/usb/uaudio_stream.h"

#include "kern/log/printf.h"
#include "kern/sync/mutex.h"
#include "lib/string.h"

usbd_status uaudio_chan_alloc_buffers(uaudio_chan* ch)
{
    const uint32_t size = (ch->bytes_per_frame + ch->sample_size) * UAUDIO_NFRAMES;
    for (int i = 0; i < UAUDIO_NCHANBUFS; i++) {
        uaudio_chanbuf& cb = ch->chanbufs[i];
        if (usbd_create_xfer(ch->pipe, size, XFER_MPSAFE, UAUDIO_NFRAMES, &cb.xfer)) {
            cb.xfer = nullptr;
            // The free walks every slot, so the slots not yet reached must already hold null here.
            uaudio_chan_free_buffers(ch);
            return USBD_NOMEM;
        }
        cb.buffer = static_cast<uint8_t*>(usbd_get_buffer(cb.xfer));
        cb.chan = ch;
    }
    return USBD_NORMAL_COMPLETION;
}

void uaudio_chan_free_buffers(uaudio_chan* ch)
{
    for (uaudio_chanbuf& cb : ch->chanbufs) {
        if (cb.xfer)
            usbd_destroy_xfer(cb.xfer);
        cb.xfer = nullptr;
        cb.buffer = nullptr;
    }
}

static uaudio_chanbuf* next_chanbuf(uaudio_chan* ch)
{
    uaudio_chanbuf* cb = &ch->chanbufs[ch->curchanbuf];
    ch->curchanbuf = (ch->curchanbuf + 1) % UAUDIO_NCHANBUFS;
    return cb;
}

// Moves `n` bytes between the ring at `cur` and `block`, wrapping at the ring's end.
template <bool ToRing>
static void ring_copy(uaudio_chan* ch, uint8_t* block, uint32_t n)
{
    while (n > 0) {
        const uint32_t piece = min(n, uint32_t(ch->end - ch->cur));
        if (ToRing)
            memcpy(ch->cur, block, piece);
        else
            memcpy(block, ch->cur, piece);
        block += piece;
        n -= piece;
        ch->cur += piece;
        if (ch->cur >= ch->end)
            ch->cur = ch->start;
    }
}

// With `intr_lock` held: one callback for every whole block moved.
static void account(uaudio_chan* ch, uint32_t bytes)
{
    ch->transferred += bytes;
    // With a block of 1000 bytes and 300 left over, 1764 more make 2064: two callbacks, and 64
    // stay for the next transfer. A block size of 0 gives no callbacks.
    while (ch->blksize > 0 && ch->transferred >= ch->blksize) {
        ch->transferred -= ch->blksize;
        if (ch->intr)
            ch->intr(ch->arg);
    }
}

void uaudio_chan_ptransfer(uaudio_chan* ch)
{
    uaudio_chanbuf* cb = next_chanbuf(ch);
    uint32_t total = 0;
    for (int i = 0; i < UAUDIO_NFRAMES; i++) {
        uint32_t size = ch->bytes_per_frame;
        // At 44100 Hz with 4-byte samples a frame is 176 bytes and the fraction 100, so the
        // residue reaches 1000 on every tenth frame, which carries 180: 1764 bytes per transfer.
        // The residue lives in the channel so that the rhythm runs on across transfers.
        ch->residue += ch->fraction;
        if (ch->residue >= 1000) {
            ch->residue -= 1000;
            if (!ch->whole_samples)
                size += ch->sample_size;
        }
        cb->sizes[i] = uint16_t(size);
        cb->offsets[i] = uint16_t(total);
        total += size;
    }
    cb->size = total;
    ring_copy<false>(ch, cb->buffer, total);
    usbd_setup_isoc_xfer(cb->xfer, cb, cb->sizes, UAUDIO_NFRAMES, XFER_SHORT_OK, uaudio_chan_pintr);
    const usbd_status status = usbd_transfer(cb->xfer);
    if (status != USBD_NORMAL_COMPLETION && status != USBD_IN_PROGRESS)
        printf("ptransfer error %d\n", status);
}

void uaudio_chan_pintr(usbd_xfer*, void* priv, usbd_status status)
{
    auto* cb = static_cast<uaudio_chanbuf*>(priv);
    uaudio_chan* ch = cb->chan;
    if (status == USBD_CANCELLED)
        return;
    if (status != USBD_NORMAL_COMPLETION)
        printf("pintr error: %s\n", usbd_errstr(status));
    {
        // The full size counts even after an error, so the framework's position keeps pace with
        // the cursor, which moved when the transfer was filled.
        mutex_guard held(*ch->intr_lock);
        account(ch, cb->size);
    }
    if (!*ch->dying)
        uaudio_chan_ptransfer(ch);
}

void uaudio_chan_rtransfer(uaudio_chan* ch)
{
    uaudio_chanbuf* cb = next_chanbuf(ch);
    uint32_t total = 0;
    for (int i = 0; i < UAUDIO_NFRAMES; i++) {
        cb->sizes[i] = uint16_t(ch->bytes_per_frame);
        cb->offsets[i] = uint16_t(total);
        total += ch->bytes_per_frame;
    }
    cb->size = total;
    usbd_setup_isoc_xfer(cb->xfer, cb, cb->sizes, UAUDIO_NFRAMES, XFER_SHORT_OK, uaudio_chan_rintr);
    const usbd_status status = usbd_transfer(cb->xfer);
    if (status != USBD_NORMAL_COMPLETION && status != USBD_IN_PROGRESS)
        printf("rtransfer error %d\n", status);
}

void uaudio_chan_rintr(usbd_xfer*, void* priv, usbd_status status)
{
    auto* cb = static_cast<uaudio_chanbuf*>(priv);
    uaudio_chan* ch = cb->chan;
    if (status == USBD_CANCELLED)
        return;
    if (status != USBD_NORMAL_COMPLETION && status != USBD_SHORT_XFER)
        printf("rintr error: %s\n", usbd_errstr(status));
    // A frame never gives more than was asked of it, whatever the controller reports.
    uint32_t moved = 0;
    for (int i = 0; i < UAUDIO_NFRAMES; i++) {
        const uint32_t n = min(uint32_t(cb->sizes[i]), ch->bytes_per_frame);
        // Frames lie at the offsets they were asked at, so a short one leaves a gap in the buffer
        // but none in the ring.
        ring_copy<true>(ch, cb->buffer + cb->offsets[i], n);
        moved += n;
    }
    {
        mutex_guard held(*ch->intr_lock);
        account(ch, moved);
    }
    if (!*ch->dying)
        uaudio_chan_rtransfer(ch);
}

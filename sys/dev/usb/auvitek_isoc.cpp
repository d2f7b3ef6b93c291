/*
 * Unpacks isochronous packets into an interlaced frame and keeps the transfers circulating. A
 * completion walks its packets in order, weaves each one into the shared frame buffer through the
 * per-field counters, and then queues the same transfer again. A packet whose header has the
 * second-field bit set ends the frame: its data is stored first, then the frame is submitted and
 * both counters restart. The transfers share one stream record, so the counters must be reset
 * before the first of them is started.
 */
#include "dev/usb/auvitek_isoc.h"

#include "dev/video/video_if.h"
#include "lib/string.h"

namespace {

constexpr uint8_t HEADER_START = 0x80; // a 4-byte field header opens the packet
constexpr uint8_t HEADER_SECOND_FIELD = 0x40;
constexpr uint32_t HEADER = 4, PACKET_PREFIX = 4;

} // namespace

void auvitek_isoc_reset(auvitek_isoc_stream* st) { st->field[0] = st->field[1] = {0, 0}; }

bool auvitek_isoc_packet(auvitek_isoc_stream* st, const uint8_t* data, uint32_t len)
{
    bool end_of_frame = false;
    // Without a header the picture data starts at byte 4, with one at byte 8. A packet no longer
    // than that carries no picture data.
    uint32_t skip = PACKET_PREFIX;
    if (len > 0 && (data[0] & HEADER_START)) {
        // Kept across packets, since those without a header belong to the field announced last.
        // The reset leaves it alone.
        st->last_header = data[0];
        end_of_frame = (data[0] & HEADER_SECOND_FIELD) != 0;
        skip += HEADER;
    }
    if (len > skip) {
        // The first field carries the odd lines, the second the even ones.
        const bool second = (st->last_header & HEADER_SECOND_FIELD) != 0;
        auvitek_field& f = st->field[second ? 1 : 0];
        uint8_t* base = st->frame + (second ? 0 : AUVITEK_LINE);
        const uint8_t* p = data + skip;
        uint32_t left = len - skip;
        // The line limit keeps writes inside the frame: the last odd line, 239, starts at 1440 +
        // 239 * 2880 = 689760 and ends at 691200. Surplus bytes are dropped.
        while (left > 0 && f.line < AUVITEK_FIELD_LINES) {
            // A packet may end in mid-line; the offset lets the next packet of that field continue
            // there.
            const uint32_t n = min(left, AUVITEK_LINE - f.offset);
            memcpy(base + f.line * AUVITEK_LINE * 2 + f.offset, p, n);
            p += n;
            left -= n;
            f.offset += n;
            if (f.offset == AUVITEK_LINE) {
                f.offset = 0;
                f.line++;
            }
        }
    }
    if (end_of_frame) {
        if (st->videodev) {
            const video_payload payload = {
                .data = st->frame, .size = AUVITEK_FRAME, .frameno = -1, .end_of_frame = true};
            video_submit_payload(st->videodev, &payload);
        }
        auvitek_isoc_reset(st);
    }
    return end_of_frame;
}

usbd_status auvitek_isoc_start(auvitek_isoc* ix)
{
    auvitek_isoc_stream* st = ix->stream;
    // Refilled before each start, because a completion overwrites the sizes with the received
    // lengths.
    for (uint32_t i = 0; i < st->nframes; i++)
        ix->size[i] = uint16_t(st->packet_size);
    usbd_setup_isoc_xfer(ix->xfer, ix, ix->size, st->nframes, XFER_SHORT_OK, auvitek_isoc_intr);
    return usbd_transfer(ix->xfer);
}

void auvitek_isoc_intr(usbd_xfer*, void* priv, usbd_status status)
{
    auto* ix = static_cast<auvitek_isoc*>(priv);
    auvitek_isoc_stream* st = ix->stream;
    if (*st->dying)
        return;
    if (status == USBD_STALLED) {
        usbd_clear_endpoint_stall_async(st->pipe);
        (void)auvitek_isoc_start(ix);
        return;
    }
    // Other failures, cancellation by an abort among them, leave the transfer unqueued.
    if (status != USBD_NORMAL_COMPLETION && status != USBD_SHORT_XFER)
        return;
    // Packets sit at fixed packet_size steps however short each one was.
    for (uint32_t i = 0; i < st->nframes; i++)
        auvitek_isoc_packet(st, ix->buf + i * st->packet_size, min<uint32_t>(ix->size[i], st->packet_size));
    (void)auvitek_isoc_start(ix);
}

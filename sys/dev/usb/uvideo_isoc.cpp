/*
 * Passes video payloads on without their headers and keeps the isochronous transfers cycling.
 * `uvideo_isoc_transfer` sets the sizes and queues a transfer that ends in `uvideo_isoc_done`,
 * which runs its packets in order through `uvideo_stream_recv_process` and queues it again. The
 * transfers share one stream record, whose `dying` flag stops the requeue after a normal
 * completion.
 */
#include "dev/usb/uvideo_isoc.h"

#include "dev/video/video_if.h"

namespace {

constexpr uint8_t UV_FRAME_ID = 0x01, UV_END_OF_FRAME = 0x02, UV_ERROR = 0x40;

} // namespace

bool uvideo_stream_recv_process(device* videodev, const uint8_t* buf, uint32_t len)
{
    if (len < UVIDEO_HEADER_MIN)
        return true;
    const uint8_t hlen = buf[0], flags = buf[1];
    // A header longer than its packet leaves nothing after it to hand on.
    if (hlen < UVIDEO_HEADER_MIN || hlen > UVIDEO_HEADER_MAX || hlen > len)
        return true;
    // An empty packet matters only if it ends a frame: a 12-byte header with flags 0x02 goes on
    // with size 0.
    if (hlen == len && !(flags & UV_END_OF_FRAME))
        return true;
    if (flags & UV_ERROR)
        return false;
    if (!videodev)
        return true;
    const video_payload payload = {.data = buf + hlen,
                                   .size = len - hlen,
                                   .frameno = flags & UV_FRAME_ID,
                                   .end_of_frame = (flags & UV_END_OF_FRAME) != 0};
    video_submit_payload(videodev, &payload);
    return true;
}

void uvideo_isoc_done(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* ix = static_cast<uvideo_isoc*>(priv);
    uvideo_isoc_stream* vs = ix->stream;
    if (status == USBD_STALLED) {
        usbd_clear_endpoint_stall_async(vs->pipe);
        uvideo_isoc_transfer(ix);
        return;
    }
    // Any other status ends this transfer's cycle, as nothing queues it again.
    if (status != USBD_NORMAL_COMPLETION && status != USBD_SHORT_XFER)
        return;
    uint32_t count = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    if (count > 0) {
        for (uint32_t i = 0; i < vs->nframes; i++) {
            const uint8_t* frame = ix->buf + i * vs->max_packet_size;
            // The clamp keeps the read inside this packet's slot of the buffer.
            const uint32_t got = ix->size[i] < vs->max_packet_size ? ix->size[i] : vs->max_packet_size;
            if (!uvideo_stream_recv_process(vs->videodev, frame, got))
                break;
        }
    }
    if (!*vs->dying)
        uvideo_isoc_transfer(ix);
}

void uvideo_isoc_transfer(uvideo_isoc* ix)
{
    uvideo_isoc_stream* vs = ix->stream;
    // Completion overwrites the sizes with what arrived, so they are refilled before every
    // submission.
    for (uint32_t i = 0; i < vs->nframes; i++)
        ix->size[i] = uint16_t(vs->max_packet_size);
    usbd_setup_isoc_xfer(ix->xfer, ix, ix->size, vs->nframes, XFER_SHORT_OK, uvideo_isoc_done);
    (void)usbd_transfer(ix->xfer);
}

/*
 * Runs the stream as a relay: linking gives each record its partner and stream, a start queues one
 * record, and its completion hands the frames to the submit routine before starting the partner.
 */
#include "dev/usb/emdtv_isoc.h"

void emdtv_isoc_link(emdtv_isoc_stream* st)
{
    for (int i = 0; i < EMDTV_NXFERS; i += 2) {
        st->xfers[i].partner = &st->xfers[i + 1];
        st->xfers[i + 1].partner = &st->xfers[i];
    }
    for (emdtv_isoc_xfer& ix : st->xfers)
        ix.stream = st;
}

void emdtv_dtv_isoc_start(emdtv_isoc_xfer* ix)
{
    emdtv_isoc_stream* st = ix->stream;
    if (!st->pipe || !ix->xfer)
        return;
    // The completion reads the received lengths from this same array, so the full size must be put
    // back before every start.
    for (uint16_t& length : ix->frlengths)
        length = uint16_t(st->packet_size);
    usbd_setup_isoc_xfer(ix->xfer, ix, ix->frlengths, EMDTV_NFRAMES, XFER_SHORT_OK, emdtv_dtv_isoc);
    (void)usbd_transfer(ix->xfer);
}

void emdtv_dtv_isoc(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* ix = static_cast<emdtv_isoc_xfer*>(priv);
    emdtv_isoc_stream* st = ix->stream;
    if (*st->dying || !st->submit)
        return;
    if (status == USBD_STALLED) {
        usbd_clear_endpoint_stall_async(st->pipe);
    } else if (status != USBD_NORMAL_COMPLETION && status != USBD_SHORT_XFER) {
        return;
    } else {
        uint32_t count = 0;
        usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
        for (uint32_t i = 0; count > 0 && i < EMDTV_NFRAMES; i++) {
            // Frame i sits at i * packet_size however short earlier frames were: with 940-byte
            // packets, frame 2 starts at byte 1880. The clamp keeps each payload inside its slot.
            const uint32_t n = ix->frlengths[i] < st->packet_size ? ix->frlengths[i] : st->packet_size;
            if (n == 0)
                continue;
            const dtv_payload payload = {.data = ix->buf + i * st->packet_size, .size = n};
            st->submit(st->submit_arg, &payload);
        }
    }
    emdtv_dtv_isoc_start(ix->partner);
}

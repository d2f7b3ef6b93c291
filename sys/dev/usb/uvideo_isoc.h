// The payloads of a USB Video Class stream: each one's header checked and stripped before the bytes go to
// the video unit, and the isochronous transfers that carry them, three in turn, each completion starting its
// transfer again.
//
// The completions run in the USB soft interrupt; the owner sets up the record and the transfers before it
// starts them, and aborts the pipe before it frees them.
#pragma once

#include "dev/usb/usbdi.h"

struct device;

inline constexpr int UVIDEO_NXFERS = 3;
// The lengths a payload header may have.
inline constexpr uint32_t UVIDEO_HEADER_MIN = 2, UVIDEO_HEADER_MAX = 12;

struct uvideo_isoc_stream;

struct uvideo_isoc {
    usbd_xfer* xfer;
    uint8_t* buf;   // nframes packets of max_packet_size
    uint16_t* size; // asked per frame; after a completion, what each frame brought
    uvideo_isoc_stream* stream;
};

struct uvideo_isoc_stream {
    device* videodev; // where the payloads go; null drops them
    const bool* dying;
    usbd_pipe* pipe;
    uint32_t nframes;
    uint32_t max_packet_size;
    uvideo_isoc xfers[UVIDEO_NXFERS];
};

// Hands one packet or bulk read on; false when its header carries the error bit.
bool uvideo_stream_recv_process(device* videodev, const uint8_t* buf, uint32_t len);

void uvideo_isoc_transfer(uvideo_isoc* ix);
void uvideo_isoc_done(usbd_xfer* xfer, void* priv, usbd_status status);

// The transport stream of the EM28xx bridge: six isochronous transfers in three fixed pairs. Each
// completion passes its non-empty frames on and starts its partner, so that each pair keeps one transfer
// queued and three are in flight.
//
// The completions run in the USB soft interrupt; stop forgets the submit routine, which ends every pair at
// its next completion.
#pragma once

#include "dev/dtv/dtv_if.h"
#include "dev/usb/usbdi.h"

inline constexpr int EMDTV_NXFERS = 6;
inline constexpr uint32_t EMDTV_NFRAMES = 64;

struct emdtv_isoc_stream;

struct emdtv_isoc_xfer {
    emdtv_isoc_stream* stream;
    usbd_xfer* xfer;
    uint8_t* buf;
    uint16_t frlengths[EMDTV_NFRAMES];
    emdtv_isoc_xfer* partner;
};

struct emdtv_isoc_stream {
    const bool* dying;
    usbd_pipe* pipe;
    uint32_t packet_size;
    volatile bool streaming;
    dtv_submit_fn submit;
    void* submit_arg;
    emdtv_isoc_xfer xfers[EMDTV_NXFERS];
};

// Links the records in their pairs: first and second, third and fourth, fifth and sixth.
void emdtv_isoc_link(emdtv_isoc_stream* st);
void emdtv_dtv_isoc_start(emdtv_isoc_xfer* ix);
void emdtv_dtv_isoc(usbd_xfer* xfer, void* priv, usbd_status status);

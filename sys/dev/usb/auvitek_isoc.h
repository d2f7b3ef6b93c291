// The analog capture stream of the AU0828 bridge: isochronous packets carrying the two fields of an
// interlaced 720x480 picture, woven line by line into one frame buffer that goes to the video unit whole.
//
// The completions run in the USB soft interrupt and own the frame buffer and the field counters; the owner
// sets up the record and the transfers before it starts them, and aborts the pipe before it frees them.
#pragma once

#include "dev/usb/usbdi.h"

struct device;

inline constexpr int AUVITEK_NISOC_XFERS = 4;
inline constexpr uint32_t AUVITEK_WIDTH = 720, AUVITEK_HEIGHT = 480;
inline constexpr uint32_t AUVITEK_LINE = AUVITEK_WIDTH * 2;              // bytes of one UYVY line
inline constexpr uint32_t AUVITEK_FRAME = AUVITEK_LINE * AUVITEK_HEIGHT; // 691200
inline constexpr uint32_t AUVITEK_FIELD_LINES = AUVITEK_HEIGHT / 2;      // 240

struct auvitek_isoc_stream;

struct auvitek_isoc {
    usbd_xfer* xfer;
    uint8_t* buf;   // nframes packets of packet_size
    uint16_t* size; // asked per frame; after a completion, what each frame brought
    auvitek_isoc_stream* stream;
};

struct auvitek_field {
    uint32_t line;   // lines finished
    uint32_t offset; // bytes into the current line
};

struct auvitek_isoc_stream {
    device* videodev; // where the frames go; null drops them
    const bool* dying;
    usbd_pipe* pipe;
    uint32_t packet_size;
    uint32_t nframes;
    uint8_t last_header;
    uint8_t* frame;         // AUVITEK_FRAME bytes
    auvitek_field field[2]; // odd lines, even lines
    auvitek_isoc xfers[AUVITEK_NISOC_XFERS];
};

// Clears both fields' counters, for a new frame or a new stream.
void auvitek_isoc_reset(auvitek_isoc_stream* st);
// Takes one packet into the frame; true when it ended the frame (and the frame went to the video unit).
bool auvitek_isoc_packet(auvitek_isoc_stream* st, const uint8_t* data, uint32_t len);
// Asks every frame for a whole packet and queues the transfer.
usbd_status auvitek_isoc_start(auvitek_isoc* ix);
void auvitek_isoc_intr(usbd_xfer* xfer, void* priv, usbd_status status);

// The sample streams of a USB audio device: one channel each way over an isochronous pipe, moving the audio
// framework's ring buffer in transfers of ten 1-ms frames, six transfers in flight for playing and three for
// recording.
//
// The channel's owner fills in the pipe, the locks and the stream parameters before it starts a channel. The
// completions run in the USB soft interrupt and take `intr_lock` only around the block accounting and the
// framework's callback, which expects that lock held. Everything else here runs in thread context with
// `intr_lock` not held.
#pragma once

#include "dev/usb/usbdi.h"

struct mutex;

inline constexpr int UAUDIO_NCHANBUFS = 6;   // transfers per channel
inline constexpr int UAUDIO_NFRAMES = 10;    // 1-ms frames per transfer
inline constexpr int UAUDIO_NRECORDBUFS = 3; // of the six, those a recording channel keeps in flight

struct uaudio_chan;

struct uaudio_chanbuf {
    uaudio_chan* chan;
    usbd_xfer* xfer;
    uint8_t* buffer;
    uint16_t sizes[UAUDIO_NFRAMES]; // asked per frame; after a completion, what each frame moved
    uint16_t offsets[UAUDIO_NFRAMES];
    uint32_t size; // the sum of the sizes asked
};

struct uaudio_chan {
    mutex* intr_lock;     // the framework's interrupt lock of the unit
    const bool* dying;    // the device's flag: completions start nothing more once it is set
    bool whole_samples;   // the device cannot take a frame with an extra sample
    usbd_pipe* pipe;      // null while the channel is closed
    usbd_pipe* sync_pipe; // always null: no explicit feedback endpoints
    void (*intr)(void* arg);
    void* arg;
    int altidx;           // -1: no alternate chosen
    uint32_t sample_size; // bytes per sample frame
    uint32_t sample_rate;
    uint32_t bytes_per_frame; // bytes per 1-ms USB frame
    uint32_t fraction;        // rate % 1000: the frames that carry one sample more
    uint32_t residue;         // 0-999
    uint8_t* start;
    uint8_t* end;
    uint8_t* cur;
    uint32_t blksize;
    uint32_t transferred; // bytes since the last block callback
    int curchanbuf;
    uaudio_chanbuf chanbufs[UAUDIO_NCHANBUFS];
};

// Six transfers of ten frames, each with room for every frame to carry one sample more. On failure none is
// left and the status is USBD_NOMEM.
[[nodiscard]] usbd_status uaudio_chan_alloc_buffers(uaudio_chan* ch);
void uaudio_chan_free_buffers(uaudio_chan* ch);

// Start the next transfer of a channel; the completions start the following ones.
void uaudio_chan_ptransfer(uaudio_chan* ch);
void uaudio_chan_rtransfer(uaudio_chan* ch);

// The completions, given to the USB stack.
void uaudio_chan_pintr(usbd_xfer* xfer, void* priv, usbd_status status);
void uaudio_chan_rintr(usbd_xfer* xfer, void* priv, usbd_status status);

// SIR framing, for IrDA bridges that move raw line bytes: a frame is a BOF, its escaped data and check
// sequence, and an EOF, after extra BOFs sent as 0xff; and the deframer that finds frames in what arrives.
#pragma once

#include <stddef.h>
#include <stdint.h>

// SIR framing

inline constexpr uint8_t SIR_BOF = 0xc0, SIR_EOF = 0xc1, SIR_CE = 0x7d, SIR_ESC_BIT = 0x20,
                         SIR_EXTRA_BOF = 0xff;
inline constexpr uint16_t IRDA_FCS_INIT = 0xffff, IRDA_FCS_GOOD = 0xf0b8;

// Continues a frame check sequence over bytes.
uint16_t crc_ccitt_16(uint16_t fcs, const uint8_t* bytes, size_t length);

// Builds a frame's wire form: begin, add its bytes in pieces, end. A frame whose wire form would not stay
// below the buffer's size gives -EINVAL at the end.
struct sir_framer {
    uint8_t* out;
    size_t size;
    size_t at;
    uint16_t fcs;
    bool fits;
};
void sir_framer_begin(sir_framer* f, uint8_t* out, size_t size, int ebofs);
void sir_framer_add(sir_framer* f, const uint8_t* bytes, size_t length);
int sir_framer_end(sir_framer* f); // the wire form's length, or -EINVAL

enum deframe_result : int {
    FR_IDLE = 0,       // the input is used up, and no frame was begun
    FR_INPROGRESS,     // the input is used up inside a frame
    FR_FRAMEOK,        // a good frame: its data, without the check sequence, is in the buffer
    FR_FRAMEBADFCS,    // a frame whose check sequence is wrong
    FR_FRAMEMALFORMED, // shorter than the check sequence
    FR_BUFFEROVERRUN,  // longer than the buffer
};

struct framestate {
    uint8_t* buffer;
    size_t buflen;
    size_t bufindex; // the bytes stored
    int state;       // hunting for a frame, or inside one
    bool escaped;
    int count;
};

void deframe_init(framestate* fs, uint8_t* buffer, size_t length);
void deframe_clear(framestate* fs);
// Runs over *input bytes at *data. *length becomes the input left after a finished frame, or -1 when the
// input ran out; *data itself is not moved.
deframe_result deframe_process(framestate* fs, const uint8_t** data, int* length);

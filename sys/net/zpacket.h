// Deflate (RFC 1951) for packets: each packet is compressed into whole blocks ending in a sync flush, so that
// the receiver decodes it alone, while both ends keep the last 32 KB of the stream as shared history.
//
// This is a small coder: the compressor finds matches through one hash head per three-byte string and sends
// fixed Huffman codes; the decompressor takes any valid stream. Neither allocates or sleeps; callers own the
// records and serialise their use.
#pragma once

#include "lib/base.h"

inline constexpr int ZP_MAX_WBITS = 15;
inline constexpr uint32_t ZP_WINDOW = 1u << ZP_MAX_WBITS;
inline constexpr int ZP_HASH_BITS = 12;
inline constexpr int ZP_DATA_ERROR = -3;   // "invalid distance too far back" and other bad input
inline constexpr int ZP_BUFFER_ERROR = -5; // the output limit was reached

struct zp_deflate_state {
    uint32_t window_size;            // 2^window bits: matches reach back no further
    uint32_t fill;                   // bytes in `history`
    int32_t head[1 << ZP_HASH_BITS]; // where each hashed three-byte string was last seen, or -1
    uint8_t history[2 * ZP_WINDOW];
};

// A Huffman code for decoding: how many codes of each length, and the symbols in canonical order.
struct zp_huffman {
    int16_t count[16];
    int16_t symbol[288];
};

struct zp_inflate_state {
    zp_huffman lencode, distcode; // a dynamic block's, too big for the stack
    const char* message;          // why the last packet failed
    uint32_t window_size;
    uint32_t next;    // where the next byte goes in `window`
    uint32_t written; // bytes of history, up to the window size: distances beyond are refused
    uint8_t window[ZP_WINDOW];
};

void zp_deflate_reset(zp_deflate_state* s, int window_bits);
// Compresses `length` bytes, ending with a sync flush whose last four bytes (00 00 ff ff) are left out, into
// `out`. Returns the bytes written, or -1 when `room` was too small (the history has the data all the same).
int zp_deflate_packet(zp_deflate_state* s, const uint8_t* data, size_t length, uint8_t* out, size_t room);

void zp_inflate_reset(zp_inflate_state* s, int window_bits);
// Decodes a packet's blocks (the sync flush's four bytes implied) into `out`, at most `room` bytes. Returns
// the bytes decoded, ZP_DATA_ERROR or ZP_BUFFER_ERROR.
int zp_inflate_packet(zp_inflate_state* s, const uint8_t* in, size_t length, uint8_t* out, size_t room);
// Puts bytes that the sender's history holds, sent uncompressed, into the window.
void zp_inflate_history(zp_inflate_state* s, const uint8_t* data, size_t length);

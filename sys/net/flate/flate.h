// The kernel's deflate library (RFC 1951, optionally inside the RFC 1950 wrapper), made for a stream of
// packets.
//
// Beyond the two formats it offers the packet flush, which ends a packet on a byte boundary just after the
// header of an empty stored block whose two length fields are left out, and a compressor that may run with
// no output buffer to measure what it would write. The decompressor accepts a packet ending there as the end
// of the packet's data, and takes data that travelled uncompressed into its history (`inflateIncomp`), so
// that both ends of a link keep equal histories.
//
// The caller owns the stream record and sets its two memory hooks before initialising it; all memory comes
// from them, nothing is kept on the stack but a few words. A stream is used by one thread at a time.
#pragma once

#include "lib/base.h"

// Result codes.
inline constexpr int FLATE_OK = 0, FLATE_STREAM_END = 1, FLATE_NEED_DICT = 2;
inline constexpr int FLATE_FILE_ERROR = -1, FLATE_STREAM_ERROR = -2, FLATE_DATA_ERROR = -3,
                     FLATE_MEM_ERROR = -4, FLATE_BUF_ERROR = -5, FLATE_VERSION_ERROR = -6;

// Flush modes, the second argument of deflate() and inflate(); any other value is a stream error.
inline constexpr int FLATE_NO_FLUSH = 0, FLATE_PARTIAL_FLUSH = 1, FLATE_PACKET_FLUSH = 2,
                     FLATE_SYNC_FLUSH = 3, FLATE_FULL_FLUSH = 4, FLATE_FINISH = 5;

// What the compressor guesses its input to be, from the literals of the first block.
inline constexpr int FLATE_BINARY = 0, FLATE_TEXT = 1, FLATE_UNKNOWN = 2;

inline constexpr int FLATE_DEFLATED = 8; // the one method
inline constexpr int FLATE_DEFAULT_LEVEL = -1;
inline constexpr int FLATE_MAX_WBITS = 15;
inline constexpr int FLATE_DEFAULT_STRATEGY = 0, FLATE_FILTERED = 1, FLATE_HUFFMAN_ONLY = 2;

// The version the callers were written for; the initialisers accept any text that begins with '1'.
inline constexpr const char FLATE_VERSION[] = "1.1.4";

using flate_alloc_func = void* (*)(void* opaque, unsigned count, unsigned size);
using flate_free_func = void (*)(void* opaque, void* memory);

struct deflate_state;
struct inflate_state;

struct flate_stream {
    const uint8_t* next_in; // next input byte
    uint32_t avail_in;      // bytes available there
    uint32_t total_in;      // input consumed so far

    uint8_t*
        next_out; // where the next output byte goes; the compressor may be given none (output counted only)
    uint32_t avail_out; // room left there
    uint32_t total_out; // output produced so far

    const char* msg; // the text of the last error, null when there is none
    union {
        deflate_state* deflater;
        inflate_state* inflater;
    } state;

    flate_alloc_func zalloc; // both hooks must be set by the caller
    flate_free_func zfree;
    void* opaque; // passed to the hooks

    int data_type;  // FLATE_BINARY, FLATE_TEXT or FLATE_UNKNOWN
    uint32_t adler; // Adler-32 of the uncompressed data so far
    uint32_t reserved;
};

// The texts of the result codes, indexed by 2 minus the code.
extern const char* const z_errmsg[10];

[[nodiscard]] int deflateInit2_(flate_stream* strm, int level, int method, int window_bits, int mem_level,
                                int strategy, const char* version, int stream_size);
[[nodiscard]] int deflate(flate_stream* strm, int flush);
int deflateReset(flate_stream* strm);
int deflateEnd(flate_stream* strm);

[[nodiscard]] int inflateInit2_(flate_stream* strm, int window_bits, const char* version, int stream_size);
[[nodiscard]] int inflate(flate_stream* strm, int flush);
int inflateReset(flate_stream* strm);
int inflateEnd(flate_stream* strm);
// Adds the stream's available input, which the peer's compressor saw but sent uncompressed, to the history.
[[nodiscard]] int inflateIncomp(flate_stream* strm);

// The Adler-32 checksum of RFC 1950 continued over `length` bytes from `value`; null bytes give 1, the start.
uint32_t adler32(uint32_t value, const uint8_t* bytes, size_t length);

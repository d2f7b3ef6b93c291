// The deflate library: hostile packets through the decompressor, and the compressor's packets of any data
// decoded back to that data. The first byte picks the test, the window and the level; the rest is the input.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "net/flate/flate.h"

namespace {

void* alloc(void*, unsigned count, unsigned size) { return calloc(count, size); }
void release(void*, void* memory) { free(memory); }

constexpr size_t OUTPUT_ROOM = 4096; // what a PPP frame may grow to, and then some

flate_stream new_stream()
{
    flate_stream z{};
    z.zalloc = alloc;
    z.zfree = release;
    return z;
}

// Splits the input into packets at each byte 0xa5 that follows another, as a link delivers them, up to
// `most` packets.
template <typename Function>
void each_packet(const uint8_t* data, size_t size, size_t most, Function function)
{
    size_t start = 0, count = 0;
    for (size_t n = 1; n <= size; n++)
        if (n == size || (data[n] == 0xa5 && data[n - 1] == 0xa5 && ++count < most)) {
            function(data + start, n - start);
            start = n + 1;
        }
}

void hostile_packets(int window_bits, bool wrapped, const uint8_t* data, size_t size)
{
    // Streams are kept from input to input and reset, as PPP resets them: nothing may leak across.
    static flate_stream streams[2][16];
    flate_stream& z = streams[wrapped][window_bits];
    if (!z.state.inflater) {
        z = new_stream();
        if (inflateInit2_(&z, wrapped ? window_bits : -window_bits, FLATE_VERSION, sizeof z) != FLATE_OK)
            abort();
    } else if (inflateReset(&z) != FLATE_OK) {
        abort();
    }
    static uint8_t out[OUTPUT_ROOM];
    bool broken = false;
    each_packet(data, size, size, [&](const uint8_t* packet, size_t length) {
        if (broken)
            return;
        if (length > 0 && packet[0] == 0xff && length % 2 == 0) {
            z.next_in = packet + 1;
            z.avail_in = uint32_t(length - 1);
            (void)inflateIncomp(&z);
            return;
        }
        z.next_in = packet;
        z.avail_in = uint32_t(length);
        z.next_out = out;
        z.avail_out = sizeof out;
        const int r = inflate(&z, FLATE_PACKET_FLUSH);
        if (r != FLATE_OK && r != FLATE_STREAM_END && r != FLATE_BUF_ERROR && r != FLATE_NEED_DICT) {
            if (r != FLATE_DATA_ERROR && r != FLATE_STREAM_ERROR)
                abort();
            if (!z.msg)
                abort(); // every refusal says why
            broken = true;
        }
        if (z.avail_out > sizeof out)
            abort();
    });
}

void round_trip(int level, int window_bits, const uint8_t* data, size_t size)
{
    static flate_stream compressors[16][10], decompressors[16];
    flate_stream &c = compressors[window_bits][level], &d = decompressors[window_bits];
    if (!c.state.deflater) {
        c = new_stream();
        if (deflateInit2_(&c, level, FLATE_DEFLATED, -window_bits, 1 + level % 9, level % 3, FLATE_VERSION,
                          sizeof c) != FLATE_OK)
            abort();
    }
    if (!d.state.inflater) {
        d = new_stream();
        if (inflateInit2_(&d, -window_bits, FLATE_VERSION, sizeof d) != FLATE_OK)
            abort();
    }
    if (deflateReset(&c) != FLATE_OK || inflateReset(&d) != FLATE_OK)
        abort();
    static uint8_t packed[2 * OUTPUT_ROOM + 64], unpacked[OUTPUT_ROOM];
    // Each packet costs the compressor its trees, whatever its length: a few make the point.
    each_packet(data, size, 4, [&](const uint8_t* packet, size_t length) {
        if (length == 0)
            return; // a repeated flush with nothing new is refused, and PPP never sends one
        c.next_in = packet;
        c.avail_in = uint32_t(length);
        c.next_out = packed;
        c.avail_out = sizeof packed;
        if (const int r = deflate(&c, FLATE_PACKET_FLUSH);
            r != FLATE_OK || c.avail_in != 0 || c.avail_out == 0) {
            fprintf(stderr, "deflate returned %d, %u in, %u out\n", r, c.avail_in, c.avail_out);
            abort();
        }
        const size_t made = sizeof packed - c.avail_out;
        d.next_in = packed;
        d.avail_in = uint32_t(made);
        d.next_out = unpacked;
        d.avail_out = sizeof unpacked;
        if (const int r = inflate(&d, FLATE_PACKET_FLUSH); r != FLATE_OK) {
            fprintf(stderr, "inflate returned %d (%s)\n", r, d.msg ? d.msg : "");
            abort();
        }
        if (sizeof unpacked - d.avail_out != length || (length && memcmp(unpacked, packet, length) != 0))
            abort();
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t choice = data[0];
    const int window_bits = 8 + (choice >> 4) % 8;
    // A quarter of the inputs go through the compressor, and only their first 512 bytes: its trees and
    // searches cost far more than decoding.
    if (choice & 3)
        hostile_packets(window_bits, (choice & 3) == 3, data + 1, size - 1);
    else if (window_bits >= 9)
        round_trip((choice >> 2) % 10, window_bits, data + 1, size - 1 < 512 ? size - 1 : 512);
    return 0;
}

// SCO packets over isochronous frames. The frames of a transfer form one byte stream of packets, each a
// 3-byte header (handle, length) and its data: the reader joins them across frames and transfers, and the
// writer cuts queued packets into the room of the next transfer. Neither knows about USB or buffers.
#pragma once

#include "lib/base.h"

inline constexpr size_t UBT_SCO_HEADER = 3, UBT_SCO_MAX_DATA = 180;
inline constexpr size_t UBT_SCO_MAX_PACKET = UBT_SCO_HEADER + 255;

struct ubt_sco_reader {
    uint8_t packet[UBT_SCO_MAX_PACKET];
    size_t got;
};

// Takes one frame's bytes and hands each whole packet to deliver(). A length of 0 or above 180 means the
// stream is lost: the partial packet is dropped, *bad gets the length and the answer is false.
bool ubt_sco_read(ubt_sco_reader* reader, const uint8_t* bytes, size_t length,
                  void (*deliver)(void* arg, const uint8_t* packet, size_t length), void* arg, unsigned* bad);

// Where the writer gets its packets: next() copies the next queued packet into `packet` (at most
// UBT_SCO_MAX_PACKET bytes) and gives its length, or false when none is queued; sent() is told each time the
// last byte of a packet has gone into the transfer.
struct ubt_sco_source {
    bool (*next)(void* arg, uint8_t* packet, size_t* length);
    void (*sent)(void* arg);
    void* arg;
};

struct ubt_sco_writer {
    uint8_t packet[UBT_SCO_MAX_PACKET];
    size_t length, taken; // taken == length: no packet under way
};

// Fills up to `room` bytes; returns how many.
size_t ubt_sco_write(ubt_sco_writer* writer, uint8_t* buffer, size_t room, const ubt_sco_source& source);

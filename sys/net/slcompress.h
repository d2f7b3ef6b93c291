// TCP/IP header compression for slow serial links (RFC 1144): per link, sixteen connection states on each
// side, and compressed headers that carry only what changed since the connection's previous packet.
//
// The link layer owns the record and serialises every call on it: the compressor runs where the link takes
// its next packet to send, the decompressor where it hands received frames up. Nothing here allocates or
// sleeps. Headers are read and written bytewise, so packets may sit at any alignment.
#pragma once

#include "abi/if_ppp.h"
#include "lib/base.h"

struct ip;
struct mbuf;

inline constexpr int MAX_STATES = 16; // connection states each way
inline constexpr int MAX_HDR = 224;   // the IP and TCP headers a state keeps

// Packet types: what the compressor made of a packet, and what a link says it received. On SLIP they are the
// top bits of the first byte.
inline constexpr uint8_t TYPE_IP = 0x40;
inline constexpr uint8_t TYPE_UNCOMPRESSED_TCP = 0x70;
inline constexpr uint8_t TYPE_COMPRESSED_TCP = 0x80;
inline constexpr uint8_t TYPE_ERROR = 0x00; // the link lost or damaged a frame

struct cstate {
    cstate* cs_next; // in the transmit circle
    uint16_t cs_hlen;
    uint8_t cs_id;
    uint8_t cs_filler;
    uint8_t cs_hdr[MAX_HDR];
};
static_assert(sizeof(cstate) == 232);

inline constexpr uint16_t SLF_TOSS = 0x1; // drop compressed packets without a slot number until one comes

struct slcompress {
    cstate* last_cs; // its successor is the most recently used
    uint8_t last_recv;
    uint8_t last_xmit;
    uint16_t flags;
    vjstat stats;
    cstate tstate[MAX_STATES];
    cstate rstate[MAX_STATES];
};

void sl_compress_init(slcompress* comp);
// Slots highest..0 for sending; -1 is 15 and also clears the statistics. Others give EINVAL.
[[nodiscard]] int sl_compress_setup(slcompress* comp, int highest_slot);

// `header` lies in `m`, at its data start or behind a link header. A compressed header moves m's data start
// forward over the bytes saved.
uint8_t sl_compress_tcp(mbuf* m, ip* header, slcompress* comp, bool compress_slot);

// Decodes without moving anything (an uncompressed-TCP packet gets its protocol field back): the rebuilt
// header comes back through the last two arguments, and the result is the bytes of `data` that the
// compressed header took, or -1.
int sl_uncompress_tcp_core(uint8_t* data, int buffer_length, int total_length, uint8_t type, slcompress* comp,
                           const uint8_t** header, unsigned* header_length);

// In place, with 128 bytes free in front of *data: the new length, or 0. A null `data` reports a line error.
int sl_uncompress_tcp(uint8_t** data, int length, uint8_t type, slcompress* comp);

// Deflate for PPP (RFC 1979), CCP options 26 and the older 24: each compressed frame carries a sequence
// number and one packet-flushed piece of a Deflate stream whose history both ends share.
//
// The streams read the frames' mbufs in place and write into the mbufs of the result, all taken without
// sleeping; so is the library's memory, from the kernel allocator.
#include "abi/errno.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "lib/cstring.h"
#include "net/flate/flate.h"
#include "net/if_pppvar.h"

namespace {

constexpr uint8_t CI_DEFLATE = 26, CI_DEFLATE_DRAFT = 24;
constexpr uint8_t CI_DEFLATE_DRAFT_BIT = 0x02; // what tells the two option types apart
constexpr int CILEN_DEFLATE = 4;
constexpr uint8_t DEFLATE_METHOD_VAL = 8, DEFLATE_CHK_SEQUENCE = 0;
constexpr int DEFLATE_MIN_SIZE = 8, DEFLATE_MAX_SIZE = 15;
constexpr int DEFLATE_MEM_LEVEL = 8;
constexpr int DEFLATE_OVHD = 2; // the sequence number
constexpr int COMP_HDRLEN = PPP_HDRLEN + DEFLATE_OVHD;
constexpr uint16_t PROTO_LIMIT = 0x3fff, PROTO_COMP_LINK = 0xfb;
constexpr uint32_t NOWHERE_ROOM = 1000000; // output room when only the length is measured

constexpr int deflate_size(uint8_t option) { return (option >> 4) + DEFLATE_MIN_SIZE; }
constexpr uint8_t deflate_method(uint8_t option) { return option & 0x0f; }

struct ppp_deflate_state {
    uint32_t seqno;
    int w_size;
    int unit;
    int hdrlen;
    int mru;
    int debug;
    flate_stream strm;
    ppp_comp_stats_dir stats;
    bool compressing;
};

// The library's memory: the kernel allocator, without sleeping, zeroed, with the size kept in front.
void* zalloc(void*, unsigned count, unsigned size)
{
    if (size != 0 && count > (~0u - KMEM_ALIGN) / size)
        return nullptr;
    const size_t total = size_t(count) * size + KMEM_ALIGN;
    auto* block = static_cast<uint8_t*>(kmem_zalloc(total, KM_NOSLEEP));
    if (!block)
        return nullptr;
    memcpy(block, &total, sizeof total);
    return block + KMEM_ALIGN;
}

void zfree(void*, void* memory)
{
    uint8_t* block = static_cast<uint8_t*>(memory) - KMEM_ALIGN;
    size_t total;
    memcpy(&total, block, sizeof total);
    kmem_free(block, total);
}

// Whether an option is Deflate with sequence numbers, and names a window.
bool option_ok(const uint8_t* options)
{
    return (options[0] & ~CI_DEFLATE_DRAFT_BIT) == CI_DEFLATE_DRAFT && options[1] == CILEN_DEFLATE &&
           deflate_method(options[2]) == DEFLATE_METHOD_VAL && options[3] == DEFLATE_CHK_SEQUENCE &&
           deflate_size(options[2]) <= DEFLATE_MAX_SIZE;
}

ppp_deflate_state* state_of(void* state) { return static_cast<ppp_deflate_state*>(state); }

void* alloc(const uint8_t* options, int length, bool compressing)
{
    if (length != CILEN_DEFLATE || !option_ok(options))
        return nullptr;
    const int size = deflate_size(options[2]);
    auto* state = static_cast<ppp_deflate_state*>(kmem_alloc(sizeof(ppp_deflate_state), KM_NOSLEEP));
    if (!state)
        return nullptr;
    memset(state, 0, sizeof *state);
    state->strm.zalloc = zalloc;
    state->strm.zfree = zfree;
    state->compressing = compressing;
    // A raw stream (negative window bits): PPP carries neither the header nor the trailer.
    const int r = compressing ? deflateInit2_(&state->strm, FLATE_DEFAULT_LEVEL, FLATE_DEFLATED, -size,
                                              DEFLATE_MEM_LEVEL, FLATE_DEFAULT_STRATEGY, FLATE_VERSION,
                                              sizeof(flate_stream))
                              : inflateInit2_(&state->strm, -size, FLATE_VERSION, sizeof(flate_stream));
    if (r != FLATE_OK) {
        kmem_free(state, sizeof(ppp_deflate_state));
        return nullptr;
    }
    state->w_size = size;
    return state;
}

void* z_comp_alloc(const uint8_t* options, int length) { return alloc(options, length, true); }
void* z_decomp_alloc(const uint8_t* options, int length) { return alloc(options, length, false); }

void z_comp_free(void* arg)
{
    ppp_deflate_state* state = state_of(arg);
    deflateEnd(&state->strm);
    kmem_free(state, sizeof(ppp_deflate_state));
}

void z_decomp_free(void* arg)
{
    ppp_deflate_state* state = state_of(arg);
    inflateEnd(&state->strm);
    kmem_free(state, sizeof(ppp_deflate_state));
}

void z_reset(void* arg)
{
    ppp_deflate_state* state = state_of(arg);
    state->seqno = 0;
    if (state->compressing)
        deflateReset(&state->strm);
    else
        inflateReset(&state->strm);
}

bool init(ppp_deflate_state* state, const uint8_t* options, int length, int unit, int hdrlen, int mru,
          int debug)
{
    if (length < CILEN_DEFLATE || !option_ok(options) || deflate_size(options[2]) != state->w_size)
        return false;
    state->unit = unit;
    state->hdrlen = hdrlen;
    state->mru = mru;
    state->debug = debug;
    z_reset(state);
    return true;
}

void z_comp_reset(void* state) { z_reset(state); }
void z_decomp_reset(void* state) { z_reset(state); }

int z_comp_init(void* state, const uint8_t* options, int length, int unit, int hdrlen, int debug)
{
    return init(state_of(state), options, length, unit, hdrlen, 0, debug);
}

int z_decomp_init(void* state, const uint8_t* options, int length, int unit, int hdrlen, int mru, int debug)
{
    return init(state_of(state), options, length, unit, hdrlen, mru, debug);
}

void z_comp_stats(void* arg, ppp_comp_stats_dir* stats)
{
    const ppp_deflate_state* state = state_of(arg);
    *stats = state->stats;
    uint32_t in = stats->unc_bytes, out = stats->comp_bytes + stats->inc_bytes;
    if (in < 0x8000000)
        in <<= 8;
    else
        out >>= 8;
    stats->ratio = out != 0 ? in / out : 0;
}

bool compressible(uint16_t proto)
{
    return proto <= PROTO_LIMIT && proto != PPP_COMP && proto != PROTO_COMP_LINK;
}

uint16_t protocol_of(const mbuf* m) { return uint16_t(uint8_t(m->data[2]) << 8 | uint8_t(m->data[3])); }

// A place in a chain, from which the stream's input is given one mbuf at a time.
struct chain_input {
    const mbuf* m;
    int offset;
};

chain_input seek(const mbuf* m, int offset)
{
    while (m && offset >= m->len) {
        offset -= m->len;
        m = m->next;
    }
    return {m, offset};
}

// Gives the stream the next run of bytes; false when none is left.
bool load(chain_input& at, flate_stream& z)
{
    at = seek(at.m, at.offset);
    if (!at.m)
        return false;
    z.next_in = reinterpret_cast<const uint8_t*>(at.m->data) + at.offset;
    z.avail_in = uint32_t(at.m->len - at.offset);
    at = {at.m->next, 0};
    return true;
}

bool more_input(const chain_input& at) { return seek(at.m, at.offset).m != nullptr; }

// Where the stream's data begin: the protocol field, of one byte when it fits.
int data_start(uint16_t proto) { return proto > 0xff ? PPP_HDRLEN - 2 : PPP_HDRLEN - 1; }

// Output into a chain of mbufs, one buffer at a time.
struct chain_output {
    mbuf* head;
    mbuf* tail;
    int closed; // bytes in the buffers before the tail
};

uint8_t* start_of(const mbuf* m) { return reinterpret_cast<uint8_t*>(m->data); }

// Closes the tail at the stream's output pointer and chains a buffer for up to `wanted` more bytes, with a
// cluster when a plain one would not hold them; false when none can be had.
bool next_buffer(chain_output& out, flate_stream& z, int wanted, bool cluster_only)
{
    out.tail->len = int(z.next_out - start_of(out.tail));
    out.closed += out.tail->len;
    mbuf* m = m_get(MB_DONTWAIT, MBT_DATA);
    if (m && (cluster_only || wanted > MLEN) && !m_clget(m, MB_DONTWAIT) && cluster_only) {
        m_free(m);
        m = nullptr;
    }
    if (!m)
        return false;
    out.tail->next = m;
    out.tail = m;
    const int room = mbuf_trailingspace(m);
    z.next_out = start_of(m);
    z.avail_out = uint32_t(room < wanted ? room : wanted);
    return true;
}

void finish_chain(chain_output& out, const flate_stream& z)
{
    out.tail->len = int(z.next_out - start_of(out.tail));
    out.head->pkthdr.len = out.closed + out.tail->len;
}

int z_compress(void* arg, mbuf** mret, mbuf* mp, int orig_len, int maxolen)
{
    ppp_deflate_state* state = state_of(arg);
    *mret = nullptr;
    if (mp->len < PPP_HDRLEN)
        return orig_len;
    const uint16_t proto = protocol_of(mp);
    if (!compressible(proto))
        return orig_len;
    if (orig_len < maxolen)
        maxolen = orig_len;

    flate_stream& z = state->strm;
    const uint32_t before = z.total_out;
    bool measuring = true;
    chain_output out = {.head = m_gethdr(MB_DONTWAIT, MBT_DATA), .tail = nullptr, .closed = 0};
    if (out.head && state->hdrlen + maxolen > MHLEN)
        (void)m_clget(out.head, MB_DONTWAIT);
    if (out.head) {
        out.tail = out.head;
        int room = mbuf_trailingspace(out.head);
        if (room > state->hdrlen + COMP_HDRLEN) {
            out.head->data += state->hdrlen; // room in front for the link's own header, as the unit asked
            room -= state->hdrlen;
        }
        if (room > COMP_HDRLEN && maxolen > COMP_HDRLEN) {
            uint8_t* wptr = start_of(out.head);
            wptr[0] = uint8_t(mp->data[0]);
            wptr[1] = uint8_t(mp->data[1]);
            wptr[2] = 0;
            wptr[3] = uint8_t(PPP_COMP);
            wptr[4] = uint8_t(state->seqno >> 8);
            wptr[5] = uint8_t(state->seqno);
            z.next_out = wptr + COMP_HDRLEN;
            z.avail_out = uint32_t((room < maxolen ? room : maxolen) - COMP_HDRLEN);
            measuring = false;
        }
    }
    if (measuring) {
        z.next_out = nullptr;
        z.avail_out = NOWHERE_ROOM;
    }
    state->seqno++;

    chain_input at = seek(mp, data_start(proto));
    static const uint8_t nothing = 0;
    if (!load(at, z)) {
        z.next_in = &nothing;
        z.avail_in = 0;
    }
    int flush = more_input(at) ? FLATE_NO_FLUSH : FLATE_PACKET_FLUSH;
    for (;;) {
        const int r = deflate(&z, flush);
        if (r != FLATE_OK) {
            printf("z_compress: deflate returned %d (%s)\n", r, z.msg ? z.msg : "");
            measuring = true; // the frame goes as it is
            break;
        }
        if (flush != FLATE_NO_FLUSH && z.avail_out != 0)
            break;
        // A flush that filled the room exactly cannot be told from one with more to write, and asking again
        // would end the frame with a second marker that the peer reads as the first one's lengths.
        const bool flush_may_be_done = flush != FLATE_NO_FLUSH && z.avail_in == 0;
        if (z.avail_in == 0 && load(at, z))
            flush = more_input(at) ? FLATE_NO_FLUSH : FLATE_PACKET_FLUSH;
        if (z.avail_out == 0) {
            const int written = COMP_HDRLEN + int(z.total_out - before);
            // Past the frame's own length it is not worth sending: the rest is only counted, but the
            // history takes it all the same. So it is for a frame whose flush may have ended.
            if (measuring || written >= maxolen || flush_may_be_done ||
                !next_buffer(out, z, maxolen - written, false)) {
                measuring = true;
                z.next_out = nullptr;
                z.avail_out = NOWHERE_ROOM;
            }
        }
    }
    const int olen = COMP_HDRLEN + int(z.total_out - before);
    state->stats.unc_bytes += uint32_t(orig_len);
    state->stats.unc_packets++;
    if (measuring || olen >= orig_len) {
        m_freem(out.head);
        state->stats.inc_bytes += uint32_t(orig_len);
        state->stats.inc_packets++;
        return orig_len;
    }
    finish_chain(out, z);
    *mret = out.head;
    state->stats.comp_bytes += uint32_t(olen);
    state->stats.comp_packets++;
    return olen;
}

int z_decompress(void* arg, mbuf* mi, mbuf** mo)
{
    ppp_deflate_state* state = state_of(arg);
    *mo = nullptr;
    const int total = mbuf_bytes(mi);
    uint8_t header[COMP_HDRLEN];
    if (total < COMP_HDRLEN) {
        if (state->debug)
            printf("z_decompress%d: short packet (%d)\n", state->unit, total);
        return DECOMP_ERROR;
    }
    m_copydata(mi, 0, COMP_HDRLEN, header);
    const unsigned seq = unsigned(header[4] << 8 | header[5]);
    if (seq != (state->seqno & 0xffff)) {
        if (state->debug)
            printf("z_decompress%d: bad seq # %d, expected %d\n", state->unit, seq,
                   int(state->seqno & 0xffff));
        return DECOMP_ERROR;
    }
    state->seqno++;

    chain_output out = {.head = m_gethdr(MB_DONTWAIT, MBT_DATA), .tail = nullptr, .closed = 0};
    if (!out.head)
        return DECOMP_ERROR;
    if (!m_clget(out.head, MB_DONTWAIT)) {
        m_freem(out.head);
        return DECOMP_ERROR;
    }
    out.tail = out.head;
    int room = mbuf_trailingspace(out.head);
    if (room > state->hdrlen + PPP_HDRLEN) {
        out.head->data += state->hdrlen;
        room -= state->hdrlen;
    }
    uint8_t* wptr = start_of(out.head);
    wptr[0] = header[0];
    wptr[1] = header[1];
    wptr[2] = 0;
    flate_stream& z = state->strm;
    // The first byte decoded is looked at alone: it tells whether the protocol field had one byte or two.
    z.next_out = wptr + 3;
    z.avail_out = 1;
    bool examined = false;

    // The frame may grow to MRU + 4 bytes with its header; the output room stops one byte further.
    const int limit = state->mru + PPP_HDRLEN;
    chain_input at = seek(mi, COMP_HDRLEN);
    if (!load(at, z)) {
        m_freem(out.head);
        return DECOMP_ERROR; // nothing decoded
    }
    int flush = more_input(at) ? FLATE_NO_FLUSH : FLATE_PACKET_FLUSH;
    for (;;) {
        const int r = inflate(&z, flush);
        if (r != FLATE_OK) {
            printf("z_decompress%d: inflate returned %d (%s)\n", state->unit, r, z.msg ? z.msg : "");
            m_freem(out.head);
            return DECOMP_FATALERROR;
        }
        if (flush != FLATE_NO_FLUSH && z.avail_out != 0)
            break;
        if (z.avail_in == 0 && load(at, z))
            flush = more_input(at) ? FLATE_NO_FLUSH : FLATE_PACKET_FLUSH;
        if (z.avail_out != 0)
            continue;
        const int length = out.closed + int(z.next_out - start_of(out.tail));
        if (length > limit) {
            // A frame that inflates past the MRU is refused whole: it would only be dropped later.
            printf("ppp_deflate%d: exceeded mru (%d > %d)\n", state->unit, length, limit);
            m_freem(out.head);
            return DECOMP_FATALERROR;
        }
        if (!examined) {
            examined = true;
            if (!(wptr[3] & 1)) {
                // Even: the first of two bytes.
                wptr[2] = wptr[3];
                z.next_out = wptr + 3;
            }
            const int used = int(z.next_out - wptr);
            z.avail_out = uint32_t((room < limit + 1 ? room : limit + 1) - used);
        } else if (!next_buffer(out, z, limit + 1 - length, true)) {
            m_freem(out.head);
            return DECOMP_ERROR;
        }
    }
    if (!examined) {
        m_freem(out.head);
        return DECOMP_ERROR; // the frame ended before its protocol
    }
    finish_chain(out, z);
    const int length = out.head->pkthdr.len;
    state->stats.comp_bytes += uint32_t(total);
    state->stats.comp_packets++;
    state->stats.unc_bytes += uint32_t(length);
    state->stats.unc_packets++;
    *mo = out.head;
    return DECOMP_OK;
}

// An uncompressed frame the peer's compressor saw: it goes into the history so that both stay equal.
void z_incomp(void* arg, mbuf* mi)
{
    ppp_deflate_state* state = state_of(arg);
    if (mi->len < PPP_HDRLEN)
        return;
    const uint16_t proto = protocol_of(mi);
    if (!compressible(proto))
        return;
    state->seqno++;
    flate_stream& z = state->strm;
    chain_input at = seek(mi, data_start(proto));
    while (load(at, z)) {
        const int r = inflateIncomp(&z);
        if (r != FLATE_OK) {
            printf("z_incomp%d: inflateIncomp returned %d (%s)\n", state->unit, r, z.msg ? z.msg : "");
            return;
        }
    }
    const uint32_t length = uint32_t(mbuf_bytes(mi));
    state->stats.inc_bytes += length;
    state->stats.inc_packets++;
    state->stats.unc_bytes += length;
    state->stats.unc_packets++;
}

// The standard option number and the draft's are served alike.
constexpr ppp_compressor deflate_compressor(int proto)
{
    return {
        .compress_proto = proto,
        .comp_alloc = z_comp_alloc,
        .comp_free = z_comp_free,
        .comp_init = z_comp_init,
        .comp_reset = z_comp_reset,
        .compress = z_compress,
        .comp_stat = z_comp_stats,
        .decomp_alloc = z_decomp_alloc,
        .decomp_free = z_decomp_free,
        .decomp_init = z_decomp_init,
        .decomp_reset = z_decomp_reset,
        .decompress = z_decompress,
        .incomp = z_incomp,
        .decomp_stat = z_comp_stats,
    };
}

constinit ppp_compressor ppp_deflate[] = {deflate_compressor(CI_DEFLATE),
                                          deflate_compressor(CI_DEFLATE_DRAFT)};

} // namespace

MODULE(MODULE_CLASS_MISC, ppp_deflate, "flate,if_ppp");

static int ppp_deflate_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        return ppp_register_compressor(ppp_deflate, 2);
    case MODULE_CMD_FINI:
        return ppp_unregister_compressor(ppp_deflate, 2);
    case MODULE_CMD_STAT:
        return 0;
    default:
        return ENOTTY;
    }
}

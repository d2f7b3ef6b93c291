// Deflate for PPP (RFC 1979), CCP options 26 and the older 24: each compressed frame carries a sequence
// number and one sync-flushed piece of a Deflate stream whose history both ends share.
//
// States are taken without sleeping, with room for a whole frame each way, so that nothing is allocated
// per packet but the mbufs of the result.
#include "abi/errno.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "lib/string.h"
#include "net/if_pppvar.h"
#include "net/zpacket.h"

namespace {

constexpr uint8_t CI_DEFLATE = 26, CI_DEFLATE_DRAFT = 24;
constexpr int CILEN_DEFLATE = 4;
constexpr uint8_t DEFLATE_METHOD_VAL = 8, DEFLATE_CHK_SEQUENCE = 0;
constexpr int DEFLATE_MIN_SIZE = 8, DEFLATE_MIN_COMPRESS = 9, DEFLATE_MAX_SIZE = 15;
constexpr int DEFLATE_OVHD = 2; // the sequence number
constexpr size_t FRAME_MAX = 65536 + PPP_HDRLEN;
constexpr uint16_t PROTO_LIMIT = 0x3fff, PROTO_COMP_LINK = 0xfb;

constexpr int deflate_size(uint8_t option) { return (option >> 4) + DEFLATE_MIN_SIZE; }
constexpr uint8_t deflate_method(uint8_t option) { return option & 0x0f; }

struct deflate_state {
    int unit;
    int hdrlen;
    int mru;
    int w_size;
    bool debug;
    uint16_t seqno;
    ppp_comp_stats_dir stats;
    bool compressing;
    union {
        zp_deflate_state deflater;
        zp_inflate_state inflater;
    };
    uint8_t in[FRAME_MAX];
    uint8_t out[FRAME_MAX];
};

// The window bits an option names, or 0 when it is not one for this side.
int option_size(const uint8_t* options, int length, int smallest)
{
    if (length < CILEN_DEFLATE || (options[0] != CI_DEFLATE && options[0] != CI_DEFLATE_DRAFT) ||
        options[1] != CILEN_DEFLATE || deflate_method(options[2]) != DEFLATE_METHOD_VAL ||
        options[3] != DEFLATE_CHK_SEQUENCE)
        return 0;
    const int size = deflate_size(options[2]);
    return size >= smallest && size <= DEFLATE_MAX_SIZE ? size : 0;
}

deflate_state* state_of(void* state) { return static_cast<deflate_state*>(state); }

void* alloc(const uint8_t* options, int length, bool compressing)
{
    const int size = option_size(options, length, compressing ? DEFLATE_MIN_COMPRESS : DEFLATE_MIN_SIZE);
    if (!size)
        return nullptr;
    auto* state = static_cast<deflate_state*>(kmem_zalloc(sizeof(deflate_state), KM_NOSLEEP));
    if (!state)
        return nullptr;
    state->w_size = size;
    state->compressing = compressing;
    if (compressing)
        zp_deflate_reset(&state->deflater, size);
    else
        zp_inflate_reset(&state->inflater, size);
    return state;
}

void* z_comp_alloc(const uint8_t* options, int length) { return alloc(options, length, true); }
void* z_decomp_alloc(const uint8_t* options, int length) { return alloc(options, length, false); }
void z_free(void* state) { kmem_free(state, sizeof(deflate_state)); }
void z_comp_free(void* state) { z_free(state); }
void z_decomp_free(void* state) { z_free(state); }

void z_reset(void* arg)
{
    deflate_state* state = state_of(arg);
    state->seqno = 0;
    if (state->compressing)
        zp_deflate_reset(&state->deflater, state->w_size);
    else
        zp_inflate_reset(&state->inflater, state->w_size);
}

bool init(deflate_state* state, const uint8_t* options, int length, int unit, int hdrlen, int mru, int debug)
{
    const int smallest = state->compressing ? DEFLATE_MIN_COMPRESS : DEFLATE_MIN_SIZE;
    if (option_size(options, length, smallest) != state->w_size)
        return false;
    state->unit = unit;
    state->hdrlen = hdrlen;
    state->mru = mru;
    state->debug = debug != 0;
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
    const deflate_state* state = state_of(arg);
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

// The protocol, one byte when it fits, and the information field: what the stream carries.
size_t gather(deflate_state* state, mbuf* m, uint16_t proto)
{
    const int total = mbuf_bytes(m);
    if (total < PPP_HDRLEN || size_t(total) > FRAME_MAX)
        return 0;
    const int skip = proto > 0xff ? 2 : 3;
    m_copydata(m, skip, total - skip, state->in);
    return size_t(total - skip);
}

int z_compress(void* arg, mbuf** mret, mbuf* mp, int orig_len, int maxolen)
{
    deflate_state* state = state_of(arg);
    *mret = nullptr;
    const uint16_t proto = protocol_of(mp);
    if (!compressible(proto))
        return orig_len;
    if (orig_len < maxolen)
        maxolen = orig_len;
    const size_t length = gather(state, mp, proto);
    uint8_t* out = state->out;
    out[0] = uint8_t(mp->data[0]);
    out[1] = uint8_t(mp->data[1]);
    out[2] = 0;
    out[3] = uint8_t(PPP_COMP);
    out[4] = uint8_t(state->seqno >> 8);
    out[5] = uint8_t(state->seqno);
    state->seqno++;
    const int room = int(sizeof state->out) - PPP_HDRLEN - DEFLATE_OVHD;
    const int olen =
        zp_deflate_packet(&state->deflater, state->in, length, out + PPP_HDRLEN + DEFLATE_OVHD, size_t(room));
    state->stats.unc_bytes += uint32_t(length);
    state->stats.unc_packets++;
    const int total = olen + PPP_HDRLEN + DEFLATE_OVHD;
    if (olen < 0 || total > maxolen) {
        state->stats.inc_bytes += uint32_t(length);
        state->stats.inc_packets++;
        return olen < 0 ? orig_len : total;
    }
    mbuf* m = m_devget(reinterpret_cast<const char*>(out), total, 0, 0);
    if (m && state->hdrlen) {
        // Room in front for the link's own header, as the unit asked.
        mbuf* front = m_prepend(m, state->hdrlen, MB_DONTWAIT);
        if (front)
            m_adj(front, state->hdrlen);
        m = front;
    }
    if (!m) {
        state->stats.inc_bytes += uint32_t(length);
        state->stats.inc_packets++;
        return total;
    }
    *mret = m;
    state->stats.comp_bytes += uint32_t(olen + DEFLATE_OVHD);
    state->stats.comp_packets++;
    return total;
}

int z_decompress(void* arg, mbuf* mi, mbuf** mo)
{
    deflate_state* state = state_of(arg);
    *mo = nullptr;
    const int total = mbuf_bytes(mi);
    if (total < PPP_HDRLEN + DEFLATE_OVHD || size_t(total) > FRAME_MAX) {
        if (state->debug)
            printf("z_decompress%d: short packet (%d)\n", state->unit, total);
        return DECOMP_ERROR;
    }
    m_copydata(mi, 0, total, state->in);
    const uint8_t* in = state->in;
    const uint16_t seq = uint16_t(in[4] << 8 | in[5]);
    if (seq != state->seqno) {
        if (state->debug)
            printf("z_decompress%d: bad seq # %d, expected %d\n", state->unit, seq, state->seqno);
        return DECOMP_ERROR;
    }
    state->seqno++;
    // The frame may be at most MRU + 4 bytes with its header: decoding stops there.
    const size_t limit = size_t(state->mru) + PPP_HDRLEN;
    uint8_t* out = state->out;
    out[0] = in[0];
    out[1] = in[1];
    const int decoded = zp_inflate_packet(&state->inflater, in + PPP_HDRLEN + DEFLATE_OVHD,
                                          size_t(total - PPP_HDRLEN - DEFLATE_OVHD), out + 3, limit - 2);
    // Decoding stops at the limit, and the frame goes with what it would have grown to.
    if (decoded == ZP_BUFFER_ERROR) {
        printf("ppp_deflate%d: exceeded mru (%d > %d)\n", state->unit, int(limit) + 1, int(limit));
        return DECOMP_FATALERROR;
    }
    if (decoded < 0) {
        const char* why = state->inflater.message;
        printf("z_decompress%d: inflate returned %d (%s)\n", state->unit, decoded, why ? why : "");
        return DECOMP_FATALERROR;
    }
    if (decoded == 0)
        return DECOMP_ERROR;
    // A one-byte protocol (odd) gets its zero back.
    int length = decoded + 3;
    if (out[3] & 1) {
        out[2] = 0;
    } else {
        memmove(out + 2, out + 3, size_t(decoded));
        length = decoded + 2;
    }
    if (size_t(length) > limit) {
        printf("ppp_deflate%d: exceeded mru (%d > %d)\n", state->unit, length, int(limit));
        return DECOMP_FATALERROR;
    }
    mbuf* m = m_devget(reinterpret_cast<const char*>(out), length, 0, 0);
    if (!m)
        return DECOMP_ERROR;
    state->stats.comp_bytes += uint32_t(total - PPP_HDRLEN);
    state->stats.comp_packets++;
    state->stats.unc_bytes += uint32_t(decoded);
    state->stats.unc_packets++;
    *mo = m;
    return DECOMP_OK;
}

// An uncompressed frame the peer's compressor saw: it goes into the history so that both stay equal.
void z_incomp(void* arg, mbuf* mi)
{
    deflate_state* state = state_of(arg);
    const uint16_t proto = protocol_of(mi);
    if (!compressible(proto))
        return;
    state->seqno++;
    const size_t length = gather(state, mi, proto);
    zp_inflate_history(&state->inflater, state->in, length);
    state->stats.inc_bytes += uint32_t(length);
    state->stats.inc_packets++;
    state->stats.unc_bytes += uint32_t(length);
    state->stats.unc_packets++;
}

ppp_compressor ppp_deflate[] = {
    {
        .compress_proto = CI_DEFLATE,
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
    },
    {
        .compress_proto = CI_DEFLATE_DRAFT,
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
    },
};

} // namespace

MODULE(MODULE_CLASS_MISC, ppp_deflate, "if_ppp");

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

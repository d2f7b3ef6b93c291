// BSD-Compress for PPP (RFC 1977): an LZW dictionary per direction and unit, kept equal on both ends by
// running uncompressed frames through the receive side's dictionary too.
//
// The unit calls these from its soft interrupt and its line's start routine, one direction each, never at
// once for one state. Nothing sleeps: states and buffers are taken without waiting.
#include "abi/errno.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "lib/string.h"
#include "net/if_pppvar.h"

namespace {

constexpr uint8_t CI_BSD_COMPRESS = 21;
constexpr int CILEN_BSD_COMPRESS = 3;
constexpr int BSD_VERSION = 1, BSD_MIN_BITS = 9, BSD_MAX_BITS = 15, BSD_INIT_BITS = BSD_MIN_BITS;
constexpr int BSD_OVHD = 2; // the sequence number
// Codes 0 to 255 stand for single bytes, 256 tells the receiver to clear, and strings are numbered
// from 257 up.
constexpr uint32_t CLEAR = 256, FIRST = 257, LAST = 255;
constexpr uint16_t BADCODEM1 = 0x7fff; // a free or invalid entry
constexpr uint32_t CHECK_GAP = 10000;
constexpr int RATIO_SCALE_LOG = 8;
constexpr uint32_t RATIO_SCALE = 1u << RATIO_SCALE_LOG;
// This is 0x7fffff, the largest count that can be shifted left by RATIO_SCALE_LOG and still stay
// within 31 bits.
constexpr uint32_t RATIO_MAX = 0x7fffffff >> RATIO_SCALE_LOG;
constexpr uint16_t PROTO_FIRST = 0x21, PROTO_LAST = 0xf9; // the protocols that are compressed

constexpr uint32_t maxcode(int bits) { return (1u << bits) - 1; }
// The option byte holds the version in its top three bits and the code width in the low five: 0x2f
// is version 1 with 15-bit codes.
constexpr int bsd_version(uint8_t option) { return option >> 5; }
constexpr int bsd_bits(uint8_t option) { return option & 0x1f; }

// Two tables share this array. Indexed by hash slot, an entry holds a string in fcode and codem1;
// indexed by code, its cptr names the slot where that code's string lies. The two uses of one
// entry have nothing to do with each other.
struct bsd_dict {
    uint32_t fcode;  // suffix << 16 | prefix code
    uint16_t codem1; // its code - 1
    uint16_t cptr;   // the slot that holds the code equal to this entry's index
};
static_assert(sizeof(bsd_dict) == 8);

uint16_t prefix_of(const bsd_dict& d) { return uint16_t(d.fcode); }
uint8_t suffix_of(const bsd_dict& d) { return uint8_t(d.fcode >> 16); }

// The state of one direction. The sender walks its dictionary in bsd_compress, and the receiver
// follows in bsd_decompress, or in bsd_incomp for a frame that came uncompressed. Both ends must
// step seqno, max_ent, n_bits and the ratio counters alike, since the code widths and the moment
// of clearing are derived from them and are not sent. dict has hsize entries and is allocated
// together with the struct.
struct bsd_db {
    uint32_t totlen; // of this allocation
    uint32_t hsize;
    uint8_t hshift;
    uint8_t n_bits;
    uint8_t maxbits;
    uint8_t debug;
    uint8_t unit;
    uint16_t seqno;
    uint32_t hdrlen;
    uint32_t mru;
    uint32_t maxmaxcode;
    uint32_t max_ent;
    uint32_t in_count, bytes_out, ratio, checkpoint, clear_count;
    uint32_t incomp_count, incomp_bytes, uncomp_count, uncomp_bytes, comp_count, comp_bytes;
    uint16_t* lens; // receive side: each code's string length
    bsd_dict dict[];
};

// A prefix has at most 15 bits and the suffix sits above bit 16, so two different pairs never
// share a key.
uint32_t key(uint32_t prefix, uint8_t suffix) { return uint32_t(suffix) << 16 | prefix; }
// Needs no modulo. With 12-bit codes and shift 4, both operands stay below 4096 and so does their
// exclusive or, while the table has 5003 slots. The wider settings keep the same relation.
uint32_t hash(uint32_t prefix, uint8_t suffix, int shift) { return (uint32_t(suffix) << shift) ^ prefix; }
uint8_t protocol_byte(const mbuf* m) { return uint8_t(m->data[3]); }
uint16_t protocol_of(const mbuf* m) { return uint16_t(uint8_t(m->data[2]) << 8 | uint8_t(m->data[3])); }

// The table itself is not wiped. Lowering max_ent to 256 is enough, because look_up treats an
// entry whose codem1 is not below max_ent as free. The width returns to 9 bits, so the peer must
// clear at the same point in the stream.
void bsd_clear(bsd_db* db)
{
    db->clear_count++;
    db->max_ent = FIRST - 1;
    db->n_bits = BSD_INIT_BITS;
    db->ratio = 0;
    db->bytes_out = 0;
    db->in_count = 0;
    db->checkpoint = CHECK_GAP;
}

// After each packet: clears a full dictionary that stopped paying. True when it did.
bool bsd_check(bsd_db* db)
{
    if (db->in_count < db->checkpoint)
        return false;
    // Both counters lose a quarter, which keeps their ratio while leaving room for the shift
    // below.
    if (db->in_count >= RATIO_MAX || db->bytes_out >= RATIO_MAX) {
        db->in_count -= db->in_count / 4;
        db->bytes_out -= db->bytes_out / 4;
    }
    db->checkpoint = db->in_count + CHECK_GAP;
    // While codes are left the dictionary is still learning, and it is judged only once it is
    // full.
    if (db->max_ent >= db->maxmaxcode) {
        // Input over output in units of 1/256: 20000 bytes in and 8000 out give 640, or 2.5 to 1.
        // The dictionary is cleared when this falls below the last figure, or below 256, where the
        // output outgrows the input.
        uint32_t new_ratio = db->in_count << RATIO_SCALE_LOG;
        if (db->bytes_out != 0)
            new_ratio /= db->bytes_out;
        if (new_ratio < db->ratio || new_ratio < RATIO_SCALE) {
            bsd_clear(db);
            return true;
        }
        db->ratio = new_ratio;
    }
    return false;
}

void bsd_comp_stats(void* state, ppp_comp_stats_dir* stats)
{
    const auto* db = static_cast<const bsd_db*>(state);
    stats->unc_bytes = db->uncomp_bytes;
    stats->unc_packets = db->uncomp_count;
    stats->comp_bytes = db->comp_bytes;
    stats->comp_packets = db->comp_count;
    stats->inc_bytes = db->incomp_bytes;
    stats->inc_packets = db->incomp_count;
    // Scales the input up while that fits in 32 bits and otherwise scales the output down, so the
    // result has the same unit either way. A zero divisor reports 0.
    uint32_t in = db->in_count, out = db->bytes_out;
    if (in <= 0x7fffff)
        in <<= RATIO_SCALE_LOG;
    else
        out >>= RATIO_SCALE_LOG;
    stats->ratio = out != 0 ? in / out : 0;
}

void bsd_reset(void* state)
{
    auto* db = static_cast<bsd_db*>(state);
    db->seqno = 0;
    bsd_clear(db);
    // Zeroed last, because bsd_clear counts itself.
    db->clear_count = 0;
}

// The length is tested first, so a short option is not read past its end. The width limits checked
// here are what the table sizes and the 15-bit prefixes rely on.
bool options_valid(const uint8_t* options, int length)
{
    return length >= CILEN_BSD_COMPRESS && options[0] == CI_BSD_COMPRESS &&
           options[1] == CILEN_BSD_COMPRESS && bsd_version(options[2]) == BSD_VERSION &&
           bsd_bits(options[2]) >= BSD_MIN_BITS && bsd_bits(options[2]) <= BSD_MAX_BITS;
}

void* bsd_alloc(const uint8_t* options, int length, bool decomp)
{
    if (!options_valid(options, length))
        return nullptr;
    const int bits = bsd_bits(options[2]);
    uint32_t hsize;
    uint8_t hshift;
    // Each size is larger than the number of codes, 5003 against 4096 up to 35023 against 32768,
    // so a code can index its own cptr and free slots remain for probing. The shift keeps hash
    // within the table. The default case can only be 15 bits, as options_valid has checked the
    // range.
    switch (bits) {
    case 9:
    case 10:
    case 11:
    case 12:
        hsize = 5003;
        hshift = 4;
        break;
    case 13:
        hsize = 9001;
        hshift = 5;
        break;
    case 14:
        hsize = 18013;
        hshift = 6;
        break;
    default:
        hsize = 35023;
        hshift = 7;
        break;
    }
    const uint32_t total = uint32_t(sizeof(bsd_db) + hsize * sizeof(bsd_dict));
    auto* db = static_cast<bsd_db*>(kmem_zalloc(total, KM_NOSLEEP));
    if (!db)
        return nullptr;
    if (decomp) {
        // One length for each possible code, 32768 of them at 15 bits. Only the receive side
        // decodes, so only it pays for this array, and bsd_incomp relies on it too.
        db->lens = static_cast<uint16_t*>(kmem_zalloc((maxcode(bits) + 1) * sizeof(uint16_t), KM_NOSLEEP));
        if (!db->lens) {
            // totlen is not set yet at this point, so the size comes from the local variable.
            kmem_free(db, total);
            return nullptr;
        }
    }
    db->totlen = total;
    db->hsize = hsize;
    db->hshift = hshift;
    db->maxmaxcode = maxcode(bits);
    db->maxbits = uint8_t(bits);
    return db;
}

void bsd_free(void* state)
{
    auto* db = static_cast<bsd_db*>(state);
    // The size must match the allocation, which maxmaxcode reproduces. A transmit state has no
    // lens.
    if (db->lens)
        kmem_free(db->lens, (db->maxmaxcode + 1) * sizeof(uint16_t));
    kmem_free(db, db->totlen);
}

void* bsd_comp_alloc(const uint8_t* options, int length) { return bsd_alloc(options, length, false); }
void* bsd_decomp_alloc(const uint8_t* options, int length) { return bsd_alloc(options, length, true); }

bool bsd_init(bsd_db* db, const uint8_t* options, int length, int unit, int hdrlen, int mru, int debug,
              bool decomp)
{
    // The state was sized for one code width, so options that ask for another are refused here, as
    // is a transmit state offered for decompression.
    if (!options_valid(options, length) || bsd_bits(options[2]) != db->maxbits || (decomp && !db->lens))
        return false;
    // BADCODEM1 is 0x7fff, which equals the largest max_ent there can be, so such an entry reads
    // as free at any fill level.
    for (uint32_t n = db->hsize; n-- > 0;) {
        db->dict[n].codem1 = BADCODEM1;
        db->dict[n].cptr = 0;
    }
    // Single bytes are strings of length 1. The lengths of longer strings are derived from these
    // as their codes are added.
    if (decomp)
        for (uint32_t n = 0; n <= LAST; n++)
            db->lens[n] = 1;
    db->unit = uint8_t(unit);
    db->hdrlen = uint32_t(hdrlen);
    db->mru = uint32_t(mru);
    db->debug = debug != 0;
    bsd_reset(db);
    return true;
}

int bsd_comp_init(void* state, const uint8_t* options, int length, int unit, int hdrlen, int debug)
{
    return bsd_init(static_cast<bsd_db*>(state), options, length, unit, hdrlen, 0, debug, false);
}

int bsd_decomp_init(void* state, const uint8_t* options, int length, int unit, int hdrlen, int mru, int debug)
{
    return bsd_init(static_cast<bsd_db*>(state), options, length, unit, hdrlen, mru, debug, true);
}

// Looks (prefix, c) up; true when found, with its code in `code`. Otherwise `slot` is where it may go.
bool look_up(const bsd_db* db, uint32_t prefix, uint8_t c, uint32_t max_ent, uint32_t& slot, uint32_t& code)
{
    const uint32_t fcode = key(prefix, c);
    slot = hash(prefix, c, db->hshift);
    const bsd_dict* d = &db->dict[slot];
    // Free, or left over from before a clear. With max_ent back at 256, an old entry for code 300
    // has codem1 299 and reads as vacant, so its slot may be reused.
    if (d->codem1 >= max_ent)
        return false;
    if (d->fcode != fcode) {
        // The step is the first slot itself, with 1 in place of 0, because a step of 0 would probe
        // the same slot for ever. Slot and step are both below hsize, so a single subtraction
        // wraps the sum.
        const uint32_t step = slot == 0 ? 1 : slot;
        do {
            slot += step;
            if (slot >= db->hsize)
                slot -= db->hsize;
            d = &db->dict[slot];
            if (d->codem1 >= max_ent)
                return false;
        } while (d->fcode != fcode);
    }
    code = uint32_t(d->codem1) + 1;
    return true;
}

// The next code goes to (prefix, c) in `slot`, taking it from whatever entry held it before.
void add_string(bsd_db* db, uint32_t slot, uint32_t prefix, uint8_t c, uint32_t& max_ent)
{
    // The code about to be given out may still be recorded in a slot from before a clear. That
    // slot is marked free if it still holds this code, or two slots would claim it. The check is
    // needed because the slot may have been taken by another string since.
    bsd_dict& owner = db->dict[max_ent + 1];
    if (db->dict[owner.cptr].codem1 == max_ent)
        db->dict[owner.cptr].codem1 = BADCODEM1;
    owner.cptr = uint16_t(slot);
    // Stores the new code less one: with max_ent 256 the string gets code 257 and codem1 256.
    // max_ent is then advanced both in the state and in the caller's copy.
    db->dict[slot].codem1 = uint16_t(max_ent);
    db->dict[slot].fcode = key(prefix, c);
    db->max_ent = ++max_ent;
}

// Where compressed bytes go: a chain that grows as needed, or, once no buffer can be had, only the count.
struct writer {
    mbuf* m;
    uint8_t* wptr;
    uint8_t* end;
    uint32_t olen = 0; // bytes emitted
    int maxolen;

    void put(uint8_t byte)
    {
        // Counted even with no buffer to write to. bsd_compress must run through the whole packet
        // to keep its dictionary in step, and it needs the length it would have produced.
        olen++;
        if (!wptr)
            return;
        *wptr++ = byte;
        if (wptr < end)
            return;
        m->len = int(wptr - reinterpret_cast<uint8_t*>(m->data));
        mbuf* more = m_get(MB_DONTWAIT, MBT_DATA);
        m->next = more;
        m = more;
        // From here on bytes are only counted, and the null wptr tells bsd_compress at the end
        // that the output is incomplete.
        if (!m) {
            wptr = nullptr;
            return;
        }
        m->len = 0;
        if (maxolen - int(olen) > MLEN)
            (void)m_clget(m, MB_DONTWAIT);
        wptr = reinterpret_cast<uint8_t*>(m->data);
        end = wptr + mbuf_trailingspace(m);
    }
};

// Collects codes from the top of accm downwards, with bitno as the number of free bits, 32 when
// empty. After a call fewer than 8 bits remain, so the next code of at most 15 bits fits. Code
// 0x41 at 9 bits makes accm 0x20800000, sends 0x20 and leaves one bit, with bitno at 31.
struct bit_packer {
    writer& out;
    uint32_t accm = 0;
    int bitno = 32;

    void code(uint32_t value, int n_bits)
    {
        bitno -= n_bits;
        accm |= value << bitno;
        do {
            out.put(uint8_t(accm >> 24));
            accm <<= 8;
            bitno += 8;
        } while (bitno <= 24);
    }
};

// Returns the length of the compressed frame and hands it over through mret, or leaves mret null,
// in which case the original is to be sent. mp is only read and stays the caller's.
int bsd_compress(void* state, mbuf** mret, mbuf* mp, int slen_total, int maxolen)
{
    auto* db = static_cast<bsd_db*>(state);
    *mret = nullptr;
    const uint16_t proto = protocol_of(mp);
    // Returns before the sequence number or the dictionary is touched. bsd_incomp makes the same
    // test, so both ends pass over such frames alike.
    if (proto < PROTO_FIRST || proto > PROTO_LAST)
        return slen_total;
    if (slen_total < maxolen)
        maxolen = slen_total;

    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (m && maxolen + int(db->hdrlen) > MLEN)
        (void)m_clget(m, MB_DONTWAIT);
    writer out{.m = m, .wptr = nullptr, .end = nullptr, .maxolen = maxolen};
    if (m) {
        m->data += db->hdrlen;
        auto* wp = reinterpret_cast<uint8_t*>(m->data);
        wp[0] = uint8_t(mp->data[0]);
        wp[1] = uint8_t(mp->data[1]);
        wp[2] = 0;
        wp[3] = uint8_t(PPP_COMP);
        wp[4] = uint8_t(db->seqno >> 8);
        wp[5] = uint8_t(db->seqno);
        out.wptr = wp + PPP_HDRLEN + BSD_OVHD;
        out.end = reinterpret_cast<uint8_t*>(m->data) + mbuf_trailingspace(m);
    }
    // Counts this packet even if it ends up being sent uncompressed, because bsd_incomp counts it
    // at the other end.
    db->seqno++;

    bit_packer bits{out};
    // The low protocol byte is the first symbol. The high byte is zero within the accepted range,
    // so it is not encoded. This symbol is the extra 1 in ilen.
    uint32_t ent = protocol_byte(mp);
    uint32_t max_ent = db->max_ent;
    int n_bits = db->n_bits;
    const auto* rptr = reinterpret_cast<const uint8_t*>(mp->data) + PPP_HDRLEN;
    int slen = mp->len - PPP_HDRLEN;
    uint32_t ilen = uint32_t(slen) + 1;
    for (mbuf* piece = mp;;) {
        if (slen <= 0) {
            piece = piece->next;
            if (!piece)
                break;
            rptr = reinterpret_cast<const uint8_t*>(piece->data);
            slen = piece->len;
            ilen += uint32_t(slen);
            continue;
        }
        slen--;
        const uint8_t c = *rptr++;
        uint32_t slot, code;
        if (look_up(db, ent, c, max_ent, slot, code)) {
            ent = code;
            continue;
        }
        // The longest known string ends here, so its code goes out and the string plus c becomes a
        // new entry. The code is sent at the old width: with max_ent at 511 it still takes 9 bits,
        // and then adding code 512 widens the next one to 10.
        bits.code(ent, n_bits);
        if (max_ent < db->maxmaxcode) {
            if (max_ent >= maxcode(n_bits))
                db->n_bits = uint8_t(++n_bits);
            add_string(db, slot, ent, c, max_ent);
        }
        ent = c;
    }
    bits.code(ent, n_bits);
    db->bytes_out += out.olen;
    db->in_count += ilen;
    // Bits left over will fill one more byte, which is counted before bsd_check so that the totals
    // match those of the receiver.
    if (bits.bitno < 32)
        db->bytes_out++;
    // A clear resets the width in the state, but CLEAR itself goes out at the local n_bits, the
    // width the receiver is still reading at.
    if (bsd_check(db))
        bits.code(CLEAR, n_bits);
    // The last code's dribble is padded with ones; a byte of ones alone is not sent.
    if (bits.bitno != 32)
        out.put(uint8_t((bits.accm | (0xffu << (bits.bitno - 8))) >> 24));
    if (out.m) {
        if (out.wptr)
            out.m->len = int(out.wptr - reinterpret_cast<uint8_t*>(out.m->data));
        out.m->next = nullptr;
    }
    if (m) {
        // A chain whose later buffers could not be had is cut at the last one that was.
        int total = 0;
        for (mbuf* piece = m; piece; piece = piece->next)
            total += piece->len;
        m->pkthdr.len = total;
    }
    // The receiver widens as soon as max_ent reaches, say, 511, whereas the loop above widens only
    // at the next addition. Without this step the next packet would start at different widths on
    // the two ends.
    if (max_ent >= maxcode(n_bits) && max_ent < db->maxmaxcode)
        db->n_bits++;

    db->uncomp_bytes += ilen;
    db->uncomp_count++;
    const int length = int(out.olen) + PPP_HDRLEN + BSD_OVHD;
    // Output that is no gain or is incomplete is dropped. The dictionary changes stand, since the
    // receiver makes the same ones in bsd_incomp from the uncompressed frame.
    if (length > maxolen || !m || !out.wptr) {
        m_freem(m);
        db->incomp_count++;
        db->incomp_bytes += ilen;
    } else {
        *mret = m;
        db->comp_count++;
        db->comp_bytes += out.olen + BSD_OVHD;
    }
    return length;
}

// Replays what bsd_compress did for this frame, without producing output, so that the receive
// dictionary follows the sender's. It also fills in lens, which bsd_decompress will need for the
// new codes.
void bsd_incomp(void* state, mbuf* dmsg)
{
    auto* db = static_cast<bsd_db*>(state);
    const uint16_t proto = protocol_of(dmsg);
    if (proto < PROTO_FIRST || proto > PROTO_LAST)
        return;
    db->seqno++;
    uint32_t ent = protocol_byte(dmsg);
    // bitno starts at 7 so that the shift by 3 rounds up to whole bytes: a single 9-bit code gives
    // 16 >> 3 = 2, as the sender counts it.
    uint32_t ilen = 1, bitno = 7;
    int n_bits = db->n_bits;
    uint32_t max_ent = db->max_ent;
    const auto* rptr = reinterpret_cast<const uint8_t*>(dmsg->data) + PPP_HDRLEN;
    int slen = dmsg->len - PPP_HDRLEN;
    for (mbuf* piece = dmsg;;) {
        if (slen <= 0) {
            piece = piece->next;
            if (!piece)
                break;
            rptr = reinterpret_cast<const uint8_t*>(piece->data);
            slen = piece->len;
            continue;
        }
        ilen += uint32_t(slen);
        for (; slen > 0; slen--) {
            const uint8_t c = *rptr++;
            uint32_t slot, code;
            if (look_up(db, ent, c, max_ent, slot, code)) {
                ent = code;
                continue;
            }
            bitno += uint32_t(n_bits);
            if (max_ent < db->maxmaxcode) {
                if (max_ent >= maxcode(n_bits))
                    db->n_bits = uint8_t(++n_bits);
                add_string(db, slot, ent, c, max_ent);
                // max_ent already names the code just added, and ent must still be the prefix
                // here, so this comes before ent is set to c.
                db->lens[max_ent] = uint16_t(db->lens[ent] + 1);
            }
            ent = c;
        }
    }
    bitno += uint32_t(n_bits); // the last prefix
    db->incomp_count++;
    db->incomp_bytes += ilen;
    db->uncomp_count++;
    db->uncomp_bytes += ilen;
    db->bytes_out += bitno >> 3;
    db->in_count += ilen;
    (void)bsd_check(db);
    // Widens at the end of the packet just as bsd_compress does, so that the next frame is read at
    // the right width.
    if (max_ent >= maxcode(n_bits) && max_ent < db->maxmaxcode)
        db->n_bits++;
}

int bsd_decompress(void* state, mbuf* cmp, mbuf** dmpp)
{
    auto* db = static_cast<bsd_db*>(state);
    *dmpp = nullptr;
    const auto* rptr = reinterpret_cast<const uint8_t*>(cmp->data);
    const uint8_t adrs = rptr[0], ctrl = rptr[1];
    rptr += PPP_HDRLEN;
    int len = cmp->len - PPP_HDRLEN;
    uint32_t seq = 0;
    for (int n = 0; n < BSD_OVHD; n++) {
        // The sequence number may be split between buffers, and empty ones are skipped.
        while (len <= 0) {
            cmp = cmp->next;
            if (!cmp)
                return DECOMP_ERROR;
            rptr = reinterpret_cast<const uint8_t*>(cmp->data);
            len = cmp->len;
        }
        seq = seq << 8 | *rptr++;
        len--;
    }
    // A frame was lost or repeated, so the dictionaries no longer agree and decoding would yield
    // wrong bytes. Nothing in the state has been changed yet.
    if (seq != db->seqno) {
        if (db->debug)
            printf("bsd_decomp%d: bad sequence # %d, expected %d\n", db->unit, int(seq), int(db->seqno));
        return DECOMP_ERROR;
    }
    db->seqno++;

    mbuf* dmp = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (!dmp)
        return DECOMP_ERROR;
    if (!m_clget(dmp, MB_DONTWAIT)) {
        m_freem(dmp);
        return DECOMP_ERROR;
    }
    // From here the chain is owned by mret and freed on each error return; the two failures above
    // had to deal with it by hand.
    mbuf_chain mret(dmp);
    dmp->len = 0;
    dmp->data += db->hdrlen;
    auto* wptr = reinterpret_cast<uint8_t*>(dmp->data);
    // Only PPP_HDRLEN - 1 header bytes are written directly. The last one comes out of the decoder
    // and is charged to space like any other, hence the + 1.
    int space = mbuf_trailingspace(dmp) - PPP_HDRLEN + 1;
    wptr[0] = adrs;
    wptr[1] = ctrl;
    wptr[2] = 0;
    wptr += PPP_HDRLEN - 1; // the protocol's low byte comes decoded

    uint32_t ilen = uint32_t(len), explen = 0, oldcode = CLEAR, accm = 0;
    int bitno = 32;
    int n_bits = db->n_bits;
    // A whole code is present once no more than this many bits of accm are free. At 9 bits that is
    // 23: after bytes 0x20 and 0x80, bitno is 16, and accm >> 23 gives 0x41.
    int tgtbitno = 32 - n_bits;
    uint32_t max_ent = db->max_ent;
    for (;;) {
        if (len == 0) {
            cmp = cmp->next;
            if (!cmp)
                break;
            rptr = reinterpret_cast<const uint8_t*>(cmp->data);
            len = cmp->len;
            ilen += uint32_t(len);
            continue;
        }
        bitno -= 8;
        accm |= uint32_t(*rptr++) << bitno;
        len--;
        if (tgtbitno < bitno)
            continue;
        const uint32_t incode = accm >> tgtbitno;
        accm <<= n_bits;
        bitno += n_bits;

        if (incode == CLEAR) {
            // Only at the end of a packet, though empty buffers may follow it.
            int rest = len;
            for (mbuf* more = cmp->next; more; more = more->next)
                rest += more->len;
            if (rest > 0) {
                if (db->debug)
                    printf("bsd_decomp%d: bad CLEAR\n", db->unit);
                return DECOMP_FATALERROR;
            }
            bsd_clear(db);
            // Zeroes the lengths so that the totals below do not add this packet to the counters
            // bsd_clear has just reset.
            explen = ilen = 0;
            break;
        }
        // The peer's dictionary runs one code ahead of ours, so the next code is the only one we may not
        // have yet; one further names no string, and the entry it would add would be its own prefix.
        if (incode > max_ent + 1 || incode > db->maxmaxcode || (incode > max_ent && oldcode == CLEAR)) {
            if (db->debug) {
                printf("bsd_decomp%d: bad code 0x%x oldcode=0x%x ", db->unit, incode, oldcode);
                printf("max_ent=0x%x explen=%d seqno=%d\n", max_ent, int(explen), int(db->seqno));
            }
            return DECOMP_FATALERROR;
        }
        // A code not yet in the dictionary is the previous string followed by its own first byte.
        uint32_t finchar = incode;
        int extra = 0;
        if (incode > max_ent) {
            finchar = oldcode;
            extra = 1;
        }
        const int codelen = db->lens[finchar];
        explen += uint32_t(codelen + extra);
        // explen includes the decoded protocol byte, which is not part of the mru, hence the + 1.
        if (explen > db->mru + 1) {
            if (db->debug)
                printf("bsd_decomp%d: ran out of mru\n", db->unit);
            return DECOMP_FATALERROR;
        }
        // A string is not split between buffers, because it is written backwards in one run. If it
        // does not fit, the current buffer is closed at its present length and a new one begun.
        if ((space -= codelen + extra) < 0) {
            dmp->len = int(wptr - reinterpret_cast<uint8_t*>(dmp->data));
            mbuf* m = m_get(MB_DONTWAIT, MBT_DATA);
            if (!m)
                return DECOMP_ERROR;
            m->len = 0;
            dmp->next = m;
            if (!m_clget(m, MB_DONTWAIT))
                return DECOMP_ERROR;
            space = mbuf_trailingspace(m) - (codelen + extra);
            if (space < 0)
                return DECOMP_ERROR;
            dmp = m;
            wptr = reinterpret_cast<uint8_t*>(dmp->data);
        }
        // The string is written from its end, following the prefixes back to its first byte.
        uint8_t* p = (wptr += codelen);
        while (finchar > LAST) {
            // Goes from the code to its slot by way of cptr, then reads the last byte and the
            // shorter prefix from there. The walk ends at a code of at most 255, which is the
            // first byte itself.
            const bsd_dict& d = db->dict[db->dict[finchar].cptr];
            *--p = suffix_of(d);
            finchar = prefix_of(d);
        }
        *--p = uint8_t(finchar);
        // If the previous string was "ab" and the code is the one about to be added, the string is
        // "aba": the old one was written above, and its first byte follows here.
        if (extra)
            *wptr++ = uint8_t(finchar);

        // The first code of a packet has no predecessor to extend, since the sender does not form
        // strings across packets either.
        if (oldcode != CLEAR && max_ent < db->maxmaxcode) {
            uint32_t slot = hash(oldcode, uint8_t(finchar), db->hshift);
            // Looks for a free slot along the same path as look_up but compares no keys, as a
            // sender adds a pair only after failing to find it.
            if (db->dict[slot].codem1 < max_ent) {
                const uint32_t step = slot == 0 ? 1 : slot;
                do {
                    slot += step;
                    if (slot >= db->hsize)
                        slot -= db->hsize;
                } while (db->dict[slot].codem1 < max_ent);
            }
            add_string(db, slot, oldcode, uint8_t(finchar), max_ent);
            db->lens[max_ent] = uint16_t(db->lens[oldcode] + 1);
            // Widens right after the addition. This end adds its entry one code later than the
            // sender, so both change width for the same code.
            if (max_ent >= maxcode(n_bits) && max_ent < db->maxmaxcode) {
                db->n_bits = uint8_t(++n_bits);
                tgtbitno = 32 - n_bits;
            }
        }
        oldcode = incode;
    }
    dmp->len = int(wptr - reinterpret_cast<uint8_t*>(dmp->data));
    int total = 0;
    for (mbuf* piece = mret; piece; piece = piece->next)
        total += piece->len;
    mret->pkthdr.len = total;

    db->bytes_out += ilen;
    db->in_count += explen;
    // The counters run as on the sender, so a clear that falls due here should have come as a
    // CLEAR code within the packet.
    if (bsd_check(db) && db->debug)
        printf("bsd_decomp%d: peer should have cleared dictionary\n", db->unit);
    db->comp_count++;
    db->comp_bytes += ilen + BSD_OVHD;
    db->uncomp_count++;
    db->uncomp_bytes += explen;
    // A packet that decoded to nothing, such as one of only CLEAR, holds no frame: not even its protocol.
    if (total < PPP_HDRLEN)
        return DECOMP_OK;
    *dmpp = mret.release();
    return DECOMP_OK;
}

ppp_compressor ppp_bsd_compress[] = {{
    .compress_proto = CI_BSD_COMPRESS,
    .comp_alloc = bsd_comp_alloc,
    .comp_free = bsd_free,
    .comp_init = bsd_comp_init,
    .comp_reset = bsd_reset,
    .compress = bsd_compress,
    .comp_stat = bsd_comp_stats,
    .decomp_alloc = bsd_decomp_alloc,
    .decomp_free = bsd_free,
    .decomp_init = bsd_decomp_init,
    .decomp_reset = bsd_reset,
    .decompress = bsd_decompress,
    .incomp = bsd_incomp,
    .decomp_stat = bsd_comp_stats,
}};

} // namespace

MODULE(MODULE_CLASS_MISC, ppp_bsdcomp, "if_ppp");

// Registers the compressor when the module is loaded and withdraws it on unload, passing the
// result on, so that a refusal by the PPP layer becomes the result of the command.
static int ppp_bsdcomp_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        return ppp_register_compressor(ppp_bsd_compress, 1);
    case MODULE_CMD_FINI:
        return ppp_unregister_compressor(ppp_bsd_compress, 1);
    case MODULE_CMD_STAT:
        return 0;
    default:
        return ENOTTY;
    }
}

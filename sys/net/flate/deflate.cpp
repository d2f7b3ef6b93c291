// The compressor: LZ77 over a sliding window with hash chains (RFC 1951 section 4), lazy matching at the
// higher levels, and the stream interface around it.
#include "lib/cstring.h"
#include "net/flate/deflate_private.h"

const char* const z_errmsg[10] = {
    "need dictionary",      // FLATE_NEED_DICT
    "stream end",           // FLATE_STREAM_END
    "",                     // FLATE_OK
    "file error",           // FLATE_FILE_ERROR
    "stream error",         // FLATE_STREAM_ERROR
    "data error",           // FLATE_DATA_ERROR
    "insufficient memory",  // FLATE_MEM_ERROR
    "buffer error",         // FLATE_BUF_ERROR
    "incompatible version", // FLATE_VERSION_ERROR
    "",
};

namespace {

constexpr int MIN_WBITS = 9; // the compressor needs room for a match behind the lookahead
constexpr int MAX_MEM_LEVEL = 9;
constexpr int DEFAULT_LEVEL = 6, MAX_LEVEL = 9;
constexpr unsigned TOO_FAR = 4096; // a 3-byte match further back than this costs more than its literals
constexpr int PRESET_DICT = 0x20;

// What a block routine reports.
enum class block_state { need_more, block_done, finish_started, finish_done };

using compress_func = block_state (*)(deflate_state* s, int flush);
block_state deflate_stored(deflate_state* s, int flush);
block_state deflate_fast(deflate_state* s, int flush);
block_state deflate_slow(deflate_state* s, int flush);

struct config {
    uint16_t good_length; // past this match length, the chain search is cut to a quarter
    uint16_t max_lazy;    // no lazy search past this (levels 4-9); no insertion of a match's strings (1-3)
    uint16_t nice_length; // a match this long ends the search
    uint16_t max_chain;
    compress_func func;
};

constexpr config configuration_table[MAX_LEVEL + 1] = {
    {0, 0, 0, 0, deflate_stored},       {4, 4, 8, 4, deflate_fast},      {4, 5, 16, 8, deflate_fast},
    {4, 6, 32, 32, deflate_fast},       {4, 4, 16, 16, deflate_slow},    {8, 16, 32, 32, deflate_slow},
    {8, 16, 128, 128, deflate_slow},    {8, 32, 128, 256, deflate_slow}, {32, 128, 258, 1024, deflate_slow},
    {32, 258, 258, 4096, deflate_slow},
};

int error_return(flate_stream* strm, int code)
{
    strm->msg = z_errmsg[2 - code];
    return code;
}

uint32_t max_dist(const deflate_state* s) { return s->w_size - DEFLATE_MIN_LOOKAHEAD; }

void update_hash(deflate_state* s, uint8_t c) { s->ins_h = ((s->ins_h << s->hash_shift) ^ c) & s->hash_mask; }

// Enters the string at `str` into the hash chains; returns the previous head of its chain.
unsigned insert_string(deflate_state* s, uint32_t str)
{
    update_hash(s, s->window[str + DEFLATE_MIN_MATCH - 1]);
    const unsigned match_head = s->head[s->ins_h];
    s->prev[str & s->w_mask] = uint16_t(match_head);
    s->head[s->ins_h] = uint16_t(str);
    return match_head;
}

void clear_hash(deflate_state* s) { memset(s->head, 0, s->hash_size * sizeof *s->head); }

void lm_init(deflate_state* s)
{
    s->window_size = 2 * s->w_size;
    clear_hash(s);
    const config& c = configuration_table[s->level];
    s->max_lazy_match = c.max_lazy;
    s->good_match = c.good_length;
    s->nice_match = c.nice_length;
    s->max_chain_length = c.max_chain;
    s->strstart = 0;
    s->block_start = 0;
    s->lookahead = 0;
    s->match_length = s->prev_length = DEFLATE_MIN_MATCH - 1;
    s->match_available = 0;
    s->ins_h = 0;
}

void put_short_msb(deflate_state* s, unsigned value)
{
    put_byte(s, uint8_t(value >> 8));
    put_byte(s, uint8_t(value));
}

// Hands as much pending output to the stream as it has room for; with no output buffer it is only counted.
void flush_pending(flate_stream* strm)
{
    deflate_state* s = strm->state.deflater;
    uint32_t len = s->pending;
    if (len > strm->avail_out)
        len = strm->avail_out;
    if (len == 0)
        return;
    if (strm->next_out) {
        memcpy(strm->next_out, s->pending_out, len);
        strm->next_out += len;
    }
    s->pending_out += len;
    strm->total_out += len;
    strm->avail_out -= len;
    s->pending -= len;
    if (s->pending == 0)
        s->pending_out = s->pending_buf;
}

// Takes up to `size` bytes of input into `buf`, summing them for the wrapper.
uint32_t read_buf(flate_stream* strm, uint8_t* buf, uint32_t size)
{
    uint32_t len = strm->avail_in;
    if (len > size)
        len = size;
    if (len == 0)
        return 0;
    strm->avail_in -= len;
    if (!strm->state.deflater->noheader)
        strm->adler = adler32(strm->adler, strm->next_in, len);
    memcpy(buf, strm->next_in, len);
    strm->next_in += len;
    strm->total_in += len;
    return len;
}

// Brings the lookahead up to DEFLATE_MIN_LOOKAHEAD where input allows, sliding the window down by w_size
// when the string start nears its end. Positions that leave the window become 0, no position.
void fill_window(deflate_state* s)
{
    do {
        uint32_t more = s->window_size - s->lookahead - s->strstart;
        if (s->strstart >= s->w_size + max_dist(s)) {
            memcpy(s->window, s->window + s->w_size, s->w_size);
            s->match_start -= s->w_size;
            s->strstart -= s->w_size;
            s->block_start -= long(s->w_size);
            for (uint32_t n = 0; n < s->hash_size; n++)
                s->head[n] = uint16_t(s->head[n] >= s->w_size ? s->head[n] - s->w_size : 0);
            for (uint32_t n = 0; n < s->w_size; n++)
                s->prev[n] = uint16_t(s->prev[n] >= s->w_size ? s->prev[n] - s->w_size : 0);
            more += s->w_size;
        }
        if (s->strm->avail_in == 0)
            return;
        s->lookahead += read_buf(s->strm, s->window + s->strstart + s->lookahead, more);
        if (s->lookahead >= DEFLATE_MIN_MATCH) {
            s->ins_h = s->window[s->strstart];
            update_hash(s, s->window[s->strstart + 1]);
        }
    } while (s->lookahead < DEFLATE_MIN_LOOKAHEAD && s->strm->avail_in != 0);
}

// The longest match for the string at strstart along the chain from cur_match, longer than prev_length to
// count; sets match_start. The window always has DEFLATE_MAX_MATCH readable bytes past strstart, so the
// comparison runs there and is cut to the lookahead afterwards.
uint32_t longest_match(deflate_state* s, unsigned cur_match)
{
    unsigned chain_length = s->max_chain_length;
    const uint8_t* window = s->window;
    const uint8_t* scan = window + s->strstart;
    uint32_t best_len = s->prev_length;
    uint32_t nice_match = uint32_t(s->nice_match);
    const unsigned limit = s->strstart > max_dist(s) ? s->strstart - max_dist(s) : 0;

    if (s->prev_length >= s->good_match)
        chain_length >>= 2;
    if (nice_match > s->lookahead)
        nice_match = s->lookahead;

    do {
        const uint8_t* match = window + cur_match;
        if (match[best_len] != scan[best_len] || match[best_len - 1] != scan[best_len - 1] ||
            match[0] != scan[0] || match[1] != scan[1])
            continue;
        uint32_t len = 2;
        while (len < DEFLATE_MAX_MATCH && scan[len] == match[len])
            len++;
        if (len > best_len) {
            s->match_start = cur_match;
            best_len = len;
            if (len >= nice_match)
                break;
        }
    } while ((cur_match = s->prev[cur_match & s->w_mask]) > limit && --chain_length != 0);

    return best_len <= s->lookahead ? best_len : s->lookahead;
}

// Ends the block in hand: its data are passed along for a stored block while they are still in the window.
void flush_block_only(deflate_state* s, bool eof)
{
    const uint8_t* data = s->block_start >= 0 ? s->window + s->block_start : nullptr;
    _tr_flush_block(s, data, uint32_t(long(s->strstart) - s->block_start), eof);
    s->block_start = s->strstart;
    flush_pending(s->strm);
}

// Ends the block in hand mid-stream; true when that filled the output and the caller must wait for room.
bool flush_partial_block(deflate_state* s)
{
    flush_block_only(s, false);
    return s->strm->avail_out == 0;
}

// Ends the last block of this call, once the input has run out: with FLATE_FINISH, the stream's last.
block_state flush_last_block(deflate_state* s, int flush)
{
    const bool finish = flush == FLATE_FINISH;
    flush_block_only(s, finish);
    if (s->strm->avail_out == 0)
        return finish ? block_state::finish_started : block_state::need_more;
    return finish ? block_state::finish_done : block_state::block_done;
}

// Level 0: the input goes in stored blocks, no bigger than the pending buffer allows and ended before
// their data would slide out of the window.
block_state deflate_stored(deflate_state* s, int flush)
{
    uint32_t max_block_size = 0xffff;
    if (max_block_size > s->pending_buf_size - 5)
        max_block_size = s->pending_buf_size - 5;
    for (;;) {
        if (s->lookahead <= 1) {
            fill_window(s);
            if (s->lookahead == 0 && flush == FLATE_NO_FLUSH)
                return block_state::need_more;
            if (s->lookahead == 0)
                break;
        }
        s->strstart += s->lookahead;
        s->lookahead = 0;
        const long max_start = s->block_start + long(max_block_size);
        if (long(s->strstart) >= max_start) {
            s->lookahead = uint32_t(long(s->strstart) - max_start);
            s->strstart = uint32_t(max_start);
            if (flush_partial_block(s))
                return block_state::need_more;
        }
        if (long(s->strstart) - s->block_start >= long(max_dist(s)) && flush_partial_block(s))
            return block_state::need_more;
    }
    return flush_last_block(s, flush);
}

// Whether a match may be looked for at strstart: the lookahead is topped up when it is short of the longest
// match, and when more input is to come the caller waits for it rather than work with less.
enum class window_state { ready, need_more, ended };

window_state refill_window(deflate_state* s, int flush)
{
    if (s->lookahead >= DEFLATE_MIN_LOOKAHEAD)
        return window_state::ready;
    fill_window(s);
    if (s->lookahead < DEFLATE_MIN_LOOKAHEAD && flush == FLATE_NO_FLUSH)
        return window_state::need_more;
    return s->lookahead == 0 ? window_state::ended : window_state::ready;
}

// Levels 1-3: a match is taken as soon as it is found.
block_state deflate_fast(deflate_state* s, int flush)
{
    for (;;) {
        const window_state window = refill_window(s, flush);
        if (window == window_state::need_more)
            return block_state::need_more;
        if (window == window_state::ended)
            break;
        unsigned hash_head = 0;
        if (s->lookahead >= DEFLATE_MIN_MATCH)
            hash_head = insert_string(s, s->strstart);
        if (hash_head != 0 && s->strstart - hash_head <= max_dist(s) && s->strategy != FLATE_HUFFMAN_ONLY)
            s->match_length = longest_match(s, hash_head);

        bool bflush;
        if (s->match_length >= DEFLATE_MIN_MATCH) {
            bflush = _tr_tally(s, s->strstart - s->match_start, s->match_length - DEFLATE_MIN_MATCH);
            s->lookahead -= s->match_length;
            if (s->match_length <= s->max_lazy_match && s->lookahead >= DEFLATE_MIN_MATCH) {
                // Short matches have their strings entered too.
                s->match_length--;
                do {
                    s->strstart++;
                    insert_string(s, s->strstart);
                } while (--s->match_length != 0);
                s->strstart++;
            } else {
                s->strstart += s->match_length;
                s->match_length = 0;
                s->ins_h = s->window[s->strstart];
                update_hash(s, s->window[s->strstart + 1]);
            }
        } else {
            bflush = _tr_tally(s, 0, s->window[s->strstart]);
            s->lookahead--;
            s->strstart++;
        }
        if (bflush && flush_partial_block(s))
            return block_state::need_more;
    }
    return flush_last_block(s, flush);
}

// Levels 4-9: a match is kept back one position, and taken only when the next position has no longer one.
block_state deflate_slow(deflate_state* s, int flush)
{
    for (;;) {
        const window_state window = refill_window(s, flush);
        if (window == window_state::need_more)
            return block_state::need_more;
        if (window == window_state::ended)
            break;
        unsigned hash_head = 0;
        if (s->lookahead >= DEFLATE_MIN_MATCH)
            hash_head = insert_string(s, s->strstart);

        s->prev_length = s->match_length;
        s->prev_match = s->match_start;
        s->match_length = DEFLATE_MIN_MATCH - 1;
        if (hash_head != 0 && s->prev_length < s->max_lazy_match && s->strstart - hash_head <= max_dist(s)) {
            if (s->strategy != FLATE_HUFFMAN_ONLY)
                s->match_length = longest_match(s, hash_head);
            if (s->match_length <= 5 &&
                (s->strategy == FLATE_FILTERED ||
                 (s->match_length == DEFLATE_MIN_MATCH && s->strstart - s->match_start > TOO_FAR)))
                s->match_length = DEFLATE_MIN_MATCH - 1;
        }

        if (s->prev_length >= DEFLATE_MIN_MATCH && s->match_length <= s->prev_length) {
            // The previous match stands; its strings are entered, as far as the lookahead has them.
            const uint32_t max_insert = s->strstart + s->lookahead - DEFLATE_MIN_MATCH;
            const bool bflush =
                _tr_tally(s, s->strstart - 1 - s->prev_match, s->prev_length - DEFLATE_MIN_MATCH);
            s->lookahead -= s->prev_length - 1;
            s->prev_length -= 2;
            do {
                if (++s->strstart <= max_insert)
                    insert_string(s, s->strstart);
            } while (--s->prev_length != 0);
            s->match_available = 0;
            s->match_length = DEFLATE_MIN_MATCH - 1;
            s->strstart++;
            if (bflush && flush_partial_block(s))
                return block_state::need_more;
        } else if (s->match_available) {
            // The previous position's byte goes as a literal; this position's match may do better.
            if (_tr_tally(s, 0, s->window[s->strstart - 1]))
                flush_block_only(s, false);
            s->strstart++;
            s->lookahead--;
            if (s->strm->avail_out == 0)
                return block_state::need_more;
        } else {
            s->match_available = 1;
            s->strstart++;
            s->lookahead--;
        }
    }
    if (s->match_available) {
        _tr_tally(s, 0, s->window[s->strstart - 1]);
        s->match_available = 0;
    }
    return flush_last_block(s, flush);
}

bool version_ok(const char* version, int stream_size)
{
    return version && version[0] == FLATE_VERSION[0] && stream_size == int(sizeof(flate_stream));
}

} // namespace

int deflateInit2_(flate_stream* strm, int level, int method, int window_bits, int mem_level, int strategy,
                  const char* version, int stream_size)
{
    if (!version_ok(version, stream_size))
        return FLATE_VERSION_ERROR;
    if (!strm)
        return FLATE_STREAM_ERROR;
    strm->msg = nullptr;
    if (!strm->zalloc || !strm->zfree)
        return FLATE_STREAM_ERROR;
    if (level == FLATE_DEFAULT_LEVEL)
        level = DEFAULT_LEVEL;
    int noheader = 0;
    if (window_bits < 0) {
        noheader = 1;
        window_bits = -window_bits;
    }
    if (mem_level < 1 || mem_level > MAX_MEM_LEVEL || method != FLATE_DEFLATED || window_bits < MIN_WBITS ||
        window_bits > FLATE_MAX_WBITS || level < 0 || level > MAX_LEVEL ||
        strategy < FLATE_DEFAULT_STRATEGY || strategy > FLATE_HUFFMAN_ONLY)
        return FLATE_STREAM_ERROR;

    auto* s = static_cast<deflate_state*>(strm->zalloc(strm->opaque, 1, sizeof(deflate_state)));
    if (!s)
        return FLATE_MEM_ERROR;
    memset(s, 0, sizeof *s);
    strm->state.deflater = s;
    s->strm = strm;
    s->status = DEFLATE_INIT_STATE;
    s->noheader = noheader;
    s->w_bits = uint32_t(window_bits);
    s->w_size = 1u << s->w_bits;
    s->w_mask = s->w_size - 1;
    s->hash_bits = uint32_t(mem_level) + 7;
    s->hash_size = 1u << s->hash_bits;
    s->hash_mask = s->hash_size - 1;
    s->hash_shift = (s->hash_bits + DEFLATE_MIN_MATCH - 1) / DEFLATE_MIN_MATCH;
    s->lit_bufsize = 1u << (mem_level + 6);
    s->pending_buf_size = s->lit_bufsize * 4;

    s->window = static_cast<uint8_t*>(strm->zalloc(strm->opaque, s->w_size, 2));
    s->prev = static_cast<uint16_t*>(strm->zalloc(strm->opaque, s->w_size, sizeof(uint16_t)));
    s->head = static_cast<uint16_t*>(strm->zalloc(strm->opaque, s->hash_size, sizeof(uint16_t)));
    s->pending_buf = static_cast<uint8_t*>(strm->zalloc(strm->opaque, s->lit_bufsize, 4));
    s->sym_buf =
        static_cast<deflate_symbol*>(strm->zalloc(strm->opaque, s->lit_bufsize, sizeof(deflate_symbol)));
    if (!s->window || !s->prev || !s->head || !s->pending_buf || !s->sym_buf) {
        strm->msg = z_errmsg[2 - FLATE_MEM_ERROR];
        deflateEnd(strm);
        return FLATE_MEM_ERROR;
    }
    // Matches read past the lookahead into bytes never written; they are cut afterwards, but are read.
    memset(s->window, 0, 2 * s->w_size);
    memset(s->prev, 0, s->w_size * sizeof(uint16_t));
    s->level = level;
    s->strategy = strategy;
    return deflateReset(strm);
}

int deflateReset(flate_stream* strm)
{
    if (!strm || !strm->state.deflater || !strm->zalloc || !strm->zfree)
        return FLATE_STREAM_ERROR;
    strm->total_in = strm->total_out = 0;
    strm->msg = nullptr;
    strm->data_type = FLATE_UNKNOWN;
    deflate_state* s = strm->state.deflater;
    s->pending = 0;
    s->pending_out = s->pending_buf;
    if (s->noheader < 0)
        s->noheader = 0;
    s->status = s->noheader ? DEFLATE_BUSY_STATE : DEFLATE_INIT_STATE;
    strm->adler = 1;
    s->last_flush = FLATE_NO_FLUSH;
    _tr_init(s);
    lm_init(s);
    return FLATE_OK;
}

int deflate(flate_stream* strm, int flush)
{
    if (!strm || !strm->state.deflater || flush > FLATE_FINISH || flush < 0)
        return FLATE_STREAM_ERROR;
    deflate_state* s = strm->state.deflater;
    if ((!strm->next_in && strm->avail_in != 0) ||
        (s->status == DEFLATE_FINISH_STATE && flush != FLATE_FINISH))
        return error_return(strm, FLATE_STREAM_ERROR);
    if (strm->avail_out == 0)
        return error_return(strm, FLATE_BUF_ERROR);

    const int old_flush = s->last_flush;
    s->last_flush = flush;

    if (s->status == DEFLATE_INIT_STATE) {
        unsigned header = (FLATE_DEFLATED + ((s->w_bits - 8) << 4)) << 8;
        unsigned level_flags = (unsigned(s->level) - 1) >> 1;
        if (level_flags > 3)
            level_flags = 3;
        header |= level_flags << 6;
        header += 31 - header % 31;
        static_assert((PRESET_DICT & 0x1f) == 0); // never announced
        s->status = DEFLATE_BUSY_STATE;
        put_short_msb(s, header);
    }

    if (s->pending != 0) {
        flush_pending(strm);
        if (strm->avail_out == 0) {
            s->last_flush = -1;
            return FLATE_OK;
        }
    } else if (strm->avail_in == 0 && flush <= old_flush && flush != FLATE_FINISH) {
        // Nothing to do, and asking again cannot help.
        return error_return(strm, FLATE_BUF_ERROR);
    }
    if (s->status == DEFLATE_FINISH_STATE && strm->avail_in != 0)
        return error_return(strm, FLATE_BUF_ERROR);

    if (strm->avail_in != 0 || s->lookahead != 0 ||
        (flush != FLATE_NO_FLUSH && s->status != DEFLATE_FINISH_STATE)) {
        const block_state bstate = configuration_table[s->level].func(s, flush);
        if (bstate == block_state::finish_started || bstate == block_state::finish_done)
            s->status = DEFLATE_FINISH_STATE;
        if (bstate == block_state::need_more || bstate == block_state::finish_started) {
            if (strm->avail_out == 0)
                s->last_flush = -1;
            return FLATE_OK;
        }
        if (bstate == block_state::block_done) {
            if (flush == FLATE_PARTIAL_FLUSH) {
                _tr_align(s);
            } else if (flush == FLATE_PACKET_FLUSH) {
                _tr_stored_type_only(s);
            } else {
                _tr_stored_block(s, nullptr, 0, false);
                if (flush == FLATE_FULL_FLUSH)
                    clear_hash(s); // the history is forgotten
            }
            flush_pending(strm);
            if (strm->avail_out == 0) {
                s->last_flush = -1;
                return FLATE_OK;
            }
        }
    }

    if (flush != FLATE_FINISH)
        return FLATE_OK;
    if (s->noheader)
        return FLATE_STREAM_END;
    put_short_msb(s, strm->adler >> 16);
    put_short_msb(s, strm->adler & 0xffff);
    flush_pending(strm);
    s->noheader = -1; // the trailer goes once
    return s->pending != 0 ? FLATE_OK : FLATE_STREAM_END;
}

int deflateEnd(flate_stream* strm)
{
    if (!strm || !strm->state.deflater)
        return FLATE_STREAM_ERROR;
    deflate_state* s = strm->state.deflater;
    const int status = s->status;
    if (status != DEFLATE_INIT_STATE && status != DEFLATE_BUSY_STATE && status != DEFLATE_FINISH_STATE)
        return FLATE_STREAM_ERROR;
    void* const buffers[] = {s->sym_buf, s->pending_buf, s->head, s->prev, s->window};
    for (void* buffer : buffers)
        if (buffer)
            strm->zfree(strm->opaque, buffer);
    strm->zfree(strm->opaque, s);
    strm->state.deflater = nullptr;
    return status == DEFLATE_BUSY_STATE ? FLATE_DATA_ERROR : FLATE_OK;
}

uint32_t adler32(uint32_t value, const uint8_t* bytes, size_t length)
{
    constexpr uint32_t BASE = 65521; // the largest prime below 2^16
    constexpr size_t NMAX = 5552;    // the longest run whose sums cannot overflow 32 bits
    if (!bytes)
        return 1;
    uint32_t s1 = value & 0xffff, s2 = value >> 16;
    while (length > 0) {
        size_t run = length < NMAX ? length : NMAX;
        length -= run;
        while (run--) {
            s1 += *bytes++;
            s2 += s1;
        }
        s1 %= BASE;
        s2 %= BASE;
    }
    return s2 << 16 | s1;
}

/*
 * Computes BLAKE2s digests, with or without a key, in one call or piecewise, and tests itself when
 * its module starts. Init folds the digest and key lengths into the chaining value and queues a
 * key as the first block, update hands full blocks to the compression function, and final pads and
 * marks the last one. They share one blake2s_state, which final wipes, so it needs a new init
 * before it is used again. The self-test hashes 48 generated messages, feeds their digests into
 * one more hash and compares only that result; a mismatch stops the kernel.
 */
#include "crypto/blake2/blake2s.h"

#include "crypto/selftest.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "lib/endian.h"

#include <bit>

static constexpr uint32_t blake2s_iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Row r is the order in which round r takes the message words, two for each mix. Every row is a
// permutation of 0 to 15, so each word enters once a round.
static constexpr uint8_t blake2s_sigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

static constexpr uint32_t SEQUENTIAL_MODE = 0x01010000; // fanout 1, depth 1

// The state words are references and change in place. Each line uses the sum or rotation of the
// line before, so their order is fixed.
[[gnu::always_inline]] static inline void mix(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t x,
                                              uint32_t y)
{
    d = std::rotr(d ^ (a += b + x), 16);
    b = std::rotr(b ^ (c += d), 12);
    d = std::rotr(d ^ (a += b + y), 8);
    b = std::rotr(b ^ (c += d), 7);
}

// `counted` of the block's bytes are input; the rest is padding.
static void compress(blake2s_state* state, const uint8_t* block, size_t counted, bool last)
{
    secret<std::array<uint32_t, 16>> m;
    for (size_t i = 0; i < m.size(); i++)
        m[i] = load<le32>(block + 4 * i);

    uint32_t v[16];
    memcpy(v, state->h, sizeof state->h);
    memcpy(v + 8, blake2s_iv, sizeof blake2s_iv);
    // Added before the mixing, because the count that goes in includes this block. Padding is left
    // out: a message of 3 bytes ends with a count of 3, or 67 with a key, whose block counts as
    // 64.
    state->t += counted;
    v[12] ^= uint32_t(state->t);
    v[13] ^= uint32_t(state->t >> 32);
    // Sets the last block apart from one with the same bytes and count inside a longer message.
    if (last)
        v[14] = ~v[14];

        // Unrolled, the schedule's indices are constants and every message word is one load.
#pragma GCC unroll 10
    for (const auto& s : blake2s_sigma) {
        mix(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
        mix(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
        mix(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
        mix(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
        // The four mixes above work on the columns of the 4 by 4 state, these four on its
        // diagonals, which carries changes from one column to the others.
        mix(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
        mix(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
        mix(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
        mix(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
    }
    for (size_t i = 0; i < countof(state->h); i++)
        state->h[i] ^= v[i] ^ v[i + 8];
}

void blake2s_init(blake2s_state* state, size_t dlen, const void* key, size_t keylen)
{
    KASSERT(0 < dlen);
    KASSERT(dlen <= 32);
    KASSERT(keylen <= 32);

    zero(*state);
    memcpy(state->h, blake2s_iv, sizeof state->h);
    // The digest length goes into the lowest byte and the key length into the next: 32 and 32 give
    // 0x01012020. A shorter digest is thus not a prefix of a longer one.
    state->h[0] ^= SEQUENTIAL_MODE ^ keylen << 8 ^ dlen;
    state->dlen = dlen;
    if (keylen > 0) {
        memcpy(state->b, key, keylen);
        // The key counts as a full block, padded by the zeros from above. The first data makes
        // update compress it; if no data comes, it is itself the last block.
        state->nb = BLAKE2S_BLOCK_SIZE;
    }
}

// A block is compressed only when more input follows it, because the last one is marked.
void blake2s_update(blake2s_state* state, const void* data, size_t length)
{
    const auto* in = static_cast<const uint8_t*>(data);
    while (length > 0) {
        if (state->nb == BLAKE2S_BLOCK_SIZE) {
            compress(state, state->b, BLAKE2S_BLOCK_SIZE, false);
            state->nb = 0;
        }
        const size_t n = min(length, BLAKE2S_BLOCK_SIZE - state->nb);
        // n reaches a full block only when the buffer is empty, so the input can be compressed
        // where it lies. If nothing follows, it is buffered instead: of 128 bytes, the first 64
        // are compressed and the other 64 wait for final.
        if (n == BLAKE2S_BLOCK_SIZE && length > n) {
            compress(state, in, n, false);
        } else {
            memcpy(state->b + state->nb, in, n);
            state->nb += n;
        }
        in += n;
        length -= n;
    }
}

void blake2s_final(blake2s_state* state, void* digest)
{
    // The buffer is empty here only for an empty message without a key, which still compresses one
    // block of zeros with a count of 0.
    memset(state->b + state->nb, 0, BLAKE2S_BLOCK_SIZE - state->nb);
    compress(state, state->b, state->nb, true);
    memcpy(digest, state->h, state->dlen); // the words are little-endian already
    explicit_memset(state, 0, sizeof *state);
}

void blake2s(void* digest, size_t dlen, const void* key, size_t keylen, const void* data, size_t length)
{
    blake2s_state state;
    blake2s_init(&state, dlen, key, keylen);
    blake2s_update(&state, data, length);
    blake2s_final(&state, digest);
}

// The byte sequence of the RFC's self-test.
class test_sequence {
public:
    explicit test_sequence(uint32_t seed) : previous_(0xdead4bad * seed) {}

    // Two terms a pass, which leaves no variable to move.
    void fill(uint8_t* out, size_t length)
    {
        for (; length >= 2; length -= 2) {
            previous_ += current_;
            current_ += previous_;
            *out++ = previous_ >> 24;
            *out++ = current_ >> 24;
        }
        // An odd last byte takes a single step and does move the variables, so that another fill
        // continues the sequence.
        if (length > 0) {
            previous_ = std::exchange(current_, previous_ + current_);
            *out = current_ >> 24;
        }
    }

private:
    uint32_t previous_, current_ = 1;
};

// The array serves in turn as key, input and digest. That works because init and update have
// copied or compressed the bytes before they are overwritten.
static void hash_test_sequence(blake2s_state* total, size_t dlen, size_t keylen, size_t length)
{
    uint8_t bytes[BLAKE2S_BLOCK_SIZE];
    blake2s_state state;
    test_sequence(keylen).fill(bytes, keylen);
    blake2s_init(&state, dlen, bytes, keylen);

    test_sequence input(length);
    for (size_t n; (n = min(length, sizeof bytes)) > 0; length -= n) {
        input.fill(bytes, n);
        blake2s_update(&state, bytes, n);
    }
    blake2s_final(&state, bytes);
    blake2s_update(total, bytes, dlen);
}

int blake2s_selftest()
{
    // The input lengths cover the cases of the buffering: nothing, part of a block, exactly one,
    // one byte more, and several blocks with and without a partial one at the end.
    static constexpr size_t digest_lengths[] = {16, 20, 28, 32}, input_lengths[] = {0, 3, 64, 65, 255, 1024};

    blake2s_state total;
    blake2s_init(&total, BLAKE2S_MAX_DIGEST, nullptr, 0);
    for (size_t dlen : digest_lengths) {
        for (size_t length : input_lengths) {
            hash_test_sequence(&total, dlen, 0, length);
            hash_test_sequence(&total, dlen, dlen, length);
        }
    }
    uint8_t digest[BLAKE2S_MAX_DIGEST];
    blake2s_final(&total, digest);
    return equals_hex(digest, "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe",
                      sizeof digest)
               ? 0
               : -1;
}

MODULE(MODULE_CLASS_MISC, blake2s, nullptr);

static int blake2s_modcmd(module_cmd command, void*)
{
    if (command != MODULE_CMD_INIT)
        return command == MODULE_CMD_FINI ? 0 : ENOTTY;
    if (blake2s_selftest() != 0)
        panic("blake2s: self-test failed");
    aprint_debug("blake2s: self-test passed\n");
    return 0;
}

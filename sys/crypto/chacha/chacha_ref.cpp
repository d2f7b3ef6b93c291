// The portable implementation.
#include "crypto/chacha/chacha.h"

#include "crypto/secret.h"
#include "lib/default_ops.h"

#include <bit>

// Spelled as characters because a string literal would bring a terminating zero, a 17th byte that
// does not fit.
const uint8_t chacha_const32[16] = {'e', 'x', 'p', 'a', 'n', 'd', ' ', '3',
                                    '2', '-', 'b', 'y', 't', 'e', ' ', 'k'};

// The processor is little-endian, so words and bytes convert by copying.
using chacha_state = std::array<uint32_t, 16>;
// Indices of 32-bit words. The 16 input bytes of the block functions fill words 12 to 15; the
// stream functions fill the same words with a block number and a 12-byte nonce, hence the two
// names for word 12.
enum state_word { CONSTANT = 0, KEY = 4, INPUT = 12, BLOCK_NUMBER = INPUT, NONCE = 13 };

// Sets words 0 to 11 only; the caller must fill 12 to 15 before permuting.
static void load_key(chacha_state& state, const uint8_t* constant, const uint8_t* key)
{
    memcpy(&state[CONSTANT], constant, sizeof chacha_const32);
    memcpy(&state[KEY], key, CHACHA_KEY_SIZE);
}

[[gnu::always_inline]] static inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d)
{
    d = std::rotl(d ^ (a += b), 16);
    b = std::rotl(b ^ (c += d), 12);
    d = std::rotl(d ^ (a += b), 8);
    b = std::rotl(b ^ (c += d), 7);
}

// Works on a copy, so both arguments may be the same state, as in ref_hchacha(). A pass is two
// rounds, first the columns and then the diagonals: 20 rounds take ten passes, and an odd count is
// rounded down.
static void permute(chacha_state& out, const chacha_state& in, unsigned rounds)
{
    chacha_state x = in;
    for (; rounds >= 2; rounds -= 2) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    out = x;
}

// The permutation alone could be run backwards from its output to the key; adding the starting
// state prevents that. The returned pointer is into the block, so the next call with the same
// block overwrites the bytes.
static const uint8_t* make_block(chacha_state& block, const chacha_state& state, unsigned rounds)
{
    permute(block, state, rounds);
    for (size_t i = 0; i < block.size(); i++)
        block[i] += state[i];
    return reinterpret_cast<const uint8_t*>(block.data());
}

static void ref_core(uint8_t* out, const uint8_t* in, const uint8_t* key, const uint8_t* constant,
                     unsigned rounds)
{
    secret<chacha_state> state, block;
    load_key(state, constant, key);
    memcpy(&state[INPUT], in, CHACHA_INPUT_SIZE);
    memcpy(out, make_block(block, state, rounds), CHACHA_BLOCK_SIZE);
}

static void ref_hchacha(uint8_t* out, const uint8_t* in, const uint8_t* key, const uint8_t* constant,
                        unsigned rounds)
{
    secret<chacha_state> state;
    load_key(state, constant, key);
    memcpy(&state[INPUT], in, CHACHA_INPUT_SIZE);
    permute(state, state, rounds);
    // The starting state is not added here. The key is made of the words that held the constant
    // and the input, 16 bytes from each, and the words in the key's place are not given out.
    memcpy(out, &state[CONSTANT], CHACHA_KEY_SIZE / 2);
    memcpy(out + CHACHA_KEY_SIZE / 2, &state[INPUT], CHACHA_KEY_SIZE / 2);
}

// Without input, the bare keystream.
static void ref_stream_xor(uint8_t* out, const uint8_t* in, size_t length, uint32_t number,
                           const uint8_t* nonce, const uint8_t* key, unsigned rounds)
{
    secret<chacha_state> state, block;
    load_key(state, chacha_const32, key);
    memcpy(&state[NONCE], nonce, CHACHA_NONCE_SIZE);
    // Each call starts at a block boundary and drops the unused end of its last block: 100 bytes
    // take one whole block and 36 bytes of the next. A stream continued over several calls must
    // therefore be cut at multiples of 64 bytes, with the block number advanced to match.
    for (size_t done = 0; done < length; done += CHACHA_BLOCK_SIZE) {
        state[BLOCK_NUMBER] = number++;
        const uint8_t* keystream = make_block(block, state, rounds);
        const size_t n = min(length - done, CHACHA_BLOCK_SIZE);
        if (in)
            xor_bytes(out + done, in + done, keystream, n);
        else
            memcpy(out + done, keystream, n);
    }
}

static void ref_xchacha_stream_xor(uint8_t* out, const uint8_t* in, size_t length, uint32_t number,
                                   const uint8_t* nonce, const uint8_t* key, unsigned rounds)
{
    // The first 16 bytes of the long nonce go into the subkey. The remaining 8 become the end of a
    // 12-byte nonce whose first 4 bytes are zero.
    constexpr size_t rest = XCHACHA_NONCE_SIZE - CHACHA_INPUT_SIZE;
    secret_bytes<CHACHA_KEY_SIZE> subkey;
    ref_hchacha(subkey.data(), nonce, key, chacha_const32, rounds);
    uint8_t short_nonce[CHACHA_NONCE_SIZE] = {};
    memcpy(short_nonce + CHACHA_NONCE_SIZE - rest, nonce + CHACHA_INPUT_SIZE, rest);
    ref_stream_xor(out, in, length, number, short_nonce, subkey.data(), rounds);
}

// Turns an XOR function into one that gives the keystream, by passing no input. As the function is
// a template argument, each instance has the plain signature that the table below needs.
template <chacha_stream_xor_fn* StreamXor>
static void keystream(uint8_t* out, size_t length, uint32_t number, const uint8_t* nonce, const uint8_t* key,
                      unsigned rounds)
{
    StreamXor(out, nullptr, length, number, nonce, key, rounds);
}

const chacha_impl_ops chacha_ref_impl = {
    .name = "Portable C ChaCha",
    .probe = nullop,
    .core = ref_core,
    .hchacha = ref_hchacha,
    .stream = keystream<ref_stream_xor>,
    .stream_xor = ref_stream_xor,
    .xchacha_stream = keystream<ref_xchacha_stream_xor>,
    .xchacha_stream_xor = ref_xchacha_stream_xor,
};

#include "crypto/aes/ccm.h"

#include "crypto/secret.h"
#include "kern/log/printf.h"
#include "lib/endian.h"

static constexpr uint8_t FLAG_ADATA = 0x40;
static constexpr unsigned TAG_SIZE_SHIFT = 3;
static constexpr size_t LONG_AD = 0xff00;          // from here on the length takes six bytes,
static constexpr uint16_t LONG_AD_MARKER = 0xfffe; // of which these are the first
static constexpr unsigned FINISHED = ~0u;

static uint8_t* auth(aes_ccm_state* state) { return state->authctr; }
static uint8_t* counter(aes_ccm_state* state) { return state->authctr + AES_BLOCK_SIZE; }

static void finish_mac_block(aes_ccm_state* state)
{
    aes_enc(state->enc, auth(state), auth(state), state->nr);
    state->i = 0;
}

static void mac_byte(aes_ccm_state* state, uint8_t byte)
{
    auth(state)[state->i++] ^= byte;
    if (state->i == AES_BLOCK_SIZE)
        finish_mac_block(state);
}

static void mac_associated_data(aes_ccm_state* state, const uint8_t* data, size_t length)
{
    auto mac_number = [state](auto number) {
        for (uint8_t byte : number.bytes)
            mac_byte(state, byte);
    };
    if (length < LONG_AD) {
        mac_number(be16(length));
    } else {
        mac_number(be16(LONG_AD_MARKER));
        mac_number(be32(length));
    }

    for (const uint8_t* end = data + length; data < end;) {
        if (const size_t whole = rounddown<size_t>(end - data, AES_BLOCK_SIZE); state->i == 0 && whole > 0) {
            aes_cbcmac_update1(state->enc, data, whole, auth(state), state->nr);
            data += whole;
        } else {
            mac_byte(state, *data++);
        }
    }
    if (state->i != 0)
        finish_mac_block(state);
}

void aes_ccm_init(aes_ccm_state* state, unsigned nr, const aes_enc_key* enc, unsigned L, unsigned M,
                  const uint8_t* nonce, size_t nonce_length, const void* ad, size_t ad_length,
                  size_t payload_length)
{
    KASSERT(L >= 2 && L <= sizeof(be64) && 1 + nonce_length + L == AES_BLOCK_SIZE);
    KASSERT(M >= 4 && M <= AES_BLOCK_SIZE && M % 2 == 0);
    *state = {enc, {}, {}, payload_length, payload_length, 0, uint8_t(nr), uint8_t(L), uint8_t(M)};

    counter(state)[0] = L - 1;
    memcpy(counter(state) + 1, nonce, nonce_length);

    store<be64>(auth(state) + AES_BLOCK_SIZE - sizeof(be64), payload_length);
    memcpy(auth(state), counter(state), 1 + nonce_length);
    auth(state)[0] |= (ad_length > 0 ? FLAG_ADATA : 0) | (M - 2) / 2 << TAG_SIZE_SHIFT;
    finish_mac_block(state);
    if (ad_length > 0)
        mac_associated_data(state, static_cast<const uint8_t*>(ad), ad_length);
}

static uint8_t* count(aes_ccm_state* state) { return counter(state) + AES_BLOCK_SIZE - sizeof(be32); }

// The counter of the next block, which must not wrap within the length field.
static uint32_t next_count(aes_ccm_state* state)
{
    const uint32_t next = load<be32>(count(state)) + 1;
    if (next << 8 * (sizeof next - min<size_t>(state->L, sizeof next)) == 0)
        panic("AES-CCM overflow");
    return next;
}

static void start_partial_block(aes_ccm_state* state)
{
    store<be32>(count(state), next_count(state));
    aes_enc(state->enc, counter(state), state->out, state->nr);
}

// Encrypts the full MAC block and the counter block after the next count in one pass of the cipher: the
// whole-block step over a block of zeros leaves exactly these as the new MAC block and its output.
static void finish_mac_and_next_counter(aes_ccm_state* state)
{
    static constexpr uint8_t zeros[AES_BLOCK_SIZE] = {};
    aes_ccm_enc1(state->enc, zeros, state->out, AES_BLOCK_SIZE, state->authctr, state->nr);
    state->i = 0;
}

static void crypt(aes_ccm_state* state, const void* input, void* output, size_t length, bool encrypting)
{
    KASSERT(state->i != FINISHED);
    const auto* in = static_cast<const uint8_t*>(input);
    auto* out = static_cast<uint8_t*>(output);
    state->mleft -= length;

    bool started = false; // the block at `at` has its keystream from the pass that finished the MAC block
    for (size_t at = 0; at < length;) {
        if (const size_t whole = rounddown(length - at, AES_BLOCK_SIZE); state->i == 0 && whole > 0) {
            (encrypting ? aes_ccm_enc1 : aes_ccm_dec1)(state->enc, in + at, out + at, whole, state->authctr,
                                                       state->nr);
            at += whole;
            continue;
        }
        if (state->i == 0 && !std::exchange(started, false))
            start_partial_block(state);
        const uint8_t before = in[at], after = before ^ state->out[state->i];
        out[at++] = after;
        auth(state)[state->i++] ^= encrypting ? before : after;
        if (state->i < AES_BLOCK_SIZE)
            continue;
        // When what is left of the input is a partial block, its keystream shares the MAC block's pass.
        if (at < length && length - at < AES_BLOCK_SIZE) {
            next_count(state); // for its check: the pass itself counts
            finish_mac_and_next_counter(state);
            started = true;
        } else {
            finish_mac_block(state);
        }
    }
}

void aes_ccm_enc(aes_ccm_state* state, const void* in, void* out, size_t length)
{
    crypt(state, in, out, length, true);
}
void aes_ccm_dec(aes_ccm_state* state, const void* in, void* out, size_t length)
{
    crypt(state, in, out, length, false);
}

void aes_ccm_tag(aes_ccm_state* state, void* tag)
{
    KASSERT(state->i != FINISHED);
    memset(counter(state) + AES_BLOCK_SIZE - state->L, 0, state->L);
    if (state->i != 0) {
        // One below A0 in the 32 bits that the pass counts in, so that it encrypts A0 itself.
        store<be32>(count(state), load<be32>(count(state)) - 1);
        finish_mac_and_next_counter(state);
    } else {
        aes_enc(state->enc, counter(state), state->out, state->nr);
    }
    xor_bytes(static_cast<uint8_t*>(tag), auth(state), state->out, state->M);
    state->i = FINISHED;
}

bool aes_ccm_verify(aes_ccm_state* state, const void* tag)
{
    secret_bytes<AES_BLOCK_SIZE> expected;
    aes_ccm_tag(state, expected.data());
    return consttime_memequal(tag, expected.data(), state->M);
}

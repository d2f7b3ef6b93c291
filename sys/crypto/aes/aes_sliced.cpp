// The modes over the constant-time core. Wherever a mode allows it, two blocks share one pass.
#include "crypto/aes/aes_ct.h"
#include "crypto/aes/aes_impl.h"
#include "crypto/secret.h"
#include "lib/endian.h"

namespace {

// One AES block as words in memory order. Copying with memcpy lets callers pass byte pointers of
// any alignment.
struct block {
    uint32_t words[4];

    static block from(const uint8_t* bytes)
    {
        block result;
        memcpy(&result, bytes, sizeof result);
        return result;
    }

    void to(uint8_t* bytes) const { memcpy(bytes, this, sizeof *this); }

    block operator^(const block& other) const
    {
        return {words[0] ^ other.words[0], words[1] ^ other.words[1], words[2] ^ other.words[2],
                words[3] ^ other.words[3]};
    }
};

// An expanded key and the two lanes, all wiped at the end of its scope: the round keys that the expansion
// wrote, and the planes.
class sliced_cipher : noncopyable {
public:
    // The type of the key selects the direction, so templates such as one_block() and xts() serve
    // both without a flag.
    sliced_cipher(const aes_enc_key* key, unsigned rounds)
        : sliced_cipher(key->words, rounds, aes_ct_bitslice_encrypt)
    {}
    sliced_cipher(const aes_dec_key* key, unsigned rounds)
        : sliced_cipher(key->words, rounds, aes_ct_bitslice_decrypt)
    {}

    // The results are first() and second().
    void run(const block& a, const block& b = {})
    {
        // A caller with one block leaves b zero and ignores second(). The results stay in q_ until
        // the next run(), which ccm_dec1() relies on.
        for (size_t i = 0; i < countof(a.words); i++) {
            q_[2 * i] = a.words[i];
            q_[2 * i + 1] = b.words[i];
        }
        aes_ct_ortho(q_);
        direction_(rounds_, key_, q_);
        aes_ct_ortho(q_);
    }

    // Only the first rounds_ + 1 entries were written, 11 of 15 for AES-128. A plain memset could
    // be dropped by the compiler, since the object is about to die.
    ~sliced_cipher() { explicit_memset(key_.data(), 0, (rounds_ + 1) * sizeof(aes_planes)); }

    block first() const { return {q_[0], q_[2], q_[4], q_[6]}; }
    block second() const { return {q_[1], q_[3], q_[5], q_[7]}; }

private:
    using direction = decltype(aes_ct_bitslice_encrypt)*;

    sliced_cipher(const uint32_t* compressed, unsigned rounds, direction function)
        : rounds_(rounds), direction_(function)
    {
        aes_ct_skey_expand(key_, rounds, compressed);
    }

    unsigned rounds_;
    direction direction_;
    aes_expanded_key key_;
    secret<aes_planes> q_;
};

unsigned checked_key_length(unsigned rounds)
{
    if (rounds != AES_128_NROUNDS && rounds != AES_192_NROUNDS && rounds != AES_256_NROUNDS)
        panic("invalid AES nrounds: %u", rounds);
    // Gives 16, 24 and 32 bytes for 10, 12 and 14 rounds. Other counts panic above, so set_key()
    // can ignore the count that the key schedule returns.
    return (rounds - 6) * sizeof(uint32_t);
}

void set_key(aes_enc_key* record, const uint8_t* key, unsigned rounds)
{
    aes_ct_keysched_enc(record->words, key, checked_key_length(rounds));
}

void set_key(aes_dec_key* record, const uint8_t* key, unsigned rounds)
{
    aes_ct_keysched_dec(record->words, key, checked_key_length(rounds));
}

template <typename Key>
void one_block(const Key* key, const uint8_t* in, uint8_t* out, unsigned rounds)
{
    sliced_cipher cipher(key, rounds);
    cipher.run(block::from(in));
    cipher.first().to(out);
}

// Without output, this is CBC-MAC.
void cbc_enc(const aes_enc_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* iv,
             unsigned rounds)
{
    // Each input depends on the previous ciphertext, so only one lane can be used. The length must
    // be a multiple of the block size, as the loop reads whole blocks.
    sliced_cipher cipher(key, rounds);
    block chain = block::from(iv);
    for (size_t at = 0; at < length; at += AES_BLOCK_SIZE) {
        cipher.run(chain ^ block::from(in + at));
        chain = cipher.first();
        if (out)
            chain.to(out + at);
    }
    chain.to(iv);
}

void cbcmac_update1(const aes_enc_key* key, const uint8_t* in, size_t length, uint8_t* auth, unsigned rounds)
{
    cbc_enc(key, in, nullptr, length, auth, rounds);
}

// Both blocks of a pair are read before either is written, so it works in place.
void cbc_dec(const aes_dec_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* iv,
             unsigned rounds)
{
    sliced_cipher cipher(key, rounds);
    block chain = block::from(iv);
    for (size_t at = 0; at < length; at += 2 * AES_BLOCK_SIZE) {
        // With 48 bytes, the pairs start at 0 and 32; for the second, last is min(48, 32) = 32, so
        // both lanes hold the same single block. The subtraction cannot wrap, because the loop is
        // not entered when length is 0.
        const size_t last = min(at + AES_BLOCK_SIZE, length - AES_BLOCK_SIZE);
        const block a = block::from(in + at), b = block::from(in + last);
        cipher.run(a, b);
        (cipher.first() ^ chain).to(out + at);
        // For a single block, a is its own ciphertext and not the preceding one, so this store
        // would spoil the correct result.
        if (last != at)
            (cipher.second() ^ a).to(out + last);
        chain = b;
    }
    chain.to(iv);
}

// Multiplies by x in GF(2^128).
block next_tweak(const block& t)
{
    constexpr uint32_t reduction = 0x87;
    // Words run from least to most significant. Negating the top bit yields a mask of all ones or
    // zero, which applies the reduction without a branch: {0, 0, 0, 0x80000000} becomes {0x87, 0,
    // 0, 0}.
    return {t.words[0] << 1 ^ (-(t.words[3] >> 31) & reduction), t.words[1] << 1 | t.words[0] >> 31,
            t.words[2] << 1 | t.words[1] >> 31, t.words[3] << 1 | t.words[2] >> 31};
}

template <typename Key>
void xts(const Key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* tweak, unsigned rounds)
{
    sliced_cipher cipher(key, rounds);
    secret<block> t{block::from(tweak)}, u;
    for (size_t at = 0; at < length; at += 2 * AES_BLOCK_SIZE) {
        const size_t last = min(at + AES_BLOCK_SIZE, length - AES_BLOCK_SIZE);
        // A single last block gets the same tweak in both lanes, so the two stores below write
        // identical bytes. Taking the next tweak from u then advances by one block here and by two
        // after a pair, leaving the right value for a following call.
        u = {last == at ? block(t) : next_tweak(t)};
        cipher.run(block::from(in + at) ^ t, block::from(in + last) ^ u);
        (cipher.first() ^ t).to(out + at);
        (cipher.second() ^ u).to(out + last);
        t = {next_tweak(u)};
    }
    t.to(tweak);
}

// Advances the counter in the caller's buffer, then returns the whole block. A carry stays within
// the big-endian number at the end and never reaches the bytes before it.
block next_counter(uint8_t* counter_block)
{
    uint8_t* number = counter_block + AES_BLOCK_SIZE - sizeof(be32);
    store<be32>(number, load<be32>(number) + 1);
    return block::from(counter_block);
}

void ccm_enc1(const aes_enc_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* authctr,
              unsigned rounds)
{
    sliced_cipher cipher(key, rounds);
    for (size_t at = 0; at < length; at += AES_BLOCK_SIZE) {
        const block plain = block::from(in + at);
        // The plaintext is known in advance, so the MAC step and the keystream for the same block
        // share a pass.
        cipher.run(block::from(authctr) ^ plain, next_counter(authctr + AES_BLOCK_SIZE));
        cipher.first().to(authctr);
        (cipher.second() ^ plain).to(out + at);
    }
}

// The MAC needs the plaintext, so it shares its pass with the keystream of the following block.
void ccm_dec1(const aes_enc_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* authctr,
              unsigned rounds)
{
    // The run() before the loop advances the counter, which must not happen when there is no data.
    if (length == 0)
        return;
    sliced_cipher cipher(key, rounds);
    cipher.run({}, next_counter(authctr + AES_BLOCK_SIZE));
    for (size_t at = 0; at < length; at += AES_BLOCK_SIZE) {
        const block plain = block::from(in + at) ^ cipher.second();
        plain.to(out + at);
        const bool more = at + AES_BLOCK_SIZE < length;
        // The last block asks for no further keystream, so the counter advances once per block, as
        // in ccm_enc1(). Three blocks starting at 00fe end at 0101: one step before the loop and
        // two inside it.
        cipher.run(block::from(authctr) ^ plain, more ? next_counter(authctr + AES_BLOCK_SIZE) : block{});
        cipher.first().to(authctr);
    }
}

// Tests only the tweak arithmetic: carries between words, the reduction, and both at once.
int probe()
{
    constexpr uint32_t top = 0x80000000;
    static constexpr block cases[][2] = {
        {{1, 0, 0, 0}, {2, 0, 0, 0}},      {{top, 0, 0, 0}, {0, 1, 0, 0}},
        {{0, top, 0, 0}, {0, 0, 1, 0}},    {{0, 0, top, 0}, {0, 0, 0, 1}},
        {{0, 0, 0, top}, {0x87, 0, 0, 0}}, {{0, top, 0, top}, {0x87, 0, 1, 0}},
    };
    for (const auto& [before, after] : cases) {
        const block result = next_tweak(before);
        if (memcmp(&result, &after, sizeof result) != 0)
            return -1;
    }
    return 0;
}

} // namespace

// set_key is overloaded, and one_block and xts are templates; the pointer type of each member
// picks the variant for the encryption or the decryption key.
const aes_impl_ops aes_sliced_impl = {
    .name = "Bitsliced aes_ct",
    .probe = probe,
    .setenckey = set_key,
    .setdeckey = set_key,
    .enc = one_block,
    .dec = one_block,
    .cbc_enc = cbc_enc,
    .cbc_dec = cbc_dec,
    .xts_enc = xts,
    .xts_dec = xts,
    .cbcmac_update1 = cbcmac_update1,
    .ccm_enc1 = ccm_enc1,
    .ccm_dec1 = ccm_dec1,
};

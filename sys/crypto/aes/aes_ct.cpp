#include "crypto/aes/aes_ct.h"

#include "crypto/secret.h"

#include <bit>

namespace {

// The S-box inverts in GF(2^8). That is cheap in a tower of quadratic extensions, where one inversion takes
// three multiplications and one inversion in the subfield. Each coefficient bit is a plane of 32.
struct gf2 {
    uint32_t plane;
};

constexpr gf2 operator+(gf2 a, gf2 b) { return {a.plane ^ b.plane}; }
constexpr gf2 operator*(gf2 a, gf2 b) { return {a.plane & b.plane}; }
constexpr gf2 square(gf2 a) { return a; }
constexpr gf2 inverse(gf2 a) { return a; }

// high * y + low, where y^2 = y + norm.
template <typename Subfield>
struct extension {
    Subfield low, high;
};

using gf4 = extension<gf2>;
using gf16 = extension<gf4>;
using gf256 = extension<gf16>;

constexpr gf2 ZERO{0}, ONE{~0u};
constexpr gf2 times_norm(gf2 a) { return a; }

template <typename F>
constexpr extension<F> operator+(extension<F> a, extension<F> b)
{
    return {a.low + b.low, a.high + b.high};
}

constexpr gf4 times_norm(gf4 a) { return {a.high, a.high + a.low}; }
constexpr gf16 times_norm(gf16 a);

template <typename F>
constexpr extension<F> operator*(extension<F> a, extension<F> b)
{
    const F low = a.low * b.low;
    return {low + times_norm(a.high * b.high), low + (a.high + a.low) * (b.high + b.low)};
}

constexpr gf16 times_norm(gf16 a) { return a * gf16{{ZERO, ZERO}, {ONE, ONE}}; }

template <typename F>
constexpr extension<F> square(extension<F> a)
{
    return {square(a.low) + times_norm(square(a.high)), square(a.high)};
}

constexpr gf4 inverse(gf4 a) { return square(a); }

template <typename F>
constexpr extension<F> inverse(extension<F> a)
{
    const F scale = inverse(times_norm(square(a.high)) + a.low * (a.high + a.low));
    return {(a.high + a.low) * scale, a.high * scale};
}

constexpr gf256 as_tower(const aes_planes& q)
{
    return {{{{q[0]}, {q[1]}}, {{q[2]}, {q[3]}}}, {{{q[4]}, {q[5]}}, {{q[6]}, {q[7]}}}};
}

constexpr aes_planes as_planes(gf256 a)
{
    return {a.low.low.low.plane,  a.low.low.high.plane,  a.low.high.low.plane,  a.low.high.high.plane,
            a.high.low.low.plane, a.high.low.high.plane, a.high.high.low.plane, a.high.high.high.plane};
}

// The rest of the S-box is linear maps of bytes, which the compiler works out. Entry k is the image of bit k.
using byte_map = std::array<uint8_t, 8>;

constexpr uint8_t image(const byte_map& map, uint8_t byte)
{
    uint8_t result = 0;
    for (int k = 0; k < 8; k++)
        result ^= byte >> k & 1 ? map[k] : 0;
    return result;
}

constexpr byte_map compose(const byte_map& second, byte_map first)
{
    for (uint8_t& column : first)
        column = image(second, column);
    return first;
}

constexpr byte_map inverted(const byte_map& map)
{
    byte_map result{};
    for (int k = 0; k < 8; k++)
        while (image(map, result[k]) != 1 << k)
            result[k]++;
    return result;
}

constexpr uint8_t tower_product(uint8_t a, uint8_t b)
{
    aes_planes x{}, y{};
    for (int k = 0; k < 8; k++) {
        x[k] = a >> k & 1;
        y[k] = b >> k & 1;
    }
    const aes_planes product = as_planes(as_tower(x) * as_tower(y));
    uint8_t result = 0;
    for (int k = 0; k < 8; k++)
        result |= (product[k] & 1) << k;
    return result;
}

constexpr uint8_t REDUCTION = 0x1b; // x^8 in the field of AES
constexpr uint8_t AFFINE_ROW = 0x1f, AFFINE_CONSTANT = 0x63;

// Sends x to a root, in the tower, of the field polynomial of AES.
constexpr byte_map TO_TOWER = [] {
    for (uint8_t root = 2;; root++) {
        byte_map powers{1};
        for (int k = 1; k < 8; k++)
            powers[k] = tower_product(powers[k - 1], root);
        if (tower_product(powers[7], root) == image(powers, REDUCTION))
            return powers;
    }
}();

constexpr byte_map AFFINE = [] {
    byte_map map{};
    for (int k = 0; k < 8; k++)
        map[k] = std::rotl(AFFINE_ROW, k);
    return map;
}();

constexpr byte_map FROM_TOWER = inverted(TO_TOWER);
constexpr byte_map FROM_TOWER_AFFINE = compose(AFFINE, FROM_TOWER);
constexpr byte_map UNAFFINE_TO_TOWER = inverted(FROM_TOWER_AFFINE);

template <const byte_map& Map, uint8_t Constant = 0>
aes_planes transform(const aes_planes& q)
{
    aes_planes out;
#pragma GCC unroll 8
    for (int row = 0; row < 8; row++) {
        out[row] = Constant >> row & 1 ? ~0u : 0;
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++)
            if (Map[k] >> row & 1)
                out[row] ^= q[k];
    }
    return out;
}

aes_planes tower_inverse(const aes_planes& q) { return as_planes(inverse(as_tower(q))); }

void add_round_key(aes_planes& q, const aes_planes& key)
{
#pragma GCC unroll 8
    for (size_t k = 0; k < q.size(); k++)
        q[k] ^= key[k];
}

// In a plane, each row is a byte and each of its columns two bits.
void shift_rows(aes_planes& q)
{
    for (uint32_t& x : q)
        x = (x & 0x000000ff) | (x & 0x0000fc00) >> 2 | (x & 0x00000300) << 6 | (x & 0x00f00000) >> 4 |
            (x & 0x000f0000) << 4 | (x & 0xc0000000) >> 6 | (x & 0x3f000000) << 2;
}

void inv_shift_rows(aes_planes& q)
{
    for (uint32_t& x : q)
        x = (x & 0x000000ff) | (x & 0x00003f00) << 2 | (x & 0x0000c000) >> 6 | (x & 0x000f0000) << 4 |
            (x & 0x00f00000) >> 4 | (x & 0x03000000) << 6 | (x & 0xfc000000) >> 2;
}

// Multiplies every byte by x.
constexpr aes_planes doubled(const aes_planes& q)
{
    return {q[7], q[0] ^ q[7], q[1], q[2] ^ q[7], q[3] ^ q[7], q[4], q[5], q[6]};
}

// Row r becomes 2 * (a[r] + a[r + 1]) + a[r + 1] + (a[r + 2] + a[r + 3]).
void mix_columns(aes_planes& q)
{
    aes_planes next, pairs;
#pragma GCC unroll 8
    for (size_t k = 0; k < q.size(); k++) {
        next[k] = std::rotr(q[k], 8);
        pairs[k] = q[k] ^ next[k];
    }
    const aes_planes twice = doubled(pairs);
#pragma GCC unroll 8
    for (size_t k = 0; k < q.size(); k++)
        q[k] = twice[k] ^ next[k] ^ std::rotr(pairs[k], 16);
}

constexpr size_t BLOCK_WORDS = 4;
constexpr uint32_t LANE_A = 0x55555555, LANE_B = 0xaaaaaaaa;

uint32_t sub_word(uint32_t word)
{
    secret<aes_planes> q{{word}};
    aes_ct_ortho(q);
    aes_ct_bitslice_Sbox(q);
    aes_ct_ortho(q);
    return q[0];
}

void slice_round_key(aes_planes& q, const uint32_t* words)
{
    for (size_t i = 0; i < BLOCK_WORDS; i++)
        q[2 * i] = q[2 * i + 1] = words[i];
    aes_ct_ortho(q);
}

template <unsigned Distance, uint32_t Mask>
void exchange_bits(aes_planes& q)
{
#pragma GCC unroll 8
    for (unsigned k = 0; k < q.size(); k++) {
        if (k & Distance)
            continue;
        const uint32_t difference = (q[k] >> Distance ^ q[k + Distance]) & Mask;
        q[k] ^= difference << Distance;
        q[k + Distance] ^= difference;
    }
}

} // namespace

void aes_ct_ortho(aes_planes& q)
{
    exchange_bits<1, 0x55555555>(q);
    exchange_bits<2, 0x33333333>(q);
    exchange_bits<4, 0x0f0f0f0f>(q);
}

[[gnu::flatten]] void aes_ct_bitslice_Sbox(aes_planes& q)
{
    q = transform<FROM_TOWER_AFFINE, AFFINE_CONSTANT>(tower_inverse(transform<TO_TOWER>(q)));
}

[[gnu::flatten]] void aes_ct_bitslice_invSbox(aes_planes& q)
{
    constexpr uint8_t constant = image(UNAFFINE_TO_TOWER, AFFINE_CONSTANT);
    q = transform<FROM_TOWER>(tower_inverse(transform<UNAFFINE_TO_TOWER, constant>(q)));
}

// The inverse matrix is the forward one times (5, 0, 4, 0).
void aes_ct_inv_mix_columns(aes_planes& q)
{
    aes_planes opposite;
    for (size_t k = 0; k < q.size(); k++)
        opposite[k] = q[k] ^ std::rotr(q[k], 16);
    add_round_key(q, doubled(doubled(opposite)));
    mix_columns(q);
}

void aes_ct_bitslice_encrypt(unsigned rounds, const aes_expanded_key& key, aes_planes& q)
{
    add_round_key(q, key[0]);
    for (unsigned round = 1; round <= rounds; round++) {
        aes_ct_bitslice_Sbox(q);
        shift_rows(q);
        if (round < rounds)
            mix_columns(q);
        add_round_key(q, key[round]);
    }
}

void aes_ct_bitslice_decrypt(unsigned rounds, const aes_expanded_key& key, aes_planes& q)
{
    add_round_key(q, key[rounds]);
    for (unsigned round = rounds; round-- > 0;) {
        inv_shift_rows(q);
        aes_ct_bitslice_invSbox(q);
        add_round_key(q, key[round]);
        if (round > 0)
            aes_ct_inv_mix_columns(q);
    }
}

unsigned aes_ct_keysched_stdenc(uint32_t* words, const uint8_t* key, size_t length)
{
    static constexpr uint8_t round_constants[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
    if (length != 16 && length != 24 && length != 32)
        return 0;
    const unsigned key_words = length / sizeof(uint32_t), rounds = key_words + 6;

    memcpy(words, key, length);
    for (unsigned i = key_words; i < BLOCK_WORDS * (rounds + 1); i++) {
        uint32_t word = words[i - 1];
        if (i % key_words == 0)
            word = sub_word(std::rotr(word, 8)) ^ round_constants[i / key_words - 1];
        else if (rounds == AES_256_NROUNDS && i % key_words == BLOCK_WORDS)
            word = sub_word(word);
        words[i] = words[i - key_words] ^ word;
    }
    return rounds;
}

unsigned aes_ct_keysched_stddec(uint32_t* words, const uint8_t* key, size_t length)
{
    secret<std::array<uint32_t, AES_KEY_WORDS>> forward;
    secret<aes_planes> q;
    const unsigned rounds = aes_ct_keysched_stdenc(forward.data(), key, length);
    for (unsigned round = 0; rounds != 0 && round <= rounds; round++) {
        slice_round_key(q, &forward[BLOCK_WORDS * (rounds - round)]);
        if (round != 0 && round != rounds)
            aes_ct_inv_mix_columns(q);
        aes_ct_ortho(q);
        for (size_t i = 0; i < BLOCK_WORDS; i++)
            *words++ = q[2 * i];
    }
    return rounds;
}

// Both lanes have the same key, so half of each plane is enough.
unsigned aes_ct_keysched(uint32_t* compressed, const uint8_t* key, size_t length)
{
    secret<aes_planes> q;
    const unsigned rounds = aes_ct_keysched_stdenc(compressed, key, length);
    for (unsigned round = 0; rounds != 0 && round <= rounds; round++) {
        slice_round_key(q, compressed);
        for (size_t i = 0; i < BLOCK_WORDS; i++)
            *compressed++ = (q[2 * i] & LANE_A) | (q[2 * i + 1] & LANE_B);
    }
    return rounds;
}

void aes_ct_skey_expand(aes_expanded_key& expanded, unsigned rounds, const uint32_t* compressed)
{
    for (unsigned round = 0; round <= rounds; round++) {
        for (size_t i = 0; i < BLOCK_WORDS; i++) {
            const uint32_t even = *compressed & LANE_A, odd = *compressed & LANE_B;
            compressed++;
            expanded[round][2 * i] = even | even << 1;
            expanded[round][2 * i + 1] = odd | odd >> 1;
        }
    }
}

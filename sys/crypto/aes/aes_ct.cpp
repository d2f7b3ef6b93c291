#include "crypto/aes/aes_ct.h"

#include "crypto/secret.h"

#include <bit>

namespace {

// A linear map of bytes, which the compiler works out. Entry k is the image of bit k.
using byte_map = std::array<uint8_t, 8>;

constexpr uint8_t image(const byte_map& map, uint8_t byte)
{
    uint8_t result = 0;
    for (int k = 0; k < 8; k++)
        result ^= byte >> k & 1 ? map[k] : 0;
    return result;
}

constexpr byte_map inverted(const byte_map& map)
{
    byte_map result{};
    for (int k = 0; k < 8; k++)
        while (image(map, result[k]) != 1 << k)
            result[k]++;
    return result;
}

constexpr uint8_t AFFINE_ROW = 0x1f, AFFINE_CONSTANT = 0x63;

// The linear part of the S-box's affine map, and its inverse.
constexpr byte_map AFFINE = [] {
    byte_map map{};
    for (int k = 0; k < 8; k++)
        map[k] = std::rotl(AFFINE_ROW, k);
    return map;
}();
constexpr byte_map UNAFFINE = inverted(AFFINE);

template <const byte_map& Map>
aes_planes transform(const aes_planes& q)
{
    aes_planes out;
#pragma GCC unroll 8
    for (int row = 0; row < 8; row++) {
        out[row] = 0;
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++)
            if (Map[k] >> row & 1)
                out[row] ^= q[k];
    }
    return out;
}

// Adds the affine map's constant to every byte.
void add_affine_constant(aes_planes& q)
{
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++)
        if (AFFINE_CONSTANT >> k & 1)
            q[k] = ~q[k];
}

void add_round_key(aes_planes& q, const aes_planes& key)
{
#pragma GCC unroll 8
    for (size_t k = 0; k < q.size(); k++)
        q[k] ^= key[k];
}

// In a plane, each row is a byte and each of its columns two bits, so a row turns by turning its byte: row 1
// by two bits, row 2 by four and row 3 by six. Swapping the halves of two bytes first leaves one turn by two
// bits for both odd rows, where a turn of each row alone costs almost half as much again.
template <uint32_t SwappedHalves>
[[gnu::always_inline]] inline uint32_t turned_rows(uint32_t x)
{
    constexpr uint32_t ODD_ROWS = 0xff00ff00, LOW_SIX = 0x3f3f3f3f;
    const uint32_t difference = (x ^ x >> 4) & SwappedHalves;
    x ^= difference ^ difference << 4;
    return (x & ~ODD_ROWS) | (x >> 2 & ODD_ROWS & LOW_SIX) | (x << 6 & ODD_ROWS & ~LOW_SIX);
}

// ShiftRows applied `Times` times, to a plane or to a word of a compressed round key, whose columns lie
// alike. Twice, it swaps the halves of rows 1 and 3 alone.
template <unsigned Times>
[[gnu::always_inline]] inline uint32_t shifted_rows(uint32_t x)
{
    if constexpr (Times % 4 == 1) {
        return turned_rows<0x0f0f0000>(x);
    } else if constexpr (Times % 4 == 2) {
        const uint32_t difference = (x ^ x >> 4) & 0x0f000f00;
        return x ^ difference ^ difference << 4;
    } else if constexpr (Times % 4 == 3) {
        return turned_rows<0x000f0f00>(x);
    } else {
        return x;
    }
}

template <unsigned Times>
void shift_rows(aes_planes& q)
{
#pragma GCC unroll 8
    for (uint32_t& x : q)
        x = shifted_rows<Times>(x);
}

// A constant that the compiler cannot see into. With the masks of the rounds in sight, its register
// allocation spills the state, a tenth more instructions a round; unseen, they stay in three registers.
template <uint32_t Value>
[[gnu::always_inline]] inline uint32_t unseen()
{
    uint32_t value = Value;
    asm("" : "+r"(value));
    return value;
}

// Every row's columns turn by `Columns`: column c takes what was in column c + Columns. One mask serves both
// parts of each byte.
template <unsigned Columns>
[[gnu::always_inline]] inline uint32_t turned_columns(uint32_t x)
{
    constexpr unsigned BITS = 2 * (Columns % 4);
    if constexpr (BITS == 0) {
        return x;
    } else {
        const uint32_t low = x & unseen<0x01010101 * ((1u << BITS) - 1)>();
        return (x ^ low) >> BITS | low << (8 - BITS);
    }
}

// Multiplies every byte by x.
constexpr aes_planes doubled(const aes_planes& q)
{
    return {q[7], q[0] ^ q[7], q[1], q[2] ^ q[7], q[3] ^ q[7], q[4], q[5], q[6]};
}

// The cipher leaves out ShiftRows: once the bytes are substituted, column c of row r holds what ShiftRows
// would put in column c - `Offset` * r, and the round keys are shifted to match (aes_ct_keysched_enc());
// every fourth round the rows stand right again. MixColumns takes the rows of a column from where they
// stand: row r + 1 is `Offset` columns on from row r. Row r becomes
// 2 * (a[r] + a[r + 1]) + a[r + 1] + (a[r + 2] + a[r + 3]).
template <unsigned Offset>
void mix_columns(aes_planes& q)
{
    aes_planes next, pairs;
#pragma GCC unroll 8
    for (size_t k = 0; k < q.size(); k++) {
        next[k] = turned_columns<Offset>(std::rotr(q[k], 8));
        pairs[k] = q[k] ^ next[k];
    }
    const aes_planes twice = doubled(pairs);
#pragma GCC unroll 8
    for (size_t k = 0; k < q.size(); k++)
        q[k] = twice[k] ^ next[k] ^ turned_columns<2 * Offset>(std::rotr(pairs[k], 16));
}

// The inverse matrix is the forward one times (5, 0, 4, 0).
template <unsigned Offset>
void inv_mix_columns(aes_planes& q)
{
    aes_planes opposite;
#pragma GCC unroll 8
    for (size_t k = 0; k < q.size(); k++)
        opposite[k] = q[k] ^ turned_columns<2 * Offset>(std::rotr(q[k], 16));
    const aes_planes four_times = doubled(doubled(opposite));
#pragma GCC unroll 8
    for (size_t k = 0; k < q.size(); k++)
        q[k] ^= four_times[k];
    mix_columns<Offset>(q);
}

constexpr size_t BLOCK_WORDS = 4;
constexpr uint32_t LANE_A = 0x55555555, LANE_B = 0xaaaaaaaa;

// In line, the transpositions are left with what the seven zero words and the one word read back need.
[[gnu::flatten]] uint32_t sub_word(uint32_t word)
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

} // namespace

// Boyar and Peralta's circuit of 32 AND gates and 83 XOR and XNOR gates: a linear layer, the inversion in
// GF(2^8) by way of its subfields, and a linear layer that includes the affine map. Input x0 and output s0
// are the most significant bits.
void aes_ct_bitslice_Sbox(aes_planes& q)
{
    const uint32_t x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4], x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];

    const uint32_t y14 = x3 ^ x5, y13 = x0 ^ x6, y9 = x0 ^ x3, y8 = x0 ^ x5;
    const uint32_t t0 = x1 ^ x2, y1 = t0 ^ x7, y4 = y1 ^ x3, y12 = y13 ^ y14;
    const uint32_t y2 = y1 ^ x0, y5 = y1 ^ x6, y3 = y5 ^ y8, t1 = x4 ^ y12;
    const uint32_t y15 = t1 ^ x5, y20 = t1 ^ x1, y6 = y15 ^ x7, y10 = y15 ^ t0;
    const uint32_t y11 = y20 ^ y9, y7 = x7 ^ y11, y17 = y10 ^ y11, y19 = y10 ^ y8;
    const uint32_t y16 = t0 ^ y11, y21 = y13 ^ y16, y18 = x0 ^ y16;

    const uint32_t t2 = y12 & y15, t3 = y3 & y6, t4 = t3 ^ t2, t5 = y4 & x7;
    const uint32_t t6 = t5 ^ t2, t7 = y13 & y16, t8 = y5 & y1, t9 = t8 ^ t7;
    const uint32_t t10 = y2 & y7, t11 = t10 ^ t7, t12 = y9 & y11, t13 = y14 & y17;
    const uint32_t t14 = t13 ^ t12, t15 = y8 & y10, t16 = t15 ^ t12, t17 = t4 ^ t14;
    const uint32_t t18 = t6 ^ t16, t19 = t9 ^ t14, t20 = t11 ^ t16, t21 = t17 ^ y20;
    const uint32_t t22 = t18 ^ y19, t23 = t19 ^ y21, t24 = t20 ^ y18;
    const uint32_t t25 = t21 ^ t22, t26 = t21 & t23, t27 = t24 ^ t26, t28 = t25 & t27;
    const uint32_t t29 = t28 ^ t22, t30 = t23 ^ t24, t31 = t22 ^ t26, t32 = t31 & t30;
    const uint32_t t33 = t32 ^ t24, t34 = t23 ^ t33, t35 = t27 ^ t33, t36 = t24 & t35;
    const uint32_t t37 = t36 ^ t34, t38 = t27 ^ t36, t39 = t29 & t38, t40 = t25 ^ t39;
    const uint32_t t41 = t40 ^ t37, t42 = t29 ^ t33, t43 = t29 ^ t40, t44 = t33 ^ t37;
    const uint32_t t45 = t42 ^ t41;
    const uint32_t z0 = t44 & y15, z1 = t37 & y6, z2 = t33 & x7, z3 = t43 & y16;
    const uint32_t z4 = t40 & y1, z5 = t29 & y7, z6 = t42 & y11, z7 = t45 & y17;
    const uint32_t z8 = t41 & y10, z9 = t44 & y12, z10 = t37 & y3, z11 = t33 & y4;
    const uint32_t z12 = t43 & y13, z13 = t40 & y5, z14 = t29 & y2, z15 = t42 & y9;
    const uint32_t z16 = t45 & y14, z17 = t41 & y8;

    const uint32_t t46 = z15 ^ z16, t47 = z10 ^ z11, t48 = z5 ^ z13, t49 = z9 ^ z10;
    const uint32_t t50 = z2 ^ z12, t51 = z2 ^ z5, t52 = z7 ^ z8, t53 = z0 ^ z3;
    const uint32_t t54 = z6 ^ z7, t55 = z16 ^ z17, t56 = z12 ^ t48, t57 = t50 ^ t53;
    const uint32_t t58 = z4 ^ t46, t59 = z3 ^ t54, t60 = t46 ^ t57, t61 = z14 ^ t57;
    const uint32_t t62 = t52 ^ t58, t63 = t49 ^ t58, t64 = z4 ^ t59, t65 = t61 ^ t62;
    const uint32_t t66 = z1 ^ t63, t67 = t64 ^ t65;
    const uint32_t s0 = t59 ^ t63, s6 = t56 ^ ~t62, s7 = t48 ^ ~t60, s3 = t53 ^ t66;
    const uint32_t s4 = t51 ^ t66, s5 = t47 ^ t65, s1 = t64 ^ ~s3, s2 = t55 ^ ~t67;

    q = {s7, s6, s5, s4, s3, s2, s1, s0};
}

// With S(x) = A(I(x)) + c, where I inverts and A is linear, the inverse is I(x) = B(S(x) + c) for B the
// inverse of A; so the inverse S-box is B(S(B(x + c)) + c).
[[gnu::flatten]] void aes_ct_bitslice_invSbox(aes_planes& q)
{
    add_affine_constant(q);
    q = transform<UNAFFINE>(q);
    aes_ct_bitslice_Sbox(q);
    add_affine_constant(q);
    q = transform<UNAFFINE>(q);
}

void aes_ct_inv_mix_columns(aes_planes& q) { inv_mix_columns<0>(q); }

namespace {

template <unsigned Offset>
[[gnu::always_inline]] inline void encrypt_round(aes_planes& state, const aes_planes& key)
{
    aes_ct_bitslice_Sbox(state);
    mix_columns<Offset>(state);
    add_round_key(state, key);
}

// Decryption leaves out InvShiftRows likewise, so its rows turn the other way, one column a round.
template <unsigned Offset>
[[gnu::always_inline]] inline void decrypt_round(aes_planes& state, const aes_planes& key)
{
    aes_ct_bitslice_invSbox(state);
    add_round_key(state, key);
    inv_mix_columns<Offset>(state);
}

// ShiftRows `times` times over, which puts back rows that stand `times` columns apart.
[[gnu::always_inline]] inline void shift_rows_by(aes_planes& q, unsigned times)
{
    switch (times % 4) {
    case 1:
        return shift_rows<1>(q);
    case 2:
        return shift_rows<2>(q);
    case 3:
        return shift_rows<3>(q);
    }
}

} // namespace

// The planes are worked on in a copy of their own, which the compiler keeps in registers: it need not store
// them before each load of a round key, which might otherwise be the same memory. The rounds go four at a
// time, the number of them after which the rows stand right again.
[[gnu::flatten]] void aes_ct_bitslice_encrypt(unsigned rounds, const aes_expanded_key& key, aes_planes& q)
{
    aes_planes state = q;
    add_round_key(state, key[0]);
    for (unsigned round = 1; round < rounds;) {
        encrypt_round<1>(state, key[round]);
        if (++round == rounds)
            break;
        encrypt_round<2>(state, key[round]);
        if (++round == rounds)
            break;
        encrypt_round<3>(state, key[round]);
        if (++round == rounds)
            break;
        encrypt_round<0>(state, key[round++]);
    }
    aes_ct_bitslice_Sbox(state);
    add_round_key(state, key[rounds]);
    shift_rows_by(state, rounds);
    q = state;
}

[[gnu::flatten]] void aes_ct_bitslice_decrypt(unsigned rounds, const aes_expanded_key& key, aes_planes& q)
{
    aes_planes state = q;
    add_round_key(state, key[rounds]);
    for (unsigned round = rounds - 1; round > 0;) {
        decrypt_round<3>(state, key[round]);
        if (--round == 0)
            break;
        decrypt_round<2>(state, key[round]);
        if (--round == 0)
            break;
        decrypt_round<1>(state, key[round]);
        if (--round == 0)
            break;
        decrypt_round<0>(state, key[round--]);
    }
    aes_ct_bitslice_invSbox(state);
    add_round_key(state, key[0]);
    shift_rows_by(state, 4 - rounds % 4);
    q = state;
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

// Both lanes have the same key, so half of each plane is enough. Round key n gets ShiftRows
// `shifts(n, rounds)` times over, to stand as the state's rows do when it is added; the columns of a
// compressed word lie as a plane's.
template <typename Shifts>
static unsigned compressed_keysched(uint32_t* compressed, const uint8_t* key, size_t length, Shifts shifts)
{
    secret<aes_planes> q;
    const unsigned rounds = aes_ct_keysched_stdenc(compressed, key, length);
    for (unsigned round = 0; rounds != 0 && round <= rounds; round++) {
        slice_round_key(q, compressed);
        shift_rows_by(q, shifts(round, rounds));
        for (size_t i = 0; i < BLOCK_WORDS; i++)
            *compressed++ = (q[2 * i] & LANE_A) | (q[2 * i + 1] & LANE_B);
    }
    return rounds;
}

// After round n of encryption, the rows stand n columns behind.
unsigned aes_ct_keysched_enc(uint32_t* compressed, const uint8_t* key, size_t length)
{
    return compressed_keysched(compressed, key, length,
                               [](unsigned round, unsigned) { return 4 - round % 4; });
}

// Decryption adds round key n after rounds - n rounds, each of which leaves the rows one column further on.
unsigned aes_ct_keysched_dec(uint32_t* compressed, const uint8_t* key, size_t length)
{
    return compressed_keysched(compressed, key, length,
                               [](unsigned round, unsigned rounds) { return rounds - round; });
}

void aes_ct_skey_expand(aes_expanded_key& expanded, unsigned rounds, const uint32_t* compressed)
{
    for (unsigned round = 0; round <= rounds; round++) {
#pragma GCC unroll 4
        for (size_t i = 0; i < BLOCK_WORDS; i++) {
            const uint32_t even = *compressed & LANE_A, odd = *compressed & LANE_B;
            compressed++;
            expanded[round][2 * i] = even | even << 1;
            expanded[round][2 * i + 1] = odd | odd >> 1;
        }
    }
}

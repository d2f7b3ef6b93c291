/*
 * Computes MD5, SHA-1 and SHA-2 digests of data that arrives in pieces. Shared templates do the
 * buffering, padding and output and take the block function as a template argument; the public
 * functions at the end bind them to a block function, a byte order and a digest size. What lasts
 * between calls lives in the caller's context: the state words, a byte count and a partly filled
 * block. The count modulo the block size tells how much of that block is in use, so init must run
 * before the first update, and again after a final, which zeroes the context.
 */
#include "lib/digest.h"

#include <bit>

#include "lib/endian.h"
#include "lib/string.h"

// All six digests cut the message into blocks of 16 words and pad it alike; they differ in the function
// that folds a block into the state, and in byte order.

template <auto Transform, typename Context>
static void digest_update(Context* context, const void* data, size_t size)
{
    constexpr size_t BLOCK = sizeof(context->block);

    for (auto bytes = static_cast<const uint8_t*>(data); size != 0;) {
        // No separate fill counter exists: `length` must grow by exactly the bytes taken, or the
        // next piece lands at the wrong offset.
        const size_t filled = context->length % BLOCK;
        const size_t taken = min(size, BLOCK - filled);
        // A whole block can be taken only when nothing is buffered, so it is folded straight from
        // the caller's memory without a copy. With 64-byte blocks, 60 bytes buffered and 100
        // arriving, the turns take 4 (completing the buffer), 64 (direct) and 32 (kept for later).
        if (taken == BLOCK) {
            Transform(context->state, bytes);
        } else {
            memcpy(context->block + filled, bytes, taken);
            if (filled + taken == BLOCK)
                Transform(context->state, context->block);
        }
        context->length += taken;
        bytes += taken;
        size -= taken;
    }
}

// Pads the message and folds in the last block or two; the state is then the digest.
template <auto Transform, typename StoredWord, typename StoredLength, typename Context>
static void digest_last(Context* context)
{
    constexpr size_t BLOCK = sizeof(context->block);
    // The space reserved for the length is two words: 8 bytes for the 32-bit digests, 16 for the
    // 64-bit ones.
    constexpr size_t LENGTH_FIELD = 2 * sizeof(StoredWord);
    constexpr uint8_t END_OF_MESSAGE = 0x80;

    // An update never leaves a full block behind, so `filled` is below BLOCK and the marker byte
    // has room.
    const size_t filled = context->length % BLOCK;
    memset(context->block + filled, 0, BLOCK - filled);
    context->block[filled] = END_OF_MESSAGE;
    // The marker and the length field must both fit after the data. With 64-byte blocks, 55 bytes
    // leave the marker at 55 and the length at 56 to 63; 56 bytes do not fit, so this block goes
    // in without a length and a block of zeros follows to carry it.
    if (filled >= BLOCK - LENGTH_FIELD) {
        Transform(context->state, context->block);
        memset(context->block, 0, BLOCK);
    }
    // The length is stored in bits, in the last 8 bytes. Where the field has 16, its upper half
    // stays zero from the memset.
    store<StoredLength>(context->block + BLOCK - sizeof(StoredLength), context->length * 8);
    Transform(context->state, context->block);
}

template <auto Transform, typename StoredWord, typename StoredLength, typename Context>
static void digest_final(uint8_t* digest, size_t size, Context* context)
{
    // The size may be smaller than the state: SHA-224 stores 28 / 4 = 7 of its 8 words, SHA-384 48
    // / 8 = 6 of 8.
    if (digest) {
        digest_last<Transform, StoredWord, StoredLength>(context);
        for (size_t i = 0; i < size / sizeof(StoredWord); ++i)
            store<StoredWord>(digest + i * sizeof(StoredWord), context->state[i]);
    }
    // A plain memset of memory that is not read again could be optimised away; the context still
    // holds message bytes and state.
    explicit_memset(context, 0, sizeof(*context));
}

// Picks bit by bit: where `selector` has a 1 the bit comes from `ones`, elsewhere from `zeros`.
// Selector 1100 with 1010 and 0110 gives 1010.
template <typename Word>
static Word choose(Word selector, Word ones, Word zeros)
{
    return (selector & ones) | (~selector & zeros);
}

// Each result bit is the value that at least two of the inputs hold: 1100, 1010 and 0110 give
// 1110.
template <typename Word>
static Word majority(Word a, Word b, Word c)
{
    return (a & b) | (c & (a | b));
}

void MD5Transform(uint32_t state[4], const uint8_t* block)
{
    // floor(2^32 |sin(i + 1)|)
    static constexpr uint32_t sines[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    // One row for each round of 16 steps; the four amounts in a row repeat every four steps.
    static constexpr uint8_t rotations[4][4] = {
        {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    // Which message word a step reads. The strides are odd, so each round visits all 16 words
    // once. The step number need not be reduced to the round, since 16 times a stride vanishes
    // modulo 16: step 17 reads (1 + 5 * 17) % 16 = word 6.
    static constexpr struct {
        uint8_t first, stride;
    } word_order[4] = {{0, 1}, {1, 5}, {5, 3}, {0, 7}};

    // The block may sit at any address, as updates pass the caller's bytes directly; le32 needs no
    // alignment.
    auto words = reinterpret_cast<const le32*>(block);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    for (unsigned i = 0; i < countof(sines); ++i) {
        const unsigned round = i / 16;
        const uint32_t mixed = round == 0   ? choose(b, c, d)
                               : round == 1 ? choose(d, b, c)
                               : round == 2 ? b ^ c ^ d
                                            : c ^ (b | ~d);
        const uint32_t word = words[(word_order[round].first + word_order[round].stride * i) % 16];
        const uint32_t next = b + std::rotl(a + mixed + sines[i] + word, rotations[round][i % 4]);
        a = d, d = c, c = b, b = next;
    }
    // Adding the state from before the block chains the blocks together and keeps the steps from
    // simply being run backwards.
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
}

void SHA1Transform(uint32_t state[5], const uint8_t* block)
{
    static constexpr uint32_t round_constants[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};
    constexpr unsigned STEPS_PER_ROUND = 20;

    uint32_t w[16];
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    for (unsigned i = 0; i < countof(round_constants) * STEPS_PER_ROUND; ++i) {
        // The 80-word schedule is kept as a ring of 16. Before it is overwritten, w[i % 16] still
        // holds the word from 16 steps back, which is the fourth input.
        if (i < 16)
            w[i] = reinterpret_cast<const be32*>(block)[i];
        else
            w[i % 16] = std::rotl(w[(i - 3) % 16] ^ w[(i - 8) % 16] ^ w[(i - 14) % 16] ^ w[i % 16], 1);

        const unsigned round = i / STEPS_PER_ROUND;
        // Rounds 1 and 3 share the plain exclusive or and differ only in their constant.
        const uint32_t mixed = round == 0 ? choose(b, c, d) : round == 2 ? majority(b, c, d) : b ^ c ^ d;
        const uint32_t next = std::rotl(a, 5) + mixed + e + round_constants[round] + w[i % 16];
        // The variables shift from the last to the first, so each is read before it is
        // overwritten.
        e = d, d = c, c = std::rotl(b, 30), b = a, a = next;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
}

// The fractional parts of the cube roots of the first 80 primes, and of the square roots of the first 16.
// The 32-bit digests use halves of the same numbers.
static constexpr uint64_t cube_roots[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};
// The four SHA-2 variants start from different parts of this table: SHA-512 from the first eight
// entries, SHA-256 from their upper halves, SHA-384 from the last eight, SHA-224 from the lower
// halves of those.
static constexpr uint64_t square_roots[16] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
    0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
    0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};

// What separates the 32-bit and 64-bit variants besides word size. `steps` must be a multiple of
// 16, as the transform tests for its end only after each sixteen.
struct sha2_shape {
    unsigned steps;
    int sum0[3], sum1[3];     // three rotations
    int sigma0[3], sigma1[3]; // two rotations and a shift
};
static constexpr sha2_shape sha256_shape = {64, {2, 13, 22}, {6, 11, 25}, {7, 18, 3}, {17, 19, 10}};
static constexpr sha2_shape sha512_shape = {80, {28, 34, 39}, {14, 18, 41}, {1, 8, 7}, {19, 61, 6}};

template <typename Word, const sha2_shape& Shape>
[[gnu::always_inline]] static inline Word sha2_sum(Word x, const int (&by)[3])
{
    return std::rotr(x, by[0]) ^ std::rotr(x, by[1]) ^ std::rotr(x, by[2]);
}

// Unlike the sums, the third term is a shift, whose low bits drop out; it binds tighter than the
// exclusive or.
template <typename Word>
[[gnu::always_inline]] static inline Word sha2_sigma(Word x, const int (&by)[3])
{
    return std::rotr(x, by[0]) ^ std::rotr(x, by[1]) ^ x >> by[2];
}

// One step, with the working variables named from its own point of view: it changes only d and h. The
// caller passes them turned by one place at each step, so that no step moves a variable. The majority is
// b + ((a + b)(b + c)), and b + c is the a + b of the step before, which `pair` carries from step to step.
template <typename Word, const sha2_shape& Shape>
[[gnu::always_inline]] static inline void sha2_step(Word a, Word b, Word& d, Word e, Word f, Word g, Word& h,
                                                    Word constant_and_word, Word& pair)
{
    // The order matters: `d` must receive `h` after this first sum and before the second one is
    // added below.
    h += sha2_sum<Word, Shape>(e, Shape.sum1) + choose(e, f, g) + constant_and_word;
    d += h;
    const Word next_pair = a ^ b;
    // Where a and b agree, `next_pair` is 0 and the result is b. Where they differ, c decides, and
    // b ^ (b ^ c) is c.
    h += sha2_sum<Word, Shape>(a, Shape.sum0) + (b ^ (next_pair & pair));
    pair = next_pair;
}

// The schedule's sixteen words stay in place: each pass of the outer loop runs sixteen steps and then
// computes the next sixteen words, so every index in it is a constant.
template <typename Word, typename StoredWord, const sha2_shape& Shape>
static void sha2_transform(Word state[8], const uint8_t* block)
{
    // The 32-bit variants use the upper half of each constant: 0x428a2f98d728ae22 >> 32 is
    // 0x428a2f98. For 64-bit words the shift is 0.
    constexpr unsigned shift = 8 * (sizeof(uint64_t) - sizeof(Word));
    Word w[16];
    Word a = state[0], b = state[1], c = state[2], d = state[3];
    Word e = state[4], f = state[5], g = state[6], h = state[7];
    // The first step has no predecessor, so this supplies the value one would have left.
    Word pair = b ^ c;

#pragma GCC unroll 16
    for (unsigned j = 0; j < 16; ++j)
        w[j] = reinterpret_cast<const StoredWord*>(block)[j];

    for (unsigned i = 0;; i += 16) {
        const uint64_t* constants = &cube_roots[i];
#pragma GCC unroll 2
        // Eight steps bring the turned names back to where they began, so the body covers eight
        // and runs twice. Variable c is missing from each call because `pair` stands in for it.
        for (unsigned j = 0; j < 16; j += 8) {
            sha2_step<Word, Shape>(a, b, d, e, f, g, h, Word(constants[j] >> shift) + w[j], pair);
            sha2_step<Word, Shape>(h, a, c, d, e, f, g, Word(constants[j + 1] >> shift) + w[j + 1], pair);
            sha2_step<Word, Shape>(g, h, b, c, d, e, f, Word(constants[j + 2] >> shift) + w[j + 2], pair);
            sha2_step<Word, Shape>(f, g, a, b, c, d, e, Word(constants[j + 3] >> shift) + w[j + 3], pair);
            sha2_step<Word, Shape>(e, f, h, a, b, c, d, Word(constants[j + 4] >> shift) + w[j + 4], pair);
            sha2_step<Word, Shape>(d, e, g, h, a, b, c, Word(constants[j + 5] >> shift) + w[j + 5], pair);
            sha2_step<Word, Shape>(c, d, f, g, h, a, b, Word(constants[j + 6] >> shift) + w[j + 6], pair);
            sha2_step<Word, Shape>(b, c, e, f, g, h, a, Word(constants[j + 7] >> shift) + w[j + 7], pair);
        }
        // Leaving here rather than in the loop header skips computing sixteen words that no step
        // would use. SHA-256 leaves at i = 48, SHA-512 at i = 64.
        if (i + 16 == Shape.steps)
            break;
#pragma GCC unroll 16
        // Must run upwards in place. The offsets 14, 9 and 1 mean 2, 7 and 15 words back, and some
        // of those are already new: at j = 2 the first is w[0], just computed.
        for (unsigned j = 0; j < 16; ++j)
            w[j] += sha2_sigma(w[(j + 14) % 16], Shape.sigma1) + w[(j + 9) % 16] +
                    sha2_sigma(w[(j + 1) % 16], Shape.sigma0);
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
}

// SHA-224 and SHA-384 have no block function of their own; they share these and differ in starting
// state and digest length.
static constexpr auto sha256_block = sha2_transform<uint32_t, be32, sha256_shape>;
static constexpr auto sha512_block = sha2_transform<uint64_t, be64, sha512_shape>;

template <typename Context>
static void sha2_init(Context* context, unsigned first_root, unsigned shift)
{
    for (unsigned i = 0; i < countof(context->state); ++i)
        context->state[i] = square_roots[first_root + i] >> shift;
    // The block is left as it is: a zero length marks it empty, and padding clears whatever was
    // not filled.
    context->length = 0;
}

// Members not named in the initialiser become zero, which resets the length as well.
void MD5Init(MD5_CTX* context) { *context = {.state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}}; }

void SHA1Init(SHA1_CTX* context)
{
    *context = {.state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0}};
}

// With no shift, storing into 32-bit state words keeps the lower half of each root.
void SHA224_Init(SHA224_CTX* context) { sha2_init(context, 8, 0); }
// The shift by 32 keeps the upper halves, so the first state word is 0x6a09e667.
void SHA256_Init(SHA256_CTX* context) { sha2_init(context, 0, 32); }
void SHA384_Init(SHA384_CTX* context) { sha2_init(context, 8, 0); }
void SHA512_Init(SHA512_CTX* context) { sha2_init(context, 0, 0); }

void MD5Update(MD5_CTX* context, const void* data, size_t size)
{
    digest_update<MD5Transform>(context, data, size);
}

void SHA1Update(SHA1_CTX* context, const void* data, size_t size)
{
    digest_update<SHA1Transform>(context, data, size);
}

void SHA224_Update(SHA224_CTX* context, const void* data, size_t size)
{
    digest_update<sha256_block>(context, data, size);
}

void SHA256_Update(SHA256_CTX* context, const void* data, size_t size)
{
    digest_update<sha256_block>(context, data, size);
}

void SHA384_Update(SHA384_CTX* context, const void* data, size_t size)
{
    digest_update<sha512_block>(context, data, size);
}

void SHA512_Update(SHA512_CTX* context, const void* data, size_t size)
{
    digest_update<sha512_block>(context, data, size);
}

// MD5 alone stores its words and its length little-endian.
void MD5Final(uint8_t digest[MD5_DIGEST_LENGTH], MD5_CTX* context)
{
    digest_final<MD5Transform, le32, le64>(digest, MD5_DIGEST_LENGTH, context);
}

void SHA1Final(uint8_t digest[SHA1_DIGEST_LENGTH], SHA1_CTX* context)
{
    digest_final<SHA1Transform, be32, be64>(digest, SHA1_DIGEST_LENGTH, context);
}

void SHA224_Final(uint8_t digest[SHA224_DIGEST_LENGTH], SHA224_CTX* context)
{
    digest_final<sha256_block, be32, be64>(digest, SHA224_DIGEST_LENGTH, context);
}

void SHA256_Final(uint8_t digest[SHA256_DIGEST_LENGTH], SHA256_CTX* context)
{
    digest_final<sha256_block, be32, be64>(digest, SHA256_DIGEST_LENGTH, context);
}

void SHA384_Final(uint8_t digest[SHA384_DIGEST_LENGTH], SHA384_CTX* context)
{
    digest_final<sha512_block, be64, be64>(digest, SHA384_DIGEST_LENGTH, context);
}

void SHA512_Final(uint8_t digest[SHA512_DIGEST_LENGTH], SHA512_CTX* context)
{
    digest_final<sha512_block, be64, be64>(digest, SHA512_DIGEST_LENGTH, context);
}

// These touch only the state. Neither the length nor the buffered block changes, so a caller that
// does its own blocking keeps both up to date itself.
void SHA224_Transform(SHA224_CTX* context, const uint8_t* block) { sha256_block(context->state, block); }
void SHA256_Transform(SHA256_CTX* context, const uint8_t* block) { sha256_block(context->state, block); }
void SHA384_Transform(SHA384_CTX* context, const uint8_t* block) { sha512_block(context->state, block); }
void SHA512_Transform(SHA512_CTX* context, const uint8_t* block) { sha512_block(context->state, block); }
// Reads `length` and the buffered tail from the context, so both must be right beforehand. It
// neither stores a digest nor wipes; the state words stay in the processor's byte order.
void SHA512_Last(SHA512_CTX* context) { digest_last<sha512_block, be64, be64>(context); }

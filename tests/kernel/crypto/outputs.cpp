// Ciphers run over seeded inputs, with every input and output printed as hex, so that a tool on the host
// that shares none of this code can compute the same outputs.
//
//     cbc KEY IV PLAIN CIPHER
//     xts KEY1 KEY2 SECTOR PLAIN CIPHER
//     ccm KEY NONCE AD PLAIN CIPHER TAG CIPHER_BYTEWISE TAG_BYTEWISE
//     chacha KEY NONCE BLOCK PLAIN CIPHER
//     drbg ENTROPY NONCE PERSONALISATION RESEED_ENTROPY RESEED_ADDITIONAL ADDITIONAL OUT1 OUT2 OUT3
//
// An empty field is "-". The generator is instantiated, generates 33 bytes, is reseeded, then generates
// with the additional input and once more without.
#include "crypto/aes/aes.h"
#include "crypto/aes/ccm.h"
#include "crypto/chacha/chacha.h"
#include "crypto/hash_drbg/hash_drbg.h"
#include "kern/log/printf.h"
#include "kernel_test.h"
#include "lib/string.h"

namespace {

// The seed fixes every input, so a run can be repeated exactly. Drawing one more value anywhere
// changes all the inputs after it.
constexpr uint32_t SEED = 4;
// The longest text in bytes: six AES blocks, or one and a half ChaCha blocks.
constexpr size_t MOST = 96;

void fill(test_random& random, uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; i++)
        bytes[i] = random.next();
}

void hex(const uint8_t* bytes, size_t length)
{
    printf(" ");
    // A mark for an empty field, without which the fields after it would seem to move up by one.
    if (length == 0)
        printf("-");
    for (size_t i = 0; i < length; i++)
        printf("%02x", bytes[i]);
}

// Returns the number of rounds, which the cipher calls need along with the schedule. Any length
// other than 16 or 24 is taken to be 32.
unsigned enc_key(aes_enc_key* key, const uint8_t* bytes, size_t length)
{
    return length == 16   ? aes_setenckey128(key, bytes)
           : length == 24 ? aes_setenckey192(key, bytes)
                          : aes_setenckey256(key, bytes);
}

unsigned dec_key(aes_dec_key* key, const uint8_t* bytes, size_t length)
{
    return length == 16   ? aes_setdeckey128(key, bytes)
           : length == 24 ? aes_setdeckey192(key, bytes)
                          : aes_setdeckey256(key, bytes);
}

constexpr size_t KEY_SIZES[] = {16, 24, 32};

} // namespace

KERNEL_TEST(print_cipher_outputs)
{
    test_random random(SEED);
    // Kept off the small kernel stack; tests run one at a time.
    static uint8_t key[32], key2[32], iv[16], chain[16], plain[MOST], out[MOST], back[MOST];
    static aes_enc_key enc;
    static aes_dec_key dec;

    for (size_t key_size : KEY_SIZES) {
        // One to six whole blocks, as CBC has no way to take a partial one.
        const size_t length = AES_BLOCK_SIZE * (1 + random.below(MOST / AES_BLOCK_SIZE));
        // The comma operator runs these from left to right, which keeps the order of the random
        // draws fixed.
        fill(random, key, key_size), fill(random, iv, sizeof iv), fill(random, plain, length);
        const unsigned rounds = enc_key(&enc, key, key_size);
        // The cipher advances the chaining value in place, so it works on a copy. The original is
        // needed again for decryption and for printing.
        memcpy(chain, iv, sizeof chain);
        aes_cbc_enc(&enc, plain, out, length, chain, rounds);
        memcpy(chain, iv, sizeof chain);
        // The key is set while the arguments are evaluated, so the schedule is ready before
        // decryption starts.
        aes_cbc_dec(&dec, out, back, length, chain, dec_key(&dec, key, key_size));
        CHECK(memcmp(back, plain, length) == 0);
        printf("cbc"), hex(key, key_size), hex(iv, sizeof iv), hex(plain, length), hex(out, length),
            printf("\n");
    }

    // XTS is defined for AES-128 and AES-256 only, so the 24-byte size is left out.
    for (size_t key_size : {16, 32}) {
        const size_t length = AES_BLOCK_SIZE * (1 + random.below(MOST / AES_BLOCK_SIZE));
        // Only the first 5 bytes are filled below. The other 11 stay zero, as in a little-endian
        // sector number.
        uint8_t sector[AES_BLOCK_SIZE] = {}, tweak[AES_BLOCK_SIZE];
        fill(random, key, key_size), fill(random, key2, key_size), fill(random, sector, 5);
        fill(random, plain, length);
        // The tweak is the sector number under the second key.
        aes_enc(&enc, sector, tweak, enc_key(&enc, key2, key_size));
        memcpy(chain, tweak, sizeof chain);
        // The schedule that held the second key is overwritten with the first. This is possible
        // only because the tweak has already been computed.
        aes_xts_enc(&enc, plain, out, length, chain, enc_key(&enc, key, key_size));
        memcpy(chain, tweak, sizeof chain);
        aes_xts_dec(&dec, out, back, length, chain, dec_key(&dec, key, key_size));
        CHECK(memcmp(back, plain, length) == 0);
        printf("xts"), hex(key, key_size), hex(key2, key_size), hex(sector, sizeof sector),
            hex(plain, length);
        hex(out, length), printf("\n");
    }

    // L is the size of the length field and M that of the tag, both in bytes. The nonce takes the
    // other 15 - L bytes, from 13 down to 7. The cases include empty associated data, an empty
    // text, a single byte and texts that end inside a block.
    struct {
        unsigned L, M;
        size_t ad_length, length;
    } const ccm_cases[] = {{2, 8, 9, 50}, {3, 16, 0, 17}, {8, 4, 31, 1}, {4, 10, 16, 0}, {2, 6, 70, MOST}};
    for (const auto& test : ccm_cases) {
        const size_t key_size = KEY_SIZES[random.below(3)];
        static uint8_t nonce[13], ad[MOST], tag[16], bytewise_tag[16], bytewise[MOST];
        fill(random, key, key_size), fill(random, nonce, 15 - test.L), fill(random, ad, test.ad_length);
        fill(random, plain, test.length);
        const unsigned rounds = enc_key(&enc, key, key_size);
        aes_ccm_state state;
        // Encrypting, encrypting bytewise and decrypting each need a state set up anew from the
        // same inputs.
        const auto begin = [&] {
            aes_ccm_init(&state, rounds, &enc, test.L, test.M, nonce, 15 - test.L, ad, test.ad_length,
                         test.length);
        };
        begin();
        aes_ccm_enc(&state, plain, out, test.length);
        aes_ccm_tag(&state, tag);
        begin();
        // One byte at a time, the state has to carry a partly used block from call to call. Both
        // results are printed, so the host tool can check each of them.
        for (size_t i = 0; i < test.length; i++)
            aes_ccm_enc(&state, plain + i, bytewise + i, 1);
        aes_ccm_tag(&state, bytewise_tag);
        begin();
        // Decrypts bytewise what was encrypted in one call, so the two ways of splitting the text
        // are also checked against each other.
        for (size_t i = 0; i < test.length; i++)
            aes_ccm_dec(&state, out + i, back + i, 1);
        CHECK(aes_ccm_verify(&state, tag));
        CHECK(memcmp(back, plain, test.length) == 0);
        printf("ccm"), hex(key, key_size), hex(nonce, 15 - test.L), hex(ad, test.ad_length);
        hex(plain, test.length), hex(out, test.length), hex(tag, test.M), hex(bytewise, test.length);
        hex(bytewise_tag, test.M), printf("\n");
    }

    // Less than a block, exactly one, and one and a half.
    for (size_t length : {size_t(1), size_t(64), size_t(MOST)}) {
        uint8_t nonce[CHACHA_NONCE_SIZE];
        // The starting block counter varies too, so that a stream that does not begin at block 0
        // is covered.
        const uint32_t block = random.below(3);
        fill(random, key, CHACHA_KEY_SIZE), fill(random, nonce, sizeof nonce), fill(random, plain, length);
        chacha_stream_xor(out, plain, length, block, nonce, key, 20);
        printf("chacha"), hex(key, CHACHA_KEY_SIZE), hex(nonce, sizeof nonce);
        printf(" %u", unsigned(block)), hex(plain, length), hex(out, length), printf("\n");
    }

    static uint8_t entropy[32], nonce[16], personal[20], reseed[32], additional[24], output[3][MOST];
    fill(random, entropy, sizeof entropy), fill(random, nonce, sizeof nonce);
    fill(random, personal, sizeof personal), fill(random, reseed, sizeof reseed);
    fill(random, additional, sizeof additional);
    static hash_drbg_state drbg;
    CHECK_EQ(nist_sha256_hash_drbg_instantiate(&drbg, entropy, sizeof entropy, nonce, sizeof nonce, personal,
                                               sizeof personal),
             0);
    // One byte more than a SHA-256 output, so a second hash is needed and cut short. The later
    // requests, 96 and 64 bytes, are whole multiples of 32.
    CHECK_EQ(nist_sha256_hash_drbg_generate(&drbg, output[0], 33, nullptr, 0), 0);
    // Only the first 7 of the 24 additional bytes go into the reseed, while the next request uses
    // them all. They are therefore printed twice, at both lengths.
    CHECK_EQ(nist_sha256_hash_drbg_reseed(&drbg, reseed, sizeof reseed, additional, 7), 0);
    CHECK_EQ(nist_sha256_hash_drbg_generate(&drbg, output[1], MOST, additional, sizeof additional), 0);
    // Comes after a request with additional input, so it also depends on how that request left the
    // state.
    CHECK_EQ(nist_sha256_hash_drbg_generate(&drbg, output[2], 64, nullptr, 0), 0);
    printf("drbg"), hex(entropy, sizeof entropy), hex(nonce, sizeof nonce), hex(personal, sizeof personal);
    hex(reseed, sizeof reseed), hex(additional, 7), hex(additional, sizeof additional);
    hex(output[0], 33), hex(output[1], MOST), hex(output[2], 64), printf("\n");
}

// The expected values here and in the self-tests come from the standards, or from other implementations.
#include "crypto/aes/aes_impl.h"
#include "crypto/aes/ccm.h"
#include "crypto/blake2/blake2s.h"
#include "crypto/chacha/chacha.h"
#include "crypto/hash_drbg/hash_drbg.h"
#include "crypto/keccak/keccak.h"
#include "kern/entropy/entpool.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"
#include "lib/string.h"

// Each self-test returns 0 when its own known answers match. The AES one takes a table of
// operations, which lets a later test hand it broken ones.
KERNEL_TEST(cipher_self_tests_pass)
{
    CHECK_EQ(entpool_selftest(), 0);
    CHECK_EQ(aes_keysched_selftest(), 0);
    CHECK_EQ(aes_selftest(&aes_sliced_impl), 0);
    CHECK_EQ(aes_ccm_selftest(), 0);
    CHECK_EQ(chacha_selftest(&chacha_ref_impl), 0);
    CHECK_EQ(blake2s_selftest(), 0);
    CHECK_EQ(nist_sha256_hash_drbg_initialize(), 0);
}

// The pool's answers show only the first two lanes of a permutation's result; that of the zero state shows
// every lane, the complemented ones among them.
KERNEL_TEST(keccak_permutes_every_lane)
{
    constexpr uint64_t ONCE[KECCAK_LANES] = {
        0xf1258f7940e1dde7, 0x84d5ccf933c0478a, 0xd598261ea65aa9ee, 0xbd1547306f80494d, 0x8b284e056253d057,
        0xff97a42d7f8e6fd4, 0x90fee5a0a44647c4, 0x8c5bda0cd6192e76, 0xad30a6f71b19059c, 0x30935ab7d08ffc64,
        0xeb5aa93f2317d635, 0xa9a6e6260d712103, 0x81a57c16dbcf555f, 0x43b831cd0347c826, 0x01f22f1a11a5569f,
        0x05e5635a21d9ae61, 0x64befef28cc970f2, 0x613670957bc46611, 0xb87c5a554fd00ecb, 0x8c3ee88a1ccf32c8,
        0x940c7922ae3a2614, 0x1841f924a2c509e4, 0x16f53526e70465c2, 0x75f644e97f30a13b, 0xeaf1ff7b5ceca249,
    };
    uint64_t lanes[KECCAK_LANES] = {};
    _zorvik_keccakf1600(lanes);
    for (size_t lane = 0; lane < KECCAK_LANES; lane++)
        CHECK_EQ(lanes[lane], ONCE[lane]);
}

// Implementations that are right but for one mode, which flips a bit of what it returns.
namespace {

// Flips a bit in the last byte, so a comparison that stops short of the whole block would miss it.
void wrong_enc(const aes_enc_key* key, const uint8_t* in, uint8_t* out, unsigned rounds)
{
    aes_sliced_impl.enc(key, in, out, rounds);
    out[AES_BLOCK_SIZE - 1] ^= 1;
}

void wrong_cbc_dec(const aes_dec_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* iv,
                   unsigned rounds)
{
    aes_sliced_impl.cbc_dec(key, in, out, length, iv, rounds);
    if (length > 0)
        out[0] ^= 1;
}

void wrong_xts_enc(const aes_enc_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* tweak,
                   unsigned rounds)
{
    aes_sliced_impl.xts_enc(key, in, out, length, tweak, rounds);
    // Only the second block is damaged, and a single block stays right. The self-test has to try a
    // longer text to notice.
    if (length > AES_BLOCK_SIZE)
        out[AES_BLOCK_SIZE] ^= 1;
}

// Right over a whole text, but the tweak that a following call would continue from is not handed back.
void forgetful_xts_dec(const aes_dec_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* tweak,
                       unsigned rounds)
{
    // The real code advances this copy, so the caller's tweak keeps its old value.
    uint8_t copy[AES_BLOCK_SIZE];
    memcpy(copy, tweak, sizeof copy);
    aes_sliced_impl.xts_dec(key, in, out, length, copy, rounds);
}

void wrong_ccm_dec1(const aes_enc_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* authctr,
                    unsigned rounds)
{
    aes_sliced_impl.ccm_dec1(key, in, out, length, authctr, rounds);
    // The decrypted text is right; only the running authentication state is damaged.
    authctr[0] ^= 1;
}

} // namespace

KERNEL_TEST(a_wrong_mode_fails_the_aes_self_test)
{
    // Each table starts as a full copy of the good one and has a single operation replaced below,
    // so a failure can come only from that mode.
    aes_impl_ops broken[5] = {aes_sliced_impl, aes_sliced_impl, aes_sliced_impl, aes_sliced_impl,
                              aes_sliced_impl};
    broken[0].enc = wrong_enc;
    broken[1].cbc_dec = wrong_cbc_dec;
    broken[2].xts_enc = wrong_xts_enc;
    broken[3].ccm_dec1 = wrong_ccm_dec1;
    broken[4].xts_dec = forgetful_xts_dec;
    for (const aes_impl_ops& impl : broken)
        CHECK_EQ(aes_selftest(&impl), -1);
}

KERNEL_TEST(ciphers_give_the_published_examples)
{
    uint8_t key[AES_BLOCK_SIZE], block[AES_BLOCK_SIZE], digest[BLAKE2S_MAX_DIGEST];
    // The example from FIPS 197: the key is 00 01 02 to 0f and the block 00 11 22 to ff.
    for (size_t i = 0; i < AES_BLOCK_SIZE; i++)
        key[i] = i, block[i] = i * 0x11;
    aes_enc_key schedule;
    // Setting the key returns the number of rounds. As an argument it is evaluated before the
    // call, so the schedule is filled by the time aes_enc reads it. The block is encrypted in
    // place.
    aes_enc(&schedule, block, block, aes_setenckey128(&schedule, key));
    CHECK(memcmp(block, "\x69\xc4\xe0\xd8\x6a\x7b\x04\x30\xd8\xcd\xb7\x80\x70\xb4\xc5\x5a", sizeof block) ==
          0);
    // Unkeyed, with a digest of full length, of which the first 8 bytes are compared.
    blake2s(digest, sizeof digest, nullptr, 0, "abc", 3);
    CHECK(memcmp(digest, "\x50\x8c\x5e\x8c\x32\x7c\x14\xe2", 8) == 0);
}

KERNEL_TEST(ccm_works_across_the_pieces_of_a_packet)
{
    // Bytes 9 to 58 of the 70 are encrypted. The 9 before them are the associated data, and the 11
    // after them must stay untouched.
    constexpr size_t SKIPPED = 9, LENGTH = 50;
    uint8_t plain[70], whole[sizeof plain], copy[sizeof plain], tag[8], packet_tag[8];
    for (size_t i = 0; i < sizeof plain; i++)
        plain[i] = whole[i] = i + 1;
    mbuf *chain = nullptr, **end = &chain;
    // Frees whatever has been chained by the time the test ends; chain is captured by reference,
    // as it is still null here.
    scope_exit free([&] { m_freem(chain); });
    // The pieces add up to 70 bytes. The text starts 2 bytes into the third piece and takes 18
    // bytes there, 1 from the fourth and 31 from the last, so AES blocks straddle the joins. The
    // empty piece must simply be passed over.
    for (size_t at = 0; int length : {7, 0, 20, 1, 42}) {
        mbuf* m = *end = m_get(MB_WAIT, MBT_DATA);
        memcpy(m->data, plain + at, m->len = length);
        at += length;
        end = &m->next;
    }

    aes_enc_key schedule;
    aes_ccm_state state;
    // The first bytes of the plain text also serve as key, nonce and associated data.
    const unsigned rounds = aes_setenckey128(&schedule, plain);
    // A run uses up the state, so each one begins with a new one. The nonce is 13 bytes because
    // CCM gives it 15 less the 2 bytes of the length field.
    const auto fresh = [&] {
        aes_ccm_init(&state, rounds, &schedule, 2, sizeof tag, plain, 13, plain, SKIPPED, LENGTH);
        return &state;
    };
    const auto holds = [&](const uint8_t* expected) {
        m_copydata(chain, 0, sizeof copy, copy);
        return memcmp(copy, expected, sizeof copy) == 0;
    };
    // The flat version gives the text and tag that the chained version has to match.
    aes_ccm_enc(fresh(), whole + SKIPPED, whole + SKIPPED, LENGTH);
    aes_ccm_tag(&state, tag);
    aes_ccm_enc_mbuf(fresh(), chain, SKIPPED, LENGTH, packet_tag);
    CHECK(holds(whole) && memcmp(tag, packet_tag, sizeof tag) == 0);
    CHECK(aes_ccm_dec_mbuf(fresh(), chain, SKIPPED, LENGTH, tag) && holds(plain));

    // The chain already holds the plain text again, so decrypting it once more cannot match the
    // tag.
    CHECK(!aes_ccm_dec_mbuf(fresh(), chain, SKIPPED, LENGTH, tag));
    // A failed check must leave the text zeroed and the rest as it was. This clearing has to
    // follow the last call of fresh, because the nonce reaches into the cleared bytes.
    memset(plain + SKIPPED, 0, LENGTH);
    CHECK(holds(plain));
}

// Known-answer tests for any implementation. The answers come from an independent one.
#include "crypto/aes/aes_ct.h"
#include "crypto/aes/aes_impl.h"
#include "crypto/selftest.h"
#include "kern/log/printf.h"

namespace {

// This table, aes_keybits and the answer tables below share one index: 0 is AES-128, 1 is AES-192
// and 2 is AES-256. A new size needs an entry at the same position in each of them.
constexpr unsigned aes_nrounds[] = {AES_128_NROUNDS, AES_192_NROUNDS, AES_256_NROUNDS};
constexpr unsigned aes_keybits[] = {128, 192, 256};
constexpr size_t KEY_SIZES = countof(aes_nrounds);
// The text is nine blocks. The odd count makes an implementation that works in pairs finish with a
// single block, a path that an even count would leave out when the text goes in whole.
constexpr size_t TEXT_SIZE = 144, MESSAGE_SIZE = 48;

// Serves as the key for the schedule, single-block and CBC tests, which read its first 16, 24 or
// 32 bytes, and as the plaintext of the XTS, CBC-MAC and CCM tests.
constexpr auto counting = counting_bytes<TEXT_SIZE>(0);
constexpr byte_array<32> zeros{};

// For the key 00 01 02 ... of each size.
constexpr hex_bytes<sizeof(aes_enc_key)> encryption_schedules[KEY_SIZES] = {
    "000102030405060708090a0b0c0d0e0fd6aa74fdd2af72fadaa678f1d6ab76feb692cf0b643dbdf1be9bc5006830b3fe"
    "b6ff744ed2c2c9bf6c590cbf0469bf4147f7f7bc95353e03f96c32bcfd058dfd3caaa3e8a99f9deb50f3af57adf622aa"
    "5e390f7df7a69296a7553dc10aa31f6b14f9701ae35fe28c440adf4d4ea9c02647438735a41c65b9e016baf4aebf7ad2"
    "549932d1f08557681093ed9cbe2c974e13111d7fe3944a17f307a78b4d2b30c5",
    "000102030405060708090a0b0c0d0e0f10111213141516175846f2f95c43f4fe544afef55847f0fa4856e2e95c43f4fe"
    "40f949b31cbabd4d48f043b810b7b34258e151ab04a2a5557effb5416245080c2ab54bb43a02f8f662e3a95d66410c08"
    "f501857297448d7ebdf1c6ca87f33e3ce510976183519b6934157c9ea351f1e01ea0372a995309167c439e77ff12051e"
    "dd7e0e887e2fff68608fc842f9dcc154859f5f237a8d5a3dc0c02952beefd63ade601e7827bcdf2ca223800fd8aeda32"
    "a4970a331a78dc09c418c271e3a41d5d",
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fa573c29fa176c498a97fce93a572c09c"
    "1651a8cd0244beda1a5da4c10640badeae87dff00ff11b68a68ed5fb03fc15676de1f1486fa54f9275f8eb5373b8518d"
    "c656827fc9a799176f294cec6cd5598b3de23a75524775e727bf9eb45407cf390bdc905fc27b0948ad5245a4c1871c2f"
    "45f5a66017b2d387300d4d33640a820a7ccff71cbeb4fe5413e6bbf0d261a7dff01afafee7a82979d7a5644ab3afe640"
    "2541fe719bf500258813bbd55a721c0a4e5a6699a9f24fe07e572baacdf8cdea24fc79ccbf0979e9371ac23c6d68de36",
};
// The same keys for the equivalent inverse cipher. Round keys stand in reverse order, so each
// entry begins with the last 16 bytes of its encryption schedule and ends with the key's own first
// 16 bytes; those in between have also gone through InvMixColumns.
constexpr hex_bytes<sizeof(aes_dec_key)> decryption_schedules[KEY_SIZES] = {
    "13111d7fe3944a17f307a78b4d2b30c513aa29be9c8faff6f770f58000f7bf031362a4638f2586486bff5a76f7874a83"
    "8d82fc749c47222be4dadc3e9c7810f572e3098d11c5de5f789dfe1578a2cccb2ec410276326d7d26958204a003f32de"
    "a8a2f5044de2c7f50a7ef79869671294c7c6e391e54032f1479c306d6319e50ca0db02992286d160a2dc029c2485d561"
    "8c56dff0825dd3f9805ad3fc8659d7fd000102030405060708090a0b0c0d0e0f",
    "a4970a331a78dc09c418c271e3a41d5dd6bebd0dc209ea494db073803e021bb98fb999c973b26839c7f9d89d85c68c72"
    "f77d6ec1423f54ef5378317f14b757441147659047cf663b9b0ece8dfc0bf1f0dcc1a8b667053f7dcc5c194ab5423a2e"
    "c6deb0ab791e2364a4055fbe568803abdd1b7cdaf28d5c158a49ab1dbbc497cb78c4f708318d3cd69655b701bfc093cf"
    "60dcef10299524ce62dbef152f9620cf4b4ecbdb4d4dcfda5752d7c74949cbde1a1f181d1e1b1c194742c7d74949cbde"
    "000102030405060708090a0b0c0d0e0f",
    "24fc79ccbf0979e9371ac23c6d68de3634f1d1ffbfceaa2ffce9e25f2558016e5e1648eb384c350a7571b746dc80e684"
    "c8a305808b3f7bd043274870d9b1e331b5708e13665a7de14d3d824ca9f151c274da7ba3439c7e50c81833a09a96ab41"
    "3ca69715d32af3f22b67ffade4ccd38ef85fc4f3374605f38b844df0528e98e1de69409aef8c64e7f84d0c5fcfab2c23"
    "aed55816cf19c100bcc24803d90ad51115c668bd31e5247d17c168b837e6207c7fd7850f61cc991673db890365c89d12"
    "2a2840c924234cc026244cc5202748c41a1f181d1e1b1c191217101516131411000102030405060708090a0b0c0d0e0f",
};
// One all-zero block encrypted under the counting key of each size.
constexpr hex_bytes<AES_BLOCK_SIZE> encrypted_zeros[KEY_SIZES] = {
    "c6a13b37878f5b826f4f8162a1c8d879",
    "916251821c73a522c396d62738019607",
    "f29000b62a499fd0a9f39a6add2e7780",
};
// The plaintext is 80 81 82 ... and the IV 20 21 22 ..., both built in aes_selftest_encdec_cbc();
// the key is again the counting one.
constexpr hex_bytes<TEXT_SIZE> cbc_ciphertexts[KEY_SIZES] = {
    "fef1a8b625f0c43a7108b623a6fb90ca9e646d95b5f54124d2e660da6c69c4a04daa94f6661eaa8568c56b2e777a68ff"
    "451545c59cbb3a23083a06ddc052d2b747aa1cc7b5a97d04606778f6b9ba2684457244eda3d3a03f19ee3f9459524b13"
    "fd81ccf9f229d7ecde0356014a1986c087cee1cc13f12eda3ffea464e748b47b73625a805e0120a50ad798a7d98bffc2",
    "a687f09268c8d642a8831c92658cd9fe0b1ac6962744d414fce785b271c71139ed36d35ca7f73dc9a2548bb4fae821f9"
    "fd6a4285de66d4c0a7d35be1e6aceaf9a31568f4664c237558ba7fcabf4056792fbfdf5f56cba0e422656a8f4fff116b"
    "57eb45eb9d7ffe9c8b30a8b07e27f8bc1ff81534364f467381904b4b464d0145a1c30ba85aabc18866c81a9417646ff4",
    "224c27f4ba378b27d3d6888adced644219603109f372d2c2d3e3ffcec5039fce99498af2e1bae2a8d732072db0b3bc67"
    "329a3e7d1623e72484e115039ca27a9534a8044e7931502676d110ceec13f7fb946b76505fb23e7cbe97e713069e2dc4"
    "4665a76937072537e54851a858e84d7cb5be2513bc11c2dedb00ef1c1debe3491cc0782976c0de3a0e968fead7424eb4",
};

// The keys of vectors 4 and 10 of IEEE Std 1619.
struct xts_case {
    // Index into aes_nrounds. It also decides how much of the two keys below counts: with index 0
    // only their first 16 bytes are filled and used.
    size_t size_index;
    hex_bytes<32> data_key, tweak_key;
    // First byte of the tweak block before its encryption; the other 15 are zero.
    uint8_t unit;
    hex_bytes<TEXT_SIZE> ciphertext;
};
constexpr xts_case xts_cases[] = {
    {0, "27182818284590452353602874713526", "31415926535897932384626433832795", 0x0,
     "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89cc78cf7f5e543445f8333d8fa7f560000"
     "05279fa5d8b5e4ad40e736ddb4d35412328063fd2aab53e5ea1e0a9f332500a5df9487d07a5c92cc512c8866c7e860ce"
     "93fdf166a24912b422976146ae20ce846bb7dc9ba94a767aaef20c0d61ad02655ea92dc4c4e41a8952c651d33174be51"},
    {2, "2718281828459045235360287471352662497757247093699959574966967627",
     "3141592653589793238462643383279502884197169399375105820974944592", 0xff,
     "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b5d31e276f8fe4a8d66b317f9ac683f44"
     "680a86ac35adfc3345befecb4bb188fd5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0"
     "c5cd4d5fff9dac89aeba122961d03a757123e9870f8acf1000020887891429ca2a3e7a7d7df7b10355165c8b9a6d0a7d"},
};

// For the zero key, after the first block and after all three.
constexpr hex_bytes<AES_BLOCK_SIZE> cbcmac_states[] = {
    "7aca0fd9bcd6ec7c9f97466616e6a282",
    "269ae5fc8c530ff76bd9ec0540f73513",
};
// The first half is the MAC state, the second the counter block. The counter is advanced before
// use, so the three message blocks take 00ff, 0100 and 0101, and the second step has to carry into
// the next byte.
constexpr hex_bytes<2 * AES_BLOCK_SIZE> ccm_start = "00000000000000000000000000000000"
                                                    "01000102030405060708090a0b0c00fe";
// The MAC halves equal cbcmac_states, because key, message and zero starting state are the same.
// The counter halves show the last value used: 00ff after one block, 0101 after three.
constexpr hex_bytes<2 * AES_BLOCK_SIZE> ccm_states[] = {
    "7aca0fd9bcd6ec7c9f97466616e6a28201000102030405060708090a0b0c00ff",
    "269ae5fc8c530ff76bd9ec0540f7351301000102030405060708090a0b0c0101",
};
constexpr hex_bytes<MESSAGE_SIZE> ccm_ciphertext =
    "a435075cdf2d67d3bf1f3693e443cb1ea0829c2a0b664605801771a17b09a7d5910bb396d15e293e7494746d6b25438c";

// Runs every mode of one implementation against the tables above. set_keys() loads the key that
// the following tests share, and a mismatch is printed and remembered in passed_ rather than
// ending the run, so one pass reports all failing modes.
class aes_test {
public:
    explicit aes_test(const aes_impl_ops* impl) : impl_(impl) {}

    bool run()
    {
        for (size_t i = 0; i < KEY_SIZES; i++) {
            set_keys(i, counting.data());
            aes_selftest_encdec(encrypted_zeros[i].data());
            aes_selftest_encdec_cbc(cbc_ciphertexts[i].data());
        }
        for (const xts_case& test : xts_cases)
            aes_selftest_encdec_xts(test);
        // The XTS cases leave their own keys behind, so the zero key must be loaded before the
        // CBC-MAC and CCM tests, whose answers hold for AES-128 only.
        set_keys(0, zeros.data());
        aes_selftest_cbcmac();
        aes_selftest_ccm();
        return passed_;
    }

private:
    // The attribute counts the implicit object as argument 1, hence format is 2 and the variable
    // arguments start at 3.
    [[gnu::format(printf, 2, 3)]] void fail(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        printf("%s ", impl_->name);
        vprintf(format, args);
        printf(": self-test failed\n");
        va_end(args);
        passed_ = false;
    }

    // Returns true on a mismatch, after dumping both buffers, so that the caller need only add the
    // name of the test.
    static bool wrong(const uint8_t* result, const uint8_t* expected, size_t length)
    {
        if (memcmp(result, expected, length) == 0)
            return false;
        dump_mismatch("was", result, expected, length);
        return true;
    }

    template <size_t Size>
    void check_guards(const guarded_buffer<Size>& buffer, const char* mode)
    {
        // Looks at both ends of the buffer that a mode wrote to. Since decryption runs in place in
        // the same buffer as encryption, one check after the last call covers both directions.
        if (!buffer.intact_before())
            fail("%s overrun preceding", mode);
        if (!buffer.intact_after())
            fail("%s overrun following", mode);
    }

    // Expands one key in both directions and keeps its round count and bit size for the calls and
    // messages that follow. It must precede any use of enc_ or dec_, which start out
    // uninitialized.
    void set_keys(size_t size_index, const uint8_t* key)
    {
        rounds_ = aes_nrounds[size_index];
        bits_ = aes_keybits[size_index];
        impl_->setenckey(&enc_, key, rounds_);
        impl_->setdeckey(&dec_, key, rounds_);
    }

    void aes_selftest_encdec(const uint8_t* expected)
    {
        guarded_buffer<AES_BLOCK_SIZE> out;
        impl_->enc(&enc_, zeros.data(), out.data, rounds_);
        if (wrong(out.data, expected, AES_BLOCK_SIZE))
            fail("AES-%u enc", bits_);
        // Decrypts in place what enc just produced. An enc and dec that were wrong but still
        // inverse to each other would pass here, which is why the ciphertext is compared first.
        impl_->dec(&dec_, out.data, out.data, rounds_);
        if (wrong(out.data, zeros.data(), AES_BLOCK_SIZE))
            fail("AES-%u dec", bits_);
        check_guards(out, "AES");
    }

    // Runs a chained mode over the text in two calls.
    template <typename Mode, typename Key>
    void split_run(Mode mode, const Key* key, const uint8_t* in, uint8_t* out, size_t split,
                   byte_array<AES_BLOCK_SIZE> chain)
    {
        // The chain is this function's own copy, so each run starts from the caller's original
        // value. The first call updates it and the second continues from there. With a split of 0
        // the first call has length 0 and must leave the chain as it was.
        mode(key, in, out, split, chain.data(), rounds_);
        mode(key, in + split, out + split, TEXT_SIZE - split, chain.data(), rounds_);
    }

    [[gnu::noinline]] void aes_selftest_encdec_cbc(const uint8_t* expected)
    {
        static constexpr auto text = counting_bytes<TEXT_SIZE>(0x80);
        static constexpr auto iv = counting_bytes<AES_BLOCK_SIZE>(0x20);
        guarded_buffer<TEXT_SIZE> out;
        // Tries every block boundary from 0 to 128. As the text has nine blocks, one of the two
        // parts always has an odd count: a split of 48, for instance, gives three blocks and then
        // six.
        for (size_t split = 0; split < TEXT_SIZE; split += AES_BLOCK_SIZE) {
            split_run(impl_->cbc_enc, &enc_, text.data(), out.data, split, iv);
            if (wrong(out.data, expected, TEXT_SIZE))
                split == 0 ? fail("AES-%u-CBC enc", bits_) : fail("AES-%u-CBC enc inc %u", bits_, split);
            // Overwrites the ciphertext with the plaintext, which also tests operation in place;
            // the next round of the loop encrypts into the buffer afresh.
            split_run(impl_->cbc_dec, &dec_, out.data, out.data, split, iv);
            if (wrong(out.data, text.data(), TEXT_SIZE))
                split == 0 ? fail("AES-%u-CBC dec", bits_) : fail("AES-%u-CBC dec inc %u", bits_, split);
        }
        check_guards(out, "AES-CBC");
    }

    [[gnu::noinline]] void aes_selftest_encdec_xts(const xts_case& test)
    {
        const uint8_t* expected = test.ciphertext.data();
        // The modes take a tweak that is already encrypted, so this block is first encrypted under
        // the tweak key, in the forward direction even for XTS decryption. Only then may
        // set_keys() replace that key with the data key.
        byte_array<AES_BLOCK_SIZE> tweak{test.unit};
        set_keys(test.size_index, test.tweak_key.data());
        impl_->enc(&enc_, tweak.data(), tweak.data(), rounds_);
        set_keys(test.size_index, test.data_key.data());

        // Whole, then in two calls: five blocks, which end in a single one, and four, which go in pairs.
        static constexpr size_t splits[] = {0, 5 * AES_BLOCK_SIZE};
        guarded_buffer<TEXT_SIZE> out;
        for (size_t split : splits) {
            const char* how = split == 0 ? "" : " incremental";
            split_run(impl_->xts_enc, &enc_, counting.data(), out.data, split, tweak);
            if (wrong(out.data, expected, TEXT_SIZE))
                fail("AES-%u-XTS enc%s", bits_, how);
            split_run(impl_->xts_dec, &dec_, out.data, out.data, split, tweak);
            if (wrong(out.data, counting.data(), TEXT_SIZE))
                fail("AES-%u-XTS dec%s", bits_, how);
        }
        check_guards(out, "AES-XTS");
    }

    // The message goes in as one block and then two.
    static constexpr size_t steps[] = {0, AES_BLOCK_SIZE, MESSAGE_SIZE};

    void aes_selftest_cbcmac()
    {
        uint8_t auth[AES_BLOCK_SIZE] = {};
        for (size_t i = 0; i < countof(cbcmac_states); i++) {
            // auth carries the state from one call to the next: the first covers bytes 0 to 15,
            // the second bytes 16 to 47. An error in the first therefore normally shows up in the
            // second too.
            impl_->cbcmac_update1(&enc_, &counting[steps[i]], steps[i + 1] - steps[i], auth, rounds_);
            if (wrong(auth, cbcmac_states[i].data(), sizeof auth))
                fail("AES-128 CBC-MAC (%u)", steps[i + 1]);
        }
    }

    // Serves both directions. The MAC covers the plaintext either way and the counter advances by
    // the same amount, so each direction starts again from ccm_start and has to reach the same
    // ccm_states.
    void ccm_steps(decltype(aes_ccm_enc1)* step, const char* direction, const uint8_t* in, uint8_t* out)
    {
        uint8_t authctr[2 * AES_BLOCK_SIZE];
        memcpy(authctr, ccm_start.data(), sizeof authctr);
        for (size_t i = 0; i < countof(ccm_states); i++) {
            step(&enc_, in + steps[i], out + steps[i], steps[i + 1] - steps[i], authctr, rounds_);
            if (wrong(authctr, ccm_states[i].data(), sizeof authctr))
                fail("AES-128 CCM %s auth/ctr (%u)", direction, steps[i + 1]);
        }
    }

    void aes_selftest_ccm()
    {
        uint8_t out[MESSAGE_SIZE];
        ccm_steps(impl_->ccm_enc1, "encrypt", counting.data(), out);
        if (wrong(out, ccm_ciphertext.data(), sizeof out))
            fail("AES-128 CCM ciphertext");
        // Uses the ciphertext just produced as input and output at once, so a decryption that
        // reads a block after overwriting it fails here.
        ccm_steps(impl_->ccm_dec1, "decrypt", out, out);
        if (wrong(out, counting.data(), sizeof out))
            fail("AES-128 CCM plaintext");
    }

    aes_enc_key enc_;
    aes_dec_key dec_;
    const aes_impl_ops* impl_;
    unsigned rounds_ = 0, bits_ = 0;
    // Only fail() changes this, and nothing sets it back to true.
    bool passed_ = true;
};

} // namespace

// If probe() returns nonzero, the result is -1 and none of the implementation's other functions is
// called.
int aes_selftest(const aes_impl_ops* impl) { return impl->probe() == 0 && aes_test(impl).run() ? 0 : -1; }

// Checks the standard-format schedules of the aes_ct core directly, so it takes no implementation
// and prints nothing.
int aes_keysched_selftest()
{
    uint32_t words[AES_KEY_WORDS];
    for (size_t i = 0; i < KEY_SIZES; i++) {
        // For AES-128 this gives a 16-byte key and 16 * 11 = 176 bytes of schedule; for AES-256,
        // 32 and 240. Only that much is compared, as shorter schedules leave the rest of words
        // unwritten.
        const size_t key_size = aes_keybits[i] / 8, size = AES_BLOCK_SIZE * (aes_nrounds[i] + 1);
        // The order matters: both schedules use the same array, so the encryption one has to be
        // compared before aes_ct_keysched_stddec() overwrites it.
        if (aes_ct_keysched_stdenc(words, counting.data(), key_size) != aes_nrounds[i] ||
            memcmp(words, encryption_schedules[i].data(), size) != 0 ||
            aes_ct_keysched_stddec(words, counting.data(), key_size) != aes_nrounds[i] ||
            memcmp(words, decryption_schedules[i].data(), size) != 0)
            return -1;
    }
    return 0;
}

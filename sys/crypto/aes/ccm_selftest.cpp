// The first seven packet vectors of RFC 3610. A packet is the bytes 00 01 02 ..., its header first.
#include "crypto/aes/ccm.h"
#include "crypto/selftest.h"
#include "kern/log/printf.h"

namespace {

constexpr char TEST_NAME[] = "aes_ccm_selftest";
// One flag byte, the nonce and the length field must fill a cipher block, which aes_ccm_init()
// asserts: 1 + 13 + 2 = 16. The two maxima are the longest entries of the table below.
constexpr unsigned LENGTH_FIELD = 2, NONCE_SIZE = 13, MAX_PAYLOAD = 25, MAX_TAG = 10;
// Long enough for header and payload together in the largest cases: 8 + 25 in the third, 12 + 21
// in the sixth.
constexpr auto packet = counting_bytes<33>(0);

// The header is the number of leading packet bytes that are authenticated but not encrypted. The
// plaintext needs no field, as it is the packet bytes right after the header.
struct ccm_case {
    hex_bytes<NONCE_SIZE> nonce;
    size_t header;
    hex_bytes<MAX_PAYLOAD> ciphertext;
    hex_bytes<MAX_TAG> tag;
};
constexpr ccm_case cases[] = {
    {"00000003020100a0a1a2a3a4a5", 8, "588c979a61c663d2f066d0c2c0f989806d5f6b61dac384", "17e8d12cfdf926e0"},
    {"00000004030201a0a1a2a3a4a5", 8, "72c91a36e135f8cf291ca894085c87e3cc15c439c9e43a3b", "a091d56e10400916"},
    {"00000005040302a0a1a2a3a4a5", 8, "51b1e5f44a197d1da46b0f8e2d282ae871e838bb64da859657",
     "4adaa76fbd9fb0c5"},
    {"00000006050403a0a1a2a3a4a5", 12, "a28c6865939a9a79faaa5c4c2a9d4a91cdac8c", "96c861b9c9e61ef1"},
    {"00000007060504a0a1a2a3a4a5", 12, "dcf1fb7b5d9e23fb9d4e131253658ad86ebdca3e", "51e83f077d9c2d93"},
    {"00000008070605a0a1a2a3a4a5", 12, "6fc1b011f006568b5171a42d953d469b2570a4bd87", "405a0443ac91cb94"},
    {"00000009080706a0a1a2a3a4a5", 8, "0135d1b2c95f41d5d1d4fec185d166b8094e999dfed96c",
     "048c56602c97acbb7490"},
};

class ccm_test {
public:
    // key_ is declared before rounds_, so it exists by the time this initializer fills it.
    ccm_test() : rounds_(aes_setenckey128(&key_, counting_bytes<16>(0xc0).data())) {}

    bool run()
    {
        for (unsigned i = 0; i < countof(cases); i++)
            run_case(i, cases[i]);
        // The cases write only to the data between the guards and never reset these, so one check
        // at the end covers all of them.
        if (!text_.intact_before() || !text_.intact_after())
            fail("%s: buffer overrun\n");
        if (!tag_.intact_before() || !tag_.intact_after())
            fail("%s: tag overrun\n");
        return passed_;
    }

private:
    // Records the failure and lets the run go on, so that later cases are still reported. A format
    // without %u leaves the number unused, which printf allows.
    void fail(const char* format, unsigned number = 0)
    {
        printf(format, TEST_NAME, number);
        passed_ = false;
    }

    void fail_showing(const char* format, unsigned number, const uint8_t* result, const uint8_t* expected,
                      size_t length)
    {
        char label[32];
        snprintf(label, sizeof label, format, TEST_NAME, number);
        dump_mismatch(label, result, expected, length);
        passed_ = false;
    }

    // Runs the text through in place, in uneven pieces.
    void process(const ccm_case& test, decltype(aes_ccm_enc)* direction)
    {
        const size_t length = test.ciphertext.size;
        // Each pass needs a new init, since taking or verifying the tag leaves the state finished.
        aes_ccm_init(&state_, rounds_, &key_, LENGTH_FIELD, test.tag.size, test.nonce.data(), NONCE_SIZE,
                     packet.data(), test.header, length);

        // The pieces add up to the length, which must be at least 4 or the subtraction wraps. 23
        // bytes go as 1, 2, 19 and 1: the third piece completes the first block with 13 bytes and
        // puts 6 into the next, and the last leaves 7 there for the tag step to finish.
        const size_t pieces[] = {1, 2, length - 4, 1};
        for (uint8_t* at = text_.data; size_t piece : pieces) {
            direction(&state_, at, at, piece);
            at += piece;
        }
    }

    void run_case(unsigned number, const ccm_case& test)
    {
        const size_t length = test.ciphertext.size, tag_length = test.tag.size;
        const uint8_t* payload = &packet[test.header];

        memcpy(text_.data, payload, length);
        process(test, aes_ccm_enc);
        aes_ccm_tag(&state_, tag_.data);
        if (memcmp(text_.data, test.ciphertext.data(), length) != 0)
            fail_showing("%s: ctxt %u", number, text_.data, test.ciphertext.data(), length);
        if (memcmp(tag_.data, test.tag.data(), tag_length) != 0)
            fail_showing("%s: tag %u", number, tag_.data, test.tag.data(), tag_length);

        // The buffers still hold what the encryption produced, so this is a round trip over its
        // own ciphertext and tag.
        process(test, aes_ccm_dec);
        if (!aes_ccm_verify(&state_, tag_.data))
            fail("%s: verify %u failed\n", number);
        if (memcmp(text_.data, payload, length) != 0)
            fail_showing("%s: ptxt %u", number, text_.data, payload, length);

        // A single flipped bit has to be enough for rejection. The ciphertext is copied in again
        // because the pass above decrypted it in place.
        tag_.data[0] ^= 0x80;
        memcpy(text_.data, test.ciphertext.data(), length);
        process(test, aes_ccm_dec);
        if (aes_ccm_verify(&state_, tag_.data))
            fail("%s: forgery %u succeeded\n", number);
    }

    aes_enc_key key_;
    unsigned rounds_;
    aes_ccm_state state_;
    guarded_buffer<MAX_PAYLOAD> text_;
    guarded_buffer<MAX_TAG, 0x53> tag_;
    bool passed_ = true;
};

} // namespace

int aes_ccm_selftest() { return ccm_test().run() ? 0 : -1; }

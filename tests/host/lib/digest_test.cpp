/*
 * Hashes a fixed set of messages with MD5 and the SHA family through their init, update and final
 * calls, and checks the tail of each digest against a known value. A second test works below that
 * interface for SHA-256 and SHA-512, and reads the result from the state words in the context.
 */
#include <gtest/gtest.h>

#include "lib/digest.h"
#include "lib/endian.h"

namespace {

// The standards' examples: one block, two blocks for each block size, and a million letters.
const std::string messages[] = {
    "abc",
    "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
    "nopqrstu",
    std::string(1'000'000, 'a'),
};

// Feeds each message in pieces of growing size, and compares the digest's last eight bytes.
template <size_t Size, typename Context>
void expect_endings(void (*init)(Context*), void (*update)(Context*, const void*, size_t),
                    void (*final)(uint8_t*, Context*), std::vector<uint64_t> endings)
{
    // The endings are matched to the messages by position, so a new message needs a new ending in
    // each list below.
    for (size_t i = 0; i < countof(messages); ++i) {
        Context context;
        init(&context);
        // The first piece is empty and the next ones grow by one byte, so updates start at offsets
        // 0, 0, 1, 3, 6 and so on. In the 56-byte message the last piece would be 11 bytes at
        // offset 55, and min cuts it to 1.
        for (size_t done = 0, piece = 0; done < messages[i].size(); done += piece++)
            update(&context, &messages[i][done], min(piece, messages[i].size() - done));

        uint8_t digest[Size];
        final(digest, &context);
        EXPECT_EQ(load<be64>(digest + Size - sizeof(be64)), endings[i])
            << Size << "-byte digest of message " << i;
    }
}

TEST(Digests, MatchThePublishedVectors)
{
    expect_endings<MD5_DIGEST_LENGTH>(
        MD5Init, MD5Update, MD5Final,
        {0xd6963f7d28e17f72, 0xaae116d3876c664a, 0x062dfb55dc7d359c, 0xeea2a935c2296f21});
    expect_endings<SHA1_DIGEST_LENGTH>(
        SHA1Init, SHA1Update, SHA1Final,
        {0x7850c26c9cd0d89d, 0xf95129e5e54670f1, 0xb67091253a04a259, 0xdbad27316534016f});
    expect_endings<SHA224_DIGEST_LENGTH>(
        SHA224_Init, SHA224_Update, SHA224_Final,
        {0xbda0b3f7e36c9da7, 0xb4f58b1952522525, 0x14e6b8df265fc0b3, 0x1948b2ee4ee7ad67});
    expect_endings<SHA256_DIGEST_LENGTH>(
        SHA256_Init, SHA256_Update, SHA256_Final,
        {0xb410ff61f20015ad, 0xf6ecedd419db06c1, 0xafac45037afee9d1, 0x046d39ccc7112cd0});
    expect_endings<SHA384_DIGEST_LENGTH>(
        SHA384_Init, SHA384_Update, SHA384_Final,
        {0x58baeca134c825a7, 0x5fe95b1fe3c8452b, 0x66c3e9fa91746039, 0xae97ddd87f3d8985});
    expect_endings<SHA512_DIGEST_LENGTH>(
        SHA512_Init, SHA512_Update, SHA512_Final,
        {0x2a9ac94fa54ca49f, 0x54ec631238ca3445, 0x5e96e55b874be909, 0x4eadb217ad8cc09b});
}

// Callers that block the message themselves: "abc" is one padded block.
TEST(Digests, BlocksFoldAndTheLastLeavesTheDigestInTheState)
{
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // SHA-256 padding ends with the message length in bits as a big-endian 64-bit number; 24 fits
    // in its last byte.
    block[63] = 3 * 8;
    SHA256_CTX sha256;
    SHA256_Init(&sha256);
    SHA256_Transform(&sha256, block);
    EXPECT_EQ(sha256.state[7], 0xf20015adu);

    SHA512_CTX sha512;
    SHA512_Init(&sha512);
    SHA512_Update(&sha512, "abc", 3);
    SHA512_Last(&sha512);
    // The state holds host integers, so the word compares directly, without the big-endian load
    // used on digest bytes.
    EXPECT_EQ(sha512.state[7], 0x2a9ac94fa54ca49fu);
}

} // namespace

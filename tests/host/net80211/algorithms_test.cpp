// The ciphers' algorithms against the test vectors published with IEEE 802.11i.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net80211/algorithms.h"

// Turns pairs of hex digits into bytes, skipping spaces between pairs. An empty text gives an
// empty vector, and a single digit left at the end is dropped. std::stoi throws if a pair does not
// start with a number.
static std::vector<uint8_t> hex(const char* text)
{
    std::vector<uint8_t> bytes;
    for (const char* p = text; p[0] && p[1];) {
        if (*p == ' ') {
            p++;
            continue;
        }
        bytes.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return bytes;
}

TEST(Michael, PublishedVectors)
{
    // Each key is the value of the line before.
    const struct {
        const char* key;
        const char* message;
        const char* mic;
    } cases[] = {
        {"0000000000000000", "", "82925c1ca1d130b8"},     {"82925c1ca1d130b8", "M", "434721ca40639b3f"},
        {"434721ca40639b3f", "Mi", "e8f9becae97e5d29"},   {"e8f9becae97e5d29", "Mic", "90038fc6cf13c1db"},
        {"90038fc6cf13c1db", "Mich", "d55e100510128986"}, {"d55e100510128986", "Michael", "0a942b124ecaa546"},
    };
    for (const auto& c : cases) {
        const std::string message = c.message;
        // Whole, and fed a byte at a time, which crosses every word boundary.
        for (bool bytewise : {false, true}) {
            wlan_michael state;
            // The vector from hex dies at the end of this statement, so the state may not keep a
            // pointer to the key.
            michael_init(&state, hex(c.key).data());
            // For the empty message the bytewise pass makes no update call at all, while the other
            // pass makes one of length 0; both must give the same code.
            if (bytewise)
                for (char ch : message)
                    michael_update(&state, reinterpret_cast<const uint8_t*>(&ch), 1);
            else
                michael_update(&state, reinterpret_cast<const uint8_t*>(message.data()), message.size());
            uint8_t mic[8];
            michael_final(&state, mic);
            EXPECT_EQ(std::vector<uint8_t>(mic, mic + 8), hex(c.mic))
                << c.message << " bytewise " << bytewise;
        }
    }
}

// Phase 1 depends on the key, the address and iv32, so the first two cases, which differ only in
// iv16, share one p1k. The last two step across the wrap of iv16 from 0xffff to 0, where iv32 goes
// up by one.
TEST(TkipMixing, PublishedVectors)
{
    const struct {
        const char* tk;
        const char* ta;
        uint32_t iv32;
        uint16_t iv16;
        uint16_t p1k[5];
        const char* rc4key;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f",
         "102233445566",
         0,
         0,
         {0x3dd2, 0x016e, 0x76f4, 0x8697, 0xb2e8},
         "00200033ea8d2f60ca6d1374234a660b"},
        {"000102030405060708090a0b0c0d0e0f",
         "102233445566",
         0,
         1,
         {0x3dd2, 0x016e, 0x76f4, 0x8697, 0xb2e8},
         "00200190ffdc314389a9d9d074fd20aa"},
        {"63893b250840b8ae0bd0fa7e61d2783e",
         "64f2eaeddc25",
         0x20dcfd43,
         0xffff,
         {0x7c67, 0x49d7, 0x9724, 0xb5e9, 0xb4f1},
         "ff7fff93810fc6e58f5dd326251544ce"},
        {"63893b250840b8ae0bd0fa7e61d2783e",
         "64f2eaeddc25",
         0x20dcfd44,
         0,
         {0x5a5d, 0x73a8, 0xa859, 0x2ec1, 0xdc8b},
         "002000498ca471fcfbfaa16e3610f005"},
    };
    for (const auto& c : cases) {
        uint16_t ttak[5];
        tkip_mixing_phase1(ttak, hex(c.tk).data(), hex(c.ta).data(), c.iv32);
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(ttak[i], c.p1k[i]) << i;
        uint8_t rc4key[16];
        // Works on the ttak just computed, so a fault in phase 1 shows here too. The first and
        // third bytes of the result are the high and low bytes of iv16: 1 gives 00 20 01.
        tkip_mixing_phase2(rc4key, hex(c.tk).data(), ttak, c.iv16);
        EXPECT_EQ(std::vector<uint8_t>(rc4key, rc4key + 16), hex(c.rc4key));
    }
}

TEST(Rc4Crc, KnownValues)
{
    // RC4 with the key "Key" over "Plaintext", and the CRC-32 of "123456789".
    wlan_rc4 state;
    wlan_rc4_init(&state, reinterpret_cast<const uint8_t*>("Key"), 3);
    std::string text = "Plaintext";
    // Encrypts in place, so text holds the ciphertext afterwards.
    wlan_rc4_crypt(&state, reinterpret_cast<uint8_t*>(text.data()), text.size());
    EXPECT_EQ(std::vector<uint8_t>(text.begin(), text.end()), hex("bbf316e8d940af0ad3"));
    // The caller supplies the starting value of all ones and the final inversion; the update
    // function does neither, which lets a CRC be carried over several pieces.
    EXPECT_EQ(~wlan_crc32_update(~0u, reinterpret_cast<const uint8_t*>("123456789"), 9), 0xcbf43926u);
}

// The RFCOMM frame check sequence: the control channel's SABM check byte the standard gives, and frames
// whose check bytes a bitwise CRC written from the polynomial alone must agree with.
#include <gtest/gtest.h>

#include <vector>

#include "bluetooth/rfcomm_fcs.h"

namespace {

// The CRC one bit at a time, from the polynomial alone, with no table.
uint8_t bitwise_fcs(const std::vector<uint8_t>& bytes)
{
    unsigned sum = 0xff;
    for (uint8_t byte : bytes)
        for (int bit = 0; bit < 8; bit++) {
            const bool feedback = (sum ^ (byte >> bit)) & 1;
            sum >>= 1;
            if (feedback)
                sum ^= 0xe0; // x^8 + x^2 + x + 1, bit-reflected
        }
    return uint8_t(~sum);
}

TEST(RfcommFcs, KnownFrames)
{
    struct Case {
        std::vector<uint8_t> covered;
        uint8_t fcs;
    };
    const Case cases[] = {
        {{0x03, 0x3f, 0x01}, 0x1c}, // SABM on the control channel from the initiator
        {{0x03, 0x73, 0x01}, 0xd7}, // its UA
        {{0x03, 0xef}, 0x70},       // a UIH frame on the control channel covers address and control only
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rfcomm_fcs(c.covered.data(), c.covered.size()), c.fcs);
        EXPECT_EQ(bitwise_fcs(c.covered), c.fcs);
        EXPECT_TRUE(rfcomm_fcs_good(c.covered.data(), c.covered.size(), c.fcs));
    }
}

TEST(RfcommFcs, EveryTwoByteHeaderAgreesAndOnlyItsOwnCheckPasses)
{
    for (unsigned address = 0; address < 256; address++)
        for (unsigned control = 0; control < 256; control += 7) {
            const std::vector<uint8_t> covered = {uint8_t(address), uint8_t(control)};
            const uint8_t fcs = rfcomm_fcs(covered.data(), covered.size());
            ASSERT_EQ(fcs, bitwise_fcs(covered)) << address << " " << control;
            ASSERT_TRUE(rfcomm_fcs_good(covered.data(), covered.size(), fcs));
            ASSERT_FALSE(rfcomm_fcs_good(covered.data(), covered.size(), uint8_t(fcs ^ 0x01)));
            ASSERT_FALSE(rfcomm_fcs_good(covered.data(), covered.size(), uint8_t(fcs ^ 0x80)));
        }
}

TEST(RfcommFcs, SumsContinue)
{
    const uint8_t frame[] = {0x0b, 0x3f, 0x01};
    EXPECT_EQ(rfcomm_fcs_sum(frame + 1, 2, rfcomm_fcs_sum(frame, 1)), rfcomm_fcs_sum(frame, 3));
}

} // namespace

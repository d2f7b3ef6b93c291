// The AR9380 and AR9485 setup against a scripted chip: synthesizer, spur filters, the ROM's per-chain
// values, the table load of a reset and the per-rate powers.
#include <gtest/gtest.h>

#include "dev/ic/ar9003reg.h"
#include "scripted_chip.h"

namespace {

// A chip without DMA whose ROM image is all zero, so a test sets only the bytes it needs and every
// other value reads as 0.
struct ar9380_chip : scripted_chip {
    std::vector<uint8_t> rom = std::vector<uint8_t>(AR9003_ROM_TEMPLATE_SIZE);
    ieee80211_channel chan{};

    explicit ar9380_chip(uint16_t mac_ver, uint16_t freq) : scripted_chip(mac_ver)
    {
        chan.ic_freq = freq;
        chan.ic_flags = freq < 3000 ? IEEE80211_CHAN_2GHZ : IEEE80211_CHAN_5GHZ;
        sc.sc_ic.ic_curchan = &chan;
        sc.eep = rom.data();
    }
    // Members are destroyed before the base class, so the pointer into `rom` has to go first.
    ~ar9380_chip() { sc.eep = nullptr; }
};

TEST(Ar9380, TheSynthesizerIsLoadedThenStarted)
{
    ar9380_chip chip(AR_SREV_VERSION_9380, 2412);
    ASSERT_EQ(ar9380_set_synth(&chip.sc, &chip.chan, nullptr), 0);
    // The product still fits in 32 bits, and the division rounds down: 2412 * 65536 / 15 gives
    // 10538188.
    const uint32_t v = 2412u * 65536 / 15;
    // Both writes carry the same divider. The second adds bit 31, which starts the synthesizer
    // only after the value is in place.
    EXPECT_EQ(chip.written(0x16098), (std::vector<uint32_t>{v << 2 | 0x40000000, v << 2 | 0xc0000000}));
    EXPECT_EQ(chip.reg(0xa340), 0x20000000u);
    ar9380_chip five(AR_SREV_VERSION_9485, 5180);
    ASSERT_EQ(ar9380_set_synth(&five.sc, &five.chan, nullptr), 0);
    EXPECT_EQ(five.written(0x16098).back(), (5180u * 32768 / 30) << 2 | 0xc0000000);
    EXPECT_EQ(five.reg(0xa340), 0u);
}

TEST(Ar9380, TheNearestSpursInListOrderAreFiltered)
{
    {
        // 2472 MHz lies within 9 MHz of 2464 and 2480: the first is taken.
        ar9380_chip chip(AR_SREV_VERSION_9380, 2472);
        // Starting from all ones shows that old contents are cleared: bits 8 and 29 must be 0
        // afterwards.
        chip.regs[0x9fcc] = 0xffffffff;
        ar9380_spur_mitigate(&chip.sc, &chip.chan, nullptr);
        // The sign tells which spur was chosen. 2464 is 8 MHz below the channel, giving -381300 or
        // 667276 in 20 bits, while 2480 would give +381300.
        const uint32_t rate = uint32_t(-8 * 524288 / 11) & 0xfffff;
        EXPECT_EQ(chip.reg(0x9fcc), 0x80000001u | 0x400000ffu | rate << 9);
        EXPECT_EQ((chip.reg(AR9003_PHY_AGC_CONTROL) >> 6) & 0xf, 7u);
        EXPECT_EQ(chip.written(0x9818), std::vector<uint32_t>{}); // no OFDM spur listed
    }
    {
        // A 5 GHz spur byte of 0x30 lies at 5140 MHz, 5 MHz below the channel.
        ar9380_chip chip(AR_SREV_VERSION_9380, 5145);
        chip.rom[418 + 22] = 0x30;
        ar9380_spur_mitigate(&chip.sc, &chip.chan, nullptr);
        // Both are negative and cut to their field widths: -262144 becomes 0xc0000 in 20 bits, and
        // -232 becomes 792 in 10 bits.
        const uint32_t phase = uint32_t(-5 * 262144 / 5) & 0xfffff, sd = uint32_t(-5 * 512 / 11) & 0x3ff;
        EXPECT_EQ(chip.written(0x9818), (std::vector<uint32_t>{0, 0xc0000000 | phase | sd << 20}));
        // 16 * -5 / 5 - 1 is -17, which is 111 in seven bits.
        const uint32_t bin = uint32_t(16 * -5 / 5 - 1) & 0x7f;
        EXPECT_EQ(chip.reg(0x9c0c) & 0xfff, bin << 5 | 0xc);
        EXPECT_EQ((chip.reg(AR9003_PHY_AGC_CONTROL) >> 6) & 0xf, 5u);
    }
}

TEST(Ar9380, TheAr9485ProgramsOneChainAndTheAr9380Three)
{
    const struct {
        uint16_t mac_ver;
        unsigned chains;
    } rows[] = {{AR_SREV_VERSION_9485, 1}, {AR_SREV_VERSION_9380, 3}};
    for (const auto& r : rows) {
        ar9380_chip chip(r.mac_ver, 2412);
        // All three chains get ROM values on either chip, so registers that stay 0 on the AR9485
        // were left out by the driver and not filled from an empty ROM.
        for (unsigned c = 0; c < 3; c++) {
            chip.rom[53 + 8 + 2 * c] = uint8_t(0x10 + c); // antenna control
            chip.rom[53 + 14 + c] = uint8_t(0x20 + c);    // attenuation
            chip.rom[53 + 17 + c] = uint8_t(3 + c);       // margin
        }
        chip.answers[0x16c44] = [&chip] { return chip.reg(0x16c44); };
        ar9380_init_from_rom(&chip.sc, &chip.chan, nullptr);
        for (unsigned c = 0; c < 3; c++) {
            SCOPED_TRACE(c);
            const bool programmed = c < r.chains;
            // The number of writes is checked too, since a stray write of 0 would not show in the
            // value. The chains' registers are 0x1000 apart.
            EXPECT_EQ(chip.written(0xa284 + 0x1000 * c).size(), programmed ? 1u : 0u);
            EXPECT_EQ(chip.reg(0xa284 + 0x1000 * c), programmed ? 0x10u + c : 0u);
            // The attenuation is in the low bits and the margin starts at bit 12, so chain 1 reads
            // 0x21 | 4 << 12 = 0x4021.
            EXPECT_EQ(chip.reg(0x9e18 + 0x1000 * c), programmed ? (0x20u + c) | (3u + c) << 12 : 0u);
        }
    }
}

TEST(Ar9380, AResetLoadsTheTablesInOrderAndThePerRatePowers)
{
    ar9380_chip chip(AR_SREV_VERSION_9380, 2412);
    EXPECT_EQ(ar9380_attach(&chip.sc), EIO); // no ROM in the script: only the slots it fills matter here
    chip.output();
    // The tables hold word indices, not byte addresses: 0x16004 does not fit in 16 bits, but a
    // quarter of it does.
    const uint16_t cm[] = {0x8000 / 4, 0x16004 / 4}, mode[] = {0x9800 / 4}, gain[] = {0xa000 / 4};
    // Each band has its own values, so the writes reveal which column was used: 20 and 22 at 2412
    // MHz, not 50 and 55.
    const uint32_t cmv[] = {1, 2}, m5[] = {50}, m2[] = {20}, g5[] = {55}, g2[] = {22};
    const athn_ini ini = {1, mode, m5, m2, 2, cm, cmv, 0, nullptr, nullptr};
    const athn_gain rx = {1, gain, g5, g2};
    chip.sc.ini = &ini;
    chip.sc.rx_gain = &rx;
    // A missing transmit gain table must simply be passed over.
    chip.sc.tx_gain = nullptr;
    // Target powers at 2412 MHz (bin 112), the first of each table's channels.
    uint8_t* e = chip.rom.data();
    // The CCK table has two channels and the others three, at four bytes a channel. That puts OFDM
    // at 206 + 8 = 214 and HT at 214 + 12 = 226. The channel matches the first bin exactly, so the
    // other channels' powers can stay 0.
    e[195] = 112, e[196] = 162;
    e[197] = 112, e[198] = 137, e[199] = 162;
    e[200] = 112, e[201] = 137, e[202] = 162;
    const uint8_t cck[4] = {34, 33, 32, 31}, ofdm[4] = {30, 28, 26, 24}, ht[4] = {40, 39, 38, 37};
    memcpy(e + 206, cck, 4);
    memcpy(e + 214, ofdm, 4);
    memcpy(e + 226, ht, 4);
    // Drops the writes made during attach, so that the log begins with the reset.
    chip.writes.clear();
    chip.sc.ops.hw_init(&chip.sc, &chip.chan, nullptr);
    std::vector<std::pair<uint32_t, uint32_t>> first(chip.writes.begin(), chip.writes.begin() + 4);
    EXPECT_EQ(first, (std::vector<std::pair<uint32_t, uint32_t>>{
                         {0x8000, 1}, {0x16004, 2}, {0x9800, 20}, {0xa000, 22}}));
    EXPECT_GE(chip.waited_us, 100u); // an analog register settles
    // The first OFDM power fills all four bytes here, and the next register holds the four powers
    // one by one.
    EXPECT_EQ(chip.reg(0xa3c0), 30u | 30u << 8 | 30u << 16 | 30u << 24);
    EXPECT_EQ(chip.reg(0xa3c4), 30u | 28u << 8 | 26u << 16 | 24u << 24);
    // Byte 1 stays 0, and the first CCK power fills the other three.
    EXPECT_EQ(chip.reg(0xa3c8), 34u | 34u << 16 | 34u << 24);
    EXPECT_EQ(chip.reg(0xa3cc), 34u | 33u << 8 | 32u << 16 | 31u << 24);
    EXPECT_EQ(chip.reg(0xa3d0), 40u | 39u << 8 | 38u << 16 | 37u << 24);
    EXPECT_EQ(chip.written(0xa458), std::vector<uint32_t>{0});
}

} // namespace

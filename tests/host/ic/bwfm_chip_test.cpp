// bwfm's backplane code against a scripted chip: a register file whose enumeration ROM lists the cores of
// the test, read and written through the bus's register access.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dev/ic/bwfm_chip.h"

extern "C" void delay(int) {}

namespace {

constexpr uint32_t CC = 0x18000000, EROM = 0x18100000;

struct scripted_chip {
    std::map<uint32_t, uint32_t> regs;
    bwfm_chip chip = {};
};

uint32_t read32(bwfm_chip* chip, uint32_t address)
{
    auto& regs = static_cast<scripted_chip*>(chip->ch_bus)->regs;
    const auto it = regs.find(address);
    return it == regs.end() ? 0 : it->second;
}
void write32(bwfm_chip* chip, uint32_t address, uint32_t value)
{
    static_cast<scripted_chip*>(chip->ch_bus)->regs[address] = value;
}
int prepare(bwfm_chip*) { return 0; }
void activate(bwfm_chip*, uint32_t) {}
constexpr bwfm_buscore_ops ops = {read32, write32, prepare, nullptr, nullptr, activate};

struct core_row {
    uint16_t id;
    uint8_t rev;
    uint32_t base, wrap;
    unsigned masters, slaves;
};

// A chip whose ROM lists `cores`, each with a 4 KB slave region and a 4 KB slave wrapper.
scripted_chip make_chip(uint32_t id_word, const std::vector<core_row>& cores)
{
    scripted_chip s;
    s.chip.ch_ops = &ops;
    s.chip.ch_devname = "bwfm0";
    s.chip.ch_bus = &s;
    s.regs[CC] = id_word;
    s.regs[CC + 0x0fc] = EROM;
    uint32_t at = EROM;
    auto word = [&](uint32_t w) {
        s.regs[at] = w;
        at += 4;
    };
    for (const core_row& c : cores) {
        word(uint32_t(c.id) << 8 | 1);
        word(uint32_t(c.rev) << 24 | c.slaves << 19 | c.masters << 14 | 1);
        word(c.base | 5);              // a slave region of 4 KB
        word(0x12340000 | 3 << 4 | 5); // a region with a size descriptor, skipped
        word(0x00010000);              // its size
        word(c.wrap | 2 << 6 | 5);     // the wrapper
    }
    word(0xf);
    return s;
}

std::string attach(scripted_chip& s, int* result)
{
    s.chip.ch_bus = &s;
    testing::internal::CaptureStdout();
    *result = bwfm_chip_attach(&s.chip);
    return testing::internal::GetCapturedStdout();
}

TEST(BwfmChip, CortexR4ChipFindsItsCoresTcmAndSeparatePmu)
{
    scripted_chip s =
        make_chip(1u << 28 | 1u << 16 | 0x4373, {
                                                    {0x800, 50, 0x18000000, 0x18100000 + 0x1000, 1, 1},
                                                    {0x812, 3, 0x18001000, 0x18101000 + 0x1000, 1, 1},
                                                    {0x83e, 7, 0x18002000, 0x18102000 + 0x1000, 1, 1},
                                                    {0x827, 1, 0x18003000, 0x18103000 + 0x1000, 0, 0},
                                                });
    s.regs[0x18002000 + 0x004] = 2 | 1 << 4; // two A banks and one B bank
    s.regs[0x18002000 + 0x044] = 0x1f;       // 256 KB each
    s.regs[CC + 0x004] = 1u << 28;           // a PMU
    s.regs[CC + 0x0ac] = 1u << 6;            // as a core of its own
    s.regs[0x18003000 + 0x604] = 0x15;
    int result;
    const std::string out = attach(s, &result);
    ASSERT_EQ(result, 0) << out;
    EXPECT_STREQ(s.chip.ch_name, "4373");
    EXPECT_EQ(s.chip.ch_chiprev, 1);
    std::vector<uint16_t> ids;
    for (bwfm_core* c = s.chip.ch_cores; c; c = c->co_next)
        ids.push_back(c->co_id);
    EXPECT_EQ(ids, (std::vector<uint16_t>{0x827, 0x83e, 0x812, 0x800})); // newest first
    bwfm_core* cr4 = bwfm_chip_get_core(&s.chip, 0x83e);
    ASSERT_NE(cr4, nullptr);
    EXPECT_EQ(cr4->co_base, 0x18002000u);
    EXPECT_EQ(cr4->co_wrapbase, 0x18103000u);
    EXPECT_EQ(cr4->co_rev, 7);
    EXPECT_EQ(s.chip.ch_ramsize, 3u * 256 * 1024);
    EXPECT_EQ(s.chip.ch_rambase, 0x160000u);
    EXPECT_EQ(bwfm_chip_get_pmu(&s.chip)->co_id, 0x827);
    EXPECT_EQ(s.chip.ch_pmurev, 0x15u);
    // The CPU is left halted, its clock on and out of reset.
    EXPECT_EQ(s.regs[cr4->co_wrapbase + 0x408], 0x20u | 1);
    EXPECT_EQ(s.regs[cr4->co_wrapbase + 0x800], 0u);
    EXPECT_TRUE(bwfm_chip_ai_isup(&s.chip, cr4));
    bwfm_chip_detach(&s.chip);
}

TEST(BwfmChip, CortexM3ChipsSizeTheirSocramByBanksOrByTheOldFormula)
{
    struct row {
        uint8_t rev;
        uint32_t coreinfo, bankinfo, ramsize, srsize;
    };
    // Banked (revision 9): two banks of 16 × 8 KB with retention; chip 43430's save-restore size is fixed.
    // Revision 5: four banks of 32 KB, the last of 32 KB.
    for (const row& r : {row{9, 2 << 4, 0x1000f, 2 * 128 * 1024, 0x10000},
                         row{5, 4 << 4 | 1 | 2 << 20, 0, 4 * 32 * 1024, 0x10000}}) {
        scripted_chip s =
            make_chip(1u << 28 | 43430, {
                                            {0x800, 40, 0x18000000, 0x18100000 + 0x1000, 1, 1},
                                            {0x82a, 2, 0x18001000, 0x18101000 + 0x1000, 1, 1},
                                            {0x80e, r.rev, 0x18004000, 0x18104000 + 0x1000, 0, 1},
                                        });
        s.regs[0x18004000] = r.coreinfo;
        s.regs[0x18004000 + 0x040] = r.bankinfo;
        int result;
        const std::string out = attach(s, &result);
        ASSERT_EQ(result, 0) << out;
        EXPECT_STREQ(s.chip.ch_name, "43430");
        EXPECT_EQ(s.chip.ch_ramsize, r.ramsize) << int(r.rev);
        EXPECT_EQ(s.chip.ch_srsize, r.srsize);
        // Halting an M3 chip powers bank 3 of chip 43430 (the banked sizing selects other banks later).
        if (r.rev < 8) {
            EXPECT_EQ(s.regs[0x18004000 + 0x010], 3u);
        }
        EXPECT_EQ(s.regs.count(0x18004000 + 0x044), 1u);
        EXPECT_EQ(bwfm_chip_set_active(&s.chip, 0), 0);
        bwfm_chip_detach(&s.chip);
    }
}

TEST(BwfmChip, ChipsThatCannotBeDrivenSayWhy)
{
    struct row {
        uint32_t id_word;
        std::vector<core_row> cores;
        const char* message;
    };
    const row rows[] = {
        {1u << 28 | 0x4345, {}, "bwfm0: CPU core not detected\n"}, // the ROM starts with its end marker
        {0u << 28 | 0x4345, {}, "bwfm0: SoC interconnect SB is not supported\n"},
        {3u << 28 | 0x4345, {}, "bwfm0: SoC interconnect 3 unknown\n"},
        {1u << 28 | 0x4345,
         {{0x82a, 1, 0x18001000, 0x18101000 + 0x1000, 1, 1}},
         "bwfm0: RAM core not provided\n"},
    };
    for (const row& r : rows) {
        scripted_chip s = make_chip(r.id_word, r.cores);
        int result;
        EXPECT_EQ(attach(s, &result), r.message);
        EXPECT_EQ(result, 1);
        EXPECT_STREQ(s.chip.ch_name, "4345");
        EXPECT_EQ(bwfm_chip_set_active(&s.chip, 0), 1); // no CPU, or an M3 without RAM
        bwfm_chip_detach(&s.chip);
    }
}

TEST(BwfmChip, AResetThatNeverCompletesIsReportedAndTheSequenceGoesOn)
{
    scripted_chip s = make_chip(1u << 28 | 0x4373, {{0x83e, 1, 0x18002000, 0x18102000 + 0x1000, 1, 1}});
    s.chip.ch_bus = &s;
    bwfm_core core = {0x83e, 1, 0x18002000, 0x18103000, nullptr};
    // A core that is in reset and stays there: the release is tried 50 times.
    struct sticky {
        static uint32_t read(bwfm_chip* chip, uint32_t address)
        {
            return address == 0x18103000 + 0x800 ? 1 : read32(chip, address);
        }
    };
    const bwfm_buscore_ops stuck = {sticky::read, write32, prepare, nullptr, nullptr, activate};
    s.chip.ch_ops = &stuck;
    testing::internal::CaptureStdout();
    bwfm_chip_ai_reset(&s.chip, &core, 0, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bwfm0: timeout on core reset\n");
    EXPECT_EQ(s.regs[0x18103000 + 0x408], 1u);
}

} // namespace

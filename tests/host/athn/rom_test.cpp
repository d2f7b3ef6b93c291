// The AR9003 family's ROM: where the chip keeps it, the EEPROM's byte order, and the image rebuilt from
// the compressed store over the maker's templates.
#include <gtest/gtest.h>

#include <map>

#include "dev/ic/ar9003reg.h"
#include "scripted_chip.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t EEPROM_BASE = 0x2000, EEPROM_DATA = 0x4084, OTP_BASE = 0x14000, OTP_STATUS = 0x15f18,
                   OTP_DATA = 0x15f1c;
constexpr unsigned COMP_NONE = 0, COMP_BLOCK = 3, COMP_OTHER = 5;

// A store written from its top byte down: blocks of header, data and checksum.
struct store {
    bytes mem;
    uint32_t at;
    explicit store(uint32_t size, uint8_t fill = 0) : mem(size, fill), at(size - 1) {}

    void put(uint8_t b) { mem.at(at--) = b; }
    void block(unsigned code, uint8_t ref, const bytes& data, bool good_sum = true)
    {
        const uint32_t len = uint32_t(data.size());
        const uint32_t h = code << 5 | (ref & 0x1fu) | uint32_t(ref >> 5 & 1) << 15 | (len >> 4 & 0x7f) << 8 |
                           (len & 0xf) << 20;
        for (unsigned i = 0; i < 4; i++)
            put(uint8_t(h >> 8 * i));
        uint16_t sum = 0;
        for (uint8_t b : data) {
            put(b);
            sum = uint16_t(sum + b);
        }
        if (!good_sum)
            sum ^= 1;
        put(uint8_t(sum));
        put(uint8_t(sum >> 8));
    }
};

// Patch records {step, count, data...}.
bytes patches(std::initializer_list<bytes> records)
{
    bytes out;
    for (const bytes& r : records)
        out.insert(out.end(), r.begin(), r.end());
    return out;
}

struct rom_chip : scripted_chip {
    bytes eeprom, otp; // byte images; empty: nothing answers there
    uint32_t latch = 0xffff;
    int otp_reads_left = -1; // the OTP stops answering after this many reads

    explicit rom_chip(uint16_t mac_ver = AR_SREV_VERSION_9380) : scripted_chip(mac_ver)
    {
        for (uint32_t w = 0; w < AR9003_ROM_SIZE_9485 / 2; w++)
            answers[EEPROM_BASE + 4 * w] = [this, w] {
                // Read from odd addresses, word w gives byte 2w + 1 low and byte 2w + 2 high.
                latch =
                    eeprom.empty() ? 0xffff : uint32_t(at(eeprom, 2 * w + 2)) << 8 | at(eeprom, 2 * w + 1);
                return 0u;
            };
        answers[EEPROM_DATA] = [this] { return latch; };
        for (uint32_t a = 0; a < AR9003_ROM_SIZE_LARGE; a += 4)
            answers[OTP_BASE + a] = [this, a] {
                latch = a;
                return 0u;
            };
        answers[OTP_STATUS] = [this] {
            if (otp_reads_left == 0)
                return 0u;
            if (otp_reads_left > 0)
                otp_reads_left--;
            return 4u;
        };
        answers[OTP_DATA] = [this] {
            uint32_t w = 0;
            for (unsigned i = 0; i < 4; i++)
                w |= uint32_t(otp.empty() ? 0xff : at(otp, latch + i)) << 8 * i;
            return w;
        };
    }
    static uint8_t at(const bytes& b, uint32_t i) { return i < b.size() ? b[i] : 0xff; }

    int attach()
    {
        const int error = ar9380_attach(&sc);
        return error;
    }
    bytes image() const { return bytes(sc.eep, sc.eep + sc.eep_size); }
};

struct AthnRom : testing::Test {
    bytes tmpl = bytes(AR9003_ROM_TEMPLATE_SIZE);
    void SetUp() override
    {
        for (size_t i = 0; i < tmpl.size(); i++)
            tmpl[i] = uint8_t(i * 7 + 3);
        ar9380_def_rom = {uint32_t(tmpl.size()), tmpl.data()};
    }
    void TearDown() override { ar9380_def_rom = {}; }

    // The template over `size` bytes, the rest absent.
    bytes expected(uint32_t size, uint32_t image_size = AR9003_ROM_TEMPLATE_SIZE) const
    {
        bytes e(image_size, 0);
        std::copy(tmpl.begin(), tmpl.begin() + std::min<size_t>(size, tmpl.size()), e.begin());
        return e;
    }
};

const bytes MAC = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x56};

TEST_F(AthnRom, TemplateAndPatchesRebuildTheImageAndSkippedBlocksChangeNothing)
{
    rom_chip chip;
    store s(AR9003_ROM_SIZE_LARGE);
    // The MAC at 2, then chain masks 7/7 and both bands at 32 (8 bytes after the MAC's end, 24 on).
    s.block(COMP_BLOCK, 2, patches({{2, 6, 0x00, 0x03, 0x7f, 0x12, 0x34, 0x56}, {24, 2, 0x77, 0x03}}));
    s.block(COMP_BLOCK, 2, patches({{100, 1, 0xaa}}), false); // bad checksum
    s.block(COMP_BLOCK, 7, patches({{101, 1, 0xbb}}));        // no such template
    s.block(COMP_OTHER, 2, patches({{102, 1, 0xcc}}));        // no such compression
    s.block(COMP_NONE, 0, bytes(100, 0xdd));                  // a whole image, but too short
    chip.otp = s.mem;
    ASSERT_EQ(chip.attach(), 0) << chip.output();

    bytes want = expected(AR9003_ROM_SIZE_LARGE);
    std::copy(MAC.begin(), MAC.end(), want.begin() + 2);
    want[32] = 0x77;
    want[33] = 0x03;
    EXPECT_EQ(chip.image(), want);
    EXPECT_EQ(chip.sc.eep_base, 1023u);
    EXPECT_EQ(chip.sc.ops.read_rom_data, ar9003_read_otp_data);
    EXPECT_EQ(bytes(chip.sc.sc_ic.ic_myaddr, chip.sc.sc_ic.ic_myaddr + 6), MAC);
    EXPECT_EQ(chip.sc.txchainmask, 7);
    EXPECT_EQ(chip.sc.rxchainmask, 7);
    EXPECT_TRUE(chip.sc.flags & athn_flag::band_5ghz);
    EXPECT_TRUE(chip.sc.flags & athn_flag::band_2ghz);
    EXPECT_EQ(chip.output(), "");
}

TEST_F(AthnRom, APatchOutsideItsBlockOrTheStoreEndsThePatchingOfThatBlock)
{
    bytes past_store = patches({{40, 1, 0xaa}, {0, 1, 0xab}, {200, 2, 0xee, 0xee}});
    past_store.insert(past_store.end(), {255, 20}); // 244 + 255 + 20 is beyond the 512-byte store
    past_store.insert(past_store.end(), 20, 0xee);
    const struct {
        const char* what;
        bytes data;
        std::map<size_t, uint8_t> patched;
    } rows[] = {
        {"past the block's data", patches({{40, 1, 0xaa}, {0, 5, 0xee, 0xee}}), {{40, 0xaa}}},
        {"past the store", past_store, {{40, 0xaa}, {41, 0xab}, {242, 0xee}, {243, 0xee}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        rom_chip chip;
        store s(AR9003_ROM_SIZE_SMALL);
        s.block(COMP_BLOCK, 2, r.data);
        chip.otp = bytes(AR9003_ROM_SIZE_LARGE, 0xff); // blank at 1023: the store at 511 is taken
        std::copy(s.mem.begin(), s.mem.end(), chip.otp.begin());
        ASSERT_EQ(chip.attach(), 0) << chip.output();
        EXPECT_EQ(chip.sc.eep_base, 511u);
        bytes want = expected(AR9003_ROM_SIZE_SMALL);
        for (auto [at, b] : r.patched)
            want[at] = b;
        EXPECT_EQ(chip.image(), want);
    }
}

TEST_F(AthnRom, ATemplateCoversAtMostItsOwnSize)
{
    rom_chip chip(AR_SREV_VERSION_9485);
    store s(AR9003_ROM_SIZE_9485);
    bytes data = {250, 250};
    data.insert(data.end(), 250, 0);
    // Then 255 bytes on, one byte; then a record longer than the rest of the block.
    data.insert(data.end(), {255, 1, 0x5a, 255, 255, 0});
    s.block(COMP_BLOCK, 2, data);
    chip.eeprom = s.mem;
    ASSERT_EQ(chip.attach(), 0) << chip.output();
    EXPECT_EQ(chip.sc.eep_base, 4095u);
    EXPECT_EQ(chip.sc.ops.read_rom_data, ar9003_read_eep_data);
    bytes want = expected(AR9003_ROM_SIZE_9485, AR9003_ROM_SIZE_9485);
    std::fill(want.begin() + 250, want.begin() + 500, 0);
    want[755] = 0x5a;
    EXPECT_EQ(chip.image(), want);
}

TEST_F(AthnRom, OnlyTheFirstHundredBlocksAreRead)
{
    rom_chip chip;
    store s(AR9003_ROM_SIZE_LARGE);
    for (unsigned i = 0; i < 101; i++)
        s.block(COMP_BLOCK, 2, patches({{10, 1, uint8_t(i)}}));
    chip.otp = s.mem;
    ASSERT_EQ(chip.attach(), 0);
    EXPECT_EQ(chip.image()[10], 99); // each block starts again from the template
}

TEST_F(AthnRom, NoStoreAnywhereOrAFailingReadFailsTheAttach)
{
    {
        rom_chip chip;
        EXPECT_EQ(chip.attach(), EIO);
        EXPECT_EQ(chip.output(), "could not find ROM\n");
        EXPECT_EQ(chip.sc.eep, nullptr);
    }
    {
        rom_chip chip;
        store s(AR9003_ROM_SIZE_LARGE);
        s.block(COMP_BLOCK, 2, patches({{10, 1, 1}}));
        chip.otp = s.mem;
        chip.otp_reads_left = 8; // the search's header and this header, then silence
        EXPECT_EQ(chip.attach(), ETIMEDOUT);
        EXPECT_EQ(chip.output(), "could not read ROM\n");
        EXPECT_EQ(chip.sc.eep, nullptr);
    }
}

TEST(AthnRomBytes, EepromBytesRunDownwardsThroughTheWords)
{
    scripted_chip chip(AR_SREV_VERSION_9380);
    uint32_t latch = 0;
    for (uint32_t w = 0; w < 8; w++)
        chip.answers[EEPROM_BASE + 4 * w] = [&latch, w] {
            latch = (w + 1) * 0x11 << 8 | (w + 1) * 0x10; // word 3 is 0x4440
            return 0u;
        };
    chip.answers[EEPROM_DATA] = [&latch] { return latch; };
    struct row {
        uint32_t addr;
        int len;
        bytes want;
    };
    const row rows[] = {
        // Word 3 = 0x4440: an odd start takes its low byte, then word 2 high and low, word 1 high.
        {7, 4, {0x40, 0x33, 0x30, 0x22}},
        // An even start takes word 3's high byte, then its low byte, then word 2's high byte.
        {6, 3, {0x44, 0x40, 0x33}},
    };
    for (const row& r : rows) {
        bytes got(size_t(r.len));
        ASSERT_EQ(ar9003_read_eep_data(&chip.sc, r.addr, got.data(), r.len), 0);
        EXPECT_EQ(got, r.want) << "from " << r.addr;
    }
    chip.answers[EEPROM_DATA] = [] { return AR9003_EEPROM_STATUS_BUSY; };
    uint16_t word = 0;
    EXPECT_EQ(ar9003_read_eep_word(&chip.sc, 1, &word), ETIMEDOUT);
    EXPECT_EQ(word, 0xffff);
    EXPECT_EQ(chip.waited_us, 1000u * 10);
}

} // namespace

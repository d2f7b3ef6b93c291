/*
 * Builds EDID blocks byte by byte, hands them to the parser and compares the resulting description
 * with expected values. A test starts from an edid_block with a plausible header and identity,
 * changes bytes or fills descriptor slots, and calls finish() last, since the checksum covers what
 * was written before it. parse() then requires success and returns the description. The
 * standard-timing test needs no block and feeds two-byte codes straight to the decoder.
 */
#include "dev/videomode/edid.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// A block that is valid once finish() has put in the checksum.
struct edid_block {
    uint8_t bytes[EDID_BLOCK_SIZE] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};

    // The identity bytes are those the tests expect back: 0x10ac packs the letters 4, 5 and 12 in
    // five bits each, the year 30 counts from 1990, and the gamma 0x78 is 120, read as 120 + 100 =
    // 220 hundredths. The pairs of 0x01 mark the eight standard timings unused, so a fresh block
    // yields no modes.
    edid_block()
    {
        bytes[8] = 0x10, bytes[9] = 0xac; // "DEL"
        bytes[10] = 0x9a, bytes[11] = 0x13;
        bytes[12] = 0x12, bytes[13] = 0x34, bytes[14] = 0x56, bytes[15] = 0x78;
        bytes[16] = 7, bytes[17] = 30, bytes[18] = 1, bytes[19] = 3;
        bytes[23] = 0x78;
        for (int i = 38; i < 54; i++)
            bytes[i] = 0x01;
    }
    // The slots of 18 bytes start at 54, so slot 3 ends at 125, before the extension count and the
    // checksum. The caller keeps n within 0 to 3 and content within 18 bytes.
    void descriptor(int n, std::vector<uint8_t> content)
    {
        std::copy(content.begin(), content.end(), &bytes[54 + 18 * n]);
    }
    void text_descriptor(int n, uint8_t type, const char* text)
    {
        std::vector<uint8_t> d = {0, 0, 0, type, 0};
        // Five header bytes and 13 of text fill the slot exactly; short text is padded with
        // spaces, longer text is cut.
        for (size_t i = 0; i < 13; i++)
            d.push_back(i < strlen(text) ? text[i] : ' ');
        descriptor(n, d);
    }
    // Makes the 128 bytes add up to zero modulo 256. The sum leaves out the old checksum, so a
    // block can be changed and finished again. The pointer returned is into the block itself.
    const uint8_t* finish()
    {
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < EDID_BLOCK_SIZE; i++)
            sum = uint8_t(sum + bytes[i]);
        bytes[127] = uint8_t(-sum);
        return bytes;
    }
};

// 1024 × 768 at 60 Hz, as a detailed timing: 65 MHz, blanking 320 and 38, sync 24/136 and 3/6.
const std::vector<uint8_t> detailed_1024x768 = {0x64, 0x19, 0x00, 0x40, 0x41, 0x00, 0x26, 0x30, 0x18,
                                                0x88, 0x36, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18};

std::unique_ptr<edid_description> parse(const uint8_t* block)
{
    auto d = std::make_unique<edid_description>();
    EXPECT_EQ(edid_parse(block, d.get()), 0);
    return d;
}

TEST(edid, refuses_a_bad_header_or_checksum_and_leaves_the_description)
{
    edid_block block;
    block.finish();
    EXPECT_EQ(edid_is_valid(block.bytes), 0);
    block.bytes[127]++;
    EXPECT_EQ(edid_is_valid(block.bytes), EINVAL);
    auto d = std::make_unique<edid_description>();
    // The fill pattern makes any write by the failing parse visible: an untouched count reads
    // 0x5a5a5a5a.
    memset(d.get(), 0x5a, sizeof(*d));
    EXPECT_EQ(edid_parse(block.bytes, d.get()), -1);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(d.get())[0], 0x5a);
    EXPECT_EQ(d->mode_count, 0x5a5a5a5a);

    edid_block headless;
    headless.bytes[1] = 0;
    // The checksum is made after the header is damaged, so the header alone causes the refusal.
    EXPECT_EQ(edid_is_valid(headless.finish()), EINVAL);
}

TEST(edid, identity_names_gamma_and_chromaticity)
{
    edid_block block;
    block.text_descriptor(3, 0xfc, "LCD Monitor\n  ");
    block.bytes[25] = 0xee; // red x, y low bits 3, 2; green 3, 2
    block.bytes[27] = 0xa3;
    const auto d = parse(block.finish());
    EXPECT_STREQ(d->vendor_code, "DEL");
    EXPECT_STREQ(d->vendor_name, "Dell");
    EXPECT_STREQ(d->product_name, "LCD Monitor");
    EXPECT_STREQ(d->serial, "12345678");
    EXPECT_EQ(d->product_code, 0x139a);
    EXPECT_EQ(d->year, 2020);
    EXPECT_EQ(d->gamma, 220);
    // Ten bits, a fraction of 1024, become thousandths: 0xa3 with the low bits 3 is 655, and 655 *
    // 125 >> 7 is 639.
    EXPECT_EQ(d->red_x, (((0xa3 << 2) | 3) * 125) >> 7);
    EXPECT_EQ(d->red_y, (2 * 125) >> 7);

    for (const auto& [byte, gamma] : {std::pair{0xdc, 320}, {0xff, 100}}) {
        edid_block other;
        other.bytes[23] = uint8_t(byte);
        EXPECT_EQ(parse(other.finish())->gamma, gamma);
    }
}

TEST(edid, standard_timings_come_from_the_table_or_the_formula)
{
    display_mode mode;
    const uint8_t unused[][2] = {{0, 0}, {1, 1}, {0x20, 0x20}};
    for (const auto& pair : unused)
        EXPECT_EQ(edid_std_timing(pair, &mode), 0);

    // (0x81 + 31) * 8 is 1280; the top bits 10 of 0x80 mean 5:4, hence 1024 lines, and the low six
    // bits add 0 to 60 Hz. This mode is in the table and so has a name; a computed one has none.
    const uint8_t sxga[] = {0x81, 0x80};
    ASSERT_EQ(edid_std_timing(sxga, &mode), 1);
    EXPECT_STREQ(mode.name, "1280x1024x60");
    EXPECT_EQ(mode.dot_clock, 108000);

    // What an independent timing calculator gives for 1920 × 1080 at 60 Hz.
    const uint8_t full_hd[] = {0xd1, 0xc0};
    ASSERT_EQ(edid_std_timing(full_hd, &mode), 1);
    EXPECT_EQ(mode.name, nullptr);
    EXPECT_EQ(mode.flags, MODE_HSYNC_NEGATIVE | MODE_VSYNC_POSITIVE);
    EXPECT_EQ((std::vector<int>{mode.hdisplay, mode.hsync_start, mode.hsync_end, mode.htotal}),
              (std::vector<int>{1920, 2040, 2248, 2576}));
    EXPECT_EQ((std::vector<int>{mode.vdisplay, mode.vsync_start, mode.vsync_end, mode.vtotal}),
              (std::vector<int>{1080, 1081, 1084, 1118}));
    EXPECT_EQ(display_mode_refresh(mode), 60);

    // Some have so few lines that the formula's duty cycle goes below zero: they are made all the same, and
    // without an overflow.
    for (unsigned b0 = 0; b0 < 256; b0++)
        for (unsigned b1 = 0; b1 < 256; b1++) {
            const uint8_t pair[] = {uint8_t(b0), uint8_t(b1)};
            if (edid_std_timing(pair, &mode)) {
                EXPECT_EQ(mode.hdisplay, int(b0 + 31) * 8);
            }
        }
}

TEST(edid, a_detailed_timing_replaces_its_established_twin_and_is_preferred)
{
    edid_block block;
    block.bytes[36] = 0x08; // 1024x768x60
    block.bytes[35] = 0x20; // 640x480x60
    block.descriptor(0, detailed_1024x768);
    const auto d = parse(block.finish());
    // Three timings go in but two modes come out: the detailed one takes the place of the
    // established mode of equal size and rate, and its null name tells which was kept.
    ASSERT_EQ(d->mode_count, 2);
    EXPECT_STREQ(d->modes[0].name, "640x480x60");
    ASSERT_EQ(d->preferred_mode, &d->modes[1]);
    EXPECT_EQ(d->modes[1].name, nullptr);
    EXPECT_EQ(d->modes[1].htotal, 1344);
    EXPECT_EQ(d->modes[1].hsync_start, 1048);
    EXPECT_EQ(d->modes[1].vsync_end, 777);
    EXPECT_EQ(d->max_dot_clock, 65);
}

TEST(edid, timings_without_totals_or_in_stereo_are_skipped)
{
    edid_block block;
    std::vector<uint8_t> no_width = detailed_1024x768;
    no_width[2] = no_width[3] = no_width[4] = 0;
    block.descriptor(0, no_width);
    std::vector<uint8_t> no_height = detailed_1024x768;
    no_height[5] = no_height[6] = no_height[7] = 0;
    block.descriptor(1, no_height);
    std::vector<uint8_t> stereo = detailed_1024x768;
    stereo[17] |= 0x20;
    block.descriptor(2, stereo);
    const auto d = parse(block.finish());
    EXPECT_EQ(d->mode_count, 0);
    EXPECT_EQ(d->preferred_mode, nullptr);
    EXPECT_EQ(d->max_dot_clock, 0);
}

TEST(edid, range_and_text_descriptors)
{
    edid_block block;
    // After the limits 50-75 Hz and 30-82 kHz, 15 counts tens of MHz and gives 150. The tail
    // describes the second formula: 40 * 2 = 80 kHz, C 80 / 2 = 40, M 0x0258 = 600 with the low
    // byte first, J 40 / 2 = 20.
    block.descriptor(0, {0, 0, 0, 0xfd, 0, 50, 75, 30, 82, 15, 2, 0, 40, 80, 0x58, 0x02, 128, 40});
    block.text_descriptor(1, 0xfe, "first line\rx");
    block.text_descriptor(2, 0xff, "SN-0042");
    block.bytes[38] = 0x81, block.bytes[39] = 0x80; // 1280x1024x60, 108 MHz
    const auto d = parse(block.finish());
    EXPECT_TRUE(d->have_range);
    EXPECT_EQ(d->vmin, 50);
    EXPECT_EQ(d->hmax, 82);
    EXPECT_EQ(d->max_dot_clock, 150);
    EXPECT_TRUE(d->have_gtf2);
    EXPECT_EQ(d->gtf2_hfreq, 80);
    EXPECT_EQ(d->gtf2_c, 40);
    EXPECT_EQ(d->gtf2_m, 600);
    EXPECT_EQ(d->gtf2_j, 20);
    EXPECT_STREQ(d->comment, "first line");
    EXPECT_STREQ(d->serial, "SN-0042      ");

    // A range below the fastest mode is raised to it.
    block.bytes[54 + 9] = 5;
    // The 5 means 50 MHz, below the 108 MHz of the 1280x1024 mode.
    EXPECT_EQ(parse(block.finish())->max_dot_clock, 108);
}

TEST(edid, print_shows_the_modes_and_the_preferred_one)
{
    edid_block block;
    block.descriptor(0, detailed_1024x768);
    const auto d = parse(block.finish());
    testing::internal::CaptureStdout();
    edid_print(d.get());
    edid_print(nullptr);
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("Vendor: [DEL] Dell\n"), std::string::npos);
    EXPECT_NE(text.find("Gamma: 2.20\n"), std::string::npos);
    EXPECT_NE(text.find("\t1024x768 @ 60Hz (65000 1048 1184 1344 771 777 806 -H -V)\n"), std::string::npos);
    EXPECT_NE(text.find("Preferred mode: 1024x768 @ 60Hz\n"), std::string::npos);
    EXPECT_NE(text.find("Number of extension blocks: 0\n"), std::string::npos);
}

} // namespace

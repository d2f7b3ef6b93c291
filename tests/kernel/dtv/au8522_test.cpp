// The AU8522 demodulator over a stand-in chip: a log of the three-byte register writes, and a register file
// that the two-byte read pointer selects.
#include "dev/i2c/au8522.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "stand_in_bus.h"

namespace {

constexpr i2c_addr ADDRESS = 0x47;

// A logged write never changes `regs`, so a test sets by hand each register it wants read back.
struct chip {
    uint8_t regs[0x1000];
    uint16_t pointer;
    uint8_t writes[200][3];
    int nwrites;
} sim;

int chip_write(i2c_op, const uint8_t* c, size_t command_size)
{
    // The top two bits 01 mark a read pointer and the low 12 bits are the register: 0x45 0x41
    // selects 0x541.
    if (command_size == 2 && (c[0] & 0xc0) == 0x40) {
        sim.pointer = uint16_t((c[0] & 0x0f) << 8 | c[1]);
    } else if (command_size == 3) {
        // Past 200 entries a write still succeeds but is not logged, and the count stays at 200.
        if (sim.nwrites < 200)
            memcpy(sim.writes[sim.nwrites++], c, 3);
    } else {
        return EIO;
    }
    return 0;
}

int chip_read(uint8_t* data, size_t size)
{
    if (size != 1)
        return EIO;
    *data = sim.regs[sim.pointer & 0xfff];
    return 0;
}

constinit stand_in_chip stand_in = {.address = ADDRESS, .write = chip_write, .read = chip_read, .bus = {}};

au8522* open_chip(uint32_t if_freq)
{
    // Cleared before the open, because opening already writes registers that the first test
    // checks.
    sim = {};
    return au8522_open(nullptr, stand_in_bus(stand_in), ADDRESS, if_freq);
}

// The 8-VSB table and the 6 MHz writes as the chip's programming guide lists them, with the write prefix.
constexpr const char* VSB_WRITES =
    "80 90 84  c0 92 11  a0 05 00  80 91 80  80 a3 0c  80 a4 e8  80 81 c4  80 a5 40  80 a7 40  80 a6 67  "
    "82 62 20  82 1c 30  80 d8 1a  82 27 a0  81 21 ff  80 a8 f0  80 a9 05  80 aa 77  80 ab f0  80 ac 05  "
    "80 ad 77  80 ae 41  80 af 66  82 1b cc  82 1d 80  80 a4 e8  82 31 13  80 b5 fb  80 b6 8e  80 b7 39";

// Takes lower-case digits only: 'c' gives 12.
int hex_digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

} // namespace

KERNEL_TEST(au8522_sets_8vsb_and_reads_its_figures)
{
    au8522* au = open_chip(6000000);
    CHECK(au != nullptr);
    const uint8_t opening[2][3] = {{0x80, 0xa4, 0x20}, {0x81, 0x06, 0x01}};
    CHECK_EQ(sim.nwrites, 2);
    CHECK(memcmp(sim.writes, opening, sizeof opening) == 0);

    sim.nwrites = 0;
    CHECK_EQ(au8522_set_modulation(au, DTV_VSB_8), 0);
    int expected = 0;
    bool same = true;
    for (const char* p = VSB_WRITES; *p;) {
        uint8_t w[3];
        for (uint8_t& b : w) {
            while (*p == ' ')
                p++;
            b = uint8_t(hex_digit(p[0]) << 4 | hex_digit(p[1]));
            p += 2;
        }
        // The bound comes before the compare, so entries left in the log by earlier calls cannot
        // pass as new writes.
        same = same && expected < sim.nwrites && memcmp(sim.writes[expected], w, 3) == 0;
        expected++;
        while (*p == ' ')
            p++;
    }
    CHECK_EQ(sim.nwrites, 30);
    CHECK_EQ(expected, 30);
    CHECK(same);

    // 3 gives all five status bits and 1 gives none: the lowest bit alone is not enough.
    sim.regs[0x088] = 3;
    CHECK_EQ(au8522_get_dtv_status(au), 0x1fu);
    sim.regs[0x088] = 1;
    CHECK_EQ(au8522_get_dtv_status(au), 0u);
    for (auto [value, figure] : {std::pair{50, 125u}, {0, 250u}, {255, 115u}}) {
        sim.regs[0x311] = uint8_t(value);
        CHECK_EQ(au8522_get_snr(au), figure);
    }
    // A refused modulation changes nothing.
    sim.nwrites = 0;
    CHECK_EQ(au8522_set_modulation(au, 8), EINVAL);
    CHECK_EQ(sim.nwrites, 0);
    // Register 0x311 still holds 255 from the loop, so 115 shows that the 8-VSB figures stayed in
    // use.
    CHECK_EQ(au8522_get_snr(au), 115u);

    CHECK_EQ(au8522_set_modulation(au, DTV_QAM_64), 0);
    // The refused call logged nothing, so the count is this call's alone: 72 from the table and 3
    // for 6 MHz.
    CHECK_EQ(sim.nwrites, 72 + 3);
    // 14 and 15 straddle the lowest value that has a figure.
    for (auto [value, figure] : {std::pair{14, 0u}, {15, 290u}, {200, 190u}}) {
        sim.regs[0x522] = uint8_t(value);
        CHECK_EQ(au8522_get_snr(au), figure);
    }
    // Register 0x088 still holds 1, which read as no lock under 8-VSB, so the status must now come
    // from 0x541.
    sim.regs[0x541] = 0xa0;
    CHECK_EQ(au8522_get_dtv_status(au), 0x1fu);
    au8522_close(au);

    // Another intermediate frequency: the table, but not the 6 MHz writes.
    au = open_chip(4000000);
    // Drops the writes made by the open.
    sim.nwrites = 0;
    CHECK_EQ(au8522_set_modulation(au, DTV_QAM_256), 0);
    CHECK_EQ(sim.nwrites, 72);
    au8522_close(au);
}

// The LG3303 demodulator over a stand-in chip: a log of the register writes, and reads of n bytes from the
// register the last write without stop named.
#include "dev/i2c/lg3303.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "stand_in_bus.h"

namespace {

constexpr i2c_addr ADDRESS = 0x1c;

struct chip {
    uint8_t regs[256];
    uint8_t pointer;
    uint8_t writes[64][2];
    int nwrites;
} sim;

int chip_write(i2c_op op, const uint8_t* c, size_t command_size)
{
    if (command_size == 1 && !iic_op_stops(op))
        sim.pointer = c[0];
    else if (command_size == 2 && iic_op_stops(op) && sim.nwrites < 64)
        memcpy(sim.writes[sim.nwrites++], c, 2);
    else
        return EIO;
    return 0;
}

int chip_read(uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; i++)
        data[i] = sim.regs[uint8_t(sim.pointer + i)];
    return 0;
}

constinit stand_in_chip stand_in = {.address = ADDRESS, .write = chip_write, .read = chip_read, .bus = {}};

} // namespace

KERNEL_TEST(lg3303_sets_up_and_measures)
{
    sim = {};
    lg3303* lg = lg3303_open(nullptr, stand_in_bus(stand_in), ADDRESS, 0);
    CHECK(lg != nullptr);
    const uint8_t opening[3][2] = {{0x4c, 0x14}, {0x02, 0x00}, {0x02, 0x01}};
    CHECK_EQ(sim.nwrites, 3);
    CHECK(memcmp(sim.writes, opening, sizeof opening) == 0);

    sim.nwrites = 0;
    CHECK_EQ(lg3303_set_modulation(lg, DTV_VSB_8), 0);
    const uint8_t vsb[][2] = {{0x02, 0x00}, {0x02, 0x01}, {0x04, 0x00}, {0x0d, 0x40},
                              {0x0e, 0x87}, {0x0f, 0x8e}, {0x10, 0x01}, {0x47, 0x8b},
                              {0x00, 0x03}, {0x02, 0x00}, {0x02, 0x01}};
    CHECK_EQ(sim.nwrites, int(sizeof vsb / sizeof vsb[0]));
    CHECK(memcmp(sim.writes, vsb, sizeof vsb) == 0);
    // Without carrier lock only the signal bit of register 58 counts.
    sim.regs[0x58] = 0x01;
    sim.regs[0x1c] = 0x7f;
    CHECK_EQ(lg3303_get_dtv_status(lg), 0x01u);
    sim.regs[0x1c] = 0x80;
    sim.regs[0x38] = 0x01;
    CHECK_EQ(lg3303_get_dtv_status(lg), 0x1fu);

    sim.nwrites = 0;
    CHECK_EQ(lg3303_set_modulation(lg, 9), EINVAL);
    CHECK_EQ(lg3303_set_modulation(lg, DTV_QAM_64), 0);
    // The refused one still reset the chip; the QAM table follows its own reset, then mode 0.
    CHECK_EQ(sim.writes[2 + 2 + 11][0], 0x00);
    CHECK_EQ(sim.writes[2 + 2 + 11][1], 0x00);
    // A noise of 688128 / 100 is 20 dB: 5122 in 1/256 dB.
    sim.regs[0x1a] = uint8_t(6881 >> 8);
    sim.regs[0x1b] = uint8_t(6881 & 0xff);
    CHECK_EQ(lg3303_get_snr(lg), 5122u);
    CHECK_EQ(lg3303_get_signal_strength(lg), uint16_t(5122 * 65536 / 8960));
    sim.regs[0x1a] = sim.regs[0x1b] = 0;
    CHECK_EQ(lg3303_get_snr(lg), 0u);
    sim.regs[0x8b] = 0x12;
    sim.regs[0x8c] = 0x34;
    CHECK_EQ(lg3303_get_ucblocks(lg), 0x1234u);
    lg3303_close(lg);
}

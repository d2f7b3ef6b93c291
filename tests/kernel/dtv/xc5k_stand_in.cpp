// The XC5000 tuner driver over a stand-in chip on a stand-in I2C bus: 16-bit registers, a product id that
// turns from 0x2000 to 5000 once a firmware piece has arrived, and a log of what was written. The system
// test puts a made-up firmware file (or a damaged one, or none) on the disk and runs these by name:
// 40 writes of 100 bytes, write i to register 0x0100 + i with data byte k being (i + 2 + k) & 0xff, and one
// reset and one wait among them.
#include "dev/i2c/xc5000.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "stand_in_bus.h"

namespace {

constexpr i2c_addr ADDRESS = 0x61;
constexpr uint32_t IF_FREQ = 6000000;

struct chip {
    uint16_t regs[32];
    uint16_t pointer;
    uint16_t product;
    bool stuck_busy;
    int resets;
    uint8_t pieces[200][64];
    size_t piece_sizes[200];
    int npieces;
} sim;

struct write_entry {
    uint16_t reg, value;
};
write_entry writes[64];
int nwrites;

int chip_write(i2c_op, const uint8_t* c, size_t command_size)
{
    if (command_size == 2) {
        sim.pointer = uint16_t(c[0] << 8 | c[1]);
    } else if (command_size == 4) {
        const uint16_t reg = uint16_t(c[0] << 8 | c[1]), value = uint16_t(c[2] << 8 | c[3]);
        if (reg < 32)
            sim.regs[reg] = value;
        if (nwrites < 64)
            writes[nwrites++] = {reg, value};
    } else if (command_size > 4 && sim.npieces < 200) {
        memcpy(sim.pieces[sim.npieces], c, min(command_size, size_t(64)));
        sim.piece_sizes[sim.npieces++] = command_size;
        sim.product = XC5K_PRODUCT;
    }
    return 0;
}

int chip_read(uint8_t* d, size_t size)
{
    if (size != 2)
        return EIO;
    uint16_t value = sim.pointer < 32 ? sim.regs[sim.pointer] : 0;
    if (sim.pointer == 8)
        value = sim.product;
    else if (sim.pointer == 9)
        value = sim.stuck_busy ? 1 : 0;
    else if (sim.pointer == 4)
        value = 1;
    d[0] = uint8_t(value >> 8);
    d[1] = uint8_t(value);
    return 0;
}

int reset(void*)
{
    sim.resets++;
    return 0;
}

constinit stand_in_chip stand_in = {.address = ADDRESS, .write = chip_write, .read = chip_read, .bus = {}};

xc5k* open_chip(uint16_t product)
{
    sim = {};
    nwrites = 0;
    sim.product = product;
    return xc5k_open(nullptr, stand_in_bus(stand_in), ADDRESS, reset, nullptr, IF_FREQ, DTV_FE_ATSC);
}

uint16_t last_write(uint16_t reg)
{
    for (int i = nwrites - 1; i >= 0; i--)
        if (writes[i].reg == reg)
            return writes[i].value;
    return 0xffff;
}

} // namespace

KERNEL_TEST(xc5k_loads_its_firmware_and_tunes)
{
    xc5k* xc = open_chip(XC5K_PRODUCT_NO_FIRMWARE);
    CHECK(xc != nullptr);
    CHECK_EQ(sim.resets, 1);
    // Each 100-byte write goes as its register and 62 bytes, then its register and the other 36.
    CHECK_EQ(sim.npieces, 80);
    bool pieces_right = true;
    for (int i = 0; i < 40; i++) {
        for (int half = 0; half < 2; half++) {
            const int k = 2 * i + half;
            const size_t data = half == 0 ? 62 : 36;
            pieces_right = pieces_right && sim.piece_sizes[k] == 2 + data && sim.pieces[k][0] == 0x01 &&
                           sim.pieces[k][1] == uint8_t(i);
            for (size_t j = 0; j < data && pieces_right; j++)
                pieces_right = sim.pieces[k][2 + j] == uint8_t(i + 2 + half * 62 + j);
        }
    }
    CHECK(pieces_right);
    CHECK_EQ(last_write(0), 0);

    nwrites = 0;
    dtv_frontend_params p = {};
    p.frequency = 473000000;
    p.u.modulation = DTV_VSB_8;
    CHECK_EQ(xc5k_tune_dtv(xc, &p), 0);
    const write_entry wanted[] = {{13, 0}, {1, 0x8002}, {2, 0x00c0}, {5, 6144}, {11, 0x008a}, {16, 30160}};
    CHECK_EQ(nwrites, 6);
    CHECK(memcmp(writes, wanted, sizeof wanted) == 0);
    p.u.modulation = DTV_QAM_256; // cable
    CHECK_EQ(xc5k_tune_dtv(xc, &p), 0);
    CHECK_EQ(last_write(13), 1);
    p.u.modulation = 6;
    CHECK_EQ(xc5k_tune_dtv(xc, &p), EINVAL);
    p.u.modulation = DTV_VSB_8;
    p.frequency = 1740000;
    CHECK_EQ(xc5k_tune_dtv(xc, &p), ERANGE);

    xc5k_analog_params analog = {.source = 0, .frequency = 15328, .standard = 4096};
    CHECK_EQ(xc5k_tune_video(xc, &analog), 0);
    CHECK_EQ(last_write(16), 61312);
    analog.standard = 1;
    CHECK_EQ(xc5k_tune_video(xc, &analog), EINVAL);
    CHECK_EQ(xc5k_get_status(xc), 0x11u);

    // A chip that stays busy has not taken the write.
    sim.stuck_busy = true;
    p.frequency = 473000000;
    CHECK_EQ(xc5k_tune_dtv(xc, &p), EIO);
    xc5k_close(xc);
}

// With no file, or a damaged one, a chip without firmware cannot be opened; one with firmware can.
KERNEL_TEST(xc5k_without_a_good_firmware_file)
{
    CHECK(open_chip(XC5K_PRODUCT_NO_FIRMWARE) == nullptr);
    xc5k* xc = open_chip(XC5K_PRODUCT);
    CHECK(xc != nullptr);
    CHECK_EQ(sim.npieces, 0);
    xc5k_close(xc);
    CHECK(open_chip(0x1234) == nullptr);
}

// The XC3028 tuner driver over a stand-in chip that logs its I2C writes and answers the version request
// with 12 34. The system test puts a made-up firmware container (or a damaged one) on the disk and runs
// these by name: a base image writing 100 bytes after register byte 0x2a, then a reset; a standard image
// writing 0x51 0x52 0x53; a scode image of 16 bytes 0x60 + k; and an ATSC image of another type as a decoy.
#include "dev/i2c/xc3028.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "stand_in_bus.h"
#include "uvm/page.h"

namespace {

constexpr i2c_addr ADDRESS = 0x61;

struct chip {
    uint8_t transfers[32][80];
    size_t sizes[32];
    int count;
    int resets;
} sim;

int chip_write(i2c_op, const uint8_t* command, size_t command_size)
{
    if (sim.count < 32 && command_size <= 80) {
        memcpy(sim.transfers[sim.count], command, command_size);
        sim.sizes[sim.count++] = command_size;
    }
    return 0;
}

int chip_read(uint8_t* data, size_t size)
{
    const uint8_t version[2] = {0x12, 0x34};
    memcpy(data, version, min(size, sizeof version));
    return 0;
}

int reset(void*)
{
    sim.resets++;
    return 0;
}

constinit stand_in_chip stand_in = {.address = ADDRESS, .write = chip_write, .read = chip_read, .bus = {}};

xc3028* open_chip()
{
    sim = {};
    return xc3028_open(nullptr, stand_in_bus(stand_in), ADDRESS, reset, nullptr, XC3028);
}

bool transfer_is(int i, std::initializer_list<uint8_t> bytes)
{
    return i < sim.count && sim.sizes[i] == bytes.size() &&
           memcmp(sim.transfers[i], bytes.begin(), bytes.size()) == 0;
}

} // namespace

KERNEL_TEST(xc3028_uploads_its_images_and_tunes)
{
    xc3028* xc = open_chip();
    CHECK(xc != nullptr);
    // The open's own reset, then the base image's.
    CHECK_EQ(sim.resets, 2);
    // The base write: 0x2a at the head of pieces of 63 and 36 bytes.
    CHECK_EQ(sim.sizes[0], 64u);
    CHECK_EQ(sim.sizes[1], 37u);
    bool base = sim.transfers[0][0] == 0x2a && sim.transfers[1][0] == 0x2a;
    for (int k = 0; k < 99 && base; k++)
        base = (k < 63 ? sim.transfers[0][1 + k] : sim.transfers[1][1 + k - 63]) == uint8_t(k);
    CHECK(base);
    CHECK(transfer_is(2, {0x51, 0x52, 0x53}));
    CHECK(transfer_is(3, {0xa0, 0x00, 0x00, 0x00}));
    CHECK(transfer_is(4, {0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b}));
    CHECK(transfer_is(5, {0x00, 0x8c}));
    CHECK(transfer_is(6, {0x00, 0x04}));

    sim.count = 0;
    dtv_frontend_params p = {};
    p.frequency = 473000000;
    p.u.modulation = DTV_VSB_8;
    CHECK_EQ(xc3028_tune_dtv(xc, &p), 0);
    CHECK(transfer_is(0, {0x80, 0x02, 0x00, 0x00}));
    CHECK(transfer_is(1, {0x00, 0x00, 0x75, 0xd0}));
    p.u.modulation = DTV_QAM_256;
    CHECK_EQ(xc3028_tune_dtv(xc, &p), EINVAL);
    // A frequency below the chip's offset is refused before anything is sent.
    sim.count = 0;
    p.u.modulation = DTV_VSB_8;
    p.frequency = 1742187;
    CHECK_EQ(xc3028_tune_dtv(xc, &p), ERANGE);
    CHECK_EQ(sim.count, 0);
    xc3028_close(xc);
}

KERNEL_TEST(xc3028_refuses_a_bad_container) { CHECK(open_chip() == nullptr); }

// A container whose header counts far more images than it holds: the table the open keeps is sized by what
// the file can hold, not by the count.
KERNEL_TEST(xc3028_keeps_a_table_the_file_can_fill)
{
    const int free_before = uvm_availmem(true);
    xc3028* xc = open_chip();
    CHECK(xc != nullptr);
    const int taken = free_before - uvm_availmem(true);
    xc3028_close(xc);
    // 65535 entries would take some 500 pages.
    CHECK(taken < 64);
}

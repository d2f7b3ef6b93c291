#include "dev/i2c/lg3303.h"

#include "dev/dtv/dtv_math.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"

namespace {

struct reg_write {
    uint8_t reg, value;
};

constexpr reg_write init_data[] = {{0x4c, 0x14}};
constexpr reg_write qam_data[] = {{0x04, 0x00}, {0x0d, 0x00}, {0x0e, 0x00}, {0x0f, 0x00},
                                  {0x10, 0x00}, {0x51, 0x63}, {0x47, 0x66}, {0x48, 0x66},
                                  {0x4d, 0x1a}, {0x49, 0x08}, {0x4a, 0x9b}};
constexpr reg_write vsb_data[] = {{0x04, 0x00}, {0x0d, 0x40}, {0x0e, 0x87},
                                  {0x0f, 0x8e}, {0x10, 0x01}, {0x47, 0x8b}};

enum : uint8_t {
    REG_MODE = 0x00,
    REG_RESET = 0x02,
    REG_QAM_NOISE = 0x1a,
    REG_CARRIER = 0x1c,
    REG_VSB_LOCK = 0x38,
    REG_SIGNAL = 0x58,
    REG_VSB_NOISE = 0x6e,
    REG_QAM_LOCK = 0x8a,
    REG_UCBLOCKS = 0x8b,
};

constexpr uint8_t MODE_SERIAL = 0x40, MODE_QAM_256 = 0x01, MODE_VSB = 0x03;
constexpr uint32_t K_QAM_64 = 97939837, K_QAM_256 = 98026066, K_VSB = 73958000; // log10 of the noise scales
constexpr uint32_t FULL_SCALE_SNR = 8960;                                       // 35 dB in 1/256 dB

bool is_qam(int32_t m) { return m == int32_t(DTV_QAM_64) || m == int32_t(DTV_QAM_256); }

} // namespace

struct lg3303 {
    device* parent;
    i2c_tag* i2c;
    i2c_addr addr;
    int32_t modulation;
    uint32_t flags;
};

[[nodiscard]] static int write_1(lg3303* lg, uint8_t reg, uint8_t value)
{
    const uint8_t bytes[2] = {reg, value};
    TRY(iic_acquire_bus(lg->i2c, 0));
    const int error = iic_exec(lg->i2c, IIC_WRITE_STOP, lg->addr, bytes, sizeof bytes, nullptr, 0, 0);
    iic_release_bus(lg->i2c, 0);
    return error;
}

template <size_t N>
[[nodiscard]] static int write_table(lg3303* lg, const reg_write (&table)[N])
{
    for (const reg_write& w : table)
        TRY(write_1(lg, w.reg, w.value));
    return 0;
}

int lg3303_read(lg3303* lg, uint8_t reg, uint8_t* buffer, size_t length)
{
    TRY(iic_acquire_bus(lg->i2c, 0));
    int error = iic_exec(lg->i2c, IIC_WRITE, lg->addr, &reg, 1, nullptr, 0, 0);
    if (!error)
        error = iic_exec(lg->i2c, IIC_READ_STOP, lg->addr, nullptr, 0, buffer, length, 0);
    iic_release_bus(lg->i2c, 0);
    return error;
}

int lg3303_reset(lg3303* lg)
{
    TRY(write_1(lg, REG_RESET, 0x00));
    return write_1(lg, REG_RESET, 0x01);
}

lg3303* lg3303_open(device* parent, i2c_tag* tag, i2c_addr address, uint32_t flags)
{
    auto* lg = kmem_new<lg3303>();
    *lg = {parent, tag, address, -1, flags};
    if (write_table(lg, init_data)) {
        kmem_delete(lg);
        return nullptr;
    }
    (void)lg3303_reset(lg);
    if (parent)
        device_printf(parent, "lg3303: found @ 0x%02x\n", address);
    return lg;
}

void lg3303_close(lg3303* lg) { kmem_delete(lg); }

static void unsupported(lg3303* lg, uint32_t modulation)
{
    if (lg->parent)
        device_printf(lg->parent, "lg3303: unsupported modulation type (%d)\n", int(modulation));
    else
        printf("lg3303: unsupported modulation type (%d)\n", int(modulation));
}

int lg3303_set_modulation(lg3303* lg, uint32_t modulation)
{
    TRY(write_1(lg, REG_RESET, 0x00));
    TRY(write_1(lg, REG_RESET, 0x01));
    uint8_t mode = lg->flags & LG3303_CFG_SERIAL_INPUT ? MODE_SERIAL : 0;
    switch (modulation) {
    case DTV_QAM_64:
        break;
    case DTV_QAM_256:
        mode |= MODE_QAM_256;
        break;
    case DTV_VSB_8:
        mode |= MODE_VSB;
        break;
    default:
        unsupported(lg, modulation);
        return EINVAL;
    }
    TRY(modulation == DTV_VSB_8 ? write_table(lg, vsb_data) : write_table(lg, qam_data));
    const int error = write_1(lg, REG_MODE, mode);
    if (!error) {
        lg->modulation = int32_t(modulation);
        (void)lg3303_reset(lg);
    }
    return error;
}

uint32_t lg3303_get_dtv_status(lg3303* lg)
{
    uint8_t a, b;
    if (lg3303_read(lg, REG_SIGNAL, &a, 1) || lg3303_read(lg, REG_CARRIER, &b, 1))
        return 0;
    bool carrier;
    uint8_t lock_reg;
    if (is_qam(lg->modulation)) {
        carrier = (b & 0x07) == 0x07;
        lock_reg = REG_QAM_LOCK;
    } else if (lg->modulation == int32_t(DTV_VSB_8)) {
        carrier = b & 0x80;
        lock_reg = REG_VSB_LOCK;
    } else {
        unsupported(lg, uint32_t(lg->modulation));
        return 0;
    }
    const uint32_t signal = a & DTV_FE_HAS_SIGNAL;
    if (!carrier)
        return signal;
    uint8_t lock;
    if (lg3303_read(lg, lock_reg, &lock, 1))
        return signal | DTV_FE_HAS_CARRIER;
    return signal | DTV_FE_HAS_CARRIER |
           (lock & 1 ? DTV_FE_HAS_VITERBI | DTV_FE_HAS_SYNC | DTV_FE_HAS_LOCK : 0);
}

uint32_t lg3303_get_snr(lg3303* lg)
{
    uint32_t noise, k;
    if (is_qam(lg->modulation)) {
        uint8_t b[2];
        if (lg3303_read(lg, REG_QAM_NOISE, b, sizeof b))
            return 0;
        noise = uint32_t(b[0] << 8 | b[1]);
        k = lg->modulation == int32_t(DTV_QAM_64) ? K_QAM_64 : K_QAM_256;
    } else if (lg->modulation == int32_t(DTV_VSB_8)) {
        uint8_t b[5];
        if (lg3303_read(lg, REG_VSB_NOISE, b, sizeof b))
            return 0;
        noise = uint32_t(b[0] & 0x07) << 16 | uint32_t(b[3]) << 8 | b[4];
        k = K_VSB;
    } else {
        unsupported(lg, uint32_t(lg->modulation));
        return 0;
    }
    if (noise == 0)
        return 0;
    const uint32_t l = dtv_intlog10(noise);
    return l > k ? 0 : ((k - l) * 10) >> 16;
}

uint16_t lg3303_get_signal_strength(lg3303* lg)
{
    return uint16_t(lg3303_get_snr(lg) * 65536 / FULL_SCALE_SNR);
}

uint32_t lg3303_get_ucblocks(lg3303* lg)
{
    uint8_t b[2];
    if (lg3303_read(lg, REG_UCBLOCKS, b, sizeof b))
        return 0;
    return uint32_t(b[0] << 8 | b[1]);
}

static int lg3303_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}

MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, lg3303, "i2cexec,dtv_math", lg3303_modcmd);

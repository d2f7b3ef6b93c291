#include "dev/i2c/xc5000.h"

#include "arch/mips/intr.h"
#include "dev/firmware/firmware.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "lib/string.h"

namespace {

constexpr const char* FIRMWARE_DIR = "xc5k";
constexpr const char* FIRMWARE_FILE = "dvb-fe-xc5000-1.6.114.fw";

enum : uint16_t {
    REG_INIT = 0,
    REG_VIDEO_MODE = 1,
    REG_AUDIO_MODE = 2,
    REG_IF_OUT = 5,
    REG_OUTAMP = 11,
    REG_SIGNAL_SOURCE = 13,
    REG_RF_FREQ = 16,
    REG_LOCK = 4,
    REG_VERSION = 7,
    REG_PRODUCT_ID = 8,
    REG_BUSY = 9,
    REG_BUILD = 13,
};

constexpr uint16_t SOURCE_AIR = 0, SOURCE_CABLE = 1;
constexpr int BUSY_TRIES = 999, LOCK_TRIES = 99;
constexpr unsigned POLL_MS = 5, INIT_SETTLE_MS = 100;

// The firmware stream.
constexpr uint16_t FW_END = 0xffff, FW_RESET = 0x0000, FW_WAIT = 0x8000;
constexpr size_t FW_PIECE = 62;

// Analog standards the tuner takes.
constexpr uint32_t STD_NTSC_M = 4096, STD_NTSC_M_JP = 8192, STD_PAL_M = 0x8000;

constexpr uint32_t ANALOG_UNIT_HZ = 62500, RF_UNIT_HZ = 15625;
constexpr uint32_t RF_MIN = 1000000, RF_MAX = 1023000000;
constexpr uint32_t ATSC_OFFSET = 1750000, QAM_OFFSET = 2750000;
constexpr uint16_t VIDEO_MODE_ANALOG = 0x8028, AUDIO_MODE_ANALOG = 0x0400, OUTAMP_ANALOG = 0x0009;
constexpr uint16_t VIDEO_MODE_ATSC = 0x8002, VIDEO_MODE_QAM = 0x801b, AUDIO_MODE_DTV = 0x00c0,
                   OUTAMP_DTV = 0x008a;
constexpr uint32_t QAM_FIRST = 1, QAM_LAST = 5, VSB_8 = 7, VSB_16 = 8;

constinit mutex xc5k_firmware_lock;

void pause_ms(unsigned ms) { (void)kpause("xc5k", false, max(int(mstohz(ms)), 1), nullptr); }

} // namespace

struct xc5k {
    device* parent;
    i2c_tag* i2c;
    i2c_addr addr;
    xc5k_reset_fn reset;
    void* reset_arg;
    uint32_t if_freq;
    int32_t delivery_type;
};

[[nodiscard]] static int send(xc5k* xc, const uint8_t* bytes, size_t n)
{
    TRY(iic_acquire_bus(xc->i2c, 0));
    const int error = iic_exec(xc->i2c, IIC_WRITE, xc->addr, bytes, n, nullptr, 0, 0);
    iic_release_bus(xc->i2c, 0);
    return error;
}

int xc5k_read_2(xc5k* xc, uint16_t reg, uint16_t* value)
{
    const uint8_t command[2] = {uint8_t(reg >> 8), uint8_t(reg)};
    uint8_t data[2];
    TRY(iic_acquire_bus(xc->i2c, 0));
    int error = iic_exec(xc->i2c, IIC_WRITE, xc->addr, command, sizeof command, nullptr, 0, 0);
    if (!error)
        error = iic_exec(xc->i2c, IIC_READ, xc->addr, nullptr, 0, data, sizeof data, 0);
    iic_release_bus(xc->i2c, 0);
    if (!error)
        *value = uint16_t(data[0] << 8 | data[1]);
    return error;
}

// A chip still busy after every try has not taken the write: that is an error, not success.
int xc5k_write_2(xc5k* xc, uint16_t reg, uint16_t value)
{
    const uint8_t bytes[4] = {uint8_t(reg >> 8), uint8_t(reg), uint8_t(value >> 8), uint8_t(value)};
    TRY(send(xc, bytes, sizeof bytes));
    for (int i = 0; i < BUSY_TRIES; i++) {
        uint16_t busy;
        TRY(xc5k_read_2(xc, REG_BUSY, &busy));
        if (busy == 0)
            return 0;
        pause_ms(POLL_MS);
    }
    return ETIMEDOUT;
}

// Runs the firmware's command stream.
[[nodiscard]] static int load_stream(xc5k* xc, const uint8_t* fw, size_t size)
{
    uint8_t piece[2 + FW_PIECE];
    for (size_t at = 0; at + 1 < size;) {
        const uint16_t word = uint16_t(fw[at] << 8 | fw[at + 1]);
        at += 2;
        if (word == FW_END)
            return 0;
        if (word == FW_RESET) {
            TRY(xc->reset ? xc->reset(xc->reset_arg) : 0);
            continue;
        }
        if (word & FW_WAIT) {
            pause_ms(word & ~FW_WAIT);
            continue;
        }
        // A write reaching the end of the file is cut: the stream is damaged.
        if (word < 2 || at + word >= size)
            return EINVAL;
        piece[0] = fw[at];
        piece[1] = fw[at + 1];
        for (size_t done = 2; done < word;) {
            const size_t n = min(size_t(word) - done, FW_PIECE);
            memcpy(piece + 2, fw + at + done, n);
            TRY(send(xc, piece, 2 + n));
            done += n;
        }
        at += word;
    }
    return EINVAL; // no end mark
}

// Loads the firmware; with the firmware lock held.
[[nodiscard]] static int load_firmware(xc5k* xc)
{
    firmware_handle* fh;
    TRY(firmware_open(FIRMWARE_DIR, FIRMWARE_FILE, &fh));
    const size_t size = size_t(firmware_get_size(fh));
    uint8_t* fw = size ? static_cast<uint8_t*>(firmware_malloc(size)) : nullptr;
    int error = fw ? firmware_read(fh, 0, fw, size) : ENOMEM;
    (void)firmware_close(fh);
    if (!error) {
        aprint_normal_dev(xc->parent, "xc5k: loading firmware '%s/%s'\n", FIRMWARE_DIR, FIRMWARE_FILE);
        error = load_stream(xc, fw, size);
    }
    if (!error) {
        uint16_t version, build = 0;
        if (!xc5k_read_2(xc, REG_VERSION, &version)) {
            if (xc5k_read_2(xc, REG_BUILD, &build))
                build = 0;
            aprint_normal_dev(xc->parent, "xc5k: hw %d.%d, fw %d.%d.%d\n", version >> 12,
                              (version >> 8) & 0xf, (version >> 4) & 0xf, version & 0xf, build);
        }
    }
    if (fw)
        firmware_free(fw, size);
    return error;
}

xc5k* xc5k_open(device* parent, i2c_tag* tag, i2c_addr address, xc5k_reset_fn reset, void* reset_arg,
                uint32_t if_freq, int32_t delivery_type)
{
    kmem_ptr<xc5k> xc;
    *xc = {parent, tag, address, reset, reset_arg, if_freq, delivery_type};
    uint16_t product;
    if (xc5k_read_2(xc.get(), REG_PRODUCT_ID, &product))
        return nullptr;
    aprint_debug_dev(parent, "xc5k: product=0x%04x\n", product);
    if (product != XC5K_PRODUCT_NO_FIRMWARE && product != XC5K_PRODUCT)
        return nullptr;
    {
        mutex_guard held(xc5k_firmware_lock);
        if (!xc5k_read_2(xc.get(), REG_PRODUCT_ID, &product) && product == XC5K_PRODUCT_NO_FIRMWARE) {
            if (const int error = load_firmware(xc.get())) {
                aprint_error_dev(parent, "xc5k: couldn't open firmware '%s/%s' (error=%d)\n", FIRMWARE_DIR,
                                 FIRMWARE_FILE, error);
                return nullptr;
            }
        }
    }
    if (xc5k_write_2(xc.get(), REG_INIT, 0))
        return nullptr;
    pause_ms(INIT_SETTLE_MS);
    if (xc5k_read_2(xc.get(), REG_PRODUCT_ID, &product))
        return nullptr;
    aprint_debug_dev(parent, "xc5k: product=0x%04x\n", product);
    return xc.release();
}

void xc5k_close(xc5k* xc) { kmem_delete(xc); }

struct reg_value {
    uint16_t reg, value;
};

[[nodiscard]] static int write_all(xc5k* xc, std::initializer_list<reg_value> writes)
{
    for (const reg_value& w : writes)
        if (xc5k_write_2(xc, w.reg, w.value))
            return EIO;
    return 0;
}

int xc5k_tune_video(xc5k* xc, const xc5k_analog_params* params)
{
    if (params->standard != STD_NTSC_M && params->standard != STD_NTSC_M_JP && params->standard != STD_PAL_M)
        return EINVAL;
    const uint32_t rf = uint32_t(uint64_t(params->frequency) * ANALOG_UNIT_HZ / RF_UNIT_HZ);
    TRY(write_all(xc, {{REG_SIGNAL_SOURCE, uint16_t(params->source)},
                       {REG_VIDEO_MODE, VIDEO_MODE_ANALOG},
                       {REG_AUDIO_MODE, AUDIO_MODE_ANALOG},
                       {REG_OUTAMP, OUTAMP_ANALOG},
                       {REG_RF_FREQ, uint16_t(rf)}}));
    for (int i = 0; i < LOCK_TRIES; i++) {
        uint16_t lock;
        if (xc5k_read_2(xc, REG_LOCK, &lock))
            return EIO;
        if (lock == 1)
            return 0;
        pause_ms(POLL_MS);
    }
    return 0;
}

int xc5k_tune_dtv(xc5k* xc, const dtv_frontend_params* params)
{
    uint16_t source, video_mode;
    uint32_t rf;
    if (xc->delivery_type == DTV_FE_ATSC) {
        const uint32_t modulation = params->u.modulation;
        if (modulation >= QAM_FIRST && modulation <= QAM_LAST)
            source = SOURCE_CABLE;
        else if (modulation == VSB_8 || modulation == VSB_16)
            source = SOURCE_AIR;
        else
            return EINVAL;
        rf = params->frequency - ATSC_OFFSET;
        video_mode = VIDEO_MODE_ATSC;
    } else if (xc->delivery_type == DTV_FE_QAM) {
        uint32_t modulation;
        memcpy(&modulation, params->u.raw + 2 * sizeof(uint32_t), sizeof modulation);
        if (modulation < QAM_FIRST || modulation > QAM_LAST)
            return EINVAL;
        source = SOURCE_CABLE;
        rf = params->frequency - QAM_OFFSET;
        video_mode = VIDEO_MODE_QAM;
    } else {
        return EINVAL;
    }
    if (rf < RF_MIN || rf > RF_MAX)
        return ERANGE;
    return write_all(xc, {{REG_SIGNAL_SOURCE, source},
                          {REG_VIDEO_MODE, video_mode},
                          {REG_AUDIO_MODE, AUDIO_MODE_DTV},
                          {REG_IF_OUT, uint16_t(xc->if_freq / 1000 * 1024 / 1000)},
                          {REG_OUTAMP, OUTAMP_DTV},
                          {REG_RF_FREQ, uint16_t(rf / RF_UNIT_HZ)}});
}

uint32_t xc5k_get_status(xc5k* xc)
{
    constexpr uint16_t LOCKED = 0x1, FINE = 0x2;
    uint16_t lock;
    if (xc5k_read_2(xc, REG_LOCK, &lock) || !(lock & LOCKED))
        return 0;
    return lock & FINE ? DTV_FE_HAS_LOCK : DTV_FE_HAS_LOCK | DTV_FE_HAS_SIGNAL;
}

static int xc5k_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        mutex_init(&xc5k_firmware_lock, MUTEX_DEFAULT, IPL_NONE);
        return 0;
    case MODULE_CMD_FINI:
        mutex_destroy(&xc5k_firmware_lock);
        return 0;
    default:
        return ENOTTY;
    }
}

MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, xc5k, "i2cexec", xc5k_modcmd);

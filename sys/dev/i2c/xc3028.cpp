#include "dev/i2c/xc3028.h"

#include "arch/mips/intr.h"
#include "dev/firmware/firmware.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "lib/text_format.h"

namespace {

constexpr const char* FIRMWARE_DIR = "xc3028";
constexpr const char* FIRMWARE_FILE[] = {"xc3028-v27.fw", "xc3028L-v36.fw"};
constexpr const char* CHIP_NAME[] = {"xc3028", "xc3028l"};

constexpr const char* xc3028_fw_types[] = {
    "BASE",     "F8MHZ",      "MTS",   "D2620",  "D2633",   "DTV6",   "QAM",       "DTV7",
    "DTV78",    "DTV8",       "FM",    "INPUT1", "LCD",     "NOGD",   "INIT1",     "MONO",
    "ATSC",     "IF",         "LG60",  "ATI638", "OREN538", "OREN36", "TOYOTA388", "TOYOTA794",
    "DIBCOM52", "ZARLINK456", "CHINA", "F6MHZ",  "INPUT2",  "SCODE",  "HAS_IF",
};
constexpr uint32_t HAS_IF = 0x40000000;
constexpr uint32_t TYPE_BASE = 0x1, TYPE_STD = 0x10030, TYPE_SCODE = 0x68050060;
constexpr uint16_t SCODE_FREQ = 6200;

constexpr size_t HEADER = 36, NAME = 32, IMAGE_HEADER = 16, SCODE_BYTES = 12;
constexpr uint16_t FW_END = 0xffff, FW_RESET = 0x0000, FW_NOP = 0xff00, FW_WAIT = 0x8000;
constexpr size_t PIECE = 63;

constexpr uint8_t scode_start[] = {0xa0, 0x00, 0x00, 0x00}, scode_end[] = {0x00, 0x8c};
constexpr uint8_t tuning_start[] = {0x80, 0x02, 0x00, 0x00}, version_request[] = {0x00, 0x04};
constexpr uint32_t ATSC_OFFSET = 1742188, STEP_HZ = 15625;

constinit mutex xc3028_firmware_lock;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
void pause_ms(unsigned ms) { (void)kpause("xc3028", false, max(int(mstohz(ms)), 1), nullptr); }

} // namespace

struct xc3028_fw {
    uint32_t type;
    uint64_t id;
    uint16_t int_freq;
    uint8_t* data;
    uint32_t data_size;
};

struct xc3028 {
    device* parent;
    i2c_tag* i2c;
    i2c_addr addr;
    xc3028_reset_fn reset;
    void* reset_arg;
    xc3028_type type;
    xc3028_fw* fw;
    unsigned nfw;
};

static const char* chip(const xc3028* xc) { return CHIP_NAME[xc->type == XC3028L ? 1 : 0]; }

static void say(const xc3028* xc, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (xc->parent) {
        char text[160];
        vsnprintf(text, sizeof text, format, args);
        device_printf(xc->parent, "%s", text);
    } else {
        vprintf(format, args);
    }
    va_end(args);
}

[[nodiscard]] static int send(xc3028* xc, const uint8_t* bytes, size_t n, bool stop = true)
{
    TRY(iic_acquire_bus(xc->i2c, 0));
    const int error = iic_exec(xc->i2c, stop ? IIC_WRITE_STOP : IIC_WRITE, xc->addr, bytes, n, nullptr, 0, 0);
    iic_release_bus(xc->i2c, 0);
    return error;
}

[[nodiscard]] static int upload_stream(xc3028* xc, const xc3028_fw* fw)
{
    const uint8_t* p = fw->data;
    const size_t len = fw->data_size;
    uint8_t piece[1 + PIECE];
    for (size_t i = 0; i + 3 <= len;) {
        const uint16_t word = le16(p + i);
        i += 2;
        if (word == FW_END)
            return 0;
        if (word == FW_RESET) {
            TRY(xc->reset ? xc->reset(xc->reset_arg) : 0);
            continue;
        }
        if (word == FW_NOP)
            continue;
        if (word & FW_WAIT) {
            pause_ms(word & ~FW_WAIT);
            continue;
        }
        if (i + word > len) {
            say(xc, "weird len, i=%u len=%u fwlen=%u'\n", unsigned(i), unsigned(word), unsigned(len));
            return EINVAL;
        }
        piece[0] = p[i];
        for (size_t done = 1; done < word;) {
            const size_t n = min(size_t(word) - done, PIECE);
            memcpy(piece + 1, p + i + done, n);
            TRY(send(xc, piece, 1 + n));
            done += n;
        }
        i += word;
    }
    return 0;
}

static void xc3028_dump_fw(xc3028* xc, const xc3028_fw* fw, const char* label)
{
    // One line, built whole, so that it is printed as one.
    char line[256];
    size_t at = size_t(snprintf(line, sizeof line, "%s: %s:", chip(xc), label));
    const auto add = [&](const char* format, auto... args) {
        if (at < sizeof line)
            at += size_t(snprintf(line + at, sizeof line - at, format, args...));
    };
    if (!fw) {
        add(" <none>");
    } else {
        for (unsigned bit = 0; bit < sizeof xc3028_fw_types / sizeof xc3028_fw_types[0]; bit++)
            if (fw->type & (1u << bit))
                add(" %s", xc3028_fw_types[bit]);
        if (fw->type & HAS_IF)
            add("_%d", int(fw->int_freq));
        if (fw->id)
            add(" id=%llx", (unsigned long long)fw->id);
        add(" size=%u", fw->data_size);
    }
    say(xc, "%s\n", line);
}

static void free_images(xc3028* xc)
{
    for (unsigned i = 0; i < xc->nfw; i++)
        if (xc->fw[i].data)
            kmem_free(xc->fw[i].data, xc->fw[i].data_size);
    kmem_delete_array(xc->fw, xc->nfw);
    xc->fw = nullptr;
    xc->nfw = 0;
}

[[nodiscard]] static int parse_images(xc3028* xc, const uint8_t* buf, size_t size)
{
    if (size < HEADER)
        return EINVAL;
    char name[NAME + 1] = {};
    memcpy(name, buf, NAME);
    const unsigned count = le16(buf + 34);
    aprint_debug("%s: fw type %s, ver %d.%d, %d images\n", chip(xc), name, buf[33], buf[32], count);
    // Parsing stops at the end of the file, so the table needs no more entries than the file has room for
    // images of one byte, whatever the header counts. Bytes left once that many are parsed are too few for
    // another.
    const unsigned room = unsigned(min(size_t(count), (size - HEADER) / (IMAGE_HEADER + 1)));
    xc->fw = kmem_new_array<xc3028_fw>(room);
    xc->nfw = room;
    size_t at = HEADER;
    for (unsigned i = 0; i < count && at < size; i++) {
        if (i == room || size - at < IMAGE_HEADER) {
            say(xc, "%s: fw image corrupt\n", chip(xc));
            return ENXIO;
        }
        xc3028_fw& fw = xc->fw[i];
        fw.type = le32(buf + at);
        fw.id = le64(buf + at + 4);
        at += 12;
        if (fw.type & HAS_IF) {
            if (size - at < 6) {
                say(xc, "%s: fw image corrupt\n", chip(xc));
                return ENXIO;
            }
            fw.int_freq = le16(buf + at);
            at += 2;
        }
        const uint32_t length = le32(buf + at);
        at += 4;
        if (length == 0 || length > size - at) {
            say(xc, "%s: fw image corrupt\n", chip(xc));
            return ENXIO;
        }
        fw.data = static_cast<uint8_t*>(kmem_alloc(length, KM_SLEEP));
        memcpy(fw.data, buf + at, length);
        fw.data_size = length;
        at += length;
    }
    return 0;
}

static xc3028_fw* find(xc3028* xc, uint32_t type, int freq = -1)
{
    for (unsigned i = 0; i < xc->nfw; i++)
        if (xc->fw[i].data && xc->fw[i].type == type && (freq < 0 || xc->fw[i].int_freq == freq))
            return &xc->fw[i];
    return nullptr;
}

// The open's steps with the firmware lock held; `reported` tells whether the failure has had its message.
[[nodiscard]] static int load(xc3028* xc, bool* file_error)
{
    const char* file = FIRMWARE_FILE[xc->type == XC3028L ? 1 : 0];
    firmware_handle* fh;
    *file_error = true;
    TRY(firmware_open(FIRMWARE_DIR, file, &fh));
    const size_t size = size_t(firmware_get_size(fh));
    uint8_t* buf = size ? static_cast<uint8_t*>(firmware_malloc(size)) : nullptr;
    int error = buf || size == 0 ? (size ? firmware_read(fh, 0, buf, size) : 0) : ENOMEM;
    (void)firmware_close(fh);
    if (!error) {
        say(xc, "%s: loading firmware '%s/%s'\n", chip(xc), FIRMWARE_DIR, file);
        error = parse_images(xc, buf, size);
    }
    xc3028_fw *base = nullptr, *std = nullptr, *scode = nullptr;
    if (!error && xc->nfw == 0)
        error = ENODEV;
    if (!error) {
        base = find(xc, TYPE_BASE);
        std = find(xc, TYPE_STD);
        scode = find(xc, TYPE_SCODE, SCODE_FREQ);
        if (!base || !std)
            error = ENODEV;
    }
    if (buf)
        firmware_free(buf, size);
    if (error)
        return error;
    *file_error = false;
    if (xc->reset)
        (void)xc->reset(xc->reset_arg);
    xc3028_dump_fw(xc, base, "base");
    TRY(upload_stream(xc, base));
    xc3028_dump_fw(xc, std, "std");
    TRY(upload_stream(xc, std));
    xc3028_dump_fw(xc, scode, "scode");
    if (scode) {
        if (scode->data_size < SCODE_BYTES)
            return EINVAL;
        TRY(send(xc, scode_start, sizeof scode_start));
        TRY(send(xc, scode->data, SCODE_BYTES));
        TRY(send(xc, scode_end, sizeof scode_end));
    }
    uint8_t version[2] = {};
    if (!iic_acquire_bus(xc->i2c, 0)) {
        if (iic_exec(xc->i2c, IIC_WRITE, xc->addr, version_request, sizeof version_request, nullptr, 0, 0) ||
            iic_exec(xc->i2c, IIC_READ_STOP, xc->addr, nullptr, 0, version, sizeof version, 0))
            version[0] = version[1] = 0;
        iic_release_bus(xc->i2c, 0);
    }
    say(xc, "%s: hw %d.%d, fw %d.%d\n", chip(xc), version[0] >> 4, version[0] & 0xf, version[1] >> 4,
        version[1] & 0xf);
    return 0;
}

xc3028* xc3028_open(device* parent, i2c_tag* tag, i2c_addr address, xc3028_reset_fn reset, void* reset_arg,
                    xc3028_type type)
{
    auto* xc = kmem_new<xc3028>();
    *xc = {parent, tag, address, reset, reset_arg, type, nullptr, 0};
    bool file_error;
    int error;
    {
        mutex_guard held(xc3028_firmware_lock);
        error = load(xc, &file_error);
    }
    if (!error)
        return xc;
    if (file_error)
        say(xc, "%s: couldn't open firmware '%s/%s' (error=%d)\n", chip(xc), FIRMWARE_DIR,
            FIRMWARE_FILE[type == XC3028L ? 1 : 0], error);
    say(xc, "%s: fw open failed\n", chip(xc));
    free_images(xc);
    kmem_delete(xc);
    return nullptr;
}

void xc3028_close(xc3028* xc)
{
    free_images(xc);
    kmem_delete(xc);
}

int xc3028_tune_dtv(xc3028* xc, const dtv_frontend_params* params)
{
    if (params->u.modulation != DTV_VSB_8)
        return EINVAL;
    // Below the offset the divider word would wrap and tune the chip somewhere else altogether.
    if (params->frequency < ATSC_OFFSET)
        return ERANGE;
    TRY(send(xc, tuning_start, sizeof tuning_start));
    pause_ms(10);
    const uint32_t d = (params->frequency - ATSC_OFFSET) / STEP_HZ;
    const uint8_t frequency[4] = {0x00, uint8_t(d >> 16), uint8_t(d >> 8), uint8_t(d)};
    TRY(send(xc, frequency, sizeof frequency));
    pause_ms(100);
    return 0;
}

static int xc3028_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        mutex_init(&xc3028_firmware_lock, MUTEX_DEFAULT, IPL_NONE);
        return 0;
    case MODULE_CMD_FINI:
        mutex_destroy(&xc3028_firmware_lock);
        return 0;
    default:
        return ENOTTY;
    }
}

MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, xc3028, "i2cexec", xc3028_modcmd);

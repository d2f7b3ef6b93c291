// The digital-TV device over a stand-in receiver whose stream the tests feed: sections of one PID, tested
// by filter and CRC, and the DVR stream of the selected PIDs in whole blocks.
#include "abi/dtv.h"
#include "abi/stat.h"
#include "dev/dtv/dtv_if.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/vfs/vnode.h"
#include "kernel_test.h"
#include "lib/string.h"

extern const cdevsw dtv_cdevsw;

namespace {

struct receiver {
    int opens, closes;
    dtv_submit_fn submit;
    void* arg;
    int starts, stops;
    uint32_t tuned;
};
receiver rx;

void get_devinfo(void*, dtv_frontend_info* info)
{
    strlcpy(info->name, "stand-in receiver", sizeof info->name);
    info->type = DTV_FE_ATSC;
    info->caps = DTV_FE_CAN_8VSB;
}
int open_rx(void*, int)
{
    rx.opens++;
    return 0;
}
void close_rx(void*) { rx.closes++; }
int set_tuner(void*, const dtv_frontend_params* p)
{
    rx.tuned = p->frequency;
    return p->u.modulation == DTV_VSB_8 ? 0 : EINVAL;
}
uint32_t get_status(void*) { return 0x1f; }
uint32_t get_signal(void*) { return 0x12345; }
uint32_t get_snr(void*) { return 0x10123; }
int start(void*, dtv_submit_fn submit, void* arg)
{
    rx.submit = submit;
    rx.arg = arg;
    rx.starts++;
    return 0;
}
int stop(void*)
{
    rx.stops++;
    return 0;
}

constexpr dtv_if rx_if = {get_devinfo, open_rx, close_rx, set_tuner, get_status,
                          get_signal,  get_snr, start,    stop};

int dtvsim_print(void*, const char* parent_name)
{
    if (parent_name)
        aprint_normal("dtv at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

void dtvsim_attach(device_t, device_t self, void*)
{
    aprint_normal("\n");
    dtv_attach_args args = {.hw = &rx_if, .priv = &rx};
    config_found(self, &args, dtvsim_print, {.iattr = "dtvbus"});
}

constinit cfattach dtvsim_ca = {.name = "dtvsim", .private_size = sizeof(int), .attach = dtvsim_attach};

// The receiver attaches when a test first asks for it rather than at boot, since the unit's 4 MiB stream
// buffer would take most of the small machines other tests boot this kernel on.
void attach_receiver()
{
    static constinit cfdata entry = {.name = "dtvsim", .attachment = "dtvsim", .state = CFSTATE_STAR};
    static bool attached;
    if (attached)
        return;
    attached = true;
    if (config_cfattach_attach("dtvsim", &dtvsim_ca) != 0 || !config_attach_pseudo(&entry))
        aprint_error("dtvsim: cannot attach\n");
}

dev_t node(unsigned kind)
{
    attach_receiver();
    return makedev(cdevsw_lookup_major(&dtv_cdevsw), kind << DTV_KIND_SHIFT);
}

int open_demux()
{
    return dtv_cdevsw.open(node(DTV_KIND_DEMUX), FREAD, S_IFCHR, curlwp) == EMOVEFD ? curlwp->dupfd : -1;
}

int close_demux(int fd)
{
    (void)fd_getfile(unsigned(fd));
    return fd_close(unsigned(fd));
}

int demux_ioctl(int fd, ioctl_word cmd, void* data)
{
    file* fp = fd_getfile(unsigned(fd));
    const int error = fp->ops->ioctl(fp, cmd, data);
    fd_putfile(unsigned(fd));
    return error;
}

int demux_read(int fd, void* buffer, size_t length, size_t* moved)
{
    file* fp = fd_getfile(unsigned(fd));
    single_uio io(UIO_READ, buffer, length);
    off_t offset = 0;
    const int error = fp->ops->read(fp, &offset, &io, fp->cred, VIO_NDELAY);
    *moved = length - io.resid;
    fd_putfile(unsigned(fd));
    return error;
}

// CRC-32/MPEG-2, bit by bit, written from ISO/IEC 13818-1 apart from the driver's table.
uint32_t crc32_bitwise(const uint8_t* p, size_t n)
{
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < n; i++)
        for (int bit = 7; bit >= 0; bit--) {
            const bool in = (p[i] >> bit) & 1;
            const bool top = crc >> 31;
            crc <<= 1;
            if (in != top)
                crc ^= 0x04c11db7;
        }
    return crc;
}

// A long-form section of `length` bytes in all (header and CRC included), table id `table`, filled with
// `seed`, with a good CRC unless `bad_crc`.
void make_section(uint8_t* s, size_t length, uint8_t table, uint8_t seed, bool bad_crc = false)
{
    s[0] = table;
    s[1] = uint8_t(0xb0 | ((length - 3) >> 8));
    s[2] = uint8_t(length - 3);
    for (size_t i = 3; i < length - 4; i++)
        s[i] = uint8_t(seed + i);
    const uint32_t crc = crc32_bitwise(s, length - 4) ^ (bad_crc ? 1 : 0);
    for (int i = 0; i < 4; i++)
        s[length - 4 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
}

// Cuts a section into transport packets of `pid` (the first with a pointer field), and submits them; the
// middle packet of three carries an adaptation field.
void submit_section(uint16_t pid, const uint8_t* s, size_t length)
{
    static uint8_t packets[8 * DTV_PACKET];
    size_t used = 0, count = 0;
    while (used < length) {
        uint8_t* p = packets + count * DTV_PACKET;
        memset(p, 0xff, DTV_PACKET);
        const bool first = used == 0;
        p[0] = DTV_SYNC_BYTE;
        p[1] = uint8_t((first ? 0x40 : 0) | pid >> 8);
        p[2] = uint8_t(pid);
        size_t at = 4;
        if (count == 1) {
            p[3] = 0x30;
            p[4] = 7; // an adaptation field of 7 bytes
            at = 12;
        } else {
            p[3] = 0x10;
        }
        if (first)
            p[at++] = 0; // pointer field
        const size_t n = min(DTV_PACKET - at, length - used);
        memcpy(p + at, s + used, n);
        used += n;
        count++;
    }
    const dtv_payload payload = {packets, count * DTV_PACKET};
    rx.submit(rx.arg, &payload);
}

} // namespace

void dtvsimattach(int) {}

KERNEL_TEST(dtv_frontend_and_open_counting)
{
    rx = {};
    const dev_t frontend = node(DTV_KIND_FRONTEND), dvr = node(DTV_KIND_DVR);
    CHECK_EQ(dtv_cdevsw.open(frontend, FREAD, S_IFCHR, curlwp), 0);
    CHECK_EQ(dtv_cdevsw.open(dvr, FREAD, S_IFCHR, curlwp), 0);
    // One reader of the stream at a time.
    CHECK_EQ(dtv_cdevsw.open(dvr, FREAD, S_IFCHR, curlwp), EBUSY);
    const int a = open_demux(), b = open_demux();
    CHECK(a >= 0 && b >= 0);
    CHECK_EQ(rx.opens, 1);

    dtv_frontend_info info;
    CHECK_EQ(dtv_cdevsw.ioctl(frontend, DTV_FE_GET_INFO, &info, FREAD, curlwp), 0);
    CHECK(strcmp(info.name, "stand-in receiver") == 0);
    CHECK_EQ(info.caps, DTV_FE_CAN_8VSB);
    uint32_t status = 0;
    CHECK_EQ(dtv_cdevsw.ioctl(frontend, DTV_FE_READ_STATUS, &status, FREAD, curlwp), 0);
    CHECK_EQ(status, 0x1fu);
    uint16_t snr = 0, signal = 0;
    CHECK_EQ(dtv_cdevsw.ioctl(frontend, DTV_FE_READ_SNR, &snr, FREAD, curlwp), 0);
    CHECK_EQ(dtv_cdevsw.ioctl(frontend, DTV_FE_READ_SIGNAL_STRENGTH, &signal, FREAD, curlwp), 0);
    CHECK_EQ(snr, 0x0123);
    CHECK_EQ(signal, 0x2345);
    dtv_frontend_params params = {};
    params.frequency = 473000000;
    params.u.modulation = DTV_QAM_256;
    CHECK_EQ(dtv_cdevsw.ioctl(frontend, DTV_FE_SET_FRONTEND, &params, FREAD, curlwp), EINVAL);
    params.u.modulation = DTV_VSB_8;
    CHECK_EQ(dtv_cdevsw.ioctl(frontend, DTV_FE_SET_FRONTEND, &params, FREAD, curlwp), 0);
    CHECK_EQ(rx.tuned, 473000000u);
    CHECK_EQ(dtv_cdevsw.ioctl(dvr, DTV_FE_READ_STATUS, &status, FREAD, curlwp), EINVAL);

    // The demultiplexers start the stream once between them.
    CHECK_EQ(demux_ioctl(a, DTV_DMX_START, nullptr), 0);
    CHECK_EQ(demux_ioctl(b, DTV_DMX_START, nullptr), 0);
    CHECK_EQ(rx.starts, 1);
    CHECK_EQ(close_demux(a), 0);
    CHECK_EQ(rx.stops, 0);
    CHECK_EQ(dtv_cdevsw.close(frontend, FREAD, S_IFCHR, curlwp), 0);
    CHECK_EQ(close_demux(b), 0);
    CHECK_EQ(rx.stops, 1);
    CHECK_EQ(rx.closes, 0);
    CHECK_EQ(dtv_cdevsw.close(dvr, FREAD, S_IFCHR, curlwp), 0);
    CHECK_EQ(rx.closes, 1);
}

KERNEL_TEST(dtv_sections_pass_their_filter_and_crc)
{
    rx = {};
    const int fd = open_demux();
    CHECK(fd >= 0);
    dtv_sct_filter_params f = {};
    f.pid = DTV_PID_ALL;
    CHECK_EQ(demux_ioctl(fd, DTV_DMX_SET_FILTER, &f), EINVAL);
    f.pid = 0x20;
    f.filter[0] = 0x42;
    f.mask[0] = 0xff;
    f.mask[1] = 0xff; // with mask byte 2 zero the extension is not tested
    f.flags = DTV_CHECK_CRC | DTV_IMMEDIATE_START;
    CHECK_EQ(demux_ioctl(fd, DTV_DMX_SET_FILTER, &f), 0);

    static uint8_t section[400], got[500];
    size_t moved;
    // Spread over three packets, the middle one with an adaptation field.
    make_section(section, 400, 0x42, 1);
    submit_section(0x20, section, 400);
    CHECK_EQ(demux_read(fd, got, sizeof got, &moved), 0);
    CHECK_EQ(moved, 400u);
    CHECK(memcmp(got, section, 400) == 0);
    // A wrong CRC, another table and another PID are not delivered.
    make_section(section, 100, 0x42, 2, true);
    submit_section(0x20, section, 100);
    make_section(section, 100, 0x43, 3);
    submit_section(0x20, section, 100);
    make_section(section, 100, 0x42, 4);
    submit_section(0x21, section, 100);
    CHECK_EQ(demux_read(fd, got, sizeof got, &moved), EAGAIN);

    // Without the CRC test the damaged section comes through; a short read loses the rest of its section.
    f.flags = DTV_IMMEDIATE_START;
    CHECK_EQ(demux_ioctl(fd, DTV_DMX_SET_FILTER, &f), 0);
    make_section(section, 100, 0x42, 5, true);
    submit_section(0x20, section, 100);
    static uint8_t next[100];
    make_section(next, 100, 0x42, 6);
    submit_section(0x20, next, 100);
    CHECK_EQ(demux_read(fd, got, 10, &moved), 0);
    CHECK_EQ(moved, 10u);
    CHECK(memcmp(got, section, 10) == 0);
    CHECK_EQ(demux_read(fd, got, sizeof got, &moved), 0);
    CHECK_EQ(moved, 100u);
    CHECK(memcmp(got, next, 100) == 0);

    // Sixteen wait; the seventeenth is lost.
    for (int i = 0; i < 17; i++) {
        make_section(section, 50, 0x42, uint8_t(10 + i));
        submit_section(0x20, section, 50);
    }
    for (int i = 0; i < 16; i++) {
        CHECK_EQ(demux_read(fd, got, sizeof got, &moved), 0);
        CHECK_EQ(got[3], uint8_t(10 + i + 3));
    }
    CHECK_EQ(demux_read(fd, got, sizeof got, &moved), EAGAIN);
    CHECK_EQ(close_demux(fd), 0);
    CHECK_EQ(rx.stops, 1);
}

KERNEL_TEST(dtv_dvr_gives_the_selected_packets_in_blocks)
{
    rx = {};
    const dev_t dvr = node(DTV_KIND_DVR);
    CHECK_EQ(dtv_cdevsw.open(dvr, FREAD, S_IFCHR, curlwp), 0);
    const int fd = open_demux();
    dtv_pes_filter_params pes = {};
    pes.pid = 0x101;
    pes.output = DTV_OUTPUT_TSDEMUX_TAP;
    pes.flags = DTV_IMMEDIATE_START;
    pes.input = 1;
    CHECK_EQ(demux_ioctl(fd, DTV_DMX_SET_PES_FILTER, &pes), EINVAL);
    pes.input = DTV_INPUT_FRONTEND;
    CHECK_EQ(demux_ioctl(fd, DTV_DMX_SET_PES_FILTER, &pes), 0);
    uint16_t too_big = DTV_PID_ALL + 1;
    CHECK_EQ(demux_ioctl(fd, DTV_DMX_ADD_PID, &too_big), EINVAL);
    static uint8_t section[1];
    size_t moved;
    CHECK_EQ(demux_read(fd, section, 1, &moved), EIO);

    // 800 packets, every other one of the selected PID and a few without their sync byte.
    static uint8_t packets[800 * DTV_PACKET];
    for (int i = 0; i < 800; i++) {
        uint8_t* p = packets + i * DTV_PACKET;
        memset(p, uint8_t(i), DTV_PACKET);
        p[0] = i % 50 == 3 ? 0x46 : DTV_SYNC_BYTE;
        p[1] = 0x01;
        p[2] = i % 2 ? 0x01 : 0x02;
        p[3] = 0x10;
    }
    // A tail shorter than a packet is ignored.
    const dtv_payload payload = {packets, sizeof packets + 0};
    rx.submit(rx.arg, &payload);
    const dtv_payload tail = {packets, 100};
    rx.submit(rx.arg, &tail);

    // 384 selected packets do not fill a 128 KiB block: nothing yet.
    static uint8_t stream[0x20000];
    single_uio io(UIO_READ, stream, 1000);
    CHECK_EQ(dtv_cdevsw.read(dvr, &io, VIO_NDELAY), EAGAIN);
    // With every PID selected the block fills, and the reader gets the packets in order.
    uint16_t all = DTV_PID_ALL;
    CHECK_EQ(demux_ioctl(fd, DTV_DMX_ADD_PID, &all), 0);
    rx.submit(rx.arg, &payload);
    single_uio first(UIO_READ, stream, 1000);
    CHECK_EQ(dtv_cdevsw.read(dvr, &first, VIO_NDELAY), 0);
    single_uio rest(UIO_READ, stream + 1000, sizeof stream - 1000);
    CHECK_EQ(dtv_cdevsw.read(dvr, &rest, VIO_NDELAY), 0);
    size_t at = 0;
    bool in_order = true;
    for (int pass = 0; pass < 2 && at + DTV_PACKET <= sizeof stream; pass++)
        for (int i = 0; i < 800 && at + DTV_PACKET <= sizeof stream; i++) {
            const uint8_t* p = packets + i * DTV_PACKET;
            if (p[0] != DTV_SYNC_BYTE || (pass == 0 && p[2] != 0x01))
                continue;
            in_order = in_order && memcmp(stream + at, p, DTV_PACKET) == 0;
            at += DTV_PACKET;
        }
    CHECK(in_order);
    CHECK_EQ(close_demux(fd), 0);
    CHECK_EQ(dtv_cdevsw.close(dvr, FREAD, S_IFCHR, curlwp), 0);
}

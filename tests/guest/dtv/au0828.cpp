// The AU0828 receiver that the system tests plug in, as /dev/dvb/adapter0: the frontend's description, a
// tuning with the lock and SNR the model was given, and the whole transport stream read through the DVR node
// into a file on the root disk, which the system test compares with what it fed the model. The rate it was
// read at is printed.
#include "abi/dtv.h"
#include "abi/poll.h"
#include "abi/videoio.h"
#include "check.h"

namespace {

constexpr size_t PACKETS = 312 * 12, TOTAL = PACKETS * 188;

// The channel the model carries.
void tune(int fe)
{
    dtv_frontend_params p = {};
    p.frequency = 473000000;
    p.u.modulation = DTV_VSB_8;
    CHECK_OK(ioctl(fe, DTV_FE_SET_FRONTEND, &p));
}

// A filter that passes the packets of `pid` from the receiver to the DVR node.
dtv_pes_filter_params to_dvr(uint16_t pid)
{
    dtv_pes_filter_params pes = {};
    pes.pid = pid;
    pes.input = DTV_INPUT_FRONTEND;
    pes.output = DTV_OUTPUT_TSDEMUX_TAP;
    pes.flags = DTV_IMMEDIATE_START;
    return pes;
}

} // namespace

TEST(frontend_and_the_whole_stream)
{
    const int fe = CHECK_OK(open("/dev/dvb/adapter0/frontend0", O_RDWR));
    dtv_frontend_info info = {};
    CHECK_OK(ioctl(fe, DTV_FE_GET_INFO, &info));
    CHECK(strcmp(info.name, "WinTV HVR-950Q") == 0);
    CHECK_EQ(info.type, DTV_FE_ATSC);
    CHECK_EQ(info.frequency_min, 54000000u);
    CHECK_EQ(info.frequency_max, 858000000u);
    CHECK_EQ(info.caps, 0x20a000u);
    tune(fe);
    // The system test set the demodulator's lock register to 3 and its SNR byte to 50.
    uint32_t status;
    CHECK_OK(ioctl(fe, DTV_FE_READ_STATUS, &status));
    CHECK_EQ(status, 0x1fu);
    uint16_t snr;
    CHECK_OK(ioctl(fe, DTV_FE_READ_SNR, &snr));
    CHECK_EQ(snr, 125u);

    const int dmx = CHECK_OK(open("/dev/dvb/adapter0/demux0", O_RDWR));
    dtv_pes_filter_params pes = to_dvr(DTV_PID_ALL);
    const int dvr = CHECK_OK(open("/dev/dvb/adapter0/dvr0", O_RDONLY));
    CHECK_EQ(open("/dev/dvb/adapter0/dvr0", O_RDONLY), -1);
    CHECK_EQ(errno, EBUSY);
    CHECK_OK(ioctl(dmx, DTV_DMX_SET_PES_FILTER, &pes));

    static uint8_t stream[TOTAL];
    const int64_t start = now_us();
    size_t got = 0;
    while (got < TOTAL) {
        const ssize_t n = CHECK_OK(read(dvr, stream + got, TOTAL - got));
        CHECK(n > 0);
        got += size_t(n);
    }
    const int64_t us = now_us() - start;
    printf("dvr: %zu bytes in %lld ms, %lld KB/s\n", got, (long long)(us / 1000),
           (long long)(int64_t(got) * 1000000 / us / 1000));
    const int out = CHECK_OK(open("/dvr.ts", O_WRONLY | O_CREAT | O_TRUNC, 0644));
    CHECK_EQ(write(out, stream, got), ssize_t(got));
    CHECK_OK(close(out));
    CHECK_OK(ioctl(dmx, DTV_DMX_STOP, nullptr));
    CHECK_OK(close(dvr));
    CHECK_OK(close(dmx));
    CHECK_OK(close(fe));
}

// The analog side: four inputs, the tuner on the two that have one, a frequency below the range taken as
// its lowest, and a capture that cannot start without the isochronous pipe.
TEST(analog_inputs_and_tuning)
{
    const int fd = CHECK_OK(open("/dev/video0", O_RDWR));
    const char* names[] = {"Composite", "S-Video", "Television", "Cable TV"};
    v4l2_input input = {};
    for (uint32_t i = 0; i < 4; i++) {
        input.index = i;
        CHECK_OK(ioctl(fd, VIDIOC_ENUMINPUT, &input));
        CHECK_TEXT(input.name, names[i]);
    }
    input.index = 4;
    CHECK_ERROR(ioctl(fd, VIDIOC_ENUMINPUT, &input), EINVAL);

    int32_t which = 2;
    CHECK_OK(ioctl(fd, VIDIOC_S_INPUT, &which));
    v4l2_frequency f = {};
    f.type = V4L2_TUNER_ANALOG_TV;
    f.frequency = 1600; // 100 MHz
    CHECK_OK(ioctl(fd, VIDIOC_S_FREQUENCY, &f));
    which = 3; // cable: the same frequency again, from the other source
    CHECK_OK(ioctl(fd, VIDIOC_S_INPUT, &which));
    f.frequency = 100;
    CHECK_OK(ioctl(fd, VIDIOC_S_FREQUENCY, &f));
    v4l2_frequency got = {};
    CHECK_OK(ioctl(fd, VIDIOC_G_FREQUENCY, &got));
    CHECK_EQ(got.frequency, 704u);

    v4l2_requestbuffers req = {};
    req.count = 2;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    CHECK_OK(ioctl(fd, VIDIOC_REQBUFS, &req));
    int32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    CHECK_ERROR(ioctl(fd, VIDIOC_STREAMON, &type), EIO);
    CHECK_OK(close(fd));
}

// Without the tuner's firmware, or without the chips, the frontend does not open.
TEST(the_frontend_needs_the_firmware) { CHECK_ERROR(open("/dev/dvb/adapter0/frontend0", O_RDWR), ENXIO); }

namespace {

constexpr uint16_t PAT_PID = 0, VIDEO_PID = 0x100; // the program association table; ffmpeg's first stream
constexpr int SECTIONS = 48;
constexpr size_t VIDEO_BYTES = 2 * 128 * 1024;

// Reads that many sections, a read each, into the file as a 2-byte length and the section.
void save_sections(int dmx, const char* path)
{
    static uint8_t section[4096];
    const int out = CHECK_OK(open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    for (int i = 0; i < SECTIONS; i++) {
        const ssize_t n = CHECK_OK(read(dmx, section, sizeof section));
        CHECK_BETWEEN(n, 8, 1024);
        const uint8_t length[2] = {uint8_t(n), uint8_t(n >> 8)};
        CHECK_EQ(write(out, length, 2), 2);
        CHECK_EQ(write(out, section, size_t(n)), n);
    }
    CHECK_OK(close(out));
}

} // namespace

// The program association table's sections with their CRC checked and without, then the video PID's
// packets through the DVR node, each into a file that the system test compares with the source.
TEST(sections_and_the_video_pid)
{
    const int fe = CHECK_OK(open("/dev/dvb/adapter0/frontend0", O_RDWR));
    tune(fe);

    const int dmx = CHECK_OK(open("/dev/dvb/adapter0/demux0", O_RDWR));
    dtv_sct_filter_params f = {};
    f.pid = DTV_PID_ALL;
    CHECK_ERROR(ioctl(dmx, DTV_DMX_SET_FILTER, &f), EINVAL);
    f.pid = PAT_PID;
    f.mask[0] = 0xff; // table 0
    f.flags = DTV_CHECK_CRC | DTV_IMMEDIATE_START;
    CHECK_OK(ioctl(dmx, DTV_DMX_SET_FILTER, &f));
    // A PID the stream does not carry: a read without waiting finds nothing.
    const int quiet = CHECK_OK(open("/dev/dvb/adapter0/demux0", O_RDWR | O_NONBLOCK));
    dtv_sct_filter_params none = f;
    none.pid = 0x1ffe;
    CHECK_OK(ioctl(quiet, DTV_DMX_SET_FILTER, &none));
    static uint8_t nothing[4096];
    CHECK_ERROR(read(quiet, nothing, sizeof nothing), EAGAIN);
    CHECK_OK(close(quiet));
    save_sections(dmx, "/checked.sec");
    f.flags = DTV_IMMEDIATE_START;
    CHECK_OK(ioctl(dmx, DTV_DMX_SET_FILTER, &f));
    save_sections(dmx, "/unchecked.sec");
    CHECK_OK(ioctl(dmx, DTV_DMX_STOP, nullptr));

    dtv_pes_filter_params pes = to_dvr(VIDEO_PID);
    const int dvr = CHECK_OK(open("/dev/dvb/adapter0/dvr0", O_RDONLY));
    CHECK_OK(ioctl(dmx, DTV_DMX_SET_PES_FILTER, &pes));
    static uint8_t stream[VIDEO_BYTES];
    CHECK_EQ(read(dvr, stream, sizeof stream), ssize_t(sizeof stream));
    const int out = CHECK_OK(open("/video.ts", O_WRONLY | O_CREAT | O_TRUNC, 0644));
    CHECK_EQ(write(out, stream, sizeof stream), ssize_t(sizeof stream));
    CHECK_OK(close(out));
    CHECK_OK(close(dvr));
    CHECK_OK(close(dmx));
    CHECK_OK(close(fe));
}

// The frontend opened twice, with the DVR left holding a block of the stream that nobody read: once every
// file has closed, the receiver is closed and its stream emptied, and the next reader finds nothing.
TEST(the_last_close_of_a_twice_opened_frontend_closes_the_receiver)
{
    const int fe = CHECK_OK(open("/dev/dvb/adapter0/frontend0", O_RDWR));
    const int again = CHECK_OK(open("/dev/dvb/adapter0/frontend0", O_RDWR));
    tune(fe);
    const int dmx = CHECK_OK(open("/dev/dvb/adapter0/demux0", O_RDWR));
    dtv_pes_filter_params pes = to_dvr(DTV_PID_ALL);
    int dvr = CHECK_OK(open("/dev/dvb/adapter0/dvr0", O_RDONLY));
    CHECK_OK(ioctl(dmx, DTV_DMX_SET_PES_FILTER, &pes));
    pollfd filled = {.fd = dvr, .events = POLLIN, .revents = 0};
    CHECK_EQ(poll(&filled, 1, 60000), 1);
    CHECK_OK(ioctl(dmx, DTV_DMX_STOP, nullptr));
    for (const int fd : {dvr, dmx, fe, again})
        CHECK_OK(close(fd));

    dvr = CHECK_OK(open("/dev/dvb/adapter0/dvr0", O_RDONLY | O_NONBLOCK));
    static uint8_t packet[188];
    CHECK_ERROR(read(dvr, packet, sizeof packet), EAGAIN);
    CHECK_OK(close(dvr));
}

// A stream the system test damaged at random, through section filters with and without their CRC test and
// the DVR node, read without waiting for about three seconds: every section read is one whole section of
// the length its header gives, no longer than a section can be. Prints what was read.
TEST(a_damaged_stream_is_filtered)
{
    const int fe = CHECK_OK(open("/dev/dvb/adapter0/frontend0", O_RDWR));
    tune(fe);
    constexpr uint16_t pids[] = {0x0000, 0x0011, 0x1000, 0x0100};
    constexpr int FILTERS = sizeof pids / sizeof pids[0];
    int dmx[FILTERS];
    for (int i = 0; i < FILTERS; i++) {
        dmx[i] = CHECK_OK(open("/dev/dvb/adapter0/demux0", O_RDWR | O_NONBLOCK));
        dtv_sct_filter_params f = {};
        f.pid = pids[i];
        f.flags = (i % 2 ? DTV_CHECK_CRC : 0) | DTV_IMMEDIATE_START;
        CHECK_OK(ioctl(dmx[i], DTV_DMX_SET_FILTER, &f));
    }
    const int all = CHECK_OK(open("/dev/dvb/adapter0/demux0", O_RDWR));
    dtv_pes_filter_params pes = to_dvr(DTV_PID_ALL);
    const int dvr = CHECK_OK(open("/dev/dvb/adapter0/dvr0", O_RDONLY | O_NONBLOCK));
    CHECK_OK(ioctl(all, DTV_DMX_SET_PES_FILTER, &pes));

    static uint8_t section[8192], stream[65536];
    int sections = 0;
    long long streamed = 0;
    for (int round = 0; round < 60; round++) {
        for (int i = 0; i < FILTERS; i++) {
            ssize_t n;
            while ((n = read(dmx[i], section, sizeof section)) > 0) {
                CHECK_BETWEEN(n, 3, 4096);
                CHECK_EQ(n, ((section[1] & 0x0f) << 8 | section[2]) + 3);
                sections++;
            }
            CHECK_EQ(n, -1);
            CHECK_EQ(errno, EAGAIN);
        }
        ssize_t n;
        while ((n = read(dvr, stream, sizeof stream)) > 0)
            streamed += n;
        CHECK_EQ(errno, EAGAIN);
        sleep_ms(50);
    }
    printf("sections %d, streamed %lld\n", sections, streamed);
    for (int fd : dmx)
        CHECK_OK(close(fd));
    CHECK_OK(close(dvr));
    CHECK_OK(close(all));
    CHECK_OK(close(fe));
}

// Readers of a section and of the stream that wait while the system test unplugs the receiver: their reads
// fail once it has gone, and every file of the unit closes afterwards.
TEST(readers_when_the_receiver_goes)
{
    const int fe = CHECK_OK(open("/dev/dvb/adapter0/frontend0", O_RDWR));
    const int dmx = CHECK_OK(open("/dev/dvb/adapter0/demux0", O_RDWR));
    dtv_sct_filter_params f = {};
    f.pid = 0x1ffe; // which the stream does not carry
    f.flags = DTV_IMMEDIATE_START;
    CHECK_OK(ioctl(dmx, DTV_DMX_SET_FILTER, &f));
    const int dvr = CHECK_OK(open("/dev/dvb/adapter0/dvr0", O_RDONLY));
    static uint8_t bytes[4096];
    const pid_t readers[] = {
        spawn([&] { CHECK_ERROR(read(dmx, bytes, sizeof bytes), ENXIO); }),
        spawn([&] { CHECK_ERROR(read(dvr, bytes, sizeof bytes), ENXIO); }),
    };
    sleep_ms(500);
    printf("waiting\n");
    for (const pid_t reader : readers)
        CHECK_CHILD(reader);
    CHECK_ERROR(ioctl(dmx, DTV_DMX_START, nullptr), ENXIO);
    for (const int fd : {dvr, dmx, fe})
        CHECK_OK(close(fd));
}

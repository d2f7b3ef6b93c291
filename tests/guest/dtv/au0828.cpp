// The AU0828 receiver that the system tests plug in, as /dev/dvb/adapter0: the frontend's description, a
// tuning, and the whole transport stream read through the DVR node into a file on the root disk, which the
// system test compares with what it fed the model. The rate it was read at is printed.
#include "abi/dtv.h"
#include "check.h"

namespace {

constexpr size_t PACKETS = 312 * 12, TOTAL = PACKETS * 188;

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
    dtv_frontend_params p = {};
    p.frequency = 473000000;
    p.u.modulation = DTV_VSB_8;
    CHECK_OK(ioctl(fe, DTV_FE_SET_FRONTEND, &p));

    const int dmx = CHECK_OK(open("/dev/dvb/adapter0/demux0", O_RDWR));
    dtv_pes_filter_params pes = {};
    pes.pid = DTV_PID_ALL;
    pes.input = DTV_INPUT_FRONTEND;
    pes.output = DTV_OUTPUT_TSDEMUX_TAP;
    pes.flags = DTV_IMMEDIATE_START;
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

// FM tuners under the radio device. The system test plugs in a script device for each: the vendor-request
// tuner answers every request with bit 0 clear; the Si470x one holds register 2 = 0 (muted, stereo),
// register 5 = 0x000f (band 0, 200 kHz steps, full volume), status 0x4100 (complete, stereo) and channel 10.
#include "abi/radio.h"
#include "check.h"

static radio_info get_info(int fd)
{
    radio_info info = {};
    CHECK_OK(ioctl(fd, RIOCGINFO, &info));
    return info;
}

static void set_info(int fd, uint32_t freq, uint32_t volume, uint32_t mute, uint32_t stereo)
{
    radio_info info = {.mute = mute, .volume = volume, .stereo = stereo, .freq = freq};
    CHECK_OK(ioctl(fd, RIOCSINFO, &info));
}

TEST(vendor_request_tuner)
{
    const int fd = CHECK_OK(open("/dev/radio0", O_RDWR));
    set_info(fd, 100'000, 255, 0, 1);
    radio_info info = get_info(fd);
    CHECK_EQ(info.freq, 100'000u);
    CHECK_EQ(info.volume, 255u);
    CHECK_EQ(info.mute, 0u);
    CHECK_EQ(info.caps, 1u);
    CHECK_EQ(info.status, 1u);
    // Volume 0 is as good as muted.
    set_info(fd, 100'000, 0, 0, 1);
    CHECK_EQ(get_info(fd).volume, 0u);
    set_info(fd, 91'500, 255, 0, 1);
    CHECK_EQ(get_info(fd).freq, 91'500u);
    int up = 1;
    CHECK_ERROR(ioctl(fd, RIOCSSRCH, &up), EOPNOTSUPP);
    // A frequency whose divider does not fit the tuner's 16 bits is refused; the tuner stays where it was.
    for (const uint32_t beyond : {808'500u, 4'294'968u}) {
        check_context("%u kHz", beyond);
        radio_info refused = {.volume = 255, .freq = beyond};
        CHECK_ERROR(ioctl(fd, RIOCSINFO, &refused), ERANGE);
        CHECK_EQ(get_info(fd).freq, 91'500u);
    }
}

TEST(si470x_tuner)
{
    const int fd = CHECK_OK(open("/dev/radio0", O_RDWR));
    // Tuned before any query: the band comes from the tuner first.
    set_info(fd, 100'000, 255, 0, 1);
    const radio_info info = get_info(fd);
    CHECK_EQ(info.freq, 87'500u + 200 * 10);
    CHECK_EQ(info.volume, 15u * 17);
    CHECK_EQ(info.mute, 1u);
    CHECK_EQ(info.stereo, 1u);
    CHECK_EQ(info.caps, 95u);
    CHECK_EQ(info.status, 3u);
    int up = 1;
    CHECK_OK(ioctl(fd, RIOCSSRCH, &up));
    // Below the band, or past its last channel, there is no channel to tune: refused, with nothing sent.
    for (const uint32_t beyond : {87'499u, 87'500u + 200 * 1024}) {
        check_context("%u kHz", beyond);
        radio_info refused = {.volume = 255, .stereo = 1, .freq = beyond};
        CHECK_ERROR(ioctl(fd, RIOCSINFO, &refused), ERANGE);
    }
    // A volume above the scale is its top, not what its low bits say (272 / 17 is 16: silence in 4 bits).
    set_info(fd, 100'000, 272, 0, 1);
}

// A USB audio device that the system tests plug in, as /dev/audio0 of a machine without baseboard audio:
// four playing settings (16-bit stereo at 44100 and at 48000 Hz, 8-bit mono, and 16-bit mono with more
// rates than a format record holds) and one recording setting, 16-bit stereo at 48000 Hz. Its streams need
// isochronous pipes, which the controller refuses.
#include "abi/audio.h"
#include "abi/event.h"
#include "abi/poll.h"
#include "check.h"

namespace {

struct expected_format {
    int32_t mode;
    uint32_t encoding, precision, stride, channels, rate_count, first_rate, last_rate;
};

constexpr expected_format formats[] = {
    {AUDIO_MODE_PLAY, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2, 1, 44100, 44100},
    {AUDIO_MODE_PLAY, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2, 1, 48000, 48000},
    {AUDIO_MODE_PLAY, AUDIO_ENCODING_ULINEAR_LE, 8, 8, 1, 1, 8000, 8000},
    {AUDIO_MODE_PLAY, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 1, 16, 8000, 20000}, // the 17th rate left out
    {AUDIO_MODE_RECORD, AUDIO_ENCODING_SLINEAR_LE, 16, 16, 2, 1, 48000, 48000},
};

constexpr uint32_t FORMATS = sizeof formats / sizeof formats[0];

} // namespace

TEST(the_settings_are_the_formats)
{
    const int fd = CHECK_OK(open("/dev/audioctl0", O_RDONLY));
    audio_hw_format_query q = {};
    for (uint32_t i = 0; i < FORMATS; i++) {
        q.index = i;
        CHECK_OK(ioctl(fd, AUIOC_QUERY_FORMAT, &q));
        const expected_format& e = formats[i];
        CHECK_EQ(q.format.mode, e.mode);
        CHECK_EQ(q.format.encoding, e.encoding);
        CHECK_EQ(q.format.precision, e.precision);
        CHECK_EQ(q.format.stride, e.stride);
        CHECK_EQ(q.format.channels, e.channels);
        CHECK_EQ(q.format.channel_mask, 3u); // the streaming terminal's left and right
        CHECK_EQ(q.format.rate_count, e.rate_count);
        CHECK_EQ(q.format.rates[0], e.first_rate);
        CHECK_EQ(q.format.rates[e.rate_count - 1], e.last_rate);
    }
    q.index = uint32_t(FORMATS);
    CHECK_ERROR(ioctl(fd, AUIOC_QUERY_FORMAT, &q), EINVAL);

    // The unit runs the hardware at 48000 Hz stereo, in blocks of 60 ms.
    audio_settings ai;
    CHECK_OK(ioctl(fd, AUIOC_GET_FORMAT, &ai));
    CHECK_EQ(ai.play.sample_rate, 48000u);
    CHECK_EQ(ai.play.channels, 2u);
    CHECK_EQ(ai.play.precision, 16u);
    CHECK_EQ(ai.record.sample_rate, 48000u);
    audio_device_names names;
    CHECK_OK(ioctl(fd, AUIOC_GET_DEVICE, &names));
    CHECK_TEXT(names.name, "USB audio");
    CHECK(strncmp(names.config, "usb:", 4) == 0);
    uint32_t props; // the framework adds that it maps buffers
    CHECK_OK(ioctl(fd, AUIOC_GET_PROPERTIES, &props));
    CHECK_EQ(props & ~AUDIO_PROP_MMAP,
             AUDIO_PROP_FULL_DUPLEX | AUDIO_PROP_INDEPENDENT | AUDIO_PROP_PLAYBACK | AUDIO_PROP_CAPTURE);
    CHECK_OK(close(fd));
}

TEST(the_mixer_refuses_what_its_controls_are_not)
{
    const int fd = CHECK_OK(open("/dev/mixer0", O_RDWR));
    mixer_device_info info = {};
    for (int32_t index : {-1, 9}) {
        info.index = index;
        CHECK_ERROR(ioctl(fd, MIXIOC_DEVICE_INFO, &info), ENXIO);
    }
    // Port 8 is the selector of three pins, port 5 the one-channel volume.
    info.index = 8;
    CHECK_OK(ioctl(fd, MIXIOC_DEVICE_INFO, &info));
    CHECK_EQ(info.type, MIXER_ENUM);
    CHECK_EQ(info.un.e.num_mem, 3);
    CHECK_TEXT(info.un.e.member[2].name, "3");
    mixer_control c = {};
    c.dev = 8;
    c.type = MIXER_VALUE;
    CHECK_ERROR(ioctl(fd, MIXIOC_WRITE, &c), EINVAL);
    c.dev = 5;
    c.type = MIXER_VALUE;
    c.un.value.num_channels = 2;
    CHECK_ERROR(ioctl(fd, MIXIOC_WRITE, &c), EINVAL);
    c.type = MIXER_ENUM;
    CHECK_ERROR(ioctl(fd, MIXIOC_READ, &c), EINVAL);
    for (int32_t dev : {-1, 3, 9}) {
        c.dev = dev;
        CHECK_ERROR(ioctl(fd, MIXIOC_READ, &c), ENXIO);
    }
    CHECK_OK(close(fd));
}

// Playing needs the isochronous pipe: the unit's wait for the device runs out, and the unit stays usable.
TEST(a_write_times_out_and_the_unit_opens_again)
{
    static uint8_t samples[256 * 1024];
    for (int round = 0; round < 2; round++) {
        const int fd = CHECK_OK(open("/dev/audio0", O_WRONLY));
        audio_settings ai;
        memset(&ai, 0xff, sizeof ai);
        ai.play.sample_rate = 48000;
        ai.play.channels = 2;
        ai.play.precision = 16;
        ai.play.encoding = AUDIO_ENCODING_SLINEAR_LE;
        CHECK_OK(ioctl(fd, AUIOC_SET_INFO, &ai));
        // The first write fills the buffer and returns what it took when the wait runs out; the next one
        // takes nothing and fails.
        int64_t start = now_us();
        ssize_t n;
        int writes = 0;
        while ((n = write(fd, samples, sizeof samples)) > 0) {
            writes++;
            start = now_us();
        }
        CHECK_EQ(n, -1);
        CHECK_EQ(errno, EWOULDBLOCK);
        CHECK_BETWEEN((now_us() - start) / 1000, 2900, 4500);
        CHECK(writes <= 1);
        const int64_t closing = now_us();
        CHECK_OK(close(fd));
        CHECK((now_us() - closing) / 1000 < 4500);
    }
}

// A block length whose buffers could never be had is refused, and the unit keeps the one it had.
TEST(a_block_too_long_for_memory_is_refused)
{
    for (const int32_t ms : {100000, 0x7fffffff}) {
        CHECK_ERROR(sysctl_set("hw.audio0.blk_ms", ms), ENOMEM);
        CHECK_EQ(sysctl_get("hw.audio0.blk_ms"), 10);
    }
    const int fd = CHECK_OK(open("/dev/audio0", O_WRONLY));
    CHECK_OK(close(fd));
}

// Not run with the others: a writer fills the play buffer, and a poller and a kqueue waiter wait for room
// while the system test unplugs the device. Both waits end once the device has gone, and the file closes
// afterwards.
TEST(a_poller_when_the_device_goes)
{
    static uint8_t samples[256 * 1024];
    const int fd = CHECK_OK(open("/dev/audio0", O_WRONLY));
    const pid_t writer = spawn([fd] { (void)write(fd, samples, sizeof samples); });
    sleep_ms(500);
    const pid_t poller = spawn_poller_until_gone(fd, POLLOUT);
    const pid_t kevent_waiter = spawn_kevent_waiter_until_gone(fd, EVFILT_WRITE);
    sleep_ms(500);
    printf("waiting\n");
    CHECK_CHILD(poller);
    CHECK_CHILD(kevent_waiter);
    CHECK_CHILD(writer);
    CHECK_OK(close(fd));
}

// Whatever a device's descriptors said, every entry of its mixer is a well-formed record: its names end
// within their fields, an enumeration has at most the 32 members the record holds, and each value reads
// back with the channels it claims. Prints how many entries there are and the most members of any.
TEST(every_mixer_entry_is_well_formed)
{
    const int fd = CHECK_OK(open("/dev/mixer0", O_RDWR));
    static mixer_device_info info;
    int32_t index = 0, widest = 0;
    for (; index < 4096; index++) {
        memset(&info, 0xa5, sizeof info);
        info.index = index;
        if (ioctl(fd, MIXIOC_DEVICE_INFO, &info) == -1) {
            CHECK_EQ(errno, ENXIO);
            break;
        }
        check_context("entry %d", int(index));
        CHECK_EQ(info.index, index);
        CHECK(memchr(info.label.name, 0, sizeof info.label.name) != nullptr);
        CHECK_BETWEEN(info.type, MIXER_CLASS, MIXER_VALUE);
        if (info.type == MIXER_ENUM || info.type == MIXER_SET) {
            CHECK_BETWEEN(info.un.e.num_mem, 0, int32_t(MIXER_MEMBERS));
            if (info.un.e.num_mem > widest)
                widest = info.un.e.num_mem;
            for (int32_t m = 0; m < info.un.e.num_mem; m++)
                CHECK(memchr(info.un.e.member[m].name, 0, sizeof info.un.e.member[m].name) != nullptr);
        }
        if (info.type != MIXER_VALUE)
            continue;
        CHECK(memchr(info.un.v.units, 0, sizeof info.un.v.units) != nullptr);
        // A mixer pin whose source gives no channels is a control of none.
        CHECK_BETWEEN(info.un.v.num_channels, 0, int32_t(MIXER_MAX_CHANNELS));
        mixer_control c = {};
        c.dev = index;
        c.type = MIXER_VALUE;
        c.un.value.num_channels = info.un.v.num_channels;
        CHECK_OK(ioctl(fd, MIXIOC_READ, &c));
    }
    CHECK(index < 4096);
    printf("mixer entries %d, widest enumeration %d\n", int(index), int(widest));
    CHECK_OK(close(fd));
}

// The audio device files, the mixer and the speaker, on the Personal DECstation's baseboard audio. The
// system tests boot that board, run these by name, and judge what the codec played from its file.
#include "abi/audio.h"
#include "abi/event.h"
#include "abi/mman.h"
#include "abi/poll.h"
#include "check.h"

static constexpr int BLOCK = 1024; // bytes of an 8000 Hz mu-law block: 128 ms
static constexpr int MIXER_CONTROLS = 11;

static audio_settings get_info(int fd)
{
    audio_settings ai = {};
    CHECK_OK(ioctl(fd, AUIOC_GET_INFO, &ai));
    return ai;
}

static audio_settings unchanged()
{
    audio_settings ai;
    memset(&ai, 0xff, sizeof ai);
    return ai;
}

static int set_play(int fd, uint32_t rate, uint32_t channels, uint32_t precision, uint32_t encoding)
{
    audio_settings ai = unchanged();
    ai.play.sample_rate = rate;
    ai.play.channels = channels;
    ai.play.precision = precision;
    ai.play.encoding = encoding;
    return ioctl(fd, AUIOC_SET_INFO, &ai);
}

// Exact samples: what these write must come out of the codec unchanged.

// Codes 0x00-0xfe in a seeded order, so that the file shows where each block went; 0xff is the silence
// before and after.
TEST(mulaw_file_plays_exactly)
{
    static uint8_t codes[5 * BLOCK + 300];
    test_random random(7);
    for (uint8_t& code : codes)
        code = uint8_t(random.below(255));
    write_file("/tmp/played.ul", codes, sizeof codes);
    const int fd = CHECK_OK(open("/dev/audio", O_WRONLY));
    CHECK_EQ(write(fd, codes, sizeof codes), int(sizeof codes));
    CHECK_OK(ioctl(fd, AUIOC_DRAIN, nullptr));
    CHECK_OK(close(fd));
}

TEST(linear_samples_compress_by_the_rule)
{
    const int fd = CHECK_OK(open("/dev/audio", O_WRONLY));
    CHECK_OK(set_play(fd, 8000, 1, 16, AUDIO_ENCODING_SLINEAR_LE));
    const int16_t samples[] = {0, 32767, -32768, -1, 32632, 100};
    CHECK_EQ(write(fd, samples, sizeof samples), int(sizeof samples));
    CHECK_OK(ioctl(fd, AUIOC_DRAIN, nullptr));
    CHECK_OK(close(fd));
}

// Recording: two seconds, then a reader that stops for three.

TEST(recording_returns_the_fed_codes)
{
    const int fd = CHECK_OK(open("/dev/audio", O_RDONLY));
    static uint8_t recorded[16 * BLOCK];
    uint32_t last_samples = 0;
    for (size_t at = 0; at < sizeof recorded; at += BLOCK) {
        CHECK_EQ(read(fd, recorded + at, BLOCK), BLOCK);
        const audio_settings ai = get_info(fd);
        CHECK_EQ(ai.record.error, 0);
        CHECK(ai.record.samples >= last_samples);
        CHECK_EQ(ai.record.samples % BLOCK, 0);
        last_samples = ai.record.samples;
    }
    CHECK(last_samples >= sizeof recorded);
    write_file("/tmp/recorded.ul", recorded, sizeof recorded);
    CHECK_OK(close(fd));
}

TEST(a_stopped_reader_keeps_the_newest_blocks)
{
    const int fd = CHECK_OK(open("/dev/audio", O_RDONLY));
    static uint8_t first[BLOCK];
    CHECK_EQ(read(fd, first, BLOCK), BLOCK);
    sleep_ms(3000);
    const audio_settings ai = get_info(fd);
    CHECK_EQ(ai.record.error, 1);
    int32_t lost = 0;
    CHECK_OK(ioctl(fd, AUIOC_RECORD_ERRORS, &lost));
    CHECK(lost > 0);
    int readable = 0;
    CHECK_OK(ioctl(fd, AUIOC_READABLE, &readable));
    CHECK_EQ(readable, 16 * BLOCK);
    static uint8_t kept[16 * BLOCK];
    CHECK_EQ(read(fd, kept, sizeof kept), int(sizeof kept));
    write_file("/tmp/kept.ul", kept, sizeof kept);
    CHECK_OK(close(fd));
}

// Settings and requests.

TEST(sound_carries_settings_and_audio_does_not)
{
    int fd = CHECK_OK(open("/dev/sound", O_WRONLY));
    CHECK_OK(set_play(fd, 22050, 2, 16, AUDIO_ENCODING_SLINEAR_LE));
    CHECK_OK(close(fd));

    fd = CHECK_OK(open("/dev/sound", O_WRONLY));
    audio_settings ai = get_info(fd);
    CHECK_EQ(ai.play.sample_rate, 22050);
    CHECK_EQ(ai.play.channels, 2);
    CHECK_EQ(ai.play.encoding, AUDIO_ENCODING_SLINEAR_LE);
    CHECK_OK(close(fd));

    fd = CHECK_OK(open("/dev/audio", O_WRONLY));
    ai = get_info(fd);
    CHECK_EQ(ai.play.sample_rate, 8000);
    CHECK_EQ(ai.play.channels, 1);
    CHECK_EQ(ai.play.encoding, AUDIO_ENCODING_ULAW);
    CHECK_OK(close(fd));

    // A change of the hardware format puts the remembered settings back to their defaults.
    fd = CHECK_OK(open("/dev/sound", O_WRONLY));
    CHECK_OK(set_play(fd, 22050, 2, 16, AUDIO_ENCODING_SLINEAR_LE));
    CHECK_OK(close(fd));
    const int control = CHECK_OK(open("/dev/audioctl", O_RDWR));
    audio_settings format = {};
    CHECK_OK(ioctl(control, AUIOC_GET_FORMAT, &format));
    CHECK_EQ(format.play.encoding, AUDIO_ENCODING_SLINEAR_LE);
    CHECK_EQ(format.play.precision, 16);
    format = unchanged();
    format.mode = AUDIO_MODE_PLAY | AUDIO_MODE_RECORD;
    for (audio_direction_settings* d : {&format.play, &format.record}) {
        d->sample_rate = 8000;
        d->channels = 1;
        d->precision = 32;
        d->encoding = AUDIO_ENCODING_ULAW;
    }
    CHECK_OK(ioctl(control, AUIOC_SET_FORMAT, &format));
    fd = CHECK_OK(open("/dev/sound", O_WRONLY));
    ai = get_info(fd);
    CHECK_EQ(ai.play.sample_rate, 8000);
    CHECK_EQ(ai.play.encoding, AUDIO_ENCODING_ULAW);
    CHECK_ERROR(ioctl(control, AUIOC_SET_FORMAT, &format), EBUSY);
    CHECK_OK(close(fd));
    CHECK_OK(close(control));
}

TEST(refusals_leave_the_settings_alone)
{
    const int fd = CHECK_OK(open("/dev/audio", O_RDWR));
    CHECK_OK(set_play(fd, 11025, 1, 16, AUDIO_ENCODING_SLINEAR_LE));
    const audio_settings before = get_info(fd);
    struct refusal {
        const char* what;
        uint32_t rate, channels, precision, encoding;
    };
    constexpr uint32_t same = AUDIO_UNCHANGED;
    const refusal refusals[] = {
        {"rate 999", 999, same, same, same},   {"rate 192001", 192001, same, same, same},
        {"13 channels", same, 13, same, same}, {"encoding 0", same, same, same, AUDIO_ENCODING_NONE},
        {"encoding 19", same, same, same, 19}, {"stride 24", same, same, 24, AUDIO_ENCODING_SLINEAR_LE},
    };
    for (const refusal& r : refusals) {
        check_context("%s", r.what);
        CHECK_ERROR(set_play(fd, r.rate, r.channels, r.precision, r.encoding), EINVAL);
        const audio_settings after = get_info(fd);
        CHECK_EQ(after.play.sample_rate, before.play.sample_rate);
        CHECK_EQ(after.play.channels, before.play.channels);
        CHECK_EQ(after.play.precision, before.play.precision);
        CHECK_EQ(after.play.encoding, before.play.encoding);
        CHECK_EQ(after.blocksize, before.blocksize);
    }
    check_context("encodings");
    audio_encoding_desc desc = {};
    desc.index = 11;
    CHECK_OK(ioctl(fd, AUIOC_GET_ENCODING, &desc));
    CHECK_TEXT(desc.name, "ulinear_be");
    CHECK_EQ(desc.precision, 32);
    for (int32_t index : {12, -1}) {
        desc.index = index;
        CHECK_ERROR(ioctl(fd, AUIOC_GET_ENCODING, &desc), EINVAL);
    }
    CHECK_OK(close(fd));

    // Nor does a file without a play track take a format that no track could play: the unit would remember
    // it for `sound`, whose every open would then fail.
    for (const char* path : {"/dev/audioctl", "/dev/sound"}) {
        check_context("remembered through %s", path);
        const int other = CHECK_OK(open(path, O_RDONLY));
        CHECK_ERROR(set_play(other, same, same, 24, AUDIO_ENCODING_SLINEAR_LE), EINVAL);
        CHECK_OK(close(other));
        CHECK_OK(close(CHECK_OK(open("/dev/sound", O_WRONLY))));
    }

    // The descriptor's own direction is checked before the device sees the transfer.
    check_context("directions");
    char byte = 0;
    const int writer = CHECK_OK(open("/dev/audio", O_WRONLY));
    CHECK_ERROR(read(writer, &byte, 1), EBADF);
    CHECK_OK(close(writer));
    const int reader = CHECK_OK(open("/dev/audio", O_RDONLY));
    CHECK_ERROR(write(reader, &byte, 1), EBADF);
    CHECK_OK(close(reader));
}

TEST(another_user_needs_multiuser)
{
    int ready[2], done[2];
    CHECK_OK(pipe(ready));
    CHECK_OK(pipe(done));
    const pid_t holder = spawn([&] {
        become_user(1001);
        // The holder's format for /dev/sound, which a refused open of /dev/audio must not put back.
        const int fd = CHECK_OK(open("/dev/sound", O_WRONLY));
        CHECK_OK(set_play(fd, 11025, 1, 16, AUDIO_ENCODING_SLINEAR_LE));
        char byte = 0;
        CHECK_EQ(write(ready[1], &byte, 1), 1);
        CHECK_EQ(read(done[0], &byte, 1), 1);
        CHECK_OK(close(fd));
    });
    char byte;
    CHECK_EQ(read(ready[0], &byte, 1), 1);
    CHECK_CHILD(spawn([] {
        become_user(1002);
        CHECK_ERROR(open("/dev/audio", O_WRONLY), EPERM);
    }));
    const int control = CHECK_OK(open("/dev/audioctl", O_RDONLY));
    const audio_settings remembered = get_info(control);
    CHECK_OK(close(control));
    CHECK_EQ(remembered.play.sample_rate, 11025);
    CHECK_EQ(remembered.play.encoding, AUDIO_ENCODING_SLINEAR_LE);
    CHECK_OK(sysctl_set("hw.audio0.multiuser", true));
    CHECK_CHILD(spawn([] {
        become_user(1002);
        CHECK_OK(close(CHECK_OK(open("/dev/audio", O_WRONLY))));
    }));
    CHECK_OK(sysctl_set("hw.audio0.multiuser", false));
    CHECK_EQ(write(done[1], &byte, 1), 1);
    CHECK_CHILD(holder);
    CHECK_OK(close(CHECK_OK(open("/dev/audio", O_WRONLY)))); // back to the defaults for /dev/sound
}

TEST(block_length_is_checked)
{
    CHECK_EQ(sysctl_get("hw.audio0.blk_ms"), 10);
    CHECK_ERROR(sysctl_set("hw.audio0.blk_ms", -1), EINVAL);
    CHECK_ERROR(sysctl_set("hw.audio0.blk_ms", 0), EINVAL);
    const int fd = CHECK_OK(open("/dev/audio", O_WRONLY));
    CHECK_ERROR(sysctl_set("hw.audio0.blk_ms", 10), EBUSY);
    CHECK_OK(close(fd));
    CHECK_OK(sysctl_set("hw.audio0.blk_ms", 10));
    CHECK_EQ(sysctl_get("hw.audio0.blk_ms"), 10);
}

TEST(full_writes_wait_or_refuse_and_waiters_wake_at_low_water)
{
    const int fd = CHECK_OK(open("/dev/audio", O_WRONLY | O_NONBLOCK));
    static uint8_t silence[4096];
    memset(silence, 0xff, sizeof silence);
    int written = 0;
    for (;;) {
        const int n = int(write(fd, silence, sizeof silence));
        if (n < 0)
            break;
        written += n;
    }
    CHECK_EQ(errno, EWOULDBLOCK);
    const audio_settings ai = get_info(fd);
    const uint32_t lowat = ai.lowat * ai.blocksize;
    CHECK(written >= int(ai.hiwat * ai.blocksize));

    pollfd p = {.fd = fd, .events = POLLOUT, .revents = 0};
    CHECK_EQ(poll(&p, 1, 0), 0);
    CHECK_EQ(poll(&p, 1, 20000), 1);
    uint32_t waiting = 0;
    CHECK_OK(ioctl(fd, AUIOC_WRITE_SEEK, &waiting));
    CHECK(waiting <= lowat);

    // Fill again; the event filter fires only strictly below the mark.
    while (write(fd, silence, sizeof silence) > 0)
        continue;
    const int kq = CHECK_OK(kqueue());
    struct kevent change = {};
    change.ident = uintptr_t(fd);
    change.filter = EVFILT_WRITE;
    change.flags = EV_ADD;
    struct kevent event = {};
    const timespec none = {}, long_wait = {.tv_sec = 20};
    CHECK_EQ(kevent(kq, &change, 1, &event, 1, &none), 0);
    CHECK_EQ(kevent(kq, nullptr, 0, &event, 1, &long_wait), 1);
    CHECK_OK(ioctl(fd, AUIOC_WRITE_SEEK, &waiting));
    CHECK(waiting < lowat);
    CHECK_EQ(event.data, int64_t(ai.hiwat * ai.blocksize - waiting));
    CHECK_OK(close(kq));
    CHECK_OK(close(fd));
}

TEST(drain_waits_for_the_last_sample_and_empty_writes_count)
{
    const int fd = CHECK_OK(open("/dev/audio", O_WRONLY));
    CHECK_EQ(write(fd, "", 0), 0);
    CHECK_EQ(write(fd, "", 0), 0);
    CHECK_EQ(get_info(fd).play.eof, 2);
    static uint8_t second[8000];
    memset(second, 0x80, sizeof second);
    const int64_t start = now_us();
    CHECK_EQ(write(fd, second, sizeof second), int(sizeof second));
    CHECK_OK(ioctl(fd, AUIOC_DRAIN, nullptr));
    CHECK(now_us() - start >= 1000000);
    CHECK_OK(close(fd));
}

TEST(a_mapped_buffer_plays)
{
    const int fd = CHECK_OK(open("/dev/audio", O_WRONLY));
    const audio_settings ai = get_info(fd);
    const size_t size = roundup(size_t(ai.play.buffer_size), size_t(4096));
    CHECK_ERROR(int(intptr_t(mmap(nullptr, size + 1, PROT_WRITE, MAP_SHARED, fd, 0))), EOVERFLOW);
    auto* buffer =
        static_cast<uint8_t*>(CHECK_OK(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)));
    for (size_t i = 0; i < size; i++)
        buffer[i] = uint8_t(0x10 + i % 64);
    sleep_ms(1000);
    CHECK_ERROR(write(fd, buffer, 1), EPERM);
    CHECK_OK(munmap(buffer, size));
    CHECK_OK(close(fd));
}

// Copies that sleep in a page fault: pages of a file that have to be read from the disk again.

static void* pages_from_disk(const char* path, size_t size, int prot)
{
    static uint8_t silence[64 * BLOCK];
    memset(silence, 0xff, sizeof silence);
    CHECK(size <= sizeof silence);
    const int fd = CHECK_OK(open(path, O_CREAT | O_RDWR | O_TRUNC, 0644));
    CHECK_EQ(write(fd, silence, size), int(size));
    CHECK_OK(fsync(fd));
    void* mapped = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    CHECK(mapped != reinterpret_cast<void*>(-1));
    CHECK_OK(msync(mapped, size, MS_SYNC | MS_INVALIDATE));
    CHECK_OK(close(fd));
    return mapped;
}

static int sleeper_fd;
static void* sleeper_buffer;
static int sleeper_size, sleeper_result;

// A thread that writes `size` bytes to `fd` from pages still on the disk, so that its copy sleeps.
static lwpid_t start_sleeping_writer(int fd, int size)
{
    sleeper_fd = fd;
    sleeper_size = size;
    sleeper_buffer = pages_from_disk("/sleeper.ul", size_t(size), PROT_READ);
    return start_thread(
        [](void*) { sleeper_result = int(write(sleeper_fd, sleeper_buffer, size_t(sleeper_size))); });
}

// A second write to the file while the first sleeps in its copy waits for it: the two never count the same
// free space twice.
TEST(a_write_waits_for_a_copy_that_sleeps)
{
    const int fd = CHECK_OK(open("/dev/audio", O_WRONLY));
    const audio_settings ai = get_info(fd);
    const lwpid_t writer = start_sleeping_writer(fd, int(ai.play.buffer_size));
    sched_yield();
    static uint8_t more[8 * BLOCK]; // more than the track's conversion buffers take at once
    memset(more, 0xff, sizeof more);
    CHECK_EQ(write(fd, more, sizeof more), int(sizeof more));
    join_thread(writer);
    CHECK_EQ(sleeper_result, sleeper_size);
    uint32_t waiting = 0;
    CHECK_OK(ioctl(fd, AUIOC_WRITE_SEEK, &waiting));
    CHECK(waiting <= ai.play.buffer_size);
    CHECK_OK(ioctl(fd, AUIOC_FLUSH, nullptr));
    CHECK_OK(munmap(sleeper_buffer, size_t(sleeper_size)));
    CHECK_OK(close(fd));
    CHECK_OK(unlink("/sleeper.ul"));
}

// A flush while a read sleeps in its copy out waits for the copy: the read's block is not taken from the
// emptied buffer.
TEST(a_flush_waits_for_a_read_that_sleeps)
{
    const int fd = CHECK_OK(open("/dev/audio", O_RDONLY));
    sleeper_fd = fd;
    sleeper_size = BLOCK;
    sleeper_buffer = pages_from_disk("/sleeper.ul", BLOCK, PROT_READ | PROT_WRITE);
    int readable = 0;
    while (readable < 2 * BLOCK) {
        sleep_ms(100);
        CHECK_OK(ioctl(fd, AUIOC_READABLE, &readable));
    }
    const lwpid_t reader = start_thread(
        [](void*) { sleeper_result = int(read(sleeper_fd, sleeper_buffer, size_t(sleeper_size))); });
    sched_yield();
    CHECK_OK(ioctl(fd, AUIOC_FLUSH, nullptr));
    join_thread(reader);
    CHECK_EQ(sleeper_result, BLOCK);
    CHECK_OK(ioctl(fd, AUIOC_READABLE, &readable));
    CHECK(readable >= 0);
    static uint8_t next[BLOCK];
    CHECK_EQ(read(fd, next, BLOCK), BLOCK);
    CHECK_OK(munmap(sleeper_buffer, BLOCK));
    CHECK_OK(close(fd));
    CHECK_OK(unlink("/sleeper.ul"));
}

static void* mappings[2];

// Two mappings of one play buffer asked for at once, while a write's copy sleeps: one of them gets the
// buffer, and the other is refused as a second mapping is.
TEST(two_mappings_asked_for_at_once_make_one)
{
    const int fd = CHECK_OK(open("/dev/audio", O_WRONLY));
    const audio_settings ai = get_info(fd);
    const lwpid_t writer = start_sleeping_writer(fd, int(ai.play.buffer_size));
    sched_yield();
    lwpid_t mappers[2];
    for (int i = 0; i < 2; i++) {
        mappers[i] = start_thread(
            [](void* slot) {
                *static_cast<void**>(slot) =
                    mmap(nullptr, size_t(sleeper_size), PROT_READ | PROT_WRITE, MAP_SHARED, sleeper_fd, 0);
            },
            &mappings[i]);
        sched_yield();
    }
    for (const lwpid_t thread : {writer, mappers[0], mappers[1]})
        join_thread(thread);
    CHECK_EQ(sleeper_result, sleeper_size);
    const void* failed = reinterpret_cast<void*>(-1);
    CHECK((mappings[0] == failed) != (mappings[1] == failed));
    auto* mapped = static_cast<uint8_t*>(mappings[mappings[0] == failed ? 1 : 0]);
    memset(mapped, 0xff, size_t(sleeper_size));
    CHECK_OK(munmap(mapped, size_t(sleeper_size)));
    CHECK_OK(munmap(sleeper_buffer, size_t(sleeper_size)));
    CHECK_OK(close(fd));
    CHECK_OK(unlink("/sleeper.ul"));
}

static int setter_result;

// A format change that lands while a mapping is being made: a write's copy sleeps, the change waits for it
// holding the unit, and the mapping, sized for the old buffer, waits for the unit behind it. The buffer the
// track ends up with must still be all there for the mixer to play through.
TEST(a_format_changed_while_a_mapping_is_made)
{
    const int fd = CHECK_OK(open("/dev/audio", O_WRONLY));
    const audio_settings ai = get_info(fd);
    const lwpid_t writer = start_sleeping_writer(fd, int(ai.play.buffer_size));
    sched_yield();
    // 48 kHz stereo: blocks long enough that the track's buffer grows.
    const lwpid_t setter = start_thread(
        [](void*) { setter_result = set_play(sleeper_fd, 48000, 2, 16, AUDIO_ENCODING_SLINEAR_LE); });
    sched_yield();
    const lwpid_t mapper = start_thread([](void*) {
        mappings[0] = mmap(nullptr, size_t(sleeper_size), PROT_READ | PROT_WRITE, MAP_SHARED, sleeper_fd, 0);
    });
    for (const lwpid_t thread : {writer, setter, mapper})
        join_thread(thread);
    CHECK_EQ(sleeper_result, sleeper_size);
    CHECK_OK(setter_result);
    CHECK(get_info(fd).play.buffer_size > ai.play.buffer_size);
    CHECK(mappings[0] != reinterpret_cast<void*>(-1));
    sleep_ms(1000); // the mixer plays the mapped buffer round more than once
    CHECK_OK(munmap(mappings[0], size_t(sleeper_size)));
    CHECK_OK(munmap(sleeper_buffer, size_t(sleeper_size)));
    CHECK_OK(close(fd));
    CHECK_OK(unlink("/sleeper.ul"));
    CHECK_OK(close(CHECK_OK(open("/dev/audio", O_WRONLY)))); // back to the defaults for /dev/sound
}

// The mixer.

TEST(mixer_controls_and_their_refusals)
{
    const int fd = CHECK_OK(open("/dev/mixer", O_RDWR));
    static const char* const labels[] = {"speaker", "headphones", "outputs", "monitor", "output", "monitor",
                                         "mic",     "mute",       "inputs",  "source",  "record"};
    mixer_device_info info;
    for (int index = 0; index < MIXER_CONTROLS; index++) {
        memset(&info, 0, sizeof info);
        info.index = index;
        CHECK_OK(ioctl(fd, MIXIOC_DEVICE_INFO, &info));
        CHECK_TEXT(info.label.name, labels[index]);
    }
    for (int index : {MIXER_CONTROLS, -1}) {
        info.index = index;
        CHECK_ERROR(ioctl(fd, MIXIOC_DEVICE_INFO, &info), ENXIO);
    }
    struct refusal {
        int dev, type, value, channels;
    };
    const refusal refusals[] = {
        {9, MIXER_ENUM, 5, 0},   // the source is always the microphone
        {4, MIXER_ENUM, 2, 0},   // speaker or headphones only
        {11, MIXER_VALUE, 1, 1}, // no such control
        {0, MIXER_VALUE, 1, 2},  // the speaker is mono
    };
    for (const refusal& r : refusals) {
        check_context("control %d", r.dev);
        mixer_control control = {};
        control.dev = r.dev;
        control.type = r.type;
        if (r.type == MIXER_VALUE) {
            control.un.value.num_channels = r.channels;
            control.un.value.level[0] = uint8_t(r.value);
        } else {
            control.un.ord = r.value;
        }
        CHECK_ERROR(ioctl(fd, MIXIOC_WRITE, &control), EINVAL);
    }
    CHECK_OK(close(fd));
}

static volatile int sigio_count;
static void count_sigio(int) { sigio_count = sigio_count + 1; }

// The mixer, opened to hear of every change to it.
static int listening_mixer()
{
    const int fd = CHECK_OK(open("/dev/mixer", O_RDWR));
    int on = 1;
    CHECK_OK(ioctl(fd, AUIOC_ASYNC, &on));
    return fd;
}

// A change that every listener hears of: the monitor turned down.
static void change_the_mixer()
{
    constexpr int MONITOR = 3;
    const int fd = CHECK_OK(open("/dev/mixer", O_RDWR));
    mixer_control control = {};
    control.dev = MONITOR;
    control.type = MIXER_VALUE;
    control.un.value.num_channels = 1;
    control.un.value.level[0] = 0;
    CHECK_OK(ioctl(fd, MIXIOC_WRITE, &control));
    CHECK_OK(close(fd));
}

TEST(mixer_writes_signal_the_listeners)
{
    int ready[2];
    CHECK_OK(pipe(ready));
    const pid_t listener = spawn([&] {
        CHECK_OK(signal(SIGIO, count_sigio));
        listening_mixer();
        CHECK_EQ(write(ready[1], "", 1), 1);
        for (int waited = 0; sigio_count == 0 && waited < 100; waited++)
            sleep_ms(100);
        CHECK(sigio_count > 0);
    });
    // One more listener that goes away first.
    CHECK_CHILD(spawn([] { listening_mixer(); }));
    char byte;
    CHECK_EQ(read(ready[0], &byte, 1), 1);
    change_the_mixer();
    CHECK_CHILD(listener);
}

// A listener is the mixer file's: when another process closes the file last, the one that asked for the
// signals through it hears no more.
TEST(a_mixer_listener_goes_with_its_file)
{
    sigio_count = 0;
    CHECK_OK(signal(SIGIO, count_sigio));
    const int listening = listening_mixer();
    int ready[2];
    CHECK_OK(pipe(ready));
    const pid_t holder = spawn([&] {
        char byte;
        CHECK_EQ(read(ready[0], &byte, 1), 1);
        CHECK_OK(close(listening));
    });
    CHECK_OK(close(listening));
    CHECK_EQ(write(ready[1], "", 1), 1);
    CHECK_CHILD(holder);

    change_the_mixer();
    sleep_ms(200);
    CHECK_EQ(sigio_count, 0);
    CHECK_OK(close(ready[0]));
    CHECK_OK(close(ready[1]));
}

// Whoever asked through a mixer file goes with its last close, a child that shares the file as well as the
// process that opened it.
TEST(every_mixer_listener_goes_with_its_file)
{
    sigio_count = 0;
    CHECK_OK(signal(SIGIO, count_sigio));
    const int shared = CHECK_OK(open("/dev/mixer", O_RDWR));
    int on = 1;
    CHECK_OK(ioctl(shared, AUIOC_ASYNC, &on));
    CHECK_CHILD(spawn([&] { CHECK_OK(ioctl(shared, AUIOC_ASYNC, &on)); }));
    CHECK_OK(close(shared));

    const int fd = CHECK_OK(open("/dev/mixer", O_RDWR));
    mixer_control control = {};
    control.dev = 3; // monitor
    control.type = MIXER_VALUE;
    control.un.value.num_channels = 1;
    control.un.value.level[0] = 0;
    CHECK_OK(ioctl(fd, MIXIOC_WRITE, &control));
    sleep_ms(200);
    CHECK_EQ(sigio_count, 0);
    CHECK_OK(close(fd));
}

// A process that asked for the signals and then exited is told nothing, not even once its pid has gone to a
// newer process, through the files it asked through, which others keep open: a player and a mixer.
TEST(a_newer_process_given_the_askers_pid_is_not_signalled)
{
    const int audio = CHECK_OK(open("/dev/audio", O_WRONLY));
    const int mixer = CHECK_OK(open("/dev/mixer", O_RDWR));
    const pid_t asker = spawn([&] {
        int on = 1;
        CHECK_OK(ioctl(audio, AUIOC_ASYNC, &on));
        CHECK_OK(ioctl(mixer, AUIOC_ASYNC, &on));
    });
    CHECK_CHILD(asker);

    // The process given the asker's pid waits for the signals that are not its.
    const pid_t heir = spawn_unsignalled_heir(asker, 1000);
    static uint8_t silence[2 * BLOCK];
    memset(silence, 0xff, sizeof silence);
    CHECK_EQ(write(audio, silence, sizeof silence), int(sizeof silence));
    CHECK_OK(ioctl(audio, AUIOC_DRAIN, nullptr));
    change_the_mixer();
    CHECK_CHILD(heir);
    for (const int fd : {audio, mixer})
        CHECK_OK(close(fd));
}

// The speaker.

TEST(speaker_plays_a_scale)
{
    const int fd = CHECK_OK(open("/dev/speaker", O_WRONLY));
    const char scale[] = "cdefgab>c";
    CHECK_EQ(write(fd, scale, sizeof scale - 1), int(sizeof scale - 1));
    CHECK_OK(close(fd));
}

TEST(speaker_plays_slowly)
{
    const int fd = CHECK_OK(open("/dev/speaker", O_WRONLY));
    CHECK_EQ(write(fd, "t60 c", 5), 5);
    CHECK_OK(close(fd));
}

TEST(speaker_requests)
{
    const int fd = CHECK_OK(open("/dev/speaker", O_WRONLY));
    CHECK_ERROR(open("/dev/speaker", O_WRONLY), EBUSY);
    int32_t volume = 0;
    CHECK_OK(ioctl(fd, SPKRGETVOL, &volume));
    CHECK_EQ(volume, 80);
    volume = 101;
    CHECK_OK(ioctl(fd, SPKRSETVOL, &volume));
    CHECK_OK(ioctl(fd, SPKRGETVOL, &volume));
    CHECK_EQ(volume, 80);
    const speaker_tone low = {.frequency = 30, .duration = 128}; // half a second at 256 Hz
    CHECK_OK(ioctl(fd, SPKRTONE, &low));
    static char rests[600];
    memset(rests, ' ', sizeof rests);
    CHECK_EQ(write(fd, rests, sizeof rests), 512);
    CHECK_OK(close(fd));
}

TEST(speaker_survives_bad_texts)
{
    const int fd = CHECK_OK(open("/dev/speaker", O_WRONLY));
    static const char* const texts[] = {"t255 l64 O0C-", "O6B#", "n84",
                                        "l64 c........................................"};
    for (const char* text : texts) {
        check_context("%s", text);
        CHECK_EQ(write(fd, text, strlen(text)), int(strlen(text)));
    }
    CHECK_OK(close(fd));
}

// Two writers of one file take turns: the second text waits for the first rather than overwriting what is
// still being played. The first text is four half-second notes.
TEST(speaker_writers_take_turns)
{
    const int fd = CHECK_OK(open("/dev/speaker", O_WRONLY));
    static const char notes[] = "t120cccc", rests[] = "        ";
    static_assert(sizeof notes == sizeof rests);
    const pid_t first = spawn([fd] {
        const int64_t start = now_us();
        CHECK_EQ(write(fd, notes, sizeof notes - 1), int(sizeof notes - 1));
        CHECK((now_us() - start) / 1000 >= 1800);
    });
    sleep_ms(300);
    CHECK_EQ(write(fd, rests, sizeof rests - 1), int(sizeof rests - 1));
    CHECK_CHILD(first);
    CHECK_OK(close(fd));
}

// A tone of many days plays on until a signal ends it, whatever its length in milliseconds or in bytes of
// samples. The durations are clock ticks at 256 a second: the first is 268,436 s, whose bytes at the 8000 Hz
// rate of a 1000 Hz tone pass 2^32 by 8,704; the second is 4,294,968 s, whose milliseconds pass 2^32 by 704.
TEST(speaker_plays_a_very_long_tone_on)
{
    const int fd = CHECK_OK(open("/dev/speaker", O_WRONLY));
    for (const int32_t duration : {68719616, 1099511808}) {
        check_context("%d ticks", int(duration));
        const pid_t player = spawn([fd, duration] {
            const speaker_tone tone = {.frequency = 1000, .duration = duration};
            CHECK_OK(ioctl(fd, SPKRTONE, &tone));
        });
        sleep_ms(2000);
        int status;
        CHECK_EQ(waitpid(player, &status, WNOHANG), 0);
        CHECK_OK(kill(player, SIGKILL));
        CHECK_EQ(waitpid(player, &status, 0), player);
    }
    CHECK_OK(close(fd));
}

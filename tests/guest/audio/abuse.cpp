// abuse SEED ROUNDS: settings, requests, mixer writes and transfers of random sizes on the audio files and
// the speaker, partly sense and partly nonsense, from three processes at once. Every call must come back
// with a result or an error, and the unit must play exactly afterwards.
#include "abi/audio.h"
#include "abi/mman.h"
#include "check.h"

#include <array>

static constexpr int CALLS = 60; // by each of three processes in a round
static constexpr size_t BYTES = 2048;

static constinit test_random dice(0);

static const char* const NODES[] = {"/dev/audio", "/dev/sound", "/dev/audioctl", "/dev/mixer",
                                    "/dev/speaker"};

static const uint32_t REQUESTS[] = {
    AUIOC_GET_INFO,
    AUIOC_SET_INFO,
    AUIOC_DRAIN,
    AUIOC_FLUSH,
    AUIOC_WRITE_SEEK,
    AUIOC_RECORD_ERRORS,
    AUIOC_GET_DEVICE,
    AUIOC_GET_ENCODING,
    AUIOC_GET_FULL_DUPLEX,
    AUIOC_SET_FULL_DUPLEX,
    AUIOC_PLAY_ERRORS,
    AUIOC_GET_INPUT_OFFSET,
    AUIOC_GET_OUTPUT_OFFSET,
    AUIOC_GET_PROPERTIES,
    AUIOC_GET_BUFFER_INFO,
    AUIOC_SET_CHANNEL,
    AUIOC_GET_CHANNEL,
    AUIOC_QUERY_FORMAT,
    AUIOC_GET_FORMAT,
    AUIOC_SET_FORMAT,
    AUIOC_ASYNC,
    AUIOC_NONBLOCK,
    AUIOC_READABLE,
    MIXIOC_READ,
    MIXIOC_WRITE,
    MIXIOC_DEVICE_INFO,
    SPKRTONE,
    SPKRGETVOL,
    SPKRSETVOL,
    0xc0104155,
};

static uint32_t sometimes_sense(uint32_t sensible, uint32_t range)
{
    return dice.below(4) == 0 ? dice.next() : dice.below(2) ? sensible : dice.below(range);
}

static void random_settings(int fd)
{
    audio_settings ai;
    memset(&ai, 0xff, sizeof ai);
    for (audio_direction_settings* d : {&ai.play, &ai.record}) {
        if (dice.below(2))
            continue;
        d->sample_rate = sometimes_sense(8000 + dice.below(40000), 200000);
        d->channels = sometimes_sense(1 + dice.below(2), 14);
        d->precision = sometimes_sense(8 * (1 + dice.below(4)), 40);
        d->encoding = sometimes_sense(1 + dice.below(10), 20);
        d->gain = dice.below(2) ? AUDIO_UNCHANGED : dice.below(300);
        d->pause = uint8_t(dice.below(3) == 0 ? dice.below(2) : 0xff);
        d->balance = uint8_t(dice.below(2) ? 0xff : dice.below(70));
        d->port = dice.below(2) ? AUDIO_UNCHANGED : dice.below(8);
    }
    if (dice.below(4) == 0) {
        ai.hiwat = dice.below(80);
        ai.lowat = dice.below(80);
    }
    if (dice.below(8) == 0)
        ai.mode = dice.below(8);
    (void)ioctl(fd, AUIOC_SET_INFO, &ai);
}

// A short text for the speaker: fast and short notes, so that a round stays brief.
static void random_tune(int fd)
{
    static constexpr char alphabet[] = "ABCDEFGabcdefgNnOoLlMmPpTt<>#+-.~0123456789 ";
    char text[24] = "t255l64";
    const size_t length = 7 + dice.below(sizeof text - 7);
    for (size_t i = 7; i < length; i++)
        text[i] = alphabet[dice.below(sizeof alphabet - 1)];
    (void)write(fd, text, length);
}

static void meddle(int fd, bool speaker)
{
    static uint8_t data[BYTES];
    for (uint8_t& byte : data)
        byte = uint8_t(dice.below(3) == 0 ? 0xff : dice.next());
    switch (dice.below(6)) {
    case 0:
        random_settings(fd);
        break;
    case 1:
    case 2: {
        const uint32_t request = REQUESTS[dice.below(std::size(REQUESTS))];
        // A drain on the speaker's unit or a tone takes its time; they are rare.
        if ((request == AUIOC_DRAIN || request == SPKRTONE) && dice.below(10) != 0)
            break;
        if (request == SPKRTONE)
            reinterpret_cast<int32_t*>(data)[1] = int32_t(dice.below(20));
        (void)ioctl(fd, request, data);
        break;
    }
    case 3:
        if (speaker) {
            if (dice.below(10) == 0)
                random_tune(fd);
        } else {
            (void)write(fd, data, dice.below(sizeof data));
        }
        break;
    case 4:
        (void)read(fd, data, dice.below(64));
        break;
    default:
        if (!speaker && dice.below(4) == 0) {
            const size_t size = 4096 * (1 + dice.below(20));
            void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (mapped != reinterpret_cast<void*>(-1)) {
                memset(mapped, 0x40, min<size_t>(size, 4096));
                (void)munmap(mapped, size);
            }
        }
    }
}

int main(int, char** argv)
{
    const unsigned first = unsigned(number_argument(argv[1])), rounds = unsigned(number_argument(argv[2]));
    for (unsigned seed = first; seed < first + rounds; seed++) {
        check_context("seed %u", seed);
        const auto rampage = [](uint32_t own_seed) {
            dice = test_random(own_seed);
            for (int call = 0; call < CALLS;) {
                const size_t node = dice.below(std::size(NODES));
                // Without O_NONBLOCK a transfer on a track that another call paused would wait for good.
                const bool speaker = node == std::size(NODES) - 1;
                const int flags = int(dice.below(3)) | (speaker ? 0 : O_NONBLOCK);
                const int fd = open(NODES[node], flags);
                if (fd < 0) {
                    call++;
                    continue;
                }
                for (int step = 0; step < 6 && call < CALLS; step++, call++)
                    meddle(fd, speaker);
                CHECK_OK(close(fd));
            }
        };
        const pid_t racers[] = {spawn([&] { rampage(seed * 3 + 1); }), spawn([&] { rampage(seed * 3 + 2); })};
        rampage(seed * 3);
        for (const pid_t racer : racers)
            CHECK_CHILD(racer);
    }
    // Afterwards the unit still plays and takes the defaults.
    const int fd = CHECK_OK(open("/dev/audio", O_WRONLY));
    static uint8_t codes[2048];
    memset(codes, 0x20, sizeof codes);
    CHECK_EQ(write(fd, codes, sizeof codes), int(sizeof codes));
    CHECK_OK(ioctl(fd, AUIOC_DRAIN, nullptr));
    CHECK_OK(close(fd));
    printf("ok\n");
    return 0;
}

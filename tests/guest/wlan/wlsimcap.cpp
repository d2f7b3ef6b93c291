// wlsimcap FILE SECONDS: writes the software radio's air to FILE as a capture file of link type 127
// (radiotap), for SECONDS or until it is killed. The node /dev/wlsimair is made when it is missing, from
// debug.wlsim.air_major.
#include "abi/device.h"
#include "abi/resource.h"
#include "abi/time.h"
#include "check.h"

namespace {

constexpr uint32_t CAPTURE_MAGIC = 0xa1b2c3d4;
constexpr uint16_t CAPTURE_MAJOR = 2, CAPTURE_MINOR = 4;
constexpr uint32_t LINKTYPE_RADIOTAP = 127;
constexpr uint32_t SNAPLEN = 65535;
constexpr size_t MOST_RECORD = 4096;
constexpr long POLL_NANOSECONDS = 5'000'000;
constexpr const char* AIR = "/dev/wlsimair";

struct capture_file_header {
    uint32_t magic;
    uint16_t version_major, version_minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t linktype;
};
static_assert(sizeof(capture_file_header) == 24);

struct capture_record_header {
    uint32_t seconds, microseconds;
    uint32_t captured, length;
};
static_assert(sizeof(capture_record_header) == 16);

int64_t now_ns()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int number(const char* text)
{
    int value = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        value = value * 10 + (*text - '0');
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        dprintf(STDERR, "usage: wlsimcap FILE SECONDS\n");
        return 2;
    }
    const int64_t seconds = number(argv[2]);
    int major = -1;
    size_t size = sizeof major;
    if (sysctlbyname("debug.wlsim.air_major", &major, &size, nullptr, 0) != 0 || major < 0) {
        dprintf(STDERR, "wlsimcap: no air device\n");
        return 1;
    }
    const dev_t air = makedev(unsigned(major), 0);
    struct stat st {};
    if (stat(AIR, &st) != 0 && mknod(AIR, S_IFCHR | 0600, air) != 0) {
        dprintf(STDERR, "wlsimcap: cannot make %s\n", AIR);
        return 1;
    }
    // Ahead of the programs whose traffic it records, so that the air device's ring does not overflow.
    (void)setpriority(PRIO_PROCESS, 0, PRIO_MIN);
    const int in = open(AIR, O_RDONLY | O_NONBLOCK);
    const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) {
        dprintf(STDERR, "wlsimcap: cannot open the air or %s\n", argv[1]);
        return 1;
    }
    const capture_file_header header = {CAPTURE_MAGIC, CAPTURE_MAJOR,    CAPTURE_MINOR, 0, 0,
                                        SNAPLEN,       LINKTYPE_RADIOTAP};
    (void)write(out, &header, sizeof header);
    // A record and its header go out in one write, so that a capture killed at any moment stays whole.
    static uint8_t record[sizeof(capture_record_header) + MOST_RECORD];
    uint8_t* const frame = record + sizeof(capture_record_header);
    const int64_t start = now_ns(), end = start + seconds * 1'000'000'000;
    int frames = 0;
    while (now_ns() < end) {
        const ssize_t n = read(in, frame, MOST_RECORD);
        if (n <= 0) {
            const timespec pause = {0, POLL_NANOSECONDS};
            (void)nanosleep(&pause, nullptr);
            continue;
        }
        const int64_t at = now_ns() - start;
        const capture_record_header rh = {uint32_t(at / 1'000'000'000), uint32_t(at % 1'000'000'000 / 1000),
                                          uint32_t(n), uint32_t(n)};
        memcpy(record, &rh, sizeof rh);
        (void)write(out, record, sizeof rh + size_t(n));
        frames++;
    }
    close(out);
    close(in);
    printf("wlsimcap: %d frames\n", frames);
    return 0;
}

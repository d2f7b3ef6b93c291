// wlsiminject FILE: sends every record of FILE, a radiotap capture of the air as wlsimcap writes it, into the
// software radio's air again, as if a remote radio sent it. The node /dev/wlsimair is made when it is
// missing.
#include "abi/device.h"
#include "check.h"

namespace {

constexpr const char* AIR = "/dev/wlsimair";
constexpr size_t CAPTURE_HEADER = 24, RECORD_HEADER = 16;
constexpr size_t MOST_RECORD = 4096;

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        dprintf(STDERR, "usage: wlsiminject FILE\n");
        return 2;
    }
    int major = -1;
    size_t size = sizeof major;
    if (sysctlbyname("debug.wlsim.air_major", &major, &size, nullptr, 0) != 0 || major < 0) {
        dprintf(STDERR, "wlsiminject: no air device\n");
        return 1;
    }
    struct stat st {};
    if (stat(AIR, &st) != 0 && mknod(AIR, S_IFCHR | 0600, makedev(unsigned(major), 0)) != 0) {
        dprintf(STDERR, "wlsiminject: cannot make %s\n", AIR);
        return 1;
    }
    const int in = open(argv[1], O_RDONLY);
    const int air = open(AIR, O_WRONLY);
    static uint8_t header[CAPTURE_HEADER], record[MOST_RECORD];
    if (in < 0 || air < 0 || read(in, header, sizeof header) != ssize_t(sizeof header)) {
        dprintf(STDERR, "wlsiminject: cannot open the air or read %s\n", argv[1]);
        return 1;
    }
    int sent = 0;
    for (;;) {
        uint8_t rh[RECORD_HEADER];
        if (read(in, rh, sizeof rh) != ssize_t(sizeof rh))
            break;
        const size_t len = size_t(rh[8] | rh[9] << 8 | rh[10] << 16 | rh[11] << 24);
        if (len > sizeof record || read(in, record, len) != ssize_t(len)) {
            dprintf(STDERR, "wlsiminject: a record of %u bytes is cut short or too long\n", unsigned(len));
            return 1;
        }
        if (write(air, record, len) >= 0)
            sent++;
    }
    printf("wlsiminject: %d records\n", sent);
    return 0;
}

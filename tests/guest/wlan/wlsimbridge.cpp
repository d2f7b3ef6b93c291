// wlsimbridge IF: carries the software radio's air to other machines and theirs to it, as Ethernet frames of
// type 0x88b5 to the broadcast address on IF, one air record each: what the local clones send leaves on IF,
// and what arrives on IF is sent into the air as if a remote radio sent it. Guests bridged to one segment
// share one air. Records longer than an Ethernet payload are counted and dropped. It sets
// debug.wlsim.bridged, so that unicast frames count as acknowledged and the air device keeps only local
// frames, and runs until it is killed; SIGTERM makes it print what it carried.
#include "abi/bpf.h"
#include "abi/device.h"
#include "abi/if.h"
#include "abi/signal.h"
#include "check.h"

namespace {

constexpr const char* AIR = "/dev/wlsimair";
constexpr uint16_t AIR_TYPE = 0x88b5;
constexpr size_t ETHER_HEADER = 14, ETHER_PAYLOAD = 1500;
constexpr size_t MOST_RECORD = 4096;
constexpr uint32_t CAPTURE_BUFFER = 64 * 1024;

volatile int carried_out, carried_in, too_long;
pid_t inward_child;

void report(int)
{
    if (inward_child > 0)
        (void)kill(inward_child, SIGTERM);
    printf("wlsimbridge: %d records out, %d in, %d too long\n", carried_out, carried_in, too_long);
    exit(0);
}

int open_capture(const char* interface)
{
    const int fd = open("/dev/bpf", O_RDWR);
    if (fd < 0)
        return -1;
    uint32_t size = CAPTURE_BUFFER, on = 1, direction = BPF_D_IN, off = 0;
    ifreq ifr{};
    strlcpy(ifr.ifr_name, interface, sizeof ifr.ifr_name);
    if (ioctl(fd, BIOCSBLEN, &size) != 0 || ioctl(fd, BIOCSETIF, &ifr) != 0 ||
        ioctl(fd, BIOCIMMEDIATE, &on) != 0 || ioctl(fd, BIOCSDIRECTION, &direction) != 0 ||
        ioctl(fd, BIOCSHDRCMPLT, &off) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// From the segment into the air.
[[noreturn]] void inward(int capture, int air)
{
    uint8_t* buffer = static_cast<uint8_t*>(malloc(CAPTURE_BUFFER));
    for (;;) {
        const ssize_t length = read(capture, buffer, CAPTURE_BUFFER);
        if (length <= 0)
            continue;
        for (ssize_t offset = 0; offset < length;) {
            const bpf_hdr* header = reinterpret_cast<const bpf_hdr*>(buffer + offset);
            const uint8_t* frame = buffer + offset + header->bh_hdrlen;
            if (header->bh_caplen > ETHER_HEADER && frame[12] == AIR_TYPE >> 8 &&
                frame[13] == (AIR_TYPE & 0xff) &&
                write(air, frame + ETHER_HEADER, header->bh_caplen - ETHER_HEADER) >= 0)
                carried_in = carried_in + 1;
            offset += ssize_t(BPF_WORDALIGN(header->bh_hdrlen + header->bh_caplen));
        }
    }
}

// From the air onto the segment.
[[noreturn]] void outward(int capture, int air)
{
    static uint8_t frame[ETHER_HEADER + MOST_RECORD];
    memset(frame, 0xff, 6); // the broadcast address; the interface writes its own as the source
    frame[12] = AIR_TYPE >> 8;
    frame[13] = AIR_TYPE & 0xff;
    for (;;) {
        const ssize_t length = read(air, frame + ETHER_HEADER, MOST_RECORD);
        if (length <= 0)
            continue;
        if (size_t(length) > ETHER_PAYLOAD) {
            too_long = too_long + 1;
            continue;
        }
        if (write(capture, frame, ETHER_HEADER + size_t(length)) >= 0)
            carried_out = carried_out + 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        dprintf(STDERR, "usage: wlsimbridge IF\n");
        return 2;
    }
    int major = -1;
    size_t size = sizeof major;
    if (sysctlbyname("debug.wlsim.air_major", &major, &size, nullptr, 0) != 0 || major < 0) {
        dprintf(STDERR, "wlsimbridge: no air device\n");
        return 1;
    }
    struct stat st {};
    if (stat(AIR, &st) != 0 && mknod(AIR, S_IFCHR | 0600, makedev(unsigned(major), 0)) != 0) {
        dprintf(STDERR, "wlsimbridge: cannot make %s\n", AIR);
        return 1;
    }
    int bridged = 1;
    const int air = open(AIR, O_RDWR);
    const int capture = open_capture(argv[1]);
    if (air < 0 || capture < 0 ||
        sysctlbyname("debug.wlsim.bridged", nullptr, nullptr, &bridged, sizeof bridged)) {
        dprintf(STDERR, "wlsimbridge: cannot open the air or %s\n", argv[1]);
        return 1;
    }
    signal(SIGTERM, report);
    inward_child = fork();
    if (inward_child == 0)
        inward(capture, air);
    if (inward_child < 0)
        return 1;
    outward(capture, air);
}

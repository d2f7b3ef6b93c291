// pppline DEVICE STEP VALUE...: gives a serial line the PPP discipline and makes the unit's requests one by
// one, naming each on the console first, then its result or "error N".
#include "abi/if_ppp.h"
#include "abi/in.h"
#include "abi/socket.h"
#include "abi/sockio.h"
#include "abi/termios.h"
#include "abi/tty.h"
#include "check.h"
#include "lib/endian.h"

namespace {

int fd = -1;
int unit = -1;
constexpr uint16_t BPF_RET_K = 0x06;

int open_ppp(int)
{
    ttyldisc_name discipline = {};
    strlcpy(discipline.text, "ppp", sizeof discipline.text);
    if (ioctl(fd, TIOCSLINED, &discipline) != 0 || ioctl(fd, PPPIOCGUNIT, &unit) != 0)
        return -1;
    return printf("ppp%d", unit);
}

int set_speed(int speed)
{
    termios modes = {};
    if (ioctl(fd, TIOCGETA, &modes) != 0)
        return -1;
    modes.iflag = modes.oflag = modes.lflag = 0;
    modes.cflag = CREAD | CS8 | CLOCAL;
    modes.ispeed = modes.ospeed = speed;
    return ioctl(fd, TIOCSETA, &modes);
}

int set_flags(int flags) { return ioctl(fd, PPPIOCSFLAGS, &flags); }

int print_flags(int)
{
    uint32_t flags = 0;
    return ioctl(fd, PPPIOCGFLAGS, &flags) != 0 ? -1 : printf("%x", flags);
}

int all_ones_map(int)
{
    uint32_t map[8];
    memset(map, 0xff, sizeof map);
    if (ioctl(fd, PPPIOCSXASYNCMAP, &map) != 0 || ioctl(fd, PPPIOCGXASYNCMAP, &map) != 0)
        return -1;
    for (const uint32_t word : map)
        printf("%x ", word);
    return 0;
}

// An LCP-numbered frame of `size` bytes, its header included, with every data byte value in turn.
int write_frame(int size)
{
    auto* frame = static_cast<uint8_t*>(malloc(size_t(size) + 4));
    const uint8_t header[] = {0xff, 0x03, 0xc0, 0x21};
    for (int n = 0; n < size; n++)
        frame[n] = n < 4 ? header[n] : uint8_t(n - 4);
    const ssize_t put = write(fd, frame, size_t(size));
    free(frame);
    return put < 0 ? -1 : printf("%d", int(put));
}

int read_frame(int size)
{
    uint8_t buffer[2048];
    const ssize_t got = read(fd, buffer, size_t(size));
    if (got < 0)
        return -1;
    for (ssize_t n = 0; n < got; n++)
        printf("%02x", buffer[n]);
    return 0;
}

int mru(int value)
{
    int now;
    if (ioctl(fd, PPPIOCSMRU, &value) != 0 || ioctl(fd, PPPIOCGMRU, &now) != 0)
        return -1;
    return printf("%d", now);
}

int compressor(int protocol)
{
    uint8_t options[] = {uint8_t(protocol), 3, 0x28};
    ppp_option_data request = {.ptr = options, .length = sizeof options, .transmit = 1};
    return ioctl(fd, PPPIOCSCOMPRESS, &request);
}

// Selects BSD-Compress with this option byte, for sending or for receiving.
int bsd(int option, int transmit)
{
    uint8_t options[] = {21, 3, uint8_t(option)};
    ppp_option_data request = {.ptr = options, .length = sizeof options, .transmit = transmit};
    return ioctl(fd, PPPIOCSCOMPRESS, &request);
}

// Selects Deflate with this window byte, for sending or for receiving.
int deflate(int window, int transmit)
{
    uint8_t options[] = {26, 4, uint8_t(window), 0};
    ppp_option_data request = {.ptr = options, .length = sizeof options, .transmit = transmit};
    return ioctl(fd, PPPIOCSCOMPRESS, &request);
}

// Sends the daemon's CCP Configure-Ack of the peer's Deflate request, which starts the sending side.
int ccp_ack(int window)
{
    const uint8_t frame[] = {0xff, 0x03, 0x80, 0xfd, 2, 1, 0, 8, 26, 4, uint8_t(window), 0};
    return write(fd, frame, sizeof frame) == ssize_t(sizeof frame) ? 0 : -1;
}

int filter(int count)
{
    auto* program = static_cast<bpf_insn*>(calloc(size_t(count) + 1, sizeof(bpf_insn)));
    for (int n = 0; n < count; n++)
        program[n] = {.code = BPF_RET_K, .jt = 0, .jf = 0, .k = 0xffffffff};
    bpf_program request = {.bf_len = uint32_t(count), .bf_insns = program};
    const int result = ioctl(fd, PPPIOCSIPASS, &request);
    free(program);
    return result;
}

int old_filter(int)
{
    bpf_program request = {};
    return ioctl(fd, PPPIOCSPASS, &request);
}

int mode(int protocol, int value)
{
    npioctl request = {.protocol = protocol, .mode = value};
    return ioctl(fd, PPPIOCSNPMODE, &request);
}

// Of this line's unit, or of unit `other` when this line has none, with the compressed TCP packets that
// header decompression tossed after a line error.
int statistics(int other)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifpppstatsreq request = {};
    snprintf(request.ifr_name, sizeof request.ifr_name, "ppp%d", unit >= 0 ? unit : other);
    const int result = ioctl(s, SIOCGPPPSTATS, &request);
    close(s);
    if (result != 0)
        return -1;
    const ppp_link_stats& p = request.stats.p;
    return printf("ibytes=%u ipackets=%u ierrors=%u obytes=%u opackets=%u oerrors=%u tossed=%u", p.ppp_ibytes,
                  p.ppp_ipackets, p.ppp_ierrors, p.ppp_obytes, p.ppp_opackets, p.ppp_oerrors,
                  request.stats.vj.vjs_tossed);
}

// Sends `count` UDP datagrams to the unit's peer at once, and prints how many each error refused.
int flood(int count)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {.sin_len = sizeof to, .sin_family = AF_INET, .sin_port = htons(9), .sin_addr = {}};
    to.sin_addr.s_addr = htonl(0x0a000201); // 10.0.2.1
    int sent = 0, refused = 0, other = 0;
    for (int n = 0; n < count; n++) {
        const char byte = char(n);
        if (sendto(s, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1)
            sent++;
        else if (errno == ENOBUFS)
            refused++;
        else
            other++;
    }
    close(s);
    return printf("sent=%d enobufs=%d other=%d", sent, refused, other);
}

// Of this line's unit, or of unit `other` when this line has none (its unit belongs to another program).
int compression_statistics(int other)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifpppcstatsreq request = {};
    snprintf(request.ifr_name, sizeof request.ifr_name, "ppp%d", unit >= 0 ? unit : other);
    const int result = ioctl(s, SIOCGPPPCSTATS, &request);
    close(s);
    if (result != 0)
        return -1;
    return printf("sent=%u/%u received=%u/%u", request.stats.c.comp_packets, request.stats.c.unc_packets,
                  request.stats.d.comp_packets, request.stats.d.unc_packets);
}

constexpr struct {
    const char* name;
    int (*run)(int value);
} steps[] = {
    {"cstats", compression_statistics},
    {"flood", flood},
    {"maxcid", [](int slot) { return ioctl(fd, PPPIOCSMAXCID, &slot); }},
    {"bsd", [](int option) { return bsd(option, 1); }},
    {"rbsd", [](int option) { return bsd(option, 0); }},
    {"deflate", [](int window) { return deflate(window, 1); }},
    {"rdeflate", [](int window) { return deflate(window, 0); }},
    {"ccpack", ccp_ack},
    {"ppp", open_ppp},
    {"speed", set_speed},
    {"flags", set_flags},
    {"getflags", print_flags},
    {"xmap", all_ones_map},
    {"write", write_frame},
    {"read", read_frame},
    {"mru", mru},
    {"compress", compressor},
    {"filter", filter},
    {"oldfilter", old_filter},
    {"mode4", [](int value) { return mode(0x21, value); }},
    {"mode6", [](int value) { return mode(0x57, value); }},
    {"modex", [](int value) { return mode(0x33, value); }},
    {"stats", statistics},
    {"sleep", [](int milliseconds) { return sleep_ms(milliseconds), 0; }},
};

} // namespace

int main(int argc, char** argv)
{
    fd = CHECK_OK(open(argv[1], O_RDWR));
    for (int i = 2; i + 1 < argc; i += 2) {
        printf("[%s] ", argv[i]);
        for (const auto& step : steps)
            if (strcmp(step.name, argv[i]) == 0 && step.run(int(number_argument(argv[i + 1]))) < 0)
                printf("error %d", errno);
        printf("\n");
    }
    return 0;
}

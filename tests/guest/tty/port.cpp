// port DEVICE STEP...: opens a serial port in raw mode and does the steps, naming each on the console first.
#include "abi/timex.h"
#include "terminal.h"

static int fd;

static int set_speed(int speed)
{
    return change_modes(fd, [=](termios& modes) { modes.ispeed = modes.ospeed = speed; });
}

// An input speed of 0 asks for the output speed.
static int set_output_speed(int speed)
{
    return change_modes(fd, [=](termios& modes) { modes.ispeed = 0, modes.ospeed = speed; });
}

// Raises and drops RTS over and over for a while, as data comes in.
static int toggle_rts(int milliseconds)
{
    int bits = TIOCM_RTS;
    for (const int64_t end = now_us() + int64_t{milliseconds} * 1000; now_us() < end;)
        CHECK_OK(ioctl(fd, now_us() % 2 ? TIOCMBIS : TIOCMBIC, &bits));
    return ioctl(fd, TIOCMBIS, &bits);
}

static int print_input(int count)
{
    for (uint8_t byte; count > 0 && CHECK_OK(read(fd, &byte, 1)) == 1; count--)
        printf("%02x", byte);
    return 0;
}

static bool queue_pattern(int size)
{
    void* bytes = malloc(size);
    fill_pattern(bytes, size, 1);
    return write_all(fd, bytes, size);
}

static int write_pattern(int size) { return queue_pattern(size) ? ioctl(fd, TIOCDRAIN, nullptr) : -1; }

static int read_pattern(int size)
{
    auto* bytes = static_cast<uint8_t*>(malloc(size));
    for (int got = 0; got < size;)
        got += CHECK_OK(read(fd, bytes + got, size - got));
    CHECK(has_pattern(bytes, size, 1));
    return 0;
}

// The rest of the steps run in a new session that the port leads, so a lost carrier hangs up on us.
static int lead_session(int)
{
    if (const pid_t child = CHECK_OK(fork())) {
        int status;
        CHECK_OK(waitpid(child, &status, 0));
        exit(WEXITSTATUS(status));
    }
    CHECK_OK(setsid());
    CHECK_OK(ioctl(fd, TIOCSCTTY, nullptr));
    CHECK_OK(signal(
        SIGHUP, +[](int) { write(1, "[hangup]", 8); }, SA_RESTART));
    return 0;
}

// Pulse-per-second capture of the carrier's edges, both ways.
static int capture_edges(int)
{
    CHECK_OK(ioctl(fd, PPS_IOC_CREATE, nullptr));
    pps_params_t params = {.api_version = PPS_API_VERS_1, .mode = PPS_CAPTUREBOTH | PPS_TSFMT_TSPEC};
    return ioctl(fd, PPS_IOC_SETPARAMS, &params);
}

// The edges seen so far, and how long ago the last assert edge was, in milliseconds.
static int print_edges(int)
{
    pps_info_t info = {};
    CHECK_OK(ioctl(fd, PPS_IOC_FETCH, &info));
    timespec now;
    CHECK_OK(clock_gettime(CLOCK_REALTIME, &now));
    const int64_t age = (int64_t(now.tv_sec) - info.assert_tu.tv_sec) * 1000 +
                        (int64_t(now.tv_nsec) - info.assert_tu.tv_nsec) / 1000000;
    return printf("assert=%u clear=%u age=%lld", info.assert_sequence, info.clear_sequence, (long long)age);
}

static constexpr struct {
    const char* name;
    int (*run)(int value);
} steps[] = {
    {"speed", set_speed},
    {"ospeed", set_output_speed},
    {"iflag", [](int bits) { return change_modes(fd, [=](termios& modes) { modes.iflag = bits; }); }},
    {"cflag", [](int bits) { return change_modes(fd, [=](termios& modes) { modes.cflag ^= bits; }); }},
    {"print", print_input},
    {"write", write_pattern},
    {"queue", [](int size) { return queue_pattern(size) ? 0 : -1; }}, // left for the close to drain
    {"read", read_pattern},
    {"break", [](int on) { return ioctl(fd, on ? TIOCSBRK : TIOCCBRK, nullptr); }},
    {"dtr", [](int on) { return ioctl(fd, on ? TIOCSDTR : TIOCCDTR, nullptr); }},
    {"modem", [](int) { return printf("%x", ioctl_get(fd, TIOCMGET)); }},
    {"swflags", [](int flags) { return ioctl(fd, TIOCSFLAGS, &flags); }},
    {"cflags", [](int) { return printf("%x", ioctl_get<termios>(fd, TIOCGETA).cflag); }},
    {"ospeeds", [](int) { return printf("%d", int(ioctl_get<termios>(fd, TIOCGETA).ospeed)); }},
    {"bis", [](int bits) { return ioctl(fd, TIOCMBIS, &bits); }},
    {"bic", [](int bits) { return ioctl(fd, TIOCMBIC, &bits); }},
    {"toggle", toggle_rts},
    {"sleep", [](int milliseconds) { return sleep_ms(milliseconds), 0; }},
    {"session", lead_session},
    {"ppson", capture_edges},
    {"pps", print_edges},
};

int main(int argc, char** argv)
{
    fd = CHECK_OK(open(argv[1], O_RDWR));
    CHECK_OK(change_modes(fd, [](termios& modes) { modes.iflag = modes.oflag = modes.lflag = 0; }));
    for (int i = 2; i + 1 < argc; i += 2) {
        printf("[%s] ", argv[i]);
        for (const auto& step : steps)
            if (strcmp(step.name, argv[i]) == 0 && step.run(number_argument(argv[i + 1])) < 0)
                printf("error %d", errno);
        printf("\n");
    }
    return 0;
}

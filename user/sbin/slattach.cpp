// slattach: makes a serial line a SLIP interface, and holds it open until a hangup or a signal.
//
//     slattach [-l] [-h] [-s SPEED] TERMINAL
//
// The line goes raw at SPEED (9600 unless given); -l ignores the carrier (a null-modem cable without modem
// lines), -h uses RTS and CTS for flow control. A free unit (ifconfig slN create) is taken, and its name
// printed. Failures are reported with the name of the error.
#include "abi/if_ppp.h"
#include "abi/termios.h"
#include "abi/tty.h"
#include "runtime.h"

namespace {

constexpr int DEFAULT_SPEED = 9600;

[[noreturn]] void fail(const char* subject)
{
    dprintf(STDERR, "slattach: %s: %s\n", subject, error_name(errno));
    exit(1);
}

[[noreturn]] void usage()
{
    dprintf(STDERR, "usage: slattach [-l] [-h] [-s SPEED] TERMINAL\n");
    exit(2);
}

} // namespace

int main(int argc, char** argv)
{
    bool local = false, hardware_flow = false;
    int speed = DEFAULT_SPEED;
    for (int option; (option = getopt(argc, argv, "lhs:")) != -1;) {
        switch (option) {
        case 'l':
            local = true;
            break;
        case 'h':
            hardware_flow = true;
            break;
        case 's':
            speed = int(number_argument(optarg, 0, INT32_MAX));
            break;
        default:
            usage();
        }
    }
    if (optind != argc - 1)
        usage();
    const char* device = argv[optind];
    const int fd = open(device, O_RDWR | O_NONBLOCK);
    if (fd < 0)
        fail(device);
    termios modes;
    if (ioctl(fd, TIOCGETA, &modes) != 0)
        fail("TIOCGETA");
    modes.iflag = 0;
    modes.oflag = 0;
    modes.lflag = 0;
    modes.cflag = CREAD | CS8 | HUPCL | (local ? CLOCAL : 0) | (hardware_flow ? CRTSCTSFLOW : 0);
    modes.ispeed = modes.ospeed = speed;
    if (ioctl(fd, TIOCSETA, &modes) != 0)
        fail("TIOCSETA");
    ttyldisc_name discipline = {};
    strlcpy(discipline.text, "slip", sizeof discipline.text);
    if (ioctl(fd, TIOCSLINED, &discipline) != 0)
        fail("TIOCSLINED");
    int unit;
    if (ioctl(fd, SLIOCGUNIT, &unit) != 0)
        fail("SLIOCGUNIT");
    printf("sl%d\n", unit);
    flush_output();
    // The line stays the interface's for as long as it is open.
    for (;;) {
        timespec hour = {.tv_sec = 3600, .tv_nsec = 0};
        nanosleep(&hour, nullptr);
    }
}

// SLIP units bound to pseudo-terminals: what the line itself can do to its binding.
#include "../tty/terminal.h"
#include "abi/if.h"
#include "cloned.h"

static constexpr char ABORT = '\033';

// Types the abort character `count` times, each after more than a second of silence.
static void type_aborts(const terminal& line, int count)
{
    for (int n = 0; n < count; n++) {
        sleep_ms(1100);
        CHECK_EQ(write(line.master, &ABORT, 1), 1);
    }
    sleep_ms(100); // the close runs from a work item
}

// Makes the unit with the debug flag, which the abort sequence needs.
static void create_debugged(int s, const char* unit)
{
    create(s, unit);
    ifreq ifr = named(unit);
    CHECK_OK(ioctl(s, SIOCGIFFLAGS, &ifr));
    ifr.ifr_ifru.ifru_flags |= IFF_DEBUG;
    CHECK_OK(ioctl(s, SIOCSIFFLAGS, &ifr));
}

// Each binding counts its own abort characters: those of an earlier binding of the unit do not carry over.
TEST(the_abort_sequence_counts_afresh_on_each_binding)
{
    const int s = control_socket();
    create_debugged(s, "sl5");
    for (int binding = 0; binding < 2; binding++) {
        check_context("binding %d", binding);
        const terminal line;
        CHECK_OK(ioctl_set(line.slave, TIOCSETD, int(SLIPDISC)));
        type_aborts(line, 2);
        CHECK_EQ(ioctl_get(line.slave, TIOCGETD), int(SLIPDISC));
        type_aborts(line, 1);
        CHECK_EQ(ioctl_get(line.slave, TIOCGETD), int(TTYDISC));
    }
    destroy(s, "sl5");
}

// Whether SLIP lets go on request or by the abort sequence, the line goes on as a terminal, carrier and all.
TEST(the_line_is_a_terminal_again_once_slip_lets_go)
{
    const int s = control_socket();
    create_debugged(s, "sl6");
    for (const bool by_abort : {false, true}) {
        check_context(by_abort ? "abort sequence" : "request");
        const terminal line;
        CHECK_OK(ioctl_set(line.slave, TIOCSETD, int(SLIPDISC)));
        if (by_abort)
            type_aborts(line, 3);
        else
            CHECK_OK(ioctl_set(line.slave, TIOCSETD, int(TTYDISC)));
        CHECK_EQ(ioctl_get(line.slave, TIOCGETD), int(TTYDISC));
        CHECK_OK(change_modes(line.slave, [](termios& modes) { modes.lflag &= ~ECHO; }));
        put(line.master, "typed\r");
        CHECK_TEXT(get(line.slave), "typed\n");
        put(line.slave, "shown");
        CHECK_TEXT(get(line.master), "shown");
    }
    destroy(s, "sl6");
}

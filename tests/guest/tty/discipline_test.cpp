// The standard line discipline, seen through a pseudo-terminal.
#include "terminal.h"

// The echo that wipes one column: step back, write a space over the character, step back again. A
// control character shown as ^A takes two of these.
#define RUB "\b \b"

TEST(editing)
{
    // The echo of an erase counts columns, not bytes: in "ab\t" the tab runs from column 2 to 8,
    // so rubbing it out takes six backspaces. Word erase takes trailing blanks along, so "a bc  "
    // loses four characters. After ^C even the echo of "ab" is gone, because the interrupt also
    // discards output that has not been read yet.
    static constexpr struct {
        const char *typed, *echo, *line;
        // XORed into the default flags, so a bit that is on by default goes off: ECHO | ECHONL
        // leaves just the newline echoed.
        uint32_t toggled = 0; // local flags
    } cases[] = {
        {"ab\177c\r", "ab" RUB "c\r\n", "ac\n"},
        {"\177a\r", "a\r\n", "a\n"},
        {"ab\t\177\r", "ab\t\b\b\b\b\b\b\r\n", "ab\n"},
        {"\001\t\177\177\r", "^A\t\b\b\b\b\b\b" RUB RUB "\r\n", "\n"},
        {"a bc  \027d\r", "a bc  " RUB RUB RUB RUB "d\r\n", "a d\n"},
        {"a.bc\027\r", "a.bc" RUB RUB RUB RUB "\r\n", "\n"},
        {"a.bc\027\r", "a.bc" RUB RUB "\r\n", "a.\n", ALTWORDERASE},
        {"ab\025c\r", "ab" RUB RUB "c\r\n", "c\n"},
        {"ab\025c\r", "ab^U\r\nc\r\n", "c\n", ECHOVKILL | ECHOK},
        {"abc\177\177d\r", "abc\\cb/d\r\n", "ad\n", ECHOE | ECHOPRINT},
        {"\026\003\026\177\r", "^\b^C^\b^?\r\n", "\003\177\n"},
        {"a\026\nb\r", "a^\b^Jb\r\n", "a\nb\n"},
        {"ab\022\r", "ab^R\r\nab\r\n", "ab\n"},
        {"ab\004", "ab^D\b\b", "ab"},
        {"\004", "^D\b\b", ""},
        {"ab\003c\r", "^Cc\r\n", "c\n"},
        {"ab\r", "\r\n", "ab\n", ECHO | ECHONL},
        {"a\377\r", "a\377\r\n", "a\377\n"}, // the value of a disabled control character
    };
    for (const auto& c : cases) {
        check_context("case %d", int(&c - cases));
        const terminal t;
        CHECK_OK(change_modes(t.slave, [&](termios& modes) { modes.lflag ^= c.toggled; }));
        put(t.master, c.typed);
        CHECK_TEXT(waiting(t.master), c.echo);
        // Must hold for a lone ^D too: the empty line makes the slave readable although the read
        // then returns no bytes.
        CHECK(poll_now(t.slave, POLLIN));
        CHECK_TEXT(get(t.slave), c.line);
        CHECK(!poll_now(t.slave, POLLIN));
    }
}

TEST(erasing_after_output_retypes_the_line)
{
    const terminal t;
    put(t.master, "abc");
    put(t.slave, "!");
    // The "!" moved the cursor, so backing over the "c" would wipe the wrong column. The erase
    // therefore shows ^R and types the remaining "ab" on a new line.
    put(t.master, "\177\r");
    CHECK_TEXT(get(t.master), "abc!^R\r\nab\r\n");
}

TEST(output_processing)
{
    // Tabs and carriage returns depend on the tracked column, which starts at 0 on each fresh
    // terminal. In the tab case "abc" is padded by 5 to column 8, "d" and the backspace return
    // there, and the next tab needs 8 spaces. With ONOCR a return at column 0 is dropped; ONLRET
    // makes a newline count as going to column 0.
    static constexpr struct {
        uint32_t flags;
        const char *written, *sent;
    } cases[] = {
        {0, "a\n\t\004", "a\n\t\004"},
        {OPOST | ONLCR, "a\nb\r", "a\r\nb\r"},
        {OPOST | OEXPANDTABS, "abc\td\b\t|", "abc     d\b        |"},
        {OPOST | OCRNL, "a\r", "a\n"},
        {OPOST | ONOCR, "\ra\r\r", "a\r"},
        {OPOST | ONOCR | ONLRET, "a\n\r", "a\n"},
        {OPOST | ODROPEOT, "a\004b", "ab"},
    };
    for (const auto& c : cases) {
        check_context("flags %x", c.flags);
        const terminal t;
        CHECK_OK(change_modes(t.slave, [&](termios& modes) { modes.oflag = c.flags; }));
        put(t.slave, c.written);
        CHECK_TEXT(get(t.master), c.sent);
    }
}

TEST(minimum_and_time)
{
    // A character is typed every 300 ms, starting at 300 ms.
    static constexpr struct {
        // With a minimum above 0 the timer starts at the first character and restarts with each
        // one: for {5, 10} the "b" comes at 600 ms and the read ends at 1600. For {5, 2} it runs
        // out at 500, before the "b". With a minimum of 0 it runs from the start of the read.
        uint8_t least, tenths;
        const char *typed, *expected;
        int milliseconds;
    } cases[] = {
        {0, 0, "a", "", 0},      {3, 0, "abcd", "abc", 900}, {0, 10, "", "", 1000},
        {0, 10, "ab", "a", 300}, {5, 10, "ab", "ab", 1600},  {2, 10, "abc", "ab", 600},
        {5, 2, "ab", "a", 500},
    };
    for (const auto& c : cases) {
        check_context("VMIN %d, VTIME %d", c.least, c.tenths);
        const terminal t;
        t.make_raw(c.least, c.tenths);
        const pid_t typist = spawn([&] {
            for (const char* key = c.typed; *key; key++) {
                sleep_ms(300);
                write(t.master, key, 1);
            }
        });
        const int64_t start = now_us();
        CHECK_TEXT(get(t.slave), c.expected);
        CHECK_BETWEEN((now_us() - start) / 1000, c.milliseconds - 15, c.milliseconds + 45);
        CHECK_CHILD(typist);
    }
}

TEST(typed_ahead_input_survives_a_change_of_mode)
{
    const terminal t;
    put(t.master, "line\rpart");
    CHECK_TEXT(get(t.slave, 2), "li");
    get(t.master);
    t.make_raw();
    // "ne\npart" is 7 characters: raw mode also hands over the unfinished "part".
    CHECK_EQ(ioctl_get(t.slave, FIONREAD), 7);
    CHECK_TEXT(get(t.slave), "ne\npart");

    // With the queue wrapped around its end.
    for (int n = 0; n < 1020; n++)
        put(t.master, "x");
    // Leaves a single "x" unread.
    for (int n = 0; n < 1019; n++)
        get(t.slave, 1);
    put(t.master, "ab\177cdefg\nrest");
    // Raw mode stored the \177 as an ordinary character. Going back to ICANON edits the queued
    // bytes afresh, so it now erases the "b", and "rest" waits as an unfinished line.
    CHECK_OK(change_modes(t.slave, [](termios& modes) { modes.lflag = ICANON; }));
    CHECK_TEXT(get(t.slave), "xacdefg\n");
    CHECK(!poll_now(t.slave, POLLIN));
    // TIOCSETAF drops unread input, so "rest" must not show up in front of the next newline.
    CHECK_OK(change_modes(
        t.slave, [](termios&) {}, TIOCSETAF));
    put(t.master, "\n");
    CHECK_TEXT(get(t.slave), "\n");
}

TEST(flow_control)
{
    const terminal t;
    CHECK_OK(change_modes(t.slave, [](termios& modes) {
        modes.iflag = IXON | IXOFF;
        modes.lflag = 0;
    }));
    // Without IXANY the "x" does not restart the output; it takes the \021 below.
    put(t.master, "\023x");
    put(t.slave, "held");
    CHECK_TEXT(waiting(t.master), "");
    put(t.master, "\021");
    CHECK_TEXT(waiting(t.master), "held");

    // Input that piles up makes the terminal send one stop character, and emptying the queue must
    // send the start character, whether by reading or by a flush.
    for (const bool by_flush : {false, true}) {
        for (int n = 0; n < 60; n++)
            put(t.master, "0123456789");
        CHECK_TEXT(waiting(t.master), "\023");
        if (by_flush)
            CHECK_OK(ioctl_set(t.slave, TIOCFLUSH, TTY_FLUSH_INPUT));
        while (poll_now(t.slave, POLLIN))
            get(t.slave);
        CHECK_TEXT(waiting(t.master), "\021");
    }
}

TEST(a_full_queue)
{
    const terminal t;
    static char bytes[3000];
    memset(bytes, 'x', sizeof(bytes));
    bytes[1023] = '\n'; // its two characters do not both fit
    CHECK_OK(fcntl(t.slave, F_SETFL, O_NONBLOCK));
    CHECK_EQ(write(t.slave, bytes, sizeof(bytes)), 1023);
    CHECK_ERROR(write(t.slave, "\n", 1), EWOULDBLOCK);
    CHECK_EQ(ioctl_get(t.slave, TIOCOUTQ), 1023);
    CHECK(!poll_now(t.slave, POLLOUT));
    // The size cannot change while output is queued, hence the flush that follows.
    CHECK_ERROR(ioctl_set(t.slave, TIOCSQSIZE, 4096), EBUSY);
    CHECK_OK(ioctl_set(t.slave, TIOCFLUSH, 0));

    // A line that is too long loses its end, with a bell for each character.
    CHECK_OK(change_modes(t.slave, [](termios& modes) { modes.lflag &= ~ECHO; }));
    CHECK_EQ(write(t.master, bytes + 1024, 1026), 1026);
    CHECK_TEXT(get(t.master), "\a\a");
    // 1024 of the 1026 characters were kept. The erase leaves 1023, and the newline makes 1024
    // again.
    put(t.master, "\177\r");
    CHECK_EQ(read(t.slave, bytes, sizeof(bytes)), 1024);
}

TEST(queue_sizes)
{
    CHECK_ERROR(sysctl_set("kern.tty.qsize", 1000), EINVAL);
    CHECK_ERROR(sysctl_set("kern.tty.qsize", 131072), EINVAL);
    // Sizes are rounded down to a power of two, so the terminal opened next gets 2048 and keeps it
    // when the setting changes.
    CHECK_OK(sysctl_set("kern.tty.qsize", 3000));
    const terminal t;
    CHECK_OK(sysctl_set("kern.tty.qsize", 1024));
    CHECK_EQ(ioctl_get(t.slave, TIOCGQSIZE), 2048);
    CHECK_OK(ioctl_set(t.slave, TIOCSQSIZE, 70000));
    CHECK_EQ(ioctl_get(t.slave, FIONSPACE), 65536);

    // Another open of the terminal changes neither its size nor what has been typed.
    put(t.master, "typed ahead\r");
    CHECK_TEXT(get(t.master), "typed ahead\r\n");
    const int again = CHECK_OK(open(t.slave_path, O_RDWR));
    CHECK_EQ(ioctl_get(again, TIOCGQSIZE), 65536);
    CHECK_EQ(poll_now(t.slave, POLLIN), POLLIN);
    CHECK_TEXT(get(t.slave), "typed ahead\n");
    CHECK_OK(close(again));
}

TEST(bad_requests)
{
    const terminal t;
    CHECK_ERROR(ioctl_set(t.slave, TIOCSETD, 77), ENXIO);
    ttyldisc_name name;
    // Fills the name to its last byte, so it has no terminating null.
    memset(name.text, 'x', sizeof(name.text));
    CHECK_ERROR(ioctl(t.slave, TIOCSLINED, &name), ENXIO);
    CHECK_OK(ioctl_set(t.slave, TIOCSETD, int(NTTYDISC)));
    CHECK_TEXT(ioctl_get<ttyldisc_name>(t.slave, TIOCGLINED).text, "ntty");
    // Back to the standard discipline, which the reads and writes below are meant for.
    CHECK_OK(ioctl_set(t.slave, TIOCSLINED, ttyldisc_name{"termios"}));
    CHECK_ERROR(ioctl(t.slave, ioctl_void('t', 255), nullptr), ENOTTY);
    CHECK_ERROR(write(t.slave, nullptr, 5), EFAULT);
    // Without a finished line the read would sleep before it ever touched the null buffer.
    put(t.master, "a\r");
    CHECK_ERROR(read(t.slave, nullptr, 5), EFAULT);
}

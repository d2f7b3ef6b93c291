// The screens of a frame buffer that is not the console, driven through the display's device nodes. The
// system test that runs these looks at the screen afterwards.
#include "abi/mman.h"
#include "abi/procinfo.h"
#include "abi/sysctl.h"
#include "abi/tty.h"
#include "abi/usl.h"
#include "abi/wsdisplay.h"
#include "abi/wsevent.h"
#include "check.h"

static int add(int control, int index, const char* type = nullptr, const char* emulation = nullptr)
{
    display_add_screen request = {.index = index, .type = type, .emulation = emulation};
    return ioctl(control, DISPIOC_ADD_SCREEN, &request);
}

template <typename T>
static T query(int fd, ioctl_word cmd)
{
    T value = {};
    CHECK_OK(ioctl(fd, cmd, &value));
    return value;
}

// The virtual-terminal requests without a record take their argument in place of the pointer.
static int by_value(int fd, ioctl_word cmd, int value)
{
    return ioctl(fd, cmd, reinterpret_cast<void*>(intptr_t(value)));
}

static int set_mode(int fd, screen_mode mode) { return ioctl(fd, DISPIOC_SET_MODE, &mode); }

static void write_text(int fd, const char* text)
{
    CHECK_EQ(write(fd, text, strlen(text)), ssize_t(strlen(text)));
}

// Reads what the emulation answered, with the terminal in raw mode.
static void expect_answer(int fd, const char* request, const char* answer)
{
    write_text(fd, request);
    char got[32] = {};
    size_t length = 0;
    while (length < strlen(answer)) {
        const ssize_t n = CHECK_OK(read(fd, got + length, sizeof(got) - 1 - length));
        length += size_t(n);
    }
    CHECK(strcmp(got, answer) == 0);
}

TEST(a_screen_is_added_and_written)
{
    const int control = CHECK_OK(open("/dev/ttyEcfg", O_RDWR));
    CHECK_ERROR(open("/dev/ttyE0", O_RDWR), ENXIO);
    CHECK_ERROR(add(control, 8), EINVAL);
    CHECK_ERROR(add(control, 0, "nosuch"), ENXIO);
    CHECK_ERROR(add(control, 0, nullptr, "nosuch"), ENXIO);
    CHECK_OK(add(control, 0, nullptr, "vt100"));
    CHECK_ERROR(add(control, 0), EBUSY);
    CHECK_ERROR(add(control, 1), ENOMEM); // the frame buffer has room for one
    CHECK_ERROR(open("/dev/ttyE1", O_RDWR), ENXIO);

    const int status = CHECK_OK(open("/dev/ttyEstat", O_RDONLY));
    CHECK_EQ(query<int>(status, DISPIOC_GET_ACTIVE_SCREEN), 0);
    CHECK_ERROR(ioctl(status, DISPIOC_GET_MODE, &status), ENOTTY);

    const int screen = CHECK_OK(open("/dev/ttyE0", O_RDWR));
    CHECK_EQ(query<display_board_type>(screen, DISPIOC_GET_TYPE), DISPLAY_TYPE_CFB);
    CHECK_EQ(query<winsize>(screen, TIOCGWINSZ).columns, 80);
    CHECK_EQ(query<int>(screen, VTIOC_GET_ACTIVE), 1);
    CHECK_EQ(query<usl_state>(screen, VTIOC_GET_STATE).open, 0x2);
    CHECK_ERROR(ioctl(screen, VTIOC_OPEN_QUERY, &status), ENXIO);
    CHECK_ERROR(by_value(screen, VTIOC_ACTIVATE, 0), EINVAL);
    CHECK_OK(by_value(screen, VTIOC_ACTIVATE, 1));
    wsevent_record event; // even a switch to the screen already shown is reported
    CHECK_EQ(read(status, &event, sizeof event), ssize_t(sizeof event));
    CHECK(event.type == WSEV_SCREEN_SWITCH && event.value == 0);
    CHECK_ERROR(ioctl(screen, DISPIOC_RESERVED_87, &status), ENODEV);

    termios modes = query<termios>(screen, TIOCGETA);
    modes.iflag = modes.oflag = modes.lflag = 0;
    CHECK_OK(ioctl(screen, TIOCSETA, &modes));
    expect_answer(screen, "\033[5;10H\033[6n", "\033[5;10R");
    expect_answer(screen, "\033[c", "\033[?62;6c");
    write_text(screen, "\a\033[2J\033[H\033[32mscreen zero\033[m\r\n\033#6wide\r\n");
    CHECK_ERROR(ioctl(control, DISPIOC_DELETE_SCREEN, &modes), EBUSY);
}

TEST(graphics_mode_maps_and_silences)
{
    const int screen = CHECK_OK(open("/dev/ttyE0", O_RDWR));
    void* failed = reinterpret_cast<void*>(-1);
    CHECK(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, screen, 0) == failed);
    CHECK_ERROR(set_mode(screen, screen_mode(3)), EINVAL);
    CHECK_OK(set_mode(screen, SCREEN_MODE_DUMB));
    CHECK_OK(set_mode(screen, SCREEN_MODE_MAPPED));
    CHECK_EQ(query<screen_mode>(screen, DISPIOC_GET_MODE), SCREEN_MODE_MAPPED);
    auto* frame =
        static_cast<volatile uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, screen, 0));
    CHECK(frame != failed);
    (void)frame[0];
    write_text(screen, "\033[2Jhidden words");
    CHECK_OK(munmap(const_cast<uint8_t*>(frame), 4096));
    CHECK_OK(set_mode(screen, SCREEN_MODE_TEXT));
    write_text(screen, "\033[10;1Hback to text");
}

// A screen's owner that has gone does not hold up a switch, and process mode ends with it.
TEST(an_owner_that_exits_lets_go)
{
    const int screen = CHECK_OK(open("/dev/ttyE0", O_RDWR));
    const pid_t child = vfork();
    if (child == 0) {
        usl_mode mode = {
            .mode = USL_BY_PROCESS, .wait = 0, .release_signal = 0, .acquire_signal = 0, .third_signal = 0};
        _exit(ioctl(screen, VTIOC_SET_MODE, &mode) == 0 ? 0 : 1);
    }
    int status;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK_EQ(status, 0);
    CHECK_EQ(query<usl_mode>(screen, VTIOC_GET_MODE).mode, USL_BY_PROCESS);
    usl_mode mine = {
        .mode = USL_BY_PROCESS, .wait = 0, .release_signal = 0, .acquire_signal = 0, .third_signal = 0};
    CHECK_OK(ioctl(screen, VTIOC_SET_MODE, &mine)); // the first owner is dead
    CHECK_EQ(query<usl_mode>(screen, VTIOC_GET_MODE).mode, USL_BY_PROCESS);
    mine.mode = USL_AUTOMATIC;
    CHECK_OK(ioctl(screen, VTIOC_SET_MODE, &mine));
    CHECK_EQ(query<usl_mode>(screen, VTIOC_GET_MODE).mode, USL_AUTOMATIC);
    CHECK_ERROR(by_value(screen, VTIOC_RELEASE_DISPLAY, 1), EINVAL);
}

// Starts a session that screen 0 controls, and runs `then` in its leader, which ignores the hang-up.
template <typename Body>
static pid_t lead_screen_session(Body then)
{
    return spawn([&] {
        CHECK_OK(signal(SIGHUP, SIG_IGN));
        CHECK_OK(setsid());
        const int own = CHECK_OK(open("/dev/ttyE0", O_RDWR));
        CHECK_OK(ioctl(own, TIOCSCTTY, nullptr));
        then(own);
    });
}

static void delete_screen(int control, int index)
{
    display_delete_screen request = {.index = index, .flags = DISPLAY_DELETE_FORCE};
    CHECK_OK(ioctl(control, DISPIOC_DELETE_SCREEN, &request));
}

// A screen deleted under the session that it controls is that session's terminal no longer: a listing of
// the session's processes must not look into the terminal that has gone.
TEST(a_deleted_screen_leaves_its_session)
{
    const int control = CHECK_OK(open("/dev/ttyEcfg", O_RDWR));
    CHECK_OK(add(control, 0));
    int ready[2];
    CHECK_OK(pipe(ready));
    const pid_t leader = lead_screen_session([&](int) {
        CHECK_EQ(write(ready[1], "x", 1), 1);
        for (;;)
            sleep_ms(1000);
    });
    char byte;
    CHECK_EQ(read(ready[0], &byte, 1), 1);
    delete_screen(control, 0);

    const int name[] = {CTL_KERN, KERN_PROC2, KERN_PROC_PID, leader, sizeof(proc2_info), 1};
    proc2_info info;
    size_t size = sizeof(info);
    CHECK_OK(sysctl(name, countof(name), &info, &size, nullptr, 0));
    CHECK_EQ(size, sizeof(info));
    CHECK_EQ(info.terminal, -1);
    CHECK_EQ(info.terminal_pgid, -1);
    CHECK_OK(kill(leader, SIGKILL));
    CHECK_EQ(wait_status(leader), SIGKILL);
}

// A leader that leaves while its screen's output is held, and another process keeps the screen open,
// waits for the output to drain; deleting the screen must end the wait before the terminal goes.
TEST(a_leader_waiting_for_a_held_screen_sees_it_deleted)
{
    const int control = CHECK_OK(open("/dev/ttyEcfg", O_RDWR));
    CHECK_OK(add(control, 0));
    int ready[2];
    CHECK_OK(pipe(ready));
    const pid_t leader = lead_screen_session([&](int own) {
        const pid_t keeper = spawn([] {
            for (;;)
                sleep_ms(1000);
        });
        CHECK_OK(ioctl(own, TIOCSTOP, nullptr));
        write_text(own, "held");
        CHECK_EQ(write(ready[1], &keeper, sizeof(keeper)), ssize_t(sizeof(keeper)));
        _exit(0);
    });
    pid_t keeper;
    CHECK_EQ(read(ready[0], &keeper, sizeof(keeper)), ssize_t(sizeof(keeper)));
    sleep_ms(200);
    CHECK_EQ(waitpid(leader, nullptr, WNOHANG), 0);

    delete_screen(control, 0);
    CHECK_CHILD(leader);
    CHECK_OK(kill(keeper, SIGKILL));
}

// Deleting a screen sleeps while its reader is put out. A second deletion meanwhile finds it on its way, and
// the screen is taken apart once: the frame buffer has its room back for a new one.
TEST(a_screen_deleted_twice_at_once_goes_once)
{
    const int control = CHECK_OK(open("/dev/ttyEcfg", O_RDWR));
    CHECK_OK(add(control, 0));
    const pid_t reader = spawn([] {
        const int own = CHECK_OK(open("/dev/ttyE0", O_RDWR));
        char byte;
        CHECK(read(own, &byte, 1) <= 0);
    });
    sleep_ms(100);
    int go[2], outcomes[2];
    CHECK_OK(pipe(go));
    CHECK_OK(pipe(outcomes));
    pid_t deleters[2];
    for (pid_t& deleter : deleters)
        deleter = spawn([&] {
            char byte;
            CHECK_EQ(read(go[0], &byte, 1), 1);
            display_delete_screen request = {.index = 0, .flags = DISPLAY_DELETE_FORCE};
            const int error = ioctl(control, DISPIOC_DELETE_SCREEN, &request) == 0 ? 0 : errno;
            CHECK_EQ(write(outcomes[1], &error, sizeof error), ssize_t(sizeof error));
        });
    sleep_ms(100); // both wait for the word
    CHECK_EQ(write(go[1], "xx", 2), 2);
    int errors[2];
    for (int& error : errors)
        CHECK_EQ(read(outcomes[0], &error, sizeof error), ssize_t(sizeof error));
    CHECK_EQ(errors[0] + errors[1], ENXIO);
    CHECK(errors[0] == 0 || errors[1] == 0);
    for (const pid_t deleter : deleters)
        CHECK_CHILD(deleter);
    CHECK_CHILD(reader);
    CHECK_OK(add(control, 0));
    delete_screen(control, 0);
}

// Escapes, controls and text in random order: the system test then finds nothing drawn outside the text.
TEST(random_output)
{
    static const char* const pieces[] = {
        "\033[",      "\033#6", "\033#3",   "\033#5",   "\0337",    "\0338",   "\033D",   "\033M", "\033E",
        "\033(0",     "\033(B", "\033[?6h", "\033[?7l", "\033[?7h", "\033[4h", "\033[4l", ";",     "99",
        "4000000000", "1",      "0",        "H",        "r",        "J",       "K",       "L",     "M",
        "@",          "P",      "X",        "Z",        "A",        "B",       "C",       "D",     "G",
        "d",          "S",      "T",        "m",        "7m",       "\t",      "\n",      "\r",    "\b",
        "\016",       "\017",   "\xe9",     "xyz",      "31m",      "44m",
    };
    const int screen = CHECK_OK(open("/dev/ttyE0", O_RDWR));
    uint32_t seed = 6;
    char buffer[1024];
    for (size_t written = 0; written < 64 * 1024;) {
        size_t length = 0;
        while (length < sizeof(buffer) - 16) {
            seed = seed * 1103515245 + 12345;
            const char* piece = pieces[(seed >> 16) % countof(pieces)];
            memcpy(buffer + length, piece, strlen(piece));
            length += strlen(piece);
        }
        CHECK_EQ(write(screen, buffer, length), ssize_t(length));
        written += length;
    }
    write_text(screen, "\033[m\033[r\033[?6l\033[2J\033[Hdone");
}

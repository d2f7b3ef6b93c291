// Tests that need somebody at the keyboard or the mouse. Each says "ready" when it wants the next move.
#include "abi/drvctl.h"
#include "abi/event.h"
#include "abi/filio.h"
#include "abi/poll.h"
#include "events.h"

// Checks waiting, signals, repeating buttons and detaching with real input devices. Whatever a
// move depends on is set up before "ready" is printed, since the input may follow at once. The
// watch tests print what arrives, while the others demand exact events in order through
// expect_events.
static constexpr int KEY_A = 108, KEY_S = 113, KEY_SHIFT = 88;

static int open_and_wait(const char* path)
{
    const int fd = CHECK_OK(open(path, O_RDWR));
    printf("ready\n");
    return fd;
}

// Prints type:value for each event, until there has been none for a second.
static void watch(const char* path)
{
    pollfd wanted = {open_and_wait(path), POLLIN, 0};
    // A poll that times out returns 0 and ends the loop, so the first event must also come within
    // a second of "ready".
    while (CHECK_OK(poll(&wanted, 1, 1000))) {
        const wsevent_record event = next_event(wanted.fd);
        printf("%u:%d ", event.type, event.value);
    }
}

TEST(watch_keyboard) { watch("/dev/wskbd0"); }
TEST(watch_mouse) { watch("/dev/wsmouse0"); }
TEST(watch_mux0) { watch("/dev/wsmux0"); }
TEST(watch_mux1) { watch("/dev/wsmux1"); }

TEST(every_way_to_wait)
{
    static volatile int signals;
    CHECK_OK(signal(
        SIGIO, +[](int) { signals = signals + 1; }));
    const int fd = CHECK_OK(open("/dev/wskbd0", O_RDONLY)), queue = CHECK_OK(kqueue());
    struct kevent event = {};
    event.ident = fd;
    event.filter = EVFILT_READ;
    event.flags = EV_ADD;
    CHECK_OK(kevent(queue, &event, 1, nullptr, 0, nullptr));
    printf("ready\n");
    CHECK_EQ(kevent(queue, nullptr, 0, &event, 1, nullptr), 1);
    // One key press is one record, and the filter counts the bytes that can be read.
    CHECK_EQ(event.data, sizeof(wsevent_record));
    expect_events(fd, {{WSEV_KEY_DOWN, KEY_A}});

    // Asked for only after the first key has been read, so the signal counted below belongs to the
    // second.
    CHECK_OK(request(fd, FIOASYNC, 1));
    printf("ready\n");
    // Short sleeps rather than one long wait: a signal that comes between the test and the sleep
    // costs 10 ms at most.
    while (!signals)
        sleep_ms(10);
    expect_events(fd, {{WSEV_KEY_DOWN, KEY_S}});
}

TEST(opener_exits)
{
    int done[2];
    CHECK_OK(pipe(done));
    // The child opens the keyboard, asks for signals and exits, while its own child goes on with
    // the same descriptor. The next event then has an owner that is gone, and must still arrive.
    CHECK_CHILD(spawn([&] {
        const int fd = CHECK_OK(open("/dev/wskbd0", O_RDONLY));
        CHECK_OK(request(fd, FIOASYNC, 1));
        spawn([&] {
            // Time for the opener to exit.
            sleep_ms(100);
            CHECK_ERROR(request(fd, FIOSETOWN, getpid()), EPERM);
            printf("ready\n");
            expect_events(fd, {{WSEV_KEY_DOWN, KEY_SHIFT}});
            CHECK_OK(write(done[1], "", 1));
        });
    }));
    // Without this the read below could not see the end of the pipe if the grandchild failed, and
    // would wait forever.
    CHECK_OK(close(done[1]));
    char byte;
    CHECK_EQ(read(done[0], &byte, 1), 1);
}

TEST(lights_and_sounds)
{
    const int fd = CHECK_OK(open("/dev/wskbd0", O_WRONLY));
    CHECK_OK(request(fd, KBDIOC_SET_LEDS, KBD_LED_CAPS | KBD_LED_SCROLL | KBD_LED_NUM));
    CHECK_EQ(query<int>(fd, KBDIOC_GET_LEDS), KBD_LED_CAPS | KBD_LED_SCROLL | KBD_LED_NUM);
    CHECK_OK(ioctl(fd, KBDIOC_BELL, nullptr));
    CHECK_OK(ioctl(fd, KBDIOC_BELL, nullptr));
    CHECK_OK(request(fd, KBDIOC_COMPLEX_BELL, kbd_bell_params{KBD_BELL_VOLUME, 0, 0, 0}));
    CHECK_OK(request(fd, KBDIOC_SET_KEYCLICK, 100));
    CHECK_OK(request(fd, KBDIOC_SET_KEYCLICK, 0));
}

TEST(motion_waits_for_room)
{
    const int fd = CHECK_OK(open("/dev/wsmux0", O_RDWR));
    // Fills the queue until an event is refused, so that motion finds no room.
    while (inject(fd, 0) == 0)
        continue;
    printf("ready\n");
    sleep_ms(200);
    // A full queue holds 255 records, so the next one read comes from the mouse.
    for (int i = 0; i < 255; i++)
        next_event(fd);
    printf("ready\n");
    expect_events(fd, {{WSEV_MOUSE_DELTA_X, 7}, {WSEV_MOUSE_DOWN, 0}});
}

TEST(buttons_repeat_ever_faster)
{
    const int fd = CHECK_OK(open("/dev/wsmouse0", O_RDWR));
    CHECK_OK(request(fd, MSIOC_SET_REPEAT, mouse_repeat_params{1, 300, 100, 50}));
    printf("ready\n");
    expect_events(fd, {{WSEV_MOUSE_DOWN, 0}});
    int64_t last = now_us();
    // The delay starts at 300 ms and shrinks by 100 each time, but not below 50: 300, 200, 100,
    // then 50 where 0 would follow, and 50 again.
    for (const int ms : {300, 200, 100, 50, 50}) {
        expect_events(fd, {{WSEV_MOUSE_UP, 0}, {WSEV_MOUSE_DOWN, 0}});
        const int64_t now = now_us();
        // The exchange also makes this event the start of the next interval.
        CHECK_BETWEEN((now - std::exchange(last, now)) / 1000, ms - 10, ms + 5);
    }
    printf("ready\n");
    expect_events(fd, {{WSEV_MOUSE_UP, 0}, {WSEV_MOUSE_DOWN, 2}, {WSEV_MOUSE_DOWN, 0}});
    CHECK_OK(close(fd)); // with the button still repeating
    // Longer than the longest delay of 300 ms, so a repeat left pending by the close would come
    // due while the test still runs.
    sleep_ms(500);
}

TEST(closing_a_mux_spares_a_mouse_opened_directly)
{
    const int fd = CHECK_OK(open("/dev/wsmouse0", O_RDONLY));
    // The multiplexer comes and goes while the mouse is open; the motion below shows that the
    // mouse still reports to its own reader.
    CHECK_OK(close(CHECK_OK(open("/dev/wsmux0", O_RDONLY))));
    printf("ready\n");
    expect_events(fd, {{WSEV_MOUSE_DELTA_X, 1}});
}

// Two readers share the descriptor: the detach gets both out at once, and does not wait for them in vain.
TEST(detach_under_a_reader)
{
    for (const char* name : {"wskbd0", "wsmouse0"}) {
        char path[16];
        snprintf(path, sizeof path, "/dev/%s", name);
        const int fd = CHECK_OK(open(path, O_RDONLY));
        pid_t readers[2];
        for (pid_t& reader : readers)
            reader = spawn([fd] {
                wsevent_record event;
                CHECK_ERROR(read(fd, &event, sizeof event), EIO);
            });
        // Lets both readers fall asleep in read before the device goes.
        sleep_ms(50);
        drvctl_detach target = {};
        strlcpy(target.name, name, sizeof target.name);
        timespec before, after;
        CHECK_OK(clock_gettime(CLOCK_MONOTONIC, &before));
        CHECK_OK(ioctl(CHECK_OK(open("/dev/drvctl", O_RDWR)), DRVCTL_IOC_DETACH, &target));
        CHECK_OK(clock_gettime(CLOCK_MONOTONIC, &after));
        // Only whole seconds are compared, which is enough to tell a prompt detach from one that
        // waits.
        CHECK(after.tv_sec - before.tv_sec < 5);
        for (const pid_t reader : readers)
            CHECK_CHILD(reader);
        // The node is still there, but no device answers behind it.
        CHECK_ERROR(open(path, O_RDONLY), ENXIO);
    }
}

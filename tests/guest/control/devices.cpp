// Device control, watchdogs, sensors and pins. The system tests supply what each needs.
#include "../sysctl/nodes.h"
#include "abi/drvctl.h"
#include "abi/envsys.h"
#include "abi/event.h"
#include "abi/gpio.h"
#include "abi/poll.h"
#include "abi/power.h"
#include "abi/wdog.h"
#include "check.h"

// Drives kernel device nodes through ioctl, read, poll and kevent, and compares the results,
// errors and queued events with what is expected. Hardware is simulated from inside: a test sets a
// sysctl or runs a kernel test by name, then looks for the effect at the device node. Events carry
// a property dictionary as text, which a shared helper fetches and searches. Watchdog tests share
// one way of arming and depend on which descriptors stay open, since closing one can disarm the
// watchdog. Permission checks switch to an unprivileged user, in a child or as a test's last
// steps, because the rest needs the original rights.
static constexpr uid_t STRANGER = 100;

// Each call takes one event's dictionary, so calls must follow the order of the events. A value is
// matched with its tags around it: "sd1" is not found in "<string>sd10</string>". The tags take 17
// characters, so a value may have at most 46 before the buffer cuts it.
static void expect_dictionary(int fd, ioctl_word request, std::initializer_list<const char*> strings)
{
    prop_ioctl_ref ref = {};
    CHECK_OK(ioctl(fd, request, &ref));
    for (const char* value : strings) {
        char element[64];
        snprintf(element, sizeof(element), "<string>%s</string>", value);
        check_context("%s in %s", element, static_cast<char*>(ref.text));
        CHECK(strstr(static_cast<char*>(ref.text), element));
    }
}

static unsigned count_disks(int control)
{
    char names[4][DRVCTL_NAME_SIZE];
    // The count goes in as the room in names, 4, and comes back as the number of devices on the
    // bus.
    drvctl_list list = {"scsibus0", names, countof(names)};
    CHECK_OK(ioctl(control, DRVCTL_IOC_LIST, &list));
    CHECK_TEXT(names[0], "sd0");
    return list.count;
}

// Needs a second disk.
TEST(idle_disk_is_detached_and_found_again)
{
    const int control = CHECK_OK(open("/dev/drvctl", O_RDWR | O_NONBLOCK));
    const drvctl_detach root = {"sd0"}, idle = {"sd1"}, unknown = {"sd5"};
    const drvctl_rescan rescan = {"scsibus0"};
    CHECK_EQ(count_disks(control), 2);

    // The child gives up its rights before it opens the device, so the parent can still detach the
    // disk afterwards. Opening for reading succeeds; it is the detach that is refused.
    CHECK_CHILD(spawn([&] {
        become_user(STRANGER);
        CHECK_ERROR(ioctl(CHECK_OK(open("/dev/drvctl", O_RDONLY)), DRVCTL_IOC_DETACH, &idle), EPERM);
    }));
    const drvctl_power resting = {"sd1"};
    CHECK(ioctl(control, DRVCTL_IOC_SUSPEND, &resting) == 0 &&
          ioctl(control, DRVCTL_IOC_RESUME, &resting) == 0);
    CHECK_ERROR(ioctl(control, DRVCTL_IOC_DETACH, &root), EBUSY);
    CHECK_ERROR(ioctl(control, DRVCTL_IOC_DETACH, &unknown), ENXIO);
    CHECK_OK(ioctl(control, DRVCTL_IOC_DETACH, &idle));
    CHECK_EQ(count_disks(control), 1);
    // The node in /dev outlives the disk, so the open fails for want of a device and not of a
    // name.
    CHECK_ERROR(open("/dev/rsd1c", O_RDONLY), ENXIO);

    CHECK_OK(ioctl(control, DRVCTL_IOC_RESCAN, &rescan));
    CHECK_EQ(count_disks(control), 2);
    CHECK_OK(open("/dev/rsd1c", O_RDONLY));

    // The events come out oldest first. As the detach of sd1 heads the queue, neither the suspend
    // and resume nor the refused detaches left an event before it.
    expect_dictionary(control, DRVCTL_IOC_GETEVENT, {"device-detach", "sd1", "scsibus0"});
    expect_dictionary(control, DRVCTL_IOC_GETEVENT, {"device-attach", "sd1", "scsibus0"});
    prop_ioctl_ref ref;
    // An empty queue gives an error and no wait because control was opened with O_NONBLOCK.
    CHECK_ERROR(ioctl(control, DRVCTL_IOC_GETEVENT, &ref), EWOULDBLOCK);
}

// The period is 2 seconds in every mode. The descriptor is returned open, and a caller that
// ignores it leaves it open until the process ends.
static int arm_watchdog(int mode)
{
    const int fd = CHECK_OK(open("/dev/watchdog", O_RDWR));
    const wdog_mode_record setting = {"swwdog0", mode, 2};
    CHECK_OK(ioctl(fd, WDOGIOC_SMODE, &setting));
    return fd;
}

TEST(tickled_watchdog_stays_quiet)
{
    const int fd = arm_watchdog(WDOG_MODE_UTICKLE);
    for (int i = 0; i < 5; ++i) {
        // 1.5 seconds is inside the 2 second period, while five rounds take 7.5 seconds, so the
        // watchdog would have fired had the tickles not counted.
        sleep_ms(1500);
        CHECK_OK(ioctl(fd, WDOGIOC_TICKLE, nullptr));
    }
    pid_t tickler;
    CHECK_OK(ioctl(fd, WDOGIOC_GTICKLER, &tickler));
    CHECK_EQ(tickler, getpid());
    CHECK_OK(close(fd));
    // Nobody tickles for 5 seconds, more than two periods: quiet here means that the close
    // disarmed the watchdog.
    sleep_ms(5000);

    arm_watchdog(WDOG_MODE_KTICKLE);
    sleep_ms(5000);
    // Disarming is refused when nothing is armed, so this success also shows that the kernel's own
    // tickling kept the watchdog armed through the sleep.
    arm_watchdog(WDOG_MODE_DISARMED);
}

// Returns with the 2 second period running and neither tickles nor disarms, so whatever the missed
// period brings comes after the body has ended.
TEST(watchdog_is_left_alone) { arm_watchdog(WDOG_MODE_ETICKLE); }

// Settings that arm nothing are refused, one watchdog is armed at a time, and a process that dies while the
// watchdog waits for its tickles leaves it disarmed.
TEST(watchdog_requests_are_checked)
{
    {
        const int looker = CHECK_OK(open("/dev/watchdog", O_RDONLY));
        char names[2][WDOG_NAME_SIZE];
        // With no room for names the call still gives the number of watchdogs, so a caller can ask
        // for the size first.
        wdog_list_record list = {nullptr, 0};
        CHECK_OK(ioctl(looker, WDOGIOC_GWDOGS, &list));
        CHECK_EQ(list.count, 1);
        list = {names, countof(names)};
        CHECK_OK(ioctl(looker, WDOGIOC_GWDOGS, &list));
        CHECK_EQ(list.count, 1);
        CHECK_TEXT(names[0], "swwdog0");
        const wdog_mode_record unasked = {"swwdog0", WDOG_MODE_UTICKLE, 2};
        CHECK_ERROR(ioctl(looker, WDOGIOC_SMODE, &unasked), EPERM);

        const int control = CHECK_OK(open("/dev/watchdog", O_RDWR));
        static constexpr struct {
            wdog_mode_record setting;
            int error;
        } refused[] = {
            {{"swwdog0", 0x4, 2}, EINVAL},                // not a mode
            {{"swwdog0", WDOG_MODE_DISARMED, 2}, EINVAL}, // not armed
            {{"swwdog0", WDOG_MODE_UTICKLE, 0}, EINVAL},  // no period
            {{"swwdog9", WDOG_MODE_UTICKLE, 2}, ESRCH},
        };
        wdog_mode_record armed;
        for (const auto& [setting, error] : refused) {
            check_context("mode %#x period %u of %s", setting.mode, setting.period, setting.name);
            CHECK_ERROR(ioctl(control, WDOGIOC_SMODE, &setting), error);
            // Asked after each refusal, to show that a rejected setting did not arm the watchdog
            // halfway.
            CHECK_ERROR(ioctl(looker, WDOGIOC_WHICH, &armed), ESRCH);
        }
        check_context("armed");
        const wdog_mode_record by_kernel = {"swwdog0", WDOG_MODE_KTICKLE | WDOG_FEATURE_ALARM,
                                            WDOG_PERIOD_DEFAULT};
        CHECK_OK(ioctl(control, WDOGIOC_SMODE, &by_kernel));
        CHECK_ERROR(ioctl(control, WDOGIOC_SMODE, &by_kernel), EBUSY);
        CHECK_OK(ioctl(looker, WDOGIOC_WHICH, &armed));
        CHECK_EQ(armed.mode, WDOG_MODE_KTICKLE | WDOG_FEATURE_ALARM);
        // The request held WDOG_PERIOD_DEFAULT; what is read back is the period the watchdog chose
        // for it, in seconds.
        CHECK_EQ(armed.period, 60u);
        // The period is left at zero, which is refused for arming but accepted here.
        const wdog_mode_record disarmed = {"swwdog0", WDOG_MODE_DISARMED};
        CHECK_OK(ioctl(control, WDOGIOC_SMODE, &disarmed));
        // Both descriptors go before the second half, so that this test holds the device open only
        // through the keeper when it is killed.
        CHECK_OK(close(control));
        CHECK_OK(close(looker));
    }

    int armed[2];
    CHECK_OK(pipe(armed));
    const pid_t keeper = spawn([&] {
        arm_watchdog(WDOG_MODE_UTICKLE);
        // Written only once the watchdog is armed: the parent's read waits for this byte, so the
        // kill cannot come too early.
        CHECK_EQ(write(armed[1], "a", 1), 1);
        for (;;)
            sleep_ms(1000);
    });
    char byte;
    CHECK_EQ(read(armed[0], &byte, 1), 1);
    CHECK_OK(kill(keeper, SIGKILL));
    CHECK_KILLED(keeper, SIGKILL);
    sleep_ms(5000); // beyond the period
    wdog_mode_record mode = {"swwdog0"};
    CHECK_OK(ioctl(CHECK_OK(open("/dev/watchdog", O_RDONLY)), WDOGIOC_GMODE, &mode));
    CHECK_EQ(mode.mode, WDOG_MODE_DISARMED);
}

// The software watchdog goes with its module, which an armed watchdog keeps, and comes back with it.
TEST(watchdog_comes_back_with_its_module)
{
    const int fd = arm_watchdog(WDOG_MODE_UTICKLE);
    CHECK_ERROR(unload_module("swwdog"), EBUSY);
    CHECK_OK(close(fd));
    // The second round unloads a module that was itself loaded here and whose watchdog has been
    // armed once, which the first round cannot show.
    for (int round = 0; round < 2; round++) {
        check_context("round %d", round);
        CHECK_OK(unload_module("swwdog"));
        wdog_mode_record mode = {"swwdog0"};
        const int control = CHECK_OK(open("/dev/watchdog", O_RDWR));
        CHECK_ERROR(ioctl(control, WDOGIOC_GMODE, &mode), ESRCH);
        CHECK_OK(load_module("swwdog", MODCTL_F_FORCE));
        // The descriptor was opened while the module was away, and finds the watchdog by name once
        // it is back.
        CHECK_OK(ioctl(control, WDOGIOC_GMODE, &mode));
        CHECK_EQ(mode.mode, WDOG_MODE_DISARMED);
        CHECK_OK(close(control));
        const int armed = arm_watchdog(WDOG_MODE_UTICKLE);
        CHECK_OK(ioctl(armed, WDOGIOC_TICKLE, nullptr));
        // Without this close the armed watchdog would hold the module, and the next round's unload
        // would fail with EBUSY.
        CHECK_OK(close(armed));
    }
}

// Sensors and watchdogs answer requests only; power events alone are read and watched.
TEST(only_power_events_are_read)
{
    const int queue = CHECK_OK(kqueue());
    for (const char* name : {"/dev/sysmon", "/dev/watchdog"}) {
        check_context("%s", name);
        const int fd = CHECK_OK(open(name, O_RDONLY));
        char byte;
        CHECK_ERROR(read(fd, &byte, 1), ENODEV);
        pollfd watched = {fd, POLLIN | POLLOUT};
        CHECK_EQ(poll(&watched, 1, 0), 1);
        // Poll calls these devices ready for both directions although a read fails, so readiness
        // promises no data here.
        CHECK_EQ(watched.revents, POLLIN | POLLOUT);
        struct kevent event = {.ident = static_cast<uintptr_t>(fd), .filter = EVFILT_READ, .flags = EV_ADD};
        CHECK_ERROR(kevent(queue, &event, 1, nullptr, 0, nullptr), EPERM);
        CHECK_OK(close(fd));
    }

    const int power = CHECK_OK(open("/dev/power", O_RDONLY | O_NONBLOCK));
    struct kevent event = {.ident = static_cast<uintptr_t>(power), .filter = EVFILT_READ, .flags = EV_ADD};
    CHECK_OK(kevent(queue, &event, 1, nullptr, 0, nullptr));
    power_event_record record;
    CHECK_ERROR(read(power, &record, sizeof(record)), EWOULDBLOCK);
}

// Needs the test image's thermometer, with a critical maximum below 500 degrees.
TEST(crossing_a_limit_is_reported_once)
{
    const int power = CHECK_OK(open("/dev/power", O_RDONLY | O_NONBLOCK));
    power_event_record record;
    // The value is in millionths of a degree: 500'000'000 is 500 degrees. The power device is
    // already open, so the event has a reader to wait for.
    CHECK_OK(sysctl_set("debug.thermometer", 500'000'000));
    sleep_ms(100'000);
    CHECK_EQ(read(power, &record, sizeof(record)), sizeof(record));
    CHECK_EQ(record.kind, POWER_EVENT_ENVSYS_STATE_CHANGE);
    // The read took the fixed record; this takes the dictionary that belongs to it.
    expect_dictionary(power, POWER_EVENT_RECVDICT,
                      {"critical-over", "sensor_temperature", "thermo0", "core"});
    // The temperature stayed above the limit for the whole 100 seconds, yet no second event
    // follows the first.
    CHECK_ERROR(read(power, &record, sizeof(record)), EWOULDBLOCK);

    envsys_sensor_data_record old = {.sensor = 0};
    CHECK_OK(ioctl(CHECK_OK(open("/dev/sysmon", O_RDONLY)), ENVSYS_GTREDATA, &old));
    CHECK_EQ(old.current, 500'000'000);
}

// Needs the test image's thermometer, unplugged. A device is not taken while the sensor service is stopped:
// its unplug would wait for ever on a task queue whose thread may have stopped too.
TEST(sensors_wait_for_their_service)
{
    CHECK_OK(unload_module("sysmon_envsys"));
    CHECK_OK(unload_module("sysmon_taskq"));
    run_kernel_test("a_sensor_device_is_refused");
    CHECK_OK(load_module("sysmon_envsys", MODCTL_F_FORCE));
    run_kernel_test("plug_in_thermometer");
    // Returns only if the task queue's thread runs again, although the load above named
    // sysmon_envsys alone.
    run_kernel_test("unplug_thermometer");
}

// Needs the test image's pins.
TEST(write_shows_on_the_pin)
{
    const int fd = CHECK_OK(open("/dev/gpio0", O_RDWR));
    int count;
    CHECK_OK(ioctl(fd, GPIO_IOC_INFO, &count));
    CHECK_EQ(count, 8);

    gpio_setting setting = {.pin = 3, .flags = GPIO_PIN_OUTPUT, .new_name = "lamp"};
    CHECK_OK(ioctl(fd, GPIO_IOC_SET, &setting));
    // by_name leaves its pin number at 0, so a level of 1 << 3, not 1 << 0, shows that the name
    // decided. With 8 pins the last is 7, which makes 8 the first number out of range.
    gpio_request by_name = {.name = "lamp", .value = 1}, beyond = {.pin = 8}, unset = {.pin = 4};
    CHECK_OK(ioctl(fd, GPIO_IOC_WRITE, &by_name));
    CHECK_EQ(sysctl_get("debug.pin_levels"), 1 << 3);
    CHECK_ERROR(ioctl(fd, GPIO_IOC_READ, &beyond), EINVAL);

    // The descriptor opened earlier stays usable, but the user now reaches only pins that have
    // been set up: pin 3 was, pin 4 was not.
    become_user(STRANGER);
    gpio_old_request old = {.pin = 3};
    CHECK_OK(ioctl(fd, GPIO_IOC_OLD_TOGGLE, &old));
    // The old request returns the level from before the toggle, 1, while the pin itself is then at
    // 0.
    CHECK_EQ(old.value, 1);
    CHECK_EQ(sysctl_get("debug.pin_levels"), 0);
    CHECK_ERROR(ioctl(fd, GPIO_IOC_WRITE, &unset), EPERM);
}

// Needs the test image's lid.
TEST(daemon_hears_the_lid)
{
    const int power = CHECK_OK(open("/dev/power", O_RDONLY));
    const pid_t hand = spawn([] {
        // The delay gives the parent time to be waiting in poll, so that the event has to wake it.
        sleep_ms(100);
        run_kernel_test("close_lid");
    });
    pollfd watched = {power, POLLIN};
    power_event_record record;
    CHECK(poll(&watched, 1, -1) == 1 && read(power, &record, sizeof(record)) == sizeof(record));
    CHECK(record.switch_type == PSWITCH_TYPE_LID && strcmp(record.switch_name, "lid0") == 0);
    expect_dictionary(power, POWER_EVENT_RECVDICT, {"lid_switch", "pressed"});
    CHECK_CHILD(hand);
}

// Needs the test image's lid. The daemon's queue holds 32 events: the kernel deals with the 33rd itself, and
// what the daemon leaves unread is lost when it goes.
TEST(a_full_queue_leaves_the_event_to_the_kernel)
{
    constexpr int QUEUED = 32;
    const int power = CHECK_OK(open("/dev/power", O_RDONLY | O_NONBLOCK));
    // Runs 33 times, from 0 to 32, one more than the queue holds.
    for (int i = 0; i <= QUEUED; i++)
        run_kernel_test("close_lid");

    power_event_record record;
    // A buffer one byte too small is refused without using up an event: all 32 can still be read
    // below.
    CHECK_ERROR(read(power, &record, sizeof(record) - 1), EINVAL);
    for (int i = 0; i < QUEUED; i++) {
        check_context("event %d", i);
        CHECK_EQ(read(power, &record, sizeof(record)), sizeof(record));
        expect_dictionary(power, POWER_EVENT_RECVDICT, {"lid_switch", "pressed"});
    }
    check_context("after the queue");
    CHECK_ERROR(read(power, &record, sizeof(record)), EWOULDBLOCK);
    prop_ioctl_ref ref = {};
    // The dictionaries run out together with the records, and asking for one then is a different
    // error from reading an empty queue.
    CHECK_ERROR(ioctl(power, POWER_EVENT_RECVDICT, &ref), ENOTSUP);

    // Leaves three events unread, so that the close has a queue to discard.
    for (int i = 0; i < 3; i++)
        run_kernel_test("close_lid");
    CHECK_OK(close(power));
}

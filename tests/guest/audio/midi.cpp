// The MIDI ports of a USB MIDI device that the system tests plug in: a loopback device whose output endpoint
// carries two cables and whose input endpoint one.
#include "abi/fcntl.h"
#include "abi/filio.h"
#include "abi/mman.h"
#include "abi/time.h"
#include "check.h"

TEST(note_on_goes_out_on_cable_1)
{
    const int fd = CHECK_OK(open("/dev/midi1", O_WRONLY));
    const uint8_t note[] = {0x90, 0x3c, 0x40};
    CHECK_EQ(write(fd, note, sizeof note), int(sizeof note));
    sleep_ms(100);
    CHECK_OK(close(fd));
}

// The system test has the device refuse the first packet for a while, so that the program change begins a
// packet while the first note is on its way; the second note goes on filling that packet.
TEST(a_packet_begun_during_a_transfer_is_filled)
{
    const int fd = CHECK_OK(open("/dev/midi0", O_WRONLY));
    const uint8_t note[] = {0x90, 0x40, 0x7f}, changes[] = {0xc0, 0x05, 0x90, 0x41, 0x7f};
    CHECK_EQ(write(fd, note, sizeof note), int(sizeof note));
    sleep_ms(20);
    CHECK_EQ(write(fd, changes, sizeof changes), int(sizeof changes));
    sleep_ms(300);
    CHECK_OK(close(fd));
}

TEST(port_0_reads_back_what_it_sends)
{
    const int fd = CHECK_OK(open("/dev/midi0", O_RDWR));
    CHECK_ERROR(open("/dev/midi0", O_RDWR), EBUSY);
    const uint8_t notes[] = {0x90, 0x3c, 0x40, 0x3c, 0x00};
    CHECK_EQ(write(fd, notes, sizeof notes), int(sizeof notes));
    const uint8_t wanted[] = {0x90, 0x3c, 0x40, 0x80, 0x3c, 0x40};
    uint8_t got[sizeof wanted];
    size_t have = 0;
    while (have < sizeof got) {
        const ssize_t n = CHECK_OK(read(fd, got + have, sizeof got - have));
        CHECK(n > 0);
        have += size_t(n);
    }
    CHECK(memcmp(got, wanted, sizeof wanted) == 0);
    CHECK_OK(close(fd));
}

TEST(a_long_system_exclusive_survives_the_loop)
{
    const int fd = CHECK_OK(open("/dev/midi0", O_RDWR));
    static uint8_t sysex[1000], back[1000];
    sysex[0] = 0xf0;
    for (size_t i = 1; i < sizeof sysex - 1; i++)
        sysex[i] = uint8_t(i * 7 % 128);
    sysex[sizeof sysex - 1] = 0xf7;
    const pid_t writer = spawn([&] { CHECK_EQ(write(fd, sysex, sizeof sysex), int(sizeof sysex)); });
    size_t have = 0;
    while (have < sizeof back) {
        const ssize_t n = CHECK_OK(read(fd, back + have, sizeof back - have));
        CHECK(n > 0);
        have += size_t(n);
    }
    CHECK_CHILD(writer);
    CHECK(memcmp(back, sysex, sizeof sysex) == 0);
    CHECK_OK(close(fd));
}

// The system test has queued one active-sensing packet on the input endpoint.
TEST(silence_after_active_sensing_ends_a_read)
{
    const int fd = CHECK_OK(open("/dev/midi0", O_RDONLY));
    const int64_t start = now_us();
    uint8_t byte;
    CHECK_EQ(read(fd, &byte, 1), 0);
    CHECK_BETWEEN((now_us() - start) / 1000, 300, 700);
    CHECK_OK(close(fd));
}

TEST(asynchronous_notice_has_one_owner)
{
    const int fd = CHECK_OK(open("/dev/midi0", O_RDONLY));
    int on = 1;
    CHECK_OK(ioctl(fd, FIOASYNC, &on));
    CHECK_CHILD(spawn([fd] {
        int on = 1;
        CHECK_ERROR(ioctl(fd, FIOASYNC, &on), EBUSY);
    }));
    CHECK_OK(close(fd));
}

static volatile int sigio_count;
static void count_sigio(int) { sigio_count = sigio_count + 1; }

// An owner that exits gives the notice up: the next asker gets it, and the note going out or coming back
// signals it.
TEST(an_owner_that_exits_gives_the_notice_up)
{
    const int fd = CHECK_OK(open("/dev/midi0", O_RDWR));
    CHECK_CHILD(spawn([fd] {
        int on = 1;
        CHECK_OK(ioctl(fd, FIOASYNC, &on));
    }));
    sigio_count = 0;
    CHECK_OK(signal(SIGIO, count_sigio));
    int on = 1;
    CHECK_OK(ioctl(fd, FIOASYNC, &on));
    const uint8_t note[] = {0x90, 0x3c, 0x40};
    CHECK_EQ(write(fd, note, sizeof note), int(sizeof note));
    for (int waited = 0; sigio_count == 0 && waited < 100; waited++)
        sleep_ms(10);
    CHECK(sigio_count > 0);
    // The notice may have come for the note's leaving; its echo is read here, or the device would keep it for
    // the port's next opener.
    uint8_t back[sizeof note];
    for (size_t have = 0; have < sizeof back;) {
        const ssize_t n = read(fd, back + have, sizeof back - have);
        if (n < 0 && errno == EINTR) // the echo's own notice
            continue;
        CHECK(n > 0);
        have += size_t(n);
    }
    CHECK(memcmp(back, note, sizeof note) == 0);
    CHECK_OK(close(fd));
}

// Nor is a newer process given the exited owner's pid taken for it: the note going out and coming back
// signals nobody.
TEST(a_newer_process_given_the_owners_pid_is_not_signalled)
{
    const int fd = CHECK_OK(open("/dev/midi0", O_RDWR));
    const pid_t owner = spawn([fd] {
        int on = 1;
        CHECK_OK(ioctl(fd, FIOASYNC, &on));
    });
    CHECK_CHILD(owner);
    const pid_t heir = spawn_unsignalled_heir(owner, 500);
    const uint8_t note[] = {0x90, 0x3c, 0x40};
    CHECK_EQ(write(fd, note, sizeof note), int(sizeof note));
    uint8_t back[sizeof note];
    for (size_t have = 0; have < sizeof back;)
        have += size_t(CHECK_OK(read(fd, back + have, sizeof back - have)));
    CHECK_CHILD(heir);
    CHECK_OK(close(fd));
}

// A reader, a poller and a kqueue waiter that wait on port 0 while the system test unplugs the device: all
// end once it has gone, and the file closes afterwards.
TEST(waiters_when_the_device_goes)
{
    check_waiters_end_at_unplug(CHECK_OK(open("/dev/midi0", O_RDWR)), 1, EIO, true);
}

// Not run with the others: a reader of port 0 that is stopped when the device goes.
TEST(a_stopped_reader_when_the_device_goes)
{
    check_a_stopped_reader_at_unplug(CHECK_OK(open("/dev/midi0", O_RDWR)), 1, EIO);
}

static int second_open_result;
static volatile bool second_open_done;

// The system test gives the output endpoint room for one packet, which port 0's open keeps for itself: an
// open of port 1 waits for room that only output could make. The device going ends that wait.
TEST(an_open_waiting_for_room_ends_when_the_device_goes)
{
    const int first = CHECK_OK(open("/dev/midi0", O_WRONLY));
    const lwpid_t opener = start_thread([](void*) {
        const int fd = open("/dev/midi1", O_WRONLY);
        second_open_result = fd < 0 ? errno : 0;
        second_open_done = true;
    });
    sleep_ms(500);
    CHECK(!second_open_done);
    printf("waiting\n");
    join_thread(opener);
    CHECK_EQ(second_open_result, EIO);
    (void)close(first);
}

// The system test has the device refuse every packet: the notes fill the endpoint's buffer and port 0 stays
// scheduled to send more. The device going must not wait for output that can no longer happen.
TEST(a_port_with_output_waiting_when_the_device_goes)
{
    const int fd = CHECK_OK(open("/dev/midi0", O_WRONLY | O_NONBLOCK));
    uint8_t notes[3 * 24];
    for (size_t i = 0; i < sizeof notes; i += 3) {
        notes[i] = 0x90;
        notes[i + 1] = uint8_t(0x30 + i / 3);
        notes[i + 2] = 0x40;
    }
    CHECK_EQ(write(fd, notes, sizeof notes), int(sizeof notes));
    sleep_ms(500);
    printf("waiting\n");
    sleep_ms(3000);
    (void)close(fd);
}

// Two writers share port 0 while the system test has the device hold its output back: the first writer's copy
// sleeps (its notes lie in a page still on the disk) while the second queues its own. The system test finds
// every note of both on the wire.
static int shared_port;
static const uint8_t* paged_notes;
static int paged_result;
static uint8_t memory_notes[255];

// A note-on with its status, then 126 more in running status: 127 messages of three bytes once framed.
static void running_notes(uint8_t* notes, uint8_t status)
{
    notes[0] = status;
    for (int i = 0; i < 127; i++) {
        notes[1 + 2 * i] = uint8_t(i);
        notes[2 + 2 * i] = uint8_t(1 + i % 126);
    }
}

TEST(writers_sharing_a_port)
{
    static uint8_t page[4096];
    running_notes(page, 0x90);
    running_notes(memory_notes, 0x91);
    const int file = CHECK_OK(open("/midi-notes", O_CREAT | O_RDWR | O_TRUNC, 0644));
    CHECK_EQ(write(file, page, sizeof page), int(sizeof page));
    CHECK_OK(fsync(file));
    void* mapped = mmap(nullptr, sizeof page, PROT_READ, MAP_SHARED, file, 0);
    CHECK(mapped != reinterpret_cast<void*>(-1));
    CHECK_OK(msync(mapped, sizeof page, MS_SYNC | MS_INVALIDATE));
    CHECK_OK(close(file));
    paged_notes = static_cast<const uint8_t*>(mapped);

    shared_port = CHECK_OK(open("/dev/midi0", O_WRONLY));
    const lwpid_t paged =
        start_thread([](void*) { paged_result = int(write(shared_port, paged_notes, 255)); });
    sched_yield();
    CHECK_EQ(write(shared_port, memory_notes, sizeof memory_notes), int(sizeof memory_notes));
    join_thread(paged);
    CHECK_EQ(paged_result, 255);
    CHECK_OK(close(shared_port)); // waits for the output to go
    CHECK_OK(munmap(mapped, sizeof page));
    CHECK_OK(unlink("/midi-notes"));
}

static void on_alarm(int) {}

// The system test has the device refuse every packet. Once the first note is on its way, more notes than
// the driver has room for fill its buffer and then wait in the port's queue for room that never comes; a
// close waiting for that queue to drain ends at a signal, with the port closed.
TEST(a_close_waiting_on_a_stuck_device_ends_at_a_signal)
{
    const int fd = CHECK_OK(open("/dev/midi0", O_WRONLY));
    uint8_t notes[3 * 20];
    for (size_t i = 0; i < sizeof notes; i += 3) {
        notes[i] = 0x90;
        notes[i + 1] = uint8_t(0x30 + i / 3);
        notes[i + 2] = 0x40;
    }
    CHECK_EQ(write(fd, notes, 3), 3);
    sleep_ms(50);
    CHECK_EQ(write(fd, notes, sizeof notes), int(sizeof notes));
    CHECK_OK(signal(SIGALRM, on_alarm));
    const itimerval once = {{0, 0}, {0, 300'000}};
    CHECK_OK(setitimer(ITIMER_REAL, &once, nullptr));
    CHECK_OK(close(fd));
    CHECK_OK(close(CHECK_OK(open("/dev/midi0", O_WRONLY))));
}

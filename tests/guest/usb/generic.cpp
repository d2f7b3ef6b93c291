// Generic USB access on the script model's loopback device as ugen0: bulk OUT 2 comes back on bulk IN 1,
// interrupt IN 3 stays empty, and isochronous IN 4 cannot be carried.
#include "abi/drvctl.h"
#include "abi/event.h"
#include "abi/mman.h"
#include "abi/poll.h"
#include "abi/time.h"
#include "abi/ugen.h"
#include "abi/vmstat.h"
#include "check.h"
#include "directory.h"

static constexpr uint8_t GET_DESCRIPTOR = 6, SET_ADDRESS = 5, SET_CONFIGURATION = 9, SET_INTERFACE = 11;
static constexpr size_t PACKET = 64; // of the bulk endpoints
static constexpr uint8_t WRITE_DEVICE = 0x00, WRITE_INTERFACE = 0x01, READ_DEVICE = 0x80;

static int64_t now_ms()
{
    timespec now;
    CHECK_OK(clock_gettime(CLOCK_MONOTONIC, &now));
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// The loopback's bulk pair, opened with short reads allowed and two seconds' patience each way.
static void open_bulk_pair(int* out, int* in)
{
    *out = CHECK_OK(open("/dev/ugen0.02", O_WRONLY));
    *in = CHECK_OK(open("/dev/ugen0.01", O_RDONLY));
    int on = 1, patience = 2000;
    CHECK_OK(ioctl(*in, UGENIOC_SET_SHORT_XFER, &on));
    CHECK_OK(ioctl(*in, UGENIOC_SET_TIMEOUT, &patience));
    CHECK_OK(ioctl(*out, UGENIOC_SET_TIMEOUT, &patience));
}

static void loop_data_through(bool read_ahead, bool write_behind)
{
    int out, in, on = 1;
    open_bulk_pair(&out, &in);
    check_context("read-ahead %d, write-behind %d", read_ahead, write_behind);
    if (read_ahead) {
        ugen_bulk_ra_wb_opt opt = {.ra_wb_buffer_size = 4096, .ra_wb_request_size = 1024};
        CHECK_OK(ioctl(in, UGENIOC_SET_BULK_RA_OPT, &opt));
        CHECK_OK(ioctl(in, UGENIOC_SET_BULK_RA, &on));
    }
    if (write_behind)
        CHECK_OK(ioctl(out, UGENIOC_SET_BULK_WB, &on));

    static uint8_t sent[16384], got[16384];
    size_t total = 0, size = 1;
    for (unsigned round = 0; total < 100 * 1024; ++round) {
        for (size_t i = 0; i < size; ++i)
            sent[i] = uint8_t(round * 31 + i);
        check_context("round %u of %zu bytes", round, size);
        CHECK_EQ(write(out, sent, size), ssize_t(size));
        // Plain reads ask for whole packets, since a device that sends more than was asked for loses the
        // rest; a read from the read-ahead ring waits until it has all it asked for.
        size_t have = 0;
        while (have < size) {
            const size_t left = size - have;
            have += size_t(
                CHECK_OK(read(in, got + have, read_ahead ? left : (left + PACKET - 1) / PACKET * PACKET)));
        }
        CHECK_EQ(have, size);
        CHECK_EQ(memcmp(sent, got, size), 0);
        total += size;
        size = size * 2 + 1 > sizeof sent ? 1 : size * 2 + 1;
    }
    CHECK_OK(close(out));
    CHECK_OK(close(in));
}

TEST(loopback_carries_data) { loop_data_through(false, false); }
TEST(loopback_carries_data_read_ahead) { loop_data_through(true, false); }
TEST(loopback_carries_data_written_behind) { loop_data_through(false, true); }
TEST(loopback_carries_data_both_ways_buffered) { loop_data_through(true, true); }

// Items the kernel's general allocator has given out so far.
static uint64_t allocations()
{
    size_t pools;
    const pool_sysctl_record* records = pool_records(&pools);
    uint64_t count = 0;
    for (size_t i = 0; i < pools; i++)
        if (strncmp(records[i].name, "kmem-", 5) == 0)
            count += records[i].nget + records[i].cache_hits + records[i].cpu_hits;
    return count;
}

// A write goes out in pieces of 1024 bytes, and the pieces cost no allocation each.
TEST(a_long_write_allocates_nothing_per_piece)
{
    constexpr size_t PIECES = 16;
    int out, in;
    open_bulk_pair(&out, &in);
    static uint8_t sent[PIECES * 1024], got[PIECES * 1024];
    for (size_t i = 0; i < sizeof sent; ++i)
        sent[i] = uint8_t(i * 11);
    const uint64_t before = allocations();
    CHECK_EQ(write(out, sent, sizeof sent), ssize_t(sizeof sent));
    const uint64_t made = allocations() - before;
    size_t have = 0;
    while (have < sizeof got)
        have += size_t(CHECK_OK(read(in, got + have, sizeof got - have)));
    CHECK_EQ(memcmp(got, sent, sizeof sent), 0);
    printf("%llu allocations for %zu pieces\n", (unsigned long long)made, PIECES);
    CHECK(made < PIECES);
    CHECK_OK(close(out));
    CHECK_OK(close(in));
}

// A writer and a reader at once, each in its own process on its own node: every packet comes back as it went.
TEST(loopback_carries_data_both_ways_at_once)
{
    constexpr unsigned ROUNDS = 400;
    const int out = CHECK_OK(open("/dev/ugen0.02", O_WRONLY));
    const int in = CHECK_OK(open("/dev/ugen0.01", O_RDONLY));
    int patience = 5000;
    CHECK_OK(ioctl(in, UGENIOC_SET_TIMEOUT, &patience));
    CHECK_OK(ioctl(out, UGENIOC_SET_TIMEOUT, &patience));
    auto fill = [](uint8_t* packet, unsigned round) {
        for (size_t i = 0; i < PACKET; ++i)
            packet[i] = uint8_t(round * 7 + i);
    };
    const pid_t writer = CHECK_OK(fork());
    if (writer == 0) {
        uint8_t packet[PACKET];
        for (unsigned round = 0; round < ROUNDS; ++round) {
            fill(packet, round);
            if (write(out, packet, sizeof packet) != ssize_t(sizeof packet))
                _exit(1);
        }
        _exit(0);
    }
    // Read all before judging, so that the writer is not left waiting on a failure.
    uint8_t got[PACKET], expected[PACKET];
    unsigned short_reads = 0, wrong = 0;
    for (unsigned round = 0; round < ROUNDS; ++round) {
        fill(expected, round);
        if (read(in, got, sizeof got) != ssize_t(sizeof got))
            ++short_reads;
        else if (memcmp(got, expected, sizeof got) != 0)
            ++wrong;
    }
    CHECK_CHILD(writer);
    CHECK_EQ(short_reads, 0);
    CHECK_EQ(wrong, 0);
    CHECK_OK(close(out));
    CHECK_OK(close(in));
}

TEST(data_nodes_open_once)
{
    const int control = CHECK_OK(open("/dev/ugen0.00", O_RDWR));
    CHECK_OK(close(CHECK_OK(open("/dev/ugen0.00", O_RDWR))));
    const int data = CHECK_OK(open("/dev/ugen0.02", O_WRONLY));
    CHECK_ERROR(open("/dev/ugen0.02", O_WRONLY), EBUSY);
    CHECK_ERROR(open("/dev/ugen0.03", O_WRONLY), ENXIO); // interrupt 3 only goes in

    int value = 1;
    CHECK_ERROR(ioctl(control, UGENIOC_SET_CONFIG, &value), EBUSY);
    CHECK_OK(close(data));
    CHECK_OK(ioctl(control, UGENIOC_GET_CONFIG, &value));
    CHECK_EQ(value, 1);

    CHECK_ERROR(open("/dev/ugen0.04", O_RDONLY), EIO); // isochronous: refused by the controller
    CHECK_ERROR(open("/dev/ugen0.04", O_RDONLY), EIO);
}

static struct kevent change(int fd, int16_t filter)
{
    struct kevent event = {};
    event.ident = uintptr_t(fd);
    event.filter = filter;
    event.flags = EV_ADD;
    return event;
}

// Unbuffered, the bulk nodes are ready at once (a read or a write just waits for the device); with read-ahead
// the IN node is ready once the ring holds data, with write-behind the OUT node while its ring has room. The
// interrupt node is ready only with a report, which this device never sends. Each node takes the filters of
// its own direction only.
TEST(poll_and_kqueue_follow_the_rings)
{
    const int out = CHECK_OK(open("/dev/ugen0.02", O_WRONLY));
    const int in = CHECK_OK(open("/dev/ugen0.01", O_RDONLY));
    const int interrupt = CHECK_OK(open("/dev/ugen0.03", O_RDONLY));
    pollfd plain[] = {{in, POLLIN | POLLOUT, 0}, {out, POLLIN | POLLOUT, 0}, {interrupt, POLLIN, 0}};
    CHECK_EQ(poll(plain, 3, 0), 2);
    CHECK_EQ(plain[0].revents, POLLIN);
    CHECK_EQ(plain[1].revents, POLLOUT);
    CHECK_EQ(plain[2].revents, 0);
    CHECK_EQ(poll(&plain[2], 1, 200), 0);

    const int queue = CHECK_OK(kqueue());
    struct kevent event = {};
    const timespec none = {}, patience = {.tv_sec = 5};
    struct kevent wrong[] = {change(in, EVFILT_WRITE), change(out, EVFILT_READ),
                             change(interrupt, EVFILT_WRITE)};
    for (const struct kevent& c : wrong) {
        check_context("descriptor %d, filter %d", int(c.ident), c.filter);
        CHECK_ERROR(kevent(queue, &c, 1, nullptr, 0, &none), EINVAL);
    }
    struct kevent report = change(interrupt, EVFILT_READ);
    CHECK_EQ(kevent(queue, &report, 1, &event, 1, &none), 0);

    int on = 1, ms = 2000;
    CHECK_OK(ioctl(in, UGENIOC_SET_SHORT_XFER, &on));
    CHECK_OK(ioctl(in, UGENIOC_SET_TIMEOUT, &ms));
    CHECK_OK(ioctl(out, UGENIOC_SET_TIMEOUT, &ms));
    ugen_bulk_ra_wb_opt rings = {.ra_wb_buffer_size = 4096, .ra_wb_request_size = 1024};
    CHECK_OK(ioctl(in, UGENIOC_SET_BULK_RA_OPT, &rings));
    CHECK_OK(ioctl(in, UGENIOC_SET_BULK_RA, &on));
    CHECK_OK(ioctl(out, UGENIOC_SET_BULK_WB_OPT, &rings));
    CHECK_OK(ioctl(out, UGENIOC_SET_BULK_WB, &on));
    pollfd ahead = {in, POLLIN, 0};
    CHECK_EQ(poll(&ahead, 1, 200), 0);
    // The write filter stays ready while the ring has room, so it has a queue of its own.
    const int writes = CHECK_OK(kqueue());
    struct kevent reading = change(in, EVFILT_READ), writing = change(out, EVFILT_WRITE);
    CHECK_EQ(kevent(writes, &writing, 1, &event, 1, &none), 1);
    CHECK_EQ(event.ident, uintptr_t(out));
    CHECK_EQ(event.data, 4096);
    CHECK_OK(close(writes));
    CHECK_EQ(kevent(queue, &reading, 1, &event, 1, &none), 0);

    // A child writes once the parent sleeps in poll(), which the data coming back into the ring ends.
    static uint8_t sent[300], got[300];
    for (size_t i = 0; i < sizeof sent; i++)
        sent[i] = uint8_t(i * 7 + 1);
    const pid_t child = CHECK_OK(fork());
    if (child == 0) {
        sleep_ms(300);
        _exit(write(out, sent, sizeof sent) == ssize_t(sizeof sent) ? 0 : 1);
    }
    CHECK_EQ(poll(&ahead, 1, 5000), 1);
    CHECK_EQ(ahead.revents, POLLIN);
    int status;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Once all of it is in the ring, the read filter counts it.
    for (int tries = 0; tries < 50; tries++) {
        CHECK_EQ(kevent(queue, nullptr, 0, &event, 1, &patience), 1);
        if (event.ident == uintptr_t(in) && event.data == ssize_t(sizeof sent))
            break;
        sleep_ms(20);
    }
    CHECK_EQ(event.ident, uintptr_t(in));
    CHECK_EQ(event.data, ssize_t(sizeof sent));
    CHECK_EQ(read(in, got, sizeof got), ssize_t(sizeof got));
    CHECK_EQ(memcmp(sent, got, sizeof sent), 0);
    CHECK_EQ(poll(&ahead, 1, 0), 0);
    CHECK_OK(close(queue));
    CHECK_OK(close(interrupt));
    CHECK_OK(close(in));
    CHECK_OK(close(out));
}

// Ring sizes asked for while the rings run wait for the next switch-on: the rings keep the size they were
// made with, and the write filter counts the room in the ring that is there.
TEST(ring_sizes_changed_while_on_wait_for_the_next_switch_on)
{
    int out, in, on = 1;
    open_bulk_pair(&out, &in);
    ugen_bulk_ra_wb_opt small = {.ra_wb_buffer_size = 4096, .ra_wb_request_size = 1024};
    ugen_bulk_ra_wb_opt large = {.ra_wb_buffer_size = 65536, .ra_wb_request_size = 1024};
    for (int fd : {in, out}) {
        const bool reading = fd == in;
        CHECK_OK(ioctl(fd, reading ? UGENIOC_SET_BULK_RA_OPT : UGENIOC_SET_BULK_WB_OPT, &small));
        CHECK_OK(ioctl(fd, reading ? UGENIOC_SET_BULK_RA : UGENIOC_SET_BULK_WB, &on));
        CHECK_OK(ioctl(fd, reading ? UGENIOC_SET_BULK_RA_OPT : UGENIOC_SET_BULK_WB_OPT, &large));
    }
    const int queue = CHECK_OK(kqueue());
    struct kevent event = {}, writing = change(out, EVFILT_WRITE);
    const timespec none = {};
    CHECK_EQ(kevent(queue, &writing, 1, &event, 1, &none), 1);
    CHECK_EQ(event.data, 4096);
    CHECK_OK(close(queue));

    // Four rings' worth at once, then all of it back: nothing sent or received may be overwritten in a ring.
    static uint8_t sent[16384], got[16384];
    for (size_t i = 0; i < sizeof sent; i++)
        sent[i] = uint8_t(i * 13 + i / 251);
    CHECK_EQ(write(out, sent, sizeof sent), ssize_t(sizeof sent));
    size_t have = 0;
    while (have < sizeof got)
        have += size_t(CHECK_OK(read(in, got + have, sizeof got - have)));
    CHECK_EQ(memcmp(sent, got, sizeof sent), 0);
    CHECK_OK(close(out));
    CHECK_OK(close(in));
}

static ugen_ctl_request request(uint8_t type, uint8_t code, uint16_t value, uint16_t length, void* data)
{
    return {.ucr_addr = 0,
            .ucr_request =
                {.bmRequestType = type, .bRequest = code, .wValue = value, .wIndex = 0, .wLength = length},
            .ucr_data = data,
            .ucr_flags = USBD_SHORT_XFER_OK,
            .ucr_actlen = -1};
}

TEST(control_requests_keep_the_stack_in_charge)
{
    const int control = CHECK_OK(open("/dev/ugen0.00", O_RDWR));
    uint8_t buffer[64];
    struct {
        uint8_t type, code;
        uint16_t length;
    } const refused[] = {
        {WRITE_DEVICE, SET_ADDRESS, 0},
        {WRITE_DEVICE, SET_CONFIGURATION, 0},
        {WRITE_INTERFACE, SET_INTERFACE, 0},
        {READ_DEVICE, GET_DESCRIPTOR, 32768},
    };
    for (const auto& r : refused) {
        check_context("request %u of type %#x", r.code, r.type);
        ugen_ctl_request req = request(r.type, r.code, 0x0100, r.length, buffer);
        CHECK_ERROR(ioctl(control, UGENIOC_DO_REQUEST, &req), EINVAL);
    }
    ugen_ctl_request descriptor = request(READ_DEVICE, GET_DESCRIPTOR, 0x0100, 18, buffer);
    CHECK_OK(ioctl(control, UGENIOC_DO_REQUEST, &descriptor));
    CHECK_EQ(descriptor.ucr_actlen, 18);
    CHECK_EQ(buffer[0], 18);
    CHECK_EQ(buffer[1], 1);

    const int reader = CHECK_OK(open("/dev/ugen0.00", O_RDONLY));
    CHECK_ERROR(ioctl(reader, UGENIOC_DO_REQUEST, &descriptor), EPERM);

    uint8_t device[18];
    CHECK_OK(ioctl(control, UGENIOC_GET_DEVICE_DESC, device));
    CHECK_EQ(memcmp(device, buffer, sizeof device), 0);
    ugen_bulk_ra_wb_opt too_big = {.ra_wb_buffer_size = 2 << 20, .ra_wb_request_size = 1024};
    const int in = CHECK_OK(open("/dev/ugen0.01", O_RDONLY));
    CHECK_ERROR(ioctl(in, UGENIOC_SET_BULK_RA_OPT, &too_big), EINVAL);
    ugen_bulk_ra_wb_opt backwards = {.ra_wb_buffer_size = 1024, .ra_wb_request_size = 4096};
    CHECK_ERROR(ioctl(in, UGENIOC_SET_BULK_RA_OPT, &backwards), EINVAL);
}

// Not run with the others: the device answers the readings of its configuration descriptor honestly up to
// the header of this one, and then claims 1024 bytes in the same 46 it sends.
TEST(a_configuration_that_changes_its_length_is_refused)
{
    constexpr size_t HONEST = 46;
    const int control = CHECK_OK(open("/dev/ugen0.00", O_RDONLY));
    static uint8_t got[2048];
    memset(got, 0xa5, sizeof got);
    ugen_full_desc changed = {.ufd_config_index = 0, .ufd_size = sizeof got, .ufd_data = got};
    CHECK_ERROR(ioctl(control, UGENIOC_GET_FULL_DESC, &changed), EINVAL);
    for (size_t i = 0; i < sizeof got; ++i) {
        check_context("byte %zu", i);
        CHECK_EQ(got[i], 0xa5);
    }
    ugen_full_desc current = {.ufd_config_index = UGEN_CURRENT, .ufd_size = sizeof got, .ufd_data = got};
    CHECK_OK(ioctl(control, UGENIOC_GET_FULL_DESC, &current));
    CHECK_EQ(got[2] | got[3] << 8, HONEST);
    for (size_t i = HONEST; i < sizeof got; ++i) {
        check_context("byte %zu", i);
        CHECK_EQ(got[i], 0xa5);
    }
}

// Not run with the others: the device has a second configuration, of another length. One process switches
// between the two while another copies the current descriptor out into pages of programs on the disk, not
// read yet, so that the copy waits for the disk. Each copy is one of the two descriptors, whole.
TEST(current_descriptor_stays_whole_while_the_configuration_changes)
{
    static constexpr uint8_t FIRST[] = {
        0x09, 0x02, 0x2e, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00, 0x04, 0xff, 0x00,
        0x00, 0x00, 0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00, 0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,
        0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x0a, 0x07, 0x05, 0x84, 0x01, 0x40, 0x00, 0x01};
    static constexpr uint8_t SECOND[] = {0x09, 0x02, 0x19, 0x00, 0x01, 0x02, 0x00, 0x80, 0x32,
                                         0x09, 0x04, 0x00, 0x00, 0x01, 0xff, 0x00, 0x00, 0x00,
                                         0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00};
    constexpr size_t PAGE = 4096;
    const int control = CHECK_OK(open("/dev/ugen0.00", O_RDWR));
    const pid_t switcher = CHECK_OK(fork());
    if (switcher == 0) {
        for (int round = 0; round < 100; ++round) {
            int value = round % 2 ? 1 : 2;
            if (ioctl(control, UGENIOC_SET_CONFIG, &value) != 0)
                _exit(1);
        }
        _exit(0);
    }
    int copies = 0, status = 0;
    const auto copy_into = [&](const char* path) {
        const int fd = open(path, O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(3 * PAGE)) {
            if (fd >= 0)
                close(fd);
            return;
        }
        // A private writable mapping: the first write reads the page from the disk, then copies it.
        const off_t middle = st.st_size / 2 / PAGE * PAGE;
        auto* page = static_cast<uint8_t*>(
            CHECK_OK(mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, middle)));
        CHECK_OK(close(fd));
        ugen_full_desc full = {.ufd_config_index = UGEN_CURRENT, .ufd_size = PAGE, .ufd_data = page};
        CHECK_OK(ioctl(control, UGENIOC_GET_FULL_DESC, &full));
        check_context("%s, copy %d", path, copies);
        const bool first = memcmp(page, FIRST, sizeof FIRST) == 0;
        const bool second = memcmp(page, SECOND, sizeof SECOND) == 0;
        if (!first && !second) {
            for (size_t i = 0; i < sizeof FIRST; ++i)
                printf("%02x%c", page[i], i % 16 == 15 ? '\n' : ' ');
            printf("\n");
        }
        CHECK(first || second);
        CHECK_OK(munmap(page, PAGE));
        ++copies;
    };
    bool ended = false;
    for (const char* folder : {"/tests", "/tests/usb", "/bin", "/sbin"}) {
        if ((ended = waitpid(switcher, &status, WNOHANG) == switcher))
            break;
        for_each_record(CHECK_OK(open(folder, O_RDONLY | O_DIRECTORY)), [&](const dirent& entry) {
            char path[256];
            snprintf(path, sizeof path, "%s/%s", folder, entry.d_name);
            copy_into(path);
        });
    }
    if (!ended)
        CHECK_EQ(waitpid(switcher, &status, 0), switcher);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    printf("%d copies\n", copies);
}

// Not run with the others: ugen0 is interface 1 of a device whose interface 0 is uhid0's, with one report
// waiting, and a second setting without its endpoint. The configuration is the whole device's: the unit of
// one interface may not change it under the other's driver, but may name the one there is; nor may it
// choose the other interface's setting, even while its driver has no pipe open.
TEST(an_interface_unit_leaves_the_configuration_alone)
{
    const int control = CHECK_OK(open("/dev/ugen0.00", O_RDWR));
    int unconfigured = 0, current = 1, value = 0;
    CHECK_ERROR(ioctl(control, UGENIOC_SET_CONFIG, &unconfigured), EBUSY);
    CHECK_OK(ioctl(control, UGENIOC_SET_CONFIG, &current));
    CHECK_OK(ioctl(control, UGENIOC_GET_CONFIG, &value));
    CHECK_EQ(value, 1);
    ugen_alt_interface others = {.uai_config_index = 0, .uai_interface_index = 0, .uai_alt_no = 1};
    CHECK_ERROR(ioctl(control, UGENIOC_SET_ALTSETTING, &others), EINVAL);
    ugen_alt_interface own = {.uai_config_index = 0, .uai_interface_index = 1, .uai_alt_no = 0};
    CHECK_OK(ioctl(control, UGENIOC_SET_ALTSETTING, &own));

    const int hid = CHECK_OK(open("/dev/uhid0", O_RDONLY));
    uint8_t report[8];
    CHECK_EQ(read(hid, report, sizeof report), ssize_t(sizeof report));
    for (size_t i = 0; i < sizeof report; ++i)
        CHECK_EQ(report[i], 0x51 + i);
    CHECK_OK(close(hid));
    loop_data_through(false, false);
}

TEST(empty_endpoints_time_out)
{
    const int interrupt = CHECK_OK(open("/dev/ugen0.03", O_RDONLY));
    int ms = 500;
    CHECK_OK(ioctl(interrupt, UGENIOC_SET_TIMEOUT, &ms));
    uint8_t buffer[8];
    int64_t start = now_ms();
    CHECK_ERROR(read(interrupt, buffer, sizeof buffer), EWOULDBLOCK);
    CHECK_BETWEEN(now_ms() - start, 490, 600);

    const int bulk = CHECK_OK(open("/dev/ugen0.01", O_RDONLY));
    CHECK_OK(ioctl(bulk, UGENIOC_SET_TIMEOUT, &ms));
    start = now_ms();
    CHECK_ERROR(read(bulk, buffer, sizeof buffer), ETIMEDOUT);
    CHECK_BETWEEN(now_ms() - start, 490, 600);
}

static void on_alarm(int) {}

// Arms a signal that ends the transfer a read or write is then waiting for.
static void interrupt_soon()
{
    CHECK_OK(signal(SIGALRM, on_alarm));
    const itimerval once = {{0, 0}, {0, 300'000}};
    CHECK_OK(setitimer(ITIMER_REAL, &once, nullptr));
}

// What the device sent back through bulk IN 1 is exactly `length` bytes of `sent`, and then nothing more.
static void check_received(int in, const uint8_t* sent, size_t length)
{
    int on = 1, patience = 500;
    CHECK_OK(ioctl(in, UGENIOC_SET_SHORT_XFER, &on));
    CHECK_OK(ioctl(in, UGENIOC_SET_TIMEOUT, &patience));
    uint8_t got[PACKET];
    size_t have = 0;
    while (have < length) {
        const auto piece = size_t(CHECK_OK(read(in, got, PACKET)));
        CHECK(have + piece <= length);
        CHECK_EQ(memcmp(got, sent + have, piece), 0);
        have += piece;
    }
    CHECK_ERROR(read(in, got, PACKET), ETIMEDOUT);
}

// The one packet that came before a signal ended the read is what the read returns.
TEST(an_interrupted_read_keeps_what_came)
{
    const int out = CHECK_OK(open("/dev/ugen0.02", O_WRONLY));
    const int in = CHECK_OK(open("/dev/ugen0.01", O_RDONLY));
    uint8_t sent[PACKET], got[4 * PACKET];
    for (size_t i = 0; i < sizeof sent; ++i)
        sent[i] = uint8_t(0xa0 + i);
    CHECK_EQ(write(out, sent, sizeof sent), ssize_t(sizeof sent));
    interrupt_soon();
    CHECK_EQ(read(in, got, sizeof got), ssize_t(sizeof sent));
    CHECK_EQ(memcmp(got, sent, sizeof sent), 0);
    CHECK_OK(close(out));
    CHECK_OK(close(in));
}

// Two processes read one node; the read queued behind the other is ended by a signal before it starts. It
// leaves the pipe's queue: the other read, and those that come after, still get what the device sends.
TEST(a_read_ended_while_queued_leaves_the_queue)
{
    const int out = CHECK_OK(open("/dev/ugen0.02", O_WRONLY));
    const int in = CHECK_OK(open("/dev/ugen0.01", O_RDONLY));
    uint8_t sent[PACKET], got[PACKET];
    for (size_t i = 0; i < sizeof sent; ++i)
        sent[i] = uint8_t(0x30 + i);
    const pid_t child = CHECK_OK(fork());
    if (child == 0) {
        uint8_t first[PACKET];
        _exit(read(in, first, sizeof first) == ssize_t(sizeof first) && memcmp(first, sent, sizeof sent) == 0
                  ? 0
                  : 1);
    }
    sleep_ms(100);
    interrupt_soon();
    CHECK_ERROR(read(in, got, sizeof got), EINTR);
    CHECK_EQ(write(out, sent, sizeof sent), ssize_t(sizeof sent));
    CHECK_CHILD(child);

    int patience = 2000;
    CHECK_OK(ioctl(in, UGENIOC_SET_TIMEOUT, &patience));
    CHECK_EQ(write(out, sent, sizeof sent), ssize_t(sizeof sent));
    CHECK_EQ(read(in, got, sizeof got), ssize_t(sizeof got));
    CHECK_EQ(memcmp(got, sent, sizeof sent), 0);
    CHECK_OK(close(out));
    CHECK_OK(close(in));
}

// Needs bulk OUT 2 to NAK once the first 1024 bytes of the write went out: the signal that ends the wait
// leaves the write with those 1024, and the device has received just them.
TEST(an_interrupted_write_counts_what_went_out)
{
    constexpr size_t WENT = 1024;
    const int out = CHECK_OK(open("/dev/ugen0.02", O_WRONLY));
    const int in = CHECK_OK(open("/dev/ugen0.01", O_RDONLY));
    static uint8_t sent[2 * WENT];
    for (size_t i = 0; i < sizeof sent; ++i)
        sent[i] = uint8_t(i * 7);
    interrupt_soon();
    CHECK_EQ(write(out, sent, sizeof sent), ssize_t(WENT));
    check_received(in, sent, WENT);
    CHECK_OK(close(out));
    CHECK_OK(close(in));
}

// A read that times out after a packet came returns that packet, as one that a signal ends does; one that
// times out with nothing has only the timeout to give.
TEST(a_timed_out_read_keeps_what_came)
{
    const int out = CHECK_OK(open("/dev/ugen0.02", O_WRONLY));
    const int in = CHECK_OK(open("/dev/ugen0.01", O_RDONLY));
    int patience = 500;
    CHECK_OK(ioctl(in, UGENIOC_SET_TIMEOUT, &patience));
    uint8_t sent[PACKET], got[4 * PACKET];
    for (size_t i = 0; i < sizeof sent; ++i)
        sent[i] = uint8_t(0x30 + i * 3);
    CHECK_EQ(write(out, sent, sizeof sent), ssize_t(sizeof sent));
    CHECK_EQ(read(in, got, sizeof got), ssize_t(sizeof sent));
    CHECK_EQ(memcmp(got, sent, sizeof sent), 0);
    CHECK_ERROR(read(in, got, sizeof got), ETIMEDOUT);
    CHECK_OK(close(out));
    CHECK_OK(close(in));
}

// Needs bulk OUT 2 to NAK for longer than the write's timeout once the first 1024 bytes of the write went
// out: the write counts those 1024, and the device has received just them.
TEST(a_timed_out_write_counts_what_went_out)
{
    constexpr size_t WENT = 1024;
    const int out = CHECK_OK(open("/dev/ugen0.02", O_WRONLY));
    const int in = CHECK_OK(open("/dev/ugen0.01", O_RDONLY));
    static uint8_t sent[2 * WENT];
    for (size_t i = 0; i < sizeof sent; ++i)
        sent[i] = uint8_t(i * 5 + 1);
    int patience = 500;
    CHECK_OK(ioctl(out, UGENIOC_SET_TIMEOUT, &patience));
    CHECK_EQ(write(out, sent, sizeof sent), ssize_t(WENT));
    check_received(in, sent, WENT);
    CHECK_OK(close(out));
    CHECK_OK(close(in));
}

// Not run with the others: two processes read from one node of a device that only NAKs; the system test
// unplugs it meanwhile. Both reads end, the one still queued behind the other too: the packets to a device
// that left time out, and the detach cancels what is left. A poller and a kqueue waiter of the interrupt node
// are woken as well.
TEST(unplug_ends_every_waiting_read)
{
    const int interrupt = CHECK_OK(open("/dev/ugen0.03", O_RDONLY));
    const pid_t poller = spawn_poller_until_gone(interrupt, POLLIN);
    const pid_t kevent_waiter = spawn_kevent_waiter_until_gone(interrupt, EVFILT_READ);
    const int in = CHECK_OK(open("/dev/ugen0.01", O_RDONLY));
    const pid_t child = CHECK_OK(fork());
    uint8_t buffer[64];
    const ssize_t got = read(in, buffer, sizeof buffer);
    const int error = errno;
    const bool ended = got < 0 && (error == EIO || error == ETIMEDOUT);
    if (child == 0)
        _exit(ended ? 0 : 1);
    CHECK(ended);
    int status;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK_CHILD(poller);
    CHECK_CHILD(kevent_waiter);
    printf("both reads ended\n");
}

// Run behind a hub: a detach of the hub that the device's open unit refuses leaves the device working.
TEST(a_refused_hub_detach_leaves_the_device_working)
{
    const int control = CHECK_OK(open("/dev/ugen0.00", O_RDWR));
    const drvctl_detach hub = {"uhub1"};
    CHECK_ERROR(ioctl(CHECK_OK(open("/dev/drvctl", O_RDWR)), DRVCTL_IOC_DETACH, &hub), EBUSY);
    uint8_t buffer[18];
    ugen_ctl_request descriptor = request(READ_DEVICE, GET_DESCRIPTOR, 0x0100, sizeof buffer, buffer);
    CHECK_OK(ioctl(control, UGENIOC_DO_REQUEST, &descriptor));
    CHECK_EQ(descriptor.ucr_actlen, int(sizeof buffer));
    CHECK_EQ(buffer[1], 1);
    CHECK_OK(close(control));
}

// The capture device on the loopback interface: what it refuses, and what its filters let through.
#include "abi/bpf.h"
#include "abi/filio.h"
#include "abi/poll.h"
#include "abi/sockio.h"
#include "check.h"
#include "cloned.h"

constexpr uint32_t FAMILY_INET = AF_INET;
constexpr size_t NULL_HEADER = sizeof(uint32_t);

// The loopback sends only while it is up.
static void bring_up(const char* name)
{
    const int link = CHECK_OK(socket(AF_LINK, SOCK_DGRAM, 0));
    ifreq ifr = {};
    strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    CHECK_OK(ioctl(link, SIOCGIFFLAGS, &ifr));
    ifr.ifr_ifru.ifru_flags |= IFF_UP;
    CHECK_OK(ioctl(link, SIOCSIFFLAGS, &ifr));
    CHECK_OK(close(link));
}

static int open_on(const char* name)
{
    bring_up(name);
    const int fd = CHECK_OK(open("/dev/bpf", O_RDWR));
    ifreq ifr = {};
    strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    CHECK_OK(ioctl(fd, BIOCSETIF, &ifr));
    uint32_t on = 1;
    CHECK_OK(ioctl(fd, BIOCIMMEDIATE, &on));
    return fd;
}

static int set_filter(int fd, const bpf_insn* code, uint32_t count)
{
    const bpf_program program = {count, const_cast<bpf_insn*>(code)};
    return ioctl(fd, BIOCSETF, &program);
}

// A loopback frame: the family, then `size` bytes of a pattern.
static void send_frame(int fd, size_t size, uint32_t seed)
{
    uint8_t frame[2048];
    memcpy(frame, &FAMILY_INET, NULL_HEADER);
    fill_pattern(frame + NULL_HEADER, size, seed);
    // Without a protocol behind the family the loopback refuses it, after the tap has seen it.
    const ssize_t written = write(fd, frame, NULL_HEADER + size);
    CHECK(written == ssize_t(NULL_HEADER + size) || errno == EAFNOSUPPORT);
}

// The records waiting for a read, as (captured, wire) lengths.
static int read_records(int fd, uint32_t* captured, uint32_t* wire, int most)
{
    uint32_t size = 0;
    CHECK_OK(ioctl(fd, BIOCGBLEN, &size));
    char* buffer = static_cast<char*>(malloc(size));
    CHECK_OK(fcntl(fd, F_SETFL, O_NONBLOCK));
    const ssize_t length = read(fd, buffer, size);
    int count = 0;
    if (length < 0) {
        CHECK_EQ(errno, EWOULDBLOCK);
        free(buffer);
        return 0;
    }
    for (ssize_t offset = 0; offset < length && count < most;) {
        const auto* header = reinterpret_cast<const bpf_hdr*>(buffer + offset);
        CHECK_EQ(header->bh_hdrlen % 4, 0);
        CHECK_EQ((header->bh_hdrlen + NULL_HEADER) % BPF_ALIGNMENT, 0);
        captured[count] = header->bh_caplen;
        wire[count] = header->bh_datalen;
        count++;
        offset += ssize_t(BPF_WORDALIGN(header->bh_hdrlen + header->bh_caplen));
    }
    free(buffer);
    return count;
}

TEST(programs_that_fail_validation_are_refused)
{
    const int fd = open_on("lo0");
    const struct {
        const char* what;
        bpf_insn code[3];
        uint32_t count;
    } refused[] = {
        {"jump past the end", {BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0), BPF_STMT(BPF_RET | BPF_K, 0)}, 2},
        {"true branch past the end",
         {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), BPF_STMT(BPF_RET | BPF_K, 0)},
         2},
        {"false branch past the end",
         {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 200), BPF_STMT(BPF_RET | BPF_K, 0)},
         2},
        {"division by a constant 0",
         {BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0), BPF_STMT(BPF_RET | BPF_A, 0)},
         2},
        {"remainder by a constant 0",
         {BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, 0), BPF_STMT(BPF_RET | BPF_A, 0)},
         2},
        {"load of memory word 16", {BPF_STMT(BPF_LD | BPF_MEM, 16), BPF_STMT(BPF_RET | BPF_A, 0)}, 2},
        {"store to memory word 16", {BPF_STMT(BPF_ST, 16), BPF_STMT(BPF_RET | BPF_A, 0)}, 2},
        {"index load of memory word 16",
         {BPF_STMT(BPF_LDX | BPF_W | BPF_MEM, 16), BPF_STMT(BPF_RET | BPF_A, 0)},
         2},
        {"no return at the end", {BPF_STMT(BPF_LD | BPF_IMM, 1), BPF_STMT(BPF_MISC | BPF_TAX, 0)}, 2},
        {"unknown instruction", {{0xff, 0, 0, 0}, BPF_STMT(BPF_RET | BPF_K, 0)}, 2},
        {"coprocessor call without a context",
         {BPF_STMT(BPF_MISC | BPF_COP, 0), BPF_STMT(BPF_RET | BPF_A, 0)},
         2},
    };
    for (const auto& program : refused) {
        check_context("%s", program.what);
        CHECK_ERROR(set_filter(fd, program.code, program.count), EINVAL);
    }
    const bpf_insn fine[] = {BPF_STMT(BPF_LD | BPF_MEM, 15), BPF_STMT(BPF_RET | BPF_A, 0)};
    CHECK_OK(set_filter(fd, fine, 2));
    CHECK_ERROR(set_filter(fd, fine, 0), EINVAL);
    CHECK_ERROR(set_filter(fd, fine, BPF_MAXINSNS + 1), EINVAL);
}

// A load that the frame does not hold rejects it; one within it keeps what the program says.
TEST(loads_past_the_frame_reject_it)
{
    const int reader = open_on("lo0");
    const int writer = open_on("lo0");
    constexpr size_t SIZE = 40;
    const bpf_insn last_word[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NULL_HEADER + SIZE - 4),
        BPF_STMT(BPF_RET | BPF_K, 20),
    };
    const bpf_insn past_end[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NULL_HEADER + SIZE - 3),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
    };
    const bpf_insn far_away[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0xffffffff),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
    };
    const bpf_insn wrapping_index[] = {
        BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, 0xfffffffe),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
    };
    const bpf_insn divide_by_index[] = {
        BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, 0),
        BPF_STMT(BPF_ALU | BPF_DIV | BPF_X, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
    };
    const struct {
        const char* what;
        const bpf_insn* code;
        uint32_t count;
        int records;
    } cases[] = {
        {"the last word", last_word, 2, 1},
        {"a word past the end", past_end, 2, 0},
        {"offset 0xffffffff", far_away, 2, 0},
        {"an index that wraps", wrapping_index, 3, 0},
        {"division by an index of 0", divide_by_index, 3, 0},
    };
    for (const auto& c : cases) {
        check_context("%s", c.what);
        CHECK_OK(set_filter(reader, c.code, c.count));
        send_frame(writer, SIZE, 7);
        uint32_t captured[4], wire[4];
        CHECK_EQ(read_records(reader, captured, wire, 4), c.records);
        if (c.records) {
            CHECK_EQ(captured[0], 20);
            CHECK_EQ(wire[0], NULL_HEADER + SIZE);
        }
    }
}

// Without a filter everything is kept; the statistics count what the listener saw and kept.
TEST(frames_are_captured_whole_and_counted)
{
    const int reader = open_on("lo0");
    const int writer = open_on("lo0");
    for (size_t size : {1, 100, 1000})
        send_frame(writer, size, uint32_t(size));
    uint32_t captured[8], wire[8];
    CHECK_EQ(read_records(reader, captured, wire, 8), 3);
    CHECK_EQ(captured[2], NULL_HEADER + 1000);
    CHECK_EQ(wire[2], NULL_HEADER + 1000);
    bpf_stat stats;
    CHECK_OK(ioctl(reader, BIOCGSTATS, &stats));
    CHECK_EQ(stats.bs_recv, 3);
    CHECK_EQ(stats.bs_capt, 3);
    CHECK_EQ(stats.bs_drop, 0);

    // Only what comes in: a write goes out, so nothing is seen.
    uint32_t direction = BPF_D_IN;
    CHECK_OK(ioctl(reader, BIOCSDIRECTION, &direction));
    send_frame(writer, 10, 1);
    CHECK_EQ(read_records(reader, captured, wire, 8), 0);
    direction = 7;
    CHECK_ERROR(ioctl(reader, BIOCSDIRECTION, &direction), EINVAL);
}

TEST(device_requests_have_rules)
{
    const int fd = CHECK_OK(open("/dev/bpf", O_RDWR));
    uint32_t value = 0;
    CHECK_ERROR(ioctl(fd, BIOCGDLT, &value), EINVAL);
    ifreq ifr = {};
    CHECK_ERROR(ioctl(fd, BIOCGETIF, &ifr), EINVAL);
    strlcpy(ifr.ifr_name, "nothere0", sizeof ifr.ifr_name);
    CHECK_ERROR(ioctl(fd, BIOCSETIF, &ifr), ENXIO);
    char byte = 0;
    CHECK_ERROR(write(fd, &byte, 1), ENXIO);

    value = 1; // taken up to the smallest size
    CHECK_OK(ioctl(fd, BIOCSBLEN, &value));
    CHECK_EQ(value, BPF_MINBUFSIZE);
    value = 4096;
    CHECK_OK(ioctl(fd, BIOCSBLEN, &value));
    strlcpy(ifr.ifr_name, "lo0", sizeof ifr.ifr_name);
    CHECK_OK(ioctl(fd, BIOCSETIF, &ifr));
    CHECK_ERROR(ioctl(fd, BIOCSBLEN, &value), EINVAL);
    CHECK_OK(ioctl(fd, BIOCGDLT, &value));
    CHECK_EQ(value, DLT_NULL);
    zero(ifr);
    CHECK_OK(ioctl(fd, BIOCGETIF, &ifr));
    CHECK_TEXT(ifr.ifr_name, "lo0");

    // A read takes exactly the buffer's size.
    char buffer[4096];
    CHECK_ERROR(read(fd, buffer, 100), EINVAL);
    // A frame must hold its link header and fit the MTU behind it.
    CHECK_ERROR(write(fd, buffer, 3), EINVAL);
    ifreq mtu = {};
    strlcpy(mtu.ifr_name, "lo0", sizeof mtu.ifr_name);
    const int link = CHECK_OK(socket(AF_LINK, SOCK_DGRAM, 0));
    CHECK_OK(ioctl(link, SIOCGIFMTU, &mtu));
    const size_t most = NULL_HEADER + size_t(mtu.ifr_ifru.ifru_mtu);
    char* frame = static_cast<char*>(calloc(1, most + 1));
    memcpy(frame, &FAMILY_INET, NULL_HEADER);
    CHECK_ERROR(write(fd, frame, most + 1), EMSGSIZE);
    const ssize_t written = write(fd, frame, most);
    CHECK(written == ssize_t(most) || errno == EAFNOSUPPORT);
    bpf_version version;
    CHECK_OK(ioctl(fd, BIOCVERSION, &version));
    CHECK_EQ(version.bv_major, BPF_MAJOR_VERSION);
}

// Promiscuous mode is counted on the interface and given back when the listener closes.
TEST(promiscuous_mode_is_counted)
{
    const int link = CHECK_OK(socket(AF_LINK, SOCK_DGRAM, 0));
    const auto promiscuous = [&] {
        ifreq ifr = {};
        strlcpy(ifr.ifr_name, "lo0", sizeof ifr.ifr_name);
        CHECK_OK(ioctl(link, SIOCGIFFLAGS, &ifr));
        return (uint16_t(ifr.ifr_ifru.ifru_flags) & IFF_PROMISC) != 0;
    };
    CHECK(!promiscuous());
    const int first = open_on("lo0"), second = open_on("lo0");
    CHECK_OK(ioctl(first, BIOCPROMISC, nullptr));
    CHECK_OK(ioctl(second, BIOCPROMISC, nullptr));
    CHECK(promiscuous());
    CHECK_OK(close(first));
    CHECK(promiscuous());
    CHECK_OK(close(second));
    CHECK(!promiscuous());
}

TEST(sysctl_nodes)
{
    CHECK_EQ(sysctl_get<int>("net.bpf.maxbufsize"), BPF_MAXBUFSIZE);
    const int fd = open_on("lo0");
    size_t size = 0;
    CHECK_OK(sysctlbyname("net.bpf.peers", nullptr, &size, nullptr, 0));
    CHECK(size >= sizeof(bpf_d_info));
    bpf_d_info* peers = static_cast<bpf_d_info*>(malloc(size));
    CHECK_OK(sysctlbyname("net.bpf.peers", peers, &size, nullptr, 0));
    bool found = false;
    for (size_t i = 0; i < size / sizeof *peers; i++)
        found |= peers[i].bde_pid == getpid() && strcmp(peers[i].bde_ifname, "lo0") == 0;
    CHECK(found);
    CHECK_OK(close(fd));
    bpf_stat stats;
    size = sizeof stats;
    CHECK_OK(sysctlbyname("net.bpf.stats", &stats, &size, nullptr, 0));
    CHECK_EQ(size, sizeof stats);
}

// A listener whose interface went away keeps its buffers, and with them their size.
TEST(the_buffer_size_outlives_the_interface)
{
    const int control = control_socket();
    create(control, "lo1");
    const int fd = CHECK_OK(open("/dev/bpf", O_RDWR));
    uint32_t size = 4096;
    CHECK_OK(ioctl(fd, BIOCSBLEN, &size));
    ifreq ifr = named("lo1");
    CHECK_OK(ioctl(fd, BIOCSETIF, &ifr));
    destroy(control, "lo1");
    uint32_t larger = 64 * 1024;
    CHECK_ERROR(ioctl(fd, BIOCSBLEN, &larger), EINVAL);
    CHECK_OK(ioctl(fd, BIOCGBLEN, &larger));
    CHECK_EQ(larger, size);

    // Attached again, it fills the buffers it has and no more.
    bring_up("lo0");
    ifr = named("lo0");
    CHECK_OK(ioctl(fd, BIOCSETIF, &ifr));
    uint32_t on = 1;
    CHECK_OK(ioctl(fd, BIOCIMMEDIATE, &on));
    const int writer = open_on("lo0");
    for (uint32_t i = 0; i < 20; i++)
        send_frame(writer, 1000, i);
    uint32_t captured[8], wire[8];
    const int count = read_records(fd, captured, wire, 8);
    CHECK(count >= 1 && count <= 4);
    CHECK_EQ(captured[0], NULL_HEADER + 1000);
    CHECK_OK(close(writer));
    CHECK_OK(close(fd));
    CHECK_OK(close(control));
}

// A reader and a poller wait on a listener when its interface goes away: both end, and the poller is told
// the descriptor has hung up, however often it polls again.
TEST(waiters_end_when_the_interface_goes)
{
    const int control = control_socket();
    create(control, "lo1");
    const int fd = open_on("lo1");
    uint32_t size = 0;
    CHECK_OK(ioctl(fd, BIOCGBLEN, &size));
    const pid_t waiters[] = {
        spawn([fd, size] {
            void* buffer = malloc(size);
            CHECK_ERROR(read(fd, buffer, size), ENXIO);
        }),
        spawn_poller_until_gone(fd, POLLIN),
    };
    sleep_ms(500);
    destroy(control, "lo1");
    for (const pid_t waiter : waiters)
        CHECK_CHILD(waiter);
    pollfd p = {.fd = fd, .events = POLLIN | POLLOUT, .revents = 0};
    CHECK_EQ(poll(&p, 1, 0), 1);
    CHECK_EQ(p.revents, POLLHUP);
    CHECK_OK(close(fd));
    CHECK_OK(close(control));
}

// What was captured before the interface went is still read, in a buffer that had not filled; only the read
// after that fails.
TEST(what_was_captured_outlives_the_interface)
{
    const int control = control_socket();
    create(control, "lo1");
    const int fd = open_on("lo1");
    uint32_t off = 0;
    CHECK_OK(ioctl(fd, BIOCIMMEDIATE, &off));
    const int writer = open_on("lo1");
    for (uint32_t i = 0; i < 3; i++)
        send_frame(writer, 100, i);
    CHECK_OK(close(writer));
    destroy(control, "lo1");

    pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
    CHECK_EQ(poll(&p, 1, 0), 1);
    CHECK_EQ(p.revents, POLLHUP | POLLIN);
    uint32_t size = 0;
    CHECK_OK(ioctl(fd, BIOCGBLEN, &size));
    char* buffer = static_cast<char*>(malloc(size));
    const ssize_t length = CHECK_OK(read(fd, buffer, size));
    int count = 0;
    for (ssize_t offset = 0; offset < length; count++) {
        const auto* header = reinterpret_cast<const bpf_hdr*>(buffer + offset);
        CHECK_EQ(header->bh_caplen, NULL_HEADER + 100);
        offset += ssize_t(BPF_WORDALIGN(header->bh_hdrlen + header->bh_caplen));
    }
    CHECK_EQ(count, 3);
    CHECK_ERROR(read(fd, buffer, size), ENXIO);
    CHECK_EQ(poll(&p, 1, 0), 1);
    CHECK_EQ(p.revents, POLLHUP);
    free(buffer);
    CHECK_OK(close(fd));
    CHECK_OK(close(control));
}

// A listener on lo0 with a 4 MB buffer, its size in *size, for reads whose copy out into pages not touched
// before outlasts the reader's time slice, so that another process runs meanwhile. usual_buffer_bound()
// puts the bound on buffers back.
static int open_large_on_lo0(uint32_t* size)
{
    bring_up("lo0");
    int most = 4 * 1024 * 1024;
    CHECK_OK(sysctlbyname("net.bpf.maxbufsize", nullptr, nullptr, &most, sizeof most));
    const int fd = CHECK_OK(open("/dev/bpf", O_RDWR));
    *size = uint32_t(most);
    CHECK_OK(ioctl(fd, BIOCSBLEN, size));
    CHECK_EQ(*size, uint32_t(most));
    ifreq ifr = {};
    strlcpy(ifr.ifr_name, "lo0", sizeof ifr.ifr_name);
    CHECK_OK(ioctl(fd, BIOCSETIF, &ifr));
    return fd;
}

static void usual_buffer_bound()
{
    int usual = int(BPF_MAXBUFSIZE);
    CHECK_OK(sysctlbyname("net.bpf.maxbufsize", nullptr, nullptr, &usual, sizeof usual));
}

// A read of `size` bytes into fresh pages, a page a piece; *into is the buffer read into.
static ssize_t read_into_fresh_pages(int fd, uint32_t size, char** into)
{
    constexpr size_t PIECE = 4096;
    char* buffer = static_cast<char*>(malloc(size));
    iovec pieces[IOV_MAX];
    const size_t count = size / PIECE;
    CHECK(count <= IOV_MAX);
    for (size_t i = 0; i < count; i++)
        pieces[i] = iovec{buffer + i * PIECE, PIECE};
    *into = buffer;
    return readv(fd, pieces, int(count));
}

// Two readers wait on one listener. Whichever takes the full buffer has it to itself: the other fails while
// the copy runs, or waits for the next buffer; it never gets the same records, and the listener keeps all
// its buffers. The buffer is large and copied into pages not touched before, so that the copy outlasts the
// reader's time slice and the other one runs meanwhile.
TEST(two_readers_never_share_a_buffer)
{
    uint32_t size;
    const int fd = open_large_on_lo0(&size);
    int results[2];
    CHECK_OK(pipe(results));
    // Each reader reports the seed of the first frame it read, or its read's error as a negative number.
    const auto reader = [&] {
        char* buffer;
        const ssize_t length = read_into_fresh_pages(fd, size, &buffer);
        int32_t report = -errno;
        if (length > 0) {
            const auto* header = reinterpret_cast<const bpf_hdr*>(buffer);
            uint8_t data[8];
            memcpy(data, buffer + header->bh_hdrlen + NULL_HEADER, sizeof data);
            for (uint32_t seed = 0; seed < 3 * size / 1000; seed++) {
                uint8_t expected[sizeof data];
                fill_pattern(expected, sizeof expected, seed);
                if (memcmp(expected, data, sizeof data) == 0) {
                    report = int32_t(seed);
                    break;
                }
            }
        }
        CHECK_EQ(write(results[1], &report, sizeof report), ssize_t(sizeof report));
    };
    const pid_t readers[] = {spawn(reader), spawn(reader)};
    sleep_ms(500);
    const int writer = open_on("lo0");
    // Two buffers and more: a reader that waits gets the second.
    for (uint32_t i = 0; i < 2 * size / 1000; i++)
        send_frame(writer, 1000, i);
    for (const pid_t child : readers)
        CHECK_CHILD(child);
    int32_t reports[2];
    for (int32_t& report : reports)
        CHECK_EQ(read(results[0], &report, sizeof report), ssize_t(sizeof report));
    CHECK(reports[0] == 0 || reports[1] == 0);
    CHECK(reports[0] != reports[1]);
    // A frame caught now is read at once: the buffers are all there.
    uint32_t on = 1;
    CHECK_OK(ioctl(fd, BIOCIMMEDIATE, &on));
    CHECK_OK(ioctl(fd, BIOCFLUSH, nullptr));
    send_frame(writer, 100, 1);
    uint32_t captured[4], wire[4];
    CHECK_EQ(read_records(fd, captured, wire, 4), 1);
    CHECK_OK(close(writer));
    CHECK_OK(close(fd));
    usual_buffer_bound();
}

// While one read copies the hold buffer out, poll does not call the listener readable, for a read would fail
// with EBUSY; once the copy ends, the poller is woken for what came meanwhile. The copy into fresh pages
// outlasts the reader's time slice, so the poller runs during it.
TEST(poll_waits_while_another_read_copies)
{
    uint32_t size;
    const int fd = open_large_on_lo0(&size);
    uint32_t on = 1;
    CHECK_OK(ioctl(fd, BIOCIMMEDIATE, &on));
    const int writer = open_on("lo0");
    // A full hold buffer, and a few records in the store behind it.
    for (uint32_t i = 0; i < size / 1000 + 16; i++)
        send_frame(writer, 1000, i);
    const pid_t reader = spawn([&] {
        char* buffer;
        CHECK(read_into_fresh_pages(fd, size, &buffer) > 0);
    });
    sleep_ms(20);
    pollfd p = {fd, POLLIN, 0};
    CHECK_EQ(poll(&p, 1, 5000), 1);
    CHECK(p.revents & POLLIN);
    char* buffer = static_cast<char*>(malloc(size));
    CHECK_OK(fcntl(fd, F_SETFL, O_NONBLOCK));
    CHECK(read(fd, buffer, size) > 0);
    free(buffer);
    CHECK_CHILD(reader);
    CHECK_OK(close(writer));
    CHECK_OK(close(fd));
    usual_buffer_bound();
}

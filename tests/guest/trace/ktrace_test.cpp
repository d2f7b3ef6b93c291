#include "abi/ktrace.h"

#include "abi/mman.h"
#include "abi/procinfo.h"
#include "abi/sysctl.h"
#include "check.h"

static constexpr int LATEST = TRACE_VERSION_LATEST << TRF_VERSION_SHIFT;

// Reads a trace to its end, and calls visit(header, payload) for each record.
template <typename Visit>
static void read_records(int fd, Visit visit)
{
    const auto read_all = [&](void* buffer, size_t size) {
        size_t done = 0;
        for (int n = 1; done < size && n > 0; done += n)
            n = CHECK_OK(read(fd, static_cast<char*>(buffer) + done, size - done));
        return done == size;
    };
    static char payload[4096];
    for (trace_header header; read_all(&header, sizeof(header));) {
        CHECK(header.version == TRACE_VERSION_LATEST && size_t(header.len) <= sizeof(payload) &&
              read_all(payload, header.len));
        visit(header, payload);
    }
}

// Counts the records of one type.
static int count_records(int fd, trace_type type)
{
    int count = 0;
    read_records(fd, [&](const trace_header& header, const char*) { count += header.type == type; });
    return count;
}

// The trace goes through a pipe, whose end shows that the kernel has let go of it.
template <typename Body>
static int records_made_by(uint32_t facilities, trace_type type, Body body)
{
    int ends[2];
    CHECK_OK(pipe(ends));
    const pid_t child = spawn([&] {
        CHECK_OK(fktrace(ends[1], TROP_SET | LATEST, facilities, getpid()));
        CHECK_OK(close(ends[1]));
        body();
    });
    CHECK_OK(close(ends[1]));
    const int count = count_records(ends[0], type);
    CHECK_CHILD(child);
    return count;
}

TEST(nothing_is_lost_when_the_reader_is_slow)
{
    constexpr int RECORDS = 3000;
    const auto flood = [] {
        static char data[TRACE_USER_MAX + 1];
        CHECK_ERROR(utrace("id", data, sizeof(data)), ENOSPC);
        for (int i = 0; i < RECORDS; i++)
            CHECK_OK(utrace("id", data, 100));
    };
    CHECK_EQ(records_made_by(trace_facility(TR_USER), TR_USER, flood), RECORDS);
}

static bool waits_for_a_drain(pid_t pid)
{
    const int name[] = {CTL_KERN, KERN_PROC2, KERN_PROC_PID, pid, sizeof(proc2_info), 1};
    proc2_info info;
    size_t size = sizeof(info);
    CHECK_OK(sysctl(name, countof(name), &info, &size, nullptr, 0));
    return strncmp(info.wmesg, "ktrsync", sizeof(info.wmesg)) == 0;
}

// A process fills the queue while nobody reads the pipe, and waits for the queue to drain; the reader empties
// the pipe `delay_us` after that wait began. Whether the record that follows arrives within a second.
static bool a_record_after_the_drain_arrives(int64_t delay_us)
{
    constexpr int RECORDS = 1500; // more than the big buffer and half the queue hold together
    static constexpr char MARK[] = "after the drain";
    int ends[2], go[2];
    CHECK_OK(pipe(ends));
    CHECK_OK(pipe(go));
    // A write of more than the standard buffer gives the pipe the big one, which then holds what is queued.
    static char bulk[65536];
    CHECK_OK(fcntl(ends[1], F_SETFL, O_NONBLOCK));
    CHECK_EQ(write(ends[1], bulk, sizeof(bulk)), sizeof(bulk));
    CHECK_OK(fcntl(ends[1], F_SETFL, 0));
    CHECK_EQ(read(ends[0], bulk, sizeof(bulk)), sizeof(bulk));
    const pid_t child = spawn([&] {
        CHECK_OK(fktrace(ends[1], TROP_SET | LATEST, trace_facility(TR_USER), getpid()));
        CHECK(close(ends[0]) == 0 && close(ends[1]) == 0);
        char byte;
        CHECK_EQ(read(go[0], &byte, 1), 1);
        for (int i = 0; i < RECORDS; i++)
            utrace("id", nullptr, 0);
        utrace("id", MARK, sizeof(MARK));
        sleep_ms(60'000);
    });
    CHECK_OK(close(ends[1]));
    CHECK_EQ(write(go[1], "x", 1), 1);
    while (!waits_for_a_drain(child))
        sleep_ms(1);
    for (const int64_t until = now_us() + delay_us; now_us() < until;) {
    }

    CHECK_OK(fcntl(ends[0], F_SETFL, O_NONBLOCK));
    bool found = false;
    size_t held = 0;
    for (const int64_t until = now_us() + 1'000'000; !found && now_us() < until;) {
        const ssize_t n = read(ends[0], bulk + held, sizeof(bulk) - held);
        if (n <= 0) {
            sleep_ms(10);
            continue;
        }
        held += n;
        for (size_t at = 0; !found && at + sizeof(MARK) <= held; at++)
            found = memcmp(bulk + at, MARK, sizeof(MARK)) == 0;
        const size_t kept = min(held, sizeof(MARK));
        memmove(bulk, bulk + held - kept, kept);
        held = kept;
    }
    CHECK_OK(kill(child, SIGKILL));
    CHECK_EQ(WTERMSIG(wait_status(child)), SIGKILL);
    CHECK(close(ends[0]) == 0 && close(go[0]) == 0 && close(go[1]) == 0);
    return found;
}

// A recorder that gives up waiting does not stop the writing for good when the writer has just drained the
// queue meanwhile. The reader comes at moments around the end of the wait, one of which falls in the drain.
TEST(a_drain_that_ends_as_the_wait_runs_out_leaves_the_trace_going)
{
    constexpr int64_t WAIT_US = 5'000'000, AROUND_US = 15'000, STEP_US = 1'000;
    for (int64_t delay_us = WAIT_US - AROUND_US; delay_us <= WAIT_US + AROUND_US; delay_us += STEP_US) {
        check_context("reader %lld us after the wait began", static_cast<long long>(delay_us));
        CHECK(a_record_after_the_drain_arrives(delay_us));
    }
}

TEST(children_inherit_only_if_asked_and_clearing_descends)
{
    constexpr uint32_t USER = trace_facility(TR_USER);
    const auto family = [] {
        CHECK_CHILD(spawn([] { utrace("child", nullptr, 0); }));
        const pid_t late = spawn([] { sleep_ms(50), utrace("late", nullptr, 0); });
        utrace("parent", nullptr, 0);
        CHECK_OK(ktrace(nullptr, TROP_CLEAR | TROP_DESCEND, USER, getpid()));
        CHECK_CHILD(late);
    };
    CHECK_EQ(records_made_by(USER, TR_USER, family), 1);
    CHECK_EQ(records_made_by(USER | TRF_INHERIT, TR_USER, family), 2);
}

// A pipe's transfers are traced with their data whichever way they go: at once, or the general way after a
// fault on a page not yet touched.
TEST(transfers_through_a_pipe_are_traced_with_their_data)
{
    static constexpr char TEXT[] = "through the pipe";
    constexpr int PAGE = 4096;
    int data[2], trace[2];
    CHECK_OK(pipe(data));
    CHECK_OK(pipe(trace));
    const pid_t child = spawn([&] {
        CHECK_OK(fktrace(trace[1], TROP_SET | LATEST, trace_facility(TR_GENIO), getpid()));
        CHECK_OK(close(trace[1]));
        char* fresh = static_cast<char*>(
            CHECK_OK(mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0)));
        char got[sizeof(TEXT)];
        CHECK_EQ(write(data[1], TEXT, sizeof(TEXT)), ssize_t(sizeof(TEXT)));
        CHECK_EQ(write(data[1], TEXT, sizeof(TEXT)), ssize_t(sizeof(TEXT)));
        CHECK_EQ(read(data[0], got, sizeof(got)), ssize_t(sizeof(got)));
        CHECK_EQ(read(data[0], fresh, sizeof(TEXT)), ssize_t(sizeof(TEXT)));
        CHECK_EQ(memcmp(fresh, TEXT, sizeof(TEXT)), 0);
    });
    CHECK_OK(close(trace[1]));
    static constexpr int EXPECTED[][2] = {{1, 1}, {1, 1}, {0, 0}, {0, 0}}; // end, direction
    unsigned seen = 0;
    read_records(trace[0], [&](const trace_header& header, const char* payload) {
        trace_genio io;
        memcpy(&io, payload, sizeof(io));
        if (header.type != TR_GENIO || (io.fd != data[0] && io.fd != data[1]))
            return;
        CHECK(seen < countof(EXPECTED));
        CHECK_EQ(io.fd, data[EXPECTED[seen][0]]);
        CHECK_EQ(io.direction, EXPECTED[seen][1]);
        CHECK_EQ(size_t(header.len), sizeof(io) + sizeof(TEXT));
        CHECK_EQ(memcmp(payload + sizeof(io), TEXT, sizeof(TEXT)), 0);
        seen++;
    });
    CHECK_EQ(seen, countof(EXPECTED));
    CHECK_CHILD(child);
}

TEST(sleeps_signals_and_execs_are_recorded)
{
    const auto body = [] {
        CHECK_OK(signal(
            SIGUSR1, +[](int) {}));
        CHECK_OK(kill(getpid(), SIGUSR1));
        const char* const argv[] = {"probe", "exit", "0", nullptr};
        execve("/tests/exec/probe", argv, nullptr);
    };
    CHECK_EQ(records_made_by(trace_facility(TR_CSW), TR_CSW, [] { sleep_ms(10); }), 2);
    CHECK_EQ(records_made_by(TRF_FACILITIES, TR_PSIG, body), 1);
    CHECK_EQ(records_made_by(TRF_FACILITIES, TR_EXEC_ARG, body), 3);
    CHECK_EQ(records_made_by(TRF_FACILITIES, TR_EMUL, body), 2);
}

TEST(requests_are_checked)
{
    constexpr uint32_t CALLS = trace_facility(TR_SYSCALL);
    write_text("trace", "");
    CHECK_OK(chmod("trace", 0666));
    CHECK_ERROR(ktrace("/dev/null", TROP_SET, CALLS, getpid()), EACCES);
    CHECK_ERROR(ktrace("trace", TROP_SET, 0, getpid()), EINVAL);
    CHECK_ERROR(ktrace("trace", TROP_SET, CALLS, 29999), ESRCH);
    CHECK_ERROR(fktrace(CHECK_OK(open("trace", O_RDONLY)), TROP_SET, CALLS, getpid()), EBADF);

    CHECK_OK(ktrace("trace", TROP_SET, CALLS, getpid()));
    CHECK_CHILD(spawn([] {
        become_user(1000);
        CHECK_ERROR(ktrace("trace", TROP_SET, CALLS, getppid()), EPERM);
        CHECK_ERROR(ktrace("trace", TROP_CLEARFILE, 0, 0), EPERM);
    }));
    CHECK_OK(ktrace("trace", TROP_CLEARFILE, 0, 0));
    sleep_ms(100);
    size_t size, later_size;
    read_file("trace", &size);
    sleep_ms(6000);
    read_file("trace", &later_size);
    CHECK(size != 0 && later_size == size);
}

// A set-id program is not watched by the user who started it, unless a privileged user set the trace. The
// records after the exec carry the new program's name.
TEST(a_set_id_program_keeps_only_a_privileged_trace)
{
    static constexpr char PRIVILEGED[] = "privileged";
    size_t size;
    const char* bytes = read_file("/tests/exec/probe", &size);
    write_file(PRIVILEGED, bytes, size);
    CHECK_OK(chmod(PRIVILEGED, S_ISUID | 0755));

    const auto records_of_the_new_program = [](bool set_by_user) {
        int trace[2], go[2];
        CHECK_OK(pipe(trace));
        CHECK_OK(pipe(go));
        // A shell started by the user is entirely the user's own, as a process that changed its identity
        // is not; it waits for its trace before it starts the set-id program.
        const pid_t child = spawn([&] {
            become_user(1000);
            CHECK_OK(dup2(go[0], STDIN));
            const char* const argv[] = {"sh", "-c", "read x; exec ./privileged exit 0", nullptr};
            execve("/bin/sh", argv, nullptr);
            _exit(99);
        });
        CHECK_OK(close(go[0]));
        const auto set_trace = [&] {
            CHECK_OK(fktrace(trace[1], TROP_SET | LATEST, trace_facility(TR_SYSCALL), child));
        };
        // The shell may not have replaced the copy of this program yet.
        for (proc2_info info{}; strcmp(info.comm, "sh") != 0; sleep_ms(1)) {
            const int name[] = {CTL_KERN, KERN_PROC2, KERN_PROC_PID, child, sizeof(info), 1};
            size_t length = sizeof(info);
            CHECK_OK(sysctl(name, countof(name), &info, &length, nullptr, 0));
        }
        if (set_by_user)
            CHECK_CHILD(spawn([&] { become_user(1000), set_trace(); }));
        else
            set_trace();
        CHECK(close(trace[1]) == 0 && write(go[1], "\n", 1) == 1 && close(go[1]) == 0);
        int count = 0;
        read_records(trace[0], [&](const trace_header& header, const char*) {
            count += strncmp(header.comm, PRIVILEGED, sizeof(header.comm)) == 0;
        });
        CHECK_OK(close(trace[0]));
        CHECK_CHILD(child);
        return count;
    };
    CHECK_EQ(records_of_the_new_program(true), 0);
    CHECK(records_of_the_new_program(false) > 0);
}

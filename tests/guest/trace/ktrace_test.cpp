#include "abi/ktrace.h"

#include "check.h"

static constexpr int LATEST = TRACE_VERSION_LATEST << TRF_VERSION_SHIFT;

// Reads a trace to its end, and counts the records of one type.
static int count_records(int fd, trace_type type)
{
    const auto read_all = [&](void* buffer, size_t size) {
        size_t done = 0;
        for (int n = 1; done < size && n > 0; done += n)
            n = CHECK_OK(read(fd, static_cast<char*>(buffer) + done, size - done));
        return done == size;
    };
    static char payload[4096];
    int count = 0;
    for (trace_header header; read_all(&header, sizeof(header)); count += header.type == type)
        CHECK(header.version == TRACE_VERSION_LATEST && read_all(payload, header.len));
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

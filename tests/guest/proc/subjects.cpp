// Leaves files behind for the host to judge, or runs while it watches.
#include "abi/ktrace.h"
#include "check.h"

// Spawns children that are traced, crash, or end quickly, and checks their exit status. The traced
// child reads 10000 bytes under record versions 0 and 2, and the host finds the traces in /tmp.
static void trace_a_read(const char* path, int version)
{
    static char data[10000];
    fill_pattern(data, sizeof(data), 1);
    write_file("/tmp/data", data, sizeof(data));
    write_text(path, "");

    constexpr uint32_t FACILITIES = trace_facility(TR_SYSCALL) | trace_facility(TR_SYSRET) |
                                    trace_facility(TR_NAMEI) | trace_facility(TR_GENIO);
    CHECK_CHILD(spawn([&] {
        CHECK_OK(ktrace(path, TROP_SET | version << TRF_VERSION_SHIFT, FACILITIES, getpid()));
        read(open("/tmp/data", O_RDONLY), data, sizeof(data));
        _exit(0); // straight out: the run-time's exit would add the closes of the standard streams
    }));
    sleep_ms(100);
}

TEST(traces)
{
    trace_a_read("/tmp/trace0", 0);
    trace_a_read("/tmp/trace2", 2);
}

TEST(crash)
{
    static constexpr uintptr_t UNMAPPED = 0x20000000;
    static char message[32];
    CHECK_OK(chdir("/tmp"));
    const int status = wait_status(spawn([] {
        snprintf(message, sizeof(message), "made at %s time", "run");
        start_thread([](void*) { sleep_ms(100000); });
        // Lets the second thread reach its sleep, so that the crash happens with two threads in
        // the process.
        sleep_ms(10);
        *reinterpret_cast<volatile int*>(UNMAPPED) = 0;
    }));
    CHECK_EQ(status, SIGSEGV | WAIT_CORE_FLAG);
}

TEST(a_thousand_lives)
{
    const char* const argv[] = {"probe", "exit", "0", nullptr};
    for (int i = 0; i < 1000; i++) {
        CHECK_CHILD(spawn([&] {
            int ends[2];
            CHECK_OK(pipe(ends));
            // In each group of four, child 0 execs with a second thread running and child 2 execs
            // alone; 1 and 3 return with the pipe still open.
            if (i % 4 == 0)
                start_thread([](void*) { sleep_ms(1000); });
            if (i % 2 == 0)
                execve("/tests/exec/probe", argv, nullptr);
        }));
    }
}

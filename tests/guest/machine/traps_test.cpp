// Exceptions, the system-call convention, emulated instructions and the registers across all of them.
#include "abi/elf.h"
#include "abi/filio.h"
#include "abi/mman.h"
#include "abi/ptrace.h"
#include "abi/time.h"
#include "abi/ucontext.h"
#include "check.h"

struct all_registers {
    reg general;
    fpreg fp;
};

using sequence = uint32_t(uint32_t);
extern "C" {
sequence do_load, do_store, do_load_and_store, do_jump, do_add, do_break, do_break_overflow,
    do_break_division, do_reserved, do_privileged, do_load_linked, do_fp_division, do_fp_unknown_format,
    do_fp_same_format, read_f20, raw_call, getpid_in_delay_slot, mmap_on_stack;
int read_in_delay_slot(int fd, void* byte, bool taken);
int getpid_in_delay_slot_at(bool taken, const void* fresh_page);
unsigned atomic_increment(unsigned* word);
uint32_t thread_pointer();
int syscall_64(int64_t number, ...);
void hold_registers(uint32_t seed, const volatile int* stop, all_registers* seen);
}

// A call with s0-s7 and s8 set to `seed` plus their number; `after` is what they held once it returned.
// t0-t7, t9, LO and HI get `seed` + SCRATCH_SEED plus their number (LO and HI numbered after the registers),
// and `scratch` is what they held.
struct saved_call_record {
    uint32_t number, args[3];
    uint32_t seed;
    uint32_t after[9];
    int32_t result, error;
    uint32_t scratch[11];
};
static_assert(offsetof(saved_call_record, after) == 20 && offsetof(saved_call_record, result) == 56 &&
              offsetof(saved_call_record, scratch) == 64);
static constexpr uint32_t SCRATCH_SEED = 0x100;
static constexpr unsigned SCRATCH[] = {REG_T0, REG_T1, REG_T2, REG_T3,    REG_T4,       REG_T5,
                                       REG_T6, REG_T7, REG_T9, REG_COUNT, REG_COUNT + 1};
extern "C" void saved_call(saved_call_record* call);
extern "C" void saved_store(saved_call_record* call); // a store at args[0] in place of the call

static constexpr unsigned CALLEE_SAVED[] = {REG_S0, REG_S1, REG_S2, REG_S3, REG_S4,
                                            REG_S5, REG_S6, REG_S7, REG_S8};

// Each of them as the seed gave it, but the one that was `changed` to `value`.
static void check_saved(const uint32_t* values, uint32_t seed, unsigned changed = REG_ZERO,
                        uint32_t value = 0)
{
    for (unsigned i = 0; i < countof(CALLEE_SAVED); i++) {
        check_context("register %u", CALLEE_SAVED[i]);
        CHECK_EQ(values[i], CALLEE_SAVED[i] == changed ? value : seed + CALLEE_SAVED[i]);
    }
}

static constexpr size_t PAGE = 4096;
static constexpr uint32_t KERNEL = 0x80030000, UNMAPPED = 0x30000000;

static uint32_t map(int prot, int flags = MAP_ANON | MAP_PRIVATE, int fd = -1, uint32_t at = 0)
{
    return as_number(CHECK_OK(mmap(reinterpret_cast<void*>(at), PAGE, prot, flags, fd, 0)));
}

static void start_alarms(long microseconds)
{
    const itimerval timer = {{0, microseconds}, {0, microseconds}};
    CHECK_OK(setitimer(ITIMER_REAL, &timer, nullptr));
}

TEST(each_fault_has_its_signal)
{
    constexpr uint32_t DIVISION_TRAPS = 0x400;
    const uint32_t read_only = map(PROT_READ);
    const uint32_t past_the_file =
        map(PROT_READ, MAP_SHARED, CHECK_OK(open("empty", O_CREAT | O_RDWR, 0600)));
    // The kernel's own pages are unmanaged, as a device's are.
    const int memory = CHECK_OK(open("/dev/mem", O_RDONLY));
    const uint32_t device =
        as_number(CHECK_OK(mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, memory, KERNEL & INT32_MAX)));
    static struct fault {
        sequence* run;
        uint32_t argument;
        int signo, code;
        bool names_argument = true;
    } expected;
    const fault faults[] = {
        {do_load, 0, SIGSEGV, SEGV_MAPERR},
        {do_store, UNMAPPED, SIGSEGV, SEGV_MAPERR},
        {do_jump, UNMAPPED, SIGSEGV, SEGV_MAPERR},
        {do_store, read_only, SIGSEGV, SEGV_MAPERR},
        {do_load_and_store, device, SIGSEGV, SEGV_MAPERR},
        {do_load, past_the_file, SIGBUS, BUS_ADRERR},
        {do_load, KERNEL, SIGSEGV, SEGV_MAPERR},
        {do_jump, KERNEL, SIGSEGV, SEGV_MAPERR},
        {do_load_linked, KERNEL, SIGSEGV, SEGV_MAPERR},
        {do_load, read_only + 1, SIGBUS, BUS_ADRALN},
        {do_jump, read_only + 2, SIGBUS, BUS_ADRALN},
        {do_add, INT32_MAX, SIGFPE, FPE_FLTOVF, false},
        {do_break, 0, SIGTRAP, TRAP_TRACE, false},
        {do_break_overflow, 0, SIGFPE, FPE_INTOVF, false},
        {do_break_division, 0, SIGFPE, FPE_INTDIV, false},
        {do_fp_division, DIVISION_TRAPS, SIGFPE, FPE_FLTDIV, false},
        {do_reserved, 0, SIGILL, ILL_ILLOPC, false},
        {do_fp_unknown_format, 0, SIGILL, ILL_ILLOPC, false},
        {do_fp_same_format, 0, SIGILL, ILL_ILLOPC, false},
        {do_privileged, 0, SIGILL, ILL_ILLOPC, false},
    };
    for (const fault& row : faults) {
        check_context("row %d", &row - faults);
        expected = row;
        CHECK_CHILD(spawn([] {
            void (*judge)(int, siginfo_t*) = [](int, siginfo_t* info) {
                CHECK_EQ(info->si_code, expected.code);
                CHECK(!expected.names_argument || info->fault.addr == expected.argument);
                exit(0);
            };
            CHECK_OK(signal(expected.signo, judge));
            expected.run(expected.argument);
            CHECK(!"a signal");
        }));
    }
}

TEST(calls_that_do_not_exist)
{
    for (int number : {-1, 600, INT32_MIN}) {
        CHECK_KILLED(spawn([=] { raw_call(number); }), SIGSYS);
        CHECK_KILLED(spawn([=] { syscall(number); }), SIGSYS);
    }
}

TEST(ways_of_making_a_call)
{
    const pid_t self = getpid();
    CHECK_EQ(getpid_in_delay_slot(true), self);
    CHECK_EQ(getpid_in_delay_slot(false), self + 1);
    for (bool taken : {true, false}) {
        check_context("branch on at, taken %d", taken);
        CHECK_EQ(getpid_in_delay_slot_at(taken, reinterpret_cast<void*>(map(PROT_READ))), self + !taken);
    }
    CHECK_EQ(syscall(SYS_getpid), self);

    write_text("file", "0123456789");
    const int fd = CHECK_OK(open("file", O_RDONLY));
    char text[3] = {};
    CHECK_EQ(pread(fd, text, 2, 3), 2);
    CHECK_TEXT(text, "34");
    // The stub passes its words on as they are; the offset follows a word of padding.
    CHECK_EQ(syscall(SYS_pread, fd, text, 2, 0, 5, 0), 2);
    CHECK_TEXT(text, "56");
    CHECK_EQ(syscall_64(SYS_pread, fd, text, 2, off_t{7}), 2);
    CHECK_TEXT(text, "78");
}

static void ignore(int) {}

// A call that a signal interrupts is made again from its own instruction with its own number, whichever way
// it was made: a delay slot runs its branch again, and the indirect ways their own call.
TEST(an_interrupted_call_restarts_where_it_was_made)
{
    int ends[2];
    CHECK_OK(pipe(ends));
    CHECK_OK(signal(SIGUSR1, ignore, SA_RESTART));
    const auto interrupted = [&](auto read_a_byte) {
        const pid_t child =
            spawn([&] { sleep_ms(20), kill(getppid(), SIGUSR1), sleep_ms(20), write(ends[1], "x", 1); });
        const int result = read_a_byte();
        CHECK_CHILD(child);
        return result;
    };
    char byte;
    CHECK_EQ(interrupted([&] { return read(ends[0], &byte, 1); }), 1);
    CHECK_EQ(interrupted([&] { return read_in_delay_slot(ends[0], &byte, true); }), 1);
    CHECK_EQ(interrupted([&] { return read_in_delay_slot(ends[0], &byte, false); }), 0x1000 + 1);
    CHECK_EQ(interrupted([&] { return syscall(SYS_read, ends[0], &byte, 1); }), 1);
    CHECK_EQ(interrupted([&] { return syscall_64(SYS_read, ends[0], &byte, 1); }), 1);
}

TEST(bad_pointers)
{
    write_text("file", "0123456789");
    const int fd = CHECK_OK(open("file", O_RDWR));
    for (uint32_t address : {0u, UNMAPPED, KERNEL, 0xc0000000, 0xfffffffe}) {
        check_context("%x", address);
        auto* pointer = reinterpret_cast<char*>(address);
        CHECK_ERROR(pread(fd, pointer, 8, 0), EFAULT);
        CHECK_ERROR(pwrite(fd, pointer, 8, 0), EFAULT);
        CHECK_ERROR(open(pointer, O_RDONLY), EFAULT);
        CHECK_EQ(mmap_on_stack(address), EFAULT);
    }
    CHECK_ERROR(pread(fd, reinterpret_cast<void*>(map(PROT_READ)), 8, 0), EFAULT);
}

// Copies of a page that run off the end of a mapping half-way, through the word loop and through the
// unaligned one: the call fails with EFAULT, the bytes in front of the hole have arrived, and a pipe keeps
// none of a write that failed. Then moves of fewer bytes than a word, which go a byte at a time, that meet
// the hole at their last byte: the same, and the pipe keeps all the bytes of a read that failed.
TEST(copies_that_fault_half_way)
{
    static char pattern[2 * PAGE];
    fill_pattern(pattern, sizeof(pattern), 3);
    write_file("long", pattern, sizeof(pattern));
    const int fd = CHECK_OK(open("long", O_RDONLY));
    int ends[2];
    CHECK_OK(pipe(ends));
    const auto queued = [&] {
        int count = -1;
        CHECK_OK(ioctl(ends[0], FIONREAD, &count));
        return count;
    };
    auto* area = static_cast<char*>(
        CHECK_OK(mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0)));
    CHECK_OK(munmap(area + PAGE, PAGE));

    for (size_t skew : {0, 1, 2}) {
        check_context("skew %zu", skew);
        char* start = area + PAGE / 2 + skew;
        const size_t before_hole = area + PAGE - start;
        memset(area, 0, PAGE);
        CHECK_ERROR(pread(fd, start, PAGE, 0), EFAULT);
        CHECK(has_pattern(start, before_hole, 3));
        CHECK_ERROR(write(ends[1], start, PAGE), EFAULT);
        CHECK_EQ(queued(), 0);
    }
    for (size_t count : {1, 2, 3}) {
        check_context("%zu bytes", count);
        char* start = area + PAGE - (count - 1);
        memset(area + PAGE - 4, '-', 4);
        CHECK_EQ(write(ends[1], "abc", count), ssize_t(count));
        CHECK_ERROR(read(ends[0], start, count), EFAULT);
        CHECK(memcmp(start, "abc", count - 1) == 0);
        CHECK_EQ(queued(), int(count));
        char back[4] = {};
        CHECK_EQ(read(ends[0], back, sizeof(back)), ssize_t(count));
        CHECK(memcmp(back, "abc", count) == 0);
        CHECK_ERROR(write(ends[1], start, count), EFAULT);
        CHECK_EQ(queued(), 0);
    }
    CHECK_OK(munmap(area, PAGE));
    CHECK_OK(close(ends[0]));
    CHECK_OK(close(ends[1]));
    CHECK_OK(close(fd));
}

TEST(registers_survive_other_processes_and_handlers)
{
    static volatile int stop;
    auto hold = [](uint32_t seed) {
        void (*meddle)(int) = [](int) {
            static const int at_once = 1;
            static int calls;
            all_registers others;
            hold_registers(0x7777, &at_once, &others);
            stop = ++calls >= 20;
        };
        CHECK_OK(signal(SIGALRM, meddle));
        start_alarms(20'000);
        all_registers seen;
        hold_registers(seed, &stop, &seen);

        for (unsigned n = 0; n < REG_COUNT; n++) {
            check_context("register %u", n);
            const bool held =
                !(n == REG_ZERO || (n >= REG_A0 && n <= REG_A2) || n == REG_K0 || n == REG_K1 || n == REG_SP);
            CHECK(!held || seen.general.regs[n] == seed + n);
            CHECK_EQ(seen.fp.regs[n], seed + 100 + n);
        }
        CHECK_EQ(seen.general.lo, seed + REG_V0);
        CHECK_EQ(seen.general.hi, seed + REG_V1);
        CHECK_EQ(seen.fp.fcsr, seed & 3);
    };
    const pid_t first = spawn([&] { hold(0x12340001); }), second = spawn([&] { hold(0x87650002); });
    CHECK_CHILD(first);
    CHECK_CHILD(second);
}

// A call leaves these out of the thread's frame, so each reader and writer of the frame has to find them.
TEST(saved_registers_reach_a_forked_child)
{
    saved_call_record call = {.number = SYS_fork, .args = {}, .seed = 0x51000000, .after = {}};
    saved_call(&call);
    if (call.result == 0) {
        check_saved(call.after, call.seed);
        _exit(0);
    }
    CHECK_EQ(call.error, 0);
    check_saved(call.after, call.seed);
    CHECK_CHILD(call.result);
}

// A handler's look at the saved registers of what it interrupted, and a change of s3 to 0xfeed.
static void see_and_change_saved(ucontext_t* context, uint32_t (&seen)[countof(CALLEE_SAVED)])
{
    uint32_t* regs = context->uc_mcontext.regs;
    for (unsigned i = 0; i < countof(CALLEE_SAVED); i++)
        seen[i] = regs[CALLEE_SAVED[i]];
    regs[REG_S3] = 0xfeed;
}

TEST(a_handler_sees_and_changes_the_saved_registers)
{
    static uint32_t seen[countof(CALLEE_SAVED)];
    CHECK_OK(signal(
        SIGUSR1, +[](int, siginfo_t*, ucontext_t* context) { see_and_change_saved(context, seen); },
        SA_SIGINFO));
    saved_call_record call = {.number = SYS_kill,
                              .args = {static_cast<uint32_t>(getpid()), SIGUSR1},
                              .seed = 0x52000000,
                              .after = {}};
    saved_call(&call);
    CHECK_EQ(call.error, 0);
    check_saved(seen, call.seed);
    check_saved(call.after, call.seed, REG_S3, 0xfeed);
}

// The registers that a call may let go come back as the program left them or cleared, whichever way the call
// takes (the common one, with an error, with stack words, through a handler, the indirect one): never with
// what the kernel left in them.
TEST(a_call_gives_back_nothing_of_the_kernels_in_the_registers_it_lets_go)
{
    CHECK_OK(signal(SIGUSR1, ignore));
    const int fd = CHECK_OK(open("/dev/zero", O_RDONLY));
    char byte;
    const auto word = [](auto value) { return static_cast<uint32_t>(as_number(value)); };
    const saved_call_record calls[] = {
        {.number = SYS_getpid, .args = {}, .seed = 0x55000000},
        {.number = SYS_close, .args = {word(-1)}, .seed = 0x56000000},
        {.number = SYS_pread, .args = {word(fd), word(&byte), 1}, .seed = 0x57000000},
        {.number = SYS_kill, .args = {word(getpid()), SIGUSR1}, .seed = 0x58000000},
        {.number = SYS_syscall, .args = {SYS_getpid}, .seed = 0x59000000},
    };
    for (saved_call_record call : calls) {
        check_context("call %u", call.number);
        saved_call(&call);
        check_saved(call.after, call.seed);
        for (unsigned i = 0; i < countof(SCRATCH); i++) {
            check_context("call %u, register %u", call.number, SCRATCH[i]);
            const uint32_t value = call.scratch[i];
            CHECK(value == 0 || value == call.seed + SCRATCH_SEED + SCRATCH[i]);
        }
    }
    CHECK_OK(close(fd));
}

// The registers of the first thread in a core file.
static reg registers_in_core(const char* path)
{
    const char* file = read_file(path);
    elf32_header header;
    memcpy(&header, file, sizeof(header));
    for (unsigned i = 0; i < header.phnum; i++) {
        elf32_program_header segment;
        memcpy(&segment, file + header.phoff + i * sizeof(segment), sizeof(segment));
        for (uint32_t at = segment.offset; segment.type == PT_NOTE && at < segment.offset + segment.filesz;) {
            elf32_note note;
            memcpy(&note, file + at, sizeof(note));
            const uint32_t description = at + sizeof(note) + roundup(note.namesz, ELF_NOTE_ALIGN);
            if (note.type == TRQ_GET_REGS && note.descsz == sizeof(reg)) {
                reg regs;
                memcpy(&regs, file + description, sizeof(regs));
                return regs;
            }
            at = description + roundup(note.descsz, ELF_NOTE_ALIGN);
        }
    }
    CHECK(!"a register note");
    return {};
}

static void check_saved(const reg& regs, uint32_t seed)
{
    uint32_t values[countof(CALLEE_SAVED)];
    for (unsigned i = 0; i < countof(CALLEE_SAVED); i++)
        values[i] = regs.regs[CALLEE_SAVED[i]];
    check_saved(values, seed);
}

// The child is stopped where it sleeps, in the midst of its call.
TEST(a_sleeping_call_shows_its_saved_registers_to_a_tracer_and_in_a_core)
{
    constexpr uint32_t SEED = 0x53000000;
    int ends[2];
    CHECK_OK(pipe(ends));
    const pid_t child = spawn([&] {
        char byte;
        saved_call_record call = {
            .number = SYS_read,
            .args = {static_cast<uint32_t>(ends[0]), reinterpret_cast<uint32_t>(&byte), 1},
            .seed = SEED,
            .after = {}};
        saved_call(&call);
        CHECK_EQ(call.result, 1);
        check_saved(call.after, SEED, REG_S5, 0xbeef);
    });
    sleep_ms(100);
    CHECK_OK(ptrace(TRQ_ATTACH, child, nullptr, 0));
    CHECK_EQ(wait_status(child), wait_stop_status(SIGSTOP));
    CHECK_OK(ptrace(TRQ_DUMP_CORE, child, const_cast<char*>("sleeper.core"), strlen("sleeper.core")));
    check_saved(registers_in_core("sleeper.core"), SEED);
    reg regs;
    CHECK_OK(ptrace(TRQ_GET_REGS, child, &regs, 0));
    check_saved(regs, SEED);
    regs.regs[REG_S5] = 0xbeef;
    CHECK_OK(ptrace(TRQ_SET_REGS, child, &regs, 0));
    CHECK_OK(ptrace(TRQ_DETACH, child, reinterpret_cast<void*>(TRACE_SAME_PC), 0));
    CHECK_EQ(write(ends[1], "x", 1), 1);
    CHECK_CHILD(child);
}

// A user's page fault leaves s0-s8 out of the thread's frame, as a call does, but keeps the others:
// all come back as they were from a fault that is served and from one that sends a signal, whose handler sees
// them and may change them, and a tracer sees them in a child that such a fault stopped.
TEST(a_fault_keeps_the_registers_and_shows_them)
{
    static uint32_t seen[countof(CALLEE_SAVED)], read_only;
    const auto check_kept = [](const saved_call_record& call, unsigned changed = REG_ZERO,
                               uint32_t value = 0) {
        check_saved(call.after, call.seed, changed, value);
        for (unsigned i = 0; i < countof(SCRATCH); i++) {
            check_context("register %u", SCRATCH[i]);
            CHECK_EQ(call.scratch[i], call.seed + SCRATCH_SEED + SCRATCH[i]);
        }
    };
    saved_call_record served = {.number = 0, .args = {map(PROT_READ | PROT_WRITE)}, .seed = 0x5a000000};
    saved_store(&served);
    check_kept(served);

    read_only = map(PROT_READ | PROT_WRITE);
    CHECK_OK(mprotect(reinterpret_cast<void*>(read_only), PAGE, PROT_READ));
    CHECK_OK(signal(
        SIGSEGV,
        +[](int, siginfo_t*, ucontext_t* context) {
            see_and_change_saved(context, seen);
            CHECK_OK(mprotect(reinterpret_cast<void*>(read_only), PAGE, PROT_READ | PROT_WRITE));
        },
        SA_SIGINFO));
    saved_call_record refused = {.number = 0, .args = {read_only}, .seed = 0x5b000000};
    saved_store(&refused);
    CHECK_OK(signal(SIGSEGV, SIG_DFL));
    check_saved(seen, refused.seed);
    check_kept(refused, REG_S3, 0xfeed);

    constexpr uint32_t SEED = 0x5c000000;
    const uint32_t page = map(PROT_READ);
    const pid_t child = spawn([&] {
        CHECK_OK(ptrace(TRQ_TRACE_ME, 0, nullptr, 0));
        saved_call_record stopped = {.number = 0, .args = {page}, .seed = SEED};
        saved_store(&stopped);
    });
    CHECK_EQ(wait_status(child), wait_stop_status(SIGSEGV));
    reg regs;
    CHECK_OK(ptrace(TRQ_GET_REGS, child, &regs, 0));
    check_saved(regs, SEED);
    CHECK_OK(kill(child, SIGKILL));
    CHECK_KILLED(child, SIGKILL);
}

// exec starts the new program with none of the old one's values.
TEST(exec_clears_the_saved_registers)
{
    const pid_t child = spawn([] {
        CHECK_OK(ptrace(TRQ_TRACE_ME, 0, nullptr, 0));
        static const char* const argv[] = {"probe", "exit", "0", nullptr};
        saved_call_record call = {
            .number = SYS_execve,
            .args = {reinterpret_cast<uint32_t>("/tests/exec/probe"), reinterpret_cast<uint32_t>(argv), 0},
            .seed = 0x54000000,
            .after = {}};
        saved_call(&call);
    });
    CHECK_EQ(wait_status(child), wait_stop_status(SIGTRAP));
    reg regs;
    CHECK_OK(ptrace(TRQ_GET_REGS, child, &regs, 0));
    for (unsigned n : CALLEE_SAVED) {
        check_context("register %u", n);
        CHECK_EQ(regs.regs[n], 0);
    }
    CHECK_OK(ptrace(TRQ_CONTINUE, child, reinterpret_cast<void*>(TRACE_SAME_PC), 0));
    CHECK_CHILD(child);
}

TEST(a_tracer_sets_floating_point_registers)
{
    const pid_t child = spawn([] {
        CHECK_OK(ptrace(TRQ_TRACE_ME, 0, nullptr, 0));
        kill(getpid(), SIGSTOP);
        CHECK_EQ(read_f20(0), 1234);
    });
    wait_status(child);
    fpreg registers = {};
    registers.regs[20] = 1234;
    CHECK_OK(ptrace(TRQ_SET_FPREGS, child, &registers, 0));
    CHECK_OK(ptrace(TRQ_CONTINUE, child, reinterpret_cast<void*>(TRACE_SAME_PC), 0));
    CHECK_CHILD(child);
}

TEST(later_instructions_work_everywhere)
{
    CHECK_OK(_lwp_setprivate(0x12345678));
    CHECK_EQ(thread_pointer(), 0x12345678);

    // Go on until the other process has come between a load and its store.
    auto* shared = reinterpret_cast<unsigned*>(map(PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED));
    volatile unsigned* words = shared;
    enum { TOTAL, RETRIED, MINE };
    auto count = [&](unsigned who) {
        while (!words[RETRIED]) {
            shared[MINE + who]++;
            if (atomic_increment(&shared[TOTAL]) > 1)
                words[RETRIED] = true;
        }
    };
    const pid_t child = spawn([&] { count(0); });
    count(1);
    CHECK_CHILD(child);
    CHECK_EQ(words[TOTAL], words[MINE] + words[MINE + 1]);
}

TEST(a_program_needs_its_instruction_set)
{
    const bool has_mips3 = sysctl_get("machdep.llsc");
    size_t size;
    auto* header = reinterpret_cast<elf32_header*>(read_file("/bin/sync", &size));
    const struct {
        uint32_t flags;
        bool runs;
    } programs[] = {
        {0x1000, true}, {0x20001000, has_mips3}, {0x30001000, false}, {0x50001000, false}, {0x20, false}};
    for (auto [flags, runs] : programs) {
        check_context("flags %x", flags);
        header->flags = flags;
        write_file("program", header, size, 0755);
        const char* argv[] = {"program", nullptr};
        const pid_t child = spawn([&] {
            execve("program", argv, environ);
            exit(errno);
        });
        CHECK_EQ(WEXITSTATUS(wait_status(child)), runs ? 0 : ENOEXEC);
    }
}

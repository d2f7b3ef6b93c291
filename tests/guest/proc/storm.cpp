// storm SEED ROUNDS: threads fork, exec, exit, crash, suspend each other and close each other's descriptors,
// while their parent signals, debugs and traces them. Whatever state that leads to, SIGKILL must end it.
#include "abi/event.h"
#include "abi/ktrace.h"
#include "abi/lwp.h"
#include "abi/poll.h"
#include "abi/ptrace.h"
#include "abi/reg.h"
#include "abi/resource.h"
#include "abi/time.h"
#include "abi/ucontext.h"
#include "check.h"

// Runs a tree of processes through random system calls while its parent interferes, then checks
// that killing it gives everything back. main reseeds `dice` and spawns a victim, whose threads
// loop in rampage over the DEEDS and ENDS tables; meanwhile the parent calls meddle a hundred
// times, which hands stopped children to debug. Most results are ignored, since failing calls are
// part of the mix. The verdict is population, which must return to its value from before the first
// victim.
static constexpr int THREADS = 12, FIRST_FD = 3, FDS = 6, GENERATIONS = 2, CHILDREN = 4;
static constexpr int SIGNALS[] = {SIGUSR1, SIGUSR1, SIGUSR2, SIGURG,  SIGRTMIN, SIGCHLD,
                                  SIGSTOP, SIGTSTP, SIGCONT, SIGCONT, SIGCONT,  SIGCONT};

static constinit test_random dice(0);
static int generation, child_count;
static lwpid_t threads[THREADS];
// Counts the threads added to the first one, so the slots in use are 0 to thread_count inclusive.
static int thread_count;

template <typename T, size_t N>
static T one_of(const T (&choices)[N])
{
    return choices[dice.below(N)];
}

static int some_fd() { return FIRST_FD + dice.below(FDS); }
static lwpid_t some_thread() { return threads[dice.below(thread_count + 1)]; }
static timespec a_moment() { return {0, long(dice.below(20'000'000))}; }

[[noreturn]] static void rampage();

static void add_thread()
{
    alignas(8) static char stacks[THREADS][8192];
    const int index = thread_count + 1;
    if (index >= THREADS)
        return;
    thread_count = index;
    ucontext_t start;
    getcontext(&start);
    // Only the CPU registers of `start` are to be loaded, with pc and sp replaced; rampage never
    // returns, so it needs no return address.
    start.uc_flags = UC_CPU;
    start.uc_mcontext.pc = reinterpret_cast<uintptr_t>(rampage);
    start.uc_mcontext.regs[REG_SP] = reinterpret_cast<uintptr_t>(stacks[index] + sizeof(*stacks) - 16);
    _lwp_create(&start, dice.below(2) ? LWP_CREATE_DETACHED : 0, &threads[index]);
}

static void start_over()
{
    // fork copies only the calling thread, so the child must forget its parent's threads and take
    // slot 0 itself.
    thread_count = child_count = 0;
    threads[0] = _lwp_self();
    for (int i = 0; i < 3; i++)
        add_thread();
}

static const char* const* new_arguments()
{
    static const char* const choices[][4] = {{"probe", "exit", "0", nullptr}, {"probe", "pause", nullptr}};
    return choices[dice.below(4) == 0];
}

static void execute() { execve("/tests/exec/probe", new_arguments(), nullptr); }

static void add_child()
{
    // The victim is generation 0 and gets four attempts, as do its forked children; generation 2
    // gets none. By these counts forking yields at most 1 + 4 + 16 = 21 processes. Failed attempts
    // use up the allowance too.
    if (generation >= GENERATIONS || ++child_count > CHILDREN)
        return;
    switch (dice.below(3)) {
    case 0:
        if (fork() == 0) {
            generation++;
            start_over();
        }
        break;
    case 1:
        if (vfork() == 0) {
            // A vfork child borrows its parent's memory, so it must not go on into rampage: it
            // execs, or exits if that fails.
            execute();
            exit(1);
        }
        break;
    default:
        posix_spawn(nullptr, dice.below(4) ? "/tests/exec/probe" : "/none", nullptr, nullptr, new_arguments(),
                    nullptr);
    }
}

static void watch_something()
{
    const struct kevent changes[] = {
        {uintptr_t(some_fd()), dice.below(2) ? EVFILT_READ : EVFILT_WRITE, EV_ADD | EV_CLEAR},
        {uintptr_t(getpid()), EVFILT_PROC, EV_ADD, NOTE_FORK | NOTE_EXEC | NOTE_EXIT | NOTE_TRACK},
        {uintptr_t(one_of(SIGNALS)), EVFILT_SIGNAL, EV_ADD},
        {1, EVFILT_TIMER, dice.below(2) ? EV_ADD : EV_DELETE, 0, 5},
    };
    struct kevent events[2];
    const timespec limit = a_moment();
    // One of the four changes is submitted. Where some_fd is no kqueue the call just fails;
    // otherwise the wait ends within 20 ms.
    kevent(some_fd(), &changes[dice.below(countof(changes))], 1, events, countof(events), &limit);
}

static void replace_descriptors()
{
    int made[2] = {-1, -1};
    if (dice.below(3) == 0)
        made[0] = kqueue();
    else
        pipe(made);
    for (int fd : made) {
        // Keeps descriptors within 3 to 8, where some_fd finds them: if pipe returns 9 and 10,
        // both are copied over random slots and closed. An unused -1 is skipped by the same test.
        if (fd >= FIRST_FD + FDS) {
            dup2(fd, some_fd());
            close(fd);
        }
    }
}

static char buffer[20000];

// Listing a deed twice doubles its odds: _lwp_continue has 2 chances in 24 against 1 for
// _lwp_suspend.
static constexpr void (*DEEDS[])() = {
    add_thread,
    add_child,
    watch_something,
    watch_something,
    replace_descriptors,
    replace_descriptors,
    [] { close(some_fd()); },
    [] { dup2(some_fd(), some_fd()); },
    [] { read(some_fd(), buffer, dice.below(sizeof(buffer))); },
    [] { write(some_fd(), buffer, dice.below(sizeof(buffer))); },
    [] {
        pollfd records[] = {{some_fd(), POLLIN}, {some_fd(), POLLOUT}};
        poll(records, countof(records), dice.below(20));
    },
    [] { waitpid(-1, nullptr, WUNTRACED | WCONTINUED | (dice.below(4) ? WNOHANG : 0)); },
    [] { _lwp_suspend(some_thread()); },
    [] { _lwp_continue(some_thread()); },
    [] { _lwp_continue(some_thread()); },
    [] { _lwp_wakeup(some_thread()); },
    [] { _lwp_detach(some_thread()); },
    [] { _lwp_wait(dice.below(2) ? some_thread() : 0, nullptr); },
    [] { _lwp_kill(some_thread(), dice.below(8) ? SIGUSR1 : one_of(SIGNALS)); },
    [] {
        timespec limit = a_moment();
        _lwp_park(CLOCK_MONOTONIC, 0, &limit, some_thread(), nullptr, nullptr);
    },
    [] {
        sigset_t set = {};
        set.add(one_of(SIGNALS));
        timespec limit = a_moment();
        if (dice.below(2))
            sigtimedwait(&set, nullptr, &limit);
        else
            sigprocmask(dice.below(3) ? SIG_UNBLOCK : SIG_BLOCK, &set, nullptr);
    },
    [] {
        for (unsigned i = dice.below(20000); i != 0; i--)
            asm volatile("");
    },
    [] { sched_yield(); },
    [] { setgid(dice.below(2)); },
};

static constexpr void (*ENDS[])() = {
    execute, [] { _lwp_exit(); }, [] { _lwp_exit(); }, [] { exit(0); }, [] { asm volatile("break"); },
};

static void rampage()
{
    for (;;)
        (dice.below(60) ? one_of(DEEDS) : one_of(ENDS))();
}

static void become_victim()
{
    CHECK_OK(setpgid(0, 0));
    // Empty handlers make these signals interrupt a sleeping call instead of killing the process.
    // SIGHUP is not in SIGNALS, but the kernel sends it to an orphaned process group with stopped
    // members.
    for (int signo : {SIGUSR1, SIGUSR2, SIGRTMIN, SIGHUP, SIGPIPE})
        CHECK_OK(signal(
            signo, +[](int) {}, signo == SIGUSR2 ? SA_RESTART : 0));
    CHECK_OK(signal(
        SIGCHLD, +[](int) {}, dice.below(4) ? 0 : SA_NOCLDWAIT));
    const rlimit core = {dice.below(4) ? 0 : RLIM_INFINITY, RLIM_INFINITY};
    CHECK_OK(setrlimit(RLIMIT_CORE, &core));
    for (int i = 0; i < FDS / 2; i++)
        replace_descriptors();
    start_over();
    rampage();
}

static void debug(pid_t pid)
{
    void* const same_pc = reinterpret_cast<void*>(TRACE_SAME_PC);
    uint32_t events = dice.next() & TRACE_EVENT_ALL;
    ptrace(TRQ_SET_EVENT_MASK, pid, &events, sizeof(events));
    ptrace_lwpstatus status = {};
    // Takes zero to three steps through the threads; with none, lid stays 0.
    for (unsigned i = dice.below(4); i != 0; i--)
        ptrace(TRQ_LWP_NEXT, pid, &status, sizeof(status));
    reg regs;
    ptrace(TRQ_GET_REGS, pid, &regs, status.lid);
    ptrace(dice.below(8) ? TRQ_RESUME : TRQ_SUSPEND, pid, nullptr, status.lid);
    if (dice.below(40) == 0)
        ptrace(TRQ_DUMP_CORE, pid, nullptr, 0);
    // Comes last because the requests above need the process stopped. Half the draws continue it,
    // a third run it to the next system call and a sixth detach.
    ptrace(one_of({TRQ_CONTINUE, TRQ_CONTINUE, TRQ_CONTINUE, TRQ_SYSCALL, TRQ_SYSCALL, TRQ_DETACH}), pid,
           same_pc, dice.below(4) ? 0 : one_of(SIGNALS));
}

static void meddle(pid_t victim)
{
    const int facilities = (dice.next() & (trace_facility(TR_MIB) - 1)) | TRF_INHERIT;
    switch (dice.below(16)) {
    case 0:
        ptrace(TRQ_ATTACH, victim, nullptr, 0);
        break;
    case 1:
        ktrace("trace", dice.below(2) ? TROP_SET | TROP_DESCEND : TROP_CLEARFILE, facilities, victim);
        break;
    case 2 ... 7:
        kill(dice.below(2) ? victim : -victim, one_of(SIGNALS));
        break;
    default:
        sleep_ms(dice.below(10));
    }
    int status;
    // Also reaps a child that has ended; only a stopped one goes to debug, whether a tracer or a
    // plain SIGSTOP stopped it.
    if (const pid_t pid = waitpid(-1, &status, WNOHANG | WUNTRACED); pid > 0 && WIFSTOPPED(status))
        debug(pid);
}

static int64_t population()
{
    return sysctl_get<int64_t>("kern.uidinfo.proccnt") + sysctl_get<int64_t>("kern.uidinfo.lwpcnt");
}

int main(int, char** argv)
{
    CHECK_OK(chdir("/tmp"));
    const int64_t before = population();
    const unsigned first = number_argument(argv[1]), rounds = number_argument(argv[2]);
    for (unsigned seed = first; seed < first + rounds; seed++) {
        check_context("seed %u", seed);
        // Seeded before the spawn, so the victim inherits the same sequence and a failing seed can
        // be run alone.
        dice = test_random(seed);
        write_text("trace", "");
        const pid_t victim = spawn(become_victim);
        // The victim does this as well; whichever comes first, the group exists before
        // kill(-victim) is used.
        setpgid(victim, victim);
        for (int i = 0; i < 100; i++)
            meddle(victim);

        // Kills again on each pass, reaping what is ours, for 1000 passes of at least 10 ms, so
        // some 10 seconds.
        for (int patience = 1000; population() != before; patience--) {
            CHECK(patience > 0);
            kill(-victim, SIGKILL);
            while (waitpid(-1, nullptr, WNOHANG) > 0)
                continue;
            sleep_ms(10);
        }
    }
    return 0;
}

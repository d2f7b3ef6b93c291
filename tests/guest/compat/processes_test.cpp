// Old time, signal, IPC and system calls.
#include "../sysctl/nodes.h"
#include "abi/compat_ipc.h"
#include "abi/compat_process.h"
#include "abi/mman.h"
#include "abi/resource.h"
#include "abi/time.h"
#include "guarded.h"

// Too wide for the 16-bit owner of the oldest IPC records, which keep 70000 - 65536 = 4464.
static constexpr uid_t WIDE_UID = 70000;

// Signal 1 is bit 0, so SIGALRM, 14, gives 0x2000. Valid for signals 1 to 32.
static constexpr uint32_t mask_of(int signo) { return 1u << (signo - 1); }

TEST(clocks_and_timers)
{
    timeval now;
    guarded<timeval50> time, boot;
    guarded<ntptimeval30> ntp;
    CHECK(gettimeofday(&now, nullptr) == 0 && compat_50_gettimeofday(&time, nullptr) == 0);
    CHECK_OK(compat_30_ntp_gettime(&ntp));
    // The current clock was read first, so the old calls may be ahead by the time that passed but
    // never behind.
    CHECK_BETWEEN(time->tv_sec, now.tv_sec, now.tv_sec + 1);
    CHECK_BETWEEN(ntp->time.tv_sec, now.tv_sec, now.tv_sec + 1);
    CHECK_EQ(sysctl_get<timeval50>("kern.oboottime").tv_sec, sysctl_get<timespec>("kern.boottime").tv_sec);

    const itimerval50 alarm = {{0, 0}, {1, 0}};
    const timespec50 long_sleep = {5, 0};
    guarded<itimerval50> left;
    guarded<timespec50> remaining;
    // The handler does nothing but has to be there: by default SIGALRM would end the process
    // instead of interrupting the sleep.
    CHECK_OK(signal(
        SIGALRM, +[](int) {}));
    // The second call has no new value, so it reads the time left and lets the alarm run on. The
    // sleep below depends on that.
    CHECK(compat_50_setitimer(ITIMER_REAL, &alarm, nullptr) == 0 &&
          compat_50_setitimer(ITIMER_REAL, nullptr, &left) == 0);
    CHECK_BETWEEN(left->it_value.tv_sec * 1000000 + left->it_value.tv_usec, 900000, 1010000);
    CHECK_ERROR(compat_50_nanosleep(&long_sleep, &remaining), EINTR);
    // The alarm comes about one second into the five, which leaves about four.
    CHECK_BETWEEN(remaining->tv_sec, 3, 4);
}

TEST(time_outs)
{
    // Microseconds stop at 999999, so the first value is refused although it could be read as two
    // seconds.
    const timeval50 too_many = {1, 1000000}, fifth = {0, 200000};
    timespec50 tenth = {0, 100000000};
    const sigset_t set = sigset_t::of(SIGUSR1);
    const int64_t start = now_us();
    CHECK_ERROR(compat_50_select(0, nullptr, nullptr, nullptr, &too_many), EINVAL);
    CHECK_EQ(compat_50_select(0, nullptr, nullptr, nullptr, &fifth), 0);
    CHECK_EQ(compat_50_pselect(0, nullptr, nullptr, nullptr, &tenth, nullptr), 0);
    CHECK_EQ(compat_50_pollts(nullptr, 0, &tenth, &set), 0);
    CHECK_ERROR(compat_50___sigtimedwait(&set, nullptr, &tenth), EAGAIN);
    // Here the time is absolute, and a tenth of a second after the epoch is long past, so the call
    // returns at once. The waits before it add up to 200 + 3 * 100 = 500 ms, the lower bound
    // below.
    CHECK_ERROR(compat_50__lwp_park(&tenth, 0, nullptr, nullptr), ETIMEDOUT);
    CHECK_BETWEEN(now_us() - start, 500000, 600000);

    // Blocked first, so that the signal stays pending; delivered, it would end the process.
    compat_43_sigblock(mask_of(SIGUSR1));
    CHECK_OK(kill(getpid(), SIGUSR1));
    CHECK_EQ(compat_13_sigpending(), mask_of(SIGUSR1));
    // Takes the pending signal without waiting and returns 0, not the signal's number.
    CHECK_EQ(compat_50___sigtimedwait(&set, nullptr, &tenth), 0);
}

TEST(usage_and_limits)
{
    guarded<rusage50> usage;
    guarded<rlimit43> limit;
    int status;
    const pid_t child = spawn([] { exit(3); });
    CHECK_EQ(compat_50_wait4(child, &status, 0, &usage), child);
    CHECK(WEXITSTATUS(status) == 3 && usage->ru_utime.tv_sec == 0);

    const rlimit43 few = {20, 30};
    CHECK(compat_43_getrlimit(RLIMIT_CPU, &limit) == 0 && limit->rlim_cur == INT32_MAX);
    // The table size is the soft limit, the first of the two numbers.
    CHECK(compat_43_setrlimit(RLIMIT_NOFILE, &few) == 0 && compat_43_getdtablesize() == 20);
    CHECK_ERROR(compat_43_getrlimit(-1, &limit), EINVAL);
}

// A limit beyond the old record's reach reads as unlimited there, not as what its low bits happen to say.
TEST(wide_limits_in_the_old_record)
{
    guarded<rlimit43> limit;
    // The larger cases catch different mistakes: 3 << 30 would turn negative in a signed word, 1
    // << 32 would read as 0, and 5 more than that as 5.
    const struct {
        rlim_t set;
        int32_t seen;
    } cases[] = {
        {12345, 12345},
        {INT32_MAX, INT32_MAX},
        {rlim_t{3} << 30, INT32_MAX},
        {rlim_t{1} << 32, INT32_MAX},
        {(rlim_t{1} << 32) + 5, INT32_MAX},
        {RLIM_INFINITY, INT32_MAX},
    };
    for (const auto& c : cases) {
        const rlimit wide = {c.set, RLIM_INFINITY};
        CHECK(setrlimit(RLIMIT_FSIZE, &wide) == 0 && compat_43_getrlimit(RLIMIT_FSIZE, &limit) == 0);
        CHECK_EQ(limit->rlim_cur, c.seen);
        // The hard limit is infinite in all the cases, so this half must not vary with the soft
        // one.
        CHECK_EQ(limit->rlim_max, INT32_MAX);
    }

    // What was read is set again: unlimited stays unlimited, a limit within reach stays as it was.
    for (const rlim_t wide : {rlim_t{12345}, RLIM_INFINITY}) {
        rlimit seen = {wide, RLIM_INFINITY};
        CHECK(setrlimit(RLIMIT_FSIZE, &seen) == 0 && compat_43_getrlimit(RLIMIT_FSIZE, &limit) == 0);
        // The record goes back exactly as it was read. Its hard limit of INT32_MAX has to become
        // infinity again and not a real limit of 2 GB.
        CHECK(compat_43_setrlimit(RLIMIT_FSIZE, &limit) == 0 && getrlimit(RLIMIT_FSIZE, &seen) == 0);
        CHECK_EQ(seen.rlim_cur, wide);
        CHECK_EQ(seen.rlim_max, RLIM_INFINITY);
    }
}

// Volatile because the handler changes it behind the compiler's back. A test has a process of its
// own, so it counts from 0 there.
static volatile int handled;

// Spoils the registers that a function may, as any handler might.
static void spoil_registers(int)
{
    handled = handled + 1;
    // The clobber list warns the compiler about this function alone. The code that the signal
    // interrupted has no such warning, so the kernel has to bring all these registers back.
    asm volatile("li $8, -1; li $9, -1; li $12, -1; li $15, -1; li $3, -1; mthi $0; mtlo $0" ::
                     : "$8", "$9", "$12", "$15", "$3", "hi", "lo");
}

// Without noipa the compiler could reuse the first result or work it out ahead, and nothing would
// run while the signals arrive. The 64-bit products go through HI and LO, which the handler
// spoils; a single register not restored changes the sum.
[[gnu::noipa]] static uint64_t busy_sum(uint32_t rounds)
{
    uint64_t sum = 1;
    for (uint32_t i = 0; i < rounds; ++i)
        sum = sum * 6364136223846793005 + i;
    return sum;
}

TEST(old_handler_returns_through_the_kernels_trampoline)
{
    constexpr uint32_t ROUNDS = 400000;
    const uint64_t undisturbed = busy_sum(ROUNDS);
    const sigvec43 vector = {{reinterpret_cast<uintptr_t>(spoil_registers), mask_of(SIGHUP), SV_INTERRUPT}};
    const itimerval50 often = {{0, 5000}, {0, 5000}}, never = {};
    struct sigaction action;
    guarded<sigvec43> old;

    CHECK(compat_43_sigvec(SIGALRM, &vector, nullptr) == 0 && compat_43_sigvec(SIGALRM, nullptr, &old) == 0);
    // SV_INTERRUPT asks that calls be interrupted and not restarted, so the current view must lack
    // SA_RESTART.
    CHECK(sigaction(SIGALRM, nullptr, &action) == 0 && !(action.sa_flags & SA_RESTART));
    // SIGALRM was not in the mask given: the kernel adds the signal being handled.
    CHECK(old->sa_flags == SV_INTERRUPT && old->sa_mask == (mask_of(SIGHUP) | mask_of(SIGALRM)));
    // The timer starts only now that the handler is in place, as an earlier SIGALRM would end the
    // process.
    CHECK_OK(compat_50_setitimer(ITIMER_REAL, &often, nullptr));
    CHECK(busy_sum(ROUNDS) == undisturbed);
    CHECK_OK(compat_50_setitimer(ITIMER_REAL, &never, nullptr));
    // More than ten signals show that the sum really was disturbed. The old mask that sigsetmask()
    // returns must be 0, so the handlers' returns also unblocked what had been blocked.
    CHECK(handled > 10 && compat_43_sigsetmask(0) == 0);
    CHECK_ERROR(compat_43_killpg(0, NSIG), EINVAL);
}

TEST(modules_come_and_go_whole)
{
    const sigaction13 action = {reinterpret_cast<uintptr_t>(spoil_registers)};
    // A module that others require can go only after them, so they are unloaded in this order and
    // loaded below in the reverse one.
    for (const char* name : {"compat_ultrix", "compat_12", "compat_13", "compat_14"})
        CHECK_OK(unload_module(name));
    // With its module gone the call ends the process, hence the child.
    CHECK_KILLED(spawn([] { compat_13_sigpending(); }), SIGSYS);

    // A handler installed through compat_16 keeps the module busy for as long as its process
    // lives, so a child does it and the unload succeeds after its end. The second sigaction call
    // shows that the refused unload left the module working.
    CHECK_CHILD(spawn([] {
        const struct sigaction newer = {reinterpret_cast<uintptr_t>(spoil_registers)};
        CHECK_OK(compat_16___sigaction14(SIGUSR1, &newer, nullptr));
        CHECK_ERROR(unload_module("compat_16"), EBUSY);
        CHECK_OK(compat_16___sigaction14(SIGUSR1, &newer, nullptr));
    }));
    CHECK_OK(unload_module("compat_16"));

    for (const char* name : {"compat_16", "compat_14", "compat_13", "compat_12", "compat_ultrix"})
        CHECK_OK(load_module(name, MODCTL_F_FORCE));
    CHECK(compat_13_sigaction(SIGUSR1, &action, nullptr) == 0 && kill(getpid(), SIGUSR1) == 0 &&
          handled == 1);

    guarded<modstat80> first;
    // There is room for one record, but the length comes back as what the whole list needs. The
    // guard proves that no second record was stored.
    modctl_buffer buffer = {&first, sizeof(modstat80)};
    CHECK_OK(modctl(MODCTL_OLD_STAT, &buffer));
    CHECK_TEXT(first->required, "compat_13,exec_ecoff");
    CHECK(buffer.length > 20 * sizeof(modstat80) && buffer.length % sizeof(modstat80) == 0);
}

TEST(system_v_records)
{
    // Comes before the objects are made, so that they belong to the wide user.
    become_user(WIDE_UID);
    const int queue = CHECK_OK(msgget(IPC_PRIVATE, 0600)), set = CHECK_OK(semget(IPC_PRIVATE, 3, 0600));
    const int segment = CHECK_OK(shmget(IPC_PRIVATE, 5000, 0600));
    // The first long is the message type, which must be positive; the 3 bytes sent are taken from
    // the second.
    const long message[] = {1, 0};
    CHECK(msgsnd(queue, message, 3, 0) == 0 && shmat(segment, nullptr, 0));

    guarded<msqid_ds14> oldest;
    guarded<msqid_ds50> old;
    CHECK(compat_14_msgctl(queue, IPC_STAT, &oldest) == 0 &&
          compat_50___msgctl13(queue, IPC_STAT, &old) == 0);
    CHECK(oldest->perm.uid == uint16_t(WIDE_UID) && oldest->msg_qnum == 1 && old->msg_cbytes == 3);
    // The mode is changed through one old layout and read through the other, so both must reach
    // the same queue.
    old->perm.mode = 0640;
    CHECK(compat_50___msgctl13(queue, IPC_SET, &old) == 0 && compat_14_msgctl(queue, IPC_STAT, &oldest) == 0);
    CHECK(oldest->perm.mode == 0640 && oldest->msg_stime == old->msg_stime && old->msg_stime != 0);

    guarded<semid_ds14> semaphores;
    guarded<shmid_ds50> memory;
    // The union has a pointer to the current record only. The old call takes the address as that
    // of its own, smaller layout.
    const semun status = {.status = reinterpret_cast<semid_ds*>(&semaphores)}, five = {5};
    CHECK(compat_14___semctl(set, 0, IPC_STAT, &status) == 0 && semaphores->sem_nsems == 3);
    CHECK(compat_50_____semctl13(set, 1, SETVAL, &five) == 0 &&
          compat_14___semctl(set, 1, GETVAL, nullptr) == 5);
    CHECK(compat_50___shmctl13(segment, IPC_STAT, &memory) == 0 && memory->shm_segsz == 5000 &&
          memory->shm_nattch == 1);

    const int path[] = {CTL_KERN, KERN_IPC, KERN_SYSVIPC_INFO, KERN_SYSVIPC_OSHM_INFO};
    size_t size;
    const auto* limits = static_cast<const shminfo*>(sysctl_fetch(path, countof(path), &size));
    // The limits are followed by a slot for each possible segment, used or not; the first one
    // holds the segment made above.
    CHECK(limits && size == sizeof(shminfo) + limits->shmmni * sizeof(shmid_export50));
    CHECK_EQ(reinterpret_cast<const shmid_export50*>(limits + 1)->creator_pid, getpid());
}

TEST(mappings_and_system_information)
{
    write_text("file", "text");
    const int fd = CHECK_OK(open("file", O_RDWR));
    auto* shared = static_cast<char*>(
        CHECK_OK(compat_43_mmap(nullptr, 4, PROT43_READ | PROT43_WRITE, MAP43_SHARED, fd, 0)));
    shared[0] = 'n';
    CHECK_OK(compat_12_msync(shared, 4));
    // Maps the file again over the same page, now for reading. The changed byte must show, "text"
    // having become "next"; the page is zero behind the file's 4 bytes, which ends the string.
    CHECK_EQ(compat_43_mmap(shared, 4, PROT43_READ, MAP43_FIXED, fd, 0), shared);
    CHECK_TEXT(shared, "next");
    CHECK_KILLED(spawn([&] { *static_cast<volatile char*>(shared) = 0; }), SIGSEGV);

    constexpr int SYSTEM = KINFO_SYSINFO << 8;
    guarded<kerninfo_system> too_small;
    static uint32_t whole[256];
    size_t size = sizeof(kerninfo_system);
    CHECK(compat_43_sethostname("elder", 5) == 0 && compat_43_sethostid(42) == 0 &&
          compat_43_gethostid() == 42);
    // The strings lie behind the fixed record, so a buffer of just its size is too small. A null
    // buffer asks for the size needed.
    CHECK_ERROR(compat_43_getkerninfo(SYSTEM, &too_small, &size, 0), ENOMEM);
    const int needed = CHECK_OK(compat_43_getkerninfo(SYSTEM, nullptr, &size, 0));
    CHECK_EQ(compat_43_getkerninfo(SYSTEM, whole, &size, 0), needed);
    // The hostname field is an offset from the start of the record, not a pointer.
    CHECK_TEXT(reinterpret_cast<char*>(whole) + reinterpret_cast<kerninfo_system*>(whole)->hostname, "elder");
    CHECK_EQ(compat_43_getkerninfo(KINFO_CLOCKRATE << 8, whole, &size, 0), sizeof(clockinfo));
    CHECK_ERROR(compat_43_getkerninfo(SYSTEM, whole, &(size = 5000), 0), EINVAL);

    guarded<swapent50> swap;
    CHECK(compat_12_swapon("/dev/sd0b") == 0 && swapctl(SWCTL_STATS50, &swap, 1) == 1);
    CHECK_TEXT(swap->path, "/dev/sd0b");

    become_user(WIDE_UID);
    CHECK_ERROR(compat_43_sethostid(1), EPERM);
    CHECK_ERROR(compat_43_sethostname("x", 1), EPERM);
    // Must come after root is given up, since with its rights this call would restart the machine.
    CHECK_ERROR(compat_12_reboot(0), EPERM);
}

TEST(timer_and_slew_keep_their_values)
{
    timer_t timer;
    const sigevent silent = {SIGEV_NONE};
    // The interval comes first: 100 seconds to the first expiry, then every 7.
    const itimerspec50 setting = {{7, 0}, {100, 0}};
    guarded<itimerspec50> left;
    CHECK(timer_create(CLOCK_MONOTONIC, &silent, &timer) == 0 &&
          compat_50_timer_settime(timer, 0, &setting, nullptr) == 0);
    CHECK(compat_50_timer_gettime(timer, &left) == 0 && left->it_interval.tv_sec == 7 &&
          left->it_value.tv_sec >= 99);

    const timeval50 slew = {3, 0}, none = {};
    guarded<timeval50> unfinished;
    // The second call replaces the correction with none and reports what was left of the first, a
    // little under 3 seconds.
    CHECK(compat_50_adjtime(&slew, nullptr) == 0 && compat_50_adjtime(&none, &unfinished) == 0);
    CHECK_BETWEEN(unfinished->tv_sec, 2, 3);
}

/*
 * Checks how processor time is shared out, limited and reserved, and who may change that. Spinning
 * children count in memory shared with the test, so their progress can be compared from outside.
 * The real-time tests first raise the test itself above its children, which on a single processor
 * decides exactly when a child may run. The permission checks come last in their tests, because
 * become_user gives up the rights that the earlier steps need.
 */
#include "abi/mman.h"
#include "abi/resource.h"
#include "abi/sched.h"
#include "abi/time.h"
#include "check.h"
#include "tty/terminal.h"

// Each counter has a single writer, so plain volatile increments lose nothing.
struct shared_counts {
    volatile unsigned count[2];
};

// Must be called before the children are spawned, so that they inherit the shared mapping.
static shared_counts* map_counts()
{
    return static_cast<shared_counts*>(
        CHECK_OK(mmap(nullptr, sizeof(shared_counts), PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0)));
}

[[noreturn]] static void spin(volatile unsigned* count)
{
    for (;;)
        *count = *count + 1;
}

static void stop(pid_t pid)
{
    CHECK_OK(kill(pid, SIGKILL));
    CHECK_KILLED(pid, SIGKILL);
}

// A pid of 0 means the calling process.
static int set_class(pid_t pid, int policy, int priority)
{
    const sched_param params = {priority};
    return _sched_setparam(pid, 0, policy, &params);
}

TEST(a_niced_spinner_gets_less_and_both_count_as_load)
{
    shared_counts* const counts = map_counts();
    const pid_t plain = spawn([=] { spin(&counts->count[0]); });
    const pid_t niced = spawn([=] { spin(&counts->count[1]); });
    CHECK_OK(setpriority(PRIO_PROCESS, niced, 20));

    // Over three samples the one-minute average covers 22% of its way to 2; the sleep may span a fourth.
    const int before = sysctl_get<loadavg>("vm.loadavg").ldavg[0];
    // Samples come every five seconds, so 15.5 seconds hold three or four of them: 22% or 28% of
    // the way, both within the bounds below.
    sleep_ms(15500);
    const int after = sysctl_get<loadavg>("vm.loadavg").ldavg[0];
    stop(plain);
    stop(niced);

    // Widened to 64 bits, since four times the count could wrap in 32.
    CHECK(counts->count[0] > 4 * uint64_t(counts->count[1]));
    CHECK_BETWEEN((after - before) * 100 / (2 * int(FSCALE) - before), 20, 30);
}

// The kill is also told on the process's own terminal.
TEST(cpu_limits_warn_and_then_kill)
{
    // Static because the signal handler is a plain function pointer and can capture nothing.
    static shared_counts* counts = nullptr;
    counts = map_counts();
    const terminal pair;
    const pid_t pid = pair.start_session([] {
        signal(
            SIGXCPU, +[](int) { counts->count[1] = counts->count[1] + 1; });
        // One second of processor time until the warning, three until the kill.
        const rlimit limit = {1, 3};
        CHECK_OK(setrlimit(RLIMIT_CPU, &limit));
        spin(&counts->count[0]);
    });
    const int64_t start = now_us();
    pollfd readable = {.fd = pair.master, .events = POLLIN, .revents = 0};
    CHECK_EQ(poll(&readable, 1, 6000), 1);
    char expected[64];
    snprintf(expected, sizeof expected, "pid %d, command ", pid);
    const char* shown = get(pair.master);
    CHECK(strstr(shown, expected) && strstr(shown, ", is killed: exceeded RLIMIT_CPU"));
    CHECK_KILLED(pid, SIGKILL);
    // One warning only, although the process spins on for two more seconds after it.
    CHECK_EQ(counts->count[1], 1);
    CHECK_BETWEEN(now_us() - start, 3000000, 5500000);
}

// The warning raises the soft limit of the warned process only, though it shares its limits with others
// until one of them changes them.
TEST(a_cpu_warning_raises_only_the_warned_process_limit)
{
    // The outer process sets the limit, the middle one inherits it and the innermost uses it up.
    // The middle one reads its own limit only after the warned process has exited, and must still
    // find 1.
    CHECK_CHILD(spawn([] {
        const rlimit limit = {1, 10};
        CHECK_OK(setrlimit(RLIMIT_CPU, &limit));
        CHECK_CHILD(spawn([] {
            const pid_t warned = spawn([] {
                signal(
                    SIGXCPU, +[](int) { _exit(0); });
                volatile unsigned count = 0;
                spin(&count);
            });
            CHECK_CHILD(warned);
            rlimit own;
            CHECK_OK(getrlimit(RLIMIT_CPU, &own));
            CHECK_EQ(own.rlim_cur, 1);
        }));
    }));
}

TEST(round_robin_shares_the_processor_and_fifo_keeps_it)
{
    // Above the children's priority 5, so that neither runs until the test sleeps, and the test
    // gets the processor back when its sleep ends.
    CHECK_OK(set_class(0, SCHED_FIFO, 10));
    for (int policy : {SCHED_RR, SCHED_FIFO}) {
        check_context("policy %d", policy);
        shared_counts* const counts = map_counts();
        pid_t pids[2];
        for (int i = 0; i < 2; i++) {
            pids[i] = spawn([=] { spin(&counts->count[i]); });
            CHECK_OK(set_class(pids[i], policy, 5));
        }
        // Long enough for several quanta each, so that where the last one ends moves the shares little.
        sleep_ms(1500);
        // Equal shares give about 100. Under FIFO the first child never gives way, so the second
        // has counted nothing and the result is exactly 0. The counts are read before the first
        // child is killed, as the second could run from then on.
        CHECK_BETWEEN(counts->count[1] * 100ull / counts->count[0], policy == SCHED_RR ? 50 : 0,
                      policy == SCHED_RR ? 150 : 0);
        stop(pids[0]);
        stop(pids[1]);
    }
}

TEST(a_real_time_thread_gives_way_when_it_steps_down)
{
    shared_counts* const counts = map_counts();
    CHECK_OK(set_class(0, SCHED_FIFO, 10));
    const pid_t pid = spawn([=] { counts->count[0] = 1; });
    CHECK_OK(set_class(pid, SCHED_FIFO, 8));
    // Yielding passes the processor only to threads of the same or a higher priority, so the child
    // at 8 still waits.
    CHECK_OK(sched_yield());
    CHECK_EQ(counts->count[0], 0);
    // Now the child outranks the test and runs before this call returns, so the count is already 1
    // on the next line.
    CHECK_OK(set_class(0, SCHED_FIFO, 1));
    CHECK_EQ(counts->count[0], 1);
    CHECK_CHILD(pid);
}

TEST(scheduling_parameters_are_checked)
{
    CHECK_ERROR(set_class(0, SCHED_OTHER, 10), EINVAL);
    CHECK_ERROR(set_class(0, SCHED_RR, 64), EINVAL);
    CHECK_ERROR(set_class(0, 3, 0), EINVAL);
    CHECK_ERROR(set_class(29000, SCHED_RR, 0), ESRCH);
    CHECK_ERROR(_sched_protect(SCHED_PROTECT_LEAVE), EINVAL);

    CHECK_OK(set_class(0, SCHED_RR, 20));
    // The caller runs at 20, and a ceiling below its own priority is refused.
    CHECK_ERROR(_sched_protect(19), EPERM);
    CHECK_OK(_sched_protect(30));
    CHECK_EQ(_sched_protect(SCHED_PROTECT_QUERY), 30);
    CHECK_OK(_sched_protect(SCHED_PROTECT_LEAVE));
    CHECK_ERROR(_sched_protect(SCHED_PROTECT_QUERY), ENOENT);

    uint32_t set = 1;
    // The size must match the kernel's set: 8 bytes are refused, 4 are taken.
    CHECK_ERROR(_sched_setaffinity(0, 0, 8, &set), EINVAL);
    CHECK_OK(_sched_setaffinity(0, 0, sizeof(set), &set));
    CHECK_CHILD(spawn([] {}));

    become_user(1000);
    CHECK_ERROR(_sched_setaffinity(0, 0, sizeof(set), &set), EPERM);
    // Cleared so that the 1 checked below can only come from the kernel.
    set = 0;
    CHECK_OK(_sched_getaffinity(0, 0, sizeof(set), &set));
    CHECK_EQ(set, 1);
    // Without privilege neither a higher priority nor another class is allowed, even at a low
    // priority. Keeping the class with SCHED_NONE and going down from 20 to 7 is.
    CHECK_ERROR(set_class(0, SCHED_RR, 21), EPERM);
    CHECK_ERROR(set_class(0, SCHED_FIFO, 1), EPERM);
    CHECK_OK(set_class(0, SCHED_NONE, 7));
    int policy;
    sched_param params;
    CHECK_OK(_sched_getparam(0, 0, &policy, &params));
    CHECK(policy == SCHED_RR && params.sched_priority == 7);
    CHECK_ERROR(_sched_getparam(1, 0, &policy, &params), EPERM);
}

TEST(processor_sets_hold_threads_but_never_the_processor)
{
    psetid_t ids[3], old;
    for (psetid_t& id : ids)
        CHECK_OK(pset_create(&id));
    CHECK_OK(pset_destroy(ids[1]));
    CHECK_ERROR(pset_create(nullptr), EFAULT);

    char list[32];
    size_t size = sizeof(list);
    CHECK_OK(sysctlbyname("kern.pset.list", list, &size, nullptr, 0));
    // The destroyed set 2 leaves a gap, and set 3 keeps its number.
    CHECK_TEXT(list, "0:1,1:2,3:2");
    // Two created sets are left, but one of them has number 3.
    CHECK_ERROR(sysctl_set("kern.pset.psets_max", 2), EBUSY);
    CHECK_ERROR(sysctl_set("kern.pset.psets_max", 0x40000001), EINVAL);
    // The default set may not lose its only processor.
    CHECK_ERROR(pset_assign(ids[0], 0, &old), EBUSY);
    CHECK_ERROR(pset_assign(PS_QUERY, 1, &old), EINVAL);

    CHECK_OK(_pset_bind(P_PID, -1, 0, ids[2], &old));
    // PS_QUERY changes nothing and reports the current set, here the one the whole process was
    // just bound to.
    CHECK_OK(_pset_bind(P_LWPID, -1, 0, PS_QUERY, &old));
    CHECK_EQ(old, ids[2]);
    // Destroys the caller's own set, ids[2], which leaves the process in no set, as the query
    // below confirms.
    CHECK_OK(pset_destroy(PS_MYID));
    CHECK_OK(pset_destroy(ids[0]));

    become_user(1000);
    CHECK_OK(_pset_bind(P_PID, -1, 0, PS_QUERY, &old));
    CHECK_EQ(old, PS_NONE);
    CHECK_ERROR(pset_create(&old), EPERM);
}

TEST(the_only_processor_can_be_shielded_but_stays_online)
{
    const int fd = CHECK_OK(open("/dev/cpuctl", O_RDWR));
    int count;
    CHECK_OK(ioctl(fd, IOC_CPU_GETCOUNT, &count));
    CHECK_EQ(count, 1);

    cpustate state = {.index = 0x7fffffff};
    CHECK_ERROR(ioctl(fd, IOC_CPU_GETSTATE, &state), ESRCH);
    // All zero asks for processor 0 to go offline, which is refused as it is the only one.
    state = {};
    CHECK_ERROR(ioctl(fd, IOC_CPU_SETSTATE, &state), EBUSY);

    uint32_t set = 1;
    const intrio_set request = {.cpuset = &set, .cpuset_size = sizeof(set)};
    CHECK_ERROR(sysctl_set("kern.intr.affinity", request), EOPNOTSUPP);
    uint32_t none = 0;
    CHECK_ERROR(sysctl_set("kern.intr.affinity", intrio_set{.cpuset = &none, .cpuset_size = sizeof(none)}),
                EINVAL);
    size_t size = 0;
    CHECK_ERROR(sysctlbyname("kern.intr.list", nullptr, &size, nullptr, 0), EOPNOTSUPP);
    // The call reports EINVAL, yet the state read next must show the processor online with its
    // interrupts off.
    CHECK_ERROR(sysctl_set("kern.intr.nointr", request), EINVAL);
    CHECK_OK(ioctl(fd, IOC_CPU_GETSTATE, &state));
    CHECK(state.online && !state.interrupts);
    CHECK_OK(sysctl_set("kern.intr.intr", request));

    become_user(1000);
    // The descriptor was opened with privilege, but the right is checked again at each change.
    CHECK_ERROR(ioctl(fd, IOC_CPU_SETSTATE, &state), EPERM);
    CHECK_ERROR(sysctl_set("kern.intr.affinity", request), EPERM);
}

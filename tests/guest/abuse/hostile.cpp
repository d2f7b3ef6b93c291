// hostile SEED CALLS [LAST]: an unprivileged program makes random system calls, ioctls and sysctls, with
// boundary values, stale descriptors and bad or racing pointers, from several threads, and runs random
// instruction words.
//
// Each batch of calls runs in a process of its own, which may crash, hang or replace itself: SIGKILL ends it.
// The kernel must survive all of it, leave the process as powerless as it began, and return the pools that
// processes use to their level. A finding is repeated by the seed and batch that check_context reports.
//
// Most batches leave out the calls that would end or replace their own process, so that they make the calls
// they plan; batches of their own make those calls, and others run random instruction words. The program
// counts the calls that were made, and says how many of those it planned.
#include "abi/mman.h"
#include "abi/reboot.h"
#include "abi/socket.h"
#include "abi/sysctl.h"
#include "abi/time.h"
#include "abi/ucontext.h"
#include "abi/vmstat.h"
#include "abuse/known_requests.h"
#include "check.h"
#include "kern/alloc/debug_fill.h"

static constexpr uid_t NOBODY_IN_PARTICULAR = 1000;
static constexpr size_t PAGE_SIZE = 4096;
static constexpr unsigned BATCH = 500;            // calls in one process
static constexpr unsigned ENDING_BATCH = 50;      // calls in one that may end itself
static constexpr unsigned SPECIAL_EVERY = 10;     // batches: one that ends itself, one of instructions
static constexpr int64_t PATIENCE_US = 4'000'000; // a batch that takes longer than this is killed
static constexpr int FIRST_FD = 3, FDS = 12;
static constexpr const char* SECRET = "/tmp/hostile-secret";
static constexpr const char* ULTRIX_PROGRAM = "/tests/abuse/hostile-ultrix"; // made by the system test
static constexpr int ULTRIX_TALLY_FD = 100; // the Ultrix program writes a byte here for each call it makes

// What a batch found, told through memory it shares with the supervisor rather than through its exit status,
// which its own calls may choose.
enum class outcome : unsigned { unfinished, done, leaked, privileged };
enum class batch_kind { calls, endings, instructions, ultrix, ultrix_endings };

// The calls that would only make the batch's own process go away, replace it or copy it, and those that
// would send it a signal of any kind, are made only in batches of their own.
static constexpr int ENDING_CALLS[] = {
    SYS__exit,
    SYS_fork,
    SYS_vfork,
    SYS___vfork14,
    SYS___clone,
    SYS_execve,
    SYS_fexecve,
    SYS_posix_spawn,
    SYS__lwp_exit,
    SYS_kill,
    SYS__lwp_kill,
    SYS_sigqueueinfo,
    SYS_compat_43_killpg,
    SYS_setcontext,
    SYS_compat_13_sigreturn,
    SYS_compat_16___sigreturn14,
    SYS_ptrace,
    SYS_sigsuspend,
    SYS_compat_13_sigsuspend,
    SYS__lwp_suspend,
    SYS_obreak,
    SYS_setrlimit,
    SYS_compat_43_setrlimit,
    SYS_shmat,
    SYS_shmdt,
    SYS_syscall,
    SYS___syscall,
};
// Elsewhere, calls that change the address space change only the racing page, not the program's own.
static constexpr int ADDRESS_CALLS[] = {SYS_munmap, SYS_mprotect, SYS_madvise, SYS_minherit, SYS_mremap};
static constexpr uintptr_t MAP_FIXED_FLAG = 0x10;
// Calls that would wait for ever are cut short by a timer; its handler does nothing.
static constexpr long INTERRUPT_US = 20'000;
static constexpr int HIGHEST_CALL = 560; // some past the table's end
static constexpr unsigned MAX_LEVELS = 6;

static constinit test_random dice(0);

static const char* const PATHS[] = {
    "/tmp/hostile/file",
    "/tmp/hostile",
    "/tmp/hostile/missing/x",
    "/dev/null",
    "",
    "/",
    "..",
    "/tmp/hostile/fifo",
    "/etc",
    "/tests/exec/probe",
    SECRET,
    "/dev/ptmx",
    "/tmp/hostile/link",
};
// Devices anyone may open, some only for reading, and two that refuse an unprivileged program.
static const char* const DEVICES[] = {
    "/dev/null",  "/dev/zero",   "/dev/full",   "/dev/urandom",  "/dev/random", "/dev/ptmx",
    "/dev/ptm",   "/dev/ptyp0",  "/dev/ttyp0",  "/dev/tty",      "/dev/cpuctl", "/dev/watchdog",
    "/dev/ksyms", "/dev/drvctl", "/dev/sysmon", "/dev/clockctl", "/dev/wsmux0",
};
static constexpr char IOCTL_GROUPS[] = "tdrWefFSimMbsqgDZzkpPaAcCnlvVxy";

static char* scratch; // a few pages the calls may read and write
static char* edge;    // the last bytes of a mapping followed by a hole
static char* racing;  // a page that another thread maps, unmaps and protects meanwhile
static constexpr size_t LONG_PATH = 1100;
static char* long_path; // in a page of its own, followed by a hole: what the kernel writes there stays there

static uintptr_t pointer_to(const void* address) { return reinterpret_cast<uintptr_t>(address); }

static uintptr_t descriptor()
{
    return dice.below(8) ? FIRST_FD + dice.below(FDS) : dice.below(4) ? dice.below(3) : dice.below(1024);
}

// Mostly a request that some driver knows, perhaps with its size or direction bent; else a made-up one.
static uintptr_t random_request()
{
    if (dice.below(3)) {
        const ioctl_word known = KNOWN_REQUESTS[dice.below(countof(KNOWN_REQUESTS))];
        switch (dice.below(8)) {
        case 0:
            return known ^ (IOC_DIRMASK & ioctl_word(dice.next()));
        case 1:
            return (known & ~(IOCPARM_MASK << IOCPARM_SHIFT)) |
                   (dice.below(IOCPARM_MASK + 1) << IOCPARM_SHIFT);
        default:
            return known;
        }
    }
    static constexpr ioctl_word DIRECTIONS[] = {IOC_VOID, IOC_OUT, IOC_IN, IOC_INOUT};
    static constexpr uint32_t LENGTHS[] = {0, 1, 2, 4, 8, 12, 16, 32, 64, 128, 256, 1024, 4096, 8191};
    const uint32_t length = dice.below(8) ? LENGTHS[dice.below(countof(LENGTHS))] : dice.below(8192);
    return ioctl_encode(DIRECTIONS[dice.below(4)], IOCTL_GROUPS[dice.below(sizeof(IOCTL_GROUPS) - 1)],
                        dice.below(dice.below(2) ? 16 : 256), length);
}

static uintptr_t argument()
{
    switch (dice.below(20)) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        return uintptr_t(-1);
    case 3:
        return 0x7fffffff;
    case 4:
        return 0x80000000;
    case 5:
        return dice.below(64);
    case 6:
    case 7:
        return dice.next();
    case 8:
    case 9:
        return pointer_to(scratch + dice.below(3) * 4 + (dice.below(4) ? 0 : dice.below(8192)));
    case 10:
        return pointer_to(edge + PAGE_SIZE - 1 - dice.below(16));
    case 11:
        return 0x80000000 + dice.below(4) * 0x20000000 + dice.below(0x100000) * 4; // the kernel's own
    case 12:
    case 13:
        return descriptor();
    case 14:
        return pointer_to(PATHS[dice.below(countof(PATHS))]);
    case 15:
        return pointer_to(long_path + dice.below(64));
    case 16:
        return pointer_to(racing + dice.below(PAGE_SIZE));
    case 17:
        return 0x7fffffff - dice.below(64); // strings and records that run into the kernel
    case 18:
        return random_request();
    default:
        return dice.below(4096);
    }
}

struct call_record {
    int number;
    uintptr_t arguments[8];
};

// The last calls of a batch, in memory it shares with the supervisor, which shows them with a finding.
static constexpr unsigned RECENT = 12;
struct recent_calls {
    unsigned count; // every call made, by every batch and its threads
    unsigned made;  // those that the batches' own loops made
    outcome found;  // by the batch that runs now
    call_record ring[RECENT];
};
static recent_calls* recent;

static void open_descriptors()
{
    for (int fd = FIRST_FD; fd < FIRST_FD + FDS; fd++)
        close(fd);
    int pair[2];
    if (pipe(pair) == 0 && socketpair(AF_LOCAL, dice.below(2) ? SOCK_STREAM : SOCK_DGRAM, 0, pair) == 0)
        kqueue();
    open("/tmp/hostile/file", O_RDWR | O_CREAT, 0644);
    open("/tmp/hostile", O_RDONLY);
    for (int i = 0; i < 4; i++)
        open(DEVICES[dice.below(countof(DEVICES))], dice.below(2) ? O_RDWR : O_RDONLY);
    close(FIRST_FD + dice.below(FDS)); // and one that is stale
}

static int perform(const call_record& call)
{
    recent->ring[recent->count++ % RECENT] = call;
    const uintptr_t* a = call.arguments;
    return syscall(call.number, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

static void show_recent_calls()
{
    for (unsigned i = recent->count > RECENT ? recent->count - RECENT : 0; i < recent->count; i++) {
        const call_record& call = recent->ring[i % RECENT];
        const uintptr_t* a = call.arguments;
        dprintf(STDERR, "call %u: %d (%x, %x, %x, %x, %x, %x, %x, %x)\n", i, call.number, a[0], a[1], a[2],
                a[3], a[4], a[5], a[6], a[7]);
    }
}

// The nodes of the sysctl tree, found before the first batch: random paths seldom get past the first level.
struct known_node {
    int path[MAX_LEVELS];
    unsigned levels;
};
static constexpr unsigned MOST_NODES = 4096;
static known_node* known_nodes;
static unsigned known_node_count;

static void find_nodes(const int* path, unsigned levels)
{
    size_t count;
    sysctlnode* children = sysctl_children(path, levels, &count);
    for (size_t i = 0; i < count && known_node_count < MOST_NODES; i++) {
        known_node& node = known_nodes[known_node_count++];
        memcpy(node.path, path, levels * sizeof(*path));
        node.path[levels] = children[i].sysctl_number;
        node.levels = levels + 1;
        if ((children[i].sysctl_flags & SYSCTL_TYPE_MASK) == SYSCTL_TYPE_NODE && node.levels < MAX_LEVELS &&
            !(children[i].sysctl_flags & SYSCTL_F_ALIAS))
            find_nodes(node.path, node.levels);
    }
    free(children);
}

// A sysctl that means something: a known node, perhaps with a level or an operation after it, or a real
// first level and further levels that are small numbers or queries.
static void random_sysctl()
{
    static constexpr int OPERATIONS[] = {SYSCTL_OP_QUERY,   SYSCTL_OP_DESCRIBE,  SYSCTL_OP_CREATE,
                                         SYSCTL_OP_DESTROY, SYSCTL_OP_CREATESYM, SYSCTL_OP_MMAP,
                                         SYSCTL_OP_EOL};
    int name[MAX_LEVELS + 1];
    unsigned levels = 0;
    if (known_node_count && dice.below(2)) {
        const known_node& node = known_nodes[dice.below(known_node_count)];
        memcpy(name, node.path, node.levels * sizeof(*name));
        levels = node.levels;
        if (dice.below(4) == 0)
            name[levels++] = dice.below(2) ? OPERATIONS[dice.below(countof(OPERATIONS))] : int(argument());
    } else {
        levels = 1 + dice.below(MAX_LEVELS);
        for (unsigned i = 0; i < levels; i++)
            name[i] = dice.below(6)   ? dice.below(i == 0 ? 10 : 80)
                      : dice.below(2) ? SYSCTL_OP_QUERY
                                      : int(argument());
    }
    static constexpr size_t NEW_SIZES[] = {1, 4, 8, sizeof(sysctlnode), 0};
    size_t size = dice.below(4) ? dice.below(8192) : size_t(argument());
    const uintptr_t new_value = dice.below(2) ? 0 : dice.below(2) ? pointer_to(scratch) : argument();
    const size_t new_size = dice.below(4) ? NEW_SIZES[dice.below(countof(NEW_SIZES))] : argument();
    perform({SYS_sysctl,
             {pointer_to(name), levels, dice.below(4) ? pointer_to(scratch) : argument(),
              dice.below(4) ? pointer_to(&size) : argument(), new_value, new_size}});
}

static bool ends_itself(int number)
{
    for (int ending : ENDING_CALLS)
        if (number == ending)
            return true;
    return false;
}

static void random_call(bool endings = false)
{
    int number = dice.below(HIGHEST_CALL);
    if (endings && dice.below(3) == 0)
        number = ENDING_CALLS[dice.below(countof(ENDING_CALLS))];
    else if (!endings && ends_itself(number))
        number = SYS_getpid;

    switch (dice.below(10)) {
    case 0:
        perform({SYS_ioctl, {descriptor(), random_request(), argument()}});
        return;
    case 1:
        random_sysctl();
        return;
    default:
        break;
    }
    call_record call = {number, {}};
    for (uintptr_t& value : call.arguments)
        value = argument();
    if (!endings) {
        for (int confined : ADDRESS_CALLS)
            if (number == confined) {
                call.arguments[0] = call.arguments[2] = pointer_to(racing);
                call.arguments[1] = call.arguments[3] = PAGE_SIZE;
            }
        if (number == SYS_mmap && (call.arguments[3] & MAP_FIXED_FLAG))
            call.arguments[0] = pointer_to(racing);
    }
    if (perform(call) == 0 && (number == SYS_fork || number == SYS_vfork || number == SYS___vfork14))
        _exit(0); // a copy would only repeat the same calls
}

// The timer's signal is for the batch's own thread, which it is to interrupt; the others keep it out.
static void leave_alarms_to_the_main_thread()
{
    const sigset_t alarm = sigset_t::of(SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, nullptr);
}

static void racer(void*)
{
    leave_alarms_to_the_main_thread();
    for (;;) {
        switch (dice.below(3)) {
        case 0:
            munmap(racing, PAGE_SIZE);
            break;
        case 1:
            mmap(racing, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE | MAP_FIXED, -1, 0);
            break;
        default:
            mprotect(racing, PAGE_SIZE, dice.below(2) ? PROT_READ : PROT_NONE);
        }
        sched_yield();
    }
}

static void caller(void*)
{
    leave_alarms_to_the_main_thread();
    for (;;)
        random_call();
}

// Random words in an executable page: whatever they do, a signal or SIGKILL ends the process.
[[noreturn]] static void run_random_instructions()
{
    auto* words = static_cast<uint32_t*>(
        mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0));
    for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
        words[i] = dice.next();
    mprotect(words, PAGE_SIZE, PROT_READ | PROT_EXEC);
    reinterpret_cast<void (*)()>(words)();
    exit(0);
}

[[noreturn]] static void run_as_ultrix_program(uint32_t seed, unsigned count, bool endings)
{
    char seed_text[16], count_text[16];
    snprintf(seed_text, sizeof(seed_text), "%u", seed);
    snprintf(count_text, sizeof(count_text), "%u", count);
    const char* const arguments[] = {ULTRIX_PROGRAM, seed_text, count_text, endings ? "1" : "0", nullptr};
    // Its handler does not survive the exec, so the timer must not either; without it, only descriptors that
    // never block keep the program's calls from waiting for ever.
    for (int fd = FIRST_FD; fd < FIRST_FD + FDS; fd++)
        fcntl(fd, F_SETFL, O_NONBLOCK);
    const itimerval stopped = {};
    syscall(SYS_setitimer, ITIMER_REAL, &stopped, nullptr);
    execve(ULTRIX_PROGRAM, arguments, nullptr);
    exit(0);
}

// Within a batch, its own calls may have left it unable to open anything at all; a clean process of the
// user, which the supervisor starts after each batch, checks the rest.
static bool still_powerless(bool thoroughly = true)
{
    if (getuid() != NOBODY_IN_PARTICULAR || geteuid() != NOBODY_IN_PARTICULAR)
        return false;
    const int secret = open(SECRET, O_RDONLY);
    if (secret >= 0 || (thoroughly && errno != EACCES))
        return false;
    return !thoroughly || (reboot(RB_HALT, nullptr) < 0 && errno == EPERM);
}

// The test image fills freed kernel memory and new kernel stacks with a pattern; none of it may reach us. The
// other images fill nothing, and there this finds nothing.
static bool leaked(const void* memory, size_t size)
{
    const auto* word = static_cast<const uint32_t*>(memory);
    for (size_t i = 0; i < size / sizeof(*word); i++)
        if (word[i] == FREED_MEMORY_PATTERN)
            return true;
    return false;
}

// A call of the batch's may have stopped the timer, taken its handler away or blocked its signal; the batch
// sets all three again every so often.
static void arm_interrupter()
{
    signal(
        SIGALRM, +[](int) {});
    const sigset_t alarm = sigset_t::of(SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    const itimerval interrupter = {{0, INTERRUPT_US}, {0, INTERRUPT_US}};
    syscall(SYS_setitimer, ITIMER_REAL, &interrupter, nullptr);
}

[[noreturn]] static void finish(outcome found)
{
    recent->found = found;
    exit(0);
}

static void check_for_leaks()
{
    if (leaked(scratch, 3 * PAGE_SIZE) || leaked(edge, PAGE_SIZE))
        finish(outcome::leaked);
}

[[noreturn]] static void run_batch(uint32_t seed, unsigned count, batch_kind kind)
{
    dice = test_random(seed);
    setsid();
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; fd++)
        dup2(null, fd); // the console's settings are not the batch's to change
    // An unknown call number raises SIGSYS, and so on: the batch is to go on, as long as its calls let it.
    for (int signo : {SIGSYS, SIGPIPE, SIGXFSZ, SIGXCPU, SIGTTIN, SIGTTOU, SIGTSTP, SIGVTALRM, SIGPROF,
                      SIGUSR1, SIGUSR2, SIGHUP, SIGINT, SIGTERM, SIGQUIT})
        signal(signo, SIG_IGN);
    arm_interrupter();
    become_user(NOBODY_IN_PARTICULAR);
    if (!still_powerless())
        finish(outcome::privileged);

    auto* mapped = static_cast<char*>(
        mmap(nullptr, 6 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0));
    scratch = mapped;
    edge = mapped + 3 * PAGE_SIZE;
    racing = mapped + 5 * PAGE_SIZE;
    munmap(edge + PAGE_SIZE, PAGE_SIZE);
    long_path = static_cast<char*>(
        mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0));
    munmap(long_path + PAGE_SIZE, PAGE_SIZE);
    memset(long_path, 'x', LONG_PATH - 1);
    check_for_leaks(); // pages fresh from the kernel
    open_descriptors();

    if (kind == batch_kind::instructions) {
        munmap(recent, sizeof(recent_calls)); // random stores must not reach what the supervisor counts
        run_random_instructions();
    }
    if (kind == batch_kind::ultrix || kind == batch_kind::ultrix_endings)
        run_as_ultrix_program(seed, count, kind == batch_kind::ultrix_endings);
    if (dice.below(3) == 0)
        start_thread(racer);
    if (dice.below(3) == 0)
        start_thread(caller);
    for (unsigned i = 0; i < count; i++) {
        recent->made++;
        random_call(kind == batch_kind::endings);
        if (i % 8 == 0)
            check_for_leaks();
        if (i % 16 == 0)
            arm_interrupter();
        if (i % 256 == 0)
            open_descriptors();
    }
    check_for_leaks();
    // Whatever the calls did to this process, they must not have made it more than it was.
    finish(still_powerless(false) ? outcome::done : outcome::privileged);
}

// Ends whatever the batch left behind. Only a process of the user can reach all of the user's processes; it
// counts itself among them, and a user is charged for the threads beyond each process's first.
static void clear_the_field()
{
    const pid_t killer = fork();
    if (killer == 0) {
        become_user(NOBODY_IN_PARTICULAR);
        for (int patience = 2000; patience > 0; patience--) {
            kill(-1, SIGKILL);
            if (sysctl_get<int64_t>("kern.uidinfo.proccnt") == 1 &&
                sysctl_get<int64_t>("kern.uidinfo.lwpcnt") == 0)
                _exit(0);
            sleep_ms(5);
        }
        dprintf(STDERR, "processes %lld, threads %lld remain\n", sysctl_get<int64_t>("kern.uidinfo.proccnt"),
                sysctl_get<int64_t>("kern.uidinfo.lwpcnt"));
        _exit(1);
    }
    CHECK_CHILD(killer);
}

// Killing the batch alone is not enough: a parent waiting in vfork lives until its child has gone.
static void kill_every_process_of_the_user()
{
    const pid_t killer = fork();
    if (killer == 0) {
        become_user(NOBODY_IN_PARTICULAR);
        kill(-1, SIGKILL);
        _exit(0);
    }
    CHECK_CHILD(killer);
}

struct batch_result {
    outcome found;
    unsigned made; // calls
    bool signalled;
};

// Reads what is there, and no more.
static unsigned bytes_waiting(int fd)
{
    char bytes[512];
    unsigned total = 0;
    for (ssize_t got; (got = read(fd, bytes, sizeof(bytes))) > 0;)
        total += got;
    return total;
}

static batch_result run_supervised(uint32_t seed, unsigned count, batch_kind kind)
{
    const bool as_ultrix = kind == batch_kind::ultrix || kind == batch_kind::ultrix_endings;
    int tally[2];
    if (as_ultrix)
        CHECK_OK(pipe2(tally, O_NONBLOCK));
    recent->found = outcome::unfinished;
    const unsigned made_before = recent->made;
    const pid_t pid = fork();
    if (pid == 0) {
        if (as_ultrix)
            dup2(tally[1], ULTRIX_TALLY_FD);
        run_batch(seed, count, kind);
    }
    if (as_ultrix)
        CHECK_OK(close(tally[1]));
    const int64_t deadline = now_us() + PATIENCE_US;
    int status = 0;
    for (unsigned round = 0;; round++) {
        const pid_t found = waitpid(pid, &status, WNOHANG);
        if (found == pid)
            break;
        if (now_us() > deadline && round % 50 == 0)
            kill_every_process_of_the_user();
        sleep_ms(2);
    }
    clear_the_field();

    // A batch that jumps to random code may have stored anywhere in its memory, the shared page included.
    const int64_t counted = int64_t(recent->made) - made_before;
    unsigned made = kind == batch_kind::instructions ? 0 : unsigned(clamp<int64_t>(counted, 0, count));
    if (as_ultrix) {
        made = min(bytes_waiting(tally[0]), count); // a stray write of its own may add to the tally
        CHECK_OK(close(tally[0]));
    }
    return {recent->found, made, WIFSIGNALED(status)};
}

// Whatever a batch did, it must have left no privilege behind for the next of the user's processes.
static bool user_still_powerless()
{
    const pid_t checker = fork();
    if (checker == 0) {
        become_user(NOBODY_IN_PARTICULAR);
        _exit(still_powerless() ? 0 : 1);
    }
    return wait_status(checker) == 0;
}

// Of what processes use, these go when they go. (Turnstiles also come with kernel threads started on first
// use, and a pool behind a cache counts what the cache keeps as out.)
static const char* const WATCHED_POOLS[] = {"pmappl", "pvpl", "execargs"};

// Fewer is fine: a page of ours was paged out. Closing what was in flight in a socket is left to a thread,
// and takes a moment.
static bool back_to_level(const char* pool, uint64_t level)
{
    for (int patience = 100; patience > 0; patience--, sleep_ms(10))
        if (pool_in_use(pool) <= level)
            return true;
    dprintf(STDERR, "%llu in use, %llu before\n", pool_in_use(pool), level);
    show_recent_calls();
    return false;
}

int main(int, char** argv)
{
    const uint32_t seed = number_argument(argv[1]), calls = number_argument(argv[2]);
    const unsigned last = argv[3] ? number_argument(argv[3]) : BATCH;
    mkdir("/tmp/hostile", 0777);
    chown("/tmp/hostile", NOBODY_IN_PARTICULAR, NOBODY_IN_PARTICULAR);
    write_text(SECRET, "only root may read this\n", 0600);
    CHECK_OK(chdir("/tmp/hostile"));
    recent = static_cast<recent_calls*>(
        mmap(nullptr, sizeof(recent_calls), PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0));

    known_nodes = static_cast<known_node*>(calloc(MOST_NODES, sizeof(known_node)));
    find_nodes(nullptr, 0);

    // The first batch settles what is allocated once, on first use.
    run_supervised(seed, BATCH, batch_kind::calls);
    uint64_t level[countof(WATCHED_POOLS)];
    for (size_t i = 0; i < countof(WATCHED_POOLS); i++)
        level[i] = pool_in_use(WATCHED_POOLS[i]);
    const int64_t processes = sysctl_get<int64_t>("kern.uidinfo.proccnt");
    const int64_t threads = sysctl_get<int64_t>("kern.uidinfo.lwpcnt");
    const bool ultrix = access(ULTRIX_PROGRAM, X_OK) == 0;

    uint64_t planned = 0, made = 0, planned_as_ultrix = 0, made_as_ultrix = 0;
    unsigned crashed = 0;
    const auto run_and_judge = [&](uint32_t batch, uint32_t batch_seed, unsigned count, batch_kind kind) {
        check_context("seed %u batch %u", seed, batch);
        const batch_result result = run_supervised(batch_seed, count, kind);
        if (result.found == outcome::privileged || !user_still_powerless()) {
            show_recent_calls();
            check_failed(CHECK_SITE("still_powerless()"), "the batch gained a privilege");
        }
        if (result.found == outcome::leaked) {
            show_recent_calls();
            check_failed(CHECK_SITE("!leaked()"), "freed kernel memory reached the batch");
        }
        if (kind != batch_kind::instructions)
            planned += count;
        made += result.made;
        if (kind == batch_kind::ultrix || kind == batch_kind::ultrix_endings) {
            planned_as_ultrix += count;
            made_as_ultrix += result.made;
        }
        crashed += result.signalled;
        for (size_t i = 0; i < countof(WATCHED_POOLS); i++) {
            check_context("seed %u batch %u, pool %s", seed, batch, WATCHED_POOLS[i]);
            CHECK(back_to_level(WATCHED_POOLS[i], level[i]));
        }
    };
    for (uint32_t batch = 1; batch * BATCH < calls; batch++) {
        const uint32_t batch_seed = seed * 7919 + batch;
        const bool as_ultrix = ultrix && test_random(batch_seed).below(4) == 0;
        run_and_judge(batch, batch_seed, (batch + 1) * BATCH < calls ? BATCH : last,
                      as_ultrix ? batch_kind::ultrix : batch_kind::calls);
        if (batch % SPECIAL_EVERY == 0) {
            run_and_judge(batch, ~batch_seed, ENDING_BATCH,
                          as_ultrix ? batch_kind::ultrix_endings : batch_kind::endings);
            run_and_judge(batch, batch_seed ^ 0x5a5a5a5a, 0, batch_kind::instructions);
        }
    }
    check_context("seed %u", seed);
    CHECK_EQ(sysctl_get<int64_t>("kern.uidinfo.proccnt"), processes);
    CHECK_EQ(sysctl_get<int64_t>("kern.uidinfo.lwpcnt"), threads);
    printf(
        "%llu calls planned, %llu made; as an Ultrix program %llu planned, %llu made; %u batches ended by a "
        "signal, %u sysctl nodes known\n",
        planned, made, planned_as_ultrix, made_as_ultrix, crashed, known_node_count);
    return 0;
}

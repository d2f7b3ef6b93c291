// The first process of the benchmark's machine. It reads an operation's letter and a size from the console,
// runs the operation many times, and prompts again. The simulator counts the instructions between the marks.
#include "abi/mman.h"
#include "abi/mount.h"
#include "runtime.h"

// They differ only so that they keep separate addresses.
extern "C" [[gnu::noipa]] void lap_start() { asm volatile("nop"); }
extern "C" [[gnu::noipa]] void lap_stop() { asm volatile(""); }

static constexpr int LAPS = 101;
static constexpr size_t PAGE = 4096;
static constexpr int READ_WRITE = PROT_READ | PROT_WRITE;
static constexpr char DATA[] = "/tmp/a/data";

alignas(PAGE) static char buffer[4 * PAGE];
static struct stat status;

static void require(bool good)
{
    if (!good) {
        write(STDOUT, "failed\n", 7);
        exit(1);
    }
}

// The operation reports success through its result. This is checked after the second mark, which
// keeps the check out of the count, and the first failed lap ends the program.
static void measure(auto operation)
{
    for (int lap = 0; lap < LAPS; ++lap) {
        lap_start();
        const bool good = operation();
        lap_stop();
        require(good);
    }
}

static void through_a_pipe()
{
    int ends[2];
    pipe(ends);
    measure([&] {
        bool good = true;
        // Each page is read back before the next is written. Nobody else empties the pipe, so
        // writing more than it holds would block for good.
        for (char* page = buffer; page < buffer + sizeof(buffer); page += PAGE)
            good &= write(ends[1], page, PAGE) == PAGE && read(ends[0], page, PAGE) == PAGE;
        return good;
    });
}

static void to_a_child_and_back()
{
    int down[2], up[2];
    pipe(down);
    pipe(up);
    if (fork() == 0) {
        // The child echoes what it reads and never leaves this loop, so it cannot return to the
        // prompt.
        for (;;)
            write(up[1], buffer, read(down[0], buffer, 1));
    }
    measure([&] { return write(down[1], buffer, 1) == 1 && read(up[0], buffer, 1) == 1; });
}

static char* map_pages(void* address, size_t pages, int flags = 0)
{
    return static_cast<char*>(mmap(address, pages * PAGE, READ_WRITE, MAP_ANON | MAP_PRIVATE | flags, -1, 0));
}

static bool touch_new_pages(size_t pages)
{
    char* memory = map_pages(nullptr, pages);
    for (size_t page = 0; page < pages; ++page)
        static_cast<volatile char*>(memory)[page * PAGE] = 1;
    return munmap(memory, pages * PAGE) == 0;
}

static bool run_child(bool executes)
{
    // The name starts with 'c', on which main() returns 0 at once, so /sbin/init has to be this
    // program. argv + 1 points at the null and serves as an empty environment.
    static constexpr const char* argv[] = {"child", nullptr};
    int result;
    const pid_t child = fork();
    if (child == 0)
        _exit(executes ? execve("/sbin/init", argv, argv + 1) : 0);
    return wait4(child, &result, 0, nullptr) == child && result == 0;
}

// The names in /few and /many have four digits. No name is asked for twice, so the name cache is no help.
static void stat_new_names(const char* directory)
{
    constexpr int HASH_MEMORY = 2 << 20; // a machine this small has none by default
    char name[] = "x0000";
    require(sysctlbyname("vfs.ufs.dirhash.maxmem", nullptr, nullptr, &HASH_MEMORY, sizeof(HASH_MEMORY)) == 0);
    chdir(directory);
    measure([&] {
        // Counts the name up as a decimal number with carry: in x0009 the last digit passes '9',
        // becomes '0' and the one before it rises, giving x0010. The 101 laps end at x0101, so the
        // carry never reaches the x.
        for (char* digit = name + 4; ++*digit > '9'; --digit)
            *digit = '0';
        return stat(name, &status) == -1;
    });
}

// Every process marks laps, so each lap ends in the process that runs next.
static void yield_among(int processes)
{
    int gate[2];
    bool child = false;
    pipe(gate);
    for (int made = 1; made < processes && !child; ++made)
        child = fork() == 0;
    // The read below returns only when no process holds the write end any more. The parent closes
    // its own after the last fork, so nobody starts yielding before all exist.
    close(gate[1]);
    read(gate[0], buffer, 1);
    // Shares out about 4 * LAPS laps: 8 processes do 404 / 8 + 4 = 54 each.
    for (int lap = 0; lap < 4 * LAPS / processes + 4; ++lap) {
        lap_start();
        sched_yield();
        lap_stop();
    }
    if (child)
        exit(0);
    while (wait4(WAIT_ANY, nullptr, 0, nullptr) > 0)
        continue;
}

// Every other page is read-only, which keeps the entries apart.
static void fault_among(unsigned entries)
{
    constexpr unsigned STRIDE = 7919;
    char* memory = map_pages(nullptr, entries);
    for (unsigned page = 1; page < entries; page += 2)
        require(mprotect(memory + page * PAGE, PAGE, PROT_READ) == 0);

    // Picks an even page, since the odd ones are read-only, and jumps about: with 512 entries lap
    // 1 takes page 2 * (7919 % 256) = 478 and lap 2 page 444. Needs at least two entries.
    auto page_of = [&](unsigned lap) { return memory + 2 * (lap * STRIDE % (entries / 2)) * PAGE; };
    for (unsigned lap = 0; lap < LAPS; ++lap) {
        volatile char* page = page_of(lap);
        // The page for the next lap is mapped afresh, outside the marks, so that its write faults
        // even if an earlier lap touched it.
        map_pages(page_of(lap + 1), 1, MAP_FIXED);
        lap_start();
        *page = 1;
        lap_stop();
    }
}

static void run(char operation, unsigned size)
{
    const int data = open(DATA, O_RDONLY);
    switch (operation) {
    case '-':
        return measure([] { return true; });
    case 'g':
        return measure([] { return getpid() > 0; });
    case 'o':
        return measure([] { return close(open(DATA, O_RDONLY)) == 0; });
    case 's':
        return measure([] { return stat(DATA, &status) == 0; });
    case 'r':
        return measure([=] { return pread(data, buffer, sizeof(buffer), 0) == sizeof(buffer); });
    case 'p':
        return through_a_pipe();
    case 'b':
        return to_a_child_and_back();
    case 'm':
        return measure([=] { return touch_new_pages(size); });
    case 'f':
    case 'e':
        return measure([=] { return run_child(operation == 'e'); });
    case 'd':
        return stat_new_names(size > 10 ? "/many" : "/few");
    case 'y':
        return yield_among(size);
    case 'v':
        return fault_among(size);
    }
}

int main(int, char** argv)
{
    if (argv[0][0] == 'c')
        return 0;

    // With nothing open yet, the console becomes descriptor 0 and its duplicate 1, the input and
    // output used below.
    dup(open("/dev/console", O_RDWR));
    require(mount_ffs(nullptr, "/", MNT_UPDATE) == 0);
    for (;;) {
        char line[16];
        unsigned size = 0;
        write(STDOUT, "> ", 2);
        read(STDIN, line, sizeof(line));
        // The digits follow the letter directly: m10 gives 1, then 10 * 1 + 0 = 10. A letter alone
        // leaves the size 0.
        for (const char* digit = line + 1; *digit != '\n'; ++digit)
            size = 10 * size + *digit - '0';
        run(line[0], size);
    }
}

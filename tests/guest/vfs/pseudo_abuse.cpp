// pseudo_abuse SEED ROUNDS: calls made up at random on the process, kernel and descriptor file systems, on
// null layers above each of them and on a layer above the layer over the process one, while the mounts come
// and go by forced unmounts. Three processes make the calls at once, each the leader of a session on a
// terminal of its own, beside two idle processes whose files they may read and write. Every call must come
// back.
//
// The program keeps to what it made or opened itself: the console and the root disk can be reached from here
// (descriptors 0 to 2, "rootdev", a process's "cwd" and "root", init's files), and a name that leads to them
// is only ever looked at, never opened, written, revoked or changed.
#include "abi/dirent.h"
#include "abi/fdesc.h"
#include "abi/filio.h"
#include "abi/kernfs.h"
#include "abi/layer.h"
#include "abi/mman.h"
#include "abi/mount.h"
#include "abi/poll.h"
#include "abi/procfs.h"
#include "files.h"
#include "made_up.h"
#include "tty/terminal.h"

static constexpr const char* TOP = "/tmp/ps";
static constexpr const char* OWN = "/tmp/ps/own"; // a file of this program's, which the idle processes hold
static constexpr int CALLS = 150;                 // by each of three processes in a round
static constexpr int HELD = 6;                    // descriptors a process keeps open between its calls
static constexpr int IDLE = 2;

enum kind { PROCESSES, KERNEL, DESCRIPTORS };

struct mount_point {
    const char* path;
    kind shows;
    const char* below; // the tree a layer shows, or null for the file system itself
};

// In the order they are mounted; each layer's tree comes before it.
static constexpr mount_point MOUNTS[] = {
    {"/tmp/ps/p", PROCESSES, nullptr},       {"/tmp/ps/k", KERNEL, nullptr},
    {"/tmp/ps/f", DESCRIPTORS, nullptr},     {"/tmp/ps/lp", PROCESSES, "/tmp/ps/p"},
    {"/tmp/ps/lk", KERNEL, "/tmp/ps/k"},     {"/tmp/ps/lf", DESCRIPTORS, "/tmp/ps/f"},
    {"/tmp/ps/ll", PROCESSES, "/tmp/ps/lp"},
};

// How far a name may be used. Names that may lead to the console, the root disk or this program's own text
// and memory are only looked at.
enum use { LOOK, OPEN, WRITE };

struct node {
    const char* name;
    use most;
};

static constexpr node KERNEL_NODES[] = {
    {"", OPEN},        {"boottime", OPEN}, {"copyright", OPEN}, {"hostname", WRITE}, {"hz", OPEN},
    {"loadavg", OPEN}, {"msgbuf", OPEN},   {"pagesize", OPEN},  {"physmem", OPEN},   {"time", OPEN},
    {"version", OPEN}, {"rootdev", LOOK},  {"rrootdev", LOOK},  {"nothing", OPEN},
};
static constexpr node DESCRIPTOR_NODES[] = {
    {"", OPEN},       {"fd", OPEN},     {"tty", WRITE}, {"stdin", LOOK},
    {"stdout", LOOK}, {"stderr", LOOK}, {"fd/0", LOOK},
};
static constexpr node SYSTEM_NODES[] = {
    {"", OPEN},        {"meminfo", OPEN},  {"cpuinfo", OPEN}, {"uptime", OPEN},
    {"mounts", OPEN},  {"devices", OPEN},  {"stat", OPEN},    {"loadavg", OPEN},
    {"version", OPEN}, {"1/status", LOOK}, {"1/fd/0", LOOK},  {"1/mem", LOOK},
};
// A process's own; those that write into a process are for the idle ones alone.
static constexpr node PROCESS_NODES[] = {
    {"", OPEN},      {"fd", OPEN},   {"task", OPEN},  {"cwd", LOOK},     {"root", LOOK},    {"exe", LOOK},
    {"file", LOOK},  {"emul", OPEN}, {"auxv", OPEN},  {"cmdline", OPEN}, {"environ", OPEN}, {"fpregs", WRITE},
    {"limit", OPEN}, {"map", OPEN},  {"maps", OPEN},  {"mem", WRITE},    {"note", WRITE},   {"notepg", LOOK},
    {"regs", WRITE}, {"stat", OPEN}, {"statm", OPEN}, {"status", OPEN},  {"fd/0", LOOK},    {"fd/2", LOOK},
};

static constinit test_random dice(0);
static pid_t idle[IDLE];
static int held[HELD];
static use held_use[HELD];

alignas(8) static char buffer[8192];
static char path[256];
static bool names_mount_point; // the last path made: a mount's directory, which stays where it is

static uint32_t some_number() { return made_up_number(dice); }

static int64_t some_offset() { return made_up_offset(dice); }

template <size_t N>
static node pick(const node (&nodes)[N])
{
    return nodes[dice.below(N)];
}

// A descriptor number that this process may have: never one of the console's.
static int own_descriptor() { return dice.below(4) ? held[dice.below(HELD)] : 3 + int(dice.below(20)); }

// A name below one of the mounts, and how far it may be used.
static use some_path()
{
    const mount_point& at = MOUNTS[dice.below(countof(MOUNTS))];
    node chosen{"", OPEN};
    char step[48] = "";
    switch (at.shows) {
    case KERNEL:
        chosen = pick(KERNEL_NODES);
        break;
    case DESCRIPTORS:
        if (dice.below(3) == 0) {
            snprintf(step, sizeof step, "fd/%d", own_descriptor());
            chosen = {step, WRITE};
        } else {
            chosen = pick(DESCRIPTOR_NODES);
        }
        break;
    case PROCESSES: {
        if (dice.below(5) == 0) {
            chosen = pick(SYSTEM_NODES);
            break;
        }
        static const char* const SELF[] = {"self", "curproc"};
        char who[16];
        bool idle_one = false;
        switch (dice.below(4)) {
        case 0:
            snprintf(who, sizeof who, "%s", SELF[dice.below(2)]);
            break;
        case 1:
            snprintf(who, sizeof who, "%d", getpid());
            break;
        default:
            snprintf(who, sizeof who, "%d", idle[dice.below(IDLE)]);
            idle_one = true;
        }
        node inside = pick(PROCESS_NODES);
        if (dice.below(4) == 0) {
            snprintf(step, sizeof step, "%s/fd/%d", who, idle_one ? int(dice.below(3)) : own_descriptor());
            chosen = {step, WRITE};
            break;
        }
        snprintf(step, sizeof step, "%s%s%s", who, *inside.name ? "/" : "", inside.name);
        chosen = {step, idle_one || inside.most < WRITE ? inside.most : OPEN};
        if (dice.below(8) == 0) // the link itself, which leads to this process
            chosen = {SELF[dice.below(2)], OPEN};
    }
    }
    snprintf(path, sizeof path, "%s%s%s", at.path, *chosen.name ? "/" : "", chosen.name);
    names_mount_point = !*chosen.name;
    return chosen.most;
}

static void look()
{
    some_path();
    struct stat status;
    struct statvfs fs;
    switch (dice.below(6)) {
    case 0:
        stat(path, &status);
        return;
    case 1:
        lstat(path, &status);
        return;
    case 2:
        readlink(path, buffer, dice.below(2) ? dice.below(64) : sizeof(buffer));
        return;
    case 3:
        access(path, dice.below(8));
        return;
    case 4:
        pathconf(path, dice.below(16) - 1);
        return;
    default:
        statvfs1(path, &fs, dice.below(4));
    }
}

static void keep(int fd, use how)
{
    const int slot = dice.below(HELD);
    if (held[slot] >= 0)
        close(held[slot]);
    held[slot] = fd;
    held_use[slot] = how;
}

static void open_something()
{
    const use how = some_path();
    if (how == LOOK)
        return;
    static constexpr int MODES[] = {O_RDONLY,         O_RDONLY | O_DIRECTORY,     O_WRONLY,
                                    O_RDWR,           O_RDWR | O_TRUNC,           O_WRONLY | O_APPEND,
                                    O_RDWR | O_CREAT, O_RDONLY | O_CREAT | O_EXCL};
    int mode = MODES[dice.below(countof(MODES))];
    if (how < WRITE)
        mode &= ~(O_WRONLY | O_RDWR | O_TRUNC | O_APPEND);
    // Nothing may wait: a terminal's output fills up, and a held file is not read from the other end.
    const int fd = open(path, mode | O_NONBLOCK, 0644);
    if (fd >= 0)
        keep(fd, (mode & (O_WRONLY | O_RDWR)) ? WRITE : OPEN);
}

static void change_something()
{
    const use how = some_path();
    if (how == LOOK)
        return;
    static char other[256];
    memcpy(other, path, sizeof other);
    // A mount's directory may be uncovered for a moment, and is then the root file system's.
    const bool fixed = names_mount_point;
    if (some_path() == LOOK)
        memcpy(path, other, sizeof path);
    const bool renaming = !fixed && !names_mount_point;
    const timeval times[2] = {{int64_t(some_number()), 0}, {0, int32_t(some_number() % 2000000)}};
    switch (dice.below(11)) {
    case 0:
    case 1:
        revoke(other);
        return;
    case 2:
        change_mode(dice, other);
        return;
    case 3:
        change_owner(dice, other);
        return;
    case 4:
        if (how == WRITE)
            truncate(other, some_offset());
        return;
    case 5:
        utimes(other, dice.below(2) ? times : nullptr);
        return;
    case 6:
        if (renaming)
            rename(other, path);
        return;
    case 7:
        if (renaming)
            link(other, path);
        return;
    case 8:
        if (!fixed)
            unlink(other);
        return;
    case 9:
        mkdir(other, 0755);
        return;
    default:
        if (!fixed)
            rmdir(other);
    }
}

// A mapping of a file that a revoke or a forced unmount may take away: touched in a child, which may die.
static void map(int fd, bool writing)
{
    const size_t length = 4096 * (1 + dice.below(3));
    const pid_t child = fork();
    if (child != 0) {
        if (child > 0)
            wait_status(child);
        return;
    }
    const int protection = writing && dice.below(2) ? PROT_READ | PROT_WRITE : PROT_READ;
    void* at = mmap(nullptr, length, protection, dice.below(2) ? MAP_SHARED : MAP_PRIVATE, fd,
                    dice.below(4) ? 0 : some_offset() & ~int64_t{4095});
    if (at != reinterpret_cast<void*>(-1)) {
        volatile char* bytes = static_cast<char*>(at);
        for (size_t i = 0; i < length; i += 1024)
            (void)bytes[i];
        if (protection & PROT_WRITE)
            bytes[dice.below(length)] = 1;
        munmap(at, length);
    }
    _exit(0);
}

static void use_held()
{
    const int slot = dice.below(HELD);
    const int fd = held[slot];
    if (fd < 0)
        return open_something();
    const bool writing = held_use[slot] == WRITE;
    struct stat status;
    struct statvfs fs;
    int waiting;
    pollfd polled = {.fd = fd, .events = short(POLLIN | POLLOUT), .revents = 0};
    switch (dice.below(14)) {
    case 0:
    case 1:
        read(fd, buffer, dice.below(2) ? dice.below(64) : sizeof(buffer));
        return;
    case 2:
        pread(fd, buffer, dice.below(sizeof(buffer)), some_offset());
        return;
    case 3:
        if (writing)
            write(fd, buffer, dice.below(2) ? dice.below(32) : dice.below(sizeof(buffer)));
        return;
    case 4:
        if (writing)
            pwrite(fd, buffer, dice.below(64), some_offset());
        return;
    case 5:
        lseek(fd, some_offset(), dice.below(4));
        return;
    case 6:
        getdents(fd, buffer, dice.below(2) ? dice.below(600) : sizeof(buffer));
        return;
    case 7:
        fstat(fd, &status);
        fstatvfs1(fd, &fs, dice.below(4));
        return;
    case 8:
        map(fd, writing);
        return;
    case 9:
        ioctl(fd, FIONREAD, &waiting);
        poll(&polled, 1, 0);
        return;
    case 10:
        if (writing)
            ftruncate(fd, some_offset());
        else
            fsync(fd);
        return;
    case 11:
        fchmod(fd, made_up_mode(dice));
        fchown(fd, made_up_owner(dice), -1);
        return;
    case 12:
        if (const int copy = dup(fd); copy >= 0)
            keep(copy, held_use[slot]);
        return;
    default:
        close(fd);
        held[slot] = -1;
    }
}

static bool is_mounted(const char* at)
{
    struct stat above, here;
    return stat(TOP, &above) == 0 && stat(at, &here) == 0 && here.st_dev != above.st_dev;
}

static int mount_one(const mount_point& at, int32_t flags)
{
    if (at.below) {
        layer_args arguments{};
        arguments.target = at.below;
        return mount(MOUNT_NULL, at.path, 0, &arguments, sizeof arguments);
    }
    switch (at.shows) {
    case PROCESSES: {
        procfs_args arguments = {PROCFS_ARGSVERSION, flags};
        return mount(MOUNT_PROCFS, at.path, 0, &arguments, sizeof arguments);
    }
    case KERNEL:
        return mount(MOUNT_KERNFS, at.path, 0, nullptr, 0);
    default:
        return mount(MOUNT_FDESC, at.path, 0, nullptr, 0);
    }
}

// A mount taken away under the other processes' calls, forced or not, and usually put back.
static void remount()
{
    const mount_point& at = MOUNTS[dice.below(countof(MOUNTS))];
    if (dice.below(3))
        unmount(at.path, dice.below(4) ? MNT_FORCE : 0);
    if (dice.below(4) && !is_mounted(at.path))
        mount_one(at, dice.below(2) ? PROCFS_ARGS_LINUX : 0);
}

// Somewhere to stand while the mount goes away.
static void change_directory()
{
    if (dice.below(4) == 0) {
        chdir(TOP);
        return;
    }
    if (some_path() == LOOK)
        return;
    if (dice.below(2)) {
        chdir(path);
        return;
    }
    if (const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK); fd >= 0) {
        fchdir(fd);
        close(fd);
    }
}

// The nodes of a process that comes and goes.
static void short_life()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    if (child < 0)
        return;
    char status[64];
    snprintf(status, sizeof status, "%s/%d/status", MOUNTS[dice.below(2) ? 0 : 3].path, child);
    const int fd = open(status, O_RDONLY | O_NONBLOCK);
    const bool reaped_first = dice.below(2);
    if (reaped_first)
        wait_status(child);
    if (fd >= 0) {
        read(fd, buffer, sizeof(buffer));
        close(fd);
    }
    if (!reaped_first)
        wait_status(child);
}

static void rampage(uint32_t own_seed)
{
    dice = test_random(own_seed);
    for (int& fd : held)
        fd = -1;
    terminal own;
    CHECK_OK(setsid());
    CHECK_OK(ioctl(own.slave, TIOCSCTTY, nullptr));
    for (const int fd : {own.master, own.slave}) // reached again through "fd/N", they must not wait either
        CHECK_OK(fcntl(fd, F_SETFL, O_NONBLOCK));
    for (int i = 0; i < CALLS; i++) {
        void (*const calls[])() = {
            look,      look,     open_something,   open_something,   use_held, use_held,
            use_held,  use_held, change_something, change_something, remount,  change_directory,
            short_life};
        calls[dice.below(countof(calls))]();
    }
    chdir("/");
}

// Idles with a file of the program's open, until it is killed or a write into its memory ends it.
static pid_t start_idle()
{
    const pid_t pid = CHECK_OK(fork());
    if (pid == 0) {
        for (int fd = 0; fd < 64; fd++)
            close(fd);
        open(OWN, O_RDWR);
        for (;;)
            sigsuspend(nullptr);
    }
    return pid;
}

int main(int, char** argv)
{
    const unsigned first = number_argument(argv[1]), rounds = number_argument(argv[2]);
    for (int fd = 3; fd < 64; fd++)
        close(fd);
    // Writes past the size limit, a terminal taken away, output to a terminal from the background, and what
    // bytes written to a terminal's master side may send.
    for (const int ignored : {SIGPIPE, SIGXFSZ, SIGHUP, SIGTTIN, SIGTTOU, SIGINT, SIGQUIT, SIGTSTP})
        signal(ignored, SIG_IGN);
    mkdir(TOP, 0755);
    for (const mount_point& at : MOUNTS)
        mkdir(at.path, 0755);
    for (unsigned seed = first; seed < first + rounds; seed++) {
        check_context("seed %u", seed);
        fill_pattern(buffer, sizeof(buffer), seed);
        write_text(OWN, "a file of the program's own\n");
        for (const mount_point& at : MOUNTS)
            CHECK_OK(mount_one(at, seed % 2 ? PROCFS_ARGS_LINUX : 0));
        for (pid_t& pid : idle)
            pid = start_idle();
        const pid_t racers[] = {spawn([&] { rampage(seed * 3); }), spawn([&] { rampage(seed * 3 + 1); }),
                                spawn([&] { rampage(seed * 3 + 2); })};
        for (const pid_t racer : racers)
            CHECK_CHILD(racer);
        for (const pid_t pid : idle) {
            kill(pid, SIGKILL);
            wait_status(pid);
        }
        // Layers first; a mount point may have been mounted more than once.
        // Nothing uses them now, so an unmount that is not forced must succeed as well.
        for (size_t i = countof(MOUNTS); i-- > 0;) {
            while (unmount(MOUNTS[i].path, dice.below(2) ? MNT_FORCE : 0) == 0)
                continue;
            check_context("seed %u, %s", seed, MOUNTS[i].path);
            CHECK_EQ(errno, EINVAL);
        }
    }
    return 0;
}

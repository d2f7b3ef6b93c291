// Steps for tests/system/uvm/test_paging.py, on a machine of 8 MB unless they say otherwise.
#include "abi/event.h"
#include "abi/lfs.h"
#include "abi/mount.h"
#include "abi/resource.h"
#include "abi/socket.h"
#include "abi/swap.h"
#include "memory.h"

constexpr char PARTITION[] = "/dev/sd0b", SWAP_FILE[] = "/swap";
constexpr uint32_t SEED = 5;

extern "C" const char _etext[], _end[];                                  // from the link
static const char* const TEXT_START = reinterpret_cast<char*>(0x400000); // where the link puts the text

static int control_swap(int command, const char* path)
{
    return swapctl(command, const_cast<char*>(path), 0);
}

static char* filled_memory(size_t size, int flags = MAP_PRIVATE)
{
    char* memory = map_memory(size, flags);
    fill_pattern(memory, size, SEED);
    return memory;
}

TEST(add_partition)
{
    // Paging over the mounted root file system would destroy it.
    CHECK_ERROR(control_swap(SWCTL_ON, "/dev/sd0a"), EBUSY);
    CHECK_OK(control_swap(SWCTL_ON, PARTITION));
    CHECK_ERROR(control_swap(SWCTL_ON, PARTITION), EBUSY);
    swap_stat_entry entry;
    CHECK_EQ(swapctl(SWCTL_STATS, &entry, 1), 1);
    CHECK_TEXT(entry.path, PARTITION);
    CHECK_EQ(entry.blocks, 32 * MEGABYTE / 512);
}

TEST(add_file)
{
    // Page-out could not write into a hole, so a file with one is refused at once.
    constexpr char HOLEY[] = "/holey";
    const int fd = CHECK_OK(open(HOLEY, O_CREAT | O_TRUNC | O_RDWR, 0600));
    CHECK_OK(ftruncate(fd, MEGABYTE));
    CHECK_OK(close(fd));
    CHECK_ERROR(control_swap(SWCTL_ON, HOLEY), EINVAL);
    CHECK_OK(unlink(HOLEY));

    CHECK_OK(control_swap(SWCTL_ON, SWAP_FILE));
}

// The log-structured file system writes a changed block anew elsewhere and moves blocks to clean its log:
// page-out, which writes where the block map says, would write over whatever lies there next.
TEST(file_on_a_log_is_refused)
{
    static char chunk[64 * 1024];
    CHECK_OK(mkdir("log", 0755));
    CHECK_OK(mount_block_device(MOUNT_LFS, "/dev/sd1a", "log", 0));
    const int fd = CHECK_OK(open("log/swap", O_CREAT | O_RDWR, 0600));
    for (int i = 0; i < 16; i++)
        CHECK_EQ(write(fd, chunk, sizeof chunk), ssize_t(sizeof chunk));
    CHECK_OK(close(fd));
    sync();
    CHECK_ERROR(control_swap(SWCTL_ON, "log/swap"), EOPNOTSUPP);
    CHECK_OK(unmount("log", 0));
}

TEST(three_times_the_memory)
{
    constexpr size_t HALF = 12 * MEGABYTE;
    const char *own = filled_memory(HALF), *shared = filled_memory(HALF, MAP_SHARED);
    CHECK(vm_statistics().swpginuse > int(16 * MEGABYTE / PAGE));
    CHECK(has_pattern(own, HALF, SEED));
    CHECK(has_pattern(shared, HALF, SEED));
}

TEST(a_little_more_than_the_memory)
{
    CHECK(has_pattern(filled_memory(5 * MEGABYTE), 5 * MEGABYTE, SEED));
    CHECK(vm_statistics().pgswapout > int(MEGABYTE / PAGE));
}

// Wired file pages count among the files, which they put over their share, though the page daemon cannot take
// them: the anonymous pages must still go.
TEST(anonymous_pages_go_while_wired_file_pages_are_over_their_share)
{
    constexpr char NAME[] = "/wired";
    constexpr size_t WIRED = 640 * 1024;
    const int fd = CHECK_OK(open(NAME, O_CREAT | O_TRUNC | O_RDWR, 0600));
    CHECK_OK(unlink(NAME));
    CHECK_OK(ftruncate(fd, WIRED));
    char* file = map_file(fd, WIRED, MAP_SHARED);
    CHECK_OK(mlock(file, WIRED));
    const timespec counted = {2, 0}; // until the counts of the kinds take them in
    CHECK_OK(nanosleep(&counted, nullptr));
    CHECK(has_pattern(filled_memory(5 * MEGABYTE), 5 * MEGABYTE, SEED));
    CHECK_OK(munlock(file, WIRED));
    CHECK_OK(close(fd));
}

TEST(copies_on_write_under_pressure)
{
    constexpr size_t SIZE = 6 * MEGABYTE;
    char* memory = filled_memory(SIZE);
    const auto rewrite = [=](uint32_t seed) {
        CHECK(has_pattern(memory, SIZE, SEED));
        fill_pattern(memory, SIZE, seed);
        CHECK(has_pattern(memory, SIZE, seed));
    };
    const pid_t first = spawn([&] { rewrite(1); }), second = spawn([&] { rewrite(2); });
    CHECK_CHILD(first);
    CHECK_CHILD(second);
    CHECK(has_pattern(memory, SIZE, SEED));
}

TEST(removal_brings_pages_back)
{
    const char *own = filled_memory(MEGABYTE), *shared = filled_memory(MEGABYTE, MAP_SHARED);
    char* ballast = filled_memory(10 * MEGABYTE);
    swap_stat_entry entry;
    CHECK_EQ(swapctl(SWCTL_STATS, &entry, 1), 1);
    CHECK_ERROR(control_swap(SWCTL_OFF, entry.path), ENOMEM);

    CHECK_OK(munmap(ballast, 10 * MEGABYTE));
    CHECK(vm_statistics().swpgonly > 0);
    CHECK_OK(control_swap(SWCTL_OFF, entry.path));
    const uvm_statistics after = vm_statistics();
    CHECK_EQ(after.swpginuse, 0);
    CHECK_EQ(after.swpgonly, 0);
    CHECK_EQ(after.swpages, 0);
    CHECK(has_pattern(own, MEGABYTE, SEED));
    CHECK(has_pattern(shared, MEGABYTE, SEED));
}

TEST(hog_is_killed)
{
    CHECK_KILLED(spawn([] { memset(map_memory(64 * MEGABYTE), 1, 64 * MEGABYTE); }), SIGKILL);
}

// Run by the step below, as another user in a copy of this program: each takes what it can of one thing,
// and naps for good.
static void nap_for_good()
{
    for (;;)
        sleep_ms(1000);
}

// All but what the page daemon keeps free.
TEST(hoard_memory)
{
    constexpr size_t SIZE = 64 * MEGABYTE, BATCH = 16 * PAGE;
    char* memory = map_memory(SIZE);
    for (size_t offset = 0; offset < SIZE; offset += BATCH) {
        const auto figures = sysctl_get<uvmexp_sysctl>("vm.uvmexp2");
        if (figures.free_pages < figures.free_target + 16 && figures.filepages + figures.execpages < 64)
            break;
        memset(memory + offset, 1, BATCH);
    }
    nap_for_good();
}

TEST(hoard_pipes)
{
    static char data[16384];
    for (int ends[2]; pipe2(ends, O_NONBLOCK) == 0;)
        while (write(ends[1], data, sizeof(data)) > 0) {
        }
    nap_for_good();
}

TEST(hoard_socket_buffers)
{
    static char data[8192];
    for (int pair[2]; socketpair(AF_LOCAL, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) == 0;)
        while (write(pair[0], data, sizeof(data)) > 0) {
        }
    nap_for_good();
}

TEST(hoard_processes)
{
    while (fork() > 0) {
    }
    nap_for_good();
}

// Root's notes are bounded by nothing but memory: once that is gone the program is killed out of swap, and
// gives back what it took.
TEST(notes_beyond_memory)
{
    CHECK_KILLED(spawn([] {
                     const int kq = CHECK_OK(kqueue());
                     for (uintptr_t ident = 0;; ident++) {
                         const struct kevent note = {ident, EVFILT_USER, EV_ADD, 0, 0, 0, 0};
                         CHECK_OK(kevent(kq, &note, 1, nullptr, 0, nullptr));
                     }
                 }),
                 SIGKILL);
}

// On 64 MB without swap the page daemon can take only text, which the napping hoarders need back. Once
// nothing can be reclaimed, those waiting for theirs must fail, and be killed as one that wants a page of its
// own is: were they all left waiting, nobody would ever give memory back, not even once they are sent
// SIGKILL.
TEST(hoarders_that_lost_their_text_are_killed)
{
    constexpr char COPY[] = "hoarder";
    constexpr uid_t HOARDER = 1000;
    size_t size;
    char* program = read_file("/tests/uvm/paging", &size);
    write_file(COPY, program, size, 0755);
    free(program);

    // This program's own text stays; its data, with nowhere to go, stays anyway. The hoarders are started
    // with vfork: a forked copy would share this program's pages until it ran the hoarder, and a store to
    // one of them meanwhile would want a page that may no longer be had, and this program would be killed.
    const size_t text_size = _etext - TEXT_START;
    CHECK_OK(mlock(TEXT_START, text_size));
    pid_t group = 0;
    for (const char* step : {"hoard_memory", "hoard_pipes", "hoard_socket_buffers", "hoard_processes"}) {
        const char* argv[] = {COPY, step, nullptr};
        const gid_t gid = HOARDER;
        const pid_t hoarder = CHECK_OK(vfork());
        if (hoarder == 0) {
            if (setpgid(0, group) == 0 && setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(HOARDER) == 0)
                execve(COPY, const_cast<char**>(argv), nullptr);
            _exit(1);
        }
        note_child(hoarder);
        group = group ?: hoarder;
        sleep_ms(5000);
    }
    sleep_ms(20000);
    CHECK_OK(kill(-group, SIGKILL));
    CHECK_OK(munlock(TEXT_START, text_size));
}

constexpr size_t STACK_KEPT = 4 * PAGE;

// Wires this program's text, data and stack: every frame from the arguments down to this one, whose callers
// go on using theirs, and STACK_KEPT below for the calls still to come. Wiring is not inherited.
static void keep_own_pages()
{
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & ~(PAGE - 1);
    const auto top = (reinterpret_cast<uintptr_t>(environ) | (PAGE - 1)) + 1;
    const uintptr_t bottom = here + PAGE - STACK_KEPT;
    CHECK_OK(mlock(TEXT_START, _end - TEXT_START));
    CHECK_OK(mlock(reinterpret_cast<void*>(bottom), top - bottom));
}

// Takes all memory and holds it for a while, and writes a byte to `told` once it has. It asks for each page
// by a read, whose copy fails rather than kill it, keeps its own pages wired, and runs ahead of the others
// to take what comes free. Its session is its own, out of reach of its parent's hang-up.
static void hold_all_memory(int told, int64_t hold_us)
{
    constexpr size_t SIZE = 64 * MEGABYTE;
    CHECK_OK(setsid());
    keep_own_pages();
    CHECK_OK(setpriority(PRIO_PROCESS, 0, PRIO_MIN));
    char* memory = map_memory(SIZE);
    const int zero = CHECK_OK(open("/dev/zero", O_RDONLY));
    size_t offset = 0;
    bool have_told = false;
    for (int64_t end = 0; !have_told || now_us() < end;) {
        if (offset < SIZE && read(zero, memory + offset, 1) == 1) {
            offset += PAGE;
            continue;
        }
        if (!have_told) {
            have_told = write(told, "", 1) == 1;
            end = now_us() + hold_us;
        }
    }
}

static pid_t start_memory_holder(int told, int64_t hold_us)
{
    const pid_t holder = CHECK_OK(fork());
    if (holder == 0) {
        hold_all_memory(told, hold_us);
        _exit(0);
    }
    return holder;
}

static void await_byte(int fd)
{
    char byte;
    CHECK_EQ(read(fd, &byte, 1), 1);
}

// Run by the console's shell in place of itself: when it ends, init starts the next shell while memory is
// held.
TEST(init_starts_a_shell_while_memory_is_held)
{
    int ends[2];
    CHECK_OK(pipe(ends));
    start_memory_holder(ends[1], 40'000'000);
    await_byte(ends[0]);
}

// With sd1 a file system with room for a log. The log's buffers cannot be had while memory is held, and the
// mount is refused rather than left waiting; once memory is back, it goes through.
TEST(a_log_without_memory_is_refused)
{
    constexpr char MOUNT_POINT[] = "mnt", DEVICE[] = "/dev/sd1a";
    CHECK_OK(mkdir(MOUNT_POINT, 0755));
    keep_own_pages(); // this process goes on while the holder has all memory: a new stack page would kill it
    int ends[2];
    CHECK_OK(pipe(ends));
    const pid_t holder = start_memory_holder(ends[1], 30'000'000);
    await_byte(ends[0]);
    CHECK_ERROR(mount_ffs(DEVICE, MOUNT_POINT, MNT_LOG), ENOMEM);
    CHECK_EQ(wait_status(holder), 0);
    CHECK_OK(mount_ffs(DEVICE, MOUNT_POINT, MNT_LOG));
    CHECK_OK(unmount(MOUNT_POINT, 0));
}

TEST(mapped_file_larger_than_memory)
{
    constexpr size_t SIZE = 10 * MEGABYTE;
    const int fd = CHECK_OK(open("/mapped", O_CREAT | O_RDWR, 0644));
    CHECK_OK(ftruncate(fd, SIZE));
    char* shared = map_file(fd, SIZE, MAP_SHARED);
    fill_pattern(shared, SIZE, SEED);
    CHECK(has_pattern(shared, SIZE, SEED));
    memset(map_file(fd, PAGE, MAP_PRIVATE), 0, PAGE);
    CHECK_OK(msync(shared, SIZE, MS_SYNC));
    CHECK_OK(fsync_range(fd, FFILESYNC | FDISKSYNC, 0, 1)); // the inode, and the disk's own cache
}

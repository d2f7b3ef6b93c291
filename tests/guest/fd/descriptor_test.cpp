/*
 * Checks how the kernel numbers, copies, limits and lists a process's descriptors, and which
 * requests it refuses on them. A test makes its files by relative name through scratch_file() and
 * passes the resulting descriptors to children, which inherit them, so that one process can look
 * at what another holds or has locked. Steps that would kill the caller, replace its program or
 * change its limits for good are mostly done in such a child. The poll test also changes the
 * system-wide kern.maxfiles and must put it back.
 */
#include "abi/fileinfo.h"
#include "abi/filio.h"
#include "abi/poll.h"
#include "abi/resource.h"
#include "abi/socket.h"
#include "abi/sysctl.h"
#include "abi/uio.h"
#include "check.h"

static int scratch_file(const char* name = "file") { return CHECK_OK(open(name, O_CREAT | O_RDWR, 0644)); }

// Moves the soft limit only: the hard limit is read first and handed back as it was.
static void allow_descriptors(int count)
{
    rlimit limit;
    CHECK_OK(getrlimit(RLIMIT_NOFILE, &limit));
    limit.rlim_cur = count;
    CHECK_OK(setrlimit(RLIMIT_NOFILE, &limit));
}

TEST(table_grows_and_keeps_its_files)
{
    constexpr int LIMIT = 1110;
    // Duplicates share their file's offset, so the offset tells which file a descriptor belongs
    // to: 0 for "even", 1 for "odd". Descriptor 1001 must be a duplicate of files[1] and report 1.
    const int files[] = {scratch_file("even"), scratch_file("odd")};
    CHECK_OK(lseek(files[1], 1, SEEK_SET));
    const int first = files[1] + 1;
    const auto verify = [&] {
        for (int fd = first; fd < LIMIT; fd++)
            CHECK_EQ(lseek(fd, 0, SEEK_CUR), fd % 2);
    };

    allow_descriptors(LIMIT);
    for (int fd = first; fd < LIMIT; fd++)
        CHECK_EQ(dup(files[fd % 2]), fd);
    // Numbers 0 to 1109 are now taken, so the soft limit leaves none to hand out.
    CHECK_ERROR(dup(STDIN), EMFILE);
    verify();
    // The child repeats the check on the table it got by fork, well after the table has grown.
    CHECK_CHILD(spawn(verify));

    // The numbers lie beside multiples of 32 (1056 is 33 * 32) and are closed out of order, so the
    // search for the lowest free one cannot lean on the last close.
    for (int fd : {1056, 31, 1023, 32})
        CHECK_OK(close(fd));
    // Of the free numbers 31, 32, 1023 and 1056, the lowest that is not below 33 is 1023. Plain
    // dup() then takes the other three in rising order.
    CHECK_EQ(fcntl(STDIN, F_DUPFD, 33), 1023);
    for (int fd : {31, 32, 1056})
        CHECK_EQ(dup(STDIN), fd);

    // The same number past the limit gives a different error for each call.
    CHECK_ERROR(dup2(STDIN, LIMIT), EBADF);
    CHECK_ERROR(fcntl(STDIN, F_DUPFD, LIMIT), EINVAL);
    // Closes 31 and everything above it, which leaves 30 as the highest open descriptor.
    CHECK_OK(fcntl(31, F_CLOSEM, 0));
    CHECK_EQ(fcntl(0, F_MAXFD, 0), 30);
    CHECK_CHILD(spawn([&] { CHECK_EQ(dup(STDIN), 31); }));
    CHECK_OK(close(30));
    CHECK_EQ(fcntl(0, F_MAXFD, 0), 29);
}

TEST(close_on_exec_descriptors_vanish)
{
    const int fd = scratch_file();
    // Tells by the probe's exit status whether the descriptor outlived execve(). The exec happens
    // in a child, so the caller's own descriptor stays open and can be used by the next check.
    const auto is_open_after_exec = [](int descriptor) {
        char number[8];
        snprintf(number, sizeof(number), "%d", descriptor);
        const char* const argv[] = {"probe", "open", number, nullptr};
        return wait_status(spawn([&] { CHECK_OK(execve("/tests/exec/probe", argv, nullptr)); })) == 0;
    };
    CHECK_EQ(dup3(fd, 10, O_CLOEXEC), 10);
    CHECK(!is_open_after_exec(10));
    CHECK_OK(close(10));
    CHECK_EQ(fcntl(fd, F_DUPFD_CLOEXEC, 30), 30);
    CHECK(!is_open_after_exec(30));
    // Descriptor 30 is still open with close-on-exec set; dup2() replaces it and leaves the flag
    // clear.
    CHECK_EQ(dup2(fd, 30), 30);
    CHECK(is_open_after_exec(30));
    CHECK_OK(ioctl(30, FIOCLEX, nullptr));
    CHECK_EQ(fcntl(30, F_GETFD, 0), FD_CLOEXEC);
    CHECK_ERROR(dup3(fd, 11, O_APPEND), EINVAL);
}

TEST(vectors_and_counts_are_checked)
{
    constexpr int SEGMENTS = 12;
    const int fd = scratch_file();
    char text[] = "abcdefghijkl", back[sizeof(text)] = {};
    iovec vector[SEGMENTS];
    // Points the segments at the letters backwards: vector[0] is 'l', vector[11] is 'a'. The file
    // therefore shows the order in which the segments were gathered.
    for (int i = 0; i < SEGMENTS; i++)
        vector[i] = {&text[SEGMENTS - 1 - i], 1};
    CHECK_EQ(writev(fd, vector, SEGMENTS), SEGMENTS);
    CHECK_EQ(pread(fd, back, SEGMENTS, 0), SEGMENTS);
    CHECK_TEXT(back, "lkjihgfedcba");

    CHECK_ERROR(read(fd, back, 0x80000000), EINVAL);
    for (int count : {0, -1, IOV_MAX + 1})
        CHECK_ERROR(readv(fd, vector, count), EINVAL);
    // Each length is acceptable alone, but together they make 0x80000000, one more than a signed
    // 32-bit count can hold.
    vector[0].len = vector[1].len = 0x40000000;
    CHECK_ERROR(writev(fd, vector, 2), EINVAL);
    CHECK_ERROR(write(CHECK_OK(open("file", O_RDONLY)), text, 1), EBADF);
    CHECK_ERROR(read(-1, back, 1), EBADF);
    CHECK_ERROR(ioctl(fd, ioctl_encode(IOC_OUT, 'f', 1, 4097), back), ENOTTY);
}

// With the limits lifted as far as root can, a poll count whose records would not fit in memory, or whose
// size wraps, is refused rather than scanned past its buffer.
TEST(a_poll_count_beyond_memory_is_refused)
{
    constexpr unsigned WRAPS = 0x20000001; // eight bytes a record: the size wraps to 8
    const int maxfiles = sysctl_get<int>("kern.maxfiles");
    CHECK_OK(sysctl_set("kern.maxfiles", int(WRAPS)));
    // The raised descriptor limit belongs to the child and goes away with it.
    const pid_t child = spawn([] {
        rlimit limit = {WRAPS, WRAPS};
        CHECK_OK(setrlimit(RLIMIT_NOFILE, &limit));
        pollfd record = {-1, POLLIN, 0};
        // WRAPS / 2 is 0x10000000, whose size of 0x80000000 does not wrap but is too large to fit.
        for (unsigned count : {WRAPS, WRAPS / 2})
            CHECK_ERROR(poll(&record, count, 0), EINVAL);
        // A negative descriptor is skipped, so a lawful count still succeeds with nothing to
        // report.
        CHECK_EQ(poll(&record, 1, 0), 0);
    });
    // The status is kept and judged only after kern.maxfiles is restored, so a failed child does
    // not leave the raised value behind.
    const int status = wait_status(child);
    CHECK_OK(sysctl_set("kern.maxfiles", maxfiles));
    CHECK_EQ(status, 0);
}

TEST(control_requests_depend_on_the_type)
{
    const int fd = scratch_file();
    int ends[2];
    CHECK_OK(pipe(ends));

    // F_SETFL passes over O_TRUNC, and the access mode stays as the pipe was opened.
    CHECK_OK(fcntl(ends[1], F_SETFL, O_NONBLOCK | O_TRUNC));
    CHECK_EQ(fcntl(ends[1], F_GETFL, 0), O_WRONLY | O_NONBLOCK);
    CHECK_ERROR(fcntl(CHECK_OK(kqueue()), F_SETFL, O_NONBLOCK), ENOTTY);
    CHECK_EQ(fpathconf(ends[0], _PC_PIPE_BUF), PIPE_BUF);
    CHECK_ERROR(flock(ends[0], LOCK_EX), EOPNOTSUPP);
    // posix_fadvise() returns its error instead of setting errno, hence the plain comparison.
    CHECK_EQ(posix_fadvise(ends[0], 0, 0, POSIX_FADV_RANDOM), ESPIPE);
    // INT64_MAX + 1 would overflow the end of the range.
    CHECK_EQ(posix_fadvise(fd, INT64_MAX, 1, POSIX_FADV_DONTNEED), EINVAL);
    CHECK_EQ(write(fd, "data", 4), 4);
    for (int advice = POSIX_FADV_NORMAL; advice <= POSIX_FADV_NOREUSE; advice++)
        CHECK_EQ(posix_fadvise(fd, 0, 0, advice), 0);

    char path[PATH_MAX];
    CHECK_OK(fcntl(fd, F_GETPATH, reinterpret_cast<intptr_t>(path)));
    CHECK_TEXT(base_name(path), "file");
}

TEST(locks_go_with_their_owners)
{
    const int fd = scratch_file();
    struct flock range = {.l_start = 0, .l_len = 10, .l_pid = 0, .l_type = F_WRLCK, .l_whence = SEEK_SET};
    const auto lock_range = [&](int descriptor) {
        return fcntl(descriptor, F_SETLK, reinterpret_cast<intptr_t>(&range));
    };

    // Closing any descriptor of the file drops a record lock.
    CHECK_OK(lock_range(fd));
    // Record locks belong to a process and are not inherited, so only another process can run into
    // this one.
    CHECK_CHILD(spawn([&] { CHECK_ERROR(lock_range(fd), EAGAIN); }));
    CHECK_OK(close(CHECK_OK(dup(fd))));
    CHECK_CHILD(spawn([&] { CHECK_OK(lock_range(fd)); }));

    // Only the last drops a whole-file lock.
    const int other = scratch_file(), copy = CHECK_OK(dup(fd));
    // This lock belongs to the open file that fd and copy share. The separate open behind other
    // conflicts with it even inside one process.
    CHECK_OK(flock(fd, LOCK_EX));
    CHECK_OK(close(fd));
    CHECK_ERROR(flock(other, LOCK_SH | LOCK_NB), EWOULDBLOCK);
    CHECK_OK(close(copy));
    CHECK_OK(flock(other, LOCK_SH | LOCK_NB));
}

TEST(listing_shows_a_shared_file_once_by_file_and_twice_by_process)
{
    // Needs more than 32 bits, and is unusual enough to pick out this test's file among the
    // records.
    constexpr off_t MARK = 0x123456789;
    const int fd = scratch_file();
    CHECK_EQ(lseek(fd, MARK, SEEK_SET), MARK);
    CHECK_OK(dup(fd));

    const auto sightings = [&](int operation, pid_t pid) {
        const int name[] = {CTL_KERN, KERN_FILE2, operation, pid, sizeof(file_info), INT32_MAX};
        static file_info records[64];
        // Goes in as the room available and comes back as the bytes filled, which bounds the loop
        // below.
        size_t size = sizeof(records);
        CHECK_OK(sysctl(name, countof(name), records, &size, nullptr, 0));
        int count = 0;
        for (size_t i = 0; i < size / sizeof(file_info); i++)
            count += records[i].offset == MARK && records[i].count == 2 && records[i].pid == getpid();
        return count;
    };
    CHECK_EQ(sightings(KERN_FILE_BYFILE, 0), 1);
    CHECK_EQ(sightings(KERN_FILE_BYPID, getpid()), 2);
    CHECK_EQ(sightings(KERN_FILE_BYPID, 1), 0);

    const int old_name[] = {CTL_KERN, KERN_FILE};
    size_t size;
    auto* old = static_cast<char*>(sysctl_fetch(old_name, countof(old_name), &size));
    int count = 0;
    // Skips the leading 32-bit word, then compares the first eight bytes of each record with the
    // mark. A failed fetch leaves the count at 0.
    for (size_t offset = sizeof(uint32_t); old && offset < size; offset += sizeof(old_file_info))
        count += memcmp(old + offset, &MARK, sizeof(MARK)) == 0;
    CHECK_EQ(count, 1);
}

TEST(unknown_calls_raise_sigsys)
{
    for (int number : {11, 162, 600}) {
        check_context("call %d", number);
        CHECK_KILLED(spawn([&] {
                         // With getpid's number in the first argument: 600 must not act as the indirect call.
                         register int v0 asm("$2") = number;
                         register int a0 asm("$4") = SYS_getpid;
                         // The kernel may also write $3 and $7, its second result and error flag,
                         // so the compiler must not keep values there.
                         asm volatile("syscall" : "+r"(v0) : "r"(a0) : "$3", "$7", "memory");
                     }),
                     SIGSYS);
    }
}

TEST(a_user_who_holds_every_file_leaves_some_to_root)
{
    const int maxfiles = sysctl_get<int>("kern.maxfiles");
    int ready[2];
    CHECK_OK(pipe(ready));
    // Takes files as an ordinary user until refused, then reports through the pipe and holds them
    // until it is killed.
    const pid_t hoarder = spawn([&] {
        become_user(1000);
        rlimit limit;
        CHECK_OK(getrlimit(RLIMIT_NOFILE, &limit));
        CHECK(limit.rlim_max < rlim_t(maxfiles));
        limit.rlim_cur = limit.rlim_max;
        CHECK_OK(setrlimit(RLIMIT_NOFILE, &limit));
        int held = 0;
        while (open("/dev/null", O_RDONLY) != -1)
            held++;
        CHECK(errno == ENFILE || errno == EMFILE);
        // Unless the table is nearly full, the opens that follow would prove nothing.
        CHECK(held > maxfiles * 9 / 10);
        CHECK_EQ(write(ready[1], "!", 1), 1);
        for (;;)
            sleep_ms(1000);
    });
    char byte;
    CHECK_EQ(read(ready[0], &byte, 1), 1);

    int files[20], pipe_ends[2], pair[2];
    for (int& fd : files)
        fd = CHECK_OK(open("/dev/null", O_RDONLY));
    CHECK_OK(pipe(pipe_ends));
    CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, pair));
    for (int fd : files)
        CHECK_OK(close(fd));
    CHECK_OK(kill(hoarder, SIGKILL));
    CHECK_KILLED(hoarder, SIGKILL);
}

// Threads make, watch, wait on, pass around and close one another's descriptors of every kind. Any call may
// fail; every thread must come back, and in the end no file may be left.
#include "abi/event.h"
#include "abi/eventfd.h"
#include "abi/poll.h"
#include "abi/time.h"
#include "abi/wait.h"
#include "check.h"

// Runs SEEDS child processes one after another, in each of which THREADS threads make STEPS random
// calls on one narrow range of descriptor numbers, 10 to 23. With so few numbers, a thread often
// closes or replaces a descriptor that another is using in a call. meddle() ignores most results,
// since what counts is that the calls return. nothing_is_left() starts and joins the threads,
// closes the range now and then to free blocked ones, and compares the system's count of open
// files before and after.
constexpr unsigned THREADS = 5, STEPS = 2000, SEEDS = 3;
constexpr int FIRST_FD = 10, DESCRIPTORS = 14;
constexpr long TIMER_NS = 5'000'000;

static char buffer[8192];
static volatile unsigned finished;

static void meddle(void* seed)
{
    descriptor_dice dice(as_number(seed), FIRST_FD, DESCRIPTORS);
    test_random& random = dice.random;

    for (unsigned step = 0; step < STEPS; step++) {
        const int fd = dice.any();
        const int maybe_nonblocking = random.below(4) ? O_NONBLOCK : 0;
        // The ranges 10 ... 11, 14 ... 15 and 16 ... 17 take two of the 22 values, so waiting on a
        // queue, reading and writing are each twice as likely as any other step.
        switch (random.below(22)) {
        case 0:
            if (int ends[2]; pipe2(ends, maybe_nonblocking) == 0)
                dice.keep(ends[0]), dice.keep(ends[1]);
            break;
        case 1:
            // The result goes to keep() unchecked, so a failed call hands it -1.
            dice.keep(kqueue());
            break;
        case 2:
            dice.keep(eventfd(random.below(2), maybe_nonblocking ? EFD_NONBLOCK : 0));
            break;
        case 3:
            if (const int timer = timerfd_create(CLOCK_MONOTONIC, maybe_nonblocking); timer >= 0) {
                // The period and the first expiry are both 5 ms; a first expiry of zero would
                // leave the timer disarmed.
                const itimerspec every = {{0, TIMER_NS}, {0, TIMER_NS}};
                timerfd_settime(timer, 0, &every, nullptr);
                dice.keep(timer);
            }
            break;
        case 4:
            dice.keep(
                open(random.below(2) ? "file" : "/dev/null", O_RDWR | O_CREAT | maybe_nonblocking, 0644));
            break;
        case 5: {
            char name[16];
            snprintf(name, sizeof(name), "/dev/fd/%d", dice.any());
            dice.keep(open(name, O_RDONLY));
            break;
        }
        case 6:
            // The target number is closed on the way, perhaps while another thread is blocked on
            // it.
            dup2(fd, dice.any());
            break;
        case 7:
            // Takes the lowest free number from 10 up, which lies above 23 when the range is full.
            dice.keep(fcntl(fd, random.below(2) ? F_DUPFD : F_DUPFD_CLOEXEC, FIRST_FD));
            break;
        case 8:
            close(fd);
            break;
        case 9: {
            // On whatever the descriptor holds, or on another descriptor, a process or a timer.
            constexpr uint32_t FILTERS[] = {EVFILT_READ, EVFILT_WRITE, EVFILT_VNODE,
                                            EVFILT_PROC, EVFILT_TIMER, EVFILT_USER};
            const uint32_t filter = FILTERS[random.below(countof(FILTERS))];
            // Timers have only three idents and user events one, so threads that pick the same
            // queue often change the same note.
            const uintptr_t ident = filter == EVFILT_PROC    ? uintptr_t(getpid())
                                    : filter == EVFILT_TIMER ? random.below(3)
                                    : filter == EVFILT_USER  ? 1
                                                             : uintptr_t(dice.any());
            const uint32_t fflags = filter == EVFILT_VNODE  ? NOTE_WRITE | NOTE_DELETE
                                    : filter == EVFILT_PROC ? NOTE_FORK | NOTE_EXIT
                                    : filter == EVFILT_USER ? NOTE_TRIGGER
                                                            : 0;
            const uint32_t flags =
                random.below(4) ? EV_ADD | (random.below(2) ? EV_ONESHOT : EV_CLEAR) : EV_DELETE;
            const struct kevent change = {ident, filter, flags, fflags, 1, 0, 0};
            kevent(fd, &change, 1, nullptr, 0, nullptr);
            break;
        }
        case 10 ... 11: {
            struct kevent events[4];
            const timespec wait = {0, long(random.below(3)) * 2'000'000};
            // One wait in eight has no time limit and may last until the queue is closed.
            kevent(fd, nullptr, 0, events, countof(events), random.below(8) ? &wait : nullptr);
            break;
        }
        case 12: {
            pollfd records[3] = {
                {fd, POLLIN, 0}, {dice.any(), POLLOUT, 0}, {dice.any(), POLLIN | POLLPRI, 0}};
            poll(records, countof(records), random.below(3) * 2);
            break;
        }
        case 13: {
            fd_set read = {}, write = {};
            read.add(fd);
            write.add(dice.any());
            timeval wait = {0, long(random.below(3)) * 2000};
            select(FIRST_FD + DESCRIPTORS, &read, &write, nullptr, &wait);
            break;
        }
        case 14 ... 15:
            read(fd, buffer, random.below(sizeof(buffer)));
            break;
        case 16 ... 17:
            write(fd, buffer, random.below(sizeof(buffer)));
            break;
        case 18:
            // O_NONBLOCK belongs to the open file, so duplicates under other numbers change with
            // it; FD_CLOEXEC belongs to this number alone.
            fcntl(fd, F_SETFL, random.below(2) ? O_NONBLOCK : 0);
            fcntl(fd, F_SETFD, random.below(2) ? FD_CLOEXEC : 0);
            break;
        case 19:
            flock(fd, LOCK_NB | (random.below(3) == 0 ? LOCK_UN : random.below(2) ? LOCK_SH : LOCK_EX));
            break;
        case 20: {
            // A child with a copy of the table, or one that shares it and meddles with it a little.
            const bool sharing = random.below(2);
            // Without CLONE_VM the child has its own memory, so it can go on with the same stack
            // and its draws leave the parent's dice alone. SIGCHLD lets a plain waitpid() find it.
            const pid_t child = sharing ? syscall(SYS___clone, CLONE_FILES | SIGCHLD, 0) : fork();
            if (child == 0) {
                // It holds every descriptor of its copy itself, so it must not wait for good.
                pollfd record = {fd, POLLIN, 0};
                poll(&record, 1, 5);
                if (sharing) {
                    dup2(dice.any(), dice.any());
                    close(dice.any());
                }
                if (random.below(4) == 0) {
                    const char* const argv[] = {"sh", "-c", "exit 0", nullptr};
                    execve("/bin/sh", argv, environ);
                }
                // Also reached when execve() fails; the child must not return into the parent's
                // loop.
                _exit(0);
            }
            if (child > 0)
                waitpid(child, nullptr, 0);
            break;
        }
        default:
            if (random.below(8) == 0)
                unlink("file");
            ftruncate(fd, random.below(sizeof(buffer)));
        }
    }
    finished = finished + 1;
}

TEST(nothing_is_left)
{
    const size_t before = open_files_in_system();
    for (unsigned seed = 0; seed < SEEDS; seed++) {
        CHECK_CHILD(spawn([=] {
            finished = 0;
            // A write to a pipe without readers then fails with EPIPE instead of killing the
            // process.
            CHECK_OK(signal(SIGPIPE, SIG_IGN));
            lwpid_t threads[THREADS];
            for (unsigned i = 0; i < THREADS; i++)
                threads[i] = start_thread(meddle, reinterpret_cast<void*>(seed * THREADS + i));
            // A thread may block on a descriptor that nobody else touches again: closing them all lets it go.
            constexpr unsigned LOOK_MS = 20, CLOSE_EVERY = 10;
            // Counting from 1 puts the first closing after ten looks, about 200 ms, and it is
            // repeated because running threads keep making descriptors that can block.
            for (unsigned look = 1; finished < THREADS; look++) {
                sleep_ms(LOOK_MS);
                if (look % CLOSE_EVERY == 0)
                    for (int fd = FIRST_FD; fd < FIRST_FD + DESCRIPTORS; fd++)
                        close(fd);
            }
            for (const lwpid_t thread : threads)
                join_thread(thread);
        }));
    }
    sleep_ms(500); // for the timers' last notes
    CHECK_EQ(open_files_in_system(), before);
}

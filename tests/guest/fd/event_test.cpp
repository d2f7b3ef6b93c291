/*
 * Checks kqueue: what the filters report and when, how errors come back, how waits end, and how
 * many notes a user may hold. Tests work through queue, where change() registers or fires a note,
 * collect() takes what is pending without sleeping and next() sleeps for one event. Both leave
 * their results in the same events array, so a result must be read before the next call. Tests
 * that alter kern.knote_user_max read the old value first and restore it at the end.
 */
#include "abi/event.h"

#include "abi/mman.h"
#include "abi/poll.h"
#include "abi/resource.h"
#include "abi/time.h"
#include "check.h"

// There is no destructor: the descriptor stays open after the object goes out of scope, until it
// is closed or the process ends. The long chain of queues below depends on that.
struct queue {
    int fd = CHECK_OK(kqueue());
    struct kevent events[24];

    // Passes no event list, so a refused change has nowhere to be recorded and comes back as -1
    // with errno set.
    int change(uintptr_t ident, uint32_t filter, uint32_t flags, uint32_t fflags = 0, int64_t data = 0) const
    {
        const struct kevent request = {ident, filter, flags, fflags, data, 0, 0};
        return kevent(fd, &request, 1, nullptr, 0, nullptr);
    }

    // What is pending now.
    int collect()
    {
        // A zero time-out polls; a null one, as in next(), would sleep until something happens.
        static constexpr timespec at_once = {};
        return CHECK_OK(kevent(fd, nullptr, 0, events, countof(events), &at_once));
    }

    // The reference points into events and is overwritten by the next call that fills the array.
    const struct kevent& next()
    {
        CHECK_EQ(kevent(fd, nullptr, 0, events, 1, nullptr), 1);
        return events[0];
    }
};

TEST(modes_on_a_pipe)
{
    // A plain note reports as long as data remain. EV_CLEAR needs a new write, EV_DISPATCH stays
    // silent until enabled again, and EV_ONESHOT is removed by its first report.
    static constexpr struct {
        uint32_t mode;
        int again, after_more, after_enable; // events reported; -1: the knote is gone
    } modes[] = {{0, 1, 1, 1}, {EV_CLEAR, 0, 1, 1}, {EV_DISPATCH, 0, 0, 1}, {EV_ONESHOT, 0, 0, -1}};

    for (const auto& expected : modes) {
        check_context("mode %#x", expected.mode);
        queue kq;
        int ends[2];
        CHECK_OK(pipe(ends));
        CHECK_OK(kq.change(ends[0], EVFILT_READ, EV_ADD | expected.mode));
        CHECK_EQ(kq.collect(), 0);

        CHECK_EQ(write(ends[1], "abc", 3), 3);
        CHECK_EQ(kq.collect(), 1);
        CHECK_EQ(kq.events[0].data, 3);
        CHECK_EQ(kq.collect(), expected.again);
        CHECK_EQ(write(ends[1], "d", 1), 1);
        CHECK_EQ(kq.collect(), expected.after_more);
        // EV_ENABLE without EV_ADD cannot create a note, so it fails for the one-shot that is gone
        // and the expression gives -1.
        CHECK_EQ(kq.change(ends[0], EVFILT_READ, EV_ENABLE) == 0 ? kq.collect() : -1, expected.after_enable);

        // Closing the watched descriptor takes its note along, even though unread data are left in
        // the pipe.
        CHECK_OK(close(ends[0]));
        CHECK_EQ(kq.collect(), 0);
    }
}

TEST(either_end_sees_the_other_close)
{
    for (int closed : {0, 1}) {
        queue kq;
        int ends[2];
        CHECK_OK(pipe(ends));
        // Watches the end that stays open: with ends[0] closed, the writer at ends[1].
        CHECK_OK(kq.change(ends[1 - closed], closed == 0 ? EVFILT_WRITE : EVFILT_READ, EV_ADD | EV_CLEAR));
        // An empty pipe is already writable, so that first event is taken away here; with
        // EV_CLEAR, what comes next is due to the close.
        kq.collect();
        CHECK_OK(close(ends[closed]));
        CHECK_EQ(kq.collect(), 1);
        CHECK((kq.events[0].flags & EV_EOF) && kq.events[0].data == 0);
        CHECK_OK(close(kq.fd));
    }
}

TEST(failed_changes_are_reported_in_the_event_list)
{
    queue kq;
    // Entries pair by position with errors[] below, so both must be changed together.
    const struct kevent changes[] = {
        {0, 77, EV_ADD, 0, 0, 0, 0},
        {0x80000000, EVFILT_READ, EV_ADD, 0, 0, 0, 0},
        {1, EVFILT_USER, EV_DELETE, 0, 0, 0, 0},
        {1, EVFILT_TIMER, EV_ADD, 0, 0, 0, 0},
        {1, EVFILT_TIMER, EV_ADD, 0x4, 1, 0, 0},
        {29999, EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, 0, 0},
        {uintptr_t(kq.fd), EVFILT_WRITE, EV_ADD, 0, 0, 0, 0},
        {0, EVFILT_AIO, EV_ADD, 0, 0, 0, 0},
        {1, EVFILT_USER, EV_ADD | EV_RECEIPT, 0, 0, 0, 0},
    };
    // The final 0 belongs to the EV_RECEIPT entry: a success is then also reported as EV_ERROR,
    // with no error in data.
    const int errors[] = {EINVAL, EBADF, ENOENT, EINVAL, EINVAL, ESRCH, EINVAL, EINVAL, 0};
    CHECK_EQ(kevent(kq.fd, changes, countof(changes), kq.events, countof(kq.events), nullptr),
             countof(changes));
    for (size_t i = 0; i < countof(errors); i++) {
        check_context("change %zu", i);
        CHECK(kq.events[i].flags == EV_ERROR && kq.events[i].data == errors[i]);
    }
    // Without room for a record, the error of the change becomes that of the call.
    CHECK_ERROR(kevent(kq.fd, changes, 1, nullptr, 0, nullptr), EINVAL);
    CHECK_ERROR(kevent(STDIN, nullptr, 0, nullptr, 0, nullptr), EBADF);

    char name[32] = "EVFILT_TIMER";
    kfilter_mapping mapping = {name, sizeof(name), 0};
    CHECK_OK(ioctl(kq.fd, KFILTER_BYNAME, &mapping));
    // Compares first, then steps to the next filter number, which the second request turns into a
    // name in the same buffer.
    CHECK_EQ(mapping.filter++, EVFILT_TIMER);
    CHECK_OK(ioctl(kq.fd, KFILTER_BYFILTER, &mapping));
    CHECK_TEXT(name, "EVFILT_FS");
}

TEST(timers_count_their_expiries)
{
    queue kq;
    CHECK_OK(kq.change(1, EVFILT_TIMER, EV_ADD, NOTE_MSECONDS, 100));
    sleep_ms(350);
    // Expiries at 100, 200 and 300 ms have gathered by 350 ms. The next call sleeps until the one
    // at 400 ms and finds just that.
    CHECK_EQ(kq.next().data, 3);
    CHECK_EQ(kq.next().data, 1);

    // A second add starts afresh.
    sleep_ms(250);
    // The periodic timer has expired again by now. A data of 1 below shows that those expiries
    // were dropped with the old setting.
    CHECK_OK(kq.change(1, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS, 1));
    // Read after the timer was set, so the measured wait can fall slightly short of a second; the
    // lower bound allows for it.
    const int64_t start = now_us();
    CHECK_EQ(kq.next().data, 1);
    CHECK_BETWEEN(now_us() - start, 990000, 1020000);
    // The one-shot removed itself when it was delivered.
    CHECK_ERROR(kq.change(1, EVFILT_TIMER, EV_DELETE), ENOENT);

    // One second after the epoch is long past, so the timer is due at once.
    CHECK_OK(kq.change(2, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS | NOTE_ABSTIME, 1));
    CHECK_EQ(kq.collect(), 1);
}

TEST(timers_the_clock_cannot_count_to_are_refused)
{
    constexpr int64_t DAY = 86400, LONGER = 1000 * DAY;
    timespec now;
    CHECK_OK(clock_gettime(CLOCK_REALTIME, &now));
    queue kq;
    // Twenty days are accepted, and this timer must survive the refused changes below.
    CHECK_OK(kq.change(1, EVFILT_TIMER, EV_ADD, NOTE_SECONDS, 20 * DAY));
    static constexpr struct {
        uint32_t fflags;
        int64_t per_second;
    } units[] = {{NOTE_SECONDS, 1},
                 {NOTE_MSECONDS, 1000},
                 {NOTE_NSECONDS, 1000000000},
                 {NOTE_SECONDS | NOTE_ABSTIME, 1}};
    for (const auto& unit : units) {
        check_context("units %#x", unit.fflags);
        // A thousand days are 86,400,000 s, or 86,400,000,000 in milliseconds; an absolute time
        // counts them from now. The largest, in nanoseconds, still fits in 64 bits, so the refusal
        // is not caused by overflow here.
        const int64_t data = ((unit.fflags & NOTE_ABSTIME ? now.tv_sec : 0) + LONGER) * unit.per_second;
        // Tries both a new timer and a change to the running one.
        CHECK_ERROR(kq.change(2, EVFILT_TIMER, EV_ADD, unit.fflags, data), EINVAL);
        CHECK_ERROR(kq.change(1, EVFILT_TIMER, EV_ADD, unit.fflags, data), EINVAL);
    }
    // The refused changes left the running timer as it was.
    CHECK_EQ(kq.collect(), 0);
    CHECK_ERROR(kq.change(2, EVFILT_TIMER, EV_DELETE), ENOENT);
    CHECK_OK(kq.change(1, EVFILT_TIMER, EV_DELETE));
}

TEST(user_events_and_long_lists)
{
    constexpr int COUNT = 20;
    queue kq;
    for (int ident = 0; ident < COUNT; ident++)
        CHECK_OK(kq.change(ident, EVFILT_USER, EV_ADD, 0x0f0));
    CHECK_EQ(kq.collect(), 0);
    // NOTE_FFOR adds the low bit to the flags stored at registration: ident 3 ends with 0x0f1,
    // ident 4 with 0x0f0.
    for (int ident = 0; ident < COUNT; ident++)
        CHECK_OK(kq.change(ident, EVFILT_USER, 0, NOTE_TRIGGER | NOTE_FFOR | ident % 2));
    CHECK_EQ(kq.collect(), COUNT);
    for (int ident = 0; ident < COUNT; ident++)
        CHECK(kq.events[ident].ident == uintptr_t(ident) && kq.events[ident].fflags == 0x0f0u + ident % 2);
    // These notes were added without EV_CLEAR and stay triggered after being collected. Resetting
    // ident 3 leaves 19 to report again.
    CHECK_OK(kq.change(3, EVFILT_USER, EV_CLEAR));
    CHECK_EQ(kq.collect(), COUNT - 1);
}

TEST(events_that_cannot_be_handed_over_wait_for_the_next_call)
{
    constexpr int COUNT = 10, PAGE = 4096, ROOM = 8;
    static constexpr timespec at_once = {};
    // A list with room for eight records, then a hole; or eight records and half of the ninth, then a page
    // that can only be read.
    for (const bool straddles : {false, true}) {
        queue kq;
        for (int ident = 0; ident < COUNT; ident++) {
            // Both kinds are used up by delivery, so an event lost in a failed copy would not show
            // up again.
            CHECK_OK(kq.change(ident, EVFILT_USER, EV_ADD | (ident % 2 ? EV_ONESHOT : EV_CLEAR)));
            CHECK_OK(kq.change(ident, EVFILT_USER, 0, NOTE_TRIGGER));
        }

        auto* pages = static_cast<char*>(
            CHECK_OK(mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0)));
        if (straddles)
            CHECK_OK(mprotect(pages + PAGE, PAGE, PROT_READ));
        else
            CHECK_OK(munmap(pages + PAGE, PAGE));
        // Counts back from the page boundary: the ninth record starts exactly there, or half a
        // record before it, and the list starts eight whole records earlier.
        auto* list =
            reinterpret_cast<struct kevent*>(pages + PAGE - (straddles ? sizeof(struct kevent) / 2 : 0)) -
            ROOM;
        // Now even the first record cannot be stored, so the call fails and must consume nothing.
        CHECK_OK(mprotect(pages, PAGE, PROT_READ));
        CHECK_ERROR(kevent(kq.fd, nullptr, 0, list, 2 * ROOM, &at_once), EFAULT);
        CHECK_OK(mprotect(pages, PAGE, PROT_READ | PROT_WRITE));
        // Some records got through, so the call returns their number instead of EFAULT.
        CHECK_EQ(kevent(kq.fd, nullptr, 0, list, 2 * ROOM, &at_once), ROOM);
        CHECK_EQ(kq.collect(), COUNT - ROOM);

        // Sets one bit per ident. Ten records that yield 0x3ff prove that none was lost and none
        // came twice.
        unsigned seen = 0;
        for (int n = 0; n < COUNT; n++)
            seen |= 1u << (n < ROOM ? list[n] : kq.events[n - ROOM]).ident;
        CHECK_EQ(seen, (1u << COUNT) - 1);
        CHECK_EQ(kq.collect(), 0);
        // Without the straddling record, the second page was unmapped above.
        CHECK_OK(munmap(pages, straddles ? 2 * PAGE : PAGE));
    }
}

TEST(signals_are_counted_even_when_ignored)
{
    queue kq;
    CHECK_OK(signal(SIGUSR1, SIG_IGN));
    CHECK_OK(kq.change(SIGUSR1, EVFILT_SIGNAL, EV_ADD));
    // Only SIGUSR1 has a note. SIGURG, which is ignored by default, must not add to its count.
    for (int signo : {SIGUSR1, SIGURG, SIGUSR1})
        CHECK_OK(kill(getpid(), signo));
    CHECK_EQ(kq.next().data, 2);
}

TEST(tracking_follows_fork_exec_and_exit)
{
    queue kq;
    CHECK_OK(kq.change(getpid(), EVFILT_PROC, EV_ADD, NOTE_FORK | NOTE_EXEC | NOTE_EXIT | NOTE_TRACK));
    const pid_t child = spawn([&] {
        // A kqueue is not inherited by fork, so the child has no such descriptor.
        CHECK_ERROR(close(kq.fd), EBADF);
        const char* const argv[] = {"probe", "exit", "3", nullptr};
        execve("/tests/exec/probe", argv, nullptr);
    });
    // The exit code sits in the second byte of the status: 3 << 8.
    CHECK_EQ(wait_status(child), 0x300);

    CHECK_EQ(kq.collect(), 3);
    const struct kevent* events = kq.events;
    CHECK(events[0].ident == uintptr_t(child) && events[0].fflags == NOTE_CHILD &&
          events[0].data == getpid());
    CHECK(events[1].ident == uintptr_t(getpid()) && events[1].fflags == NOTE_FORK);
    // Exec and exit both happened before anything was collected, so they share one record.
    CHECK(events[2].ident == uintptr_t(child) && events[2].fflags == (NOTE_EXEC | NOTE_EXIT) &&
          events[2].data == 0x300);
    CHECK_EQ(kq.collect(), 0);

    // The process cannot go back to being root, so this comes last.
    become_user(1000);
    CHECK_ERROR(kq.change(1, EVFILT_PROC, EV_ADD, NOTE_EXIT), EACCES);
}

TEST(a_long_chain_of_queues_does_not_overflow_the_kernel_stack)
{
    const rlimit limit = {1000, 1000};
    CHECK_OK(setrlimit(RLIMIT_NOFILE, &limit));
    queue first;
    CHECK_OK(first.change(1, EVFILT_USER, EV_ADD));
    int last = first.fd;
    for (int i = 0; i < 500; i++) {
        queue outer;
        CHECK_OK(outer.change(last, EVFILT_READ, EV_ADD));
        last = outer.fd;
    }
    // Closes the ring: the first queue watches the last, which leads back to it through the whole
    // chain.
    CHECK_OK(first.change(last, EVFILT_READ, EV_ADD));

    pollfd record = {last, POLLIN, 0};
    CHECK_EQ(poll(&record, 1, 0), 0);
    // The event starts at the first queue and must travel through 500 others before poll() can see
    // it at the last.
    CHECK_OK(first.change(1, EVFILT_USER, 0, NOTE_TRIGGER));
    CHECK_EQ(poll(&record, 1, 0), 1);
}

// Two threads wait for one event; the one that does not get it keeps to its own time-out.
static int64_t losing_wait_us(queue& kq)
{
    static constexpr timespec TIME_OUT = {2, 0};
    // The thread body captures nothing, so it reaches the queue and the results through statics.
    static queue* shared;
    static int64_t waited[2];
    shared = &kq;
    const auto wait = [](void*) {
        struct kevent event;
        const int64_t start = now_us();
        const int found = CHECK_OK(kevent(shared->fd, nullptr, 0, &event, 1, &TIME_OUT));
        // The call returns 1 to the thread that got the event and 0 to the one that timed out, so
        // slot 0 holds the loser's wait.
        waited[found] = now_us() - start;
    };
    // EV_CLEAR lets a single delivery use the event up, which leaves the other thread without one.
    CHECK_OK(kq.change(1, EVFILT_USER, EV_ADD | EV_CLEAR));
    const lwpid_t waiters[] = {start_thread(wait), start_thread(wait)};
    // Fires halfway through the time-out. A loser that began its wait again then would take about
    // 3 s instead of 2.
    sleep_ms(1000);
    CHECK_OK(kq.change(1, EVFILT_USER, 0, NOTE_TRIGGER));
    for (lwpid_t waiter : waiters)
        join_thread(waiter);
    return waited[0];
}

TEST(closing_a_queue_frees_its_waiter)
{
    queue kq;
    // The duplicate keeps the queue itself alive when kq.fd is closed, so the waiter must be freed
    // by the close of its descriptor.
    const int other = CHECK_OK(dup(kq.fd));
    const lwpid_t waiter = start_thread(
        [](void* arg) {
            auto* shared = static_cast<queue*>(arg);
            CHECK_ERROR(kevent(shared->fd, nullptr, 0, shared->events, 1, nullptr), EBADF);
        },
        &kq);
    sleep_ms(50);
    CHECK_OK(close(kq.fd));
    join_thread(waiter);

    // Through the descriptor that is left, later waits are not cut short and begun again.
    kq.fd = other;
    CHECK_BETWEEN(losing_wait_us(kq), 1'900'000, 2'200'000);
}

TEST(a_user_may_hold_only_so_many_notes)
{
    constexpr int LIMIT = 50;
    const int before = sysctl_get<int>("kern.knote_user_max");
    CHECK_OK(sysctl_set("kern.knote_user_max", LIMIT));
    CHECK_CHILD(spawn([] {
        become_user(1000);
        // The second round shows that closing the queue gave back the whole allowance.
        for (int round = 0; round < 2; round++) {
            queue kq;
            for (int ident = 0; ident < LIMIT; ident++)
                CHECK_OK(kq.change(ident, EVFILT_USER, EV_ADD));
            CHECK_ERROR(kq.change(LIMIT, EVFILT_USER, EV_ADD), ENOMEM);
            CHECK_EQ(sysctl_get<int64_t>("kern.uidinfo.knotecnt"), LIMIT);
            // Deleting one note makes room for exactly one other.
            CHECK_OK(kq.change(0, EVFILT_USER, EV_DELETE));
            CHECK_OK(kq.change(LIMIT, EVFILT_USER, EV_ADD));
            CHECK_OK(close(kq.fd));
            CHECK_EQ(sysctl_get<int64_t>("kern.uidinfo.knotecnt"), 0);
        }
    }));
    // The privileged are not held to it.
    queue kq;
    for (int ident = 0; ident <= LIMIT; ident++)
        CHECK_OK(kq.change(ident, EVFILT_USER, EV_ADD));
    CHECK_OK(sysctl_set("kern.knote_user_max", before));
}

// The notes that follow the children of a tracked process count against the limit too. An unprivileged
// watcher may not watch a process of its own that changed its identity, so this program runs again as
// another user for that part.
TEST(notes_that_follow_new_children_count_against_the_limit)
{
    constexpr int LIMIT = 8;
    // Passed to the new program as its argument to select this test, so it must match the name in
    // TEST().
    static constexpr char NAME[] = "notes_that_follow_new_children_count_against_the_limit";
    const auto count = [] { return sysctl_get<int64_t>("kern.uidinfo.knotecnt"); };
    queue kq;
    for (int ident = 0; ident < LIMIT - 2; ident++)
        CHECK_OK(kq.change(ident, EVFILT_USER, EV_ADD));

    // The run as root skips this branch and starts the program again as user 1000, which ends up
    // here with six notes of its own.
    if (getuid() != 0) {
        CHECK_OK(kq.change(getpid(), EVFILT_PROC, EV_ADD, NOTE_FORK | NOTE_TRACK));
        CHECK_CHILD(spawn([] {}));
        CHECK_EQ(kq.collect(), 1);
        // Seven notes are held, and following a child takes two more. That would make nine, so the
        // fork is reported with an error and the child is not followed.
        CHECK_EQ(kq.events[0].fflags, NOTE_FORK | NOTE_TRACKERR);
        CHECK_EQ(count(), LIMIT - 1);
        CHECK_OK(kq.change(0, EVFILT_USER, EV_DELETE));
        CHECK_CHILD(spawn([] {}));
        // Six notes plus the two for the child. They still count although it has ended, because
        // its events have not been collected.
        CHECK_EQ(count(), LIMIT);
        CHECK_EQ(kq.collect(), 3); // the fork, the new child, and its end
        CHECK_EQ(count(), LIMIT - 2);
        return;
    }

    const int before = sysctl_get<int>("kern.knote_user_max");
    CHECK_OK(sysctl_set("kern.knote_user_max", LIMIT));
    CHECK_CHILD(spawn([] {
        become_user(1000);
        const char* const argv[] = {"event_test", NAME, nullptr};
        CHECK_OK(execve("/tests/fd/event_test", argv, environ));
    }));
    // The privileged are not held to it here either.
    CHECK_OK(kq.change(LIMIT, EVFILT_USER, EV_ADD));
    // This is the eighth note. The child's two go past the limit, yet root still gets all three
    // events.
    CHECK_OK(kq.change(getpid(), EVFILT_PROC, EV_ADD, NOTE_FORK | NOTE_TRACK));
    CHECK_CHILD(spawn([] {}));
    CHECK_EQ(kq.collect(), 3);
    CHECK_OK(sysctl_set("kern.knote_user_max", before));
}

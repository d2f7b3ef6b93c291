// select and poll.
//
// A waiter scans its descriptors with no lock held. A notification that arrives meanwhile changes its flag or
// the collision count, and both are checked under the lock before it sleeps.

#include "kern/fd/select.h"

#include "kern/alloc/scratch.h"
#include "kern/device/devsw.h"
#include "kern/exec/arguments.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/resource.h"
#include "kern/signal/signal.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/bits.h"
#include "lib/string.h"
#include "syscalls/event.h"
#include "uvm/km.h"

// lwp_select_state::flag
enum : int {
    SELECT_RESET, // will scan again or return, so it needs no wake-up
    // Not yet asleep: a notifier only has to change the flag, which is looked at again before
    // sleeping.
    SELECT_SCANNING,
    // Set under the cluster lock just before sleeping. It is the only state in which a notifier
    // takes the LWP off the sleep queue.
    SELECT_BLOCKING,
    SELECT_EVENT, // the result has been written for it
};

// Where the selecting LWPs of a processor sleep.
struct select_cluster {
    mutex lock; // spin; also guards their flags, and the waiter of every selinfo
    sleepq sleepers;
    // Grows each time an object that had to turn a waiter away is notified. Waiters compare it
    // with the value they read before their scan.
    unsigned collisions;
};

static constinit select_cluster selcluster{};

// Notifiers that know the events write them straight into the waiter's result.
static int direct_select;

constinit const syncobj select_sobj = {
    .flags = SOBJ_SLEEPQ_LIFO,
    .unsleep = sleepq_unsleep,
    .changepri = sleepq_changepri,
    .lendpri = sleepq_lendpri,
    .owner = syncobj_noowner,
};

// What select asks of a descriptor in its read, write and exception set.
static constexpr unsigned SET_COUNT = 3;
// A hang-up or an error counts as both readable and writable, so that select returns and the
// following read or write reports it.
static constexpr int sel_flag[SET_COUNT] = {POLLRDNORM | POLLHUP | POLLERR, POLLWRNORM | POLLHUP | POLLERR,
                                            POLLRDBAND};

static uint32_t* input_set(const lwp_select_state& state, unsigned set)
{
    // One buffer holds six bitmaps of set_words each: the three inputs, then the three outputs.
    // With set_words 2, the write set's input starts at word 2 and its output, index 3 + 1, at
    // word 8.
    return state.sets + set * state.set_words;
}

static uint32_t* output_set(const lwp_select_state& state, unsigned set)
{
    return input_set(state, SET_COUNT + set);
}

void selsysinit(cpu_info*) { mutex_init(&selcluster.lock, MUTEX_DEFAULT, IPL_SCHED); }

SYSCTL_SETUP(sysctl_select_setup)
{
    sysctl_dir(log, {CTL_KERN})
        .value("direct_select", "Enable/disable direct select (for testing)", &direct_select,
               {.flags = SYSCTL_F_READWRITE});
}

// The object's side.

void selinit(selinfo* sel) { *sel = {}; }

void seldestroy(selinfo* sel)
{
    klist_fini(&sel->knotes);
    if (!sel->waiter)
        return;
    spin_guard held(selcluster.lock);
    // Read again under the lock, since the waiter may have cleared its records after the first
    // look.
    if (lwp* l = std::exchange(sel->waiter, nullptr)) {
        selinfo** link = &l->select.recorded;
        // The list has no end test because a recorded waiter implies membership: selrecord() sets
        // both under this lock.
        while (*link != sel)
            link = &(*link)->next;
        *link = sel->next;
    }
}

void selrecord(lwp* l, selinfo* sel)
{
    // An LWP that will not sleep needs no record, and one object polled through two descriptors is
    // linked only once.
    if (l->select.flag == SELECT_RESET || sel->waiter == l)
        return;
    spin_guard held(selcluster.lock);
    // An object remembers a single waiter. Later ones leave only this mark, and the next
    // notification wakes the whole cluster for their sake.
    if (sel->waiter) {
        sel->collision = true;
        return;
    }
    sel->waiter = l;
    // Kept for direct delivery: a descriptor number for select, the address of the pollfd record
    // for poll.
    sel->descriptor = l->select.descriptor;
    sel->next = std::exchange(l->select.recorded, sel);
}

// Returns whether the waiter wanted any of the events.
static bool deliver_directly(const lwp_select_state& state, uintptr_t descriptor, int events)
{
    // No sets means that the waiter is in poll.
    if (!state.sets) {
        auto* record = reinterpret_cast<pollfd*>(descriptor);
        // Errors and hang-ups are reported unasked. A record asking for POLLIN that is told POLLIN
        // | POLLOUT gets only POLLIN.
        const int ready = events & (record->events | POLLERR | POLLHUP);
        record->revents |= ready;
        return ready != 0;
    }
    bool wanted = false;
    for (unsigned set = 0; set < SET_COUNT; set++) {
        // One event may satisfy several sets: POLLHUP on descriptor 5 marks it in both the read
        // and the write result, if it was asked for in both.
        if (bitmap_test(input_set(state, set), descriptor) && (sel_flag[set] & events)) {
            bitmap_set(output_set(state, set), descriptor);
            wanted = true;
        }
    }
    return wanted;
}

static void notify_waiter(const selinfo* sel, int events)
{
    spin_guard held(selcluster.lock);
    // The caller looked without the lock, so the waiter may be gone by now.
    lwp* l = sel->waiter;
    if (!l)
        return;
    const int old_flag = l->select.flag;
    // Zero events means the notifier does not know what happened, so the waiter has to scan again.
    // A pending rescan is kept as well, since a direct result must not replace it.
    if (!direct_select || events == 0 || old_flag == SELECT_RESET)
        l->select.flag = SELECT_RESET;
    else if (deliver_directly(l->select, sel->descriptor, events))
        l->select.flag = SELECT_EVENT;
    else
        return;
    // The flag stays SELECT_BLOCKING after a timeout or a signal has ended the sleep. The LWP's
    // lock is the cluster's only while it is on this sleep queue, so the second test prevents
    // waking it twice.
    if (old_flag == SELECT_BLOCKING && l->lock == &selcluster.lock)
        sleepq_unsleep(l, false);
}

void selnotify_watchers(selinfo* sel, int events, long hint)
{
    if (!sel->knotes.empty())
        knote(&sel->knotes, hint);
    if (sel->waiter)
        notify_waiter(sel, events);
    if (unlikely(sel->collision)) {
        mutex_spin_enter(&selcluster.lock); // released by the wake-up
        sel->collision = false;
        // Counted before the wake-up and under the lock, so that LWPs still scanning see the
        // difference and do not go to sleep.
        selcluster.collisions++;
        sleepq_wake(&selcluster.sleepers, &selcluster, SLEEPQ_WAKE_ALL, &selcluster.lock);
    }
}

// For objects that never block: whatever was asked about reading or writing is ready at once, but
// no exception ever is.
int seltrue(dev_t, int events, lwp*) { return events & (POLLIN | POLLOUT | POLLRDNORM); }

// The waiter's side.

static void selclear(lwp* l)
{
    if (!l->select.recorded)
        return;
    spin_guard held(selcluster.lock);
    for (selinfo* sel = std::exchange(l->select.recorded, nullptr); sel; sel = sel->next)
        sel->waiter = nullptr;
}

// Once something is ready the LWP will not sleep, and the remaining objects need not record it.
static void note_ready(lwp_select_state& state)
{
    // SELECT_RESET makes selrecord() return at once. With direct select the flag stays as it is,
    // and later objects are still recorded.
    if (!direct_select)
        state.flag = SELECT_RESET;
}

// Asks select's descriptors. The sets are in the LWP's select state.
struct select_scanner {
    static constexpr const char* name = "select";

    lwp_select_state& state;
    unsigned count;

    int scan(bool* found) const
    {
        // Clears all three outputs, which lie next to each other. The old records are gone by now,
        // so no notifier is writing here.
        memset(output_set(state, 0), 0, SET_COUNT * state.set_words * sizeof(uint32_t));
        for (unsigned set = 0; set < SET_COUNT; set++) {
            for (unsigned word = 0; word < state.set_words; word++) {
                // Each turn drops the lowest set bit. Word 1 holding 0x5 gives descriptors 32 and
                // 34.
                for (uint32_t wanted = input_set(state, set)[word]; wanted != 0; wanted &= wanted - 1) {
                    const unsigned fd = word * NFDBITS + ffs(wanted) - 1;
                    // The last word may carry bits beyond the count: with a count of 33, bits 33
                    // to 63 were copied in but are ignored.
                    if (fd < count)
                        TRY(ask(fd, set, found));
                }
            }
        }
        return 0;
    }

    int ask(unsigned fd, unsigned set, bool* found) const
    {
        fd_ref fp(fd);
        // One closed descriptor fails the whole select, whereas poll marks just its record with
        // POLLNVAL.
        if (!fp)
            return EBADF;
        // Must precede the poll call, during which selrecord() copies it.
        state.descriptor = fd;
        if (fp->ops->poll(fp, sel_flag[set]) != 0) {
            // A direct notifier may be setting another bit of the same word; without the lock one
            // of the two could be lost.
            spin_guard held(selcluster.lock);
            bitmap_set(output_set(state, set), fd);
            note_ready(state);
            *found = true;
        }
        return 0;
    }

    int ready_count() const
    {
        // Counts bits, not descriptors: one that is ready for both reading and writing adds 2.
        int ready = 0;
        for (unsigned word = 0; word < SET_COUNT * state.set_words; word++)
            ready += popcount32(output_set(state, 0)[word]);
        return ready;
    }
};

struct poll_scanner {
    static constexpr const char* name = "poll";

    lwp_select_state& state;
    pollfd* records;
    unsigned count;

    int scan(bool* found) const
    {
        for (pollfd* record = records; record < records + count; record++) {
            record->revents = 0;
            // A negative descriptor is skipped, with its result already cleared, so callers can
            // disable a record in place.
            if (record->fd < 0)
                continue;
            fd_ref fp(record->fd);
            state.descriptor = reinterpret_cast<uintptr_t>(record);
            if (const int events = fp ? fp->ops->poll(fp, record->events | POLLERR | POLLHUP) : POLLNVAL) {
                record->revents = events;
                note_ready(state);
                *found = true;
            }
        }
        return 0;
    }

    int ready_count() const
    {
        // Counts records, however many events each of them has.
        int ready = 0;
        for (unsigned i = 0; i < count; i++)
            ready += records[i].revents != 0;
        return ready;
    }
};

// Sleeps until there is a reason to scan again, or a result has been delivered.
static int wait_for_notification(lwp* l, const char* name, unsigned collisions, int ticks, bool* delivered)
{
    for (;;) {
        mutex_spin_enter(&selcluster.lock); // released by sleepq_block()
        const int flag = l->select.flag;
        // Something arrived since the scan began. A changed collision count wins over a delivered
        // result, as it may concern any object, and forces a new scan.
        if (selcluster.collisions != collisions || flag == SELECT_RESET || flag == SELECT_EVENT) {
            *delivered = selcluster.collisions == collisions && flag == SELECT_EVENT;
            mutex_spin_exit(&selcluster.lock);
            return 0;
        }
        // Set under the same lock as the check above, so no notification can slip in between the
        // check and the sleep.
        l->select.flag = SELECT_BLOCKING;
        l->kernel_pri_boost = true;
        sleepq_enter(l, &selcluster.lock);
        sleepq_enqueue(&selcluster.sleepers, &selcluster, name, &select_sobj, true);
        // A timeout or a signal returns its error from here; otherwise the loop looks at the flag
        // to learn why it was woken.
        TRY(sleepq_block(ticks, true, &select_sobj));
    }
}

template <typename Scanner>
static int scan_until_ready(lwp* l, const Scanner& scanner, timespec* timeout, timespec* start)
{
    const bool never_sleeps = timeout && !time_is_set(*timeout);
    for (bool found = false; !found;) {
        selclear(l);
        // The flag and the collision count must be set up before the first poll call. Done later,
        // they would hide a notification that came during the scan. A call that never sleeps
        // starts as SELECT_RESET, so that nothing is recorded for it.
        l->select.flag = never_sleeps && !direct_select ? SELECT_RESET : SELECT_SCANNING;
        const unsigned collisions = selcluster.collisions;
        TRY(scanner.scan(&found));
        if (found || never_sleeps)
            break;
        const int ticks = timeout ? gettimeleft(timeout, start) : 0;
        // Zero ticks would mean sleeping without a limit, so a timeout that has run out must stop
        // here.
        if (timeout && ticks <= 0)
            break;
        // A delivered result sets found and ends the loop; any other wake-up leads to a new scan.
        TRY(wait_for_notification(l, Scanner::name, collisions, ticks, &found));
    }
    return 0;
}

template <typename Scanner>
static int sel_do_scan(const Scanner& scanner, timespec* timeout, const sigset_t* mask, int* ready)
{
    lwp* l = curlwp;
    timespec start;
    if (timeout && inittimeleft(timeout, &start) != 0)
        return EINVAL;
    if (mask)
        sigsuspendsetup(l, mask);

    // The error is kept rather than returned at once, because the records and the signal mask must
    // be undone on every path.
    const int error = scan_until_ready(l, scanner, timeout, &start);
    // Notifiers may write into the caller's buffer until this is done, so it comes before the
    // results are counted and before the buffer goes away.
    selclear(l);
    l->select.flag = SELECT_RESET;
    *ready = scanner.ready_count();

    if (mask)
        sigsuspendteardown(l);
    // An interrupted wait is not restarted, and a timeout is a success with nothing ready.
    return error == ERESTART ? EINTR : error == EWOULDBLOCK ? 0 : error;
}

int selcommon(int* ready, int count, user_ptr<fd_set> read, user_ptr<fd_set> write, user_ptr<fd_set> except,
              timespec* timeout, const sigset_t* mask)
{
    if (count < 0)
        return EINVAL;
    // No descriptor beyond the table can be open, so higher bits are neither read nor written
    // back. A count of 1000 with 64 slots handles just 64 bits, or two words.
    const unsigned descriptors = min<unsigned>(count, curlwp->fd->slot_count);
    const user_ptr<fd_set> user_sets[SET_COUNT] = {read, write, except};

    lwp_select_state& state = curlwp->select;
    state.set_words = howmany(descriptors, NFDBITS);
    const size_t set_size = state.set_words * sizeof(uint32_t);
    // Room for inputs and outputs: 33 descriptors need 2 words or 8 bytes a set, 48 bytes in all.
    scratch_buffer<2 * SET_COUNT * sizeof(fd_set)> sets(2 * SET_COUNT * set_size);
    state.sets = sets.as<uint32_t>();

    for (unsigned set = 0; set < SET_COUNT; set++) {
        if (user_sets[set])
            TRY(copyin(user_sets[set], input_set(state, set), set_size));
        else
            memset(input_set(state, set), 0, set_size);
    }
    // On an error the user's sets keep their contents, since the results are copied out only
    // afterwards.
    TRY(sel_do_scan(select_scanner{state, descriptors}, timeout, mask, ready));
    for (unsigned set = 0; set < SET_COUNT; set++)
        if (user_sets[set])
            TRY(copyout(output_set(state, set), user_sets[set], set_size));
    return 0;
}

int pollcommon(int* ready, user_ptr<pollfd> records, unsigned count, timespec* timeout, const sigset_t* mask)
{
    constexpr unsigned STACK_RECORDS = 32;
    constexpr rlim_t SPARE_RECORDS = 1000; // descriptors may repeat, or be negative

    if (count - SPARE_RECORDS > curproc()->limit->limits[RLIMIT_NOFILE].rlim_max)
        return EINVAL;
    // Root may lift the descriptor limits past anything memory could hold: the records' size must neither
    // wrap nor ask the allocator for more than it can ever give.
    if (count > kmemsize / sizeof(pollfd))
        return EINVAL;
    const size_t size = count * sizeof(pollfd);
    scratch_buffer<STACK_RECORDS * sizeof(pollfd)> buffer(size);
    TRY(copyin(records, buffer.data(), size));

    lwp_select_state& state = curlwp->select;
    // Tells direct delivery that descriptors are record addresses; a value left by an earlier
    // select would mislead it.
    state.sets = nullptr;
    TRY(sel_do_scan(poll_scanner{state, buffer.as<pollfd>(), count}, timeout, mask, ready));
    return copyout(buffer.data(), records, size);
}

int sys___select50(lwp*, const sys___select50_args& args, syscall_result& result)
{
    timespec timeout;
    if (args.timeout) {
        timeval given;
        TRY(copyin(args.timeout, &given));
        // Checked before the conversion, so that a malformed timeval is refused here.
        if (!time_is_normal(given))
            return EINVAL;
        timeout = to_timespec(given);
    }
    return selcommon(&result.first, args.count, args.read, args.write, args.except,
                     args.timeout ? &timeout : nullptr, nullptr);
}

int sys___pselect50(lwp*, const sys___pselect50_args& args, syscall_result& result)
{
    optional_copyin<timespec> timeout;
    optional_copyin<sigset_t> mask;
    TRY(timeout.fetch(args.timeout));
    TRY(mask.fetch(args.mask));
    return selcommon(&result.first, args.count, args.read, args.write, args.except, timeout.get(),
                     mask.get());
}

int sys_poll(lwp*, const sys_poll_args& args, syscall_result& result)
{
    constexpr int NSEC_PER_MSEC = NSEC_PER_SEC / MSEC_PER_SEC;
    // 1500 milliseconds become 1 second and 500 * 1000000 nanoseconds. For INFTIM the value is
    // computed too, but not passed on.
    timespec timeout = {args.milliseconds / MSEC_PER_SEC, args.milliseconds % MSEC_PER_SEC * NSEC_PER_MSEC,
                        0};
    return pollcommon(&result.first, args.records, args.count,
                      args.milliseconds == INFTIM ? nullptr : &timeout, nullptr);
}

int sys___pollts50(lwp*, const sys___pollts50_args& args, syscall_result& result)
{
    optional_copyin<timespec> timeout;
    optional_copyin<sigset_t> mask;
    TRY(timeout.fetch(args.timeout));
    TRY(mask.fetch(args.mask));
    return pollcommon(&result.first, args.records, args.count, timeout.get(), mask.get());
}

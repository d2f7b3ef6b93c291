// The status line: the load, and what the most interesting process in the foreground is doing.
#include "arch/mips/pmap.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/proc/resource.h"
#include "kern/sched/cpu.h"
#include "kern/sched/sched.h"
#include "kern/signal/signal.h"
#include "kern/time/time.h"
#include "kern/tty/internal.h"
#include "lib/string.h"
#include "uvm/uvm.h"

namespace {

// Composes the status line in a caller's buffer and prints it. ttygetinfo has describe_foreground
// pick a process with most_interesting, lock it and describe it, or return a complaint to put
// after the load. An empty buffer means that nothing is to be shown, and ttyputinfo honours that.
// The group's member list is walked without taking a lock here, so the caller must keep it stable,
// as ttysigintr does by holding proc_lock.
class status_line {
public:
    // Needs at least one byte: add finds its place with strlen, so the text must be terminated
    // from the start.
    status_line(char* buffer, size_t size) : buffer_(buffer), size_(size) { buffer[0] = '\0'; }

    [[gnu::format(printf, 2, 3)]] void add(const char* format, ...)
    {
        const size_t used = strlen(buffer_);
        va_list args;
        va_start(args, format);
        // Text that does not fit is cut off but still terminated, so `used` stays below size_ and
        // later calls add nothing.
        vsnprintf(buffer_ + used, size_ - used, format, args);
        va_end(args);
    }

    void add_load()
    {
        // The load is fixed-point with FSCALE as 1, rounded to hundredths: 1.5 * FSCALE gives 150,
        // printed as 1.50.
        const int load = (averunnable.ldavg[0] * 100 + FSCALE / 2) / FSCALE;
        add("load: %d.%02d ", load / 100, load % 100);
    }

private:
    char* const buffer_;
    const size_t size_;
};

} // namespace

// Whether the second process is the more interesting: a living one, a running one, the busier or the one
// that has slept less, the one that waits for something outside, the younger.
static bool proc_compare(const proc* p1, const lwp* l1, const proc* p2, const lwp* l2)
{
    if (p1->is_defunct() != p2->is_defunct())
        return p1->is_defunct();
    if (!p1->is_defunct() && l1 && l2) {
        if ((p1->running_lwps > 0) != (p2->running_lwps > 0))
            return p2->running_lwps > 0;
        if (p1->running_lwps > 0) {
            if (l2->estcpu > l1->estcpu)
                return true;
        } else if (l1->sleep_time != l2->sleep_time) {
            return l2->sleep_time < l1->sleep_time;
        } else if ((l1->flags ^ l2->flags) & LWF_SLEEP_INTR) {
            // Exactly one of the two sleeps interruptibly here, so the flag of l2 alone decides.
            return l2->flags & LWF_SLEEP_INTR;
        }
    }
    if (p1->run_time != p2->run_time)
        return p2->run_time < p1->run_time;
    return p2->pid > p1->pid;
}

static bool is_more_interesting(proc* candidate, proc* best)
{
    // Locking in address order keeps two comparisons of the same pair from deadlocking. Processes
    // may share a lock, which must then be taken only once.
    mutex* const low = min(best->lock, candidate->lock);
    mutex* const high = max(best->lock, candidate->lock);
    mutex_guard low_held(low);
    if (high != low)
        mutex_enter(high);
    const bool result = proc_compare(best, best->lwps.first(), candidate, candidate->lwps.first());
    if (high != low)
        mutex_exit(high);
    return result;
}

static proc* most_interesting(pgrp* group)
{
    proc* best = nullptr;
    for (proc* p : group->members)
        if (!best || is_more_interesting(p, best))
            best = p;
    return best;
}

// Returns the thread's share of the processor.
static uint32_t describe_lwp(status_line* line, lwp* l)
{
    lwp_guard held(l);
    if (l->state == LWP_ONCPU)
        line->add("%#x/%d", unsigned(cpu_lwp_pc(l)), cpu_index(l->cpu));
    else if (l->state == LWP_RUNNABLE)
        line->add("%#x", unsigned(cpu_lwp_pc(l)));
    else
        line->add("%s", l->wchan ? l->wmesg : "iowait");
    return l->cpu_share;
}

static void round_to_hundredths(timeval time, long* seconds, long* hundredths)
{
    constexpr long USEC_PER_HUNDREDTH = 10000;
    // Rounding can carry: 1.996 s gives (996000 + 5000) / 10000 = 100, which becomes 2 seconds and
    // 0 hundredths.
    const long rounded = (time.tv_usec + USEC_PER_HUNDREDTH / 2) / USEC_PER_HUNDREDTH;
    *seconds = time.tv_sec + rounded / 100;
    *hundredths = rounded % 100;
}

static void describe_process(status_line* line, proc* p)
{
    constexpr long KILOBYTES_PER_PAGE = PAGE_SIZE / 1024;
    line->add(" cmd: %s %d [", p->comm, p->pid);
    uint32_t share = p->cpu_share;
    for (lwp* l : p->lwps) {
        share += describe_lwp(line, l);
        line->add(p->lwps.next(l) ? " " : "] ");
    }

    timeval user, system;
    calcru(p, &user, &system, nullptr, nullptr);
    long user_seconds, user_hundredths, system_seconds, system_hundredths;
    round_to_hundredths(user, &user_seconds, &user_hundredths);
    round_to_hundredths(system, &system_seconds, &system_hundredths);
    // A process that is exiting may have given up its address space, so its memory is shown as 0
    // without looking at vmspace.
    const bool has_memory = p->is_live() && !(p->state_flags & PSF_EXITING);
    // The share is scaled to hundredths of a percent, then cut to whole percents: FSCALE / 2 gives
    // 5000 and prints as 50%.
    line->add("%ld.%02ldu %ld.%02lds %d%% %ldk", user_seconds, user_hundredths, system_seconds,
              system_hundredths, int((share * 10000 + FSCALE / 2) / FSCALE / 100),
              has_memory ? long(pmap_resident_count(p->vmspace->map.pmap)) * KILOBYTES_PER_PAGE : 0);
}

// Null if it has nothing to complain of.
static const char* describe_foreground(tty* tp, bool from_signal, status_line* line)
{
    if (!tp->session)
        return "not a controlling terminal\n";
    if (!tp->pgrp)
        return "no foreground process group\n";
    // A process may begin to exit between being chosen and being locked, so there is a second try.
    for (int tries = 0; tries < 2; tries++) {
        proc* p = most_interesting(tp->pgrp);
        if (!p)
            return "empty foreground process group\n";
        mutex_guard held(p->lock);
        if (p->is_defunct())
            continue;
        // SA_NOKERNINFO silences the line only for a request by signal; the buffer then stays
        // empty, and the null returned adds no complaint.
        if (!from_signal || !(p->sigacts->slots[SIGINFO].action.sa_flags & SA_NOKERNINFO)) {
            line->add_load();
            describe_process(line, p);
        }
        return nullptr;
    }
    return "found only zombie processes\n";
}

void ttygetinfo(tty* tp, bool from_signal, char* buffer, size_t size)
{
    status_line line(buffer, size);
    if (const char* complaint = describe_foreground(tp, from_signal, &line)) {
        line.add_load();
        line.add("%s", complaint);
    }
}

void ttyputinfo(tty* tp, const char* text)
{
    // The line is dropped, not kept for later, when ttycheckoutq_wlock finds no room in the output
    // queue.
    if (text[0] != '\0' && ttycheckoutq_wlock(tp, false)) {
        ttyprintf_nolock(tp, "%s\n", text);
        tp->rocount = 0;
    }
}

// The run queues: one for each priority, and a bitmap of those that hold a thread.
//
// A queued thread is found again by its effective priority, which therefore must not change while it waits.
#include "kern/init/init.h"
#include "kern/proc/proc.h"
#include "kern/sched/internal.h"
#include "kern/sched/softint.h"
#include "kern/sysctl/sysctl.h"
#include "lib/bits.h"

static constexpr int BITMAP_BITS = 32;
static constexpr int BITMAP_WORDS = PRI_COUNT / BITMAP_BITS;

static list<lwp, &lwp::runq_link> run_queues[PRI_COUNT];
static uint32_t run_bitmap[BITMAP_WORDS]; // a word's highest priority is in its lowest bit

// These three tune the balancing between processors.
static int cacheht_time, skim_interval, min_catch;
static int sched_kpreempt_pri = 1000;

static uint32_t bitmap_mask(unsigned priority) { return bit(BITMAP_BITS - 1) >> priority % BITMAP_BITS; }

void runq_init()
{
    cacheht_time = 10;
    skim_interval = 10;
    min_catch = 1;
}

void sched_cpuattach(cpu_info* ci)
{
    cpu_sched_state& sched = ci->data.sched;
    if (!sched.lwp_lock)
        sched.lwp_lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_SCHED);
    if (!sched.runq_lock)
        sched.runq_lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_SCHED);
    lwp0.lock = sched.lwp_lock;
}

void spc_lock(cpu_info* ci) { mutex_spin_enter(ci->data.sched.runq_lock); }
void spc_unlock(cpu_info* ci) { mutex_spin_exit(ci->data.sched.runq_lock); }
int lwp_eprio(const lwp* l) { return effective_priority(l); }
cpu_info* sched_takecpu(lwp* l) { return l->cpu; }

bool sched_curcpu_runnable_p()
{
    compiler_barrier();
    return curcpu()->data.sched.count != 0;
}

enum class queue_end { back, front, unknown_class };

// A real-time thread that is pushed aside keeps its place, for as long as its quantum lasts.
[[gnu::always_inline]] static inline queue_end end_for(const lwp* l)
{
    if (!(l->private_flags & LPF_PREEMPTING))
        return queue_end::back;
    switch (l->sched_class) {
    case SCHED_OTHER:
        return queue_end::back;
    case SCHED_FIFO:
        return queue_end::front;
    case SCHED_RR:
        return getticks() - l->run_ticks < unsigned(sched_rrticks) ? queue_end::front : queue_end::back;
    }
    return queue_end::unknown_class;
}

// Called in tail position, so that the enqueue keeps no stack frame for it: hidden from the optimiser, which
// would otherwise find that it does not return and make the call an ordinary one.
[[gnu::noipa, gnu::cold]] static void refuse_unknown_class(const lwp* l)
{
    panic("sched_enqueue: LWP %p has class %d\n", l, l->sched_class);
}

// The priority is the thread's effective one, which its caller may have at hand already.
[[gnu::always_inline]] static inline void enqueue_at(lwp* l, unsigned priority)
{
    cpu_sched_state& sched = curcpu()->data.sched;

    run_bitmap[priority / BITMAP_BITS] |= bitmap_mask(priority);
    const queue_end end = end_for(l);
    if (unlikely(end == queue_end::unknown_class))
        return refuse_unknown_class(l);
    if (end == queue_end::front)
        run_queues[priority].push_front(l);
    else
        run_queues[priority].push_back(l);

    sched.flags &= ~SPCF_IDLE;
    sched.count++;
    sched.max_priority = max<int>(sched.max_priority, priority);
    sched_newts(l);
}

void sched_enqueue(lwp* l) { enqueue_at(l, effective_priority(l)); }

// A word's highest priority is its lowest set bit, whose first-set-bit number is one above its place; found
// in line, so that the search is a leaf.
static int highest_queued(int from_word)
{
    for (int i = from_word; i >= 0; i--) {
        if (const uint32_t word = run_bitmap[i])
            return i * BITMAP_BITS + BITMAP_BITS - 1 - lowest_set_bit(word);
    }
    return 0;
}

// Called in tail position, so that taking a thread off its queue needs no frame.
[[gnu::noinline]] static void find_max_priority(cpu_sched_state& sched, int from_word)
{
    sched.max_priority = highest_queued(from_word);
}

void sched_dequeue(lwp* l)
{
    cpu_sched_state& sched = curcpu()->data.sched;
    const unsigned priority = effective_priority(l);

    sched.count--;
    run_queues[priority].remove(l);
    if (!run_queues[priority].empty())
        return;
    run_bitmap[priority / BITMAP_BITS] &= ~bitmap_mask(priority);
    if (int(priority) != sched.max_priority)
        return;
    if (sched.count == 0)
        sched.max_priority = 0;
    else
        find_max_priority(sched, priority / BITMAP_BITS);
}

lwp* sched_nextlwp()
{
    const cpu_sched_state& sched = curcpu()->data.sched;
    const unsigned now = getticks();

    curlwp->run_ticks_sum += now - curlwp->run_ticks;
    if (sched.count == 0)
        return nullptr;
    lwp* next = run_queues[sched.max_priority].first();
    sched_oncpu(next);
    next->run_ticks = now;
    return next;
}

// The run-queue lock keeps out every other requester.
static void request_switch(cpu_info* ci, int priority)
{
    lwp* const running = ci->data.on_cpu;
    int request = RESCHED_UPREEMPT;
    if (running->flags & LWF_IDLE)
        request |= RESCHED_IDLE;
    else if (priority >= sched_kpreempt_pri && !(running->private_flags & LPF_INTR))
        running->preempt_deferred |= PREEMPT_REQUESTED;

    if (ci->want_resched & (RESCHED_UPREEMPT | RESCHED_KPREEMPT))
        return;
    ci->want_resched = ci->want_resched | request;
    cpu_need_resched(ci, running, request);
}

void sched_resched_cpu(cpu_info* ci, int priority, bool unlock)
{
    if ((priority > ci->data.sched.current_priority && mp_online) || ci->data.on_cpu == ci->data.idle_lwp)
        request_switch(ci, priority);
    if (unlock)
        spc_unlock(ci);
}

void sched_resched_lwp(lwp* l, bool unlock) { sched_resched_cpu(l->cpu, effective_priority(l), unlock); }

// The thread's old lock is at the scheduler's level too, and so serves for the run queue.
void sched_make_runnable(lwp* l)
{
    if (unlikely(l->sleep_time > 1))
        sched_setrunnable(l);
    lwp_setlock(l, l->cpu->data.sched.runq_lock);
    l->state = LWP_RUNNABLE;
    l->sleep_time = 0;
    // As sched_enqueue() and sched_resched_lwp(), with the priority found once.
    const unsigned priority = effective_priority(l);
    enqueue_at(l, priority);
    sched_resched_cpu(l->cpu, priority, false);
}

void sched_lwp_stats(lwp* l)
{
    if (lwp_is_waiting(l))
        l->sleep_time++;

    const bool was_batch = l->flags & LWF_BATCH;
    const bool is_batch = l->run_ticks_sum > l->sleep_ticks_sum;
    l->flags = is_batch ? l->flags | LWF_BATCH : l->flags & ~LWF_BATCH;
    l->run_ticks_sum = 0;
    l->sleep_ticks_sum = 0;
    sched_pstats_hook(l, is_batch && was_batch);
}

SYSCTL_SETUP(sysctl_sched_setup)
{
    constexpr sysctl_options rw = {.flags = SYSCTL_F_READWRITE};
    const auto sched = sysctl_dir(log, {CTL_KERN}).node("sched", "Scheduler options");
    sched.value("cacheht_time", "Cache hotness time (in ms)", &cacheht_time, rw);
    sched.value("skim_interval", "Rate limit for stealing from other CPUs (in ms)", &skim_interval, rw);
    sched.value("min_catch", "Minimal count of threads for catching", &min_catch, rw);
    sched.value("timesoftints", "Track CPU time for soft interrupts", &softint_timing, rw);
    sched.value("kpreempt_pri", "Minimum priority to trigger kernel preemption", &sched_kpreempt_pri, rw);
}

static void print_thread(const lwp* l, void (*print)(const char* format, ...))
{
    const char* queue = l->state == LWP_RUNNABLE ? "RQ" : l->state == LWP_SLEEPING ? "SQ" : "";
    print(" | %5d %4u %4u 0x%8.8x %3s %18p %4u %4d %u\n", l->lid, l->priority, effective_priority(l),
          l->flags, queue, l, cpu_index(l->cpu), l->move_to_cpu ? int(cpu_index(l->move_to_cpu)) : -1,
          getticks() - l->run_ticks);
}

void sched_print_runqueue(void (*print)(const char* format, ...))
{
    const cpu_sched_state& sched = curcpu()->data.sched;
    print("Run-queue (CPU = %u):\n", cpu_index(curcpu()));
    print(" pid.lid = %d.%d, r_count = %u, maxpri = %d, mlwp = %p\n", curproc()->pid, curlwp->lid,
          sched.count, sched.max_priority, nullptr);
    for (int i = BITMAP_WORDS - 1; i >= 0; i--)
        print(" bitmap[%d] => [ %d (0x%x) ]\n", i, ffs(run_bitmap[i]), run_bitmap[i]);

    print("   %5s %4s %4s %10s %3s %18s %4s %4s %s\n", "LID", "PRI", "EPRI", "FL", "ST", "LWP", "CPU", "TCI",
          "LRTICKS");
    for (const proc* p : allproc) {
        if (p->is_marker())
            continue;
        print(" /- %d (%s)\n", p->pid, p->comm);
        for (const lwp* l : p->lwps)
            print_thread(l, print);
    }
}

// The pools: from a sample to the CPU's pool, from there to the global one, and out again.
#include "abi/reboot.h"
#include "crypto/secret.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/percpu.h"
#include "kern/entropy/entropy_private.h"
#include "kern/fd/event.h"
#include "kern/log/evcnt.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/sched/cpu.h"
#include "kern/sched/kthread.h"
#include "kern/sched/softint.h"
#include "kern/sync/xcall.h"
#include "kern/time/time.h"
#include "lib/atomic.h"

static constexpr int MINUTE = 60;

// The per-CPU variable only points at this, so it stays where it is.
struct entropy_cpu_state {
    entpool_state pool;
    // Credit not yet passed on to the global counters; neither count goes above its full amount.
    unsigned bits_pending;
    unsigned samples_pending;
    // Raising the level to IPL_SOFTSERIAL does not stop hardware interrupts, so
    // entropy_enter_intr() tests this before it touches the pool.
    volatile bool busy; // an interrupt must leave all this alone
    evcnt softint, intrdrop, intrtrunc;

    bool worth_accounting() const { return bits_pending > 0 || samples_pending == ENTROPY_FULL_SAMPLES; }

    // Both counts saturate: with 10 bits to go until full, a sample worth 30 adds 10.
    void credit(unsigned bits, bool counts)
    {
        bits_pending += min(bits, ENTROPY_FULL_BITS - bits_pending);
        samples_pending += counts && samples_pending < ENTROPY_FULL_SAMPLES;
    }
};

constinit entropy_state entropy_global{};
bool entropy_collection = true;
bool entropy_depletion = false;

static entropy_state& global = entropy_global;
static percpu* entropy_percpu;
// Null until rnd_init_softint(); until then interrupts only fill their CPU's pool.
static softint_handler* entropy_sih;
static lwp* entropy_lwp;

static EVCNT_DEFINE(notify_count, EVCNT_TYPE_MISC, "entropy", "notify");
static EVCNT_DEFINE(deplete_count, EVCNT_TYPE_MISC, "entropy", "deplete");
static EVCNT_DEFINE(extract_fail_count, EVCNT_TYPE_MISC, "entropy", "extract fail");
static EVCNT_DEFINE(consolidate_count, EVCNT_TYPE_MISC, "entropy", "consolidate");
static EVCNT_DEFINE(partial_count, EVCNT_TYPE_MISC, "entropy", "partial");
static EVCNT_DEFINE(immediate_count, EVCNT_TYPE_MISC, "entropy", "immediate");
static EVCNT_DEFINE(discretionary_count, EVCNT_TYPE_MISC, "entropy", "discretionary");

using pool_sample = secret_bytes<ENTROPY_FULL_BYTES>;

static entropy_cpu_state* this_cpu() { return *percpu_ref<entropy_cpu_state*>(entropy_percpu); }

namespace {

// The current CPU's state, for a scope.
class held_cpu : noncopyable {
public:
    held_cpu() { state_->busy = true; }
    // With the state its caller has just looked up and found free, which saves looking it up twice.
    explicit held_cpu(entropy_cpu_state* state) : state_(state) { state_->busy = true; }
    ~held_cpu() { state_->busy = false; }

    entropy_cpu_state* operator->() const { return state_; }

private:
    // The order of these two matters. The level is raised before the CPU's state is looked up, so
    // the thread cannot move to another CPU in between, and it is lowered only after the
    // destructor has cleared `busy`.
    spl_guard level_{IPL_SOFTSERIAL};
    entropy_cpu_state* state_ = this_cpu();
};

} // namespace

static bool once_a_minute(timeval* last)
{
    static constexpr timeval interval = {.tv_sec = MINUTE, .tv_usec = 0};
    return ratecheck(last, &interval);
}

uint32_t entropy_timer()
{
    if (cpu_hascounter())
        return cpu_counter32();
    // Without a cycle counter there is no usable clock this early.
    if (cold)
        return 0;
    bintime now;
    binuptime(&now);
    const uint64_t both = now.sec ^ now.frac;
    // Folds the high half into the low one, so that both affect the result: 0x0000000500000003
    // gives 3 ^ 5 = 6.
    return both ^ both >> 32;
}

uint32_t entropy_epoch() { return atomic_load_relaxed(&global.epoch); }
bool entropy_ready() { return atomic_load_relaxed(&global.needed) == 0; }

// The global pool has been fed.
static void entropy_notify()
{
    static bool said_ready, said_best_effort;
    static timeval last_epoch;
    // Each message appears at most once, and "best effort" does not appear after "ready". The
    // caller's lock, or the raised level early on, protects these statics too.
    if (global.needed == 0 && !std::exchange(said_ready, true))
        printf("entropy: ready\n");
    else if (!said_ready && global.samplesneeded == 0 && !std::exchange(said_best_effort, true))
        printf("entropy: best effort\n");

    // With depletion each reseed costs entropy, which would bring on the next epoch at once.
    if (!entropy_depletion || once_a_minute(&last_epoch))
        global.epoch = global.epoch < ENTROPY_NEVER_SEEDED - 1 ? global.epoch + 1 : 1;
    // While cold nobody can be asleep here, and the condition variable may not have been
    // initialised yet.
    if (!cold) {
        cv_broadcast(&global.cv);
        selnotify(&global.select_info, POLLIN | POLLRDNORM, NOTE_SUBMIT);
    }
    notify_count.count++;
}

static void entropy_enter_early(const void* data, size_t length, unsigned bits)
{
    // There is only one CPU running and the lock may not exist yet, so blocking all interrupts
    // takes its place.
    spl_guard level(IPL_HIGH);
    entpool_enter(&global.pool, data, length);
    // Worked out before the deficit is reduced. With 100 bits needed, a sample of 60 leaves 40 and
    // announces nothing; a second one of 60 completes it.
    const bool completes = (global.needed > 0 && bits >= global.needed) || bits >= ENTROPY_FULL_BITS;
    global.needed -= min(bits, global.needed);
    if (completes) {
        entropy_notify();
        immediate_count.count++;
    }
}

static void transfer(entpool_state* from, entpool_state* to)
{
    pool_sample sample;
    entpool_extract(from, sample.data(), sample.size());
    entpool_enter(to, sample.data(), sample.size());
}

static void move_credit(unsigned* from, unsigned* to, unsigned limit)
{
    // Moves what fits below the limit: from 50 to 90 with a limit of 100, 10 move and 40 stay.
    // `*to` must not be above the limit already, or the subtraction would wrap.
    const unsigned amount = min(*from, limit - *to);
    *from -= amount;
    *to += amount;
}

// Entropy enters the global pool only in amounts too large to guess: at once if this CPU has enough, else
// when the thread consolidates.
static void entropy_account_cpu()
{
    // A cheap way out without the lock, for the usual case of a full pool that was refreshed
    // within the last minute.
    if (global.needed == 0 && !entropy_depletion && time_uptime - global.last_consolidation <= MINUTE)
        return;
    entropy_guard held;
    bool complete;
    {
        held_cpu cpu;
        // The caller let go of the CPU before this took the lock, so a consolidation may have
        // emptied the pool meanwhile.
        if (cpu->bits_pending == 0 && cpu->samples_pending == 0)
            return;
        // Only if this CPU alone covers the whole deficit does its pool go straight in. Smaller
        // amounts wait to be combined with those of other CPUs.
        complete = global.needed > 0 && cpu->bits_pending >= global.needed;
        if (complete) {
            transfer(&cpu->pool, &global.pool);
            cpu->bits_pending = cpu->samples_pending = global.needed = global.samplesneeded = 0;
        }
        // Only the numbers move; the samples stay in the CPU's pool until the thread collects
        // them. After a complete transfer the counts are zero and nothing moves.
        move_credit(&cpu->bits_pending, &global.pending, ENTROPY_FULL_BITS);
        move_credit(&cpu->samples_pending, &global.samplespending, ENTROPY_FULL_SAMPLES);
    }

    if (complete) {
        entropy_notify();
        immediate_count.count++;
    } else if (global.pending >= global.needed || global.samplespending >= global.samplesneeded) {
        // The thread is woken at once only if the system has not been seeded yet. Otherwise it
        // finds the flag when its wait of a minute runs out.
        global.consolidate = true;
        if (global.epoch == ENTROPY_NEVER_SEEDED)
            cv_broadcast(&global.cv);
        discretionary_count.count += global.needed == 0;
    } else {
        partial_count.count++;
    }
}

void entropy_enter(const void* data, size_t length, unsigned bits, bool counts)
{
    if (unlikely(cold))
        return entropy_enter_early(data, length, bits);
    {
        // The scope ends before entropy_account_cpu(), which takes the global lock first and the
        // CPU second.
        held_cpu cpu;
        entpool_enter(&cpu->pool, data, length);
        cpu->credit(bits, counts);
        if (!cpu->worth_accounting())
            return;
    }
    entropy_account_cpu();
}

bool entropy_enter_intr(const void* data, size_t length, unsigned bits, bool counts)
{
    if (unlikely(cold)) {
        entropy_enter_early(data, length, bits);
        return true;
    }
    entropy_cpu_state* const state = this_cpu();
    // The interrupt came in on top of code that is using this pool, so the sample is lost and only
    // counted.
    if (state->busy) {
        state->intrdrop.count++;
        return false;
    }

    held_cpu cpu(state);
    // A sample that did not fit has partly gone in, but earns no credit and is reported as not
    // taken.
    const bool taken = entpool_enter_nostir(&cpu->pool, data, length);
    if (taken)
        cpu->credit(bits, counts);
    else
        cpu->intrtrunc.count++;
    const bool welcome =
        (global.needed > 0 || entropy_depletion) && (bits > 0 || counts) && cpu->worth_accounting();
    // The soft interrupt is wanted for two reasons: to permute a pool that has run out of room,
    // and to pass on credit that is of use.
    if ((!taken || welcome) && entropy_sih)
        softint_schedule(entropy_sih);
    return taken;
}

static void entropy_softintr(void*)
{
    {
        held_cpu cpu;
        cpu->softint.count++;
        entpool_stir(&cpu->pool);
        if (!cpu->worth_accounting())
            return;
    }
    entropy_account_cpu();
}

// The time that each step takes goes in too.
static void entropy_consolidate_xc(void* gathered, void*)
{
    // Holds the CPU number and the six stamps taken below; another stamp needs a larger array.
    secret<std::array<uint32_t, 7>> extra{{cpu_number()}};
    auto stamp = [next = extra.begin() + 1]() mutable { *next++ = entropy_timer(); };
    pool_sample sample;

    stamp();
    {
        held_cpu cpu;
        stamp();
        entpool_extract(&cpu->pool, sample.data(), sample.size());
        // Credit that entropy_account_cpu() has not yet moved to the global counters is given up
        // here, so the totals err on the low side.
        cpu->bits_pending = cpu->samples_pending = 0;
        stamp();
    }
    stamp();
    // `gathered` is shared by all CPUs, which run this at the same time; the lock keeps their
    // entries apart. It is taken after the CPU has been released.
    entropy_guard held;
    stamp();
    entpool_enter(static_cast<entpool_state*>(gathered), sample.data(), sample.size());
    stamp();
    entpool_enter(static_cast<entpool_state*>(gathered), extra.data(), sizeof extra);
}

static unsigned settle(unsigned* deficit, unsigned* credit)
{
    // With a deficit of 100 and a credit of 60, the deficit falls to 40, the credit to 0, and 60
    // is returned.
    const unsigned amount = min(*deficit, *credit);
    *deficit -= amount;
    *credit -= amount;
    return amount;
}

static void consolidate_pools()
{
    static timeval last_warning;
    secret<entpool_state> gathered{};
    // Must finish before the lock is taken, because the function on each CPU needs that lock
    // itself.
    xc_wait(xc_broadcast(0, entropy_consolidate_xc, static_cast<entpool_state*>(&gathered), nullptr));

    entropy_guard held;
    consolidate_count.count++;
    global.last_consolidation = time_uptime;
    // The samples of all CPUs reach the global pool as one, so an observer of its output cannot
    // guess them CPU by CPU.
    transfer(&gathered, &global.pool);
    // settle() has to come first, since the deficit is paid whether or not a warning is due. The
    // warning is for a payment that still leaves a deficit.
    if (settle(&global.needed, &global.pending) > 0 && global.needed > 0 && (boothowto & RB_DEBUG) &&
        once_a_minute(&last_warning))
        printf("WARNING: consolidating less than full entropy\n");
    settle(&global.samplesneeded, &global.samplespending);
    entropy_notify();
}

static bool wait_for_work()
{
    if (const entropy_cpu_state* cpu = this_cpu();
        cpu->bits_pending >= ENTROPY_FULL_BITS || cpu->samples_pending >= ENTROPY_FULL_SAMPLES)
        return true;
    entropy_guard held;
    // A request made while the thread was busy is still in the flag, so it is not slept through.
    // Waking without the flag, by timeout or for another user of the condition variable, gives
    // false.
    if (!global.consolidate)
        cv_timedwait(&global.cv, &global.lock, MINUTE * hz);
    return std::exchange(global.consolidate, false);
}

[[noreturn]] static void entropy_thread(void*)
{
    for (;;) {
        if (wait_for_work()) {
            consolidate_pools();
            // Limits consolidation to about once a second, however often it is asked for.
            kpause("entropy", false, hz, nullptr);
        }
    }
}

void entropy_consolidate()
{
    entropy_guard held;
    const uint64_t before = consolidate_count.count;
    global.consolidate = true;
    cv_broadcast(&global.cv);
    // The condition variable has other users, so only a changed count shows that a consolidation
    // has taken place. The count and the wakeup happen under one hold of the lock. A signal ends
    // the wait without an error.
    while (consolidate_count.count == before && cv_wait_sig(&global.cv, &global.lock) == 0) {
    }
}

static void entropy_reset_xc(void*, void*)
{
    const uint32_t now = entropy_timer();
    held_cpu cpu;
    // Only the credit goes. What is in the pool stays, as it can still make guessing harder.
    cpu->bits_pending = cpu->samples_pending = 0;
    entpool_enter(&cpu->pool, &now, sizeof now);
}

void entropy_reset()
{
    // The CPUs come first: otherwise one could pass its old credit to the global counters after
    // these had been reset. The epoch does not move here, so generators keep their seeds until the
    // next entropy_notify().
    xc_wait(xc_broadcast(0, entropy_reset_xc, nullptr, nullptr));
    entropy_guard held;
    global.needed = ENTROPY_FULL_BITS;
    global.samplesneeded = ENTROPY_FULL_SAMPLES;
    global.pending = global.samplespending = 0;
    global.consolidate = false;
}

static int wait_for_entropy(entropy_guard& held, size_t length, int flags)
{
    for (bool said = false; !global.has_enough();) {
        TRY(entropy_request(held, length, flags));
        if (global.has_enough())
            break;
        if (!(flags & ENTROPY_F_WAIT))
            return EWOULDBLOCK;
        if (!std::exchange(said, true))
            printf("entropy: pid %d (%s) waiting for entropy(7)\n", curproc()->pid, curproc()->comm);
        // Sleeps for a second at most and then asks the sources again. A timeout is no error here;
        // a signal is.
        const int error =
            (flags & ENTROPY_F_SIG ? cv_timedwait_sig : cv_timedwait)(&global.cv, &global.lock, hz);
        if (error != EWOULDBLOCK)
            TRY(error);
    }
    return 0;
}

// Fills the buffer even when it returns an error, unless ENTROPY_F_HARDFAIL is set, in which case
// it is left alone. This is what lets cprng_strong_reseed() ignore the result.
int entropy_extract(void* buffer, size_t length, int flags)
{
    static timeval last_warning;
    entropy_guard held;
    if (global.needed > 0 && global.samplesneeded == 0)
        (void)entropy_request(held, ENTROPY_FULL_BYTES, flags); // it may get better yet
    const int error = wait_for_entropy(held, length, flags);
    if (error != 0) {
        if (flags & ENTROPY_F_HARDFAIL)
            return error;
        extract_fail_count.count++;
    }

    // Output lets an observer guess what little has gone in, which then counts for nothing.
    if (!global.has_enough()) {
        if (global.epoch == ENTROPY_NEVER_SEEDED && once_a_minute(&last_warning))
            printf("WARNING: system needs entropy for security; see entropy(7)\n");
        global.needed = ENTROPY_FULL_BITS;
        global.samplesneeded = ENTROPY_FULL_SAMPLES;
    }
    entpool_extract(&global.pool, buffer, length);

    if (entropy_depletion && error == 0) {
        // A read of 16 bytes costs 128 bits; one longer than ENTROPY_FULL_BYTES costs no more than
        // a full pool. After a failed wait the deficits are already at their maximum.
        const unsigned cost = 8 * min(length, ENTROPY_FULL_BYTES);
        global.needed = min(global.needed + cost, ENTROPY_FULL_BITS);
        global.samplesneeded = min(global.samplesneeded + cost, ENTROPY_FULL_SAMPLES);
        deplete_count.count++;
    }
    return error;
}

static void entropy_init_cpu(void* copy, void*, cpu_info* ci)
{
    auto* cpu = *static_cast<entropy_cpu_state**>(copy) = kmem_new<entropy_cpu_state>();
    const char* name = cpu_name(ci)[0] ? cpu_name(ci) : "cpu0";
    evcnt_attach_dynamic(&cpu->softint, EVCNT_TYPE_MISC, nullptr, name, "entropy softint");
    evcnt_attach_dynamic(&cpu->intrdrop, EVCNT_TYPE_MISC, nullptr, name, "entropy intrdrop");
    evcnt_attach_dynamic(&cpu->intrtrunc, EVCNT_TYPE_MISC, nullptr, name, "entropy intrtrunc");
}

void rnd_init()
{
    // One reading before the self-test and one at the end, so the time that all this took goes
    // into the pool, credited with nothing.
    uint32_t times[2] = {entropy_timer()};
    if (entpool_selftest() != 0)
        panic("entropy pool crypto self-test failed");
    entropy_sysctl_init();
    // The lock and the condition variables must be ready before the sources are set up.
    mutex_init(&global.lock, MUTEX_DEFAULT, IPL_SOFTSERIAL);
    cv_init(&global.cv, "entropy");
    cv_init(&global.source_walker_cv, "entsrclock");
    selinit(&global.select_info);

    entropy_sources_init();
    if (!global.seed_with_entropy)
        aprint_debug("entropy: no seed from bootloader\n");
    entropy_percpu = percpu_create(sizeof(entropy_cpu_state*), entropy_init_cpu, nullptr, nullptr);
    times[1] = entropy_timer();
    entropy_enter(times, sizeof times, 0, false);
}

void rnd_init_softint()
{
    entropy_sih = softint_establish(SOFTINT_SERIAL | SOFTINT_MPSAFE, entropy_softintr, nullptr);
    if (!entropy_sih)
        panic("unable to establish entropy softint");
    if (const int error = kthread_create(PRI_NONE, KTHREAD_MPSAFE | KTHREAD_TS, nullptr, entropy_thread,
                                         nullptr, &entropy_lwp, "entbutler"))
        panic("unable to create entropy housekeeping thread: %d", error);
    // Comes last, when the soft interrupt and the thread are there to deal with what the sources
    // deliver.
    entropy_bootrequest();
}

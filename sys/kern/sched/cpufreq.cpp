/*
 * Holds the one registered frequency driver and carries its users' requests to it. Registration
 * copies the driver's record, drops the unusable states, times a switch to each of the rest and
 * leaves the processor at the fastest. From then on, frequencies are read and set by cross calls
 * to the driver on the processor concerned, while state lookups are answered from the copy. All of
 * this happens under cpufreq_lock, so cpufreq_init() must have run first.
 */
#include "kern/sched/cpufreq.h"

#include "kern/alloc/kmem.h"
#include "kern/init/init.h"
#include "kern/sched/cpu.h"
#include "kern/time/time.h"

static constexpr uint32_t MAX_FREQUENCY = 10000;
static constexpr unsigned LATENCY_SAMPLES = 10;

static mutex cpufreq_lock; // guards these two, and serialises the calls to the driver
static cpufreq* cf_backend;
static uint32_t suspended_frequency;

void cpufreq_init() { mutex_init(&cpufreq_lock, MUTEX_DEFAULT, IPL_NONE); }

static uint32_t get_frequency(const cpufreq* driver, cpu_info* ci)
{
    uint32_t frequency = 0;
    // The driver writes into this stack frame, so the cross call must be waited for before
    // returning.
    xc_wait(xc_unicast(0, driver->get_frequency, driver->cookie, &frequency, ci));
    return frequency;
}

static void set_frequency(const cpufreq* driver, cpu_info* ci, uint32_t frequency)
{
    xc_wait(xc_unicast(0, driver->set_frequency, driver->cookie, &frequency, ci));
}

static const cpufreq_state& slowest(const cpufreq* driver) { return driver->states[driver->state_count - 1]; }

static void keep_usable_states(cpufreq* driver)
{
    // The list is compacted in place: the new count can't overtake i, so a state is read before
    // its slot is reused. Offered 1200, 1200, 800, 1000 and 0, it keeps 1200 as index 0 and 800 as
    // index 1, for each state kept lowers the ceiling to just below itself.
    const unsigned offered = min(std::exchange(driver->state_count, 0), CPUFREQ_STATE_MAX);
    uint32_t ceiling = MAX_FREQUENCY;
    for (unsigned i = 0; i < offered; i++) {
        const cpufreq_state state = driver->states[i];
        if (state.frequency == 0 || state.frequency > ceiling)
            continue;
        driver->states[driver->state_count] = {state.frequency, state.power, 0, driver->state_count};
        driver->state_count++;
        ceiling = state.frequency - 1;
    }
}

static int measure_latency(const cpufreq* driver, cpufreq_state* state)
{
    // The fastest state is timed coming from the slowest and the others coming from the fastest,
    // so with two or more states each sample is a real change.
    const cpufreq_state& from = state->index == 0 ? slowest(driver) : driver->states[0];
    uint32_t total = 0;
    for (unsigned i = 0; i < LATENCY_SAMPLES; i++) {
        timespec start, end;
        set_frequency(driver, curcpu(), from.frequency);
        nanotime(&start);
        set_frequency(driver, curcpu(), state->frequency);
        nanotime(&end);
        if (const timeval taken = to_timeval(end - start); taken.tv_sec == 0)
            total += taken.tv_usec;
    }
    state->latency = total / LATENCY_SAMPLES;
    return total == 0 ? EMSGSIZE : 0;
}

int cpufreq_register(const cpufreq* offered)
{
    if (cold)
        return EBUSY;
    mutex_guard held(cpufreq_lock);
    if (cf_backend)
        return EALREADY;

    // The error returns below free this copy; release() hands it to cf_backend once all has gone
    // well.
    kmem_ptr<cpufreq> driver;
    *driver = *offered;
    keep_usable_states(driver.get());
    if (driver->state_count == 0)
        return EINVAL;
    for (unsigned i = 0; i < driver->state_count; i++)
        TRY(measure_latency(driver.get(), &driver->states[i]));

    set_frequency(driver.get(), curcpu(), driver->states[0].frequency);
    cf_backend = driver.release();
    return 0;
}

void cpufreq_deregister()
{
    mutex_guard held(cpufreq_lock);
    kmem_delete(std::exchange(cf_backend, nullptr));
    // cpufreq_resume() tests this value and not cf_backend, so it must not outlive the driver.
    suspended_frequency = 0;
}

void cpufreq_suspend(cpu_info* ci)
{
    mutex_guard held(cpufreq_lock);
    if (cf_backend) {
        suspended_frequency = get_frequency(cf_backend, ci);
        set_frequency(cf_backend, ci, slowest(cf_backend).frequency);
    }
}

void cpufreq_resume(cpu_info* ci)
{
    mutex_guard held(cpufreq_lock);
    if (suspended_frequency != 0)
        set_frequency(cf_backend, ci, std::exchange(suspended_frequency, 0));
}

uint32_t cpufreq_get(cpu_info* ci)
{
    mutex_guard held(cpufreq_lock);
    return cf_backend ? get_frequency(cf_backend, ci) : 0;
}

void cpufreq_set(cpu_info* ci, uint32_t frequency)
{
    mutex_guard held(cpufreq_lock);
    if (cf_backend)
        set_frequency(cf_backend, ci, frequency);
}

void cpufreq_set_all(uint32_t frequency) { cpufreq_set(curcpu(), frequency); }

int cpufreq_get_backend(cpufreq* copy)
{
    mutex_guard held(cpufreq_lock);
    if (!cf_backend || !copy)
        return ENODEV;
    *copy = *cf_backend;
    return 0;
}

int cpufreq_get_state(uint32_t frequency, cpufreq_state* copy)
{
    mutex_guard held(cpufreq_lock);
    if (!cf_backend)
        return ENODEV;
    const cpufreq_state* state = cf_backend->states;
    // With states of 1200, 800 and 400, asking for 1000 gives 800. Asking for 100 gives 400, the
    // slowest, where the search has to stop.
    while (state->frequency > frequency && state != &slowest(cf_backend))
        state++;
    *copy = *state;
    return 0;
}

int cpufreq_get_state_index(unsigned index, cpufreq_state* copy)
{
    mutex_guard held(cpufreq_lock);
    if (!cf_backend)
        return ENODEV;
    if (index >= cf_backend->state_count)
        return EINVAL;
    *copy = cf_backend->states[index];
    return 0;
}

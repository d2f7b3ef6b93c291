// Entropy sources: their list, their samples, and the seed.
#include "arch/mips/cpu.h"
#include "crypto/secret.h"
#include "kern/alloc/percpu.h"
#include "kern/entropy/entropy_private.h"
#include "kern/log/evcnt.h"
#include "kern/log/printf.h"
#include "lib/digest.h"
#include "lib/endian.h"

// One copy per CPU. The three last_ fields are the history of passes_timing_test(), so stamps are
// compared only with earlier ones taken on the same CPU.
struct rndsource_cpu_state {
    rndsource_counts counts;
    uint32_t last_time, last_delta, last_delta2;
};

constinit rndsource seed_rndsource{};

static entropy_state& global = entropy_global;
// Set once entropy_sources_init() has run; until then sources are attached with a null state.
static bool percpu_available;

static EVCNT_DEFINE(request_count, EVCNT_TYPE_MISC, "entropy", "request");

// Adds no more than the room left, so the count stops at UINT32_MAX: at UINT32_MAX - 3, adding 10
// adds 3.
static void add_saturating(uint32_t& count, uint32_t more) { count += min(more, UINT32_MAX - count); }

static void add_counts(rndsource_counts& sum, const rndsource_counts& more)
{
    add_saturating(sum.bits, more.bits);
    add_saturating(sum.time_samples, more.time_samples);
    add_saturating(sum.value_samples, more.value_samples);
}

// Adds the counts from the cold phase to those of each CPU, saturating at every step. No lock is
// taken here, so samples arriving meanwhile may or may not be included.
rndsource_counts rndsource_totals(rndsource* rs)
{
    rndsource_counts sum = rs->cold_counts;
    auto add_cpu = [](void* copy, void* total, cpu_info*) {
        add_counts(*static_cast<rndsource_counts*>(total), static_cast<rndsource_cpu_state*>(copy)->counts);
    };
    percpu_foreach(rs->state, add_cpu, &sum);
    return sum;
}

// A time stamp counts if neither it nor its first two differences repeat.
static bool passes_timing_test(rndsource_cpu_state* state, uint32_t now)
{
    // The smaller of both unsigned differences survives a wrap of the timer: from 0xFFFFFFFE to 3
    // they are 0xFFFFFFFB and 5, giving 5.
    auto distance = [](uint32_t a, uint32_t b) { return min(a - b, b - a); };
    // Each step stores the new value and compares it with the one it replaces, so the history
    // moves on even when the test fails. Intervals of 100, 100 give a delta2 of 0 and fail;
    // intervals of 100, 110, 120 give a delta2 of 10 twice, so delta3 is 0 and they fail too.
    const uint32_t delta = distance(std::exchange(state->last_time, now), now);
    const uint32_t delta2 = distance(std::exchange(state->last_delta, delta), delta);
    const uint32_t delta3 = distance(std::exchange(state->last_delta2, delta2), delta2);
    return delta != 0 && delta2 != 0 && delta3 != 0;
}

// Enters up to two samples, the caller's data and a time stamp, as the source's flags ask, then
// records what was taken. Only the data can carry bits; a time stamp is entered with 0 bits and at
// most counts as a sample.
static void rnd_add_data_internal(rndsource* rs, const void* data, size_t length, uint32_t bits,
                                  bool in_interrupt)
{
    const uint32_t flags = rs->flags;
    if (!entropy_collection || (flags & RNDSRC_NO_COLLECT))
        return;
    const bool estimating = !(flags & RNDSRC_NO_ESTIMATE);
    auto enter = [in_interrupt](const void* sample, size_t size, unsigned credit, bool counts) {
        if (in_interrupt)
            return entropy_enter_intr(sample, size, credit, counts);
        entropy_enter(sample, size, credit, counts);
        return true;
    };

    rndsource_counts taken{};
    // Counts rise only if the sample was taken whole, which entropy_enter_intr() may refuse. With
    // RNDSRC_NO_ESTIMATE the data still goes in, but with no credit.
    if ((flags & RNDSRC_COLLECT_VALUE) && enter(data, length, estimating ? bits : 0, false))
        taken = {.bits = estimating ? bits : 0, .time_samples = 0, .value_samples = 1};
    const bool timed = flags & RNDSRC_COLLECT_TIME;
    const uint32_t now = timed ? entropy_timer() : 0;
    // While cold there is no timing test, as its history lives in the per-CPU state, which may not
    // be allocated yet.
    const bool tested = (flags & RNDSRC_ESTIMATE_TIME) && estimating && !cold;

    // entropy_enter_intr() does not sleep, so one reference serves the timing test and the counts;
    // entropy_enter() may, so its caller takes one for each.
    if (in_interrupt && !cold) {
        percpu_ref<rndsource_cpu_state> state(rs->state);
        if (timed)
            taken.time_samples =
                entropy_enter_intr(&now, sizeof now, 0, tested && passes_timing_test(state.get(), now));
        // Adding is a read and a write; the raised level keeps an interrupt on this CPU from
        // updating the same counts in between.
        spl_guard level(IPL_HIGH);
        add_counts(state->counts, taken);
        return;
    }
    if (timed) {
        const bool counts =
            tested && passes_timing_test(percpu_ref<rndsource_cpu_state>(rs->state).get(), now);
        taken.time_samples = enter(&now, sizeof now, 0, counts);
    }

    spl_guard level(IPL_HIGH);
    add_counts(cold ? rs->cold_counts : percpu_ref<rndsource_cpu_state>(rs->state)->counts, taken);
}

// Without a source there are no flags or counts to consult: the data is entered with the given
// credit, followed by a time stamp with none. This path does not look at entropy_collection
// either.
void rnd_add_data(rndsource* rs, const void* data, size_t length, uint32_t entropybits)
{
    if (rs)
        return rnd_add_data_internal(rs, data, length, entropybits, cpu_intr_p());
    uint32_t now = entropy_timer();
    if (cpu_intr_p()) {
        entropy_enter_intr(data, length, entropybits, false);
        entropy_enter_intr(&now, sizeof now, 0, false);
    } else {
        entropy_enter(data, length, entropybits, false);
        entropy_enter(&now, sizeof now, 0, false);
    }
    explicit_memset(&now, 0, sizeof now);
}

void rnd_add_data_sync(rndsource* rs, const void* data, size_t length, uint32_t entropybits)
{
    rnd_add_data(rs, data, length, entropybits);
}

// Takes the interrupt path whatever the context, so it does not sleep, but a sample may be
// refused.
void rnd_add_data_intr(rndsource* rs, const void* data, size_t length, uint32_t entropybits)
{
    rnd_add_data_internal(rs, data, length, entropybits, true);
}

void rnd_add_uint32(rndsource* rs, uint32_t value) { rnd_add_data_intr(rs, &value, sizeof value, 0); }
void _rnd_add_uint32(rndsource* rs, uint32_t value) { rnd_add_uint32(rs, value); }
void _rnd_add_uint64(rndsource* rs, uint64_t value) { rnd_add_data_intr(rs, &value, sizeof value, 0); }

void rndsource_setcb(rndsource* rs, rndsource_callback get, void* getarg)
{
    rs->get = get;
    rs->getarg = getarg;
}

void rnd_attach_source(rndsource* rs, const char* name, uint32_t type, uint32_t flags)
{
    // Time stamps taken around the steps of attaching become a sample themselves, entered at the
    // end without bits.
    uint32_t times[4] = {entropy_timer()};
    zero(rs->name);
    strlcpy(rs->name, name, sizeof rs->name);
    rs->cold_counts = {};
    rs->type = type;
    rs->flags = type == RND_TYPE_NET ? flags | RNDSRC_NO_COLLECT : flags; // others can time packets too
    rs->state = percpu_available ? percpu_alloc(sizeof(rndsource_cpu_state)) : nullptr;

    times[1] = entropy_timer();
    {
        // The lock is held for the insertion alone and released before the callback below runs.
        entropy_guard held;
        global.sources.push_front(rs);
    }
    times[2] = entropy_timer();
    // Tests the caller's flags, not rs->flags, so a network source is called here too, although
    // its samples are then discarded.
    if (flags & RNDSRC_HAS_CALLBACK)
        rs->get(ENTROPY_FULL_BYTES, rs->getarg);
    times[3] = entropy_timer();
    entropy_enter(times, sizeof times, 0, !cold);
}

// Waits out any walk of the list, since the walker may stand on this very source with the lock
// released. The loop checks again after each sleep, as another walker may have come first. On
// return no walk can reach the source, so its state can be freed.
void rnd_detach_source(rndsource* rs)
{
    {
        entropy_guard held;
        while (global.source_walker)
            cv_wait(&global.source_walker_cv, &global.lock);
        global.sources.remove(rs);
    }
    if (rs->state)
        percpu_free(std::exchange(rs->state, nullptr), sizeof(rndsource_cpu_state));
}

// Claims the list for one walker; the global lock must be held and is released while sleeping.
// Without ENTROPY_F_WAIT a busy list gives EWOULDBLOCK. On an error the claim is not taken, so
// rnd_unlock_sources() must not follow.
int rnd_lock_sources(int flags)
{
    while (global.source_walker) {
        if (!(flags & ENTROPY_F_WAIT))
            return EWOULDBLOCK;
        if (flags & ENTROPY_F_SIG)
            TRY(cv_wait_sig(&global.source_walker_cv, &global.lock));
        else
            cv_wait(&global.source_walker_cv, &global.lock);
    }
    global.source_walker = curlwp;
    return 0;
}

void rnd_unlock_sources()
{
    global.source_walker = nullptr;
    cv_broadcast(&global.source_walker_cv);
}

// Returns with the lock held again, also on an error. Each callback is asked for at most
// ENTROPY_FULL_BYTES, so a request for 100 bytes asks for 32.
int entropy_request(entropy_guard& held, size_t bytes, int flags)
{
    TRY(rnd_lock_sources(flags));
    request_count.count++;
    // The position stays valid while the lock is released, because rnd_detach_source() waits for
    // the walker. A source attached meanwhile goes to the front and is not visited by this walk.
    for (rndsource* rs : global.sources) {
        if ((rs->flags & (RNDSRC_HAS_CALLBACK | RNDSRC_NO_COLLECT)) != RNDSRC_HAS_CALLBACK)
            continue;
        held.unlock();
        rs->get(min(bytes, ENTROPY_FULL_BYTES), rs->getarg);
        held.lock();
    }
    rnd_unlock_sources();
    return 0;
}

void entropy_bootrequest()
{
    entropy_guard held;
    (void)entropy_request(held, ENTROPY_FULL_BYTES, ENTROPY_F_WAIT);
}

// The flag makes this idempotent, so rnd_seed() and entropy_sources_init() may run in either order
// without putting the source on the list twice.
static void attach_seed_source()
{
    if (!std::exchange(global.seed_source_attached, true))
        rnd_attach_source(&seed_rndsource, "seed", RND_TYPE_UNKNOWN, RNDSRC_COLLECT_VALUE);
}

void entropy_sources_init()
{
    attach_seed_source();
    // Gives per-CPU state to the sources attached so far. The seed source is attached before
    // percpu_available is set, so this loop allocates its state and does so only once.
    for (rndsource* rs : global.sources)
        rs->state = percpu_alloc(sizeof(rndsource_cpu_state));
    percpu_available = true;
}

// A seed may have been saved by a machine of the other byte order.
static uint32_t seed_entropy(const rndsave_t* seed)
{
    SHA1_CTX context;
    secret_bytes<SHA1_DIGEST_LENGTH> digest;
    SHA1Init(&context);
    SHA1Update(&context, seed, offsetof(rndsave_t, digest));
    SHA1Final(digest.data(), &context);
    if (!consttime_memequal(digest.data(), seed->digest, digest.size())) {
        printf("entropy: invalid seed checksum\n");
        return 0;
    }
    // A count above the bits that the data can hold is tried in the other byte order. For example,
    // 256 saved that way reads as 0x00010000, or 65536; if that exceeds MOST, swapping gives 256
    // back. If neither reading fits, no credit is given.
    constexpr uint32_t MOST = 8 * sizeof seed->data;
    return seed->entropy <= MOST            ? seed->entropy
           : bswap32(seed->entropy) <= MOST ? bswap32(seed->entropy)
                                            : 0;
}

// A bad checksum or an earlier credited seed costs only the credit: the data is still mixed in
// with 0 bits. A wrong length rejects the record entirely. An accepted record is erased in the
// caller's buffer, so it can't be read again afterwards.
void rnd_seed(void* record, size_t length)
{
    auto* seed = static_cast<rndsave_t*>(record);
    if (length != sizeof *seed) {
        printf("entropy: invalid seed length: %zu, expected sizeof(rndsave_t) = %zu\n", length, sizeof *seed);
        return;
    }
    uint32_t bits = seed_entropy(seed);
    attach_seed_source();
    if (global.seed_with_entropy) {
        printf("entropy: double-seeded by bootloader\n");
        bits = 0;
    } else {
        printf("entropy: entering seed from bootloader with %u bits of entropy\n", bits);
        global.seed_with_entropy = bits > 0;
    }
    rnd_add_data(&seed_rndsource, seed->data, sizeof seed->data, bits);
    explicit_memset(seed, 0, sizeof *seed);
}

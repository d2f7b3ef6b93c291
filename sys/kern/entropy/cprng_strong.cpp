// Strong generators: a Hash_DRBG for each CPU, reseeded from the pool whenever its epoch has moved.
#include "crypto/hash_drbg/hash_drbg.h"
#include "crypto/secret.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/percpu.h"
#include "kern/entropy/cprng.h"
#include "kern/entropy/entropy.h"
#include "kern/log/evcnt.h"
#include "kern/log/printf.h"
#include "kern/sched/cpu.h"
#include "kern/sysctl/sysctl.h"

// The per-CPU variable only points at this, so it stays where it is.
struct cprng_cpu_state {
    hash_drbg_state drbg;
    // The value 0 works as a mark because entropy_notify() skips it when the epoch wraps.
    uint32_t epoch; // of the last reseed; 0: never
    evcnt reseeds;
};

struct cprng_strong_gen {
    percpu* states;
    // The highest level the generator may be used from; it is raised to this while a CPU's state
    // is in use.
    int ipl;
};

cprng_strong_gen* kern_cprng;
cprng_strong_gen* user_cprng;

// The name makes generators differ even if they should get the same seed.
static void cprng_init_cpu(void* copy, void* generator_name, cpu_info* ci)
{
    static constexpr uint8_t no_entropy[HASH_DRBG_SEED_SIZE] = {};
    char name[64];
    // The generator "kern" on CPU 2 is personalised with "kern/2". A longer name is cut to fit the
    // array, terminator included.
    snprintf(name, sizeof name, "%s/%u", static_cast<const char*>(generator_name), cpu_index(ci));
    auto* state = *static_cast<cprng_cpu_state**>(copy) = kmem_new<cprng_cpu_state>();
    if (nist_sha256_hash_drbg_instantiate(&state->drbg, no_entropy, sizeof no_entropy, nullptr, 0, name,
                                          strlen(name)) != 0)
        panic("nist_hash_drbg_instantiate");
    // The first CPU may be set up before it has a name, and is then counted as cpu0.
    evcnt_attach_dynamic(&state->reseeds, EVCNT_TYPE_MISC, nullptr, cpu_name(ci)[0] ? cpu_name(ci) : "cpu0",
                         "cprng_strong reseed");
}

static void cprng_fini_cpu(void* copy, void*, cpu_info*)
{
    cprng_cpu_state* state = *static_cast<cprng_cpu_state**>(copy);
    // The counter lies inside the state, so it has to leave the global list before the memory is
    // freed.
    evcnt_detach(&state->reseeds);
    if (nist_sha256_hash_drbg_destroy(&state->drbg) != 0)
        panic("nist_hash_drbg_destroy");
    kmem_delete(state);
}

// The name is passed on by pointer for cprng_init_cpu() to read, so it must remain valid for as
// long as that may still be called for a CPU.
cprng_strong_gen* cprng_strong_create(const char* name, int ipl, int)
{
    auto* generator = kmem_new<cprng_strong_gen>();
    generator->ipl = ipl;
    generator->states =
        percpu_create(sizeof(cprng_cpu_state*), cprng_init_cpu, cprng_fini_cpu, const_cast<char*>(name));
    return generator;
}

void cprng_strong_destroy(cprng_strong_gen* generator)
{
    // Runs cprng_fini_cpu() on the per-CPU slots, so nobody may be using the generator any more.
    percpu_free(generator->states, sizeof(cprng_cpu_state*));
    kmem_delete(generator);
}

// The pool takes a lock, so the seed is fetched before the level is raised. It never waits for entropy.
static void cprng_strong_reseed(cprng_strong_gen* generator, cprng_cpu_state* state, uint32_t epoch)
{
    secret_bytes<HASH_DRBG_SEED_SIZE> seed;
    (void)entropy_extract(seed.data(), seed.size(), 0);
    spl_guard level(generator->ipl);
    state->reseeds.count++;
    if (nist_sha256_hash_drbg_reseed(&state->drbg, seed.data(), seed.size(), nullptr, 0) != 0)
        panic("nist_hash_drbg_reseed");
    // The epoch was read before the seed was taken. If the pool moved on in between, the older
    // number is stored and the next request reseeds once more; the other order could miss a
    // reseed.
    state->epoch = epoch;
}

// Always fills the whole buffer and returns `length`. The length should be within CPRNG_MAX_LEN,
// which is not checked here.
size_t cprng_strong(cprng_strong_gen* generator, void* buffer, size_t length, int)
{
    cprng_cpu_state* state = *percpu_ref<cprng_cpu_state*>(generator->states);
    auto generate = [&] {
        // Keeps an interrupt that uses the same generator from entering the state halfway through
        // an update.
        spl_guard level(generator->ipl);
        return nist_sha256_hash_drbg_generate(&state->drbg, buffer, length, nullptr, 0) == 0;
    };
    // With a stale epoch the first generate() is skipped, so no output comes from the old seed.
    // With a current one it can still fail, when the generator demands a reseed; right after a
    // reseed, failure is fatal.
    if (const uint32_t epoch = entropy_epoch(); epoch != state->epoch || !generate()) {
        cprng_strong_reseed(generator, state, epoch);
        if (!generate())
            panic("nist_hash_drbg_generate");
    }
    return length;
}

template <typename Word>
static Word strong_word(cprng_strong_gen* generator)
{
    Word word;
    cprng_strong(generator, &word, sizeof word, 0);
    return word;
}

uint32_t cprng_strong32() { return strong_word<uint32_t>(kern_cprng); }
uint64_t cprng_strong64() { return strong_word<uint64_t>(kern_cprng); }

static constexpr size_t MAX_SYSCTL_BYTES = 256;

// The length must not exceed MAX_SYSCTL_BYTES, the size of the buffer; both callers see to that.
static int reply_random(const sysctl_request& rq, size_t length)
{
    secret_bytes<MAX_SYSCTL_BYTES> bytes;
    if (rq.newp)
        return EPERM;
    cprng_strong(user_cprng, bytes.data(), length, 0);
    return sysctl_exchange(rq, bytes.data(), length);
}

static int sysctl_kern_urandom(const sysctl_request& rq) { return reply_random(rq, sizeof(uint32_t)); }
static int sysctl_kern_arandom(const sysctl_request& rq)
{
    // A caller with room for 1000 bytes gets 256, and one with room for 10 gets 10.
    return reply_random(rq, min(*rq.oldlenp, MAX_SYSCTL_BYTES));
}

void cprng_init()
{
    if (nist_sha256_hash_drbg_initialize() != 0)
        panic("NIST Hash_DRBG failed self-test");
    // The kernel's generator is also used from soft interrupts and has to block them. The user one
    // serves threads only, so it need not raise the level.
    kern_cprng = cprng_strong_create("kern", IPL_SOFTSERIAL, 0);
    user_cprng = cprng_strong_create("user", IPL_NONE, 0);

    const sysctl_dir kern(nullptr, {CTL_KERN});
    kern.computed<int>("urandom", "Independent uniform random 32-bit integer", sysctl_kern_urandom,
                       {.number = KERN_URND});
    kern.computed<int>("arandom", "Independent uniform random bytes, up to 256 bytes", sysctl_kern_arandom,
                       {.number = KERN_ARND});
}

// The fast generator: a ChaCha8 stream for each CPU, keyed from the strong one whenever the epoch has moved.
#include "crypto/chacha/chacha.h"
#include "crypto/secret.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/percpu.h"
#include "kern/entropy/cprng.h"
#include "kern/entropy/entropy.h"
#include "kern/log/evcnt.h"
#include "kern/sched/cpu.h"
#include "lib/endian.h"

static constexpr unsigned ROUNDS = 8;
static constexpr size_t BUFFER_SIZE = 4 * CHACHA_BLOCK_SIZE;

struct cprng_fast_state {
    uint8_t keystream[BUFFER_SIZE];
    uint8_t key[CHACHA_KEY_SIZE];
    uint8_t nonce[CHACHA_NONCE_SIZE]; // begins with the number of refills
    size_t i;                         // bytes of the keystream handed out
    uint32_t epoch;                   // of the key; 0: none
    evcnt* reseeds;
};

static percpu* cprng_fast_percpu;

static void cprng_fast_init_cpu(void* copy, void*, cpu_info* ci)
{
    auto* state = static_cast<cprng_fast_state*>(copy);
    state->reseeds = kmem_new<evcnt>();
    evcnt_attach_dynamic(state->reseeds, EVCNT_TYPE_MISC, nullptr, cpu_name(ci), "cprng_fast reseed");
}

void cprng_fast_init()
{
    cprng_fast_percpu = percpu_create(sizeof(cprng_fast_state), cprng_fast_init_cpu, nullptr, nullptr);
}

[[gnu::noinline]] static void rekey(uint32_t epoch)
{
    secret_bytes<CHACHA_KEY_SIZE> key;
    cprng_strong(kern_cprng, key.data(), key.size(), 0);

    percpu_ref<cprng_fast_state> state(cprng_fast_percpu);
    spl_guard level(IPL_SOFTSERIAL);
    zero(state->keystream);
    zero(state->nonce);
    memcpy(state->key, key.data(), key.size());
    state->i = BUFFER_SIZE;
    state->epoch = epoch;
    state->reseeds->count++;
}

static void cprng_fast_buf_short(void* buffer, size_t length)
{
    // Devices attach before this generator starts, and may already want a number.
    if (unlikely(!cprng_fast_percpu)) {
        cprng_strong(kern_cprng, buffer, length, 0);
        return;
    }
    if (const uint32_t epoch = entropy_epoch();
        unlikely(percpu_ref<cprng_fast_state>(cprng_fast_percpu)->epoch != epoch))
        rekey(epoch);

    percpu_ref<cprng_fast_state> state(cprng_fast_percpu);
    spl_guard level(IPL_SOFTSERIAL);
    const size_t at_hand = min(length, BUFFER_SIZE - state->i);
    memcpy(buffer, state->keystream + state->i, at_hand);
    state->i += at_hand;
    if (unlikely(at_hand < length)) {
        store<le64>(state->nonce, load<le64>(state->nonce) + 1);
        chacha_stream(state->keystream, BUFFER_SIZE, 0, state->nonce, state->key, ROUNDS);
        state->i = length - at_hand;
        memcpy(static_cast<uint8_t*>(buffer) + at_hand, state->keystream, state->i);
    }
}

// A long request gets a stream of its own, so that the level is not raised for long.
size_t cprng_fast(void* buffer, size_t length)
{
    static constexpr uint8_t nonce[CHACHA_NONCE_SIZE] = {};
    if (length <= BUFFER_SIZE) {
        cprng_fast_buf_short(buffer, length);
    } else {
        secret_bytes<CHACHA_KEY_SIZE> key;
        cprng_fast_buf_short(key.data(), key.size());
        chacha_stream(static_cast<uint8_t*>(buffer), length, 0, nonce, key.data(), ROUNDS);
    }
    return length;
}

template <typename Word>
static Word fast_word()
{
    Word word;
    cprng_fast_buf_short(&word, sizeof word);
    return word;
}

uint32_t cprng_fast32() { return fast_word<uint32_t>(); }
uint64_t cprng_fast64() { return fast_word<uint64_t>(); }

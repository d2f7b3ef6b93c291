// Random bytes for programs: the getrandom call, and reads of the random devices.
#include "crypto/hash_drbg/hash_drbg.h"
#include "crypto/secret.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/entropy/entropy.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/sched/sched.h"
#include "kern/signal/signal.h"
#include "syscalls/random.h"

using drbg_seed = secret_bytes<HASH_DRBG_SEED_SIZE>;

// With GRND_INSECURE the result is ignored, because without ENTROPY_F_HARDFAIL the seed is filled
// even on an error. Otherwise a failure ends the call, at once with GRND_NONBLOCK, else after a
// sleep that a signal can end.
static int instantiate(hash_drbg_state* drbg, unsigned flags)
{
    drbg_seed seed;
    if (flags & GRND_INSECURE)
        (void)entropy_extract(seed.data(), seed.size(), 0);
    else
        TRY(entropy_extract(seed.data(), seed.size(),
                            ENTROPY_F_HARDFAIL |
                                (flags & GRND_NONBLOCK ? 0 : ENTROPY_F_WAIT | ENTROPY_F_SIG)));
    if (nist_sha256_hash_drbg_instantiate(drbg, seed.data(), seed.size(), nullptr, 0, nullptr, 0) != 0)
        panic("nist_hash_drbg_instantiate");
    return 0;
}

// A first failure is taken as a demand for a reseed. That reseed never sleeps, and its error goes
// to the caller with nothing copied out for this chunk.
static int generate(hash_drbg_state* drbg, uint8_t* buffer, size_t length)
{
    if (nist_sha256_hash_drbg_generate(drbg, buffer, length, nullptr, 0) == 0)
        return 0;
    drbg_seed seed;
    TRY(entropy_extract(seed.data(), seed.size(), ENTROPY_F_HARDFAIL));
    if (nist_sha256_hash_drbg_reseed(drbg, seed.data(), seed.size(), nullptr, 0) != 0)
        panic("nist_hash_drbg_reseed");
    if (nist_sha256_hash_drbg_generate(drbg, buffer, length, nullptr, 0) != 0)
        panic("nist_hash_drbg_generate");
    return 0;
}

int dogetrandom(uio* io, unsigned flags)
{
    const kmem_ptr<secret_bytes<CPRNG_MAX_LEN>> buffer;
    // The shared generator serves requests that fit one buffer, once the pool is ready or the
    // caller accepts output without that.
    if (io->resid <= CPRNG_MAX_LEN && !(flags & GRND_RANDOM) && (entropy_ready() || (flags & GRND_INSECURE)))
        return uiomove(buffer->data(), cprng_strong(user_cprng, buffer->data(), io->resid, 0), io);

    // Anything else gets a generator of its own, straight from the pool.
    secret<hash_drbg_state> drbg;
    TRY(instantiate(&drbg, flags));
    for (;;) {
        // GRND_RANDOM yields at most one seed's worth per call: a 100-byte read gets 32 bytes and
        // leaves resid at 68.
        const size_t length = min(io->resid, flags & GRND_RANDOM ? ENTROPY_FULL_BYTES : CPRNG_MAX_LEN);
        TRY(generate(&drbg, buffer->data(), length));
        TRY(uiomove(buffer->data(), length, io));
        if (io->resid == 0 || (flags & GRND_RANDOM))
            return 0;
        preempt_point();
        // Reached only with bytes still owed, so a finished request never reports EINTR.
        if (sigispending(curlwp, 0))
            return EINTR;
    }
}

int sys_getrandom(lwp* l, const sys_getrandom_args& args, syscall_result& result)
{
    constexpr unsigned CONTRADICTORY = GRND_RANDOM | GRND_INSECURE;
    result = 0;
    if ((args.flags & ~(GRND_NONBLOCK | CONTRADICTORY)) || (args.flags & CONTRADICTORY) == CONTRADICTORY)
        return EINVAL;

    // A longer request is cut, not refused; the caller sees a short count.
    const size_t length = min<size_t>(args.length, INT32_MAX);
    single_uio io(UIO_READ, l->process->vmspace, args.buffer.for_user(), length);
    const int error = dogetrandom(&io, args.flags);
    result = length - io.resid;
    // Once some bytes have gone out, an error such as EINTR is dropped and the short count stands
    // as success.
    return io.resid < length ? 0 : error;
}

// The random devices. Minor 0 waits until the entropy pool is full; minor 1 never waits.
#include "abi/event.h"
#include "abi/filio.h"
#include "abi/poll.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/entropy/cprng.h"
#include "kern/entropy/entropy.h"
#include "kern/fd/event.h"
#include "kern/fd/uio.h"
#include "kern/proc/lwp.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"

// Both devices share this file's one entropy source, user_rndsource, which rndattach registers.
// Reads go to dogetrandom with flags picked by minor number. Writes are copied in by feed_pool a
// chunk at a time, added to the pool through that source, and then consolidated by random_write.
// Readiness of the waiting minor for reading is asked of the entropy code, and the other cases
// report ready at once.
enum : unsigned { RANDOM_MINOR_BLOCKING, RANDOM_MINOR_NONBLOCKING };

static constexpr size_t WRITE_CHUNK = 512;
static constexpr unsigned BITS_PER_BYTE = 8;

static rndsource user_rndsource{};

void rndattach(int)
{
    rnd_attach_source(&user_rndsource, "/dev/random", RND_TYPE_UNKNOWN, RNDSRC_COLLECT_VALUE);
}

static int check_minor(dev_t dev) { return minor(dev) > RANDOM_MINOR_NONBLOCKING ? ENXIO : 0; }

static int random_open(dev_t dev, int, int, lwp*) { return check_minor(dev); }

static int random_read(dev_t dev, uio* io, int ioflags)
{
    TRY(check_minor(dev));
    // The minor picks the kind of read, and a non-blocking open adds GRND_NONBLOCK on top of
    // either kind.
    const unsigned kind = minor(dev) == RANDOM_MINOR_BLOCKING ? GRND_RANDOM : GRND_INSECURE;
    return dogetrandom(io, kind | (ioflags & VIO_NDELAY ? GRND_NONBLOCK : 0));
}

static int feed_pool(uio* io, bool credited)
{
    const kmem_buffer chunk(WRITE_CHUNK);
    // What was written may serve as secret seed material, so the buffer is wiped on every way out,
    // including a failed copy and a signal.
    scope_exit wipe([&] { explicit_memset(chunk.data(), 0, chunk.size()); });
    while (io->resid) {
        const size_t length = min(io->resid, chunk.size());
        TRY(uiomove(chunk.data(), length, io));
        // A credited full chunk counts as 512 * 8 = 4096 bits; without the privilege the bytes are
        // still mixed in but count as 0 bits.
        rnd_add_data(&user_rndsource, chunk.data(), length, credited ? length * BITS_PER_BYTE : 0);

        preempt_point();
        if (io->resid && sigispending(curlwp, 0))
            return EINTR;
    }
    return 0;
}

static int random_write(dev_t, uio* io, int)
{
    kauth_cred* cred = kauth_cred_get();
    TRY(kauth_authorize_device(cred, KAUTH_DEVICE_RANDOM_ADD_DATA));

    const size_t offered = io->resid;
    const int error = feed_pool(io, kauth_authorize_device(cred, KAUTH_DEVICE_RANDOM_ADD_ENTROPY) == 0);
    // The test is on the bytes consumed, not on the error: chunks added before a failed copy or a
    // signal are in the pool and still need consolidating.
    if (io->resid != offered)
        entropy_consolidate();
    return error;
}

static int random_ioctl(dev_t, ioctl_word cmd, void* data, int, lwp*)
{
    return cmd == FIONBIO || cmd == FIOASYNC ? 0 : entropy_ioctl(cmd, data);
}

static int random_poll(dev_t dev, int events, lwp*)
{
    if (minor(dev) == RANDOM_MINOR_BLOCKING)
        return entropy_poll(events);
    return check_minor(dev) ? 0 : events & (POLLIN | POLLRDNORM | POLLOUT);
}

static int random_kqfilter(dev_t dev, struct knote* kn)
{
    if (kn->kev.filter != EVFILT_READ && kn->kev.filter != EVFILT_WRITE)
        return EINVAL;
    TRY(check_minor(dev));
    if (minor(dev) == RANDOM_MINOR_BLOCKING && kn->kev.filter == EVFILT_READ)
        return entropy_kqfilter(kn);
    return seltrue_kqfilter(dev, kn);
}

extern const cdevsw rnd_cdevsw = {
    .open = random_open,
    .read = random_read,
    .write = random_write,
    .ioctl = random_ioctl,
    .poll = random_poll,
    .kqfilter = random_kqfilter,
    .flags = DEVSW_MPSAFE,
};

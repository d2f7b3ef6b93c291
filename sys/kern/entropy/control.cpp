// What programs can see and change of the entropy subsystem: through the random devices, and kern.entropy.
#include "arch/mips/curlwp.h"
#include "kern/entropy/entropy_private.h"
#include "kern/fd/event.h"
#include "kern/module/compat_hooks.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"

static entropy_state& global = entropy_global;

static constexpr int INTERRUPTIBLY = ENTROPY_F_WAIT | ENTROPY_F_SIG;
static constexpr uint32_t DISTRUST = RNDSRC_NO_ESTIMATE | RNDSRC_NO_COLLECT;

int entropy_poll(int events)
{
    // A caller that asks about neither kind of reading is answered from POLLOUT alone, without
    // taking the lock: writing is reported ready at every call.
    constexpr int READING = POLLIN | POLLRDNORM;
    if (!(events & READING))
        return events & POLLOUT;
    entropy_guard held;
    if (global.has_enough())
        return events & (READING | POLLOUT);
    // Recorded under the lock that entropy_notify() runs with once threads exist. Entropy that
    // arrives after the test above therefore finds the poller on the list and wakes it.
    selrecord(curlwp, &global.select_info);
    return events & POLLOUT;
}

static void filt_entropy_read_detach(struct knote* kn)
{
    entropy_guard held;
    selremove_knote(&global.select_info, kn);
}

// It only reads single words, so it does not matter whether the caller has the lock.
static int filt_entropy_read_event(struct knote* kn, long)
{
    if (!global.has_enough())
        return false;
    // Without depletion a read costs the pool nothing, so there is no real limit to report. With
    // it, one full pool is the most that can be promised.
    kn->kev.data = entropy_depletion ? ENTROPY_FULL_BYTES : INT32_MAX;
    return true;
}

static constexpr filterops entropy_read_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE,
    .detach = filt_entropy_read_detach,
    .event = filt_entropy_read_event,
};

int entropy_kqfilter(struct knote* kn)
{
    if (kn->kev.filter == EVFILT_WRITE) {
        kn->ops = &seltrue_filtops;
        return 0;
    }
    if (kn->kev.filter != EVFILT_READ)
        return EINVAL;
    // The operations are set before the knote goes on the list, since a notification may call the
    // event function from then on.
    kn->ops = &entropy_read_filtops;
    entropy_guard held;
    selrecord_knote(&global.select_info, kn);
    return 0;
}

static void describe(rndsource* rs, rnd_user_source* out)
{
    *out = {{}, rndsource_totals(rs).bits, rs->type, rs->flags};
    memcpy(out->name, rs->name, sizeof out->name);
}

static void describe(rndsource* rs, rnd_user_source_est* out)
{
    const rndsource_counts totals = rndsource_totals(rs);
    *out = {{}, totals.time_samples, 0, totals.value_samples, totals.bits};
    // This must follow the assignment above, which clears the nested source along with the rest.
    describe(rs, &out->source);
}

// Shows each source to `visit`, without the lock, until that returns false.
template <typename Visit>
static int walk_sources(Visit visit)
{
    entropy_guard held;
    // The claim on the list, not the lock, is what keeps `rs` linked while the lock is dropped
    // around `visit`. A signal can end the wait for the claim; then nothing has been visited and
    // there is nothing to release.
    TRY(rnd_lock_sources(INTERRUPTIBLY));
    bool more = true;
    for (rndsource* rs = global.sources.first(); rs && more; rs = global.sources.next(rs)) {
        held.unlock();
        more = visit(rs);
        held.lock();
    }
    rnd_unlock_sources();
    return 0;
}

template <typename Source>
static int list_sources(void* data)
{
    auto* request = static_cast<rnd_list<Source>*>(data);
    // `count` comes in as the room in the array and goes out as the number of entries filled.
    // Zeroing it first makes it right on each way out, the failing ones included.
    const uint32_t wanted = std::exchange(request->count, 0);
    if (wanted == 0 || wanted > RND_LIST_MAX)
        return wanted == 0 ? 0 : EINVAL;
    uint32_t index = 0;
    return walk_sources([&](rndsource* rs) {
        // `start` counts sources, not entries. With four sources, start 2 and count 3, indexes 0
        // and 1 are passed over, 2 and 3 are described, and the caller gets a count of 2. A start
        // past the end gives success with a count of 0.
        if (index++ >= request->start)
            describe(rs, &request->sources[request->count++]);
        return request->count < wanted;
    });
}

template <typename Source>
static int find_source(void* data)
{
    auto* request = static_cast<rnd_by_name<Source>*>(data);
    bool found = false;
    TRY(walk_sources([&](rndsource* rs) {
        // The comparison is bounded by the field, so a name that fills it without a terminator
        // still works. The first match ends the walk.
        found = strncmp(rs->name, request->name, sizeof request->name) == 0;
        if (found)
            describe(rs, &request->source);
        return !found;
    }));
    return found ? 0 : ENOENT;
}

static int get_entropy_count(void* data)
{
    *static_cast<uint32_t*>(data) = ENTROPY_FULL_BITS - global.needed;
    return 0;
}

static int get_pool_state(void* data)
{
    // The lock makes the two deficits belong to the same moment; get_entropy_count() needs only
    // one word and goes without.
    entropy_guard held;
    const uint32_t bits = ENTROPY_FULL_BITS - global.needed,
                   samples = ENTROPY_FULL_SAMPLES - global.samplesneeded;
    *static_cast<rnd_pool_stat*>(data) = {
        .pool_words = sizeof global.pool.state / (sizeof(uint32_t)),
        .threshold = ENTROPY_FULL_BYTES,
        .max_entropy = ENTROPY_FULL_BITS,
        .added = 0,
        .current_entropy = bits,
        .removed = 0,
        .discarded = 0,
        .generated = samples - min(samples, bits),
    };
    return 0;
}

// A request goes either by type or by name, and an empty name selects every source.
static bool selects(const rnd_control* request, const rndsource* rs)
{
    if (request->type != RND_TYPE_BY_NAME)
        return rs->type == request->type;
    return request->name[0] == '\0' || strncmp(rs->name, request->name, sizeof request->name) == 0;
}

static int gather()
{
    entropy_guard held;
    return entropy_request(held, ENTROPY_FULL_BYTES, INTERRUPTIBLY);
}

static int change_trust(void* data)
{
    const auto* request = static_cast<const rnd_control*>(data);
    // Other flags of a source cannot be changed from here, whatever the request's mask says.
    // Within the mask, `flags` gives the new values: a mask of RNDSRC_NO_COLLECT with flags of 0
    // turns collection back on and leaves the estimate flag alone.
    const uint32_t mask = request->mask & DISTRUST;
    bool changed = false, lost_trust = false;
    {
        entropy_guard held;
        for (rndsource* rs : global.sources) {
            if (!selects(request, rs))
                continue;
            const uint32_t before = std::exchange(rs->flags, (rs->flags & ~mask) | (request->flags & mask));
            changed |= before != rs->flags;
            // Trust is lost only when a source had neither flag and now has one. Going from one
            // flag to both does not count, nor does clearing them.
            lost_trust |= !(before & DISTRUST) && (rs->flags & DISTRUST);
        }
    }
    // Credit already given may rest on the source that is now distrusted, so all of it is
    // withdrawn. This waits for every CPU and takes the lock itself, hence the block above. It
    // comes before gather(), whose fresh entropy it would otherwise discount.
    if (lost_trust)
        entropy_reset();
    return changed ? gather() : 0;
}

static int authorize(kauth_device_action action) { return kauth_authorize_device(kauth_cred_get(), action); }

// Only the first seed is believed: a second is likely to be the same file again.
static int add_seed(void* data)
{
    auto* seed = static_cast<rnd_data*>(data);
    // With collection switched off the seed is dropped, yet the caller is told of success.
    if (!entropy_collection)
        return 0;
    if (seed->length > sizeof seed->data)
        return EINVAL;

    // The claim is capped by what the data could hold: 4 bytes said to carry 100 bits count for
    // 32.
    uint32_t bits = min(seed->entropy, 8 * min(seed->length, ENTROPY_FULL_BYTES));
    if (bits > 0 && authorize(KAUTH_DEVICE_RANDOM_ADD_ENTROPY) == 0) {
        entropy_guard held;
        // The flag is set only by a seed that claims entropy from a caller allowed to add it. One
        // that claims nothing, or is not authorised, leaves the chance open for a later seed.
        bits = std::exchange(global.seed_with_entropy, true) ? 0 : bits;
    } else {
        bits = 0;
    }
    // Data without credit is still mixed in: it can do the pool no harm, and it may help.
    rnd_add_data(&seed_rndsource, seed->data, seed->length, bits);
    explicit_memset(seed->data, 0, sizeof seed->data);
    // Waits until the pools have been consolidated, so the seed takes effect before the caller
    // goes on. A signal cuts the wait short.
    entropy_consolidate();
    return 0;
}

// Each command is tied to the right it needs, which entropy_ioctl() checks before it runs the
// handler. A new command belongs here, so that it cannot run unchecked.
static constexpr struct {
    ioctl_word command;
    kauth_device_action action;
    int (*run)(void* data);
} requests[] = {
    {RNDIOC_GETENTCNT, KAUTH_DEVICE_RANDOM_GET_PRIVATE, get_entropy_count},
    {RNDIOC_GETPOOLSTAT, KAUTH_DEVICE_RANDOM_GET_PRIVATE, get_pool_state},
    {RNDIOC_GETSRCNUM, KAUTH_DEVICE_RANDOM_GET_PRIVATE, list_sources<rnd_user_source>},
    {RNDIOC_GETESTNUM, KAUTH_DEVICE_RANDOM_GET_PRIVATE, list_sources<rnd_user_source_est>},
    {RNDIOC_GETSRCNAME, KAUTH_DEVICE_RANDOM_GET_PRIVATE, find_source<rnd_user_source>},
    {RNDIOC_GETESTNAME, KAUTH_DEVICE_RANDOM_GET_PRIVATE, find_source<rnd_user_source_est>},
    {RNDIOC_CTL, KAUTH_DEVICE_RANDOM_SET_PRIVATE, change_trust},
    {RNDIOC_ADDDATA, KAUTH_DEVICE_RANDOM_ADD_DATA, add_seed},
};

int entropy_ioctl(ioctl_word command, void* data)
{
    for (const auto& request : requests) {
        if (request.command == command) {
            TRY(authorize(request.action));
            return request.run(data);
        }
    }
    // Commands not in the table are offered to the compatibility hook. ENOSYS means that nobody
    // took the command, which callers of an ioctl expect to see as ENOTTY.
    const int error = rnd_ioctl_50_hook.call_or(ENOSYS, nullptr, command, data);
    return error == ENOSYS ? ENOTTY : error;
}

int rnd_system_ioctl(file*, ioctl_word command, void* data) { return entropy_ioctl(command, data); }

// A node that reads as 0, and acts when anything else is written to it.
template <typename Action>
static int trigger(const sysctl_request& rq, Action action)
{
    int value = 0;
    TRY(sysctl_exchange(rq, &value));
    if (value != 0) {
        // Both actions can sleep for long, so the sysctl lock is let go while they run.
        sysctl_unlocked waiting;
        action();
    }
    return 0;
}

static int sysctl_entropy_consolidate(const sysctl_request& rq) { return trigger(rq, entropy_consolidate); }
static int sysctl_entropy_gather(const sysctl_request& rq) { return trigger(rq, gather); }

void entropy_sysctl_init()
{
    constexpr sysctl_options writable = {.flags = SYSCTL_F_READWRITE}, hidden = {.flags = SYSCTL_F_PRIVATE};
    const sysctl_dir dir =
        sysctl_dir(nullptr, {CTL_KERN}).node("entropy", "Entropy (random number sources) options");
    dir.value("collection", "Automatically collect entropy from hardware", &entropy_collection, writable);
    dir.value("depletion", "`Deplete' entropy pool when observed", &entropy_depletion, writable);
    dir.computed<int>("consolidate", "Trigger entropy consolidation now", sysctl_entropy_consolidate,
                      writable);
    dir.computed<int>("gather", "Trigger entropy gathering from sources now", sysctl_entropy_gather,
                      writable);
    // The counters are marked private and are not writable; only the two switches and the two
    // triggers above can be written.
    dir.value("needed", "Systemwide entropy deficit (bits of entropy)", &global.needed, hidden);
    dir.value("pending", "Number of bits of entropy pending on CPUs", &global.pending, hidden);
    dir.value("samplesneeded", "Systemwide entropy deficit (samples)", &global.samplesneeded, hidden);
    dir.value("samplespending", "Number of samples pending on CPUs", &global.samplespending, hidden);
    dir.value("epoch", "Entropy epoch", &global.epoch, hidden);
}

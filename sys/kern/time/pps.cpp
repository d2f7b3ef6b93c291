/*
 * Time-stamps the edges of a pulse-per-second signal and hands them to user programs. A driver
 * calls pps_capture() as close to the edge as it can, which saves only a raw counter reading;
 * pps_event() or pps_ref_event() later turns it into a wall-clock time, and pps_ioctl() lets
 * programs choose the edges and fetch the result. The reading is tied to one generation of the
 * timehands, so an event that comes after they were reused is dropped.
 */
#include "kern/time/pps.h"

#include "kern/time/timehands.h"

static pps_reading read_counter()
{
    const struct timehands* const th = timehands;
    const uint32_t generation = th->generation;
    const uint64_t count = th->offset_count + th->counts_since_windup();
    // A generation that changed during the reading means that the count may mix old and new
    // values, so 0 is stored in its place for pps_ref_event() to compare.
    return {th, generation == th->generation ? generation : 0, count};
}

void pps_init(pps_state* pps)
{
    pps->capabilities |= PPS_TSFMT_TSPEC;
    if (pps->capabilities & PPS_CAPTUREASSERT)
        pps->capabilities |= PPS_OFFSETASSERT;
    if (pps->capabilities & PPS_CAPTURECLEAR)
        pps->capabilities |= PPS_OFFSETCLEAR;
}

void pps_capture(pps_state* pps) { pps->captured = read_counter(); }

void pps_event(pps_state* pps, int event)
{
    pps_ref_event(pps, event, nullptr, PPS_REFEVNT_CAPTURED | PPS_REFEVNT_ABSOLUTE);
}

// The offset is a user's, with nanoseconds of any size and sign.
static timespec normalised(const timespec& ts)
{
    // {1, -1500000000} splits into {1, -500000000} less {1, 0}; the subtraction borrows a second
    // and gives {-1, 500000000}, which is the same -0.5 s in normal form.
    return timespec{ts.tv_sec, ts.tv_nsec % NSEC_PER_SEC} - timespec{-(ts.tv_nsec / NSEC_PER_SEC), 0};
}

void pps_ref_event(pps_state* pps, int event, const bintime* reference, int mode)
{
    // After a windup the capture can no longer be turned into a time.
    const struct timehands* const hands = pps->captured.snapshot;
    if (!hands || pps->captured.generation != hands->generation)
        return;

    uint64_t& count = pps->captured.count;
    switch (mode & PPS_REFEVNT_COUNT_MASK) {
    case PPS_REFEVNT_CAPTURED:
        break;
    case PPS_REFEVNT_CURRENT:
        count = read_counter().count;
        break;
    case PPS_REFEVNT_MIDPOINT:
        // Halving the difference rather than the sum cannot overflow, and puts the stamp halfway
        // between the capture and now.
        count += (read_counter().count - count) / 2;
        break;
    default:
        return;
    }

    const bool asserted = event == PPS_CAPTUREASSERT;
    (asserted ? pps->assert_count : pps->clear_count) = count;
    // The first event after a change of timecounter only records the new counter and its count. It
    // produces no stamp and leaves the sequence number alone.
    if (std::exchange(pps->counter, hands->counter) != hands->counter) {
        pps->counter_change_count = count;
        return;
    }

    // The counts since the snapshot give the uptime, and timebasebin turns that into wall-clock
    // time.
    bintime when = hands->uptime_after(count - hands->offset_count) + timebasebin;
    if (reference && !(mode & PPS_REFEVNT_ABSOLUTE))
        when -= *reference;

    timespec stamp = to_timespec(when);
    if (pps->params.mode & (asserted ? PPS_OFFSETASSERT : PPS_OFFSETCLEAR))
        stamp += normalised(asserted ? pps->params.assert_off_tu : pps->params.clear_off_tu);
    (asserted ? pps->info.assert_tu : pps->info.clear_tu) = stamp;
    (asserted ? pps->info.assert_sequence : pps->info.clear_sequence)++;
}

int pps_ioctl(ioctl_word command, void* data, pps_state* pps)
{
    auto* const params = static_cast<pps_params_t*>(data);
    switch (command) {
    case PPS_IOC_CREATE:
    case PPS_IOC_DESTROY:
        return 0;
    case PPS_IOC_SETPARAMS:
        // Offsets and edges are accepted only if pps_init() or the driver announced them, so the
        // driver has to set its capture bits before calling pps_init().
        if (params->mode & ~pps->capabilities)
            return EINVAL;
        pps->params = *params;
        return 0;
    case PPS_IOC_GETPARAMS:
        *params = pps->params;
        params->api_version = PPS_API_VERS_1;
        return 0;
    case PPS_IOC_GETCAP:
        *static_cast<int32_t*>(data) = pps->capabilities;
        return 0;
    case PPS_IOC_FETCH:
        pps->info.current_mode = pps->params.mode;
        *static_cast<pps_info_t*>(data) = pps->info;
        return 0;
    case PPS_IOC_KCBIND:
        return EOPNOTSUPP;
    default:
        return EPASSON;
    }
}

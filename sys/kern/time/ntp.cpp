// The phase- and frequency-locked loop of RFC 1589, in nanoseconds. No pulse input steers it.
//
// timecounter_lock guards all of the state.
#include "kern/time/ntp.h"

#include "arch/mips/copy.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/time/timecounter.h"
#include "syscalls/time.h"

static constexpr int MAXPHASE = 500000000; // ns
static constexpr int MAXFREQ = 500000;     // ns per second
static constexpr int MINSEC = 256;         // between updates, for the frequency-locked loop to be allowed
static constexpr int MAXSEC = 2048;        // and to be forced
static constexpr int MAX_TIME_CONSTANT = 10;
static constexpr int SHIFT_PLL = 4;
static constexpr int SHIFT_FLL = 2;
static constexpr int PPM_FRACTION = 1 << 16; // of timex::freq
static constexpr time_t SECONDS_PER_DAY = 86400;

// Nanoseconds, or nanoseconds per second, with 32 bits of fraction.
using scaled = int64_t;
static constexpr scaled SCALED_ONE = scaled(1) << 32;

static ntp_clock_state time_state = TIME_OK;
static int time_status = STA_UNSYNC;
static int time_tai;
static int time_monitor; // the last phase offset given
static int time_constant;
static int time_maxerror = MAXPHASE / NSEC_PER_USEC;
static int time_esterror = MAXPHASE / NSEC_PER_USEC;
static scaled time_offset; // phase still to be made up
static scaled time_freq;
static scaled time_adj;     // what the last second's windup was given
static time_t time_reftime; // of the last phase update

int64_t time_adjtime;

static bool status_has(int bits) { return (time_status & bits) == bits; }
static scaled limit_frequency(scaled f) { return clamp(f, -MAXFREQ * SCALED_ONE, MAXFREQ * SCALED_ONE); }

void ntp_init() { time_adj = time_offset = time_freq = 0; }

// Both loops add to time_freq. The phase-locked part grows with offset and elapsed time: an offset
// of 1000000 ns with time constant 0 is shifted by 12 to about 244, and after 64 s adds 15625 ns
// per second.
static void update_frequency(time_t elapsed)
{
    const scaled pll_step = time_monitor * SCALED_ONE >> 2 * (SHIFT_PLL + 2 + time_constant);
    scaled pll;
    if (__builtin_mul_overflow(pll_step, elapsed, &pll))
        pll = (pll_step < 0) == (elapsed < 0) ? INT64_MAX : INT64_MIN;
    // Halving the range leaves room for time_freq and the frequency-locked term, so neither
    // addition overflows before limit_frequency() cuts the sum.
    time_freq += clamp(pll, INT64_MIN / 2, INT64_MAX / 2);

    time_status &= ~STA_MODE;
    // This part is a quarter of offset / elapsed: 1000000 ns over 1024 s adds about 244 ns per
    // second. MINSEC also keeps an elapsed time of zero or less away from the division.
    if (elapsed >= MINSEC && (status_has(STA_FLL) || elapsed > MAXSEC)) {
        // Four more bits carry precision through the division.
        time_freq += int64_t(time_monitor) * 16 / elapsed * SCALED_ONE >> (SHIFT_FLL + 4);
        time_status |= STA_MODE;
    }
    time_freq = limit_frequency(time_freq);
}

// Without STA_PLL an offset is ignored. Otherwise it replaces whatever phase was still to be made
// up.
static void hardupdate(int64_t offset)
{
    if (!status_has(STA_PLL))
        return;
    time_monitor = clamp<int64_t>(offset, -MAXPHASE, MAXPHASE);
    time_offset = time_monitor * SCALED_ONE;

    const time_t now = time_second;
    // An elapsed time of 0 makes both frequency terms vanish while the phase is still corrected.
    // That is wanted for a held frequency, and for the first update, which has no earlier one to
    // measure from.
    update_frequency(status_has(STA_FREQHOLD) || time_reftime == 0 ? 0 : now - time_reftime);
    time_reftime = now;
}

static void set_status(int status)
{
    // Leaving the loop also forgets a pending leap second. Resetting the whole word drops the old
    // read-only bits, which the line below would otherwise keep.
    if (status_has(STA_PLL) && !(status & STA_PLL)) {
        time_state = TIME_OK;
        time_status = STA_UNSYNC;
    }
    time_status = (time_status & STA_READ_ONLY) | (status & ~STA_READ_ONLY);
}

static int offset_unit() { return status_has(STA_NANO) ? 1 : NSEC_PER_USEC; }

// The order counts. Status, time constant and unit are set before the offset, because hardupdate()
// needs STA_PLL and time_constant, and offset_unit() depends on STA_NANO. A new frequency also
// goes first, so that the offset then adjusts it.
static void apply_modes(const timex& tx)
{
    if (tx.modes & MOD_MAXERROR)
        time_maxerror = tx.maxerror;
    if (tx.modes & MOD_ESTERROR)
        time_esterror = tx.esterror;
    if (tx.modes & MOD_STATUS)
        set_status(tx.status);
    // The time constant and the TAI offset share one field of the request, so a call that sets
    // both gives them the same number.
    if (tx.modes & MOD_TIMECONST)
        time_constant = clamp(tx.constant, 0, MAX_TIME_CONSTANT);
    if ((tx.modes & MOD_TAI) && tx.constant > 0)
        time_tai = tx.constant;
    if (tx.modes & MOD_NANO)
        time_status |= STA_NANO;
    if (tx.modes & MOD_MICRO)
        time_status &= ~STA_NANO;
    if (tx.modes & MOD_CLKB)
        time_status |= STA_CLK;
    if (tx.modes & MOD_CLKA)
        time_status &= ~STA_CLK;
    // timex::freq is in parts per million with 16 bits of fraction: 65536, or 1 ppm, becomes 1000
    // ns per second.
    if (tx.modes & MOD_FREQUENCY)
        time_freq = limit_frequency(int64_t(tx.freq) * NSEC_PER_USEC * (SCALED_ONE / PPM_FRACTION));
    if (tx.modes & MOD_OFFSET)
        hardupdate(int64_t(tx.offset) * offset_unit());
}

// The request is overwritten with the state after the change, and the offset is given in the unit
// now in force. With no modes set this is a pure read.
void ntp_adjtime1(timex* tx)
{
    spin_guard held(timecounter_lock);
    apply_modes(*tx);

    tx->offset = int32_t(time_offset / SCALED_ONE) / offset_unit();
    tx->freq = time_freq / NSEC_PER_USEC * PPM_FRACTION / SCALED_ONE;
    tx->maxerror = time_maxerror;
    tx->esterror = time_esterror;
    tx->status = time_status;
    tx->constant = time_constant;
    tx->precision = status_has(STA_NANO);
    tx->tolerance = MAXFREQ * (PPM_FRACTION / NSEC_PER_USEC);
}

// Called once for each new second, which it may alter. A leap is armed in one second and carried
// out at the end of the UTC day; withdrawing the status bit before that cancels it.
static ntp_clock_state next_leap_state(time_t* seconds)
{
    switch (time_state) {
    case TIME_OK:
        return status_has(STA_INS) ? TIME_INS : status_has(STA_DEL) ? TIME_DEL : TIME_OK;
    case TIME_INS:
        if (!status_has(STA_INS))
            return TIME_OK;
        if (*seconds % SECONDS_PER_DAY != 0)
            return TIME_INS;
        // The new second is midnight, so going back one repeats 23:59:59.
        --*seconds;
        time_tai++;
        return TIME_OOP;
    case TIME_DEL:
        if (!status_has(STA_DEL))
            return TIME_OK;
        if ((*seconds + 1) % SECONDS_PER_DAY != 0)
            return TIME_DEL;
        // The new second would be 23:59:59, so going on one makes it midnight at once.
        ++*seconds;
        time_tai--;
        return TIME_WAIT;
    case TIME_OOP:
        return TIME_WAIT;
    default:
        // Stays here until both request bits are cleared, or a bit left set would cause another
        // leap at the next midnight.
        return (time_status & (STA_INS | STA_DEL)) ? TIME_WAIT : TIME_OK;
    }
}

// This second's part of adjtime()'s correction, in microseconds.
static int take_slew()
{
    constexpr int SLOW_SLEW = 500, FAST_SLEW = 5000;
    // A correction of 1200000 us goes at 5000 us per second for 40 s, and the remaining 1000000 at
    // 500 per second for 2000 s. The clamp keeps the last step from overshooting.
    const int limit = time_adjtime > USEC_PER_SEC || time_adjtime < -USEC_PER_SEC ? FAST_SLEW : SLOW_SLEW;
    const int slew = clamp<int64_t>(time_adjtime, -limit, limit);
    time_adjtime -= slew;
    return slew;
}

void ntp_update_second(int64_t* adjustment, time_t* seconds)
{
    // The error bound widens by 500 us each second until a new value is given with MOD_MAXERROR,
    // and stops at the largest int rather than wrapping.
    time_maxerror = min<int64_t>(int64_t(time_maxerror) + MAXFREQ / NSEC_PER_USEC, INT32_MAX);
    time_state = next_leap_state(seconds);

    // The phase is made up by a fixed share of the rest, so it dies away smoothly: with time
    // constant 0, 16000000 ns gives 1000000 in the first second and 937500 in the next. Each step
    // up in the constant halves the share.
    const scaled phase = time_offset >> (SHIFT_PLL + time_constant);
    time_offset -= phase;
    time_adj = phase + time_freq + take_slew() * NSEC_PER_USEC * SCALED_ONE;
    *adjustment = time_adj;
}

// There never is a pulse signal, so asking to be disciplined by one is an error too.
ntp_clock_state ntp_timestatus()
{
    return (time_status & (STA_UNSYNC | STA_CLOCKERR | STA_PPSFREQ | STA_PPSTIME)) ? TIME_ERROR : time_state;
}

void ntp_gettime(ntptimeval* result)
{
    spin_guard held(timecounter_lock);
    *result = {
        .maxerror = time_maxerror, .esterror = time_esterror, .tai = time_tai, .time_state = time_state};
    nanotime(&result->time);
}

int sys_ntp_adjtime(lwp* l, const sys_ntp_adjtime_args& args, syscall_result& result)
{
    timex tx;
    TRY(copyin(args.request, &tx));
    // Reading the state needs no permission; changing any of it does.
    if (tx.modes != 0)
        TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_TIME, KAUTH_SYSTEM_TIME_NTP_ADJTIME));
    ntp_adjtime1(&tx);
    result = ntp_timestatus();
    return copyout(tx, args.request);
}

int sys___ntp_gettime50(lwp*, const sys___ntp_gettime50_args& args, syscall_result& result)
{
    ntptimeval value;
    ntp_gettime(&value);
    // The call's result is TIME_ERROR while the clock is unsynchronised, whereas time_state in the
    // structure is the bare leap-second state.
    result = ntp_timestatus();
    return args.value ? copyout(value, args.value) : 0;
}

static int sysctl_kern_ntptime(const sysctl_request& rq)
{
    ntptimeval value;
    ntp_gettime(&value);
    return sysctl_exchange(rq, &value);
}

SYSCTL_SETUP(sysctl_kern_ntptime_setup)
{
    sysctl_dir(log, {CTL_KERN})
        .leaf(SYSCTL_TYPE_STRUCT, "ntptime", "Kernel clock values for NTP", nullptr, sizeof(ntptimeval),
              {.number = KERN_NTPTIME, .handler = sysctl_kern_ntptime});
}

#include "dev/wscons/touch.h"

#include <span>

#include "arch/mips/intr.h"
#include "kern/log/printf.h"

void tpcalib_reset(tpcalib_state* state) { state->saved.sample_count = TOUCH_UNCALIBRATED; }

int tpcalib_init(tpcalib_state* state)
{
    tpcalib_reset(state);
    return 0;
}

// Fits y = (a * x1 + b * x2) / scale + c, where x1 and x2 are the raw coordinates and y is that member of the
// samples. False if they lie on a line.
static bool mra_Y_AX1_BX2_C(std::span<const touch_sample> samples, int32_t touch_sample::*y,
                            tpcalib_axis* fit)
{
    constexpr auto x1 = &touch_sample::raw_x, x2 = &touch_sample::raw_y;
    const int64_t n = samples.size();
    const auto mean = [&](auto column) {
        int64_t sum = 0;
        for (const touch_sample& sample : samples)
            sum += sample.*column;
        return sum / n;
    };
    const auto spread = [&](auto first, auto second) {
        int64_t sum = 0;
        for (const touch_sample& sample : samples)
            sum += int64_t{sample.*first} * sample.*second;
        return sum - n * mean(first) * mean(second);
    };

    const int64_t s11 = spread(x1, x1), s22 = spread(x2, x2), s12 = spread(x1, x2);
    const int64_t s1y = spread(x1, y), s2y = spread(x2, y);
    const int64_t determinant = s11 * s22 - s12 * s12;
    if (determinant == 0)
        return false;
    fit->a = TPCALIB_SCALE * (s22 * s1y - s12 * s2y) / determinant;
    fit->b = TPCALIB_SCALE * (s11 * s2y - s12 * s1y) / determinant;
    fit->c = mean(y) - (mean(x1) * fit->a + mean(x2) * fit->b) / TPCALIB_SCALE;
    return true;
}

static int set_calibration(tpcalib_state* state, const touch_calibration* wanted)
{
    if (wanted->sample_count > TOUCH_MAX_SAMPLES)
        return EINVAL;
    tpcalib_axis x = state->x, y = state->y;
    if (wanted->sample_count > 0) {
        const std::span samples(wanted->samples, wanted->sample_count);
        if (!mra_Y_AX1_BX2_C(samples, &touch_sample::x, &x) ||
            !mra_Y_AX1_BX2_C(samples, &touch_sample::y, &y)) {
            printf("tpcalib: MRA error\n");
            tpcalib_reset(state);
            return EINVAL;
        }
    }
    spl_guard blocked(IPL_VM);
    *state = {x, y, *wanted};
    return 0;
}

int tpcalib_ioctl(tpcalib_state* state, ioctl_word cmd, void* data, int, lwp*)
{
    auto* calibration = static_cast<touch_calibration*>(data);
    switch (cmd) {
    case MSIOC_SET_CALIBRATION:
        return set_calibration(state, calibration);
    case MSIOC_GET_CALIBRATION:
        *calibration = state->saved;
        return 0;
    default:
        return EPASSON;
    }
}

void tpcalib_trans(const tpcalib_state* state, int raw_x, int raw_y, int* x, int* y)
{
    const auto convert = [=](const tpcalib_axis& axis, int low, int high) {
        return min(max(axis.c + (axis.a * raw_x + axis.b * raw_y) / TPCALIB_SCALE, low), high);
    };
    const touch_calibration& saved = state->saved;
    const bool raw = saved.sample_count == TOUCH_UNCALIBRATED;
    *x = raw ? raw_x : convert(state->x, saved.min_x, saved.max_x);
    *y = raw ? raw_y : convert(state->y, saved.min_y, saved.max_y);
}

// Calibration for touch panels: an affine map from what the panel reports to places on the screen, fitted to
// sample points by least squares.
//
// A driver embeds the state, passes it the requests it does not know, and converts each report.
#pragma once

#include "abi/wsmouse.h"

struct lwp;

inline constexpr int TPCALIB_SCALE = 1024;

// (a * raw x + b * raw y) / TPCALIB_SCALE + c
struct tpcalib_axis {
    int a, b, c;
};

struct tpcalib_state {
    tpcalib_axis x, y;
    touch_calibration saved; // as last set
};

int tpcalib_init(tpcalib_state* state);
void tpcalib_reset(tpcalib_state* state); // reports pass unchanged
[[nodiscard]] int tpcalib_ioctl(tpcalib_state* state, ioctl_word cmd, void* data, int flags, lwp* l);
void tpcalib_trans(const tpcalib_state* state, int raw_x, int raw_y, int* x, int* y);

// IrDA frame devices and consumer-infrared devices: their parameters and requests.
#pragma once

#include "abi/ioctl.h"

struct irframe_params {
    uint32_t speed; // bits per second
    uint32_t ebofs; // extra begin-of-frame bytes before each frame
    uint32_t maxsize;
};
static_assert(sizeof(irframe_params) == 12);

// The speed mask of IRDA_GET_SPEEDMASK.
inline constexpr int IRDA_SPEED_2400 = 0x001, IRDA_SPEED_9600 = 0x002, IRDA_SPEED_19200 = 0x004,
                     IRDA_SPEED_38400 = 0x008, IRDA_SPEED_57600 = 0x010, IRDA_SPEED_115200 = 0x020,
                     IRDA_SPEED_576000 = 0x040, IRDA_SPEED_1152000 = 0x080, IRDA_SPEED_4000000 = 0x100,
                     IRDA_SPEED_16000000 = 0x200;
inline constexpr int IRDA_SPEEDS_SIR = 0x03f, IRDA_SPEEDS_MIR = 0x0c0, IRDA_SPEEDS_FIR = 0x100,
                     IRDA_SPEEDS_VFIR = 0x200;

inline constexpr auto IRDA_RESET_PARAMS = ioctl_void('I', 1);
inline constexpr auto IRDA_SET_PARAMS = ioctl_in<irframe_params>('I', 2);
inline constexpr auto IRDA_GET_SPEEDMASK = ioctl_out<int>('I', 3);
inline constexpr auto IRDA_GET_TURNAROUNDMASK = ioctl_out<int>('I', 4);
static_assert(IRDA_RESET_PARAMS == 0x20004901 && IRDA_SET_PARAMS == 0x800c4902);
static_assert(IRDA_GET_SPEEDMASK == 0x40044903 && IRDA_GET_TURNAROUNDMASK == 0x40044904);

// What a consumer-infrared device reads: its provider gives the mode its meaning.
struct cir_params {
    int32_t raw;
};
static_assert(sizeof(cir_params) == 4);

inline constexpr auto CIR_GET_PARAMS = ioctl_out<cir_params>('I', 201);
inline constexpr auto CIR_SET_PARAMS = ioctl_in<cir_params>('I', 202);
static_assert(CIR_GET_PARAMS == 0x400449c9 && CIR_SET_PARAMS == 0x800449ca);

// The AU8522 behind the AU0828 bridge: the ATSC and QAM demodulator, the analog video and audio decoder,
// and the I2C gate to the tuner. Every call sleeps.
#pragma once

#include "abi/dtv.h"
#include "dev/i2c/i2c.h"

struct au8522;
struct device;

enum au8522_input : int { AU8522_INPUT_COMPOSITE = 1, AU8522_INPUT_TUNER = 2, AU8522_INPUT_SVIDEO = 3 };
enum au8522_audio : int { AU8522_AUDIO_UNCHANGED = -1, AU8522_AUDIO_LINE = 0, AU8522_AUDIO_TUNER = 1 };

// Null when the chip does not take the first writes.
au8522* au8522_open(device* parent, i2c_tag* tag, i2c_addr address, uint32_t if_freq);
void au8522_close(au8522* au);
[[nodiscard]] int au8522_read_1(au8522* au, uint16_t reg, uint8_t* value);
int au8522_enable(au8522* au, bool on);
int au8522_set_gate(au8522* au, bool on);
// DTV_QAM_64, DTV_QAM_256 or DTV_VSB_8; EINVAL for others.
[[nodiscard]] int au8522_set_modulation(au8522* au, uint32_t modulation);
uint32_t au8522_get_dtv_status(au8522* au);
uint32_t au8522_get_snr(au8522* au); // tenths of a decibel
int au8522_get_signal(au8522* au);
void au8522_set_input(au8522* au, int source, int audio);
void au8522_set_audio(au8522* au, bool on);

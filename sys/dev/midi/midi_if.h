// The MIDI hardware interface: what a MIDI driver offers the `midi` device, one unit per port.
//
// The framework cuts both directions into whole MIDI messages with a framing state machine and queues them
// message by message. Everything of a unit is guarded by the driver's lock (from get_locks), which the driver
// holds when it calls the input and output-done callbacks.
#pragma once

#include "kern/log/evcnt.h"
#include "lib/base.h"

struct device;
struct lwp;
struct mutex;

inline constexpr uint32_t MIDI_INFO_OUT_INTR = 0x1; // output completes later; the driver calls back
inline constexpr uint32_t MIDI_INFO_CAN_INPUT = 0x2;
inline constexpr uint32_t MIDI_INFO_NO_OUTPUT = 0x4;

struct midi_info {
    const char* name;
    uint32_t props;
};

using midi_input_fn = void (*)(void* arg, int byte);
using midi_output_done_fn = void (*)(void* arg);

struct midi_hw_if {
    int (*open)(void* hdl, int flags, midi_input_fn input, midi_output_done_fn done, void* arg);
    void (*close)(void* hdl);
    int (*output)(void* hdl, int byte); // 0 sent, EINPROGRESS taken and ready for more, else an error
    void (*getinfo)(void* hdl, midi_info* info);
    int (*ioctl)(void* hdl, unsigned long command, void* data, int flags, lwp* l);
    void (*get_locks)(void* hdl, mutex** intr, mutex** thread);
};

// For a driver that sends whole messages; registered from inside its getinfo.
inline constexpr uint32_t MIDI_EXT_COMPRESS = 0x1; // running-status messages go without their status byte

struct midi_hw_if_ext {
    int (*channel)(void* hdl, int status, int channel, const uint8_t* message, int length);
    int (*common)(void* hdl, int status, const uint8_t* message, int length);
    int (*sysex)(void* hdl, const uint8_t* chunk, int length);
    uint32_t flags;
};

struct midi_unit;

device* midi_attach_mi(const midi_hw_if* hw_if, void* hdl, device* parent);
midi_unit* midi_register_hw_if_ext(const midi_hw_if_ext* ext);

// The entry points a sequencer would use.
int midi_unit_count();
void midi_getinfo(dev_t dev, midi_info* info);
[[nodiscard]] int midi_writebytes(int unit, const uint8_t* bytes, int count);

// The framing state machine, per direction.
enum midi_frame_result : int {
    MIDI_FR_CHANNEL,
    MIDI_FR_CHANNEL_RS, // complete, and it continues the running status
    MIDI_FR_COMMON,
    MIDI_FR_SYSEX,
    MIDI_FR_REALTIME,
    MIDI_FR_MORE,
    MIDI_FR_DISCARD,
    MIDI_FR_BROKEN,    // an unfinished message was dropped; feed the byte again
    MIDI_FR_SYSEX_END, // a system-exclusive message ended by another status; feed the byte again
};

inline constexpr int MIDI_FORM_CANONICAL = 0, MIDI_FORM_STREAM = 1, MIDI_FORM_MESSAGES = 2;

struct midi_framer {
    evcnt discarded;
    evcnt incomplete;
    int state;
    uint8_t* pos;
    uint8_t* end;
    uint8_t msg[3];
};

void midi_framer_reset(midi_framer* framer);
midi_frame_result midi_fst(midi_framer* framer, uint8_t byte, int form);

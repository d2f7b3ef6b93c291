// The audio hardware interface: what a sound driver offers the audio framework, and what it gets back.
//
// A driver describes its hardware with an `audio_hw_if` table and attaches one `audio` unit per sound
// function with audio_attach_mi(). The framework calls the driver only through the table, holding the locks
// the table names; the driver calls back through the block callbacks it is handed when output or input
// starts, holding its interrupt mutex. The framework's own format is signed 16-bit native-endian linear; a
// driver whose hardware encodes differently installs a codec at set-format time.
#pragma once

#include "abi/audio.h"
#include "lib/base.h"

struct device;
struct lwp;
struct mutex;

// A format as the framework uses it.
struct audio_pcm_format {
    uint32_t rate;
    uint32_t encoding;
    uint32_t stride;    // bits per sample in memory
    uint32_t precision; // valid bits
    uint32_t channels;
};

inline constexpr uint32_t AUDIO_INTERNAL_ENCODING = AUDIO_ENCODING_SLINEAR_LE;
inline constexpr uint32_t AUDIO_INTERNAL_BITS = 16;

constexpr bool audio_format_is_internal(const audio_pcm_format& f)
{
    return f.encoding == AUDIO_INTERNAL_ENCODING && f.precision == AUDIO_INTERNAL_BITS &&
           f.stride == AUDIO_INTERNAL_BITS;
}

constexpr uint32_t audio_frame_bytes(const audio_pcm_format& f) { return f.stride * f.channels / 8; }

// What a conversion function is handed. `count` is frames; for a rate converter the most it may produce.
struct audio_filter_arg {
    const void* src;
    const audio_pcm_format* srcfmt;
    void* dst;
    const audio_pcm_format* dstfmt;
    int count;
    void* context;
};

using audio_filter = void (*)(audio_filter_arg* arg);

// A driver installs its codec between the framework's format and the hardware's here.
struct audio_filter_reg {
    audio_filter codec;
    void* context;
};

inline constexpr int AUDIOPRINT_AUDIO = 0, AUDIOPRINT_MIDI = 1, AUDIOPRINT_OPL = 2, AUDIOPRINT_MPU = 3,
                     AUDIOPRINT_AUX = 4;

struct audio_attach_info {
    int type;
    const struct audio_hw_if* hw_if;
    void* hdl;
};

// open(): the framework's flags.
inline constexpr int AUDIO_OPEN_RECORD = 1, AUDIO_OPEN_PLAY = 2;

using audio_callback = void (*)(void* arg);

// Every operation takes the driver's handle first. Those marked required are called without a check.
struct audio_hw_if {
    int (*open)(void* hdl, int flags);
    void (*close)(void* hdl);
    int (*query_format)(void* hdl, audio_hw_format_query* query); // required
    int (*set_format)(void* hdl, int mode, const audio_pcm_format* play, const audio_pcm_format* record,
                      audio_filter_reg* play_filter, audio_filter_reg* record_filter); // required
    int (*round_blocksize)(void* hdl, int blocksize, int mode, const audio_pcm_format* format);
    int (*commit_settings)(void* hdl);
    int (*init_output)(void* hdl, void* buffer, int size);
    int (*init_input)(void* hdl, void* buffer, int size);
    int (*start_output)(void* hdl, void* block, int size, audio_callback intr, void* arg);
    int (*start_input)(void* hdl, void* block, int size, audio_callback intr, void* arg);
    int (*halt_output)(void* hdl);
    int (*halt_input)(void* hdl);
    int (*speaker_ctl)(void* hdl, int on);
    int (*getdev)(void* hdl, audio_device_names* names); // required
    int (*set_port)(void* hdl, mixer_control* control);
    int (*get_port)(void* hdl, mixer_control* control);
    int (*query_devinfo)(void* hdl, mixer_device_info* info);
    void* (*allocm)(void* hdl, int direction, size_t size);
    void (*freem)(void* hdl, void* buffer, size_t size);
    size_t (*round_buffersize)(void* hdl, int direction, size_t size);
    int (*get_props)(void* hdl); // required
    int (*trigger_output)(void* hdl, void* start, void* end, int blocksize, audio_callback intr, void* arg,
                          const audio_pcm_format* format);
    int (*trigger_input)(void* hdl, void* start, void* end, int blocksize, audio_callback intr, void* arg,
                         const audio_pcm_format* format);
    int (*dev_ioctl)(void* hdl, unsigned long command, void* data, int flags, lwp* l);
    void (*get_locks)(void* hdl, mutex** intr, mutex** thread); // required
};

device* audio_attach_mi(const audio_hw_if* hw_if, void* hdl, device* parent);

// For a driver with a fixed array of formats.
[[nodiscard]] int audio_query_format(const audio_hw_format* formats, int count, audio_hw_format_query* query);
int audio_indexof_format(const audio_hw_format* formats, int count, int mode, const audio_pcm_format* params);

const char* audio_encoding_name(uint32_t encoding);

// The encoding converters, and the mu-law codes carried in bits 16-23 of 32-bit words.
void audio_mulaw_to_internal(audio_filter_arg* arg);
void audio_internal_to_mulaw(audio_filter_arg* arg);
void audio_alaw_to_internal(audio_filter_arg* arg);
void audio_internal_to_alaw(audio_filter_arg* arg);
void audio_linear8_to_internal(audio_filter_arg* arg);
void audio_internal_to_linear8(audio_filter_arg* arg);
void audio_linear16_to_internal(audio_filter_arg* arg);
void audio_internal_to_linear16(audio_filter_arg* arg);
void audio_linear32_to_internal(audio_filter_arg* arg);
void audio_internal_to_linear32(audio_filter_arg* arg);
void audio_mulaw32_to_internal(audio_filter_arg* arg);
void audio_internal_to_mulaw32(audio_filter_arg* arg);

// The property word of an attached audio unit.
uint32_t audio_unit_props(device* audio);

// Plays a tone on the unit from inside the kernel; returns once it is handed to the play path.
void audiobell(device* audio, unsigned pitch, unsigned period_ms, unsigned volume, bool poll);

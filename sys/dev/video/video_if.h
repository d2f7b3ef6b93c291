// The video capture interface: what a capture driver offers the video device, and how it hands over frames.
//
// A driver attaches one `video` unit per capture stream with video_attach_mi() and a table of operations,
// each taking the driver's handle first and returning an error number. The framework calls them from thread
// context, never with its stream lock held. The driver passes what it captures, as it arrives, to
// video_submit_payload(), from its transfer completion or its own thread: that takes the stream lock, an
// adaptive mutex, and never sleeps otherwise.
#pragma once

#include "lib/base.h"

struct device;

// Pixel formats, in the framework's numbering.
enum video_pixel_format : uint32_t {
    VIDEO_FORMAT_UNDEFINED = 0,
    VIDEO_FORMAT_YUY2 = 1,
    VIDEO_FORMAT_NV12 = 2,
    VIDEO_FORMAT_RGB24 = 3,
    VIDEO_FORMAT_RGB555 = 4,
    VIDEO_FORMAT_RGB565 = 5,
    VIDEO_FORMAT_YUV420 = 6,
    VIDEO_FORMAT_SBGGR8 = 7,
    VIDEO_FORMAT_UYVY = 8,
    VIDEO_FORMAT_MJPEG = 9,
    VIDEO_FORMAT_DV = 10,
    VIDEO_FORMAT_MPEG = 11,
};

inline constexpr uint32_t VIDEO_COLOR_PRIMARIES_SMPTE_170M = 4;
inline constexpr uint32_t VIDEO_INTERLACED = 0x1;

struct video_format {
    uint32_t pixel_format;
    uint32_t width, height;
    uint32_t aspect; // x in the first byte, y in the second
    uint32_t sample_size;
    uint32_t stride;
    uint32_t color_primaries;
    uint32_t gamma_function;
    uint32_t color_matrix;
    uint32_t interlace_flags;
    uint32_t priv;
};

inline constexpr uint32_t VIDEO_STANDARD_NTSC_M = 0x1000, VIDEO_STANDARD_UNKNOWN = 0;

enum video_input_type : uint32_t { VIDEO_INPUT_TYPE_TUNER = 0, VIDEO_INPUT_TYPE_CAMERA = 1 };

struct video_input {
    uint32_t index;
    char name[32];
    uint32_t type;
    uint32_t audiomask;
    uint32_t tuner_index;
    uint64_t standards;
    uint32_t status; // bits 0-4: no power, no signal, no colour, no horizontal lock, macrovision
};

struct video_audio {
    uint32_t index;
    char name[32];
    uint32_t caps; // bit 0 stereo, bit 1 automatic volume level
    uint32_t mode; // bit 1 automatic volume level
};

struct video_tuner {
    uint32_t index;
    char name[32];
    uint32_t freq_lo, freq_hi;
    uint32_t caps; // bit 1 stereo, bit 2 first language, bit 3 second language
    uint32_t mode; // 1 mono, 2 stereo, 4 first language, 8 second language, 12 both
    uint32_t signal;
    int32_t afc;
};

struct video_frequency {
    uint32_t tuner_index;
    uint32_t frequency;
};

struct video_fraction {
    uint32_t numerator, denominator;
};

struct video_control {
    uint16_t group_id;
    uint16_t control_id;
    int32_t value;
};

struct video_control_group {
    uint16_t group_id;
    uint8_t length;
    video_control* control;
};

struct video_control_desc {
    uint16_t group_id;
    uint16_t control_id;
    char name[32];
    uint32_t flags; // bit 1 writable, bit 2 inactive, bit 3 grabbed
    uint32_t type;
    int32_t min, max, step, def;
};

struct video_control_desc_group {
    uint16_t group_id;
    uint8_t length;
    video_control_desc* desc;
};

struct video_hw_if {
    int (*open)(void* hdl, int flags);
    void (*close)(void* hdl);
    const char* (*get_devname)(void* hdl);
    const char* (*get_businfo)(void* hdl);
    int (*enum_format)(void* hdl, uint32_t index, video_format* format);
    int (*get_format)(void* hdl, video_format* format);
    int (*set_format)(void* hdl, video_format* format);
    int (*try_format)(void* hdl, video_format* format);
    int (*enum_standard)(void* hdl, uint32_t index, uint32_t* standard);
    int (*get_standard)(void* hdl, uint32_t* standard);
    int (*set_standard)(void* hdl, uint32_t standard);
    int (*start_transfer)(void* hdl);
    int (*stop_transfer)(void* hdl);
    int (*control_iter_init)(void* hdl, void* iter); // not called by the framework
    int (*control_iter_next)(void* hdl, void* iter); // not called by the framework
    int (*query_control_group)(void* hdl, video_control_desc_group* group);
    int (*get_control_group)(void* hdl, video_control_group* group);
    int (*set_control_group)(void* hdl, const video_control_group* group);
    int (*enum_input)(void* hdl, uint32_t index, video_input* input);
    int (*get_input)(void* hdl, video_input* input);
    int (*set_input)(void* hdl, video_input* input);
    int (*enum_audio)(void* hdl, uint32_t index, video_audio* audio);
    int (*get_audio)(void* hdl, video_audio* audio);
    int (*set_audio)(void* hdl, video_audio* audio);
    int (*get_tuner)(void* hdl, video_tuner* tuner);
    int (*set_tuner)(void* hdl, video_tuner* tuner);
    int (*get_frequency)(void* hdl, video_frequency* frequency);
    int (*set_frequency)(void* hdl, video_frequency* frequency);
    int (*get_framerate)(void* hdl, video_fraction* time_per_frame);
    int (*set_framerate)(void* hdl, video_fraction* time_per_frame);
};

struct video_payload {
    const uint8_t* data;
    size_t size;
    int frameno; // the driver's alternating frame identifier
    bool end_of_frame;
};

device* video_attach_mi(const video_hw_if* hw_if, device* parent, void* hdl);
void video_submit_payload(device* video, const video_payload* payload);

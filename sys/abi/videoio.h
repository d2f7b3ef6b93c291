// Video capture: the records and requests of the video device files, in the published Video4Linux2 layouts
// and numbering (group 'V'), so that programs written for that interface run unchanged.
#pragma once

#include "abi/ioctl.h"

inline constexpr uint32_t V4L2_BUF_TYPE_VIDEO_CAPTURE = 1;
inline constexpr uint32_t V4L2_MEMORY_MMAP = 1;
inline constexpr uint32_t V4L2_FIELD_NONE = 1, V4L2_FIELD_INTERLACED = 4;
inline constexpr uint32_t V4L2_COLORSPACE_SMPTE170M = 1;

inline constexpr uint32_t V4L2_CAP_VIDEO_CAPTURE = 0x00000001, V4L2_CAP_TUNER = 0x00010000,
                          V4L2_CAP_AUDIO = 0x00020000, V4L2_CAP_READWRITE = 0x01000000,
                          V4L2_CAP_STREAMING = 0x04000000;

inline constexpr uint32_t V4L2_BUF_FLAG_MAPPED = 0x1, V4L2_BUF_FLAG_QUEUED = 0x2, V4L2_BUF_FLAG_DONE = 0x4;
inline constexpr uint32_t V4L2_FMT_FLAG_COMPRESSED = 0x1;
inline constexpr uint32_t V4L2_CAP_TIMEPERFRAME = 0x1000;
inline constexpr uint32_t V4L2_INPUT_TYPE_TUNER = 1, V4L2_INPUT_TYPE_CAMERA = 2;
inline constexpr uint32_t V4L2_TUNER_ANALOG_TV = 2;
inline constexpr uint32_t V4L2_FRMSIZE_TYPE_DISCRETE = 1, V4L2_FRMIVAL_TYPE_DISCRETE = 1;
inline constexpr uint64_t V4L2_STD_NTSC_M = 0x1000;
inline constexpr uint32_t V4L2_CID_BASE = 0x980900;
inline constexpr uint32_t V4L2_CTRL_FLAG_GRABBED = 0x2, V4L2_CTRL_FLAG_READ_ONLY = 0x4,
                          V4L2_CTRL_FLAG_INACTIVE = 0x10;

constexpr uint32_t v4l2_fourcc(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

struct v4l2_capability {
    char driver[16];
    char card[32];
    char bus_info[32];
    uint32_t version;
    uint32_t capabilities;
    uint32_t device_caps;
    uint32_t reserved[3];
};
static_assert(sizeof(v4l2_capability) == 104);

struct v4l2_pix_format {
    uint32_t width, height;
    uint32_t pixelformat;
    uint32_t field;
    uint32_t bytesperline;
    uint32_t sizeimage;
    uint32_t colorspace;
    uint32_t priv;
};
static_assert(sizeof(v4l2_pix_format) == 32);

struct v4l2_format {
    uint32_t type;
    union {
        v4l2_pix_format pix;
        uint8_t raw_data[200];
    } fmt;
};
static_assert(sizeof(v4l2_format) == 204);

struct v4l2_fmtdesc {
    uint32_t index;
    uint32_t type;
    uint32_t flags;
    char description[32];
    uint32_t pixelformat;
    uint32_t reserved[4];
};
static_assert(sizeof(v4l2_fmtdesc) == 64);

struct v4l2_requestbuffers {
    uint32_t count;
    uint32_t type;
    uint32_t memory;
    uint32_t reserved[2];
};
static_assert(sizeof(v4l2_requestbuffers) == 20);

struct v4l2_timecode {
    uint32_t type, flags;
    uint8_t frames, seconds, minutes, hours;
    uint8_t userbits[4];
};
static_assert(sizeof(v4l2_timecode) == 16);

struct v4l2_timeval {
    int64_t tv_sec;
    int32_t tv_usec;
    int32_t pad;
};
static_assert(sizeof(v4l2_timeval) == 16);

struct v4l2_buffer {
    uint32_t index;
    uint32_t type;
    uint32_t bytesused;
    uint32_t flags;
    uint32_t field;
    uint32_t pad;
    v4l2_timeval timestamp;
    v4l2_timecode timecode;
    uint32_t sequence;
    uint32_t memory;
    uint32_t offset;
    uint32_t length;
    uint32_t input;
    uint32_t reserved;
};
static_assert(sizeof(v4l2_buffer) == 80 && offsetof(v4l2_buffer, timestamp) == 24 &&
              offsetof(v4l2_buffer, sequence) == 56 && offsetof(v4l2_buffer, offset) == 64);

// The older layout, with 32-bit seconds.
struct v4l2_buffer50 {
    uint32_t index;
    uint32_t type;
    uint32_t bytesused;
    uint32_t flags;
    uint32_t field;
    int32_t tv_sec;
    int32_t tv_usec;
    v4l2_timecode timecode;
    uint32_t sequence;
    uint32_t memory;
    uint32_t offset;
    uint32_t length;
    uint32_t input;
    uint32_t reserved;
};
static_assert(sizeof(v4l2_buffer50) == 68 && offsetof(v4l2_buffer50, sequence) == 44);

struct v4l2_fract {
    uint32_t numerator, denominator;
};
static_assert(sizeof(v4l2_fract) == 8);

struct v4l2_captureparm {
    uint32_t capability;
    uint32_t capturemode;
    v4l2_fract timeperframe;
    uint32_t extendedmode;
    uint32_t readbuffers;
    uint32_t reserved[4];
};
static_assert(sizeof(v4l2_captureparm) == 40);

struct v4l2_streamparm {
    uint32_t type;
    union {
        v4l2_captureparm capture;
        uint8_t raw_data[200];
    } parm;
};
static_assert(sizeof(v4l2_streamparm) == 204);

struct v4l2_standard {
    uint32_t index;
    uint32_t pad;
    uint64_t id;
    char name[24];
    v4l2_fract frameperiod;
    uint32_t framelines;
    uint32_t reserved[4];
};
static_assert(sizeof(v4l2_standard) == 72);

struct v4l2_input {
    uint32_t index;
    char name[32];
    uint32_t type;
    uint32_t audioset;
    uint32_t tuner;
    uint64_t std;
    uint32_t status;
    uint32_t capabilities;
    uint32_t reserved[3];
};
static_assert(sizeof(v4l2_input) == 80 && offsetof(v4l2_input, std) == 48);

struct v4l2_control {
    uint32_t id;
    int32_t value;
};
static_assert(sizeof(v4l2_control) == 8);

struct v4l2_queryctrl {
    uint32_t id;
    uint32_t type;
    char name[32];
    int32_t minimum, maximum, step, default_value;
    uint32_t flags;
    uint32_t reserved[2];
};
static_assert(sizeof(v4l2_queryctrl) == 68);

struct v4l2_tuner {
    uint32_t index;
    char name[32];
    uint32_t type;
    uint32_t capability;
    uint32_t rangelow, rangehigh;
    uint32_t rxsubchans;
    uint32_t audmode;
    int32_t signal;
    int32_t afc;
    uint32_t reserved[4];
};
static_assert(sizeof(v4l2_tuner) == 84);

struct v4l2_audio {
    uint32_t index;
    char name[32];
    uint32_t capability;
    uint32_t mode;
    uint32_t reserved[2];
};
static_assert(sizeof(v4l2_audio) == 52);

struct v4l2_frequency {
    uint32_t tuner;
    uint32_t type;
    uint32_t frequency;
    uint32_t reserved[8];
};
static_assert(sizeof(v4l2_frequency) == 44);

struct v4l2_frmsizeenum {
    uint32_t index;
    uint32_t pixel_format;
    uint32_t type;
    union {
        struct {
            uint32_t width, height;
        } discrete;
        uint32_t stepwise[6];
    };
    uint32_t reserved[2];
};
static_assert(sizeof(v4l2_frmsizeenum) == 44);

struct v4l2_frmivalenum {
    uint32_t index;
    uint32_t pixel_format;
    uint32_t width, height;
    uint32_t type;
    union {
        v4l2_fract discrete;
        v4l2_fract stepwise[3];
    };
    uint32_t reserved[2];
};
static_assert(sizeof(v4l2_frmivalenum) == 52);

inline constexpr auto VIDIOC_QUERYCAP = ioctl_out<v4l2_capability>('V', 0);
inline constexpr auto VIDIOC_ENUM_FMT = ioctl_inout<v4l2_fmtdesc>('V', 2);
inline constexpr auto VIDIOC_G_FMT = ioctl_inout<v4l2_format>('V', 4);
inline constexpr auto VIDIOC_S_FMT = ioctl_inout<v4l2_format>('V', 5);
inline constexpr auto VIDIOC_REQBUFS = ioctl_inout<v4l2_requestbuffers>('V', 8);
inline constexpr auto VIDIOC_QUERYBUF = ioctl_inout<v4l2_buffer>('V', 9);
inline constexpr auto VIDIOC_QUERYBUF50 = ioctl_inout<v4l2_buffer50>('V', 9);
inline constexpr auto VIDIOC_QBUF = ioctl_inout<v4l2_buffer>('V', 15);
inline constexpr auto VIDIOC_QBUF50 = ioctl_inout<v4l2_buffer50>('V', 15);
inline constexpr auto VIDIOC_DQBUF = ioctl_inout<v4l2_buffer>('V', 17);
inline constexpr auto VIDIOC_DQBUF50 = ioctl_inout<v4l2_buffer50>('V', 17);
inline constexpr auto VIDIOC_STREAMON = ioctl_in<int32_t>('V', 18);
inline constexpr auto VIDIOC_STREAMOFF = ioctl_in<int32_t>('V', 19);
inline constexpr auto VIDIOC_G_PARM = ioctl_inout<v4l2_streamparm>('V', 21);
inline constexpr auto VIDIOC_S_PARM = ioctl_inout<v4l2_streamparm>('V', 22);
inline constexpr auto VIDIOC_G_STD = ioctl_out<uint64_t>('V', 23);
inline constexpr auto VIDIOC_S_STD = ioctl_in<uint64_t>('V', 24);
inline constexpr auto VIDIOC_ENUMSTD = ioctl_inout<v4l2_standard>('V', 25);
inline constexpr auto VIDIOC_ENUMINPUT = ioctl_inout<v4l2_input>('V', 26);
inline constexpr auto VIDIOC_G_CTRL = ioctl_inout<v4l2_control>('V', 27);
inline constexpr auto VIDIOC_S_CTRL = ioctl_inout<v4l2_control>('V', 28);
inline constexpr auto VIDIOC_G_TUNER = ioctl_inout<v4l2_tuner>('V', 29);
inline constexpr auto VIDIOC_S_TUNER = ioctl_in<v4l2_tuner>('V', 30);
inline constexpr auto VIDIOC_G_AUDIO = ioctl_out<v4l2_audio>('V', 33);
inline constexpr auto VIDIOC_S_AUDIO = ioctl_in<v4l2_audio>('V', 34);
inline constexpr auto VIDIOC_QUERYCTRL = ioctl_inout<v4l2_queryctrl>('V', 36);
inline constexpr auto VIDIOC_G_INPUT = ioctl_out<int32_t>('V', 38);
inline constexpr auto VIDIOC_S_INPUT = ioctl_inout<int32_t>('V', 39);
inline constexpr auto VIDIOC_G_FREQUENCY = ioctl_inout<v4l2_frequency>('V', 56);
inline constexpr auto VIDIOC_S_FREQUENCY = ioctl_in<v4l2_frequency>('V', 57);
inline constexpr auto VIDIOC_TRY_FMT = ioctl_inout<v4l2_format>('V', 64);
inline constexpr auto VIDIOC_ENUMAUDIO = ioctl_inout<v4l2_audio>('V', 65);
inline constexpr auto VIDIOC_ENUM_FRAMESIZES = ioctl_inout<v4l2_frmsizeenum>('V', 74);
inline constexpr auto VIDIOC_ENUM_FRAMEINTERVALS = ioctl_inout<v4l2_frmivalenum>('V', 75);

static_assert(VIDIOC_QUERYCAP == 0x40685600 && VIDIOC_ENUM_FMT == 0xc0405602 && VIDIOC_S_FMT == 0xc0cc5605);
static_assert(VIDIOC_REQBUFS == 0xc0145608 && VIDIOC_QUERYBUF == 0xc0505609 &&
              VIDIOC_QUERYBUF50 == 0xc0445609);
static_assert(VIDIOC_QBUF == 0xc050560f && VIDIOC_DQBUF50 == 0xc0445611 && VIDIOC_STREAMON == 0x80045612);
static_assert(VIDIOC_G_PARM == 0xc0cc5615 && VIDIOC_G_STD == 0x40085617 && VIDIOC_ENUMSTD == 0xc0485619);
static_assert(VIDIOC_ENUMINPUT == 0xc050561a && VIDIOC_G_CTRL == 0xc008561b && VIDIOC_G_TUNER == 0xc054561d);
static_assert(VIDIOC_S_TUNER == 0x8054561e && VIDIOC_G_AUDIO == 0x40345621 && VIDIOC_QUERYCTRL == 0xc0445624);
static_assert(VIDIOC_G_INPUT == 0x40045626 && VIDIOC_S_INPUT == 0xc0045627 &&
              VIDIOC_G_FREQUENCY == 0xc02c5638);
static_assert(VIDIOC_S_FREQUENCY == 0x802c5639 && VIDIOC_TRY_FMT == 0xc0cc5640 &&
              VIDIOC_ENUMAUDIO == 0xc0345641);
static_assert(VIDIOC_ENUM_FRAMESIZES == 0xc02c564a && VIDIOC_ENUM_FRAMEINTERVALS == 0xc034564b);

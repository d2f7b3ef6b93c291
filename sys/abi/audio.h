// Sound: the records and requests of the audio device files, the mixer device and the speaker.
//
// Minor numbers: the low four bits are the unit; the bits above say which of the four files it is.
// A field of a set request that holds all ones (0xffffffff, or 0xff for a byte) asks for no change.
#pragma once

#include "abi/filio.h"
#include "abi/ioctl.h"

inline constexpr unsigned AUDIO_UNIT_MASK = 0xf;
inline constexpr unsigned AUDIO_KIND_SOUND = 0x00; // keeps the last file's settings
inline constexpr unsigned AUDIO_KIND_AUDIO = 0x80; // starts at 8000 Hz mu-law mono
inline constexpr unsigned AUDIO_KIND_AUDIOCTL = 0xc0;
inline constexpr unsigned AUDIO_KIND_MIXER = 0x10;
inline constexpr unsigned AUDIO_KIND_MASK = 0xf0;

// Sample encodings.
inline constexpr uint32_t AUDIO_ENCODING_NONE = 0;
inline constexpr uint32_t AUDIO_ENCODING_ULAW = 1;
inline constexpr uint32_t AUDIO_ENCODING_ALAW = 2;
inline constexpr uint32_t AUDIO_ENCODING_PCM16 = 3; // taken as slinear
inline constexpr uint32_t AUDIO_ENCODING_PCM8 = 4;  // taken as ulinear
inline constexpr uint32_t AUDIO_ENCODING_ADPCM = 5;
inline constexpr uint32_t AUDIO_ENCODING_SLINEAR_LE = 6;
inline constexpr uint32_t AUDIO_ENCODING_SLINEAR_BE = 7;
inline constexpr uint32_t AUDIO_ENCODING_ULINEAR_LE = 8;
inline constexpr uint32_t AUDIO_ENCODING_ULINEAR_BE = 9;
inline constexpr uint32_t AUDIO_ENCODING_SLINEAR = 10;
inline constexpr uint32_t AUDIO_ENCODING_ULINEAR = 11;
inline constexpr uint32_t AUDIO_ENCODING_MPEG_L1_STREAM = 12;
inline constexpr uint32_t AUDIO_ENCODING_MPEG_L1_PACKETS = 13;
inline constexpr uint32_t AUDIO_ENCODING_MPEG_L1_SYSTEM = 14;
inline constexpr uint32_t AUDIO_ENCODING_MPEG_L2_STREAM = 15;
inline constexpr uint32_t AUDIO_ENCODING_MPEG_L2_PACKETS = 16;
inline constexpr uint32_t AUDIO_ENCODING_MPEG_L2_SYSTEM = 17;
inline constexpr uint32_t AUDIO_ENCODING_AC3 = 18;
inline constexpr uint32_t AUDIO_ENCODING_LAST = AUDIO_ENCODING_AC3;

// Their names, by number.
inline constexpr const char* AUDIO_ENCODING_NAMES[AUDIO_ENCODING_LAST + 1] = {
    "none",
    "mulaw",
    "alaw",
    "pcm16",
    "pcm8",
    "adpcm",
    "slinear_le",
    "slinear_be",
    "ulinear_le",
    "ulinear_be",
    "slinear",
    "ulinear",
    "mpeg_l1_stream",
    "mpeg_l1_packets",
    "mpeg_l1_system",
    "mpeg_l2_stream",
    "mpeg_l2_packets",
    "mpeg_l2_system",
    "ac3",
};

// Properties of a unit.
inline constexpr uint32_t AUDIO_PROP_FULL_DUPLEX = 0x01;
inline constexpr uint32_t AUDIO_PROP_MMAP = 0x02;
inline constexpr uint32_t AUDIO_PROP_INDEPENDENT = 0x04; // play and record may differ in format
inline constexpr uint32_t AUDIO_PROP_PLAYBACK = 0x10;
inline constexpr uint32_t AUDIO_PROP_CAPTURE = 0x20;

// Modes of a file or a format.
inline constexpr uint32_t AUDIO_MODE_PLAY = 1;
inline constexpr uint32_t AUDIO_MODE_RECORD = 2;
inline constexpr uint32_t AUDIO_MODE_PLAY_ALL = 4;

inline constexpr uint32_t AUDIO_UNCHANGED = 0xffffffff;
inline constexpr uint8_t AUDIO_UNCHANGED_BYTE = 0xff;

inline constexpr uint32_t AUDIO_MIN_GAIN = 0, AUDIO_MAX_GAIN = 255;
inline constexpr uint8_t AUDIO_LEFT_BALANCE = 0, AUDIO_MID_BALANCE = 32, AUDIO_RIGHT_BALANCE = 64;
inline constexpr uint32_t AUDIO_MIN_RATE = 1000, AUDIO_MAX_RATE = 192000;
inline constexpr uint32_t AUDIO_MAX_CHANNELS = 12;

// One direction of a file's settings.
struct audio_direction_settings {
    uint32_t sample_rate;
    uint32_t channels;
    uint32_t precision;
    uint32_t encoding;
    uint32_t gain;
    uint32_t port;
    uint32_t seek; // play: bytes waiting; record: bytes readable
    uint32_t avail_ports;
    uint32_t buffer_size;
    uint32_t reserved0;
    uint32_t samples; // bytes that have passed through
    uint32_t eof;     // zero-length writes seen
    uint8_t pause;
    uint8_t error; // samples were lost
    uint8_t waiting;
    uint8_t balance;
    uint8_t reserved1[2];
    uint8_t open;
    uint8_t active;
};
static_assert(sizeof(audio_direction_settings) == 56);

struct audio_settings {
    audio_direction_settings play;
    audio_direction_settings record;
    uint32_t monitor_gain;
    uint32_t blocksize;
    uint32_t hiwat; // in blocks
    uint32_t lowat; // in blocks
    uint32_t reserved;
    uint32_t mode;
};
static_assert(sizeof(audio_settings) == 136);

// One format the hardware offers. `rate_count` 0 makes the first two rates a range.
inline constexpr unsigned AUDIO_FORMAT_RATES = 16;
inline constexpr int32_t AUDIO_FORMAT_INVALID = int32_t(0x80000000);
inline constexpr uint32_t AUDIO_CHANNEL_MASK_MONO = 4;

struct audio_hw_format {
    uint32_t driver_data; // the driver's own; 0 when a program sees it
    int32_t mode;
    uint32_t encoding;
    uint32_t precision;
    uint32_t stride;
    uint32_t channels;
    uint32_t channel_mask;
    uint32_t rate_count;
    uint32_t rates[AUDIO_FORMAT_RATES];
    int32_t priority; // the two low bits; negative: never chosen
};
static_assert(sizeof(audio_hw_format) == 100);

struct audio_hw_format_query {
    uint32_t index;
    audio_hw_format format;
};
static_assert(sizeof(audio_hw_format_query) == 104);

struct audio_device_names {
    char name[16];
    char version[16];
    char config[16];
};
static_assert(sizeof(audio_device_names) == 48);

inline constexpr uint32_t AUDIO_ENCODING_EMULATED = 1;

struct audio_encoding_desc {
    int32_t index;
    char name[16];
    int32_t encoding;
    int32_t precision;
    int32_t flags;
};
static_assert(sizeof(audio_encoding_desc) == 32);

struct audio_offsets {
    int32_t samples;
    int32_t deltablks;
    int32_t offset;
};
static_assert(sizeof(audio_offsets) == 12);

inline constexpr auto AUIOC_GET_INFO = ioctl_out<audio_settings>('A', 21);
inline constexpr auto AUIOC_SET_INFO = ioctl_inout<audio_settings>('A', 22);
inline constexpr auto AUIOC_DRAIN = ioctl_void('A', 23);
inline constexpr auto AUIOC_FLUSH = ioctl_void('A', 24);
inline constexpr auto AUIOC_WRITE_SEEK = ioctl_out<uint32_t>('A', 25);
inline constexpr auto AUIOC_RECORD_ERRORS = ioctl_out<int32_t>('A', 26);
inline constexpr auto AUIOC_GET_DEVICE = ioctl_out<audio_device_names>('A', 27);
inline constexpr auto AUIOC_GET_ENCODING = ioctl_inout<audio_encoding_desc>('A', 28);
inline constexpr auto AUIOC_GET_FULL_DUPLEX = ioctl_out<int32_t>('A', 29);
inline constexpr auto AUIOC_SET_FULL_DUPLEX = ioctl_inout<int32_t>('A', 30);
inline constexpr auto AUIOC_PLAY_ERRORS = ioctl_out<int32_t>('A', 31);
inline constexpr auto AUIOC_GET_INPUT_OFFSET = ioctl_out<audio_offsets>('A', 32);
inline constexpr auto AUIOC_GET_OUTPUT_OFFSET = ioctl_out<audio_offsets>('A', 33);
inline constexpr auto AUIOC_GET_PROPERTIES = ioctl_out<uint32_t>('A', 34);
inline constexpr auto AUIOC_GET_BUFFER_INFO = ioctl_out<audio_settings>('A', 35);
inline constexpr auto AUIOC_SET_CHANNEL = ioctl_in<int32_t>('A', 36);
inline constexpr auto AUIOC_GET_CHANNEL = ioctl_out<int32_t>('A', 37);
inline constexpr auto AUIOC_QUERY_FORMAT = ioctl_inout<audio_hw_format_query>('A', 38);
inline constexpr auto AUIOC_GET_FORMAT = ioctl_out<audio_settings>('A', 39);
inline constexpr auto AUIOC_SET_FORMAT = ioctl_in<audio_settings>('A', 40);
inline constexpr auto AUIOC_ASYNC = FIOASYNC;
inline constexpr auto AUIOC_NONBLOCK = FIONBIO;
inline constexpr auto AUIOC_READABLE = FIONREAD;
static_assert(AUIOC_GET_INFO == 0x40884115 && AUIOC_SET_INFO == 0xc0884116 && AUIOC_DRAIN == 0x20004117);
static_assert(AUIOC_GET_DEVICE == 0x4030411b && AUIOC_GET_ENCODING == 0xc020411c);
static_assert(AUIOC_GET_OUTPUT_OFFSET == 0x400c4121 && AUIOC_QUERY_FORMAT == 0xc0684126);
static_assert(AUIOC_SET_FORMAT == 0x80884128 && AUIOC_SET_FULL_DUPLEX == 0xc004411e);

// The mixer: a flat list of controls, each described by a device-info record.
inline constexpr int32_t MIXER_CLASS = 0, MIXER_ENUM = 1, MIXER_SET = 2, MIXER_VALUE = 3;
inline constexpr unsigned MIXER_NAME_LENGTH = 16, MIXER_MEMBER_NAME_LENGTH = 20, MIXER_MEMBERS = 32;
inline constexpr unsigned MIXER_MAX_CHANNELS = 8;
inline constexpr int32_t MIXER_NONE = -1; // no neighbour, no control

struct mixer_level {
    int32_t num_channels;
    uint8_t level[MIXER_MAX_CHANNELS]; // 0 to 255
};
static_assert(sizeof(mixer_level) == 12);

struct mixer_control {
    int32_t dev;
    int32_t type;
    union {
        int32_t ord;
        int32_t mask;
        mixer_level value;
    } un;
};
static_assert(sizeof(mixer_control) == 20);

struct mixer_label {
    char name[MIXER_NAME_LENGTH];
    int32_t message;
};
static_assert(sizeof(mixer_label) == 20);

struct mixer_member {
    char name[MIXER_MEMBER_NAME_LENGTH];
    int32_t value; // the ord of an enumeration member, the mask of a set member
};
static_assert(sizeof(mixer_member) == 24);

struct mixer_device_info {
    int32_t index;
    mixer_label label;
    int32_t type;
    int32_t mixer_class;
    int32_t next;
    int32_t prev;
    union {
        struct {
            int32_t num_mem;
            mixer_member member[MIXER_MEMBERS];
        } e; // an enumeration or a set
        struct {
            char units[MIXER_MEMBER_NAME_LENGTH];
            int32_t num_channels;
            int32_t delta; // one press of a volume key
        } v;
    } un;
};
static_assert(sizeof(mixer_device_info) == 812);
static_assert(offsetof(mixer_device_info, un.v.num_channels) == 60);
static_assert(offsetof(mixer_device_info, un.v.delta) == 64);

inline constexpr auto MIXIOC_READ = ioctl_inout<mixer_control>('M', 0);
inline constexpr auto MIXIOC_WRITE = ioctl_inout<mixer_control>('M', 1);
inline constexpr auto MIXIOC_DEVICE_INFO = ioctl_inout<mixer_device_info>('M', 2);
static_assert(MIXIOC_READ == 0xc0144d00 && MIXIOC_DEVICE_INFO == 0xc32c4d02);

// Port bits of the play and record settings.
inline constexpr uint32_t AUDIO_SPEAKER = 1, AUDIO_HEADPHONE = 2, AUDIO_LINE_OUT = 4;
inline constexpr uint32_t AUDIO_MICROPHONE = 1, AUDIO_LINE_IN = 2, AUDIO_CD = 4;

// The speaker: a tone is a frequency in Hz and a duration in clock ticks.
struct speaker_tone {
    int32_t frequency;
    int32_t duration;
};
static_assert(sizeof(speaker_tone) == 8);

inline constexpr int32_t SPEAKER_MAX_VOLUME = 100;

inline constexpr auto SPKRTONE = ioctl_in<speaker_tone>('S', 1);
inline constexpr auto SPKRTUNE = ioctl_void('S', 2); // the argument is the address of a list of tones
inline constexpr auto SPKRGETVOL = ioctl_out<int32_t>('S', 3);
inline constexpr auto SPKRSETVOL = ioctl_in<int32_t>('S', 4);
static_assert(SPKRTONE == 0x80085301 && SPKRTUNE == 0x20005302 && SPKRGETVOL == 0x40045303);

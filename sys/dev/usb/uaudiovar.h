// The USB Audio Class driver's own records, shared by its attachment (uaudio.cpp) and its mixer
// (uaudio_mixer.cpp).
//
// Descriptors are byte strings read where they lie in the configuration: every wider field is read bytewise,
// little-endian. `lock` is the framework's thread lock of the unit and `intr_lock` its interrupt lock; USB
// requests are made with whichever of them the caller held let go.
#pragma once

#include "abi/audio.h"
#include "dev/audio/audio_if.h"
#include "dev/usb/uaudio_stream.h"
#include "kern/sync/mutex.h"

struct device;
struct usbd_device;
struct usbd_interface;
struct usb_interface_descriptor;
struct usb_endpoint_descriptor;

inline constexpr int UAUDIO_MAX_CHANNELS = 8; // of one mixer control
inline constexpr int UAUDIO_MAX_ID = 256;     // unit and terminal IDs

// Class-specific descriptors.
inline constexpr uint8_t UDESC_CS_INTERFACE = 0x24, UDESC_CS_ENDPOINT = 0x25;
inline constexpr uint8_t UDESCSUB_AC_HEADER = 1, UDESCSUB_AC_INPUT = 2, UDESCSUB_AC_OUTPUT = 3,
                         UDESCSUB_AC_MIXER = 4, UDESCSUB_AC_SELECTOR = 5, UDESCSUB_AC_FEATURE = 6,
                         UDESCSUB_AC_PROCESSING = 7, UDESCSUB_AC_EXTENSION = 8;
inline constexpr uint8_t AS_GENERAL = 1, FORMAT_TYPE = 2;

// Class requests.
inline constexpr uint8_t UAUDIO_SET_CUR = 0x01, UAUDIO_GET_CUR = 0x81, UAUDIO_GET_MIN = 0x82,
                         UAUDIO_GET_MAX = 0x83, UAUDIO_GET_RES = 0x84;

// Terminal types.
inline constexpr uint16_t UAT_UNDEFINED = 0x0100, UAT_STREAM = 0x0101;
constexpr bool uaudio_is_stream_type(uint16_t type) { return (type & 0xff00) == UAT_UNDEFINED; }

enum uaudio_ctl_type : uint8_t {
    UAUDIO_CTL_NONE = 0,
    UAUDIO_CTL_ON_OFF = 1,
    UAUDIO_CTL_SIGNED_16 = 2,
    UAUDIO_CTL_UNSIGNED_16 = 3,
    UAUDIO_CTL_SIGNED_8 = 4,
    UAUDIO_CTL_SELECTOR = 5,
};

// The mixer classes, which are the first four ports.
enum uaudio_mixer_class : int {
    UAC_OUTPUT = 0,
    UAC_INPUT = 1,
    UAC_EQUAL = 2,
    UAC_RECORD = 3,
    UAC_NCLASSES = 4,
};

inline constexpr uint16_t UAUDIO_NO_CHANNEL = 0xffff;

struct uaudio_ctl {
    uint16_t wValue[UAUDIO_MAX_CHANNELS]; // UAUDIO_NO_CHANNEL for a channel without the control
    uint16_t wIndex;                      // unit ID << 8 | AudioControl interface number
    uint8_t nchan;
    uaudio_ctl_type type;
    int32_t min_value, max_value;
    int32_t mul;
    int32_t range;
    int class_index;
    char name[MIXER_NAME_LENGTH];
    const char* unit;
};

struct uaudio_alt {
    int alt_number;
    uint32_t encoding;
    uint8_t cs_attributes; // of the class-specific endpoint descriptor
    usbd_interface* iface;
    const usb_interface_descriptor* idesc;
    const usb_endpoint_descriptor* edesc;
    const usb_endpoint_descriptor* sync_edesc; // always null
    const uint8_t* format_desc;
    audio_hw_format* format;
    bool busy;
};

// altflags
inline constexpr uint32_t HAS_8 = 0x01, HAS_16 = 0x02, HAS_8U = 0x04, HAS_ALAW = 0x08, HAS_MULAW = 0x10,
                          UA_NOFRAC = 0x20, HAS_24 = 0x40;
// mode
inline constexpr uint32_t UA_PLAY = 0x1, UA_RECORD = 0x2;

struct uaudio_device {
    device* dev;
    mutex lock;
    mutex intr_lock;
    usbd_device* udev;
    int ac_ifaceno;
    uaudio_chan playchan, recchan;
    uaudio_alt* alts;
    int nalts;
    int nullalt;
    uint16_t audio_rev;
    uint32_t altflags;
    uint32_t mode;
    uaudio_ctl* ctls;
    int nctls;
    device* audiodev;
    bool dying;
    audio_device_names names;
    audio_hw_format* formats;
    int nformats;
    uint16_t channel_config;
    uint32_t quirks;
};

// A 16-bit little-endian field of a descriptor.
inline uint16_t uaudio_get16(const uint8_t* d, int at) { return uint16_t(d[at] | d[at + 1] << 8); }

// The number of sources a unit names and where their IDs start (0 for a terminal); the attach checks that
// the list lies within the descriptor before the unit is used.
int uaudio_source_list(const uint8_t* d, int* first);

// A class request on the default pipe to the AudioControl interface; the caller has let go of its locks.
[[nodiscard]] usbd_status uaudio_class_request(uaudio_device* sc, uint8_t type, uint8_t request,
                                               uint16_t value, uint16_t index, void* data, uint16_t length);

// One unit's controls, added to the device's array; with `entry` the unit's place in the attach table.
struct uaudio_iot;
void uaudio_add_unit_controls(uaudio_device* sc, const uaudio_iot* table, int id);

// The mixer ports of the hardware interface.
int uaudio_query_devinfo(void* hdl, mixer_device_info* info);
int uaudio_mixer_get_port(void* hdl, mixer_control* control);
int uaudio_mixer_set_port(void* hdl, mixer_control* control);
void uaudio_free_controls(uaudio_device* sc);

// The attach table: one entry per unit or terminal ID. A terminal-type list is an array whose first element
// is the count of the 16-bit types that follow.
struct uaudio_iot {
    const uint8_t* d;  // the descriptor, or null
    uint16_t** inputs; // one list per input pin
    int inputs_size;
    uint16_t* output;
    bool direct; // feeds an output terminal directly
};

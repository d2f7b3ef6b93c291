// Requests to CD and DVD drives: audio, the table of contents, recording, and DVD structures.
#pragma once

#include "abi/ioctl.h"
#include "abi/types.h"

// Audio

struct cd_msf {
    // Each field is one plain byte, so the struct has no padding and alignment 1, which lets it
    // sit at any offset in the records that embed it. A frame number runs from 0 to 74.
    uint8_t minute, second, frame; // 75 frames to the second
};
static_assert(sizeof(cd_msf) == 3);

struct cd_play_tracks {
    uint8_t start_track, start_index, end_track, end_index; // the indexes are not used
};
static_assert(sizeof(cd_play_tracks) == 4);

struct cd_play_blocks {
    // The second value is a length, not an end address, unlike the start and end pairs in the
    // track and MSF forms.
    int32_t block, count;
};
static_assert(sizeof(cd_play_blocks) == 8);

struct cd_play_msf {
    // Two 3-byte addresses pack into 6 bytes, and that size becomes part of the CDIOC_PLAY_MSF
    // request code.
    cd_msf start, end;
};

// The values work as a mask: left is 1, right is 2, and both is 1 | 2 = 3.
enum : uint8_t { CD_CHANNEL_MUTE, CD_CHANNEL_LEFT, CD_CHANNEL_RIGHT, CD_CHANNEL_BOTH };

// For each output port, its volume or its channel.
struct cd_ports {
    uint8_t port[4];
};
static_assert(sizeof(cd_ports) == 4);

// The table of contents and the sub-channel

enum : uint8_t { CD_LBA_FORMAT = 1, CD_MSF_FORMAT = 2 };
// Lies above 99, the highest track number a CD can have, so it cannot be mistaken for a real
// track.
inline constexpr uint8_t CD_TRACK_LEADOUT = 0xaa;
// Room for 99 tracks and the lead-out.
inline constexpr size_t CD_MAX_TOC_ENTRIES = 100;

struct cd_toc_header {
    // The field's own two bytes are not counted. A disc with one track and a lead-out gives 2 + 2
    // * 8 = 18, so the number of entries is (length - 2) / 8.
    uint16_t length; // of what follows this field, entries included
    uint8_t first_track, last_track;
};
static_assert(sizeof(cd_toc_header) == 4);

struct cd_toc_entry {
    uint8_t reserved1;
    uint8_t control : 4, address_format : 4;
    uint8_t track;
    uint8_t reserved2;
    // Two views of the same four bytes, and the one to read follows from the address format that
    // was asked for. The reserved byte in the second view puts minute, second and frame in the
    // last three bytes.
    union {
        uint32_t lba;
        struct {
            uint8_t reserved3;
            cd_msf msf;
        } time;
    };
};
static_assert(sizeof(cd_toc_entry) == 8);

struct cd_read_toc {
    uint8_t address_format;
    uint8_t first_track;
    uint16_t data_length;
    cd_toc_entry* data;
};
static_assert(sizeof(cd_read_toc) == 8);

// The entries travel inside the record instead of through a pointer, so the whole table is part of
// the request's size: 8 + 100 * 8 = 808 bytes.
struct cd_read_toc_buffered {
    cd_read_toc request;
    cd_toc_entry entries[CD_MAX_TOC_ENTRIES];
};

struct cd_read_subchannel_request {
    // These three bytes are followed by one of padding that aligns data_length, which is how the
    // record comes to 12 bytes.
    uint8_t address_format, data_format, track;
    int32_t data_length;
    void* data;
};
static_assert(sizeof(cd_read_subchannel_request) == 12);

struct cd_read_subchannel_buffered {
    cd_read_subchannel_request request;
    uint8_t data[48];
};

struct cd_load_unload {
    uint8_t options, slot;
};

inline constexpr auto CDIOC_PLAY_TRACKS = ioctl_in<cd_play_tracks>('c', 1);
inline constexpr auto CDIOC_PLAY_BLOCKS = ioctl_in<cd_play_blocks>('c', 2);
inline constexpr auto CDIOC_READ_SUBCHANNEL = ioctl_inout<cd_read_subchannel_request>('c', 3);
// Shares group and number with the request above. Only the size encoded in the code tells them
// apart, 12 bytes against 60, so a change to either record changes its code.
inline constexpr auto CDIOC_READ_SUBCHANNEL_BUFFERED = ioctl_inout<cd_read_subchannel_buffered>('c', 3);
inline constexpr auto CDIOC_READ_TOC_HEADER = ioctl_out<cd_toc_header>('c', 4);
inline constexpr auto CDIOC_READ_TOC = ioctl_inout<cd_read_toc>('c', 5);
inline constexpr auto CDIOC_READ_TOC_BUFFERED = ioctl_inout<cd_read_toc_buffered>('c', 5);
inline constexpr auto CDIOC_LAST_SESSION = ioctl_inout<int32_t>('c', 6); // 0 in, its address out
inline constexpr auto CDIOC_SET_PATCH = ioctl_in<cd_ports>('c', 9);
inline constexpr auto CDIOC_GET_VOLUME = ioctl_out<cd_ports>('c', 10);
inline constexpr auto CDIOC_SET_VOLUME = ioctl_in<cd_ports>('c', 11);
inline constexpr auto CDIOC_SET_MONO = ioctl_void('c', 12);
inline constexpr auto CDIOC_SET_STEREO = ioctl_void('c', 13);
inline constexpr auto CDIOC_SET_MUTE = ioctl_void('c', 14);
inline constexpr auto CDIOC_SET_LEFT = ioctl_void('c', 15);
inline constexpr auto CDIOC_SET_RIGHT = ioctl_void('c', 16);
inline constexpr auto CDIOC_SET_DEBUG = ioctl_void('c', 17);
inline constexpr auto CDIOC_CLEAR_DEBUG = ioctl_void('c', 18);
inline constexpr auto CDIOC_PAUSE = ioctl_void('c', 19);
inline constexpr auto CDIOC_RESUME = ioctl_void('c', 20);
inline constexpr auto CDIOC_RESET = ioctl_void('c', 21);
inline constexpr auto CDIOC_START = ioctl_void('c', 22);
inline constexpr auto CDIOC_STOP = ioctl_void('c', 23);
inline constexpr auto CDIOC_EJECT = ioctl_void('c', 24);
inline constexpr auto CDIOC_ALLOW = ioctl_void('c', 25);
// Number 25 is also CDIOC_ALLOW, and 26 below serves two requests as well. The codes still differ
// because these carry a direction and a record size, while the void ones carry no record.
inline constexpr auto CDIOC_PLAY_MSF = ioctl_in<cd_play_msf>('c', 25);
inline constexpr auto CDIOC_PREVENT = ioctl_void('c', 26);
inline constexpr auto CDIOC_LOAD_UNLOAD = ioctl_in<cd_load_unload>('c', 26);
inline constexpr auto CDIOC_CLOSE_TRAY = ioctl_void('c', 27);

// The size sits in the upper half of the code, below the direction bits: 0x03c is 60 = 12 + 48,
// and 0x328 is 808. Then come 0x63 for 'c' and the request number.
static_assert(CDIOC_READ_SUBCHANNEL_BUFFERED == 0xc03c6303 && CDIOC_READ_TOC_BUFFERED == 0xc3286305);
static_assert(CDIOC_PLAY_MSF == 0x80066319 && CDIOC_LOAD_UNLOAD == 0x8002631a);

// Recording

enum mmc_class : uint16_t {
    MMC_CLASS_UNKNOWN,
    MMC_CLASS_DISK,
    MMC_CLASS_CD,
    MMC_CLASS_DVD,
    MMC_CLASS_MAGNETO_OPTICAL,
    MMC_CLASS_BLURAY,
};

enum mmc_profile : uint16_t {
    MMC_PROFILE_NONE = 0x00,
    MMC_PROFILE_FIXED_DISK = 0x01,
    MMC_PROFILE_REMOVABLE_DISK = 0x02,
    MMC_PROFILE_MO_ERASABLE = 0x03,
    MMC_PROFILE_MO_ADVANCED = 0x05,
    MMC_PROFILE_CD_ROM = 0x08,
    MMC_PROFILE_CD_R = 0x09,
    MMC_PROFILE_CD_RW = 0x0a,
    MMC_PROFILE_DVD_ROM = 0x10,
    MMC_PROFILE_DVD_R = 0x11,
    MMC_PROFILE_DVD_RAM = 0x12,
    MMC_PROFILE_DVD_RW_RESTRICTED = 0x13,
    MMC_PROFILE_DVD_RW_SEQUENTIAL = 0x14,
    MMC_PROFILE_DVD_PLUS_RW = 0x1a,
    MMC_PROFILE_DVD_PLUS_R = 0x1b,
    MMC_PROFILE_DVD_PLUS_RW_DUAL = 0x2a,
    MMC_PROFILE_DVD_PLUS_R_DUAL = 0x2b,
    MMC_PROFILE_BD_ROM = 0x40,
    MMC_PROFILE_BD_R_SEQUENTIAL = 0x41,
    MMC_PROFILE_BD_R_RANDOM = 0x42,
    MMC_PROFILE_BD_RE = 0x43,
    MMC_PROFILE_HD_DVD_ROM = 0x50,
    MMC_PROFILE_HD_DVD_R = 0x51,
    MMC_PROFILE_HD_DVD_RAM = 0x52,
};

// These bits go into 64-bit fields but are 32-bit constants. Widen one before complementing it:
// ~MMC_CAP_PACKET alone is extended with zeros and would also clear the upper half of the field.
inline constexpr uint32_t MMC_CAP_SEQUENTIAL = 0x1;
inline constexpr uint32_t MMC_CAP_RECORDABLE = 0x2;
inline constexpr uint32_t MMC_CAP_ERASABLE = 0x4;
inline constexpr uint32_t MMC_CAP_BLANKABLE = 0x8;
inline constexpr uint32_t MMC_CAP_FORMATTABLE = 0x10;
inline constexpr uint32_t MMC_CAP_REWRITABLE = 0x20;
inline constexpr uint32_t MMC_CAP_MOUNT_RAINIER = 0x40;
inline constexpr uint32_t MMC_CAP_PACKET = 0x80;
inline constexpr uint32_t MMC_CAP_STRICT_OVERWRITE = 0x100;
inline constexpr uint32_t MMC_CAP_PSEUDO_OVERWRITE = 0x200;
inline constexpr uint32_t MMC_CAP_ZERO_LINK_BLOCKS = 0x400;
inline constexpr uint32_t MMC_CAP_DEFECT_MANAGEMENT = 0x800;

// The first three bits tell whether disc_barcode, disc_id and application_code in mmc_disc_info
// hold a value. Test them before using those fields.
inline constexpr uint32_t MMC_DISC_BARCODE_VALID = 0x1;
inline constexpr uint32_t MMC_DISC_ID_VALID = 0x2;
inline constexpr uint32_t MMC_DISC_APPLICATION_VALID = 0x4;
inline constexpr uint32_t MMC_DISC_UNRESTRICTED = 0x8;

enum : uint8_t { MMC_STATE_EMPTY, MMC_STATE_INCOMPLETE, MMC_STATE_FULL, MMC_STATE_CLOSED };

struct mmc_disc_info {
    uint16_t profile;
    mmc_class disc_class;
    uint8_t disc_state, last_session_state, background_format_state;
    uint8_t link_block_penalty;
    uint64_t current_capabilities; // with this disc
    uint64_t capabilities;         // with others
    uint32_t disc_flags;
    uint32_t disc_id;
    uint64_t disc_barcode;
    uint8_t application_code, reserved1[3];
    uint32_t last_possible_block;
    uint32_t sector_size;
    uint16_t session_count, track_count;
    uint16_t first_track, first_track_of_last_session, last_track_of_last_session;
    // Fills the record to 120 bytes, 62 used and 58 spare. A new field has to come out of this
    // space, or the request code changes.
    uint8_t reserved2[58];
};

inline constexpr uint16_t MMC_TRACK_COPY = 0x1;
inline constexpr uint16_t MMC_TRACK_DAMAGED = 0x2;
inline constexpr uint16_t MMC_TRACK_FIXED_PACKET = 0x4;
inline constexpr uint16_t MMC_TRACK_INCREMENTAL = 0x8;
inline constexpr uint16_t MMC_TRACK_BLANK = 0x10;
inline constexpr uint16_t MMC_TRACK_RESERVED = 0x20;
// This bit and the next qualify next_writable and last_recorded in mmc_track_info.
inline constexpr uint16_t MMC_TRACK_NEXT_WRITABLE_VALID = 0x40;
inline constexpr uint16_t MMC_TRACK_LAST_RECORDED_VALID = 0x80;
inline constexpr uint16_t MMC_TRACK_DATA = 0x100;
inline constexpr uint16_t MMC_TRACK_AUDIO = 0x200;
inline constexpr uint16_t MMC_TRACK_FOUR_CHANNELS = 0x400;
inline constexpr uint16_t MMC_TRACK_PRE_EMPHASIS = 0x800;

struct mmc_track_info {
    // Read on the way in, which is why the request is declared inout although the other fields are
    // answers.
    uint16_t track; // the one wanted
    uint16_t session;
    uint8_t track_mode, data_mode;
    uint16_t flags;
    uint32_t start, next_writable, free_blocks, packet_size, size, last_recorded;
};

enum mmc_operation_code : uint16_t {
    // Counting starts at 1, so a zero-filled record names no operation. The last value is 8.
    MMC_OP_SYNCHRONIZE_CACHE = 1,
    MMC_OP_CLOSE_TRACK,
    MMC_OP_CLOSE_SESSION,
    MMC_OP_FINALISE_DISC,
    MMC_OP_RESERVE_TRACK,
    MMC_OP_RESERVE_UP_TO, // the extent is an address going in, and a size coming out
    MMC_OP_UNRESERVE_TRACK,
    MMC_OP_REPAIR_TRACK,
};

struct mmc_operation {
    mmc_operation_code operation;
    uint16_t profile, track, session;
    uint32_t extent;
    uint32_t reserved[4];
};

inline constexpr uint32_t MMC_WRITE_VARIABLE_PACKETS = 0x1;
inline constexpr uint32_t MMC_WRITE_UNDERRUN_PROTECTION = 0x400;

struct mmc_write_parameters {
    uint16_t track; // if it is not blank, its modes count
    mmc_class disc_class;
    uint32_t flags;
    uint32_t packet_size;
    uint8_t track_mode, data_mode, reserved[2];
};

inline constexpr auto MMC_GET_DISC_INFO = ioctl_out<mmc_disc_info>('c', 28);
inline constexpr auto MMC_GET_TRACK_INFO = ioctl_inout<mmc_track_info>('c', 29);
inline constexpr auto MMC_OPERATION = ioctl_inout<mmc_operation>('c', 30);
inline constexpr auto MMC_SET_WRITE_PARAMETERS = ioctl_in<mmc_write_parameters>('c', 31);

static_assert(MMC_GET_DISC_INFO == 0x4078631c && MMC_GET_TRACK_INFO == 0xc020631d);
static_assert(MMC_OPERATION == 0xc01c631e && MMC_SET_WRITE_PARAMETERS == 0x8010631f);

// DVD structures

enum : uint8_t { DVD_STRUCTURE_PHYSICAL = 0, DVD_STRUCTURE_BURST_AREA = 3, DVD_STRUCTURE_MANUFACTURER = 4 };

struct dvd_layer {
    uint8_t part_version : 4, book_type : 4;
    uint8_t maximum_rate : 4, disc_size : 4;
    uint8_t layer_type : 4, track_path : 1, layer_count : 2, : 1;
    uint8_t track_density : 4, linear_density : 4;
    uint32_t has_burst_area;
    uint32_t start_sector, end_sector, end_sector_of_layer0;
};

struct dvd_structure {
    uint8_t type, layer;
    // The member type decides which view applies; the union itself does not record it. The byte
    // view is the larger, 4 + 2048 against 4 * 20, and so sets the size.
    union {
        dvd_layer layers[4];
        struct {
            int32_t length;
            uint8_t data[2048];
        } bytes;
    };
};

inline constexpr auto DVD_READ_STRUCTURE = ioctl_inout<dvd_structure>('d', 0);
// The size field is 0x808, or 2056: two bytes, two of padding, then the 2052-byte union. In
// dvd_layer the bit-fields fill four bytes exactly and four 32-bit words follow, giving 20.
static_assert(DVD_READ_STRUCTURE == 0xc8086400 && sizeof(dvd_layer) == 20);

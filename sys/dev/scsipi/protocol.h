// What travels on a SCSI bus: commands, status bytes, messages, and the replies that every device gives.
#pragma once

#include "lib/endian.h"

enum scsi_opcode : uint8_t {
    SCSI_TEST_UNIT_READY = 0x00,
    SCSI_REWIND = 0x01,
    SCSI_REQUEST_SENSE = 0x03,
    SCSI_READ_BLOCK_LIMITS = 0x05,
    SCSI_INITIALIZE_ELEMENT_STATUS = 0x07,
    SCSI_READ_6 = 0x08,
    SCSI_WRITE_6 = 0x0a,
    SCSI_WRITE_FILEMARKS = 0x10,
    SCSI_SPACE = 0x11,
    SCSI_INQUIRY = 0x12,
    SCSI_MODE_SELECT_6 = 0x15,
    SCSI_ERASE = 0x19,
    SCSI_MODE_SENSE_6 = 0x1a,
    SCSI_START_STOP = 0x1b, // for a tape, load and unload
    SCSI_PREVENT_ALLOW = 0x1e,
    SCSI_READ_FORMAT_CAPACITIES = 0x23,
    SCSI_READ_CAPACITY_10 = 0x25,
    SCSI_READ_10 = 0x28,
    SCSI_WRITE_10 = 0x2a,
    SCSI_LOCATE = 0x2b, // for a changer, position to element
    SCSI_READ_POSITION = 0x34,
    SCSI_SYNCHRONIZE_CACHE = 0x35,
    SCSI_CHANGE_DEFINITION = 0x40,
    SCSI_READ_SUBCHANNEL = 0x42,
    SCSI_READ_TOC = 0x43,
    SCSI_PLAY_AUDIO = 0x45,
    SCSI_GET_CONFIGURATION = 0x46,
    SCSI_PLAY_AUDIO_MSF = 0x47,
    SCSI_PAUSE_RESUME = 0x4b,
    SCSI_READ_DISC_INFORMATION = 0x51,
    SCSI_READ_TRACK_INFORMATION = 0x52,
    SCSI_RESERVE_TRACK = 0x53,
    SCSI_MODE_SELECT_10 = 0x55,
    SCSI_REPAIR_TRACK = 0x58,
    SCSI_MODE_SENSE_10 = 0x5a,
    SCSI_CLOSE_TRACK_SESSION = 0x5b,
    SCSI_READ_16 = 0x88,
    SCSI_WRITE_16 = 0x8a,
    SCSI_SERVICE_ACTION_IN = 0x9e,
    SCSI_REPORT_LUNS = 0xa0,
    SCSI_MAINTENANCE_IN = 0xa3,
    SCSI_MOVE_MEDIUM = 0xa5,
    SCSI_EXCHANGE_MEDIUM = 0xa6,
    SCSI_LOAD_UNLOAD_MEDIUM = 0xa6,
    SCSI_READ_DVD_STRUCTURE = 0xad,
    SCSI_SEND_VOLUME_TAG = 0xb6,
    SCSI_READ_ELEMENT_STATUS = 0xb8,
};

inline constexpr size_t SCSI_MAX_COMMAND = 16;
// The top three bits of an opcode are its group, which fixes the length of the command: 0x08 >> 5
// is 0 for six bytes, 0x28 gives 1 for ten, 0x88 gives 4 for sixteen and 0xa0 gives 5 for twelve.
inline constexpr unsigned SCSI_GROUP_SHIFT = 5; // of the opcode
inline constexpr unsigned SCSI_LUN_SHIFT = 5;   // in the second byte, before SCSI-3

// The shapes that most commands have.

struct scsi_command6 {
    uint8_t opcode, flags, page, subpage;
    uint8_t length; // or what to do
    uint8_t control;
};

struct scsi_command10 {
    uint8_t opcode, flags, format, reserved[3], track;
    be16 length;
    uint8_t control;
};

struct scsi_command12 {
    uint8_t opcode, flags, select, reserved1[3];
    be32 length;
    uint8_t reserved2, control;
};

struct scsi_stream6 {
    uint8_t opcode, flags;
    be24 count;
    uint8_t control;
};

struct scsi_block6 {
    uint8_t opcode;
    // Just 21 bits are address; the top three are where a device older than SCSI-3 looks for the
    // LUN.
    be24 block;
    uint8_t count, control;
};
// A count byte of 0 asks these commands for 256 blocks, not for none, so 0xff is the largest count
// that means what it says.
inline constexpr uint32_t SCSI_BLOCK6_MAX_BLOCK = 0x1fffff, SCSI_BLOCK6_MAX_COUNT = 0xff;

struct scsi_block10 {
    uint8_t opcode, flags;
    be32 block;
    uint8_t group;
    be16 count;
    uint8_t control;
};

struct scsi_block16 {
    uint8_t opcode, flags;
    be64 block;
    be32 count;
    uint8_t group, control;
};
inline constexpr uint8_t SCSI_RW_FUA = 0x08, SCSI_RW_DPO = 0x10;

// Commands travel byte for byte, so padding would shift the fields behind it. The sums work
// because the big-endian types bring no alignment: scsi_block16 is 2 + 8 + 4 + 2 = 16.
static_assert(sizeof(scsi_command6) == 6 && sizeof(scsi_stream6) == 6 && sizeof(scsi_block6) == 6);
static_assert(sizeof(scsi_command10) == 10 && sizeof(scsi_block10) == 10);
static_assert(sizeof(scsi_command12) == 12 && sizeof(scsi_block16) == 16);

enum : uint8_t { SCSI_ALLOW_REMOVAL, SCSI_PREVENT_REMOVAL };
// Two bits make up these values: 1 starts the unit and 2 moves the medium, so eject is 2 alone and
// load is 2 + 1 = 3.
enum : uint8_t { SCSI_UNIT_STOP, SCSI_UNIT_START, SCSI_UNIT_EJECT, SCSI_UNIT_LOAD };

enum scsi_status : uint8_t {
    SCSI_GOOD = 0x00,
    SCSI_CHECK_CONDITION = 0x02,
    SCSI_CONDITION_MET = 0x04,
    SCSI_BUSY = 0x08,
    SCSI_INTERMEDIATE = 0x10,
    SCSI_QUEUE_FULL = 0x28,
    SCSI_STATUS_MASK = 0x3e, // the rest is the vendor's
};

// Drops the vendor's bits, then the two bits that good endings may carry. 0x14, which has both,
// leaves 0 and is a success; SCSI_QUEUE_FULL keeps its 0x28 and is not.
constexpr bool scsi_status_is_success(uint8_t status)
{
    return !(status & SCSI_STATUS_MASK & ~(SCSI_CONDITION_MET | SCSI_INTERMEDIATE));
}

// The three phase signals of the bus as one number: 1 is I/O, 2 is C/D and 4 is MSG. An odd phase
// therefore moves bytes towards the initiator.
enum scsi_phase : unsigned {
    PHASE_DATA_OUT = 0,
    PHASE_DATA_IN = 1,
    PHASE_COMMAND = 2,
    PHASE_STATUS = 3,
    PHASE_MESSAGE_OUT = 6,
    PHASE_MESSAGE_IN = 7,
    PHASE_MASK = 7,
};

enum scsi_message : uint8_t {
    MSG_COMMAND_COMPLETE = 0x00,
    MSG_EXTENDED = 0x01,
    MSG_SAVE_DATA_POINTER = 0x02,
    MSG_RESTORE_POINTERS = 0x03,
    MSG_DISCONNECT = 0x04,
    MSG_INITIATOR_ERROR = 0x05,
    MSG_ABORT = 0x06,
    MSG_REJECT = 0x07,
    MSG_NO_OPERATION = 0x08,
    MSG_PARITY_ERROR = 0x09,
    MSG_DEVICE_RESET = 0x0c,
    MSG_SIMPLE_TAG = 0x20, // from here on messages have two bytes
    MSG_HEAD_TAG = 0x21,
    MSG_ORDERED_TAG = 0x22,
    MSG_IGNORE_WIDE_RESIDUE = 0x23,
    MSG_LAST_TWO_BYTE = 0x2f,
    MSG_QAS_REQUEST = 0x55,
    // A flag with fields below it: LUN 3 with leave to disconnect is 0x80 | 0x40 | 3 = 0xc3. Test
    // the bit, since a comparison for equality finds just LUN 0 without that leave.
    MSG_IDENTIFY = 0x80,
};
inline constexpr uint8_t MSG_IDENTIFY_MAY_DISCONNECT = 0x40, MSG_IDENTIFY_LUN = 0x07;

// An extended message is MSG_EXTENDED, a length, and that many bytes, of which the first is one of these.
enum : uint8_t { MSG_EXT_MODIFY_DATA_POINTER = 0x00, MSG_EXT_SYNC = 0x01, MSG_EXT_WIDE = 0x03 };
// The length counts the code byte but not the two bytes before it. A sync message is thus five
// bytes on the bus, 0x01 0x03 0x01 and then period and offset; a wide one is four.
inline constexpr uint8_t MSG_EXT_SYNC_LENGTH = 3, MSG_EXT_WIDE_LENGTH = 2;

// Sense data

enum scsi_sense_key : uint8_t {
    SKEY_NO_SENSE,
    SKEY_RECOVERED_ERROR,
    SKEY_NOT_READY,
    SKEY_MEDIUM_ERROR,
    SKEY_HARDWARE_ERROR,
    SKEY_ILLEGAL_REQUEST,
    SKEY_UNIT_ATTENTION,
    SKEY_DATA_PROTECT,
    SKEY_BLANK_CHECK,
    SKEY_VENDOR_SPECIFIC,
    SKEY_COPY_ABORTED,
    SKEY_ABORTED_COMMAND,
    SKEY_EQUAL,
    SKEY_VOLUME_OVERFLOW,
    SKEY_MISCOMPARE,
};

// The additional sense code and its qualifier, as one number.
enum scsi_sense_reason : uint16_t {
    ASC_BECOMING_READY = 0x0401,
    ASC_START_REQUIRED = 0x0402,
    ASC_OPERATION_IN_PROGRESS = 0x0407,
    ASC_LONG_WRITE_IN_PROGRESS = 0x0408,
    ASC_INVALID_FIELD = 0x2400,
    ASC_LUN_NOT_SUPPORTED = 0x2500,
    ASC_MEDIUM_CHANGED = 0x2800,
    ASC_RESET_OCCURRED = 0x2900,
    ASC_FORMAT_CORRUPTED = 0x3100,
    ASC_NO_MEDIUM = 0x3a00,
    // Drops the qualifier, to test for a whole family: 0x0401 and 0x0407 both become 0x0400.
    ASC_CODE_MASK = 0xff00,
};

struct scsi_sense_data {
    static constexpr uint8_t INFO_VALID = 0x80, CURRENT = 0x70, DEFERRED = 0x71;
    static constexpr uint8_t KEY_MASK = 0x0f, WRONG_LENGTH = 0x20, END_OF_MEDIUM = 0x40, FILE_MARK = 0x80;

    uint8_t response; // for ATAPI's short sense, the error register
    uint8_t segment;
    uint8_t flags;
    be32 info;
    uint8_t extra_length; // of what follows
    be32 command_info;
    be16 reason;
    uint8_t rest[18];

    // 0xf0 is CURRENT with a valid `info`; with the top bit left in, it would match neither
    // format.
    uint8_t response_code() const { return response & ~INFO_VALID; }
    bool is_extended() const { return response_code() == CURRENT || response_code() == DEFERRED; }
    bool has_info() const { return response & INFO_VALID; }
    // Reads the byte whatever the format is, so ask is_extended() first, as says() does; ATAPI's
    // short sense has no key here.
    uint8_t key() const { return flags & KEY_MASK; }
    bool says(scsi_sense_key k, scsi_sense_reason r) const
    {
        return is_extended() && key() == k && reason == r;
    }
};
static_assert(sizeof(scsi_sense_data) == 32);

// INQUIRY

enum scsi_device_type : uint8_t {
    SCSI_TYPE_DIRECT = 0,
    SCSI_TYPE_TAPE = 1,
    SCSI_TYPE_PROCESSOR = 3,
    SCSI_TYPE_WORM = 4,
    SCSI_TYPE_CDROM = 5,
    SCSI_TYPE_SCANNER = 6,
    SCSI_TYPE_OPTICAL = 7,
    SCSI_TYPE_CHANGER = 8,
    SCSI_TYPE_ENCLOSURE = 13,
    SCSI_TYPE_SIMPLE_DIRECT = 14,
    SCSI_TYPE_NONE = 31,
    // The type shares its byte with the qualifier above it: 0x25 is type 5, a CD-ROM, with
    // qualifier 1.
    SCSI_TYPE_MASK = 0x1f,
};

enum : uint8_t { SCSI_VERSION_NONE, SCSI_VERSION_1, SCSI_VERSION_2, SCSI_VERSION_3, SCSI_VERSION_MASK = 7 };

struct scsi_inquiry_data {
    static constexpr uint8_t QUALIFIER = 0xe0, VENDOR_QUALIFIER = 0x80; // in `device`
    static constexpr uint8_t REMOVABLE = 0x80;                          // in `medium`
    static constexpr size_t SCSI2_SIZE = 36;

    uint8_t device, medium, version, format;
    // Counts the bytes after itself, so a reply of SCSI2_SIZE, 36 bytes, has 31 here.
    uint8_t extra_length;
    uint8_t reserved1[2];
    uint8_t abilities;
    char vendor[8], product[16], revision[4];
    uint8_t vendor_specific[20];
    uint8_t clocking;
    uint8_t reserved2;
    char version_descriptors[16];
};
static_assert(sizeof(scsi_inquiry_data) == 74);

// Mode parameters

inline constexpr uint8_t MODE_SENSE_NO_DESCRIPTORS = 0x08;
inline constexpr uint8_t MODE_SELECT_SAVE = 0x01, MODE_SELECT_PAGE_FORMAT = 0x10;
inline constexpr uint8_t MODE_PAGE_MASK = 0x3f;
inline constexpr uint8_t MODE_PAGE_CHANGEABLE = 0x40; // when asking: the mask of what can be set
// It arrives in the same byte as the page code, so apply MODE_PAGE_MASK before comparing: 0x88 is
// page 8.
inline constexpr uint8_t MODE_PAGE_SAVEABLE = 0x80;   // in a reply

struct scsi_mode_header6 {
    // In a reply `data_length` leaves out its own byte. The first page lies descriptor_length
    // bytes behind this header, not always directly after it.
    uint8_t data_length, medium_type, device_specific, descriptor_length;
};

struct scsi_mode_header10 {
    be16 data_length;
    uint8_t medium_type, device_specific, reserved[2];
    be16 descriptor_length;
};

struct scsi_block_descriptor {
    uint8_t density;
    be24 blocks;
    uint8_t reserved;
    be24 block_size;
};

struct scsi_page_header {
    uint8_t code;
    // The next page begins length + 2 bytes after the start of this one: 0x0a makes a page of 12
    // bytes.
    uint8_t length; // of what follows
};

struct scsi_capacity10 {
    // The last block is an address, so the capacity is one more, to be worked out in 64 bits.
    // 0xffffffff says that the disk is too large for this reply; adding 1 in 32 bits would give 0.
    be32 last_block, block_size;
};

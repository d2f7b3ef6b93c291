// The tape driver's private record, and the motions that its source files share.
//
// One program has the drive at a time, and one command runs at a time. Completions, which may come in an
// interrupt, touch only the position and the state of the tape, while that program waits for them.
#pragma once

#include "abi/device.h"
#include "abi/mtio.h"
#include "dev/scsipi/scsipi.h"
#include "kern/entropy/entropy.h"

struct bufq;
struct iostat;
struct st_drive;

inline constexpr int ST_QUIRK_FORCE_BLOCK_SIZE = 0x01;
inline constexpr int ST_QUIRK_READ_BEFORE_SENSE = 0x02; // it knows the format only after reading a block
inline constexpr int ST_QUIRK_IGNORE_LOAD = 0x04;
inline constexpr int ST_QUIRK_BLOCK_SIZE = 0x08; // nothing acts on this one
inline constexpr int ST_QUIRK_SINGLE_MODE = 0x10;
inline constexpr int ST_QUIRK_NO_PREVENT = 0x20;
inline constexpr int ST_QUIRK_ERASE_WAITS = 0x40;
inline constexpr int ST_QUIRK_NO_FILE_MARKS = 0x80;

inline constexpr scsipi_patience ST_CONTROL_PATIENCE = {.timeout = 30'000};
inline constexpr int ST_TRANSFER_TIMEOUT = 3 * 60'000, ST_WINDING_TIMEOUT = 4 * 60 * 60'000;
inline constexpr uint8_t ST_BUFFERED_MODE = 0x10, ST_WRITE_PROTECT = 0x80; // in the mode header
inline constexpr daddr_t ST_UNKNOWN = -1;

struct st_mode {
    int quirks;
    uint32_t block_size;
    uint8_t density;
};

struct st_quirk_pattern {
    inquiry_pattern pattern;
    int quirks;
    size_t page0_size;
    st_mode modes[TAPE_MODES];
};

// What differs between SCSI and ATAPI drives. `flags` are XF_*.
struct st_bus_ops {
    int (*read_block_limits)(st_drive* st, int flags);
    int (*mode_sense)(st_drive* st, int flags);
    int (*set_compression)(st_drive* st, bool on, int flags);
};

// What the drive has reported, and the program has yet to hear.
struct st_pending {
    bool file_mark, error, blank, end_of_medium;

    bool any() const { return file_mark || error || blank || end_of_medium; }
};

struct st_drive {
    scsipi_periph* periph;
    const st_bus_ops* ops;
    int drive_quirks;
    int quirks; // with those of the mode

    // Each mode's settings; those that are not given are left to the drive and its tape.
    struct mode_settings : st_mode {
        bool block_size_given, density_given;
    } modes[TAPE_MODES];
    unsigned last_mode;

    // As the drive tells.
    uint32_t min_block_size, max_block_size; // a maximum of 0: none
    uint32_t medium_block_size;
    uint8_t medium_density;
    bool write_protected;
    size_t page0_size;
    uint8_t page0[12]; // the vendor's parameters, which go back as they came

    // As the drive is told.
    uint32_t block_size; // 0: variable
    uint8_t density;
    bool unbuffered;

    bool in_use;
    bool mounted;
    bool probing_block_size;
    bool early_warning;
    bool two_marks_end_data;
    bool written;      // data, which still needs its closing marks
    bool mark_written; // one of them, since
    st_pending pending;

    daddr_t file, block;
    bool position_updated; // by the sense data of the command that is ending
    int control_residual;
    uint8_t sense_key;
    uint16_t sense_reason, sense_info;

    bufq* queue; // guarded by the channel lock
    callout restart;
    iostat* stats;
    rndsource entropy;

    device_t dev() const { return periph->dev; }
    bool has_medium() const { return periph->flags & PF_MEDIA_LOADED; }
    void lose_position() { file = block = ST_UNKNOWN; }
};

constexpr unsigned st_mode_of(dev_t dev) { return minor(dev) / (TAPE_MINORS / TAPE_MODES) % TAPE_MODES; }
constexpr tape_close_action st_close_action(dev_t dev)
{
    return tape_close_action(minor(dev) % (TAPE_MINORS / TAPE_MODES));
}

const st_quirk_pattern* st_find_quirks(const inquiry_pattern& device);
void stattach(device_t self, void* aux, const st_bus_ops* ops);
[[nodiscard]] int stdetach(device_t self, int flags);
[[nodiscard]] int st_control(st_drive* st, dev_t dev, ioctl_word cmd, void* data); // or EPASSON
int st_interpret_sense(scsipi_xfer* xs);

enum st_space_kind : uint8_t { SPACE_BLOCKS = 0, SPACE_FILE_MARKS = 1, SPACE_TO_END = 3 };
enum st_load_kind : uint8_t { TAPE_UNLOAD, TAPE_LOAD, TAPE_RETENSION };

[[nodiscard]] int st_mount(st_drive* st, unsigned mode);
void st_unmount(st_drive* st, bool eject);
void st_lock_door(st_drive* st, uint8_t type);
[[nodiscard]] int st_mode_select(st_drive* st, int flags);
[[nodiscard]] int st_write_filemarks(st_drive* st, int count, int flags);
[[nodiscard]] int st_write_closing_marks(st_drive* st, int flags, int* count = nullptr);
[[nodiscard]] int st_space(st_drive* st, int count, st_space_kind kind, int flags);
[[nodiscard]] int st_rewind(st_drive* st, int flags);
[[nodiscard]] int st_load(st_drive* st, st_load_kind kind, int flags);
[[nodiscard]] int st_rdpos(st_drive* st, bool hardware, uint32_t* block);
[[nodiscard]] int st_setpos(st_drive* st, bool hardware, uint32_t block);

// A READ or WRITE of that many bytes, in the present mode.
scsi_stream6 st_transfer_command(const st_drive* st, bool read, uint32_t length);

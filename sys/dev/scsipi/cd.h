// The CD and DVD driver's private record, and the replies that several of its source files read.
#pragma once

#include "abi/cdio.h"
#include "dev/scsipi/block_device.h"
#include "dev/scsipi/mode.h"

inline constexpr uint32_t CD_BLOCK_SIZE = 2048;
inline constexpr scsipi_patience CD_PATIENCE = {.timeout = 30'000}, CD_MODE_PATIENCE = {.timeout = 20'000};

struct cd_drive : scsipi_block_device {
    bool medium_changed; // and its size has not been read since
};

struct disc_information {
    be16 length;
    uint8_t state;
    uint8_t first_track, sessions_low, first_track_of_last_low, last_track_of_last_low;
    uint8_t flags, disc_type;
    uint8_t sessions_high, first_track_of_last_high, last_track_of_last_high;
    be32 disc_id;
    uint8_t lead_in_and_out[8];
    be64 barcode;
    uint8_t application_code, calibration_entries;

    uint16_t last_track() const { return last_track_of_last_high << 8 | last_track_of_last_low; }
};
static_assert(sizeof(disc_information) == 34);

struct track_information {
    be16 length;
    uint8_t track_low, session_low, reserved1;
    uint8_t track_mode, data_mode, validity;
    be32 start, next_writable, free_blocks, packet_size, size, last_recorded;
    uint8_t track_high, session_high, reserved2[2];
};
static_assert(sizeof(track_information) == 36);

enum toc_format : uint8_t { TOC_TRACKS, TOC_SESSIONS, TOC_RAW };

// As the drive sends them; for TOC_SESSIONS the header counts sessions.
struct toc_header {
    be16 length;
    uint8_t first, last;
};

struct toc_entry {
    uint8_t reserved1, control, track, reserved2;
    be32 address;
};

struct session_toc {
    toc_header header;
    toc_entry last_session; // its first track
};

// Some drives send the table's numbers in the wrong byte order.
uint32_t cd_toc_number(const cd_drive* cd, be32 field);
uint16_t cd_toc_number(const cd_drive* cd, be16 field);

[[nodiscard]] int cd_read_toc_reply(cd_drive* cd, toc_format format, bool msf, uint8_t first, void* reply,
                                    size_t size);
[[nodiscard]] int cd_read_disc_information(scsipi_periph* periph, disc_information* reply);
[[nodiscard]] int cd_read_track_information(scsipi_periph* periph, uint16_t track, track_information* reply);
[[nodiscard]] int read_cd_capacity(scsipi_periph* periph, uint32_t* block_size, uint32_t* last_block);
[[nodiscard]] int cdreadmsaddr(cd_drive* cd, int32_t* address);
[[nodiscard]] int cd_flush(cd_drive* cd, int flags = 0);
scsipi_mode_page cd_mode_page(cd_drive* cd);

// Each answers EPASSON to a request that is not its own.
[[nodiscard]] int cd_audio_ioctl(cd_drive* cd, ioctl_word cmd, void* data, int flags);
[[nodiscard]] int cd_mmc_ioctl(cd_drive* cd, ioctl_word cmd, void* data);
[[nodiscard]] int mmc_getdiscinfo(cd_drive* cd, mmc_disc_info* info);
[[nodiscard]] int mmc_gettrackinfo(cd_drive* cd, mmc_track_info* info);

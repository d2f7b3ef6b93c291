// The requests of recording programs, and DVD structures.
#include "dev/scsipi/cd.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// The write parameters page

namespace {

// Laid directly over the page as the drive sends it, so the order and sizes of the fields must not
// change. The masks select parts of bytes that are shared with other settings.
struct write_page {
    static constexpr uint8_t CODE = 5;
    static constexpr uint8_t HIGH_NIBBLE = 0xf0, UNDERRUN_PROTECTION = 0x40;          // in write_type
    static constexpr uint8_t COPY = 0x10, FIXED_PACKETS = 0x20, MORE_SESSIONS = 0xc0; // in track_mode
    static constexpr uint8_t BLOCK_MODE1 = 0x08, BLOCK_MODE2_FORM1 = 0x0a;            // in block_type
    static constexpr uint8_t SESSION_PLAIN = 0x00, SESSION_XA = 0x20;

    scsi_page_header header;
    uint8_t write_type, track_mode, block_type, unused1[3];
    uint8_t session_format, reserved;
    be32 packet_size;
    uint8_t unused2[38];
};
static_assert(sizeof(write_page) == 52);

} // namespace

// Reads the page, lets `edit` change it in place and writes it back, so settings that `edit` does
// not touch keep the drive's values. Nothing is sent back if sensing fails or the page is not in
// the reply.
template <typename Edit>
static int edit_write_page(cd_drive* cd, Edit edit)
{
    scsipi_mode_page mode(cd->periph, true, CD_MODE_PATIENCE);
    TRY(mode.sense(MODE_SENSE_NO_DESCRIPTORS, write_page::CODE, sizeof(write_page)));
    write_page* page = mode.page<write_page>();
    if (!page)
        return EIO;
    // The length is set to that of our struct, whatever the drive put there.
    page->header.length = sizeof(*page) - sizeof(page->header);
    edit(page);
    return mode.select(MODE_SELECT_PAGE_FORMAT);
}

// Only CDs are written according to this page.
static int set_write_parameters(cd_drive* cd, mmc_write_parameters wanted)
{
    constexpr uint8_t LAST_TRACK_MODE = 15, DATA_MODE1 = 1, DATA_MODE2 = 2;
    if (wanted.disc_class != MMC_CLASS_CD)
        return 0;
    // Track mode 0 is refused along with those above 15, which would spill into the flag bits of
    // the byte it is merged into.
    if (!wanted.track_mode || wanted.track_mode > LAST_TRACK_MODE ||
        (wanted.data_mode != DATA_MODE1 && wanted.data_mode != DATA_MODE2))
        return EINVAL;

    // A track that already holds data must be continued in the way it was begun, so its own modes
    // and packet size replace those asked for. A blank track takes the caller's.
    if (wanted.track) {
        mmc_track_info track = {.track = wanted.track};
        TRY(mmc_gettrackinfo(cd, &track));
        if (!(track.flags & MMC_TRACK_BLANK)) {
            wanted.track_mode = track.track_mode;
            wanted.data_mode = track.data_mode;
            wanted.packet_size = track.packet_size;
        }
    }

    return edit_write_page(cd, [&](write_page* page) {
        const bool mode1 = wanted.data_mode == DATA_MODE1;
        // Clearing the low four bits selects packet writing, which has type 0. The high bits,
        // underrun protection among them, stay as they were.
        page->write_type &= page->HIGH_NIBBLE; // packets
        // Only the copy bit survives from the old value. With it set, track mode 4 gives 0x10 |
        // 0xc0 | 4 = 0xd4, and fixed packets below make that 0xf4.
        page->track_mode = (page->track_mode & page->COPY) | page->MORE_SESSIONS | wanted.track_mode;
        page->block_type =
            (page->block_type & page->HIGH_NIBBLE) | (mode1 ? page->BLOCK_MODE1 : page->BLOCK_MODE2_FORM1);
        page->session_format = mode1 ? page->SESSION_PLAIN : page->SESSION_XA;
        // The packet size counts only for fixed packets, and the request for underrun protection
        // only for variable ones.
        if (!(wanted.flags & MMC_WRITE_VARIABLE_PACKETS)) {
            page->track_mode |= page->FIXED_PACKETS;
            page->packet_size = wanted.packet_size;
        } else if (wanted.flags & MMC_WRITE_UNDERRUN_PROTECTION) {
            page->write_type |= page->UNDERRUN_PROTECTION;
        }
    });
}

// Tracks and sessions

enum close_function : uint8_t { CLOSE_TRACK = 1, CLOSE_SESSION = 2, FINALISE_DVD_R = 3, FINALISE_PLUS_R = 6 };

// `flags` stays 0, so the immediate bit is clear and the command does not end until the drive has
// finished closing. This is why it gets a timeout of its own.
static int mmc_doclose(cd_drive* cd, close_function function, uint16_t number)
{
    const struct {
        uint8_t opcode, flags, function, reserved1;
        be16 number;
        uint8_t reserved2[4];
    } command = {.opcode = SCSI_CLOSE_TRACK_SESSION, .function = function, .number = number};
    return scsipi_issue(cd->periph, command, {.timeout = 120'000});
}

// Such a disc has neither tracks nor sessions.
static bool is_overwritable(uint16_t profile)
{
    return profile == MMC_PROFILE_DVD_RAM || profile == MMC_PROFILE_DVD_PLUS_RW ||
           profile == MMC_PROFILE_DVD_PLUS_RW_DUAL || profile == MMC_PROFILE_BD_R_RANDOM ||
           profile == MMC_PROFILE_BD_RE || profile == MMC_PROFILE_HD_DVD_RAM;
}

// How a disc is closed for good depends on its kind: a CD learns it from the write parameters
// page, the others from the close function.
static int close_session(cd_drive* cd, const mmc_operation* request, bool for_good)
{
    switch (request->profile) {
    case MMC_PROFILE_CD_R:
    case MMC_PROFILE_CD_RW:
        // Must precede the close command, which goes by the page: with these bits clear no further
        // session can follow, with both set one can.
        TRY(edit_write_page(cd, [&](write_page* page) {
            page->track_mode =
                (page->track_mode & ~page->MORE_SESSIONS) | (for_good ? 0 : page->MORE_SESSIONS);
        }));
        return mmc_doclose(cd, CLOSE_SESSION, request->session);
    case MMC_PROFILE_DVD_R:
    case MMC_PROFILE_DVD_RW_RESTRICTED:
    case MMC_PROFILE_DVD_RW_SEQUENTIAL:
        return mmc_doclose(cd, for_good ? FINALISE_DVD_R : CLOSE_SESSION, request->session);
    case MMC_PROFILE_DVD_PLUS_R:
    case MMC_PROFILE_DVD_PLUS_R_DUAL:
    case MMC_PROFILE_BD_R_SEQUENTIAL:
    case MMC_PROFILE_HD_DVD_R:
        return mmc_doclose(cd, for_good ? FINALISE_PLUS_R : CLOSE_SESSION, request->session);
    }
    // Overwritable discs are refused quietly, since they have no sessions to close; other profiles
    // are worth a message. Both get EINVAL.
    if (!is_overwritable(request->profile))
        printf("MMC close/finalise passed wrong device type! (%d)\n", request->profile);
    return EINVAL;
}

// Takes the blocks that link one track to the next off the extent.
static int subtract_link(mmc_operation* request)
{
    constexpr uint32_t CD_GAP = 152, DVD_PACKET = 16, BD_PACKET = 32;
    // The lower limit is tested before subtracting, as the unsigned extent would wrap round
    // otherwise. On a CD 152 is refused and 153 leaves 1; on a DVD 48 leaves 32, while 40 is
    // refused because it is not a multiple of 16.
    const auto subtract = [&](uint32_t link, uint32_t multiple, uint32_t least) {
        if (request->extent < least || request->extent % multiple)
            return EINVAL;
        request->extent -= link;
        return 0;
    };

    switch (request->profile) {
    case MMC_PROFILE_CD_R:
        return subtract(CD_GAP, 1, CD_GAP + 1);
    case MMC_PROFILE_DVD_R:
    case MMC_PROFILE_DVD_PLUS_R:
    case MMC_PROFILE_DVD_PLUS_R_DUAL:
        return subtract(DVD_PACKET, DVD_PACKET, DVD_PACKET);
    case MMC_PROFILE_BD_R_SEQUENTIAL:
    case MMC_PROFILE_HD_DVD_R:
        return subtract(BD_PACKET, BD_PACKET, BD_PACKET);
    default:
        return EINVAL;
    }
}

static int reserve_track(cd_drive* cd, uint32_t size)
{
    const struct {
        uint8_t opcode, reserved[4];
        be32 size;
        uint8_t control;
    } command = {.opcode = SCSI_RESERVE_TRACK, .size = size};
    return scsipi_issue(cd->periph, command, CD_PATIENCE);
}

static int mmc_do_op(cd_drive* cd, mmc_operation* request)
{
    // Flushing the cache does not depend on the disc; the other operations need to know its
    // profile.
    if (request->operation != MMC_OP_SYNCHRONIZE_CACHE && request->profile == MMC_PROFILE_NONE)
        return EINVAL;

    switch (request->operation) {
    case MMC_OP_SYNCHRONIZE_CACHE:
        return cd_flush(cd);
    case MMC_OP_CLOSE_TRACK:
        return is_overwritable(request->profile) ? EINVAL : mmc_doclose(cd, CLOSE_TRACK, request->track);
    case MMC_OP_CLOSE_SESSION:
    case MMC_OP_FINALISE_DISC:
        return close_session(cd, request, request->operation == MMC_OP_FINALISE_DISC);
    case MMC_OP_RESERVE_UP_TO:
        // Falls through on success, so that the shortened extent is what gets reserved.
        TRY(subtract_link(request));
        [[fallthrough]];
    case MMC_OP_RESERVE_TRACK:
        return reserve_track(cd, request->extent);
    case MMC_OP_REPAIR_TRACK:
        // The track number belongs in the low two bytes of the field where other commands have a
        // block address, so the common ten-byte form fits.
        return scsipi_issue(cd->periph, scsi_block10{.opcode = SCSI_REPAIR_TRACK, .block = request->track},
                            CD_PATIENCE);
    case MMC_OP_UNRESERVE_TRACK:
        printf("mmc_do_op: unhandled operation %d\n", request->operation);
        break;
    }
    return EINVAL;
}

// DVD structures

namespace {

struct layer_descriptor {
    static constexpr uint8_t HAS_BURST_AREA = 0x80;

    uint8_t format[4]; // as in dvd_layer
    be32 start_sector, end_sector, end_sector_of_layer0;
    uint8_t flags, reserved[3];
};

// `layers` and `data` are two views of the same bytes after the four-byte header; the structure
// type asked for tells which one applies.
struct structure_reply {
    be16 length;
    uint8_t reserved[2];
    union {
        layer_descriptor layers[4];
        uint8_t data[2048];
    };
};

} // namespace

// `data_size` leaves out the four bytes of header, which are added here. It must not exceed the
// size of `data`, or the transfer would run past the reply.
static int read_structure(cd_drive* cd, const dvd_structure* request, structure_reply* reply,
                          size_t data_size)
{
    const size_t size = offsetof(structure_reply, data) + data_size;
    const struct {
        uint8_t opcode, reserved1[5], layer, format;
        be16 length;
        uint8_t reserved2[2];
    } command = {
        .opcode = SCSI_READ_DVD_STRUCTURE, .layer = request->layer, .format = request->type, .length = size};
    return scsipi_issue(cd->periph, command, CD_PATIENCE, XF_DATA_IN, reply, size);
}

static int read_layers(cd_drive* cd, dvd_structure* result, structure_reply* reply)
{
    TRY(read_structure(cd, result, reply, sizeof(reply->layers)));
    for (size_t i = 0; i < countof(reply->layers); i++) {
        const layer_descriptor& from = reply->layers[i];
        dvd_layer& layer = result->layers[i];
        // The first four bytes are copied as they are, so `dvd_layer` has to begin with them in
        // the same layout. The sector numbers go one by one because they are big-endian in the
        // reply.
        memcpy(&layer, from.format, sizeof(from.format));
        layer.has_burst_area = bool(from.flags & from.HAS_BURST_AREA);
        layer.start_sector = from.start_sector;
        layer.end_sector = from.end_sector;
        layer.end_sector_of_layer0 = from.end_sector_of_layer0;
    }
    return 0;
}

static int read_bytes(cd_drive* cd, dvd_structure* result, structure_reply* reply, size_t least, size_t most)
{
    TRY(read_structure(cd, result, reply, most));
    result->bytes.length = reply->length;
    // The length is the drive's word, so it is checked before it sizes the copy. `most` is also
    // what was asked for, which keeps the copy within the bytes requested.
    if (reply->length < least || reply->length > most)
        return EIO;
    memcpy(result->bytes.data, reply->data, reply->length);
    return 0;
}

static int dvd_read_structure(cd_drive* cd, dvd_structure* result)
{
    constexpr size_t SHORTEST_BURST_AREA = 12, LONGEST_BURST_AREA = 188;
    // The reply takes about 2 KB, too much for a kernel stack, so it is allocated and released
    // again on return.
    const kmem_ptr<structure_reply> reply;
    switch (result->type) {
    case DVD_STRUCTURE_PHYSICAL:
        return read_layers(cd, result, reply.get());
    case DVD_STRUCTURE_BURST_AREA:
        return read_bytes(cd, result, reply.get(), SHORTEST_BURST_AREA, LONGEST_BURST_AREA);
    case DVD_STRUCTURE_MANUFACTURER:
        return read_bytes(cd, result, reply.get(), 0, sizeof(reply->data));
    default:
        return EINVAL;
    }
}

// EPASSON tells the caller that the request is not one of these, so that it can be tried
// elsewhere. Write parameters are passed by value, while the other requests work on the caller's
// record.
int cd_mmc_ioctl(cd_drive* cd, ioctl_word cmd, void* data)
{
    switch (cmd) {
    case MMC_GET_DISC_INFO:
        return mmc_getdiscinfo(cd, static_cast<mmc_disc_info*>(data));
    case MMC_GET_TRACK_INFO:
        return mmc_gettrackinfo(cd, static_cast<mmc_track_info*>(data));
    case MMC_OPERATION:
        return mmc_do_op(cd, static_cast<mmc_operation*>(data));
    case MMC_SET_WRITE_PARAMETERS:
        return set_write_parameters(cd, *static_cast<mmc_write_parameters*>(data));
    case DVD_READ_STRUCTURE:
        return dvd_read_structure(cd, static_cast<dvd_structure*>(data));
    default:
        return EPASSON;
    }
}

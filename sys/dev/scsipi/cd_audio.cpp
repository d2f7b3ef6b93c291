// A CD's table of contents and sub-channel, and playing its audio tracks.
#include "dev/scsipi/cd.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/uio.h"
#include "lib/string.h"

// Answers the ioctls for the table of contents, the sub-channel and audio playback, all entering
// through cd_audio_ioctl. Table reads share read_toc, and their numbers go through cd_toc_number,
// because some drives swap the bytes. Channel and volume requests sense the audio control page,
// edit it in place and send it back. Playing first adjusts that page, then passes on the caller's
// range or works one out from the table. Nothing is cached: each request asks the drive again.
static constexpr uint8_t ADDRESS_AS_MSF = 0x02;

// The table of contents

namespace {

// The full reply to a track request. The size of the array is the upper limit for what
// read_entries may be asked to fetch.
struct track_toc {
    toc_header header;
    toc_entry entries[CD_MAX_TOC_ENTRIES];
};

} // namespace

uint32_t cd_toc_number(const cd_drive* cd, be32 field)
{
    // The unary plus turns the big-endian field into a plain number, so that both arms have the
    // same type. A quirky drive sends 256 as 00 01 00 00, which reads as 65536 and swaps back to
    // 256.
    return cd->periph->quirks & QUIRK_LITTLE_ENDIAN_TOC ? bswap32(field) : +field;
}

uint16_t cd_toc_number(const cd_drive* cd, be16 field)
{
    return cd->periph->quirks & QUIRK_LITTLE_ENDIAN_TOC ? bswap16(field) : +field;
}

static int read_toc(cd_drive* cd, scsi_command10 command, void* reply, size_t size)
{
    // Opcode and length are filled in here; callers supply only the flags, format, track or
    // control byte.
    command.opcode = SCSI_READ_TOC;
    command.length = size;
    // After a short reply the rest reads as zero, so a missing length counts as 0 and the length
    // checks of the callers hold.
    memset(reply, 0, size);
    return scsipi_issue(cd->periph, command, CD_PATIENCE, XF_DATA_IN, reply, size);
}

int cd_read_toc_reply(cd_drive* cd, toc_format format, bool msf, uint8_t first, void* reply, size_t size)
{
    return read_toc(cd, {.flags = msf ? ADDRESS_AS_MSF : uint8_t{0}, .format = format, .track = first}, reply,
                    size);
}

int cdreadmsaddr(cd_drive* cd, int32_t* address)
{
    // Older drives take the format from the control byte.
    constexpr uint8_t SESSIONS_IN_CONTROL = TOC_SESSIONS << 6;
    session_toc toc;
    TRY(read_toc(cd, {.control = SESSIONS_IN_CONTROL}, &toc, sizeof(toc)));

    // The length does not count its own two bytes, so a complete 12-byte reply says at least 10. A
    // last session that begins with track 1 is the only one, and its address is given as 0.
    const bool complete = cd_toc_number(cd, toc.header.length) >= sizeof(toc) - sizeof(toc.header.length);
    *address = complete && toc.last_session.track > 1 ? cd_toc_number(cd, toc.last_session.address) : 0;
    return 0;
}

static int read_toc_header(cd_drive* cd, cd_toc_header* result)
{
    toc_header header;
    // Asks for the four header bytes alone, so the entries are cut off.
    TRY(cd_read_toc_reply(cd, TOC_TRACKS, false, 0, &header, sizeof(header)));
    *result = {cd_toc_number(cd, header.length), header.first, header.last};
    return 0;
}

// Reads at most `size` bytes of entries, and lowers `size` to what the drive says it has sent.
static int read_entries(cd_drive* cd, bool msf, uint8_t first, track_toc* toc, size_t* size)
{
    // The drive's length also counts the two track-number bytes, which are taken off: 34 means 32
    // bytes, or four entries. Raising the length to at least 2 first keeps the unsigned
    // subtraction from wrapping.
    constexpr size_t TRACK_NUMBERS = sizeof(toc->header) - sizeof(toc->header.length);
    TRY(cd_read_toc_reply(cd, TOC_TRACKS, msf, first, toc, sizeof(toc->header) + *size));
    *size = min(*size, max<size_t>(cd_toc_number(cd, toc->header.length), TRACK_NUMBERS) - TRACK_NUMBERS);
    return 0;
}

// The entries go to `buffer`, or without one to the request's own address.
static int do_cdioreadentries(cd_drive* cd, const cd_read_toc* request, cd_toc_entry* buffer, int flags)
{
    const kmem_ptr<track_toc> toc;
    size_t size = request->data_length;
    // Room for at least one entry, and no more than the table holds. The size is unsigned, so a
    // negative length from the caller also fails here.
    if (size < sizeof(toc_entry) || size > sizeof(toc->entries))
        return EINVAL;
    TRY(read_entries(cd, request->address_format == CD_MSF_FORMAT, request->first_track, toc.get(), &size));

    auto* entries = reinterpret_cast<cd_toc_entry*>(toc->entries);
    // Block addresses are converted in place to the host's byte order. Minute-second-frame
    // addresses are single bytes and stay as sent.
    for (size_t i = 0; request->address_format == CD_LBA_FORMAT && i < size / sizeof(toc_entry); i++) {
        entries[i].address_format = CD_LBA_FORMAT;
        entries[i].lba = cd_toc_number(cd, toc->entries[i].address);
    }
    // Only the bytes the drive sent are copied, in either case; the remainder of the caller's
    // buffer is untouched.
    if (!buffer)
        return ioctl_copyout(flags, entries, request->data, size);
    memcpy(buffer, entries, size);
    return 0;
}

// The sub-channel

static int cd_read_subchannel(cd_drive* cd, const cd_read_subchannel_request& request, uint8_t* reply)
{
    constexpr uint8_t Q_CHANNEL = 0x40;
    const scsi_command10 command = {
        .opcode = SCSI_READ_SUBCHANNEL,
        .flags = request.address_format == CD_MSF_FORMAT ? ADDRESS_AS_MSF : uint8_t{0},
        .format = Q_CHANNEL,
        .reserved = {request.data_format},
        .track = request.track,
        .length = request.data_length,
    };
    // The reply must have room for data_length bytes, which both callers check beforehand.
    return scsipi_issue(cd->periph, command, CD_PATIENCE, XF_DATA_IN | XF_SILENT, reply, request.data_length);
}

static int copy_out_subchannel(cd_drive* cd, const cd_read_subchannel_request* request, int flags)
{
    struct header {
        uint8_t reserved, audio_status;
        be16 length;
    };
    // Zeroed, so a short reply cannot carry old stack contents out to the caller.
    uint8_t reply[sizeof(cd_read_subchannel_buffered::data)] = {};
    const size_t size = request->data_length;
    // At least the header must fit, because its length field decides how much is copied out.
    if (size < sizeof(header) || size > sizeof(reply))
        return EINVAL;
    TRY(cd_read_subchannel(cd, *request, reply));
    // The length does not include the header: 12 means 16 bytes, or fewer if the caller asked for
    // less.
    return ioctl_copyout(flags, reply, request->data,
                         min(size, sizeof(header) + reinterpret_cast<header*>(reply)->length));
}

// The audio control page

namespace {

// Laid out as the drive sends it: a two-byte header, six bytes of flags and filler, and four ports
// of two bytes, 16 in all.
struct audio_page {
    static constexpr uint8_t CODE = 0x0e, STOP_AT_TRACK_END = 0x02, IMMEDIATE = 0x04;

    scsi_page_header header;
    uint8_t flags, unused[5];
    struct {
        uint8_t channel, volume;
    } ports[sizeof(cd_ports::port)];
};
static_assert(sizeof(audio_page) == 16);

} // namespace

// Not every drive can leave the block descriptor out.
static int sense_audio_page(scsipi_mode_page* mode, audio_page** page, uint8_t kind = 0)
{
    // The second attempt asks for more bytes, as the descriptor then comes before the page. Its
    // error is the one reported.
    if (mode->sense(MODE_SENSE_NO_DESCRIPTORS, audio_page::CODE | kind, sizeof(audio_page)))
        TRY(mode->sense(0, audio_page::CODE | kind, sizeof(scsi_block_descriptor) + sizeof(audio_page)));
    *page = mode->page<audio_page>();
    // A command can succeed without returning this page. The pointer leads into the memory of
    // `mode`, which has to outlive it.
    return *page ? 0 : EIO;
}

// `edit` returns whether the page is to be sent back.
template <typename Edit>
static int edit_audio_page(cd_drive* cd, Edit edit)
{
    scsipi_mode_page mode = cd_mode_page(cd);
    audio_page* page;
    // The edit works directly on the sensed page, so fields it does not touch go back unchanged.
    TRY(sense_audio_page(&mode, &page));
    return edit(page) ? mode.select(MODE_SELECT_PAGE_FORMAT) : 0;
}

static int cd_setchan(cd_drive* cd, cd_ports channels)
{
    return edit_audio_page(cd, [&](audio_page* page) {
        // Only the routing changes; the volumes stay as sensed.
        for (size_t i = 0; i < countof(page->ports); i++)
            page->ports[i].channel = channels.port[i];
        return true;
    });
}

static int get_volume(cd_drive* cd, cd_ports* volumes, uint8_t kind = 0)
{
    scsipi_mode_page mode = cd_mode_page(cd);
    audio_page* page;
    // With MODE_PAGE_CHANGEABLE as `kind`, the same bytes are masks of the bits that can be set,
    // not volumes.
    TRY(sense_audio_page(&mode, &page, kind));
    for (size_t i = 0; i < countof(page->ports); i++)
        volumes->port[i] = page->ports[i].volume;
    return 0;
}

static int set_volume(cd_drive* cd, const cd_ports* volumes)
{
    cd_ports changeable;
    // Read before the page is edited: a drive may reject a page that alters bits it cannot change.
    TRY(get_volume(cd, &changeable, MODE_PAGE_CHANGEABLE));
    return edit_audio_page(cd, [&](audio_page* page) {
        // A requested 0xff under a mask of 0xf0 is sent as 0xf0.
        for (size_t i = 0; i < countof(page->ports); i++)
            page->ports[i].volume = volumes->port[i] & changeable.port[i];
        // Setting the volume also restores plain stereo routing, which undoes an earlier mono,
        // mute or patch request.
        page->ports[0].channel = CD_CHANNEL_LEFT;
        page->ports[1].channel = CD_CHANNEL_RIGHT;
        return true;
    });
}

// Playing

// Makes the commands that play return at once, and play on across the ends of tracks.
static int cd_set_pa_immed(cd_drive* cd)
{
    return edit_audio_page(cd, [](audio_page* page) {
        const uint8_t flags = (page->flags & ~audio_page::STOP_AT_TRACK_END) | audio_page::IMMEDIATE;
        // Stores the new flags and reports whether they differ. 0x02 becomes 0x04 and is sent; a
        // page already at 0x04 saves the select command.
        return std::exchange(page->flags, flags) != flags;
    });
}

static int play_msf(cd_drive* cd, cd_play_msf range)
{
    const struct {
        uint8_t opcode, reserved[2];
        cd_play_msf range;
        uint8_t control;
    } command = {.opcode = SCSI_PLAY_AUDIO_MSF, .range = range};
    return scsipi_issue(cd->periph, command, CD_PATIENCE);
}

static int play_tracks(cd_drive* cd, const cd_play_tracks* request)
{
    if (request->end_track == 0)
        return EIO;
    if (request->start_track > request->end_track)
        return EINVAL;

    // One entry for each track, and one for the lead-out.
    cd_toc_header header;
    TRY(read_toc_header(cd, &header));
    const kmem_ptr<track_toc> toc;
    // Tracks 1 to 12 need 12 - 1 + 2 = 13 entries, 104 bytes. The clamp turns a header with its
    // numbers reversed into 0 and keeps a huge one within the table.
    size_t size =
        clamp(header.last_track - header.first_track + 2, 0, CD_MAX_TOC_ENTRIES) * sizeof(toc_entry);
    // Lowers size to what actually arrived, and the index check below relies on that.
    TRY(read_entries(cd, true, 0, toc.get(), &size));

    // A start before the first track wraps to a huge index and fails the comparison with `end`.
    const size_t start = request->start_track - header.first_track;
    // Play stops where the track after the last one begins, which for the final track is the
    // lead-out. On a disc with tracks 1 to 12, a request for 3 to 20 gives start 2 and end 12.
    const size_t end = min(request->end_track, header.last_track) + 1 - header.first_track;
    // The end entry is read too, so it must be among those received: index 12 needs 13 entries.
    if (start >= end || end >= size / sizeof(toc_entry))
        return EINVAL;
    const auto* entries = reinterpret_cast<cd_toc_entry*>(toc->entries);
    return play_msf(cd, {entries[start].time.msf, entries[end].time.msf});
}

static int play(cd_drive* cd, ioctl_word cmd, void* data)
{
    // If the page cannot be set, nothing is played.
    TRY(cd_set_pa_immed(cd));
    if (cmd == CDIOC_PLAY_TRACKS)
        return play_tracks(cd, static_cast<cd_play_tracks*>(data));
    if (cmd == CDIOC_PLAY_MSF)
        return play_msf(cd, *static_cast<cd_play_msf*>(data));
    // Only three requests lead here, so this one is CDIOC_PLAY_BLOCKS.
    const auto* blocks = static_cast<cd_play_blocks*>(data);
    return scsipi_issue(cd->periph, scsi_block10{SCSI_PLAY_AUDIO, 0, blocks->block, 0, blocks->count},
                        CD_PATIENCE);
}

int cd_audio_ioctl(cd_drive* cd, ioctl_word cmd, void* data, int flags)
{
    switch (cmd) {
    case CDIOC_READ_TOC_HEADER:
        return read_toc_header(cd, static_cast<cd_toc_header*>(data));
    case CDIOC_READ_TOC:
        return do_cdioreadentries(cd, static_cast<cd_read_toc*>(data), nullptr, flags);
    case CDIOC_READ_TOC_BUFFERED: {
        auto* buffered = static_cast<cd_read_toc_buffered*>(data);
        return do_cdioreadentries(cd, &buffered->request, buffered->entries, flags);
    }
    case CDIOC_LAST_SESSION:
        // The same word carries the argument in and the address out; any argument but 0 is
        // refused.
        return *static_cast<int32_t*>(data) ? EINVAL : cdreadmsaddr(cd, static_cast<int32_t*>(data));
    case CDIOC_READ_SUBCHANNEL:
        return copy_out_subchannel(cd, static_cast<cd_read_subchannel_request*>(data), flags);
    case CDIOC_READ_SUBCHANNEL_BUFFERED: {
        auto* buffered = static_cast<cd_read_subchannel_buffered*>(data);
        // The reply goes into the request's own fixed array, so the length must match it exactly.
        if (buffered->request.data_length != sizeof(buffered->data))
            return EINVAL;
        return cd_read_subchannel(cd, buffered->request, buffered->data);
    }
    case CDIOC_PLAY_TRACKS:
    case CDIOC_PLAY_BLOCKS:
    case CDIOC_PLAY_MSF:
        return play(cd, cmd, data);
    case CDIOC_PAUSE:
    case CDIOC_RESUME:
        // The low bit of the length field selects the action: 1 resumes, 0 pauses.
        return scsipi_issue(cd->periph,
                            scsi_command10{.opcode = SCSI_PAUSE_RESUME, .length = cmd == CDIOC_RESUME},
                            CD_PATIENCE);
    case CDIOC_GET_VOLUME:
        return get_volume(cd, static_cast<cd_ports*>(data));
    case CDIOC_SET_VOLUME:
        return set_volume(cd, static_cast<cd_ports*>(data));
    case CDIOC_SET_PATCH:
        return cd_setchan(cd, *static_cast<cd_ports*>(data));
    case CDIOC_SET_MONO:
        // Names the first two ports; the remaining ones are set to channel 0, here and in the
        // cases below.
        return cd_setchan(cd, {CD_CHANNEL_BOTH, CD_CHANNEL_BOTH});
    case CDIOC_SET_STEREO:
        return cd_setchan(cd, {CD_CHANNEL_LEFT, CD_CHANNEL_RIGHT});
    case CDIOC_SET_MUTE:
        return cd_setchan(cd, {CD_CHANNEL_MUTE, CD_CHANNEL_MUTE});
    case CDIOC_SET_LEFT:
        return cd_setchan(cd, {CD_CHANNEL_LEFT, CD_CHANNEL_LEFT});
    case CDIOC_SET_RIGHT:
        return cd_setchan(cd, {CD_CHANNEL_RIGHT, CD_CHANNEL_RIGHT});
    default:
        // Lets cdioctl offer the request to the next handler.
        return EPASSON;
    }
}

// What a disc and its tracks are like. For drives that cannot say, it is worked out from the table of
// contents.
#include "dev/scsipi/cd.h"
#include "kern/alloc/kmem.h"
#include "lib/bits.h"
#include "lib/string.h"

// Profiles and features

namespace {

// The feature descriptors follow this header directly, so `collect_features` starts parsing at its
// size, 8 bytes.
struct configuration_header {
    be32 length; // of what follows it
    uint8_t reserved[2];
    be16 profile;
};

// Four bytes of header, then `length` bytes of data. Ten bytes are kept because the furthest field
// read here is the two-byte one at offset 8 of RANDOM_WRITABLE.
struct feature_descriptor {
    static constexpr size_t HEADER_SIZE = 4;
    static constexpr uint8_t CURRENT = 0x01;

    be16 code;
    uint8_t flags, length;
    uint8_t data[10];
};

enum feature_code : uint16_t {
    RANDOM_READABLE = 0x10,
    RANDOM_WRITABLE = 0x20,
    INCREMENTAL_WRITABLE = 0x21,
    SECTOR_ERASABLE = 0x22,
    FORMATTABLE = 0x23,
    DEFECT_MANAGEMENT = 0x24,
    WRITE_ONCE = 0x25,
    RESTRICTED_OVERWRITE = 0x26,
    MOUNT_RAINIER = 0x28,
    DVD_PLUS_R = 0x2b,
    RIGID_OVERWRITE = 0x2c,
    CD_TRACK_AT_ONCE = 0x2d,
    DVD_R_WRITE = 0x2f,
    PSEUDO_OVERWRITE = 0x38,
};

} // namespace

// Gives the size of the header as the reply length, so the drive cuts off its feature list and
// only the profile arrives. `*profile` is not written when the command fails.
static int get_profile(cd_drive* cd, uint16_t* profile)
{
    configuration_header header;
    const scsi_command10 command = {.opcode = SCSI_GET_CONFIGURATION, .length = sizeof(header)};
    TRY(scsipi_fetch(cd->periph, command, &header, CD_PATIENCE));
    *profile = header.profile;
    return 0;
}

// Both ends of a range count, and a profile in a gap between ranges gives MMC_CLASS_UNKNOWN, so a
// new profile needs a range that covers it. A drive that names no profile is taken for a CD drive,
// and HD DVD counts as DVD.
static mmc_class class_of(uint16_t profile)
{
    static constexpr struct {
        mmc_profile first, last;
        mmc_class disc_class;
    } ranges[] = {
        {MMC_PROFILE_NONE, MMC_PROFILE_NONE, MMC_CLASS_CD},
        {MMC_PROFILE_FIXED_DISK, MMC_PROFILE_REMOVABLE_DISK, MMC_CLASS_DISK},
        {MMC_PROFILE_MO_ERASABLE, MMC_PROFILE_MO_ADVANCED, MMC_CLASS_MAGNETO_OPTICAL},
        {MMC_PROFILE_CD_ROM, MMC_PROFILE_CD_RW, MMC_CLASS_CD},
        {MMC_PROFILE_DVD_ROM, MMC_PROFILE_DVD_RW_SEQUENTIAL, MMC_CLASS_DVD},
        {MMC_PROFILE_DVD_PLUS_RW, MMC_PROFILE_DVD_PLUS_R, MMC_CLASS_DVD},
        {MMC_PROFILE_DVD_PLUS_RW_DUAL, MMC_PROFILE_DVD_PLUS_R_DUAL, MMC_CLASS_DVD},
        {MMC_PROFILE_BD_ROM, MMC_PROFILE_BD_RE, MMC_CLASS_BLURAY},
        {MMC_PROFILE_HD_DVD_ROM, MMC_PROFILE_HD_DVD_RAM, MMC_CLASS_DVD},
    };
    for (const auto& range : ranges)
        if (profile >= range.first && profile <= range.last)
            return range.disc_class;
    return MMC_CLASS_UNKNOWN;
}

// Needs data that is padded with zeros: a field the drive left out then reads as 0 and adds no
// capability.
static uint32_t capabilities_of(const feature_descriptor& feature)
{
    constexpr uint32_t REWRITES = MMC_CAP_RECORDABLE | MMC_CAP_REWRITABLE;
    constexpr uint32_t APPENDS = MMC_CAP_RECORDABLE | MMC_CAP_SEQUENTIAL;
    const auto if_bit = [&](size_t byte, unsigned number, uint32_t capability) {
        return feature.data[byte] & bit(number) ? capability : 0;
    };
    // The blocking is a 16-bit number of sectors handled as one unit. A value of 16 sets the
    // packet capability; 0 and 1 do not.
    const auto if_blocked = [&](size_t byte) {
        return load<be16>(feature.data + byte) > 1 ? MMC_CAP_PACKET : 0;
    };

    switch (feature.code) {
    case RANDOM_READABLE:
        return if_blocked(4);
    case RANDOM_WRITABLE:
        return REWRITES | if_blocked(8);
    case INCREMENTAL_WRITABLE:
        return APPENDS | if_bit(2, 0, MMC_CAP_ZERO_LINK_BLOCKS);
    case SECTOR_ERASABLE:
        return MMC_CAP_RECORDABLE | MMC_CAP_ERASABLE;
    case FORMATTABLE:
        return MMC_CAP_RECORDABLE | MMC_CAP_FORMATTABLE;
    case DEFECT_MANAGEMENT:
        return MMC_CAP_DEFECT_MANAGEMENT;
    case WRITE_ONCE:
        return MMC_CAP_RECORDABLE;
    case RESTRICTED_OVERWRITE:
        return REWRITES | MMC_CAP_STRICT_OVERWRITE;
    case MOUNT_RAINIER:
        return MMC_CAP_MOUNT_RAINIER;
    case DVD_PLUS_R:
        // Drives that can merely read DVD+R have this feature too, so recording depends on bit 0
        // of the first data byte.
        return MMC_CAP_SEQUENTIAL | if_bit(0, 0, MMC_CAP_RECORDABLE);
    case RIGID_OVERWRITE:
        return REWRITES | MMC_CAP_STRICT_OVERWRITE | if_bit(0, 0, MMC_CAP_BLANKABLE);
    case CD_TRACK_AT_ONCE:
        return APPENDS;
    case DVD_R_WRITE:
        return MMC_CAP_RECORDABLE | if_bit(0, 1, MMC_CAP_BLANKABLE);
    case PSEUDO_OVERWRITE:
        return MMC_CAP_PSEUDO_OVERWRITE;
    default:
        return 0;
    }
}

static void note_feature(mmc_disc_info* info, const feature_descriptor& feature)
{
    constexpr size_t FIRST_LINK_SIZE = 4;
    const bool current = feature.flags & feature_descriptor::CURRENT;
    (current ? info->current_capabilities : info->capabilities) |= capabilities_of(feature);
    // The list of link sizes starts at offset 4 and its first entry is the one kept. If the
    // descriptor ends before it, the padding makes the penalty 0.
    if (current && feature.code == INCREMENTAL_WRITABLE)
        info->link_block_penalty = feature.data[FIRST_LINK_SIZE];
}

// A list that is longer than one reply is read on from its last whole feature, as long as that gets further.
static int collect_features(cd_drive* cd, mmc_disc_info* info)
{
    constexpr size_t REPLY_SIZE = 512;
    const kmem_array<uint8_t> reply(REPLY_SIZE);
    // `first` is the code this request starts from, `next` one more than the highest code seen.
    // After code 0xffff `next` is 0x10000, which no longer fits the 16-bit field of the command,
    // and the loop ends.
    for (uint32_t first = 0, next = 0; next <= UINT16_MAX; first = next) {
        // The starting feature takes the upper half of what is a block address in other commands:
        // code 0x2d goes out as 0x002d0000.
        const scsi_block10 command = {
            .opcode = SCSI_GET_CONFIGURATION, .block = first << 16, .count = REPLY_SIZE};
        // After a short transfer, the unfilled part must not show features of the round before.
        memset(reply.data(), 0, REPLY_SIZE);
        TRY(scsipi_issue(cd->periph, command, CD_PATIENCE, XF_DATA_IN, reply.data(), REPLY_SIZE));

        const uint32_t length = reply.as<configuration_header>()->length;
        // The length does not count its own four bytes. A length of 300 puts the end at 304; one
        // of 600 is held to 508 and puts it at 512, so parsing stays within the buffer.
        const size_t end = min(length, REPLY_SIZE - sizeof(be32)) + sizeof(be32);
        for (size_t at = sizeof(configuration_header); at + feature_descriptor::HEADER_SIZE <= end;) {
            const size_t size =
                feature_descriptor::HEADER_SIZE + reinterpret_cast<feature_descriptor&>(reply[at]).length;
            // A feature cut off by the end of the buffer is not noted now. Features come in
            // ascending order, so `next` is not beyond it and the following request returns it
            // whole.
            if (at + size > end)
                break;
            feature_descriptor feature = {};
            // A feature can take 4 + 255 = 259 bytes, far more than the struct, so the copy is
            // limited and the tail dropped.
            memcpy(&feature, &reply[at], min(size, sizeof(feature)));
            note_feature(info, feature);
            // Taking the maximum keeps a drive that lists codes out of order from sending the
            // requests backwards.
            next = max<uint32_t>(next, feature.code + 1);
            at += size;
        }
        // Stops when the whole list fitted, or when the reply brought no higher code. Without the
        // second test, a drive that keeps promising more would be asked the same thing for ever.
        if (length + sizeof(be32) == end || next == first)
            break;
    }
    return 0;
}

// CD drives claim features that do not go together on the disc at hand.
static void reconcile_capabilities(mmc_disc_info* info)
{
    uint64_t& current = info->current_capabilities;
    if (info->profile == MMC_PROFILE_CD_R)
        current &= ~MMC_CAP_REWRITABLE;
    if (info->profile != MMC_PROFILE_CD_RW)
        return;

    // Leaves a CD-RW either sequential or strictly overwritable, not both. If the drive claims
    // both or neither, overwriting wins.
    if (!(current & MMC_CAP_SEQUENTIAL) || (current & MMC_CAP_STRICT_OVERWRITE))
        current = (current | MMC_CAP_STRICT_OVERWRITE) & ~MMC_CAP_SEQUENTIAL;
    // Has to come after the step above, since with Mount Rainier it also takes away the strict
    // overwriting that step may just have set. Without Mount Rainier there is nothing on a CD-RW
    // to manage defects, so that claim goes instead.
    current &= ~(current & MMC_CAP_MOUNT_RAINIER ? MMC_CAP_STRICT_OVERWRITE | MMC_CAP_RECORDABLE
                                                 : MMC_CAP_DEFECT_MANAGEMENT);
}

// The disc

static constexpr uint8_t CD_LINK_BLOCKS = 7, DVD_LINK_BLOCKS = 16;

// Capabilities and disc flags are only ever added to here, so `info` must have been zeroed
// beforehand.
static void describe_disc(const disc_information& disc, mmc_disc_info* info)
{
    constexpr uint8_t DISC_STATE = 0x03, SESSION_STATE = 0x0c, ERASABLE = 0x10;
    constexpr uint8_t FORMAT_STATE = 0x03, HAS_APPLICATION = 0x10, UNRESTRICTED = 0x20, HAS_BARCODE = 0x40,
                      HAS_ID = 0x80;

    info->disc_state = field_get(disc.state, DISC_STATE);
    info->last_session_state = field_get(disc.state, SESSION_STATE);
    info->background_format_state = field_get(disc.flags, FORMAT_STATE);
    // The number comes in two bytes: 1 and 4 make 1 << 8 | 4 = 260 sessions.
    info->session_count = disc.sessions_high << 8 | disc.sessions_low;
    info->first_track = disc.first_track;
    info->first_track_of_last_session = disc.first_track_of_last_high << 8 | disc.first_track_of_last_low;
    info->last_track_of_last_session = disc.last_track();
    info->track_count = disc.last_track() - disc.first_track + 1;
    if (disc.state & ERASABLE)
        info->current_capabilities |= MMC_CAP_BLANKABLE;

    // Does two things: passes the flag on in our own terms and tells whether it was set. The
    // identifiers below are therefore copied only if the drive vouches for them, and otherwise
    // stay zero.
    const auto has = [&](uint8_t flag, uint32_t reported) {
        info->disc_flags |= disc.flags & flag ? reported : 0;
        return disc.flags & flag;
    };
    has(UNRESTRICTED, MMC_DISC_UNRESTRICTED);
    if (has(HAS_ID, MMC_DISC_ID_VALID))
        info->disc_id = disc.disc_id;
    if (has(HAS_BARCODE, MMC_DISC_BARCODE_VALID))
        info->disc_barcode = disc.barcode;
    if (has(HAS_APPLICATION, MMC_DISC_APPLICATION_VALID))
        info->application_code = disc.application_code;
}

// Takes over when the drive gives no disc information. A pressed disc cannot be written to, so its
// states are constants and just the counts need the table of contents. Profiles other than CD-ROM
// and DVD-ROM get EIO.
static int describe_pressed_disc(cd_drive* cd, mmc_disc_info* info)
{
    const bool dvd = info->profile == MMC_PROFILE_DVD_ROM;
    if (!dvd && info->profile != MMC_PROFILE_CD_ROM)
        return EIO;
    info->disc_state = info->last_session_state = MMC_STATE_FULL;
    info->background_format_state = MMC_STATE_CLOSED;
    info->link_block_penalty = dvd ? DVD_LINK_BLOCKS : CD_LINK_BLOCKS;

    // On a DVD every track is a session.
    toc_header tracks;
    TRY(cd_read_toc_reply(cd, TOC_TRACKS, false, dvd, &tracks, sizeof(tracks)));
    // For a DVD the header of the tracks also serves as that of the sessions, and the last track
    // is the start of the last session. For a CD the request below overwrites both.
    session_toc sessions = {tracks, {.track = tracks.last}};
    if (!dvd)
        TRY(cd_read_toc_reply(cd, TOC_SESSIONS, true, 0, &sessions, sizeof(sessions)));

    info->session_count = sessions.header.last + 1 - sessions.header.first;
    info->track_count = tracks.last + 1 - tracks.first;
    info->first_track = sessions.header.first;
    info->first_track_of_last_session = sessions.last_session.track;
    info->last_track_of_last_session = tracks.last;
    return 0;
}

int mmc_getdiscinfo(cd_drive* cd, mmc_disc_info* info)
{
    zero(*info);
    // Comes first because the class, the reconciling of capabilities and the fallback for pressed
    // discs all go by the profile.
    TRY(get_profile(cd, &info->profile));
    info->disc_class = class_of(info->profile);
    // Stays in force for drives with QUIRK_NO_CAPACITY, whose last possible block is left at 0.
    info->sector_size = CD_BLOCK_SIZE;
    if (!(cd->periph->quirks & QUIRK_NO_CAPACITY))
        TRY(read_cd_capacity(cd->periph, &info->sector_size, &info->last_possible_block));
    TRY(collect_features(cd, info));
    reconcile_capabilities(info);

    disc_information disc;
    // A failure is not passed on but taken as a sign of a pressed disc; the profile then decides
    // whether that holds.
    if (cd_read_disc_information(cd->periph, &disc))
        return describe_pressed_disc(cd, info);
    describe_disc(disc, info);
    return 0;
}

// Tracks

static constexpr uint8_t MODE_MASK = 0x0f, DATA_MODE_UNKNOWN = 8;

// Looks at the low four bits only, so a whole track mode byte may be passed. 0x4 gives data, 0x9
// gives audio with four channels and pre-emphasis, and the reserved 0xc gives no flags.
static uint16_t content_flags(uint8_t control)
{
    constexpr uint8_t PRE_EMPHASIS = 0x1, DATA = 0x4, FOUR_CHANNELS = 0x8;
    if (control & DATA)
        return control & FOUR_CHANNELS ? 0 : MMC_TRACK_DATA;
    return MMC_TRACK_AUDIO | (control & FOUR_CHANNELS ? MMC_TRACK_FOUR_CHANNELS : 0) |
           (control & PRE_EMPHASIS ? MMC_TRACK_PRE_EMPHASIS : 0);
}

static mmc_track_info describe_track(const track_information& track)
{
    // The reply's flags come in the order of ours, in three groups.
    constexpr uint8_t CONDITION = 0x30, LAYOUT = 0xf0, VALIDITY = 0x03;
    // Shorter replies end before the high bytes of the track and session numbers, so the low bytes
    // then have to do.
    const bool long_numbers = track.length > offsetof(track_information, track_high);
    // Each group is shifted down to bit 0 and multiplied by our first flag of that group, which
    // shifts it into place: a condition of 0x20 becomes 2, and 2 * MMC_TRACK_COPY is the flag
    // after MMC_TRACK_COPY. Our flags must stay consecutive and in the drive's order for this.
    return {
        .track = uint16_t((long_numbers ? track.track_high << 8 : 0) | track.track_low),
        .session = uint16_t((long_numbers ? track.session_high << 8 : 0) | track.session_low),
        .track_mode = uint8_t(track.track_mode & MODE_MASK),
        .data_mode = uint8_t(track.data_mode & MODE_MASK),
        .flags = uint16_t(field_get(track.track_mode, CONDITION) * MMC_TRACK_COPY |
                          field_get(track.data_mode, LAYOUT) * MMC_TRACK_FIXED_PACKET |
                          field_get(track.validity, VALIDITY) * MMC_TRACK_NEXT_WRITABLE_VALID |
                          content_flags(track.track_mode)),
        .start = track.start,
        .next_writable = track.next_writable,
        .free_blocks = track.free_blocks,
        .packet_size = track.packet_size,
        .size = track.size,
        .last_recorded = track.last_recorded,
    };
}

// Calls `visit` for each entry of a whole table of contents.
template <typename Entry, typename Visit>
static int walk_toc(cd_drive* cd, toc_format format, Visit visit)
{
    // With the two bytes of the length field itself this makes 4096. The length comes from the
    // drive, so it is checked before it sizes an allocation.
    constexpr size_t LONGEST = 4094;
    const bool msf = format == TOC_RAW;
    toc_header header;
    TRY(cd_read_toc_reply(cd, format, msf, 1, &header, sizeof(header)));
    if (header.length > LONGEST)
        return ENOBUFS;

    const size_t size = sizeof(header.length) + header.length;
    // The transfer is rounded up to an even size, but the loop goes by `size`, so the padding is
    // not taken for part of an entry. A table too short for one entry leads to no visits.
    const kmem_buffer reply(roundup2(size, 2));
    TRY(cd_read_toc_reply(cd, format, msf, 1, reply.data(), reply.size()));
    for (size_t at = sizeof(header); at + sizeof(Entry) <= size; at += sizeof(Entry))
        visit(reinterpret_cast<const Entry&>(reply[at]));
    return 0;
}

namespace {

// A frame of the Q sub-channel in a session's lead-in.
struct raw_toc_entry {
    enum : uint8_t { KIND_POSITION = 1, KIND_MULTISESSION = 5 };
    static constexpr uint8_t POINT_LEADOUT = 0xa2;

    uint8_t session;
    uint8_t control : 4, kind : 4;
    uint8_t track; // 0 in the lead-in
    uint8_t point; // what the entry is about
    cd_msf time;
    uint8_t zero;
    cd_msf point_time;
};
static_assert(sizeof(raw_toc_entry) == 11);

} // namespace

// Block 0 lies two seconds into the disc: 00:02:00 gives 0, and 01:00:10 gives (60 - 2) * 75 + 10
// = 4360. Earlier times wrap round, as the arithmetic is unsigned.
static uint32_t block_of(cd_msf time)
{
    constexpr uint32_t FRAMES_PER_SECOND = 75, SECONDS_PER_MINUTE = 60, LEAD_IN_SECONDS = 2;
    return (time.minute * SECONDS_PER_MINUTE + time.second - LEAD_IN_SECONDS) * FRAMES_PER_SECOND +
           time.frame;
}

static int describe_pressed_cd_track(cd_drive* cd, mmc_track_info* info)
{
    // Matches no entry until the track itself turns up and sets its session. A track that is not
    // listed keeps this number.
    constexpr uint16_t NO_SESSION = 99;
    constexpr uint8_t ANY_TRACK_MODE = 7;
    // Saved first, because the assignment below wipes the record that brought it.
    const uint16_t track = info->track;
    *info = {.track = track,
             .session = NO_SESSION,
             .track_mode = ANY_TRACK_MODE,
             .data_mode = DATA_MODE_UNKNOWN,
             .packet_size = 1};

    // A session's lead-out is listed ahead of its tracks.
    uint32_t next_start = 0, leadout = 0, session_end = 0, next_writable = 0;
    TRY(walk_toc<raw_toc_entry>(cd, TOC_RAW, [&](const raw_toc_entry& entry) {
        const uint32_t block = block_of(entry.point_time);
        if (!entry.session || entry.track)
            return;
        if (entry.kind == raw_toc_entry::KIND_MULTISESSION && entry.session == info->session)
            next_writable = block_of(entry.time);
        if (entry.kind != raw_toc_entry::KIND_POSITION)
            return;

        if (entry.point == raw_toc_entry::POINT_LEADOUT) {
            leadout = block;
        } else if (entry.point == track) {
            info->session = entry.session;
            info->start = block;
            info->flags |= content_flags(entry.control);
        } else if (entry.point == track + 1) {
            next_start = block;
        }
        // Later sessions change `leadout` too, but their entries do not match the track's session,
        // so `session_end` keeps the right one.
        if (entry.session == info->session)
            session_end = leadout;
    }));

    // The next track may belong to a later session. With a start of 0, a lead-out at 20000 and the
    // next track at 31400, the size is 20000, as the gap between sessions belongs to neither
    // track.
    const uint32_t end = next_start && (!session_end || next_start < session_end) ? next_start : session_end;
    info->size = end ? end - info->start : 0;
    if ((info->last_recorded = session_end))
        info->flags |= MMC_TRACK_LAST_RECORDED_VALID;
    if (next_writable && next_writable < next_start) {
        info->next_writable = next_writable;
        info->flags |= MMC_TRACK_NEXT_WRITABLE_VALID;
    }
    return 0;
}

static int describe_pressed_dvd_track(cd_drive* cd, mmc_track_info* info)
{
    const uint16_t track = info->track;
    *info = {
        .track = track, .session = track, .data_mode = DATA_MODE_UNKNOWN, .packet_size = DVD_LINK_BLOCKS};

    // A track's size is known only from the entry after it, so this carries over to the next visit
    // that the last entry was ours. From a start of 0 to an entry at 10016 there are 10000 blocks
    // if that is another track, whose 16 link blocks come off, and 10016 if it is the lead-out.
    bool follows = false;
    return walk_toc<toc_entry>(cd, TOC_TRACKS, [&](const toc_entry& entry) {
        if (follows)
            info->size =
                entry.address - info->start - (entry.track == CD_TRACK_LEADOUT ? 0 : DVD_LINK_BLOCKS);
        follows = entry.track == track;
        if (follows) {
            info->start = entry.address;
            info->flags = content_flags(entry.control);
        }
    });
}

// Reads only `info->track` and overwrites the rest. Any failure of the track information command
// leads on to the table of contents, which is used for the two pressed profiles alone.
int mmc_gettrackinfo(cd_drive* cd, mmc_track_info* info)
{
    if (track_information track; cd_read_track_information(cd->periph, info->track, &track) == 0) {
        *info = describe_track(track);
        return 0;
    }
    uint16_t profile;
    TRY(get_profile(cd, &profile));
    if (profile == MMC_PROFILE_CD_ROM)
        return describe_pressed_cd_track(cd, info);
    return profile == MMC_PROFILE_DVD_ROM ? describe_pressed_dvd_track(cd, info) : EIO;
}

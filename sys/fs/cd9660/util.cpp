// Time stamps, node numbers and names: how a user's name is matched against a disc name, and how a disc
// name is shown, in 8-bit ISO characters or in Joliet's UCS-2, optionally as UTF-8.
#include "fs/cd9660/iso.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"

// Turns the raw fields of directory records into times, node numbers and names the rest of the
// file system can use. Both stamp formats end in cd9660_tstamp_conv7, the long one being repacked
// into the short one first. Names are handled a character at a time: isochar decodes the disc's
// side for isofncmp and isofntrans, next_user_character the user's side. The flag here decides
// whether Joliet names are UTF-8 outside or single bytes with '?' for the rest, and matching and
// showing must agree on it for a listed name to be found again.
int cd9660_utf8_joliet = 1;

static constexpr int64_t SECONDS_PER_OFFSET_UNIT = 15 * 60;
static constexpr int8_t OFFSET_MIN = -48, OFFSET_MAX = 52;

bool cd9660_tstamp_conv7(const uint8_t* stamp, timespec* time)
{
    const int32_t y = stamp[0] + 1900, m = stamp[1], d = stamp[2];
    *time = {};
    // The result is already cleared, so a stamp before 1970 leaves a zero time along with the
    // false.
    if (y < 1970)
        return false;
    // Days since 1 January 1970. (m + 9) / 12 is 0 in January and February and 1 from March on, so
    // a leap day counts only once it has passed. For 1970-01-01: 3670 - 3447 - 15 + 30 + 1 - 239 =
    // 0.
    const int32_t days = 367 * (y - 1960) - 7 * (y + (m + 9) / 12) / 4 -
                         3 * ((y + (m + 9) / 12 - 1) / 100 + 1) / 4 + 275 * m / 9 + d - 239;
    // In 64 bits: a stamp from 2038 on would not fit in 32.
    int64_t seconds = ((int64_t{days} * 24 + stamp[3]) * 60 + stamp[4]) * 60 + stamp[5];
    const int8_t offset = int8_t(stamp[6]);
    // The stamp is local time, so the offset is subtracted to reach UTC: 4 units, one hour east,
    // take off 3600 seconds. An offset out of range is ignored.
    if (offset >= OFFSET_MIN && offset <= OFFSET_MAX)
        seconds -= offset * SECONDS_PER_OFFSET_UNIT;
    time->tv_sec = seconds;
    return true;
}

static uint8_t two_digits(const uint8_t* digits) { return (digits[0] - '0') * 10 + (digits[1] - '0'); }

bool cd9660_tstamp_conv17(const uint8_t* stamp, timespec* time)
{
    // The hundredths in bytes 14 and 15 are dropped; byte 16 is a binary offset, not a digit.
    const int year =
        (stamp[0] - '0') * 1000 + (stamp[1] - '0') * 100 + (stamp[2] - '0') * 10 + (stamp[3] - '0');
    // The years are kept in a byte, so "0000" is 2048.
    const uint8_t short_form[7] = {uint8_t(year - 1900),
                                   two_digits(stamp + 4),
                                   two_digits(stamp + 6),
                                   two_digits(stamp + 8),
                                   two_digits(stamp + 10),
                                   two_digits(stamp + 12),
                                   stamp[16]};
    return cd9660_tstamp_conv7(short_form, time);
}

ino_t isodirino(const iso_directory_record* ep, const cd9660_mnt* imp)
{
    // The byte address of the directory's first data block, past any extended attribute record.
    // Extent 20 with 2048-byte blocks gives 40960. The extent is widened before the shift so that
    // high bits are not lost.
    return (ino_t{load<le32>(&ep->extent.little)} + ep->ext_attr_length) << imp->im_bshift;
}

const iso_directory_record* iso_record_at(const uint8_t* block, size_t block_size, size_t offset)
{
    // The fixed part must lie inside the block before the length byte can be read.
    if (offset + ISO_DIRECTORY_RECORD_MIN > block_size)
        return nullptr;
    const auto* ep = reinterpret_cast<const iso_directory_record*>(block + offset);
    const size_t length = ep->length;
    // A zero length, as in the padding at a block's end, is refused too, so a caller stepping by
    // length cannot stand still.
    if (length < ISO_DIRECTORY_RECORD_MIN || offset + length > block_size ||
        length < ISO_DIRECTORY_RECORD_MIN + ep->name_len)
        return nullptr;
    return ep;
}

// Returns the number of bytes used; position must be below end. A Joliet character is two bytes,
// high byte first, but an odd last byte is taken alone so that nothing past end is read. With
// UTF-8 off, 0x00 0x41 gives 'A' and 0x30 0x42 gives '?'.
int isochar(const char* position, const char* end, int joliet_level, uint16_t* character)
{
    const auto* p = reinterpret_cast<const uint8_t*>(position);
    *character = p[0];
    if (joliet_level == 0 || position + 1 >= end)
        return 1;
    if (cd9660_utf8_joliet)
        *character = uint16_t(p[0] << 8 | p[1]);
    else
        *character = p[0] ? '?' : p[1];
    return 2;
}

static bool is_continuation(uint8_t byte) { return (byte & 0xc0) == 0x80; }

// One character of a user's name. An invalid or cut sequence is its lead byte alone, as in Latin-1.
static uint16_t next_user_character(const char** name, const char* end, int joliet_level)
{
    const auto* p = reinterpret_cast<const uint8_t*>(*name);
    const uint8_t lead = p[0];
    ++*name;
    if (joliet_level == 0 || !cd9660_utf8_joliet)
        return lead;
    // Indexed by the lead's top four bits. 0 stands for a stray continuation byte or a four-byte
    // lead, whose character would not fit in 16 bits.
    static constexpr uint8_t sequence_length[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 0};
    const size_t length = sequence_length[lead >> 4];
    if (length <= 1 || size_t(end - (*name - 1)) < length)
        return lead;
    for (size_t i = 1; i < length; i++)
        if (!is_continuation(p[i]))
            return lead;
    *name += length - 1;
    // 0xc3 0xa9 gives 0x03 << 6 | 0x29 = 0xe9.
    if (length == 2)
        return uint16_t((lead & 0x1f) << 6 | (p[1] & 0x3f));
    return uint16_t((lead & 0x0f) << 12 | (p[1] & 0x3f) << 6 | (p[2] & 0x3f));
}

static bool is_upper(uint16_t c) { return c >= 'A' && c <= 'Z'; }
static bool is_lower(uint16_t c) { return c >= 'a' && c <= 'z'; }
static uint16_t to_upper(uint16_t c) { return is_lower(c) ? c - ('a' - 'A') : c; }
static bool is_digit(uint16_t c) { return c >= '0' && c <= '9'; }

// Zero is a match. Otherwise the sign orders the user's name against the disc's, with the user's
// letters taken as capitals.
int isofncmp(const char* name, size_t length, const char* disc_name, size_t disc_length, int joliet_level)
{
    const char *end = name + length, *disc_end = disc_name + disc_length;
    while (name < end) {
        const uint16_t c = next_user_character(&name, end, joliet_level);
        if (disc_name >= disc_end)
            return c;
        uint16_t d;
        disc_name += isochar(disc_name, disc_end, joliet_level, &d);
        if (d == ';') {
            if (c == 0)
                return 0;
            if (c != ';')
                return c;
            int version = 0, disc_version = 0;
            for (; name < end; name++) {
                if (!is_digit(uint8_t(*name)))
                    return -1;
                version = version * 10 + (*name - '0');
            }
            // Joliet version digits take two bytes each, so they go through isochar, while the
            // user's are plain bytes.
            while (disc_name < disc_end) {
                uint16_t digit;
                disc_name += isochar(disc_name, disc_end, joliet_level, &digit);
                disc_version = disc_version * 10 + (digit - '0');
            }
            return version - disc_version;
        }
        if (c != d) {
            // Case is ignored one way only: a user's 'a' finds the disc's 'A', but a user's 'A'
            // does not find the disc's 'a'.
            if (is_upper(d) && c == d + ('a' - 'A'))
                continue;
            return to_upper(c) - d;
        }
    }
    if (disc_name >= disc_end)
        return 0;
    // The version may be left out, and so may an empty extension before it.
    uint16_t d;
    disc_name += isochar(disc_name, disc_end, joliet_level, &d);
    if (d == ';')
        return 0;
    // This lets "README" find "README.;1".
    if (d == '.' && disc_name < disc_end) {
        isochar(disc_name, disc_end, joliet_level, &d);
        if (d == ';')
            return 0;
    }
    return -1;
}

// Appends a character as UTF-8; false when it does not fit.
static bool put_utf8(uint16_t c, char* output, uint16_t* length)
{
    uint8_t bytes[3];
    size_t count;
    if (c < 0x80) {
        bytes[0] = c;
        count = 1;
    } else if (c < 0x800) {
        bytes[0] = 0xc0 | c >> 6;
        bytes[1] = 0x80 | (c & 0x3f);
        count = 2;
    } else {
        bytes[0] = 0xe0 | c >> 12;
        bytes[1] = 0x80 | (c >> 6 & 0x3f);
        bytes[2] = 0x80 | (c & 0x3f);
        count = 3;
    }
    // A character is written whole or not at all, so the output never ends in a cut sequence.
    if (*length + count > RRIP_NAME_MAX)
        return false;
    memcpy(output + *length, bytes, count);
    *length += count;
    return true;
}

// The output gets at most RRIP_NAME_MAX bytes and no terminating null; its length is the only end
// mark.
void isofntrans(const char* disc_name, size_t disc_length, char* output, uint16_t* output_length,
                bool keep_versions, bool fold_case, bool associated, int joliet_level)
{
    const char* end = disc_name + disc_length;
    uint16_t length = 0;
    if (associated)
        output[length++] = '=';
    const bool utf8 = joliet_level != 0 && cd9660_utf8_joliet;
    while (disc_name < end) {
        uint16_t c;
        disc_name += isochar(disc_name, end, joliet_level, &c);
        if (joliet_level == 0 && fold_case && is_upper(c)) {
            c += 'a' - 'A';
        } else if (!keep_versions && c == ';') {
            // "FOO.;1" is shown as "FOO", or "foo" when folded; isofncmp accepts both forms.
            if (length > 0 && output[length - 1] == '.')
                length--;
            break;
        }
        if (utf8) {
            if (!put_utf8(c, output, &length)) {
                if (length < RRIP_NAME_MAX)
                    output[length++] = '?';
                break;
            }
        } else {
            if (length + 1u > RRIP_NAME_MAX)
                break;
            output[length++] = char(c);
        }
    }
    *output_length = length;
}

SYSCTL_SETUP(cd9660_sysctl_setup)
{
    // A write takes effect from the next character converted, on mounted discs too.
    const sysctl_dir dir =
        sysctl_dir(log, {CTL_VFS}).node("cd9660", "ISO-9660 file system", {.number = VFS_CD9660});
    dir.value("utf8_joliet", "Encode Joliet filenames to UTF-8", &cd9660_utf8_joliet,
              {CD9660_UTF8_JOLIET, SYSCTL_F_READWRITE});
}

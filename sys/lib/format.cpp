/*
 * Turns sizes, memory, addresses and partition types into text. The functions keep no state
 * between calls, except that intoa returns a static buffer.
 */
#include "lib/format.h"

#include "lib/string.h"
#include "lib/text_format.h"

int humanize_number(char* buffer, size_t size, uint64_t count, const char* suffix, unsigned divisor)
{
    if (!buffer || !suffix || size == 0)
        return -1;
    buffer[0] = '\0';

    // Room for the space, the prefix, the NUL (three bytes in all) and the suffix; the rest is for
    // digits.
    const size_t overhead = sizeof(" K") + strlen(suffix);
    if (size <= overhead)
        return -1;

    const char* const prefixes = divisor == 1024 ? " KMGTPE" : " kMGTPE";
    const char* prefix = prefixes;
    auto digits = [&] { return static_cast<size_t>(snprintf(buffer, size, "%ju", count)); };
    // Each turn prints the count only to measure it. With size 8 and "B", four digits fit: 3145728
    // becomes 3072, giving "3072 KB". Division drops the remainder, and the last prefix ends the
    // scaling.
    for (; digits() > size - overhead && prefix[1]; ++prefix)
        count /= divisor;
    return snprintf(buffer, size, "%ju%s%c%s", count, prefix == prefixes ? "" : " ", *prefix, suffix);
}

int format_bytes(char* buffer, size_t size, uint64_t bytes)
{
    const int length = humanize_number(buffer, size, bytes, "B", 1024);
    // Only an unscaled count has the space right before the B, so "512 B" becomes "512" while
    // "3072 KB" stays.
    if (char* plain_unit = length > 0 ? strstr(buffer, " B") : nullptr)
        *plain_unit = '\0';
    return length;
}

void hexdump(print_function print, const char* name, const void* data, size_t size)
{
    constexpr size_t PER_LINE = 16;
    // Three columns a byte plus the extra gap after the eighth; a short last line is padded to
    // this width.
    constexpr int HEX_COLUMNS = 3 * PER_LINE + 1;

    if (name)
        print("%s: %zu bytes @ %p\n", name, size, data);

    for (size_t offset = 0; offset < size; offset += PER_LINE) {
        char hex[HEX_COLUMNS + 1], characters[PER_LINE + 1] = {};
        size_t used = 0;
        for (size_t i = 0; i < min(PER_LINE, size - offset); ++i) {
            const uint8_t byte = static_cast<const uint8_t*>(data)[offset + i];
            used +=
                snprintf(hex + used, sizeof(hex) - used, i + 1 == PER_LINE / 2 ? "%02x  " : "%02x ", byte);
            characters[i] = isprint(byte) ? byte : '.';
        }
        print("%-*s| %s\n", HEX_COLUMNS, hex, characters);
    }
}

const char* intoa(uint32_t address)
{
    static char text[sizeof("255.255.255.255")];
    // Network order puts the first octet at the lowest address, so no swap is needed.
    auto bytes = reinterpret_cast<const uint8_t*>(&address);

    snprintf(text, sizeof(text), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

const char* getfstypename(unsigned type)
{
    // The position is the type number, so entries must not be reordered.
    static constexpr const char* names[] = {
        "unused", "swap",    "v6",       "v7",      "sysv",     "v71k",    "v8",  "ffs",      "msdos",
        "lfs",    "other",   "hpfs",     "cd9660",  "boot",     "ados",    "hfs", "filecore", "ext2fs",
        "ntfs",   "parvane", "ccd",      "jfs2",    "appleufs", "vinum",   "udf", "sysvbfs",  "efs",
        "nilfs",  "cgd",     "minixfs3", "vmkcore", "vmfs",     "vmwresv", "zfs",
    };
    return type < countof(names) ? names[type] : "";
}

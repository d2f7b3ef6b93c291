/*
 * Loads a small binary table file into memory, checks its layout once, and then serves single
 * values straight from the loaded bytes. Sections are not copied: they point into the table's
 * buffer, so they die with firmware_table_free. A reason string, apart from the error code,
 * separates a refused file from one that could not be opened. The last two functions gather and
 * print a line about missing rows.
 */
#include "dev/firmware/firmware_table.h"

#include "abi/errno.h"
#include "dev/firmware/firmware.h"
#include "kern/log/printf.h"
#include "lib/string.h"
#include "lib/text_format.h"

namespace {

constexpr char TABLE_MAGIC[4] = {'Z', 'T', 'B', '1'};
constexpr size_t TABLE_HEADER = 8, SECTION_HEADER = 8;
constexpr size_t TABLE_MAX_SIZE = 1 << 20;
// Counts ".tbl" and the terminator, so a name may have up to 59 characters.
constexpr size_t NAME_MAX_LENGTH = 64;

// Built byte by byte because values may lie at odd addresses and the file's order is fixed. The
// cast keeps a high top byte from being shifted into the sign of an int.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Walks the sections; null when the file is well formed.
const char* parse(firmware_table* table)
{
    const uint8_t* p = table->data;
    const size_t size = table->size;
    if (size < TABLE_HEADER || memcmp(p, TABLE_MAGIC, sizeof TABLE_MAGIC) != 0)
        return "not a table file";
    const uint32_t count = get32(p + 4);
    if (count == 0 || count > FIRMWARE_TABLE_SECTIONS)
        return "bad section count";
    size_t at = TABLE_HEADER;
    for (uint32_t k = 0; k < count; k++) {
        // `at` never exceeds `size` here, so the subtraction cannot wrap.
        if (size - at < SECTION_HEADER)
            return "section header cut short";
        firmware_table_section& s = table->sections[k];
        s.rows = get32(p + at);
        s.columns = get16(p + at + 4);
        s.width = get16(p + at + 6);
        at += SECTION_HEADER;
        if (s.width != 1 && s.width != 2 && s.width != 4)
            return "bad value width";
        // In 32 bits, 0x10000 rows of 0x4000 columns of 4 bytes would come to 0 and pass the
        // check; in 64 bits no product of these fields overflows.
        const uint64_t bytes = uint64_t(s.rows) * s.columns * s.width;
        if (bytes > size - at)
            return "section cut short";
        s.values = p + at;
        at += size_t(bytes);
    }
    // The sections must fill the file exactly: one section of 3 rows by 2 columns, 2 bytes wide,
    // makes 8 + 8 + 12 = 28 bytes.
    if (at != size)
        return "bytes past the last section";
    table->count = count;
    return nullptr;
}

} // namespace

int firmware_table_load(const char* driver, const char* name, firmware_table* table, const char** why)
{
    *table = {};
    *why = nullptr;
    char file[NAME_MAX_LENGTH];
    if (size_t(snprintf(file, sizeof file, "%s.tbl", name)) >= sizeof file)
        return EINVAL;
    firmware_handle* fh;
    // A failure here leaves *why null, which firmware_table_try takes as "no file" and passes over
    // without a message.
    TRY(firmware_open(driver, file, &fh));
    const off_t size = firmware_get_size(fh);
    if (size <= 0 || size_t(size) > TABLE_MAX_SIZE) {
        (void)firmware_close(fh);
        *why = "bad file size";
        return EINVAL;
    }
    table->size = size_t(size);
    table->data = static_cast<uint8_t*>(firmware_malloc(table->size));
    const int error = firmware_read(fh, 0, table->data, table->size);
    (void)firmware_close(fh);
    if (error) {
        firmware_table_free(table);
        *why = "cannot be read";
        return error;
    }
    if ((*why = parse(table)) != nullptr) {
        firmware_table_free(table);
        return EINVAL;
    }
    return 0;
}

void firmware_table_free(firmware_table* table)
{
    // Clearing the table makes a second free do nothing. That matters because
    // firmware_table_refuse frees again after a load that has already cleaned up.
    if (table->data)
        firmware_free(table->data, table->size);
    *table = {};
}

uint32_t firmware_table_value(const firmware_table_section& section, uint32_t row, unsigned column)
{
    // With 3 columns of 2 bytes, row 2, column 1 is value 7, at byte 14.
    const uint8_t* p = section.values + (size_t(row) * section.columns + column) * section.width;
    switch (section.width) {
    case 1:
        return p[0];
    case 2:
        return get16(p);
    default:
        return get32(p);
    }
}

const char* firmware_table_misshapen(const firmware_table& file, uint32_t rows, unsigned columns,
                                     unsigned width)
{
    if (file.count != 1)
        return "not one section";
    const firmware_table_section& s = file.sections[0];
    if (s.rows != rows || s.columns != columns || s.width != width)
        return "not the table's rows, columns and width";
    return nullptr;
}

void firmware_table_refuse(const char* device, const char* name, firmware_table* table, const char* why)
{
    printf("%s: table %s refused: %s\n", device, name, why);
    firmware_table_free(table);
}

void firmware_absent_add(char* line, size_t size, const char* name, unsigned known, unsigned rows)
{
    // The line must already be terminated. Text that does not fit is cut; once the line is full,
    // later calls have one byte left and write just the terminator.
    const size_t used = strlen(line);
    snprintf(line + used, size - used, "%s%s %u of %u rows", used ? ", " : "", name, known, rows);
}

void firmware_absent_print(const char* line, const char* device)
{
    if (line[0])
        printf("%s: maker's data absent: %s\n", device, line);
}

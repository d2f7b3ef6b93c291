// Register tables that a driver reads from a file beside its firmware, since the chip maker's values are
// not built in. A file holds, little-endian: "ZTB1", the number of sections (32 bits), then for each section
// its rows (32 bits), columns (16 bits) and the width of one value in bytes (16 bits: 1, 2 or 4), followed
// by rows × columns values. The loader checks only the file's own shape; the driver checks the rows and
// columns it expects and the rows it knows, and refuses the file with firmware_table_refuse().
//
// Loading sleeps and needs the root file system: call it from a config_mountroot hook or a thread.
#pragma once

#include "kern/sync/mutex.h"
#include "lib/base.h"

inline constexpr unsigned FIRMWARE_TABLE_SECTIONS = 8;

struct firmware_table_section {
    uint32_t rows;
    uint16_t columns;
    uint16_t width;
    const uint8_t* values; // inside the table's buffer
};

struct firmware_table {
    uint8_t* data; // the whole file, or null
    size_t size;
    unsigned count;
    firmware_table_section sections[FIRMWARE_TABLE_SECTIONS];
};

// Reads "<driver>/<name>.tbl". ENOENT when there is no such file; EINVAL, with *why saying what is wrong,
// when it is not a well-formed table. Nothing is kept on failure.
[[nodiscard]] int firmware_table_load(const char* driver, const char* name, firmware_table* table,
                                      const char** why);
void firmware_table_free(firmware_table* table);

// Value `column` of row `row`, which the caller has checked lie inside the section.
uint32_t firmware_table_value(const firmware_table_section& section, uint32_t row, unsigned column);

// Prints "<device>: table <name> refused: <why>" and frees the table.
void firmware_table_refuse(const char* device, const char* name, firmware_table* table, const char* why);

// Why a file cannot stand for a driver's table of `rows` × `columns` values `width` bytes wide: "not one
// section", or "not the table's rows, columns and width"; null when it can.
const char* firmware_table_misshapen(const firmware_table& file, uint32_t rows, unsigned columns,
                                     unsigned width);
// Whether the file's first section, of the table's shape, differs from `values` (row by row) in a row that
// `known` marks.
template <typename Known>
bool firmware_table_known_differ(const firmware_table& file, uint32_t rows, unsigned columns,
                                 const uint32_t* values, const Known* known)
{
    const firmware_table_section& s = file.sections[0];
    for (uint32_t i = 0; i < rows; i++)
        for (unsigned k = 0; known[i] && k < columns; k++)
            if (firmware_table_value(s, i, k) != values[size_t(i) * columns + k])
                return true;
    return false;
}

// An accepted file's first section copied whole into a driver's table of `rows` × `columns` values, row by
// row, every row then known.
template <typename Known>
void firmware_table_take(const firmware_table& file, uint32_t rows, unsigned columns, uint32_t* values,
                         Known* known)
{
    const firmware_table_section& s = file.sections[0];
    for (uint32_t i = 0; i < rows; i++) {
        for (unsigned k = 0; k < columns; k++)
            values[size_t(i) * columns + k] = firmware_table_value(s, i, k);
        known[i] = true;
    }
}

// Reads one table of a driver that knows some of its rows. `check(file)` says why the file is refused, or
// null; `take(file)` copies an accepted one. True when the file was taken or refused (with its line),
// false when there is none.
template <typename Check, typename Take>
bool firmware_table_try(const char* driver, const char* device, const char* name, Check check, Take take)
{
    firmware_table file;
    const char* why = nullptr;
    const int error = firmware_table_load(driver, name, &file, &why);
    if (error == 0 && (why = check(file)) == nullptr) {
        take(file);
        firmware_table_free(&file);
        return true;
    }
    if (why == nullptr)
        return false;
    firmware_table_refuse(device, name, &file, why);
    return true;
}

// A driver's tables are read once for all its adapters, by the first adapter's hook; the hook of a second
// adapter waits until the first one's files are read.
struct firmware_tables_once {
    mutex lock;
    bool done; // under lock
};
template <typename Read>
void firmware_tables_read_once(firmware_tables_once& once, Read read)
{
    mutex_guard held(&once.lock);
    if (!once.done) {
        once.done = true;
        read();
    }
}

// The one line a driver prints for the tables it lacks: "<device>: maker's data absent: NAME n of N rows,
// ...", gathered in a firmware_absent or in a line of the caller's own `size` bytes that starts empty (a
// driver with many tables needs more). Nothing is printed when no table was missing.
inline constexpr size_t FIRMWARE_ABSENT_LINE = 768;
struct firmware_absent {
    char text[FIRMWARE_ABSENT_LINE];
};
void firmware_absent_add(char* line, size_t size, const char* name, unsigned known, unsigned rows);
void firmware_absent_print(const char* line, const char* device);

inline void firmware_absent_clear(firmware_absent* line) { line->text[0] = '\0'; }
inline void firmware_absent_add(firmware_absent* line, const char* name, unsigned known, unsigned rows)
{
    firmware_absent_add(line->text, sizeof line->text, name, known, rows);
}
inline void firmware_absent_print(const firmware_absent* line, const char* device)
{
    firmware_absent_print(line->text, device);
}

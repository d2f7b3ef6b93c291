// The Atheros chips' register tables. Their values are the chip maker's and are not built in: each table
// is read once from "if_athn/<name>.tbl" beside the firmware, checked against what is known of it (its
// counts, and the first and last addresses where they are known), and kept for every device. Until then,
// and when the file is missing, a table has no rows and nothing of it is written.
//
// File sections: an initialisation table has three (per-band rows of address, 5 GHz and 2 GHz value;
// common rows of address and value; fast-clock rows of address and value), a gain table one (address, 5 GHz
// and 2 GHz value), a list of bank words one (the word), a SerDes table one (register and value), a ROM
// template one (its bytes). The AR9003 tables store each address divided by 4; those of them made for one
// band (or one value for both) have the address and a single value column.
#include "abi/errno.h"
#include "dev/firmware/firmware_table.h"
#include "dev/ic/athnvar.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/sync/mutex.h"
#include "lib/string.h"

// Holds the register tables as empty objects and fills them from files. athn_load_tables walks a
// list of descriptors; each one gives a file name, the expected shape and the object to fill. A
// file is first checked against its descriptor and only then copied into allocated arrays, so a
// rejected file changes nothing. Tables that could not be taken are gathered and reported together
// at the end. The loading runs under a shared once-guard, and the arrays are never freed.
athn_ini ar5416_ini, ar9160_ini, ar9280_2_0_ini, ar9285_1_2_ini, ar9271_ini, ar9287_1_1_ini;
athn_gain ar9280_2_0_rx_gain, ar9280_2_0_rx_gain_13db_backoff, ar9280_2_0_rx_gain_23db_backoff,
    ar9280_2_0_tx_gain, ar9280_2_0_tx_gain_high_power, ar9285_1_2_tx_gain, ar9285_1_2_tx_gain_high_power,
    ar9285_2_0_tx_gain, ar9285_2_0_tx_gain_high_power, ar9271_tx_gain, ar9271_tx_gain_high_power,
    ar9287_1_1_rx_gain, ar9287_1_1_tx_gain;
athn_addac ar5416_2_1_addac, ar5416_2_2_addac, ar9160_1_0_addac, ar9160_1_1_addac, ar5416_bank6tpc_vals,
    ar9160_bank6tpc_vals, ar5416_bank6_vals, ar5416_bb_rfgain_vals_2g, ar5416_bb_rfgain_vals_5g;
athn_serdes ar9280_2_0_serdes;

namespace {

constexpr const char* ATHN_TABLE_DIR = "if_athn";
// Size of the buffer that gathers the entries for all absent tables; it has to grow if many more
// tables are listed.
constexpr size_t ABSENT_LINE = 3072;
constexpr uint32_t ROM_TEMPLATE_BYTES = 1088;
constexpr unsigned MAX_KNOWN = 5;

// The kind fixes three things that must agree: the number of sections, the columns of each, and
// the type that keep casts the target to.
enum class table_kind : uint8_t { ini, ini_2g, gain, gain_one, words, serdes, rom };

// Addresses the chip's documentation gives for a section: its first rows, and its last.
struct known_addresses {
    // How many entries of first are to be compared. An empty initialiser leaves this and last at
    // zero, so such a section is checked for its shape only.
    unsigned count;
    uint16_t first[MAX_KNOWN];
    uint16_t last; // 0: not known
};

struct table_desc {
    const char* name;
    table_kind kind;
    // Sections not named in an initialiser count as zero rows, and check then insists that the
    // file has none there either.
    uint32_t rows[3]; // per section
    // Only the first two sections can have known addresses; check stops before indexing this for
    // the third.
    known_addresses known[2];
    // Untyped, so the compiler cannot catch a mismatch: a gain kind must point to an athn_gain, a
    // words kind to an athn_addac, and so on. A wrong pair would make keep write through the wrong
    // type.
    void* target;
};

// Shared by two chips whose tables differ in length, 63 and 64 rows, which works because last is
// compared with whatever row comes last.
constexpr known_addresses ar5416_mode = {5, {0x1030, 0x1070, 0x10b0, 0x10f0, 0x8014}, 0xa334};
constexpr known_addresses ar5416_common = {5, {0x000c, 0x0030, 0x0034, 0x0040, 0x0044}, 0xa3e0};
constexpr known_addresses rx_gain_9280 = {1, {0x9a00}, 0};
constexpr known_addresses serdes_regs = {1, {0x4040}, 0x4044};

// A new table needs a row here with its exact counts, as a file with one row more or fewer is
// refused. Name and target are independent, so a copied row must have both changed.
constinit const table_desc tables[] = {
    {"ar5416_ini", table_kind::ini, {63, 374, 0}, {ar5416_mode, ar5416_common}, &ar5416_ini},
    {"ar9160_ini", table_kind::ini, {64, 374, 0}, {ar5416_mode, ar5416_common}, &ar9160_ini},
    {"ar9280_2_0_ini", table_kind::ini, {46, 340, 13}, {}, &ar9280_2_0_ini},
    {"ar9285_1_2_ini", table_kind::ini, {302, 316, 0}, {}, &ar9285_1_2_ini},
    {"ar9271_ini", table_kind::ini, {303, 325, 0}, {}, &ar9271_ini},
    {"ar9287_1_1_ini", table_kind::ini, {43, 365, 0}, {}, &ar9287_1_1_ini},
    {"ar9280_2_0_rx_gain", table_kind::gain, {130}, {rx_gain_9280}, &ar9280_2_0_rx_gain},
    {"ar9280_2_0_rx_gain_13db_backoff",
     table_kind::gain,
     {130},
     {rx_gain_9280},
     &ar9280_2_0_rx_gain_13db_backoff},
    {"ar9280_2_0_rx_gain_23db_backoff",
     table_kind::gain,
     {130},
     {rx_gain_9280},
     &ar9280_2_0_rx_gain_23db_backoff},
    {"ar9280_2_0_tx_gain", table_kind::gain, {31}, {}, &ar9280_2_0_tx_gain},
    {"ar9280_2_0_tx_gain_high_power", table_kind::gain, {31}, {}, &ar9280_2_0_tx_gain_high_power},
    {"ar9285_1_2_tx_gain", table_kind::gain, {37}, {}, &ar9285_1_2_tx_gain},
    {"ar9285_1_2_tx_gain_high_power", table_kind::gain, {37}, {}, &ar9285_1_2_tx_gain_high_power},
    {"ar9285_2_0_tx_gain", table_kind::gain, {37}, {}, &ar9285_2_0_tx_gain},
    {"ar9285_2_0_tx_gain_high_power", table_kind::gain, {37}, {}, &ar9285_2_0_tx_gain_high_power},
    {"ar9271_tx_gain", table_kind::gain, {33}, {}, &ar9271_tx_gain},
    {"ar9271_tx_gain_high_power", table_kind::gain, {33}, {}, &ar9271_tx_gain_high_power},
    {"ar9287_1_1_rx_gain", table_kind::gain, {258}, {}, &ar9287_1_1_rx_gain},
    {"ar9287_1_1_tx_gain", table_kind::gain, {45}, {}, &ar9287_1_1_tx_gain},
    {"ar5416_2_1_addac", table_kind::words, {36}, {}, &ar5416_2_1_addac},
    {"ar5416_2_2_addac", table_kind::words, {36}, {}, &ar5416_2_2_addac},
    {"ar9160_1_0_addac", table_kind::words, {31}, {}, &ar9160_1_0_addac},
    {"ar9160_1_1_addac", table_kind::words, {31}, {}, &ar9160_1_1_addac},
    {"ar5416_bank6tpc_vals", table_kind::words, {32}, {}, &ar5416_bank6tpc_vals},
    {"ar9160_bank6tpc_vals", table_kind::words, {32}, {}, &ar9160_bank6tpc_vals},
    {"ar5416_bank6_vals", table_kind::words, {32}, {}, &ar5416_bank6_vals},
    {"ar5416_bb_rfgain_vals_2g", table_kind::words, {64}, {}, &ar5416_bb_rfgain_vals_2g},
    {"ar5416_bb_rfgain_vals_5g", table_kind::words, {64}, {}, &ar5416_bb_rfgain_vals_5g},
    {"ar9280_2_0_serdes", table_kind::serdes, {10}, {serdes_regs}, &ar9280_2_0_serdes},
    {"ar9380_2_2_ini", table_kind::ini, {70, 460, 9}, {}, &ar9380_2_2_ini},
    {"ar9485_1_1_ini", table_kind::ini_2g, {54, 376, 0}, {}, &ar9485_1_1_ini},
    {"ar9380_2_2_rx_gain", table_kind::gain_one, {256}, {}, &ar9380_2_2_rx_gain},
    {"ar9380_2_2_rx_gain_wo_xlna", table_kind::gain_one, {256}, {}, &ar9380_2_2_rx_gain_wo_xlna},
    {"ar9485_1_1_rx_gain", table_kind::gain_one, {128}, {}, &ar9485_1_1_rx_gain},
    {"ar9380_2_2_tx_gain", table_kind::gain, {102}, {}, &ar9380_2_2_tx_gain},
    {"ar9380_2_2_tx_gain_high_ob_db", table_kind::gain, {102}, {}, &ar9380_2_2_tx_gain_high_ob_db},
    {"ar9380_2_2_tx_gain_low_ob_db", table_kind::gain, {102}, {}, &ar9380_2_2_tx_gain_low_ob_db},
    {"ar9380_2_2_tx_gain_high_power", table_kind::gain, {102}, {}, &ar9380_2_2_tx_gain_high_power},
    {"ar9485_1_1_tx_gain", table_kind::gain_one, {69}, {}, &ar9485_1_1_tx_gain},
    {"ar9380_2_2_serdes", table_kind::serdes, {3}, {}, &ar9380_2_2_serdes},
    {"ar9485_1_1_serdes", table_kind::serdes, {3}, {}, &ar9485_1_1_serdes},
    {"ar9380_def_rom", table_kind::rom, {ROM_TEMPLATE_BYTES}, {}, &ar9380_def_rom},
    {"ar9380_def_rom_h112", table_kind::rom, {ROM_TEMPLATE_BYTES}, {}, &ar9380_def_rom_h112},
    {"ar9380_def_rom_h116", table_kind::rom, {ROM_TEMPLATE_BYTES}, {}, &ar9380_def_rom_h116},
    {"ar9380_def_rom_x112", table_kind::rom, {ROM_TEMPLATE_BYTES}, {}, &ar9380_def_rom_x112},
    {"ar9380_def_rom_x113", table_kind::rom, {ROM_TEMPLATE_BYTES}, {}, &ar9380_def_rom_x113},
};

// One guard for all devices; a separate one for each would load the tables again and lose the
// arrays already kept.
constinit firmware_tables_once tables_once{};

unsigned section_count(table_kind kind)
{
    // An initialisation table has three sections even when its fast-clock one is empty, so keep
    // can index all three without asking.
    return kind == table_kind::ini || kind == table_kind::ini_2g ? 3 : 1;
}

unsigned columns_of(table_kind kind, unsigned section)
{
    switch (kind) {
    case table_kind::ini:
        // Only the per-band section carries two values beside the address; the common and
        // fast-clock rows carry one.
        return section == 0 ? 3 : 2;
    case table_kind::ini_2g:
        return 2;
    case table_kind::gain:
        return 3;
    case table_kind::gain_one:
        return 2;
    case table_kind::words:
    case table_kind::rom:
        return 1;
    case table_kind::serdes:
        return 2;
    }
    return 0;
}

// Adds up the expected rows for the report on an absent table: ar9380_2_2_ini gives 70 + 460 + 9 =
// 539.
uint32_t total_rows(const table_desc& t)
{
    uint32_t n = 0;
    for (unsigned s = 0; s < section_count(t.kind); s++)
        n += t.rows[s];
    return n;
}

// Returns null when the file fits its descriptor, otherwise the reason it does not. The section
// count is compared first because the loop uses it to index t.rows. keep does no checks of its own
// and relies on this having passed.
const char* check(const table_desc& t, const firmware_table& file)
{
    if (file.count != section_count(t.kind))
        return "wrong number of sections";
    for (unsigned s = 0; s < file.count; s++) {
        const firmware_table_section& sec = file.sections[s];
        if (sec.rows != t.rows[s])
            return "wrong number of rows";
        // An empty section may state any column count, since no value is ever read from it.
        if (sec.rows != 0 && sec.columns != columns_of(t.kind, s))
            return "wrong number of columns";
        // Bank words have no address column and may take any 32-bit value, so the counts are all
        // there is to check.
        if (t.kind == table_kind::words)
            continue;
        // keep narrows each value to a byte; without this test a larger one, such as 0x1ff, would
        // silently become 0xff.
        if (t.kind == table_kind::rom) {
            for (uint32_t r = 0; r < sec.rows; r++)
                if (firmware_table_value(sec, r, 0) > 0xff)
                    return "byte out of range";
            continue;
        }
        // Column 0 is a register address here. The initialisation and gain tables store it in 16
        // bits, so a larger value would be cut to a different register.
        for (uint32_t r = 0; r < sec.rows; r++)
            if (firmware_table_value(sec, r, 0) > 0xffff)
                return "address out of range";
        if (s >= 2)
            continue;
        const known_addresses& k = t.known[s];
        // Compares the leading rows in order, to catch a file of the right shape that holds
        // another table. Bounding i by the row count as well keeps a short section from being read
        // past its end.
        for (unsigned i = 0; i < k.count && i < sec.rows; i++)
            if (firmware_table_value(sec, i, 0) != k.first[i])
                return "first addresses differ";
        // Zero stands for an unknown last address, and an empty section has no last row: rows - 1
        // would wrap around.
        if (k.last != 0 && sec.rows != 0 && firmware_table_value(sec, sec.rows - 1, 0) != k.last)
            return "last address differs";
    }
    return nullptr;
}

uint16_t* addresses(const firmware_table_section& sec)
{
    // The lower bound of one avoids a zero-size allocation, which kmem does not accept, for
    // sections with no rows. KM_SLEEP may wait for memory, so loading must run where sleeping is
    // allowed.
    auto* a = static_cast<uint16_t*>(kmem_zalloc(sizeof(uint16_t) * max(sec.rows, 1u), KM_SLEEP));
    for (uint32_t r = 0; r < sec.rows; r++)
        a[r] = uint16_t(firmware_table_value(sec, r, 0));
    return a;
}

// Copies one column into its own array, since the tables are kept as parallel arrays in which
// index r means the same row. The column number must be below what columns_of gives for the
// section.
uint32_t* column(const firmware_table_section& sec, unsigned c)
{
    auto* v = static_cast<uint32_t*>(kmem_zalloc(sizeof(uint32_t) * max(sec.rows, 1u), KM_SLEEP));
    for (uint32_t r = 0; r < sec.rows; r++)
        v[r] = firmware_table_value(sec, r, c);
    return v;
}

// Kept for the life of the system: every device reads the same tables.
void keep(const table_desc& t, const firmware_table& file)
{
    const firmware_table_section* s = file.sections;
    switch (t.kind) {
    case table_kind::ini:
    case table_kind::ini_2g: {
        auto* ini = static_cast<athn_ini*>(t.target);
        ini->regs = addresses(s[0]);
        ini->vals_5g = column(s[0], 1);
        // With a single value column both bands point to the same array, so code that picks a band
        // needs no special case. The two pointers must then not be freed or changed as if they
        // were separate.
        ini->vals_2g = t.kind == table_kind::ini ? column(s[0], 2) : ini->vals_5g;
        ini->cmregs = addresses(s[1]);
        ini->cmvals = column(s[1], 1);
        ini->fastregs = addresses(s[2]);
        ini->fastvals = column(s[2], 1);
        // The counts are set after the arrays, here and in the other cases, so a count is non-zero
        // only once its pointers are in place.
        ini->nregs = s[0].rows;
        ini->ncmregs = s[1].rows;
        ini->nfastregs = s[2].rows;
        break;
    }
    case table_kind::gain:
    case table_kind::gain_one: {
        auto* g = static_cast<athn_gain*>(t.target);
        g->regs = addresses(s[0]);
        g->vals_5g = column(s[0], 1);
        // The same sharing as for the initialisation tables: gain_one has no third column to read.
        g->vals_2g = t.kind == table_kind::gain ? column(s[0], 2) : g->vals_5g;
        g->nregs = s[0].rows;
        break;
    }
    case table_kind::rom: {
        auto* rom = static_cast<athn_rom_template*>(t.target);
        // Template bytes arrive one per row as 32-bit values and are packed into a byte array;
        // check has made sure that each fits.
        auto* bytes = static_cast<uint8_t*>(kmem_zalloc(max(s[0].rows, 1u), KM_SLEEP));
        for (uint32_t r = 0; r < s[0].rows; r++)
            bytes[r] = uint8_t(firmware_table_value(s[0], r, 0));
        rom->bytes = bytes;
        rom->nbytes = s[0].rows;
        break;
    }
    case table_kind::words: {
        auto* w = static_cast<athn_addac*>(t.target);
        w->vals = column(s[0], 0);
        w->nvals = s[0].rows;
        break;
    }
    case table_kind::serdes: {
        auto* d = static_cast<athn_serdes*>(t.target);
        // Registers stay 32 bits wide here, unlike the 16-bit addresses of the other tables,
        // because athn_serdes is also built from the constant arrays for non-PCIe chips.
        d->regs = column(s[0], 0);
        d->vals = column(s[0], 1);
        d->nvals = s[0].rows;
        break;
    }
    }
}

} // namespace

// The device name serves the file lookup and the report, so with several devices it is the name of
// the one whose call does the reading. Tables for all chips are tried, whichever chip that device
// has.
void athn_load_tables(const char* device)
{
    firmware_tables_read_once(tables_once, [device] {
        kmem_array<char> absent(ABSENT_LINE);
        // The report is printed even if nothing was added, so the buffer has to be a valid empty
        // string from the start.
        absent[0] = '\0';
        for (const table_desc& t : tables) {
            // Both lambdas hold t by reference, which is enough because they are used only within
            // this turn of the loop.
            const auto checked = [&t](const firmware_table& file) { return check(t, file); };
            const auto take = [&t](const firmware_table& file) { keep(t, file); };
            // A table that fails is noted with its expected row count and the loop goes on, so one
            // missing file does not keep the others from loading.
            if (!firmware_table_try(ATHN_TABLE_DIR, device, t.name, checked, take))
                firmware_absent_add(absent.data(), ABSENT_LINE, t.name, 0, unsigned(total_rows(t)));
        }
        firmware_absent_print(absent.data(), device);
    });
}

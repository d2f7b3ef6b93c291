// Between addresses, names and the text of numbers.
#include "kern/debugger/ksyms.h"
#include "kern/debugger/private.h"
#include "kern/sync/pserialize.h"
#include "lib/string.h"

// Turns addresses into symbol names, names into values and numbers into text. Lookups go to the
// kernel's symbol tables through ksyms, and a symbol is handed around as its value, with 0 for
// none. The path for printing an address runs from db_printsym through db_symstr, which falls back
// to a bare number when no symbol is near enough. Number formatters come in pairs: one fills the
// caller's buffer, the other returns the text by value for use inside a print call.
db_number_text db_format_radix(int64_t value, bool with_prefix, int radix)
{
    db_number_text number;
    db_format_radix(number.text, sizeof(number.text), value, with_prefix, radix);
    return number;
}

void db_format_radix(char* buffer, size_t size, int64_t value, bool with_prefix, int radix)
{
    // The hex and octal conversions take unsigned numbers, so the sign is printed apart from the
    // magnitude: -255 in radix 16 with a prefix becomes "-0xff".
    const char* sign = value < 0 ? "-" : "";
    // Negating after the conversion to unsigned also holds for the lowest int64_t, whose magnitude
    // doesn't fit the signed type.
    const uint64_t magnitude = value < 0 ? -uint64_t(value) : value;
    with_prefix = with_prefix && value != 0;
    // Radixes other than 16 and 8 print in decimal, where no prefix is added.
    if (radix == 16)
        snprintf(buffer, size, with_prefix ? "%s%#llx" : "%s%llx", sign, magnitude);
    else if (radix == 8)
        snprintf(buffer, size, with_prefix ? "%s%#llo" : "%s%llo", sign, magnitude);
    else
        snprintf(buffer, size, "%s%llu", sign, magnitude);
}

db_number_text db_format_hex(int64_t value, bool with_prefix)
{
    return db_format_radix(value, with_prefix, 16);
}

db_number_text db_num_to_str(db_expr_t value)
{
    db_number_text number;
    db_num_to_strbuf(value, number.text, sizeof(number.text));
    return number;
}

void db_num_to_strbuf(db_expr_t value, char* buffer, size_t size)
{
    // Values print as unsigned 32-bit words, unlike the signed text of db_format_radix: -1 in
    // radix 16 gives ffffffff.
    const unsigned long word = uint32_t(value);
    if (db_radix == 16)
        snprintf(buffer, size, "%lx", word);
    else if (db_radix == 8)
        snprintf(buffer, size, "%lo", word);
    else
        snprintf(buffer, size, "%lu", word);
}

void ddb_init(int size, void* start, void* end) { ksyms_addsyms_elf(size, start, end); }

// Cuts "table:name" in two and returns the name. Without a colon the table is null; a name's own "::"
// between its scopes does not count.
static char* split_name(char* text, const char** table)
{
    // Works in the caller's buffer, putting a zero byte over the colon. "kern:a::b" gives table
    // "kern" and name "a::b"; in "a::b" the pair is skipped and the table stays null.
    char* colon = text;
    while ((colon = strchr(colon, ':')) && colon[1] == ':')
        colon += 2;
    *table = colon ? text : nullptr;
    if (!colon)
        return text;
    *colon = '\0';
    return colon + 1;
}

bool db_value_of_name(const char* qualified_name, db_expr_t* value)
{
    // A copy is needed because split_name writes into its text. Names longer than 127 characters
    // are cut.
    char text[128];
    strlcpy(text, qualified_name, sizeof(text));
    const char* table;
    const char* name = split_name(text, &table);
    unsigned long found;
    // External symbols are tried first, so a local one of the same name can't hide them. On
    // failure *value is left as it was.
    if (ksyms_getval_unlocked(table, name, nullptr, &found, KSYMS_EXTERN) != 0 &&
        ksyms_getval_unlocked(table, name, nullptr, &found, KSYMS_ANY) != 0)
        return false;
    *value = found;
    return true;
}

void db_sifting(char* text, int mode)
{
    const char* table;
    const char* pattern = split_name(text, &table);
    (void)ksyms_sift(table, pattern, mode, db_printf);
}

bool db_eqname(const char* name, const char* other, int c)
{
    // Matches outright or after one leading character c: with c as '_', "_main" equals "main".
    return strcmp(name, other) == 0 || (name[0] == c && strcmp(name + 1, other) == 0);
}

// Argument counts aren't known here, so the outputs stay untouched.
bool db_sym_numargs(db_sym_t, int*, char**) { return false; }

db_sym_t db_search_symbol(db_addr_t address, db_strategy strategy, db_expr_t* offset)
{
    const ksyms_table* table;
    const elf32_symbol* symbol = ksyms_nearest(address, strategy | KSYMS_CLOSEST, &table);
    *offset = symbol ? address - symbol->value : 0;
    return symbol ? symbol->value : 0;
}

void db_symbol_values(db_sym_t sym, const char** name, db_expr_t* value)
{
    const ksyms_table* table;
    // A db_sym_t is the symbol's value, so an exact lookup finds the symbol again. Zero means none
    // and gives a null name.
    const elf32_symbol* symbol = sym ? ksyms_nearest(sym, KSYMS_ANY | KSYMS_EXACT, &table) : nullptr;
    *name = symbol ? table->name_of(*symbol) : nullptr;
    if (value)
        *value = sym;
}

const char* db_symbol_name(db_addr_t address, db_strategy strategy, db_expr_t* offset)
{
    const ksyms_table* table;
    const elf32_symbol* symbol = ksyms_nearest(address, strategy | KSYMS_CLOSEST, &table);
    *offset = symbol ? address - symbol->value : 0;
    return symbol ? table->name_of(*symbol) : nullptr;
}

void db_symstr(char* buffer, size_t size, db_expr_t address, db_strategy strategy)
{
    // Held to the end, because the table and symbol found are still read while the text is being
    // written.
    pserialize_read_guard reading;
    const ksyms_table* table;
    const elf32_symbol* symbol = ksyms_nearest(address, strategy | KSYMS_CLOSEST, &table);
    // A return address can lie just past a function that ends in a call, and so at the start of
    // the next one. With f at 1000 and g at 1040 (hex), 1040 is looked up as 103f and shown as f
    // with offset 40, since the offset still counts from the real address.
    if (symbol && strategy == DB_STGY_PROC && symbol->value == vaddr_t(address))
        symbol = ksyms_nearest(address - 1, strategy | KSYMS_CLOSEST, &table);
    const uint32_t offset = symbol ? address - symbol->value : 0;
    if (!symbol || offset >= unsigned(db_maxoff) || symbol->value == 0)
        db_num_to_strbuf(address, buffer, size);
    else if (offset == 0)
        snprintf(buffer, size, "%s:%s", table->name, table->name_of(*symbol));
    else
        snprintf(buffer, size, "%s:%s+%s", table->name, table->name_of(*symbol),
                 db_format_radix(offset, true).text);
}

void db_printsym(db_expr_t address, db_strategy strategy, print_function print)
{
    char text[384]; // templates' names are long
    db_symstr(text, sizeof(text), address, strategy);
    print("%s", text);
}

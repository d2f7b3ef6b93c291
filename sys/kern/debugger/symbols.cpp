// Between addresses, names and the text of numbers.
#include "kern/debugger/ksyms.h"
#include "kern/debugger/private.h"
#include "lib/string.h"

db_number_text db_format_radix(int64_t value, bool with_prefix, int radix)
{
    const char* sign = value < 0 ? "-" : "";
    const uint64_t magnitude = value < 0 ? -uint64_t(value) : value;
    db_number_text number;
    if (radix == 16)
        snprintf(number.text, sizeof(number.text), with_prefix ? "%s%#llx" : "%s%llx", sign, magnitude);
    else if (radix == 8)
        snprintf(number.text, sizeof(number.text), with_prefix ? "%s%#llo" : "%s%llo", sign, magnitude);
    else
        snprintf(number.text, sizeof(number.text), "%s%llu", sign, magnitude);
    return number;
}

db_number_text db_num_to_str(db_expr_t value) { return db_format_radix(uint32_t(value), false); }

// Cuts "table:name" in two and returns the name. Without a colon the table is null.
static char* split_name(char* text, const char** table)
{
    char* colon = strchr(text, ':');
    *table = colon ? text : nullptr;
    if (!colon)
        return text;
    *colon = '\0';
    return colon + 1;
}

bool db_value_of_name(const char* qualified_name, db_expr_t* value)
{
    char text[DB_LINE_MAX];
    strlcpy(text, qualified_name, sizeof(text));
    const char* table;
    const char* name = split_name(text, &table);
    return ksyms_getval(table, name, reinterpret_cast<unsigned long*>(value), KSYMS_ANY) == 0;
}

void db_sifting(char* text, bool with_types)
{
    const char* table;
    const char* pattern = split_name(text, &table);
    ksyms_sift(table, pattern, with_types, db_printf);
}

const char* db_symbol_name(db_addr_t address, db_strategy strategy, db_expr_t* offset)
{
    const int types = strategy == DB_STGY_PROC  ? KSYMS_PROC
                      : strategy == DB_STGY_ANY ? KSYMS_ANY
                                                : KSYMS_EXTERN;
    vaddr_t value;
    const char* name = ksyms_getname(address, types, &value);
    *offset = name ? address - value : 0;
    return name;
}

void db_symstr(char* buffer, size_t size, db_expr_t address, db_strategy strategy)
{
    db_expr_t offset;
    const char* name = db_symbol_name(address, strategy, &offset);
    if (!name || unsigned(offset) >= unsigned(db_maxoff))
        strlcpy(buffer, db_num_to_str(address).text, size);
    else if (offset == 0)
        snprintf(buffer, size, "%s:%s", KSYMS_KERNEL_TABLE, name);
    else
        snprintf(buffer, size, "%s:%s+%s", KSYMS_KERNEL_TABLE, name, db_format_radix(offset, true).text);
}

void db_printsym(db_expr_t address, db_strategy strategy, print_function print)
{
    char text[128];
    db_symstr(text, sizeof(text), address, strategy);
    print("%s", text);
}

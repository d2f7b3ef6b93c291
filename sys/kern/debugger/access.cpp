// Typed reads and writes of memory, and of the kernel's globals by name.
//
// The listings find the kernel's lists through these, so that they run on whatever the memory holds: a global
// whose symbol is gone is an error at the prompt, not a fault.
#include "kern/debugger/private.h"

int64_t db_get_qvalue(db_addr_t address, size_t size, bool is_signed)
{
    uint64_t value = 0;
    if (size > sizeof(value))
        db_error("unnsupported size\n");
    db_read_bytes(address, size, &value);
    const uint64_t sign = is_signed && size > 0 ? uint64_t{1} << (8 * size - 1) : 0;
    return (value ^ sign) - sign;
}

db_expr_t db_get_value(db_addr_t address, size_t size, bool is_signed)
{
    return db_expr_t(db_get_qvalue(address, min(size, sizeof(db_expr_t)), is_signed));
}

void db_put_value(db_addr_t address, size_t size, db_expr_t value)
{
    const uint64_t wide = uint32_t(value);
    db_write_bytes(address, min(size, sizeof(wide)), &wide);
}

static db_addr_t address_of(const char* name, const char* complaint)
{
    db_expr_t value;
    if (!db_value_of_name(name, &value)) {
        db_printf(complaint, name);
        db_error(nullptr);
    }
    return value;
}

void* db_read_ptr(const char* name)
{
    void* pointer;
    db_read_bytes(address_of(name, "db_read_ptr: cannot find `%s'\n"), sizeof(pointer), &pointer);
    return pointer;
}

int db_read_int(const char* name)
{
    int value;
    db_read_bytes(address_of(name, "db_read_int: cannot find `%s'\n"), sizeof(value), &value);
    return value;
}

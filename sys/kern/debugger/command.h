// The debugger's commands, for subsystems that add their own.
#pragma once

#include "kern/debugger/ddb.h"

// What follows a command's name: [/modifiers] [address][,count]
struct db_request {
    db_expr_t address; // the current address if none was given
    bool have_address;
    db_expr_t count; // -1 if none was given
    const char* modifiers;

    bool has(char modifier) const;
    bool full() const { return modifiers[0] == 'f'; }

    template <typename T>
    T* object() const
    {
        return reinterpret_cast<T*>(address);
    }
};

inline constexpr unsigned DB_OWN_SYNTAX = 0x001; // the handler reads everything after the name
inline constexpr unsigned DB_MORE_WORDS = 0x002; // or everything after the count
inline constexpr unsigned DB_SET_DOT = 0x100;    // the last address shown becomes the current one
inline constexpr unsigned DB_NO_REPEAT = 0x200;  // an empty line does not repeat it

// In an entry without a handler: the list in which the next word is looked up.
inline constexpr unsigned DB_IN_SAME_LIST = 0x004;
inline constexpr unsigned DB_IN_SHOW_LIST = 0x008;
inline constexpr unsigned DB_IN_MACHINE_LIST = 0x010;

using db_handler = void(const db_request& rq);

// A table ends with a null name. Handlers run with the machine stopped, and may be abandoned at any point.
struct db_cmd_entry {
    const char* name;
    db_handler* handler;
    unsigned flags = 0;
};

enum db_command_list : unsigned { DDB_BASE_CMD, DDB_SHOW_CMD, DDB_MACH_CMD, DDB_LIST_COUNT };

// Registering sleeps for memory. ENOENT for a list that does not exist.
int db_register_tbl(unsigned list_number, const db_cmd_entry* table);
// EINVAL for such a list, ENOENT for a table that is not on it.
int db_unregister_tbl(unsigned list_number, const db_cmd_entry* table);

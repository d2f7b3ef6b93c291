// Tables that give numbers their names in dictionaries and messages.
#pragma once

#include <span>

struct sysmon_name {
    int number;
    const char* text;
};

// Null for a number that the table lacks.
inline const char* sysmon_name_of(std::span<const sysmon_name> table, int number)
{
    for (const sysmon_name& row : table) {
        if (row.number == number)
            return row.text;
    }
    return nullptr;
}

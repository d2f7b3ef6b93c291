// Reports of lock misuse, and the debugger's lock commands.
#pragma once

#include "lib/base.h"

using lock_printer = void (*)(const char* format, ...);

enum lockops_kind { LOCKOPS_SLEEP, LOCKOPS_SPIN };

struct lockops {
    const char* name;
    lockops_kind kind;
    void (*dump)(const void* lock, lock_printer print);
};

// Prints the report and panics; returns silently when another report is already under way.
void lockdebug_abort(const char* function, size_t line, const void* lock, const lockops* ops,
                     const char* message);
void lockdebug_dismiss();

void lockdebug_lock_print(const void* address, lock_printer print);
void lockdebug_show_all_locks(lock_printer print, const char* modifiers);
void lockdebug_show_lockstats(lock_printer print);

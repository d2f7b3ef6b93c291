/*
 * Prints a lock error, with the details supplied by the lock's own dump callback, and panics. One
 * counter lets only the first report through, and dismissing raises it beforehand so that later
 * errors stay silent.
 */
#include "kern/sync/lockdebug.h"

#include "kern/debugger/ddb.h"
#include "kern/sched/cpu.h"
#include "lib/atomic.h"

static constexpr size_t SYMBOL_TEXT_SIZE = 128;

static unsigned ld_panic; // lock errors so far; only the first is reported

void lockdebug_dismiss() { atomic_inc(&ld_panic); }

void lockdebug_abort(const char* function, size_t line, const void* lock, const lockops* ops,
                     const char* message)
{
    // Only one caller sees 1. An error met while the report is printed returns here instead of
    // recursing, so callers can get control back.
    if (atomic_inc_nv(&ld_panic) > 1)
        return;

    char where[SYMBOL_TEXT_SIZE];
    db_symstr(where, sizeof(where), reinterpret_cast<db_expr_t>(lock), DB_STGY_ANY);
    const int cpu = cpu_index(curcpu());
    printf("%s error: %s,%zu: %s\n\nlock address : %s\ncurrent cpu  : %18d\ncurrent lwp  : %#018lx\n",
           ops->name, function, line, message, where, cpu, reinterpret_cast<unsigned long>(curlwp));
    ops->dump(lock, printf);
    printf("\n");
    panic("lock error: %s: %s,%zu: %s: lock %p cpu %d lwp %p", ops->name, function, line, message, lock, cpu,
          curlwp);
}

void lockdebug_lock_print(const void* address, lock_printer print)
{
    constexpr uintptr_t FLAG_BITS = 0x7;

    print("WARNING: lock print is unreliable without LOCKDEBUG\n");
    char where[SYMBOL_TEXT_SIZE];
    db_symstr(where, sizeof(where), reinterpret_cast<db_expr_t>(address), DB_STGY_ANY);
    uintptr_t word;
    db_read_bytes(reinterpret_cast<db_addr_t>(address), sizeof(word), &word);
    // The low three bits are split off as flags: a word of 0x80001003 shows owner 0x80001000 and
    // bits 0x3.
    print("%s: possible owner: %p, bits: 0x%x\n", where, word & ~FLAG_BITS, word & FLAG_BITS);
}

void lockdebug_show_lockstats(lock_printer print)
{
    print("Sorry, kernel not built with the LOCKDEBUG option.\n");
}

void lockdebug_show_all_locks(lock_printer print, const char*) { lockdebug_show_lockstats(print); }

// The kernel's text output: console, message buffer, terminals and memory.
//
// Everything here may be called from any context, interrupt handlers included, unless it says otherwise.
// Formats are those of C without floating point; see lib/text_format.h.
#pragma once

#include "abi/syslog.h"
#include "lib/base.h"
#include "lib/text_format.h"

struct cpu_info;
struct device;
struct proc;
struct session;
struct tty;

// Destinations.
inline constexpr int TOCONS = 0x1;
inline constexpr int TOTTY = 0x2;
inline constexpr int TOLOG = 0x4;
inline constexpr int TODDB = 0x10;
inline constexpr int NOLOCK = 0x1000; // with TOTTY: the caller holds tty_lock
inline constexpr int NOTSTAMP = 0x2000;

extern const char* panicstr;        // null until the first panic
extern cpu_info* volatile paniccpu; // the processor that panicked first
extern int doing_shutdown;
extern int dumponpanic;
extern int log_ts_prec; // digits of the fraction in time stamps
extern int db_tee_msgbuf;
extern long panicstart, panicend; // where the panic message lies in the message buffer

// Where console output goes when no terminal has claimed it: the console driver, unless someone that owns
// the screen for a while (the debugger, a splash screen) puts its own routines here and restores them.
extern void (*v_putc)(int c);
extern void (*v_flush)();

void kprintf_init();

// To the console and the message buffer.
[[gnu::format(printf, 1, 2)]] void printf(const char* format, ...);
[[gnu::format(printf, 1, 0)]] void vprintf(const char* format, va_list args);
[[gnu::format(printf, 2, 3)]] void printf_flags(int flags, const char* format, ...);
[[gnu::format(printf, 2, 0)]] void vprintf_flags(int flags, const char* format, va_list args);
[[gnu::format(printf, 1, 2)]] void printf_tolog(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void printf_nolog(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void printf_nostamp(const char* format, ...);
[[gnu::format(printf, 2, 3)]] void device_printf(device* dev, const char* format, ...);
void twiddle();

// snprintf() and vsnprintf() are in lib/text_format.h.
// Sleeps. The text comes from kmem_alloc(), with a size of the result plus one.
[[gnu::format(printf, 2, 0)]] int vasprintf(char** text, const char* format, va_list args);

// Autoconfiguration messages; the boot flags decide which of them reach the console.
[[gnu::format(printf, 1, 2)]] void aprint_normal(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void aprint_verbose(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void aprint_naive(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void aprint_debug(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void aprint_error(const char* format, ...);
[[gnu::format(printf, 2, 3)]] void aprint_normal_dev(device* dev, const char* format, ...);
[[gnu::format(printf, 2, 3)]] void aprint_verbose_dev(device* dev, const char* format, ...);
[[gnu::format(printf, 2, 3)]] void aprint_naive_dev(device* dev, const char* format, ...);
[[gnu::format(printf, 2, 3)]] void aprint_debug_dev(device* dev, const char* format, ...);
[[gnu::format(printf, 2, 3)]] void aprint_error_dev(device* dev, const char* format, ...);
int aprint_get_error_count(); // and start counting again

// To the system logger, or to the console while there is none.
[[gnu::format(printf, 2, 3)]] void log(int priority, const char* format, ...);
[[gnu::format(printf, 2, 0)]] void vlog(int priority, const char* format, va_list args);
[[gnu::format(printf, 1, 2)]] void addlog(const char* format, ...);
void logpri(int priority);
void klogpri(int priority); // the caller holds the printf lock
void tablefull(const char* table, const char* hint);

// To a terminal; thread context only.
[[gnu::format(printf, 1, 2)]] void uprintf(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void uprintf_locked(const char* format, ...);     // with proc_lock held
[[gnu::format(printf, 2, 3)]] void ttyprintf(tty* tp, const char* format, ...); // with tty_lock held
// To the controlling terminal of a process that need not be the caller's, with proc_lock held.
[[gnu::format(printf, 2, 3)]] void uprintf_proc_locked(const proc* p, const char* format, ...);
session* tprintf_open(proc* p);
[[gnu::format(printf, 2, 3)]] void tprintf(session* handle, const char* format, ...);
void tprintf_close(session* handle);

// To the debugger's pager.
[[gnu::format(printf, 1, 2)]] void db_printf(const char* format, ...);
[[gnu::format(printf, 1, 0)]] void db_vprintf(const char* format, va_list args);

[[noreturn, gnu::format(printf, 1, 0)]] void vpanic(const char* format, va_list args);

// For callers that compose one line from several calls of kprintf().
void kprintf_lock();
void kprintf_unlock();
[[gnu::format(printf, 1, 0)]] int kprintf(const char* format, int flags, tty* tp, va_list args);
void putchar(int c, int flags, tty* tp);

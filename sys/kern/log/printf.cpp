// Where the kernel's messages go, and panic.
#include "kern/log/printf.h"

#include "abi/reboot.h"
#include "arch/mips/cpu.h"
#include "kern/alloc/kmem.h"
#include "kern/debugger/ddb.h"
#include "kern/device/root.h"
#include "kern/init/init.h"
#include "kern/log/msgbuf.h"
#include "kern/proc/proc.h"
#include "kern/sync/pserialize.h"
#include "kern/time/time.h"
#include "kern/tty/cons.h"
#include "kern/tty/tty.h"
#include "lib/atomic.h"
#include "lib/string.h"

// The body of a variadic function: runs the statement with the arguments after `format` as `args`.
#define WITH_ARGUMENTS(statement)                                                                            \
    va_list args;                                                                                            \
    va_start(args, format);                                                                                  \
    statement;                                                                                               \
    va_end(args)

const char* panicstr;
long panicstart, panicend;
int doing_shutdown;
int dumponpanic = 1;
int log_ts_prec = 7;
int db_tee_msgbuf;

// Keeps the pieces of one message together.
static mutex kprintf_mtx;
static bool kprintf_inited;

static bool needtstamp = true; // the next character begins a line
static int aprint_error_count;

void kprintf_init()
{
    mutex_init(&kprintf_mtx, MUTEX_DEFAULT, IPL_HIGH);
    kprintf_inited = true;
}

void kprintf_lock()
{
    if (kprintf_inited)
        mutex_spin_enter(&kprintf_mtx);
}

void kprintf_unlock()
{
    if (kprintf_inited)
        mutex_spin_exit(&kprintf_mtx);
}

namespace {

struct [[nodiscard]] kprintf_guard : noncopyable {
    kprintf_guard() { kprintf_lock(); }
    ~kprintf_guard() { kprintf_unlock(); }
};

struct device_sink : format_sink {
    int flags;
    tty* terminal;
};

} // namespace

void (*v_putc)(int c) = cnputc; // constant-initialised: an address
void (*v_flush)() = cnflush;

// A terminal that has claimed the console loses it at its first failure, and in a panic.
[[gnu::noinline]] static void put_on_claimed_console(int c)
{
    if (panicstr)
        constty = nullptr;
    if (constty) {
        pserialize_read_guard reading;
        if (tty* claimant = constty; claimant && tputchar(c, 0, claimant) < 0)
            atomic_cas_ptr(&constty, claimant, nullptr);
    }
    if (!constty)
        v_putc(c);
}

// Without a claimant or a panic, the character goes straight to the console.
static void put_on_console(int c)
{
    if (unlikely(panicstr || constty))
        return put_on_claimed_console(c);
    v_putc(c);
}

[[gnu::always_inline]] static inline void putone(int c, int flags, tty* tp)
{
    constexpr int DEL = 0x7f;
    if ((flags & TOTTY) && tp)
        tputchar(c, flags, tp);
    if ((flags & TOLOG) && c != '\0' && c != '\r' && c != DEL)
        logputchar(c);
    if (flags & TOCONS)
        put_on_console(c);
}

// What putone() does for each character of a run, for the console and the log alone. A run for the log
// leaves out what putone() keeps from it.
static void put_run(const char* text, size_t length, int flags)
{
    constexpr char DEL = 0x7f;
    if (flags & TOLOG) {
        for (size_t start = 0, i = 0;; i++) {
            const char c = i < length ? text[i] : '\0';
            if (c != '\0' && c != '\r' && c != DEL)
                continue;
            logputs(text + start, i - start);
            if (i >= length)
                break;
            start = i + 1;
        }
    }
    if (flags & TOCONS) {
        for (size_t i = 0; i < length; i++) {
            if (unlikely(panicstr || constty))
                put_on_console(text[i]);
            else
                v_putc(text[i]);
        }
    }
}

static bool is_run_target(int flags) { return !(flags & (TOTTY | TODDB)); }

static void put_string(const char* text, int flags, tty* tp)
{
    if (!is_run_target(flags)) {
        while (*text)
            putone(*text++, flags, tp);
        return;
    }
    put_run(text, strlen(text), flags);
}

// Out of line: once a line, and its buffer would give every character's path a large frame.
[[gnu::noinline]] static void addtstamp(int flags, tty* tp)
{
    constexpr int NANOSECOND_DIGITS = 9;
    timespec uptime;
    getnanouptime(&uptime);
    log_ts_prec = clamp(log_ts_prec, 0, NANOSECOND_DIGITS);

    long unit = 1;
    for (int digits = log_ts_prec; digits < NANOSECOND_DIGITS; digits++)
        unit *= 10;
    // Rounded, except into the next second.
    const long fraction = min(uptime.tv_nsec + unit / 2, 999'999'999L) / unit;

    char text[64];
    snprintf(text, sizeof(text), "[% 4jd.%.*ld] ", intmax_t{uptime.tv_sec}, log_ts_prec, fraction);
    put_string(text, flags, tp);
}

// Only the console and the log are stamped: their lines are the ones that needtstamp follows.
void putchar(int c, int flags, tty* tp)
{
    if (flags & (TOCONS | TOLOG)) {
        if (c == '\n')
            needtstamp = true;
        else if (c != '\0' && !(flags & NOTSTAMP) && std::exchange(needtstamp, false))
            addtstamp(flags, tp);
    }
    putone(c, flags, tp);
    if (flags & TODDB)
        db_putchar(c);
}

// As putchar() for each character, with the stamps at the beginnings of lines; runs between them are put out
// whole.
static void put_text(const char* text, size_t length, int flags, tty* tp)
{
    if (!(flags & (TOCONS | TOLOG)))
        return;
    const bool stamps = !(flags & NOTSTAMP);
    size_t start = 0;
    for (size_t i = 0; i < length; i++) {
        const char c = text[i];
        if (c == '\n') {
            needtstamp = true;
        } else if (c != '\0' && stamps && needtstamp) {
            put_run(text + start, i - start, flags);
            start = i;
            needtstamp = false;
            addtstamp(flags, tp);
        }
    }
    put_run(text + start, length - start, flags);
}

namespace {

// Characters for the console and the log are gathered, and put out a run at a time.
struct gathering_sink : format_sink {
    static constexpr size_t SIZE = 64;
    int flags;
    tty* terminal;
    size_t used;
    char text[SIZE];

    void put_out() { put_text(text, std::exchange(used, 0), flags, terminal); }
};

} // namespace

int kprintf(const char* format, int flags, tty* tp, va_list args)
{
    int count;
    if (is_run_target(flags)) {
        auto put = [](format_sink* self, char c) {
            auto* sink = static_cast<gathering_sink*>(self);
            sink->text[sink->used++] = c;
            if (sink->used == gathering_sink::SIZE)
                sink->put_out();
        };
        gathering_sink sink;
        sink.put = put;
        sink.flags = flags;
        sink.terminal = tp;
        sink.used = 0;
        count = format_text(&sink, format, args);
        sink.put_out();
    } else {
        auto put = [](format_sink* self, char c) {
            auto* sink = static_cast<device_sink*>(self);
            putchar(uint8_t(c), sink->flags, sink->terminal);
        };
        device_sink sink = {{put}, flags, tp};
        count = format_text(&sink, format, args);
    }
    v_flush();
    return count;
}

[[gnu::format(printf, 2, 3)]] static void print_locked(int flags, const char* format, ...)
{
    WITH_ARGUMENTS(kprintf(format, flags, nullptr, args));
}

static void wake_log_reader()
{
    if (!panicstr)
        logwakeup();
}

// The console and the message buffer

void vprintf_flags(int flags, const char* format, va_list args)
{
    kprintf_guard locked;
    kprintf(format, flags, nullptr, args);
}

void vprintf(const char* format, va_list args)
{
    vprintf_flags(TOCONS | TOLOG, format, args);
    wake_log_reader();
}

// These are called from inside the scheduler too, so they wake nobody.
void printf(const char* format, ...) { WITH_ARGUMENTS(vprintf_flags(TOCONS | TOLOG, format, args)); }
void printf_flags(int flags, const char* format, ...) { WITH_ARGUMENTS(vprintf_flags(flags, format, args)); }
void printf_tolog(const char* format, ...) { WITH_ARGUMENTS(vprintf_flags(TOLOG, format, args)); }
void printf_nolog(const char* format, ...) { WITH_ARGUMENTS(vprintf_flags(TOCONS, format, args)); }
void printf_nostamp(const char* format, ...)
{
    WITH_ARGUMENTS(vprintf_flags(TOCONS | NOTSTAMP, format, args));
}

void twiddle()
{
    static constexpr char twiddle_chars[] = "|/-\\";
    static unsigned position;
    printf_nostamp("%c\b", twiddle_chars[position++ % (sizeof(twiddle_chars) - 1)]);
}

// Autoconfiguration

static void print_for_device(int flags, device* dev, bool is_error, const char* format, va_list args)
{
    if (flags == 0)
        return;
    {
        kprintf_guard locked;
        if (dev)
            print_locked(flags, "%s: ", device_xname(dev));
        if (is_error) {
            aprint_error_count++;
            print_locked(TOLOG | NOTSTAMP, "autoconfiguration error: ");
        }
        kprintf(format, flags, nullptr, args);
    }
    if (flags & TOLOG)
        wake_log_reader();
}

static int normal_destinations()
{
    return (boothowto & (RB_QUIET | RB_SILENT)) && !(boothowto & RB_VERBOSE) ? TOLOG : TOCONS | TOLOG;
}

static int verbose_destinations() { return boothowto & RB_VERBOSE ? TOCONS | TOLOG : TOLOG; }
static int debug_destinations() { return boothowto & RB_DEBUG ? TOCONS | TOLOG : 0; }

static int naive_destinations()
{
    return (boothowto & (RB_QUIET | RB_SILENT | RB_VERBOSE)) == RB_QUIET ? TOCONS : 0;
}

#define APRINT_PAIR(name, destinations, is_error)                                                            \
    void name(const char* format, ...)                                                                       \
    {                                                                                                        \
        WITH_ARGUMENTS(print_for_device(destinations, nullptr, is_error, format, args));                     \
    }                                                                                                        \
    void name##_dev(device* dev, const char* format, ...)                                                    \
    {                                                                                                        \
        WITH_ARGUMENTS(print_for_device(destinations, dev, is_error, format, args));                         \
    }

APRINT_PAIR(aprint_normal, normal_destinations(), false)
APRINT_PAIR(aprint_verbose, verbose_destinations(), false)
APRINT_PAIR(aprint_naive, naive_destinations(), false)
APRINT_PAIR(aprint_debug, debug_destinations(), false)
APRINT_PAIR(aprint_error, normal_destinations(), true)

void device_printf(device* dev, const char* format, ...)
{
    WITH_ARGUMENTS(print_for_device(TOCONS | TOLOG, dev, false, format, args));
}

int aprint_get_error_count()
{
    kprintf_guard locked;
    return std::exchange(aprint_error_count, 0);
}

// The system log

void klogpri(int priority)
{
    char marker[16];
    snprintf(marker, sizeof(marker), "<%d>", priority);
    put_string(marker, TOLOG, nullptr);
}

void logpri(int priority)
{
    kprintf_guard locked;
    klogpri(priority);
}

static constexpr int NO_PRIORITY = -1;

static void write_log(int priority, int flags, tty* tp, const char* format, va_list args)
{
    {
        kprintf_guard locked;
        if (priority != NO_PRIORITY)
            klogpri(priority);
        kprintf(format, flags, tp, args);
    }
    wake_log_reader();
}

void vlog(int priority, const char* format, va_list args)
{
    write_log(priority, log_open ? TOLOG : TOLOG | TOCONS, nullptr, format, args);
}

void log(int priority, const char* format, ...) { WITH_ARGUMENTS(vlog(priority, format, args)); }
void addlog(const char* format, ...) { WITH_ARGUMENTS(vlog(NO_PRIORITY, format, args)); }

void tablefull(const char* table, const char* hint)
{
    if (hint)
        log(LOG_ERR, "%s: table is full - %s\n", table, hint);
    else
        log(LOG_ERR, "%s: table is full\n", table);
}

// Terminals

static session* session_with_terminal(const proc* p)
{
    return (p->tree_flags & PTF_CONTROLT) && p->pgrp->session->tty_vnode ? p->pgrp->session : nullptr;
}

// A session goes on naming the terminal that a revoke or a last close from outside has taken from it, and
// which may be another session's by now.
static void vuprintf(const proc* p, const char* format, va_list args)
{
    const session* s = session_with_terminal(p);
    if (!s)
        return;
    spin_guard held(tty_lock);
    if (s->tty && s->tty->session == s)
        kprintf(format, TOTTY | NOLOCK, s->tty, args);
}

void uprintf(const char* format, ...) { WITH_ARGUMENTS(vuprintf(curproc(), format, args)); }
void uprintf_locked(const char* format, ...) { WITH_ARGUMENTS(vuprintf(curproc(), format, args)); }
void uprintf_proc_locked(const proc* p, const char* format, ...)
{
    WITH_ARGUMENTS(vuprintf(p, format, args));
}
void ttyprintf(tty* tp, const char* format, ...)
{
    WITH_ARGUMENTS(kprintf(format, TOTTY | NOLOCK, tp, args));
}

session* tprintf_open(proc* p)
{
    mutex_guard held(proc_lock);
    session* s = session_with_terminal(p);
    if (s)
        proc_sesshold(s);
    return s;
}

void tprintf_close(session* handle)
{
    if (handle) {
        mutex_enter(&proc_lock);
        proc_sessrele(handle); // releases the lock
    }
}

// As for uprintf: the session may have lost its terminal since the handle was opened. The terminal is held
// from the test to the last character, inside the message's own lock.
static void vtprintf(const session* handle, const char* format, va_list args)
{
    {
        kprintf_guard locked;
        spin_guard held(tty_lock);
        tty* tp = handle && handle->tty_vnode && handle->tty && handle->tty->session == handle &&
                          ttycheckoutq_wlock(handle->tty, false)
                      ? handle->tty
                      : nullptr;
        klogpri(LOG_INFO);
        kprintf(format, TOLOG | TOTTY | NOLOCK, tp, args);
    }
    wake_log_reader();
}

void tprintf(session* handle, const char* format, ...) { WITH_ARGUMENTS(vtprintf(handle, format, args)); }

// The debugger

void db_vprintf(const char* format, va_list args)
{
    kprintf(format, TODDB, nullptr, args);
    if (db_tee_msgbuf)
        kprintf(format, TOLOG, nullptr, args);
}

void db_printf(const char* format, ...) { WITH_ARGUMENTS(db_vprintf(format, args)); }

// Panic

static void note_log_position(long* position)
{
    if (msgbuf_usable())
        *position = msgbufp->write_index;
}

static void print_panic_message(const char* format, va_list args)
{
    static char message[384];
    kprintf_guard locked;
    note_log_position(&panicstart);
    if (panicstr) {
        print_locked(TOCONS | TOLOG, "panic: ");
        kprintf(format, TOCONS | TOLOG, nullptr, args);
    } else {
        panicstr = message; // first, in case the formatting faults
        vsnprintf(message, sizeof(message), format, args);
        print_locked(TOCONS | TOLOG, "panic: %s", message);
    }
    print_locked(TOCONS | TOLOG, "\n");
    note_log_position(&panicend);
}

cpu_info* volatile paniccpu;

void vpanic(const char* format, va_list args)
{
    // From here on no other thread is to be scheduled. A second processor that panics meanwhile waits for
    // ever, so that one message and one dump describe the machine.
    curlwp->preempt_off_depth++;
    constexpr int PANIC_WAIT_US = 10;
    cpu_info* self = curcpu();
    while (atomic_cas_ptr(&paniccpu, static_cast<cpu_info*>(nullptr), self) != nullptr && paniccpu != self)
        delay(PANIC_WAIT_US);
    curlwp->private_flags |= LPF_BOUND;
    curcpu()->data.sched.flags |= SPCF_OFFLINE;

    int howto = RB_NOSYNC;
    if (std::exchange(doing_shutdown, 1))
        printf("Skipping crash dump on recursive panic\n");
    else if (dumponpanic)
        howto |= RB_DUMP;

    print_panic_message(format, args);
    db_panic();
    kern_reboot(howto, nullptr);
}

void panic(const char* format, ...) { WITH_ARGUMENTS(vpanic(format, args)); }

void kern_assert(const char* format, ...)
{
    if (panicstr)
        return;
    WITH_ARGUMENTS(vpanic(format, args));
}

int vasprintf(char** text, const char* format, va_list args)
{
    // Measuring consumes a list of arguments, so the second pass formats from a copy taken before it.
    va_list again;
    va_copy(again, args);
    const size_t size = vsnprintf(nullptr, 0, format, args) + 1;
    *text = static_cast<char*>(kmem_alloc(size, KM_SLEEP));
    const int length = vsnprintf(*text, size, format, again);
    va_end(again);
    return length;
}

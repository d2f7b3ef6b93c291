// What the files of the terminal layer share. Unless it says otherwise, everything here needs tty_lock.
#pragma once

#include "kern/fd/uio.h"
#include "kern/tty/tty.h"

struct proc;

// The most that is copied to or from a program at once, with the lock let go.
inline constexpr int TTY_CHUNK = 100;
inline constexpr size_t TTY_STATUS_SIZE = 200;
inline constexpr unsigned TAB_WIDTH = 8;

// What a character does to the output column, and whether it belongs in a word.
enum char_class : uint8_t {
    CLASS_ORDINARY,
    CLASS_CONTROL,
    CLASS_BACKSPACE,
    CLASS_NEWLINE,
    CLASS_TAB,
    CLASS_VERTICAL_TAB,
    CLASS_RETURN,
};
inline constexpr uint8_t CLASS_MASK = 0x3f;
inline constexpr uint8_t CLASS_IN_WORD = 0x40;

struct char_type_table {
    uint8_t of[256];
};
extern const char_type_table char_type;

inline char_class class_of(int c) { return char_class(char_type.of[c & TTY_CHARMASK] & CLASS_MASK); }

// Whether `c` is that control character. A quoted one never is.
inline bool is_key(const tty* tp, unsigned index, int c)
{
    return c == tp->termios.cc[index] && c != VDISABLE;
}

inline bool ends_line(const tty* tp, int c)
{
    return c == '\n' || is_key(tp, VEOF, c) || is_key(tp, VEOL, c) ||
           ((tp->termios.lflag & IEXTEN) && is_key(tp, VEOLALT, c));
}

inline int queued_input(const tty* tp) { return tp->rawq.count + tp->canq.count; }

// Echo and editing.
void ttyecho(int c, tty* tp);
void ttyrub(int c, tty* tp);
void ttyretype(tty* tp);
void tty_erase(tty* tp);
void tty_erase_word(tty* tp);
void tty_erase_line(tty* tp, int kill_character);

// Input.
void ttypend(tty* tp);
void tty_unblock_input(tty* tp);
int tty_readable(tty* tp);

// Output.
inline void tty_start_output(tty* tp)
{
    if (tp->oproc)
        tp->oproc(tp);
}
void tty_stop_output(tty* tp);
void tty_restart_output(tty* tp);
[[nodiscard]] int ttywait_timo(tty* tp, int ticks); // takes the lock

// Whether the request changes the modes, in the form of any release. Needs no lock.
bool tty_request_sets_modes(ioctl_word cmd);

// Job control.
bool tty_controls(const tty* tp, const proc* p);
bool tty_in_background(const tty* tp, const proc* p);
bool tty_can_stop_caller(int signo);                   // neither ignored, masked nor held back by a vfork
[[nodiscard]] int tty_stop_caller(tty* tp, int signo); // signals its group and pauses, letting the lock go
[[nodiscard]] int tty_stop_background_reader(tty* tp);
void tty_signals_init();
void tty_discard_signals(tty* tp); // takes proc_lock and tty_lock

// The status line. Building it needs proc_lock, and not tty_lock.
void ttygetinfo(tty* tp, bool from_signal, char* buffer, size_t size);
void ttyputinfo(tty* tp, const char* text);

// The part of a write that has been copied in but not yet queued. What is left at the end is given back to
// the request's count, so that a partial write reports exactly what went in.
class tty_chunk : noncopyable {
public:
    explicit tty_chunk(uio* io) : io_(io) {}
    ~tty_chunk() { io_->resid += left; }

    bool more() const { return left > 0 || io_->resid > 0; }

    void consume(int n)
    {
        next += n;
        left -= n;
    }

    // Lets the lock go.
    [[nodiscard]] int refill(int most)
    {
        const int n = min<size_t>(io_->resid, min(most, TTY_CHUNK));
        mutex_released unlocked(tty_lock);
        TRY(uiomove(bytes_, n, io_));
        next = bytes_;
        left = n;
        return 0;
    }

    const uint8_t* next = nullptr;
    int left = 0;

private:
    uio* const io_;
    uint8_t bytes_[TTY_CHUNK];
};

// The answer to a poll. If it is 0, the poller has been recorded.
struct tty_readiness {
    bool readable, writable, hung_up;
};
int tty_poll_result(int events, tty_readiness is, selinfo* readers, selinfo* writers, lwp* l);

// For event filters, which are called with the lock held only if the hint says so.
class [[nodiscard]] tty_filter_guard : noncopyable {
public:
    explicit tty_filter_guard(long hint);
    ~tty_filter_guard();

private:
    const bool was_locked_;
};

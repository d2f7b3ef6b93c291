// What becomes of a received character, and of a change of carrier.
#include "kern/tty/internal.h"

static constexpr int ERROR_MARK = 0xff; // with PARMRK, comes before a damaged character
static constexpr int BELL = control_key('G');

// What is left to do after one stage of input processing.
enum class then {
    go_on,   // to the next stage
    finish,  // the character is dealt with; as any character may, it restarts output
    restart, // it restarts output in any case
    stop,    // nothing at all
};

static bool input_flag(const tty* tp, uint32_t flags) { return tp->termios.iflag & flags; }
static bool local_flag(const tty* tp, uint32_t flags) { return tp->termios.lflag & flags; }

// Queues three characters: 0xff, 0, 0x41 for a damaged 'A'. The quotes keep them from acting as
// control keys.
static void mark_error(tty* tp, int c)
{
    putc(ERROR_MARK | TTY_QUOTE, &tp->rawq);
    putc(0 | TTY_QUOTE, &tp->rawq);
    putc(c | TTY_QUOTE, &tp->rawq);
    if (!local_flag(tp, ICANON))
        ttwakeup(tp);
}

static then handle_break(tty* tp)
{
    if (input_flag(tp, IGNBRK))
        return then::stop;
    if (input_flag(tp, BRKINT)) {
        ttyflush(tp, TTY_FLUSH_BOTH);
        ttysig(tp, TTYSIG_CONTROLLED, SIGINT);
        return then::stop;
    }
    // If none of the three flags claims the break, it goes on as an ordinary NUL.
    if (!input_flag(tp, PARMRK))
        return then::go_on;
    mark_error(tp, 0);
    return then::stop;
}

static then handle_errors(tty* tp, int* c)
{
    const int errors = *c & TTY_ERRORMASK;
    *c &= ~TTY_ERRORMASK;
    if (errors == 0) {
        // A genuine 0xff is doubled, so that a reader can tell it from the start of an error mark.
        // This is left out with ISTRIP, which takes the top bit off, and for a retyped character,
        // which has been through this stage before.
        const bool marking = (tp->termios.iflag & (IGNPAR | PARMRK | INPCK | ISTRIP)) == (PARMRK | INPCK);
        if (*c != ERROR_MARK || !marking || tp->is(tty::RETYPING))
            return then::go_on;
        putc(ERROR_MARK | TTY_QUOTE, &tp->rawq);
        putc(ERROR_MARK | TTY_QUOTE, &tp->rawq);
        if (!local_flag(tp, ICANON))
            ttwakeup(tp);
        return then::finish;
    }
    // A break shows up as a framing error on a NUL.
    if ((errors & TTY_FRAMING_ERROR) && *c == 0)
        return handle_break(tp);
    // A framing error always counts, a parity error only with INPCK.
    if (!(errors & TTY_FRAMING_ERROR) && !((errors & TTY_PARITY_ERROR) && input_flag(tp, INPCK)))
        return then::go_on;
    if (input_flag(tp, IGNPAR))
        return then::stop;
    if (input_flag(tp, PARMRK)) {
        mark_error(tp, *c);
        return then::stop;
    }
    *c = 0;
    return then::go_on;
}

// Tells the peer to stop or to go on, by whatever means the modes allow.
static void set_input_blocked(tty* tp, bool blocked)
{
    // Runs only if the key could be queued or the driver's hook agreed. After a failure the state
    // is unchanged, so the next call tries again.
    const auto record = [&] {
        tp->state = (tp->state & ~tty::INPUT_BLOCKED) | (blocked ? tty::INPUT_BLOCKED : 0u);
    };
    const uint8_t key = tp->termios.cc[blocked ? VSTOP : VSTART];
    if (input_flag(tp, IXOFF) && key != VDISABLE && putc(key, &tp->outq) == 0) {
        record();
        tty_start_output(tp);
    }
    if ((tp->termios.cflag & CHARDWAREFLOW) && tp->hwiflow && tp->hwiflow(tp, blocked))
        record();
}

// Not while a line is still being typed: no read could make room.
static void block_input_if_filling(tty* tp)
{
    // With a qsize of 1000 the peer is stopped once 500 characters are queued, and let go when
    // rawq is below 200. The gap keeps it from being switched back and forth.
    if (!tp->is(tty::INPUT_BLOCKED) && queued_input(tp) >= tp->qsize / 2 &&
        (!local_flag(tp, ICANON) || tp->canq.count > 0))
        set_input_blocked(tp, true);
}

void tty_unblock_input(tty* tp)
{
    if (tp->is(tty::INPUT_BLOCKED) && tp->rawq.count < tp->qsize / 5)
        set_input_blocked(tp, false);
}

static void toggle_discard(tty* tp, int c)
{
    if (local_flag(tp, FLUSHOUTPUT)) {
        tp->termios.lflag &= ~FLUSHOUTPUT;
    } else {
        ttyflush(tp, TTY_FLUSH_OUTPUT);
        ttyecho(c, tp);
        if (queued_input(tp) > 0)
            ttyretype(tp);
        // Set last, because the echoes above clear it.
        tp->termios.lflag |= FLUSHOUTPUT;
    }
    tty_start_output(tp);
}

static then handle_extended_keys(tty* tp, int c)
{
    if (is_key(tp, VLITERAL, c)) {
        // Leaves the cursor on the caret, so that the echo of the next character writes over it.
        if (local_flag(tp, ECHO) && local_flag(tp, ECHOE)) {
            ttyoutput('^', tp);
            ttyoutput('\b', tp);
        } else if (local_flag(tp, ECHO)) {
            ttyecho(c, tp);
        }
        tp->state |= tty::LITERAL_NEXT;
        return then::finish;
    }
    if (is_key(tp, VDISCARDOUT, c)) {
        toggle_discard(tp, c);
        return then::stop;
    }
    return then::go_on;
}

static then handle_signal_keys(tty* tp, int c)
{
    const int signo = is_key(tp, VINTR, c)   ? SIGINT
                      : is_key(tp, VQUIT, c) ? SIGQUIT
                      : is_key(tp, VSUSP, c) ? SIGTSTP
                                             : 0;
    if (signo == 0)
        return then::go_on;
    // Flushing comes first, or the echo of the key would be thrown away with the rest of the
    // output. The suspend key drops only input.
    if (!local_flag(tp, NOFLSH))
        ttyflush(tp, signo == SIGTSTP ? TTY_FLUSH_INPUT : TTY_FLUSH_BOTH);
    ttyecho(c, tp);
    ttysig(tp, TTYSIG_CONTROLLED, signo);
    return then::finish;
}

// One character may be both, and then toggles.
static then handle_flow_keys(tty* tp, int c)
{
    if (is_key(tp, VSTOP, c) && !tp->is(tty::OUTPUT_STOPPED)) {
        tty_stop_output(tp);
        return then::stop;
    }
    if (is_key(tp, VSTART, c))
        return then::restart;
    return is_key(tp, VSTOP, c) ? then::stop : then::go_on;
}

static then map_newlines(const tty* tp, int* c)
{
    if (*c == '\r' && input_flag(tp, IGNCR))
        return then::finish;
    // At most one mapping applies: with both flags set, a return becomes a newline and a newline
    // becomes a return.
    if (*c == '\r' && input_flag(tp, ICRNL))
        *c = '\n';
    else if (*c == '\n' && input_flag(tp, INLCR))
        *c = '\r';
    return then::go_on;
}

static then handle_editing_keys(tty* tp, int c)
{
    const bool extended = local_flag(tp, IEXTEN);
    if (is_key(tp, VERASE, c))
        tty_erase(tp);
    else if (is_key(tp, VKILL, c))
        tty_erase_line(tp, c);
    else if (extended && is_key(tp, VWORDERASE, c))
        tty_erase_word(tp);
    else if (extended && is_key(tp, VRETYPE, c))
        ttyretype(tp);
    else if (extended && is_key(tp, VSTATUSREQ, c))
        ttysig(tp, TTYSIG_CONTROLLED, SIGINFO);
    else
        return then::go_on;
    return then::finish;
}

static then handle_special_keys(tty* tp, int* c)
{
    if (tp->is(tty::LITERAL_NEXT)) {
        // TTY_QUOTE makes the key and newline comparisons below fail, so the character reaches
        // store() whatever it is.
        tp->state &= ~tty::LITERAL_NEXT;
        *c |= TTY_QUOTE;
    }
    // The order decides who gets a character that is bound twice: extended keys, then signals,
    // then flow control, then editing. Newlines are mapped before editing, so the editing keys are
    // compared with the mapped character.
    then next = then::go_on;
    if (local_flag(tp, IEXTEN))
        next = handle_extended_keys(tp, *c);
    if (next == then::go_on && local_flag(tp, ISIG))
        next = handle_signal_keys(tp, *c);
    if (next == then::go_on && input_flag(tp, IXON))
        next = handle_flow_keys(tp, *c);
    if (next == then::go_on)
        next = map_newlines(tp, c);
    if (next == then::go_on && local_flag(tp, ICANON))
        next = handle_editing_keys(tp, *c);
    return next;
}

static void note_line_character(tty* tp, int c)
{
    if (ends_line(tp, c)) {
        // The finished line moves to canq, out of reach of the erase keys, which work on rawq
        // alone.
        tp->rocount = 0;
        catq(&tp->rawq, &tp->canq);
        ttwakeup(tp);
    } else if (tp->rocount++ == 0) {
        // The column where the first character is about to be echoed; erased_tab_width() counts
        // from it.
        tp->rocol = tp->column;
    }
    if (tp->is(tty::ERASING)) {
        tp->state &= ~tty::ERASING;
        ttyoutput('/', tp);
    }
    const unsigned column = tp->column;
    ttyecho(c, tp);
    // The prompt that follows an end of file writes over its echo.
    if (is_key(tp, VEOF, c) && local_flag(tp, ECHO))
        for (int n = min<int>(tp->column - column, 2); n > 0; n--)
            ttyoutput('\b', tp);
}

static void store(tty* tp, int c)
{
    // At the limit the new character is lost. Without IBELLFULL, all queued input and output go
    // with it; with it, the bell sounds only while the output queue is below its high-water mark.
    if (queued_input(tp) >= tp->qsize) {
        if (!input_flag(tp, IBELLFULL))
            ttyflush(tp, TTY_FLUSH_BOTH);
        else if (tp->outq.count < tp->hiwat)
            ttyoutput(BELL, tp);
        return;
    }
    putc(c, &tp->rawq);
    if (local_flag(tp, ICANON))
        return note_line_character(tp, c);
    ttwakeup(tp);
    ttyecho(c, tp);
}

static void count_input(tty* tp)
{
    tk_nin++;
    if (local_flag(tp, ICANON)) {
        tk_cancc++;
        tp->cancc++;
    } else {
        tk_rawcc++;
        tp->rawcc++;
    }
}

// For callers that already hold tty_lock; ttyinput() takes it for the others.
int ttyinput_wlock(int c, tty* tp)
{
    constexpr int EIGHTH_BIT = 0x80;
    // What is left over from a change of modes is older than this character and must go first.
    if (local_flag(tp, PENDINPUT))
        ttypend(tp);
    count_input(tp);

    then next = handle_errors(tp, &c);
    // Errors are judged on all eight bits, before ISTRIP takes the top one.
    if (next == then::go_on) {
        block_input_if_filling(tp);
        if (input_flag(tp, ISTRIP) && !tp->is(tty::RETYPING))
            c &= ~EIGHTH_BIT;
        if (!local_flag(tp, EXTPROC))
            next = handle_special_keys(tp, &c);
    }
    if (next == then::go_on)
        store(tp, c);

    // While output is stopped, a character that was stored or used as a key leaves it stopped,
    // unless IXANY is set or one key serves as both start and stop. A result of then::stop never
    // restarts output.
    const bool any_key_restarts = input_flag(tp, IXANY) || tp->termios.cc[VSTART] == tp->termios.cc[VSTOP];
    if (next == then::restart || (next != then::stop && (!tp->is(tty::OUTPUT_STOPPED) || any_key_restarts)))
        tty_restart_output(tp);
    return 0;
}

int ttyinput(int c, tty* tp)
{
    if (!(tp->termios.cflag & CREAD))
        return 0;
    spin_guard held(tty_lock);
    return ttyinput_wlock(c, tp);
}

// Runs what was typed before the change to canonical mode through the editor.
void ttypend(tty* tp)
{
    // Cleared first, or ttyinput_wlock() would call back here for each character. The queue is set
    // aside because the same characters go back into rawq as they are processed.
    tp->termios.lflag &= ~PENDINPUT;
    clist pending = clist_set_aside(&tp->rawq);
    for (int c; (c = getc(&pending)) != CLIST_END;) {
        tp->state |= tty::RETYPING; // a kill or a flush clears it
        ttyinput_wlock(c, tp);
    }
    tp->state &= ~tty::RETYPING;
}

// Returns 0 if the character was a flow key and has been acted on, else EAGAIN. Unlike in
// ttyinput(), a key that is both start and stop does not toggle here: it stops output each time.
int tty_try_xonxoff(tty* tp, uint8_t c)
{
    if (!input_flag(tp, IXON))
        return EAGAIN;
    spin_guard held(tty_lock);
    if (is_key(tp, VSTOP, c)) {
        tty_stop_output(tp);
    } else if (is_key(tp, VSTART, c)) {
        tp->state &= ~tty::OUTPUT_STOPPED;
        tty_start_output(tp);
    } else {
        return EAGAIN;
    }
    return 0;
}

int ttymodem(tty* tp, int on)
{
    spin_guard held(tty_lock);
    // A repeated report changes nothing, so a second loss sends no second hangup.
    if (bool(on) == tp->is(tty::CARRIER))
        return 1;
    tp->state ^= tty::CARRIER;
    if (on) {
        ttwakeup(tp);
    } else if (tp->is(tty::OPEN) && !tp->connected()) {
        // Reached only when the loss leaves an open terminal unconnected, the one case that
        // returns 0.
        ttysig(tp, TTYSIG_LEADER, SIGHUP);
        ttyflush(tp, TTY_FLUSH_BOTH);
        return 0;
    }
    return 1;
}

// Unlike ttymodem(), this acts even if the carrier has not changed, does not ask whether the
// terminal is open, and flushes nothing.
int nullmodem(tty* tp, int on)
{
    spin_guard held(tty_lock);
    tp->state = (tp->state & ~tty::CARRIER) | (on ? tty::CARRIER : 0u);
    if (tp->connected())
        return 1;
    ttysig(tp, TTYSIG_LEADER, SIGHUP);
    return 0;
}

// Echo, and the line editor of canonical mode.
#include "kern/tty/internal.h"

static constexpr int DELETE = control_key('?');

static bool local(const tty* tp, uint32_t flags) { return tp->termios.lflag & flags; }

static void output_text(tty* tp, const char* text)
{
    while (*text)
        ttyoutput(*text++, tp);
}

static void echo_queue(tty* tp, const clist* queue)
{
    int c;
    for (const uint8_t* at = firstc(queue, &c); at; at = nextc(queue, at, &c))
        ttyecho(c, tp);
}

void ttyecho(int c, tty* tp)
{
    // COUNT_TAB marks the silent echo of erased_tab_width(), which needs FLUSHOUTPUT to stay set.
    // Any other echo ends the discarding of output.
    if (!tp->is(tty::COUNT_TAB))
        tp->termios.lflag &= ~FLUSHOUTPUT;
    if (local(tp, EXTPROC) || !(local(tp, ECHO) || (c == '\n' && local(tp, ECHONL))))
        return;
    const int byte = c & TTY_CHARMASK;
    // Byte 3 comes out as ^C, and DELETE as ^? even without ECHOCONTROL. A quoted tab still
    // carries TTY_QUOTE, so it differs from '\t' and is shown as ^I.
    if (byte == DELETE || (local(tp, ECHOCONTROL) && byte < ' ' && c != '\t' && c != '\n')) {
        ttyoutput('^', tp);
        c = control_key(byte);
    }
    ttyoutput(c, tp);
}

void ttyretype(tty* tp)
{
    if (tp->termios.cc[VRETYPE] != VDISABLE)
        ttyecho(tp->termios.cc[VRETYPE], tp);
    ttyoutput('\n', tp);
    echo_queue(tp, &tp->canq);
    echo_queue(tp, &tp->rawq);
    tp->state &= ~tty::ERASING;
    // The line now stands undisturbed from column 0, so all of rawq can be rubbed out again.
    tp->rocount = tp->rawq.count;
    tp->rocol = 0;
}

// The width of a tab that has just been taken off the line: found by echoing the rest again, in silence.
static int erased_tab_width(tty* tp)
{
    // Say the line began in column 2 and held two letters and a tab. The column is now 8; echoing
    // the letters from rocol gives 4, so the tab was 4 wide.
    const unsigned after = std::exchange(tp->column, tp->rocol);
    tp->state |= tty::COUNT_TAB;
    tp->termios.lflag |= FLUSHOUTPUT;
    echo_queue(tp, &tp->rawq);
    tp->termios.lflag &= ~FLUSHOUTPUT;
    tp->state &= ~tty::COUNT_TAB;
    const unsigned before = std::exchange(tp->column, after);
    return min<int>(after - before, TAB_WIDTH);
}

// False if output has disturbed the line, so that it has to be typed afresh.
static bool rub_off_screen(int c, tty* tp)
{
    // The character has already left rawq. A tab can be measured only if all that remains was
    // echoed in one run from rocol.
    if (tp->rocount == 0 || (c == '\t' && tp->rocount < tp->rawq.count))
        return false;
    if (c == '\t') {
        for (int n = erased_tab_width(tp); n > 0; n--)
            ttyoutput('\b', tp);
        return true;
    }
    const bool quoted_blank = c == ('\t' | TTY_QUOTE) || c == ('\n' | TTY_QUOTE);
    const int width = class_of(c) == CLASS_ORDINARY ? 1 : quoted_blank || local(tp, ECHOCONTROL) ? 2 : 0;
    for (int n = 0; n < width; n++)
        output_text(tp, "\b \b");
    return true;
}

void ttyrub(int c, tty* tp)
{
    if (!local(tp, ECHO) || local(tp, EXTPROC))
        return;
    tp->termios.lflag &= ~FLUSHOUTPUT;
    if (local(tp, ECHOE)) {
        // ttyretype() has set rocount for the shortened line, so the decrement below must be
        // skipped.
        if (!rub_off_screen(c, tp))
            return ttyretype(tp);
    } else if (local(tp, ECHOPRINT)) {
        // Erased characters are printed between a backslash and a slash; note_line_character()
        // adds the slash when typing resumes.
        if (!tp->is(tty::ERASING))
            ttyoutput('\\', tp);
        tp->state |= tty::ERASING;
        ttyecho(c, tp);
    } else {
        ttyecho(tp->termios.cc[VERASE], tp);
    }
    tp->rocount--;
}

void tty_erase(tty* tp)
{
    if (tp->rawq.count > 0)
        ttyrub(unputc(&tp->rawq), tp);
}

void tty_erase_line(tty* tp, int kill_character)
{
    // Rubbing out one by one works only while the whole line stands undisturbed on the screen.
    if (local(tp, ECHOVKILL) && !local(tp, ECHOPRINT) && tp->rawq.count == tp->rocount) {
        while (tp->rawq.count > 0)
            tty_erase(tp);
    } else {
        ttyecho(kill_character, tp);
        if (local(tp, ECHOK | ECHOVKILL))
            ttyecho('\n', tp);
        ndflush(&tp->rawq, tp->rawq.count);
    }
    tp->rocount = 0;
    tp->state &= ~tty::EDITING_STATE;
}

static int last_typed(tty* tp)
{
    // The character is put back, so that tty_erase() can both remove it and rub it out.
    const int c = unputc(&tp->rawq);
    if (c != CLIST_END)
        putc(c, &tp->rawq);
    return c;
}

void tty_erase_word(tty* tp)
{
    const auto is_blank = [](int c) { return c == ' ' || c == '\t'; };
    const auto in_word = [](int c) { return char_type.of[c & TTY_CHARMASK] & CLASS_IN_WORD; };

    while (is_blank(last_typed(tp)))
        tty_erase(tp);
    // The last character goes whatever it is; the one before it says what kind of word this is.
    tty_erase(tp);
    const int kind = in_word(last_typed(tp));
    // A word ends at a blank or, with ALTWORDERASE, where the kind changes. A quoted blank does
    // not end it.
    for (int c; (c = last_typed(tp)) != CLIST_END && !is_blank(c); tty_erase(tp))
        if (local(tp, ALTWORDERASE) && in_word(c) != kind)
            break;
}

// Output processing, the water marks, and write().
#include "kern/device/devsw.h"
#include "kern/fd/event.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/time/time.h"
#include "kern/tty/internal.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"

// Moves bytes from writers and kernel messages to a terminal's output queue, and paces the writers
// against the device that drains it. ttwrite takes its data a chunk at a time; queue_chunk queues
// ordinary runs directly and passes other characters to ttyoutput, which expands or drops them and
// tracks the column. Once the queue passes hiwat or fills up, the writer sleeps on outcv until
// ttypull finds the count at or below lowat, or ttyflush empties the queue. The queue, column and
// state bits are shared under tty_lock, which ttwrite, ttrstrt, ttycheckoutq and tputchar take
// themselves.
static constexpr int TAKEN = -1;
static constexpr int END_OF_TRANSMISSION = control_key('D');

constexpr char_type_table char_type = [] {
    char_type_table table = {};
    for (int c = 0; c <= TTY_CHARMASK; c++) {
        if (c < ' ' || c == control_key('?'))
            table.of[c] = CLASS_CONTROL;
        else if (c == '_' || c > control_key('?') || isalnum(c))
            table.of[c] = CLASS_ORDINARY | CLASS_IN_WORD;
    }
    // These must follow the loop, which has already marked them CLASS_CONTROL.
    table.of['\b'] = CLASS_BACKSPACE;
    table.of['\t'] = CLASS_TAB;
    table.of['\n'] = CLASS_NEWLINE;
    table.of['\f'] = CLASS_VERTICAL_TAB;
    table.of['\r'] = CLASS_RETURN;
    return table;
}();

static bool output_flag(const tty* tp, uint32_t flags) { return tp->termios.oflag & flags; }
static bool discarding(const tty* tp) { return tp->termios.lflag & FLUSHOUTPUT; }

static void count_output(tty* tp, int n)
{
    tk_nout += n;
    tp->outcc += n;
}

// All or nothing, so that the caller can try again.
static bool queue_bytes(tty* tp, const char* bytes, int n)
{
    // While output is being discarded there is always room: the bytes are counted but not queued.
    if (!discarding(tp) && tp->outq.size - tp->outq.count < n)
        return false;
    if (!discarding(tp))
        b_to_q(bytes, n, &tp->outq);
    count_output(tp, n);
    return true;
}

static unsigned column_after(const tty* tp, int c)
{
    switch (class_of(c)) {
    case CLASS_ORDINARY:
        return tp->column + 1;
    case CLASS_BACKSPACE:
        return tp->column > 0 ? tp->column - 1 : 0;
    case CLASS_NEWLINE:
        // If neither flag is set, a newline only moves down and the column stands.
        return output_flag(tp, ONLCR | ONLRET) ? 0 : tp->column;
    case CLASS_RETURN:
        return 0;
    case CLASS_TAB:
        // The +1 makes a tab at a stop go on to the next: with a width of 8, column 5 gives 8 and
        // column 8 gives 16.
        return roundup2(tp->column + 1, TAB_WIDTH);
    default:
        return tp->column;
    }
}

// Returns TAKEN, or the character if the queue had no room for all it expands to. The column
// changes only after queueing succeeds, so the same character can be offered again.
int ttyoutput(int c, tty* tp)
{
    char byte = c;
    if (!output_flag(tp, OPOST))
        return queue_bytes(tp, &byte, 1) ? TAKEN : c;

    bool queued;
    if (byte == '\t' && output_flag(tp, OEXPANDTABS) && !(tp->termios.lflag & EXTPROC)) {
        // At column 5 with a width of 8 this queues three spaces. The byte stays a tab, so
        // column_after arrives at the same stop.
        queued = queue_bytes(tp, "        ", TAB_WIDTH - tp->column % TAB_WIDTH);
    } else if (byte == '\n' && output_flag(tp, ONLCR)) {
        queued = queue_bytes(tp, "\r\n", 2);
    } else {
        // The ONLCR test is already past, so a newline made here is not expanded to a pair.
        if (byte == '\r' && output_flag(tp, OCRNL))
            byte = '\n';
        if ((byte == END_OF_TRANSMISSION && output_flag(tp, ODROPEOT)) ||
            (byte == '\r' && output_flag(tp, ONOCR) && tp->column == 0))
            return TAKEN;
        queued = queue_bytes(tp, &byte, 1);
    }
    // The mask keeps a negative c from being returned as TAKEN.
    if (!queued)
        return c & TTY_CHARMASK;
    tp->column = column_after(tp, byte);
    return TAKEN;
}

int ttstart(tty* tp)
{
    tty_start_output(tp);
    return 0;
}

void ttrstrt(void* arg)
{
    tty* tp = static_cast<tty*>(arg);
    spin_guard held(tty_lock);
    tp->state &= ~tty::TIMEOUT;
    tty_start_output(tp);
}

void tty_stop_output(tty* tp)
{
    // A second stop does not reach the driver again.
    if (!tp->is(tty::OUTPUT_STOPPED)) {
        tp->state |= tty::OUTPUT_STOPPED;
        cdev_stop(tp, 0);
    }
}

void tty_restart_output(tty* tp)
{
    tp->termios.lflag &= ~FLUSHOUTPUT;
    tp->state &= ~tty::OUTPUT_STOPPED;
    tty_start_output(tp);
}

static void wake_writers(tty* tp)
{
    cv_broadcast(&tp->outcv);
    selnotify(&tp->wsel, 0, NOTE_SUBMIT);
}

// For the draining side to call after taking bytes from outq; the result says whether any remain.
bool ttypull(tty* tp)
{
    if (tp->outq.count <= tp->lowat)
        wake_writers(tp);
    return tp->outq.count != 0;
}

void ttyflush(tty* tp, int which)
{
    if (which & TTY_FLUSH_INPUT) {
        ndflush(&tp->canq, tp->canq.count);
        ndflush(&tp->rawq, tp->rawq.count);
        tp->state &= ~tty::EDITING_STATE;
        tp->rocount = 0;
        tp->rocol = 0;
        ttwakeup(tp);
    }
    if (which & TTY_FLUSH_OUTPUT) {
        tp->state &= ~tty::OUTPUT_STOPPED;
        // A nonzero argument tells the driver that this is a flush; tty_stop_output passes 0 for a
        // plain stop.
        cdev_stop(tp, which);
        ndflush(&tp->outq, tp->outq.count);
        wake_writers(tp);
    }
    // No read is going to find the input gone and let the peer go on.
    if (which & TTY_FLUSH_INPUT)
        tty_unblock_input(tp);
}

// Writers sleep above a second and a half's worth of output, and wake at half a second's.
void ttsetwater(tty* tp)
{
    constexpr int BITS_PER_CHARACTER = 10, GRAIN = 64;
    const int per_second = tp->termios.ospeed / BITS_PER_CHARACTER;
    // At 9600 baud with a qsize of 4096, lowat is 480 and hiwat is 1440 rounded up to 1472. At
    // speed 0 the lower bounds still keep them apart, at 128 and 512.
    tp->lowat = clamp(per_second / 2, tp->qsize / 32, tp->qsize / 4);
    tp->hiwat = roundup2(clamp(tp->lowat + per_second, tp->qsize / 8, tp->qsize * 2), GRAIN);
}

// Kernel messages

bool ttycheckoutq_wlock(tty* tp, bool wait)
{
    constexpr int MESSAGE_ALLOWANCE = 200;
    // A message may overrun hiwat by this much without waiting; beyond it, the queue must fall
    // back to hiwat itself.
    if (tp->outq.count <= tp->hiwat + MESSAGE_ALLOWANCE)
        return true;
    while (tp->outq.count > tp->hiwat) {
        tty_start_output(tp);
        if (!wait)
            return false;
        // A sleep that ends in a timeout or an error allows one last look at the queue before
        // giving up.
        wait = ttysleep(tp, &tp->outcv, true, hz) == 0;
    }
    return true;
}

bool ttycheckoutq(tty* tp, bool wait)
{
    spin_guard held(tty_lock);
    return ttycheckoutq_wlock(tp, wait);
}

static int put_message_character(int c, tty* tp)
{
    if (!tp->connected())
        return -1;
    // The return is sent whatever the output flags say, so the next line starts at the left even
    // without OPOST.
    if (c == '\n')
        ttyoutput('\r', tp);
    ttyoutput(c, tp);
    tty_start_output(tp);
    return 0;
}

int tputchar(int c, int flags, tty* tp)
{
    // With NOLOCK the caller already holds tty_lock.
    if (flags & NOLOCK)
        return put_message_character(c, tp);
    spin_guard held(tty_lock);
    return put_message_character(c, tp);
}

void ttyprintf_nolock(tty* tp, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kprintf(format, TOTTY | NOLOCK, tp, args);
    va_end(args);
}

// Writing

// Returns once the terminal is connected and job control lets the caller write to it.
static int wait_to_write(tty* tp, bool nonblock)
{
    // Each sleep or stop leads back to the top, because the connection and the foreground group
    // may have changed meanwhile.
    for (const proc* p = curproc();;) {
        if (!tp->connected()) {
            if (tp->is(tty::OPEN))
                return EIO;
            TRY(nonblock ? EWOULDBLOCK : ttysleep(tp, &tp->rawcv, true, 0));
        } else if ((tp->termios.lflag & TOSTOP) && tty_in_background(tp, p) && tty_can_stop_caller(SIGTTOU)) {
            // With no job control parent to continue the group, stopping could last for ever, so
            // the write fails instead.
            TRY(p->pgrp->job_count == 0 ? EIO : tty_stop_caller(tp, SIGTTOU));
        } else {
            return 0;
        }
    }
}

// Runs of ordinary characters are queued whole. Stops above the high-water mark, or when the queue is full.
static void queue_chunk(tty* tp, tty_chunk* chunk)
{
    while (chunk->left > 0 && tp->outq.count <= tp->hiwat) {
        int run = chunk->left;
        // scanc returns what is left from the first special character on: for "ab\ncd" that is 3,
        // so the run is 2. The next pass gets a run of 0 and hands the newline to ttyoutput.
        if (output_flag(tp, OPOST))
            run -= scanc(chunk->left, chunk->next, char_type.of, CLASS_MASK);
        int taken;
        if (run == 0) {
            taken = ttyoutput(*chunk->next, tp) == TAKEN;
        } else {
            // b_to_q returns the number of bytes that did not fit.
            taken = run - b_to_q(chunk->next, run, &tp->outq);
            tp->column += taken;
            count_output(tp, taken);
        }
        tp->rocount = 0;
        if (taken == 0)
            break;
        chunk->consume(taken);
    }
}

int ttwrite(tty* tp, uio* io, int ioflags)
{
    const bool nonblock = ioflags & VIO_NDELAY;
    tty_chunk chunk(io);
    spin_guard held(tty_lock);
    do {
        TRY(wait_to_write(tp, nonblock));
        if (discarding(tp)) {
            // Both the chunk and the request are emptied, so the discarded write ends as a
            // complete one.
            chunk.consume(chunk.left);
            io->resid = 0;
        } else if (chunk.left == 0) {
            TRY(chunk.refill(TTY_CHUNK));
        } else {
            queue_chunk(tp, &chunk);
            const int queued = tp->outq.count;
            tty_start_output(tp);
            // Sleeps only if starting output took nothing from the queue; otherwise there may be
            // room already, and the loop tries again.
            if (chunk.left > 0 && tp->outq.count == queued)
                TRY(nonblock ? EWOULDBLOCK : ttysleep(tp, &tp->outcv, true, 0));
        }
    } while (chunk.more());
    return 0;
}

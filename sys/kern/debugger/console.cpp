// The debugger's use of the polled console: paged output, and line editing with a history.
#include "kern/alloc/kmem.h"
#include "kern/debugger/private.h"
#include "kern/tty/cons.h"
#include "lib/string.h"

static constexpr char control(char letter) { return letter - '@'; }
static constexpr char BELL = control('G');
static constexpr char DEL = 0x7f;

static void send(const char* text, size_t length)
{
    while (length-- > 0)
        cnputc(*text++);
}

static void repeat(char c, int count)
{
    while (count-- > 0)
        cnputc(c);
}

// Output. Blanks are held back until something follows them.

static int db_output_position;
static int db_last_non_space;
static int db_output_line; // since the last pause

int db_print_position() { return db_output_position; }
void db_reset_pager() { db_output_line = 0; }

void db_force_whitespace()
{
    repeat(' ', db_output_position - db_last_non_space);
    db_last_non_space = db_output_position;
}

static bool line_is_full()
{
    constexpr int NARROWEST = 20;
    return db_max_width >= NARROWEST && db_output_position >= db_max_width;
}

void db_end_line()
{
    if (line_is_full())
        db_printf("\n");
}

// The pager's "q" is the only way to stop a listing.
void db_check_interrupt() {}

static void new_line()
{
    cnputc('\n');
    db_output_position = db_last_non_space = 0;
    db_output_line++;
    db_check_interrupt();
}

static void db_more()
{
    static constexpr char PROMPT[] = "--db_more--";
    constexpr int LENGTH = sizeof(PROMPT) - 1;
    send(PROMPT, LENGTH);
    const int key = cngetc();
    repeat('\b', LENGTH);
    repeat(' ', LENGTH);
    repeat('\b', LENGTH);

    const bool quit = key == 'q' || key == 'c';
    db_output_line = quit || key == ' ' ? 0 : db_output_line - 1;
    if (quit)
        db_error(nullptr);
}

void db_putchar(int c)
{
    if (db_recover && db_max_line > 2 && db_output_line >= db_max_line - 1)
        db_more();

    if (c == ' ') {
        db_output_position++;
    } else if (c == '\t') {
        db_output_position = roundup(db_output_position + 1, max(db_tab_stop_width, 1));
    } else if (c == '\n') {
        new_line();
    } else if (c == BELL) {
        cnputc(c);
    } else if (isprint(c)) {
        if (line_is_full())
            new_line();
        db_force_whitespace();
        cnputc(c);
        db_last_non_space = ++db_output_position;
        if (line_is_full())
            new_line();
    }
}

// The history: a ring of lines, each ended by a NUL, round which each new line overwrites the oldest. A place
// in it is told by its distance back from where the next line goes: 0 is the empty line after the newest.

static constexpr size_t DB_HISTORY_SIZE = 512;
static char db_history[DB_HISTORY_SIZE];
static size_t db_history_last; // where the next line goes
static size_t db_history_prev; // where the line stored last begins
static size_t db_history_used; // how much of the ring holds lines, the oldest perhaps cut short
static size_t db_history_curr; // the distance of the line being shown; PAST_OLDEST beyond them all

static constexpr size_t PAST_OLDEST = ~size_t{0};

static char& history_at(size_t distance)
{
    return db_history[(db_history_last + DB_HISTORY_SIZE - distance % DB_HISTORY_SIZE) % DB_HISTORY_SIZE];
}

static size_t distance_of(size_t position)
{
    return (db_history_last + DB_HISTORY_SIZE - position) % DB_HISTORY_SIZE;
}

// The line before the one at `distance`, or PAST_OLDEST if none is whole.
static size_t older_line(size_t distance)
{
    if (distance == PAST_OLDEST || distance + 1 > db_history_used)
        return PAST_OLDEST;
    size_t start = distance + 1; // its NUL
    while (start + 1 <= db_history_used && history_at(start + 1) != '\0')
        start++;
    // A line that reaches back to the ring's first byte is whole only if nothing has been overwritten yet.
    if (start == db_history_used && db_history_used == DB_HISTORY_SIZE)
        return PAST_OLDEST;
    return start;
}

static size_t line_length(size_t distance)
{
    size_t length = 0;
    while (history_at(distance - length) != '\0')
        length++;
    return length;
}

static size_t newer_line(size_t distance)
{
    if (distance == PAST_OLDEST) {
        size_t oldest = 0;
        for (size_t older; (older = older_line(oldest)) != PAST_OLDEST;)
            oldest = older;
        return oldest;
    }
    return distance == 0 ? 0 : distance - line_length(distance) - 1;
}

static void remember(const char* line, size_t length)
{
    db_history_prev = db_history_last;
    for (size_t i = 0; i <= length; i++) {
        db_history[db_history_last] = i < length ? line[i] : '\0';
        db_history_last = (db_history_last + 1) % DB_HISTORY_SIZE;
    }
    db_history_used = min(db_history_used + length + 1, DB_HISTORY_SIZE);
}

static bool is_newest_line(const char* line, size_t length, size_t distance)
{
    if (db_history_used == 0 || distance != distance_of(db_history_prev) || line_length(distance) != length)
        return false;
    for (size_t i = 0; i < length; i++) {
        if (history_at(distance - i) != line[i])
            return false;
    }
    return true;
}

// The line being edited: its buffer, the cursor, the end of the text and the end of the room for text. The
// screen's cursor is kept where db_lc is.
static char* db_lbuf_start;
static char* db_lc;
static char* db_le;
static char* db_lbuf_end;

static void move_to(char* position)
{
    repeat('\b', db_lc - position);
    send(db_lc, max<ptrdiff_t>(position - db_lc, 0));
    db_lc = position;
}

// Sends the text from `start`, where the screen's cursor is, blanks what lay beyond it, and goes back.
static void redraw(const char* start, int blanks)
{
    send(start, db_le - start);
    repeat(' ', blanks);
    repeat('\b', db_le + blanks - db_lc);
}

static void erase(char* start, char* end)
{
    move_to(start);
    memmove(start, end, db_le - end);
    db_le -= end - start;
    redraw(start, end - start);
}

static void insert(int key)
{
    if (db_le == db_lbuf_end)
        return cnputc(BELL);
    if (!isprint(key))
        return;
    memmove(db_lc + 1, db_lc, db_le++ - db_lc);
    *db_lc = key;
    redraw(db_lc++, 0);
}

static void transpose()
{
    char* const second = min(db_lc, db_le - 1);
    if (second <= db_lbuf_start)
        return;
    move_to(second - 1);
    std::swap(second[-1], second[0]);
    move_to(second + 1);
}

// Beyond either end of the history lies an empty line.
static void recall(size_t distance)
{
    db_history_curr = distance;
    erase(db_lbuf_start, db_le);
    if (distance == PAST_OLDEST || distance == 0)
        return;
    for (size_t i = 0; history_at(distance - i) != '\0'; i++)
        insert(history_at(distance - i));
}

static void edit(int key)
{
    switch (key) {
    case control('A'):
        return move_to(db_lbuf_start);
    case control('B'):
        return move_to(max(db_lc - 1, db_lbuf_start));
    case control('D'):
        return erase(db_lc, min(db_lc + 1, db_le));
    case control('E'):
        return move_to(db_le);
    case control('F'):
        return move_to(min(db_lc + 1, db_le));
    case control('H'):
    case DEL:
        return erase(max(db_lc - 1, db_lbuf_start), db_lc);
    case control('K'):
        return erase(db_lc, db_le);
    case control('N'):
        if (db_history_curr != 0)
            recall(newer_line(db_history_curr));
        return;
    case control('P'):
        return recall(older_line(db_history_curr));
    case control('R'):
        send("^R\n", 3);
        return redraw(db_lbuf_start, 0);
    case control('T'):
        return transpose();
    case control('U'):
        return erase(db_lbuf_start, db_le);
    default:
        return insert(key);
    }
}

size_t db_readline(char* buffer, size_t size)
{
    db_force_whitespace();
    db_lbuf_start = db_lc = db_le = buffer;
    db_lbuf_end = buffer + size - 2;
    db_history_curr = 0;
    for (int key; (key = cngetc()) != '\n' && key != '\r';)
        edit(key);

    const size_t length = db_le - db_lbuf_start;
    if (length > 0 && !is_newest_line(buffer, length, db_history_curr))
        remember(buffer, length);
    db_history_curr = 0;
    strcpy(db_le, "\n");
    db_putchar('\n');
    return length + 1;
}

void db_read_line()
{
    static char db_line[DB_LINE_MAX];
    db_printf("db> ");
    const size_t length = db_readline(db_line, sizeof(db_line));
    db_set_line(db_line, db_line + length);
}

void* db_alloc(size_t size) { return kmem_alloc(size, KM_SLEEP); }
void* db_zalloc(size_t size) { return kmem_zalloc(size, KM_SLEEP); }
void db_free(void* block, size_t size) { kmem_free(block, size); }

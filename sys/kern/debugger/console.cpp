// The debugger's use of the polled console: paged output, and line editing with a history.
#include "dev/cons/cons.h"
#include "kern/alloc/kmem.h"
#include "kern/debugger/private.h"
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

// The history: lines with their NULs, oldest first. Old ones are pushed out at the front.

static char db_history[512];
static size_t db_history_last; // where the next line goes
static size_t db_history_prev; // the line stored last

static size_t line_before(size_t position)
{
    for (position--; position > 0 && db_history[position - 1] != '\0';)
        position--;
    return position;
}

static void remember(const char* line)
{
    const size_t size = strlen(line) + 1;
    while (db_history_last + size > sizeof(db_history)) {
        const size_t oldest = strlen(db_history) + 1;
        memmove(db_history, db_history + oldest, db_history_last -= oldest);
    }
    memcpy(db_history + db_history_last, line, size);
    db_history_prev = db_history_last;
    db_history_last += size;
}

namespace {

// Keeps the screen in step with the line.
class line_editor {
public:
    // Returns the length, with the newline that ends it.
    size_t read(char* buffer, size_t size)
    {
        text = buffer;
        capacity = size - 2;
        for (int key; (key = cngetc()) != '\n' && key != '\r';)
            edit(key);

        text[length] = '\0';
        const bool repeated = db_history_last > 0 && db_history_curr == int(db_history_prev) &&
                              strcmp(text, db_history + db_history_prev) == 0;
        if (length > 0 && !repeated)
            remember(text);
        strcpy(text + length, "\n");
        db_putchar('\n');
        return length + 1;
    }

private:
    void edit(int key)
    {
        switch (key) {
        case control('A'):
            return move_to(0);
        case control('B'):
            return move_to(max(cursor - 1, 0));
        case control('D'):
            return erase(cursor, min(cursor + 1, length));
        case control('E'):
            return move_to(length);
        case control('F'):
            return move_to(min(cursor + 1, length));
        case control('H'):
        case DEL:
            return erase(max(cursor - 1, 0), cursor);
        case control('K'):
            return erase(cursor, length);
        case control('N'):
            return recall_newer();
        case control('P'):
            return recall(db_history_curr > 0 ? line_before(db_history_curr) : BEFORE_OLDEST);
        case control('R'):
            send("^R\n", 3);
            return redraw(0, 0);
        case control('T'):
            return transpose();
        case control('U'):
            return erase(0, length);
        default:
            return insert(key);
        }
    }

    void move_to(int position)
    {
        repeat('\b', cursor - position);
        send(text + cursor, max(position - cursor, 0));
        cursor = position;
    }

    // Sends the line from `start`, where the screen's cursor is, and blanks what lay beyond it.
    void redraw(int start, int blanks)
    {
        send(text + start, length - start);
        repeat(' ', blanks);
        repeat('\b', length + blanks - cursor);
    }

    void erase(int start, int end)
    {
        move_to(start);
        memmove(text + start, text + end, length - end);
        length -= end - start;
        redraw(start, end - start);
    }

    void insert(int key)
    {
        if (length == capacity)
            return cnputc(BELL);
        if (!isprint(key))
            return;
        memmove(text + cursor + 1, text + cursor, length++ - cursor);
        text[cursor] = key;
        redraw(cursor++, 0);
    }

    void transpose()
    {
        const int second = min(cursor, length - 1);
        if (second < 1)
            return;
        move_to(second - 1);
        std::swap(text[second - 1], text[second]);
        move_to(second + 1);
    }

    void recall_newer()
    {
        if (db_history_curr == BEFORE_OLDEST)
            recall(0);
        else if (db_history_curr < int(db_history_last))
            recall(db_history_curr + strlen(db_history + db_history_curr) + 1);
    }

    // Beyond either end of the history lies an empty line.
    void recall(int position)
    {
        db_history_curr = position;
        erase(0, length);
        if (position == BEFORE_OLDEST || position == int(db_history_last))
            return;
        for (const char* c = db_history + position; *c; c++)
            insert(*c);
    }

    static constexpr int BEFORE_OLDEST = -1;

    char* text;
    int capacity, length = 0, cursor = 0;
    int db_history_curr = db_history_last;
};

} // namespace

size_t db_readline(char* buffer, size_t size)
{
    db_force_whitespace();
    return line_editor().read(buffer, size);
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

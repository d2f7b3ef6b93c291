// The line editor: the terminal is put in non-canonical mode while a line is typed, and the shell echoes
// and edits it itself. Escape sequences are read whole and either understood or dropped, so that none of
// their bytes reach the line.
#include "abi/tty.h"
#include "shell.h"

namespace {

constexpr char ESCAPE = 0x1b, DELETE = 0x7f, BELL = 0x07;
constexpr size_t HISTORY_SIZE = 100;
constexpr char CSI_FINAL_FIRST = 0x40, CSI_FINAL_LAST = 0x7e; // the bytes that end a control sequence
constexpr size_t FIRST_ROOM = 256; // a line's first buffer: the shell keeps no more for a short one

char* history[HISTORY_SIZE];
size_t history_count; // lines ever added; the last HISTORY_SIZE are kept

enum class key : uint8_t {
    none,
    enter,
    end_of_input,
    interrupt,
    erase,
    erase_forward,
    left,
    right,
    home,
    end,
    up,
    down,
    kill_to_end,
    kill_to_start,
    erase_word,
    redraw,
    text,
};

// The line grows its buffer as it is typed, so that the shell holds room for a long line only once one has
// been typed.
struct editor {
    const char* prompt;
    char* text = nullptr; // `room` bytes, of which the line holds `length`
    size_t room = 0;
    size_t length = 0, cursor = 0;
    size_t recalled = history_count; // the history line shown; history_count is the line being typed
    char* typed = nullptr;           // what was typed before walking the history
    bool overflowed = false;         // more was typed than a line holds: the line is refused at its end

    // False if a line of `wanted` bytes cannot be had: it would be too long, or there is no memory for it.
    bool make_room(size_t wanted)
    {
        if (wanted <= room)
            return true;
        if (wanted > MAX_LINE)
            return false;
        size_t grown = room ? room : FIRST_ROOM;
        while (grown < wanted)
            grown *= 2;
        grown = min(grown, MAX_LINE);
        char* moved = static_cast<char*>(realloc(text, grown));
        if (!moved)
            return false;
        text = moved;
        room = grown;
        return true;
    }

    static void out(const char* bytes, size_t count) { write_all(STDOUT, bytes, count); }
    static void out(char c) { out(&c, 1); }
    static void back(size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            out('\b');
    }

    // Rewrites the line from `from` on, where the cursor is, blanks `removed` old columns, and puts the
    // cursor at `cursor`.
    void refresh_from(size_t from, size_t removed)
    {
        out(text + from, length - from);
        for (size_t i = 0; i < removed; ++i)
            out(' ');
        back(length - cursor + removed);
    }

    void move_to(size_t position)
    {
        if (position < cursor)
            back(cursor - position);
        else
            out(text + cursor, position - cursor);
        cursor = position;
    }

    void insert(char c)
    {
        if (length == MAX_LINE || !make_room(length + 1)) {
            if (!overflowed)
                out(BELL);
            overflowed = true;
            return;
        }
        memmove(text + cursor + 1, text + cursor, length - cursor);
        text[cursor] = c;
        ++length;
        const size_t from = cursor++;
        if (cursor == length)
            out(c);
        else
            refresh_from(from, 0), back(0);
    }

    void erase_range(size_t from, size_t to)
    {
        if (from >= to)
            return;
        move_to(from);
        memmove(text + from, text + to, length - to);
        length -= to - from;
        refresh_from(from, to - from);
    }

    void replace_line(const char* with)
    {
        move_to(0);
        const size_t old_length = length;
        const size_t wanted = strnlen(with, MAX_LINE);
        if (!make_room(wanted))
            return out(BELL);
        length = wanted;
        memcpy(text, with, length);
        cursor = length;
        out(text, length);
        const size_t removed = old_length > length ? old_length - length : 0;
        for (size_t i = 0; i < removed; ++i)
            out(' ');
        back(removed);
    }

    void recall(size_t index)
    {
        const size_t oldest = history_count > HISTORY_SIZE ? history_count - HISTORY_SIZE : 0;
        if (index < oldest || index > history_count)
            return out(BELL);
        if (recalled == history_count) {
            free(typed);
            typed = copy_string(text, length);
        }
        recalled = index;
        replace_line(index == history_count ? (typed ? typed : "") : history[index % HISTORY_SIZE]);
    }

    size_t word_start() const
    {
        size_t at = cursor;
        while (at > 0 && text[at - 1] == ' ')
            --at;
        while (at > 0 && text[at - 1] != ' ')
            --at;
        return at;
    }
};

bool read_byte(char* c)
{
    for (;;) {
        const ssize_t count = read(STDIN, c, 1);
        if (count == 1)
            return true;
        if (count < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// The key an escape sequence stands for; unknown ones are read to their end and yield none.
key read_escape()
{
    char c;
    if (!read_byte(&c))
        return key::end_of_input;
    if (c != '[' && c != 'O')
        return key::none;
    int parameter = 0;
    for (;;) {
        if (!read_byte(&c))
            return key::end_of_input;
        if (c >= CSI_FINAL_FIRST && c <= CSI_FINAL_LAST)
            break;
        if (isdigit(c))
            parameter = 10 * parameter + (c - '0');
    }
    switch (c) {
    case 'A':
        return key::up;
    case 'B':
        return key::down;
    case 'C':
        return key::right;
    case 'D':
        return key::left;
    case 'H':
        return key::home;
    case 'F':
        return key::end;
    case '~':
        switch (parameter) {
        case 1:
        case 7:
            return key::home;
        case 4:
        case 8:
            return key::end;
        case 3:
            return key::erase_forward;
        }
    }
    return key::none;
}

key classify(char c, const termios& modes)
{
    if (c == '\r' || c == '\n')
        return key::enter;
    if (c == ESCAPE)
        return read_escape();
    if (c == DELETE || c == '\b' || static_cast<uint8_t>(c) == modes.cc[VERASE])
        return key::erase;
    if (static_cast<uint8_t>(c) == modes.cc[VINTR])
        return key::interrupt;
    switch (c) {
    case control_key('A'):
        return key::home;
    case control_key('B'):
        return key::left;
    case control_key('D'):
        return key::end_of_input;
    case control_key('E'):
        return key::end;
    case control_key('F'):
        return key::right;
    case control_key('K'):
        return key::kill_to_end;
    case control_key('L'):
        return key::redraw;
    case control_key('N'):
        return key::down;
    case control_key('P'):
        return key::up;
    case control_key('U'):
        return key::kill_to_start;
    case control_key('W'):
        return key::erase_word;
    }
    return static_cast<uint8_t>(c) < ' ' ? key::none : key::text;
}

void remember(const char* line, size_t length)
{
    if (length == 0)
        return;
    const char* last = history_count ? history[(history_count - 1) % HISTORY_SIZE] : nullptr;
    if (last && strlen(last) == length && strncmp(last, line, length) == 0)
        return;
    free(std::exchange(history[history_count % HISTORY_SIZE], copy_string(line, length)));
    ++history_count;
}

} // namespace

bool edit_line(const char* prompt, const char* fresh_prompt, string_builder& line, bool& interrupted)
{
    termios saved{};
    if (ioctl(STDIN, TIOCGETA, &saved) != 0) {
        // Not a terminal after all: read plainly.
        write_all(STDERR, prompt, strlen(prompt));
        char c;
        bool any = false;
        while (read_byte(&c)) {
            any = true;
            if (c == '\n')
                return true;
            line.put(c);
        }
        return any;
    }
    termios raw = saved;
    raw.lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    raw.iflag &= ~(ICRNL | INLCR);
    raw.cc[VMIN] = 1;
    raw.cc[VTIME] = 0;
    // Set before the prompt shows, so that nothing typed after it is echoed twice.
    ioctl(STDIN, TIOCSETA, &raw);

    auto* state = static_cast<editor*>(calloc(1, sizeof(editor)));
    new (state) editor{};
    editor& edit = *state;
    edit.prompt = prompt;
    edit.out(prompt, strlen(prompt));

    bool got_line = true;
    for (bool editing = true; editing;) {
        char c;
        if (!read_byte(&c)) {
            got_line = edit.length != 0;
            break;
        }
        switch (classify(c, saved)) {
        case key::enter:
            edit.move_to(edit.length);
            edit.out('\n');
            if (edit.overflowed) {
                dprintf(STDERR, "sh: line too long: at most %zu characters\n", MAX_LINE);
                edit.length = 0;
            }
            editing = false;
            break;
        case key::end_of_input:
            if (edit.length == 0) {
                edit.out('\n');
                got_line = false;
                editing = false;
            } else {
                edit.erase_range(edit.cursor, edit.cursor + (edit.cursor < edit.length));
            }
            break;
        case key::interrupt:
            edit.move_to(edit.length);
            edit.out("^C\n", 3);
            edit.length = edit.cursor = 0;
            edit.overflowed = false; // the refused line is gone: the next one starts afresh
            edit.recalled = history_count;
            edit.prompt = fresh_prompt;
            edit.out(fresh_prompt, strlen(fresh_prompt));
            interrupted = true;
            break;
        case key::erase:
            if (edit.cursor == 0)
                break;
            edit.erase_range(edit.cursor - 1, edit.cursor);
            break;
        case key::erase_forward:
            if (edit.cursor < edit.length)
                edit.erase_range(edit.cursor, edit.cursor + 1);
            break;
        case key::left:
            if (edit.cursor > 0)
                edit.move_to(edit.cursor - 1);
            break;
        case key::right:
            if (edit.cursor < edit.length)
                edit.move_to(edit.cursor + 1);
            break;
        case key::home:
            edit.move_to(0);
            break;
        case key::end:
            edit.move_to(edit.length);
            break;
        case key::up:
            edit.recall(edit.recalled - 1);
            break;
        case key::down:
            edit.recall(edit.recalled + 1);
            break;
        case key::kill_to_end:
            edit.erase_range(edit.cursor, edit.length);
            break;
        case key::kill_to_start:
            edit.erase_range(0, edit.cursor);
            break;
        case key::erase_word:
            edit.erase_range(edit.word_start(), edit.cursor);
            break;
        case key::redraw: {
            const size_t cursor = edit.cursor;
            edit.out('\n');
            edit.out(edit.prompt, strlen(edit.prompt));
            edit.out(edit.text, edit.length);
            edit.cursor = edit.length;
            edit.move_to(cursor);
            break;
        }
        case key::text:
            edit.insert(c);
            break;
        case key::none:
            break;
        }
    }
    ioctl(STDIN, TIOCSETA, &saved);
    if (got_line) {
        line.put(edit.text, edit.length);
        remember(edit.text, edit.length);
    }
    free(edit.typed);
    free(edit.text);
    free(state);
    return got_line;
}

// ed [-s] [-p prompt] [file]: the line editor. Addresses are numbers, . $ 'x /re/ ?re? with + and -,
// and ranges with , and ;. Commands: a c d e E f g G? i j k l m n p P q Q r s t u v w W = and !command
// is not offered. Errors print "?" (and with H, or -s off, why).
#include "regex.h"

namespace {

constexpr size_t MARKS = 26;

struct buffer {
    char** lines = nullptr; // lines[1..count]; lines[0] is unused
    long count = 0, capacity = 0;
};

buffer text, saved; // saved is the state before the last change, for u
long dot, saved_dot;
long marks[MARKS];
char* file_name;
char* last_pattern;
char* last_replacement;
bool modified, warned_of_quit, explain, silent;
const char* prompt;
const char* error_text;

line_reader* input;

[[noreturn]] void fail(const char* why);

// Running short of memory, in the editor's own records or in a search, is an error like any other: the
// command stops, and the buffer is left as it was, or as far as the command got, every line whole. What the
// command holds is given back first, as memory is what is short.
[[noreturn]] void fail_for_memory(regex* compiled = nullptr, void* held = nullptr)
{
    regex_free(compiled);
    free(held);
    fail(REGEX_OUT_OF_MEMORY);
}

void* allocate(size_t size)
{
    void* block = malloc(size);
    if (!block)
        fail_for_memory();
    return block;
}

// Null when memory runs out.
char* try_copy(const char* from, size_t length)
{
    char* made = static_cast<char*>(malloc(length + 1));
    if (made) {
        memcpy(made, from, length);
        made[length] = '\0';
    }
    return made;
}

char* copy(const char* from, size_t length)
{
    char* made = try_copy(from, length);
    if (!made)
        fail_for_memory();
    return made;
}

// False when memory runs out; the buffer is then unchanged.
[[nodiscard]] bool reserve(buffer& b, long count)
{
    if (count + 1 > b.capacity) {
        const long capacity = (count + 1) * 2;
        auto* lines = static_cast<char**>(realloc(b.lines, capacity * sizeof(char*)));
        if (!lines)
            return false;
        b.lines = lines;
        b.capacity = capacity;
    }
    return true;
}

void free_buffer(buffer& b)
{
    for (long i = 1; i <= b.count; ++i)
        free(b.lines[i]);
    free(b.lines);
    b = {};
}

// Takes the line over, or frees it when there is no room for it.
void insert_after(long after, char* line)
{
    if (!reserve(text, text.count + 1)) {
        free(line);
        fail_for_memory();
    }
    memmove(text.lines + after + 2, text.lines + after + 1, (text.count - after) * sizeof(char*));
    text.lines[after + 1] = line;
    ++text.count;
    modified = true;
}

void remove_lines(long first, long last)
{
    for (long i = first; i <= last; ++i)
        free(text.lines[i]);
    memmove(text.lines + first, text.lines + last + 1, (text.count - last) * sizeof(char*));
    text.count -= last - first + 1;
    modified = true;
    for (long& mark : marks)
        mark = mark >= first && mark <= last ? 0 : mark > last ? mark - (last - first + 1) : mark;
}

bool in_global_command; // the commands of g and v: u undoes the whole of it, so only g saves the state

// The copy is made whole before the old one goes, so that for want of memory u keeps its old meaning.
void checkpoint()
{
    if (in_global_command)
        return;
    buffer state;
    bool whole = reserve(state, text.count);
    for (long i = 1; whole && i <= text.count; ++i) {
        state.lines[i] = try_copy(text.lines[i], strlen(text.lines[i]));
        whole = state.lines[i] != nullptr;
        state.count += whole;
    }
    if (!whole) {
        free_buffer(state);
        fail_for_memory();
    }
    free_buffer(saved);
    saved = state;
    saved_dot = dot;
}

// Commands and addresses.

struct cursor {
    const char* at;
};

bool read_line(char** line)
{
    size_t length;
    const char* got = input->next(&length);
    if (!got)
        return false;
    *line = copy(got, length);
    return true;
}

// The delimited text after a / or ?, with the delimiter escaped; null if it does not end.
char* delimited(cursor& c, char delimiter)
{
    const char* start = c.at;
    size_t length = 0;
    char* out = static_cast<char*>(allocate(strlen(start) + 1));
    for (; *c.at && *c.at != delimiter; ++c.at) {
        if (*c.at == '\\' && c.at[1] == delimiter)
            ++c.at;
        else if (*c.at == '\\' && c.at[1])
            out[length++] = *c.at++;
        out[length++] = *c.at;
    }
    out[length] = '\0';
    if (*c.at == delimiter)
        ++c.at;
    return out;
}

regex* compile(char* pattern)
{
    if (*pattern) {
        free(last_pattern);
        last_pattern = pattern;
    } else {
        free(pattern);
        if (!last_pattern)
            fail("no previous pattern");
    }
    const char* error;
    regex* compiled = regex_compile(last_pattern, 0, &error);
    if (!compiled)
        fail(error);
    return compiled;
}

regex_result search_line(regex* compiled, long line)
{
    return regex_search(compiled, text.lines[line], strlen(text.lines[line]), 0, nullptr);
}

long search(cursor& c, char delimiter)
{
    regex* compiled = compile(delimited(c, delimiter));
    const long step = delimiter == '/' ? 1 : -1;
    for (long i = 1, line = dot; i <= text.count; ++i) {
        line = (line + step + text.count - 1) % text.count + 1;
        const regex_result result = search_line(compiled, line);
        if (result == regex_result::out_of_memory)
            fail_for_memory(compiled);
        if (result == regex_result::match) {
            regex_free(compiled);
            return line;
        }
    }
    regex_free(compiled);
    fail("no match");
}

// One address, or -1 if there is none here.
long parse_address(cursor& c)
{
    while (*c.at == ' ')
        ++c.at;
    long address = -1;
    if (isdigit(*c.at)) {
        address = 0;
        while (isdigit(*c.at))
            address = 10 * address + (*c.at++ - '0');
    } else if (*c.at == '.') {
        ++c.at, address = dot;
    } else if (*c.at == '$') {
        ++c.at, address = text.count;
    } else if (*c.at == '\'') {
        const char mark = c.at[1];
        if (mark < 'a' || mark > 'z' || !marks[mark - 'a'])
            fail("bad mark");
        c.at += 2, address = marks[mark - 'a'];
    } else if (*c.at == '/' || *c.at == '?') {
        const char delimiter = *c.at++;
        address = search(c, delimiter);
    }
    // Offsets: +n, -n, and bare + or - for one line.
    bool offset = false;
    while (*c.at == '+' || *c.at == '-' || *c.at == '^') {
        offset = true;
        const int sign = *c.at++ == '+' ? 1 : -1;
        long amount = 1;
        if (isdigit(*c.at)) {
            amount = 0;
            while (isdigit(*c.at))
                amount = 10 * amount + (*c.at++ - '0');
        }
        address = (address < 0 ? dot : address) + sign * amount;
    }
    // An offset that lands before the first line is a bad address, not a missing one.
    if (address > text.count || address < -1 || (offset && address < 0))
        fail("invalid address");
    return address;
}

struct range {
    long first, second;
    int given; // how many addresses were written
};

range parse_range(cursor& c)
{
    range r{dot, dot, 0};
    long address = parse_address(c);
    if (*c.at == ',' || *c.at == ';' || *c.at == '%') {
        const char separator = *c.at++;
        const long first = address >= 0 ? address : separator == '%' || separator == ',' ? 1 : dot;
        if (separator == ';')
            dot = first;
        const long second = separator == '%' ? -1 : parse_address(c);
        r = {first, second >= 0 ? second : address >= 0 && separator != '%' ? first : text.count, 2};
        if (address < 0 && second < 0 && separator != ';')
            r = {1, text.count, 2};
        return r;
    }
    if (address >= 0)
        r = {address, address, 1};
    return r;
}

// Files.

bool read_file_after(const char* name, long after, long* bytes)
{
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    line_reader lines(fd);
    lines.may_run_short = true;
    size_t length;
    *bytes = 0;
    for (const char* line; (line = lines.next(&length));) {
        char* made = try_copy(line, length);
        if (!made || !reserve(text, text.count + 1)) {
            free(made);
            lines.short_of_memory = true;
            break;
        }
        insert_after(after++, made);
        *bytes += static_cast<long>(length) + 1;
    }
    close(fd);
    dot = after;
    if (lines.short_of_memory) {
        free(std::exchange(lines.buffer, nullptr)); // fail() does not come back to the destructor
        fail_for_memory();
    }
    return true;
}

bool write_file(const char* name, long first, long last, bool append, long* bytes)
{
    const int fd = open(name, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0)
        return false;
    *bytes = 0;
    bool ok = true;
    for (long i = first; i <= last && ok && text.count; ++i) {
        const size_t length = strlen(text.lines[i]);
        ok = write_all(fd, text.lines[i], length) && write_all(fd, "\n", 1);
        *bytes += static_cast<long>(length) + 1;
    }
    return close(fd) == 0 && ok;
}

void show_count(long bytes)
{
    if (!silent)
        put_format("%ld\n", bytes);
}

// Printing.

void print_line(long line, char how)
{
    if (how == 'n')
        put_format("%ld\t", line);
    if (how != 'l') {
        put(text.lines[line]);
        put('\n');
        return;
    }
    for (const char* c = text.lines[line]; *c; ++c) {
        static constexpr char letters[] = "\\\a\b\f\n\r\t\v", names[] = "\\abfnrtv";
        const char* known = strchr(letters, *c);
        if (known && *c)
            put_format("\\%c", names[known - letters]);
        else if (!isprint(static_cast<unsigned char>(*c)))
            put_format("\\%03o", static_cast<unsigned char>(*c));
        else if (*c == '$')
            put("\\$");
        else
            put(*c);
    }
    put("$\n");
}

// s/re/replacement/[g][n][p]
void substitute(cursor& c, range r)
{
    const char delimiter = *c.at;
    char* replacement;
    regex* compiled;
    if (!delimiter || delimiter == ' ' || delimiter == '\n') {
        if (!last_replacement || !last_pattern)
            fail("no previous substitution");
        compiled = compile(copy("", 0));
        replacement = copy(last_replacement, strlen(last_replacement));
    } else {
        ++c.at;
        compiled = compile(delimited(c, delimiter));
        const char* start = c.at;
        while (*c.at && *c.at != delimiter) {
            if (*c.at == '\\' && c.at[1])
                ++c.at;
            ++c.at;
        }
        replacement = copy(start, c.at - start);
        if (strcmp(replacement, "%") == 0 && last_replacement) {
            free(replacement);
            replacement = copy(last_replacement, strlen(last_replacement));
        }
        if (*c.at == delimiter)
            ++c.at;
        char* kept = copy(replacement, strlen(replacement));
        free(last_replacement);
        last_replacement = kept;
    }
    bool global = false;
    long occurrence = 1;
    char print = 0;
    for (; *c.at; ++c.at) {
        if (*c.at == 'g')
            global = true;
        else if (isdigit(*c.at))
            occurrence = strtoll(c.at, const_cast<char**>(&c.at), 10), --c.at;
        else if (*c.at == 'p' || *c.at == 'n' || *c.at == 'l')
            print = *c.at;
        else
            fail("bad suffix");
    }
    bool any = false;
    for (long line = r.first; line <= r.second; ++line) {
        const char* old = text.lines[line];
        const size_t length = strlen(old);
        size_t at = 0, copied = 0;
        long found = 0;
        char* result = nullptr;
        size_t result_length = 0;
        auto give_up = [&] {
            free(replacement);
            fail_for_memory(compiled, result);
        };
        auto append = [&](const char* bytes, size_t count) {
            char* grown = static_cast<char*>(realloc(result, result_length + count + 1));
            if (!grown)
                give_up();
            result = grown;
            memcpy(result + result_length, bytes, count);
            result_length += count;
            result[result_length] = '\0';
        };
        regex_match groups[REGEX_GROUPS];
        bool changed = false;
        while (at <= length) {
            const regex_result outcome = regex_search(compiled, old, length, at, groups, true);
            if (outcome == regex_result::no_match)
                break;
            // The lines before this one keep their changes, which u takes back.
            if (outcome == regex_result::out_of_memory)
                give_up();
            const size_t start = static_cast<size_t>(groups[0].start),
                         end = static_cast<size_t>(groups[0].end);
            if (++found >= occurrence) {
                append(old + copied, start - copied);
                for (const char* r = replacement; *r; ++r) {
                    if (*r == '&') {
                        append(old + start, end - start);
                    } else if (*r == '\\' && r[1] >= '1' && r[1] <= '9') {
                        const regex_match& g = groups[*++r - '0'];
                        if (g.start >= 0)
                            append(old + g.start, g.end - g.start);
                    } else {
                        if (*r == '\\' && r[1])
                            ++r;
                        append(r, 1);
                    }
                }
                copied = end;
                changed = true;
                if (!global)
                    break;
            }
            at = end > start ? end : end + 1;
        }
        if (!changed) {
            free(result);
            continue;
        }
        append(old + copied, length - copied);
        // A newline in the replacement splits the line; the first piece takes the old line's place.
        long current = line;
        for (char* piece = result;;) {
            char* newline = strchr(piece, '\n');
            if (newline)
                *newline = '\0';
            char* made = try_copy(piece, strlen(piece));
            if (!made || (piece != result && !reserve(text, text.count + 1))) {
                free(made);
                give_up();
            }
            if (piece == result) {
                free(text.lines[current]);
                text.lines[current] = made;
            } else {
                insert_after(current++, made);
                ++r.second;
            }
            if (!newline)
                break;
            piece = newline + 1;
        }
        free(result);
        dot = current;
        line = current;
        modified = any = true;
    }
    regex_free(compiled);
    free(replacement);
    if (!any)
        fail("no match");
    if (print)
        print_line(dot, print);
}

void append_lines(long after)
{
    for (char* line; read_line(&line);) {
        if (strcmp(line, ".") == 0) {
            free(line);
            return;
        }
        insert_after(after++, line);
        dot = after;
    }
}

bool run_command(const char* command_line, bool in_global);

void global(cursor& c, range r, bool matching)
{
    if (r.given == 0)
        r = {1, text.count, 2};
    const char delimiter = *c.at++;
    if (!delimiter)
        fail("bad global");
    regex* compiled = compile(delimited(c, delimiter));
    const char* commands = *c.at ? c.at : "p";
    // Lines are marked first, since the commands may move them.
    char** marked = static_cast<char**>(calloc(text.count + 1, sizeof(char*)));
    if (!marked)
        fail_for_memory(compiled);
    long count = 0;
    for (long line = r.first; line <= r.second; ++line) {
        const regex_result result = search_line(compiled, line);
        if (result == regex_result::out_of_memory)
            fail_for_memory(compiled, marked);
        if ((result == regex_result::match) == matching)
            marked[count++] = text.lines[line];
    }
    regex_free(compiled);
    for (long i = 0; i < count; ++i) {
        long line = 0;
        for (long j = 1; j <= text.count && !line; ++j)
            if (text.lines[j] == marked[i])
                line = j;
        if (!line)
            continue;
        dot = line;
        in_global_command = true;
        run_command(commands, true);
        in_global_command = false;
    }
    free(marked);
}

// Where a failed command returns to: the loop that reads the next one. The buffer and the rest of the
// editor's state live in globals, and every command changes them only once it has checked its input, so
// nothing is left half done, but for a shortage of memory part way (see fail_for_memory()); what the
// command had allocated is lost.
void* recovery[5];

[[noreturn]] void fail(const char* why)
{
    error_text = why;
    put("?\n");
    if (explain)
        put_format("%s\n", why);
    flush_output();
    if (!isatty(STDIN))
        exit(1); // a script stops at its first error
    __builtin_longjmp(recovery, 1);
}

bool run_command(const char* command_line, bool in_global)
{
    cursor c{command_line};
    range r = parse_range(c);
    while (*c.at == ' ')
        ++c.at;
    const char command = *c.at ? *c.at++ : '\0';
    auto need_range = [&](long minimum) {
        if (r.first < minimum || r.second < r.first || r.second > text.count)
            fail("invalid address");
    };
    auto rest = [&]() {
        while (*c.at == ' ')
            ++c.at;
        return c.at;
    };
    long bytes;
    switch (command) {
    case '\0':
        if (r.given == 0)
            r.first = r.second = dot + 1;
        need_range(1);
        dot = r.second;
        print_line(dot, 'p');
        return true;
    case 'a':
    case 'i':
    case 'c': {
        checkpoint();
        long after = command == 'a' ? r.second : r.first - 1;
        if (command == 'c') {
            need_range(1);
            remove_lines(r.first, r.second);
            after = r.first - 1;
        } else if (command == 'i' && after < 0) {
            after = 0;
        }
        dot = after;
        append_lines(after);
        return true;
    }
    case 'd':
        need_range(1);
        checkpoint();
        remove_lines(r.first, r.second);
        dot = r.first <= text.count ? r.first : text.count;
        return true;
    case 'e':
    case 'E': {
        if (command == 'e' && modified && !warned_of_quit) {
            warned_of_quit = true;
            fail("buffer modified");
        }
        const char* name = *rest() ? rest() : file_name;
        if (!name)
            fail("no file name");
        checkpoint();
        if (name != file_name) {
            char* named = copy(name, strlen(name));
            free(file_name);
            file_name = named;
        }
        if (text.count)
            remove_lines(1, text.count);
        if (!read_file_after(file_name, 0, &bytes))
            fail("cannot open the file");
        show_count(bytes);
        modified = false;
        return true;
    }
    case 'f':
        if (*rest()) {
            char* named = copy(rest(), strlen(rest()));
            free(file_name);
            file_name = named;
        }
        put_format("%s\n", file_name ? file_name : "");
        return true;
    case 'g':
    case 'v':
        if (in_global)
            fail("nested global");
        if (r.given && text.count)
            need_range(1);
        checkpoint();
        global(c, r, command == 'g');
        return true;
    case 'H':
        explain = !explain;
        if (explain && error_text)
            put_format("%s\n", error_text);
        return true;
    case 'h':
        if (error_text)
            put_format("%s\n", error_text);
        return true;
    case 'j':
        if (r.given < 2)
            r.second = r.first + 1;
        need_range(1);
        if (r.first < r.second) {
            checkpoint();
            size_t length = 0;
            for (long i = r.first; i <= r.second; ++i)
                length += strlen(text.lines[i]);
            char* joined = static_cast<char*>(allocate(length + 1));
            joined[0] = '\0';
            for (long i = r.first; i <= r.second; ++i)
                strcat(joined, text.lines[i]);
            remove_lines(r.first + 1, r.second);
            free(text.lines[r.first]);
            text.lines[r.first] = joined;
        }
        dot = r.first;
        return true;
    case 'k':
        need_range(1);
        if (*c.at < 'a' || *c.at > 'z')
            fail("bad mark");
        marks[*c.at - 'a'] = r.second;
        return true;
    case 'l':
    case 'n':
    case 'p':
        need_range(1);
        for (long i = r.first; i <= r.second; ++i)
            print_line(i, command);
        dot = r.second;
        return true;
    case 'm':
    case 't': {
        need_range(1);
        cursor target_text{c.at};
        const long target = parse_address(target_text);
        if (target < 0 || (command == 'm' && target >= r.first && target < r.second))
            fail("invalid destination");
        checkpoint();
        const long count = r.second - r.first + 1;
        char** moved = static_cast<char**>(allocate(count * sizeof(char*)));
        // Everything is had before the buffer changes; a move needs no more room.
        for (long i = 0; i < count; ++i) {
            moved[i] = try_copy(text.lines[r.first + i], strlen(text.lines[r.first + i]));
            if (!moved[i] || (command == 't' && i == count - 1 && !reserve(text, text.count + count))) {
                for (long j = 0; j <= i; ++j)
                    free(moved[j]);
                fail_for_memory(nullptr, moved);
            }
        }
        long after = target;
        if (command == 'm') {
            remove_lines(r.first, r.second);
            if (target > r.second)
                after -= count;
        }
        for (long i = 0; i < count; ++i)
            insert_after(after + i, moved[i]);
        dot = after + count;
        free(moved);
        return true;
    }
    case 'P':
        prompt = prompt ? nullptr : "*";
        return true;
    case 'q':
    case 'Q':
        if (command == 'q' && modified && !warned_of_quit) {
            warned_of_quit = true;
            fail("buffer modified");
        }
        flush_output();
        exit(0);
    case 'r': {
        const char* name = *rest() ? rest() : file_name;
        if (!name)
            fail("no file name");
        checkpoint();
        if (!read_file_after(name, r.given ? r.second : text.count, &bytes))
            fail("cannot open the file");
        show_count(bytes);
        return true;
    }
    case 's':
        if (r.given == 0)
            r.first = r.second = dot;
        need_range(1);
        checkpoint();
        substitute(c, r);
        return true;
    case 'u': {
        buffer swapped = text;
        text = saved;
        saved = swapped;
        const long swapped_dot = dot;
        dot = saved_dot;
        saved_dot = swapped_dot;
        modified = true;
        return true;
    }
    case 'w':
    case 'W': {
        bool quit = false;
        if (command == 'w' && *c.at == 'q')
            quit = true, ++c.at;
        if (r.given == 0)
            r = {1, text.count, 2};
        else if (text.count)
            need_range(1);
        const char* name = *rest() ? rest() : file_name;
        if (!name)
            fail("no file name");
        if (!file_name)
            file_name = copy(name, strlen(name));
        if (!write_file(name, text.count ? r.first : 1, text.count ? r.second : 0, command == 'W', &bytes))
            fail("cannot write the file");
        show_count(bytes);
        modified = false;
        if (quit) {
            flush_output();
            exit(0);
        }
        return true;
    }
    case '=':
        put_format("%ld\n", r.given ? r.second : text.count);
        return true;
    }
    fail("unknown command");
}

// The file named at the start is read here, where its failures are errors like a command's; so is a name
// that could not be kept for want of memory.
[[noreturn]] void command_loop(bool read_named_file, bool name_kept)
{
    if (__builtin_setjmp(recovery)) {
        warned_of_quit = warned_of_quit && error_text && strcmp(error_text, "buffer modified") == 0;
        in_global_command = false;
    } else if (!name_kept) {
        fail_for_memory();
    } else if (read_named_file) {
        long bytes;
        if (read_file_after(file_name, 0, &bytes))
            show_count(bytes);
        else
            put_format("%s: %s\n", file_name, strerror(errno));
        modified = false;
    }
    for (;;) {
        if (prompt)
            put(prompt);
        flush_output();
        size_t length;
        const char* line = input->next(&length);
        if (!line)
            break;
        char* command = copy(line, length);
        run_command(command, false);
        free(command);
    }
    flush_output();
    exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    take_options(argc, argv, "sp:", {&silent, &prompt}, "[-s] [-p prompt] [file]");
    line_reader standard_input(STDIN); // lives as long as the program, since command_loop() never returns
    input = &standard_input;
    const bool named = optind < argc;
    if (named)
        file_name = try_copy(argv[optind], strlen(argv[optind]));
    command_loop(file_name != nullptr, !named || file_name);
}

// Buffered standard output, lines of input, and the escapes of echo and printf.
#include "abi/tty.h"
#include "runtime.h"

namespace {

constexpr size_t OUTPUT_BUFFER = 4096;
constexpr size_t FIRST_LINE_BUFFER = 1024;

char output[OUTPUT_BUFFER];
size_t output_used;
bool output_failed;

} // namespace

// A failed write is reported once and remembered: later output is dropped, and every later call
// returns false, so a check at the end of the program still learns of it.
bool flush_output()
{
    if (output_used && !output_failed && !write_all(STDOUT, output, output_used)) {
        output_failed = true;
        dprintf(STDERR, "%s: stdout: %s\n", program_name(), strerror(errno));
    }
    // Emptied even after a failure, since put relies on finding room after a flush.
    output_used = 0;
    return !output_failed;
}

// Flushes only when the buffer is full and more is to come, so the last bytes wait for a call of
// flush_output.
void put(const char* text, size_t length)
{
    while (length) {
        if (output_used == OUTPUT_BUFFER)
            flush_output();
        const size_t room = OUTPUT_BUFFER - output_used;
        const size_t taken = length < room ? length : room;
        memcpy(output + output_used, text, taken);
        output_used += taken;
        text += taken;
        length -= taken;
    }
}

void put(const char* text) { put(text, strlen(text)); }
void put(char c) { put(&c, 1); }

void put_format(const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    if (length < 0)
        return;
    if (static_cast<size_t>(length) < sizeof(text))
        return put(text, length);
    // More than the buffer holds (a long line or name): formatted again whole, not cut.
    char* whole = static_cast<char*>(malloc(length + 1));
    if (!whole)
        die("out of memory");
    // The first formatting used up the argument list, so it has to be started again.
    va_start(arguments, format);
    vsnprintf(whole, length + 1, format, arguments);
    va_end(arguments);
    put(whole, length);
    free(whole);
}

// Returns a line without its newline and without a terminator; `length` bounds it. It points into
// the buffer, so it holds only until the next call, which may move or reallocate the data. `ended`
// tells whether a newline closed the line. Null means the end of input or, with may_run_short,
// that memory ran out.
const char* line_reader::next(size_t* length)
{
    for (;;) {
        if (const char* newline = static_cast<const char*>(memchr(buffer + start, '\n', end - start))) {
            const char* line = buffer + start;
            *length = newline - line;
            start += *length + 1;
            ended = true;
            return line;
        }
        if (at_end) {
            if (start == end)
                return nullptr;
            const char* line = buffer + start;
            *length = end - start;
            start = end;
            ended = false;
            return line;
        }
        // No full line is left, so the partial one moves to the front to free room before the
        // buffer is made to grow.
        if (start > 0) {
            memmove(buffer, buffer + start, end - start);
            end -= start;
            start = 0;
        }
        if (end == capacity) {
            const size_t larger = capacity ? 2 * capacity : FIRST_LINE_BUFFER;
            char* grown = static_cast<char*>(realloc(buffer, larger));
            if (!grown && !may_run_short)
                die("out of memory");
            // realloc left the old block alone, so the partial line is still in the buffer.
            if (!grown) {
                short_of_memory = true;
                return nullptr;
            }
            buffer = grown;
            capacity = larger;
        }
        const ssize_t count = read(fd, buffer + end, capacity - end);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            failed = true;
        // A read error also counts as the end: what was already read is still handed out as a last
        // line, and `failed` tells the caller.
        if (count <= 0)
            at_end = true;
        else
            end += count;
    }
}

// `out` needs no more bytes than `text` has characters, as an escape never writes more than it
// reads. No terminator is added, and the result may contain zero bytes, so the caller must use the
// returned length.
size_t unescape(const char* text, char* out, bool* stopped)
{
    static constexpr struct {
        char letter, value;
    } escapes[] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                   {'r', '\r'}, {'t', '\t'}, {'v', '\v'}, {'\\', '\\'}};
    size_t length = 0;
    *stopped = false;
    for (const char* at = text; *at; ++at) {
        // A backslash that ends the text stands for itself.
        if (*at != '\\' || !at[1]) {
            out[length++] = *at;
            continue;
        }
        const char letter = *++at;
        if (letter == 'c') {
            *stopped = true;
            break;
        }
        if (letter == '0') {
            int value = 0;
            // Up to three octal digits follow the zero: \0101 gives 1, 8, then 65, the letter A.
            for (int digits = 0; digits < 3 && at[1] >= '0' && at[1] <= '7'; ++digits)
                value = 8 * value + (*++at - '0');
            out[length++] = static_cast<char>(value);
            continue;
        }
        bool known = false;
        for (const auto& escape : escapes) {
            if (escape.letter == letter) {
                out[length++] = escape.value;
                known = true;
            }
        }
        if (!known) {
            out[length++] = '\\';
            out[length++] = letter;
        }
    }
    return length;
}

int open_input(const char* name)
{
    if (strcmp(name, "-") == 0)
        return STDIN;
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        warn(name);
    return fd;
}

void close_input(int fd)
{
    if (fd != STDIN)
        close(fd);
}

// Only the first character of the answer counts; an empty line or the end of input means no.
bool ask(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vdprintf(STDERR, format, arguments);
    va_end(arguments);
    char first = 0, c;
    bool any = false;
    // Read byte by byte so that input after the newline stays for whoever reads next.
    while (read(STDIN, &c, 1) == 1 && c != '\n') {
        if (!any)
            first = c;
        any = true;
    }
    return first == 'y' || first == 'Y';
}

bool isatty(int fd)
{
    termios modes{};
    // The request for terminal modes succeeds only on a terminal.
    return ioctl(fd, TIOCGETA, &modes) == 0;
}

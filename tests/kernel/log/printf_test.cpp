// The message buffer as printf fills it: stamps at the beginnings of lines, and what the log leaves out.
#include "abi/syslog.h"
#include "kern/log/msgbuf.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/tty/tty.h"
#include "kern/vfs/vnode.h"
#include "kernel_test.h"
#include "lib/string.h"

// The buffer's text from `from` to its end, unwound.
static size_t text_since(int32_t from, char* out, size_t size)
{
    size_t length = 0;
    for (int32_t i = from; i != msgbufp->write_index && length + 1 < size; i = (i + 1) % msgbufp->text_size)
        out[length++] = msgbufp->text[i];
    out[length] = '\0';
    return length;
}

// "[   12.3456789] " at `text`; returns what follows it.
static const char* after_stamp(const char* text)
{
    if (text[0] != '[')
        return nullptr;
    const char* end = strchr(text, ']');
    return end && end[1] == ' ' ? end + 2 : nullptr;
}

// A message is put out in pieces; a line that ends at the end of one piece must still get its stamp at the
// beginning of the next, and the carriage return and the null character stay out of the log.
KERNEL_TEST(messages_in_the_log_are_stamped_line_by_line)
{
    constexpr size_t PIECE = 64;
    char long_line[PIECE * 2 + 8];
    for (size_t i = 0; i < sizeof(long_line) - 1; i++)
        long_line[i] = 'a' + i % 26;
    long_line[sizeof(long_line) - 1] = '\0';

    for (size_t lead = 56; lead < 66; lead++) {
        char first[PIECE + 8];
        memset(first, 'x', lead);
        first[lead] = '\0';
        printf_tolog("\n");
        const int32_t from = msgbufp->write_index;
        printf_tolog("%s\r%c\n%s\nend\n", first, 0, long_line);

        static char text[1024];
        text_since(from, text, sizeof(text));
        const char* rest = after_stamp(text);
        CHECK(rest);
        CHECK_EQ(strncmp(rest, first, lead), 0);
        CHECK_EQ(rest[lead], '\n');
        rest = after_stamp(rest + lead + 1);
        CHECK(rest);
        CHECK_EQ(strncmp(rest, long_line, strlen(long_line)), 0);
        rest += strlen(long_line);
        CHECK_EQ(rest[0], '\n');
        rest = after_stamp(rest + 1);
        CHECK(rest);
        CHECK_EQ(strcmp(rest, "end\n"), 0);
    }
}

// A line longer than the whole buffer pushes out only its own oldest characters: the newest text stays to be
// read, however long the line goes on.
KERNEL_TEST(a_line_longer_than_the_buffer_keeps_the_newest_text)
{
    const int32_t size = msgbufp->text_size;
    const auto unread = [=] { return (msgbufp->write_index - msgbufp->read_index + size) % size; };
    unsigned short_of_full = 0;
    for (int32_t i = 0; i < 2 * size; i++) {
        logputchar('a' + i % 26);
        // By now the line has overwritten all that came before it.
        if (i > size && unread() != size - 1)
            short_of_full++;
    }
    logputchar('\n');
    CHECK_EQ(short_of_full, 0u);
    CHECK_EQ(msgbufp->text[(msgbufp->write_index + size - 2) % size], 'a' + (2 * size - 1) % 26);
}

// The size letters narrow the argument as C's printf does: hh to a char, h to a short.
KERNEL_TEST(size_letters_narrow_the_argument)
{
    static constexpr struct {
        const char* format;
        int argument;
        const char* expected;
    } cases[] = {
        {"%hhu", -1, "255"},        {"%hhd", 0x180, "-128"},  {"%hhx", 0x1ff, "ff"}, {"%hu", -1, "65535"},
        {"%hd", 0x18000, "-32768"}, {"%u", -1, "4294967295"}, {"%d", -1, "-1"},
    };
    for (const auto& c : cases) {
        char text[16];
        snprintf(text, sizeof(text), c.format, c.argument);
        const bool right = strcmp(text, c.expected) == 0;
        if (!right)
            printf("%s of %#x gave %s, not %s\n", c.format, c.argument, text, c.expected);
        CHECK(right);
    }
}

// A session goes on naming a terminal that has been taken from it; its messages go there only while the
// terminal is still the session's.
KERNEL_TEST(tprintf_reaches_only_a_terminal_that_the_session_holds)
{
    tty* tp = tty_alloc();
    scope_exit free([&] { tty_free(tp); });
    tty_default_modes(tp);
    tp->state |= tty::OPEN | tty::CARRIER;
    tp->oproc = [](tty*) {};

    static session holder, taker;
    CHECK(rootvnode);
    holder.tty_vnode = rootvnode; // only tested for being set
    holder.tty = tp;
    tp->session = &taker;
    tprintf(&holder, "for the session that lost its terminal\n");
    CHECK_EQ(tp->outq.count, 0);
    tp->session = &holder;
    tprintf(&holder, "for the session that holds it\n");
    CHECK(tp->outq.count > 0);
    tp->session = nullptr;
}

/*
 * Keeps one global key sequence and enters the debugger when it is typed on the console's line.
 * Text with quote escapes is parsed into key codes, can be written back in the same form, and is
 * matched one key at a time. The progress of a match lives in the caller's cnm_state.
 */
#include "kern/tty/cons_magic.h"

#include "arch/mips/intr.h"
#include "kern/debugger/ddb.h"
#include "kern/tty/cons.h"

static constexpr uint8_t ESCAPE = '\'', ESCAPED_BREAK = 1, ESCAPED_NUL = 2;

struct magic_sequence {
    size_t length;
    uint16_t keys[CN_MAGIC_SIZE - 1];
};
static magic_sequence cn_magic;

int cn_set_magic(const char* text)
{
    magic_sequence parsed = {};
    while (int key = uint8_t(*text++)) {
        if (key == ESCAPE) {
            // A quote at the end escapes nothing; taking the NUL would run past the text.
            if (*text == '\0')
                return EINVAL;
            key = uint8_t(*text++);
            key = key == ESCAPED_BREAK ? CNC_BREAK : key == ESCAPED_NUL ? 0 : key;
        }
        if (parsed.length == countof(parsed.keys))
            return EINVAL;
        parsed.keys[parsed.length++] = key;
    }
    // Parsing is over by now, so a rejected text leaves the old sequence in force.
    spl_guard blocked(IPL_TTY);
    cn_magic = parsed;
    return 0;
}

int cn_get_magic(char* buffer, size_t size)
{
    size_t used = 0;
    const auto put = [&](char c) {
        if (used < size)
            buffer[used] = c;
        used++;
    };
    for (size_t i = 0; i < cn_magic.length; i++) {
        const int key = cn_magic.keys[i];
        if (key == ESCAPE || key == CNC_BREAK || key == 0)
            put(ESCAPE);
        put(key == CNC_BREAK ? ESCAPED_BREAK : key == 0 ? ESCAPED_NUL : key);
    }
    put('\0');
    return used <= size ? 0 : EINVAL;
}

bool cn_check_magic(dev_t dev, int key, cnm_state* state)
{
    if (!cn_tab || cn_tab->dev != dev)
        return false;
    // The sequence may have become shorter since the last key, so the progress is checked before
    // it serves as an index. An empty sequence matches nothing.
    if (state->matched >= cn_magic.length || key != cn_magic.keys[state->matched]) {
        state->matched = 0;
        return false;
    }
    if (++state->matched < cn_magic.length)
        return false;
    state->matched = 0;
    console_debugger();
    return db_fromconsole;
}

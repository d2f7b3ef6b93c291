/*
 * Runs a terminal emulation against an in-memory grid and records its side effects. Text written
 * through the fixture goes to the emulation's output hook, its replies are caught by a line
 * discipline put on the terminal, and its bell requests by a display that counts them. Both
 * records are statics of this file, cleared by the constructor, so two fixtures alive at once
 * would share them.
 */
#include "emulation_fixture.h"

#include "abi/errno.h"
#include "abi/wskbd.h"
#include "kern/alloc/kmem.h"
#include "kern/tty/tty.h"
#include "lib/string.h"

static char answered[256];
static unsigned answered_length, bell_count;

static ttyldisc answer_catcher = {
    .name = "catcher",
    .input =
        [](int c, tty*) {
            // One byte stays free for the terminator that answers() adds, so 255 characters are
            // kept and later ones dropped.
            if (answered_length + 1 < sizeof(answered))
                answered[answered_length++] = char(c);
            return 0;
        },
};

static const display_accessops bell_counter = {
    .ioctl =
        [](void*, void*, ioctl_word cmd, void*, int, lwp*) {
            if (cmd != KBDIOC_BELL)
                return EPASSON;
            bell_count++;
            return 0;
        },
};

emulation_fixture::emulation_fixture(const wsemul_ops* emulation, unsigned rows, unsigned columns,
                                     unsigned capabilities)
    : grid(*kmem_new<cell_grid>()), ops(emulation), config(), screen(), display()
{
    grid_init(&grid, rows, columns, capabilities);
    display.ops = &bell_counter;
    screen.display = &display;
    screen.config = &config;
    screen.terminal = tty_alloc();
    standard_discipline = std::exchange(screen.terminal->linesw, &answer_catcher);
    instance = ops->attach(false, &grid.type, &grid, 0, 0, &screen, grid_attr(7, 0, 0));
    answered_length = bell_count = 0;
}

emulation_fixture::~emulation_fixture()
{
    unsigned row, column;
    ops->detach(instance, &row, &column);
    // The terminal gets back the discipline it was allocated with before it is freed.
    screen.terminal->linesw = standard_discipline;
    tty_free(screen.terminal);
    kmem_delete(&grid);
}

void emulation_fixture::write(const uint8_t* bytes, size_t count, bool kernel)
{
    ops->output(instance, bytes, unsigned(count), kernel);
}

void emulation_fixture::write(const char* text, bool kernel)
{
    write(reinterpret_cast<const uint8_t*>(text), strlen(text), kernel);
}

const char* emulation_fixture::answers()
{
    // The returned string lasts until the next call overwrites it.
    static char copy[sizeof(answered)];
    memcpy(copy, answered, answered_length);
    copy[answered_length] = '\0';
    answered_length = 0;
    return copy;
}

unsigned emulation_fixture::bells() { return std::exchange(bell_count, 0); }

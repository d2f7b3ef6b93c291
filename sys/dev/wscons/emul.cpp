// The emulation registry, and the dumb emulation, which knows only a few control characters.
#include "dev/wscons/emul.h"

#include "abi/errno.h"
#include "dev/wscons/display.h"
#include "kern/alloc/kmem.h"
#include "lib/list.h"
#include "lib/string.h"

namespace {

// The first is the default.
const wsemul_ops* const wsemul_conf[] = {&wsemul_vt100_ops, &wsemul_dumb_ops};

struct registered_emulation {
    const wsemul_ops* ops;
    int users;
    list_link<registered_emulation> link;
};

constinit list<registered_emulation, &registered_emulation::link> wsemuls;

registered_emulation* registered(const wsemul_ops* ops)
{
    return wsemuls.find([&](registered_emulation* entry) { return entry->ops == ops; });
}

} // namespace

const wsemul_ops* wsemul_pick(const char* name)
{
    if (!name)
        return wsemul_conf[0];
    if (auto* entry =
            wsemuls.find([&](registered_emulation* e) { return strcmp(e->ops->name, name) == 0; })) {
        entry->users++;
        return entry->ops;
    }
    for (const wsemul_ops* ops : wsemul_conf)
        if (strcmp(ops->name, name) == 0)
            return ops;
    return nullptr;
}

void wsemul_drop(const wsemul_ops* ops)
{
    if (auto* entry = registered(ops))
        entry->users--;
}

int wsemul_add(const wsemul_ops* ops)
{
    auto* entry = kmem_new<registered_emulation>();
    entry->ops = ops;
    wsemuls.push_front(entry);
    return 0;
}

int wsemul_remove(const wsemul_ops* ops)
{
    auto* entry = registered(ops);
    if (!entry)
        return ENOENT;
    if (entry->users != 0)
        return EBUSY;
    wsemuls.remove(entry);
    kmem_delete(entry);
    return 0;
}

// The dumb emulation

namespace {

struct dumb_emulation {
    const display_emulops* ops;
    void* cookie;
    void* callback_arg;
    unsigned rows, columns;
    unsigned row, column;
    cell_attr default_attr;
};

constinit dumb_emulation wsemul_dumb_console_emuldata;

void dumb_init(dumb_emulation* e, const screen_type* type, void* cookie, unsigned column, unsigned row,
               void* callback_arg, cell_attr attr)
{
    e->ops = type->ops;
    e->cookie = cookie;
    e->callback_arg = callback_arg;
    e->rows = type->rows;
    e->columns = type->columns;
    e->row = row;
    e->column = column;
    e->default_attr = attr;
}

void* wsemul_dumb_cnattach(const screen_type* type, void* cookie, unsigned column, unsigned row,
                           cell_attr attr)
{
    dumb_init(&wsemul_dumb_console_emuldata, type, cookie, column, row, nullptr, attr);
    return &wsemul_dumb_console_emuldata;
}

void* wsemul_dumb_attach(bool console, const screen_type* type, void* cookie, unsigned column, unsigned row,
                         void* callback_arg, cell_attr attr)
{
    if (console) {
        wsemul_dumb_console_emuldata.callback_arg = callback_arg;
        return &wsemul_dumb_console_emuldata;
    }
    auto* e = kmem_new<dumb_emulation>();
    dumb_init(e, type, cookie, column, row, callback_arg, attr);
    return e;
}

void dumb_newline(dumb_emulation* e)
{
    if (e->row + 1 < e->rows) {
        e->row++;
        return;
    }
    e->ops->copyrows(e->cookie, 1, 0, e->rows - 1);
    e->ops->eraserows(e->cookie, e->rows - 1, 1, e->default_attr);
}

void wsemul_dumb_output(void* instance, const uint8_t* bytes, unsigned count, bool)
{
    auto* e = static_cast<dumb_emulation*>(instance);
    e->ops->cursor(e->cookie, false, e->row, e->column);
    for (unsigned i = 0; i < count; i++) {
        const uint8_t c = bytes[i];
        switch (c) {
        case '\a':
            wsdisplay_emulbell(e->callback_arg);
            break;
        case '\b':
            if (e->column > 0)
                e->column--;
            break;
        case '\t': {
            const unsigned n = min(8 - e->column % 8, e->columns - 1 - e->column);
            if (n > 0)
                e->ops->erasecols(e->cookie, e->row, e->column, n, e->default_attr);
            e->column += n;
            break;
        }
        case '\n':
            dumb_newline(e);
            break;
        case '\v':
            if (e->row > 0)
                e->row--;
            break;
        case '\f':
            e->ops->eraserows(e->cookie, 0, e->rows, e->default_attr);
            e->row = e->column = 0;
            break;
        case '\r':
            e->column = 0;
            break;
        default:
            e->ops->putchar(e->cookie, e->row, e->column, c, e->default_attr);
            if (++e->column >= e->columns) {
                e->column = 0;
                dumb_newline(e);
            }
        }
    }
    e->ops->cursor(e->cookie, true, e->row, e->column);
}

unsigned wsemul_dumb_translate(void*, keysym sym, const char** bytes)
{
    static char byte;
    if ((sym >= 0x300 && sym <= 0x36f) || (sym >= 0xe000 && sym <= 0xf7ff))
        return 0;
    byte = char(sym & 0xff);
    *bytes = &byte;
    return 1;
}

void wsemul_dumb_detach(void* instance, unsigned* row, unsigned* column)
{
    auto* e = static_cast<dumb_emulation*>(instance);
    *row = e->row;
    *column = e->column;
    if (e != &wsemul_dumb_console_emuldata)
        kmem_delete(e);
}

void wsemul_dumb_resetop(void* instance, wsemul_reset_kind kind)
{
    auto* e = static_cast<dumb_emulation*>(instance);
    if (kind != WSEMUL_RESET_CLEAR)
        return;
    e->ops->eraserows(e->cookie, 0, e->rows, e->default_attr);
    e->row = e->column = 0;
    e->ops->cursor(e->cookie, true, 0, 0);
}

} // namespace

const wsemul_ops wsemul_dumb_ops = {
    .name = "dumb",
    .cnattach = wsemul_dumb_cnattach,
    .attach = wsemul_dumb_attach,
    .output = wsemul_dumb_output,
    .translate = wsemul_dumb_translate,
    .detach = wsemul_dumb_detach,
    .reset = wsemul_dumb_resetop,
};

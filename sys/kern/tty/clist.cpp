/*
 * Keeps characters in a ring: they are stored at `last` and taken from `first`, and both wrap from
 * `end` to `start`. The two pointers are equal when the ring is full, so `count` alone tells how
 * much it holds; when it is empty both are null, and the next store begins again at `start`. Bulk
 * operations work in runs that stop at the end of the buffer, two at most for a whole ring. The
 * static helpers don't block interrupts and rely on their callers for that.
 */
#include "kern/tty/clist.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "lib/bits.h"
#include "lib/string.h"

// Rounded up: 10 positions need 2 bytes.
static size_t quote_map_size(int size) { return howmany(size, 8); }

void clalloc(clist* list, int size, bool quoted)
{
    uint8_t* buffer = kmem_new_array<uint8_t>(size);
    *list = {
        .first = nullptr,
        .last = nullptr,
        .start = buffer,
        .end = buffer + size,
        .quote = quoted ? kmem_new_array<uint8_t>(quote_map_size(size)) : nullptr,
        .count = 0,
        .size = size,
    };
}

void clfree(clist* list)
{
    // `size` stays as it was, since both sizes to be freed are worked out from it.
    kmem_free(std::exchange(list->start, nullptr), list->size);
    if (list->quote)
        kmem_free(std::exchange(list->quote, nullptr), quote_map_size(list->size));
}

static int character_at(const clist* list, const uint8_t* position)
{
    return *position | (list->quote && bitmap_test(list->quote, position - list->start) ? TTY_QUOTE : 0);
}

static void store_at(clist* list, uint8_t* position, int c)
{
    *position = c;
    // The bit is written either way, as the position may still carry the mark of a character that
    // lay there before.
    if (list->quote && (c & TTY_QUOTE))
        bitmap_set(list->quote, position - list->start);
    else if (list->quote)
        bitmap_clear(list->quote, position - list->start);
}

// `n` must not lead beyond the end of the buffer.
static uint8_t* step(const clist* list, const uint8_t* position, int n = 1)
{
    // Wraps only on landing exactly at the end. In a buffer of 8, 2 steps from position 6 lead to
    // the start, but 3 would lead outside.
    return position + n == list->end ? list->start : const_cast<uint8_t*>(position) + n;
}

static void shrink(clist* list, int n)
{
    list->count -= n;
    if (list->count == 0)
        list->first = list->last = nullptr;
}

static void drop_first(clist* list, int n)
{
    // Before `shrink`, which may set `first` to null.
    list->first = step(list, list->first, n);
    shrink(list, n);
}

static int first_run(const clist* list)
{
    // With a size of 8, `first` at 6 and 5 characters, the first run is 2 and the next, from the
    // start, is 3.
    return list->count ? min<int>(list->count, list->end - list->first) : 0;
}

int getc(clist* list)
{
    spl_guard blocked(IPL_TTY);
    if (list->count == 0)
        return CLIST_END;
    const int c = character_at(list, list->first);
    *list->first = 0; // it may have been part of a password
    drop_first(list, 1);
    return c;
}

int unputc(clist* list)
{
    spl_guard blocked(IPL_TTY);
    if (list->count == 0)
        return CLIST_END;
    // `last` points behind the newest character, so at the start of the buffer that character is
    // in the final position.
    list->last = (list->last == list->start ? list->end : list->last) - 1;
    const int c = character_at(list, list->last);
    shrink(list, 1);
    return c;
}

int q_to_b(clist* list, void* buffer, int n)
{
    spl_guard blocked(IPL_TTY);
    int moved = 0;
    // Ends when the list is empty or `n` is reached; a negative `n` moves nothing. Only bytes are
    // copied, so quote marks are lost.
    for (int run; (run = min(first_run(list), n - moved)) > 0; moved += run) {
        memcpy(static_cast<uint8_t*>(buffer) + moved, list->first, run);
        drop_first(list, run);
    }
    return moved;
}

void ndflush(clist* list, int n)
{
    spl_guard blocked(IPL_TTY);
    for (int run; (run = min(first_run(list), n)) > 0; n -= run)
        drop_first(list, run);
}

int ndqb(const clist* list, int stop)
{
    spl_guard blocked(IPL_TTY);
    const int run = first_run(list);
    // Without stop bits the run needs no scan. TTY_QUOTE may be among them, which stops at a
    // quoted character.
    int n = stop ? 0 : run;
    while (n < run && !(character_at(list, list->first + n) & stop))
        n++;
    return n;
}

int putc(int c, clist* list)
{
    spl_guard blocked(IPL_TTY);
    if (list->count == list->size)
        return -1;
    if (list->count++ == 0)
        list->first = list->last = list->start;
    store_at(list, list->last, c);
    list->last = step(list, list->last);
    return 0;
}

int b_to_q(const void* buffer, int n, clist* list)
{
    spl_guard blocked(IPL_TTY);
    const auto* from = static_cast<const uint8_t*>(buffer);
    while (n > 0 && list->count < list->size) {
        if (list->count == 0)
            list->first = list->last = list->start;
        // Limited by the input, the free room and the end of the buffer. With a size of 8, 3
        // characters, `last` at 6 and `n` of 7, the runs are 2 and 3, and 2 is returned.
        const int run = min<int>(min(n, list->size - list->count), list->end - list->last);
        memcpy(list->last, from, run);
        // Plain bytes carry no quote, so old marks at these positions must go.
        for (int i = 0; list->quote && i < run; i++)
            bitmap_clear(list->quote, list->last - list->start + i);
        list->last = step(list, list->last, run);
        list->count += run;
        from += run;
        n -= run;
    }
    return max(n, 0);
}

void catq(clist* from, clist* to)
{
    // One at a time, so that quote marks go along. `from` is emptied even if `to` fills up; what
    // does not fit is dropped.
    for (int c; (c = getc(from)) != CLIST_END;)
        putc(c, to);
}

static void reverse(clist* list, uint8_t* from, uint8_t* to)
{
    // `to` is exclusive. The quote marks move with their characters.
    for (; from < --to; from++) {
        const int c = character_at(list, from);
        store_at(list, from, character_at(list, to));
        store_at(list, to, c);
    }
}

// An empty list fills from the start of the buffer, so the contents are first rotated to begin there.
clist clist_set_aside(clist* list)
{
    spl_guard blocked(IPL_TTY);
    if (list->count > 0 && list->first != list->start) {
        // Three reversals rotate in place. With a size of 5 and `first` at 3, `cd_ab` becomes
        // `_dcba` after two of them and `abcd_` after the third.
        reverse(list, list->start, list->first);
        reverse(list, list->first, list->end);
        reverse(list, list->start, list->end);
        list->first = list->start;
        list->last = step(list, list->start, list->count);
    }
    const clist aside = *list;
    // After the copy, since this resets the pointers. New characters then go in from the start,
    // into positions that the reader of the copy has left first.
    shrink(list, list->count);
    return aside;
}

const uint8_t* firstc(const clist* list, int* c)
{
    if (list->first)
        *c = character_at(list, list->first);
    return list->first;
}

const uint8_t* nextc(const clist* list, const uint8_t* position, int* c)
{
    // Steps before it compares, so a full list, where `last` equals `first`, is walked once round
    // and not taken for empty.
    if (!position || (position = step(list, position)) == list->last)
        return nullptr;
    *c = character_at(list, position);
    return position;
}

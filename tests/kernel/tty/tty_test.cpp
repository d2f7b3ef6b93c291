/*
 * Exercises the terminal layer from inside the kernel: character queues, line disciplines,
 * pseudo-terminal names, the console's magic sequence, and a change of speed that input
 * interrupts. The queue test repeats each operation on an array and compares the two after every
 * step. The discipline and console tests change state that outlives them, so they must put it
 * back. The speed test reaches its terminal and soft interrupt through file-level variables, which
 * have to be set before the ioctl.
 */
#include <initializer_list>

#include "arch/mips/curlwp.h"
#include "kern/fd/file.h"
#include "kern/sched/softint.h"
#include "kern/tty/cons_magic.h"
#include "kern/tty/pty.h"
#include "kern/tty/tty.h"
#include "kernel_test.h"
#include "lib/string.h"

// Random operations on a list whose size is no multiple of anything, against a plain array.
KERNEL_TEST(clist_matches_a_model)
{
    constexpr int SIZE = 21;
    clist list;
    clalloc(&list, SIZE, true);
    scope_exit free([&] { clfree(&list); });
    int model[SIZE], count = 0;
    // The count drops inside the size argument, so only the entries that remain are moved. Callers
    // must keep n within count.
    const auto drop = [&](int n) { memmove(model, model + n, (count -= n) * sizeof(int)); };

    test_random random(1);
    for (int step = 0; step < 5000; step++) {
        uint8_t bytes[12];
        const int n = random.below(sizeof(bytes)), c = random.below(2 * TTY_QUOTE), present = min(n, count);
        switch (random.below(8)) {
        case 0:
        case 1:
            CHECK_EQ(putc(c, &list), count < SIZE ? 0 : -1);
            if (count < SIZE)
                model[count++] = c;
            break;
        case 2:
            for (int i = 0; i < n; i++)
                bytes[i] = c + i;
            // The result is the number of bytes that did not fit: with 18 held and 5 offered, 3 go
            // in and 2 are left over.
            CHECK_EQ(b_to_q(bytes, n, &list), max(0, count + n - SIZE));
            for (int i = 0; i < n && count < SIZE; i++)
                model[count++] = bytes[i];
            break;
        case 3:
            CHECK_EQ(getc(&list), count ? model[0] : CLIST_END);
            drop(min(1, count));
            break;
        case 4:
            // The model shrinks within the check itself, so no drop follows.
            CHECK_EQ(unputc(&list), count ? model[--count] : CLIST_END);
            break;
        case 5:
            // The bytes come out without the quote bit, hence the mask. They are compared before
            // the drop, which shifts the model's front.
            CHECK_EQ(q_to_b(&list, bytes, n / 2), min(n / 2, count));
            for (int i = 0; i < min(n / 2, count); i++)
                CHECK_EQ(bytes[i], model[i] & TTY_CHARMASK);
            drop(min(n / 2, count));
            break;
        case 6:
            ndflush(&list, present / 2);
            drop(present / 2);
            break;
        default:
            // Setting the contents aside and joining them back must keep their order, so the model
            // stays as it is.
            clist aside = clist_set_aside(&list);
            CHECK_EQ(list.count, 0);
            catq(&aside, &list);
        }

        int seen = 0, value;
        for (const uint8_t* at = firstc(&list, &value); at; at = nextc(&list, at, &value))
            CHECK_EQ(value, model[seen++]);
        CHECK_EQ(seen, count);
        CHECK_EQ(list.count, count);
    }
}

KERNEL_TEST(disciplines_are_numbered_and_counted)
{
    const auto named = [](const char* name) {
        ttyldisc disc = *ttyldisc_default();
        disc.name = name;
        return disc;
    };
    ttyldisc known = named("hdlc"), first = named("one"), second = named("two"), third = named("three");
    ttyldisc again = named("one"), wordy = named("a name of thirty-two characters.");
    for (ttyldisc* disc : {&known, &first, &second, &third})
        CHECK_EQ(ttyldisc_attach(disc), 0);
    // A known name gets its fixed number; the others are numbered from 10 in order of attachment.
    CHECK(known.number == HDLCDISC && first.number == 10 && second.number == 11 && third.number == 12);
    CHECK_EQ(ttyldisc_attach(&again), EEXIST);
    CHECK_EQ(ttyldisc_attach(&wordy), ENAMETOOLONG);

    // The lookup takes a reference, which keeps the discipline from being detached until it is
    // released.
    CHECK(ttyldisc_lookup_bynum(11) == &second);
    CHECK_EQ(ttyldisc_detach(&second), EBUSY);
    CHECK_EQ(ttyldisc_detach(ttyldisc_default()), EBUSY);
    ttyldisc_release(&second);
    // The table holds pointers to these locals, so they must be detached before the test returns.
    for (ttyldisc* disc : {&known, &first, &second, &third})
        CHECK_EQ(ttyldisc_detach(disc), 0);
    CHECK(!ttyldisc_lookup("two"));
}

KERNEL_TEST(pseudo_terminal_names)
{
    // The first 256 units are 16 letters by 16 hex digits: 17 is 1 * 16 + 1, so q1. The rest pair
    // the same letters with the 46 suffixes g to z and A to Z: 991 - 256 is 15 * 46 + 45, the last
    // letter and last suffix, so 992 has no name.
    const struct {
        int unit;
        const char* name;
    } cases[] = {
        {17, "/dev/ttyq1"}, {255, "/dev/ttyTf"}, {256, "/dev/ttypg"}, {991, "/dev/ttyTZ"}, {992, nullptr}};
    for (const auto& [unit, expected] : cases) {
        // Ten characters and the terminator, an exact fit.
        char name[11];
        CHECK_EQ(ptm_vrxpty.makename(nullptr, nullptr, name, sizeof(name), pty_makedev(PTY_SLAVE, unit),
                                     PTY_SLAVE),
                 expected ? 0 : EINVAL);
        CHECK(!expected || strcmp(name, expected) == 0);
    }
}

KERNEL_TEST(console_magic_reads_back)
{
    scope_exit restore([] { cn_set_magic(CN_MAGIC_BREAK); });
    // A quote escapes the character after it, so three escaped pairs stand between a and z. A
    // quote with nothing after it is refused.
    constexpr char escapes[] = "a'''\x01'\x02z";
    char text[CN_MAGIC_SIZE + 1] = {};
    CHECK_EQ(cn_set_magic("ab'"), EINVAL);
    CHECK_EQ(cn_set_magic(escapes), 0);
    memset(text, '+', CN_MAGIC_SIZE);
    CHECK_EQ(cn_set_magic(text), EINVAL);
    // The eight characters need nine bytes with their terminator. Reading them back also shows
    // that the refused text replaced nothing.
    CHECK_EQ(cn_get_magic(text, sizeof(escapes) - 1), EINVAL);
    CHECK_EQ(cn_get_magic(text, sizeof(escapes)), 0);
    CHECK_EQ(strcmp(text, escapes), 0);
}

// A line's driver changes its hardware at IPL_TTY, and a character may come in meanwhile (here by a soft
// interrupt that the change asks for, as a receive interrupt would be held off). It must meet the new modes:
// with the old ones still in force once the hardware has changed, it would be echoed out at the new speed.
static tty* arriving_on;
static softint_handler* arrival;

static void arrive(void*) { ttyinput('x', arriving_on); }

static int param_as_a_character_arrives(tty* tp, termios* modes)
{
    tp->termios.ispeed = modes->ispeed;
    tp->termios.ospeed = modes->ospeed;
    // Scheduled after the speeds are stored, so the character cannot come before the line has
    // changed.
    softint_schedule(arrival);
    return 0;
}

KERNEL_TEST(a_character_arriving_during_a_change_of_speed_meets_the_new_modes)
{
    tty* tp = arriving_on = tty_alloc();
    arrival = softint_establish(SOFTINT_SERIAL | SOFTINT_MPSAFE, arrive, nullptr);
    scope_exit free([&] {
        // The handler goes first, as it uses the terminal.
        softint_disestablish(arrival);
        tty_free(tp);
    });
    tty_default_modes(tp);
    tp->state |= tty::OPEN | tty::CARRIER;
    // Output is never started, so an echoed character would stay in outq and be counted below.
    tp->oproc = [](tty*) {};
    tp->param = param_as_a_character_arrives;

    termios raw = tp->termios;
    raw.iflag = raw.oflag = raw.lflag = 0;
    raw.ispeed = raw.ospeed = 2 * TTYDEF_SPEED;
    CHECK_EQ(ttioctl(tp, TIOCSETA, &raw, FREAD | FWRITE, curlwp), 0);
    CHECK_EQ(tp->rawq.count, 1);
    CHECK_EQ(tp->outq.count, 0);
}

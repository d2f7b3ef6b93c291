// The 4.3 "sgtty" interface, translated to and from termios.
#include "abi/tty_compat.h"
#include "compat/tty/tty.h"
#include "kern/log/printf.h"
#include "kern/module/compat_hooks.h"
#include "kern/tty/tty.h"

// Answers the old sgtty requests by translating between one flag word and the termios modes of a
// terminal. Requests that carry flags build a changed copy of the modes and hand it to ttioctl, a
// few others are only renamed, and the rest read or write the tty in place under tty_lock. The low
// half of the word travels in sgtty_mode and the high half in the local-mode requests, so a change
// to one half first recomputes the word from termios to keep the other. The last word given stays
// in tp->flags, for what raw modes cannot express.
static constexpr uint32_t SG_MODE_HALF = 0xffff;
// These have the same values among the local flags.
static constexpr uint32_t SG_SAME_AS_LOCAL = SG_TOSTOP | SG_FLUSHOUTPUT | SG_PENDINPUT | SG_NOFLSH;
// These bits cross between the two words by mask alone, in ttcompatgetflags and apply_local_half,
// so the build must stop if any value differs.
static_assert(SG_SAME_AS_LOCAL == (TOSTOP | FLUSHOUTPUT | PENDINPUT | NOFLSH));

int ttydebug; // set from the debugger

// A speed that has no code is reported as the highest that has.
static int8_t code_of_speed(int speed)
{
    size_t code = 0;
    // The search ends at the last entry whether or not it matches: 9600 gives code 13, and 230400,
    // which is not in the table, gives 17, the code of 115200.
    while (code < countof(compatspcodes) - 1 && compatspcodes[code] != speed)
        code++;
    return code;
}

static int speed_of_code(int8_t code)
{
    // The cast turns a negative code into a large number, so one comparison covers both ends. Code
    // 13 gives 9600; a code outside the table, such as 18 or -1, is returned as the speed itself.
    return uint8_t(code) < countof(compatspcodes) ? compatspcodes[code] : code;
}

static constexpr uint32_t when(bool condition, uint32_t bits) { return condition ? bits : 0; }

static void assign(uint32_t* word, uint32_t bits, bool on) { *word = (*word & ~bits) | when(on, bits); }

// With tty_lock.
static uint32_t ttcompatgetflags(const tty* tp)
{
    const uint32_t in = tp->termios.iflag, out = tp->termios.oflag, control = tp->termios.cflag,
                   local = tp->termios.lflag;
    const bool canonical = local & ICANON;
    // Input without line editing is raw only if parity, output flow control, signals and extended
    // characters are all off as well. Any one of them makes it cbreak.
    const bool raw = !canonical && !(control & PARENB) && !(in & IXON) && !(local & (ISIG | IEXTEN));
    // With input parity unchecked, both parity bits are reported. A raw terminal with INPCK clear
    // thus shows SG_ANY_PARITY although PARENB is off.
    const uint32_t parity = !(in & INPCK) ? SG_ANY_PARITY : control & PARODD ? SG_ODD_PARITY : SG_EVEN_PARITY;

    uint32_t flags = when(in & IXOFF, SG_TANDEM) | when((in & ICRNL) || (out & ONLCR), SG_CRMOD) |
                     when((control & PARENB) || !canonical, parity) |
                     when(!canonical, raw ? SG_RAW : SG_CBREAK);
    if (raw) // raw mode implies both, so only the word that was given can tell
        flags |= tp->flags & (SG_LITERAL_OUTPUT | SG_PASS8);
    else if ((control & CSIZE) == CS8)
        flags |= when(!(out & OPOST), SG_LITERAL_OUTPUT) | when(!(in & ISTRIP), SG_PASS8);
    // Hang-up and start-on-any are stored in the opposite sense in the two words.
    // SG_BACKSPACE_ERASE is only derived here, from either erase mode; apply_local_half does not
    // read it, so setting it alone has no lasting effect.
    flags |= when(control & CCARRIERFLOW, SG_CARRIER_FLOW) | when(!(control & HUPCL), SG_NO_HANGUP) |
             when(out & OEXPANDTABS, SG_EXPAND_TABS) |
             when(local & ECHOE, SG_SCREEN_ERASE | SG_BACKSPACE_ERASE) |
             when(local & ECHOVKILL, SG_SCREEN_KILL | SG_BACKSPACE_ERASE) |
             when(local & ECHOPRINT, SG_PRINT_ERASE) | when(local & ECHOCONTROL, SG_ECHO_CONTROL) |
             when(!(in & IXANY), SG_ONLY_START) | when(local & ECHO, SG_ECHO) | (local & SG_SAME_AS_LOCAL);
    if (ttydebug)
        printf("getflags: %x\n", unsigned(flags));
    return flags;
}

// Both halves of the word have a say in the width of characters.
static void apply_width(termios* modes, uint32_t flags)
{
    // Any of the three flags asks for eight bits, but each direction is then decided apart.
    // SG_LITERAL_OUTPUT alone gives CS8 with OPOST off, yet input is still stripped to seven bits.
    modes->cflag = (modes->cflag & ~CSIZE) | (flags & (SG_RAW | SG_LITERAL_OUTPUT | SG_PASS8) ? CS8 : CS7);
    assign(&modes->iflag, ISTRIP, !(flags & (SG_RAW | SG_PASS8)));
    assign(&modes->oflag, OPOST, !(flags & (SG_RAW | SG_LITERAL_OUTPUT)));
}

static void apply_parity(termios* modes, uint32_t parity)
{
    // No parity bits means no parity: the caller has already cleared PARENB, and INPCK keeps its
    // value.
    if (parity == 0)
        return;
    modes->cflag |= PARENB;
    // Both bits together mean that any parity is accepted, so it is generated but not checked, and
    // PARODD stays as it was.
    assign(&modes->iflag, INPCK, parity != SG_ANY_PARITY);
    if (parity != SG_ANY_PARITY)
        assign(&modes->cflag, PARODD, parity == SG_ODD_PARITY);
}

static void apply_mode_half(termios* modes, uint32_t flags)
{
    assign(&modes->iflag, IXOFF, flags & SG_TANDEM);
    assign(&modes->iflag, ICRNL, flags & SG_CRMOD);
    assign(&modes->oflag, ONLCR, flags & SG_CRMOD);
    assign(&modes->oflag, OEXPANDTABS, flags & SG_EXPAND_TABS);
    assign(&modes->lflag, ECHO, flags & SG_ECHO);
    assign(&modes->lflag, ISIG | IEXTEN, !(flags & SG_RAW));
    assign(&modes->lflag, ICANON, !(flags & (SG_RAW | SG_CBREAK)));
    // Cleared for raw mode and for a word without parity bits; apply_parity turns it on again
    // where it is wanted.
    modes->cflag &= ~PARENB;
    if (flags & SG_RAW) {
        // Everything but IXOFF goes, including the ICRNL that SG_CRMOD may have set above, so this
        // has to follow those assignments.
        modes->iflag &= IXOFF;
    } else {
        modes->iflag |= BRKINT | IXON | IBELLFULL;
        apply_parity(modes, flags & SG_ANY_PARITY);
    }
    apply_width(modes, flags);
}

static void apply_local_half(termios* modes, uint32_t flags)
{
    assign(&modes->lflag, ECHOPRINT, flags & SG_PRINT_ERASE);
    assign(&modes->lflag, ECHOE, flags & SG_SCREEN_ERASE);
    assign(&modes->lflag, ECHOVKILL, flags & SG_SCREEN_KILL);
    assign(&modes->lflag, ECHOCONTROL, flags & SG_ECHO_CONTROL);
    assign(&modes->cflag, CCARRIERFLOW, flags & SG_CARRIER_FLOW);
    assign(&modes->cflag, HUPCL, !(flags & SG_NO_HANGUP));
    assign(&modes->iflag, IXANY, !(flags & SG_ONLY_START));
    modes->lflag = (modes->lflag & ~SG_SAME_AS_LOCAL) | (flags & SG_SAME_AS_LOCAL);
    apply_width(modes, flags);
}

static termios modes_from_record(tty* tp, const sgtty_mode* given)
{
    spin_guard held(tty_lock);
    termios modes = tp->termios;
    modes.ispeed = speed_of_code(given->ispeed);
    modes.ospeed = speed_of_code(given->ospeed);
    modes.cc[VERASE] = given->erase;
    modes.cc[VKILL] = given->kill;
    // The high half comes from the live modes and the low half from the record. Only tp->flags
    // changes here; the new modes are a copy, which ttioctl has yet to apply.
    tp->flags = (ttcompatgetflags(tp) & ~SG_MODE_HALF) | given->flags;
    apply_mode_half(&modes, tp->flags);
    return modes;
}

static termios modes_from_local_word(tty* tp, ioctl_word cmd, uint32_t word)
{
    const uint32_t given = word << SG_LOCAL_SHIFT;
    spin_guard held(tty_lock);
    termios modes = tp->termios;
    const uint32_t flags = ttcompatgetflags(tp);
    // TIOCLSET, the remaining case, replaces the high half whole and keeps the low one. If the
    // high half is 5, clearing 1 leaves 4, setting 2 gives 7, and TIOCLSET with 2 gives 2.
    tp->flags = cmd == TIOCLBIC   ? flags & ~given
                : cmd == TIOCLBIS ? flags | given
                                  : (flags & SG_MODE_HALF) | given;
    apply_local_half(&modes, tp->flags);
    return modes;
}

// Both records of special characters are six bytes, each of which is one of the control characters.
using character_map = unsigned[6];
// The two functions below go through an untyped record by the length of the map, so a record of
// another size would be overrun or left partly unread.
static_assert(sizeof(sgtty_chars) == countof(character_map{}) &&
              sizeof(sgtty_local_chars) == sizeof(sgtty_chars));
// The position in a map is the byte offset in the record, so the entries must keep the order of
// its fields.
static constexpr character_map special_characters = {VINTR, VQUIT, VSTART, VSTOP, VEOF, VEOL};
static constexpr character_map local_characters = {VSUSP,       VDELAYSUSP, VRETYPE,
                                                   VDISCARDOUT, VWORDERASE, VLITERAL};

static void get_characters(const tty* tp, const character_map& map, void* record)
{
    for (size_t i = 0; i < countof(map); i++)
        static_cast<uint8_t*>(record)[i] = tp->termios.cc[map[i]];
}

static void set_characters(tty* tp, const character_map& map, const void* record)
{
    for (size_t i = 0; i < countof(map); i++)
        tp->termios.cc[map[i]] = static_cast<const uint8_t*>(record)[i];
}

static int request_under_lock(tty* tp, ioctl_word cmd, void* data)
{
    termios& modes = tp->termios;
    int* const value = static_cast<int*>(data);
    spin_guard held(tty_lock);
    switch (cmd) {
    // An input speed of zero in termios stands for the output speed, so that one is reported
    // instead. The cast of the flags keeps just the low half; TIOCLGET returns the high one.
    case TIOCGETP:
        *static_cast<sgtty_mode*>(data) = {
            .ispeed = code_of_speed(modes.ispeed != 0 ? modes.ispeed : modes.ospeed),
            .ospeed = code_of_speed(modes.ospeed),
            .erase = modes.cc[VERASE],
            .kill = modes.cc[VKILL],
            .flags = uint16_t(ttcompatgetflags(tp)),
        };
        return 0;
    case TIOCLGET:
        *value = ttcompatgetflags(tp) >> SG_LOCAL_SHIFT;
        if (ttydebug)
            printf("CLGET: returning %x\n", *value);
        return 0;
    case TIOCGETC:
    case TIOCGLTC:
        get_characters(tp, cmd == TIOCGETC ? special_characters : local_characters, data);
        return 0;
    case TIOCSETC:
        set_characters(tp, special_characters, data);
        // The record has a single end-of-line character and cannot reach the second, so switching
        // off the first switches off both.
        if (modes.cc[VEOL] == VDISABLE)
            modes.cc[VEOLALT] = VDISABLE;
        return 0;
    case TIOCSLTC:
        set_characters(tp, local_characters, data);
        return 0;
    // The standard discipline is shown to old programs as NTTYDISC, and TIOCSETD_43 maps it back.
    case TIOCGETD_43:
        *value = tp->linesw->number == TTYDISC ? NTTYDISC : tp->linesw->number;
        return 0;
    case TIOCHPCL:
        modes.cflag |= HUPCL;
        return 0;
    default:
        return EPASSON;
    }
}

int compat_43_ttioctl(tty* tp, ioctl_word cmd, void* data, int flags, lwp* l)
{
    // The argument is taken by value, so ttioctl works on a private copy and not on the caller's
    // buffer.
    const auto native = [&](ioctl_word request, auto argument) {
        return ttioctl(tp, request, &argument, flags, l);
    };
    const int* const value = static_cast<const int*>(data);
    switch (cmd) {
    case TIOCSETP:
    case TIOCSETN:
        // TIOCSETP waits for output to drain and discards pending input, while TIOCSETN takes
        // effect at once. The helper drops tty_lock when it returns, before ttioctl is entered.
        return native(cmd == TIOCSETP ? TIOCSETAF : TIOCSETA,
                      modes_from_record(tp, static_cast<sgtty_mode*>(data)));
    case TIOCLSET:
    case TIOCLBIS:
    case TIOCLBIC:
        return native(TIOCSETA, modes_from_local_word(tp, cmd, *value));
    case TIOCSETD_43:
        return native(TIOCSETD, *value == NTTYDISC ? int(TTYDISC) : *value);
    case TIOCCONS_43:
        return native(TIOCCONS, 1);
    default:
        return request_under_lock(tp, cmd, data);
    }
}

void kern_tty_43_init() { tty_ttioctl_43_hook.set(compat_43_ttioctl); }

void kern_tty_43_fini() { tty_ttioctl_43_hook.unset(); }

// stty [-a] | stty setting...: shows or changes the modes of the terminal on the standard input. Settings
// are a speed, [-]flag, a control character and its value (^X, ^? or "undef"), rows N, cols N, raw,
// -raw (or cooked) and sane.
#include "abi/tty.h"
#include "runtime.h"

namespace {

// The values index the names array in show(), so the order here and the order there must change
// together.
enum class word : uint8_t { input, output, control, local };

struct flag_name {
    const char* name;
    word in;
    uint32_t bits;
    uint32_t mask; // for fields such as the character size; 0 for a single flag
};

// show() prints the flags in table order within each word, and main() takes the first entry whose
// whole name matches.
constexpr flag_name flags[] = {
    {"ignbrk", word::input, IGNBRK, 0},         {"brkint", word::input, BRKINT, 0},
    {"ignpar", word::input, IGNPAR, 0},         {"parmrk", word::input, PARMRK, 0},
    {"inpck", word::input, INPCK, 0},           {"istrip", word::input, ISTRIP, 0},
    {"inlcr", word::input, INLCR, 0},           {"igncr", word::input, IGNCR, 0},
    {"icrnl", word::input, ICRNL, 0},           {"ixon", word::input, IXON, 0},
    {"ixoff", word::input, IXOFF, 0},           {"ixany", word::input, IXANY, 0},
    {"imaxbel", word::input, IBELLFULL, 0},     {"opost", word::output, OPOST, 0},
    {"onlcr", word::output, ONLCR, 0},          {"oxtabs", word::output, OEXPANDTABS, 0},
    {"onoeot", word::output, ODROPEOT, 0},      {"ocrnl", word::output, OCRNL, 0},
    {"onocr", word::output, ONOCR, 0},          {"onlret", word::output, ONLRET, 0},
    {"cs5", word::control, CS5, CSIZE},         {"cs6", word::control, CS6, CSIZE},
    {"cs7", word::control, CS7, CSIZE},         {"cs8", word::control, CS8, CSIZE},
    {"cstopb", word::control, CSTOPB, 0},       {"cread", word::control, CREAD, 0},
    {"parenb", word::control, PARENB, 0},       {"parodd", word::control, PARODD, 0},
    {"hupcl", word::control, HUPCL, 0},         {"clocal", word::control, CLOCAL, 0},
    {"crtscts", word::control, CRTSCTSFLOW, 0}, {"mdmbuf", word::control, CCARRIERFLOW, 0},
    {"echoke", word::local, ECHOVKILL, 0},      {"echoe", word::local, ECHOE, 0},
    {"echok", word::local, ECHOK, 0},           {"echo", word::local, ECHO, 0},
    {"echonl", word::local, ECHONL, 0},         {"echoprt", word::local, ECHOPRINT, 0},
    {"echoctl", word::local, ECHOCONTROL, 0},   {"isig", word::local, ISIG, 0},
    {"icanon", word::local, ICANON, 0},         {"altwerase", word::local, ALTWORDERASE, 0},
    {"iexten", word::local, IEXTEN, 0},         {"extproc", word::local, EXTPROC, 0},
    {"tostop", word::local, TOSTOP, 0},         {"flusho", word::local, FLUSHOUTPUT, 0},
    {"nokerninfo", word::local, NOSTATUS, 0},   {"pendin", word::local, PENDINPUT, 0},
    {"noflsh", word::local, NOFLSH, 0},
};

// Each index is a slot of termios::cc. The entries for min and time hold counts there, so show()
// and main() treat those two apart.
constexpr struct {
    const char* name;
    unsigned index;
} characters[] = {
    {"eof", VEOF},          {"eol", VEOL},          {"eol2", VEOLALT},        {"erase", VERASE},
    {"werase", VWORDERASE}, {"kill", VKILL},        {"reprint", VRETYPE},     {"intr", VINTR},
    {"quit", VQUIT},        {"susp", VSUSP},        {"dsusp", VDELAYSUSP},    {"start", VSTART},
    {"stop", VSTOP},        {"lnext", VLITERAL},    {"discard", VDISCARDOUT}, {"min", VMIN},
    {"time", VTIME},        {"status", VSTATUSREQ},
};

// Returns a reference into modes, so main() can change a flag in place through it. This is also
// why show() takes modes without const, though it changes nothing.
uint32_t& field(termios& modes, word in)
{
    switch (in) {
    case word::input:
        return modes.iflag;
    case word::output:
        return modes.oflag;
    case word::control:
        return modes.cflag;
    default:
        return modes.lflag;
    }
}

// Prints control characters in caret form: 3 ^ 0x40 is 0x43, shown as ^C. The numeric case has to
// come first, or a count of 3 would be shown as ^C too.
void show_character(uint8_t value, bool numeric)
{
    if (numeric)
        put_format("%u", value);
    else if (value == VDISABLE)
        put("<undef>");
    else if (value == 0x7f)
        put("^?");
    else if (value < ' ')
        put_format("^%c", value ^ 0x40);
    else
        put(static_cast<char>(value));
}

void show(termios& modes, const winsize& size, bool all)
{
    put_format("speed %d baud; %u rows; %u columns;\n", modes.ospeed, size.rows, size.columns);
    for (word in : {word::local, word::input, word::output, word::control}) {
        // Indexed by the value of the enum, not by the order of the loop, which begins with the
        // local flags.
        static constexpr const char* names[] = {"iflags", "oflags", "cflags", "lflags"};
        put_format("%s:", names[static_cast<int>(in)]);
        for (const flag_name& f : flags) {
            if (f.in != in)
                continue;
            const uint32_t value = field(modes, in);
            if (f.mask) {
                // A field is compared as a whole under its mask, since one size may share bits
                // with another or have none set. So "cs8" is printed only if the field holds
                // exactly CS8, and no size is ever shown with a dash.
                if ((value & f.mask) == f.bits)
                    put_format(" %s", f.name);
            } else if (all || (value & f.bits)) {
                // Without all, only flags that are set get here, so the dash appears only in the
                // full listing, as in "-echo".
                put_format(" %s%s", value & f.bits ? "" : "-", f.name);
            }
        }
        put('\n');
    }
    put("cchars:");
    for (const auto& c : characters) {
        put_format(" %s = ", c.name);
        show_character(modes.cc[c.index], c.index == VMIN || c.index == VTIME);
        put(';');
    }
    put('\n');
}

// Leaves *value untouched when it returns false. "^c" and "^C" both give 0x43 ^ 0x40 = 3, and a
// lone "^" is taken as the caret itself. "^-" must be tested before the general caret form, which
// would turn it into 0x6d, the letter m.
bool parse_character(const char* text, uint8_t* value)
{
    if (strcmp(text, "undef") == 0 || strcmp(text, "^-") == 0)
        *value = VDISABLE;
    else if (strcmp(text, "^?") == 0)
        *value = 0x7f;
    else if (text[0] == '^' && text[1] && !text[2])
        *value = static_cast<uint8_t>(toupper(text[1]) ^ 0x40);
    else if (text[0] && !text[1])
        *value = static_cast<uint8_t>(text[0]);
    else
        return false;
    return true;
}

void make_sane(termios& modes)
{
    modes.iflag = TTYDEF_IFLAG;
    modes.oflag = TTYDEF_OFLAG;
    modes.lflag = TTYDEF_LFLAG;
    // The other control flags, such as parity, stay as they were. The size bits are cleared first,
    // because or-ing CS8 into another size could leave a mixture.
    modes.cflag = (modes.cflag & ~CSIZE) | CS8 | CREAD;
    modes.cc[VERASE] = 0x7f;
    modes.cc[VKILL] = control_key('U');
    modes.cc[VINTR] = control_key('C');
    // A read without ICANON then waits for one byte, with no time limit.
    modes.cc[VMIN] = 1;
    modes.cc[VTIME] = 0;
}

} // namespace

// All settings edit a copy of the modes, from left to right, and the terminal is changed only
// after the last one. A bad word therefore leaves it as it was, and "sane -echo" ends with echo
// off.
int main(int argc, char** argv)
{
    termios modes{};
    winsize size{};
    if (ioctl(STDIN, TIOCGETA, &modes) != 0)
        die("stdin");
    // A failure is not fatal here, since the size is written back only after rows or cols. Reading
    // it first lets "rows 40" keep the present number of columns.
    ioctl(STDIN, TIOCGWINSZ, &size);
    // -a counts only as the sole argument. In "stty -a echo" it matches no table entry and is
    // reported as unknown.
    if (argc == 1 || (argc == 2 && (strcmp(argv[1], "-a") == 0 || strcmp(argv[1], "-e") == 0))) {
        show(modes, size, argc == 2);
        return flush_output() ? 0 : 1;
    }
    bool size_changed = false;
    for (int i = 1; i < argc; ++i) {
        const char* setting = argv[i];
        const bool off = setting[0] == '-';
        // off adds 0 or 1, so "-echo" becomes "echo".
        const char* name = setting + off;
        bool known = false;
        if (isdigit(setting[0])) {
            modes.ispeed = modes.ospeed = static_cast<int32_t>(number_argument(setting, 0, INT32_MAX));
            known = true;
        } else if (strcmp(setting, "raw") == 0 || (off && strcmp(name, "raw") == 0) ||
                   strcmp(setting, "cooked") == 0) {
            const bool raw = strcmp(setting, "raw") == 0;
            if (raw) {
                modes.iflag &= ~(IXON | ICRNL | IGNCR | INLCR | ISTRIP);
                modes.oflag &= ~OPOST;
                modes.lflag &= ~(ICANON | ISIG | IEXTEN);
                modes.cc[VMIN] = 1;
                modes.cc[VTIME] = 0;
            } else {
                // The modes from before raw are not remembered: fixed bits are set, and an ISTRIP
                // that raw cleared stays cleared.
                modes.iflag |= BRKINT | IXON | ICRNL;
                modes.oflag |= OPOST;
                modes.lflag |= ICANON | ISIG | IEXTEN;
            }
            known = true;
        } else if (strcmp(setting, "sane") == 0) {
            make_sane(modes);
            known = true;
        } else if ((strcmp(setting, "rows") == 0 || strcmp(setting, "cols") == 0 ||
                    strcmp(setting, "columns") == 0) &&
                   i + 1 < argc) {
            // The value is consumed here. A last "rows" without one skips this branch, matches no
            // table and ends as an unknown setting.
            const auto count = static_cast<uint16_t>(number_argument(argv[++i], 0, UINT16_MAX));
            (setting[0] == 'r' ? size.rows : size.columns) = count;
            size_changed = known = true;
        } else if (strcmp(setting, "speed") == 0) {
            // Shows the edited copy, so "9600 speed" prints 9600.
            put_format("%d\n", modes.ospeed);
            known = true;
        }
        // Once known is set, neither table is consulted, so a word is handled once.
        for (const flag_name& f : flags) {
            if (known || strcmp(f.name, name) != 0)
                continue;
            uint32_t& value = field(modes, f.in);
            if (f.mask)
                value = (value & ~f.mask) | f.bits;
            else if (off)
                value &= ~f.bits;
            else
                value |= f.bits;
            known = true;
        }
        for (const auto& c : characters) {
            // A dash has no meaning for a control character, so "-erase" stays unknown.
            if (known || off || strcmp(c.name, setting) != 0)
                continue;
            if (i + 1 == argc)
                usage("[-a] | setting...");
            const char* value = argv[++i];
            // "min 5" stores the number 5, while "erase 5" stores the character '5'.
            if (c.index == VMIN || c.index == VTIME)
                modes.cc[c.index] = static_cast<uint8_t>(number_argument(value, 0, UINT8_MAX));
            else if (!parse_character(value, &modes.cc[c.index])) {
                dprintf(STDERR, "stty: bad character: %s\n", value);
                return 1;
            }
            known = true;
        }
        if (!known) {
            dprintf(STDERR, "stty: unknown setting: %s\n", setting);
            return 1;
        }
    }
    if (ioctl(STDIN, TIOCSETA, &modes) != 0)
        die("stdin");
    // Set by a separate call after the modes, so a failure here leaves the new modes in force.
    if (size_changed && ioctl(STDIN, TIOCSWINSZ, &size) != 0)
        die("stdin");
    return flush_output() ? 0 : 1;
}

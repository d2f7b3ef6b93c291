// The terminal and interface requests of Ultrix programs.
#include <optional>
#include <span>

#include "abi/tty.h"
#include "abi/ultrix.h"
#include "arch/mips/copy.h"
#include "compat/tty/tty.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/log/printf.h"
#include "lib/string.h"
#include "syscalls/descriptor.h"
#include "syscalls/ultrix.h"

// Terminal modes

namespace {

// Any of the bits on one side stands for all those on the other.
struct mode_bit {
    // A pointer to one of these members picks the direction of a translation, so each table serves
    // both ways.
    uint32_t ultrix, native;
};

// A bit without an entry, such as 0x0200 here, is dropped by translate().
constexpr mode_bit input_modes[] = {
    {0x0001, IGNBRK}, {0x0002, BRKINT}, {0x0004, IGNPAR},    {0x0008, PARMRK}, {0x0010, INPCK},
    {0x0020, ISTRIP}, {0x0040, INLCR},  {0x0080, IGNCR},     {0x0100, ICRNL},  {0x0400, IXON},
    {0x0800, IXANY},  {0x1000, IXOFF},  {0x2000, IBELLFULL},
};
// Tab expansion takes two bits on the Ultrix side. Either one sets OEXPANDTABS, which comes back
// as both: 0x0800 returns as 0x1800.
constexpr mode_bit output_modes[] = {{0x0001, OPOST}, {0x0004, ONLCR}, {0x1800, OEXPANDTABS}};
// The character size is a field of two bits, but it translates bit by bit: 0x0030 becomes CS6 |
// CS7, which is CS8, and neither bit means CS5. The low four bits are absent because they hold the
// speed code.
constexpr mode_bit control_modes[] = {
    {0x0010, CS6},    {0x0020, CS7},   {0x0040, CSTOPB}, {0x0080, CREAD},           {0x0100, PARENB},
    {0x0200, PARODD}, {0x0400, HUPCL}, {0x0800, CLOCAL}, {0x80000000, CRTSCTSFLOW},
};
constexpr mode_bit local_modes[] = {
    {0x0001, ISIG},        {0x0002, ICANON},    {0x0008, ECHO},      {0x0010, ECHOE},
    {0x0020, ECHOK},       {0x0040, ECHONL},    {0x0080, NOFLSH},    {0x0100, TOSTOP},
    {0x0200, ECHOCONTROL}, {0x0400, ECHOPRINT}, {0x0800, ECHOVKILL}, {0x2000, FLUSHOUTPUT},
    {0x4000, PENDINPUT},
};

constexpr uint32_t SPEED_CODE = 0xf; // in the control modes

// Where each Ultrix control character is among the native ones.
constexpr uint8_t NO_COUNTERPART = NCCS;
// The index is the Ultrix position, the value the native one. Position 7 has no native character;
// NCCS lies one past the last valid index, so a loop must test for it before using the entry as an
// index.
constexpr uint8_t native_character[] = {
    VINTR,  VQUIT, VERASE, VKILL,      VEOF,    VEOL,        VEOLALT,    NO_COUNTERPART, VMIN,       VTIME,
    VSTART, VSTOP, VSUSP,  VDELAYSUSP, VRETYPE, VDISCARDOUT, VWORDERASE, VLITERAL,       VSTATUSREQ,
};
// The elements are bytes, so equal sizes mean one entry for each Ultrix character.
static_assert(sizeof(native_character) == sizeof(ultrix_termios::cc));

} // namespace

// Collects the `to` bits of each entry that has at least one `from` bit set in `modes`. In the
// loop, .* binds tighter than &, and & tighter than ?:, so no parentheses are needed.
static uint32_t translate(uint32_t modes, std::span<const mode_bit> table, uint32_t mode_bit::*from,
                          uint32_t mode_bit::*to)
{
    uint32_t result = 0;
    for (const mode_bit& bit : table)
        result |= modes & bit.*from ? bit.*to : 0;
    return result;
}

// Assigns the four mode words whole. A speed code therefore has to be added to cflag afterwards,
// as btios2stios() does.
static void translate_modes(const auto& source, auto* target, uint32_t mode_bit::*from,
                            uint32_t mode_bit::*to)
{
    target->iflag = translate(source.iflag, input_modes, from, to);
    target->oflag = translate(source.oflag, output_modes, from, to);
    target->cflag = translate(source.cflag, control_modes, from, to);
    target->lflag = translate(source.lflag, local_modes, from, to);
}

// A character is switched off by 0 there and by VDISABLE here; the two counts among them are just numbers.
static uint8_t translate_character(unsigned index, uint8_t value, uint8_t off, uint8_t translated_off)
{
    // `index` is the Ultrix position in both directions. Going to native, 0 for the interrupt
    // character becomes VDISABLE, while 0 for ULTRIX_VMIN stays 0.
    return value == off && index != ULTRIX_VMIN && index != ULTRIX_VTIME ? translated_off : value;
}

static termios stios2btios(const ultrix_termios& theirs)
{
    termios ours = {};
    translate_modes(theirs, &ours, &mode_bit::ultrix, &mode_bit::native);
    // Ultrix has one speed code for both directions, so input and output get the same speed.
    ours.ispeed = ours.ospeed = compatspcodes[theirs.cflag & SPEED_CODE];
    // This comes before the loop, so that a native character with no Ultrix position ends up
    // switched off rather than as character 0.
    memset(ours.cc, VDISABLE, sizeof(ours.cc));
    for (unsigned i = 0; i < countof(theirs.cc); ++i) {
        if (native_character[i] != NO_COUNTERPART)
            ours.cc[native_character[i]] = translate_character(i, theirs.cc[i], 0, VDISABLE);
    }
    return ours;
}

// Searches the 16 codes for a speed. Since 134.5 may be given as either neighbour, 135 is looked
// up as 134. A speed without a code yields 0.
static uint32_t speed_code(int speed)
{
    constexpr int ROUNDED_DOWN = 134, ROUNDED_UP = 135; // it is 134.5
    for (uint32_t code = 0; code <= SPEED_CODE; ++code) {
        if (compatspcodes[code] == (speed == ROUNDED_UP ? ROUNDED_DOWN : speed))
            return code;
    }
    return 0;
}

static ultrix_termios btios2stios(const termios& ours)
{
    ultrix_termios theirs = {.line = ULTRIX_TERMIO_DISCIPLINE};
    translate_modes(ours, &theirs, &mode_bit::native, &mode_bit::ultrix);
    // Only the output speed survives, for want of a second code. The position without a
    // counterpart keeps the 0 of the initialiser.
    theirs.cflag |= speed_code(ours.ospeed);
    for (unsigned i = 0; i < countof(theirs.cc); ++i) {
        if (native_character[i] != NO_COUNTERPART)
            theirs.cc[i] = translate_character(i, ours.cc[native_character[i]], VDISABLE, 0);
    }
    return theirs;
}

// Between the two Ultrix records, for what the shorter one has.
static void copy_termio_fields(const auto& from, auto* to)
{
    to->iflag = from.iflag;
    to->oflag = from.oflag;
    to->cflag = from.cflag;
    to->lflag = from.lflag;
    to->line = from.line;
    // The size is the shorter record's in both directions. When the target is the longer one, its
    // remaining characters keep their values.
    memcpy(to->cc, from.cc, sizeof(ultrix_termio::cc));
}

// Terminal requests

static int pass_on(file* fp, ioctl_word request, auto value) { return fp->ops->ioctl(fp, request, &value); }

static int get_modes(file* fp, ultrix_termios* modes)
{
    termios ours = {};
    TRY(fp->ops->ioctl(fp, TIOCGETA, &ours));
    *modes = btios2stios(ours);
    return 0;
}

// Each family of three requests counts down from "flush" to "at once".
static constexpr ioctl_word set_requests[] = {TIOCSETA, TIOCSETAW, TIOCSETAF};

static int set_termio(file* fp, unsigned long when, user_ptr<void> data)
{
    ultrix_termio given;
    ultrix_termios modes;
    TRY(copyin(data, &given, sizeof(given)));
    // The short record lacks some of the characters, so the current modes are read first and only
    // the fields it has are replaced. Without this, setting modes the old way would reset the
    // others.
    TRY(get_modes(fp, &modes));
    copy_termio_fields(given, &modes);
    const int error = pass_on(fp, set_requests[when], stios2btios(modes));
    printf("ultrix TCSETA %lx returns %d\n", when, error);
    return error;
}

static int exchange_size(file* fp, bool sets, user_ptr<ultrix_ttysize> data)
{
    winsize size = {};
    // Read for a set as well: the Ultrix record has just rows and columns, and the other members
    // of winsize must go back as they were.
    TRY(fp->ops->ioctl(fp, TIOCGWINSZ, &size));
    if (!sets)
        return copyout({size.rows, size.columns}, data);
    ultrix_ttysize given;
    TRY(copyin(data, &given));
    size.rows = given.rows;
    size.columns = given.columns;
    return pass_on(fp, TIOCSWINSZ, size);
}

static int set_value(file* fp, ioctl_word request, user_ptr<int> data)
{
    int value;
    TRY(copyin(data, &value));
    switch (request) {
    case ULTRIX_TIOCSETD:
        // Both disciplines an Ultrix program may name stand for native discipline 0.
        return value == 0 || value == ULTRIX_TERMIO_DISCIPLINE ? pass_on(fp, TIOCSETD, 0) : ENXIO;
    case ULTRIX_TIOCUCNTL:
        return pass_on(fp, TIOCUCNTL, value);
    case ULTRIX_TIOCSIG:
        return pass_on(fp, TIOCSIG, value);
    default:
        // ULTRIX_TIOCSSOFTCAR ends here: its value is fetched, so a bad pointer still fails, and
        // then ignored. ULTRIX_TIOCGSOFTCAR accordingly reports 0.
        return 0;
    }
}

// These two are empty for a request that needs no translation.
static std::optional<int> terminal_request(file* fp, ioctl_word request, user_ptr<void> data)
{
    ultrix_termios modes;
    ultrix_termio short_modes = {};

    switch (request) {
    case ULTRIX_TCSETAF:
    case ULTRIX_TCSETAW:
    case ULTRIX_TCSETA:
        // The difference is the index into set_requests: 0 for ULTRIX_TCSETA, 1 for
        // ULTRIX_TCSETAW, 2 for ULTRIX_TCSETAF.
        return set_termio(fp, ULTRIX_TCSETA - request, data);
    case ULTRIX_TCSAFLUSH:
    case ULTRIX_TCSADRAIN:
    case ULTRIX_TCSANOW:
        TRY(copyin(data, &modes, sizeof(modes)));
        return pass_on(fp, set_requests[ULTRIX_TCSANOW - request], stios2btios(modes));
    case ULTRIX_TCGETP:
        TRY(get_modes(fp, &modes));
        return copyout(&modes, data, sizeof(modes));
    case ULTRIX_TCGETA:
        TRY(get_modes(fp, &modes));
        copy_termio_fields(modes, &short_modes);
        return copyout(&short_modes, data, sizeof(short_modes));
    case ULTRIX_TIOCSSIZE:
    case ULTRIX_TIOCGSIZE:
        return exchange_size(fp, request == ULTRIX_TIOCSSIZE, data.cast<ultrix_ttysize>());
    case ULTRIX_TIOCCONS:
        // The data is not read; the request alone means "on".
        return pass_on(fp, TIOCCONS, 1);
    case ULTRIX_TIOCGSOFTCAR:
        return copyout(0, data.cast<int>());
    case ULTRIX_TIOCSETD:
    case ULTRIX_TIOCUCNTL:
    case ULTRIX_TIOCSIG:
    case ULTRIX_TIOCSSOFTCAR:
        return set_value(fp, request, data.cast<int>());
    default:
        // Empty is not the same as 0, which would end the call as a success without passing the
        // request on.
        return {};
    }
}

// Interface requests

namespace {

using short_ifreq = char[32];
using native_ifreq = char[144]; // begins like the short one
using ifconf = char[8];

// No real entry can have this value, since the words made below carry the group letter 'i'.
constexpr ioctl_word UNSUPPORTED = 0;

// The record goes in with the interface's name and comes back with the answer. Its size is part of
// the word, so the same number with another record is another request.
template <typename Record = short_ifreq>
constexpr ioctl_word gets(int number)
{
    return ioctl_inout<Record>('i', number);
}

template <typename Record = short_ifreq>
constexpr ioctl_word sets(int number)
{
    return ioctl_in<Record>('i', number);
}

// `answers` tells whether the record is copied back to the program. Where the native record is
// longer, only the Ultrix length travels: request 18 reads 32 bytes, calls native 35 with 144 and
// returns the first 32.
constexpr struct {
    ioctl_word ultrix, native;
    bool answers = false;
} interface_requests[] = {
    {gets(13), gets(13), true},                 // address
    {gets(15), gets(15), true},                 // destination address
    {gets(18), gets<native_ifreq>(35), true},   // broadcast address
    {gets(19), sets<native_ifreq>(19), true},   // the same, set
    {gets<ifconf>(20), gets<ifconf>(36), true}, // the list of interfaces
    {gets(21), gets(21), true},                 // netmask
    {sets(22), sets<native_ifreq>(22)},         // the same, set
    {gets(41), gets<native_ifreq>(23), true},   // metric
    {gets(42), sets<native_ifreq>(24)},         // the same, set
    {sets(26), UNSUPPORTED},
    {gets(27), UNSUPPORTED},
    {gets(28), UNSUPPORTED},
    {sets(40), UNSUPPORTED},
    {sets(44), UNSUPPORTED},
    {gets(45), UNSUPPORTED},
    {gets(46), UNSUPPORTED},
    {gets(47), UNSUPPORTED},
    {sets<int>(48), UNSUPPORTED},
    {sets(49), UNSUPPORTED},
    {sets(50), UNSUPPORTED},
};

} // namespace

static std::optional<int> interface_request(file* fp, ioctl_word request, user_ptr<void> data)
{
    for (const auto& known : interface_requests) {
        if (known.ultrix != request)
            continue;
        // Zeroed, so that the 112 bytes past a short record hold nothing stray when the native
        // request reads all 144. A char array has no alignment of its own, hence alignas.
        alignas(uint64_t) native_ifreq record = {};
        // A request known but unsupported fails before the program's memory is touched. The size
        // fits the buffer because the request equals a table entry, and those have 32, 8 or 4
        // bytes.
        TRY(known.native == UNSUPPORTED ? EOPNOTSUPP : copyin(data, record, ioctl_size(request)));
        TRY(fp->ops->ioctl(fp, known.native, record));
        return known.answers ? copyout(record, data, ioctl_size(request)) : 0;
    }
    return {};
}

int ultrix_sys_ioctl(lwp* l, const ultrix_sys_ioctl_args& args, syscall_result& result)
{
    fd_ref fp(args.fd);
    // A descriptor open for neither reading nor writing is refused like a closed one.
    if (!fp || !(fp->flags & (FREAD | FWRITE)))
        return EBADF;
    const auto translator = ioctl_group(args.request) == 'i' ? interface_request : terminal_request;
    // EPASSON is the kernel's own sign that a driver does not know the request, so the program
    // gets ENOTTY instead.
    if (const std::optional<int> error = translator(fp, args.request, args.data))
        return *error == EPASSON ? ENOTTY : *error;
    // What needs no translation goes to the native call as it is, except ULTRIX_TIOCGETD, where
    // only the request word changes.
    return sys_ioctl(l, {args.fd, args.request == ULTRIX_TIOCGETD ? TIOCGETD : args.request, args.data},
                     result);
}

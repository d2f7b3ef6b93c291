// The speaker device and its play language: notes A-G with sharps and flats, octaves, lengths and dots,
// tempo, articulation and octave tracking, written to the device file; single tones and tone lists through
// requests.
#include <array>

#include "abi/audio.h"
#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "dev/spkr/spkr.h"
#include "dev/wscons/mux.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/fd/uio.h"
#include "kern/module/module.h"
#include "kern/sync/sleepq.h"
#include "kern/sync/turn.h"
#include "kern/time/time.h"
#include "kern/vfs/vnode.h"

// Plays text and tone records on a speaker and attaches a console bell to it. An open claims the
// device by installing inbuf, which is null while the device is closed, and resets the playing
// state. A write copies text into inbuf, and spkr_play_text turns it into calls of playtone, which
// divides each note into sound and rest. Octave, tempo, length and articulation live in the softc
// and carry over between writes of one open. A cancel sets a flag under the lock, which ends a
// rest and stops the playing before the next command or record.
extern cfdriver spkr_cd;
// Declared ahead of its definition because spkr_detach looks up the major number through it.
extern const cdevsw spkr_cdevsw;

namespace {

// The semitone of each note letter above c.
constexpr int notetab[] = {9, 11, 0, 2, 4, 5, 7}; // A B C D E F G

// The 84 pitches, index = octave x 12 + semitone; index 33 is 440 Hz.
constexpr unsigned pitchtab[] = {
    65,   69,   73,   78,   82,   87,   93,   98,   103,  110,  117,  123,  131,  139,  147,  156,  165,
    175,  185,  196,  208,  220,  233,  247,  262,  277,  294,  311,  330,  349,  370,  392,  415,  440,
    466,  494,  523,  554,  587,  622,  659,  698,  740,  784,  831,  880,  932,  988,  1047, 1109, 1175,
    1245, 1319, 1397, 1480, 1568, 1661, 1760, 1865, 1975, 2093, 2217, 2349, 2489, 2637, 2794, 2960, 3136,
    3322, 3520, 3729, 3951, 4186, 4435, 4698, 4978, 5274, 5588, 5920, 6272, 6644, 7040, 7459, 7902,
};
constexpr int PITCHES = std::size(pitchtab);
constexpr int OCTAVE = 12, LOWEST_OCTAVE = 0, HIGHEST_OCTAVE = 6, DEFAULT_OCTAVE = 4;
// The C of the default octave, 4 * 12 + 0, from which octave tracking measures the first note of a
// text.
constexpr int FIRST_LASTPITCH = 48;
constexpr int DEFAULT_VALUE = 4, LONGEST_VALUE = 64;
constexpr int FILL_NORMAL = 7, FILL_LEGATO = 8, FILL_STACCATO = 6, EIGHTHS = 8;
// A tempo counts quarter notes per minute, so a whole note lasts 4 * 60 / tempo seconds;
// TEMPO_SCALE is that 240.
constexpr int DEFAULT_TEMPO = 120, SLOWEST_TEMPO = 32, FASTEST_TEMPO = 255, TEMPO_SCALE = 240;
constexpr int REST = -1;

// A cursor over the text, upper-casing as it goes.
struct text_cursor {
    // Bounded by `length` and not by a terminator. peek() and next() may be called only while
    // more() holds.
    const char* text;
    size_t length;
    size_t position = 0;

    bool more() const { return position < length; }
    char peek() const
    {
        const char c = text[position];
        return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    }
    char next()
    {
        const char c = peek();
        position++;
        return c;
    }
    bool take(char c)
    {
        if (!more() || peek() != c)
            return false;
        position++;
        return true;
    }
    // A decimal number, saturating at the largest 32-bit value; none when no digit follows.
    bool number(uint32_t* value)
    {
        if (!more() || peek() < '0' || peek() > '9')
            return false;
        uint64_t n = 0;
        while (more() && peek() >= '0' && peek() <= '9') {
            // Clamping at each step keeps the 64-bit product from overflowing. The remaining
            // digits are still consumed, so the tail of a huge number is not read as further text.
            n = min<uint64_t>(n * 10 + uint64_t(peek() - '0'), UINT32_MAX);
            position++;
        }
        *value = uint32_t(n);
        return true;
    }
    int dots()
    {
        int count = 0;
        while (take('.'))
            count++;
        return count;
    }
};

} // namespace

static void rest(spkr_softc* sc, int ticks)
{
    // cv_timedwait_sig takes a timeout of 0 as no timeout at all, so an empty rest must not reach
    // it.
    if (ticks <= 0)
        return;
    mutex_guard held(sc->lock);
    // spkrcancel sets the flag under the same lock, so a cancel cannot slip in between this test
    // and the sleep.
    if (!sc->cancelled)
        (void)cv_timedwait_sig(&sc->cancel_cv, &sc->lock, ticks);
}

static void playtone(spkr_softc* sc, int pitch, int value, int dots)
{
    // `whole` is the number of ticks in a whole note and `value` divides it: with 200 ticks, a
    // value of 4 gives 50.
    int64_t whole = sc->whole, length = value;
    for (int i = 0; i < dots; i++) {
        // Further dots would overflow the arithmetic; they change nothing more.
        if (whole * 3 > INT32_MAX || length * 2 > INT32_MAX)
            break;
        // A dot multiplies the time by 3/2. Keeping numerator and denominator apart rounds just
        // once: 200 ticks, value 4 and one dot give 600 / 8 = 75.
        whole *= 3;
        length *= 2;
    }
    const int64_t time = length ? whole / length : 0;
    if (pitch == REST) {
        rest(sc, int(time));
        return;
    }
    // Of 50 ticks, normal fill leaves 50 / 8 = 6 silent and 44 sounding, staccato 12 and 38,
    // legato 0 and 50. Sound is what remains after rounding, so the note always adds up to its
    // full time.
    const int64_t silent = (EIGHTHS - sc->fill) * time / EIGHTHS;
    const int64_t sound = time - silent;
    if (sound)
        sc->tone(sc->dev, pitchtab[clamp(pitch, 0, PITCHES - 1)], unsigned(sound));
    rest(sc, int(silent));
}

static int length_or_default(text_cursor& in, int fallback)
{
    uint32_t n;
    // A number out of range is consumed all the same: "C99" plays C at the fallback length.
    if (in.number(&n) && n >= 1 && n <= uint32_t(LONGEST_VALUE))
        return int(n);
    return fallback;
}

void spkr_play_text(spkr_softc* sc, const char* text, size_t length)
{
    text_cursor in{text, length};
    // Starts afresh with each write, unlike the settings kept in the softc.
    int lastpitch = FIRST_LASTPITCH;
    // Checked before each command, so a cancel during a note stops the text once that note
    // returns.
    while (in.more() && !sc->cancelled) {
        const char c = in.next();
        switch (c) {
        case '<':
            sc->octave = max(sc->octave - 1, LOWEST_OCTAVE);
            sc->octprefix = true;
            break;
        case '>':
            sc->octave = min(sc->octave + 1, HIGHEST_OCTAVE);
            sc->octprefix = true;
            break;
        case 'A':
        case 'B':
        case 'C':
        case 'D':
        case 'E':
        case 'F':
        case 'G': {
            int pitch = notetab[c - 'A'] + sc->octave * OCTAVE;
            if (in.take('#') || in.take('+'))
                pitch++;
            else if (in.take('-'))
                pitch--;
            if (sc->octtrack && !sc->octprefix) {
                auto distance = [lastpitch](int p) { return p > lastpitch ? p - lastpitch : lastpitch - p; };
                // Tracking picks the octave nearest to the previous note. After B at 59, C in
                // octave 4 is 48, 11 away, but 60 is 1 away, so the octave becomes 5. A tie, such
                // as 48 to 54, stays in the present octave.
                if (distance(pitch + OCTAVE) < distance(pitch) && sc->octave < HIGHEST_OCTAVE) {
                    sc->octave++;
                    pitch += OCTAVE;
                } else if (distance(pitch - OCTAVE) < distance(pitch) && sc->octave > LOWEST_OCTAVE) {
                    sc->octave--;
                    pitch -= OCTAVE;
                }
            }
            // An explicit octave command suspends tracking for one note only.
            sc->octprefix = false;
            // "C-" in the lowest octave and "B#" in the highest would fall off the table.
            pitch = clamp(pitch, 0, PITCHES - 1);
            // Read in a statement of its own, because the dots come after the digits and function
            // arguments have no fixed order of evaluation.
            const int value = length_or_default(in, sc->value);
            playtone(sc, pitch, value, in.dots());
            lastpitch = pitch;
            break;
        }
        case 'N': {
            uint32_t n = 0;
            const bool given = in.number(&n);
            // A number above the table drops the command without a sound; dots after it are then
            // skipped as unknown characters.
            if (given && n > uint32_t(PITCHES - 1))
                break;
            const int dots = in.dots();
            // Numbers start at 1, so N34 plays index 33, 440 Hz. N0 or a bare N is a rest of the
            // default length.
            playtone(sc, n == 0 ? REST : int(n) - 1, sc->value, dots);
            break;
        }
        case 'O':
            if (in.take('N')) {
                sc->octtrack = false;
                sc->octprefix = false;
            } else if (in.take('L')) {
                sc->octtrack = true;
            } else {
                uint32_t n;
                // A bare O selects octave 0, and a number above 6 the default octave.
                sc->octave = !in.number(&n) ? 0 : n > uint32_t(HIGHEST_OCTAVE) ? DEFAULT_OCTAVE : int(n);
                sc->octprefix = true;
            }
            break;
        case 'L':
            sc->value = length_or_default(in, DEFAULT_VALUE);
            break;
        case 'M':
            if (in.take('N'))
                sc->fill = FILL_NORMAL;
            else if (in.take('L'))
                sc->fill = FILL_LEGATO;
            else if (in.take('S'))
                sc->fill = FILL_STACCATO;
            // Any other letter is left unread and becomes the next command: "MC" plays a C.
            break;
        case 'P':
        case '~': {
            const int value = length_or_default(in, sc->value);
            playtone(sc, REST, value, in.dots());
            break;
        }
        case 'T': {
            uint32_t t;
            const int tempo = in.number(&t) && t >= uint32_t(SLOWEST_TEMPO) && t <= uint32_t(FASTEST_TEMPO)
                                  ? int(t)
                                  : DEFAULT_TEMPO;
            // With hz at 100, T60 gives 400 ticks for a whole note and so 100 for a quarter.
            sc->whole = hz * TEMPO_SCALE / tempo;
            break;
        }
        // Spaces, line ends and unknown characters are skipped without affecting the tune.
        default:
            break;
        }
    }
}

// Attachment of a speaker and its console bell.

device* spkr_attach(device* self, spkr_tone_fn tone)
{
    auto* sc = device_private<spkr_softc>(self);
    sc->dev = self;
    sc->tone = tone;
    sc->inbuf = nullptr;
    sc->wsbell = nullptr;
    // The lock and the condition variables must be ready before the rescan, which hands this softc
    // to a child.
    mutex_init(&sc->lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&sc->cancel_cv, device_xname(self));
    sc->cancelled = false;
    cv_init(&sc->write_cv, "spkrwr");
    sc->writing = false;
    (void)spkr_rescan(self, nullptr, nullptr);
    return sc->wsbell;
}

int spkr_rescan(device* self, const char*, const int*)
{
    auto* sc = device_private<spkr_softc>(self);
    if (!sc->wsbell) {
        // The child is given the address of this local pointer, so it has to fetch the softc from
        // it while it attaches.
        spkr_softc* record = sc;
        sc->wsbell = config_found(self, &record, wsbelldevprint, {.iattr = "wsbelldev"});
    }
    return 0;
}

void spkr_childdet(device* self, device* child)
{
    auto* sc = device_private<spkr_softc>(self);
    // Forgetting the bell lets a later rescan attach a new one.
    if (sc->wsbell == child)
        sc->wsbell = nullptr;
}

int spkr_detach(device* self, int flags)
{
    auto* sc = device_private<spkr_softc>(self);
    if (!sc)
        return ENXIO;
    if (flags & CFDETACH_FORCE) {
        // A program that keeps the device open must not hold up the detach: its file is revoked, which
        // cancels what it plays and closes the device.
        const int unit = device_unit(self);
        vdevgone(cdevsw_lookup_major(&spkr_cdevsw), unit, unit, VCHR);
        // spkrclose clears inbuf. Until it has, the lock and the condition variables may still be
        // in use.
        while (sc->inbuf)
            (void)kpause("spkrwait", false, 1, nullptr);
    } else if (sc->inbuf) {
        return EBUSY;
    }
    // If a child refuses to go, the detach returns here with the lock and the condition variables
    // intact.
    TRY(config_detach_children(self, flags));
    cv_destroy(&sc->write_cv);
    cv_destroy(&sc->cancel_cv);
    mutex_destroy(&sc->lock);
    return 0;
}

// The device file.

static spkr_softc* spkr_unit(dev_t dev)
{
    return device_lookup_private<spkr_softc>(&spkr_cd, int(minor(dev)));
}

static int spkropen(dev_t dev, int, int, lwp*)
{
    spkr_softc* sc = spkr_unit(dev);
    if (!sc)
        return ENXIO;
    // The allocation may sleep and let a second opener in: the buffer is taken only once it is at hand,
    // and whoever comes second gives theirs back.
    auto* buffer = static_cast<char*>(kmem_alloc(SPKR_BUFFER, KM_SLEEP));
    {
        mutex_guard held(sc->lock);
        // Testing and setting inbuf under one hold of the lock makes the open exclusive. The
        // exchange nulls `buffer` for the winner, so a pointer left over marks the loser.
        if (!sc->inbuf)
            sc->inbuf = std::exchange(buffer, nullptr);
    }
    if (buffer) {
        kmem_free(buffer, SPKR_BUFFER);
        return EBUSY;
    }
    sc->octave = DEFAULT_OCTAVE;
    sc->whole = 2 * hz; // tempo 120
    sc->value = DEFAULT_VALUE;
    sc->fill = FILL_NORMAL;
    sc->octtrack = false;
    sc->octprefix = true;
    // The cancel before the last close left this set; without the reset nothing would play after
    // reopening.
    sc->cancelled = false;
    return 0;
}

// Ahead of the last close: wakes a write or a tone list that rests, and stops it.
static int spkrcancel(dev_t dev, int, int, lwp*)
{
    spkr_softc* sc = spkr_unit(dev);
    if (!sc)
        return ENXIO;
    mutex_guard held(sc->lock);
    // Both queues are woken because rests sleep on cancel_cv and waiting writers on write_cv.
    sc->cancelled = true;
    cv_broadcast(&sc->cancel_cv);
    cv_broadcast(&sc->write_cv);
    return 0;
}

static int spkrclose(dev_t dev, int, int, lwp*)
{
    spkr_softc* sc = spkr_unit(dev);
    if (!sc)
        return ENXIO;
    if (!sc->inbuf)
        return EINVAL;
    sc->tone(sc->dev, 0, 0);
    char* buffer;
    {
        mutex_guard held(sc->lock);
        // With inbuf null the device can be opened again, so the old buffer is freed through the
        // local pointer.
        buffer = std::exchange(sc->inbuf, nullptr);
    }
    kmem_free(buffer, SPKR_BUFFER);
    return 0;
}

static int spkrwrite(dev_t dev, uio* uio, int)
{
    spkr_softc* sc = spkr_unit(dev);
    if (!sc)
        return ENXIO;
    if (!sc->inbuf)
        return EINVAL;
    // A second writer waits until the first has played its text, so that neither plays what the other copied
    // in. A cancel ends the wait; the text then plays nothing.
    const turn_guard turn(sc->lock, sc->write_cv, sc->writing, &sc->cancelled);
    TRY(turn.error());
    // One write plays at most SPKR_BUFFER bytes and leaves the rest in the uio. Each piece is
    // parsed on its own, so a number split between two writes is read as two.
    const size_t n = min(uio->resid, SPKR_BUFFER);
    TRY(uiomove(sc->inbuf, n, uio));
    spkr_play_text(sc, sc->inbuf, n);
    return 0;
}

static void play_record(spkr_softc* sc, const speaker_tone& tone)
{
    // A frequency of 0 is a pause of `duration` ticks, which a cancel can cut short.
    if (tone.frequency == 0)
        rest(sc, tone.duration);
    else
        sc->tone(sc->dev, unsigned(tone.frequency), unsigned(tone.duration));
}

static int spkrioctl(dev_t dev, ioctl_word cmd, void* data, int, lwp*)
{
    spkr_softc* sc = spkr_unit(dev);
    if (!sc)
        return ENXIO;
    if (!sc->inbuf)
        return EINVAL;
    switch (cmd) {
    case SPKRTONE: {
        const auto* tone = static_cast<const speaker_tone*>(data);
        if (tone->duration >= 1)
            play_record(sc, *tone);
        return 0;
    }
    case SPKRTUNE: {
        auto list = static_cast<user_ptr<const speaker_tone>*>(data)[0];
        // Records are fetched one by one, so the list needs no limit on its length. Duration 0
        // ends it, a negative one is skipped, and a list without an end runs until copyin fails or
        // the device is cancelled.
        for (;; ++list) {
            if (sc->cancelled)
                return EIO;
            speaker_tone tone;
            TRY(copyin(list, &tone));
            if (tone.duration == 0)
                return 0;
            if (tone.duration > 0)
                play_record(sc, tone);
        }
    }
    case SPKRGETVOL:
        *static_cast<int32_t*>(data) = sc->volume;
        return 0;
    case SPKRSETVOL: {
        // As an unsigned number a negative volume becomes huge, so one comparison checks both
        // ends. A value out of range leaves the volume as it was and still returns 0.
        const auto volume = uint32_t(*static_cast<int32_t*>(data));
        if (volume <= uint32_t(SPEAKER_MAX_VOLUME))
            sc->volume = int(volume);
        return 0;
    }
    default:
        return ENOTTY;
    }
}

static int spkr_nodiscard(dev_t, off_t, off_t) { return ENODEV; }

extern const cdevsw spkr_cdevsw = {
    .open = spkropen,
    .cancel = spkrcancel,
    .close = spkrclose,
    .read = enodev,
    .write = spkrwrite,
    .ioctl = spkrioctl,
    .discard = spkr_nodiscard,
};

static int spkr_modcmd(module_cmd command, void*)
{
    // Loading and unloading need no work here; other module commands are refused.
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}

MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, spkr, "audio", spkr_modcmd);

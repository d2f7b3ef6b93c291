// The layouts of USB keyboards, as the keyboard layer expands them. The system test plugs in a USB
// keyboard, which is wskbd1.
#include "abi/wskbd.h"
#include "check.h"

// Selects layouts on the USB keyboard and checks the key maps that the keyboard layer makes of
// them. Most tests go through load, which sets a layout and copies the whole expanded map into one
// shared array; the checks then index that array by key code. The last test only sets a layout,
// and does so on the multiplexer.
static constexpr uint32_t LAYOUTS[] = {
    LAYOUT_US,
    LAYOUT_US | LAYOUT_SWAPCTRLCAPS,
    LAYOUT_US | LAYOUT_DVORAK,
    LAYOUT_US | LAYOUT_DVORAK | LAYOUT_SWAPCTRLCAPS,
    LAYOUT_US | LAYOUT_COLEMAK,
    LAYOUT_US | LAYOUT_APPLE,
    LAYOUT_JP,
    LAYOUT_JP | LAYOUT_SWAPCTRLCAPS,
    LAYOUT_DE,
    LAYOUT_DE | LAYOUT_NODEAD,
    LAYOUT_FR,
    LAYOUT_FR | LAYOUT_SWAPCTRLCAPS,
    LAYOUT_FR_BEPO,
    LAYOUT_BE,
    LAYOUT_BR,
    LAYOUT_BR | LAYOUT_NODEAD,
    LAYOUT_DK,
    LAYOUT_DK | LAYOUT_NODEAD,
    LAYOUT_IS,
    LAYOUT_IS | LAYOUT_NODEAD,
    LAYOUT_IT,
    LAYOUT_UK,
    LAYOUT_UK | LAYOUT_SWAPCTRLCAPS,
    LAYOUT_SV,
    LAYOUT_SV | LAYOUT_NODEAD,
    LAYOUT_EE,
    LAYOUT_EE | LAYOUT_NODEAD,
    LAYOUT_DE_NEO,
    LAYOUT_NO,
    LAYOUT_NO | LAYOUT_NODEAD,
    LAYOUT_ES,
    LAYOUT_PT,
    LAYOUT_SG,
    LAYOUT_SG | LAYOUT_NODEAD,
    LAYOUT_SF,
    LAYOUT_SF | LAYOUT_NODEAD,
    LAYOUT_TR,
    LAYOUT_TR | LAYOUT_NODEAD,
    LAYOUT_LA,
    LAYOUT_CF,
    LAYOUT_HU,
};

static constexpr int KEYS = 256;
// USB usage codes, named after the key's legend on a US keyboard: a code stands for a position,
// not for the letter a layout puts there.
static constexpr int A = 0x04, Y = 0x1c, Z = 0x1d, Q = 0x14, MINUS = 0x2d, GRAVE = 0x35, RETURN = 0x28,
                     F1 = 0x3a, CAPS_LOCK = 0x39, LEFT_CONTROL = 0xe0, LEFT_META = 0xe3, RIGHT_ALT = 0xe6;

// Holds the map of the latest load only, so checks on one layout must come before the next load.
static keymap_entry map[KEYS];

// Reads the layout back before the map, so that a variant bit lost on the way fails here and not
// as a puzzling key later.
static void load(int fd, uint32_t layout)
{
    check_context("layout 0x%x", layout);
    CHECK_OK(ioctl(fd, KBDIOC_SET_LAYOUT, &layout));
    uint32_t now = 0;
    CHECK_OK(ioctl(fd, KBDIOC_GET_LAYOUT, &now));
    CHECK_EQ(now, layout);
    kbd_keymap_request request = {.count = KEYS, .entries = map};
    CHECK_OK(ioctl(fd, KBDIOC_GET_MAP, &request));
}

TEST(every_layout_loads_and_falls_back_to_its_base)
{
    const int fd = CHECK_OK(open("/dev/wskbd1", O_RDWR));
    for (uint32_t layout : LAYOUTS) {
        load(fd, layout);
        // What no layout changes comes from the US layout at the end of every chain.
        CHECK_EQ(map[RETURN].first.unshifted, '\r');
        CHECK_EQ(map[F1].command, KSYM_CMD_SCREEN0);
        CHECK_EQ(map[F1].first.unshifted, ksym_function(1));
        // Only that the key is bound: its letter depends on the layout, as French swaps A and Q.
        CHECK(map[A].first.unshifted != KSYM_VOID);
    }
    uint32_t unknown = 0x4400;
    CHECK_ERROR(ioctl(fd, KBDIOC_SET_LAYOUT, &unknown), EINVAL);
}

TEST(german_layouts)
{
    const int fd = CHECK_OK(open("/dev/wskbd1", O_RDWR));
    load(fd, LAYOUT_DE);
    CHECK_EQ(map[Y].first.unshifted, 'z');
    CHECK_EQ(map[Y].first.shifted, 'Z');
    CHECK_EQ(map[Z].first.unshifted, 'y');
    CHECK_EQ(map[MINUS].first.unshifted, u'ß');
    CHECK_EQ(map[MINUS].first.shifted, '?');
    // The second pair applies while the mode switch is held, which is right Alt here: with it ß
    // gives a backslash and Q gives @.
    CHECK_EQ(map[MINUS].second.unshifted, '\\');
    CHECK_EQ(map[Q].second.unshifted, '@');
    CHECK_EQ(map[GRAVE].first.unshifted, KSYM_DEAD_CIRCUMFLEX);
    CHECK_EQ(map[RIGHT_ALT].first.unshifted, KSYM_MODE_SWITCH);

    load(fd, LAYOUT_DE | LAYOUT_NODEAD);
    CHECK_EQ(map[GRAVE].first.unshifted, '^');
    // Dropping the dead keys must leave the rest of the German map in place.
    CHECK_EQ(map[Y].first.unshifted, 'z');

    // Swiss French without dead keys: the Swiss German map's keys on top of Swiss French.
    load(fd, LAYOUT_SF | LAYOUT_NODEAD);
    CHECK_EQ(map[Y].first.unshifted, 'z');
    // Accepts any symbol outside the half-open range of dead keys, without naming which.
    CHECK(map[GRAVE].first.unshifted < KSYM_GROUP_DEAD || map[GRAVE].first.unshifted >= KSYM_DEAD_END);
}

TEST(control_and_command_variants)
{
    const int fd = CHECK_OK(open("/dev/wskbd1", O_RDWR));
    for (uint32_t layout : {LAYOUT_US | LAYOUT_SWAPCTRLCAPS, LAYOUT_FR | LAYOUT_SWAPCTRLCAPS}) {
        load(fd, layout);
        // Control has a command beside its symbol, and the swap has to move both.
        CHECK_EQ(map[CAPS_LOCK].command, KSYM_CMD1);
        CHECK_EQ(map[CAPS_LOCK].first.unshifted, KSYM_CONTROL_LEFT);
        CHECK_EQ(map[LEFT_CONTROL].first.unshifted, KSYM_CAPS_LOCK);
    }
    load(fd, LAYOUT_FR | LAYOUT_SWAPCTRLCAPS);
    // The swap must keep the French letters: the key at the US Q still types a.
    CHECK_EQ(map[Q].first.unshifted, 'a');

    load(fd, LAYOUT_US | LAYOUT_APPLE);
    CHECK_EQ(map[LEFT_META].command, KSYM_CMD);
    CHECK_EQ(map[LEFT_META].first.unshifted, KSYM_META_LEFT);
    CHECK_EQ(map[LEFT_CONTROL].first.unshifted, KSYM_CONTROL_LEFT);
}

// Not run with the others: leaves the console's keyboards in the German layout for the system test to
// type on.
TEST(german)
{
    uint32_t layout = LAYOUT_DE;
    CHECK_OK(ioctl(CHECK_OK(open("/dev/wsmux1", O_RDWR)), KBDIOC_SET_LAYOUT, &layout));
}

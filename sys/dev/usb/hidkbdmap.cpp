// The layouts of USB keyboards, indexed by the usage ids of the HID
// Keyboard/Keypad page. The US layout holds every key; the others list only
// the keys in which they differ from their base. The national layouts are
// generated from the published keyboard descriptions.
#include "dev/usb/hidkbdmap.h"

#include "abi/wskbd.h"
#include "lib/base.h"

namespace {

// Holds the USB keyboard layouts as flat keysym lists and gathers them into the exported table
// hidkbd_keydesctab. In a list, a key(n) entry opens the group for usage n, and the keysyms up to
// the next key() belong to that key. The layout() helper turns a list into a table row that also
// carries the layout's name and the name of its base. A lookup for a derived layout therefore has
// to combine its list with those of its bases, down to the US list.
constexpr auto key = ksym_keycode;

// clang-format off
constexpr keysym hidkbd_keydesc_us[] = {
    key(4), 'a',  key(5), 'b',  key(6), 'c',  key(7), 'd',  key(8), 'e',  key(9), 'f',  key(10), 'g',
    key(11), 'h', key(12), 'i', key(13), 'j', key(14), 'k', key(15), 'l', key(16), 'm', key(17), 'n',
    key(18), 'o', key(19), 'p', key(20), 'q', key(21), 'r', key(22), 's', key(23), 't', key(24), 'u',
    key(25), 'v', key(26), 'w', key(27), 'x', key(28), 'y', key(29), 'z',
    key(30), '1', '!',  key(31), '2', '@',  key(32), '3', '#',  key(33), '4', '$',  key(34), '5', '%',
    key(35), '6', '^',  key(36), '7', '&',  key(37), '8', '*',  key(38), '9', '(',  key(39), '0', ')',
    key(40), '\r',
    key(41), KSYM_CMD_DEBUGGER, KSYM_ESCAPE,
    key(42), KSYM_DELETE,
    key(43), '\t',
    key(44), ' ',
    key(45), '-', '_',  key(46), '=', '+',  key(47), '[', '{',  key(48), ']', '}',  key(49), '\\', '|',
    key(50), '\\', '|', key(51), ';', ':',  key(52), '\'', '"', key(53), '`', '~',  key(54), ',', '<',
    key(55), '.', '>',  key(56), '/', '?',
    key(57), KSYM_CAPS_LOCK,
    key(58), ksym_screen(0), ksym_function(1),  key(59), ksym_screen(1), ksym_function(2),
    key(60), ksym_screen(2), ksym_function(3),  key(61), ksym_screen(3), ksym_function(4),
    key(62), ksym_screen(4), ksym_function(5),  key(63), ksym_screen(5), ksym_function(6),
    key(64), ksym_screen(6), ksym_function(7),  key(65), ksym_screen(7), ksym_function(8),
    key(66), ksym_screen(8), ksym_function(9),  key(67), ksym_screen(9), ksym_function(10),
    key(68), ksym_function(11),  key(69), ksym_function(12),
    key(71), KSYM_HOLD_SCREEN,
    key(73), KSYM_INSERT,  key(74), KSYM_HOME,  key(75), KSYM_PRIOR,  key(76), KSYM_KP_DELETE,
    key(77), KSYM_END,  key(78), KSYM_NEXT,
    key(79), KSYM_RIGHT,  key(80), KSYM_LEFT,  key(81), KSYM_DOWN,  key(82), KSYM_UP,
    key(83), KSYM_NUM_LOCK,
    key(84), ksym_keypad('/'),  key(85), ksym_keypad('*'),  key(86), ksym_keypad('-'),
    key(87), ksym_keypad('+'),  key(88), KSYM_KP_ENTER,
    key(89), KSYM_KP_END, ksym_keypad('1'),  key(90), KSYM_KP_DOWN, ksym_keypad('2'),
    key(91), KSYM_KP_NEXT, ksym_keypad('3'), key(92), KSYM_KP_LEFT, ksym_keypad('4'),
    key(93), KSYM_KP_BEGIN, ksym_keypad('5'), key(94), KSYM_KP_RIGHT, ksym_keypad('6'),
    key(95), KSYM_KP_HOME, ksym_keypad('7'), key(96), KSYM_KP_UP, ksym_keypad('8'),
    key(97), KSYM_KP_PRIOR, ksym_keypad('9'), key(98), KSYM_KP_INSERT, ksym_keypad('0'),
    key(99), KSYM_KP_DELETE, ksym_keypad('.'),
    key(100), '<', '>',
    key(224), KSYM_CMD1, KSYM_CONTROL_LEFT,
    key(225), KSYM_SHIFT_LEFT,
    key(226), KSYM_CMD2, KSYM_ALT_LEFT,
    key(228), KSYM_CONTROL_RIGHT,
    key(229), KSYM_SHIFT_RIGHT,
    key(230), KSYM_ALT_RIGHT,
};

// Control and Caps Lock change places.
constexpr keysym hidkbd_keydesc_swapctrlcaps[] = {
    key(57), KSYM_CMD1, KSYM_CONTROL_LEFT,
    key(224), KSYM_CAPS_LOCK,
};

// The Command keys sit where Alt is on other keyboards.
constexpr keysym hidkbd_keydesc_apple[] = {
    key(224), KSYM_CONTROL_LEFT,
    key(226), KSYM_ALT_LEFT,
    key(227), KSYM_CMD, KSYM_META_LEFT,
};
// clang-format on

#include "dev/usb/hidkbdmap_layouts.h"

// Takes the list by reference to an array, so N is deduced and the length cannot drift from the
// data when keys are added. N counts keysym entries, not keys: the swapped Control and Caps Lock
// list describes two keys but has N = 5, and the Apple list describes three with N = 7. A plain
// pointer would not compile here. The row is built from the list's address, so the list needs
// static storage, as the namespace-scope arrays have.
template <size_t N>
constexpr keymap_desc layout(uint32_t name, uint32_t base, const keysym (&list)[N])
{
    // The values are matched by position. Name and base have the same type, so exchanging them
    // would still compile and would give a row that claims to be its own base's parent.
    return {name, base, int(N), list};
}

} // namespace

// The second argument of a row must be the name of another row, or 0 for the US layout, which has
// no base. Bases can chain: Estonian without dead keys builds on Estonian, then Swedish, Danish
// and US. One list may serve several rows, as the Control and Caps Lock swap does. The header
// declares this array without a bound, so a reader cannot take its size; the empty row at the end
// marks where to stop, and new rows go before it. The header's extern declaration also gives this
// const array external linkage.
constinit const keymap_desc hidkbd_keydesctab[] = {
    layout(LAYOUT_US, 0, hidkbd_keydesc_us),
    layout(LAYOUT_US | LAYOUT_SWAPCTRLCAPS, LAYOUT_US, hidkbd_keydesc_swapctrlcaps),
    layout(LAYOUT_US | LAYOUT_DVORAK, LAYOUT_US, hidkbd_keydesc_us_dvorak),
    layout(LAYOUT_US | LAYOUT_DVORAK | LAYOUT_SWAPCTRLCAPS, LAYOUT_US | LAYOUT_DVORAK,
           hidkbd_keydesc_swapctrlcaps),
    layout(LAYOUT_US | LAYOUT_COLEMAK, LAYOUT_US, hidkbd_keydesc_us_colemak),
    layout(LAYOUT_US | LAYOUT_APPLE, LAYOUT_US, hidkbd_keydesc_apple),
    layout(LAYOUT_JP, LAYOUT_US, hidkbd_keydesc_jp),
    layout(LAYOUT_JP | LAYOUT_SWAPCTRLCAPS, LAYOUT_JP, hidkbd_keydesc_swapctrlcaps),
    layout(LAYOUT_DE, LAYOUT_US, hidkbd_keydesc_de),
    layout(LAYOUT_DE | LAYOUT_NODEAD, LAYOUT_DE, hidkbd_keydesc_de_nodead),
    layout(LAYOUT_FR, LAYOUT_US, hidkbd_keydesc_fr),
    layout(LAYOUT_FR | LAYOUT_SWAPCTRLCAPS, LAYOUT_FR, hidkbd_keydesc_swapctrlcaps),
    layout(LAYOUT_FR_BEPO, LAYOUT_US, hidkbd_keydesc_fr_bepo),
    layout(LAYOUT_BE, LAYOUT_FR, hidkbd_keydesc_be),
    layout(LAYOUT_BR, LAYOUT_US, hidkbd_keydesc_br),
    layout(LAYOUT_BR | LAYOUT_NODEAD, LAYOUT_BR, hidkbd_keydesc_br_nodead),
    layout(LAYOUT_DK, LAYOUT_US, hidkbd_keydesc_dk),
    layout(LAYOUT_DK | LAYOUT_NODEAD, LAYOUT_DK, hidkbd_keydesc_dk_nodead),
    layout(LAYOUT_IS, LAYOUT_US, hidkbd_keydesc_is),
    layout(LAYOUT_IS | LAYOUT_NODEAD, LAYOUT_IS, hidkbd_keydesc_is_nodead),
    layout(LAYOUT_IT, LAYOUT_US, hidkbd_keydesc_it),
    layout(LAYOUT_UK, LAYOUT_US, hidkbd_keydesc_uk),
    layout(LAYOUT_UK | LAYOUT_SWAPCTRLCAPS, LAYOUT_UK, hidkbd_keydesc_swapctrlcaps),
    layout(LAYOUT_SV, LAYOUT_DK, hidkbd_keydesc_sv),
    layout(LAYOUT_SV | LAYOUT_NODEAD, LAYOUT_SV, hidkbd_keydesc_sv_nodead),
    layout(LAYOUT_EE, LAYOUT_SV, hidkbd_keydesc_ee),
    layout(LAYOUT_EE | LAYOUT_NODEAD, LAYOUT_EE, hidkbd_keydesc_ee_nodead),
    layout(LAYOUT_DE_NEO, LAYOUT_US, hidkbd_keydesc_de_neo),
    layout(LAYOUT_NO, LAYOUT_DK, hidkbd_keydesc_no),
    layout(LAYOUT_NO | LAYOUT_NODEAD, LAYOUT_NO, hidkbd_keydesc_no_nodead),
    layout(LAYOUT_ES, LAYOUT_US, hidkbd_keydesc_es),
    layout(LAYOUT_PT, LAYOUT_US, hidkbd_keydesc_pt),
    layout(LAYOUT_SG, LAYOUT_US, hidkbd_keydesc_sg),
    layout(LAYOUT_SG | LAYOUT_NODEAD, LAYOUT_SG, hidkbd_keydesc_sg_nodead),
    layout(LAYOUT_SF, LAYOUT_SG, hidkbd_keydesc_sf),
    layout(LAYOUT_SF | LAYOUT_NODEAD, LAYOUT_SF, hidkbd_keydesc_sg_nodead),
    layout(LAYOUT_TR, LAYOUT_US, hidkbd_keydesc_tr),
    layout(LAYOUT_TR | LAYOUT_NODEAD, LAYOUT_TR, hidkbd_keydesc_tr_nodead),
    layout(LAYOUT_LA, LAYOUT_US, hidkbd_keydesc_la),
    layout(LAYOUT_CF, LAYOUT_US, hidkbd_keydesc_cf),
    layout(LAYOUT_HU, LAYOUT_US, hidkbd_keydesc_hu),
    {},
};

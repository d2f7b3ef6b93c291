#!/usr/bin/env python3
"""Writes the national layouts of USB keyboards from the published keyboard descriptions.

    tools/keymaps/hidkbdmap.py [XKB_SYMBOLS_DIR [KEYSYMDEF_H]] > sys/dev/usb/hidkbdmap_layouts.h

The descriptions are those of Debian's packages xkb-data (/usr/share/X11/xkb/symbols) and x11proto-dev
(/usr/include/X11/keysymdef.h, for the names of the symbols). Each layout lists only the keys of the
typing area in which it differs from its base, as the kernel's tables want; the US layout, which every
chain ends in, is written by hand in hidkbdmap.cpp and repeated below as US. The first four shift levels
become the plain, shifted, alternate and alternate-shifted symbols; the alternate group is reached with
the right Alt key, which these layouts turn into the mode switch.
"""
import re
import sys
from pathlib import Path

SYMBOLS = Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/X11/xkb/symbols")
KEYSYMDEF = Path(sys.argv[2] if len(sys.argv) > 2 else "/usr/include/X11/keysymdef.h")

# The keys of the typing area, by the descriptions' names, and the HID usages they send. The key left of
# Return on ISO keyboards sends 0x32, on others 0x31: it takes both.
USAGES = {
    "TLDE": [0x35], "AE01": [0x1E], "AE02": [0x1F], "AE03": [0x20], "AE04": [0x21], "AE05": [0x22],
    "AE06": [0x23], "AE07": [0x24], "AE08": [0x25], "AE09": [0x26], "AE10": [0x27], "AE11": [0x2D],
    "AE12": [0x2E], "AE13": [0x89],
    "AD01": [0x14], "AD02": [0x1A], "AD03": [0x08], "AD04": [0x15], "AD05": [0x17], "AD06": [0x1C],
    "AD07": [0x18], "AD08": [0x0C], "AD09": [0x12], "AD10": [0x13], "AD11": [0x2F], "AD12": [0x30],
    "AC01": [0x04], "AC02": [0x16], "AC03": [0x07], "AC04": [0x09], "AC05": [0x0A], "AC06": [0x0B],
    "AC07": [0x0D], "AC08": [0x0E], "AC09": [0x0F], "AC10": [0x33], "AC11": [0x34], "BKSL": [0x31, 0x32],
    "LSGT": [0x64], "AB01": [0x1D], "AB02": [0x1B], "AB03": [0x06], "AB04": [0x19], "AB05": [0x05],
    "AB06": [0x11], "AB07": [0x10], "AB08": [0x36], "AB09": [0x37], "AB10": [0x38], "AB11": [0x87],
    "SPCE": [0x2C],
}
RIGHT_ALT = 0xE6

# Each layout: its name in the kernel, its code, the layout it builds on, and where its keys come from:
# a description "file(section)", or "nodead:" and the layout whose dead keys become plain.
LAYOUTS = [
    ("us_dvorak", 0x00210, 0x00200, "us(dvorak)"),
    ("us_colemak", 0x10200, 0x00200, "us(colemak)"),
    ("jp", 0x00800, 0x00200, "jp(106)"),
    ("de", 0x00300, 0x00200, "de(basic)"),
    ("de_nodead", 0x00301, 0x00300, "de(nodeadkeys)"),
    ("fr", 0x00600, 0x00200, "fr(basic)"),
    ("fr_bepo", 0x02100, 0x00200, "fr(bepo)"),
    ("be", 0x01300, 0x00600, "be(basic)"),
    ("br", 0x01800, 0x00200, "br(abnt2)"),
    ("br_nodead", 0x01801, 0x01800, "br(nodeadkeys)"),
    ("dk", 0x00400, 0x00200, "dk(basic)"),
    ("dk_nodead", 0x00401, 0x00400, "dk(nodeadkeys)"),
    ("is", 0x01A00, 0x00200, "is(basic)"),
    ("is_nodead", 0x01A01, 0x01A00, "nodead:is"),
    ("it", 0x00500, 0x00200, "it(basic)"),
    ("uk", 0x00700, 0x00200, "gb(basic)"),
    ("sv", 0x00900, 0x00400, "se(basic)"),
    ("sv_nodead", 0x00901, 0x00900, "se(nodeadkeys)"),
    ("ee", 0x01900, 0x00900, "ee(basic)"),
    ("ee_nodead", 0x01901, 0x01900, "ee(nodeadkeys)"),
    ("de_neo", 0x02000, 0x00200, "de(neo)"),
    ("no", 0x00A00, 0x00400, "no(basic)"),
    ("no_nodead", 0x00A01, 0x00A00, "no(nodeadkeys)"),
    ("es", 0x00B00, 0x00200, "es(basic)"),
    ("pt", 0x01100, 0x00200, "pt(basic)"),
    ("sg", 0x00F00, 0x00200, "ch(de)"),
    ("sg_nodead", 0x00F01, 0x00F00, "ch(de_nodeadkeys)"),
    ("sf", 0x01000, 0x00F00, "ch(fr)"),
    ("tr", 0x01700, 0x00200, "tr(basic)"),
    ("tr_nodead", 0x01701, 0x01700, "nodead:tr"),
    ("la", 0x01B00, 0x00200, "latam(basic)"),
    ("cf", 0x01C00, 0x00200, "ca(fr)"),
    ("hu", 0x00C00, 0x00200, "hu(basic)"),
]

# Dead keys this system knows, by the descriptions' names, with the symbol each stands for alone.
DEAD = {
    "dead_grave": ("KSYM_DEAD_GRAVE", 0x60), "dead_acute": ("KSYM_DEAD_ACUTE", 0xB4),
    "dead_circumflex": ("KSYM_DEAD_CIRCUMFLEX", 0x5E), "dead_tilde": ("KSYM_DEAD_TILDE", 0x7E),
    "dead_breve": ("KSYM_DEAD_BREVE", 0x2D8), "dead_abovedot": ("KSYM_DEAD_DOT_ABOVE", 0x2D9),
    "dead_diaeresis": ("KSYM_DEAD_DIAERESIS", 0xA8), "dead_abovering": ("KSYM_DEAD_RING", 0xB0),
    "dead_doubleacute": ("KSYM_DEAD_DOUBLE_ACUTE", 0x2DD), "dead_caron": ("KSYM_DEAD_CARON", 0x2C7),
    "dead_cedilla": ("KSYM_DEAD_CEDILLA", 0xB8), "dead_ogonek": ("KSYM_DEAD_OGONEK", 0x2DB),
    "dead_stroke": ("KSYM_DEAD_STROKE", 0x2F),
}
NAMED = {"Multi_key": "KSYM_COMPOSE"}

# The US layout as hidkbdmap.cpp has it: the plain and shifted symbol of each key, the same again with the
# mode switch.
US = {usage: (a, b) for usage, a, b in [
    (0x1E, "1", "!"), (0x1F, "2", "@"), (0x20, "3", "#"), (0x21, "4", "$"), (0x22, "5", "%"),
    (0x23, "6", "^"), (0x24, "7", "&"), (0x25, "8", "*"), (0x26, "9", "("), (0x27, "0", ")"),
    (0x2C, " ", " "), (0x2D, "-", "_"), (0x2E, "=", "+"), (0x2F, "[", "{"), (0x30, "]", "}"),
    (0x31, "\\", "|"), (0x32, "\\", "|"), (0x33, ";", ":"), (0x34, "'", '"'), (0x35, "`", "~"),
    (0x36, ",", "<"), (0x37, ".", ">"), (0x38, "/", "?"), (0x64, "<", ">"),
] + [(0x04 + i, c, c.upper()) for i, c in enumerate("abcdefghijklmnopqrstuvwxyz")]}
US = {usage: (ord(a), ord(b)) for usage, (a, b) in US.items()}
VOID = "KSYM_VOID"


def keysym_names():
    names = {}
    for line in KEYSYMDEF.read_text().splitlines():
        m = re.match(r"#define XK_(\w+)\s+0x([0-9a-fA-F]+)\s*(?:/\*.*?U\+([0-9A-Fa-f]{4,6}))?", line)
        if not m:
            continue
        value = int(m[2], 16)
        if 0x20 <= value <= 0x7E or 0xA0 <= value <= 0xFF:
            names[m[1]] = value
        elif value >= 0x1000000:
            names[m[1]] = value - 0x1000000
        elif m[3]:
            names[m[1]] = int(m[3], 16)
    return names


NAMES = keysym_names()


def symbol(name):
    """This system's keysym for a description's symbol: a number, the name of a constant, or None."""
    if name in DEAD:
        return DEAD[name][0]
    if name in NAMED:
        return NAMED[name]
    if re.fullmatch(r"U[0-9A-Fa-f]{4,6}", name):
        code = int(name[1:], 16)
    elif re.fullmatch(r"0x[0-9A-Fa-f]+", name):
        code = int(name, 16)
        code = code - 0x1000000 if code >= 0x1000000 else code
    elif name in NAMES:
        code = NAMES[name]
    else:
        return None  # NoSymbol, shifts, and functions this system has no keysym for
    # Only characters of the basic plane that no keysym group claims: combining marks would read as dead keys.
    if code < 0x20 or 0x300 <= code < 0x370 or code >= 0xE000 or code in range(0x7F, 0xA0):
        return None
    return code


def sections(path):
    """Each section of a description file by name, with its text; '' names the default one."""
    text = re.sub(r"//.*", "", path.read_text())
    found, default = {}, None
    for m in re.finditer(r'((?:\w+\s+)*)xkb_symbols\s+"([^"]+)"\s*\{', text):
        depth, i = 1, m.end()
        while depth:
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        found[m[2]] = text[m.end():i - 1]
        if default is None or "default" in m[1].split():
            default = default if default and "default" not in m[1].split() else m[2]
    found[""] = found[default]
    return found


def keys_of(reference, seen=()):
    """The first group's symbols of every key a section defines, its includes first."""
    m = re.fullmatch(r"(\w+)(?:\((\w+)\))?", reference)
    if reference in seen:
        raise SystemExit(f"{reference} includes itself")
    body = sections(SYMBOLS / m[1])[m[2] or ""]
    keys = {}
    statement = re.compile(r'include\s+"([^"]+)"|(?:replace\s+|override\s+)?key\s+<(\w+)>\s*\{(.*?)\}\s*;', re.S)
    for s in statement.finditer(body):
        if s[1]:
            for part in re.split(r"[+|]", s[1]):
                if part:
                    keys.update(keys_of(part, (*seen, reference)))
            continue
        body_of_key = re.sub(r'actions\[\w+\]\s*=\s*\[[^\]]*\]|type(\[\w+\])?\s*=\s*"[^"]*"|\w+\[\w+\]\s*=', "", s[3])
        group1 = re.search(r"symbols\[Group1\]\s*=\s*\[([^\]]*)\]", s[3], re.I)
        levels = group1 or re.search(r"\[([^\]]*)\]", body_of_key)
        if levels:
            keys[s[2]] = [name.strip() for name in levels[1].split(",")]
    return keys


def without_dead_keys(levels):
    return [f"0x{DEAD[name][1]:x}" if name in DEAD else name for name in levels]


def upcase(k):
    """As the kernel's keymap layer makes the capital of a symbol."""
    if isinstance(k, int) and (ord("a") <= k <= ord("z") or (0xE0 <= k <= 0xFE and k != 0xF7)):
        return k - 0x20
    return k


def expand(run):
    """The two pairs a run of symbols gives, as the kernel expands it."""
    first = (run[0], run[1] if len(run) > 1 else upcase(run[0]))
    second = (run[2], run[3] if len(run) > 3 else upcase(run[2])) if len(run) > 2 else first
    return first, second


def shortest(levels):
    """The shortest run that expands to the four levels."""
    for n in range(1, 5):
        run = levels[:n]
        if expand(run) == expand(levels):
            return run
    return levels


def entries(source):
    """The runs a layout's keys make, by usage."""
    if source.startswith("nodead:"):
        name = source[len("nodead:"):]
        keys = {key: without_dead_keys(levels) for key, levels in keys_of(f"{name}").items()}
    else:
        keys = keys_of(source)
    runs = {}
    for key, names in keys.items():
        if key not in USAGES:
            continue
        syms = [symbol(name) for name in names[:4]]
        if syms[0] is None:
            continue
        syms += [None] * (4 - len(syms))
        if syms[1] is None:
            syms[1] = upcase(syms[0])
        if syms[2] is None:
            syms[2], syms[3] = syms[0], syms[1]
        elif syms[3] is None:
            syms[3] = upcase(syms[2])
        for usage in USAGES[key]:
            runs[usage] = shortest(syms)
    return runs


def main():
    resolved = {0x00200: {usage: [a, b] for usage, (a, b) in US.items()}}
    mode_switch = {0x00200: False}
    out = []
    for name, code, base, source in LAYOUTS:
        inherited = dict(resolved[base])
        runs = entries(source)
        changed = {u: r for u, r in sorted(runs.items()) if u not in inherited or expand(r) != expand(inherited[u])}
        needs_switch = any(expand(r)[1] != expand(r)[0] for r in {**inherited, **runs}.values())
        words = []
        if needs_switch and not mode_switch[base]:
            words.append([f"key({RIGHT_ALT})", "KSYM_MODE_SWITCH"])
        for usage, run in changed.items():
            words.append([f"key({usage})"] + [literal(k) for k in run])
        inherited.update(changed)
        resolved[code] = inherited
        mode_switch[code] = needs_switch or mode_switch[base]
        out.append((name, source, words))

    print("// Generated by tools/keymaps/hidkbdmap.py from the published keyboard descriptions; do not edit.")
    print("// Each map lists the keys in which the layout differs from its base; its length in keysym words is")
    print("// given with it.")
    print("#pragma once")
    print()
    print("// clang-format off")
    for name, source, words in out:
        count = sum(len(w) for w in words)
        origin = f"{source[len('nodead:'):]} without its dead keys" if source.startswith("nodead:") else source
        print(f"// {name}: {count} words, from {origin}.")
        print(f"constexpr keysym hidkbd_keydesc_{name}[] = {{")
        line = "   "
        for w in words:
            item = " " + ", ".join(w) + ","
            if len(line) + len(item) > 110:
                print(line)
                line = "   "
            line += item
        print(line)
        print("};")
    print("// clang-format on")


def literal(k):
    if isinstance(k, str):
        return k
    if k == ord("'"):
        return "'\\''"
    if k == ord("\\"):
        return "'\\\\'"
    if 0x21 <= k <= 0x7E or k == 0x20:
        return f"'{chr(k)}'"
    ch = chr(k)
    if ch.isprintable() and not ch.isspace():
        return f"u'{ch}'"
    return f"u'\\u{k:04x}'"


if __name__ == "__main__":
    main()

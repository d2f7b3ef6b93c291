"""The VT100 emulation draws what an independent terminal emulator draws for the same bytes."""

import re

import pyte

ROWS, COLUMNS = 8, 20
COLOURS = ["black", "red", "green", "brown", "blue", "magenta", "cyan", "white"]
HIGHLIGHT, UNDERLINE, REVERSE = 0x02, 0x08, 0x01


def kernel_cells(output):
    cases = {int(n): bytes.fromhex(text) for n, text in re.findall(r"vt100 case (\d+):([ 0-9a-f]*)", output)}
    screens = {n: [None] * ROWS for n in cases}
    for n, row, cells in re.findall(r"vt100 row (\d+) (\d+):([ 0-9a-f/]*)", output):
        screens[int(n)][int(row)] = [tuple(int(part, 16) for part in cell.split("/")) for cell in cells.split()]
    return cases, screens


def colour(number, default):
    name = COLOURS[number]
    return "default" if name == default else name


def described(glyph, attr):
    """A cell as the kernel drew it, in the other emulator's terms."""
    foreground, background, flags = attr & 0xF, attr >> 4 & 0xF, attr >> 8
    char = chr(glyph)
    if char == " ":
        return (char, colour(background, "black"))
    return (char, colour(foreground, "white"), colour(background, "black"), bool(flags & HIGHLIGHT),
            bool(flags & UNDERLINE), bool(flags & REVERSE))


def reference(data):
    screen = pyte.Screen(COLUMNS, ROWS)
    stream = pyte.ByteStream(screen)
    stream.use_utf8 = False  # its character sets work only with 8-bit bytes
    stream.feed(data)
    rows = []
    for y in range(ROWS):
        row = []
        for x in range(COLUMNS):
            c = screen.buffer[y][x]
            if c.data == " ":
                row.append((" ", c.bg))
            else:
                row.append((c.data, c.fg, c.bg, c.bold, c.underscore, c.reverse))
        rows.append(row)
    return rows


def test_the_cells_match_another_emulator(lab):
    machine = lab.boot(kernel="TEST")
    cases, screens = kernel_cells(machine.run("sysctl debug.run_test=vt100_reference_cases", seconds=300))
    assert len(cases) >= 16
    for n, data in sorted(cases.items()):
        ours = [[described(*cell) for cell in row] for row in screens[n]]
        assert ours == reference(data), f"case {n}: {data!r}"

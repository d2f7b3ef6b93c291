"""The keyboard of a screen console: what its keys do, read back from the screen's picture."""

import pytest

import screen

GALLANT = screen.Font(*screen.GALLANT)
HZ = 256
CURSOR = "?"  # a cell that matches no glyph

# Board, options, where the text area starts and its columns and rows; whether the keyboard is a serial one,
# whose lamps and bell the simulator reports.
SCREEN_CONSOLES = {
    "3100": (["--env", "osconsole=1"], (0, 0), (85, 39), True),
    "5000/240": (["--card", "1:PMAG-DA", "--env", "osconsole=1,3"], (0, 0), (106, 46), True),
    "5000/25": (["--env", "osconsole=3,8"], (32, 10), (80, 34), False),
}


def shown(machine, path, origin=(0, 0), cells=(106, 2)):
    """The screen's lines, without the empty ones at the bottom."""
    machine.run_for(1)
    lines = screen.read_text(screen.Picture(machine.screen_dump(path)), GALLANT, *cells, *origin)
    while lines and not lines[-1]:
        lines.pop()
    return lines


@pytest.mark.parametrize("board", SCREEN_CONSOLES)
def test_keys_on_a_screen_console(lab, tmp_path, board):
    options, origin, cells, serial = SCREEN_CONSOLES[board]
    machine = lab.power_on(board=board, options=["--keyboard", "lk401", *options])
    machine.run_for(12)
    if serial:
        machine.keyboard_log()

    def last_lines(count, wanted=None):
        """With `wanted`, gives the debugger some seconds to draw its pages."""
        for _ in range(10 if wanted else 1):
            lines = shown(machine, tmp_path / "screen.png", origin, cells)[-count:]
            if lines == wanted:
                break
        return lines

    # The keys are typed at cat, so that the terminal's own echo shows them; the shell edits lines itself.
    machine.type_keys("cat\r")
    machine.run_for(1)

    # A held key gives its character at once, again after 102 ticks, then every 25: each key here is let go
    # half a period before or after one more.
    for key, ticks in [("a", 90), ("b", 114), ("c", 102 + 3 * 25 + 12), ("d", 102 + 4 * 25 + 12)]:
        machine.key_down(key)
        machine.run_for(ticks / HZ)
        machine.key_up(key)
    # The lock key turns its lamp on and off, and upper-cases letters meanwhile.
    machine.press("lock", "x", "lock", "y")
    assert last_lines(1) == ["abbcccccddddddXy" + CURSOR]
    if serial:
        assert machine.keyboard_log().hex(" ").endswith("11 8b 13 84 11 8f 13 80")

    # The arrows send their sequences, which the terminal echoes.
    machine.press("left", "up")
    assert last_lines(1) == ["abbcccccddddddXy^[[D^[[A" + CURSOR]

    # A bell written to the screen rings the keyboard.
    machine.press("control+u")
    machine.type_keys("echo ring")
    machine.press("control+v", "control+g", "return")
    assert last_lines(3) == ["echo ring^G", "echo ring", CURSOR]
    if serial:
        assert machine.keyboard_state() == {"leds": 0, "bells": 1}

    # Control and Compose with F11 enter the debugger, which reads the same keyboard; the compose key of the
    # chord starts no sequence that would swallow the keys typed next.
    machine.press("control+compose+f11")
    assert last_lines(1, ["--db_more--" + CURSOR]) == ["--db_more--" + CURSOR]
    machine.press("q")
    assert last_lines(1) == ["db> " + CURSOR]
    machine.type_keys("c\r")
    machine.type_keys("echo ")
    machine.press("compose", "a", "a")
    machine.type_keys("Back\r")
    assert last_lines(4) == ["db> c", "echo @Back", "echo @Back", CURSOR]


def test_keys_switch_screens(lab, tmp_path):
    machine = lab.boot(options=["--card", "0:PMAG-CA", "--keyboard", "lk401"])
    machine.guest("display/framebuffer", "two_screens_are_written")
    assert shown(machine, tmp_path / "screen.png")[0] == "screen one"
    # Do types its own key as well, here on screen one.
    for chord, first_line in [
        ("do+f1", "screen zero"),
        ("control+alt+f2", "screen one"),
        ("control+compose+f1", "screen zero"),
    ]:
        machine.press(chord)
        assert shown(machine, tmp_path / "screen.png")[0].startswith(first_line), chord
    # The screen's terminal echoes the keys typed next: the compose key of the chord began no sequence.
    machine.type_keys("ok")
    assert shown(machine, tmp_path / "screen.png")[0] == "screen zerook" + CURSOR

    # A screen whose owner never answers its release signal holds a switch away for five seconds, then stays.
    machine.press("control+alt+f2")
    machine.start("/tests/display/framebuffer an_owner_that_never_answers")
    machine.expect("ready\n")
    machine.press("control+compose+f1")
    machine.run_for(4.5)
    assert "usl_detachtimeout" not in machine.log
    machine.expect("usl_detachtimeout\n", seconds=1)
    machine.finish()
    assert shown(machine, tmp_path / "screen.png")[0].startswith("screen one")
    # Its owner gone, the screen lets go at once.
    machine.press("control+compose+f1")
    assert shown(machine, tmp_path / "screen.png")[0].startswith("screen zero")

"""USB keyboards and mice: reports of the device models become keyboard and mouse events, and the keyboard's
lamps follow the console's."""

import re

import pytest

from devices.test_usb import usb_boot
from input.test_events import play

KEY_UP, KEY_DOWN = 1, 2
BUTTON_UP, BUTTON_DOWN, X, Y, Z = 4, 5, 6, 7, 10
A, SHIFT = 4, 225
SET_LEDS = "2109000200000100"  # SET_REPORT, output report 0, one byte
TEXT_AREA = (80, 36, 32, 14)  # columns, rows and origin of the text on a 1024 x 864 screen


@pytest.fixture
def desk(lab):
    machine = usb_boot(lab, "r:hub:ports=4", "r.1:keyboard", "r.2:mouse")
    machine.run("sleep 1")
    return machine


def watch(machine, device, move):
    words = play(machine, f"watch_{device}", move).split()
    return [tuple(map(int, word.split(":"))) for word in words if word[0].isdigit() and ":" in word]


def lamps(machine):
    """The one-byte output reports the keyboard got since the last look, with their frame numbers."""
    log = machine.command("usb-log", "r.1")
    return [(int(frame), data) for frame, data in re.findall(rf"(\d+):setup:0:{SET_LEDS} \d+:out:0:(\w+)", log)]


def test_attach_lines_and_lamps_at_attach(lab):
    machine = usb_boot(lab, "r:hub:ports=4", "r.1:keyboard", "r.2:mouse")
    assert re.search(r"ukbd0 at uhidev0\n.*wskbd1 at ukbd0 mux 1\n", machine.log)
    assert "ums0 at uhidev1: 3 buttons and Z dir\n" in machine.log
    assert re.search(r"wsmouse1 at ums0 mux 0\n", machine.log)
    # All lamps on, and off again 400 ms after the attach; the first report waits a few ms for the task thread.
    (on, first), (off, second) = lamps(machine)
    assert (first, second) == ("0f", "00")
    assert 380 <= off - on <= 410


def test_keys_reach_the_keyboard_layer(desk):
    keys = lambda *words: desk.command("usb-keys", "r.1", *words)

    def type_shift_a():
        keys("down", "left-shift")
        keys("down", "a")
        # Seven keys at once overflow the report: it carries the roll-over error and changes nothing.
        keys("down", "b", "c", "d", "e", "f", "g")
        keys("up", "b", "c", "d", "e", "f", "g")
        keys("up", "a", "left-shift")

    # Releases in one report come in ascending order of usage.
    assert watch(desk, "mux1", type_shift_a) == [(KEY_DOWN, SHIFT), (KEY_DOWN, A), (KEY_UP, A), (KEY_UP, SHIFT)]


def test_mouse_reaches_the_mouse_layer(desk):
    mouse = lambda dx, dy, wheel, buttons: desk.command("usb-mouse", "r.2", dx, dy, wheel, buttons)

    def move():
        mouse(5, 3, 1, 0)
        mouse(0, 0, 0, 2)  # the second HID button is the right one
        mouse(0, 0, 0, 2)  # the same again: nothing
        mouse(0, 0, 0, 4)  # the third is the middle one
        mouse(0, 0, 0, 0)

    assert watch(desk, "mux0", move) == [
        (X, 5), (Y, -3), (Z, -1),
        (BUTTON_DOWN, 2),
        (BUTTON_DOWN, 1), (BUTTON_UP, 2),  # the layer goes through the buttons in order
        (BUTTON_UP, 1),
    ]


def test_keys_typed_on_a_screen_console(lab, tmp_path):
    import screen
    from input.test_console_keys import GALLANT, CURSOR

    options = ["--card", "0:PMAG-BA", "--card", "1:TC-USB:switches=9", "--env", "osconsole=0,7"]
    options += ["--usb", "r:hub:ports=4", "--usb", "r.1:keyboard"]
    machine = lab.power_on(board="5000/200", options=options)
    machine.run_for(14)
    keys = lambda *words: machine.command("usb-keys", "r.1", *words)

    def last_lines(count):
        machine.run_for(1)
        picture = screen.Picture(machine.screen_dump(tmp_path / "screen.png"))
        return [line for line in screen.read_text(picture, GALLANT, *TEXT_AREA) if line][-count:]

    def press(*names):
        for name in names:
            keys("down", name)
            machine.run_for(0.02)
            keys("up", name)
            machine.run_for(0.02)

    press("e", "c", "h", "o", "space", "h", "i", "return")
    # Shift+A gives a capital; a roll-over report in the middle changes nothing.
    keys("down", "left-shift")
    press("a")
    keys("down", "1", "2", "3", "4", "5", "6", "7")
    keys("up", "1", "2", "3", "4", "5", "6", "7")
    keys("up", "left-shift")
    assert last_lines(3) == ["# echo hi", "hi", "# A" + CURSOR]
    lamps(machine)
    press("caps-lock", "b", "caps-lock", "c")
    assert last_lines(1) == ["# ABc" + CURSOR]
    assert [data for _, data in lamps(machine)] == ["02", "00"]
    press("backspace", "backspace", "backspace", "e", "c", "h", "o", "space", "z", "return")
    assert last_lines(3) == ["# echo z", "z", "# " + CURSOR]

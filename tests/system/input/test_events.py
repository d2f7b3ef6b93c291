"""Keyboards and mice as programs see them, with a serial console."""

import pytest

KEY_UP, KEY_DOWN, ALL_UP, BUTTON_UP, BUTTON_DOWN, X, Y = range(1, 8)
MINUS, SHIFT = 163, 88
SERIAL_LINES = {"3100": ("dc0", "dc1"), "5000/240": ("scc1a", "scc0a")}


def boot(lab, board):
    return lab.boot(board=board, options=["--keyboard", "lk401"])


def play(machine, test, *moves):
    """Runs a test of tests/guest/input/hands.cpp, and makes a move each time that it is ready."""
    machine.start(f"/tests/input/hands {test}")
    for move in moves:
        machine.expect("ready\n")
        move()
    return machine.finish()


def watch(machine, device, move):
    words = play(machine, f"watch_{device}", move).split()
    return [tuple(map(int, word.split(":"))) for word in words if word[0].isdigit() and ":" in word]


@pytest.mark.parametrize("board", ["3100", "5000/200", "5000/150", "5000/240", "5000/25"])
def test_keys_and_mouse_reach_a_program(lab, board):
    machine = boot(lab, board)
    last = (ALL_UP, 0) if board == "5000/25" else (KEY_UP, SHIFT)
    for device in ["mux1", "keyboard"]:
        events = watch(machine, device, lambda: machine.press("shift+-"))
        assert events == [(KEY_DOWN, SHIFT), (KEY_DOWN, MINUS), (KEY_UP, MINUS), last]

    def move():
        machine.move_mouse(5, -3, buttons=1)
        machine.move_mouse(-2, 0, buttons=6)
        machine.move_mouse(0, 0, buttons=0)

    for device in ["mouse", "mux0"]:
        assert watch(machine, device, move) == [
            *[(X, 5), (Y, -3), (BUTTON_DOWN, 0)],
            *[(X, -2), (BUTTON_UP, 0), (BUTTON_DOWN, 1), (BUTTON_DOWN, 2)],
            *[(BUTTON_UP, 1), (BUTTON_UP, 2)],
        ]


def test_waiting_repeating_and_going_away(lab):
    machine = boot(lab, "5000/200")
    play(machine, "every_way_to_wait", lambda: machine.key_down("a"), lambda: machine.key_down("s"))
    play(machine, "opener_exits", lambda: machine.key_down("shift"))

    def mouse(right=0, buttons=0):
        return lambda: machine.move_mouse(right, 0, buttons)

    def swap_buttons():
        machine.move_mouse(buttons=4)
        machine.move_mouse(buttons=5)

    play(machine, "buttons_repeat_ever_faster", mouse(buttons=1), swap_buttons)
    play(machine, "closing_a_mux_spares_a_mouse_opened_directly", mouse(1))
    play(machine, "motion_waits_for_room", mouse(3, 1), mouse(4, 1))
    play(machine, "detach_under_a_reader")
    machine.press("x")
    machine.move_mouse(1)
    machine.run("sleep 1")


@pytest.mark.parametrize("board", SERIAL_LINES)
def test_serial_protocols(lab, board):
    keyboard_line, mouse_line = SERIAL_LINES[board]
    machine = boot(lab, board)
    set_up = bytes([0x13, 0x8F, *range(0x8E, 0xF7, 8), 0x1B, 0x83, 0x8B, 0x11, 0x8F, 0xE9])
    assert machine.keyboard_log() == set_up
    assert machine.line_state(keyboard_line)["speed"] == machine.line_state(mouse_line)["speed"] == 4800

    play(machine, "lights_and_sounds")
    assert machine.keyboard_log().hex(" ") == "11 8a 13 85 23 84 a7 a7 23 87 a7 1b 80 99"
    assert machine.keyboard_state() == {"leds": 5, "bells": 3}

    # Nobody reads the keyboard, so its keys are translated, and the lock lights its lamp.
    for lamps in ["11 8b 13 84", "11 8f 13 80"]:
        machine.press("lock")
        machine.run_for(0.1)
        assert machine.keyboard_log().hex(" ") == lamps

    nine_keys = bytes(range(0x56, 0x5F))
    events = watch(machine, "keyboard", lambda: machine.send(nine_keys + b"\xb4\x3e\x20\xb3", keyboard_line))
    assert events == [(kind, code) for kind in (KEY_DOWN, KEY_UP) for code in range(8)]
    for message in ["down(94) no free slot", "error 3e", "20"]:
        assert f"lk201_decode: {message}\n" in machine.log

    machine.send(b"\x01", keyboard_line)
    machine.expect("lk201_decode: powerup detected")
    machine.run_for(1)
    assert machine.keyboard_log() == set_up

    # The first report is cut short by the second.
    events = watch(machine, "mouse", lambda: machine.send(b"\x99\x02\x94\x05\x03", mouse_line))
    assert events == [(X, 5), (Y, -3), (BUTTON_DOWN, 0)]


def test_damaged_mouse_byte(lab):
    machine = boot(lab, "5000/240")

    def move():
        machine.command("type-damaged", "scc0a", "0x98", "parity")
        machine.move_mouse(2)

    assert watch(machine, "mouse", move) == [(X, 2)]
    assert "vsms0: input error (0x9810)" in machine.run("dmesg")


def test_desktop_bus_faults(lab):
    machine = boot(lab, "5000/25")

    def receive(*messages):
        return lambda: machine.command("desktop-bus", "".join(messages).replace(" ", ""))

    one_key, aborted, too_many = "6c 01 60 00", "6c 02 f8 4f", "6c 0b" + "60" * 12
    stranger, control, swapped = "40 01 60 00", "6c 81 60 00", "6a 02 60 f8e9 00"
    events = watch(machine, "keyboard", receive(one_key, aborted, one_key, too_many, stranger, control, swapped))
    assert events == [(KEY_DOWN, 10), (ALL_UP, 0)] * 2 + [(KEY_DOWN, 10), (KEY_DOWN, MINUS)]
    for message in ["dtkbd0: error: b 60 60", "dt0: message from unknown dev 0x40", "dt0: received control message"]:
        assert message in machine.log

    events = watch(machine, "mouse", receive("6c 06 0005 fffe 0023 00"))
    assert events == [(X, -2), (Y, 3), (BUTTON_DOWN, 0), (BUTTON_DOWN, 1)]

"""The frame buffers as the console: boot messages and a shell on the screen, read back from its picture."""

import pytest

import screen

GALLANT = screen.Font(*screen.GALLANT)
KERNEL_GREEN = (0, 127, 0)

# Board, options, the screen's driver, its picture's size and where the 80 × 34 text area starts.
OPTION_CARDS = [
    ("PMAG-BA", "cfb", 1024, 864, 32, 58),
    ("PMAG-AA", "mfb", 1280, 1024, 160, 138),
    ("PMAG-JA", "tfb", 1280, 1024, 160, 138),
    ("PMAGB-BA", "sfb", 1280, 1024, 160, 138),
]


def boot_on_screen(lab, tmp_path, options, board="5000/200"):
    machine = lab.power_on(board=board, options=["--keyboard", "lk201", *options])
    machine.run_for(12)
    return machine


def text_of(machine, tmp_path, x0, y0, columns=80, rows=34, font=GALLANT, number=0):
    picture = screen.Picture(machine.screen_dump(tmp_path / "screen.png", number))
    return picture, screen.read_text(picture, font, columns, rows, x0, y0)


@pytest.mark.parametrize("card, driver, width, height, x0, y0", OPTION_CARDS)
def test_an_option_card_is_the_console(lab, tmp_path, card, driver, width, height, x0, y0):
    machine = boot_on_screen(lab, tmp_path, ["--card", f"0:{card}", "--env", "osconsole=0,7"])
    picture, lines = text_of(machine, tmp_path, x0, y0)
    assert (picture.width, picture.height) == (width, height)
    text = "\n".join(lines)
    depth = "1bpp" if driver == "mfb" else "8,24bpp" if driver == "tfb" else "8bpp"
    assert f"{driver}0 at tc0 slot 0 offset 0x0: {width}x{height}, {depth}" in text
    assert f"wsdisplay0 at {driver}0 kbdmux 1: console" in text
    if driver != "mfb":
        assert picture.colours().get(KERNEL_GREEN, 0) > 10_000, "kernel messages are green"

    # The command's output scrolls the screen by a line, and the shell answers below it.
    machine.type_keys("echo on the screen\r")
    machine.run_for(5)
    picture, lines = text_of(machine, tmp_path, x0, y0)
    assert lines[-3:] == ["# echo on the screen", "on the screen", "# ?"]
    assert lines[0] != text.splitlines()[0]

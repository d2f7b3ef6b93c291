"""The frame buffers as the console: boot messages and a shell on the screen, read back from its picture."""

import os
import subprocess

import pytest

import screen

GALLANT = screen.Font(*screen.GALLANT)
BOLDFACE = screen.Font(*screen.BOLDFACE)
KERNEL_GREEN = (0, 127, 0)

# Board, options, the screen's driver and attach line, its picture's size, where the text area starts, its
# columns and rows, and its font.
SCREENS = [
    ("5000/200", ["--card", "0:PMAG-BA", "--env", "osconsole=0,7"], "cfb0 at tc0 slot 0 offset 0x0: 1024x864, 8bpp",
     (1024, 864), (32, 58), (80, 34), GALLANT),
    ("5000/200", ["--card", "0:PMAG-AA", "--env", "osconsole=0,7"], "mfb0 at tc0 slot 0 offset 0x0: 1280x1024, 1bpp",
     (1280, 1024), (160, 138), (80, 34), GALLANT),
    ("5000/200", ["--card", "0:PMAG-JA", "--env", "osconsole=0,7"],
     "tfb0 at tc0 slot 0 offset 0x0: 1280x1024, 8,24bpp", (1280, 1024), (160, 138), (80, 34), GALLANT),
    ("5000/200", ["--card", "0:PMAGB-BA", "--env", "osconsole=0,7"],
     "sfb0 at tc0 slot 0 offset 0x0: 1280x1024, 8bpp", (1280, 1024), (160, 138), (80, 34), GALLANT),
    ("5000/200", ["--card", "0:PMAG-CA", "--env", "osconsole=0,7"], "px0 at tc0 slot 0 offset 0x0: 8 plane, 4x1 stamp",
     (1280, 1024), (0, 0), (106, 46), GALLANT),
    ("5000/240", ["--card", "1:PMAG-DA", "--env", "osconsole=1,3"],
     "pxg0 at tc0 slot 1 offset 0x0: 24 plane, 4x1 stamp, 128kB SRAM", (1280, 1024), (0, 0), (106, 46), GALLANT),
    ("3100", ["--env", "osconsole=1"], "pm0 at ibus0 addr 0xfc00000: 1024x864, 8bpp", (1024, 864), (0, 0),
     (85, 39), GALLANT),
    ("3100", ["--monochrome", "--env", "osconsole=1"], "pm0 at ibus0 addr 0xfc00000: 1024x864, 1bpp",
     (1024, 864), (0, 0), (128, 54), BOLDFACE),
    ("5000/25", ["--env", "osconsole=3,8"], "xcfb0 at tc0 slot 2 offset 0x0: 1024x768, 8bpp", (1024, 768),
     (32, 10), (80, 34), GALLANT),
]


def text_of(machine, tmp_path, origin, cells, font):
    picture = screen.Picture(machine.screen_dump(tmp_path / "screen.png"))
    return picture, screen.read_text(picture, font, *cells, *origin)


@pytest.mark.parametrize("board, options, attached, size, origin, cells, font", SCREENS)
def test_a_frame_buffer_is_the_console(lab, tmp_path, board, options, attached, size, origin, cells, font):
    machine = lab.power_on(board=board, options=["--keyboard", "lk201", *options])
    machine.run_for(12)
    picture, lines = text_of(machine, tmp_path, origin, cells, font)
    assert (picture.width, picture.height) == size
    text = "\n".join(lines)
    assert attached in text
    assert "wsdisplay0 at " + attached.split()[0] + " kbdmux 1: console" in text
    if "1bpp" not in attached:
        assert picture.colours().get(KERNEL_GREEN, 0) > 10_000, "kernel messages are green"

    # Typed at the keyboard, a command and its output follow the prompt, scrolling the screen if it is full.
    machine.type_keys("echo on the screen\r")
    machine.run_for(5)
    picture, lines = text_of(machine, tmp_path, origin, cells, font)
    while lines and not lines[-1]:
        lines.pop()
    assert lines[-3:-1] == ["# echo on the screen", "on the screen"]
    assert lines[-1][:2] == "# " and len(lines[-1]) == 3, "the prompt, and the cursor after it"


@pytest.mark.parametrize("board", ["5000/200", "3100", "5000/25"])
def test_the_screen_window_makes_the_screen_the_console(board):
    """What `make run SCREEN=1` does, with a window that nobody sees."""
    from machine import BUILD

    run = subprocess.run(
        [BUILD / "decsim", "--board", board, "--screen", "--scratch", "--limit", "10", "--disk", BUILD / "root.img",
         BUILD / "zorvik-GENERIC_USB"],
        input="", capture_output=True, text=True, env={**os.environ, "SDL_VIDEODRIVER": "dummy"}, timeout=120)
    assert run.returncode == 3, run.stderr  # still running when time is up
    assert "time is up" in run.stderr
    assert "root file system type" not in run.stdout, "the kernel speaks on the screen, not the serial line"

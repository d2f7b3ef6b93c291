"""What a program's requests to a frame buffer's driver do to the picture."""

import pytest

import screen

RED = (127, 0, 0)  # the system's colour 1
OURS = (10, 20, 30)  # what the program made of it


@pytest.mark.parametrize("card", ["PMAG-BA", "PMAG-JA", "PMAGB-BA"])
def test_colours_cursor_and_mapped_memory_show(lab, tmp_path, card):
    machine = lab.boot(options=["--card", f"0:{card}"])
    machine.guest("display/framebuffer", "colours_cursor_and_mapping")
    machine.run_for(1)
    picture = screen.Picture(machine.screen_dump(tmp_path / "screen.png"))
    assert picture.pixel(0, 0) == OURS and picture.pixel(511, 0) == OURS
    assert picture.pixel(512, 0) == (0, 127, 0)
    # The cursor's left half shows its colour 0, and nothing else changed around it (the simulator shows the
    # cursors of the Bt459 boards only).
    if card != "PMAG-JA":
        assert picture.pixel(100, 100) == (0, 0, 255) and picture.pixel(115, 115) == (0, 0, 255)
        assert picture.pixel(116, 100) != (0, 0, 255) and picture.pixel(99, 100) == (0, 0, 0)

    machine.guest("display/framebuffer", "text_mode_restores_the_colours")
    machine.run_for(1)
    picture = screen.Picture(machine.screen_dump(tmp_path / "screen.png"))
    assert picture.pixel(100, 100) == (0, 0, 0), "the cursor is off"
    assert picture.pixel(0, 0) == RED, "the pattern in the margin shows the system's colours again"
    assert OURS not in picture.colours()


def test_a_switch_draws_each_screen_again(lab, tmp_path):
    machine = lab.boot(options=["--card", "0:PMAG-CA"])
    font = screen.Font(*screen.GALLANT)

    def shown():
        machine.run_for(1)
        picture = screen.Picture(machine.screen_dump(tmp_path / "screen.png"))
        return picture, screen.read_text(picture, font, 106, 2, 0, 0)

    machine.guest("display/framebuffer", "two_screens_are_written")
    picture, lines = shown()
    assert lines[0] == "screen one" and lines[1].startswith("in red")  # and the cursor
    assert picture.colours().get(RED, 0) > 100
    machine.guest("display/framebuffer", "switch_back")
    picture, lines = shown()
    assert lines[0].startswith("screen zero")
    assert RED not in picture.colours()

"""What a program's requests to a frame buffer's driver do to the picture."""

import pytest

import screen

RED = (127, 0, 0)  # the system's colour 1
OURS = (10, 20, 30)  # what the program made of it


BLUE, WHITE = (0, 0, 255), (255, 255, 255)

# Board, card, the cursor's width and its two halves' colours as each chip shows them; the 24-bit board's cursor
# chips are not shown.
BOARDS = [
    ("5000/200", "PMAG-BA", 32, (BLUE, WHITE)),
    ("5000/200", "PMAG-JA", 32, None),
    ("5000/200", "PMAGB-BA", 32, (BLUE, WHITE)),
    ("3100", None, 16, ((0, 0, 0x7F), BLUE)),
    ("5000/25", None, 32, ((255, 0, 0), BLUE)),
]


@pytest.mark.parametrize("board, card, cursor_width, cursor", BOARDS)
def test_colours_cursor_and_mapped_memory_show(lab, tmp_path, board, card, cursor_width, cursor):
    machine = lab.boot(board=board, options=["--card", f"0:{card}"] if card else [])
    machine.guest("display/framebuffer", "colours_cursor_and_mapping")
    machine.run_for(1)
    picture = screen.Picture(machine.screen_dump(tmp_path / "screen.png"))
    assert picture.pixel(0, 0) == OURS and picture.pixel(511, 0) == OURS
    assert picture.pixel(512, 0) == (0, 127, 0)
    if cursor:
        half = cursor_width // 2
        assert picture.pixel(100, 100) == cursor[0] and picture.pixel(100 + half - 1, 115) == cursor[0]
        assert picture.pixel(100 + half, 100) == cursor[1] and picture.pixel(99 + 2 * half, 115) == cursor[1]
        # A colour-map request that faulted on its blue array changed nothing, on every board.
        assert picture.pixel(99, 100) == (0, 0, 0) and picture.pixel(100 + 2 * half, 100) == (0, 0, 0)

    machine.guest("display/framebuffer", "text_mode_restores_the_colours")
    machine.run_for(1)
    picture = screen.Picture(machine.screen_dump(tmp_path / "screen.png"))
    assert picture.pixel(100, 100) == (0, 0, 0), "the cursor is off"
    # The pattern shows the system's colours again; the 3100 clears its memory as well.
    assert picture.pixel(0, 0) == ((0, 0, 0) if board == "3100" else RED)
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


def test_a_screen_owner_is_sent_only_real_signals(lab):
    machine = lab.boot(options=["--card", "0:PMAG-CA"])
    machine.guest("display/framebuffer", "an_owner_is_sent_only_real_signals")


def test_a_screen_deleted_before_it_is_shown(lab):
    # The test kernel fills freed memory with a pattern, which a switch to the deleted screen would meet.
    machine = lab.boot(kernel="TEST", options=["--card", "0:PMAG-CA"])
    machine.guest("display/framebuffer", "a_screen_deleted_before_it_is_shown")
    assert "screen 1 disappeared" in machine.run("dmesg")


def test_a_graphics_server_maps_the_stic_board(lab):
    machine = lab.boot(options=["--card", "0:PMAG-CA"])
    machine.guest("display/framebuffer", "a_graphics_server_takes_the_board")


@pytest.mark.parametrize("board, card", [("5000/200", "0:PMAG-CA"), ("5000/240", "1:PMAG-DA")])
def test_the_stic_boards_answer_the_same_requests(lab, board, card):
    machine = lab.boot(board=board, options=["--card", card])
    machine.guest("display/framebuffer", "stic_requests")
    machine.halt()

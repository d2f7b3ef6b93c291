"""A frame buffer beside the serial console: screens added, written, mapped and owned by programs."""

import screen

GALLANT = screen.Font(*screen.GALLANT)
X0, Y0 = 32, 58  # of the 80 × 34 text area on the 1024 × 864 colour frame buffer


def text_on_screen(machine, tmp_path):
    picture = screen.Picture(machine.screen_dump(tmp_path / "screen.png", 0))
    return screen.read_text(picture, GALLANT, 80, 34, X0, Y0)


def test_programs_drive_the_screens(lab, tmp_path):
    machine = lab.boot(options=["--card", "0:PMAG-BA", "--keyboard", "lk201"])
    assert "wsdisplay0 at cfb0 kbdmux 1\n" in machine.run("dmesg")
    machine.guest("display/screens", "a_screen_is_added_and_written")
    lines = text_on_screen(machine, tmp_path)
    assert lines[:2] == ["screen zero", "w i d e"]

    machine.guest("display/screens", "graphics_mode_maps_and_silences")
    lines = text_on_screen(machine, tmp_path)
    assert lines[0] == "screen zero" and lines[9] == "back to text?"  # the cursor follows
    assert not any("hidden" in line for line in lines)

    # Nothing is drawn outside the text area.
    machine.guest("display/screens", "random_output")
    picture = screen.Picture(machine.screen_dump(tmp_path / "screen.png", 0))
    text_area = range(Y0, Y0 + 34 * GALLANT.height), range(X0, X0 + 80 * GALLANT.width)
    stray = [(x, y) for y in range(picture.height) for x in range(picture.width)
             if not (y in text_area[0] and x in text_area[1]) and picture.pixel(x, y) != (0, 0, 0)]
    assert not stray[:10]
    assert text_on_screen(machine, tmp_path)[0] == "done?"

    machine.guest("display/screens", "an_owner_that_exits_lets_go")
    assert "usl_sync_check_sig: process" in machine.run("dmesg")


def test_a_deleted_screen_leaves_its_session(lab):
    # The test kernel fills freed memory with a pattern, which a look into the deleted terminal would meet.
    machine = lab.boot(kernel="TEST", options=["--card", "0:PMAG-BA", "--keyboard", "lk201"])
    machine.guest("display/screens", "a_deleted_screen_leaves_its_session")
    machine.guest("display/screens", "a_leader_waiting_for_a_held_screen_sees_it_deleted")
    machine.guest("display/screens", "a_screen_deleted_twice_at_once_goes_once")

"""A frame buffer beside the serial console: screens added, written, mapped and owned by programs."""

import screen

GALLANT = screen.Font(*screen.GALLANT)
X0, Y0 = 32, 58  # of the 80 × 34 text area on the 1024 × 864 colour frame buffer


def text_on_screen(machine, tmp_path):
    picture = screen.Picture(machine.screen_dump(tmp_path / "screen.png", 0))
    return screen.read_text(picture, GALLANT, 80, 34, X0, Y0)


def test_programs_drive_the_screens(lab, tmp_path):
    machine = lab.boot(options=["--card", "0:PMAG-BA"])
    assert "wsdisplay0 at cfb0 kbdmux 1\n" in machine.run("dmesg")
    machine.guest("display/screens", "a_screen_is_added_and_written")
    lines = text_on_screen(machine, tmp_path)
    assert lines[:2] == ["screen zero", "w i d e"]

    machine.guest("display/screens", "graphics_mode_maps_and_silences")
    lines = text_on_screen(machine, tmp_path)
    assert lines[0] == "screen zero" and lines[9] == "back to text?"  # the cursor follows
    assert not any("hidden" in line for line in lines)

    machine.guest("display/screens", "an_owner_that_exits_lets_go")
    assert "usl_sync_check_sig: process" in machine.run("dmesg")

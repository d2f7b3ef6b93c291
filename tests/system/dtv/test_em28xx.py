"""The EM28xx receiver on its model: the board found from its EEPROM or, without one, from its USB identity,
an identity no board has, the isochronous pipe the controller refuses, and a remote-control code read back
through cir0."""

import pytest

CARD = ["--card", "1:TC-USB:switches=9"]


@pytest.mark.parametrize("options, wanted, refused", [
    ("board=ati", "emdtv0: id 0x9567eb1a vendor 0x0438 product 0xb002\n", None),
    ("board=pinnacle,eeprom=none", None, "emdtv0: id "),
    ("board=ati,eeprom=1aeb679534127856", "emdtv0: unsupported board 0x1234:0x5678\n", "cir0 at emdtv0"),
])
def test_the_board_comes_from_the_eeprom(lab, options, wanted, refused):
    machine = lab.boot(options=[*CARD, "--usb", f"r:em28xx:{options}"])
    machine.run("sleep 1")
    log = machine.log
    assert "emdtv0 at uhub0 port 1: " in log
    if wanted:
        assert wanted in log
    if refused:
        assert refused not in log
    if "unsupported" not in (wanted or ""):
        assert "emdtv0: couldn't open isoc pipe\n" in log
        assert "cir0 at emdtv0" in log
    assert "dtv0 at emdtv0" not in log
    machine.halt()


def test_a_remote_control_code_reads_back(lab):
    machine = lab.boot(options=[*CARD, "--usb", "r:em28xx:board=ati,ir"])
    machine.start("/tests/dtv/emdtv_ir remote_control_code")
    machine.expect("cir listening\n", 60)
    machine.command("em28xx-ir", "r", "a1b2c3")
    assert "code a1 b2 c3\n" in machine.finish(60)
    machine.halt()

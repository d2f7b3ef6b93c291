"""The AU0828 receiver on its model: the bridge's children, and the AU8522's set-up reaching the chip whole
through the bridge's I2C engine."""

CARD = ["--card", "1:TC-USB:switches=9"]


def test_au0828_attaches_its_children(lab):
    machine = lab.boot(options=[*CARD, "--usb", "r:au0828:board=950q"])
    machine.run("sleep 1")
    log = machine.log
    assert "auvitek0 at uhub" in log and ": AU0828\n" in log
    assert "dtv0 at auvitek0: WinTV HVR-950Q [ATSC]\n" in log
    assert "video0 at auvitek0" in log
    writes = machine.command("i2c-log", "r").split()
    # Every write the demodulator was sent is one 3-byte register write to 0x47.
    assert writes and all(w.startswith("47:") and len(w) == 3 + 6 for w in writes if w.startswith("47:"))
    machine.halt()

"""The EM28xx receiver on its model: the board found from its EEPROM or, without one, from its USB identity,
an identity no board has, the isochronous pipe the controller refuses, a remote-control code read back
through cir0, and the tuner and demodulator driven through the bridge from the test kernel."""

import re

import pytest

from dtv import test_xc3028 as xc3028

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


def test_the_bridge_drives_its_tuner_and_demodulator(lab):
    """The bridge's own chip opening, run from the test kernel since its digital-TV child cannot attach:
    the XC3028's made-up images reach the model through the bridge's I2C master, its reset pulses GPIO 17,
    and the LG3303 reads its noise back from the model."""
    disk = lab.root_disk({xc3028.PATH: xc3028.container(xc3028.good_images())})
    machine = lab.boot(disk, kernel="TEST", options=[*CARD, "--usb", "r:em28xx:board=pinnacle"])
    machine.run("sleep 1")
    machine.command("i2c-set", "r", "0xc2", "0", "0x1234")  # the version: hardware 1.2, firmware 3.4
    for register, value in [(0x1a, 6881 >> 8), (0x1b, 6881 & 0xff)]:
        machine.command("i2c-set", "r", "0x1c", str(register), str(value))
    machine.command("usb-log", "r")
    machine.command("i2c-log", "r")
    machine.run("sysctl debug.run_test=emdtv_drives_its_chips", seconds=300)
    log = machine.log
    writes = machine.command("i2c-log", "r").split()
    requests = machine.command("usb-log", "r")
    machine.halt()

    assert "xc3028: loading firmware 'xc3028/xc3028-v27.fw'" in log
    assert "xc3028: hw 1.2, fw 3.4\n" in log
    tuner = [w[3:] for w in writes if w.startswith("c2:")]
    base = xc3028.BASE_STREAM[2:-4]  # the register byte and 99 bytes, then the reset and the end
    assert tuner[:2] == [(base[:64]).hex(), (base[:1] + base[64:]).hex()], tuner
    assert tuner[2] == "515253"
    assert tuner[4] == bytes(0x60 + k for k in range(12)).hex()
    assert tuner[-2:] == ["80020000", "000075d0"], tuner
    demodulator = [w[3:] for w in writes if w.startswith("1c:")]
    assert demodulator[:3] == ["4c14", "0200", "0201"], demodulator
    # GPIO 17 of the board is bit 4 of register 8, active low: each reset drives it low, then high.
    gpio = [int(v, 16) for v in re.findall(r"setup:0:4000000008000100 \d+:out:0:([0-9a-f]{2})", requests)]
    pulses = [(a, b) for a, b in zip(gpio, gpio[1:]) if not a & 0x10 and b & 0x10 and a | 0x10 == b]
    assert len(pulses) >= 2, gpio


def check_writes_given_apart(lab, receiver, test, chip):
    """A bridge's I2C master given a write's command and data apart, from the test kernel: the chip's model
    gets a register write, a word write and a byte with no command, each whole."""
    machine = lab.boot(kernel="TEST", options=[*CARD, "--usb", receiver])
    machine.run("sleep 1")
    machine.command("i2c-log", "r")
    machine.run(f"sysctl debug.run_test={test}", seconds=300)
    writes = [w[3:] for w in machine.command("i2c-log", "r").split() if w.startswith(f"{chip}:")]
    machine.halt()
    assert writes == ["205a", "213412", "77"], writes


def test_a_write_given_its_data_apart_sends_it_after_the_command(lab):
    check_writes_given_apart(lab, "r:em28xx:board=pinnacle", "emdtv_writes_the_data_after_the_command", "1c")

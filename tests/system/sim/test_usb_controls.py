"""The controls of the USB models, on a machine whose processor only spins."""

import subprocess

import pytest

import bare
from decsim import Simulator, SimulatorError
from machine import BUILD

SPIN = """
spin:   b spin
        nop
"""


@pytest.fixture
def spinning(tmp_path):
    return bare.assemble(tmp_path / "spin", SPIN)


@pytest.fixture
def sim(spinning):
    with Simulator(BUILD / "decsim", spinning, options=["--card=1:TC-USB", "--usb=r:hub"]) as sim:
        yield sim


def test_storage_units_come_after_the_scsi_buses(sim, tmp_path):
    image = tmp_path / "disk.img"
    image.write_bytes(bytes(1 << 16))
    sim.command("usb-plug", "r.2", "bbb", image)
    # The built-in bus holds targets 0-7, and the machine has no other disk.
    assert sim.command("scsi-log", 8) == ""
    sim.command("scsi-fail", 8, 0x28, 1, 2, 3, 0x11, 0)
    sim.command("disk-fail", 0, "read", 0, 1, 1)
    sim.command("usb-unplug", "r.2")
    for words in [("scsi-log", 8), ("disk-fail", 0, "read", 0, 1, 1)]:
        with pytest.raises(SimulatorError):
            sim.command(*words)


def test_bad_controls_are_refused(sim):
    refused = [
        ("usb-plug", "r.7", "hub"),
        ("usb-plug", "r", "hub"),
        ("usb-plug", "r.1", "printer"),
        ("usb-unplug", "r.1"),
        ("usb-log", "q"),
        ("usb-fault", "r", "1", "sideways", "crc"),
        ("usb-fault", "chip", "melts"),
        ("usb-queue", "r", "1", "aa"),
        ("usb-keys", "r", "down", "a"),
        ("usb-rule", "r", "{}"),
        ("usb-gpio", "2"),
    ]
    for words in refused:
        with pytest.raises(SimulatorError):
            sim.command(*words)
    sim.command("usb-plug", "r.1", "keyboard")
    with pytest.raises(SimulatorError):
        sim.command("usb-keys", "r.1", "down", "no-such-key")
    assert sim.command("usb-gpio", 1, 0x81) == "direction=0x00 output=0x00 input=0x81"


def test_usb_devices_need_the_card(spinning):
    done = subprocess.run([BUILD / "decsim", "--usb=r:hub", spinning], capture_output=True, text=True)
    assert done.returncode == 1 and "USB devices need a TC-USB card" in done.stderr

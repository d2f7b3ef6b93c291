"""Bluetooth units on the USB controller model: bringing one up and down, the raw command path, and a
controller that never answers, judged by tshark's HCI dissectors on the capture of the traffic."""

import shutil
import subprocess

import pytest

CARD = ["--card", "1:TC-USB:switches=9"]


def tshark_fields(capture, *fields, display_filter=None):
    """The rows of the given fields, one list per packet, in order."""
    command = ["tshark", "-r", str(capture), "-T", "fields", "-E", "separator=|"]
    if display_filter:
        command += ["-Y", display_filter]
    for field in fields:
        command += ["-e", field]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    return [line.split("|") for line in out.splitlines() if line]


def command_opcodes(capture):
    return [int(row[0], 16) for row in tshark_fields(capture, "bthci_cmd.opcode", display_filter="bthci_cmd")]


@pytest.fixture
def tshark():
    if not shutil.which("tshark"):
        pytest.skip("tshark is not installed")


def test_up_sends_the_initialisation_in_order(lab, tmp_path, tshark):
    capture = tmp_path / "hci.pcap"
    machine = lab.boot(options=[*CARD, "--usb", "r:bt:features=ffff8ffe9bf90080,ext=2",
                                "--bt-capture", str(capture)])
    assert "ubt0 at uhub0" in machine.log
    machine.run("btunit ubt0 up")
    assert "bthub0 at ubt0" in machine.log
    shown = machine.run("btunit ubt0")
    assert "bdaddr 02:ce:cd:00:00:01" in shown and "UP" in shown and "RUNNING" in shown
    assert "ACL mtu 1021 credits 8/8" in shown
    assert "features page 0: ff ff 8f fe 9b f9 00 80" in shown
    assert "features page 1: 10 11 12 13 14 15 16 17" in shown
    assert "features page 2: 20 21 22 23 24 25 26 27" in shown
    machine.run("btunit ubt0 down")
    assert "RUNNING" not in machine.run("btunit ubt0")
    machine.halt()

    # Reset first; then the four reads; the version's answer asks for the command map while the feature pages
    # are read one after another.
    opcodes = command_opcodes(capture)
    assert opcodes[:5] == [0x0c03, 0x1009, 0x1005, 0x1003, 0x1001]
    assert sorted(opcodes[5:]) == [0x1002, 0x1004, 0x1004, 0x1004]
    pages = [int(row[0]) for row in tshark_fields(capture, "bthci_cmd.page_number",
                                                   display_filter="bthci_cmd.opcode == 0x1004")]
    assert pages == [0, 1, 2]
    # Every command got an answer, and none failed.
    statuses = tshark_fields(capture, "bthci_evt.status", display_filter="bthci_evt.code == 0x0e")
    assert len(statuses) == 9 and all(int(row[0], 16) == 0 for row in statuses)


def test_an_old_controller_keeps_the_default_command_map(lab, tmp_path, tshark):
    capture = tmp_path / "hci.pcap"
    machine = lab.boot(options=[*CARD, "--usb", "r:bt:hci=1", "--bt-capture", str(capture)])
    machine.run("btunit ubt0 up")
    machine.halt()
    assert 0x1002 not in command_opcodes(capture)


@pytest.mark.parametrize("setting", ["silent", "acl=0/3"])
def test_a_controller_that_cannot_come_up_leaves_the_unit_down(lab, setting):
    machine = lab.boot(options=[*CARD, "--usb", f"r:bt:{setting}"])
    # The five-second wait runs out: EWOULDBLOCK, which shares its number with EAGAIN.
    assert "btunit: up: EAGAIN" in machine.run("btunit ubt0 up 2>&1", seconds=60, status=1)
    shown = machine.run("btunit ubt0")
    assert "UP" not in shown and "RUNNING" not in shown
    assert "bthub0" not in machine.log
    machine.halt()


def test_raw_commands_and_their_privilege(lab, tmp_path, tshark):
    capture = tmp_path / "hci.pcap"
    machine = lab.boot(options=[*CARD, "--usb", "r:bt", "--bt-capture", str(capture)])
    machine.run("btunit ubt0 up")
    assert machine.run("btunit ubt0 cmd 1001").startswith("0e 0c 01 01 10 00 02")
    # A command the model does not know is answered as unknown.
    assert "\n0e 04 01 7f 0c 01\n" in machine.run("btunit ubt0 cmd 0c7f")
    assert "0 found" in machine.run("btunit ubt0 inquiry 1")
    stats = machine.run("btunit ubt0 stats")
    machine.halt()
    sent = len(tshark_fields(capture, "frame.number", display_filter="bthci_cmd"))
    assert f"commands {sent} " in stats

"""The RNDIS driver on the simulator's model: it attaches with the queried address, each hostile answer
ends the attach with its message and leaves no interface, and the receive parser takes packet messages one
after another, stopping at the first bad one."""

import re
import struct

import pytest

from devices.test_usb import usb_boot
from devices.test_usb_ether import interface_counters

PEER_MAC = bytes.fromhex("020000000001")


def packet_message(frame, offset=36, length=None, total=None):
    length = len(frame) if length is None else length
    body = struct.pack("<IIII", 1, 0, offset, length) + bytes(28) + frame
    total = len(body) if total is None else total
    return body[:4] + struct.pack("<I", total) + body[8:]


def test_rndis_attaches_with_the_queried_address(lab):
    machine = usb_boot(lab, "r:rndis")
    assert "urndis0: Ethernet address 02:cd:ce:00:00:00\n" in machine.log, machine.log


@pytest.mark.parametrize(
    "profile, message",
    [
        ("status", "urndis0: init failed 0xc0000001"),
        ("type", "urndis0: wrong device type (current type: 0x2)"),
        ("medium", "urndis0: medium not 802.3 (current medium: 0x1)"),
        ("version", "urndis0: version not 1.0 (current version: 2.0)"),
        ("addr8", "urndis0: invalid address"),
        ("past-end", "go out of buffer limit"),
        ("wrap", "go out of buffer limit"),
        ("empty", "urndis0: invalid address"),
        ("big", "urndis0: ctrl message error: wrong size 2000 > 1024"),
        # Every set answered with a reset that asks for the filters again: they are set once more, not forever.
        ("reset", "urndis0: unable to reset data filters"),
    ],
)
def test_a_hostile_answer_leaves_no_interface(lab, profile, message):
    machine = usb_boot(lab, f"r:rndis:{profile}")
    log = machine.log
    assert message in log, log
    assert "panic" not in log
    assert "urndis0: Ethernet address" not in log
    assert "urndis0" not in machine.run("ifconfig -a")
    # The detach of an attach that did not finish touches nothing.
    machine.command("usb-unplug", "r")
    machine.run("sleep 1")
    assert "panic" not in machine.log and "urndis0: detached" in machine.log


def test_rndis_receive_parsing(lab):
    machine = usb_boot(lab, "r:rndis")
    machine.run("ifconfig urndis0 inet 10.9.0.2/24 up")
    frame = b"\xff" * 6 + PEER_MAC + b"\x08\x06" + bytes(46)
    cases = [
        (packet_message(frame) + packet_message(frame), 2, 0, None),
        (packet_message(frame) + packet_message(frame, length=4000), 1, 0, "go out of receive buffer limit"),
        (packet_message(frame) + b"\x01\x00", 1, 0, "total_len 2 < minimum header 44"),
        (b"", 0, 0, None),
        (b"\x01", 0, 0, None),
        (bytes(43), 0, 0, "urndis_decap invalid buffer total_len 43 < minimum header 44"),
        (packet_message(frame[:13]), 0, 1, "urndis_decap invalid ethernet size 13 < 14"),
        (packet_message(frame, total=2000), 0, 0, "invalid msg len 2000 > buffer total_len"),
        (struct.pack("<II", 2, 44) + bytes(36), 0, 0, "urndis_decap invalid type 0x2 != 0x1"),
    ]
    for transfer, delivered, errors, text in cases:
        before = interface_counters(machine, "urndis0")
        start = len(machine.log)
        machine.command("eth-inject", "r", transfer.hex() if transfer else "")
        machine.run("sleep 1")
        after = interface_counters(machine, "urndis0")
        said = machine.log[start:]
        assert (after[0] - before[0], after[1] - before[1]) == (delivered, errors), (transfer.hex(), said)
        if text:
            assert text in said, said
        else:
            assert "urndis_decap" not in said, said

"""The Pegasus driver on the simulator's model: attach by identifiers and device class, the control requests
of its reset and address read, the 2-byte transmit header, receive transfers judged by the status trailer,
the hash filter, the MII port that never finishes, and transmit errors on the interrupt pipe."""

import re
import struct
import zlib

from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether

from devices.test_usb import usb_boot
from devices.usb_ether import (GROUPS, MINE, PEER, PEER_MAC, added_bits, bring_up, counters, entries, hash_bits_le,
                               inject_cases, register_table, sends_length_first, vendor_requests)



def test_aue_attaches_and_reads_its_address_from_the_eeprom(lab):
    machine = usb_boot(lab, "r.1:pegasus", "r.2:pegasus:belkin", "r.3:pegasus:belkin-class", "r.4:pegasus:foreign",
                       extra=["--usb", "r:hub"])
    log = machine.log
    units = dict(re.findall(r"(aue\d) at uhub1 port (\d)", log))
    assert sorted(units.values()) == ["1", "2"], log
    for unit in units:
        assert re.search(rf"{unit}: Ethernet address 02:cd:ce:00:00:0\d\n", log), log
        assert re.search(rf"ukphy\d at {unit} phy 1: ", log), log


def test_aue_reset_and_address_requests(lab):
    """Reset: control 1 |= 0x08 read back until clear, GPIO 0x06 then 0x26, the Pegasus II registers, 10 ms;
    then each EEPROM word: address, read command, poll for done, the data."""
    machine = usb_boot(lab, "r:pegasus", capture=None)
    requests = vendor_requests(machine.command("usb-log", "r"))
    # From the first request on, up to the first PHY access.
    first_phy = next(i for i, r in enumerate(requests) if r[2] == 0x25)
    seen = [(kind, request, index, value) for kind, request, index, value, _ in requests[:first_phy]]
    expected = [
        ("r", 0xF0, 0x01, 0), ("w", 0xF1, 0x01, 0x08), ("r", 0xF0, 0x01, 0),
        ("w", 0xF1, 0x7E, 0x06), ("w", 0xF1, 0x7E, 0x26),
        ("w", 0xF1, 0x1D, 0x00), ("w", 0xF1, 0x7B, 0x02), ("w", 0xF1, 0x81, 0x02),
    ]
    for word in range(3):
        expected += [("w", 0xF1, 0x20, word), ("w", 0xF1, 0x23, 0x02), ("r", 0xF0, 0x23, 0), ("r", 0xF0, 0x21, 0)]
    assert seen == expected, seen
    times = [frame for *_, frame in requests]
    assert times[8] - times[7] >= 10, times[:9]


def test_aue_frames_and_receive_transfers(lab):
    machine = usb_boot(lab, "r:pegasus")
    sends_length_first(machine, "aue0")

    frame = MINE + PEER_MAC + b"\x08\x06" + bytes(50)  # 64 bytes

    def received(frame, status=0):
        return frame + struct.pack("<I", zlib.crc32(frame)) + struct.pack("<HBB", len(frame) + 4, status, 0)

    inject_cases(machine, "aue0", [  # transfer, delivered, input errors
        (received(frame + b"\xa5" * 600), 1, 0),  # its filler stays in the buffer, never to be read again
        (received(frame), 1, 0),  # 72 bytes: a 64-byte frame
        (received(frame, status=0x02), 0, 1),
        (received(frame, status=0x10), 0, 1),
        (received(frame, status=0x01), 1, 0),
        (b"\x00" * 8, 0, 1),
        (b"", 0, 1),
    ])


def test_aue_hash_filter_and_interrupt_errors(lab):
    machine = usb_boot(lab, "r:pegasus")
    machine.command("eth-log", "r")
    bring_up(machine, "aue0")
    before = register_table(entries(machine, "w"), 0x08, 8)
    machine.start("/tests/net/usb_ether_groups joined")
    machine.expect("joined\n", seconds=60)
    table = register_table(entries(machine, "w"), 0x08, 8, before)
    added_bits(before, table, hash_bits_le(GROUPS, 6, 8))
    outside = next(n for n in range(6, 250)
                   if not any(a & b for a, b in zip(hash_bits_le([bytes([1, 0, 0x5E, 1, 2, n])], 6, 8), table)))
    for n in (3, 4, 5, outside):
        frame = (Ether(dst=f"01:00:5e:01:02:{n:02x}", src=PEER_MAC.hex(":")) / IP(src=PEER, dst=f"239.1.2.{n}")
                 / UDP(sport=5000, dport=5000) / b"hello")
        machine.command("eth-frame", "r", bytes(frame).hex())
    assert "received 3\n" in machine.finish(seconds=60)

    # Transmit status 0 with a late collision: one output error and one collision.
    before = counters(machine, "aue0")
    machine.command("eth-intr", "r", "2000000000000000")
    machine.run("sleep 1")
    after = counters(machine, "aue0")
    assert (after[3] - before[3], after[4] - before[4]) == (1, 1), (before, after)


def test_aue_mii_port_that_never_finishes(lab):
    """Every PHY read polls the control register 1000 times and gives up; the media reads as nothing."""
    machine = usb_boot(lab, "r:pegasus")
    machine.command("eth-stick", "r", "1")
    machine.command("usb-log", "r")
    output = machine.run("ifconfig aue0", seconds=300)
    requests = vendor_requests(machine.command("usb-log", "r"))
    polls, run = [], 0
    for kind, _, index, _, _ in requests:
        if kind == "r" and index == 0x28:
            run += 1
        elif run:
            polls.append(run)
            run = 0
    assert polls and set(polls) == {1000}, polls
    assert "panic" not in machine.log, output

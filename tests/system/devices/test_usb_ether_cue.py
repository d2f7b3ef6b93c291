"""The CATC driver on the simulator's model: attach, the register writes of its initialisation, the 2-byte
length each way, the 512-bit hash table with the broadcast address's bit, and promiscuous mode."""

import re

from devices.test_usb import usb_boot
from devices.usb_ether import (GROUPS, MINE, PEER_MAC, added_bits, bring_up, crc32_le, entries, inject_cases,
                               sends_length_first, vendor_requests)

BROADCAST = b"\xff" * 6


def table_of(machine):
    """The last hash table the driver wrote."""
    tables = entries(machine, "table")
    assert tables, machine.log
    return [int(b, 16) for b in tables[-1][1].rstrip(",").split(",")]


def cue_bits(macs):
    table = [0] * 64
    for mac in macs:
        h = crc32_le(mac)
        table[(h >> 3) & 63] |= 1 << (h & 7)
    return table


def test_cue_attaches_and_initialises(lab):
    machine = usb_boot(lab, "r.1:catc", "r.2:catc:foreign", extra=["--usb", "r:hub"])
    log = machine.log
    assert re.findall(r"(cue\d) at uhub1 port (\d)", log) == [("cue0", "1")], log
    assert "cue0: Ethernet address 02:cd:ce:00:00:00\n" in log, log
    machine.command("usb-log", "r.1")
    bring_up(machine, "cue0")
    writes = [(request, index, value) for kind, request, index, value, _ in
              vendor_requests(machine.command("usb-log", "r.1")) if request in (0xFA, 0xF4)]
    expected = [(0xFA, 0x60, 0), (0xF4, 0, 0), (0xF4, 0, 0), (0xFA, 0x22, 0x0B)]
    expected += [(0xFA, 0x67 - i, byte) for i, byte in enumerate(MINE)]
    expected += [(0xFA, 0x60, 0x09), (0xFA, 0x24, 1), (0xFA, 0x23, 1), (0xFA, 0x22, 0x09), (0xFA, 0x81, 0x08)]
    assert writes[:len(expected)] == expected, writes


def test_cue_frames_and_receive_transfers(lab):
    machine = usb_boot(lab, "r:catc")
    sends_length_first(machine, "cue0")

    frame = MINE + PEER_MAC + b"\x08\x06" + bytes(46)

    def received(frame, length=None):
        return (len(frame) if length is None else length).to_bytes(2, "little") + frame

    inject_cases(machine, "cue0", [
        (received(frame + b"\xa5" * 900), 1, 0),
        (received(frame), 1, 0),
        (received(frame) + b"\x00" * 7, 1, 0),  # what follows the frame is ignored
        (received(frame, 13), 0, 1),
        (received(frame, 14), 1, 0),
        (received(frame, 61), 0, 1),
        (b"\x3c", 0, 1),
        (b"", 0, 1),
    ])


def test_cue_hash_table_and_promiscuous_mode(lab):
    machine = usb_boot(lab, "r:catc")
    machine.command("eth-log", "r")
    bring_up(machine, "cue0")
    before = table_of(machine)
    assert before == [b | c for b, c in zip(before, cue_bits([BROADCAST]))]
    machine.start("/tests/net/usb_ether_groups joined")
    machine.expect("joined\n", seconds=60)
    added_bits(before, table_of(machine), cue_bits(GROUPS))
    machine.finish(seconds=60)
    machine.command("eth-log", "r")
    machine.run("pcap -i cue0 -t 1 > /dev/null")
    assert [",".join(["ff"] * 64) + ","] == [t[1] for t in entries(machine, "table")][:1], machine.log

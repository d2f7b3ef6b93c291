"""The AX88179 driver on the simulator's model: attach with its bring-up for a full-speed uplink, the
8-byte transmit header and its padding flag, transfers of many frames with their header table, and the
big-endian hash filter."""

import math
import re
import struct
import zlib

from devices.test_usb import usb_boot
from devices.usb_ether import GROUPS, MINE, PEER, PEER_MAC, bring_up, crc32_be, entries, inject_cases

CRC_ERROR, DROPPED = 1 << 31, 1 << 29
FRAME_US = 1000
# A character on the polled console: the chip's recovery after each access (10 us a write, 1 us a read), some
# 70 us in all, and the character's own time on the simulated line.
POLLED_CHARACTER_US = 80


def transfer(frames, offset=None, count=None):
    """Frames of (bytes, header bits, prefix) behind 0xee 0xee with their CRC at 8-byte offsets, then their
    header table and the count and the table's offset."""
    data, table = b"", b""
    for frame, bits, prefix in frames:
        body = prefix + frame + struct.pack("<I", zlib.crc32(frame))
        table += struct.pack("<I", len(body) << 16 | bits)
        data += body + bytes(-len(body) % 8)
    offset = len(data) if offset is None else offset
    count = len(frames) if count is None else count
    return data + table + struct.pack("<I", offset << 16 | count)


def test_axen_attaches_and_sets_up_the_chip(lab):
    machine = usb_boot(lab, "r.1:ax88179", "r.2:ax88179:foreign", extra=["--usb", "r:hub"])
    log = machine.log
    assert re.findall(r"(axen\d) at uhub1 port (\d)", log) == [("axen0", "1")], log
    assert "axen0: AX88179\n" in log and "axen0: Ethernet address 02:cd:ce:00:00:00\n" in log, log
    assert "axen0: enable auto detach (0x1020)\n" in log, log
    assert re.search(r"ukphy\d at axen0 phy 3: ", log), log
    written = [e[1:] for e in entries(machine, "w", "r.1")]
    for register, value in (("0x2e", "07cc4c0708"), ("0x55", "34"), ("0x54", "52"), ("0xb", "0803"),
                            ("0x24", "64"), ("0x22", "3b01")):
        assert [register, value] in written, (register, written)


def test_axen_transmit_header(lab):
    machine = usb_boot(lab, "r:ax88179")
    bring_up(machine, "axen0")
    machine.command("eth-log", "r")
    machine.run(f"arp -s {PEER} {PEER_MAC.hex(':')}")
    # 56 bytes and the header fill one packet: the second word says so.
    machine.run(f"ping -c 1 -s 14 {PEER}; ping -c 1 -s 1472 {PEER}", status=None)
    sent = entries(machine, "tx")
    assert ["tx", hex(64), hex(56), hex(0x80008000)] in sent and ["tx", hex(1522), hex(1514), "0x0"] in sent, sent


def test_axen_receive_transfers(lab):
    machine = usb_boot(lab, "r:ax88179")
    bring_up(machine, "axen0")
    frame = MINE + PEER_MAC + b"\x08\x06" + bytes(46)
    good, tiny = (frame, 0, b"\xee\xee"), (frame[:14], 0, b"\xee\xee")
    inject_cases(machine, "axen0", [
        (transfer([(frame + b"\xa5" * 900, 0, b"\xee\xee")]), 1, 0),
        (transfer([good] * 5), 5, 0),
        (transfer([good, good, (frame, 0, b"\xee\xef"), good, good]), 2, 3),  # the last three count
        (transfer([good, (frame, CRC_ERROR, b"\xee\xee"), (frame, DROPPED, b"\xee\xee"), good]), 2, 2),
        (transfer([tiny] * 200), 200, 0),
        (transfer([tiny] * 201), 0, 0),  # more than the chip can announce: dropped unseen
        (transfer([good], count=0), 0, 0),
        (transfer([good], offset=5000), 0, 1),  # a table beyond the transfer
        (transfer([good], count=50), 0, 1),  # a table that runs past it
        (transfer([good])[:-8] + struct.pack("<II", 3000 << 16, 80 << 16 | 1), 0, 1),  # a frame past the table
        (b"\x01\x00\x00", 0, 1),
    ])


def test_axen_hash_filter(lab):
    machine = usb_boot(lab, "r:ax88179")
    machine.command("eth-log", "r")
    bring_up(machine, "axen0")
    tables = [bytes.fromhex(e[2]) for e in entries(machine, "w") if e[1] == "0x16"]
    before = tables[-1]
    machine.start("/tests/net/usb_ether_groups joined")
    machine.expect("joined\n", seconds=60)
    after = [bytes.fromhex(e[2]) for e in entries(machine, "w") if e[1] == "0x16"][-1]
    expected = bytearray(before)
    for mac in GROUPS:
        h = crc32_be(mac)
        expected[h >> 29] |= 1 << ((h >> 26) & 7)
    assert after == bytes(expected) and after != before, (before.hex(), after.hex())
    machine.finish(seconds=60)


def test_axen_bad_table_offset_does_not_hold_up_the_bus(lab):
    """A transfer whose header table would begin beyond it is dropped at once: the next transfer, queued
    behind it, is taken within a few frames, not after a wait of 100 ms in the completion."""
    machine = usb_boot(lab, "r:ax88179")
    bring_up(machine, "axen0")
    frame = MINE + PEER_MAC + b"\x08\x06" + bytes(46)
    gaps = []
    for bad in (False, True):
        machine.command("eth-delivered", "r")
        first = transfer([(frame, 0, b"\xee\xee")], offset=5000 if bad else None)
        machine.command("eth-inject", "r", first.hex())
        machine.command("eth-inject", "r", transfer([(frame, 0, b"\xee\xee")]).hex())
        machine.run_for(1)  # nothing typed meanwhile, whose echo would share the console with the message
        taken = [int(f) for f in machine.command("eth-delivered", "r").split()]
        assert len(taken) == 2, taken
        gaps.append((taken[1] - taken[0]) % 2048)
    message = re.search(r"^.*axen0: rxeof: invalid hdr offset \(5000 > 80\)$", machine.log, re.M)
    assert message, machine.log
    # The completion prints its message on the polled console, and the next transfer goes to the controller
    # only once the completion has returned: it waits for the whole line, CR LF included, then for the rest
    # of the frame in which the line ended and at most one more before its transaction starts.
    line_frames = math.ceil((len(message[0]) + 2) * POLLED_CHARACTER_US / FRAME_US)
    assert gaps[1] <= gaps[0] + line_frames + 2, (gaps, line_frames)

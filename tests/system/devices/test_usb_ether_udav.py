"""The DM9601 driver on the simulator's model: attach with and without a PHY, the 2-byte transmit header
with its padding to 60, and receive transfers judged by their status byte and length, short ones
included."""

import re
import struct
import zlib

from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether

from devices.test_usb import usb_boot
from devices.usb_ether import inject_cases

GUEST, PEER = "10.9.0.2", "10.9.0.1"
PEER_MAC = bytes.fromhex("020000000001")


def counters(machine):
    """Ipkts, Ierrs, Opkts, Oerrs, Colls of netstat -i."""
    line = re.search(r"^udav0\s+\d+\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", machine.run("netstat -i"), re.M)
    assert line, machine.log
    return tuple(map(int, line.groups()))


def transmitted(machine):
    return [entry.split()[1:] for entry in machine.command("eth-log", "r").split(";") if entry.startswith("tx ")]


def hash_table(log, table):
    """The hash table as the register writes of a log leave it."""
    for entry in log.split(";"):
        if entry.startswith("w "):
            _, reg, value = entry.split()
            if 0x16 <= int(reg) < 0x1E:
                table[int(reg) - 0x16] = int(value)
    return table


def hash_bits(macs):
    """Bit h of the table for each address, h the low six bits of the little-endian CRC without its final
    inversion: zlib's CRC, inverted back."""
    table = [0] * 8
    for mac in macs:
        h = (zlib.crc32(mac) ^ 0xFFFFFFFF) & 0x3F
        table[h >> 3] |= 1 << (h & 7)
    return table


def up(machine):
    machine.run(f"ifconfig udav0 inet {GUEST}/24 up")
    for _ in range(30):
        if "status: active" in machine.run("ifconfig udav0"):
            return
        machine.run("sleep 1")
    raise AssertionError(machine.log)


def received(frame, status=0, length=None):
    length = len(frame) + 4 if length is None else length
    return bytes([status]) + struct.pack("<H", length) + frame + struct.pack("<I", zlib.crc32(frame))


def test_udav_attaches_and_frames_what_it_sends(lab):
    machine = usb_boot(lab, "r:dm9601")
    log = machine.log
    assert "udav0: Ethernet address 02:cd:ce:00:00:00\n" in log, log
    assert re.search(r"ukphy0 at udav0 phy 0: ", log), log
    up(machine)
    machine.command("eth-log", "r")
    # ARP requests are 42 bytes: padded to 60, behind a header that says 60.
    machine.run(f"ping -c 1 {PEER}", status=None)
    assert ["62", "60"] in transmitted(machine)
    machine.run(f"arp -s {PEER} {PEER_MAC.hex(':')}; ping -c 1 -s 1472 {PEER}", status=None)
    assert ["1516", "1514"] in transmitted(machine)


def test_udav_receive_transfers(lab):
    machine = usb_boot(lab, "r:dm9601")
    up(machine)
    mine = bytes.fromhex("02cdce000000")
    frame = mine + PEER_MAC + b"\x08\x06" + bytes(46)  # 60 bytes
    # A long transfer first, whose bytes past the short ones that follow must never be read again.
    filler = received(frame) + b"\xa5" * 1000
    cases = [  # transfer, delivered, input errors, collisions
        (filler, 1, 0, 0),
        (received(frame), 1, 0, 0),
        (received(frame, status=0x40), 1, 0, 0),
        (received(frame, status=0x20), 0, 0, 1),
        (received(frame, status=0x01), 0, 1, 0),
        (received(frame, length=13), 0, 1, 0),
        (received(frame, length=200), 0, 1, 0),
        (b"", 0, 1, 0),
        (b"\x00", 0, 1, 0),
        (b"\x00\xff", 0, 1, 0),
        (received(frame)[:16], 0, 1, 0),
    ]
    inject_cases(machine, "udav0", cases)


def test_udav_without_a_phy_hears_everything(lab):
    machine = usb_boot(lab, "r:dm9601:nophy")
    assert "udav0: Ethernet address" in machine.log and "ukphy" not in machine.log
    machine.run(f"ifconfig udav0 inet {GUEST}/24 up")
    before = counters(machine)
    foreign = bytes.fromhex("02aaaaaaaaaa") + PEER_MAC + b"\x08\x06" + bytes(46)
    machine.command("eth-frame", "r", foreign.hex())
    machine.run("sleep 1")
    assert counters(machine)[0] - before[0] == 1


def test_udav_without_its_interrupt_endpoint_does_not_attach(lab):
    machine = usb_boot(lab, "r:dm9601:noint")
    assert "udav0: missing endpoint\n" in machine.log
    assert "udav0" not in machine.run("ifconfig -a")


def test_udav_hash_filter(lab):
    machine = usb_boot(lab, "r:dm9601")
    machine.command("eth-log", "r")
    up(machine)
    before = hash_table(machine.command("eth-log", "r"), [0] * 8)
    assert before[7] & 0x80  # the broadcast address's bit
    machine.start("/tests/net/usb_ether_groups joined")
    machine.expect("joined\n", seconds=60)
    after = hash_table(machine.command("eth-log", "r"), list(before))
    added = hash_bits([bytes([0x01, 0x00, 0x5E, 0x01, 0x02, n]) for n in (3, 4, 5)])
    assert after == [b | a for b, a in zip(before, added)], (before, after, added)
    assert any(a & ~b for b, a in zip(before, added))
    # A frame to each joined group arrives; one to a group whose bit is clear does not.
    outside = next(n for n in range(6, 250) if not any(
        x & t for x, t in zip(hash_bits([bytes([0x01, 0x00, 0x5E, 0x01, 0x02, n])]), after)))
    for n in (3, 4, 5, outside):
        frame = (Ether(dst=f"01:00:5e:01:02:{n:02x}", src=PEER_MAC.hex(":")) / IP(src=PEER, dst=f"239.1.2.{n}")
                 / UDP(sport=5000, dport=5000) / b"hello")
        machine.command("eth-frame", "r", bytes(frame).hex())
    output = machine.finish(seconds=60)
    assert "received 3\n" in output, output

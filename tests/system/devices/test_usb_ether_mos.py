"""The MosChip driver on the simulator's MCS7830: attach, bare frames both ways with the trailing status
byte, and the hash table with the broadcast address's bit in every one written."""

import zlib

from devices.test_usb import usb_boot
from devices.usb_ether import inject_cases

GUEST, PEER = "10.9.0.2", "10.9.0.1"
PEER_MAC = bytes.fromhex("020000000001")


def log(machine):
    return [entry.split() for entry in machine.command("eth-log", "r").split(";") if entry]


def crc32_be(data):
    """Polynomial 0x04c11db7, each byte least significant bit first, no final inversion: zlib's reflected
    CRC, inverted back and bit-reversed."""
    return int(f"{zlib.crc32(data) ^ 0xFFFFFFFF:032b}"[::-1], 2)


def up(machine):
    machine.run(f"ifconfig mos0 inet {GUEST}/24 up")
    for _ in range(30):
        if "status: active" in machine.run("ifconfig mos0"):
            return
        machine.run("sleep 1")
    raise AssertionError(machine.log)


def test_mos_attaches_sends_bare_frames_and_takes_the_status_byte(lab):
    machine = usb_boot(lab, "r:mcs7830")
    text = machine.log
    assert "mos0: MCS7830\n" in text and "mos0: Ethernet address 02:cd:ce:00:00:00\n" in text, text
    # Its PHY is an IC Plus IP101, which the Realtek 10/100 driver takes.
    assert "rlphy0 at mos0 phy 1: IP101 10/100 PHY, rev. 4\n" in text, text
    up(machine)
    machine.command("eth-log", "r")
    machine.run(f"ping -c 1 {PEER}", status=None)  # an ARP request of 42 bytes, bare
    assert ["tx", "42"] in log(machine)

    frame = bytes.fromhex("02cdce000000") + PEER_MAC + b"\x08\x06" + bytes(46)
    inject_cases(machine, "mos0", [
        (frame + b"\x20", 1, 0),
        (frame + b"\x24", 0, 1),  # a CRC error
        (frame[:10] + b"\x20", 0, 1),
        (b"\x20", 0, 0),
    ])


def test_mos_hash_table(lab):
    machine = usb_boot(lab, "r:mcs7830")
    machine.command("eth-log", "r")
    up(machine)
    tables = []
    for entry in log(machine):
        if entry[0] == "w" and int(entry[1]) < 8:
            if int(entry[1]) == 0:
                tables.append([0] * 8)
            tables[-1][int(entry[1])] = int(entry[2])
    assert tables and all(t[7] & 0x80 for t in tables)
    before = tables[-1]
    machine.start("/tests/net/usb_ether_groups joined")
    machine.expect("joined\n", seconds=60)
    after = list(before)
    for entry in log(machine):
        if entry[0] == "w" and int(entry[1]) < 8:
            after[int(entry[1])] = int(entry[2])
    added = [0] * 8
    for n in (3, 4, 5):
        h = crc32_be(bytes([0x01, 0x00, 0x5E, 0x01, 0x02, n]))
        added[h >> 29] |= 1 << ((h >> 26) & 7)
    assert after == [b | a for b, a in zip(before, added)], (before, after, added)
    machine.finish(seconds=60)

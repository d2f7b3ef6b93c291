"""What the register-style USB Ethernet adapters' tests share: bringing an interface up, its counters, the
model's log, tables of receive transfers, the hash filters' expected bits and the control requests of the
USB log."""

import re
import zlib

from devices.test_usb_ether_smsc import crc32_be

GUEST, PEER = "10.9.0.2", "10.9.0.1"
PEER_MAC = bytes.fromhex("020000000001")
MINE = bytes.fromhex("02cdce000000")  # the first adapter's address
GROUPS = [bytes([0x01, 0x00, 0x5E, 0x01, 0x02, n]) for n in (3, 4, 5)]  # as usb_ether_groups joins them


def bring_up(machine, interface, link=True):
    machine.run(f"ifconfig {interface} inet {GUEST}/24 up")
    for _ in range(30):
        status = machine.run(f"ifconfig {interface}")
        if not link or "status: active" in status or "status:" not in status:
            return
        machine.run("sleep 1")
    raise AssertionError(machine.log)


def counters(machine, interface):
    """Ipkts, Ierrs, Opkts, Oerrs, Colls of netstat -i."""
    line = re.search(rf"^{interface}\s+\d+\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", machine.run("netstat -i"), re.M)
    assert line, machine.log
    return tuple(map(int, line.groups()))


def entries(machine, kind, device="r"):
    """The model's log entries of one kind, split into words."""
    return [entry.split() for entry in machine.command("eth-log", device).split(";") if entry.split()[:1] == [kind]]


def sends_length_first(machine, interface):
    """A 1514-byte frame goes as one transfer of 1516 bytes behind its length, as the model logs it."""
    bring_up(machine, interface)
    machine.command("eth-log", "r")
    machine.run(f"arp -s {PEER} {PEER_MAC.hex(':')}; ping -c 1 -s 1472 {PEER}", status=None)
    assert ["tx", hex(1516), hex(1514)] in entries(machine, "tx"), machine.log


FILLER = b"\xa5" * 1500  # shorter than any adapter's receive buffer
SLOTS = 4  # the most receive transfers an adapter keeps waiting at once


def captured(dump):
    """The frames of a capture file, from od's listing of its bytes with decimal offsets, where "*" stands
    for lines like the one before up to the next offset."""
    data, previous, repeating = b"", b"", False
    for line in dump.splitlines():
        words = line.split()
        if words == ["*"]:
            repeating = True
        elif words and words[0].isdigit() and all(re.fullmatch(r"[0-9a-f]{2}", w) for w in words[1:]):
            offset = int(words[0])
            while repeating and len(data) < offset:
                data += previous
            repeating, previous = False, bytes.fromhex("".join(words[1:]))
            data += previous
    frames, offset = [], 24
    while offset + 16 <= len(data):
        length = int.from_bytes(data[offset + 8:offset + 12], "little")
        frames.append(data[offset + 16:offset + 16 + length])
        offset += 16 + length
    return frames


def inject_cases(machine, interface, cases, device="r"):
    """Each receive transfer in turn: (transfer, frames delivered, input errors[, collisions]). Before each, every receive
    buffer of the adapter is filled with 0xA5 by longer transfers, and the frames delivered are captured: each
    must be bytes of its own transfer, none of what an earlier one left beyond it."""
    for transfer, delivered, errors, *collisions in cases:
        for _ in range(SLOTS):
            machine.command("eth-inject", device, FILLER.hex())
        machine.run(f"sleep 1; pcap -i {interface} -d in -p -t 2 -w /tmp/delivered & sleep 1")
        before = counters(machine, interface)
        machine.command("eth-inject", device, transfer.hex())
        machine.run("sleep 1")
        after = counters(machine, interface)
        machine.run("wait")
        change = (after[0] - before[0], after[1] - before[1], *([after[4] - before[4]] if collisions else []))
        assert change == (delivered, errors, *collisions), (transfer[:24].hex(), len(transfer), before, after)
        frames = captured(machine.run("od -A d -t x1 /tmp/delivered"))
        assert len(frames) == delivered, (transfer[:24].hex(), len(transfer), frames)
        assert all(frame in transfer for frame in frames), (transfer[:24].hex(), len(transfer), frames)
    assert "panic" not in machine.log


def crc32_le(mac):
    """The little-endian CRC without its final inversion: zlib's, inverted back."""
    return zlib.crc32(mac) ^ 0xFFFFFFFF


def _reflect(value, bits):
    return int(f"{value:0{bits}b}"[::-1], 2)


# The big-endian CRC is the bit-reversed little-endian one: a check of the helper against zlib.
assert all(crc32_be(m) == _reflect(crc32_le(m), 32) for m in GROUPS)


def register_table(writes, first, size, table=None):
    """A table of registers as the log's writes "w REG VALUE" leave it, from an earlier state if given."""
    table = list(table) if table else [0] * size
    for _, reg, value in writes:
        if first <= int(reg, 16) < first + size:
            table[int(reg, 16) - first] = int(value, 16)
    return table


def added_bits(before, after, expected):
    """The groups joined between two states of a hash table set exactly their bits, some new."""
    assert after == [b | e for b, e in zip(before, expected)], (before, after, expected)
    assert any(e & ~b for b, e in zip(before, expected)), (before, expected)


def hash_bits_le(macs, bits, size):
    """A table of `size` bytes with bit h AND 7 of byte h >> 3 set, h the low `bits` bits of the
    little-endian CRC."""
    table = [0] * size
    for mac in macs:
        h = crc32_le(mac) & ((1 << bits) - 1)
        table[h >> 3] |= 1 << (h & 7)
    return table


def vendor_requests(usb_log):
    """The vendor requests of a USB log: (direction "r" or "w", request, index, value, frame number)."""
    found = []
    for entry in usb_log.split():
        frame, what, _, data = entry.split(":")
        setup = bytes.fromhex(data)
        if what != "setup" or len(setup) != 8 or setup[0] & 0x60 != 0x40:
            continue
        found.append(("r" if setup[0] & 0x80 else "w", setup[1], int.from_bytes(setup[4:6], "little"),
                      int.from_bytes(setup[2:4], "little"), int(frame)))
    return found

"""The Topfield recorder's file store, with the test as the recorder: it queues the recorder's packets on
the bulk-in endpoint ahead of time and reads what the driver sent from the log. crcmod's CRC-16/ARC is the
judge of every CRC."""

import re

import crcmod.predefined
import pytest

from devices.test_usb import config, script, unplug_under_a_user, usb_boot
from machine import pattern

crc16 = crcmod.predefined.mkCrcFun("crc-16")
EIO, EBUSY, EBADMSG = 5, 16, 88

FAILURE, SUCCESS, CANCEL, READY, RESET, TURBO = 0x0001, 0x0002, 0x0003, 0x0100, 0x0101, 0x0102
READDIR, READDIR_ENTRIES, READDIR_END, FILE, FILE_HEADER, FILE_DATA, FILE_END = (
    0x1002, 0x1003, 0x1004, 0x1008, 0x1009, 0x100A, 0x100B)


def swapped(body):
    """Every pair exchanged; an odd last byte fills its pair twice."""
    if len(body) % 2:
        body += body[-1:]
    return b"".join(body[i + 1:i + 2] + body[i:i + 1] for i in range(0, len(body), 2))


def packet(command, data=b"", length=None, crc=None):
    body = command.to_bytes(4, "big") + data
    wire = ((8 + len(data)) if length is None else length).to_bytes(2, "little")
    wire += (crc16(body) if crc is None else crc).to_bytes(2, "little") + swapped(body)
    if len(wire) % 64 == 0:
        wire += b"\0\0"
    return wire


def queue(machine, *packets):
    """Each packet in 64-byte USB packets, ending short."""
    for p in packets:
        machine.command("usb-queue", "r.1", "1", *(p[i:i + 64].hex() for i in range(0, len(p), 64)))


def sent(machine):
    """The packets the driver sent since the last look: (command, data), each CRC checked."""
    stream = b"".join(bytes.fromhex(d) for d in re.findall(r"\d+:out:2:(\w+)", machine.command("usb-log", "r.1")))
    packets = []
    while stream:
        size = int.from_bytes(stream[:2], "little")
        padded = size + size % 2
        padded += 2 if padded % 64 == 0 else 0
        body = swapped(stream[4:size + size % 2])[:size - 4]
        assert int.from_bytes(stream[2:4], "little") == crc16(body), body[:16].hex()
        packets.append((int.from_bytes(body[:4], "big"), body[4:]))
        stream = stream[padded:]
    return packets


RECORDER = {"device": {"vendor": 0x11DB, "product": 0x1000},
            "configurations": [config("09 04 00 00 02 ff 00 00 00", "07 05 81 02 40 00 00", "07 05 02 02 40 00 00")]}
OPEN = [packet(SUCCESS)] * 3  # the cancel, turbo mode off, and ready
CLOSE = [packet(SUCCESS)] * 2  # the cancel and turbo mode off


@pytest.fixture
def recorder(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'recorder', RECORDER)}")
    assert "utoppy0 at uhub1 port 1\n" in machine.log, machine.log[-2000:]
    machine.command("usb-log", "r.1")
    return machine


def entry(name, kind, size, day, hms, attributes=0):
    return (day.to_bytes(2, "big") + bytes(hms) + bytes([kind]) + size.to_bytes(8, "big") +
            name.encode().ljust(96, b"\0") + attributes.to_bytes(4, "big"))


def test_the_crc_is_crc16_arc():
    assert crc16(b"123456789") == 0xBB3D
    assert packet(SUCCESS)[2:4] == (0xC181).to_bytes(2, "little")


def test_listing_over_three_packets(recorder):
    machine = recorder
    entries = [entry("Recording one.rec", 2, 123456789, 55000, (20, 15, 30), 7),
               entry("DataFiles", 1, 0, 0xFFFF, (0xFF, 0xFF, 0xFF)),
               entry("old.rec", 2, 5, 40000, (0, 0, 1)),
               entry("b.rec", 2, 1 << 33, 40587, (0, 1, 0)),
               entry("c", 2, 0, 40588, (0, 0, 0))]
    queue(machine, *OPEN, packet(READDIR_ENTRIES, b"".join(entries[:2])), packet(READDIR_ENTRIES, entries[2]),
          packet(READDIR_ENTRIES, b"".join(entries[3:])), packet(READDIR_END), *CLOSE)
    output = machine.run("/tests/usb/topfield list /DataFiles")
    assert output.splitlines() == [
        "readdir 0",
        f"Recording one.rec 2 123456789 {(55000 - 40587) * 86400 + 20 * 3600 + 15 * 60 + 30} 7",
        "DataFiles 1 0 0 0",
        "old.rec 2 5 1 0",  # days before 1970 count as 1970
        f"b.rec 2 {1 << 33} 60 0",
        "c 2 0 86400 0"]
    commands = sent(machine)
    # The path with '\' for '/', its NUL and a zero more to make the data even; each entry packet acknowledged.
    assert commands[3] == (READDIR, b"\\DataFiles\0\0")
    assert [c for c, _ in commands] == [CANCEL, TURBO, READY, READDIR] + [SUCCESS] * 4 + [CANCEL, TURBO]


def test_writing_a_file_in_two_data_packets(recorder):
    machine = recorder
    queue(machine, *OPEN, *[packet(SUCCESS)] * 7, *CLOSE)
    output = machine.run("/tests/usb/topfield write /f.rec 100000 86461", seconds=120)
    assert output.splitlines() == ["writefile 0", "write 0"]
    commands = sent(machine)
    assert [c for c, _ in commands] == [CANCEL, TURBO, READY, TURBO, FILE, FILE_HEADER, FILE_DATA, FILE_DATA,
                                        FILE_END, CANCEL, TURBO]
    # Mode 0, the counted path (the count makes the data even already), and offset 0.
    assert commands[4][1] == b"\0" + (7).to_bytes(2, "big") + b"\\f.rec\0" + bytes(8)
    header = commands[5][1]
    # 86461 s is day 40588, 00:01:01; a file of 100,000 bytes named by its converted path.
    assert header[:6] == (40588).to_bytes(2, "big") + bytes([0, 1, 1, 2])
    assert header[6:14] == (100000).to_bytes(8, "big") and header[14:20] == b"\\f.rec"
    first, second = commands[6][1], commands[7][1]
    assert (len(first) - 8, len(second) - 8) == (65516, 34484)
    assert int.from_bytes(second[:8], "big") == 65516
    assert first[8:] + second[8:] == pattern(100000, 1)


def test_reading_a_file(recorder):
    machine = recorder
    data = pattern(3000, 2)
    queue(machine, *OPEN, packet(SUCCESS), packet(FILE_HEADER, entry("f.rec", 2, 3000, 40588, (0, 0, 0))),
          packet(FILE_DATA, bytes(8) + data[:1001]), packet(FILE_DATA, (1001).to_bytes(8, "big") + data[1001:]),
          packet(FILE_END), packet(SUCCESS), *CLOSE)
    assert machine.run("/tests/usb/topfield read /f.rec 3000").splitlines() == [
        "readfile 0", f"reboot {EBUSY}", "read 0"]
    commands = [c for c, _ in sent(machine)]
    # Turbo mode for the transfer; the header, both data packets and the end each acknowledged; turbo off.
    assert commands == [CANCEL, TURBO, READY, TURBO, FILE, SUCCESS, SUCCESS, SUCCESS, SUCCESS, TURBO, CANCEL, TURBO]


@pytest.mark.parametrize("answer, error, failure_sent", [
    (packet(SUCCESS, length=4), EIO, False),         # a header length under 8
    (packet(SUCCESS, crc=0x1234), EBADMSG, True),   # a bad CRC, answered with the failure packet
])
def test_damaged_answers(recorder, answer, error, failure_sent):
    machine = recorder
    queue(machine, *OPEN, answer, *CLOSE, *CLOSE)
    assert machine.run("/tests/usb/topfield reboot") == f"reboot {error}\n"
    commands = [c for c, _ in sent(machine)]
    assert commands[:4] == [CANCEL, TURBO, READY, RESET]
    assert (FAILURE in commands) == failure_sent


def test_an_unplug_ends_a_waiting_read(recorder):
    # The file's header comes, its data never does.
    queue(recorder, *OPEN, packet(SUCCESS), packet(FILE_HEADER, entry("f.rec", 2, 3000, 40588, (0, 0, 0))))
    output = unplug_under_a_user(recorder, "/tests/usb/topfield read /f.rec 3000", "utoppy")
    lines = output.splitlines()
    assert lines[:2] == ["readfile 0", f"reboot {EBUSY}"] and "read(fd, " in lines[2], output

"""A remote-control transceiver under the consumer-infrared device: RC6 words encoded here from the
protocol's half-bit timing reach a reader as codes; raw mode passes packets through."""

import itertools
import re

from devices.test_usb import config, script, unplug_while_waiting, usb_boot

TRANSCEIVER = {"device": {"vendor": 0x0609, "product": 0x031D},
               "configurations": [config("09 04 00 00 02 ff 00 00 00", "07 05 81 02 40 00 00",
                                         "07 05 02 02 40 00 00")]}
HALF_BIT_US = 444
GAP = 0x7F  # 6350 µs of space: the end of a word


def rc6(value, bits):
    """The durations of one RC6 word: leader, start bit, mode 0, trailer, then the data bits."""
    halves = [1] * 6 + [0, 0] + [1, 0] + [0, 1] * 3 + [0, 0, 1, 1]
    for i in reversed(range(bits)):
        halves += [1, 0] if value >> i & 1 else [0, 1]
    durations = []
    for level, run in itertools.groupby(halves):
        count = len(list(run))
        assert count in (1, 2, 3, 6)
        durations.append(level << 7 | round(count * HALF_BIT_US / 50))
    return durations + [GAP]


def packets(durations, header_limit=16):
    """Duration headers of up to 16 bytes each."""
    out = b""
    for i in range(0, len(durations), header_limit):
        chunk = durations[i:i + header_limit]
        out += bytes([0x80 | len(chunk)] + chunk)
    return out


def test_rc6_codes_and_raw_packets(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'mce', TRANSCEIVER)}")
    assert re.search(r"irmce0 at uhub1 port 1 configuration 1 interface 0: .*\n", machine.log), machine.log[-2000:]
    assert "cir0 at irmce0\n" in machine.log
    machine.command("usb-log", "r.1")
    machine.start("/tests/usb/remote 3")
    machine.run_for(1)
    # The reset command went out at open.
    assert re.search(r"\d+:out:2:00ffaa", machine.command("usb-log", "r.1"))
    stream = (
        # A response whose two arguments look like a duration header, and must be skipped.
        bytes([0xFF, 0x0B, 0x84, 0x84])
        # Exactly 20 half-bits: the value 0.
        + packets(rc6(0, 0))
        # Four durations whose fourth comes in the next USB packet.
        + packets(rc6(0xA5, 8), header_limit=4)
        # 2900 µs fits no half-bit count: the word is dropped.
        + bytes([0x82, 0x80 | 58, GAP])
        + packets(rc6(0x1234, 16)))
    machine.command("usb-queue", "r.1", "1", *(stream[i:i + 7].hex() for i in range(0, len(stream), 7)))
    assert machine.finish() == "0\na5\n1234\n"
    machine.start("/tests/usb/remote 1 raw")
    machine.run_for(1)
    machine.command("usb-queue", "r.1", "1", "9f0401028305")
    assert machine.finish() == "9f0401028305\n"


def test_hostile_streams_and_a_bad_buffer(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'mce', TRANSCEIVER)}")
    # Address 0x04, command 0x0c.
    machine.start("/tests/usb/remote 1")
    machine.run_for(1)
    machine.command("usb-queue", "r.1", "1", packets(rc6(0x040C, 16)).hex())
    assert machine.finish() == "40c\n"
    machine.start("/tests/usb/remote 1 efault")
    machine.run_for(1)
    # The first code meets a buffer that is not there; 300 short pulses without a gap overrun nothing; the
    # word after them is read.
    stream = packets(rc6(0x040C, 16)) + packets([0x81] * 300) + packets([GAP]) + packets(rc6(0x0102, 16))
    machine.command("usb-queue", "r.1", "1", *(stream[i:i + 64].hex() for i in range(0, len(stream), 64)))
    assert machine.finish() == "102\n"
    assert "panic" not in machine.log


def test_waiters_when_the_transceiver_goes(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'mce', TRANSCEIVER)}", kernel="TEST")
    unplug_while_waiting(machine, "/tests/usb/remote 0 gone", "r.1")
    assert "cir0: detached\n" in machine.log
    machine.halt()

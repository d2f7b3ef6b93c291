"""The RTL8152/RTL8153 driver on the simulator's model: attach with the chip version and the address or a
random one, the RTL8152 bring-up's register writes and waits, the interface's initialisation, the 8-byte
transmit descriptor, receive transfers of several frames behind 24-byte descriptors, and the hash filter's
swapped, byte-reversed words."""

import re
import struct
import zlib

from devices.test_usb import usb_boot
from devices.usb_ether import GROUPS, MINE, PEER, PEER_MAC, bring_up, crc32_be, entries, inject_cases, vendor_requests

PLA, USB = 0x100, 0x0


def writes(log_entries):
    """The register writes of the model's log as (space, address, bytes, value), one per run of enabled bytes."""
    found = []
    for _, where, data, enables in log_entries:
        space, address = (int(x, 16) for x in where.split(":"))
        data, enables = bytes.fromhex(data), int(enables, 16)
        on = [i for i in range(len(data)) if enables >> i & 1]
        found.append((space, address + on[0], len(on), int.from_bytes(data[on[0]:on[-1] + 1], "little")))
    return found


def ocp(address, value):
    """An OCP register write: the page, then the word in the window."""
    return [(PLA, 0xE86C, 2, address & 0xF000), (PLA, 0xB000 + (address & 0xFFF), 2, value)]


# The RTL8152 bring-up of version 0x4c10 at full speed, on a chip whose other registers read as zero.
RTL8152_BRING_UP = [
    *ocp(0x2010, 0x0310),
    (USB, 0xD800, 2, 0), (USB, 0xD432, 2, 0), (PLA, 0xE84C, 2, 0x00C0), (PLA, 0xE0C0, 4, 0x07014F07),
    (PLA, 0xE022, 2, 0x000F), (USB, 0xD406, 2, 0),
    *ocp(0x2010, 0x0310),
    # The FIFO set-up.
    (PLA, 0xE85A, 2, 0x0008), (PLA, 0xC0BC, 4, 0), (PLA, 0xE428, 2, 0x0010), (PLA, 0xD2E8, 2, 0),
    (PLA, 0xD2CC, 4, 0), (PLA, 0xC010, 4, 0xA),
    (PLA, 0xE813, 1, 0x10), (PLA, 0xE813, 1, 0), (PLA, 0xE84F, 1, 0x02), (PLA, 0xE8DE, 2, 0),
    (PLA, 0xE8DE, 2, 0x8000), (PLA, 0xE854, 2, 0), (PLA, 0xE610, 2, 0x0080), (PLA, 0xC0A0, 4, 0x00080002),
    (PLA, 0xC0A4, 4, 0x60), (PLA, 0xC0A8, 4, 0x78), (PLA, 0xE618, 4, 0x00400008),
    (USB, 0xD40A, 1, 0x03), (USB, 0xD40C, 4, 0x7A120180), (USB, 0xD434, 4, 0x00000101),
]


def ocp_clear(address):
    """An OCP register's bits cleared, on a register that reads as zero: the page for the read, then the write."""
    return [(PLA, 0xE86C, 2, address & 0xF000), *ocp(address, 0)]


# The RTL8153 bring-up of version 0x5c20 at full speed, up to the FIFO set-up, on a chip whose other
# registers read as zero: its PHY is stable at the first look.
RTL8153_BRING_UP = [
    *ocp_clear(0xA430), (USB, 0xD490, 6, 0),
    (PLA, 0xE86C, 2, 0xA000),  # the PHY's state, read once
    (USB, 0xB460, 2, 0), (PLA, 0xC0B0, 1, 0), (USB, 0xB464, 1, 0), (USB, 0xB466, 1, 1), (USB, 0xE43C, 2, 0),
    (PLA, 0xDD92, 2, 0), (USB, 0xD41A, 1, 0x3E), (USB, 0xD824, 2, 0xA100), (USB, 0xCBF8, 2, 1),
    (USB, 0xD80A, 2, 0), (USB, 0xD81A, 2, 0), (USB, 0xD490, 6, 0xFFFFFFFFFFFF), (PLA, 0xE0C0, 2, 0x0F87),
    (PLA, 0xE0CA, 2, 0x8007), (PLA, 0xE0CC, 2, 0x0107), (PLA, 0xE0CE, 2, 0x1939), (USB, 0xB460, 2, 1),
    (USB, 0xD490, 6, 0),
    *ocp_clear(0xA430),
    (PLA, 0xE85A, 2, 0x0008),  # the FIFO set-up begins
]


def test_ure_attaches_with_its_version_and_address(lab):
    machine = usb_boot(lab, "r.1:rtl8152", "r.2:rtl8153", "r.3:rtl8152:nomac", "r.4:rtl8152:foreign",
                       extra=["--usb", "r:hub"])
    log = machine.log
    units = dict(re.findall(r"(ure\d) at uhub1 port (\d)", log))
    assert sorted(units.values()) == ["1", "2", "3"], log
    by_port = {port: unit for unit, port in units.items()}
    assert f"{by_port['1']}: RTL8152 ver 4c10\n" in log and f"{by_port['2']}: RTL8153 ver 5c20\n" in log, log
    assert f"{by_port['1']}: Ethernet address 02:cd:ce:00:00:00\n" in log
    assert re.search(rf"{by_port['3']}: Ethernet address f2:00:..:..:..:..\n", log), log
    assert re.search(rf"rgephy\d at {by_port['2']} phy 0: .*\n.*1000baseT-FDX", log), log

    assert writes(entries(machine, "w", "r.1"))[:len(RTL8152_BRING_UP)] == RTL8152_BRING_UP
    assert writes(entries(machine, "w", "r.2"))[:len(RTL8153_BRING_UP)] == RTL8153_BRING_UP
    # Each OCP set-up of the PHY is followed by a 20 ms wait.
    requests = vendor_requests(machine.command("usb-log", "r.1"))
    window = [i for i, r in enumerate(requests) if r[0] == "w" and r[3] == 0xB010]
    assert len(window) >= 2 and all((requests[i + 1][4] - requests[i][4]) % 2048 >= 19 for i in window[:2])

    bring_up(machine, by_port["2"])
    up = writes(entries(machine, "w", "r.2"))
    init = [(PLA, 0xE81C, 1, 0xC0), (PLA, 0xC000, 6, int.from_bytes(bytes.fromhex("02cdce000001"), "little")),
            (PLA, 0xE81C, 1, 0x00), (PLA, 0xC0B4, 2, 0), (PLA, 0xC0B4, 2, 1), (PLA, 0xE813, 1, 0x0C),
            (PLA, 0xE85A, 2, 0)]
    start = up.index(init[0])
    assert up[start:start + len(init)] == init, up


def test_ure_transmit_descriptor_and_receive_transfers(lab):
    machine = usb_boot(lab, "r:rtl8153")
    bring_up(machine, "ure0")
    machine.command("eth-log", "r")
    machine.run(f"arp -s {PEER} {PEER_MAC.hex(':')}; ping -c 1 -s 1472 {PEER}", status=None)
    assert ["tx", hex(1522), hex(0xC00005EA), "0x0"] in entries(machine, "tx"), machine.log

    frame = MINE + PEER_MAC + b"\x08\x06" + bytes(46)

    def received(frame, length=None, pad=True):
        length = len(frame) + 4 if length is None else length
        data = struct.pack("<I", length) + bytes(20) + frame + struct.pack("<I", zlib.crc32(frame))
        return data + (bytes(-len(data) % 8) if pad else b"")

    odd = frame + b"\x01\x02\x03"  # 63 bytes, 67 with the CRC
    inject_cases(machine, "ure0", [
        (received(frame + b"\xa5" * 900), 1, 0),
        (received(frame), 1, 0),
        (received(frame) + received(odd) + received(frame), 3, 0),
        (received(frame) + received(odd, pad=False), 2, 0),  # an unpadded last frame ends the transfer
        (received(frame) + bytes(23), 1, 1),  # too few bytes left for a descriptor
        (received(frame) + bytes(1), 1, 1),
        (received(frame, length=1000), 0, 1),  # longer than what is there
        (received(frame, length=80), 0, 1),  # a little longer: what lies beyond is an earlier transfer's
        (received(frame, length=3), 0, 1),  # shorter than a header and the CRC
        (received(frame, length=17), 0, 1),
        (bytes(10), 0, 1),
    ])


def hash_words(log_entries, words):
    """The hash as the driver means it, from what it wrote: the words swapped and byte-reversed."""
    registers = {address: value for space, address, _, value in writes(log_entries) if space == PLA}
    if 0xCD00 in registers and 0xCD04 in registers:
        words = [int.from_bytes(registers[0xCD04].to_bytes(4, "big"), "little"),
                 int.from_bytes(registers[0xCD00].to_bytes(4, "big"), "little")]
    return words


def test_ure_hash_filter(lab):
    machine = usb_boot(lab, "r:rtl8153")
    machine.command("eth-log", "r")
    bring_up(machine, "ure0")
    before = hash_words(entries(machine, "w"), [0, 0])
    machine.start("/tests/net/usb_ether_groups joined")
    machine.expect("joined\n", seconds=60)
    after = hash_words(entries(machine, "w"), before)
    expected = list(before)
    for mac in GROUPS:
        h = crc32_be(mac)
        expected[h >> 31] |= 1 << ((h >> 26) & 31)
    assert after == expected and after != before, (before, after, expected)
    machine.finish(seconds=60)


def test_an_rtl8152_never_takes_a_gigabit_link(lab):
    """Its PHY negotiates 1000BASE-T with the partner, and the driver leaves the interface without link: it
    sends nothing. An RTL8153 on the same link sends."""
    for profile in ("rtl8152:gigabit-phy", "rtl8153"):
        machine = usb_boot(lab, f"r:{profile}")
        machine.run(f"ifconfig ure0 inet 10.9.0.2/24 up; sleep 5; arp -s {PEER} {PEER_MAC.hex(':')}")
        assert "1000baseT" in machine.run("ifconfig ure0")
        machine.command("eth-log", "r")
        machine.run(f"ping -c 2 {PEER}", status=None)
        assert bool(entries(machine, "tx")) == (profile == "rtl8153"), profile

"""The Microchip LAN7800/LAN7500 driver on the simulator's model: attach with the chip initialisation's
register writes and the address from the EEPROM, the 8-byte transmit command, receive transfers behind
10-byte commands, and a filter of 32 exact groups with the 33rd hashed."""

import re
import struct
import zlib

from devices.test_usb import usb_boot
from devices.usb_ether import MINE, PEER, PEER_MAC, bring_up, crc32_be, entries, inject_cases

# The LAN7800's initialisation at full speed with an EEPROM and no LTM settings, on a chip whose registers
# read as zero: (register, value). The EEPROM probe between the PHY reset and the MAC set-up lets the LED
# pins go around its access.
LAN7800_INIT = [
    (0x10, 0x2), (0x80, 0x40), *[(0xE0 + 4 * i, 0) for i in range(6)], (0x90, 0xC0), (0x94, 0x800),
    (0x10, 0x10), (0x80, 0x60), (0xC8, 0x17), (0xCC, 0x17), (0x0C, 0xFFFFFFFF), (0xD0, 0), (0x10C, 0),
    (0x14, 0x10), (0x10, 0x10), (0x40, 0x80000000), (0x10, 0x10), (0x100, 0x1800), (0x108, 1),
    (0xC4, 0x80000000), (0xC0, 0x80000000),
]


def register_writes(machine, device="r"):
    return [(int(reg, 16), int(value, 16)) for _, reg, value in entries(machine, "w", device)]


def test_mue_attaches_after_its_chip_initialisation(lab):
    machine = usb_boot(lab, "r.1:lan78xx", "r.2:lan78xx:7500", "r.3:lan78xx:foreign", extra=["--usb", "r:hub"])
    log = machine.log
    units = dict(re.findall(r"(mue\d) at uhub1 port (\d)", log))
    assert sorted(units.values()) == ["1", "2"], log
    by_port = {port: unit for unit, port in units.items()}
    assert f"{by_port['1']}: LAN7800 id 0x7800 rev 0x2\n" in log and f"{by_port['2']}: LAN7500 id 0x7500 rev 0x2\n" in log
    for port in "12":
        assert f"{by_port[port]}: Ethernet address 02:cd:ce:00:00:0{int(port) - 1}\n" in log, log
        assert re.search(rf"ukphy\d at {by_port[port]} phy 1: ", log), log
    assert register_writes(machine, "r.1")[:len(LAN7800_INIT)] == LAN7800_INIT


def command(frame, length=None, errors=0):
    length = len(frame) + 4 if length is None else length
    data = struct.pack("<IIH", length | errors, 0, 0) + frame + struct.pack("<I", zlib.crc32(frame))
    return data + bytes(-len(data) % 4)


def test_mue_transmit_and_receive(lab):
    machine = usb_boot(lab, "r:lan78xx")
    bring_up(machine, "mue0")
    machine.command("eth-log", "r")
    machine.run(f"arp -s {PEER} {PEER_MAC.hex(':')}; ping -c 1 -s 1472 {PEER}", status=None)
    assert ["tx", hex(1522), hex(0x004005EA), "0x0"] in entries(machine, "tx"), machine.log

    frame = MINE + PEER_MAC + b"\x08\x06" + bytes(46)
    odd = frame + b"\x01"
    inject_cases(machine, "mue0", [
        (command(frame + b"\xa5" * 900), 1, 0),
        (command(frame), 1, 0),
        (command(frame) + command(odd) + command(frame), 3, 0),
        (command(frame) + command(odd)[:-1], 2, 0),  # a last frame without its padding
        (command(frame, errors=0x10000), 0, 1),
        (command(frame, length=17), 0, 1),
        (command(frame, length=2047), 0, 1),
        (command(frame, length=100), 0, 1),  # more than there is
        (command(frame) + bytes(9), 1, 1),  # too short for another command
        (bytes(3), 0, 1),
    ])


def test_lan7500_passes_two_bytes_less_than_its_command_says(lab):
    machine = usb_boot(lab, "r:lan78xx:7500")
    bring_up(machine, "mue0")
    frame = MINE + PEER_MAC + b"\x08\x06" + bytes(42)  # 56 bytes, 60 with the CRC: the command says 62
    inject_cases(machine, "mue0", [(command(frame, length=62), 1, 0), (command(frame, length=19), 0, 1)])


def test_mue_keeps_32_groups_exact_and_hashes_the_33rd(lab):
    machine = usb_boot(lab, "r:lan78xx")
    bring_up(machine, "mue0")
    machine.command("eth-log", "r")
    machine.start("/tests/net/usb_ether_groups joined_thirty")
    machine.expect("joined\n", seconds=60)
    writes = register_writes(machine)
    registers = {}
    hash_words, address = {}, None
    for reg, value in writes:
        registers[reg] = value
        if reg == 0x2C:
            address = value
        elif reg == 0x30:
            hash_words[address] = value
    exact = []
    for i in range(33):
        high, low = registers[0x400 + 8 * i], registers[0x404 + 8 * i]
        assert high & 0x80000000, (i, hex(high))
        exact.append((low.to_bytes(4, "little") + (high & 0xFFFF).to_bytes(2, "little")))
    assert exact[0] == MINE
    joined = {bytes([0x01, 0x00, 0x5E, 0x01, 0x02, 3 + n]) for n in range(30)}
    joined |= {bytes.fromhex(m) for m in ("01005e000001", "333300000001", "3333ff000000")}
    hashed = joined - set(exact[1:])
    assert len(hashed) == 1 and len(set(exact[1:])) == 32, (len(hashed), [e.hex() for e in exact])
    h = (crc32_be(next(iter(hashed))) >> 23) & 0x1FF
    expected = {0x80 + i: (1 << (h & 31) if i == h >> 5 else 0) for i in range(16)}
    assert hash_words == expected, (hash_words, expected)
    assert registers[0xB0] & 0x00A == 0x00A, hex(registers[0xB0])  # exact filter and hash
    machine.finish(seconds=60)

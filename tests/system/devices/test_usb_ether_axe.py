"""The ASIX AX88172/178/772 driver on the simulator's model: each chip's attach and power-up requests with
their waits, the 178 family's length-and-complement framing with its trailer, the AX88172's bare frames,
receive transfers holding several frames, the big-endian hash filter, and an AX88772B whose EEPROM cannot
be read."""

import re

from devices.test_usb import usb_boot
from devices.usb_ether import (GROUPS, MINE, PEER, PEER_MAC, bring_up, counters, crc32_be, entries, inject_cases,
                               vendor_requests)

HZ32, HZ4, HZ3 = 31, 250, 332  # hz/32, hz/4 and hz/3 of the Part, in ms at 256 ticks a second

# Each chip's power-up, from the first request after the PHY addresses are read up to the address or gap
# reads that follow: (request, value, at least this many ms before the next request).
POWER_UPS = {
    "772": [(0x1F, 0xB0, 40), (0x22, 0x01, 10), (0x20, 0x00, 60), (0x20, 0x48, 150), (0x20, 0x08, 0),
            (0x20, 0x28, 150), (0x10, 0x00, 0)],
    "772a": [(0x1F, 0x80, HZ32), (0x22, 0x01, HZ32), (0x20, 0x60, 150), (0x20, 0x20, 600), (0x20, 0x00, HZ32),
             (0x20, 0x20, HZ32), (0x10, 0x00, 0)],
    # EEPROM word 0x17 is 0x0002 on the model: GPIO mode 2.
    "178": [(0x0D, 0x00, 0), (0x0B, 0x17, 0), (0x0E, 0x00, 0), (0x1F, 0x8C, HZ32), (0x1F, 0x3C, HZ32),
            (0x1F, 0x1C, HZ4), (0x1F, 0x3C, HZ32), (0x20, 0x00, 150), (0x20, 0x48, 150), (0x22, 0x00, 10),
            (0x10, 0x00, 0)],
}


def power_up(usb_log):
    requests = vendor_requests(usb_log)
    start = next(i for i, r in enumerate(requests) if r[1] == 0x19) + 1
    end = next(i for i, r in enumerate(requests) if i >= start and r[1] in (0x13, 0x11))
    steps = requests[start:end + 1]
    return [(r[1], r[3], (steps[i + 1][4] - r[4]) % 2048) for i, r in enumerate(steps[:-1])]  # 11-bit frame numbers


def test_axe_chips_attach_with_their_power_ups(lab):
    machine = usb_boot(lab, "r.1:asix:772", "r.2:asix:772a", "r.3:asix:178", "r.4:asix:foreign",
                       extra=["--usb", "r:hub"])
    log = machine.log
    units = dict(re.findall(r"(axe\d) at uhub1 port (\d)", log))
    assert sorted(units.values()) == ["1", "2", "3"], log
    by_port = {port: unit for unit, port in units.items()}
    assert re.search(rf"ukphy\d at {by_port['1']} phy 16: ", log) and re.search(rf"ukphy\d at {by_port['3']} phy 1: ", log)
    assert "1000baseT-FDX" in log
    for port, profile in (("1", "772"), ("2", "772a"), ("3", "178")):
        assert f"{by_port[port]}: Ethernet address 02:cd:ce:00:00:0{int(port) - 1}\n" in log, log
        steps = power_up(machine.command("usb-log", f"r.{port}"))
        expected = POWER_UPS[profile]
        assert [(r, v) for r, v, _ in steps] == [(r, v) for r, v, _ in expected], (profile, steps)
        for (request, value, waited), (_, _, least) in zip(steps, expected):
            assert waited >= least - 2, (profile, request, value, waited, least)  # frames of 1 ms


def test_ax88772b_reads_its_address_from_the_eeprom_or_has_none(lab):
    machine = usb_boot(lab, "r.1:asix:772b", "r.2:asix:772b-noeeprom", extra=["--usb", "r:hub"])
    log = machine.log
    units = dict(re.findall(r"(axe\d) at uhub1 port (\d)", log))
    good, bare = sorted(units, key=units.get)
    assert f"{good}: Ethernet address 02:cd:ce:00:00:00\n" in log, log
    assert f"{bare}: failed to read eeprom\n" in log and f"{bare}: Ethernet address" not in log, log
    assert bare in machine.run("ifconfig -a")


def test_axe_transmit_framing(lab):
    machine = usb_boot(lab, "r:asix:772")
    bring_up(machine, "axe0")
    machine.command("eth-log", "r")
    machine.run(f"arp -s {PEER} {PEER_MAC.hex(':')}")
    # 60 bytes: header and frame fill one packet, and the trailer follows; 1514 bytes: no trailer.
    machine.run(f"ping -c 1 -s 18 {PEER}; ping -c 1 -s 1472 {PEER}", status=None)
    sent = entries(machine, "tx")
    assert ["tx", hex(68), hex(60), "trailer"] in sent and ["tx", hex(1518), hex(1514)] in sent, sent
    assert all("dropped" not in entry for entry in sent), sent

    bare = usb_boot(lab, "r:asix:172")
    bring_up(bare, "axe0")
    bare.command("eth-log", "r")
    bare.run(f"arp -s {PEER} {PEER_MAC.hex(':')}; ping -c 1 -s 1472 {PEER}", status=None)
    assert ["tx", hex(1514)] in entries(bare, "tx")


def framed(frame, length=None, pad=True):
    length = len(frame) if length is None else length
    data = length.to_bytes(2, "little") + (length ^ 0xFFFF).to_bytes(2, "little") + frame
    return data + (b"\x00" if pad and len(frame) % 2 else b"")


def test_axe_receive_transfers(lab):
    machine = usb_boot(lab, "r:asix:772")
    bring_up(machine, "axe0")
    frame = MINE + PEER_MAC + b"\x08\x06" + bytes(46)
    odd = frame + b"\x01"
    inject_cases(machine, "axe0", [
        (framed(frame + b"\xa5" * 941), 1, 0),  # its filler stays in the buffer, never to be read again
        (framed(frame), 1, 0),
        (framed(frame) + framed(odd) + framed(frame), 3, 0),
        (framed(frame) + framed(odd, pad=False), 2, 0),  # an unpadded odd last frame ends the transfer
        (framed(frame, length=200), 1, 0),  # announces more than there is: what there is goes up
        (framed(frame)[:2] + b"\x00\x00" + frame, 0, 1),  # a complement that does not match
        (framed(frame) + b"\x3c\x00", 1, 1),  # too few bytes left for a header
        (b"\x3c", 0, 1),
    ])


def test_axe_hash_filter_and_promiscuous_mode(lab):
    machine = usb_boot(lab, "r:asix:772")
    bring_up(machine, "axe0")
    machine.command("eth-log", "r")
    machine.start("/tests/net/usb_ether_groups joined")
    machine.expect("joined\n", seconds=60)
    table = [int(b) for b in entries(machine, "hash")[-1][1].split(",")]
    for mac in GROUPS:
        h = crc32_be(mac)
        assert table[h >> 29] >> ((h >> 26) & 7) & 1, (mac.hex(), table)
    machine.finish(seconds=60)
    machine.command("eth-log", "r")
    machine.run("pcap -i axe0 -t 1 > /dev/null")
    log = machine.command("eth-log", "r").split(";")
    # From the initialisation to the filter's promiscuous receive control, the table is left alone.
    promiscuous = next(i for i, e in enumerate(log) if e.startswith("c 0x10 ") and int(e.split()[2], 16) & 3 == 3)
    start = max(i for i, e in enumerate(log[:promiscuous]) if e.startswith("c 0x14 "))
    assert not [e for e in log[start:promiscuous] if e.startswith("hash")], log
    assert counters(machine, "axe0")[1] == 0

"""The SMSC LAN95xx adapter and its PHY on the simulator's model: attach, link, framing both ways, the hash
filter, and a chip that does not come out of reset. Frames are built by scapy; the hash filter and the
frame check sequence are judged by CRCs of the test's own, checked against zlib."""

import re
import struct
import zlib

from scapy.layers.inet import ICMP, IP, UDP
from scapy.layers.l2 import Ether

from devices.test_usb import usb_boot

GUEST, PEER = "10.9.0.2", "10.9.0.1"
PEER_MAC = "02:00:00:00:00:01"


def crc32_be(data):
    """The big-endian CRC of the hash filters: polynomial 0x04c11db7, each byte least significant bit first,
    no final inversion."""
    crc = 0xFFFFFFFF
    for byte in data:
        for bit in range(8):
            carry = ((crc >> 31) ^ (byte >> bit)) & 1
            crc = (crc << 1) & 0xFFFFFFFF
            if carry:
                crc ^= 0x04C11DB7
    return crc


def reverse32(value):
    return int(f"{value:032b}"[::-1], 2)


def test_the_big_endian_crc_is_the_reflected_one_reversed():
    for data in (b"", b"\x01\x00\x5e\x01\x02\x03", bytes(range(40))):
        assert crc32_be(data) == reverse32(zlib.crc32(data) ^ 0xFFFFFFFF)


def counters(machine, name="usmsc0"):
    """Ipkts, Ierrs, Opkts, Oerrs of netstat -i."""
    line = re.search(rf"^{name}\s+\d+\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", machine.run("netstat -i"), re.M)
    assert line, machine.log
    return tuple(map(int, line.groups()))


def adapter_mac(machine):
    return re.search(r"usmsc0: Ethernet address (\S+)\n", machine.log)[1]


def record(frame, status_bits=0, pad=True):
    """One receive record: status word, two bytes of padding, the frame with its FCS, padding to four but
    after the last."""
    body = bytes(frame) + struct.pack("<I", zlib.crc32(bytes(frame)))
    entry = struct.pack("<I", len(body) << 16 | status_bits) + b"\0\0" + body
    return entry + b"\0" * (-(len(entry) - 4) % 4 if pad else 0)


def echo_request(mac, seq, size=14):
    return Ether(dst=mac, src=PEER_MAC) / IP(src=PEER, dst=GUEST) / ICMP(id=7, seq=seq) / (b"z" * size)


def sent_transfers(machine):
    return [entry.split() for entry in machine.command("eth-log", "r").split(";") if entry.startswith("tx ")]


def up(machine):
    """Brings the adapter up and waits for its link; the peer's address is fixed, since nobody answers ARP."""
    machine.run(f"ifconfig usmsc0 inet {GUEST}/24 up")
    for _ in range(20):
        if "status: active" in machine.run("ifconfig usmsc0"):
            machine.run("sleep 8")  # past the announcements of the new address
            machine.run(f"arp -s {PEER} {PEER_MAC}")
            return
        machine.run("sleep 1")
    raise AssertionError(machine.log)


def register_writes(machine):
    """The registers as the adapter's writes since the last look left them."""
    registers = {}
    for entry in machine.command("eth-log", "r").split(";"):
        if entry.startswith("w "):
            _, reg, value, _ = entry.split()
            registers[int(reg, 16)] = int(value, 16)
    return registers


def hash_bits(macs):
    words = [0, 0]
    for mac in macs:
        h = crc32_be(mac)
        words[h >> 31] |= 1 << ((h >> 26) & 31)
    return words


def test_smsc_attaches_and_its_link_follows_the_cable(lab):
    machine = usb_boot(lab, "r:smsc95xx")
    log = machine.log
    assert "usmsc0: Ethernet address " in log, log
    assert "ukphy0 at usmsc0 phy 1: OUI 0x00800f, model 0x000c, rev. 1\n" in log, log
    assert "ukphy0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n" in log, log
    up(machine)
    assert "(Ethernet 100baseTX full-duplex)" in machine.run("ifconfig usmsc0")

    machine.command("phy-link", "r", "0")
    machine.run("sleep 3")
    assert "status: no carrier" in machine.run("ifconfig usmsc0")
    # Back, with a partner that offers only 10 Mb/s: the best common mode is taken.
    machine.command("phy-partner", "r", "0x0061")
    machine.command("phy-link", "r", "1")
    machine.run("sleep 4")
    status = machine.run("ifconfig usmsc0")
    assert "status: active" in status and "(Ethernet 10baseT full-duplex)" in status, status


def test_smsc_framing_both_ways(lab):
    machine = usb_boot(lab, "r:smsc95xx")
    up(machine)
    mac = adapter_mac(machine)
    machine.command("eth-log", "r")

    # A 1514-byte frame: the two command words, first and last segment with its length, and the frame.
    machine.run(f"ping -c 1 -s 1472 {PEER}", status=None)
    assert ["tx", "1522", "0x000035ea", "0x000005ea"] in sent_transfers(machine)

    # Two frames of 60 bytes with their FCS in one transfer of 134 bytes: two echo requests answered.
    before = counters(machine)
    transfer = record(echo_request(mac, 1)) + record(echo_request(mac, 2), pad=False)
    assert len(transfer) == 134
    machine.command("eth-inject", "r", transfer.hex())
    machine.run("sleep 1")
    replies = [t for t in sent_transfers(machine) if t[1] in ("64", "68")]  # the replies and two words
    after = counters(machine)
    assert after[0] - before[0] == 2 and after[1] == before[1] and len(replies) == 2, (before, after)

    # Each transfer ends at its first bad record, with one input error; a good record before it stays.
    cases = [
        (record(echo_request(mac, 3), status_bits=0x8008), 0, 1),  # CRC error
        (record(echo_request(mac, 4)) + struct.pack("<I", 13 << 16) + b"\0" * 16, 1, 1),  # 13 bytes
        (struct.pack("<I", 200 << 16) + b"\0" * 60, 0, 1),  # longer than the transfer
        (record(echo_request(mac, 5)) + b"\0\0", 1, 1),  # two bytes left over
    ]
    for transfer, delivered, errors in cases:
        before = counters(machine)
        machine.command("eth-inject", "r", transfer.hex())
        machine.run("sleep 1")
        after = counters(machine)
        assert (after[0] - before[0], after[1] - before[1]) == (delivered, errors), (transfer.hex(), before, after)
    assert "panic" not in machine.log


def test_smsc_hash_filter_and_promiscuous_mode(lab):
    machine = usb_boot(lab, "r:smsc95xx")
    machine.command("eth-log", "r")
    up(machine)
    before = register_writes(machine)
    start = counters(machine)
    machine.start("/tests/net/usb_ether_groups joined")
    machine.expect("joined\n", seconds=60)
    after = {**before, **register_writes(machine)}

    # The groups the interface had joined already (all hosts, IPv6's) keep their bits; the three add theirs.
    groups = ["239.1.2.3", "239.1.2.4", "239.1.2.5"]
    macs = [bytes([0x01, 0x00, 0x5E, 0x01, 0x02, int(g.split(".")[3])]) for g in groups]
    added = hash_bits(macs)
    old = [before.get(0x110, 0), before.get(0x10C, 0)]
    assert [after[0x110], after[0x10C]] == [old[0] | added[0], old[1] | added[1]], (before, after)
    assert (added[0] & ~old[0]) or (added[1] & ~old[1])
    assert after[0x100] & 0x2000 and not after[0x100] & 0x80000

    # A group whose bit is clear: the chip passes none of its frames, while the joined ones arrive.
    words = [after[0x110], after[0x10C]]
    outside = next(
        n for n in range(6, 250) if not hash_bits([bytes([0x01, 0x00, 0x5E, 0x01, 0x02, n])])[0] & words[0]
        and not hash_bits([bytes([0x01, 0x00, 0x5E, 0x01, 0x02, n])])[1] & words[1]
    )
    for last in (3, 4, 5, outside):
        frame = (
            Ether(dst=f"01:00:5e:01:02:{last:02x}", src=PEER_MAC)
            / IP(src=PEER, dst=f"239.1.2.{last}")
            / UDP(sport=5000, dport=5000)
            / b"hello"
        )
        machine.command("eth-frame", "r", bytes(frame).hex())
    output = machine.finish(seconds=60)
    assert "received 3\n" in output, output
    assert counters(machine)[0] - start[0] == 3

    # A capture makes the interface promiscuous while it runs.
    machine.command("eth-log", "r")
    machine.run("pcap -i usmsc0 -t 3 > /dev/null &")
    machine.run("sleep 1")
    writes = register_writes(machine)
    assert writes[0x100] & 0x80000 and not writes[0x100] & 0x2000, writes
    assert 0x10C not in writes and 0x110 not in writes


def test_smsc_whose_reset_never_completes_cannot_be_brought_up(lab):
    machine = usb_boot(lab, "r:smsc95xx:stuck-reset")
    output = machine.run(f"ifconfig usmsc0 inet {GUEST}/24 up", status=None)
    assert "usmsc0: warning: timed-out waiting for reset to complete" in machine.log
    assert "smsc_chip_init failed" in machine.log
    assert "RUNNING" not in machine.run("ifconfig usmsc0"), output

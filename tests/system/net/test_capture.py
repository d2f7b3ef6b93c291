"""Filter programs that tcpdump compiles select in the kernel, through the capture device on the loopback,
exactly the frames that tshark selects from the same capture file."""

import struct
import subprocess

import pytest

scapy = pytest.importorskip("scapy.all")

LOOPBACK_LINK_TYPE = 0  # the family in the guest's order, then the packet
FAMILY_INET, FAMILY_INET6 = 2, 24
CAPTURE_HEADER = struct.Struct("<IHHiIII")
RECORD_HEADER = struct.Struct("<IIII")

# (tcpdump's expression, tshark's display filter for the same frames)
EXPRESSIONS = [
    ("ip", "ip"),
    ("ip6", "ipv6"),
    ("tcp", "tcp"),
    ("udp", "udp"),
    ("icmp", "icmp"),
    ("tcp port 80", "tcp.port == 80"),
    ("udp dst port 53", "udp.dstport == 53"),
    ("host 10.0.0.1", "ip.addr == 10.0.0.1"),
    ("src net 10.1.0.0/16", "ip.src == 10.1.0.0/16"),
    ("dst host 192.0.2.7 and tcp", "ip.dst == 192.0.2.7 and tcp"),
    ("greater 600", "frame.len >= 600"),
    ("less 100", "frame.len <= 100"),
    ("tcp[tcpflags] & tcp-syn != 0", "ip and tcp.flags.syn == 1"),
    ("tcp[tcpflags] & (tcp-rst|tcp-fin) != 0", "ip and (tcp.flags.reset == 1 or tcp.flags.fin == 1)"),
    ("ip[8] < 64", "ip.ttl < 64"),
    ("ip[6:2] & 0x1fff != 0", "ip.frag_offset > 0"),
    ("ip[6] & 0x20 != 0", "ip.flags.mf == 1"),
    ("portrange 1000-2000", "tcp.port in {1000..2000} or udp.port in {1000..2000}"),
    ("icmp[icmptype] == icmp-echo", "icmp.type == 8"),
    ("ip6 and udp", "ipv6 and udp"),
    ("ip6 and tcp dst port 22", "ipv6 and tcp.dstport == 22"),
]


def frames():
    """Packets that tell the expressions apart. None is for this machine, so none is answered; each is
    unique by its IPv4 identification or IPv6 flow label."""
    IP, IPv6, TCP, UDP, ICMP, Raw = scapy.IP, scapy.IPv6, scapy.TCP, scapy.UDP, scapy.ICMP, scapy.Raw
    hosts = ["10.0.0.1", "10.0.0.2", "10.1.5.9", "10.2.0.1", "192.0.2.7", "198.51.100.3"]
    packets = []
    serial = 0

    def ip(src, dst, **fields):
        nonlocal serial
        serial += 1
        return IP(src=src, dst=dst, id=serial, **fields)

    def ip6(**fields):
        nonlocal serial
        serial += 1
        return IPv6(src="2001:db8::1", dst="2001:db8::2", fl=serial, **fields)

    for n, (src, dst) in enumerate(zip(hosts, hosts[1:] + hosts[:1])):
        for flags in ["S", "SA", "A", "FA", "R", "PA"]:
            sport, dport = [(40000 + n, 80), (1500, 40001), (22, 2500), (3000, 2001)][(n + len(flags)) % 4]
            payload = b"x" * (17 * n + 90 * len(flags))
            packets.append(ip(src, dst, ttl=32 + 10 * n) / TCP(sport=sport, dport=dport, flags=flags) / payload)
        for sport, dport in [(5353, 53), (53, 5353), (123, 1999), (999, 2000), (2001, 5000)]:
            packets.append(ip(src, dst, ttl=64 + n) / UDP(sport=sport, dport=dport) / (b"q" * (40 * n + 3)))
        packets.append(ip(src, dst) / ICMP(type=8, id=n) / (b"p" * 56))
        packets.append(ip(dst, src, ttl=255) / ICMP(type=0, id=n) / (b"p" * 56))
    # Fragments of an unnamed protocol: first, middle and last.
    for offset, flags in [(0, "MF"), (100, "MF"), (200, 0)]:
        packets.append(ip("10.1.2.3", "10.0.0.2", proto=253, frag=offset, flags=flags) / Raw(b"f" * 800))
    for dport in [22, 80, 1234]:
        packets.append(ip6() / TCP(sport=33000, dport=dport, flags="S"))
    for dport in [53, 1500]:
        packets.append(ip6() / UDP(sport=33000, dport=dport) / (b"u" * 700))
    packets.append(ip6() / scapy.ICMPv6EchoRequest())
    return [struct.pack("<I", FAMILY_INET6 if p.haslayer(IPv6) else FAMILY_INET) + bytes(p) for p in packets]


def write_capture(path, frames):
    with open(path, "wb") as out:
        out.write(CAPTURE_HEADER.pack(0xA1B2C3D4, 2, 4, 0, 0, 65535, LOOPBACK_LINK_TYPE))
        for n, frame in enumerate(frames):
            out.write(RECORD_HEADER.pack(n, 0, len(frame), len(frame)) + frame)


def read_capture(data):
    magic, _, _, _, _, _, link_type = CAPTURE_HEADER.unpack_from(data)
    assert magic == 0xA1B2C3D4 and link_type == LOOPBACK_LINK_TYPE
    offset, found = CAPTURE_HEADER.size, []
    while offset < len(data):
        _, _, captured, length = RECORD_HEADER.unpack_from(data, offset)
        offset += RECORD_HEADER.size
        assert captured == length
        found.append(data[offset : offset + captured])
        offset += captured
    return found


def tshark_selects(path, display_filter):
    result = subprocess.run(["tshark", "-n", "-r", path, "-Y", display_filter, "-T", "fields", "-e", "frame.number"],
                            capture_output=True, text=True, check=True)
    return {int(number) - 1 for number in result.stdout.split()}


def tcpdump_program(path, expression):
    return subprocess.run(["tcpdump", "-ddd", "-r", path, expression], capture_output=True, text=True,
                          check=True).stdout


def test_kernel_filters_agree_with_tshark(lab, tmp_path):
    sent = frames()
    capture = tmp_path / "frames.pcap"
    write_capture(capture, sent)
    files = {"/frames.pcap": capture.read_bytes()}
    expected = []
    for n, (expression, display_filter) in enumerate(EXPRESSIONS):
        files[f"/filters/{n}"] = tcpdump_program(capture, expression)
        chosen = tshark_selects(capture, display_filter)
        assert 0 < len(chosen) < len(sent), (expression, len(chosen))
        expected.append(chosen)

    disk = lab.root_disk(files, root_options="rw")
    machine = lab.boot(disk)
    machine.run("ifconfig lo0 up")
    for n in range(len(EXPRESSIONS)):
        machine.run(f"pcap -i lo0 -d out -f /filters/{n} -w /out{n}.pcap -t 2 & sleep 1; "
                    "pcap -i lo0 -S /frames.pcap; wait", status=None)
    machine.halt()

    for n, (expression, _) in enumerate(EXPRESSIONS):
        kept = read_capture(disk.read(f"/out{n}.pcap"))
        assert kept == [sent[i] for i in sorted(expected[n])], expression

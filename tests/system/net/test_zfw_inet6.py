"""The packet filter's IPv6 translations on a guest that forwards between two of Linux's network namespaces:
prefix translation as RFC 6296 gives it, whose rewritten addresses keep every checksum good with nothing
recomputed; static NAT of ICMPv6 echo, whose checksum the filter fixes; and an ICMPv6 error that the far
side's own firewall sends about a translated TCP connection, which the ICMP gateway gives back to the inside
host with its own address and port in the quote. tshark on both sides judges the addresses and checksums,
Linux's ping and socat the replies."""

import hashlib
import re

from net.test_inet6_forward import FAR6, GUEST_FAR6, NEAR6, two_links6  # noqa: F401
from net.test_inet_forward import ping
from net.test_inet_tap import GUEST_MAC, needs_root, run
from net.test_zfw_state import configure

INSIDE = "fd01:203:405:1::1234"  # RFC 6296's example host, inside fd01:203:405::/48
OUTSIDE = "2001:db8:1:d550::1234"  # and the address it has outside, in 2001:db8:1::/48
STATIC_INSIDE, STATIC_OUTSIDE = "fd01:203:405:1::77", "2001:db8:9::77"

PREFIXES = """
npt66 on le1 fd01:203:405::/48 2001:db8:1::/48
pass all
"""

STATIC = f"""
nat both on le1 {STATIC_INSIDE} {STATIC_OUTSIDE} static proto icmp6
pass all
"""


# Dynamic NAT of TCP to le1's own address; the far side refuses port 5003 with an ICMPv6 port unreachable.
DYNAMIC = f"""
nat out on le1 {GUEST_FAR6} portmap proto tcp from 2001:db8:1::/64
pass all
"""
REFUSED_PORT = 5003


def far_packets(pcap, display_filter, *fields):
    """tshark's fields of what the far side saw, with every checksum it knows checked."""
    command = ["tshark", "-r", str(pcap), "-o", "tcp.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
               "-Y", display_filter, "-T", "fields"]
    for field in fields:
        command += ["-e", field]
    return [line.split("\t") for line in run(*command).stdout.splitlines() if line]


@needs_root
def test_prefix_translation_and_static_nat_keep_checksums_good(two_links6, tmp_path):  # noqa: F811
    machine, near, far = two_links6
    for address in (INSIDE, STATIC_INSIDE):
        near.run("ip", "-6", "addr", "add", f"{address}/64", "dev", "tap0", "nodad")
    machine.run("ifconfig le0 inet6 fd01:203:405:1::2/64")
    machine.run("sysctl -w net.inet6.ip6.forwarding=1")
    configure(machine, "/tmp/npt.conf", PREFIXES)

    # Echo and a TCP transfer from the inside host reach the far side from its outside address, and the
    # answers find their way back to it.
    assert re.search(rf"64 bytes from {FAR6}: icmp_seq=1 ", ping(machine, near, "-6", "-I", INSIDE, FAR6))
    data = tmp_path / "data"
    data.write_bytes(bytes(range(256)) * 256)
    received = tmp_path / "received"
    listener = far.listen(5001, "socat", "-u", "TCP6-LISTEN:5001,reuseaddr", f"CREATE:{received}")
    output = near.run_beside(machine, "socat", "-u", f"OPEN:{data}",
                             f"TCP6:[{FAR6}]:5001,bind=[{INSIDE}],connect-timeout=20")
    for _ in range(240):
        if listener.poll() is not None:
            break
        machine.run_for(0.25)
    assert listener.poll() == 0, output
    assert hashlib.sha256(received.read_bytes()).digest() == hashlib.sha256(data.read_bytes()).digest()

    # Static NAT of an echo rewrites its addresses and must fix the ICMPv6 checksum over them.
    for line in STATIC.strip().splitlines():
        machine.run(f"echo '{line}' >> /tmp/static.conf")
    machine.run("zfwctl load /tmp/static.conf")
    assert re.search(rf"64 bytes from {FAR6}: icmp_seq=1 ", ping(machine, near, "-6", "-I", STATIC_INSIDE, FAR6))
    machine.run("sleep 2", seconds=60)

    # A connection through dynamic NAT that the far end's firewall refuses: its ICMPv6 error reaches the
    # inside host, which gives up at once rather than after its SYN's retries.
    for line in DYNAMIC.strip().splitlines():
        machine.run(f"echo '{line}' >> /tmp/dynamic.conf")
    machine.run("zfwctl load /tmp/dynamic.conf")
    far.run("nft", "add table ip6 refuse")
    far.run("nft", "add chain ip6 refuse input { type filter hook input priority 0; }")
    far.run("nft", f"add rule ip6 refuse input tcp dport {REFUSED_PORT} reject with icmpv6 type port-unreachable")
    output = near.run_beside(machine, "socat", "-u", "OPEN:/dev/null",
                             f"TCP6:[{FAR6}]:{REFUSED_PORT},bind=[{NEAR6}]:41234,connect-timeout=20")
    assert "Connection refused" in output, output + machine.run("zfwctl conn")
    shown = machine.run("zfwctl conn")
    # Addresses are shown whole, with every group written out.
    translated = re.search(rf"^tcp \S+:41234 -> \S+:{REFUSED_PORT} .* nat \S+:(\d+)$", shown, re.M)
    assert translated, shown
    machine.halt()

    far_pcap = tmp_path / "far.pcap"
    inside = far_packets(far_pcap, "ipv6.addr == fd01:203:405::/48", "frame.number")
    assert not inside, f"{len(inside)} packets left the guest with an inside address"
    echoes = far_packets(far_pcap, f"ipv6.src == {OUTSIDE} && icmpv6.type == 128", "icmpv6.checksum.status")
    assert echoes and all(status == "1" for [status] in echoes), echoes
    segments = far_packets(far_pcap, f"ipv6.src == {OUTSIDE} && tcp", "tcp.checksum.status", "tcp.flags.syn")
    assert len(segments) > 10 and all(status == "1" for status, _ in segments), segments
    static = far_packets(far_pcap, f"ipv6.src == {STATIC_OUTSIDE} && icmpv6.type == 128", "icmpv6.checksum.status")
    assert static and all(status == "1" for [status] in static), static
    assert not far_packets(far_pcap, "icmpv6.checksum.status == 0 || tcp.checksum.status == 0 || _ws.malformed",
                           "frame.number")

    # The far side saw the SYN from the translated address and port, and sent its error there.
    port = translated[1]
    syns = far_packets(far_pcap, f"tcp.dstport == {REFUSED_PORT} && tcp.flags.syn == 1 && !icmpv6", "ipv6.src", "tcp.srcport")
    assert syns and set(map(tuple, syns)) == {(GUEST_FAR6, port)}, syns
    sent = far_packets(far_pcap, "icmpv6.type == 1", "ipv6.dst", "icmpv6.code", "tcp.srcport")
    assert sent and set(map(tuple, sent)) == {(f"{GUEST_FAR6},{FAR6}", "4", port)}, sent
    # The inside host got it addressed to itself, quoting its own SYN, with the checksums good.
    near_pcap = tmp_path / "near.pcap"
    errors = far_packets(near_pcap, "icmpv6.type == 1", "ipv6.src", "ipv6.dst", "icmpv6.code", "tcp.srcport",
                         "tcp.dstport", "icmpv6.checksum.status")
    assert errors, "no ICMPv6 error reached the inside host"
    for sources, destinations, code, sport, dport, status in errors:
        assert sources.split(",") == [FAR6, NEAR6] and destinations.split(",") == [NEAR6, FAR6], errors
        assert (code, sport, dport, status) == ("4", "41234", str(REFUSED_PORT), "1"), errors
    # What Linux sent is captured before its checksums are filled in: only the guest's frames are judged, and
    # of its errors about such segments only the ICMPv6 checksum.
    assert not far_packets(near_pcap, f"eth.src == {GUEST_MAC} && (icmpv6.checksum.status == 0 || "
                                      "(tcp.checksum.status == 0 && !icmpv6) || _ws.malformed)", "frame.number")

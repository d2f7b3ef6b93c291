"""Forwarding between two of Linux's network namespaces: a 5000/200 with le0 on one and le1 (a PMAD-AA) on the
other, each behind a TAP. Linux's ping and tshark judge what the guest forwards and what it answers instead.
These need root; without it they are skipped and say why."""

import re
import time

import pytest

from net.test_inet_tap import GUEST_MAC, PEER, GUEST, Namespace, NamespacedMachine, needs_root, tshark_fields

FAR = "10.8.0.1"
GUEST_FAR = "10.8.0.2"
ONLINK_ROUTER = "10.9.0.3"


@pytest.fixture
def two_links(lab, tmp_path):
    yield from links_through_the_guest(lab, tmp_path, "1000")


def links_through_the_guest(lab, tmp_path, far_mtu):
    """Namespace `near` holds tap0 and the simulator; tap1 moves to namespace `far` once the guest holds it."""
    near_folder, far_folder = tmp_path / "near", tmp_path / "far"
    near_folder.mkdir()
    far_folder.mkdir()
    near, far = Namespace(near_folder), Namespace(far_folder)
    far.run("ip", "link", "delete", "tap0")
    try:
        near.run("ip", "tuntap", "add", "dev", "tap1", "mode", "tap")
        near.capture(tmp_path / "near.pcap")
        wires = ["--net", f"builtin=tap:tap0,mac={GUEST_MAC}", "--card", "0:PMAD-AA",
                 "--net", "slot0=tap:tap1,mac=08:00:2b:65:43:21"]
        machine = NamespacedMachine(near, [lab.root_disk()], wires)
        lab._machines.append(machine)
        machine.await_shell()
        near.run("ip", "link", "set", "tap1", "netns", far.name)
        far.run("ip", "addr", "add", f"{FAR}/24", "dev", "tap1")
        far.run("ip", "link", "set", "tap1", "up")
        far.run("ip", "route", "add", "default", "via", GUEST_FAR)
        far.capture(tmp_path / "far.pcap", "tap1")
        near.run("ip", "route", "add", "10.0.0.0/8", "via", GUEST)
        machine.run(f"ifconfig le0 inet {GUEST}/24 up")
        machine.run(f"ifconfig le1 inet {GUEST_FAR}/24 mtu {far_mtu} up")
        time.sleep(3)  # the far capture starts
        yield machine, near, far
    finally:
        near.close()
        far.close()


def ping(machine, namespace, *arguments):
    return namespace.run_beside(machine, "ping", "-n", "-c", "1", "-W", "3", *arguments)


def cannot_fragment(machine):
    return int(re.search(r"(\d+) datagrams that can't be fragmented", machine.run("netstat -s")).group(1))


@needs_root
def test_the_guest_forwards_between_its_interfaces_only_when_told(two_links, tmp_path):
    machine, near, far = two_links
    assert " 0 received" in ping(machine, near, FAR)
    machine.run("sysctl -w net.inet.ip.forwarding=1")
    # The reply comes back through the guest: the far end sent it with 64, the guest took one off.
    assert re.search(rf"64 bytes from {FAR}: icmp_seq=1 ttl=63 ", ping(machine, near, FAR))
    assert f"From {GUEST} icmp_seq=1 Time to live exceeded" in ping(machine, near, "-t", "1", FAR)
    # 1400 bytes with DF cannot cross le1's 1000 (counted once); without DF they cross in fragments.
    before = cannot_fragment(machine)
    assert f"From {GUEST} icmp_seq=1 Frag needed and DF set (mtu = 1000)" in ping(machine, near, "-M", "do", "-s", "1372", FAR)
    assert cannot_fragment(machine) - before == 1
    assert re.search(rf"1380 bytes from {FAR}: icmp_seq=1 ttl=63 ", ping(machine, near, "-M", "dont", "-s", "1372", FAR))
    assert f"From {GUEST} icmp_seq=1 Destination Net Unreachable" in ping(machine, near, "10.7.0.1")
    # Sent back out the interface it came in by, to a router beside the sender: a redirect tells it so.
    machine.run(f"arp -s {ONLINK_ROUTER} 08:00:2b:aa:bb:cc")
    machine.run(f"route add -net 10.6.0.0/24 {ONLINK_ROUTER}")
    ping(machine, near, "10.6.0.1")
    machine.run("sysctl -w net.inet.ip.forwarding=0")
    assert " 0 received" in ping(machine, near, FAR)
    machine.halt()

    near_pcap, far_pcap = tmp_path / "near.pcap", tmp_path / "far.pcap"
    for pcap in (near_pcap, far_pcap):
        bad = tshark_fields(pcap, "ip.checksum.status == 0 || icmp.checksum.status == 0 || _ws.malformed",
                            "frame.number", "_ws.col.Info")
        assert not bad, bad
    # What the guest forwards to the far side left with a TTL one less than the near end's 64.
    ttls = {ttl for [ttl] in tshark_fields(far_pcap, f"ip.src == {PEER} && icmp.type == 8", "ip.ttl")}
    assert ttls == {"63"}, ttls
    fragments = tshark_fields(far_pcap, f"ip.src == {PEER} && (ip.flags.mf == 1 || ip.frag_offset > 0)",
                              "ip.frag_offset", "ip.flags.mf", "ip.len")
    assert [(int(offset) * 8, int(length)) for offset, _, length in fragments] == [(0, 996), (976, 424)], fragments
    [[kind, code, mtu]] = tshark_fields(near_pcap, f"ip.src == {GUEST} && icmp.type == 3 && icmp.code == 4",
                                        "icmp.type", "icmp.code", "icmp.mtu")
    assert mtu == "1000"
    redirects = tshark_fields(near_pcap, f"ip.src == {GUEST} && icmp.type == 5", "icmp.code", "icmp.redir_gw")
    # The redirect is for the host, and quotes the echo request (whose code follows the redirect's).
    assert redirects and redirects[0] == ["1,0", ONLINK_ROUTER], redirects


# Two fragments of 1400 bytes of data from the near end, each too big for le1: one 6400 bytes into its datagram,
# one 64800 bytes in, whose data would end past the largest datagram of 65535 bytes.
SEND_FRAGMENTS = f"""
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
for ident, offset in ((0x1111, 6400), (0x2222, 64800)):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + 1400, ident, 0x2000 | offset // 8, 64, 17, 0,
                         socket.inet_aton("{PEER}"), socket.inet_aton("{FAR}"))
    s.sendto(header + bytes(1400), ("{FAR}", 0))
"""


@needs_root
def test_a_fragment_ending_past_the_largest_datagram_is_not_fragmented_again(two_links, tmp_path):
    machine, near, far = two_links
    machine.run("sysctl -w net.inet.ip.forwarding=1")

    # Both ends learn the other's address first, so that nothing waits on a resolution.
    assert re.search(rf"64 bytes from {FAR}: icmp_seq=1 ttl=63 ", ping(machine, near, FAR))
    before = cannot_fragment(machine)
    near.run_beside(machine, "/usr/bin/python3", "-c", SEND_FRAGMENTS)
    counted = cannot_fragment(machine) - before
    machine.halt()

    far_pcap = tmp_path / "far.pcap"
    fields = ("ip.frag_offset", "ip.flags.mf", "ip.len")
    # The one that fits is cut in two, both still followed by more; the other is dropped, not sent with
    # offsets that spill into the flags.
    assert tshark_fields(far_pcap, "ip.id == 0x1111", *fields) == [["800", "1", "996"], ["922", "1", "444"]]
    assert tshark_fields(far_pcap, "ip.id == 0x2222", *fields) == []
    assert counted == 1

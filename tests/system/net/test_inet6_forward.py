"""IPv6 forwarding between two of Linux's network namespaces, one behind le0 and one behind le1 (MTU 1400):
Linux's ping, `ip -6 route get` and tshark judge what the guest forwards, what it answers instead, and the
redirect it sends a sender that could have reached the destination itself."""

import re
import textwrap
import time

import pytest

from net.test_inet6_mroute import FAR_PEER, GUEST_NEAR_MAC, MILLISECOND, NEAR_MAC, NEAR_PEER, two_segments
from net.test_inet_forward import links_through_the_guest, ping
from net.test_inet6_tap import counters
from net.test_inet_tap import GUEST_MAC, needs_root, tshark_fields

NEAR6, GUEST_NEAR6 = "2001:db8:1::1", "2001:db8:1::2"
FAR6, GUEST_FAR6 = "2001:db8:2::1", "2001:db8:2::2"
GUEST_LINKLOCAL = "fe80::a00:2bff:fe12:3456"  # formed from GUEST_MAC
ONLINK = "2001:db8:1::77"  # on the near link, but routed by Linux through the guest


@pytest.fixture
def two_links6(lab, tmp_path):
    for machine, near, far in links_through_the_guest(lab, tmp_path, "1400"):
        near.run("ip", "-6", "addr", "add", f"{NEAR6}/64", "dev", "tap0", "nodad")
        near.run("ip", "-6", "route", "add", "2001:db8:2::/64", "via", GUEST_LINKLOCAL, "dev", "tap0")
        near.run("ip", "-6", "route", "add", ONLINK, "via", GUEST_LINKLOCAL, "dev", "tap0")
        far.run("ip", "-6", "addr", "add", f"{FAR6}/64", "dev", "tap1", "nodad")
        far.run("ip", "-6", "route", "add", "default", "via", GUEST_FAR6, "dev", "tap1")
        machine.run(f"ifconfig le0 inet6 {GUEST_NEAR6}/64")
        machine.run(f"ifconfig le1 inet6 {GUEST_FAR6}/64")
        machine.run("sleep 2", seconds=60)
        yield machine, near, far


def send_one_flow(machine, near, count):
    """Sends the far side `count` UDP datagrams of one flow from near's global address. The machine's clock runs no
    faster than the host's (it is held to it), but while the host is slow to drive the machine, datagrams sent
    close together wait and then arrive together: the first is given two seconds to make the flow before the
    others come, which is still far from the 5 s that expire an unused flow. Then the guest's own clock runs a
    second, so that the flow's counts reach the statistics at the next slow tick."""
    script = textwrap.dedent(f"""
        from scapy.all import *
        conf.verb = 0
        frame = Ether(dst='{GUEST_MAC}') / IPv6(src='{NEAR6}', dst='{FAR6}', fl=0x1f00d) / UDP(sport=4000, dport=9)
        sendp(frame / Raw(b'flow'), iface='tap0')
        time.sleep(2)
        for _ in range({count} - 1):
            sendp(frame / Raw(b'flow'), iface='tap0')
            time.sleep(0.1)
        """)
    near.run_beside(machine, "/usr/bin/python3", "-c", script)
    machine.run("sleep 1", seconds=60)


def send_from_linklocal(machine, near):
    """Sends the far side an echo request from near's link-local address, through the guest."""
    script = textwrap.dedent(f"""
        from scapy.all import *
        conf.verb = 0
        source = [a for a, _, name in in6_getifaddr() if name == 'tap0' and a.startswith('fe80')][0]
        sendp(Ether(dst='{GUEST_MAC}') / IPv6(src=source, dst='{FAR6}') / ICMPv6EchoRequest(id=0x6c6c),
              iface='tap0')
        time.sleep(2)
        """)
    near.run_beside(machine, "/usr/bin/python3", "-c", script)


@needs_root
def test_the_guest_forwards_ipv6_answers_what_cannot_pass_and_redirects(two_links6, tmp_path):
    machine, near, far = two_links6
    assert " 0 received" in ping(machine, near, "-6", FAR6)
    machine.run("sysctl -w net.inet6.ip6.forwarding=1")
    assert re.search(rf"64 bytes from {FAR6}: icmp_seq=1 ttl=63 ", ping(machine, near, "-6", FAR6))
    assert "Time exceeded: Hop limit" in ping(machine, near, "-6", "-t", "1", FAR6)
    # 1,448 bytes cannot cross le1's 1,400; the guest never fragments what it forwards.
    assert "Packet too big: mtu=1400" in ping(machine, near, "-6", "-M", "do", "-s", "1400", FAR6)
    send_from_linklocal(machine, near)
    # Echo requests and replies crossed, but ICMPv6 makes no flow; a UDP flow makes one and then takes the
    # fast path, which Linux sees as the same hop limit.
    assert counters(machine, "ip6").get("packets fast forwarded", 0) == 0
    send_one_flow(machine, near, 6)
    ip6 = counters(machine, "ip6")
    assert ip6.get("packets fast forwarded") == 5 and ip6.get("fast forward flows") == 1, ip6
    for setting in ("maxflows=-1", "hashsize=48"):
        assert "Invalid argument" in machine.run(f"sysctl -w net.inet6.ip6.{setting} 2>&1; true")
    # A new table size empties the cache.
    machine.run("sysctl -w net.inet6.ip6.hashsize=128")
    assert "hashsize = 128" in machine.run("sysctl net.inet6.ip6.hashsize")
    assert counters(machine, "ip6").get("fast forward flows") == 0

    # Sent back out of le0 to a destination on near's own link: the redirect says it is on-link.
    assert "via" in near.run("ip", "-6", "route", "get", ONLINK).stdout
    ping(machine, near, "-6", ONLINK)
    route = near.run("ip", "-6", "route", "get", ONLINK).stdout
    assert "via" not in route and "dev tap0" in route, route

    machine.run("sysctl -w net.inet6.ip6.forwarding=0")
    assert " 0 received" in ping(machine, near, "-6", FAR6)
    machine.halt()

    near_pcap, far_pcap = tmp_path / "near.pcap", tmp_path / "far.pcap"
    for pcap in (near_pcap, far_pcap):
        bad = tshark_fields(pcap, "icmpv6.checksum.status == 0 || _ws.malformed", "frame.number", "_ws.col.Info")
        assert not bad, bad
    limits = {hlim for [hlim] in tshark_fields(far_pcap, f"ipv6.src == {NEAR6} && (icmpv6.type == 128 || (udp && !icmpv6))",
                                                "ipv6.hlim")}
    assert limits == {"63"}, limits
    assert len(tshark_fields(far_pcap, f"ipv6.src == {NEAR6} && udp.dstport == 9 && !icmpv6", "frame.number")) == 6
    # The time exceeded and packet too big went to near; nothing beyond the MTU reached the far side.
    assert tshark_fields(near_pcap, "icmpv6.type == 3 && icmpv6.code == 0", "frame.number")
    assert tshark_fields(near_pcap, "icmpv6.type == 2", "icmpv6.mtu") == [["1400"]]
    assert not tshark_fields(far_pcap, "frame.len > 1414", "frame.number")
    # From a link-local source nothing crosses: the sender hears that the far side is beyond its scope.
    assert not tshark_fields(far_pcap, "icmpv6.echo.identifier == 0x6c6c", "frame.number")
    assert tshark_fields(near_pcap, "icmpv6.type == 1 && icmpv6.code == 2 && ipv6.dst == fe80::/10", "ipv6.src")
    [[hlim, target, destination]] = tshark_fields(
        near_pcap, f"ipv6.src == {GUEST_LINKLOCAL} && icmpv6.type == 137", "ipv6.hlim",
        "icmpv6.nd.rd.target_address", "icmpv6.rd.na.destination_address")
    # Hop limit 255, then the quoted packet's as it left the guest, one less than near's 64.
    assert (hlim, target, destination) == ("255,63", ONLINK, ONLINK)


def test_a_full_flow_cache_gives_the_oldest_flow_up_for_a_new_one(lab, tmp_path):
    """257 flows from the near segment's peer to the far one's, told apart by their flow labels, through a
    cache of 256: the first is replaced, the others stay and take the fast path."""
    from scapy.all import UDP, Ether, IPv6, Raw

    def flow(label):
        return Ether(src=NEAR_MAC, dst=GUEST_NEAR_MAC) / IPv6(src=NEAR_PEER, dst=FAR_PEER, fl=label) / UDP(
            sport=4000, dport=9) / Raw(b"flow")

    cues = {b"full": [flow(label) for label in range(1, 258)], b"again": [flow(1), flow(3)]}
    # Quickly, so that no flow has gone unused for the 5 s that expire it before the last cue.
    hub, machine, pcaps = two_segments(lab, tmp_path, cues, {}, spacing=2 * MILLISECOND)
    try:
        machine.run("sysctl -w net.inet6.ip6.forwarding=1")
        machine.run("ping6 -c 1 2001:db8:2::1", seconds=60, status=None)  # makes the far peer a known neighbour
        assert "maxflows = 256" in machine.run("sysctl net.inet6.ip6.maxflows")
        # The cues leave the routes alone: a new address would make every cached route stale.
        machine.run("mrt6test send le0 full sleep 1000", seconds=60)
        full = counters(machine, "ip6")
        machine.run("mrt6test send le0 again sleep 1000", seconds=60)
        after = counters(machine, "ip6")
    finally:
        hub.close()
    assert full.get("fast forward flows") == 256 and full.get("packets fast forwarded", 0) == 0, full
    # The first flow came back by the slow path; the third was still cached.
    assert after.get("fast forward flows") == 256 and after.get("packets fast forwarded") == 1, after
    labels = [int(label, 16) for [label] in tshark_fields(pcaps["far"], f"ipv6.src == {NEAR_PEER} && udp",
                                                          "ipv6.flow")]
    # All crossed; the third, taking the fast path, overtakes the first, queued for the slow one.
    assert labels == list(range(1, 258)) + [3, 1], labels[255:]



def test_the_fast_path_forwards_the_payload_and_not_what_the_frame_carried_past_it(lab, tmp_path):
    """Datagrams of one flow whose frames carry 16 bytes past the IPv6 payload, as a padded frame does: the
    first makes the flow by the slow path, the others take the fast one, and all leave without the extra
    bytes. One shorter than its header says, in the same flow, crosses by neither."""
    from scapy.all import UDP, Ether, IPv6, Raw, raw

    def frame(payload, plen=None):
        return Ether(src=NEAR_MAC, dst=GUEST_NEAR_MAC) / IPv6(src=NEAR_PEER, dst=FAR_PEER, fl=0x2a, plen=plen) / UDP(
            sport=40000, dport=40001) / Raw(payload)

    padded = [Ether(raw(frame(f"padded{i}".encode() * 4)) + b"\xee" * 16) for i in range(5)]
    short = frame(b"short" * 4, plen=8 + 20 + 16)
    hub, machine, pcaps = two_segments(lab, tmp_path, {b"padded": padded + [short]}, {}, spacing=2 * MILLISECOND)
    try:
        machine.run("sysctl -w net.inet6.ip6.forwarding=1")
        machine.run("ping6 -c 1 2001:db8:2::1", seconds=60, status=None)  # makes the far peer a known neighbour
        machine.run("mrt6test send le0 padded sleep 1000", seconds=60)
        ip6 = counters(machine, "ip6")
    finally:
        hub.close()
    assert ip6.get("packets fast forwarded") == 4, ip6
    crossed = tshark_fields(pcaps["far"], f"ipv6.src == {NEAR_PEER} && udp", "frame.len", "ipv6.plen", "data.data")
    assert [bytes.fromhex(data)[:7] for _, _, data in crossed] == [f"padded{i}".encode() for i in range(5)], crossed
    assert all(int(length) == 14 + 40 + int(plen) for length, plen, _ in crossed), crossed


@needs_root
def test_linux_multicast_crosses_by_the_route_the_daemon_installs(two_links6, tmp_path):
    machine, near, far = two_links6
    group = "ff0e::1:1"
    machine.run(f"mrt6test init mif 0 le0 mif 1 le1 first 30 mfc {NEAR6} {group} 0 1 read 8 sg {NEAR6} {group} "
                "done > /tmp/mrt 2>&1 &")
    # A second's pause first, so that the router is set up when the first request comes.
    near.run_beside(machine, "sh", "-c", f"sleep 1; ping -6 -n -c 6 -i 0.5 -t 8 -I tap0 {group}")
    machine.run("wait", seconds=60)
    report = machine.run("cat /tmp/mrt")
    machine.halt()
    # Linux's first request asked the daemon and waited for its route; every one crossed, one hop further on.
    assert report.splitlines()[0] == f"upcall 1 mif 0 src {NEAR6} dst {group}", report
    assert re.search(r"^sg 6 \d+ 0 0$", report, re.M), report
    crossed = tshark_fields(tmp_path / "far.pcap", f"ipv6.dst == {group} && icmpv6.type == 128",
                            "icmpv6.echo.sequence_number", "ipv6.hlim")
    assert crossed == [[str(n), "7"] for n in range(1, 7)], crossed

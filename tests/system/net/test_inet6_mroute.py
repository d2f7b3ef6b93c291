"""IPv6 multicast routing and PIM between two segments of the lock-step hub, with mrt6test as the routing
daemon in the guest, scapy peers on both segments and tshark reading what crossed to the far one.

A peer sends a batch when mrt6test cues it with an echo request to all nodes carrying the batch's name, so
that each batch meets the daemon in the step the test means."""

import re
import struct

from net.hub import Hub, Peer
from net.test_inet_tap import tshark_fields

MILLISECOND = 1_000_000
GUEST_NEAR_MAC, GUEST_FAR_MAC = "08:00:2b:12:34:56", "08:00:2b:65:43:21"
NEAR_MAC, FAR_MAC = "02:00:00:00:00:01", "02:00:00:00:00:02"
GROUP = "ff0e::1:1"
GUEST_NEAR = "2001:db8:1::2"


def datagram(mac, source, group, payload, hlim=64):
    from scapy.all import UDP, Ether, IPv6, Raw, in6_getnsmac, inet_pton, socket
    ether = in6_getnsmac(inet_pton(socket.AF_INET6, group))
    return Ether(src=mac, dst=ether) / IPv6(src=source, dst=group, hlim=hlim) / UDP(sport=40000, dport=40001) / Raw(
        payload)


NEAR_PEER, FAR_PEER = "2001:db8:1::10", "2001:db8:2::1"  # the addresses each peer answers solicitations for
SOURCE = NEAR_PEER


def two_segments(lab, tmp_path, near_batches, far_batches, spacing=5 * MILLISECOND):
    """The guest between segments near (le0) and far (le1), with a peer on each that sends a batch when
    cued with its name (an echo request's data), or when the guest reports the group that is a text key,
    one frame every `spacing` nanoseconds."""
    from scapy.all import (ICMPv6EchoRequest, ICMPv6MLReport, ICMPv6ND_NA, ICMPv6ND_NS, ICMPv6NDOptDstLLAddr, Ether,
                           IPv6, raw)

    pcaps = {"near": tmp_path / "near.pcap", "far": tmp_path / "far.pcap"}
    hub = Hub(tmp_path / "hub", members=4, pcaps=pcaps)
    peers = {}
    for segment, mac, own, batches in (("near", NEAR_MAC, NEAR_PEER, near_batches),
                                       ("far", FAR_MAC, FAR_PEER, far_batches)):
        def respond(arrival, frame, pending=dict(batches), segment=segment, mac=mac, own=own):
            packet = Ether(frame)
            if ICMPv6ND_NS in packet and packet[ICMPv6ND_NS].tgt == own:
                return [raw(Ether(src=mac, dst=packet.src) / IPv6(src=own, dst=packet[IPv6].src)
                            / ICMPv6ND_NA(tgt=own, R=0, S=1, O=1) / ICMPv6NDOptDstLLAddr(lladdr=mac))]
            cue = (packet[ICMPv6EchoRequest].data if ICMPv6EchoRequest in packet
                   else packet[ICMPv6MLReport].mladdr if ICMPv6MLReport in packet else None)
            if (batch := pending.pop(cue, None)) is not None:
                peers[segment].send_all([(arrival + (i + 1) * spacing, raw(f)) for i, f in enumerate(batch)])
            return []

        peers[segment] = Peer(hub.path, segment, mac, respond=respond)
        peers[segment].start()
    options = ["--net", f"builtin=hub:{hub.path}#near,mac={GUEST_NEAR_MAC}", "--card", "0:PMAD-AA",
               "--net", f"slot0=hub:{hub.path}#far,mac={GUEST_FAR_MAC}"]
    machine = lab.boot(options=options)
    machine.run(f"ifconfig le0 inet6 {GUEST_NEAR}/64 up")
    machine.run("ifconfig le1 inet6 2001:db8:2::2/64 up")
    machine.run("sleep 2", seconds=60)
    return hub, machine, pcaps


def forwarded(pcap, group):
    """The payloads and hop limits of UDP datagrams to `group` on a segment's capture."""
    return [(bytes.fromhex(data).decode(), int(hlim)) for hlim, data in
            tshark_fields(pcap, f"ipv6.dst == {group} && udp", "ipv6.hlim", "data.data")]


def test_the_daemon_hears_of_new_flows_and_forwards_what_waited(lab, tmp_path):
    near = {
        b"a1": [datagram(NEAR_MAC, SOURCE, GROUP, f"wait{i}".encode()) for i in range(6)] + [
            datagram(NEAR_MAC, SOURCE, "ff02::5", b"linklocal"),
            datagram(NEAR_MAC, SOURCE, "ff0e::2:2", b"lasthop", hlim=1),
            datagram(NEAR_MAC, SOURCE, "ff0e::3:3", b"expires"),
        ],
        b"a2": [datagram(NEAR_MAC, SOURCE, GROUP, b"direct")],
    }
    far = {
        b"c1": [datagram(FAR_MAC, SOURCE, GROUP, b"wrong-quiet")],
        b"c2": [datagram(FAR_MAC, SOURCE, GROUP, b"wrong-told")],
    }
    hub, machine, pcaps = two_segments(lab, tmp_path, near, far)
    try:
        steps = (f"init init mif 0 le0 mif 1 le1 mif 0 le0 mif 64 le0 mif 2 nosuch0 send le0 a1 read 1 "
                 f"mfc {SOURCE} {GROUP} 0 1 read 1 mfc {SOURCE} ff0e::3:3 0 1 send le0 a2 send le1 c1 read 1 "
                 f"pim 1 getpim send le1 c2 read 1 pim 2 sg {SOURCE} {GROUP} sg {SOURCE} ff0e::9:9 mifcnt 0 mifcnt 1 other "
                 f"mif 2 lo0 mif 3 lo0 mif 4 le0 mif 5 le1 delmif 2 mifcnt 5 delmif 2 delmif 5 mifcnt 5 mifcnt 4 "
                 f"mfc {GUEST_NEAR} ff0e::5:5 0 1 send le0 own ff0e::5:5 read 1 mifcnt 0 "
                 f"delmfc {SOURCE} ff0e::9:9 delmfc {SOURCE} {GROUP} sg {SOURCE} {GROUP} done")
        report = machine.run(f"mrt6test {steps}", seconds=200)
        listed = machine.run("ifconfig -a")
    finally:
        hub.close()
    lines = report.splitlines()
    # One upcall for the new flow on le0, none for the link-local group or the last hop; the entry that
    # nobody resolved has gone when its route comes 2 s later.
    upcalls = [line for line in lines if line.startswith("upcall")]
    assert upcalls == [f"upcall 1 mif 0 src {SOURCE} dst {GROUP}", f"upcall 1 mif 0 src {SOURCE} dst ff0e::3:3",
                       f"upcall 2 mif 1 src {SOURCE} dst {GROUP}"], report
    # The five that waited, then the one sent once the route was there, each one hop further on; nothing
    # for the link-local group, the last hop or the flow that expired, and nothing back from le1.
    assert forwarded(pcaps["far"], GROUP) == [(f"wait{i}", 63) for i in range(5)] + [("direct", 63)] + [
        ("wrong-quiet", 64), ("wrong-told", 64)]
    for group in ("ff02::5", "ff0e::2:2", "ff0e::3:3"):
        assert not forwarded(pcaps["far"], group), group
    assert [payload for payload, _ in forwarded(pcaps["near"], GROUP) if payload.startswith("wrong")] == []
    assert "init: EADDRINUSE" in lines and "mif: EADDRINUSE" in lines and "mif: EINVAL" in lines
    assert "nosuch0: ENXIO" in lines and "mif: ENXIO" in lines
    assert "pim 1" in lines and "pim: EINVAL" in lines
    # Six forwarded by the entry, two on the wrong interface; le0 took in six, le1 sent out six.
    assert re.search(r"^sg 6 \d+ 2 0$", report, re.M), report
    assert "sg: ESRCH" in lines
    assert re.search(r"^mifcnt 6 0 \d+ 0$", report, re.M) and re.search(r"^mifcnt 0 6 0 \d+$", report, re.M)
    # A socket that is not the router may only try to become one.
    assert [line for line in lines if line.startswith("other")] == [
        "other 108: EADDRINUSE"] + [f"other {n}: EACCES" for n in (101, 102, 103, 104, 105, 107)] + [
        "other get 107: EACCES", "other 108=2: ENOPROTOOPT"]
    assert "pim socket 108: EOPNOTSUPP" in lines
    # Mif 2 of 0-5 leaves six in the table (mif 5 still answers); mif 5 then leaves five.
    mif_answers = [line for line in lines if line.startswith(("mifcnt", "delmif"))]
    assert mif_answers[-5:-1] == ["mifcnt 0 0 0 0", "delmif: EINVAL", "mifcnt: EINVAL", "mifcnt 0 0 0 0"], report
    # The node's own packet on le0 is routed too: counted out on its mif, and on le1 one hop further on.
    assert re.search(r"^mifcnt 6 1 \d+ \d+$", mif_answers[-1]), report
    [[own_hlim]] = tshark_fields(pcaps["far"], f"ipv6.dst == ff0e::5:5 && ipv6.src == {GUEST_NEAR}", "ipv6.hlim")
    assert own_hlim == "63"
    assert "delmfc: EADDRNOTAVAIL" in lines and lines.count("sg: ESRCH") == 2, report
    assert "register_mif" not in listed


def pim_message(kind, body, source, destination, whole_sum=False):
    """A version-2 PIM message. A register's checksum covers its first 8 bytes, unless `whole_sum` makes it
    cover everything, as other messages' does."""
    from scapy.all import Ether, IPv6, Raw, in6_chksum
    header = IPv6(src=source, dst=destination, nh=103)
    unsummed = bytes([0x20 | kind, 0, 0, 0]) + body
    covered = unsummed[:8] if kind == 1 and not whole_sum else unsummed
    checksum = in6_chksum(103, header, covered)
    message = unsummed[:2] + struct.pack("!H", checksum) + unsummed[4:]
    return Ether(src=NEAR_MAC, dst=GUEST_NEAR_MAC) / header / Raw(message)


def test_pim_registers_are_unwrapped_forwarded_and_counted(lab, tmp_path):
    from scapy.all import UDP, IPv6, Raw, raw
    inner_source = "2001:db8:9::1"
    inner = raw(IPv6(src=inner_source, dst=GROUP, hlim=64) / UDP(sport=40000, dport=40001) / Raw(b"registered"))
    # Damaged past the first 8 bytes: a register's checksum does not see it.
    damaged = inner[:-1] + b"X"
    unicast = raw(IPv6(src=inner_source, dst="2001:db8:2::99") / UDP() / Raw(b"unicast"))
    pim = lambda kind, body, **whole: pim_message(kind, body, SOURCE, GUEST_NEAR, **whole)
    early = raw(IPv6(src=inner_source, dst=GROUP, hlim=64) / UDP(sport=40000, dport=40001) / Raw(b"early"))
    near = {b"a0": [pim(1, b"\0\0\0\0" + early)], b"a1": [
        pim(5, b"\0\0"),  # 6 bytes
        pim(1, b"\0\0\0\0" + damaged),
        pim(1, b"\x40\0\0\0" + inner),  # null register
        pim(1, b"\0\0\0\0" + unicast),
        pim(1, b"\0\0\0\0" + inner, whole_sum=True),
        pim(0, b"\0\0\0\0hello"),  # a hello goes to the daemon's raw socket
        datagram(NEAR_MAC, SOURCE, "ff0e::4:4", b"wrapme"),  # for the register mif to send
    ]}
    hub, machine, pcaps = two_segments(lab, tmp_path, near, {})
    try:
        before = machine.run("netstat -s")
        steps = (f"init mif 0 le0 mif 1 le1 send le0 a0 read 1 mif 2 le0 register mfc {inner_source} {GROUP} 2 1 "
                 f"mfc {SOURCE} ff0e::4:4 0 2 send le0 a1 read 4 done")
        machine.run(f"mrt6test {steps} > /tmp/mrt 2>&1 &")
        machine.run("sleep 1")
        listed = machine.run("ifconfig -a")
        machine.run("sleep 5", seconds=60)
        report = machine.run("cat /tmp/mrt")
        after = machine.run("netstat -s")
        gone = machine.run("ifconfig -a")
    finally:
        hub.close()
    pim_before, pim_after = before.split("pim6:\n")[1], after.split("pim6:\n")[1]
    assert "\t0 messages received\n" in pim_before
    # The register before the register mif was counted and dropped.
    for count, name in ((7, "messages received"), (1, "messages received with too few bytes"),
                        (1, "messages received with bad checksum"), (4, "registers received"),
                        (1, "bad registers received"), (1, "registers sent")):
        assert f"\t{count} {name}\n" in pim_after, pim_after
    assert "register_mif" in listed and "register_mif" not in gone
    lines = report.splitlines()
    # The daemon reads the header part of the decapsulated register, the null register whole and the hello.
    pims = [line for line in lines if line.startswith("pim")]
    assert pims == ["pim type 1 length 48 word 00000000", f"pim type 1 length {8 + len(inner)} word 40000000",
                    "pim type 0 length 13 word 00000000"], report
    # What the register mif is to send goes up whole, one hop further on.
    assert [line for line in lines if line.startswith("upcall")] == [
        f"upcall 3 mif 2 length {40 + 8 + 6} src {SOURCE} dst ff0e::4:4 hlim 63"], report
    # The damaged inner packet left le1 one hop further on, as if received on the register interface.
    assert forwarded(pcaps["far"], GROUP) == [("registereX", 63)]


def test_flows_hashed_to_one_chain_still_expire(lab, tmp_path):
    """Sources that differ only where the cache's hash does not look share one chain. With 256 of them
    waiting at once, a byte-sized count of the chain's running timers would read 0, and the chain would
    never be expired again."""
    sources = [f"2001:db8:1::{n:x}" for n in range(1, 257)]
    batch = [datagram(NEAR_MAC, source, GROUP, b"s") for source in sources]
    # All within one period of the expiry callout, so that all are waiting together.
    hub, machine, _ = two_segments(lab, tmp_path, {b"r1": batch, b"r2": batch}, {}, spacing=MILLISECOND // 2)
    try:
        before = machine.run("sysctl kern.mbuf.stats")
        report = machine.run("mrt6test init mif 0 le0 mif 1 le1 send le0 r1 count 3 send le0 r2 count 3 done",
                             seconds=300)
        after = machine.run("sleep 1; sysctl kern.mbuf.stats")
    finally:
        hub.close()
    assert "queue full" not in report, report
    # Every packet that waited went with its entry.
    assert before == after, (before, after)
    first, second = [int(found[1]) for found in re.finditer(r"^upcalls 1: (\d+) 2: 0 3: 0$", report, re.M)]
    # Every source of the first round is asked about again once its entry has expired.
    assert first == len(sources) and second == first, report


def test_a_group_packet_too_big_for_the_far_link_is_reported_only_when_asked(lab, tmp_path):
    big = lambda tag: datagram(NEAR_MAC, SOURCE, GROUP, tag + b"x" * 1300)
    near = {b"small": [datagram(NEAR_MAC, SOURCE, GROUP, b"fits")], b"big1": [big(b"quiet")], b"big2": [big(b"told")]}
    hub, machine, pcaps = two_segments(lab, tmp_path, near, {})
    try:
        machine.run("ifconfig le1 mtu 1280")
        machine.run(f"mrt6test init mif 0 le0 mif 1 le1 mfc {SOURCE} {GROUP} 0 1 send le0 small send le0 big1 "
                    "sleep 3000 send le0 big2 read 1 done > /tmp/mrt 2>&1 &")
        machine.run("sleep 2; sysctl -w net.inet6.ip6.mcast_pmtu=1; sleep 4", seconds=60)
    finally:
        hub.close()
    assert [payload for payload, _ in forwarded(pcaps["far"], GROUP)] == ["fits"]
    # Only the second drew an error, which quotes it and names le1's MTU.
    errors = tshark_fields(pcaps["near"], f"icmpv6.type == 2 && ipv6.dst == {SOURCE}", "icmpv6.mtu", "data.data")
    assert [(mtu, bytes.fromhex(data)[:4]) for mtu, data in errors] == [("1280", b"told")], errors


def test_a_departing_interface_takes_its_mif_along(lab, tmp_path):
    hub, machine, _ = two_segments(lab, tmp_path, {}, {})
    try:
        machine.run("ifconfig vlan0 create && vlanctl vlan0 set 5 le1 && ifconfig vlan0 up")
        machine.run("mrt6test init mif 0 le0 mif 1 vlan0 mifcnt 1 sleep 3000 mifcnt 1 mifcnt 0 done > /tmp/mrt 2>&1 &")
        machine.run("sleep 1; ifconfig vlan0 destroy; sleep 4", seconds=60)
        report = machine.run("cat /tmp/mrt")
    finally:
        hub.close()
    # Mif 1 went with vlan0, and with it the table's top; mif 0 stayed.
    assert report.splitlines() == ["mifcnt 0 0 0 0", "mifcnt: EINVAL", "mifcnt 0 0 0 0"], report


def test_an_entry_takes_a_list_of_mifs(machine):
    # A mif past the set's bits is refused, not stored beyond them.
    assert machine.run("mrt6test init mif 0 lo0 mif 1 lo0 mfc fd00::1 ff05::1 0 1,0 done") == ""
    assert machine.run("mrt6test init mfc fd00::1 ff05::1 0 1,256 done", status=1) == "mrt6test: 256: Result out of range\n"


def test_a_second_register_mif_is_refused(machine):
    # The register interface goes with the register mif, which may then be made again: a second one would be
    # left naming the interface once it went.
    assert machine.run("mrt6test init mif 0 lo0 register mif 1 lo0 register delmif 0 mif 2 lo0 register "
                       "done") == "mif: EADDRINUSE\n"

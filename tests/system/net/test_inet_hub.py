"""ARP's timing on the lock-step hub, where times are the simulation's and repeat exactly."""

import random
import re
import subprocess

import pytest

from net.hub import Hub, Peer, mac_bytes, run_then_close
from net.levels import levels, settle
from net.test_inet6_tap import in_use

PEER_MAC = "02:00:00:00:00:01"
PEER_IP = bytes([10, 0, 0, 1])
ARP_TYPE = b"\x08\x06"


def answering_arp(peer):
    """The peer answers requests for 10.0.0.1, and nothing else."""

    def respond(arrival, frame):
        if frame[12:14] != ARP_TYPE or frame[20:22] != b"\x00\x01" or frame[38:42] != PEER_IP:
            return []
        reply = (frame[6:12] + mac_bytes(PEER_MAC) + ARP_TYPE + frame[14:20] + b"\x00\x02" + mac_bytes(PEER_MAC)
                 + PEER_IP + frame[22:28] + frame[28:32])
        return [reply + bytes(60 - len(reply))]

    peer.respond = respond
    return peer


def guest_on_hub(lab, tmp_path):
    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    answering_arp(Peer(hub.path, "lan", PEER_MAC)).start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan"])
    return hub, machine


def guest_behind_gateway(lab, tmp_path, answer):
    """The guest at 10.0.0.2 on a hub whose peer, its gateway 10.0.0.1, answers ARP and gives every other frame
    to `answer`, read as Ethernet: a list of frames to send back, or None for a frame it leaves to ARP."""
    from scapy.all import Ether

    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    peer = answering_arp(Peer(hub.path, "lan", PEER_MAC))
    arp = peer.respond

    def respond(arrival, frame):
        frames = answer(Ether(frame))
        return arp(arrival, frame) if frames is None else frames

    peer.respond = respond
    peer.start()
    return hub, lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])


def from_gateway(payload):
    """A frame from the gateway to the guest: an IPv4 datagram that carries `payload`."""
    from scapy.all import IP, Ether, raw

    return raw(Ether(dst=GUEST_MAC, src=PEER_MAC) / IP(src="10.0.0.1", dst="10.0.0.2") / payload)


def request_times(pcap, target):
    lines = subprocess.run(["tshark", "-r", str(pcap), "-Y", f"arp.opcode == 1 && arp.dst.proto_ipv4 == {target}",
                            "-T", "fields", "-e", "frame.time_relative"], check=True, capture_output=True,
                           text=True).stdout.split()
    return [float(line) for line in lines]


def test_an_unanswered_neighbour_is_asked_three_times_a_second_apart(lab, tmp_path):
    hub, machine = guest_on_hub(lab, tmp_path)
    try:
        machine.guest("net/arp_timing", "unanswered", seconds=300)
        machine.halt()
    finally:
        hub.close()
    for target in ("10.0.0.9", "10.0.0.8"):
        times = request_times(tmp_path / "lan.pcap", target)
        assert len(times) == 3, times
        assert all(abs(later - earlier - 1.0) < 0.01 for earlier, later in zip(times, times[1:])), times


def test_a_confirmed_neighbour_goes_stale_after_thirty_seconds(lab, tmp_path):
    hub, machine = guest_on_hub(lab, tmp_path)
    try:
        machine.guest("net/arp_timing", "reachable_then_stale", seconds=300)
    finally:
        hub.close()


def test_entries_of_neighbours_that_never_answer_are_all_freed(lab, tmp_path):
    """Once the last entry's down time is over, every neighbour entry that a stream of datagrams made is back
    in its pool. A retransmission timer that fired while a sender held the network lock, and was armed again
    by that sender, kept its own reference as well: the entry left the table but was never freed."""
    hub, machine = guest_on_hub(lab, tmp_path)
    try:
        before = in_use(machine)["llentrypl"]
        machine.guest("net/arp_timing", "flood_unanswered", seconds=600)
        machine.run("sleep 60", seconds=300)  # three tries a second apart, then twenty seconds down
        after = in_use(machine)["llentrypl"]
        machine.halt()
    finally:
        hub.close()
    assert after == before, f"{after} neighbour entries in use, {before} before"


GUEST_MAC = "08:00:2b:12:34:56"
SECOND = 1_000_000_000


def long_first_header():
    """Fragments of an echo request whose data ends at 65,512: each fits with its own 20-byte header, but the
    first carries 40 bytes of options, which would make the whole 65,572 bytes long."""
    from scapy.all import ICMP, IP, IPOption_EOL, IPOption_NOP, raw

    data = raw(ICMP(id=5) / (b"z" * (65_512 - 8)))
    step = 1440
    fragments = []
    for start in range(0, len(data), step):
        last = start + step >= len(data)
        options = [] if start else [IPOption_NOP()] * 39 + [IPOption_EOL()]
        fragments.append(IP(src="10.0.0.1", dst="10.0.0.2", id=5, proto=1, frag=start // 8,
                            flags=0 if last else "MF", options=options) / data[start:start + step])
    return fragments


def fragmenting_peer(lab, tmp_path):
    from scapy.all import ICMP, IP, Ether, fragment, raw

    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    peer = answering_arp(Peer(hub.path, "lan", PEER_MAC))
    frame = lambda packet: raw(Ether(dst=GUEST_MAC, src=PEER_MAC) / packet)
    echo = lambda ident, size: IP(src="10.0.0.1", dst="10.0.0.2", id=ident) / ICMP(id=ident) / (b"z" * size)

    # 1: shuffled, with a duplicate. 2: two that overlap. 3: one that would end past 65,535. 4: never completed.
    # 5: past 65,535 only with the first fragment's header, which alone carries options.
    whole = fragment(echo(1, 4000), fragsize=1480)
    pieces = [whole[2], whole[0], whole[0], whole[1]]
    overlapping = fragment(echo(2, 3000), fragsize=1480)
    overlapping[1].frag = 100  # starts at 800, inside the first
    too_long = IP(src="10.0.0.1", dst="10.0.0.2", id=3, proto=1, frag=8189, flags=0) / (b"q" * 40)
    incomplete = fragment(echo(4, 3000), fragsize=1480)[:1]
    at = 20 * SECOND
    for packet in [*pieces, *overlapping, too_long, *incomplete, *long_first_header()]:
        peer.send_at(at, frame(packet))
        at += SECOND // 100
    peer.start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])
    machine.run("ifconfig le0 inet 10.0.0.2/24 up")
    # The peer's address is learnt first: an unresolved neighbour holds only the last of a reply's fragments.
    machine.run("ping -c 1 10.0.0.1", status=None)
    return hub, peer, machine


def received_icmp(peer):
    from scapy.all import ICMP, IP, Ether

    replies, errors = set(), []
    for _, frame, _ in peer.received:
        packet = Ether(frame)
        if IP in packet and packet[IP].src == "10.0.0.2" and packet[IP].frag == 0 and ICMP in packet:
            if packet[ICMP].type == 0:
                replies.add(packet[ICMP].id)
            elif packet[ICMP].type == 11:
                errors.append(packet[ICMP].code)
    return replies, errors


def test_fragments_reassemble_in_any_order_and_bad_ones_are_dropped(lab, tmp_path):
    hub, peer, machine = fragmenting_peer(lab, tmp_path)
    _, counters = run_then_close(hub, machine, ("sleep 25", 300), "netstat -s")
    replies, _ = received_icmp(peer)
    assert replies == {1}  # not the overlapping one, nor those past 65,535, nor the incomplete one
    for line in ("1 overlapping fragments", "2 packets longer than the largest", "1 packets reassembled"):
        assert f"\t{line}\n" in counters, counters


def test_an_incomplete_datagram_goes_after_thirty_seconds_with_time_exceeded(lab, tmp_path):
    hub, peer, machine = fragmenting_peer(lab, tmp_path)
    _, counters = run_then_close(hub, machine, ("sleep 60", 300), "netstat -s")
    _, errors = received_icmp(peer)
    assert errors == [1]  # reassembly time exceeded, for the one whose first fragment came
    # The incomplete one, and the last of the overlapping datagram's three, which came after the rest was dropped.
    assert "\t2 fragments dropped after timeout\n" in counters, counters


def test_many_half_sent_datagrams_hold_a_bounded_number_of_fragments(lab, tmp_path):
    """Forty datagrams from forty sources, each sent but for its last fragment, would together hold 400
    clusters until their time-outs: past net.inet.ip.maxfrags (200) the oldest datagrams go, and a datagram
    that comes after them still completes."""
    from scapy.all import ICMP, IP, Ether, fragment, raw

    hub = Hub(tmp_path / "hub", members=2)
    peer = answering_arp(Peer(hub.path, "lan", PEER_MAC))
    timed, at = [], 30 * SECOND
    echoes = [(f"10.0.0.{100 + n}", 50 + n, 10) for n in range(40)] + [("10.0.0.1", 99, 11)]
    for source, ident, sent in echoes:
        echo = IP(src=source, dst="10.0.0.2", id=ident) / ICMP(id=ident) / (b"h" * 15_000)
        for piece in fragment(echo, fragsize=1480)[:sent]:  # of eleven
            timed.append((at, raw(Ether(dst=GUEST_MAC, src=PEER_MAC) / piece)))
            at += SECOND // 200
    peer.send_all(timed)
    peer.start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])
    try:
        machine.run("ifconfig le0 inet 10.0.0.2/24 up")
        machine.run("ping -c 1 10.0.0.1", status=None)
        before = in_use(machine)["mclpl"]
        for _ in range(60):  # until the last datagram was answered, within the others' 30 s
            if 99 in received_icmp(peer)[0]:
                break
            machine.run("sleep 1")
        held = in_use(machine)["mclpl"] - before
    finally:
        hub.close()
    assert 99 in received_icmp(peer)[0]
    assert held <= 210, held  # the bound, and a few in flight


def test_a_flood_of_new_senders_keeps_the_arp_table_at_its_bound(lab, tmp_path):
    """Requests for our address from a thousand senders, each new to us, would each leave an entry for a
    day: once the table holds net.inet.arp.neighborgcthresh entries, older ones go for each new one."""
    from scapy.all import ARP, Ether, raw

    hub = Hub(tmp_path / "hub", members=2)
    peer = Peer(hub.path, "lan", PEER_MAC)
    timed = []
    for n in range(1000):
        link = f"02:00:01:00:{n >> 8:02x}:{n & 0xFF:02x}"
        request = raw(Ether(dst="ff:ff:ff:ff:ff:ff", src=link) /
                      ARP(op=1, hwsrc=link, psrc=f"10.1.{n // 250}.{n % 250 + 1}", pdst="10.0.0.2"))
        timed.append((25 * SECOND + n * SECOND // 200, request + bytes(60 - len(request))))
    peer.send_all(timed)
    peer.start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])
    try:
        machine.run("ifconfig le0 inet 10.0.0.2/24 up && sysctl -w net.inet.arp.neighborgcthresh=100")
        before = in_use(machine)["llentrypl"]
        for _ in range(60):  # the flood lasts from 25 s to 30 s
            listed = machine.run("arp -a")
            if "10.1.3.250 " in listed:
                break
            machine.run("sleep 1")
        machine.run("sleep 1")
        after = in_use(machine)["llentrypl"]
    finally:
        hub.close()
    assert "10.1.3.250 " in listed, listed  # the last sender was learnt
    assert after - before <= 100, (before, after)


def test_an_interface_with_a_reused_index_starts_without_a_version_1_querier(lab, tmp_path):
    """A version 1 querier heard on vlan9 makes its reports version 1 ones; vlan9 goes, and vlan8, made once
    the interface indexes have come round to vlan9's again, reports in version 2 (the querier was vlan9's,
    and it answered within 400 s)."""
    from scapy.all import IP, Dot1Q, Ether, raw

    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    peer = Peer(hub.path, "lan", PEER_MAC)
    query = bytes([0x11, 0, 0, 0]) + bytes(4)
    total = sum(int.from_bytes(query[i:i + 2], "big") for i in range(0, 8, 2))
    query = query[:2] + (~total & 0xFFFF).to_bytes(2, "big") + query[4:]
    peer.send_at(20 * SECOND, raw(Ether(dst="01:00:5e:00:00:01", src=PEER_MAC) / Dot1Q(vlan=9) /
                                  IP(src="10.9.0.1", dst="224.0.0.1", ttl=1, proto=2) / query))
    peer.start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])
    try:
        machine.run("ifconfig le0 up && ifconfig vlan9 create && ifconfig vlan9 vlan 9 vlanif le0 && "
                    "ifconfig vlan9 inet 10.9.0.2/24")
        machine.run("sleep 22", seconds=300)  # past the query
        machine.guest("net/igmp_index", "a_reused_index_starts_without_a_version_1_querier", seconds=3000)
        machine.halt()
    finally:
        hub.close()
    reports = fields(tmp_path / "lan.pcap", "igmp && vlan.id == 9 && ip.src == 10.9.0.2", "igmp.type",
                     "igmp.maddr")
    assert ["0x12", "239.9.9.1"] in reports, reports  # the querier was heard
    assert ["0x16", "239.9.9.9"] in reports and ["0x12", "239.9.9.9"] not in reports, reports


def fields(pcap, display_filter, *names):
    command = ["tshark", "-r", str(pcap), "-Y", display_filter, "-T", "fields"]
    for name in names:
        command += ["-e", name]
    return [line.split("\t") for line in subprocess.run(command, check=True, capture_output=True,
                                                          text=True).stdout.splitlines() if line]


def test_broadcasts_need_permission_and_leave_as_link_broadcasts(lab, tmp_path):
    hub, machine = guest_on_hub(lab, tmp_path)
    try:
        machine.guest("net/arp_timing", "broadcasts", seconds=300)
        machine.run("sleep 1")  # the last frames reach the hub
        machine.halt()
    finally:
        hub.close()
    sent = fields(tmp_path / "lan.pcap", "udp.dstport == 9", "eth.dst", "ip.dst")
    assert sent == [["ff:ff:ff:ff:ff:ff", "255.255.255.255"], ["ff:ff:ff:ff:ff:ff", "10.0.0.255"]]


def igmp_messages(lab, tmp_path):
    hub, machine = guest_on_hub(lab, tmp_path)
    try:
        machine.guest("net/arp_timing", "join", seconds=300)
        machine.run("sleep 1")  # the last frames reach the hub
        machine.halt()
    finally:
        hub.close()
    return fields(tmp_path / "lan.pcap", "igmp", "igmp.type", "ip.dst", "ip.ttl", "ip.opt.type", "eth.dst")


def test_a_join_sends_a_report(lab, tmp_path):
    reports = [m for m in igmp_messages(lab, tmp_path) if m[0] == "0x16"]
    assert reports and reports[0][1:3] == ["239.1.2.3", "1"] and reports[0][4] == "01:00:5e:01:02:03"
    assert "148" in reports[0][3]  # the router alert option


def test_the_last_leave_is_said_aloud(lab, tmp_path):
    leaves = [m for m in igmp_messages(lab, tmp_path) if m[0] == "0x17"]
    assert leaves and leaves[0][1] == "224.0.0.2"


def test_an_interface_past_index_64_falls_back_to_version_1(lab, tmp_path):
    """Version 1 queries every 5 s on tag 9, where the guest puts an interface whose index is 64 or more: its
    report of a group joined then is a version 1 one."""
    from scapy.all import IP, Dot1Q, Ether, raw

    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    peer = Peer(hub.path, "lan", PEER_MAC)
    query = bytes([0x11, 0, 0, 0]) + bytes(4)
    total = sum(int.from_bytes(query[i:i + 2], "big") for i in range(0, 8, 2))
    query = query[:2] + (~total & 0xFFFF).to_bytes(2, "big") + query[4:]
    frame = raw(Ether(dst="01:00:5e:00:00:01", src=PEER_MAC) / Dot1Q(vlan=9) /
                IP(src="10.9.0.1", dst="224.0.0.1", ttl=1, proto=2) / query)
    peer.send_all([(at * SECOND, frame) for at in range(5, 600, 5)])
    peer.start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])
    try:
        machine.run("ifconfig le0 up")
        machine.guest("net/igmp_index", "a_high_index_hears_a_version_1_querier", seconds=600)
        machine.halt()
    finally:
        hub.close()
    reports = fields(tmp_path / "lan.pcap",
                     "igmp && vlan.id == 9 && ip.src == 10.9.0.2 && igmp.maddr == 239.9.9.64", "igmp.type")
    assert reports and all(r == ["0x12"] for r in reports), reports


def test_a_socket_hears_only_the_groups_it_joined(lab, tmp_path):
    from scapy.all import IP, UDP, Ether, raw

    hub = Hub(tmp_path / "hub", members=2)
    peer = Peer(hub.path, "lan", PEER_MAC)
    arp = answering_arp(peer).respond

    def respond(arrival, frame):
        replies = arp(arrival, frame)
        packet = Ether(frame)
        if not replies and UDP in packet and packet[UDP].dport == 5001:
            for last in (3, 4, 5):
                group = f"239.1.2.{last}"
                replies.append(raw(Ether(dst=f"01:00:5e:01:02:0{last}", src=PEER_MAC) / IP(src="10.0.0.1", dst=group)
                                   / UDP(sport=5001, dport=5000) / str(last).encode()).ljust(60, b"\0"))
        return replies

    peer.respond = respond
    peer.start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan"])
    try:
        machine.guest("net/arp_timing", "groups", seconds=300)
    finally:
        hub.close()


def test_udp_lengths_and_checksums_are_checked(lab, tmp_path):
    from scapy.all import IP, UDP, Ether, raw

    hub = Hub(tmp_path / "hub", members=2)
    peer = answering_arp(Peer(hub.path, "lan", PEER_MAC))
    datagram = lambda payload, **fields: IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=4000, dport=5555, **fields) / payload
    cases = [
        datagram(b"A-good\n"),
        datagram(b"B-nosum\n", chksum=0),  # the sender computed none: taken
        datagram(b"C-badsum\n", chksum=0x1234),
        datagram(b"D-len7\n", len=7),
        datagram(b"E-len0\n", len=0),
        datagram(b"F-past\n", len=8 + 7 + 10),
        datagram(b"G-good\n"),
    ]
    at = 20 * SECOND
    for packet in cases:
        peer.send_at(at, raw(Ether(dst=GUEST_MAC, src=PEER_MAC) / packet))
        at += SECOND // 10
    peer.start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])
    _, _, received, counters = run_then_close(hub, machine, "ifconfig le0 inet 10.0.0.2/24 up",
                                              "nc -u -l -w 3 5555 > /tmp/udp.out", "cat /tmp/udp.out",
                                              "netstat -s")
    assert received.split() == ["A-good", "B-nosum", "G-good"]
    assert "\t1 with bad checksum\n" in counters and "\t3 with bad data length\n" in counters, counters


def test_hostile_frames_are_counted_without_harm(lab, tmp_path):
    from scapy.all import ARP, ICMP, IP, Ether, raw

    hub = Hub(tmp_path / "hub", members=2)
    peer = answering_arp(Peer(hub.path, "lan", PEER_MAC))
    head = raw(Ether(dst=GUEST_MAC, src=PEER_MAC, type=0x0800))
    good = raw(IP(src="10.0.0.1", dst="10.0.0.2") / ICMP() / (b"x" * 8))

    def summed(header, rest=b""):
        """The header with its checksum made right again, so that only the damage meant counts."""
        header = header[:10] + b"\0\0" + header[12:]
        total = sum(int.from_bytes(header[i : i + 2], "big") for i in range(0, len(header), 2))
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        return header[:10] + (~total & 0xFFFF).to_bytes(2, "big") + header[12:] + rest

    def with_header(**fields):
        return raw(IP(src="10.0.0.1", dst="10.0.0.2", **fields) / ICMP())

    frames = [
        head + good[:12],  # truncated header
        *[head + bytes([0x40 | length]) + good[1:] for length in range(5)],  # header length 0-4
        head + summed(good[:2] + (1000).to_bytes(2, "big") + good[4:20], good[20:]),  # length past the frame
        head + summed(good[:2] + (12).to_bytes(2, "big") + good[4:20], good[20:]),  # length under the header
        head + good[:10] + bytes([good[10] ^ 0xFF, good[11]]) + good[12:],  # bad header checksum
        head + with_header(options=[b"\x07\x00\x00\x00"]),  # option of length 0
        head + with_header(options=[b"\x07\x01\x00\x00"]),  # option of length 1
        head + with_header(options=[b"\x07\x28\x04\x00"]),  # option running past the header
        head + with_header(options=[b"\x07\x07\x01" + bytes(5)]),  # record route pointer before its start
        raw(Ether(dst=GUEST_MAC, src=PEER_MAC) / ARP(hwlen=255, op=1, psrc="10.0.0.1", pdst="10.0.0.2")),
    ]
    at = 20 * SECOND
    for frame in frames:
        peer.send_at(at, frame + bytes(max(0, 60 - len(frame))))
        at += SECOND // 100
    # Then 10,000 fragments of datagrams that never complete, from 1,000 sources, with good header checksums.
    dice = random.Random(12)
    storm_start = 40 * SECOND
    for n in range(10_000):
        source = bytes([10, 1 + n % 1000 // 250, n % 250 + 1, 7])
        length = dice.choice([8, 64, 512, 1400])
        offset = dice.randrange(0, (65_535 - 20 - length) // 8)
        header = bytes([0x45, 0]) + (20 + length).to_bytes(2, "big") + dice.randrange(65_536).to_bytes(2, "big")
        header += (0x2000 | offset).to_bytes(2, "big") + bytes([64, dice.choice([1, 17, 253]), 0, 0]) + source
        header += bytes([10, 0, 0, 2])
        peer.send_at(storm_start + n * SECOND // 500, head + summed(header, dice.randbytes(length)))
    peer.start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])
    try:
        machine.run("ifconfig le0 inet 10.0.0.2/24 up")
        machine.run("sleep 25", seconds=300)
        counters = machine.run("netstat -s")
        assert "hello" in machine.run("echo hello")  # the shell still answers
        level = levels(machine)  # after the bad headers, before the fragments
        machine.run("sleep 32", seconds=900)  # the storm passes
        assert "hello" in machine.run("echo hello")
        settle(machine, level, "10,000 fragments", tries=14)  # 30 s to give up on each, then 40 s more
        after = machine.run("netstat -s")
    finally:
        hub.close()
    fragments = int(re.search(r"^\t(\d+) fragments received", after, re.M).group(1))
    assert fragments >= 10_000, after
    for line in ("with header length < data size", "with data size < data length",
                 "with data length < header length", "bad header checksums", "packets with bad options",
                 "with bad (short) length"):
        count = int(next(l for l in counters.splitlines() if l.endswith("\t" + line) or l.endswith(" " + line)).split()[0])
        assert count >= 1, (line, counters)


def arp_heard(lab, tmp_path, frames, setup="", then=None):
    """The guest at 10.0.0.2 on a hub hears the peer's ARP frames, one a second from 20 s after it boots, and
    runs `then` once the last has come (or halts, for the capture to be read); the command's output."""
    from scapy.all import raw

    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    peer = Peer(hub.path, "lan", PEER_MAC)
    for n, frame in enumerate(frames):
        peer.send_at((20 + n) * SECOND, raw(frame) + bytes(18))
    peer.start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])
    try:
        machine.run("ifconfig le0 inet 10.0.0.2/24 up" + setup)
        machine.run(f"sleep {20 + len(frames)}", seconds=300)
        return machine.run(then) if then else machine.halt()
    finally:
        hub.close()


def test_an_address_is_announced_and_a_peer_claiming_it_is_logged(lab, tmp_path):
    from scapy.all import ARP, Ether

    claim = ARP(op=1, hwsrc=PEER_MAC, psrc="10.0.0.2", pdst="10.0.0.2")
    messages = arp_heard(lab, tmp_path, [Ether(dst="ff:ff:ff:ff:ff:ff", src=PEER_MAC) / claim], then="dmesg")
    assert f"le0: duplicate IP address 10.0.0.2 sent from link address {PEER_MAC}" in messages
    announcements = fields(tmp_path / "lan.pcap", f"arp.src.hw_mac == {GUEST_MAC} && arp.isgratuitous", "frame.time_relative")
    assert len(announcements) >= 3  # two when the address came, and one in its defence


def test_a_published_entry_is_answered_with_the_link_address_it_names(lab, tmp_path):
    from scapy.all import ARP, Ether

    asking = ARP(op=1, hwsrc=PEER_MAC, psrc="10.0.0.1", pdst="10.0.0.8")
    arp_heard(lab, tmp_path, [Ether(dst="ff:ff:ff:ff:ff:ff", src=PEER_MAC) / asking],
              setup=" && arp -s 10.0.0.8 02:00:00:00:00:08 pub")
    replies = fields(tmp_path / "lan.pcap", "arp.opcode == 2", "arp.src.proto_ipv4", "arp.src.hw_mac", "eth.dst")
    assert replies == [["10.0.0.8", "02:00:00:00:00:08", PEER_MAC]], replies


def test_a_group_address_is_never_learnt_as_a_neighbours(lab, tmp_path):
    """No station sends from a group address: a request or reply naming one as its sender teaches nothing,
    so that datagrams for the neighbour are not flooded to a group."""
    from scapy.all import ARP, Ether

    claims = [Ether(dst=GUEST_MAC, src=PEER_MAC) /
              ARP(op=op, hwsrc=sender, psrc=f"10.0.0.{n + 3}", pdst="10.0.0.2", hwdst=GUEST_MAC)
              for n, (op, sender) in enumerate([(1, "01:00:5e:00:00:01"), (2, "33:33:00:00:00:01")])]
    listing = arp_heard(lab, tmp_path, claims, then="arp -a")
    assert "10.0.0.3 " not in listing and "10.0.0.4 " not in listing, listing


def test_a_learned_path_mtu_is_the_reported_destinations_alone_and_goes_after_its_time(lab, tmp_path):
    """Three destinations behind one gateway. "Fragmentation needed" for a datagram to the first lowers its
    MTU and not the others'; a report quoting TCP that no connection sent is not believed; and the learned MTU
    is forgotten after ten minutes."""
    from scapy.all import ICMP, IP, TCP, UDP, raw

    first, second, third = "192.0.2.1", "192.0.2.2", "192.0.2.3"
    reported = []

    def answer(packet):
        if IP not in packet or packet[IP].dst != first or UDP not in packet or reported:
            return None
        reported.append(packet[IP].len)
        error = lambda quote, mtu: from_gateway(ICMP(type=3, code=4, nexthopmtu=mtu) / raw(quote)[:28])
        forged = IP(src="10.0.0.2", dst=third) / TCP(sport=1234, dport=80, seq=77)
        return [error(packet[IP], 600), error(forged, 300)]

    hub, machine = guest_behind_gateway(lab, tmp_path, answer)
    # The socket that sent the reported datagram learns EMSGSIZE, and nc ends with it.
    send = lambda target: (f"nc -u -w 1 {target} 7777 < /tmp/big", 120, None)
    *_, learned, _, forgotten, _ = run_then_close(
        hub, machine, "ifconfig le0 inet 10.0.0.2/24 up && route add default 10.0.0.1",
        "dd if=/dev/zero bs=1200 count=1 2>/dev/null | tr '\\0' x > /tmp/big", send(first),
        send(first), send(second), send(third), "netstat -r", ("sleep 601", 1800), "netstat -r", send(first))
    assert reported == [1228], reported
    sent = [(dst, int(length)) for dst, length in fields(tmp_path / "lan.pcap", f"eth.src == {GUEST_MAC} && ip",
                                                          "ip.dst", "ip.len")]
    # The first datagram went whole; the next to the first destination in pieces of 600 bytes at the most;
    # the others whole; and after ten minutes the first's whole again.
    assert sent[0] == (first, 1228), sent
    pieces = [length for dst, length in sent[1:-1] if dst == first]
    assert len(pieces) > 1 and max(pieces) <= 600, sent
    assert [(dst, length) for dst, length in sent[1:-1] if dst != first] == [(second, 1228), (third, 1228)], sent
    assert sent[-1] == (first, 1228), sent
    assert re.search(rf"^{first}\s+10\.0\.0\.1\s+UGHD\s", learned, re.M), learned
    assert not re.search(rf"^{third}\s", learned, re.M), learned
    assert not re.search(rf"^{first}\s", forgotten, re.M), forgotten




def test_a_path_mtu_reported_for_a_rejected_destination_leaves_it_rejected(lab, tmp_path):
    """A "fragmentation needed" (forged: nothing was sent there) about a destination that a reject route
    covers changes nothing: the destination gets no host route of its own, and stays rejected."""
    from scapy.all import ICMP, IP, UDP, raw

    target = "198.51.100.7"
    forged = []

    def answer(packet):
        if ICMP not in packet or packet[ICMP].type != 8 or forged:
            return None
        forged.append(packet)
        quote = IP(src="10.0.0.2", dst=target) / UDP(sport=5555, dport=7777)
        return [from_gateway(ICMP(type=3, code=4, nexthopmtu=600) / raw(quote)[:28])]

    hub, machine = guest_behind_gateway(lab, tmp_path, answer)
    send = (f"echo x | nc -u -w 1 {target} 7777", 120, None)
    *_, refused, _, learned, still = run_then_close(
        hub, machine, "ifconfig le0 inet 10.0.0.2/24 up && route add default 10.0.0.1",
        "route add -net 198.51.100.0/24 10.0.0.1 -reject", send, ("ping -c 1 10.0.0.1", 120, None), "netstat -r",
        send)
    assert forged
    assert not re.search(rf"^{target}\s", learned, re.M), learned
    assert "EHOSTUNREACH" in refused and "EHOSTUNREACH" in still, (refused, still)
    assert not fields(tmp_path / "lan.pcap", f"ip.dst == {target} && !icmp", "frame.number")



SHRINKING_TARGET = "192.0.2.9"


def two_bursts_over_a_1000_byte_path(lab, tmp_path, pause, drop=lambda packet: False, host_route=False):
    """The guest sends 6,000 bytes to a sink behind the gateway, waits `pause` seconds and sends 6,000 more on
    the same connection, with the learned MTU living 10 s. The gateway reports a 1,000-byte path for the first
    segment longer than that, and loses whatever `drop` picks; the sink must get all 12,000 bytes. Gives the
    report's time in the capture."""
    from scapy.all import ICMP, IP, TCP, Ether, raw

    from net.tcp_sink import TcpSink

    sink = TcpSink(SHRINKING_TARGET, 5001)
    reported = []

    def answer(packet):
        if IP not in packet or packet[IP].dst != SHRINKING_TARGET:
            return None
        if TCP in packet and packet[IP].len > 1000 and not reported:
            reported.append(packet[IP].len)
            return [from_gateway(ICMP(type=3, code=4, nexthopmtu=1000) / raw(packet[IP])[:28])]
        if drop(packet):
            return []
        # (Without the frame's padding, which scapy would take for data.)
        reply = sink.answer(IP(raw(packet[IP])[:packet[IP].len]))
        return [] if reply is None else [raw(Ether(dst=GUEST_MAC, src=PEER_MAC) / reply)]

    hub, machine = guest_behind_gateway(lab, tmp_path, answer)
    run_then_close(hub, machine, "ifconfig le0 inet 10.0.0.2/24 up && route add default 10.0.0.1",
                   "sysctl -w net.inet.ip.mtudisctimeout=10",
                   *([f"route add -host {SHRINKING_TARGET} 10.0.0.1"] if host_route else []),
                   (f"(dd if=/dev/zero bs=6000 count=1 2>/dev/null; sleep {pause}; dd if=/dev/zero bs=6000 count=1 "
                    f"2>/dev/null) | nc -N {SHRINKING_TARGET} 5001", 300))
    assert reported == [1500], reported
    assert [(s.received, s.closed) for s in sink.streams] == [(12000, True)]
    return float(fields(tmp_path / "lan.pcap", "icmp.type == 3", "frame.time_relative")[0][0])


@pytest.mark.parametrize("host_route", [False, True], ids=["cloned", "static"])
def test_a_connection_sends_larger_segments_again_once_its_learned_path_mtu_has_gone(lab, tmp_path, host_route):
    """A 1,000-byte path reported for a connection's full segment (which the path then lost) shrinks its
    segments; once the learned MTU has gone, after net.inet.ip.mtudisctimeout seconds, the same connection
    sends full segments again (RFC 1191 section 6.3). The MTU is learned by a host route cloned for the
    report, which then goes, or by a host route that was there before, which then forgets it."""
    told = two_bursts_over_a_1000_byte_path(lab, tmp_path, 15, host_route=host_route)
    sent = [(float(time), int(length)) for time, length in fields(
        tmp_path / "lan.pcap", f"ip.src == 10.0.0.2 && ip.dst == {SHRINKING_TARGET} && tcp.len > 0",
        "frame.time_relative", "ip.len")]
    # The first window's segments were on their way when the report came; the first 6,000 bytes then went
    # again in segments of 1,000 bytes, and the last 6,000, ten seconds on, in full segments once more (the
    # first of them smaller: the window had shrunk with the loss).
    again = next(i for i, (_, length) in enumerate(sent) if length < 1500)
    assert all(length == 1500 and time < told + 0.01 for time, length in sent[:again]), sent
    shrunk = [length for time, length in sent[again:] if time < told + 10]
    grown = [length for time, length in sent if time > told + 10]
    assert shrunk and max(shrunk) == 1000, sent
    assert max(grown) == 1500 and sum(grown) - 40 * len(grown) == 6000, sent


def test_a_time_out_after_the_learned_path_mtu_has_gone_resends_a_full_segment(lab, tmp_path):
    """A connection whose segments a 1,000-byte path report shrank loses its next burst, and its
    retransmissions back off past the learned MTU's expiry. The loss window after a time-out is one segment
    of the size that goes now (RFC 5681 section 3.1), so the first retransmission after the expiry is full."""
    from scapy.all import TCP

    first_byte, head_sent = [], [0]
    LOST = 3  # the burst's first transmission and two retransmissions, all before the expiry

    def drop(packet):
        if TCP not in packet:
            return False
        segment = packet[TCP]
        if segment.flags.S and not first_byte:
            first_byte.append((segment.seq + 1) % 2**32)
        if first_byte and len(segment.payload) and head_sent[0] <= LOST:
            offset = (segment.seq - first_byte[0]) % 2**32
            if offset == 6000:
                head_sent[0] += 1
            return offset >= 6000 and head_sent[0] <= LOST
        return False

    told = two_bursts_over_a_1000_byte_path(lab, tmp_path, 5, drop)
    head = [(float(time) - told, int(length)) for time, length in fields(
        tmp_path / "lan.pcap", f"ip.src == 10.0.0.2 && ip.dst == {SHRINKING_TARGET} && tcp.seq == 6001",
        "frame.time_relative", "ip.len")]
    # Sent 5 s after the report, then again 1, 3 and 7 s later: the learned MTU went 10 to 11 s after it.
    assert [round(time) for time, _ in head] == [5, 6, 8, 12], head
    assert [length for _, length in head] == [1000, 1000, 1000, 1500], head


def test_a_redirected_route_lives_as_long_as_redirtimeout_says(lab, tmp_path):
    from scapy.all import ICMP, IP, UDP, raw

    target = "192.0.2.9"
    redirected = []

    def answer(packet):
        if IP not in packet or packet[IP].dst != target or UDP not in packet or redirected:
            return None
        redirected.append(packet)
        return [from_gateway(ICMP(type=5, code=1, gw="10.0.0.3") / raw(packet[IP])[:28])]

    hub, machine = guest_behind_gateway(lab, tmp_path, answer)
    *_, taken, _, kept, _, monitored, _, _ = run_then_close(
        hub, machine, "ifconfig le0 inet 10.0.0.2/24 up && route add default 10.0.0.1",
        "sysctl -w net.inet.icmp.redirtimeout=30 && sysctl -w net.inet6.icmp6.dynamic_rt_msg=1",
        "route monitor > /tmp/monitor & echo $! > /tmp/pid", (f"echo x | nc -u -w 1 {target} 7777", 120, None),
        "netstat -r", ("sleep 31", 300), "netstat -r", ("kill $(cat /tmp/pid)", 120, None), "cat /tmp/monitor",
        # 0 ends the queue, and a later value starts another.
        "sysctl -w net.inet.icmp.redirtimeout=0 && sysctl -w net.inet.icmp.redirtimeout=600",
        ("sysctl -w net.inet.icmp.redirtimeout=-1", 120, 1))
    assert redirected
    assert re.search(rf"^{target}\s+10\.0\.0\.3\s+UGHD", taken, re.M), taken
    assert not re.search(rf"^{target}\s", kept, re.M), kept
    # The routing socket hears of the route's end as of its start (dynamic routes of both families are
    # announced when net.inet6.icmp6.dynamic_rt_msg is set).
    for kind in ("RTM_ADD", "RTM_DELETE"):
        assert re.search(rf"^{kind}: .* 16:{target} 16:10\.0\.0\.3 ", monitored, re.M), monitored

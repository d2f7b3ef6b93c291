"""Bridges: their control requests on one machine, and learning, flooding and the spanning tree between
machines and scripted hosts on the hub, judged by the segments' captures through tshark."""

import re
import subprocess

import pytest

from net.hub import Hub, Peer


def test_control_requests_and_address_cache(lab):
    machine = lab.boot(options=["--net", "builtin=none"])
    machine.guest("net/bridge_test")


A_MAC, A2_MAC, C_MAC = "02:00:00:00:00:0a", "02:00:00:00:00:0b", "02:00:00:00:00:0c"
A_IP, B_IP, C_IP = "10.0.0.10", "10.0.0.2", "10.0.0.12"
MEMBER_MACS = {"le0": "08:00:2b:00:00:10", "le1": "08:00:2b:00:00:11", "le2": "08:00:2b:00:00:12"}
MS = 1_000_000


def padded(packet):
    from scapy.all import raw

    data = raw(packet)
    return data + bytes(max(0, 60 - len(data)))


def three_segment_bridge(lab, tmp_path, hosts):
    """Machine B with le0, le1 and le2 on segments X, Y and Z of a hub, and the scripted hosts started: each
    is a segment, a station address, an answering function and, if given, frames to send at given times."""
    segments = {"le0": "X", "le1": "Y", "le2": "Z"}
    pcaps = {segment: tmp_path / f"{segment}.pcap" for segment in segments.values()}
    hub = Hub(tmp_path / "hub", members=len(segments) + len(hosts), pcaps=pcaps)  # a member per wire
    for segment, mac, respond, *scheduled in hosts:
        peer = Peer(hub.path, segment, mac, respond=respond)
        for when, frame in (scheduled[0] if scheduled else []):
            peer.send_at(when, frame)
        peer.start()
    options = ["--net", f"builtin=hub:{hub.path}#X,mac={MEMBER_MACS['le0']}"]
    for slot, name in ((1, "le1"), (0, "le2")):  # slot 1 attaches first
        options += ["--card", f"{slot}:PMAD-AA", "--net", f"slot{slot}=hub:{hub.path}#{segments[name]},"
                    f"mac={MEMBER_MACS[name]}"]
    machine = lab.boot(board="5000/240", options=options)
    return hub, machine, pcaps


def tshark(pcap, expression, field="frame.number"):
    words = ["tshark", "-r", str(pcap), "-Y", expression, "-T", "fields", "-e", field]
    return subprocess.run(words, check=True, capture_output=True, text=True).stdout.split()


@pytest.mark.long
def test_learning_confines_unicast_and_floods_the_first_frame(lab, tmp_path):
    """B's own ping to host A on X starts A's exchange with host C on Y: A's ARP broadcast is flooded to Y
    and Z, after which the unicast frames of the exchange stay off Z. A frame from a member's own address,
    and one to an address learned on its own port, are dropped."""
    from scapy.all import ARP, ICMP, IP, Ether

    started = []

    def host_a(arrival, frame):
        packet = Ether(frame)
        if ARP in packet and packet[ARP].op == 1 and packet[ARP].pdst == A_IP:
            return [padded(Ether(src=A_MAC, dst=packet.src) / ARP(op=2, hwsrc=A_MAC, psrc=A_IP, hwdst=packet.src,
                                                                  pdst=packet[ARP].psrc))]
        if ICMP in packet and packet[IP].dst == A_IP and packet[ICMP].type == 8 and not started:
            started.append(arrival)
            reply = Ether(src=A_MAC, dst=packet.src) / IP(src=A_IP, dst=packet[IP].src) / ICMP(
                type=0, id=packet[ICMP].id, seq=packet[ICMP].seq) / packet[ICMP].payload
            ask = Ether(src=A_MAC, dst="ff:ff:ff:ff:ff:ff") / ARP(op=1, hwsrc=A_MAC, psrc=A_IP, pdst=C_IP)
            return [padded(reply), padded(ask)]
        if ARP in packet and packet[ARP].op == 2 and packet[ARP].psrc == C_IP:
            echo = Ether(src=A_MAC, dst=C_MAC) / IP(src=A_IP, dst=C_IP) / ICMP(type=8, id=7, seq=1) / b"bridged"
            # From a second address of X's to A, whom the bridge knows on X; and from le2's own address.
            local = Ether(src=A2_MAC, dst=A_MAC, type=0x88b5) / b"stays on X"
            forged = Ether(src=MEMBER_MACS["le2"], dst=C_MAC, type=0x88b5) / b"forged"
            return [padded(echo), padded(local), padded(forged)]
        return []

    def host_c(arrival, frame):
        packet = Ether(frame)
        if ARP in packet and packet[ARP].op == 1 and packet[ARP].pdst == C_IP:
            return [padded(Ether(src=C_MAC, dst=packet.src) / ARP(op=2, hwsrc=C_MAC, psrc=C_IP, hwdst=packet.src,
                                                                  pdst=packet[ARP].psrc))]
        if ICMP in packet and packet[IP].dst == C_IP and packet[ICMP].type == 8:
            return [padded(Ether(src=C_MAC, dst=packet.src) / IP(src=C_IP, dst=packet[IP].src) / ICMP(
                type=0, id=packet[ICMP].id, seq=packet[ICMP].seq) / packet[ICMP].payload)]
        return []

    hub, machine, pcaps = three_segment_bridge(lab, tmp_path, [("X", A_MAC, host_a), ("Y", C_MAC, host_c)])
    try:
        machine.run("ifconfig bridge0 create && brconfig bridge0 add le0 add le1 add le2 timeout 10 up")
        machine.run("ifconfig le1 up && ifconfig le2 up && ifconfig le0 inet 10.0.0.2/24")
        machine.run(f"ping -c 1 {A_IP}")
        machine.run("sleep 2")
        listing = machine.run("brconfig bridge0")
        assert re.search(rf"{A_MAC} le0 \d+ flags=0<DYNAMIC>", listing), listing
        assert re.search(rf"{C_MAC} le1 \d+ flags=0<DYNAMIC>", listing), listing
        # The next ageing run, at 300 s, finds both expired.
        machine.run("sleep 300", seconds=900)
        listing = machine.run("brconfig bridge0")
        assert A_MAC not in listing and C_MAC not in listing, listing
        machine.halt()
    finally:
        hub.close()

    asks = f"arp.opcode == 1 && arp.dst.proto_ipv4 == {C_IP}"
    assert len(tshark(pcaps["Y"], asks)) == 1 and len(tshark(pcaps["Z"], asks)) == 1
    assert tshark(pcaps["Y"], f"icmp.type == 8 && ip.dst == {C_IP}")
    assert tshark(pcaps["X"], f"icmp.type == 0 && ip.src == {C_IP}")
    assert tshark(pcaps["Z"], f"eth.src == {A_MAC} && !eth.dst.ig") == []
    assert tshark(pcaps["Z"], f"eth.src == {C_MAC} && !eth.dst.ig") == []
    for segment in "YZ":
        assert tshark(pcaps[segment], f"eth.src == {A2_MAC}") == []
        assert tshark(pcaps[segment], "eth.type == 0x88b5") == []


def test_vlan_configuration_requests(lab):
    machine = lab.boot(options=["--net", "builtin=none"])
    machine.guest("net/vlan_test")


def hostile_frames(seed, count, start, spacing):
    """Seeded frames no peer should send: BPDUs with random fields and lengths, tagged frames with random
    tags and contents, and slow-protocol frames of random subtype and length, to random destinations."""
    import random

    rng = random.Random(seed)
    src = bytes.fromhex("020000000099")
    frames = []
    for n in range(count):
        kind = n % 3
        if kind == 0:
            dst = bytes.fromhex("0180c2000000")
            length = rng.choice([7, 38, 35, rng.randrange(0, 1500)])
            body = bytes([0x42, 0x42, 0x03, 0, 0, rng.choice([0, 0, 1]), rng.choice([0, 0x80, 0x02])])
            body += rng.randbytes(rng.randrange(0, 60))
            frame = dst + src + length.to_bytes(2, "big") + body
        elif kind == 1:
            dst = rng.choice([b"\xff" * 6, bytes.fromhex("08002b000010"), rng.randbytes(6)])
            tag = rng.randrange(0, 0x10000)
            frame = dst + src + b"\x81\x00" + tag.to_bytes(2, "big") + rng.randbytes(rng.randrange(0, 1480))
        else:
            dst = bytes.fromhex("0180c2000002")
            frame = dst + src + b"\x88\x09" + bytes([rng.randrange(0, 4)]) + rng.randbytes(rng.randrange(0, 130))
        frames.append((start + n * spacing, frame + bytes(max(0, 60 - len(frame)))))
    return frames


def test_hostile_frames_and_membership_changes_leave_nothing_behind(lab, tmp_path):
    """Ten thousand hostile frames at a bridge with the spanning tree and a VLAN on one of its members, while
    a member leaves and joins again and again; then everything is destroyed. The kernel lives and the mbufs
    in use return to their count."""
    # Boot and configuration are done by 9 s; the storm lasts a second from 10 s, under the member changes.
    storm = hostile_frames(seed=21, count=10_000, start=10_000 * MS, spacing=100_000)
    hub, machine, pcaps = three_segment_bridge(lab, tmp_path, [("X", "02:00:00:00:00:99", None, storm)])
    try:
        before = machine.run("sysctl kern.mbuf.stats")
        machine.run("ifconfig bridge0 create && brconfig bridge0 add le0 add le1 add le2 stp le0 stp le1 up && "
                    "ifconfig le0 up && ifconfig le1 up && ifconfig le2 up && ifconfig vlan0 create && "
                    "ifconfig vlan0 vlan 5 vlanif le2 && ifconfig vlan0 inet 10.5.0.1/24")
        machine.run("for i in 1 2 3 4 5 6 7 8; do brconfig bridge0 delete le1 && brconfig bridge0 add le1 stp le1 "
                    "&& sleep 1; done")
        machine.run("ifconfig vlan0 destroy && ifconfig bridge0 destroy && ifconfig le0 down && ifconfig le1 down "
                    "&& ifconfig le2 down && sleep 2")
        after = machine.run("sysctl kern.mbuf.stats")
        machine.halt()
    finally:
        hub.close()
    assert before == after, (before, after)
    assert len(tshark(pcaps["X"], "eth.src == 02:00:00:00:00:99")) == 10_000


def port_states(machine):
    listing = machine.run("brconfig bridge0")
    return dict(re.findall(r"\t\t(le\d) flags=.*\n\t\t\tport \d+ priority \d+ path cost \d+ (\w+)", listing))


STP = ["-o", "stp.use_system_id_extension:FALSE"]


def stp_fields(pcap, expression, *fields):
    words = ["tshark", "-r", str(pcap), *STP, "-Y", expression, "-T", "fields"]
    for field in fields:
        words += ["-e", field]
    lines = subprocess.run(words, check=True, capture_output=True, text=True).stdout.splitlines()
    return [line.split("\t") for line in lines]


ROOT_ID = (0x1000, "02:00:00:00:0e:00")  # the scripted root bridge: priority 4096, below our 32768


def root_bpdus(segment_port, start, stop, period=2_000 * MS):
    """Configuration BPDUs of the scripted root on one of its ports, every hello time."""
    from scapy.all import LLC, STP, Dot3

    frames = []
    for when in range(start, stop, period):
        bpdu = Dot3(dst="01:80:c2:00:00:00", src=f"02:00:00:00:0e:0{segment_port}") / LLC(
            dsap=0x42, ssap=0x42, ctrl=3) / STP(rootid=ROOT_ID[0], rootmac=ROOT_ID[1], pathcost=0,
                                                bridgeid=ROOT_ID[0], bridgemac=ROOT_ID[1],
                                                portid=0x8000 | segment_port, age=0, maxage=20, hellotime=2,
                                                fwddelay=15)
        frames.append((when, padded(bpdu)))
    return frames


def test_spanning_tree_against_a_scripted_root(lab, tmp_path):
    """B's bridge joins X and Y, where a scripted bridge of lower priority is the root with a port on each.
    Alone, B is the root and sends valid configuration BPDUs; once the root speaks, B's port on X becomes
    its root port and the one on Y blocks, closing the loop. When the root falls silent on X, B's
    information there ages out after max age, the port on Y takes over through listening and learning, and B
    announces the change with a notification BPDU."""
    x_bpdus = root_bpdus(1, 20_000 * MS, 80_000 * MS)
    y_bpdus = root_bpdus(2, 20_000 * MS, 200_000 * MS)
    hosts = [("X", "02:00:00:00:0e:01", None, x_bpdus), ("Y", "02:00:00:00:0e:02", None, y_bpdus)]
    hub, machine, pcaps = three_segment_bridge(lab, tmp_path, hosts)
    try:
        machine.run("ifconfig bridge0 create && brconfig bridge0 add le0 add le1 stp le0 stp le1 up && "
                    "ifconfig le0 up && ifconfig le1 up")
        machine.run("sleep 8")
        assert port_states(machine) == {"le0": "listening", "le1": "listening"}  # neither done with delay yet
        machine.run("sleep 20")  # to about 36 s: the root has spoken since 20 s
        states = port_states(machine)
        assert states["le1"] == "blocking" and states["le0"] != "blocking", states
        machine.run("sleep 100")  # X silent after 78 s: aged out at 98 s, forwarding on Y from 128 s
        states = port_states(machine)
        assert states["le1"] == "forwarding", states
        machine.halt()
    finally:
        hub.close()

    # B's BPDUs on X name B as the root while it is alone, and the scripted root, at B's cost of 55, once B's
    # port there has become the designated one for X.
    ours = stp_fields(pcaps["X"], "stp.type == 0x00 && eth.src == 08:00:2b:00:00:10", "stp.root.prio",
                      "stp.root.hw", "stp.root.cost", "eth.len")
    assert {tuple(fields) for fields in ours} == {("32768", "08:00:2b:00:00:10", "0", "38"),
                                                  ("4096", ROOT_ID[1], "55", "38")}, ours
    assert not stp_fields(pcaps["X"], "_ws.malformed", "frame.number")
    # Once the root has spoken, B sends nothing on Y until Y becomes its root port; then a notification.
    tcn = stp_fields(pcaps["Y"], "stp.type == 0x80 && eth.src == 08:00:2b:00:00:11", "frame.time_relative")
    assert tcn, "no notification BPDU"
    for segment in ("X", "Y"):
        assert len(stp_fields(pcaps[segment], "frame", "frame.number")) < 500  # no storm


def test_a_topology_change_lasts_max_age_and_forward_delay_at_their_largest(lab, tmp_path):
    """B, the root, hears a topology change notification on X at 20 s and sets the change flag in its BPDUs
    for max age and forward delay together: 510 s at 255 s each, which in 16 bits of 1/256 s wrapped round
    to 254 s."""
    from scapy.all import LLC, Dot3, Raw

    tcn = Dot3(dst="01:80:c2:00:00:00", src="02:00:00:00:0e:01") / LLC(dsap=0x42, ssap=0x42, ctrl=3) / Raw(
        b"\x00\x00\x00\x80")
    hub, machine, pcaps = three_segment_bridge(lab, tmp_path, [("X", "02:00:00:00:0e:01", None,
                                                                [(20_000 * MS, padded(tcn))])])
    try:
        machine.run("ifconfig bridge0 create && brconfig bridge0 add le0 add le1 stp le0 stp le1 "
                    "maxage 255 fwddelay 255 up && ifconfig le0 up && ifconfig le1 up")
        machine.run("sleep 300", seconds=900)
        machine.halt()
    finally:
        hub.close()

    flags = stp_fields(pcaps["X"], "stp.type == 0x00 && eth.src == 08:00:2b:00:00:10", "frame.time_relative",
                       "stp.flags.tc")
    changed = [float(when) for when, tc in flags if tc in ("1", "True")]
    assert changed and min(changed) < 25, flags
    assert max(float(when) for when, _ in flags) > 290, flags  # the BPDUs went on past 254 s after the change
    assert max(changed) > 290, flags


def test_information_past_max_age_is_not_passed_on(lab, tmp_path):
    """A root whose BPDUs on X carry a message age of 255.5 s, far past its max age of 20 s: B may take
    them for a second, but never passes them on to Y as young information, and stays the root there."""
    from scapy.all import LLC, STP, Dot3

    frames = []
    for when in range(20_000 * MS, 40_000 * MS, 2_000 * MS):
        bpdu = Dot3(dst="01:80:c2:00:00:00", src="02:00:00:00:0e:01") / LLC(dsap=0x42, ssap=0x42, ctrl=3) / STP(
            rootid=ROOT_ID[0], rootmac=ROOT_ID[1], pathcost=0, bridgeid=ROOT_ID[0], bridgemac=ROOT_ID[1],
            portid=0x8001, age=255.5, maxage=20, hellotime=2, fwddelay=15)
        frames.append((when, padded(bpdu)))
    hub, machine, pcaps = three_segment_bridge(lab, tmp_path, [("X", "02:00:00:00:0e:01", None, frames)])
    try:
        machine.run("ifconfig bridge0 create && brconfig bridge0 add le0 add le1 stp le0 stp le1 up && "
                    "ifconfig le0 up && ifconfig le1 up")
        machine.run("sleep 30")
        machine.halt()
    finally:
        hub.close()

    assert len(stp_fields(pcaps["X"], "stp.type == 0x00 && eth.src == 02:00:00:00:0e:01", "frame.number")) > 5
    ours = stp_fields(pcaps["Y"], "stp.type == 0x00 && eth.src == 08:00:2b:00:00:11", "stp.root.hw",
                      "stp.msg_age")
    assert ours, "no BPDU on Y"
    assert {root for root, _ in ours} == {"08:00:2b:00:00:10"}, ours


def test_vlan_frames_on_the_wire_against_a_tagging_host(lab, tmp_path):
    """vlan0 (tag 5 on le0) pings a scripted host that speaks tag 5: 1,500-byte packets cross as 1,518-byte
    tagged frames, as tshark reads them. The same host's echo request for vlan0's address, tagged 6, finds no
    interface and goes unanswered."""
    from scapy.all import ARP, ICMP, IP, Dot1Q, Ether

    host_mac, host_ip, our_ip = "02:00:00:00:00:05", "10.5.0.2", "10.5.0.1"

    def host(arrival, frame):
        packet = Ether(frame)
        if Dot1Q not in packet or packet[Dot1Q].vlan != 5:
            return []
        if ARP in packet and packet[ARP].op == 1 and packet[ARP].pdst == host_ip:
            return [padded(Ether(src=host_mac, dst=packet.src) / Dot1Q(vlan=5) / ARP(
                op=2, hwsrc=host_mac, psrc=host_ip, hwdst=packet.src, pdst=packet[ARP].psrc))]
        if ICMP in packet and packet[IP].dst == host_ip and packet[ICMP].type == 8:
            return [padded(Ether(src=host_mac, dst=packet.src) / Dot1Q(vlan=5) / IP(src=host_ip, dst=our_ip) /
                           ICMP(type=0, id=packet[ICMP].id, seq=packet[ICMP].seq) / packet[ICMP].payload)]
        return []

    pcap = tmp_path / "lan.pcap"
    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": pcap})
    peer = Peer(hub.path, "lan", host_mac, respond=host)
    stray = Ether(src=host_mac, dst="08:00:2b:00:00:10") / Dot1Q(vlan=6) / IP(src=host_ip, dst=our_ip) / ICMP(id=99)
    peer.send_at(30_000 * MS, padded(stray))
    peer.start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac=08:00:2b:00:00:10"])
    try:
        machine.run("ifconfig le0 up && ifconfig vlan0 create && ifconfig vlan0 vlan 5 vlanif le0 && "
                    f"ifconfig vlan0 inet {our_ip}/24")
        machine.run(f"ping -c 2 -s 1472 {host_ip}")
        machine.run("sleep 30")  # past the stray frame
        machine.halt()
    finally:
        hub.close()
    assert set(tshark(pcap, "icmp && eth.src == 08:00:2b:00:00:10", "vlan.id")) == {"5"}
    assert set(tshark(pcap, "icmp.type == 8 && ip.len == 1500", "frame.len")) == {"1518"}
    assert len(tshark(pcap, "icmp.type == 0 && vlan.id == 5 && ip.len == 1500")) == 2
    assert len(tshark(pcap, "icmp.type == 8 && icmp.ident == 99")) == 1
    assert tshark(pcap, "icmp.type == 0 && icmp.ident == 99") == []
    assert tshark(pcap, "_ws.malformed") == []


def test_a_vlan_configured_again_hears_its_neighbours(lab, tmp_path):
    """vlan0 (tag 5 on le0) is given an IPv6 address, taken off its parent and put back, and given the address
    again. A scripted host that speaks tag 5 answers vlan0's echo requests only once it has found vlan0 by a
    solicitation to vlan0's solicited-node group, which le0's multicast filter must let in: the groups left
    the filter with the parent, and an address kept across the change joined none of them again."""
    from scapy.all import ICMPv6EchoReply, ICMPv6EchoRequest, ICMPv6ND_NA, ICMPv6ND_NS, ICMPv6NDOptDstLLAddr, \
        ICMPv6NDOptSrcLLAddr, IPv6, Dot1Q, Ether, in6_getnsma, in6_getnsmac, inet_pton, socket

    host_mac, host_ip, our_ip, our_mac = "02:00:00:00:00:05", "2001:db8:5::1", "2001:db8:5::2", "08:00:2b:00:00:10"
    waiting = []  # echo requests held until vlan0 answers the host's solicitation

    def tagged(packet):
        return padded(Ether(src=host_mac, dst=packet[0]) / Dot1Q(vlan=5) / packet[1])

    def host(arrival, frame):
        packet = Ether(frame)
        if Dot1Q not in packet or packet[Dot1Q].vlan != 5 or IPv6 not in packet:
            return []
        if ICMPv6ND_NS in packet and packet[ICMPv6ND_NS].tgt == host_ip and packet[IPv6].src != "::":
            return [tagged((packet.src, IPv6(src=host_ip, dst=packet[IPv6].src) /
                            ICMPv6ND_NA(tgt=host_ip, R=0, S=1, O=1) / ICMPv6NDOptDstLLAddr(lladdr=host_mac)))]
        if ICMPv6EchoRequest in packet and packet[IPv6].dst == host_ip:
            waiting.append(packet)
            group = socket.inet_ntop(socket.AF_INET6, in6_getnsma(inet_pton(socket.AF_INET6, our_ip)))
            return [tagged((in6_getnsmac(inet_pton(socket.AF_INET6, group)), IPv6(src=host_ip, dst=group) /
                            ICMPv6ND_NS(tgt=our_ip) / ICMPv6NDOptSrcLLAddr(lladdr=host_mac)))]
        if ICMPv6ND_NA in packet and packet[ICMPv6ND_NA].tgt == our_ip:
            replies = [tagged((our_mac, IPv6(src=host_ip, dst=our_ip) /
                               ICMPv6EchoReply(id=p[ICMPv6EchoRequest].id, seq=p[ICMPv6EchoRequest].seq,
                                               data=p[ICMPv6EchoRequest].data))) for p in waiting]
            waiting.clear()
            return replies
        return []

    pcap = tmp_path / "lan.pcap"
    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": pcap})
    Peer(hub.path, "lan", host_mac, respond=host).start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={our_mac}"])
    try:
        machine.run("ifconfig le0 up && ifconfig vlan0 create && ifconfig vlan0 vlan 5 vlanif le0 && "
                    f"ifconfig vlan0 inet6 {our_ip}/64 && sleep 3")
        machine.run(f"ifconfig vlan0 -vlanif && ifconfig vlan0 vlan 5 vlanif le0 && "
                    f"ifconfig vlan0 inet6 {our_ip}/64 && sleep 3")
        output = machine.run(f"ping6 -c 3 {host_ip}", status=None, seconds=60)
        machine.halt()
    finally:
        hub.close()
    assert len(tshark(pcap, "icmpv6.type == 135 && eth.src == 02:00:00:00:00:05")) >= 1
    assert len(tshark(pcap, "icmpv6.type == 129 && vlan.id == 5")) >= 1, output
    assert re.search(r"[1-3] packets received", output), output


@pytest.mark.parametrize("parent", ["le0", "le1"])
def test_a_vlan_configured_again_keeps_its_ipv4_groups(lab, tmp_path, parent):
    """A program on vlan0 (tag 5 on le0) joins 239.1.2.3, takes vlan0 off le0 and puts it on le0 again or on
    le1, on a segment of its own. Scripted hosts that speak tag 5 answer each of its asking datagrams with
    three to the group, which the parent's multicast filter must let in after the move as before: the group
    is still joined, and it is reported on the new link."""
    from scapy.all import IP, UDP, Dot1Q, Ether

    def host(mac):
        def respond(arrival, frame):
            packet = Ether(frame)
            if Dot1Q not in packet or packet[Dot1Q].vlan != 5 or UDP not in packet or packet[UDP].dport != 5001:
                return []
            return [padded(Ether(src=mac, dst="01:00:5e:01:02:03") / Dot1Q(vlan=5) /
                           IP(src="10.5.0.1", dst="239.1.2.3", ttl=1) / UDP(sport=5001, dport=5000) /
                           f"to the group {n}") for n in range(3)]
        return respond

    pcaps = {"X": tmp_path / "x.pcap", "Y": tmp_path / "y.pcap"}
    hub = Hub(tmp_path / "hub", members=4, pcaps=pcaps)
    for segment, mac in (("X", "02:00:00:00:00:05"), ("Y", "02:00:00:00:00:06")):
        Peer(hub.path, segment, mac, respond=host(mac)).start()
    options = ["--net", f"builtin=hub:{hub.path}#X,mac={MEMBER_MACS['le0']}", "--card", "1:PMAD-AA",
               "--net", f"slot1=hub:{hub.path}#Y,mac={MEMBER_MACS['le1']}"]
    machine = lab.boot(board="5000/240", options=options)
    try:
        machine.run("ifconfig le0 up && ifconfig le1 up && ifconfig vlan0 create && ifconfig vlan0 vlan 5 vlanif le0 "
                    "&& ifconfig vlan0 inet 10.5.0.2/24")
        output = machine.run(f"/tests/net/vlan_groups moved_{'back' if parent == 'le0' else 'to_le1'}", status=None)
        machine.halt()
    finally:
        hub.close()
    new = pcaps["X" if parent == "le0" else "Y"]
    assert len(tshark(new, "udp.dstport == 5001 && vlan.id == 5")) == (2 if parent == "le0" else 1)
    assert "received 3 before, 3 after" in output, output
    if parent == "le1":
        assert tshark(new, "igmp.type == 0x16 && igmp.maddr == 239.1.2.3 && vlan.id == 5"), "not reported"

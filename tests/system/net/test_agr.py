"""Link aggregation: two LANCE ports of one machine joined in agr0 against a scripted LACP partner on the
two segments of a hub, the slow-protocol frames on each segment judged by tshark."""

import re
import struct
import subprocess

from net.hub import Hub, Peer

PORT_MACS = {"le0": "08:00:2b:00:00:10", "le1": "08:00:2b:00:00:11"}
SEGMENTS = {"le0": "X", "le1": "Y"}
HOST_MAC, HOST_IP, OUR_IP = "02:00:00:00:0a:00", "10.0.0.10", "10.0.0.2"
SLOW = bytes.fromhex("0180c2000002")
MS = 1_000_000


def mac(text):
    return bytes.fromhex(text.replace(":", ""))


def lacpdu(src, actor, partner, version=1, tlv_lengths=(20, 20, 16, 0), size=124):
    """An LACPDU; actor and partner are (system priority, system, key, port priority, port, state)."""
    def info(fields):
        priority, system, key, port_priority, port, state = fields
        return struct.pack(">H6sHHHB3x", priority, system, key, port_priority, port, state)

    body = bytes([1, version, 1, tlv_lengths[0]]) + info(actor) + bytes([2, tlv_lengths[1]]) + info(partner)
    body += bytes([3, tlv_lengths[2]]) + bytes(14) + bytes([0, tlv_lengths[3]])
    frame = SLOW + src + b"\x88\x09" + body
    return (frame + bytes(124))[:size]


def marker(src, tlv_type, port, system, xid):
    body = bytes([2, 1, tlv_type, 16]) + struct.pack(">H6sI2x", port, system, xid) + bytes(2)
    return (SLOW + src + b"\x88\x09" + body + bytes(124))[:124]


def actor_of(frame):
    """The actor field of a received LACPDU, in the form lacpdu() takes."""
    priority, system, key, port_priority, port, state = struct.unpack(">H6sHHHB", frame[18:33])
    return priority, system, key, port_priority, port, state


class Partner:
    """A bonded host: one system and key, port 1 on X and port 2 on Y, answering every LACPDU with its own
    and ARP and ping on its address."""

    def __init__(self, system=HOST_MAC, key=9, state=0x3d):
        self.system, self.key, self.state = mac(system), key, state

    def responder(self, port):
        from scapy.all import ARP, ICMP, IP, Ether, raw

        def respond(arrival, frame):
            if frame[12:14] == b"\x88\x09" and frame[14] == 1 and len(frame) >= 124:
                ours = (0x8000, self.system, self.key, 0x8000, port, self.state)
                return [lacpdu(mac(HOST_MAC), ours, actor_of(frame))]
            if frame[12:14] == b"\x81\x00":  # answered in kind, on the same VLAN
                tag = frame[14:16]
                return [reply[:12] + b"\x81\x00" + tag + reply[12:] for reply in respond(arrival, frame[:12] + frame[16:])]
            packet = Ether(frame)
            if ARP in packet and packet[ARP].op == 1 and packet[ARP].pdst in (HOST_IP, "10.5.0.10"):
                reply = Ether(src=HOST_MAC, dst=packet.src) / ARP(op=2, hwsrc=HOST_MAC, psrc=packet[ARP].pdst,
                                                                  hwdst=packet.src, pdst=packet[ARP].psrc)
                return [raw(reply) + bytes(max(0, 60 - len(reply)))]
            if ICMP in packet and packet[ICMP].type == 8:
                return [raw(Ether(src=HOST_MAC, dst=packet.src) / IP(src=packet[IP].dst, dst=packet[IP].src) / ICMP(
                    type=0, id=packet[ICMP].id, seq=packet[ICMP].seq) / packet[ICMP].payload)]
            return []

        return respond


def two_port_machine(lab, tmp_path, responders, scheduled=()):
    """A 5000/240 with le0 on segment X and le1 on Y, and a peer on each segment that has a responder."""
    pcaps = {segment: tmp_path / f"{segment}.pcap" for segment in SEGMENTS.values()}
    hub = Hub(tmp_path / "hub", members=2 + len(responders), pcaps=pcaps)
    peers = {}
    for n, (segment, respond) in enumerate(responders.items()):
        peers[segment] = Peer(hub.path, segment, f"02:00:00:00:0b:0{n}", respond=respond)
    for segment, when, frame in scheduled:
        peers[segment].send_at(when, frame)
    for peer in peers.values():
        peer.start()
    options = ["--net", f"builtin=hub:{hub.path}#X,mac={PORT_MACS['le0']}", "--card", "1:PMAD-AA", "--net",
               f"slot1=hub:{hub.path}#Y,mac={PORT_MACS['le1']}"]
    return hub, lab.boot(board="5000/240", options=options), pcaps


def tshark(pcap, expression, *fields):
    words = ["tshark", "-r", str(pcap), "-Y", expression, "-T", "fields"]
    for field in fields or ("frame.number",):
        words += ["-e", field]
    lines = subprocess.run(words, check=True, capture_output=True, text=True).stdout.splitlines()
    return [line.split("\t") for line in lines]


def ports(machine):
    return dict(re.findall(r"\t(le\d)([ a-z]*)\n", machine.run("agrctl agr0")))


def test_ports_join_a_partner_and_carry_traffic(lab, tmp_path):
    """Both ports reach collecting and distributing with the partner's LACPDUs, ping crosses the
    aggregation and a VLAN over it, our LACPDUs name our system and the partner, and a marker request is answered on its own
    port while a marker response is not."""
    partner = Partner()
    # Markers come once the ports are in the aggregation (configured by about 8 s).
    scheduled = [("X", 20_000 * MS, marker(mac(HOST_MAC), 1, 1, mac(HOST_MAC), 0x1234)),
                 ("Y", 20_500 * MS, marker(mac(HOST_MAC), 2, 2, mac(HOST_MAC), 0x5678))]
    hub, machine, pcaps = two_port_machine(lab, tmp_path, {s: partner.responder(n + 1) for n, s in
                                                           enumerate(SEGMENTS.values())}, scheduled)
    try:
        machine.run("ifconfig agr0 create && agrctl agr0 addport le0 addport le1")
        machine.run("ifconfig le0 up && ifconfig le1 up && ifconfig agr0 inet 10.0.0.2/24")
        machine.run("sleep 15")
        assert ports(machine) == {"le0": " collecting distributing", "le1": " collecting distributing"}
        machine.run(f"ping -c 3 {HOST_IP}")
        # A VLAN over the aggregation: its tagged frames cross either port and come back to it.
        machine.run("ifconfig vlan0 create")
        assert "EINVAL" in machine.run("vlanctl vlan0 set 4095 agr0", status=1)
        assert "ENOENT" in machine.run("vlanctl vlan0 set 5 le9", status=1)
        machine.run("vlanctl vlan0 set 5 agr0 && ifconfig agr0 up && ifconfig vlan0 inet 10.5.0.2/24")
        assert machine.run("vlanctl vlan0") == "vlan0: vlan 5 parent agr0\n"
        machine.run("ping -c 2 10.5.0.10")
        machine.run("vlanctl vlan0 unset")
        assert machine.run("vlanctl vlan0") == "vlan0: no parent\n"
        machine.run("ifconfig vlan0 destroy")
        # A port in an aggregation refuses address changes; leaving gives it its own address back.
        machine.run("ifconfig le1 inet 10.1.0.2/24", status=None)
        assert machine.status != 0
        machine.run("agrctl agr0 remport le1")
        assert ports(machine) == {"le0": " collecting distributing"}
        machine.run("agrctl agr0 remport le1", status=None)
        assert machine.status != 0
        machine.run("ifconfig agr0 destroy", status=None)
        assert machine.status != 0
        machine.halt()
    finally:
        hub.close()

    x, y = pcaps["X"], pcaps["Y"]
    ours = "lacp && eth.src == {}"
    fields = ("lacp.actor.sysid", "lacp.actor.key", "lacp.actor.port", "lacp.partner.sysid", "lacp.partner.key",
              "lacp.actor.state", "frame.len")
    sent = tshark(x, ours.format(PORT_MACS["le0"]), *fields)
    assert sent, "no LACPDU from le0"
    # Every port carries the aggregation's address (le0's): that is the system both ports name.
    assert {row[0] for row in sent} == {PORT_MACS["le0"]}
    assert all(row[6] == "124" for row in sent)
    synced = [row for row in sent if row[3] == HOST_MAC and row[4] == "9"]
    assert synced and int(synced[-1][5], 16) & 0x3d == 0x3d, synced[-1:]
    on_y = tshark(y, ours.format(PORT_MACS["le1"]), *fields)
    assert on_y and {row[0] for row in on_y} == {PORT_MACS["le0"]}
    assert {row[1] for row in on_y} == {row[1] for row in sent}  # one key: one aggregator
    assert {row[2] for row in on_y}.isdisjoint({row[2] for row in sent})
    responses = tshark(x, "marker.tlvType == 2", "eth.src", "marker.requesterTransId", "marker.requesterPort")
    assert responses == [[PORT_MACS["le0"], "4660", "1"]]
    assert tshark(y, f"marker && eth.src == {PORT_MACS['le1']}") == []
    # One flow hashes to one port: all three requests leave through the same one.
    requests = [len(tshark(pcap, f"icmp.type == 8 && ip.src == {OUR_IP}")) for pcap in (x, y)]
    assert sorted(requests) == [0, 3]
    assert tshark(x, "vlan.id == 5 && icmp.type == 8") + tshark(y, "vlan.id == 5 && icmp.type == 8")


def test_malformed_and_looped_pdus_leave_a_port_defaulted(lab, tmp_path):
    """On X only LACPDUs of 123 and 125 bytes, with a TLV length of 19, or naming our own system arrive:
    le0 ignores them, becomes defaulted with the administrative partner and still distributes. On Y the
    partner speaks version 2, which is accepted. Wrong port requests are refused by name."""
    ours = (0x8000, mac(PORT_MACS["le0"]), 0x20, 0x8000, 1, 0x3d)
    theirs = (0x8000, mac(HOST_MAC), 9, 0x8000, 1, 0x3d)
    bad = [lacpdu(mac(HOST_MAC), theirs, ours, size=123), lacpdu(mac(HOST_MAC), theirs, ours, size=125),
           lacpdu(mac(HOST_MAC), theirs, ours, tlv_lengths=(20, 19, 16, 0)), lacpdu(mac(HOST_MAC), ours, theirs)]
    scheduled = [("X", (8_000 + 250 * n) * MS, bad[n % len(bad)]) for n in range(60)]

    def version_two(arrival, frame):
        if frame[12:14] == b"\x88\x09" and frame[14] == 1 and len(frame) >= 124:
            return [lacpdu(mac(HOST_MAC), (0x8000, mac(HOST_MAC), 9, 0x8000, 2, 0x3d), actor_of(frame), version=2)]
        return []

    hub, machine, pcaps = two_port_machine(lab, tmp_path, {"X": None, "Y": version_two}, scheduled)
    try:
        machine.run("ifconfig agr0 create && ifconfig agr1 create && agrctl agr0 addport le0 addport le1")
        refusals = {"agrctl agr0 addport le0": "EBUSY", "agrctl agr0 addport le9": "ENOENT",
                    "agrctl agr0 addport agr1": "EINVAL", "agrctl agr1 remport le0": "EINVAL",
                    "agrctl agr1 addport lo0": "EPROTONOSUPPORT", "agrctl agr1 remport le9": "ENOENT"}
        for command, error in refusals.items():
            assert error in machine.run(command, status=1), command
        machine.run("ifconfig le0 up && ifconfig le1 up && ifconfig agr0 up && sleep 20")
        assert ports(machine) == {"le0": " collecting distributing", "le1": " collecting distributing"}
        machine.run("agrctl agr0 remport le0 remport le1 && ifconfig agr0 destroy && ifconfig agr1 destroy")
        machine.halt()
    finally:
        hub.close()

    fields = ("lacp.actor.state", "lacp.partner.sysid", "lacp.partner.key", "lacp.partner.sys_priority")
    on_x = tshark(pcaps["X"], f"lacp && eth.src == {PORT_MACS['le0']}", *fields)
    last = on_x[-1]
    assert int(last[0], 16) & 0x40 and last[1:] == ["00:00:00:00:00:00", "0", "65535"], last
    assert all(row[1] != HOST_MAC for row in on_x)
    on_y = tshark(pcaps["Y"], f"lacp && eth.src == {PORT_MACS['le1']}", *fields)
    assert on_y[-1][1:3] == [HOST_MAC, "9"] and not int(on_y[-1][0], 16) & 0x40, on_y[-1]


def test_hostile_slow_frames_during_port_changes_leave_nothing_behind(lab, tmp_path):
    """Seeded slow-protocol frames of every subtype and length, LACPDUs and markers among them, arrive on X
    while le0 leaves and joins the aggregation again and again; then everything is taken apart. The kernel
    lives and the mbufs in use return to their count."""
    import random

    rng = random.Random(22)
    frames = []
    for n in range(3000):
        kind = n % 3
        if kind == 0:
            frame = lacpdu(rng.randbytes(6), (rng.randrange(65536), rng.randbytes(6), rng.randrange(65536), 1,
                                              rng.randrange(65536), rng.randrange(256)),
                           (0x8000, rng.randbytes(6), 0, 0, 0, rng.randrange(256)),
                           version=rng.randrange(4), size=rng.choice([124, 124, 60, 123, 125, 200]))
        elif kind == 1:
            frame = marker(mac(HOST_MAC), rng.randrange(4), rng.randrange(65536), rng.randbytes(6), n)
        else:
            frame = SLOW + mac(HOST_MAC) + b"\x88\x09" + bytes([rng.randrange(5)]) + rng.randbytes(
                rng.randrange(0, 200))
        frames.append(("X", (12_000 + n) * MS // 2, frame + bytes(max(0, 60 - len(frame)))))
    partner = Partner()
    hub, machine, pcaps = two_port_machine(lab, tmp_path, {"X": partner.responder(1), "Y": partner.responder(2)},
                                           frames)
    try:
        steps = ["ifconfig agr0 create && agrctl agr0 addport le0 addport le1",
                 "ifconfig le0 up && ifconfig le1 up && ifconfig agr0 up",
                 "for i in 1 2 3 4 5 6; do agrctl agr0 remport le0 && agrctl agr0 addport le0 && sleep 1; done",
                 "sleep 3 && agrctl agr0 remport le0 remport le1 && ifconfig agr0 destroy",
                 "ifconfig le0 down && ifconfig le1 down && sleep 2"]
        counts = [machine.run("sysctl kern.mbuf.stats")]
        for step in steps:
            machine.run(step)
        counts.append(machine.run("sysctl kern.mbuf.stats"))
        machine.halt()
    finally:
        hub.close()
    assert counts[0] == counts[1], counts
    assert len(tshark(pcaps["X"], f"eth.src == {HOST_MAC} && slow")) > 2000


def test_static_round_robin_aggregation(lab, tmp_path):
    """With link1 no LACPDU is sent: both ports default to the administrative partner and distribute. With
    link0 frames take the ports in turn, so one flow's requests leave through both."""
    partner = Partner()
    hub, machine, pcaps = two_port_machine(lab, tmp_path, {"X": partner.responder(1), "Y": partner.responder(2)})
    try:
        machine.run("ifconfig agr0 create && ifconfig agr0 link0 link1 && agrctl agr0 addport le0 addport le1")
        machine.run("ifconfig le0 up && ifconfig le1 up && ifconfig agr0 inet 10.0.0.2/24 && sleep 8")
        assert ports(machine) == {"le0": " collecting distributing", "le1": " collecting distributing"}
        machine.run(f"ping -c 4 {HOST_IP}")
        # Without ports the interface is bare again, and it can then be destroyed and made anew.
        machine.run("agrctl agr0 remport le0 remport le1")
        assert ports(machine) == {}
        assert "address:" not in machine.run("ifconfig agr0")
        machine.run("ifconfig agr0 destroy && ifconfig agr0 create && agrctl agr0 addport le1")
        assert ports(machine) == {"le1": ""}
        machine.run("ifconfig agr0 destroy", status=None)
        assert machine.status != 0
        machine.run("agrctl agr0 remport le1 && ifconfig agr0 destroy")
        machine.halt()
    finally:
        hub.close()
    # Other frames (ARP, neighbour discovery) take turns too, so the split need not be even.
    requests = [len(tshark(pcap, f"icmp.type == 8 && ip.src == {OUR_IP}")) for pcap in pcaps.values()]
    assert sum(requests) == 4 and min(requests) >= 1, requests
    assert all(tshark(pcap, "lacp") == [] for pcap in pcaps.values())


def test_a_port_that_joins_while_the_ports_are_listed_is_listed(lab, tmp_path):
    hub, machine, _ = two_port_machine(lab, tmp_path, {})
    try:
        machine.guest("net/agr_ports")
        machine.halt()
    finally:
        hub.close()

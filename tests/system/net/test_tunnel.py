"""gif and stf tunnels against a far end played by scapy on the hub: it takes the guest's outer packets
apart, answers the echo requests inside them in the same encapsulation, and sends forged ones on request.
tshark judges the segment's capture.

The host kernel has no IP-in-IP or SIT devices, so the far end is scapy's encoding of the same packets."""

import re
import subprocess

from net.hub import guest_with_scripted_peer

GUEST_MAC, PEER_MAC = "08:00:2b:00:00:21", "02:00:00:00:00:22"
GUEST4, PEER4, FAR4 = "192.0.2.1", "192.0.2.2", "198.51.100.1"
TRIGGER4 = "192.0.2.3"  # a ping to it asks the peer for one tunnel packet from PEER4
GUEST6, PEER6 = "2001:db8::1", "2001:db8::2"
GUEST_6TO4, FAR_6TO4 = "2002:c000:201::1", "2002:c633:6401::1"
FORGE_SIZE = 321  # a plain ping of this size asks the peer for the forged 6to4 packets
ECN_SIZE = 123  # an inner echo request of this size is answered with ECN 10 in the outer header
FORGED_SOURCES = ["127.0.0.1", "0.1.2.3", "224.0.0.5", "169.254.1.1", "172.20.0.1"]
GENUINE_ID = 77


def far_end():
    from scapy.all import (ARP, ICMP, IP, Ether, ICMPv6EchoReply, ICMPv6EchoRequest, ICMPv6ND_NA, ICMPv6ND_NS,
                           ICMPv6NDOptDstLLAddr, IPv6, raw)

    def frame(packet):
        data = raw(Ether(src=PEER_MAC, dst=GUEST_MAC) / packet)
        return data + bytes(max(0, 60 - len(data)))

    def answer(inner):
        """The echo reply to an inner request, or None."""
        if IP in inner and ICMP in inner and inner[ICMP].type == 8:
            return IP(src=inner[IP].dst, dst=inner[IP].src) / ICMP(type=0, id=inner[ICMP].id,
                                                                   seq=inner[ICMP].seq) / inner[ICMP].payload
        if IPv6 in inner and ICMPv6EchoRequest in inner:
            request = inner[ICMPv6EchoRequest]
            return IPv6(src=inner[IPv6].dst, dst=inner[IPv6].src) / ICMPv6EchoReply(id=request.id, seq=request.seq,
                                                                                   data=request.data)
        return None

    def ecn_of(inner):
        return 2 if len(raw(inner)) == 20 + 8 + ECN_SIZE or len(raw(inner)) == 40 + 8 + ECN_SIZE else 0

    def forged():
        out = []
        for n, source in enumerate(FORGED_SOURCES):
            out.append(IP(src=source, dst=GUEST4) / IPv6(src=FAR_6TO4, dst=GUEST_6TO4) / ICMPv6EchoRequest(id=n + 1))
        for n, source in enumerate(["fe80::1", "::ffff:192.0.2.1"]):
            out.append(IP(src=FAR4, dst=GUEST4) / IPv6(src=source, dst=GUEST_6TO4) / ICMPv6EchoRequest(id=n + 10))
        out.append(IP(src=FAR4, dst=GUEST4) / IPv6(src=FAR_6TO4, dst=GUEST_6TO4) / ICMPv6EchoRequest(id=GENUINE_ID))
        return [frame(packet) for packet in out]

    def respond(arrival, data):
        packet = Ether(data)
        if ARP in packet and packet[ARP].op == 1 and packet[ARP].pdst in (PEER4, TRIGGER4):
            return [frame(ARP(op=2, hwsrc=PEER_MAC, psrc=packet[ARP].pdst, hwdst=packet.src, pdst=packet[ARP].psrc))]
        if IP in packet and ICMP in packet and packet[IP].dst == TRIGGER4 and packet[ICMP].type == 8:
            return [frame(IP(src=PEER4, dst=GUEST4, proto=4) / IP(src="10.1.0.2", dst="10.1.0.1") / ICMP(id=55))]
        if ICMPv6ND_NS in packet and packet[ICMPv6ND_NS].tgt == PEER6:
            return [frame(IPv6(src=PEER6, dst=packet[IPv6].src) / ICMPv6ND_NA(tgt=PEER6, R=0, S=1, O=1) /
                          ICMPv6NDOptDstLLAddr(lladdr=PEER_MAC))]
        if IP in packet and packet[IP].proto in (4, 41):
            outer = packet[IP]
            reply = answer(outer.payload)
            if reply is None:
                return []
            tos = ecn_of(outer.payload)
            return [frame(IP(src=outer.dst, dst=outer.src, proto=outer.proto, tos=tos) / reply)]
        if IPv6 in packet and packet[IPv6].nh in (4, 41):
            outer = packet[IPv6]
            reply = answer(outer.payload)
            if reply is None:
                return []
            return [frame(IPv6(src=outer.dst, dst=outer.src, nh=outer.nh, tc=ecn_of(outer.payload)) / reply)]
        if IP in packet and ICMP in packet and packet[ICMP].type == 8 and len(packet[ICMP].payload) == FORGE_SIZE:
            return forged()
        return []

    return respond


def tshark(pcap, expression, *fields):
    words = ["tshark", "-r", str(pcap), "-o", "ip.check_checksum:TRUE", "-Y", expression, "-T", "fields"]
    for field in fields or ("frame.number",):
        words += ["-e", field]
    out = subprocess.run(words, check=True, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines() if line]


def in_packets(machine, name):
    for line in machine.run("netstat -i").splitlines():
        words = line.split()
        if words and words[0] == name:
            return int(words[2])
    raise AssertionError(f"{name} is not listed")


def no_gif(machine):
    return int(re.search(r"\t(\d+) packets for gif\n", machine.run("netstat -s"))[1])


def two_tunnels(machine):
    """le0 on the LAN, gif0 to the far end over IPv4 (inner IPv4 and IPv6), gif1 over IPv6 (inner IPv4)."""
    machine.run(f"ifconfig le0 inet {GUEST4}/24 up && ifconfig le0 inet6 {GUEST6}/64")
    machine.run(f"ifconfig gif0 create && tunnelctl gif0 tunnel {GUEST4} {PEER4}")
    machine.run("ifconfig gif0 inet 10.1.0.1 10.1.0.2 && ifconfig gif0 inet6 fd01::1/64")
    machine.run(f"ifconfig gif1 create && tunnelctl gif1 tunnel {GUEST6} {PEER6}")
    machine.run("ifconfig gif1 inet 10.2.0.1 10.2.0.2")


def test_gif_in_four_combinations_and_stf_with_their_refusals(lab, tmp_path):
    """gif0 (outer IPv4) and gif1 (outer IPv6) carry ping in both inner families; link flag 1 takes the
    outer ECN mark into inner headers whose checksum stays good; the configuration requests refuse what they
    must; a third nested gif is stopped with EIO; stf0 reaches a 6to4 site and drops forged packets."""
    hub, pcap, machine = guest_with_scripted_peer(lab, tmp_path, GUEST_MAC, PEER_MAC, far_end())
    try:
        two_tunnels(machine)
        machine.run("ifconfig gif1 inet6 fd02::1/64")
        assert machine.run("tunnelctl gif0") == f"gif0: tunnel {GUEST4} --> {PEER4}\n"
        assert machine.run("tunnelctl gif1 source6") == f"{GUEST6}\n"
        assert "EINVAL" in machine.run("tunnelctl gif1 source", status=1)  # 28 bytes do not fit in 16
        machine.run("ping -c 2 10.1.0.2 && ping6 -c 2 fd01::2 && ping -c 2 10.2.0.2 && ping6 -c 2 fd02::2")
        # The peer marks the outer header of these replies with ECN 10: the inner header becomes 11 with a
        # good checksum, or ping would hear nothing.
        machine.run("ifconfig gif0 link1 && ifconfig gif1 link1")
        machine.run(f"ping -c 1 -s {ECN_SIZE} 10.1.0.2 && ping -c 1 -s {ECN_SIZE} 10.2.0.2")
        machine.run("ifconfig gif0 -link1 && ifconfig gif1 -link1")

        # With IPv6 outer headers, path-MTU setting 0 fragments a 1,400-byte inner packet to 1,280 bytes;
        # setting 1 sends it whole.
        machine.run("ifconfig gif1 mtu 1500")
        machine.run("ping -c 1 -s 1372 10.2.0.2", status=None)
        machine.run("sysctl -w net.interfaces.gif1.pmtu=1 && ping -c 1 -s 1372 10.2.0.2")

        # A tunnel packet whose outer source is routed through another interface is dropped and counted,
        # unless link flag 2 is set.
        machine.run(f"route add -host {PEER4} 10.1.0.2")  # through gif0
        dropped, taken = no_gif(machine), in_packets(machine, "gif0")
        machine.run(f"ping -c 1 {TRIGGER4}", status=None)
        assert (no_gif(machine), in_packets(machine, "gif0")) == (dropped + 1, taken)
        machine.run(f"ifconfig gif0 link2 && ping -c 1 {TRIGGER4}", status=None)
        assert (no_gif(machine), in_packets(machine, "gif0")) == (dropped + 1, taken + 1)
        machine.run(f"ifconfig gif0 -link2 && route delete -host {PEER4}")

        refusals = {
            f"tunnelctl gif2 tunnel {GUEST4} {PEER4}": "EADDRNOTAVAIL",
            f"tunnelctl gif2 tunnel {GUEST4} {PEER6}": "EINVAL",
            f"tunnelctl gif2 tunnel6 {GUEST4} {PEER4}": "EAFNOSUPPORT",
            f"tunnelctl gif2 tunnel4 {GUEST6} {PEER6}": "EAFNOSUPPORT",
            "tunnelctl gif2 source": "EADDRNOTAVAIL",
            "ifconfig gif2 mtu 1279": "EINVAL",
            "ifconfig gif2 mtu 8193": "EINVAL",
            "sysctl -w net.interfaces.gif2.pmtu=2": "Invalid argument",
            "sysctl -w net.inet6.ip6.gifpmtu=-1": "Invalid argument",
        }
        machine.run("ifconfig gif2 create")
        for command, error in refusals.items():
            assert error in machine.run(command, status=None), command
            assert machine.status != 0, command
        machine.run(f"tunnelctl gif2 tunnel {PEER4} {GUEST4} && tunnelctl gif2 deletetunnel")  # swapped: fine
        machine.run("ifconfig gif2 mtu 1280 && ifconfig gif2 mtu 8192 && sysctl -w net.interfaces.gif2.pmtu=-1")
        assert machine.run("tunnelctl gif2") == "gif2: no tunnel\n"

        # Three gifs deep: gif3's outer packets go into gif4, whose outer packets go into gif0.
        machine.run("ifconfig gif3 create && ifconfig gif4 create")
        machine.run("tunnelctl gif4 tunnel 10.1.0.1 10.9.0.2 && ifconfig gif4 inet 10.4.0.1 10.4.0.2")
        machine.run("tunnelctl gif3 tunnel 10.4.0.1 10.8.0.2 && ifconfig gif3 inet 10.3.0.1 10.3.0.2")
        machine.run("route add -host 10.9.0.2 10.1.0.2 && route add -host 10.8.0.2 10.4.0.2")
        machine.run("ping -c 1 10.3.0.2", status=None)
        assert machine.status != 0
        assert "gif0: recursively called too many times(2)" in machine.run("dmesg")
        # A tunnel whose outer destination is routed through itself.
        machine.run(f"tunnelctl gif2 tunnel {GUEST4} 10.5.0.2 && ifconfig gif2 inet 10.5.0.1 10.5.0.2")
        assert "ENETUNREACH" in machine.run("ping -c 1 10.5.0.2", status=None)
        machine.run("ifconfig gif2 destroy && ifconfig gif3 destroy && ifconfig gif4 destroy")

        # 6to4: one interface, a public embedded address only.
        machine.run(f"route add -net 198.51.100.0/24 {PEER4} && ifconfig stf0 create")
        assert "EEXIST" in machine.run("ifconfig stf1 create", status=1)
        assert "EINVAL" in machine.run("ifconfig stf0 inet6 2002:a00:1::1/16", status=1)
        machine.run(f"ifconfig stf0 inet6 {GUEST_6TO4}/16")
        machine.run(f"ping6 -c 2 {FAR_6TO4}")
        before = in_packets(machine, "stf0")
        machine.run(f"ping -c 1 -s {FORGE_SIZE} {PEER4}", status=None)
        machine.run("sleep 1")
        assert in_packets(machine, "stf0") == before + 1  # the genuine one only
        # With link flag 0 stf0 takes nothing: the packets reach raw input, which has no socket for them.
        machine.run(f"ifconfig stf0 link0 && ping -c 1 -s {FORGE_SIZE} {PEER4}", status=None)
        machine.run("sleep 1")
        assert in_packets(machine, "stf0") == before + 1
        machine.run("ifconfig stf0 destroy && ifconfig gif0 destroy && ifconfig gif1 destroy")
        machine.halt()
    finally:
        hub.close()

    # Outer headers: protocol 4 and 41 with TTL 30 over IPv4, next header 4 and 41 with hop limit 30 over
    # IPv6, each holding the guest's request unchanged; 6to4 with TTL 40.
    ours = f"eth.src == {GUEST_MAC}"
    outer4 = tshark(pcap, f"{ours} && ip.src == {GUEST4} && ip.dst == {PEER4} && (ip.proto == 4 || ip.proto == 41)",
                    "ip.proto", "ip.ttl")
    assert {(row[0].split(",")[0], row[1].split(",")[0]) for row in outer4} == {("4", "30"), ("41", "30")}, outer4
    outer6 = tshark(pcap, f"{ours} && ipv6.src == {GUEST6} && ipv6.dst == {PEER6}", "ipv6.nxt", "ipv6.hlim")
    unfragmented = {(row[0].split(",")[0], row[1].split(",")[0]) for row in outer6 if row[0] != "44"}
    assert unfragmented == {("4", "30"), ("41", "30")}, outer6
    inner = tshark(pcap, f"{ours} && (icmp.type == 8 || icmpv6.type == 128)", "ip.dst", "ipv6.dst")
    assert len(inner) >= 10, inner
    assert not tshark(pcap, "ip.checksum.status == 0")
    # 1,400 bytes inside 40: fragments of at most 1,280 bytes with setting 0, one packet of 1,440 with 1.
    big = tshark(pcap, f"{ours} && ipv6.dst == {PEER6} && frame.len > 1000", "frame.len", "ipv6.fraghdr.offset")
    assert big == [[str(14 + 1280), "0"], [str(14 + 40 + 1400), ""]], big
    sixto4 = tshark(pcap, f"{ours} && ip.dst == {FAR4} && !icmp", "ip.proto", "ip.ttl", "ipv6.dst")
    assert sixto4 and all(row == ["41", "40", FAR_6TO4] for row in sixto4), sixto4
    # Only the genuine forged-test request was answered.
    answered = tshark(pcap, f"{ours} && icmpv6.type == 129 && ipv6.dst == {FAR_6TO4}", "icmpv6.echo.identifier")
    assert [int(row[0], 0) for row in answered] == [GENUINE_ID], answered
    # In the second round those from FAR4 went to raw input, which answered that protocol 41 is unknown.
    unreachable = tshark(pcap, f"{ours} && icmp.type == 3 && icmp.code == 2 && ip.dst == {FAR4}", "ip.proto")
    assert unreachable == [["1,41"]] * 3, unreachable


HOSTILE_SIZE = 333  # a plain ping of this size asks the peer for the batch of odd tunnel packets
ODD_IDS = {"options": 101, "fragmented outer": 102, "destination options": 103, "fragmented inner": 104,
           "fragmented inner IPv6": 105, "twenty deep": 106}


def odd_end():
    """A far end that answers ARP and neighbour solicitations and, on request, sends tunnel packets that are
    odd but sound (each holding an echo request that deserves an answer) mixed with broken ones."""
    from scapy.all import (ARP, ICMP, IP, Ether, ICMPv6EchoRequest, ICMPv6ND_NA, ICMPv6ND_NS, ICMPv6NDOptDstLLAddr,
                           IPOption, IPv6, IPv6ExtHdrDestOpt, Raw, fragment, fragment6, raw, IPv6ExtHdrFragment)

    def frame(packet):
        data = raw(Ether(src=PEER_MAC, dst=GUEST_MAC) / packet)
        return data + bytes(max(0, 60 - len(data)))

    def outer4(proto=4, **fields):
        return IP(src=PEER4, dst=GUEST4, proto=proto, **fields)

    def request4(ident, size=16):
        return IP(src="10.1.0.2", dst="10.1.0.1") / ICMP(id=ident) / Raw(bytes(size))

    def batch():
        out = [outer4(options=[IPOption(b"\x01\x01\x01\x00")]) / request4(ODD_IDS["options"])]
        out += fragment(outer4() / request4(ODD_IDS["fragmented outer"], 1000), fragsize=400)
        out.append(IPv6(src=PEER6, dst=GUEST6) / IPv6ExtHdrDestOpt(nh=4) /
                   IP(src="10.2.0.2", dst="10.2.0.1") / ICMP(id=ODD_IDS["destination options"]))
        out += [outer4() / piece for piece in fragment(request4(ODD_IDS["fragmented inner"], 1000), fragsize=400)]
        inner6 = IPv6(src="fd01::2", dst="fd01::1") / IPv6ExtHdrFragment() / ICMPv6EchoRequest(
            id=ODD_IDS["fragmented inner IPv6"], data=bytes(1000))
        out += [outer4(proto=41) / piece for piece in fragment6(inner6, 500)]
        deep = request4(ODD_IDS["twenty deep"])
        for _ in range(20):
            deep = outer4() / deep
        out.append(deep)
        # Broken: inner headers cut short, an inner header length past the packet, an inner total length
        # past the data, an inner header length below the minimum, and the same for 6to4.
        out.append(outer4() / Raw(b"\x45\x00\x00"))
        out.append(outer4(proto=41) / Raw(bytes(10)))
        out.append(IPv6(src=PEER6, dst=GUEST6, nh=4) / Raw(b"\x45\x00\x00\x30\x00"))
        out.append(IPv6(src=PEER6, dst=GUEST6, nh=41) / Raw(b"\x60" + bytes(20)))
        out.append(outer4() / IP(src="10.1.0.2", dst="10.1.0.1", ihl=15) / ICMP(id=1))
        out.append(outer4() / IP(src="10.1.0.2", dst="10.1.0.1", len=1000) / ICMP(id=2))
        out.append(outer4() / IP(src="10.1.0.2", dst="10.1.0.1", ihl=3) / ICMP(id=3))
        out.append(IP(src=FAR4, dst=GUEST4, proto=41) / Raw(b"\x60" + bytes(30)))
        return [frame(packet) for packet in out]

    def respond(arrival, data):
        packet = Ether(data)
        if ARP in packet and packet[ARP].op == 1 and packet[ARP].pdst == PEER4:
            return [frame(ARP(op=2, hwsrc=PEER_MAC, psrc=PEER4, hwdst=packet.src, pdst=packet[ARP].psrc))]
        if ICMPv6ND_NS in packet and packet[ICMPv6ND_NS].tgt == PEER6:
            return [frame(IPv6(src=PEER6, dst=packet[IPv6].src) / ICMPv6ND_NA(tgt=PEER6, R=0, S=1, O=1) /
                          ICMPv6NDOptDstLLAddr(lladdr=PEER_MAC))]
        if (IP in packet and ICMP in packet and packet[IP].proto == 1 and packet[ICMP].type == 8 and
                len(packet[ICMP].payload) == HOSTILE_SIZE):
            return batch()
        return []

    return respond


def test_odd_and_broken_tunnel_packets(lab, tmp_path):
    """Tunnel packets with outer options, fragments outside or inside, an extension header before the inner
    packet and twenty IPv4 layers are each answered; inner packets cut short or with lengths that lie are
    dropped, and the machine goes on."""
    hub, pcap, machine = guest_with_scripted_peer(lab, tmp_path, GUEST_MAC, PEER_MAC, odd_end())
    try:
        two_tunnels(machine)
        machine.run("ifconfig gif0 link2")
        machine.run(f"route add -net 198.51.100.0/24 {PEER4} && ifconfig stf0 create")
        machine.run(f"ifconfig stf0 inet6 {GUEST_6TO4}/16")
        machine.run(f"ping6 -c 1 {PEER6}", status=None)  # neighbour discovery first
        machine.run(f"ping -c 1 -s {HOSTILE_SIZE} {PEER4}", status=None)
        machine.run("sleep 2")
        assert "panic" not in machine.log
        machine.run("ifconfig stf0 destroy && ifconfig gif0 destroy && ifconfig gif1 destroy")
        machine.halt()
    finally:
        hub.close()

    ours = f"eth.src == {GUEST_MAC}"
    replies = tshark(pcap, f"{ours} && (icmp.type == 0 || icmpv6.type == 129)", "icmp.ident", "icmpv6.echo.identifier")
    answered = {int(word, 0) for row in replies for word in row for word in word.split(",") if word}
    missing = {name for name, ident in ODD_IDS.items() if ident not in answered}
    assert not missing, (missing, replies)

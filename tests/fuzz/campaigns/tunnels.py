"""Tunnels under attack, on the test image: a scripted member of the hub sends packets that gif0 (outer
IPv4), gif1 (outer IPv6) and stf0 (6to4) take apart, with inner packets that are more or less wrong, cut
short, fragmented outside or inside, or nested many layers deep. After every batch the shell must answer and
the mbufs and pools be back to their level."""


from campaign import campaign
from campaigns.network import send_hostile_batches
from net.hub import Hub, Peer

PEER_MAC, GUEST_MAC = "02:00:00:00:00:01", "08:00:2b:12:34:56"
GUEST, PEER = "192.0.2.2", "192.0.2.1"
GUEST6, PEER6 = "2001:db8::2", "2001:db8::1"
GUEST_6TO4, FAR4 = "2002:c000:202::1", "198.51.100.1"
INNER4 = ("10.1.0.2", "10.1.0.1")  # gif0's far and near inner addresses; gif1 has 10.2.0.x, IPv6 fd0N::x
LONGEST_NEST = 30


def answer_neighbours(arrival, frame):
    """The peer answers ARP for its address and neighbour solicitations for its IPv6 address."""
    from scapy.all import ARP, IPv6, Ether, ICMPv6ND_NA, ICMPv6ND_NS, ICMPv6NDOptDstLLAddr, raw

    packet = Ether(frame)
    if ARP in packet and packet[ARP].op == 1 and packet[ARP].pdst == PEER:
        reply = Ether(src=PEER_MAC, dst=packet.src) / ARP(op=2, hwsrc=PEER_MAC, psrc=PEER, hwdst=packet.src,
                                                           pdst=packet[ARP].psrc)
        return [raw(reply).ljust(60, b"\0")]
    if ICMPv6ND_NS in packet and packet[ICMPv6ND_NS].tgt == PEER6:
        reply = (Ether(src=PEER_MAC, dst=packet.src) / IPv6(src=PEER6, dst=packet[IPv6].src) /
                 ICMPv6ND_NA(tgt=PEER6, R=0, S=1, O=1) / ICMPv6NDOptDstLLAddr(lladdr=PEER_MAC))
        return [raw(reply).ljust(60, b"\0")]
    return []


def hostile_tunnel_frame(dice):
    """The frames of one tunnel packet, more or less wrong inside."""
    from scapy.all import (ICMP, IP, TCP, UDP, Ether, ICMPv6EchoRequest, IPv6, IPv6ExtHdrDestOpt,
                           IPv6ExtHdrFragment, Raw, fragment, fragment6, fuzz, raw)

    ether = Ether(dst=GUEST_MAC, src=PEER_MAC)
    payload = lambda: Raw(bytes(dice.randrange(256) for _ in range(dice.choice([0, 1, 8, 40, 600]))))

    def inner4(src, dst):
        header = IP(src=src, dst=dst, id=dice.randrange(65536), ttl=dice.choice([1, 64]))
        if dice.randrange(8) == 0:
            header.ihl = dice.randrange(16)
        if dice.randrange(8) == 0:
            header.len = dice.choice([0, 19, 20, 21, 65535, dice.randrange(65536)])
        if dice.randrange(8) == 0:
            header.chksum = dice.randrange(65536)
        if dice.randrange(8) == 0:
            header.tos = dice.randrange(256)
        body = dice.choice([lambda: ICMP(id=dice.randrange(65536)) / payload(),
                            lambda: UDP(dport=dice.choice([7, dice.randrange(65536)])) / payload(),
                            lambda: TCP(dport=dice.randrange(65536), flags="S"),
                            lambda: fuzz(ICMP())])()
        return header / body

    def inner6(src, dst):
        header = IPv6(src=src, dst=dst, hlim=dice.choice([1, 64]), tc=dice.randrange(256))
        if dice.randrange(8) == 0:
            header.plen = dice.choice([0, 1, 65535, dice.randrange(65536)])
        body = dice.choice([lambda: ICMPv6EchoRequest(id=dice.randrange(65536), data=raw(payload())),
                            lambda: UDP(dport=dice.randrange(65536)) / payload(),
                            lambda: IPv6ExtHdrDestOpt() / payload()])()
        return header / body

    # Which tunnel, and its outer header, inner addresses and outer protocol for each inner family.
    tunnel = dice.choice(["gif0", "gif0", "gif1", "gif1", "stf0"])
    if tunnel == "stf0":
        outer = lambda proto: IP(src=FAR4, dst=GUEST, proto=proto)
        four, six = None, ("2002:c633:6401::1", GUEST_6TO4)
    elif tunnel == "gif0":
        outer = lambda proto: IP(src=PEER, dst=GUEST, proto=proto, tos=dice.randrange(256))
        four, six = INNER4, ("fd01::2", "fd01::1")
    else:
        outer = lambda proto: IPv6(src=PEER6, dst=GUEST6, nh=proto, tc=dice.randrange(256))
        four, six = ("10.2.0.2", "10.2.0.1"), ("fd02::2", "fd02::1")
    family = 41 if four is None or dice.randrange(2) else 4
    inner = inner4(*four) if family == 4 else inner6(*six)

    shape = dice.randrange(10)
    if shape == 0:  # cut short inside
        packets = [outer(family) / Raw(raw(inner)[: dice.choice([0, 1, 3, 19, 20, 39, 40, 41])])]
    elif shape == 1:  # random bytes inside
        packets = [outer(family) / payload()]
    elif shape == 2 and tunnel == "gif0":  # nested: each layer is gif0's again
        packet = inner
        for _ in range(dice.randrange(2, LONGEST_NEST)):
            packet = outer(4 if IP in packet and packet.__class__ is IP else 41) / packet
        packets = [packet]
    elif shape == 3 and family == 4 and tunnel != "stf0":  # fragmented inside
        whole = inner4(*four) / Raw(bytes(1200))
        whole.flags, whole.frag = 0, 0
        packets = [outer(4) / piece for piece in fragment(whole, fragsize=dice.choice([8, 256, 600]))][:8]
    elif shape == 4 and family == 41:  # fragmented inside, IPv6
        whole = IPv6(src=six[0], dst=six[1]) / IPv6ExtHdrFragment() / ICMPv6EchoRequest(data=bytes(1200))
        packets = [outer(41) / piece for piece in fragment6(whole, dice.choice([200, 600]))][:8]
    elif shape == 5 and tunnel == "gif0":  # fragmented outside
        whole = outer(family) / inner / Raw(bytes(1200))
        packets = fragment(whole, fragsize=dice.choice([8, 256, 600]))[:8]
    elif shape == 6 and tunnel == "gif1":  # an extension header before the inner packet
        packets = [IPv6(src=PEER6, dst=GUEST6, tc=dice.randrange(256)) / IPv6ExtHdrDestOpt(nh=family) / inner]
    else:
        packets = [outer(family) / inner]
    dice.shuffle(packets)
    frames = []
    for packet in packets:
        frame = raw(ether / packet)
        if dice.randrange(12) == 0:
            frame = frame[: dice.randrange(14, max(15, len(frame)))]
        frames.append(frame[:1514].ljust(60, b"\0"))
    return frames


def guest_with_tunnels(lab, folder):
    hub = Hub(folder / "hub", members=2)
    peer = Peer(hub.path, "lan", PEER_MAC, respond=answer_neighbours).start()
    machine = lab.boot(kernel="TEST", options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])
    machine.run(f"ifconfig le0 inet {GUEST}/24 up && ifconfig le0 inet6 {GUEST6}/64")
    machine.run(f"ifconfig gif0 create && tunnelctl gif0 tunnel {GUEST} {PEER}")
    machine.run(f"ifconfig gif0 inet {INNER4[1]} {INNER4[0]} && ifconfig gif0 inet6 fd01::1/64")
    machine.run(f"ifconfig gif1 create && tunnelctl gif1 tunnel {GUEST6} {PEER6}")
    machine.run("ifconfig gif1 inet 10.2.0.1 10.2.0.2 && ifconfig gif1 inet6 fd02::1/64")
    machine.run(f"route add -net 198.51.100.0/24 {PEER} && ifconfig stf0 create")
    machine.run(f"ifconfig stf0 inet6 {GUEST_6TO4}/16")
    machine.run("sleep 2")  # duplicate address detection
    machine.run(f"ping -c 1 {PEER} && ping6 -c 1 {PEER6}", status=None)  # learns the peer's addresses
    return hub, peer, machine


@campaign(short=1, long=40)
def hostile_tunnel_frames(lab, seed):
    batches = 3 if seed == 1 else 25
    hub, peer, machine = guest_with_tunnels(lab, lab.folder)
    try:
        # Every other seed takes nested packets too, and skips the ingress check of the outer source.
        if seed % 2 == 0:
            machine.run("ifconfig gif0 link2 && ifconfig gif1 link2 && ifconfig stf0 link2")
        if seed % 3 == 0:
            machine.run("ifconfig gif0 link1 && ifconfig gif1 link1 && ifconfig stf0 link1")
        sent = send_hostile_batches(machine, peer, seed, batches, hostile_tunnel_frame)
        counts = {name: machine.run(f"netstat -i | grep '^{name} '").split()[2] for name in ("gif0", "gif1", "stf0")}
        machine.run("ifconfig gif0 destroy && ifconfig gif1 destroy && ifconfig stf0 destroy")
        least = machine.read_word(machine.symbol("kstack_least_free"))
        machine.halt()
    finally:
        hub.close()
    assert least >= 1024, f"{least} bytes of kernel stack were left"
    return {"frames sent": sent, "batches": batches + 1, "packets gif0 took": int(counts["gif0"]),
            "packets gif1 took": int(counts["gif1"]), "packets stf0 took": int(counts["stf0"]),
            "least kernel stack left (bytes)": least}

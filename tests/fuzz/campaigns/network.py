"""The network under attack, on the test image: hostile frames from a scripted member of the hub at a guest
that runs UDP and TCP servers and raw sockets, and an unprivileged program's random network calls
(tests/guest/abuse/network.cpp). After every batch the shell must answer and the mbufs and pools be back to
their level."""

import random
import re

from campaign import campaign
from net.hub import Hub, Peer, mac_bytes
from net.levels import levels, settle
from net.test_zfw import counters

PEER_MAC, GUEST_MAC = "02:00:00:00:00:01", "08:00:2b:12:34:56"
GUEST, PEER = "10.0.0.2", "10.0.0.1"
FRAMES = 200  # in a batch
SPACING = 200_000  # simulated nanoseconds between frames
# Simulated nanoseconds before a batch's first frame: what the frames make the kernel print comes after the
# shell has echoed the command that waits for them.
LEAD = 300_000_000
SETTLE_TRIES = 20  # of 5 s each: a fragment waits 30 s for the rest of its datagram, a connection 75 s to be made
CONN_CREATE, CONN_DESTROY, NAT_CREATE, NAT_DESTROY = 5, 6, 7, 8  # the packet filter's counters


def answer_arp(arrival, frame):
    """The peer stands for every other address of 10.0.0.0/24."""
    wanted = frame[38:42]
    if frame[12:14] != b"\x08\x06" or frame[20:22] != b"\x00\x01" or wanted[:3] != bytes([10, 0, 0]) \
            or wanted == bytes([10, 0, 0, 2]):
        return []
    reply = (frame[6:12] + mac_bytes(PEER_MAC) + frame[12:20] + b"\x00\x02" + mac_bytes(PEER_MAC) + wanted
             + frame[22:32])
    return [reply.ljust(60, b"\0")]


def guest_on_hub(lab, folder, seed):
    hub = Hub(folder / "hub", members=2)
    peer = Peer(hub.path, "lan", PEER_MAC, respond=answer_arp).start()
    machine = lab.boot(kernel="TEST", options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])
    machine.run(f"ifconfig le0 inet {GUEST}/24 up")
    return hub, peer, machine


def hostile_frame(dice):
    """One frame of some protocol, more or less wrong."""
    from scapy.all import ARP, ICMP, IP, TCP, UDP, Ether, Raw, fragment, fuzz, raw
    from scapy.contrib.igmp import IGMP

    ours = dice.choice([GUEST] * 6 + ["10.0.0.255", "255.255.255.255", "239.1.2.3", "224.0.0.1", "10.0.0.7"])
    elsewhere = f"{dice.randrange(1, 224)}.{dice.randrange(256)}.1.2"
    source = dice.choice([PEER, f"10.0.0.{dice.randrange(1, 255)}", elsewhere])
    payload = lambda: Raw(bytes(dice.randrange(256) for _ in range(dice.choice([0, 1, 7, 8, 40, 512, 1400]))))
    link_to = dice.choice([GUEST_MAC] * 12 + ["ff:ff:ff:ff:ff:ff", "01:00:5e:01:02:03", "01:00:5e:00:00:01"])
    ether = Ether(dst=link_to, src=PEER_MAC)

    def options():
        kinds = [
            lambda: bytes([7, dice.choice([3, 7, 11, 39]), dice.choice([0, 1, 3, 4, 8, 40, 255])]) + bytes(8),
            lambda: bytes([68, dice.choice([4, 8, 12, 36]), dice.choice([0, 4, 5, 9, 13, 41, 255]),
                           dice.randrange(256)]) + bytes(8),
            lambda: bytes([dice.choice([131, 137]), dice.choice([3, 7, 11]), dice.choice([0, 4, 8, 12])]) + bytes(8),
            lambda: bytes([148, 4, 0, 0]),
            lambda: bytes([dice.randrange(256), dice.choice([0, 1, 2, 40, 255])]),
            lambda: bytes([1, 1, 0]),
            lambda: bytes(dice.randrange(256) for _ in range(dice.randrange(1, 40))),
        ]
        data = b"".join(dice.choice(kinds)() for _ in range(dice.randrange(1, 3)))[:40]
        return [Raw(data.ljust((len(data) + 3) & ~3, b"\0"))]

    def ip(**fields):
        header = IP(src=source, dst=ours, id=dice.randrange(65536), ttl=dice.choice([0, 1, 64]), **fields)
        if dice.randrange(6) == 0:
            header.options = options()
        if dice.randrange(16) == 0:
            header.chksum = dice.randrange(65536)
        if dice.randrange(16) == 0:
            header.ihl = dice.randrange(16)
        if dice.randrange(16) == 0:
            header.len = dice.choice([0, 1, 19, 20, 21, 65535, dice.randrange(65536)])
        if dice.randrange(16) == 0:
            header.flags, header.frag = dice.randrange(8), dice.randrange(8192)
        return header

    def icmp():
        kind = dice.choice([0, 3, 3, 4, 5, 8, 8, 11, 12, 13, 14, 15, 17, 18, dice.randrange(256)])
        message = ICMP(type=kind, code=dice.choice([0, 1, 2, 3, 4, dice.randrange(256)]))
        if kind == 3 and dice.randrange(2):
            message.nexthopmtu = dice.choice([0, 68, 576, 65535])
        if dice.randrange(8) == 0:
            message.chksum = dice.randrange(65536)
        quoted = IP(src=ours, dst=source, ihl=dice.choice([5, 5, 0, 15])) / UDP(sport=5555, dport=dice.randrange(65536))
        body = raw(quoted)[: dice.choice([0, 8, 20, 28, 1000])] if kind in (3, 4, 5, 11, 12) else raw(payload())
        return ip(proto=1) / message / Raw(body)

    def igmp():
        message = IGMP(type=dice.choice([0x11, 0x12, 0x16, 0x17, 0x22, dice.randrange(256)]),
                       mrcode=dice.randrange(256), gaddr=dice.choice(["0.0.0.0", "239.1.2.3", "224.0.0.1",
                                                                     "10.0.0.2"]))
        if dice.randrange(6) == 0:
            message.chksum = dice.randrange(65536)
        packet = ip(proto=2) / message
        return raw(packet)[: 20 + dice.choice([4, 8, 8, 8, 12])] if dice.randrange(6) == 0 else packet

    def udp():
        datagram = UDP(sport=dice.randrange(65536), dport=dice.choice([7, 53, 5555, 5555, dice.randrange(65536)]))
        if dice.randrange(5) == 0:
            datagram.len = dice.choice([0, 7, 8, 9, 65535, dice.randrange(65536)])
        if dice.randrange(5) == 0:
            datagram.chksum = dice.choice([0, dice.randrange(65536)])
        return ip(proto=17) / datagram / payload()

    def fragments():
        whole = ip(proto=dice.choice([1, 17, 253])) / Raw(bytes(dice.randrange(256) for _ in range(3000)))
        whole.flags, whole.frag = 0, 0
        # At most a dozen, lest eight-byte pieces fill the batch
        pieces = [raw(ether / piece) for piece in fragment(whole, fragsize=dice.choice([8, 256, 1480]))][:12]
        dice.shuffle(pieces)
        return pieces[: dice.randrange(1, len(pieces) + 1)] + dice.sample(pieces, min(2, len(pieces)))

    def arp():
        request = ARP(op=dice.choice([1, 2, 3, dice.randrange(65536)]), psrc=dice.choice([source, GUEST]),
                      pdst=dice.choice([GUEST, PEER, source]), hwsrc=PEER_MAC)
        if dice.randrange(3) == 0:
            request.hwlen, request.plen = dice.choice([0, 6, 255]), dice.choice([0, 4, 255])
        if dice.randrange(4) == 0:
            request.hwtype, request.ptype = dice.randrange(65536), dice.choice([0x0800, dice.randrange(65536)])
        return ether / request

    def tcp():
        options = dice.choice([
            [], [("MSS", dice.choice([0, 1, 536, 65535]))], [("WScale", dice.choice([0, 14, 15, 255]))],
            [("Timestamp", (dice.randrange(2**32), dice.randrange(2**32)))], [("SAckOK", b"")],
            [(2, b""), (3, b"\x0f")],  # lengths 2 and 3 with bodies too short for their kinds
        ])
        segment = TCP(sport=dice.randrange(1024, 65536), dport=dice.choice([5556, 5556, 7, dice.randrange(65536)]),
                      flags=dice.choice(["S", "S", "SA", "A", "R", "RA", "F", "FA", "PA", "U", "SF", "SR",
                                         dice.randrange(256)]),
                      seq=dice.randrange(2**32), ack=dice.randrange(2**32), window=dice.randrange(65536),
                      urgptr=dice.choice([0, 0, 1, 65535, dice.randrange(65536)]), options=options)
        if dice.randrange(6) == 0:
            segment.dataofs = dice.randrange(16)
        if dice.randrange(8) == 0:
            segment.chksum = dice.randrange(65536)
        body = payload()
        if dice.randrange(8) == 0:  # an option of length 0 or 1, which scapy cannot write: the payload holds it
            segment.options, segment.dataofs = [], 6
            body = Raw(bytes([dice.choice([2, 3, 8, 30, 99]), dice.choice([0, 1]), 1, 1])) / body
        return ip(proto=6) / segment / body

    choice = dice.randrange(12)
    if choice >= 10:
        frames = [raw(ether / tcp())]
    elif choice == 0:
        frames = fragments()
    else:
        packet = [lambda: Ether(dst=link_to, src=PEER_MAC, type=dice.randrange(65536)) / payload(), arp, icmp,
                  igmp, udp, udp, lambda: ip(proto=dice.choice([253, 254, 4, 6, 41, dice.randrange(256)])) / payload(),
                  lambda: ether / fuzz(IP(dst=ours, src=source) / dice.choice([UDP(), ICMP(), IGMP()])),
                  lambda: ether / ip(proto=17) / UDP(dport=5555)][choice - 1]()
        if isinstance(packet, bytes):
            frames = [raw(ether) + packet]
        else:
            frames = [raw(packet if isinstance(packet, Ether) else ether / packet)]
    cut = []
    for frame in frames:
        if dice.randrange(10) == 0:
            frame = frame[: dice.randrange(14, max(15, len(frame)))]  # a truncated header
        cut.append(frame[:1514].ljust(60, b"\0"))
    return cut


def filter_configuration(dice):
    """A random configuration of the packet filter for the guest: stateful rules, NAT with a port map, prefix
    translation, tables, normalisation, random blocking and logging. Its connections expire within the
    campaign's patience, so that every one it makes is collected before the end."""
    def address():
        return dice.choice([PEER, GUEST, f"10.0.0.{dice.randrange(1, 255)}", f"{dice.randrange(1, 224)}.1.2.3"])

    def ports():
        low = dice.choice([7, 53, 5555, 5556, dice.randrange(1, 65536)])
        return f"port {low}" if dice.randrange(2) else f"port {low}-{min(65535, low + dice.randrange(100))}"

    def criteria():
        words = []
        family = dice.choice(["", "", "inet", "inet6"])
        if family:
            words.append(f"family {family}")
        proto = dice.choice(["", "tcp", "udp", "icmp", "icmp6", "253"])
        if proto:
            words.append(f"proto {proto}")
        tables = ["<blocked>", "<inside>", "<.ifnet-le0>", "any"]
        sources = ["fd00:1::/48", "fe80::1", "2001:db8:1::7"] if family == "inet6" else [address(), "10.0.0.0/24"]
        if dice.randrange(3) == 0:
            source = dice.choice(sources + tables)
            words.append("from " + ("!" if source != "any" and dice.randrange(2) else "") + source)
            if proto in ("tcp", "udp") and dice.randrange(2):
                words.append(ports())
        if dice.randrange(3) == 0:
            words.append("to " + dice.choice(["fd00:1::2" if family == "inet6" else GUEST, *tables]))
            if proto in ("tcp", "udp") and dice.randrange(2):
                words.append(ports())
        if proto == "tcp" and dice.randrange(3) == 0:
            words.append(dice.choice(["flags S/SA", "flags A/A", "flags R", "flags FPU/FPU"]))
        if proto == "icmp" and dice.randrange(2):
            words.append(f"icmp-type {dice.choice([0, 3, 8, 11])}" + dice.choice(["", " code 0", " code 3"]))
        if family != "inet6" and dice.randrange(8) == 0:
            words.append("fragment")
        return " ".join(words) or "all"

    def rule(inside_group=False):
        words = [dice.choice(["pass", "pass", "block"])]
        if not inside_group and dice.randrange(2):
            words.append(dice.choice(["in", "out"]))
        words += [word for word, odds in (("final", 3), ("stateful", 2), ("global-state", 6)) if
                  dice.randrange(odds) == 0]
        if words[0] == "block" and dice.randrange(2):
            words.append(dice.choice(["return-rst", "return-icmp", "return"]))
        words.append(criteria())
        if dice.randrange(3) == 0:
            words.append(f"apply {dice.choice(['watch', 'scrub', 'thin'])}")
        return " ".join(words)

    timeout = dice.choice([2, 5, 10])
    lines = [f"set state.tcp.timeout.{name} {timeout}" for name in
             ("new", "established", "half_close", "close", "time_wait")]
    lines += [f"set state.generic.timeout.{name} {timeout}" for name in ("new", "established", "closed")]
    lines += [f"set ip4.reassembly {dice.randrange(2)}", f"set ip6.reassembly {dice.randrange(2)}",
              f"set state.tcp.strict_order_rst {dice.randrange(2)}", f"set gc.step {dice.choice([1, 16, 256])}"]
    blocked = " ".join(f"10.0.0.{n}" for n in dice.sample(range(3, 255), dice.randrange(0, 8)))
    lines += [f"table blocked type ipset {{ {blocked} }}" if blocked else "table blocked type ipset",
              "table inside type lpm { 10.0.0.0/25 fd00:1::/48 }", "table .ifnet-le0 type ifaddr",
              "procedure watch { log zfwlog0 }",
              "procedure scrub { normalize " + " ".join(dice.sample(
                  ["random-id", "no-df", "min-ttl 64", f"max-mss {dice.choice([536, 1400])}"], dice.randrange(1, 4))) + " }",
              f"procedure thin {{ rndblock mod {dice.randrange(2, 9)} percentage {dice.randrange(0, 3000)} }}"]
    if dice.randrange(3):
        lines.append("alg icmp")
    nat = [f"nat out on le0 {GUEST} portmap from 10.0.0.0/24",
           f"nat out on le0 <.ifnet-le0> algo round-robin portmap proto udp",
           f"nat in on le0 {GUEST} port 5556 proto tcp to {GUEST} port {dice.randrange(1, 65536)}",
           f"nat both on le0 10.0.0.{dice.randrange(100, 200)} {GUEST} static proto icmp",
           "npt66 on le0 fd00:1::/48 2001:db8:1::/48"]
    lines += dice.sample(nat, dice.randrange(0, len(nat) + 1))
    if dice.randrange(2):
        lines.append("group name quick dynamic in")
    for _ in range(dice.randrange(0, 3)):
        members = [rule(True) for _ in range(dice.randrange(1, 5))]
        lines.append(f"group {dice.choice(['in', 'out'])} on le0 {{\n" + "\n".join(members) + "\n}")
    lines += [rule() for _ in range(dice.randrange(1, 8))]
    lines.append(dice.choice(["default pass", "default block", "pass all"]))
    return "\n".join(lines) + "\n"


def start_filter(machine, dice):
    machine.run("ifconfig zfwlog0 create")
    machine.run("rm -f /tmp/zfw.conf")
    for line in filter_configuration(dice).splitlines():
        machine.run(f"echo '{line}' >> /tmp/zfw.conf")
    machine.run("zfwctl start")
    machine.run("zfwctl load /tmp/zfw.conf")
    machine.run("pcap -i zfwlog0 -w /dev/null -t 100000 &")  # a listener, so that the log has records to make


def filter_collected(machine, what):
    """Every connection and translation the filter made is gone once the worker has had its time."""
    for _ in range(SETTLE_TRIES):
        values = counters(machine)
        if values[CONN_CREATE] == values[CONN_DESTROY] and values[NAT_CREATE] == values[NAT_DESTROY]:
            return values
        machine.run("sleep 5", seconds=300)
    raise AssertionError(f"after {what}: connections made and destroyed, translations made and destroyed: "
                         f"{[values[n] for n in (CONN_CREATE, CONN_DESTROY, NAT_CREATE, NAT_DESTROY)]}")


def send_hostile_batches(machine, peer, seed, batches, hostile):
    """Sends batches + 1 batches of FRAMES or more frames that hostile(dice) makes; after each the shell must
    answer and the allocation levels come back down. Returns the number of frames sent."""
    dice = random.Random(seed)
    random.seed(seed)  # scapy's fuzz() draws from the module's own generator
    sent = 0
    level = None
    for batch in range(batches + 1):
        frames = []
        while len(frames) < FRAMES:
            frames += hostile(dice)
        start = peer.grants[-1] if peer.grants else 0
        for n, frame in enumerate(frames):
            peer.send_at(start + LEAD + n * SPACING, frame)
        sent += len(frames)
        machine.run("sleep 1", seconds=300)  # the frames arrive meanwhile
        if machine.run("echo alive", seconds=60).strip() != "alive":
            raise AssertionError(f"batch {batch}: the shell did not answer")
        if level is None:  # the first batch settles what is allocated once, on first use
            settle(machine, levels(machine), "the first batch", SETTLE_TRIES)
            level = levels(machine)
        else:
            settle(machine, level, f"batch {batch} of seed {seed}", SETTLE_TRIES)
    return sent


@campaign(short=1, long=40)
def hostile_frames(lab, seed):
    batches = 3 if seed == 1 else 25
    hub, peer, machine = guest_on_hub(lab, lab.folder, seed)
    try:
        machine.run("/tests/abuse/network sink")
        machine.run(f"ping -c 1 {PEER}", status=None)  # the peer answers ARP only: this learns its address
        start_filter(machine, random.Random(-seed))
        sent = send_hostile_batches(machine, peer, seed, batches, hostile_frame)
        filtered = filter_collected(machine, f"the batches of seed {seed}")
        machine.run("zfwctl stop")
        machine.run("zfwctl flush")
        filter_collected(machine, "the filter's flush")
        statistics = machine.run("netstat -s")
        least = machine.read_word(machine.symbol("kstack_least_free"))
        machine.halt()
    finally:
        hub.close()
    assert least >= 1024, f"{least} bytes of kernel stack were left"
    dropped = sum(int(n) for n in re.findall(r"^\t(\d+) (?:bad|with bad|.*short|.*dropped|.*too)", statistics,
                                             re.M))
    return {"frames sent": sent, "batches": batches + 1, "sum of netstat -s drop and error counters": dropped,
            "filter connections made": filtered[CONN_CREATE], "filter translations made": filtered[NAT_CREATE],
            "packets the filter blocked": filtered[3] + filtered[4], "least kernel stack left (bytes)": least}


@campaign(short=1, long=40)
def network_calls(lab, seed):
    calls = 4_000 if seed == 1 else 40_000
    hub, peer, machine = guest_on_hub(lab, lab.folder, seed)
    try:
        output = machine.guest("abuse/network", "calls", seed, calls, seconds=1800)
        least = machine.read_word(machine.symbol("kstack_least_free"))
        machine.halt()
    finally:
        hub.close()
    counts = re.search(r"(\d+) batches, (\d+) calls planned, (\d+) made, (\d+) batches ended by a signal, (\d+) net "
                       r"sysctl nodes", output)
    batches, planned, made, signalled, nodes = map(int, counts.groups())
    return {"batches": batches, "calls planned": planned, "calls made": made, "batches ended by a signal": signalled,
            "most net sysctl nodes known": nodes, "least kernel stack left (bytes)": least}

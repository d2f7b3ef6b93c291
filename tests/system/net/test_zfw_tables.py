"""The packet filter's tables as rule programs consult them, on the lock-step hub: an address set, a prefix
table and a constant table of a thousand random entries each block what they hold, judged by Python's
ipaddress over 10,000 random sources. A scripted peer sends a datagram from each to a closed port; the guest
answers those that pass with a port unreachable, whose quote names the source."""

import ipaddress
import random

from net.hub import Hub, Peer
from net.test_inet_hub import PEER_MAC, answering_arp
from net.test_zfw import counters
from net.test_zfw_hub import GUEST_IP, GUEST_MAC

ENTRIES = 1_000
SOURCES = 10_000
SPACING = 1_000_000  # simulated nanoseconds between two datagrams
LEAD = 2_000_000_000
STATS_BLOCK_RULE = 4
ETHERNET_IPV4, ICMP, UNREACHABLE = b"\x08\x00", 1, 3


def random_address(dice):
    """A unicast address off the guest's network that no input check turns away."""
    while True:
        address = ipaddress.IPv4Address(dice.randrange(11 << 24, 224 << 24))
        if not (address.is_private or address.is_loopback or address.is_reserved):
            return address


def tables(dice):
    """An address set and a constant table of random addresses, and a prefix table of random prefixes none of
    which covers another."""
    ipset = {random_address(dice) for _ in range(ENTRIES)}
    fixed = {random_address(dice) for _ in range(ENTRIES)} - ipset
    prefixes = []
    while len(prefixes) < ENTRIES:
        length = dice.randrange(12, 29)
        network = ipaddress.IPv4Network(f"{random_address(dice)}/{length}", strict=False)
        if not any(network.overlaps(other) for other in prefixes):
            prefixes.append(network)
    return ipset, fixed, prefixes


def configuration(ipset, fixed, prefixes):
    def table(name, kind, entries):
        return f"table {name} type {kind} {{\n" + "\n".join(map(str, entries)) + "\n}\n"
    return (table("set", "ipset", sorted(ipset)) + table("prefixes", "lpm", prefixes)
            + table("fixed", "const", sorted(fixed)) + "pass all\n"
            + "".join(f"block in final proto udp from <{name}>\n" for name in ("set", "prefixes", "fixed")))


def sources(dice, ipset, fixed, prefixes):
    """Members of each table, addresses inside its prefixes, and addresses anywhere, in random order."""
    chosen = set()
    while len(chosen) < SOURCES:
        kind = dice.randrange(4)
        if kind == 0:
            chosen.add(dice.choice(sorted(ipset)))
        elif kind == 1:
            chosen.add(dice.choice(sorted(fixed)))
        elif kind == 2:
            network = dice.choice(prefixes)
            chosen.add(network[dice.randrange(network.num_addresses)])
        else:
            chosen.add(random_address(dice))
    ordered = sorted(chosen)
    dice.shuffle(ordered)
    return ordered


def datagrams(start, addresses):
    from scapy.all import IP, UDP, Ether, raw

    frames = []
    for n, source in enumerate(addresses):
        out = raw(Ether(dst=GUEST_MAC, src=PEER_MAC) / IP(src=str(source), dst=GUEST_IP)
                  / UDP(sport=40000 + n % 20000, dport=9) / b"table")
        frames.append((start + LEAD + n * SPACING, out + bytes(max(0, 60 - len(out)))))
    return frames


def test_tables_block_exactly_the_addresses_they_hold(lab, tmp_path):
    dice = random.Random(106)
    ipset, fixed, prefixes = tables(dice)
    addresses = sources(dice, ipset, fixed, prefixes)
    by_length = {}
    for network in prefixes:
        by_length.setdefault(network.prefixlen, set()).add(network)
    held = {a for a in addresses if a in ipset or a in fixed or any(
        ipaddress.IPv4Network(f"{a}/{length}", strict=False) in networks for length, networks in by_length.items())}
    assert 0.3 < len(held) / SOURCES < 0.9  # both sides are well represented

    answered = set()
    hub = Hub(tmp_path / "hub", members=2)
    peer = answering_arp(Peer(hub.path, "lan", PEER_MAC))
    answer_arp = peer.respond

    def respond(arrival, frame):
        # The guest's port unreachables; the quoted header's source follows the error's 8 bytes.
        if frame[12:14] == ETHERNET_IPV4 and frame[23] == ICMP and frame[34] == UNREACHABLE:
            answered.add(ipaddress.IPv4Address(frame[14 + 20 + 8 + 12:14 + 20 + 8 + 16]))
        return answer_arp(arrival, frame)

    peer.respond = respond
    peer.start()
    disk = lab.root_disk({"/etc/zfw/tables.conf": configuration(ipset, fixed, prefixes)})
    machine = lab.boot(disk, options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])
    try:
        machine.run(f"ifconfig le0 inet {GUEST_IP}/24 up && route add default 10.0.0.1")
        machine.run("sysctl -w net.inet.icmp.errppslimit=-1")
        machine.run("zfwctl start && zfwctl load /etc/zfw/tables.conf", seconds=120)
        listed = {name: len(machine.run(f"zfwctl table {name} list").split()) for name in ("set", "prefixes", "fixed")}
        before = counters(machine)
        peer.send_all(datagrams(peer.grants[-1], addresses))
        machine.run(f"sleep {3 + SOURCES * SPACING // 1_000_000_000}", seconds=600)
        after = counters(machine)
        machine.halt()
    finally:
        hub.close()
    assert listed == {"set": len(ipset), "prefixes": ENTRIES, "fixed": len(fixed)}, listed
    assert after[STATS_BLOCK_RULE] - before[STATS_BLOCK_RULE] == len(held)
    wrongly_blocked = sorted(set(addresses) - held - answered)[:5]
    wrongly_passed = sorted(held & answered)[:5]
    assert not wrongly_blocked and not wrongly_passed, (wrongly_blocked, wrongly_passed)
    assert answered == set(addresses) - held

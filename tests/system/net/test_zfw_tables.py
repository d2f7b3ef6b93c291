"""The packet filter's tables as rule programs consult them, on the lock-step hub: an address set, a prefix
table, a constant table written by zfwctl and one whose database the test writes itself, of a thousand random
entries each, and the addresses of the guest's le1 with three aliases, block what they hold, judged by
Python's ipaddress over 10,000 random sources. A scripted peer sends a datagram from each to a closed port; the guest
answers those that pass with a port unreachable, whose quote names the source."""

import ipaddress
import random

from net.cdb import cdb_image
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
LE1_ADDRESS = "192.0.2.9"
PLACEHOLDER = "192.0.2.200"  # the written table's one entry until the test's database replaces it


def random_address(dice):
    """A unicast address off the guest's network that no input check turns away."""
    while True:
        address = ipaddress.IPv4Address(dice.randrange(11 << 24, 224 << 24))
        if not (address.is_private or address.is_loopback or address.is_reserved):
            return address


def tables(dice):
    """An address set and two constant tables of random addresses, and a prefix table of random prefixes none
    of which covers another."""
    ipset = {random_address(dice) for _ in range(ENTRIES)}
    fixed = {random_address(dice) for _ in range(ENTRIES)} - ipset
    written = {random_address(dice) for _ in range(ENTRIES)} - ipset - fixed
    prefixes = []
    while len(prefixes) < ENTRIES:
        length = dice.randrange(12, 29)
        network = ipaddress.IPv4Network(f"{random_address(dice)}/{length}", strict=False)
        if not any(network.overlaps(other) for other in prefixes):
            prefixes.append(network)
    return ipset, fixed, written, prefixes


def configuration(ipset, fixed, prefixes):
    def table(name, kind, entries):
        return f"table {name} type {kind} {{\n" + "\n".join(map(str, entries)) + "\n}\n"
    return (table("set", "ipset", sorted(ipset)) + table("prefixes", "lpm", prefixes)
            + table("fixed", "const", sorted(fixed)) + table("written", "const", [PLACEHOLDER]) + "pass all\n"
            + "table .ifnet-le1 type ifaddr\n"
            + "".join(f"block in final proto udp from <{name}>\n" for name in NAMES + (".ifnet-le1",)))


NAMES = ("set", "prefixes", "fixed", "written")


def sources(dice, ipset, fixed, written, prefixes):
    """Members of each table, addresses inside its prefixes, and addresses anywhere, in random order."""
    chosen = set()
    members = [sorted(ipset), sorted(fixed), sorted(written)]
    while len(chosen) < SOURCES:
        kind = dice.randrange(5)
        if kind < 3:
            chosen.add(dice.choice(members[kind]))
        elif kind == 3:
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
    ipset, fixed, written, prefixes = tables(dice)
    addresses = sources(dice, ipset, fixed, written, prefixes)
    # Aliases on the guest's le1, which that interface's address table holds, though the datagrams come in by
    # le0; none comes first, whose answer would say nothing of the table.
    others = random.Random(112)
    aliases = set()
    while len(aliases) < 3:
        alias = random_address(others)
        if alias not in addresses:
            aliases.add(alias)
    for alias in sorted(aliases):
        addresses.insert(others.randrange(1, len(addresses)), alias)
    by_length = {}
    for network in prefixes:
        by_length.setdefault(network.prefixlen, set()).add(network)
    held = {a for a in addresses if a in ipset or a in fixed or a in written or a in aliases or any(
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
    # Shuffled, so that an entry's place in the image says nothing of its address.
    image = cdb_image(dice.sample([a.packed for a in written], len(written)))
    disk = lab.root_disk({"/etc/zfw/tables.conf": configuration(ipset, fixed, prefixes),
                          "/etc/zfw/written.cdb": image})
    machine = lab.boot(disk, options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}", "--card", "0:PMAD-AA",
                                      "--net", "slot0=none"])
    try:
        machine.run(f"ifconfig le0 inet {GUEST_IP}/24 up && route add default 10.0.0.1")
        # Known in advance: the first answers would otherwise wait for ARP, which holds only the latest.
        machine.run(f"arp -s 10.0.0.1 {PEER_MAC}")
        machine.run("sysctl -w net.inet.icmp.errppslimit=-1")
        machine.run(f"ifconfig le1 inet {LE1_ADDRESS}/24 up")
        for alias in sorted(aliases):
            machine.run(f"ifconfig le1 inet {alias}/32 alias")
        machine.run("zfwctl start && zfwctl load /etc/zfw/tables.conf", seconds=120)
        placeholder = machine.run("zfwctl table written list").split()
        machine.run("/tests/zfw/replace written /etc/zfw/written.cdb")
        listed = {name: machine.run(f"zfwctl table {name} list").split() for name in NAMES}
        own = {a for a in machine.run("zfwctl table .ifnet-le1 list").split() if "." in a}
        before = counters(machine)
        peer.send_all(datagrams(peer.grants[-1], addresses))
        machine.run(f"sleep {3 + SOURCES * SPACING // 1_000_000_000}", seconds=600)
        after = counters(machine)
        machine.halt()
    finally:
        hub.close()
    assert placeholder == [PLACEHOLDER]
    assert {name: len(entries) for name, entries in listed.items()} == {
        "set": len(ipset), "prefixes": ENTRIES, "fixed": len(fixed), "written": len(written)}
    assert set(listed["written"]) == {str(a) for a in written}
    assert own == {LE1_ADDRESS} | {str(a) for a in aliases}, own
    assert after[STATS_BLOCK_RULE] - before[STATS_BLOCK_RULE] == len(held)
    wrongly_blocked = sorted(set(addresses) - held - answered)[:5]
    wrongly_passed = sorted(held & answered)[:5]
    assert not wrongly_blocked and not wrongly_passed, (wrongly_blocked, wrongly_passed)
    assert answered == set(addresses) - held

"""IPv6 against Linux's stack in a network namespace behind a TAP, with scapy as the scripted peer there and
tshark judging what went over the wire.

The guest's clock runs only while it works, so whenever the peer must be answered the guest sleeps in its
shell meanwhile. These need root, as the IPv4 ones do."""

import re
import subprocess
import textwrap
import time

import pytest

from net.hub import Hub, Peer, run_then_close
from net.test_inet_tap import NamespacedMachine, namespace, needs_root, run, tshark_fields  # noqa: F401

MAC = "00:11:22:33:44:55"
LINK_LOCAL = "fe80::211:22ff:fe33:4455"
SOLICITED = "ff02::1:ff33:4455"


def in_use(machine):
    """The mbufs in use, and each pool's items out, by name."""
    values = dict(line.split("=") for line in machine.run("/tests/net/memory_in_use").splitlines() if "=" in line)
    return {name: int(count) for name, count in values.items()}


def guest6(lab, namespace, pcap):
    namespace.capture(pcap)
    machine = NamespacedMachine(namespace, [lab.root_disk()], ["--net", f"builtin=tap:tap0,mac={MAC}"])
    lab._machines.append(machine)
    machine.await_shell()
    machine.run("ifconfig le0 up")
    machine.run("sleep 3", seconds=60)  # detection of the link-local address takes a second
    return machine


def while_guest_runs(machine, process, seconds):
    """Keeps the guest's clock going while a peer program in the namespace talks to it."""
    machine.run(f"sleep {seconds}", seconds=seconds * 10 + 60)
    output, _ = process.communicate(timeout=120)
    return output


def counters(machine, section):
    """The named counters of one section of netstat -s, by name."""
    text = machine.run("netstat -s")
    block = text.split(f"\n{section}:\n", 1)[1]
    values = {}
    for line in block.splitlines():
        found = re.match(r"\t(\d+) (.+)$", line)
        if not found:
            if not line.startswith("\t"):
                break
            continue
        values[found[2]] = int(found[1])
    return values


def scapy(namespace, body):
    """Runs a scapy script on the namespace's TAP in the background; it prints its findings."""
    script = textwrap.dedent(f"""
        import random
        import time
        from scapy.all import *
        conf.verb = 0
        IFACE, GUEST_MAC = 'tap0', '{MAC}'
        PEER = [address for address, _, name in in6_getifaddr() if name == IFACE][0]

        def exchange(packet, wanted):
            \"\"\"Sends the frame and returns the guest's first frame that `wanted` accepts within two seconds.\"\"\"
            sniffer = AsyncSniffer(iface=IFACE, count=1, timeout=2,
                                   lfilter=lambda p: Ether in p and p[Ether].src == GUEST_MAC and wanted(p))
            sniffer.start()
            time.sleep(0.2)
            sendp(packet, iface=IFACE)
            sniffer.join()
            return sniffer.results[0] if sniffer.results else None
        """) + textwrap.dedent(body)
    return namespace.start("/usr/bin/python3", "-c", script, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)


@needs_root
def test_the_link_local_address_is_formed_checked_and_pinged(lab, namespace, tmp_path):
    pcap = tmp_path / "tap.pcap"
    machine = guest6(lab, namespace, pcap)
    listing = machine.run("ifconfig le0")
    assert re.search(rf"inet6 {LINK_LOCAL}%le0 prefixlen 64 flags=0x0 pltime infty vltime infty expire 0", listing)

    pinger = namespace.start("sh", "-c", f"for s in 8 56 1200; do ping -6 -c 2 -s $s {LINK_LOCAL}%tap0; done",
                             stdout=subprocess.PIPE, text=True)
    output = while_guest_runs(machine, pinger, 12)
    assert output.count("2 packets transmitted, 2 received") == 3, output
    assert re.search(rf"{LINK_LOCAL} dev tap0 lladdr {MAC} (REACHABLE|STALE|DELAY)",
                     namespace.run("ip", "-6", "neigh").stdout)

    # One probe, from the unspecified address to the solicited-node group, with a nonce; and the report.
    probes = tshark_fields(pcap, f"icmpv6.type == 135 && ipv6.src == :: && icmpv6.nd.ns.target_address == {LINK_LOCAL}",
                           "ipv6.dst", "icmpv6.opt.type")
    assert probes == [[SOLICITED, "14"]], probes
    reports = tshark_fields(pcap, f"icmpv6.type == 131 && eth.src == {MAC}", "icmpv6.mld.multicast_address")
    assert [SOLICITED] in reports
    # Every reply equals its request, and no checksum is bad.
    replies = tshark_fields(pcap, "icmpv6.type == 129", "icmpv6.echo.sequence_number", "data.len")
    assert sorted(int(length) for _, length in replies) == [8, 8, 56, 56, 1200, 1200]
    assert not tshark_fields(pcap, "icmpv6.checksum.status == 0", "frame.number")
    assert tshark_fields(pcap, f"icmpv6 && eth.src == {MAC}", "frame.number")


def test_the_loopback_gets_its_two_addresses_and_a_link_below_1280_bytes_none(machine):
    listing = machine.run("ifconfig lo0 up && ifconfig lo0")
    assert re.search(r"inet6 ::1 prefixlen 128 ", listing), listing
    assert re.search(r"inet6 fe80::1%lo0 prefixlen 64 ", listing), listing
    assert "inet6" not in machine.run("ifconfig le0 mtu 1279 && ifconfig le0 up && sleep 2 && ifconfig le0")
    listing = machine.run("ifconfig le0 down && ifconfig le0 mtu 1280 && ifconfig le0 up && sleep 2 && ifconfig le0")
    assert re.search(r"inet6 fe80::a00:2bff:fe00:7%le0 prefixlen 64 flags=0x0 ", listing), listing


def test_the_prefix_route_passes_to_the_address_left_in_the_prefix(machine):
    machine.run("ifconfig le0 up && ifconfig le0 inet6 2001:db8::1/64 && ifconfig le0 inet6 2001:db8::2/64 alias")
    prefix = re.compile(r"^2001:db8::/64 +link#\d+ +UC +le0$", re.M)
    # The second address found the route there; when the first goes, the route stays for the second, and it
    # goes with the last.
    machine.run("ifconfig le0 inet6 2001:db8::1 delete")
    routes = machine.run("netstat -r")
    assert prefix.search(routes), routes
    machine.run("ifconfig le0 inet6 2001:db8::2 delete")
    routes = machine.run("netstat -r")
    assert not prefix.search(routes) and "2001:db8::" not in routes, routes


@needs_root
def test_addresses_bring_their_routes_and_lifetimes(lab, namespace, tmp_path):
    machine = guest6(lab, namespace, tmp_path / "tap.pcap")
    machine.run("ifconfig le0 inet6 2001:db8:1::5/64")
    machine.run("ifconfig le0 inet6 2001:db8:2::7/128")
    routes = machine.run("netstat -r")
    assert re.search(r"2001:db8:1::/64\s", routes), routes
    assert re.search(r"2001:db8:1::5\s", routes), routes
    assert not re.search(r"2001:db8:2::/", routes), routes
    assert "inet6 2001:db8:2::7 prefixlen 128" in machine.run("ifconfig le0")
    # The route program finds each: the prefix for a neighbour, the local route for the address itself.
    prefix, local = machine.run("route get 2001:db8:1::9"), machine.run("route get 2001:db8:1::5")
    assert re.search(r"^destination: 2001:db8:1::/64\ngateway: link#\d+\ninterface: le0 ", prefix, re.M), prefix
    assert re.search(r"^destination: 2001:db8:1::5\n.*\ninterface: lo0\nflags: \w*l", local, re.M), local

    machine.run("ifconfig le0 inet6 2001:db8:1::5 delete")
    routes = machine.run("netstat -r")
    assert "2001:db8:1::" not in routes
    assert machine.run("route get 2001:db8:1::9", status=1) == "route: get: ESRCH\n"
    assert "2001:db8:1::5" not in machine.run("ifconfig le0")

    # The policy table takes a prefix once and lets it go once.
    machine.run("ip6addrctl add 2001:db8::/32 10 5")
    assert re.search(r"2001:db8::/32\s+10\s+5\s+\d+", machine.run("ip6addrctl"))
    assert "EEXIST" in machine.run("ip6addrctl add 2001:db8::/32 10 5", status=1)
    # A precedence too large for its field is refused, not cut to 10.
    assert machine.run("ip6addrctl add 2001:db9::/32 4294967306 5", status=1) == "ip6addrctl: 4294967306: Result out of range\n"
    assert "2001:db9::" not in machine.run("ip6addrctl")
    machine.run("ip6addrctl delete 2001:db8::/32")
    assert "ESRCH" in machine.run("ip6addrctl delete 2001:db8::/32", status=1)

    # A valid lifetime below the preferred one is refused.
    refused = machine.run("ifconfig le0 inet6 2001:db8:3::1/64 pltime 10 vltime 5", status=None)
    assert machine.status == 1 and "EINVAL" in refused
    machine.run("ifconfig le0 inet6 2001:db8:4::1/64 pltime 5 vltime 10")
    assert re.search(r"inet6 2001:db8:4::1 prefixlen 64 flags=0x2 tentative", machine.run("ifconfig le0"))
    machine.run("sleep 2", seconds=60)
    assert re.search(r"inet6 2001:db8:4::1 prefixlen 64 flags=0x0 pltime 5 vltime 10 expire [1-9]",
                     machine.run("ifconfig le0"))
    machine.run("sleep 4", seconds=120)
    assert re.search(r"inet6 2001:db8:4::1 prefixlen 64 flags=0x10 deprecated", machine.run("ifconfig le0"))
    machine.run("sleep 5", seconds=120)
    assert "2001:db8:4::1" not in machine.run("ifconfig le0")
    assert "2001:db8:4::" not in machine.run("netstat -r")


HOSTILE_PEER = """
        dst, mac = '{LINK_LOCAL}', '{MAC}'
        src = PEER
        e = Ether(dst=mac)
        def ask(packet, name):
            answer = exchange(e / packet, lambda p: ICMPv6ParamProblem in p)
            if answer is not None:
                p = answer[ICMPv6ParamProblem]
                print(name, 'problem', p.code, p.ptr)
            else:
                print(name, 'silent')
        def echoed(frame, name):
            print(name, 'silent' if exchange(frame, lambda p: ICMPv6EchoReply in p) is None else 'echoed')
        echo = ICMPv6EchoRequest(data=b'x' * 8)
        def nested():
            chain = IPv6ExtHdrDestOpt()
            for _ in range(15):
                chain = chain / IPv6ExtHdrDestOpt()
            return IPv6(src=src, dst=dst) / chain / echo
"""


@needs_root
def test_hostile_headers_are_counted_and_answered_as_the_standard_says(lab, namespace, tmp_path):
    machine = guest6(lab, namespace, tmp_path / "tap.pcap")
    # An address that stays tentative while the peer talks.
    machine.run("sysctl -w net.inet6.ip6.dad_count=15")
    machine.run("ifconfig le0 inet6 2001:db8:7::5/64")
    before = counters(machine, "ip6")
    peer = scapy(namespace, HOSTILE_PEER.format(LINK_LOCAL=LINK_LOCAL, MAC=MAC) + """
        echoed(e / IPv6(src=src, dst='2001:db8:7::5') / echo, 'tentative')
        # A payload length shorter than the frame: the rest is trimmed and the echo answered.
        echoed(Ether(dst=mac, type=0x86dd) / Raw(bytes(IPv6(src=src, dst=dst) / echo) + b'tail' * 4), 'trimmed')
        ask(IPv6(src=src, dst=dst, plen=0) / IPv6ExtHdrHopByHop(options=[Jumbo(jumboplen=70000),
            Jumbo(jumboplen=70000)]) / echo, 'jumbo-twice')
        ask(IPv6(src=src, dst=dst, version=5) / echo, 'version')
        ask(IPv6(src='ff02::1', dst=dst) / echo, 'multicast-source')
        ask(IPv6(src=src, dst='::ffff:10.0.0.1') / echo, 'mapped')
        ask(IPv6(src='::10.0.0.1', dst=dst) / echo, 'compatible')
        ask(IPv6(src=src, dst=dst, plen=200) / echo, 'too-short')
        ask(IPv6(src=src, dst=dst, plen=0, nh=0) / IPv6ExtHdrHopByHop(options=[PadN(optdata=b'\\0' * 4)]), 'hbh-zero')
        ask(IPv6(src=src, dst=dst, plen=0) / IPv6ExtHdrHopByHop(options=[Jumbo(jumboplen=1000)]) / echo, 'jumbo-small')
        ask(IPv6(src=src, dst=dst) / IPv6ExtHdrHopByHop(options=[Jumbo(jumboplen=70000)]) / echo, 'jumbo-plen')
        ask(nested(), 'nested')
        ask(IPv6(src=src, dst=dst) / IPv6ExtHdrRouting(segleft=0) / IPv6ExtHdrRouting(segleft=0) / echo, 'two-routing')
        ask(IPv6(src=src, dst=dst) / IPv6ExtHdrDestOpt(options=[HBHOptUnknown(otype=0x80, optdata=b'ab')]) / echo,
            'unknown-80')
        ask(IPv6(src=src, dst='ff02::1') / IPv6ExtHdrDestOpt(options=[HBHOptUnknown(otype=0xc0, optdata=b'ab')]) / echo,
            'unknown-c0-group')
        ask(IPv6(src=src, dst='ff02::1') / IPv6ExtHdrDestOpt(options=[HBHOptUnknown(otype=0x80, optdata=b'ab')]) / echo,
            'unknown-80-group')
        ask(IPv6(src=src, dst=dst) / IPv6ExtHdrRouting(type=0, segleft=2, addresses=['2001:db8::1', '2001:db8::2']) / echo,
            'routing-segments')
        ask(IPv6(src=src, dst=dst, nh=200) / Raw(b'x' * 8), 'unknown-next-header')
        # Shuffled fragments of a 3,000-byte echo come back as an echo of the same size, in fragments.
        pieces = fragment6(IPv6(src=src, dst=dst) / IPv6ExtHdrFragment(id=7) / ICMPv6EchoRequest(id=9, data=b'z' * 3000),
                           1280)
        random.shuffle(pieces)
        sniffer = AsyncSniffer(iface=IFACE, timeout=3, lfilter=lambda p: Ether in p and p[Ether].src == GUEST_MAC
                               and IPv6ExtHdrFragment in p)
        sniffer.start()
        time.sleep(0.2)
        sendp([e / piece for piece in pieces], iface=IFACE)
        sniffer.join()
        whole = defragment6(sniffer.results) if sniffer.results else None
        print('fragments', len(sniffer.results), 'echo', len(whole[ICMPv6EchoReply].data) if whole is not None and
              ICMPv6EchoReply in whole else 0)
        # An echo behind 2,048 bytes of destination options, which no mbuf holds with it, in two fragments.
        pads = [PadN(optdata=b'\\0' * 255)] * 7 + [PadN(optdata=b'\\0' * 245)]
        behind = IPv6(src=src, dst=dst) / IPv6ExtHdrFragment(id=8) / IPv6ExtHdrDestOpt(options=pads) / echo
        echoed([e / piece for piece in fragment6(behind, 1400)], 'behind-options')
        # Options before the fragment header go into every fragment; the whole packet's headers outgrow a
        # plain mbuf.
        ahead = IPv6(src=src, dst=dst) / IPv6ExtHdrDestOpt(options=[PadN(optdata=b'\\0' * 250)] * 2) / \
            IPv6ExtHdrFragment(id=9) / ICMPv6EchoRequest(data=b'y' * 1000)
        echoed([e / piece for piece in fragment6(ahead, 1280)], 'options-before-fragments')
    """)
    output = while_guest_runs(machine, peer, 30)
    findings = dict(line.split(" ", 1) for line in output.splitlines() if " " in line)
    assert findings["tentative"] == "silent", output
    assert findings["trimmed"] == "echoed", output
    assert findings["jumbo-twice"].startswith("problem 0 "), output
    assert findings["version"] == "silent", output
    assert findings["multicast-source"] == "silent"
    assert findings["mapped"] == "silent" and findings["compatible"] == "silent"
    assert findings["too-short"] == "silent"
    assert findings["hbh-zero"] == "problem 0 4"
    assert findings["jumbo-small"].startswith("problem 0 ")
    assert findings["jumbo-plen"] == "problem 0 42"  # the option's type byte
    assert findings["nested"] == "silent"
    assert findings["two-routing"] == "silent"
    assert findings["unknown-80"] == "problem 2 42"
    assert findings["unknown-c0-group"] == "silent"
    assert findings["unknown-80-group"] == "problem 2 42"  # the one error a group's packet may draw here
    assert findings["routing-segments"] == "problem 0 42"
    assert findings["unknown-next-header"] == "problem 1 6"
    assert findings["fragments"] == "3 echo 3000", output
    assert findings["behind-options"] == "echoed", output
    assert findings["options-before-fragments"] == "echoed", output
    after = counters(machine, "ip6")
    grew = {name: after[name] - before[name] for name in after}
    assert grew["packets whose version is not 6"] == 1
    assert grew["packets with bad addresses or zones"] == 3
    assert grew["with data size < data length"] == 1
    assert grew["packets discarded due to too many headers"] == 1
    assert grew["fragments received"] == 7 and grew["packets reassembled ok"] == 3
    assert grew["output datagrams fragmented"] == 1 and grew["fragments created"] == 3
    assert grew["packets that violated scope rules or had bad options"] >= 6  # hbh, three jumbos, routing, 0x80
    assert grew["input packets lost or sent to an unready address"] == 1

    # Without a limit on nesting, the sixteen destination headers are walked to the echo.
    machine.run("sysctl -w net.inet6.ip6.hdrnestlimit=0")
    peer = scapy(namespace, HOSTILE_PEER.format(LINK_LOCAL=LINK_LOCAL, MAC=MAC) + """
        echoed(e / nested(), 'nested')
    """)
    output = while_guest_runs(machine, peer, 8)
    assert "nested echoed" in output, output


@needs_root
def test_neighbour_messages_are_checked(lab, namespace, tmp_path):
    machine = guest6(lab, namespace, tmp_path / "tap.pcap")
    before = counters(machine, "icmp6")
    peer = scapy(namespace, f"""
        src = PEER
        me = get_if_hwaddr(IFACE)
        target, mac = '{LINK_LOCAL}', '{MAC}'
        def ns(hlim, dst, tgt, source=src, opt=True, units=1):
            packet = Ether(src=me, dst=mac) / IPv6(src=source, dst=dst, hlim=hlim) / ICMPv6ND_NS(tgt=tgt)
            if opt:
                packet = packet / ICMPv6NDOptSrcLLAddr(lladdr=me, len=units) / Raw(b'\\0' * (8 * units - 8))
            answer = exchange(packet, lambda p: ICMPv6ND_NA in p)
            return 'answered' if answer is not None else 'silent'
        print('good', ns(255, '{SOLICITED}', target))
        print('hoplimit', ns(64, '{SOLICITED}', target))
        print('multicast-target', ns(255, '{SOLICITED}', 'ff02::1'))
        print('non-neighbour', ns(255, '{SOLICITED}', target, source='2001:db8:99::1'))
        print('long-lladdr', ns(255, '{SOLICITED}', target, units=2))
        ra = Ether(src=me, dst='33:33:00:00:00:01') / IPv6(src='2001:db8:99::1', dst='ff02::1') / ICMPv6ND_RA()
        sendp(ra, iface=IFACE)
        ra = Ether(src=me, dst='33:33:00:00:00:01') / IPv6(src=src, dst='ff02::1') / ICMPv6ND_RA() / \\
            ICMPv6NDOptSrcLLAddr(lladdr=me)
        sendp(ra, iface=IFACE)
        print('peer', src)
    """)
    output = while_guest_runs(machine, peer, 20)
    findings = dict(line.split(" ", 1) for line in output.splitlines() if " " in line)
    assert findings["good"] == "answered", output
    assert findings["hoplimit"] == "silent"
    assert findings["multicast-target"] == "silent"
    assert findings["non-neighbour"] == "silent"
    assert findings["long-lladdr"] == "silent"
    after = counters(machine, "icmp6")
    assert after["bad neighbor solicitation messages"] - before["bad neighbor solicitation messages"] == 4
    assert after["bad router advertisement messages"] - before["bad router advertisement messages"] == 1
    # The good advertisement only marked the peer's entry as a router: no address, no route came of it.
    assert re.search(r"state \w+ router 1 ", machine.run(f"ndp -n {findings['peer']} le0")), findings
    assert "2001:db8:99" not in machine.run("netstat -r") + machine.run("ifconfig le0")



PEER_MAC = "02:00:00:00:00:01"
SECOND = 1_000_000_000
PEER_LINK_LOCAL = "fe80::ff:fe00:1"


def guest_on_hub(lab, tmp_path, act, others=None, scheduled=()):
    """The guest on the lock-step hub, beside a peer that answers its detection probes as `act` says for each
    target: 'defend' with an advertisement, 'probe' with a probe of its own, 'echo' with the guest's own probe.
    Times on the hub are the simulation's, so the answers come within the probe's second."""
    from scapy.all import ICMPv6ND_NA, ICMPv6ND_NS, ICMPv6NDOptDstLLAddr, IPv6, Ether, Raw, raw

    answered = []

    def respond(arrival, frame):
        packet = Ether(frame)
        if others and (reply := others(packet)):
            return [raw(reply)]
        if ICMPv6ND_NS not in packet or packet[IPv6].src != "::":
            return []
        target = packet[ICMPv6ND_NS].tgt
        kind = act(target)
        answered.append((target, kind))
        if kind == "defend":
            reply = (Ether(src=PEER_MAC, dst="33:33:00:00:00:01") / IPv6(src=PEER_LINK_LOCAL, dst="ff02::1")
                     / ICMPv6ND_NA(tgt=target, R=0, S=0, O=1) / ICMPv6NDOptDstLLAddr(lladdr=PEER_MAC))
        elif kind == "probe":
            reply = (Ether(src=PEER_MAC, dst=packet[Ether].dst) / IPv6(src="::", dst=packet[IPv6].dst)
                     / ICMPv6ND_NS(tgt=target) / Raw(bytes([14, 1, 1, 2, 3, 4, 5, 6])))
        elif kind == "echo":
            reply = Ether(src=PEER_MAC, dst=packet[Ether].dst) / packet[IPv6]
        else:
            return []
        return [raw(reply)]

    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    peer = Peer(hub.path, "lan", PEER_MAC, respond=respond)
    for when, frame in scheduled:
        peer.send_at(when, frame if isinstance(frame, bytes) else raw(frame))
    peer.start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={MAC}"])
    return hub, machine, answered


def answering_solicitations_for(address):
    """A peer's answer to the guest's neighbour solicitations for `address`, as guest_on_hub's `others`."""
    from scapy.all import ICMPv6ND_NA, ICMPv6ND_NS, ICMPv6NDOptDstLLAddr, IPv6, Ether

    def answer(packet):
        if ICMPv6ND_NS in packet and packet[ICMPv6ND_NS].tgt == address:
            return (Ether(src=PEER_MAC, dst=MAC) / IPv6(src=address, dst=packet[IPv6].src)
                    / ICMPv6ND_NA(tgt=address, R=0, S=1, O=1) / ICMPv6NDOptDstLLAddr(lladdr=PEER_MAC))
        return None
    return answer


def test_detection_finds_defenders_and_foreign_probes_but_not_its_own(lab, tmp_path):
    kinds = {"2001:db8::5": "defend", "2001:db8::6": "probe", "2001:db8::7": "echo"}
    hub, machine, answered = guest_on_hub(lab, tmp_path, lambda target: kinds.get(target, ""))
    addresses = [f"ifconfig le0 inet6 2001:db8::{last}/64" for last in "567"]
    *_, listing, log = run_then_close(hub, machine, "ifconfig le0 up", ("sleep 2", 60), *addresses, ("sleep 3", 60),
                                      "ifconfig le0", "dmesg")
    assert re.search(rf"inet6 {LINK_LOCAL}%le0 prefixlen 64 flags=0x0 ", listing), listing
    assert re.search(r"inet6 2001:db8::5 prefixlen 64 flags=0x4 duplicated", listing), listing
    assert re.search(r"inet6 2001:db8::6 prefixlen 64 flags=0x4 duplicated", listing)
    assert re.search(r"inet6 2001:db8::7 prefixlen 64 flags=0x0 ", listing)
    assert ("2001:db8::7", "echo") in answered
    assert "DAD duplicate address 2001:db8::5 from 02:00:00:00:00:01" in log
    # Exactly one probe for each address, each with a nonce.
    probes = tshark_fields(tmp_path / "lan.pcap", f"icmpv6.type == 135 && ipv6.src == :: && eth.src == {MAC}",
                           "icmpv6.nd.ns.target_address", "icmpv6.opt.type")
    assert sorted(probes) == sorted([[LINK_LOCAL, "14"]] + [[f"2001:db8::{last}", "14"] for last in "567"])


def test_a_neighbour_advertising_our_address_is_told_of_about_once_a_second(lab, tmp_path):
    """Fifty advertisements of the guest's own address within half a second: the address stays, and the
    console hears of them once or twice, not fifty times."""
    from scapy.all import ICMPv6ND_NA, ICMPv6NDOptDstLLAddr, IPv6, Ether

    advertisement = (Ether(src=PEER_MAC, dst="33:33:00:00:00:01") / IPv6(src=PEER_LINK_LOCAL, dst="ff02::1")
                     / ICMPv6ND_NA(tgt=LINK_LOCAL, R=0, S=0, O=1) / ICMPv6NDOptDstLLAddr(lladdr=PEER_MAC))
    frames = [(10 * SECOND + i * 10_000_000, advertisement) for i in range(50)]
    hub, machine, _ = guest_on_hub(lab, tmp_path, lambda target: "", scheduled=frames)
    _, _, listing, log = run_then_close(hub, machine, "ifconfig le0 up", "sleep 15", "ifconfig le0", "dmesg")
    assert re.search(rf"inet6 {LINK_LOCAL}%le0 prefixlen 64 flags=0x0 ", listing), listing
    assert 1 <= log.count("nd6_na_input: duplicate IP6 address fe80:") <= 2, log


def test_a_defended_link_local_address_from_our_own_mac_turns_ipv6_off(lab, tmp_path):
    hub, machine, _ = guest_on_hub(lab, tmp_path, lambda target: "defend" if target == LINK_LOCAL else "")
    _, _, listing, refused, log = run_then_close(hub, machine, "ifconfig le0 up", ("sleep 3", 60), "ifconfig le0",
                                                 ("ndp -i le0 -disabled", 120, 1), "dmesg")
    assert re.search(rf"inet6 {LINK_LOCAL}%le0 prefixlen 64 flags=0x4 duplicated", listing), listing
    assert "le0: possible hardware address duplication detected, disable IPv6" in log
    assert "le0: flags 0x29, not 0x21" in refused  # IPv6 stays off
    assert "le0: Cannot enable an interface with a link-local address marked duplicate." in log


def test_listeners_report_cancel_answer_queries_and_say_done(lab, tmp_path):
    from scapy.all import ICMPv6MLQuery, ICMPv6MLReport, IPv6, Ether, IPv6ExtHdrHopByHop, RouterAlert

    query = (Ether(src=PEER_MAC, dst="33:33:00:00:00:01") / IPv6(src=PEER_LINK_LOCAL, dst="ff02::1", hlim=1)
             / IPv6ExtHdrHopByHop(options=[RouterAlert()]) / ICMPv6MLQuery(mrd=0))

    def others(packet):
        # Another listener of the group of 2001:db8::9 answers the guest's first report with its own.
        if ICMPv6MLReport in packet and packet[ICMPv6MLReport].mladdr == "ff02::1:ff00:9":
            return (Ether(src=PEER_MAC, dst="33:33:ff:00:00:09") / IPv6(src=PEER_LINK_LOCAL, dst="ff02::1:ff00:9", hlim=1)
                    / IPv6ExtHdrHopByHop(options=[RouterAlert()]) / ICMPv6MLReport(mladdr="ff02::1:ff00:9"))
        return None

    hub, machine, _ = guest_on_hub(lab, tmp_path, lambda target: "", others, [(40 * SECOND, query)])
    *_, statistics = run_then_close(hub, machine, "ifconfig le0 up", ("sleep 2", 60),
                                    "ifconfig le0 inet6 2001:db8::5/64", "ifconfig le0 inet6 2001:db8::9/64",
                                    ("sleep 12", 120), "ifconfig le0 inet6 2001:db8::5 delete",
                                    "ifconfig le0 inet6 2001:db8::9 delete", ("sleep 30", 200), "netstat -s")
    pcap = tmp_path / "lan.pcap"
    messages = tshark_fields(pcap, f"eth.src == {MAC} && (icmpv6.type == 131 || icmpv6.type == 132)",
                             "frame.time_relative", "icmpv6.type", "icmpv6.mld.multicast_address", "ipv6.dst")
    reports = lambda group: [float(t) for t, kind, address, _ in messages if kind == "131" and address == group]
    dones = [(address, dst) for _, kind, address, dst in messages if kind == "132"]
    # Two unsolicited reports within ten seconds, then none until asked.
    five = reports("ff02::1:ff00:5")
    assert len(five) == 2 and five[1] - five[0] < 10, messages
    assert len(reports("ff02::1:ff00:9")) == 1, messages
    # The one we reported last says done, the other not: another node spoke last for it. le0 restarts its
    # chip to load the smaller filter right after, and the done still reaches the wire first.
    assert "\t\toutput type 132: 1\n" in statistics, statistics
    assert dones == [("ff02::1:ff00:5", "ff02::2")], dones
    # ff02::1 and ff01::1 are joined but never reported; a query with no delay is answered at once.
    assert not reports("ff02::1") and not reports("ff01::1")
    [[queried]] = tshark_fields(pcap, "icmpv6.type == 130", "frame.time_relative")
    asked = [t for t in reports(SOLICITED) if t > float(queried)]
    assert len(asked) == 1 and asked[0] - float(queried) < 0.01, messages


def test_a_query_without_delay_is_answered_for_more_groups_than_a_batch(lab, tmp_path):
    from scapy.all import ICMPv6MLQuery, IPv6, Ether, IPv6ExtHdrHopByHop, RouterAlert

    query = (Ether(src=PEER_MAC, dst="33:33:00:00:00:01") / IPv6(src=PEER_LINK_LOCAL, dst="ff02::1", hlim=1)
             / IPv6ExtHdrHopByHop(options=[RouterAlert()]) / ICMPv6MLQuery(mrd=0))
    hub, machine, _ = guest_on_hub(lab, tmp_path, lambda target: "", None, [(90 * SECOND, query)])
    # Each address joins its own solicited-node group: with the link-local one, 81 groups to answer for.
    run_then_close(hub, machine, "ifconfig le0 up",
                   ("i=1; while [ $i -le 80 ]; do ifconfig le0 inet6 2001:db8::$i/64; i=$((i + 1)); done", 600),
                   ("sleep 100", 900))
    pcap = tmp_path / "lan.pcap"
    [[queried]] = tshark_fields(pcap, "icmpv6.type == 130", "frame.time_relative")
    reports = tshark_fields(pcap, f"icmpv6.type == 131 && eth.src == {MAC}", "frame.time_relative",
                            "icmpv6.mld.multicast_address")
    joined = [address for t, address in reports if float(t) < float(queried)]
    answered = sorted(address for t, address in reports if 0 <= float(t) - float(queried) < 0.05)
    groups = sorted([SOLICITED] + [f"ff02::1:ff00:{i}" for i in range(1, 81)])
    assert set(joined) == set(groups), "the groups were not all joined before the query"
    assert answered == groups, (len(answered), sorted(set(groups) - set(answered)))


@needs_root
def test_linuxs_bridge_querier_hears_every_group_within_its_delay(lab, namespace, tmp_path):
    pcap = tmp_path / "tap.pcap"
    machine = guest6(lab, namespace, pcap)
    machine.run("ifconfig le0 inet6 2001:db8:1::5/64")
    machine.run("sleep 12", seconds=120)  # the unsolicited reports are over
    for command in (["ip", "link", "add", "br0", "type", "bridge", "mcast_snooping", "1", "mcast_mld_version", "1"],
                    ["ip", "link", "set", "tap0", "master", "br0"], ["ip", "link", "set", "br0", "up"]):
        namespace.run(*command)
    # The querier asks from its link-local address. Switched on before the bridge's own detection of that
    # address is over, it finds none and asks next only after the startup interval, half a minute on.
    for _ in range(60):
        if namespace.run("ip", "-6", "address", "show", "dev", "br0", "scope", "link", "-tentative").stdout.strip():
            break
        machine.run("sleep 1", seconds=60)
    else:
        pytest.fail("the bridge never got a link-local address")
    namespace.run("ip", "link", "set", "br0", "type", "bridge", "mcast_querier", "1")

    def query():
        return tshark_fields(pcap, f"icmpv6.type == 130 && eth.src != {MAC}", "frame.time_relative",
                             "icmpv6.mld.maximum_response_delay", "icmpv6.mld.multicast_address", live=True)

    for _ in range(30):
        machine.run("sleep 1", seconds=60)
        if queries := query():
            break
    assert queries, "the bridge never asked"
    asked, delay, _ = queries[0]
    # Past the delay, with a margin, for the answers.
    machine.run(f"sleep {int(delay) // 1000 + 3}", seconds=300)
    reports = tshark_fields(pcap, f"icmpv6.type == 131 && eth.src == {MAC}", "frame.time_relative",
                            "icmpv6.mld.multicast_address")
    # Both solicited-node groups answer within the delay; all-nodes is never reported. The capture's clock is
    # the host's, which the guest's falls behind while the simulator is slower than the wall clock, so a report
    # drawn near the end of the delay may reach the capture a little after it: a twentieth of the delay is
    # granted for that, far less than any mistaken unit or range would add.
    late = int(delay) / 1000 * 1.05
    answered = {group for t, group in reports if float(asked) < float(t) <= float(asked) + late}
    assert answered == {SOLICITED, "ff02::1:ff00:5"}, (queries, reports)


def test_an_unanswered_neighbour_is_asked_three_times_and_reported_unreachable(lab, tmp_path):
    from scapy.all import ICMPv6EchoRequest, IPv6, Ether

    echo = (Ether(src=PEER_MAC, dst=MAC) / IPv6(src=PEER_LINK_LOCAL, dst=LINK_LOCAL)
            / ICMPv6EchoRequest(id=1, seq=1, data=b"q" * 32))
    # The peer never answers a solicitation, so the guest's reply waits and is given up.
    hub, machine, _ = guest_on_hub(lab, tmp_path, lambda target: "", None, [(12 * SECOND, echo)])
    *_, statistics = run_then_close(hub, machine, "ifconfig le0 up", ("sleep 15", 120), "netstat -s")
    asked = tshark_fields(tmp_path / "lan.pcap",
                          f"icmpv6.type == 135 && eth.src == {MAC} && icmpv6.nd.ns.target_address == {PEER_LINK_LOCAL}",
                          "frame.time_relative", "ipv6.dst")
    times = [float(t) for t, _ in asked]
    assert len(times) == 3 and all(dst == "ff02::1:ff00:1" for _, dst in asked), asked
    assert all(abs(later - earlier - 1.0) < 0.01 for earlier, later in zip(times, times[1:])), times
    assert not tshark_fields(tmp_path / "lan.pcap", "icmpv6.type == 129", "frame.number")
    assert "\t1 calls to icmp6_error\n" in statistics and "\t\toutput type 1: 1\n" in statistics, statistics


def test_an_echo_with_a_bad_code_is_not_answered_but_reaches_a_raw_socket(lab, tmp_path):
    from scapy.all import ICMPv6EchoRequest, IPv6, Ether

    bad = (Ether(src=PEER_MAC, dst=MAC) / IPv6(src=PEER_LINK_LOCAL, dst=LINK_LOCAL)
           / ICMPv6EchoRequest(code=1, id=3, seq=1, data=b"c" * 16))
    # Once a second from when the guest is up, so that one arrives while the program listens.
    hub, machine, _ = guest_on_hub(lab, tmp_path, lambda target: "", None,
                                   [((10 + i) * SECOND, bad) for i in range(30)])
    try:
        machine.run("ifconfig le0 up")
        machine.guest("net/inet6_wire", "an_echo_with_a_bad_code_reaches_a_raw_socket", seconds=120)
        statistics = machine.run("netstat -s")
    finally:
        hub.close()
    assert re.search(r"\t[1-9]\d* messages with bad code fields\n", statistics), statistics
    assert not tshark_fields(tmp_path / "lan.pcap", f"eth.src == {MAC} && icmpv6.type == 129", "frame.number")


def test_an_error_quotes_the_invoking_packet_as_it_came(lab, tmp_path):
    """Errors for packets between link-local addresses, small and large: the quoted packet is the peer's own
    bytes, with none of the zones the guest keeps inside its addresses."""
    from scapy.all import UDP, Ether, ICMPv6DestUnreach, ICMPv6ParamProblem, IPv6, Raw, raw, rdpcap

    sent = [IPv6(src=PEER_LINK_LOCAL, dst=LINK_LOCAL) / UDP(sport=5000, dport=999) / Raw(b"u" * size)
            for size in (8, 1400)]
    sent.append(IPv6(src=PEER_LINK_LOCAL, dst=LINK_LOCAL, nh=60) / Raw(bytes([59, 0, 0xC2, 4, 0, 0, 0, 0])))
    frames = [((10 + i) * SECOND, Ether(src=PEER_MAC, dst=MAC) / packet) for i, packet in enumerate(sent)]
    hub, machine, _ = guest_on_hub(lab, tmp_path, lambda target: "", answering_solicitations_for(PEER_LINK_LOCAL),
                                   frames)
    run_then_close(hub, machine, "ifconfig le0 up", ("sleep 15", 120))
    errors = [p[IPv6].payload for p in rdpcap(str(tmp_path / "lan.pcap"))
              if p[Ether].src == MAC and (ICMPv6DestUnreach in p or ICMPv6ParamProblem in p)]
    assert len(errors) == len(sent), errors
    for error, packet in zip(errors, sent):
        quoted = raw(error)[8:]
        assert quoted == raw(packet)[: len(quoted)], (quoted[:40].hex(), raw(packet)[:40].hex())


def test_a_late_advertisement_releases_the_one_held_packet(lab, tmp_path):
    from scapy.all import ICMPv6EchoRequest, ICMPv6ND_NA, ICMPv6ND_NS, ICMPv6NDOptDstLLAddr, IPv6, Ether

    def echo(seq):
        return (Ether(src=PEER_MAC, dst=MAC) / IPv6(src=PEER_LINK_LOCAL, dst=LINK_LOCAL)
                / ICMPv6EchoRequest(id=2, seq=seq, data=b"h" * 16))

    asked = []

    def answer_late(packet):
        # The peer answers the guest's second solicitation only; by then both replies have been waiting.
        if ICMPv6ND_NS in packet and packet[ICMPv6ND_NS].tgt == PEER_LINK_LOCAL:
            asked.append(packet)
            if len(asked) == 2:
                return (Ether(src=PEER_MAC, dst=MAC) / IPv6(src=PEER_LINK_LOCAL, dst=LINK_LOCAL)
                        / ICMPv6ND_NA(tgt=PEER_LINK_LOCAL, R=0, S=1, O=1) / ICMPv6NDOptDstLLAddr(lladdr=PEER_MAC))
        return None

    hub, machine, _ = guest_on_hub(lab, tmp_path, lambda target: "", answer_late,
                                   [(12 * SECOND, echo(1)), (12 * SECOND + 100_000_000, echo(2))])
    run_then_close(hub, machine, "ifconfig le0 up", ("sleep 15", 120))
    pcap = tmp_path / "lan.pcap"
    replies = tshark_fields(pcap, f"eth.src == {MAC} && icmpv6.type == 129", "icmpv6.echo.sequence_number")
    assert replies == [["2"]], replies  # only the newer one was kept
    solicitations = tshark_fields(pcap, f"eth.src == {MAC} && icmpv6.type == 135 && "
                                  f"icmpv6.nd.ns.target_address == {PEER_LINK_LOCAL}", "frame.number")
    assert len(solicitations) == 2, solicitations


@needs_root
def test_icmpv6_checks_what_arrives_and_bounds_its_errors(lab, namespace, tmp_path):
    machine = guest6(lab, namespace, tmp_path / "tap.pcap")
    before = counters(machine, "icmp6")
    probe = f"""
        dst = '{LINK_LOCAL}'
        e = Ether(dst=GUEST_MAC)
        def error_to(packets, name):
            sniffer = AsyncSniffer(iface=IFACE, timeout=2, count=1,
                                   lfilter=lambda p: Ether in p and p[Ether].src == GUEST_MAC and
                                   (ICMPv6ParamProblem in p or ICMPv6EchoReply in p))
            sniffer.start()
            time.sleep(0.2)
            sendp([e / packet for packet in packets], iface=IFACE)
            sniffer.join()
            if not sniffer.results:
                print(name, 'silent')
            else:
                p = sniffer.results[0]
                print(name, p.lastlayer().name if ICMPv6EchoReply in p else 'problem', len(p[IPv6]))
    """
    peer = scapy(namespace, probe + """
        error_to([IPv6(src=PEER, dst=dst) / ICMPv6EchoRequest(cksum=0x1234)], 'bad-checksum')
        error_to([IPv6(src=PEER, dst=dst, nh=58) / Raw(b'1234567')], 'short')
        error_to([IPv6(src=PEER, dst=dst) / ICMPv6EchoRequest(code=1)], 'bad-code')
        error_to(fragment6(IPv6(src=PEER, dst=dst) / IPv6ExtHdrFragment(id=3) / IPv6ExtHdrDestOpt(nh=200) /
                           Raw(b'w' * 2000), 1280), 'quoted')
        error_to([IPv6(src=PEER, dst='ff02::1', nh=200) / Raw(b'x' * 8)], 'to-group')
    """)
    output = while_guest_runs(machine, peer, 20)
    findings = dict(line.split(" ", 1) for line in output.splitlines() if " " in line)
    assert findings["bad-checksum"] == "silent", output
    assert findings["short"] == "silent"
    assert findings["bad-code"] == "silent"
    assert findings["quoted"] == "problem 1280", output  # 1,232 bytes of the 2,056-byte packet
    assert findings["to-group"] == "silent"
    after = counters(machine, "icmp6")
    grew = {name: after[name] - before[name] for name in after}
    assert grew["bad checksums"] == 1 and grew["messages < minimum length"] == 1 and grew["messages with bad code fields"] == 1

    machine.run("sysctl -w net.inet6.icmp6.errppslimit=0")
    peer = scapy(namespace, probe + """
        error_to([IPv6(src=PEER, dst=dst, nh=200) / Raw(b'x' * 8)], 'limited')
    """)
    output = while_guest_runs(machine, peer, 12)
    assert "limited silent" in output, output
    assert counters(machine, "icmp6")["errors not generated because of rate limitation"] == 1


def test_random_header_chains_leave_the_stack_standing(lab, tmp_path):
    import random

    from scapy.all import IPv6, Ether, Raw, raw

    chooser = random.Random(20)
    frames = []
    for _ in range(20000):
        # A few headers of random kinds (hop-by-hop, destination, routing, fragment), their bytes random but
        # for the chain's next-header values, some lengths lying.
        kinds = [chooser.choice([0, 60, 43, 44]) for _ in range(chooser.randrange(6))]
        chain = b""
        for i, kind in enumerate(kinds):
            following = kinds[i + 1] if i + 1 < len(kinds) else chooser.choice([58, 59, 17, 200])
            length = 0 if kind == 44 else chooser.choice([0, 0, 1, 7])
            body = bytes(chooser.randrange(256) for _ in range(6 + 8 * length))
            chain += bytes([following, length]) + body
        packet = IPv6(src=PEER_LINK_LOCAL, dst=chooser.choice([LINK_LOCAL, "ff02::1", SOLICITED]),
                      hlim=chooser.choice([1, 64, 255]), nh=kinds[0] if kinds else 58)
        payload = chain + bytes(chooser.randrange(256) for _ in range(chooser.randrange(64)))
        data = bytearray(raw(Ether(src=PEER_MAC, dst=MAC) / packet / Raw(payload)))
        if chooser.randrange(4) == 0:
            data[18:20] = chooser.randrange(65536).to_bytes(2, "big")  # the payload length
        frames.append((10 * SECOND + len(frames) * 2_000_000, bytes(data)))

    # The peer resolves, so that the errors the guest owes it go out and meet their rate limit.
    hub, machine, _ = guest_on_hub(lab, tmp_path, lambda target: "", answering_solicitations_for(PEER_LINK_LOCAL),
                                   frames)
    try:
        machine.run("ifconfig le0 up && sysctl -w net.inet6.icmp6.errppslimit=20")
        in_use(machine)  # once, so that its own first run leaves nothing behind in the comparison
        before = in_use(machine)
        machine.run("sleep 45", seconds=900)
        statistics = machine.run("netstat -s")
        listing = machine.run("ifconfig le0")
        # What reassembly holds goes after its 60 seconds.
        machine.run("sleep 61", seconds=900)
        after = in_use(machine)
    finally:
        hub.close()
    assert "\tinet6 " + LINK_LOCAL in listing
    received = re.search(r"ip6:\n\t(\d+) total packets received", statistics)
    assert received and int(received[1]) >= 19000, statistics
    # Nothing is left held: no mbuf, and no pool beyond what running the commands themselves keeps.
    assert after["mbufs"] <= before["mbufs"], (before, after)
    grown = {name: after[name] - before.get(name, 0) for name in after if after[name] > before.get(name, 0)}
    assert all(count <= 8 for count in grown.values()), grown
    # Errors about the junk stay within 20 a second, and the rest are counted as limited.
    times = [float(t) for (t,) in tshark_fields(tmp_path / "lan.pcap", f"eth.src == {MAC} && icmpv6.type < 128",
                                                 "frame.time_relative")]
    assert times and len(times) <= 20 * (int(times[-1] - times[0]) + 2), len(times)
    limited = re.search(r"\t(\d+) errors not generated because of rate limitation", statistics)
    assert limited and int(limited[1]) > 0, statistics


def test_a_flood_of_solicitations_from_new_neighbours_is_answered_to_the_end(lab, tmp_path):
    import random

    from scapy.all import ICMPv6ND_NA, ICMPv6ND_NS, ICMPv6NDOptDstLLAddr, ICMPv6NDOptSrcLLAddr, IPv6, Ether

    chooser = random.Random(6)
    frames = []
    macs = {}
    for i in range(3001):
        # Each from a neighbour of its own on the guest's prefix, each giving its link-layer address, so that
        # each makes a cache entry: the cache is trimmed as it passes its bound.
        host = chooser.randrange(1, 2**32)
        source = f"2001:db8::{host >> 16:x}:{host & 0xffff:x}" if i < 3000 else "2001:db8::abcd"
        mac = "02:01:%02x:%02x:%02x:%02x" % tuple(host.to_bytes(4, "big"))
        macs[source] = mac
        frames.append((12 * SECOND + i * 10_000_000 + (5 * SECOND if i == 3000 else 0),
                       Ether(src=mac, dst=MAC) / IPv6(src=source, dst="2001:db8::5", hlim=255)
                       / ICMPv6ND_NS(tgt="2001:db8::5") / ICMPv6NDOptSrcLLAddr(lladdr=mac)))

    def confirm(packet):
        # Each neighbour answers the guest's check of it, so that its entry stays.
        if ICMPv6ND_NS in packet and packet[IPv6].src != "::" and (mac := macs.get(packet[ICMPv6ND_NS].tgt)):
            return (Ether(src=mac, dst=MAC) / IPv6(src=packet[ICMPv6ND_NS].tgt, dst=packet[IPv6].src)
                    / ICMPv6ND_NA(tgt=packet[ICMPv6ND_NS].tgt, R=0, S=1, O=1) / ICMPv6NDOptDstLLAddr(lladdr=mac))
        return None

    hub, machine, _ = guest_on_hub(lab, tmp_path, lambda target: "", confirm, frames)
    *_, statistics, listed = run_then_close(hub, machine, "ifconfig le0 up", "ifconfig le0 inet6 2001:db8::5/64",
                                            ("sleep 45", 900), "netstat -s", "ndp -a | wc -l")
    cached = int(listed.split()[0]) - 1  # less the heading
    # Trimmed as it reaches its bound of 2,048 entries, ten at a time.
    assert 2048 - 20 <= cached <= 2048, cached
    answers = tshark_fields(tmp_path / "lan.pcap", f"icmpv6.type == 136 && eth.src == {MAC} && ipv6.dst == 2001:db8::abcd",
                            "icmpv6.nd.na.target_address")
    assert answers == [["2001:db8::5"]], statistics
    # le0's ring may overflow now and then while the guest is busy probing its thousands of new neighbours.
    solicitations = re.search(r"\t\tinput type 135: (\d+)\n", statistics)
    assert solicitations and int(solicitations[1]) > 2900, statistics


def held_for_reassembly(machine):
    """The packets and the fragments that reassembly holds."""
    return tuple(int(machine.run(f"sysctl net.inet6.ip6.{name}").split(" = ")[1])
                 for name in ("nfragpackets", "nfrags"))


def test_a_second_first_fragment_changes_nothing_of_the_queue_it_overlaps(lab, tmp_path):
    from scapy.all import ICMPv6EchoRequest, IPv6, IPv6ExtHdrFragment, Ether, Raw, raw

    guest, peer = "2001:db8::5", "2001:db8::1"
    base = Ether(src=PEER_MAC, dst=MAC) / IPv6(src=peer, dst=guest)
    message = raw(IPv6(src=peer, dst=guest) / ICMPv6EchoRequest(id=4, seq=1, data=b"f" * 40))[40:]
    # The echo's first piece, then another first piece that says UDP follows, then the last piece.
    pieces = [(58, 0, 1, message[:16]), (17, 0, 1, message[:16]), (58, 2, 0, message[16:])]
    frames = [(20 * SECOND + i * 10_000_000, base / IPv6ExtHdrFragment(nh=nh, offset=at, m=more, id=5) / Raw(data))
              for i, (nh, at, more, data) in enumerate(pieces)]
    hub, machine, _ = guest_on_hub(lab, tmp_path, lambda target: "", answering_solicitations_for(peer), frames)
    *_, statistics = run_then_close(hub, machine, "ifconfig le0 up && ifconfig le0 inet6 2001:db8::5/64",
                                    ("sleep 25", 900), "netstat -s")
    # The newcomer overlapped and went; the packet is still the echo its first piece began.
    replies = tshark_fields(tmp_path / "lan.pcap", f"eth.src == {MAC} && icmpv6.type == 129", "icmpv6.echo.identifier",
                            "data.len")
    assert replies == [["0x0004", "40"]], statistics
    assert "\t1 fragments dropped\n" in statistics, statistics


# The firewall, passing everything, with its own reassembly of fragments before input sees them.
REASSEMBLING_FILTER = ("echo 'set ip6.reassembly 1' > /tmp/whole6.conf && echo 'pass all' >> /tmp/whole6.conf",
                       "zfwctl start && zfwctl load /tmp/whole6.conf")


# Pieces whose payload length does not fit what they carry: the first piece with its last 8 bytes lost on the
# way, its payload length unchanged; a last piece whose payload length of 4 ends inside its fragment header,
# though 8 bytes follow it.
@pytest.mark.parametrize("damage", ["cut_short", "ending_in_its_header"])
def test_the_filters_reassembly_refuses_a_fragment_whose_payload_length_does_not_fit(lab, tmp_path, damage):
    from scapy.all import ICMPv6EchoRequest, IPv6, IPv6ExtHdrFragment, Ether, Raw, raw

    guest, peer = "2001:db8::5", "2001:db8::1"
    base = Ether(src=PEER_MAC, dst=MAC) / IPv6(src=peer, dst=guest)
    message = raw(IPv6(src=peer, dst=guest) / ICMPv6EchoRequest(id=6, seq=1, data=b"s" * 40))[40:]
    first = raw(base / IPv6ExtHdrFragment(nh=58, offset=0, m=1, id=6) / Raw(message[:16]))
    last = base / IPv6ExtHdrFragment(nh=58, offset=2, m=0, id=6) / Raw(message[16:])
    bad = first[:-8] if damage == "cut_short" else (
        Ether(src=PEER_MAC, dst=MAC) / IPv6(src=peer, dst=guest, plen=4)
        / IPv6ExtHdrFragment(nh=58, offset=2, m=0, id=6) / Raw(message[16:24]))
    # The damaged piece, then the first piece whole and the last.
    frames = [(20 * SECOND, bad), (20 * SECOND + 10_000_000, first), (20 * SECOND + 20_000_000, last)]
    hub, machine, _ = guest_on_hub(lab, tmp_path, lambda target: "", answering_solicitations_for(peer), frames)
    *_, statistics = run_then_close(hub, machine, "ifconfig le0 up && ifconfig le0 inet6 2001:db8::5/64",
                                    *REASSEMBLING_FILTER, ("sleep 25", 900), "netstat -s")
    # The damaged piece went before it reached a queue, so it neither garbled nor closed the echo, which is
    # answered.
    replies = tshark_fields(tmp_path / "lan.pcap", f"eth.src == {MAC} && icmpv6.type == 129", "icmpv6.echo.identifier",
                            "data.len")
    assert replies == [["0x0006", "40"]], statistics
    short = re.search(r"\nip6:\n\t\d+ total packets received\n\t(\d+) with data size < data length\n", statistics)
    assert short and short[1] == "1", statistics


def test_a_fragment_past_the_largest_payload_is_answered_and_leaves_no_queue(lab, tmp_path):
    from scapy.all import IPv6, IPv6ExtHdrFragment, Ether, Raw

    guest, peer = "2001:db8::5", "2001:db8::1"
    # 24 bytes at 65,520: past the 65,535 a payload may hold.
    frames = [(20 * SECOND, Ether(src=PEER_MAC, dst=MAC) / IPv6(src=peer, dst=guest)
               / IPv6ExtHdrFragment(nh=58, offset=8190, m=1, id=9) / Raw(b"x" * 24))]
    hub, machine, _ = guest_on_hub(lab, tmp_path, lambda target: "", answering_solicitations_for(peer), frames)
    try:
        machine.run("ifconfig le0 up && ifconfig le0 inet6 2001:db8::5/64")
        machine.run("sleep 25", seconds=900)
        held = held_for_reassembly(machine)
    finally:
        hub.close()
    problems = tshark_fields(tmp_path / "lan.pcap", f"eth.src == {MAC} && icmpv6.type == 4", "icmpv6.code",
                             "icmpv6.pointer")
    assert problems == [["0", "42"]], problems
    assert held == (0, 0), held


def test_the_filters_reassembly_answers_a_link_local_sender(lab, tmp_path):
    from scapy.all import ICMPv6EchoRequest, IPv6, IPv6ExtHdrFragment, Ether, Raw, raw

    base = Ether(src=PEER_MAC, dst=MAC) / IPv6(src=PEER_LINK_LOCAL, dst=LINK_LOCAL)
    # A piece past the largest payload, and the first piece of an echo request whose rest never comes; then
    # an echo request in two pieces, which goes on whole.
    message = raw(IPv6(src=PEER_LINK_LOCAL, dst=LINK_LOCAL) / ICMPv6EchoRequest(id=11, seq=1, data=b"l" * 40))[40:]
    frames = [(20 * SECOND, base / IPv6ExtHdrFragment(nh=58, offset=8190, m=1, id=9) / Raw(b"x" * 24)),
              (21 * SECOND, base / IPv6ExtHdrFragment(nh=58, offset=0, m=1, id=10) / Raw(message[:24])),
              (22 * SECOND, base / IPv6ExtHdrFragment(nh=58, offset=0, m=1, id=11) / Raw(message[:16])),
              (22 * SECOND + 10_000_000, base / IPv6ExtHdrFragment(nh=58, offset=2, m=0, id=11) / Raw(message[16:]))]
    hub, machine, _ = guest_on_hub(lab, tmp_path, lambda target: "", answering_solicitations_for(PEER_LINK_LOCAL),
                                   frames)
    try:
        machine.run("ifconfig le0 up")
        for command in REASSEMBLING_FILTER:
            machine.run(command)
        machine.run("sleep 90", seconds=900)
        held = held_for_reassembly(machine)
    finally:
        hub.close()
    # A parameter problem at once, and the time-out of the queue that had its first piece.
    errors = tshark_fields(tmp_path / "lan.pcap", f"eth.src == {MAC} && icmpv6.type < 128 && ipv6.dst == {PEER_LINK_LOCAL}",
                           "icmpv6.type", "icmpv6.code")
    assert errors == [["4", "0"], ["3", "1"]], errors
    assert held == (0, 0), held
    replies = tshark_fields(tmp_path / "lan.pcap", f"eth.src == {MAC} && icmpv6.type == 129", "icmpv6.echo.identifier",
                            "data.len")
    assert replies == [["0x000b", "40"]], replies


@pytest.mark.long  # about 75 s: the learned path MTU lives 600 simulated seconds
def test_reassembly_keeps_a_queue_past_an_overlap_times_it_out_and_the_path_mtu_is_learned_and_forgotten(
        lab, tmp_path):
    from scapy.all import (ICMPv6EchoRequest, ICMPv6ND_NA, ICMPv6ND_NS, ICMPv6NDOptDstLLAddr, ICMPv6PacketTooBig,
                           IPv6, IPv6ExtHdrFragment, Ether, Raw, raw)

    guest, peer = "2001:db8::5", "2001:db8::1"
    base = Ether(src=PEER_MAC, dst=MAC) / IPv6(src=peer, dst=guest)
    # An echo request of 48 bytes of message in three pieces, the second overlapping the first by a unit.
    message = raw(IPv6(src=peer, dst=guest) / ICMPv6EchoRequest(id=1, seq=1, data=b"o" * 40))[40:]
    pieces = [(message[:16], 0, 1), (message[8:16], 1, 1), (message[16:], 2, 0)]
    frames = [(20 * SECOND + i * 10_000_000, base / IPv6ExtHdrFragment(nh=58, offset=at, m=more, id=1) / Raw(data))
              for i, (data, at, more) in enumerate(pieces)]
    # A queue that has its first fragment, and one that has only its last.
    frames.append((21 * SECOND, base / IPv6ExtHdrFragment(nh=58, offset=0, m=1, id=2) / Raw(message[:16])))
    frames.append((21 * SECOND + 10_000_000, base / IPv6ExtHdrFragment(nh=58, offset=2, m=0, id=3) / Raw(message[16:])))
    told = []

    def others(packet):
        if ICMPv6ND_NS in packet and packet[ICMPv6ND_NS].tgt == peer:
            return (Ether(src=PEER_MAC, dst=MAC) / IPv6(src=peer, dst=packet[IPv6].src)
                    / ICMPv6ND_NA(tgt=peer, R=0, S=1, O=1) / ICMPv6NDOptDstLLAddr(lladdr=PEER_MAC))
        # The first fragment of the guest's first big datagram is too big for a link ahead.
        if IPv6 in packet and packet[IPv6].nh == 44 and packet[IPv6].dst == peer and not told:
            told.append(len(packet[IPv6]))
            return base / ICMPv6PacketTooBig(mtu=1000) / Raw(raw(packet[IPv6])[:1232])
        return None

    hub, machine, _ = guest_on_hub(lab, tmp_path, lambda target: "", others, frames)
    try:
        machine.run("ifconfig le0 up && ifconfig le0 inet6 2001:db8::5/64")
        machine.run("sleep 30", seconds=900)
        held = held_for_reassembly(machine)  # the queues of identifications 2 and 3
        machine.run("sleep 50", seconds=900)  # past the queues' 60 seconds
        statistics = machine.run("netstat -s")
        after = held_for_reassembly(machine)
        machine.run("dd if=/dev/zero bs=3000 count=1 2>/dev/null | tr '\\0' x > /tmp/big")
        for _ in range(2):
            machine.run(f"nc6 -u -w 1 {peer} 7777 < /tmp/big", seconds=120)
        learned = machine.run("netstat -r")
        machine.run("sleep 601", seconds=1800)
        forgotten = machine.run("netstat -r")
    finally:
        hub.close()
    pcap = tmp_path / "lan.pcap"
    # The overlapping piece went, the queue stayed and the echo was answered whole.
    replies = tshark_fields(pcap, f"eth.src == {MAC} && icmpv6.type == 129", "icmpv6.echo.identifier", "data.len")
    assert replies == [["0x0001", "40"]], replies
    assert "\t1 fragments dropped\n" in statistics, statistics
    # Time exceeded (reassembly) for the queue that had its first fragment only.
    exceeded = tshark_fields(pcap, f"eth.src == {MAC} && icmpv6.type == 3", "icmpv6.code")
    assert exceeded == [["1"]], exceeded
    assert "\t2 fragments dropped after timeout\n" in statistics, statistics
    assert held == (2, 2) and after == (0, 0), (held, after)
    # A packet too big of 1,000 is taken as the minimum of 1,280: the next datagram's fragments fit it.
    assert told and told[0] > 1280, told
    sizes = [int(length) for (length,) in tshark_fields(pcap, f"ipv6.src == {guest} && ipv6.fraghdr && !icmpv6",
                                                         "ipv6.plen")]
    assert max(sizes) + 40 > 1280 and sizes[-3:] == [1240, 1240, 552], sizes
    assert re.search(rf"^{peer}\s+link#1\s+UHD\s+le0$", learned, re.M), learned
    assert not re.search(rf"^{peer}\s", forgotten, re.M), forgotten

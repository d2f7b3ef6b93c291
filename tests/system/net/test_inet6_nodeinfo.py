"""Node information queries from a scripted peer on the lock-step hub: scapy builds the queries and reads the
replies, tshark decodes them from the capture. Each batch of queries goes out when the guest reports the
listener group of a trigger address, so that the guest's settings for the batch are in place."""

import struct

from net.hub import Hub, Peer
from net.test_inet6_tap import LINK_LOCAL, MAC, PEER_LINK_LOCAL, PEER_MAC
from net.test_inet_tap import tshark_fields

MILLISECOND = 1_000_000
NAME_QUERY, ADDRESSES_QUERY = 2, 3
ALL, LINKLOCAL, GLOBAL, TRUNCATED = 0x2, 0x8, 0x20, 0x1
LOOPBACK_ADDRESSES = 104  # with le0's two, more than a 2,048-byte reply holds


def dns(*labels, truncated=True):
    return b"".join(bytes([len(label)]) + label.encode() for label in labels) + (b"\0\0" if truncated else b"\0")


def test_node_information_answers_what_the_setting_allows(lab, tmp_path):
    from scapy.all import (ICMPv6MLReport, ICMPv6ND_NA, ICMPv6ND_NS, ICMPv6NDOptDstLLAddr, ICMPv6Unknown,
                           IPv6, IPv6ExtHdrFragment, Ether, defragment6, inet_pton, raw, socket)

    def query(nonce, qtype, code=0, flags=0, subject=b"", dst=LINK_LOCAL):
        ether = "33:33:00:00:00:01" if dst == "ff02::1" else MAC
        body = struct.pack("!HH", qtype, flags) + nonce.encode().ljust(8, b".") + subject
        return Ether(src=PEER_MAC, dst=ether) / IPv6(src=PEER_LINK_LOCAL, dst=dst) / ICMPv6Unknown(
            type=139, code=code, msgbody=body)

    def old_query(dst=LINK_LOCAL):
        return Ether(src=PEER_MAC, dst=MAC) / IPv6(src=PEER_LINK_LOCAL, dst=dst) / ICMPv6Unknown(
            type=139, code=0, msgbody=b"\0\0\0\0\0\0\0\0")

    own = inet_pton(socket.AF_INET6, LINK_LOCAL)
    batches = {
        "ff02::1:ff00:a1": [
            query("types", 1, code=1, dst="ff02::1"),
            query("byaddr", NAME_QUERY, subject=own),
            query("byname", NAME_QUERY, code=1, subject=dns("node"), dst="ff02::1"),
            query("upper", NAME_QUERY, code=1, subject=dns("NODE"), dst="ff02::1"),
            query("other", NAME_QUERY, subject=inet_pton(socket.AF_INET6, "fe80::99")),
            query("notours", NAME_QUERY, code=1, subject=dns("node"), dst="2001:db8::99"),
            query("addroff", ADDRESSES_QUERY, flags=ALL | GLOBAL | LINKLOCAL),
            old_query(),
            Ether(src=PEER_MAC, dst=MAC) / IPv6(src=PEER_LINK_LOCAL, dst=LINK_LOCAL) / ICMPv6Unknown(
                type=139, code=1, msgbody=b"\0" * 10),  # 14 bytes: neither query
        ],
        "ff02::1:ff00:a2": [
            query("all", ADDRESSES_QUERY, flags=ALL | GLOBAL, subject=own),
            query("subject", ADDRESSES_QUERY, flags=GLOBAL | LINKLOCAL,
                  subject=inet_pton(socket.AF_INET6, "2001:db8::a1"), dst="2001:db8::a1"),
            old_query(),
        ],
        "ff02::1:ff00:a3": [query("dotted", NAME_QUERY, subject=own)],
        "ff02::1:ff00:a4": [query("digit", NAME_QUERY, subject=own)],
    }
    peer = None

    def respond(arrival, frame):
        packet = Ether(frame)
        if ICMPv6ND_NS in packet and packet[ICMPv6ND_NS].tgt == PEER_LINK_LOCAL:
            return [raw(Ether(src=PEER_MAC, dst=MAC) / IPv6(src=PEER_LINK_LOCAL, dst=packet[IPv6].src)
                        / ICMPv6ND_NA(tgt=PEER_LINK_LOCAL, R=0, S=1, O=1) / ICMPv6NDOptDstLLAddr(lladdr=PEER_MAC))]
        if ICMPv6MLReport in packet and (batch := batches.pop(packet[ICMPv6MLReport].mladdr, None)):
            peer.send_all([(arrival + (i + 1) * 20 * MILLISECOND, raw(q)) for i, q in enumerate(batch)])
        return []

    pcap = tmp_path / "lan.pcap"
    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": pcap})
    peer = Peer(hub.path, "lan", PEER_MAC, respond=respond)
    peer.start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={MAC}"])
    try:
        machine.run("hostname Node")
        machine.run("ifconfig le0 up")
        machine.run("sleep 2", seconds=60)
        before = machine.run("netstat -s")
        machine.run("ifconfig le0 inet6 2001:db8::a1/64")
        machine.run("sleep 3", seconds=60)
        after = machine.run("netstat -s")
        machine.run("sysctl -w net.inet6.icmp6.nodeinfo=7")
        numbers = " ".join(str(n) for n in range(1, LOOPBACK_ADDRESSES + 1))
        machine.run(f"for n in {numbers}; do ifconfig lo0 inet6 2001:db8:ff::$n/128; done", seconds=300)
        machine.run("ifconfig le0 inet6 2001:db8::a2/64")
        machine.run("sleep 3", seconds=60)
        machine.run("hostname a.b.Example; ifconfig le0 inet6 2001:db8::a3/64; sleep 2", seconds=60)
        machine.run("hostname 9lives; ifconfig le0 inet6 2001:db8::a4/64; sleep 2", seconds=60)
    finally:
        hub.close()
    assert not batches, "the guest never reported " + ", ".join(batches)

    # Each reply's body past type, code and checksum, by the nonce it echoes; the old query's replies apart.
    replies, old, fragments = {}, [], []
    for _, frame, _ in peer.received:
        packet = Ether(frame)
        if IPv6 not in packet or packet.src != MAC:
            continue
        message = raw(packet[IPv6].payload)
        if IPv6ExtHdrFragment in packet:
            fragments.append(packet[IPv6])
        elif packet[IPv6].nh == 58 and message[0] == 140:
            body = message[4:]
            if body[:8] == bytes(8):
                old.append(body[8:])
            else:
                replies.setdefault(body[4:12].rstrip(b".").decode(), []).append(body)
    for whole in defragment6(fragments) if fragments else []:
        body = raw(whole[IPv6].payload)[4:]
        replies.setdefault(body[4:12].rstrip(b".").decode(), []).append(body)

    def flags(body):
        return struct.unpack("!H", body[2:4])[0]

    # Supported types and names under the default setting; the name in lower case, one label, two zeros.
    assert [body[12:] for body in replies["types"]] == [struct.pack("!I", 0xF)]
    assert [body[12:] for body in replies["byaddr"]] == [b"\0\0\0\0" + dns("node")]
    assert [body[12:] for body in replies["byname"]] == [b"\0\0\0\0" + dns("node")]
    # Two dots or more: a whole name, with one zero. A label that starts with a digit cannot be sent.
    assert [body[12:] for body in replies["dotted"]] == [b"\0\0\0\0" + dns("a", "b", "example", truncated=False)]
    # A subject in capitals, or another node's address, names someone else; addresses need bit 1.
    for refused in ("upper", "other", "notours", "addroff", "digit"):
        assert refused not in replies, replies[refused]
    assert "\t0 messages with bad length\n" in before and "\t1 messages with bad length\n" in after, after

    # With every bit set: every global address up to 2,048 bytes, marked cut short.
    [everything] = replies["all"]
    records = everything[12:]
    assert len(records) == (2048 - 56) // 20 * 20 and flags(everything) & TRUNCATED, len(records)
    assert all(records[i:i + 4] == b"\x7f\xff\xff\xff" for i in range(0, len(records), 20))
    # Asked about le0's own global address: le0's addresses alone, link-local without its zone.
    [subject] = replies["subject"]
    addresses = {socket.inet_ntop(socket.AF_INET6, subject[12 + i + 4:12 + i + 20])
                 for i in range(0, len(subject) - 12, 20)}
    assert addresses == {LINK_LOCAL, "2001:db8::a1", "2001:db8::a2"} and not flags(subject) & TRUNCATED
    # The old query is answered only once bits 0 and 2 are set: the host name as it was given.
    assert old == [b"Node"], old

    bad = tshark_fields(pcap, "icmpv6.type == 140 && (icmpv6.checksum.status != 1 || _ws.malformed)",
                        "frame.number")
    assert not bad, bad
    names = tshark_fields(pcap, "icmpv6.type == 140 && icmpv6.ni.nonce", "icmpv6.ni.nonce")
    assert len(names) >= 4, names

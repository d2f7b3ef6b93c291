"""TCP's timers on the lock-step hub, against a scripted peer: times are the simulation's and repeat exactly,
and tshark reads them, with the checksums, from the wire's capture."""

import subprocess

import pytest

from net.hub import Hub, Peer
from net.test_inet_hub import PEER_MAC, answering_arp

PEER_IP = "10.0.0.1"
PEER_SEQ = 1000
SYN_DATA = b"sent with the SYN\n"


def scripted_peer(peer):
    """Answers ARP; on port 80 ignores SYNs; on 81 completes the handshake and then says nothing; on 82 also
    answers a FIN with its own; on 85 does that too and sends its FIN again 40 seconds later; on 83 answers the SYN with data and, once that is acknowledged, a FIN; on 84
    completes the handshake and acknowledges nothing more; on 86 answers the SYN with a bare SYN, acknowledges
    ours half a second later, lets the first FIN pass and answers the second with its own; on 87 opens as
    we do, with a SYN that crosses ours and its SYN,ACK, is open once we acknowledge its SYN (silently, as
    RFC 9293 has it), acknowledges a SYN,ACK that comes after that and answers a FIN with its own."""
    from scapy.all import IP, TCP, Ether, raw

    arp = answering_arp(peer).respond
    fins_on_86 = []
    opened_87 = []

    def respond(arrival, frame):
        replies = arp(arrival, frame)
        if replies:
            return replies
        packet = Ether(frame)
        if TCP not in packet or packet[IP].dst != PEER_IP or packet[TCP].dport == 80:
            return []
        segment = packet[TCP]

        def reply(flags, seq, ack):
            out = raw(Ether(dst=packet.src, src=PEER_MAC) / IP(src=PEER_IP, dst=packet[IP].src)
                      / TCP(sport=segment.dport, dport=segment.sport, flags=flags, seq=seq, ack=ack, window=8192))
            return [out + bytes(max(0, 60 - len(out)))]

        if segment.dport == 87:
            if segment.flags.S and not segment.flags.A:
                return reply("S", PEER_SEQ, 0) + reply("SA", PEER_SEQ, segment.seq + 1)
            # Open once something of ours acknowledges its SYN; a SYN,ACK after that repeats one.
            repeated = opened_87 and segment.flags.S
            if segment.flags.A and segment.ack == PEER_SEQ + 1:
                opened_87.append(segment.seq)
            if repeated:
                return reply("A", PEER_SEQ + 1, segment.seq + 1)
            return reply("FA", PEER_SEQ + 1, segment.seq + 1) if segment.flags.F else []

        if segment.dport == 86:
            if segment.flags.S and not segment.flags.A:
                peer.send_at(arrival + 500_000_000, reply("A", PEER_SEQ + 1, segment.seq + 1)[0])
                return reply("S", PEER_SEQ, 0)
            if segment.flags.F:
                fins_on_86.append(segment.seq)
                return reply("FA", PEER_SEQ + 1, segment.seq + 1) if len(fins_on_86) > 1 else []
            return []

        if segment.flags.S and not segment.flags.A:
            if segment.dport == 83:
                return [raw(Ether(dst=packet.src, src=PEER_MAC) / IP(src=PEER_IP, dst=packet[IP].src)
                            / TCP(sport=83, dport=segment.sport, flags="SA", seq=PEER_SEQ, ack=segment.seq + 1,
                                  window=8192) / SYN_DATA)]
            return reply("SA", PEER_SEQ, segment.seq + 1)
        if segment.dport == 83 and segment.ack == PEER_SEQ + 1 + len(SYN_DATA) and not segment.flags.F:
            return reply("FA", PEER_SEQ + 1 + len(SYN_DATA), segment.seq)
        if segment.dport in (82, 85) and segment.flags.F:
            fin = reply("FA", PEER_SEQ + 1, segment.seq + 1)
            if segment.dport == 85:
                peer.send_at(arrival + 40 * 1_000_000_000, fin[0])
            return fin
        return []

    peer.respond = respond
    return peer


def run_on_hub(lab, tmp_path, case):
    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    scripted_peer(Peer(hub.path, "lan", PEER_MAC)).start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan"])
    try:
        machine.guest("net/tcp_wire", case, seconds=600)
        machine.halt()
    finally:
        hub.close()
    return tmp_path / "lan.pcap"


def tshark(pcap, expression, field="frame.time_relative"):
    words = ["tshark", "-r", str(pcap), "-o", "tcp.check_checksum:TRUE", "-o", "ip.check_checksum:TRUE", "-Y",
             expression, "-T", "fields", "-e", field]
    return subprocess.run(words, check=True, capture_output=True, text=True).stdout.split()


def assert_times(actual, expected):
    """Timers run on clock ticks of about 4 ms."""
    assert len(actual) == len(expected) and all(abs(a - e) < 0.02 for a, e in zip(actual, expected)), actual


def assert_wire_clean(pcap):
    assert tshark(pcap, "tcp.checksum.status == 0 || ip.checksum.status == 0 || _ws.malformed") == []


def test_syns_back_off_from_one_second_and_the_attempt_ends_at_75(lab, tmp_path):
    pcap = run_on_hub(lab, tmp_path, "unanswered_syn")
    times = [float(t) for t in tshark(pcap, "tcp.dstport == 80 && tcp.flags.syn == 1 && tcp.flags.ack == 0")]
    assert_times([t - times[0] for t in times], [0, 1, 3, 7, 15, 31, 63])
    # The SYN offers the segment size, window scale and timestamps.
    options = tshark(pcap, "tcp.dstport == 80 && tcp.flags.syn == 1", "tcp.options.mss_val")
    assert set(options) == {"1460"}, options
    assert tshark(pcap, "tcp.dstport == 80 && tcp.options.wscale.shift && tcp.options.timestamp.tsval")
    assert_wire_clean(pcap)


def test_keepalive_probes_a_silent_peer_and_ends_at_18_seconds(lab, tmp_path):
    pcap = run_on_hub(lab, tmp_path, "silent_peer")
    established = float(tshark(pcap, "tcp.dstport == 81 && tcp.flags.syn == 0 && tcp.flags.ack == 1")[0])
    probes = [float(t) - established for t in tshark(pcap, "tcp.dstport == 81 && tcp.analysis.keep_alive")]
    assert_times(probes, [10, 12, 14, 16])
    # A probe offers the window every other segment does, not a closed one that stops the peer sending.
    windows = set(tshark(pcap, "tcp.dstport == 81 && tcp.flags.syn == 0 && tcp.flags.reset == 0",
                         "tcp.window_size_value"))
    assert len(windows) == 1 and int(min(windows)) > 0, windows
    resets = [float(t) - established for t in tshark(pcap, "tcp.dstport == 81 && tcp.flags.reset == 1")]
    assert_times(resets, [18])
    assert_wire_clean(pcap)


def test_unacknowledged_data_goes_again_with_the_wait_doubling_from_one_second(lab, tmp_path):
    pcap = run_on_hub(lab, tmp_path, "unacknowledged_data")
    times = [float(t) for t in tshark(pcap, "tcp.dstport == 84 && tcp.len == 1")]
    assert_times([t - times[0] for t in times], [0, 1, 3, 7, 15, 31])
    assert tshark(pcap, "tcp.dstport == 84 && tcp.flags.reset == 1")
    assert_wire_clean(pcap)


def test_the_closing_side_waits_sixty_seconds_in_time_wait(lab, tmp_path):
    pcap = run_on_hub(lab, tmp_path, "time_wait")
    # The peer's FIN is acknowledged once, and nothing else is sent on the connection afterwards.
    last_ack = tshark(pcap, "tcp.dstport == 82 && tcp.flags.fin == 0 && tcp.flags.ack == 1 && tcp.ack == 2",
                      "tcp.ack")
    assert len(last_ack) == 1, last_ack
    assert_wire_clean(pcap)


def test_a_repeated_fin_in_time_wait_is_acknowledged_and_the_wait_starts_again(lab, tmp_path):
    pcap = run_on_hub(lab, tmp_path, "time_wait_restarts")
    acks = [float(t) for t in tshark(pcap, "tcp.dstport == 85 && tcp.flags.fin == 0 && tcp.flags.ack == 1 && "
                                           "tcp.ack == 2")]
    assert len(acks) == 2 and abs(acks[1] - acks[0] - 40) < 0.1, acks
    assert_wire_clean(pcap)


@pytest.mark.parametrize("case", ["closed_during_a_simultaneous_open", "closed_in_syn_received"])
def test_a_connection_closed_during_a_simultaneous_open_sends_its_fin_after_the_handshake(lab, tmp_path, case):
    """Half closed by shutdown(), or closed whole by close(), which the connection outlives."""
    pcap = run_on_hub(lab, tmp_path, case)
    # The FIN follows the SYN, goes again when the first is not acknowledged, and only after the peer's
    # acknowledgment of the SYN; nothing is reset.
    [syn] = tshark(pcap, "tcp.dstport == 86 && tcp.flags.syn == 1 && tcp.flags.ack == 0", "tcp.seq_raw")
    fins = tshark(pcap, "tcp.dstport == 86 && tcp.flags.fin == 1", "tcp.seq_raw")
    assert fins == [str(int(syn) + 1)] * 2, (syn, fins)
    [acked] = tshark(pcap, "tcp.srcport == 86 && tcp.flags.syn == 0 && tcp.flags.fin == 0")
    first_fin = tshark(pcap, "tcp.dstport == 86 && tcp.flags.fin == 1")[0]
    assert float(first_fin) > float(acked), (acked, first_fin)
    assert not tshark(pcap, "tcp.flags.reset == 1")
    assert_wire_clean(pcap)


def test_an_open_from_both_ends_at_once_ends_with_the_peers_syn_ack(lab, tmp_path):
    pcap = run_on_hub(lab, tmp_path, "opened_from_both_ends_at_once")
    # Our SYN goes once more, with the acknowledgment of the peer's (RFC 9293 3.10.7.3), and not again: the
    # peer's SYN,ACK ended the handshake (the program timed it).
    [syn] = tshark(pcap, "tcp.dstport == 87 && tcp.flags.syn == 1 && tcp.flags.ack == 0", "tcp.seq_raw")
    answers = tshark(pcap, "tcp.dstport == 87 && tcp.flags.syn == 1 && tcp.flags.ack == 1", "tcp.seq_raw")
    assert answers == [syn], (syn, answers)
    assert tshark(pcap, "tcp.dstport == 87 && tcp.flags.syn == 1 && tcp.flags.ack == 1", "tcp.ack_raw") == [
        str(PEER_SEQ + 1)]
    assert not tshark(pcap, "tcp.flags.reset == 1")
    assert_wire_clean(pcap)


GUEST_MAC = "08:00:2b:12:34:56"
GUEST_IP = "10.0.0.2"
CLIENT_PORT = 4000


def guest_frame(segment):
    """A segment from the peer to the guest, padded to the least Ethernet frame."""
    from scapy.all import IP, Ether, raw

    out = raw(Ether(dst=GUEST_MAC, src=PEER_MAC) / IP(src=PEER_IP, dst=GUEST_IP) / segment)
    return out + bytes(max(0, 60 - len(out)))


def answering_client(peer, answer):
    """The peer answers ARP, and each segment the guest sends to CLIENT_PORT with the frames `answer` makes
    of it."""
    from scapy.all import IP, TCP, Ether

    arp = answering_arp(peer).respond

    def respond(arrival, data):
        replies = arp(arrival, data)
        if replies:
            return replies
        packet = Ether(data)
        if TCP not in packet or packet[IP].src != GUEST_IP or packet[TCP].dport != CLIENT_PORT:
            return []
        return answer(packet[TCP])

    peer.respond = respond
    return peer


def connecting_client(peer, answer, window=8192, options=()):
    """answering_client, which also opens a connection to the guest's port 7 at 20 s, once the guest is up and
    listening: its SYN offers `window` and carries `options`."""
    from scapy.all import TCP

    answering_client(peer, answer)
    peer.send_at(20 * 1_000_000_000, guest_frame(TCP(sport=CLIENT_PORT, dport=7, flags="S", seq=PEER_SEQ,
                                                      window=window, options=list(options))))
    return peer


def hostile_client(peer):
    """Connects to the guest's port 7 and, once connected, sends segments no TCP should act on before the data
    that it should: options of length 0 and 1, data far outside the window, a reset and a SYN at the wrong
    sequence number, an urgent pointer past the data, then "hello" and a FIN. SYNs with an MSS of 0 and a
    window scale of 15 open other connections."""
    from scapy.all import TCP

    def answer(segment):
        if segment.flags.S and segment.flags.A:
            ours, theirs = PEER_SEQ + 1, segment.seq + 1
            seg = lambda flags, seq=ours, **fields: TCP(sport=CLIENT_PORT, dport=7, flags=flags, seq=seq, ack=theirs,
                                                        window=8192, **fields)
            return [guest_frame(seg("A")),
                    guest_frame(seg("PA", dataofs=6) / (b"\x08\x00\x01\x01" + b"zero")),
                    guest_frame(seg("PA", dataofs=6) / (b"\x08\x01\x01\x01" + b"one!")),
                    guest_frame(seg("PA", seq=ours + 10_000_000) / b"far"),
                    guest_frame(seg("R", seq=ours + 100)),
                    guest_frame(seg("S", seq=ours + 5)),
                    guest_frame(seg("AU", urgptr=60000)),
                    guest_frame(seg("PA") / b"hello\n"),
                    guest_frame(seg("FA", seq=ours + 6))]
        return []

    answering_client(peer, answer)
    at = 20 * 1_000_000_000  # once the guest is up and listening
    syns = [TCP(sport=4001, dport=7, flags="S", seq=PEER_SEQ, options=[("MSS", 0)]),
            TCP(sport=4002, dport=7, flags="S", seq=PEER_SEQ, options=[("WScale", 15)]),
            TCP(sport=4003, dport=7, flags="S", seq=PEER_SEQ, dataofs=6) / b"\x02\x01\x00\x00"]
    for syn in syns:
        peer.send_at(at, guest_frame(syn))
        at += 1_000_000
    peer.send_at(at + 1_000_000, guest_frame(TCP(sport=CLIENT_PORT, dport=7, flags="S", seq=PEER_SEQ)))
    return peer


def with_client(lab, tmp_path, client, *commands):
    """Boots the guest as 10.0.0.2 on a hub whose other member `client` makes, runs the commands and gives
    back what each printed."""
    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    client(Peer(hub.path, "lan", PEER_MAC)).start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])
    try:
        machine.run(f"ifconfig le0 inet {GUEST_IP}/24 up")
        outputs = [machine.run(command, seconds=300) for command in commands]
        machine.halt()
    finally:
        hub.close()
    return outputs


def test_hostile_segments_are_counted_and_the_data_still_arrives(lab, tmp_path):
    _, _, received, counters = with_client(lab, tmp_path, hostile_client, "nc -l 7 < /dev/null > /tmp/out &",
                                           "sleep 25", "cat /tmp/out", "netstat -s")
    assert received == "hello\n", received
    # Two options of impossible length on the connection and one on a SYN; the reset and the SYN challenged.
    for line in ("3 discarded for bad options", "2 challenge acks sent", "1 urgent pointers past the data"):
        assert f"\t{line}\n" in counters, counters
    pcap = tmp_path / "lan.pcap"
    assert_wire_clean(pcap)
    # The SYN with MSS 0 and the one with scale 15 were answered; the one with an option of length 0 was not.
    answered = tshark(pcap, f"ip.src == {GUEST_IP} && tcp.flags.syn == 1 && tcp.flags.ack == 1", "tcp.dstport")
    assert sorted(set(answered)) == ["4000", "4001", "4002"], answered


def resetting_client(peer):
    """Connects to the guest's port 7, then sends a hundred resets inside the window but not at its edge,
    five milliseconds apart, and then "hello"."""
    from scapy.all import IP, TCP, Ether

    arp = answering_arp(peer).respond

    def respond(arrival, data):
        replies = arp(arrival, data)
        packet = Ether(data)
        if replies or TCP not in packet or packet[IP].src != GUEST_IP or packet[TCP].flags != "SA":
            return replies
        ours, theirs = PEER_SEQ + 1, packet[TCP].seq + 1
        seg = lambda flags, seq=ours: TCP(sport=CLIENT_PORT, dport=7, flags=flags, seq=seq, ack=theirs, window=8192)
        later = [(arrival + n * 5_000_000, guest_frame(seg("R", seq=ours + 100))) for n in range(1, 101)]
        peer.send_all(later + [(arrival + 600_000_000, guest_frame(seg("PA") / b"hello\n"))])
        return [guest_frame(seg("A"))]

    peer.respond = respond
    peer.send_at(20 * 1_000_000_000, guest_frame(TCP(sport=CLIENT_PORT, dport=7, flags="S", seq=PEER_SEQ)))
    return peer


def test_challenge_acks_are_limited_to_ten_a_second_on_a_connection(lab, tmp_path):
    """Each reset in the window but not at its edge is answered with an acknowledgment, but no more than
    net.inet.tcp.challenge_ack_limit a second: a forger cannot make us send one segment for each of his."""
    _, _, received, counters = with_client(lab, tmp_path, resetting_client, "nc -l 7 < /dev/null > /tmp/out &",
                                           "sleep 25", "cat /tmp/out", "netstat -s")
    assert received == "hello\n", received
    for line in ("10 challenge acks sent", "90 challenge acks not sent for the rate limit"):
        assert f"\t{line}\n" in counters, counters


def small_mss_client(peer):
    """Connects to the guest's port 7 offering a segment size of 4, smaller than the timestamp option that it
    also offers, and acknowledges the SYN-ACK with a timestamp of its own."""
    from scapy.all import TCP

    def answer(segment):
        if segment.flags != "SA":
            return []
        tsval = dict(segment.options)["Timestamp"][0]
        return [guest_frame(TCP(sport=CLIENT_PORT, dport=7, flags="A", seq=PEER_SEQ + 1, ack=segment.seq + 1,
                                window=8192, options=[("NOP", None), ("NOP", None), ("Timestamp", (2, tsval))]))]

    return connecting_client(peer, answer, options=[("MSS", 4), ("Timestamp", (1, 0))])


def test_a_segment_size_below_the_timestamp_option_still_bounds_the_segments(lab, tmp_path):
    with_client(lab, tmp_path, small_mss_client, "seq 1 500 > /tmp/data && nc -l 7 < /tmp/data > /dev/null &",
                "sleep 25")
    pcap = tmp_path / "lan.pcap"
    assert_wire_clean(pcap)
    # The smallest segment size believed, not one that wrapped round below zero.
    lengths = [int(n) for n in tshark(pcap, f"ip.src == {GUEST_IP} && tcp.len > 0", "tcp.len")]
    assert lengths and max(lengths) <= 64, lengths
    assert not tshark(pcap, f"ip.src == {GUEST_IP} && ip.flags.mf == 1")


def early_client(peer):
    """Opens a connection to the guest's port 7 with data on its SYN, and sends the rest and a FIN once the
    guest acknowledges the SYN; otherwise it is the scripted peer."""
    from scapy.all import TCP, Ether

    scripted = scripted_peer(peer).respond

    def respond(arrival, data):
        packet = Ether(data)
        if TCP not in packet or packet[TCP].dport != CLIENT_PORT or not packet[TCP].flags.S:
            return scripted(arrival, data)
        theirs = packet[TCP].seq + 1
        ours = PEER_SEQ + 1 + len(SYN_DATA)
        segment = lambda flags, seq: TCP(sport=CLIENT_PORT, dport=7, flags=flags, seq=seq, ack=theirs, window=8192)
        return [guest_frame(segment("PA", ours) / b"and after\n"), guest_frame(segment("FA", ours + 10))]

    peer.respond = respond
    peer.send_at(20 * 1_000_000_000, guest_frame(TCP(sport=CLIENT_PORT, dport=7, flags="S", seq=PEER_SEQ) / SYN_DATA))
    return peer


def test_data_on_a_syn_is_kept_both_ways(lab, tmp_path):
    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    early_client(Peer(hub.path, "lan", PEER_MAC)).start()
    hub_port = f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"
    machine = lab.boot(options=["--net", hub_port])
    try:
        machine.run("ifconfig le0 inet 10.0.0.2/24 up")
        machine.run("nc -l 7 < /dev/null > /tmp/passive &")
        machine.run("sleep 25", seconds=300)
        machine.run(f"nc {PEER_IP} 83 < /dev/null > /tmp/active", seconds=120)
        passive, active = machine.run("cat /tmp/passive"), machine.run("cat /tmp/active")
        machine.halt()
    finally:
        hub.close()
    assert passive == SYN_DATA.decode() + "and after\n", passive
    assert active == SYN_DATA.decode(), active
    pcap = tmp_path / "lan.pcap"
    assert_wire_clean(pcap)
    # The guest's SYN-ACK acknowledges the data with the SYN, and so does its answer to the peer's SYN-ACK.
    [synack] = tshark(pcap, f"ip.src == {GUEST_IP} && tcp.flags.syn == 1 && tcp.flags.ack == 1", "tcp.ack_raw")
    assert int(synack) == PEER_SEQ + 1 + len(SYN_DATA)
    acks = tshark(pcap, f"ip.src == {GUEST_IP} && tcp.dstport == 83 && tcp.flags.syn == 0", "tcp.ack_raw")
    assert acks and int(acks[0]) == PEER_SEQ + 1 + len(SYN_DATA), acks


def streaming_client(peer, later):
    """Connects to the guest's port 7 and, once the guest answers, sends the segments `later(seg)` gives, a
    millisecond apart; seg(flags, offset) is a segment at that offset into the client's stream."""
    from scapy.all import TCP

    def answer(segment):
        if segment.flags != "SA":
            return []
        ours, theirs = PEER_SEQ + 1, segment.seq + 1
        seg = lambda flags, offset: TCP(sport=CLIENT_PORT, dport=7, flags=flags, seq=ours + offset, ack=theirs,
                                        window=8192)
        now = peer.grants[-1]
        peer.send_all([(now + (i + 1) * 1_000_000, guest_frame(s)) for i, s in enumerate(later(seg))])
        return [guest_frame(seg("A", 0))]

    return connecting_client(peer, answer)


def hole_client(peer):
    """Sends bytes 1 to 256 of its stream one to a segment before byte 0, then a FIN: the out-of-order queue
    is full when the byte that fills its hole comes."""
    return streaming_client(peer, lambda seg: [seg("PA", offset) / HOLE_DATA[offset:offset + 1]
                                               for offset in range(1, len(HOLE_DATA))]
                            + [seg("PA", 0) / HOLE_DATA[:1], seg("FA", len(HOLE_DATA))])


HOLE_DATA = bytes(ord("a") + i % 26 for i in range(256)) + b"\n"


def test_the_segment_that_fills_the_hole_is_taken_when_the_queue_is_full(lab, tmp_path):
    _, _, received = with_client(lab, tmp_path, hole_client, "nc -l 7 < /dev/null > /tmp/out &", "sleep 25",
                              "cat /tmp/out")
    assert received == HOLE_DATA.decode(), received


COPIED_DATA = b"abc\n"
COPIES = 256  # as many as the out-of-order queue holds


def copying_client(peer):
    """Sends byte 1 of its stream COPIES times, then bytes 2 and 3, byte 0 and a FIN: copies of what is queued
    must leave room for the bytes still missing."""
    return streaming_client(peer, lambda seg: [seg("PA", 1) / COPIED_DATA[1:2]] * COPIES
                            + [seg("PA", 2) / COPIED_DATA[2:], seg("PA", 0) / COPIED_DATA[:1],
                               seg("FA", len(COPIED_DATA))])


def test_copies_of_a_queued_segment_leave_room_for_the_missing_ones(lab, tmp_path):
    _, _, received, counters = with_client(lab, tmp_path, copying_client, "nc -l 7 < /dev/null > /tmp/out &",
                                           "sleep 25", "cat /tmp/out", "netstat -s")
    assert received == COPIED_DATA.decode(), received
    assert f"\t{COPIES - 1} duplicate-only packets\n" in counters, counters


def flooding_client(peer):
    """10,000 SYNs to the guest's port 7 from random sources that never answer, one a millisecond from 30 s
    on, and a real client that connects at 35 s, during the flood, and at 42 s, after it: each sends "real"
    and a FIN once connected, and acknowledges the guest's FIN. A reset (the guest not yet listening) makes
    the client try again a second later."""
    import random

    from scapy.all import IP, TCP, Ether, raw

    arp = answering_arp(peer).respond
    rng = random.Random(12)

    def frame(source, segment):
        out = raw(Ether(dst=GUEST_MAC, src=PEER_MAC) / IP(src=source, dst=GUEST_IP) / segment)
        return out + bytes(max(0, 60 - len(out)))

    def syn(port):
        return frame(PEER_IP, TCP(sport=port, dport=7, flags="S", seq=PEER_SEQ, window=8192))

    def respond(arrival, data):
        replies = arp(arrival, data)
        if replies:
            return replies
        packet = Ether(data)
        if TCP not in packet or packet[IP].dst != PEER_IP or packet[TCP].dport not in (4100, 4101):
            return []
        segment = packet[TCP]
        port, ours, theirs = segment.dport, PEER_SEQ + 1, segment.seq + 1
        seg = lambda flags, seq, ack: TCP(sport=port, dport=7, flags=flags, seq=seq, ack=ack, window=8192)
        if segment.flags.R:
            peer.send_at(arrival + 1_000_000_000, syn(port))
            return []
        if segment.flags.S and segment.flags.A:
            return [frame(PEER_IP, seg("A", ours, theirs) / b"real\n"), frame(PEER_IP, seg("FA", ours + 5, theirs))]
        if segment.flags.F:
            return [frame(PEER_IP, seg("A", ours + 6, theirs))]
        return []

    peer.respond = respond
    flood = []
    for n in range(10_000):
        source = f"172.{rng.randrange(16, 32)}.{rng.randrange(256)}.{rng.randrange(1, 255)}"
        segment = TCP(sport=rng.randrange(1024, 65536), dport=7, flags="S", seq=rng.randrange(2**32), window=8192)
        flood.append((30 * 1_000_000_000 + n * 1_000_000, frame(source, segment)))
    peer.send_all(flood + [(35 * 1_000_000_000, syn(4100)), (42 * 1_000_000_000, syn(4101))])
    return peer


def test_a_syn_flood_leaves_room_for_a_real_client_and_goes_away(lab, tmp_path):
    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    flooding_client(Peer(hub.path, "lan", PEER_MAC)).start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])
    try:
        machine.run(f"ifconfig le0 inet {GUEST_IP}/24 up && route add default {PEER_IP}")
        output = machine.guest("net/tcp_wire", "syn_flood", seconds=900)
        counters = machine.run("netstat -s")
        machine.halt()
    finally:
        hub.close()
    print(output)
    pcap = tmp_path / "lan.pcap"
    assert_wire_clean(pcap)
    floods = tshark(pcap, f"ip.dst == {GUEST_IP} && tcp.flags.syn == 1 && tcp.srcport != 4100 && tcp.srcport != 4101",
                    "frame.number")
    assert len(floods) == 10_000
    # The incomplete queue overflowed: its oldest made way for the newest.
    overflowed = next(line for line in counters.splitlines() if "oldest embryonic connections dropped" in line)
    assert int(overflowed.split()[0]) > 9_000, counters



ZERO_WINDOW_DATA = b"".join(b"%d\n" % n for n in range(1, 3001))  # what `seq 1 3000` writes
INITIAL_FLIGHT = 4 * 1460


def zero_window_client(peer):
    """Connects to the guest's port 7 and takes what the guest sends. Once the first INITIAL_FLIGHT bytes are
    in it acknowledges them with its window closed, in a segment that also brings a byte out of order (which
    the guest acknowledges at once); then it says nothing until the guest probes, and acknowledges every
    segment after that with its window open."""
    from scapy.all import TCP, Raw

    guest = {}

    def answer(segment):
        ours = PEER_SEQ + 1
        seg = lambda ack, window: TCP(sport=CLIENT_PORT, dport=7, flags="A", seq=ours, ack=ack, window=window)
        if segment.flags.S and segment.flags.A:
            guest["first"] = segment.seq + 1
            return [guest_frame(seg(segment.seq + 1, 8192))]
        if Raw not in segment:
            return []
        end = segment.seq + len(segment[Raw].load)
        if "closed" not in guest:
            if end != guest["first"] + INITIAL_FLIGHT:
                return []
            guest["closed"] = end
            return [guest_frame(TCP(sport=CLIENT_PORT, dport=7, flags="PA", seq=ours + 1, ack=end, window=0)
                                / b"x")]
        return [guest_frame(TCP(sport=CLIENT_PORT, dport=7, flags="A", seq=ours + 2, ack=end, window=8192))]

    return connecting_client(peer, answer, options=[("MSS", 1460)])


def test_a_window_closed_while_an_acknowledgment_is_due_is_still_probed(lab, tmp_path):
    with_client(lab, tmp_path, zero_window_client, "seq 1 3000 > /tmp/data && nc -l 7 < /tmp/data > /dev/null &",
                "sleep 40")
    pcap = tmp_path / "lan.pcap"
    assert_wire_clean(pcap)
    [closed] = [float(t) for t in tshark(pcap, f"ip.dst == {GUEST_IP} && tcp.window_size_value == 0")]
    # The closed window is probed after the persist timer's least wait, and then everything goes.
    later = [float(t) - closed for t in tshark(pcap, f"ip.src == {GUEST_IP} && tcp.len > 0") if float(t) > closed]
    assert later and abs(later[0] - 5) < 0.1, later
    ends = [int(n) for n in tshark(pcap, f"ip.src == {GUEST_IP} && tcp.len > 0", "tcp.nxtseq")]
    assert max(ends) == len(ZERO_WINDOW_DATA) + 1, (max(ends), len(ZERO_WINDOW_DATA))


def slow_client(peer):
    """Connects to the guest's port 7, acknowledges the guest's SYN-ACK 900 ms late (a round trip that sets the
    retransmission timeout near 2.7 s) and acknowledges nothing after that."""
    from scapy.all import TCP

    def answer(segment):
        if segment.flags.S and segment.flags.A:
            peer.send_at(peer.grants[-1] + 900_000_000, guest_frame(
                TCP(sport=CLIENT_PORT, dport=7, flags="A", seq=PEER_SEQ + 1, ack=segment.seq + 1, window=8192)))
        return []

    return connecting_client(peer, answer)


def test_the_wait_before_a_retransmission_keeps_doubling_after_the_estimate_is_dropped(lab, tmp_path):
    with_client(lab, tmp_path, slow_client, "seq 1 100 > /tmp/data && nc -l 7 < /tmp/data > /dev/null &",
                "sleep 240")
    pcap = tmp_path / "lan.pcap"
    times = [float(t) for t in tshark(pcap, f"ip.src == {GUEST_IP} && tcp.len > 0")]
    waits = [b - a for a, b in zip(times, times[1:])]
    # From the measured timeout (RFC 6298 5.5), up to the ceiling of 64 s; never shorter than the wait before.
    assert len(waits) >= 6 and 2.5 < waits[0] < 3, waits
    for before, after in zip(waits, waits[1:]):
        assert abs(after - min(2 * before, 64)) < 0.1, waits



def repeating_client(peer, after_time_out):
    """Connects to the guest's port 7. With `after_time_out`, lets the guest's first flight go unacknowledged
    and then, of what the time-out sends again, acknowledges the first segment and answers the second with
    three duplicate acknowledgments: what a receiver sends for copies of segments it already holds. Without,
    does that with the first flight itself: the second segment looks lost."""
    from scapy.all import TCP, Raw

    copy = 2 if after_time_out else 1
    seen = {}

    def answer(segment):
        ours = PEER_SEQ + 1
        ack = lambda number: guest_frame(TCP(sport=CLIENT_PORT, dport=7, flags="A", seq=ours, ack=number,
                                             window=8192))
        if segment.flags.S and segment.flags.A:
            return [ack(segment.seq + 1)]
        if Raw not in segment:
            return []
        seen[segment.seq] = seen.get(segment.seq, 0) + 1
        if seen[segment.seq] != copy:
            return []
        if "second" not in seen:
            seen["second"] = segment.seq + len(segment[Raw].load)
            return [ack(seen["second"])]
        return [ack(segment.seq)] * 3 if segment.seq == seen["second"] else []

    return connecting_client(peer, answer, options=[("MSS", 1460)])


@pytest.mark.parametrize("after_time_out", [False, True])
def test_three_duplicate_acknowledgments_start_fast_retransmit_unless_a_time_out_answered_the_loss(
        lab, tmp_path, after_time_out):
    _, _, counters = with_client(lab, tmp_path, lambda peer: repeating_client(peer, after_time_out),
                                 "seq 1 3000 > /tmp/data && nc -l 7 < /tmp/data > /dev/null &", "sleep 30",
                                 "netstat -s")
    pcap = tmp_path / "lan.pcap"
    assert_wire_clean(pcap)
    [second] = tshark(pcap, f"ip.src == {GUEST_IP} && tcp.len > 0", "tcp.seq")[1:2]
    times = [float(t) for t in tshark(pcap, f"ip.src == {GUEST_IP} && tcp.seq == {second} && tcp.len > 0")]
    [duplicates] = {float(t) for t in tshark(pcap, f"ip.dst == {GUEST_IP} && tcp.analysis.duplicate_ack")}
    resent = [t - duplicates for t in times if t > duplicates]
    # RFC 6582: losses of what was sent before a time-out are the time-out's to answer, and the segment goes
    # again only when the (doubled) timeout runs out; a loss after the last acknowledgment goes at once.
    if after_time_out:
        assert resent and resent[0] > 1.5, (times, duplicates)
        assert "\t0 fast retransmits\n" in counters, counters
    else:
        assert resent and resent[0] < 0.1, (times, duplicates)
        assert "\t1 fast retransmits\n" in counters, counters


TRICKLE_DATA = b"".join(b"%d\n" % n for n in range(1, 1001))  # what `seq 1 1000` writes


def trickle_client(peer):
    """Connects to the guest's port 7 offering a window of 1,000 bytes, and acknowledges what comes with the
    window shrinking so that it closes one byte before the end of TRICKLE_DATA. The probe that follows
    brings that byte and the guest's FIN: the client takes both and sends its own FIN with the
    acknowledgment."""
    from scapy.all import TCP, Raw

    guest = {}

    def answer(segment):
        ours = PEER_SEQ + 1
        seg = lambda flags, ack, window: guest_frame(TCP(sport=CLIENT_PORT, dport=7, flags=flags, seq=ours,
                                                         ack=ack, window=window))
        if segment.flags.S and segment.flags.A:
            guest["last"] = segment.seq + len(TRICKLE_DATA)  # the sequence number of the last byte
            return [seg("A", segment.seq + 1, 1000)]
        if Raw not in segment:
            return []
        end = segment.seq + len(segment[Raw].load)
        if end > guest["last"]:
            return [seg("FA", end + (1 if segment.flags.F else 0), 1000)]
        return [seg("A", end, min(1000, guest["last"] - end))]

    return connecting_client(peer, answer, window=1000, options=[("MSS", 1460)])


def test_a_fin_that_goes_with_a_window_probe_is_acknowledged_like_any_other(lab, tmp_path):
    with_client(lab, tmp_path, trickle_client, "seq 1 1000 > /tmp/data && nc -N -l 7 < /tmp/data > /dev/null &",
                "sleep 120")
    pcap = tmp_path / "lan.pcap"
    assert_wire_clean(pcap)
    probes = tshark(pcap, f"ip.src == {GUEST_IP} && tcp.len == 1 && tcp.flags.fin == 1")
    assert probes, "no probe with the FIN"
    # The client's FIN, which came with the acknowledgment of the guest's, is acknowledged, and the probes end.
    assert tshark(pcap, f"ip.src == {GUEST_IP} && tcp.ack_raw == {PEER_SEQ + 2}"), "the client's FIN was not taken"
    assert len(probes) == 1, probes
    assert not tshark(pcap, "tcp.flags.reset == 1")


RTT = 100_000_000  # how long the clients below take to acknowledge a segment
MSS = 1460
LOSS_AT = 28 * MSS  # the first three rounds of slow start from four segments: 4 + 8 + 16


def acknowledging_client(peer, lost):
    """Connects to the guest's port 7 and acknowledges each segment in order RTT after it comes, so that the
    guest's window grows a round at a time, but for the data segments that `lost(segment, state)` drops.
    `state` has "base", the sequence number of the first byte of data, and whatever `lost` keeps in it."""
    from scapy.all import TCP, Raw

    state = {}

    def ack(number):
        return guest_frame(TCP(sport=CLIENT_PORT, dport=7, flags="A", seq=PEER_SEQ + 1, ack=number, window=65535))

    def answer(segment):
        if segment.flags.S and segment.flags.A:
            state.update(base=segment.seq + 1, next=segment.seq + 1)
            return [ack(segment.seq + 1)]
        if Raw not in segment or segment.seq != state["next"] or lost(segment, state):
            return []
        state["next"] = (segment.seq + len(segment[Raw].load)) % 2**32
        peer.send_at(peer.grants[-1] + RTT, ack(state["next"]))
        return []

    return connecting_client(peer, answer, window=65535, options=[("MSS", MSS)])


def losing_client(peer):
    """Acknowledges as acknowledging_client does; the segment LOSS_AT bytes in is lost with its first two
    copies (and everything after them), and the third is acknowledged like any other."""

    def lost(segment, state):
        if "lost" not in state and (segment.seq - state["base"]) % 2**32 >= LOSS_AT:
            state.update(lost=segment.seq, copies=0)
        if segment.seq != state.get("lost"):
            return False
        state["copies"] += 1
        return state["copies"] < 3

    return acknowledging_client(peer, lost)


def bursts(pcap, since):
    """The bytes of each round of the guest's data segments from `since` on: rounds are RTT apart."""
    sent = [(float(t), int(n)) for t, n in zip(tshark(pcap, f"ip.src == {GUEST_IP} && tcp.len > 0"),
                                               tshark(pcap, f"ip.src == {GUEST_IP} && tcp.len > 0", "tcp.len"))]
    rounds, last = [], None
    for t, n in sent:
        if t < since:
            continue
        if last is None or t - last > RTT / 2e9:
            rounds.append(0)
        rounds[-1] += n
        last = t
    return rounds


def test_a_second_time_out_of_a_segment_keeps_the_threshold_the_first_set(lab, tmp_path):
    with_client(lab, tmp_path, losing_client, "seq 1 20000 > /tmp/data && nc -l 7 < /tmp/data > /dev/null &",
                "sleep 40")
    pcap = tmp_path / "lan.pcap"
    assert_wire_clean(pcap)
    seqs = tshark(pcap, f"ip.src == {GUEST_IP} && tcp.len > 0", "tcp.seq_raw")
    [lost] = {s for s in seqs if seqs.count(s) == 3}
    third = float(tshark(pcap, f"ip.src == {GUEST_IP} && tcp.len > 0 && tcp.seq_raw == {lost}")[2])
    # The first time-out halved the 22 segments in flight (what the 32 KiB send buffer holds, in a window of
    # 32); the second, of the same segment, leaves that alone (RFC 5681 3.1): slow start runs up to 11
    # segments again, not congestion avoidance from 2.
    assert bursts(pcap, third)[:5] == [n * MSS for n in (1, 2, 4, 8, 11)], bursts(pcap, third)


PAUSE_DATA = b"x\n"  # what the guest sends alone between its two long runs


def pausing_client(peer):
    """Acknowledges as acknowledging_client does; the first copy of the segment of PAUSE_DATA alone is lost."""

    def lost(segment, state):
        from scapy.all import Raw

        if bytes(segment[Raw].load) != PAUSE_DATA or "lost" in state:
            return False
        state["lost"] = segment.seq
        return True

    return acknowledging_client(peer, lost)


def test_a_time_out_takes_its_threshold_from_what_was_in_flight(lab, tmp_path):
    with_client(lab, tmp_path, pausing_client,
                "seq 1 20000 > /tmp/data && (cat /tmp/data; sleep 2; echo x; sleep 4; cat /tmp/data)"
                " | nc -l 7 > /dev/null &", "sleep 40")
    pcap = tmp_path / "lan.pcap"
    assert_wire_clean(pcap)
    copies = [float(t) for t in tshark(pcap, f"ip.src == {GUEST_IP} && tcp.len == {len(PAUSE_DATA)}")]
    assert len(copies) == 2, copies
    # The first run left a window of many segments, but only the one short segment was out when it timed
    # out: ssthresh is two segments (RFC 5681 (4)), and the second run grows by congestion avoidance, not
    # by slow start from the window's half.
    rounds = bursts(pcap, copies[1] + 1)
    assert len(rounds) >= 5 and max(rounds[:5]) <= 4 * MSS, rounds


FILL_SEGMENT = 1000
FILL_BURST = 4  # segments sent at once: many more, all at the same instant, may overrun the guest's receive ring


def filling_client(peer):
    """Connects to the guest's port 7 and sends as much as the guest's window takes, FILL_SEGMENT bytes at a
    time and at most FILL_BURST segments for each acknowledgment. Once the window is closed and everything
    acknowledged, it sends its FIN, which needs no room."""
    from scapy.all import TCP

    state = {}

    def segment_at(flags, seq, size=0):
        return guest_frame(TCP(sport=CLIENT_PORT, dport=7, flags=flags, seq=seq, ack=state["theirs"],
                               window=8192) / bytes(size))

    def fill(edge):
        out = []
        while state["sent"] < edge and len(out) < FILL_BURST:
            size = min(FILL_SEGMENT, edge - state["sent"])
            out.append(segment_at("PA", state["sent"], size))
            state["sent"] += size
        return out

    def answer(segment):
        if segment.flags.S and segment.flags.A:
            state.update(theirs=segment.seq + 1, sent=PEER_SEQ + 1)
            return [segment_at("A", PEER_SEQ + 1)] + fill(PEER_SEQ + 1 + segment.window)
        if not segment.flags.A or "fin" in state:
            return []
        if segment.window == 0 and segment.ack == state["sent"]:
            state["fin"] = segment.ack
            return [segment_at("FA", segment.ack)]
        return fill(segment.ack + segment.window)

    return connecting_client(peer, answer, options=[("MSS", MSS)])


def test_a_fin_at_the_edge_of_a_closed_window_is_taken(lab, tmp_path):
    # Nothing reads what nc writes into the pipe: the guest's receive buffer fills and its window closes.
    with_client(lab, tmp_path, filling_client, "nc -l 7 | sleep 100 &", "sleep 40")
    pcap = tmp_path / "lan.pcap"
    assert_wire_clean(pcap)
    [fin] = tshark(pcap, f"ip.dst == {GUEST_IP} && tcp.flags.fin == 1", "tcp.seq_raw")
    assert tshark(pcap, f"ip.src == {GUEST_IP} && tcp.window_size_value == 0"), "the window never closed"
    assert tshark(pcap, f"ip.src == {GUEST_IP} && tcp.ack_raw == {int(fin) + 1}"), "the FIN was not taken"
    assert not tshark(pcap, "tcp.flags.reset == 1")


REPORT_AFTER = 2_400_000_000  # within the retransmission timeout that slow_client's round trip sets


def reporting_client(peer):
    """Connects to the guest's port 7 and acknowledges the guest's SYN-ACK 900 ms late, as slow_client does.
    REPORT_AFTER the first data segment, it reports that the path takes only 576 bytes; it acknowledges the
    first of the smaller segments that follow at once, and nothing more."""
    from scapy.all import ICMP, IP, TCP, Ether, Raw, raw

    state = {}

    def answer(segment):
        if segment.flags.S and segment.flags.A:
            peer.send_at(peer.grants[-1] + 900_000_000, guest_frame(
                TCP(sport=CLIENT_PORT, dport=7, flags="A", seq=PEER_SEQ + 1, ack=segment.seq + 1, window=8192)))
            return []
        if Raw not in segment or "acked" in state:
            return []
        if "first" not in state:
            state["first"] = segment.seq
            quote = raw(segment.underlayer)[:28]  # its IP header and the 8 bytes RFC 792 asks for
            report = raw(Ether(dst=GUEST_MAC, src=PEER_MAC) / IP(src=PEER_IP, dst=GUEST_IP)
                         / ICMP(type=3, code=4, nexthopmtu=576) / quote)
            peer.send_at(peer.grants[-1] + REPORT_AFTER, report + bytes(max(0, 60 - len(report))))
        elif segment.seq == state["first"] and len(segment[Raw].load) <= 576 - 40:
            state["acked"] = True
            return [guest_frame(TCP(sport=CLIENT_PORT, dport=7, flags="A", seq=PEER_SEQ + 1,
                                    ack=segment.seq + len(segment[Raw].load), window=8192))]
        return []

    return connecting_client(peer, answer, options=[("MSS", MSS)])


def test_data_sent_again_for_a_path_mtu_report_gives_no_round_trip_time(lab, tmp_path):
    with_client(lab, tmp_path, reporting_client, "seq 1 3000 > /tmp/data && nc -l 7 < /tmp/data > /dev/null &",
                "sleep 40")
    pcap = tmp_path / "lan.pcap"
    assert_wire_clean(pcap)
    [acked] = [float(t) for t in tshark(pcap, f"ip.dst == {GUEST_IP} && tcp.len == 0 && tcp.ack > 1")][-1:]
    [next_seq] = tshark(pcap, f"ip.dst == {GUEST_IP} && tcp.len == 0 && tcp.ack > 1", "tcp.ack_raw")[-1:]
    copies = [float(t) for t in tshark(pcap, f"ip.src == {GUEST_IP} && tcp.seq_raw == {next_seq} && tcp.len > 0")]
    # Karn: the acknowledged segment went again, so it times nothing, and the timeout stays the 2.7 s that
    # the handshake's round trip set (a sample through the report's 2.4 s would have made it near 4 s).
    later = [t - acked for t in copies if t - acked > 1]
    assert later and 2.5 < later[0] < 3, (acked, copies)


def probed_client(peer):
    """trickle_client's window, closing one byte before the end of TRICKLE_DATA; the probe brings that byte,
    which it acknowledges with the window open, and nothing is left to send."""
    from scapy.all import TCP, Raw

    guest = {}

    def answer(segment):
        seg = lambda ack, window: guest_frame(TCP(sport=CLIENT_PORT, dport=7, flags="A", seq=PEER_SEQ + 1,
                                                  ack=ack, window=window))
        if segment.flags.S and segment.flags.A:
            guest["last"] = segment.seq + len(TRICKLE_DATA)
            return [seg(segment.seq + 1, 1000)]
        if Raw not in segment:
            return []
        end = segment.seq + len(segment[Raw].load)
        return [seg(end, 1000 if end > guest["last"] else min(1000, guest["last"] - end))]

    return connecting_client(peer, answer, window=1000, options=[("MSS", MSS)])


def test_the_persist_timer_stops_once_the_probed_byte_was_the_last(lab, tmp_path):
    _, _, counters = with_client(lab, tmp_path, probed_client,
                                 "seq 1 1000 > /tmp/data && nc -l 7 < /tmp/data > /dev/null &", "sleep 240",
                                 "netstat -s")
    pcap = tmp_path / "lan.pcap"
    assert_wire_clean(pcap)
    assert len(tshark(pcap, f"ip.src == {GUEST_IP} && tcp.len == 1")) == 1, "not one probe"
    # One probe, counted, which took the last byte; with nothing left the timer no longer runs (it fired
    # every 60 s).
    assert "\t1 persist timeouts\n" in counters and "\t1 window probes\n" in counters, counters

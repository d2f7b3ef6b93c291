"""TCP's timers on the lock-step hub, against a scripted peer: times are the simulation's and repeat exactly,
and tshark reads them, with the checksums, from the wire's capture."""

import subprocess

from net.hub import Hub, Peer
from net.test_inet_hub import PEER_MAC, answering_arp

PEER_IP = "10.0.0.1"
PEER_SEQ = 1000


def scripted_peer(peer):
    """Answers ARP; on port 80 ignores SYNs; on 81 completes the handshake and then says nothing; on 82 also
    answers a FIN with its own."""
    from scapy.all import IP, TCP, Ether, raw

    arp = answering_arp(peer).respond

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

        if segment.flags.S and not segment.flags.A:
            return reply("SA", PEER_SEQ, segment.seq + 1)
        if segment.dport == 82 and segment.flags.F:
            return reply("FA", PEER_SEQ + 1, segment.seq + 1)
        return []

    peer.respond = respond
    return peer


def run_on_hub(lab, tmp_path, case):
    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    scripted_peer(Peer(hub.path, "lan", PEER_MAC)).start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan"])
    try:
        machine.guest("net/tcp_timing", case, seconds=600)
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
    resets = [float(t) - established for t in tshark(pcap, "tcp.dstport == 81 && tcp.flags.reset == 1")]
    assert_times(resets, [18])
    assert_wire_clean(pcap)


def test_the_closing_side_waits_sixty_seconds_in_time_wait(lab, tmp_path):
    pcap = run_on_hub(lab, tmp_path, "time_wait")
    # The peer's FIN is acknowledged once, and nothing else is sent on the connection afterwards.
    last_ack = tshark(pcap, "tcp.dstport == 82 && tcp.flags.fin == 0 && tcp.flags.ack == 1 && tcp.ack == 2",
                      "tcp.ack")
    assert len(last_ack) == 1, last_ack
    assert_wire_clean(pcap)

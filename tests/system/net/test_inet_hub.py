"""ARP's timing on the lock-step hub, where times are the simulation's and repeat exactly."""

import subprocess

from net.hub import Hub, Peer, mac_bytes

PEER_MAC = "02:00:00:00:00:01"
PEER_IP = bytes([10, 0, 0, 1])
ARP_TYPE = b"\x08\x06"


def answering_arp(peer):
    """The peer answers requests for 10.0.0.1, and nothing else."""

    def respond(arrival, frame):
        if frame[12:14] != ARP_TYPE or frame[20:22] != b"\x00\x01" or frame[38:42] != PEER_IP:
            return []
        reply = (frame[6:12] + mac_bytes(PEER_MAC) + ARP_TYPE + frame[14:20] + b"\x00\x02" + mac_bytes(PEER_MAC)
                 + PEER_IP + frame[22:28] + frame[28:32])
        return [reply + bytes(60 - len(reply))]

    peer.respond = respond
    return peer


def guest_on_hub(lab, tmp_path):
    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    answering_arp(Peer(hub.path, "lan", PEER_MAC)).start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan"])
    return hub, machine


def request_times(pcap, target):
    lines = subprocess.run(["tshark", "-r", str(pcap), "-Y", f"arp.opcode == 1 && arp.dst.proto_ipv4 == {target}",
                            "-T", "fields", "-e", "frame.time_relative"], check=True, capture_output=True,
                           text=True).stdout.split()
    return [float(line) for line in lines]


def test_an_unanswered_neighbour_is_asked_three_times_a_second_apart(lab, tmp_path):
    hub, machine = guest_on_hub(lab, tmp_path)
    try:
        machine.guest("net/arp_timing", "unanswered", seconds=300)
        machine.halt()
    finally:
        hub.close()
    for target in ("10.0.0.9", "10.0.0.8"):
        times = request_times(tmp_path / "lan.pcap", target)
        assert len(times) == 3, times
        assert all(abs(later - earlier - 1.0) < 0.01 for earlier, later in zip(times, times[1:])), times


def test_a_confirmed_neighbour_goes_stale_after_thirty_seconds(lab, tmp_path):
    hub, machine = guest_on_hub(lab, tmp_path)
    try:
        machine.guest("net/arp_timing", "reachable_then_stale", seconds=300)
    finally:
        hub.close()

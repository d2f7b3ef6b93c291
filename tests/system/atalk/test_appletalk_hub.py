"""AppleTalk on the hub against a scripted peer: probing for a node, answering and defending, DDP both ways in
phase 2 and in phase 1, and the checks of DDP input. tshark's aarp, llap and ddp dissectors judge the hub's
capture, and the checksum is recomputed here from Inside AppleTalk."""

import re
import subprocess

import pytest

from atalk.peer import (AARP_SNAP, APPLETALK_MULTICAST, DDP_SNAP, DDP_TYPE_ECHO, ECHO_SOCKET,
                        ETHERTYPE_DDP, LLAP_SHORT, PROBE, REQUEST, AppleTalkPeer, aarp, ddp, ddp_checksum,
                        phase1_frame)
from net.hub import Hub, mac_bytes

GUEST_MAC = "08:00:2b:00:00:07"
PEER_MAC = "02:00:00:00:00:01"
STRANGERS = ["02:00:00:00:00:02", "02:00:00:00:00:03", "02:00:00:00:00:04"]
NET = 100
PEER = (NET, 50)
GUEST_PORT = 130
SIZES = [1, 2, 13, 48, 300, 586, 587]


def test_the_checksum_of_inside_appletalk():
    assert ddp_checksum(bytes([1, 2, 3])) == 0x0016
    # A sum that comes out 0 is sent as 0xffff.
    assert ddp_checksum(b"") == 0xFFFF


def tshark_fields(pcap, display_filter, *fields):
    command = ["tshark", "-r", str(pcap), "-Y", display_filter, "-T", "fields", "-E", "separator=|"]
    for field in fields:
        command += ["-e", field]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    return [line.split("|") for line in out.splitlines() if line]


def raw_frames(pcap):
    from scapy.utils import rdpcap

    return [bytes(packet) for packet in rdpcap(str(pcap))]


def on_hub(lab, tmp_path, peer_options):
    peer_options.setdefault("address", PEER)
    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    peer = AppleTalkPeer(hub.path, "lan", PEER_MAC, **peer_options).start()
    machine = lab.boot(options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST_MAC}"])
    return hub, peer, machine


def guest_address(machine):
    match = re.search(r"atalk (\d+)\.(\d+) range (\d+)-(\d+) phase (\d)", machine.run("ifconfig le0"))
    assert match, "no AppleTalk address"
    return tuple(int(part) for part in match.groups())


def stats(machine):
    return [int(word) for word in machine.run("/tests/atalk/echo stats").split()]


def check_ddp_against_tshark(pcap, frames, offset, display_filter, unsummed=0):
    """Every DDP datagram the guest sent: tshark's fields agree with the bytes, and its checksum with ours,
    but for the `unsummed` ones sent while checksums were off."""
    fields = ("frame.number", "ddp.len", "ddp.hopcount", "ddp.checksum", "ddp.dst.net", "ddp.dst.node",
              "ddp.dst_socket", "ddp.src.net", "ddp.src.node", "ddp.src_socket")
    rows = tshark_fields(pcap, display_filter, *fields)
    assert rows, "the guest sent no DDP"
    without = 0
    for row in rows:
        number, length, hops, checksum, dnet, dnode, dsocket, snet, snode, ssocket = (int(f, 0) for f in row)
        datagram = frames[number - 1][offset : offset + length]
        assert len(datagram) == length
        without += checksum == 0
        assert hops == 0 and checksum in (0, ddp_checksum(datagram[4:])), row
        assert (dnet, dnode, dsocket) == (datagram[4] << 8 | datagram[5], datagram[8], datagram[10])
        assert (snet, snode, ssocket) == (datagram[6] << 8 | datagram[7], datagram[9], datagram[11])
    assert without == unsummed, rows
    return rows


def phase2_script(peer, guest_mac, guest):
    """What the peer sends when the guest's listener asks: datagrams that test input, and AARP from strangers."""
    me = peer.address + (ECHO_SOCKET,)
    good = ddp(me, guest, bytes([DDP_TYPE_ECHO, 1, 2, 0xA1]))
    unsummed = ddp(me, guest, bytes([DDP_TYPE_ECHO, 0xA2]), checksum=0)
    wrong = ddp(me, guest, bytes([DDP_TYPE_ECHO, 0xA3]), checksum=0x1234)
    padded = ddp(me, guest, bytes([DDP_TYPE_ECHO, 7, 0xA4]))
    too_short = ddp(me, guest, bytes([DDP_TYPE_ECHO, 0xA5]), length=5)
    frames = [peer.ddp_frame(guest_mac, datagram) for datagram in (good, unsummed, wrong, too_short)]
    frames.append(peer.ddp_frame(guest_mac, padded, extra=bytes(10)))
    ours = (guest[0], guest[1])
    asker, prober, impostor = (mac_bytes(mac) for mac in STRANGERS)
    frames.append(peer.aarp_frame(APPLETALK_MULTICAST, aarp(REQUEST, asker, (NET, 60), bytes(6), ours), asker))
    frames.append(peer.aarp_frame(APPLETALK_MULTICAST, aarp(PROBE, prober, ours, bytes(6), ours), prober))
    frames.append(peer.aarp_frame(APPLETALK_MULTICAST, aarp(REQUEST, impostor, ours, bytes(6), (NET, 61)), impostor))
    return frames


def test_phase_2_probes_defends_and_carries_ddp(lab, tmp_path):
    hub, peer, machine = on_hub(lab, tmp_path, {"defend_first": True, "script": phase2_script})
    try:
        machine.run("ifconfig le0 up")
        machine.run(f"ifconfig le0 appletalk 0.0 range {NET}-{NET} phase 2", seconds=60)
        net, node, first, last, phase = guest_address(machine)
        assert (net, first, last, phase) == (NET, NET, NET, 2)
        defended_net, defended_node = peer.defended
        assert defended_net == NET and node != defended_node and node not in (0, 254, 255)

        echoes = machine.run(f"/tests/atalk/echo ping {NET} {PEER[1]} {ECHO_SOCKET} " + " ".join(map(str, SIZES)))
        assert echoes.split("\n")[:-1] == [f"echo {size} ok" for size in SIZES], echoes
        # Network 0 is the socket's own.
        echoes = machine.run(f"/tests/atalk/echo ping 0 {PEER[1]} {ECHO_SOCKET} 1 586")
        assert echoes.split("\n")[:-1] == ["echo 1 ok", "echo 586 ok"], echoes

        before = stats(machine)
        heard = machine.run(f"/tests/atalk/echo listen {GUEST_PORT} {NET} {PEER[1]} {ECHO_SOCKET}")
        after = stats(machine)
        # Delivered: the good one, the one without checksum, and the padded one cut to its length.
        lines = [line for line in heard.split("\n") if line.startswith(("got", "quiet"))]
        assert lines == ["got 4 a1", "got 2 a2", "got 3 a4", "quiet"], heard
        delta = [b - a for a, b in zip(before, after)]
        assert delta[2] == 1 and delta[3] == 1 and delta[4] == 1, delta
        assert f"aarp: duplicate AT address!! {STRANGERS[2]}" in heard
        # With checksums off the wrong one is delivered too.
        machine.run("sysctl -w net.atalk.ddp.checksum=0")
        heard = machine.run(f"/tests/atalk/echo listen {GUEST_PORT} {NET} {PEER[1]} {ECHO_SOCKET}")
        lines = [line for line in heard.split("\n") if line.startswith(("got", "quiet"))]
        assert lines == ["got 4 a1", "got 2 a2", "got 2 a3", "got 3 a4", "quiet"], heard
        machine.run("sysctl -w net.atalk.ddp.checksum=1")
        machine.halt()
    finally:
        hub.close()

    pcap = tmp_path / "lan.pcap"
    frames = raw_frames(pcap)
    probes = tshark_fields(pcap, f"aarp.opcode == 3 && eth.src == {GUEST_MAC}", "frame.number", "frame.time_relative",
                           "eth.dst", "aarp.dst.proto_id")
    targets = [int(row[3].replace(":", ""), 16) & 0xFF for row in probes]
    # One probe for the defended node, then ten for the node kept, 200 ms apart.
    assert targets == [defended_node] + [node] * 10, targets
    times = [float(row[1]) for row in probes[1:]]
    assert all(abs(later - earlier - 0.2) < 0.01 for earlier, later in zip(times, times[1:])), times
    for row in probes:
        assert row[2] == "09:00:07:ff:ff:ff"
        assert frames[int(row[0]) - 1][14:22] == AARP_SNAP
    # Requests and probes for the guest's address are answered to whoever asked.
    answers = tshark_fields(pcap, f"aarp.opcode == 2 && eth.src == {GUEST_MAC}", "eth.dst", "aarp.dst.hw_mac")
    for stranger in STRANGERS[:2]:
        assert [stranger, stranger] in answers, answers
    assert not any(row[0] == STRANGERS[2] for row in answers)
    # The datagrams themselves, under SNAP, by tshark's ddp dissector.
    rows = check_ddp_against_tshark(pcap, frames, 22, f"ddp && eth.src == {GUEST_MAC}", unsummed=1)
    lengths = [int(row[1]) for row in rows]
    assert [length - 13 for length in lengths[: len(SIZES)]] == [size - 1 for size in SIZES]
    assert all(frames[int(row[0]) - 1][14:22] == DDP_SNAP for row in rows)


def test_a_request_for_the_node_being_probed_ends_its_probe(lab, tmp_path):
    """A node asking for the address the guest tries shows that the address is in use: the guest, which does not
    answer while it probes, moves on to another node."""
    hub, peer, machine = on_hub(lab, tmp_path, {"defend_first": True, "defend_by": REQUEST})
    try:
        machine.run("ifconfig le0 up")
        machine.run(f"ifconfig le0 appletalk 0.0 range {NET}-{NET} phase 2", seconds=60)
        node = guest_address(machine)[1]
        machine.halt()
    finally:
        hub.close()
    asked = peer.defended[1]
    pcap = tmp_path / "lan.pcap"
    probes = tshark_fields(pcap, f"aarp.opcode == 3 && eth.src == {GUEST_MAC}", "aarp.dst.proto_id")
    targets = [int(row[0].replace(":", ""), 16) & 0xFF for row in probes]
    assert node != asked and targets == [asked] + [node] * 10, targets
    assert not tshark_fields(pcap, f"aarp.opcode == 2 && eth.src == {GUEST_MAC}", "frame.number")


def phase1_script(peer, guest_mac, guest):
    """A short-header datagram, and a long one with ten bytes of padding in the Ethernet frame."""
    short = struct_short(guest[2], ECHO_SOCKET, bytes([DDP_TYPE_ECHO, 0xB1]))
    link = bytes([guest[1], peer.address[1], LLAP_SHORT])
    padded = ddp(peer.address + (ECHO_SOCKET,), guest, bytes([DDP_TYPE_ECHO, 9, 9, 0xB2]))
    return [phase1_frame(guest_mac, peer.mac, ETHERTYPE_DDP, link + short),
            peer.ddp_frame(guest_mac, padded, destination_node=guest[1], extra=bytes(10))]


def struct_short(destination_socket, source_socket, data):
    return ((len(data) + 4) & 0x3FF).to_bytes(2, "big") + bytes([destination_socket, source_socket]) + data


# A short header names no network: the datagram is for the network of the receiving interface, whichever
# number that has.
@pytest.mark.parametrize("network", [0, 7])
def test_phase_1_probes_by_broadcast_and_carries_ddp_behind_llap(lab, tmp_path, network):
    hub, peer, machine = on_hub(lab, tmp_path, {"phase": 1, "script": phase1_script, "address": (network, 50)})
    try:
        machine.run("ifconfig le0 up")
        machine.run(f"ifconfig le0 appletalk {network}.0 range {network}-{network} phase 1", seconds=60)
        net, node, _, _, phase = guest_address(machine)
        assert (net, phase) == (network, 1) and node not in (0, 254, 255)
        echoes = machine.run(f"/tests/atalk/echo ping 0 {peer.address[1]} {ECHO_SOCKET} 1 100 586")
        assert echoes.split("\n")[:-1] == ["echo 1 ok", "echo 100 ok", "echo 586 ok"], echoes
        before = stats(machine)
        heard = machine.run(f"/tests/atalk/echo listen {GUEST_PORT} {network} {peer.address[1]} {ECHO_SOCKET}")
        after = stats(machine)
        lines = [line for line in heard.split("\n") if line.startswith(("got", "quiet"))]
        assert lines == ["got 2 b1", "got 4 b2", "quiet"], heard
        assert after[0] - before[0] == 1  # one short header
        # A datagram to this node comes round through the loopback interface, to whichever network.
        machine.run("ifconfig lo0 up")
        machine.run("/tests/atalk/echo serve 131 1 > /dev/null &")
        echoes = machine.run(f"/tests/atalk/echo ping 0 {node} 131 5")
        assert echoes.split("\n")[:-1] == ["echo 5 ok"], echoes
        machine.halt()
    finally:
        hub.close()

    pcap = tmp_path / "lan.pcap"
    frames = raw_frames(pcap)
    probes = tshark_fields(pcap, f"aarp.opcode == 3 && eth.src == {GUEST_MAC}", "frame.number", "eth.dst", "eth.type")
    assert len(probes) == 10
    assert all(row[1] == "ff:ff:ff:ff:ff:ff" and int(row[2], 0) == 0x80F3 for row in probes), probes
    links = tshark_fields(pcap, f"llap && eth.src == {GUEST_MAC}", "llap.dst", "llap.src", "llap.type")
    assert links and all(row == [str(peer.address[1]), str(node), "0x02"] for row in links), links
    check_ddp_against_tshark(pcap, frames, 17, f"ddp && eth.src == {GUEST_MAC}")


def test_only_the_newest_packet_waits_for_an_address(lab, tmp_path):
    """The peer leaves the first request unanswered: of two datagrams sent before it answers, the second
    arrives; a datagram for a node that never answers is freed when its entry expires."""
    from net.levels import levels, settle

    hub, peer, machine = on_hub(lab, tmp_path, {"deaf_to": 1})
    try:
        machine.run("ifconfig le0 up")
        machine.run(f"ifconfig le0 appletalk 0.0 range {NET}-{NET} phase 2", seconds=60)
        level = levels(machine)
        machine.run(f"/tests/atalk/echo burst {NET} {PEER[1]} 77 2")
        machine.run("sleep 1")
        assert peer.received == [bytes([DDP_TYPE_ECHO, 2])], peer.received
        # Nobody is node 99: its entry holds the datagram for three runs of the table's minute timer.
        machine.run(f"/tests/atalk/echo burst {NET} 99 77 1")
        machine.run("sleep 200", seconds=300)
        settle(machine, level, "a datagram held for a node that never answered")
        machine.halt()
    finally:
        hub.close()


@pytest.mark.long
def test_a_resolved_address_lasts_twenty_minutes_after_its_last_use(lab, tmp_path):
    """The table's minute timer frees a complete entry once it has gone 20 runs unused, and each use starts the
    count again: datagrams 12 and 24 minutes after the first go without a request, and one 21 minutes after
    the last needs a new request."""
    hub, peer, machine = on_hub(lab, tmp_path, {})
    try:
        machine.run("ifconfig le0 up")
        machine.run(f"ifconfig le0 appletalk 0.0 range {NET}-{NET} phase 2", seconds=60)
        for pause in (0, 720, 720, 1260):
            machine.run(f"sleep {pause}", seconds=pause + 300)
            machine.run(f"/tests/atalk/echo burst {NET} {PEER[1]} 77 1")
        machine.run("sleep 1")
        assert peer.received == [bytes([DDP_TYPE_ECHO, 1])] * 4, peer.received
        machine.halt()
    finally:
        hub.close()

    pcap = tmp_path / "lan.pcap"
    requests = tshark_fields(pcap, f"aarp.opcode == 1 && eth.src == {GUEST_MAC}", "frame.time_relative",
                             "aarp.dst.proto_id")
    datagrams = [float(row[0]) for row in tshark_fields(pcap, f"ddp && eth.src == {GUEST_MAC}",
                                                         "frame.time_relative")]
    assert len(datagrams) == 4
    asked = [float(row[0]) for row in requests if int(row[1].replace(":", ""), 16) & 0xFF == PEER[1]]
    # A request before the first datagram and before the last, none between.
    assert len(asked) == 2, requests
    assert asked[0] < datagrams[0] and datagrams[2] < asked[1] < datagrams[3]
    assert datagrams[2] - datagrams[0] > 20 * 60 and datagrams[3] - datagrams[2] > 20 * 60

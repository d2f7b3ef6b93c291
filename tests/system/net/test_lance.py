"""The LANCE driver on the simulated chip of each attachment, with the hub's peers and tshark as judges."""

import os
import re
import shutil
import struct
import subprocess
import time
import zlib

import pytest

from decsim import Simulator
from machine import BUILD
from net.hub import HUB_PROGRAM, Hub, Member, Peer

PEER = "02:00:00:00:00:01"
ECHO_TYPE = b"\x88\xb5"
REQUEST_TYPE = b"\x88\xb6"
ATTACHMENTS = ["3100", "5000/25", "5000/200"]  # internal bus, IOASIC, PMAD-AA


@pytest.mark.parametrize(
    "board, cards",
    [("3100", []), ("5100", []), ("5000/200", []), ("5000/240", ["0:PMAD-AA"]), ("5000/25", [])],
)
def test_boot_names_each_interface_with_its_address(lab, board, cards):
    options = ["--net", "builtin=none,mac=08:00:2b:12:34:56"]
    for card in cards:
        options += ["--card", card, "--net", f"slot{card[0]}=none,mac=08:00:2b:65:43:21"]
    machine = lab.boot(board=board, options=options)
    assert re.search(r"le0 at .*: address 08:00:2b:12:34:56\n", machine.log)
    assert "le0: 32 receive buffers, 8 transmit buffers\n" in machine.log
    if cards:
        assert re.search(r"le1 at tc0 slot 0 .*: address 08:00:2b:65:43:21\n", machine.log)
        assert "le1: 32 receive buffers, 8 transmit buffers\n" in machine.log


GROUPS = [bytes([0x01, 0x00, 0x5E, 0x7F, 0x00, k]) for k in range(42)]
MS = 1_000_000


def scripted(peer):
    """The peer's answers: a frame of the echo type comes back with its addresses exchanged; a request asks,
    by its first byte after the header, for a burst of a hundred frames and one more, twenty oversized ones or
    a frame to each of the groups."""

    def respond(arrival, frame):
        if frame[:6] != bytes.fromhex(PEER.replace(":", "")):
            return []
        guest, me, what = frame[6:12], frame[0:6], frame[14:15]
        if frame[12:14] == ECHO_TYPE:
            return [guest + me + frame[12:]]
        if frame[12:14] != REQUEST_TYPE:
            return []
        if what == b"B":
            peer.send_at(arrival + 20 * MS, guest + me + ECHO_TYPE + bytes(46))
            return [guest + me + ECHO_TYPE + bytes([n]) * 46 for n in range(100)]
        if what == b"O":
            for n in range(20):
                peer.send_at(arrival + n * 150 * MS, guest + me + ECHO_TYPE + bytes([n]) * 2986)
            return []
        if what == b"M":
            for n, group in enumerate(GROUPS):
                peer.send_at(arrival + (n + 1) * MS, group + me + ECHO_TYPE + bytes(46))
        return []

    peer.respond = respond
    return peer


def on_hub(lab, tmp_path, board):
    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    peer = scripted(Peer(hub.path, "lan", PEER)).start()
    machine = lab.boot(kernel="TEST", board=board, options=["--net", f"builtin=hub:{hub.path}#lan"])
    return hub, peer, machine


@pytest.mark.parametrize("board", ATTACHMENTS)
def test_frames_of_every_length_pass_both_ways_through_the_rings(lab, tmp_path, board):
    hub, peer, machine = on_hub(lab, tmp_path, board)
    try:
        output = machine.run("sysctl debug.run_test=lance_frames_echo", seconds=600)
        assert "came back wrong" not in output
        counters = machine._numbers("counters")
        machine.halt()
        peer.join()
    finally:
        hub.close()
    assert counters["builtin_runts"] == 0
    lengths = [len(frame) for _, frame, _ in peer.received]
    assert len(lengths) == 2001 and lengths[0] == 60 and max(lengths) == 1514
    assert lengths[-1] == 60 and peer.received[-1][1][42:] == bytes(18)  # the ARP-sized one, padded

    if shutil.which("tshark"):
        found = subprocess.run(
            ["tshark", "-r", tmp_path / "lan.pcap", "-Y", "_ws.malformed || _ws.expert.severity >= error"],
            capture_output=True, text=True, check=True,
        )
        assert found.stdout == ""
        count = subprocess.run(["tshark", "-r", tmp_path / "lan.pcap"], capture_output=True, text=True, check=True)
        assert len(count.stdout.splitlines()) == 2 * 2001


def test_without_carrier_a_send_fails_and_the_link_goes_down_until_plugged_in(lab):
    machine = lab.boot(kernel="TEST", board="5000/200", options=["--net", "builtin=unplugged"])
    output = machine.run("sysctl debug.run_test=lance_send_one")
    assert "le0: lost carrier" in output
    assert "le0: opackets 0 oerrors 1 ipackets 0 ierrors 0 link 1" in output
    machine.command("link", "up")
    output = machine.run("sysctl debug.run_test=lance_send_one")
    assert "lost carrier" not in output
    assert "le0: opackets 1 oerrors 1 ipackets 0 ierrors 0 link 2" in output

    # What the wire's commands do to the next frames.
    machine.command("impair", "loss=1")
    machine.run("sysctl debug.run_test=lance_send_one")
    machine.command("impair", "loss=0")
    machine.command("inject-frame", "ffffffffffff020000000001" + "88b5" + "00" * 46)
    machine.run_for(0.1)
    counters = machine._numbers("counters")
    assert (counters["builtin_wire_sent"], counters["builtin_wire_lost"]) == (2, 1)
    assert (counters["builtin_wire_received"], counters["builtin_received"]) == (1, 1)


def test_a_burst_beyond_the_ring_counts_a_miss_and_reception_goes_on(lab, tmp_path):
    hub, peer, machine = on_hub(lab, tmp_path, "5000/25")
    try:
        output = machine.run("sysctl debug.run_test=lance_miss_burst")
        missed = machine._numbers("counters")["builtin_missed"]
    finally:
        hub.close()
    # The ring holds 32 of the hundred; the frame that comes later is taken too.
    assert "burst: received 33, input errors 1" in output
    assert missed == 68


def test_oversized_frames_are_dropped_and_said_so_at_most_once_a_second(lab, tmp_path):
    hub, peer, machine = on_hub(lab, tmp_path, "5000/200")
    try:
        output = machine.run("sysctl debug.run_test=lance_oversized_frames")
    finally:
        hub.close()
    # Each spans two buffers, and each of those is a dropped chained buffer.
    assert "oversized: received 0, input errors 40" in output
    said = output.count("le0: dropping chained buffer")
    assert 2 <= said <= 4


def bucket(group):
    """The filter bit of a group: the top six bits of the CRC register, which zlib gives inverted."""
    return (zlib.crc32(group) ^ 0xFFFFFFFF) >> 26


def test_the_logical_filter_takes_the_joined_groups_and_what_shares_their_buckets(lab, tmp_path):
    hub, peer, machine = on_hub(lab, tmp_path, "3100")
    try:
        output = machine.run("sysctl debug.run_test=lance_multicast_filter")
    finally:
        hub.close()
    words = [int(word, 16) for word in re.search(r"filter: (.*)\n", output).group(1).split()]
    expected = [0, 0, 0, 0]
    for group in GROUPS[:2]:
        expected[bucket(group) >> 4] |= 1 << (bucket(group) & 15)
    assert words == expected
    taken = sorted(n for n, group in enumerate(GROUPS) if bucket(group) in {bucket(g) for g in GROUPS[:2]})
    assert len(taken) < len(GROUPS)
    for label in ("hashed", "hashed again"):
        got = [int(n) for n in re.search(rf"\] {label}:(.*)\n", output).group(1).split()]
        assert got == taken, label


def test_bringing_the_interface_up_fails_when_the_chip_never_initialises(lab):
    machine = lab.boot(kernel="TEST", board="5000/25")
    output = machine.run("sysctl debug.run_test=lance_init_fails_without_dma")
    assert "le0: controller failed to initialize" in output


def test_a_memory_error_resets_the_chip(lab):
    machine = lab.boot(kernel="TEST", board="5000/240")
    output = machine.run("sysctl debug.run_test=lance_memory_error")
    assert re.search(r"le0: memory error\n.*le0: controller failed to initialize\n", output, re.S)
    assert machine._numbers("counters")["builtin_memory_errors"] >= 1


@pytest.fixture
def namespace(tmp_path):
    """A network namespace of its own, with a TAP interface in it, so that the host's network is never
    touched; and a way to run a command inside it."""
    if os.geteuid() != 0:
        pytest.skip("a network namespace and a TAP interface need root")
    if not os.path.exists("/dev/net/tun") or not shutil.which("ip"):
        pytest.skip("this host has no TAP device or no iproute2")
    name = f"decsim-{os.getpid()}-{abs(hash(str(tmp_path))) % 10**8}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        inside = ["ip", "netns", "exec", name]
        subprocess.run([*inside, "ip", "tuntap", "add", "dev", "letap", "mode", "tap"], check=True)
        # Without IPv6 the namespace's Linux sends nothing of its own on the interface.
        subprocess.run([*inside, "sysctl", "-qw", "net.ipv6.conf.letap.disable_ipv6=1"], check=True)
        subprocess.run([*inside, "ip", "link", "set", "letap", "up"], check=True)
        yield inside
    finally:
        subprocess.run(["ip", "netns", "del", name])


SNIFF = """
import sys
from scapy.all import AsyncSniffer, Ether, sendp
sniffer = AsyncSniffer(iface="letap", lfilter=lambda p: p.src == "08:00:2b:00:00:07",
                       started_callback=lambda: print("ready", flush=True))
sniffer.start()
sys.stdin.readline()
sendp(Ether(dst="08:00:2b:00:00:07", src="02:00:00:00:00:01", type=0x88B5) / bytes(46), iface="letap", verbose=False)
sys.stdin.readline()
for p in sniffer.stop():
    print(bytes(p).hex(), flush=True)
"""


def test_frames_cross_a_tap_to_the_namespaces_linux(lab, tmp_path, namespace):
    wrapper = tmp_path / "decsim-inside"
    wrapper.write_text(f"#!/bin/sh\nexec {' '.join(namespace)} {BUILD / 'decsim'} \"$@\"\n")
    wrapper.chmod(0o755)
    sniffer = subprocess.Popen([*namespace, "/usr/bin/python3", "-c", SNIFF], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        assert sniffer.stdout.readline().strip() == "ready"
        with Simulator(wrapper, BUILD / "zorvik-TEST", board="5000/200", disks=[lab.root_disk()],
                       options=["--net", "builtin=tap:letap"]) as machine:
            machine.expect(re.compile(r"^# ", re.M))
            machine.send("sysctl debug.run_test=lance_send_one\r")
            machine.expect("link 2")
            print("", file=sniffer.stdin, flush=True)
            machine.run_for(1)
            received = machine._numbers("counters")["builtin_wire_received"]
        print("", file=sniffer.stdin, flush=True)
        sent = [bytes.fromhex(line) for line in sniffer.communicate(timeout=60)[0].split()]
    finally:
        sniffer.kill()
    assert received == 1
    assert len(sent) == 1 and sent[0][:12] == bytes.fromhex("020000000001" "08002b000007")
    assert sent[0][12:14] == b"\x88\xb5" and len(sent[0]) == 60


def test_runs_on_the_hub_repeat_to_the_instruction(lab, tmp_path):
    counts = []
    for run in range(2):
        folder = tmp_path / f"run{run}"
        folder.mkdir()
        hub, peer, machine = on_hub(lab, folder, "5000/240")
        try:
            machine.run("sysctl debug.run_test=lance_miss_burst")
            counts.append(machine._numbers("counters")["instructions"])
            machine.halt()
            peer.join()
        finally:
            hub.close()
        counts[-1] = (counts[-1], [(t, f) for t, f, _ in peer.received])
    assert counts[0] == counts[1]


def test_slirp_answers_for_its_gateway(lab):
    machine = lab.boot(kernel="TEST", board="5000/25", options=["--net", "builtin=slirp"])
    output = machine.run("sysctl debug.run_test=lance_slirp_arp")
    assert re.search(r"arp reply: 10\.0\.2\.2 is at 52:55:0a:00:02:02", output)


HUB_SNIFF = """
import sys
from scapy.all import AsyncSniffer, Ether, sendp
sniffer = AsyncSniffer(iface="letap", lfilter=lambda p: p.src == "02:00:00:00:00:01",
                       started_callback=lambda: print("ready", flush=True))
sniffer.start()
sys.stdin.readline()
sendp(Ether(dst="02:00:00:00:00:01", src="02:00:00:00:00:09", type=0x88B5) / bytes(46), iface="letap", verbose=False)
sys.stdin.readline()
for p in sniffer.stop():
    print(bytes(p).hex(), flush=True)
"""


def test_a_hub_segment_reaches_a_tap(tmp_path, namespace):
    sniffer = subprocess.Popen([*namespace, "/usr/bin/python3", "-c", HUB_SNIFF], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    hub_process = None
    try:
        assert sniffer.stdout.readline().strip() == "ready"
        path = str(tmp_path / "hub")
        hub_process = subprocess.Popen([*namespace, HUB_PROGRAM, path, "--members", "1", "--tap", "lan=letap"])
        for _ in range(500):
            if os.path.exists(path):
                break
            time.sleep(0.01)
        member = Member(path, "lan", PEER)
        frame = bytes.fromhex("ffffffffffff020000000001") + ECHO_TYPE + bytes(46)
        received, asked, deadline = [], False, time.monotonic() + 30
        while not received and time.monotonic() < deadline:
            until, frames = member.wait_grant()
            received += [f for _, f, _ in frames if f[6:12] == bytes.fromhex("020000000009")]
            member.reach([(until, frame)] if not asked else [])
            if not asked:
                asked = True
                time.sleep(0.2)
                print("", file=sniffer.stdin, flush=True)
        member.close()
        assert hub_process.wait(30) == 0
        print("", file=sniffer.stdin, flush=True)
        seen = [bytes.fromhex(line) for line in sniffer.communicate(timeout=60)[0].split()]
    finally:
        sniffer.kill()
        if hub_process and hub_process.poll() is None:
            hub_process.kill()
    assert len(received) == 1 and received[0][12:14] == ECHO_TYPE
    assert seen == [frame]


def test_slirp_gives_the_machine_its_address_as_make_run_does(lab):
    machine = lab.boot(board="5000/200", options=["--net", "builtin=slirp"])
    output = machine.run("dhcp -b le0", seconds=120)
    assert "le0: bound to 10.0.2.15 (mask 255.255.255.0, router 10.0.2.2)" in output


GUEST = "08:00:2b:00:00:aa"
DATA_TYPE = b"\x88\xb7"  # frames that the peer keeps without answering


def pcap_file(frames):
    header = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    return header + b"".join(struct.pack("<IIII", 0, 0, len(f), len(f)) + f for f in frames)


def pcap_frames(data):
    frames, offset = [], 24
    while offset < len(data):
        _, _, captured, _ = struct.unpack_from("<IIII", data, offset)
        frames.append(data[offset + 16 : offset + 16 + captured])
        offset += 16 + captured
    return frames


def data_frames(to, sender, count=2000):
    to, sender = (bytes.fromhex(a.replace(":", "")) for a in (to, sender))
    frames = []
    for n in range(count):
        length = 60 + n * (1514 - 60) // (count - 1)
        frames.append(to + sender + DATA_TYPE + bytes((n * 13 + k) & 0xFF for k in range(length - 14)))
    return frames


def exchange_through_the_capture_device(lab, tmp_path, board):
    """Sends 2,000 frames of every length through the capture device, and captures as many from the peer;
    returns what the peer received and what the capture device kept, of those frames."""
    out = data_frames(PEER, GUEST)
    coming = data_frames(GUEST, PEER)
    trigger = bytes.fromhex(PEER.replace(":", "") + GUEST.replace(":", "")) + REQUEST_TYPE + b"C" + bytes(45)
    files = {f"/out{k}.pcap": pcap_file(out[k * 250 : (k + 1) * 250]) for k in range(8)}
    files["/trigger.pcap"] = pcap_file([trigger])
    disk = lab.root_disk(files)

    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": tmp_path / "lan.pcap"})
    peer = scripted(Peer(hub.path, "lan", PEER))
    respond = peer.respond

    def send_when_asked(arrival, frame):
        if frame[12:15] == REQUEST_TYPE + b"C":
            for n, f in enumerate(coming):
                peer.send_at(arrival + 10 * MS + n * 2 * MS, f)
            return []
        return respond(arrival, frame)

    peer.respond = send_when_asked
    peer.start()
    try:
        machine = lab.boot(disk, board=board, options=["--net", f"builtin=hub:{hub.path}#lan,mac={GUEST}"])
        machine.run("ifconfig le0 up")
        # A batch at a time, so that the send queue never overflows.
        machine.run("pcap -i le0 -d in -w /in.pcap -c 2000 -t 30 & sleep 1; pcap -i le0 -H -S /trigger.pcap; wait",
                    seconds=300)
        for k in range(8):
            machine.run(f"pcap -i le0 -H -S /out{k}.pcap; sleep 1")
        machine.halt()
        peer.join()
    finally:
        hub.close()
    sent = [f for _, f, _ in peer.received if f[12:14] == DATA_TYPE]
    captured = [f for f in pcap_frames(disk.read("/in.pcap")) if f[12:14] == DATA_TYPE]
    return out, sent, coming, captured


@pytest.mark.parametrize("board", ATTACHMENTS)
def test_frames_written_to_the_capture_device_reach_a_hub_member(lab, tmp_path, board):
    out, sent, _, _ = exchange_through_the_capture_device(lab, tmp_path, board)
    assert sent == out


def test_frames_from_a_hub_member_reach_the_capture_device(lab, tmp_path):
    _, _, coming, captured = exchange_through_the_capture_device(lab, tmp_path, "5000/200")
    assert captured == coming

"""TCP against Linux's stack in a network namespace behind a TAP, with socat as the peer: bulk data each way
over a wire that loses, repeats and reorders frames, and an nftables rule that drops more; urgent data; and
a listener that closes with connections queued. These need root; without it they are skipped and say why."""

import re
import subprocess
import time

import pytest

from net.test_inet_tap import (GUEST, GUEST_MAC, NamespacedMachine, first_difference, namespace,  # noqa: F401
                               needs_root, received_copy)

BULK_SIZE = 50 * 1024 * 1024
WIRE_BYTES_PER_SECOND = 10_000_000 // 8


def bulk_pattern(size=BULK_SIZE):
    """What the guest sends and expects: byte i is i * 131 + i / 2048, modulo 256. Every 2048 bytes from a
    multiple of 2048 are one block of i * 131, shifted by the block's number."""
    block = bytes((j * 131) & 0xff for j in range(2048))
    shifted = [block.translate(bytes((b + k) & 0xff for b in range(256))) for k in range(256)]
    return b"".join(shifted[(start >> 11) & 0xff] for start in range(0, size, 2048))[:size]


def serve(namespace, served, received):
    """socat takes what the guest sends on port 7000 and serves the file on 7001; returns the receiving one."""
    receiver = namespace.listen(7000, "socat", "-u", "TCP4-LISTEN:7000,reuseaddr", f"CREATE:{received}",
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    namespace.listen(7001, "socat", "-u", f"OPEN:{served}", "TCP4-LISTEN:7001,reuseaddr",
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return receiver


def guest_rates(output):
    """The guest's own figures, in bytes a second, for what it sent and what it received."""
    return {what: int(rate) for what, rate in re.findall(r"(sent|received) \d+ bytes in \d+ ms: (\d+) bytes/s", output)}


@pytest.mark.long
@needs_root
def test_bulk_data_survives_a_lossy_wire_both_ways(lab, namespace, tmp_path):  # noqa: F811
    expected = bulk_pattern()
    served = tmp_path / "served.bin"
    served.write_bytes(expected)
    received = tmp_path / "received.bin"
    namespace.run("nft", "add", "table", "inet", "impair")
    namespace.run("nft", "add", "chain", "inet", "impair", "input",
                  "{ type filter hook input priority 0; policy accept; }")
    namespace.run("nft", "add", "rule", "inet", "impair", "input", "iifname", "tap0", "tcp", "sport", "!=", "0",
                  "numgen", "random", "mod", "100", "0", "drop")
    receiver = serve(namespace, served, received)
    pcap = tmp_path / "tap.pcap"
    capture = namespace.capture(pcap)
    wire = f"builtin=tap:tap0,mac={GUEST_MAC},loss=0.02,reorder=0.01,dup=0.005,seed=7"
    machine = NamespacedMachine(namespace, [lab.root_disk()], ["--net", wire])
    lab._machines.append(machine)
    machine.await_shell()
    machine.run(f"ifconfig le0 inet {GUEST}/24 up")
    output = machine.guest("net/tcp_wire", "bulk_both_ways", seconds=3600)
    print(output)
    back = received_copy(receiver, received)
    assert back == expected, first_difference(expected, back)
    counters = machine.run("netstat -s")
    machine.halt()
    namespace.stop(capture)
    # The payload is plain data: no dissector of whatever protocol usually has these ports reads it.
    fields = ["tshark", "-r", str(pcap), "-o", "tcp.check_checksum:TRUE", "-o", "ip.check_checksum:TRUE",
              "-d", "tcp.port==7000,data", "-d", "tcp.port==7001,data", "-o", "tcp.desegment_tcp_streams:FALSE",
              "-T", "fields", "-e", "frame.number"]
    bad = subprocess.run(fields + ["-Y", f"ip.src == {GUEST} && (tcp.checksum.status == 0 || _ws.malformed)"],
                         capture_output=True, text=True, check=True).stdout.split()
    assert bad == []
    scaled = subprocess.run(fields + ["-Y", f"ip.src == {GUEST} && tcp.options.wscale.shift && "
                                      "tcp.options.timestamp.tsval"], capture_output=True, text=True,
                            check=True).stdout.split()
    assert scaled, "the guest's SYNs carried no window scale and timestamps"
    retransmitted = subprocess.run(fields + ["-Y", f"ip.src == {GUEST} && tcp.analysis.retransmission"],
                                   capture_output=True, text=True, check=True).stdout.split()
    assert retransmitted, counters


@needs_root
def test_an_unimpaired_wire_carries_at_least_half_its_speed(lab, namespace, tmp_path):  # noqa: F811
    size = 8 * 1024 * 1024
    served = tmp_path / "served.bin"
    served.write_bytes(bulk_pattern(size))
    received = tmp_path / "received.bin"
    receiver = serve(namespace, served, received)
    pcap = tmp_path / "tap.pcap"
    capture = namespace.capture(pcap)
    machine = NamespacedMachine(namespace, [lab.root_disk()], ["--net", f"builtin=tap:tap0,mac={GUEST_MAC}"])
    lab._machines.append(machine)
    machine.await_shell()
    machine.run(f"ifconfig le0 inet {GUEST}/24 up")
    started = time.monotonic()
    output = machine.guest("net/tcp_wire", "bulk_rate", seconds=600)
    wall = time.monotonic() - started
    counters = machine.run("netstat -s")
    machine.halt()
    print(output, f"both ways in {wall:.1f} s of the host's time")
    back = received_copy(receiver, received)
    assert back == served.read_bytes(), first_difference(served.read_bytes(), back)
    rates = guest_rates(output)
    assert rates.keys() == {"sent", "received"}, output
    # The guest's clock is the simulated one, which a TAP holds to the host's.
    assert all(rate >= WIRE_BYTES_PER_SECOND // 2 for rate in rates.values()), rates
    # Receiving, the guest acknowledges every second segment, and a lone one after a while.
    namespace.stop(capture)
    count = lambda display_filter: len(subprocess.run(
        ["tshark", "-r", str(pcap), "-Y", display_filter, "-T", "fields", "-e", "frame.number"],
        capture_output=True, text=True, check=True).stdout.split())
    data = count(f"ip.dst == {GUEST} && tcp.srcport == 7001 && tcp.len > 0")
    acks = count(f"ip.src == {GUEST} && tcp.dstport == 7001 && tcp.len == 0 && tcp.flags.syn == 0 && tcp.flags.fin == 0")
    print(f"{data} segments received, {acks} acknowledgments")
    assert data // 2 <= acks <= data * 3 // 4, (data, acks)
    assert re.search(r"^\t[1-9]\d* delayed acks sent$", counters, re.M), counters


URGENT_PEER = """
import socket, sys, time
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("0.0.0.0", 7002))
listener.listen(1)
connection, _ = listener.accept()
time.sleep(1)
urgent = connection.recv(1, socket.MSG_OOB)
rest = b""
while chunk := connection.recv(100):
    rest += chunk
connection.send(b"xyz")
time.sleep(0.5)
connection.send(b"#", socket.MSG_OOB)
time.sleep(0.5)
connection.send(b"uvw")
connection.close()
open(sys.argv[1], "w").write(f"{urgent.decode()} {rest.decode()}")
"""


@needs_root
def test_urgent_data_goes_both_ways_out_of_line(lab, namespace, tmp_path):  # noqa: F811
    heard = tmp_path / "heard"
    peer = namespace.listen(7002, "python3", "-c", URGENT_PEER, str(heard), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    machine = NamespacedMachine(namespace, [lab.root_disk()], ["--net", f"builtin=tap:tap0,mac={GUEST_MAC}"])
    lab._machines.append(machine)
    machine.await_shell()
    machine.run(f"ifconfig le0 inet {GUEST}/24 up")
    machine.guest("net/tcp_wire", "urgent_data", seconds=120)
    machine.halt()
    peer.wait(timeout=30)
    # Linux took the urgent byte out of the stream, as the guest did with its.
    assert heard.read_text() == "! abcdef"


QUEUED_PEER = """
import socket, sys, time
deadline = time.monotonic() + 120
opened = []
while len(opened) < 3 and time.monotonic() < deadline:
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect((sys.argv[2], 7010))
        opened.append(s)
    except OSError:
        s.close()
        time.sleep(0.2)
seen = []
for s in opened:
    s.settimeout(60)
    try:
        seen.append("data" if s.recv(1) else "end")
    except ConnectionResetError:
        seen.append("reset")
    except OSError as error:
        seen.append(type(error).__name__)
open(sys.argv[1], "w").write(" ".join(seen))
"""


@needs_root
def test_a_closed_listener_resets_the_connections_it_queued(lab, namespace, tmp_path):  # noqa: F811
    seen = tmp_path / "seen"
    machine = NamespacedMachine(namespace, [lab.root_disk()], ["--net", f"builtin=tap:tap0,mac={GUEST_MAC}"])
    lab._machines.append(machine)
    machine.await_shell()
    machine.run(f"ifconfig le0 inet {GUEST}/24 up")
    peer = namespace.start("python3", "-c", QUEUED_PEER, str(seen), GUEST, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    machine.guest("net/tcp_wire", "queued_then_closed", seconds=180)
    machine.halt()
    peer.wait(timeout=90)
    assert seen.read_text() == "reset reset reset"

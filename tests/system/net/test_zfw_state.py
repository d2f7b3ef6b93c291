"""The packet filter's connections and NAT on a guest that forwards between two of Linux's network namespaces:
replies pass by the state their first packet made, the unsolicited are blocked, and translated flows reach
the far side from the guest's address with ports of its map, while tshark checks every checksum both ways."""

import hashlib
import random
import re
import subprocess
import threading
import time

import pytest

from net.test_inet_forward import FAR, GUEST_FAR, ping, two_links  # noqa: F401
from net.test_inet_tap import GUEST, PEER, ended, needs_root, tshark_fields
from net.test_zfw import counters

STATS_PASS_CONN = 2
STATS_BLOCK_DEFAULT = 3
STATS_CONN_CREATE = 5
STATS_CONN_DESTROY = 6
STATS_NAT_CREATE = 7
TRANSFER = 20 << 20
TRANSFER_LIMIT = 600  # real seconds for one way

STATEFUL = """
group on le0 {
pass in final from 10.9.0.0/24
pass out final all
}
group on le1 {
pass stateful out final all
}
"""

NAT = f"""
nat out on le1 {GUEST_FAR} portmap from 10.9.0.0/24
pass all
"""


def configure(machine, path, text):
    machine.run(f"rm -f {path}")
    for line in text.strip().splitlines():
        machine.run(f"echo '{line}' >> {path}")
    machine.run("sysctl -w net.inet.ip.forwarding=1")
    machine.run("zfwctl start")
    machine.run(f"zfwctl load {path}")


def udp_from(namespace, machine, ports, destination=FAR, port=9, source=""):
    """Sends one datagram to the far end from each of `ports`, a few milliseconds apart: sent at once, only the
    first 257 of 500 reached the guest."""
    code = ("import socket, sys, time\n"
            "for p in map(int, sys.argv[4:]):\n"
            "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "    s.bind((sys.argv[3], p))\n"
            "    s.sendto(b'datagram', (sys.argv[1], int(sys.argv[2])))\n"
            "    s.close()\n"
            "    time.sleep(0.003)\n")
    namespace.run_beside(machine, "/usr/bin/python3", "-c", code, destination, str(port), source, *map(str, ports))


@needs_root
@pytest.mark.long  # about 90 s, most of it 20 MB each way through the guest
def test_replies_pass_by_state_and_the_unsolicited_are_blocked(two_links, tmp_path):  # noqa: F811
    machine, near, far = two_links
    configure(machine, "/tmp/state.conf", STATEFUL)
    before = counters(machine)

    # ICMP echo is tracked by its identifier: the reply passes by the request's state.
    assert re.search(rf"64 bytes from {FAR}: icmp_seq=1 ttl=63 ", ping(machine, near, FAR))

    # 20 MB to the far end and 20 MB back, each over a connection the inside host opens.
    data = tmp_path / "data"
    data.write_bytes(random.Random(2302).randbytes(TRANSFER))
    for port, far_words, near_words in (
            (5001, ["TCP-LISTEN:5001,reuseaddr", f"CREATE:{tmp_path / 'there'}"],
             [f"OPEN:{data}", f"TCP:{FAR}:5001,connect-timeout=20"]),
            (5004, [f"OPEN:{data}", "TCP-LISTEN:5004,reuseaddr"],
             [f"TCP:{FAR}:5004,connect-timeout=20", f"CREATE:{tmp_path / 'back'}"])):
        started = time.monotonic()
        listener = far.listen(port, "socat", "-u", *far_words)
        output = near.run_beside(machine, "socat", "-u", *near_words, timeout=TRANSFER_LIMIT)
        # What the sender left in flight crosses the guest only while it runs.
        for _ in range(240):
            if listener.poll() is not None:
                break
            machine.run_for(0.25)
        print(f"{TRANSFER >> 20} MB to port {port} took {time.monotonic() - started:.0f} s")
        assert listener.poll() == 0, output + machine.run("zfwctl stats; zfwctl conn")
    for name in ("there", "back"):
        assert hashlib.sha256((tmp_path / name).read_bytes()).digest() == hashlib.sha256(data.read_bytes()).digest()

    after = counters(machine)
    assert after[STATS_CONN_CREATE] - before[STATS_CONN_CREATE] >= 3  # the echo and the two transfers
    assert after[STATS_PASS_CONN] - before[STATS_PASS_CONN] >= 100  # the acknowledgements came back by state
    shown = machine.run("zfwctl conn")
    assert re.search(rf"^tcp {PEER}:\d+ -> {FAR}:5001 on le1 out state \d+", shown, re.M), shown
    assert re.search(rf"^icmp {PEER}:\d+ -> {FAR}:\d+ on le1 out state 2", shown, re.M), shown

    # A lookup by either key finds the transfer's connection and says which key matched; its 36-byte state
    # record begins with the state's number.
    sport, state = re.search(rf"^tcp {PEER}:(\d+) -> {FAR}:5001 on le1 out state (\d+)", shown, re.M).groups()
    for key, flow in ((f"{PEER} {sport} {FAR} 5001 on le1 out", 0), (f"{FAR} 5001 {PEER} {sport} on le1 in", 1)):
        found = machine.run(f"zfwctl conn lookup tcp {key}")
        assert re.search(rf"^flow {flow}$", found, re.M), found
        words = re.search(r"^state <([0-9a-f ]+)>$", found, re.M)[1].split()
        assert len(words) == 9 and int.from_bytes(bytes.fromhex(words[0]), "little") == int(state), found
    assert "ESRCH" in machine.run(f"zfwctl conn lookup tcp {PEER} {sport} {FAR} 5002 on le1 out", status=1)

    # Nothing the far side starts gets through: no rule passes it and no state knows it.
    before = counters(machine)
    output = far.run_beside(machine, "socat", "-u", "OPEN:/dev/null", f"TCP:{PEER}:5002,connect-timeout=3")
    assert "Connection timed out" in output or "Operation timed out" in output, output
    assert counters(machine)[STATS_BLOCK_DEFAULT] > before[STATS_BLOCK_DEFAULT]
    assert " 0 received" in ping(machine, far, PEER)

    # The worker collects what has been silent for its state's time: shortened here by a reload, which
    # keeps the connections.
    machine.run("rm -f /tmp/short.conf")
    for name in ("state.tcp.timeout.time_wait", "state.tcp.timeout.close", "state.generic.timeout.established"):
        machine.run(f"echo 'set {name} 1' >> /tmp/short.conf")
    machine.run("cat /tmp/state.conf >> /tmp/short.conf")
    before = counters(machine)
    machine.run("zfwctl load /tmp/short.conf")
    assert machine.run("zfwctl conn") == shown
    machine.run("sleep 12", seconds=60)
    assert machine.run("zfwctl conn").strip() == ""
    assert counters(machine)[STATS_CONN_DESTROY] - before[STATS_CONN_DESTROY] >= 2

    # A flush drops every connection and passes everything.
    assert re.search(rf"64 bytes from {FAR}: icmp_seq=1 ttl=63 ", ping(machine, near, FAR))
    assert machine.run("zfwctl conn").strip() != ""
    machine.run("zfwctl flush")
    assert machine.run("zfwctl conn").strip() == ""
    assert " 1 received" in ping(machine, far, PEER)

    # Echo is tracked through the ICMP gateway: without it the reply finds no state and is blocked.
    machine.guest("zfw/module", "unload", "zfw_alg_icmp")
    machine.run("zfwctl load /tmp/state.conf")
    assert " 0 received" in ping(machine, near, FAR)
    machine.guest("zfw/module", "load", "zfw_alg_icmp")
    machine.run("zfwctl load /tmp/state.conf")
    assert re.search(rf"64 bytes from {FAR}: icmp_seq=1 ttl=63 ", ping(machine, near, FAR))
    machine.halt()


def far_sources(pcap):
    return [(address, int(port)) for address, port in
            tshark_fields(pcap, f"udp.dstport == 9 && ip.dst == {FAR} && !icmp", "ip.src", "udp.srcport")]


@needs_root
def test_translated_flows_leave_from_the_guest_with_ports_of_its_map(two_links, tmp_path):  # noqa: F811
    machine, near, far = two_links
    configure(machine, "/tmp/nat.conf", NAT)
    before = counters(machine)
    ports = list(range(41000, 41500))  # 500 concurrent flows
    # The ping comes first, so that no datagram waits for the far end's address to resolve.
    assert re.search(rf"64 bytes from {FAR}: icmp_seq=1 ttl=63 ", ping(machine, near, FAR))
    udp_from(near, machine, ports)

    # A TCP transfer through the translation sends its first half now and the rest after the reload below,
    # once everything sent has been acknowledged, so that nothing crosses the guest while its filter is off.
    payload = random.Random(1107).randbytes(512 * 1024)
    half = len(payload) // 2
    received = tmp_path / "received"
    listener = far.listen(5003, "socat", "-u", "TCP-LISTEN:5003,reuseaddr", f"CREATE:{received}")
    sender = near.start("socat", "-u", "STDIN", f"TCP:{FAR}:5003,connect-timeout=20", stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    resume = threading.Event()

    def feed():
        sender.stdin.write(payload[:half])
        sender.stdin.flush()
        resume.wait()
        sender.stdin.write(payload[half:])
        sender.stdin.close()

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    for _ in range(480):
        if received.exists() and received.stat().st_size >= half:
            break
        machine.run_for(0.25)
    assert received.exists() and received.stat().st_size == half
    machine.run_for(2)  # the last acknowledgement comes back

    shown = machine.run("zfwctl conn")
    translated = {int(m[1]): int(m[2]) for m in re.finditer(rf"^udp {PEER}:(\d+) -> {FAR}:9 on le1 out state 1 "
                                                            rf"flags 0x\w+ nat {GUEST_FAR}:(\d+)$", shown, re.M)}
    assert sorted(translated) == ports, shown
    assert counters(machine)[STATS_NAT_CREATE] - before[STATS_NAT_CREATE] >= len(ports)
    stream_port = int(re.search(rf"^tcp {PEER}:\d+ -> {FAR}:5003 on le1 out state \d+ flags 0x\w+ "
                                rf"nat {GUEST_FAR}:(\d+)$", shown, re.M)[1])

    # The same flows keep their translation across a save, a flush and a load of what was saved, and the
    # transfer completes; loading it again while those connections live would take their ports twice.
    machine.run("zfwctl save /tmp/saved && zfwctl flush && zfwctl load /tmp/saved")
    assert machine.run("zfwctl conn") == shown
    resume.set()
    for _ in range(480):
        if listener.poll() is not None:
            break
        machine.run_for(0.25)
    feeder.join(10)
    assert listener.poll() == 0, machine.run("zfwctl stats; zfwctl conn")
    assert hashlib.sha256(received.read_bytes()).digest() == hashlib.sha256(payload).digest()
    assert sender.wait(10) == 0, sender.stdout.read()
    udp_from(near, machine, ports[:1])
    shown = machine.run("zfwctl conn")
    output = machine.run("zfwctl load /tmp/saved", status=1)
    assert "EINVAL" in output, output
    assert machine.run("zfwctl conn") == shown
    machine.halt()

    far_pcap, near_pcap = tmp_path / "far.pcap", tmp_path / "near.pcap"
    sources = far_sources(far_pcap)
    assert {address for address, _ in sources} == {GUEST_FAR}
    assert all(1024 <= port <= 49151 for _, port in sources), sources
    assert len({port for _, port in sources}) == len(ports)  # one port a flow, and the same one after the load
    assert sources[-1][1] == translated[ports[0]]
    # The far end saw the stream from one translated port, the one the connection showed, before the reload
    # and after it (the segments past the first half).
    segments = tshark_fields(far_pcap, f"tcp.dstport == 5003 && ip.dst == {FAR}", "ip.src", "tcp.srcport",
                             "tcp.seq", "tcp.len")
    assert {(address, int(port)) for address, port, _, _ in segments} == {(GUEST_FAR, stream_port)}
    assert any(int(seq) + int(length) > half + 1 for _, _, seq, length in segments)
    assert any(0 < int(seq) + int(length) <= half + 1 and int(length) > 0 for _, _, seq, length in segments)

    # The datagrams' ports are random, so tshark may read their bytes as another protocol: only the
    # checksums are judged, of the frames the guest sent. Linux writes a TCP checksum that comes to zero as
    # 0xffff when it sums in software (the same value in ones' complement, which tshark still marks), so
    # the namespaces' own frames are not the guest's to answer for.
    for pcap, peers in ((far_pcap, f"ip.src == {FAR}"), (near_pcap, f"ip.src == 10.9.0.0/24 && ip.src != {GUEST}")):
        bad = subprocess.run(["tshark", "-r", str(ended(pcap)), "-o", "ip.check_checksum:TRUE", "-o",
                              "udp.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE", "-Y",
                              f"!({peers}) && (ip.checksum.status == 0 || udp.checksum.status == 0 || "
                              "tcp.checksum.status == 0 || icmp.checksum.status == 0)", "-T", "fields", "-e",
                              "frame.number", "-e", "_ws.col.Info"],
                             check=True, capture_output=True, text=True).stdout
        assert not bad, bad

    # The far end's port unreachables quote the translated datagram; the gateway gave the inside host back
    # its own address and port in the quote.
    quoted = subprocess.run(["tshark", "-r", str(ended(near_pcap)), "-Y", "icmp.type == 3 && icmp.code == 3",
                             "-T", "fields", "-e", "ip.src", "-e", "ip.dst", "-e", "udp.srcport"],
                            check=True, capture_output=True, text=True).stdout.split("\n")
    quoted = [line.split("\t") for line in quoted if line]
    assert quoted, "no unreachable came back"
    for sources, destinations, port in quoted:
        assert sources.split(",") == [FAR, PEER] and destinations.split(",") == [PEER, FAR], (sources, destinations)
        assert int(port) in ports


SECOND_INSIDE = "10.9.0.7"
POLICIES = f"""
table .ifnet-le1 type ifaddr
nat both on le1 {PEER} 10.7.0.50 static proto icmp
nat out on le1 <.ifnet-le1> algo hash portmap proto udp to port 10
nat out on le1 <.ifnet-le1> algo round-robin portmap proto udp to port 9 from 10.9.0.0/24
nat in on le1 {PEER} port 8080 proto tcp to {GUEST_FAR} port 80
pass all
"""


@needs_root
def test_static_round_robin_and_inbound_policies(two_links, tmp_path):  # noqa: F811
    machine, near, far = two_links
    # le1's own address and two aliases.
    machine.run("ifconfig le1 inet 10.8.0.3 alias")
    machine.run("ifconfig le1 inet 10.8.0.4 alias")
    configure(machine, "/tmp/policies.conf", POLICIES)
    listed = machine.run("zfwctl table .ifnet-le1 list").split()
    assert sorted(listed) == [GUEST_FAR, "10.8.0.3", "10.8.0.4"], listed

    # Static both ways, with no connection: the inside host pings out as 10.7.0.50, and is reached there.
    assert re.search(rf"64 bytes from {FAR}: icmp_seq=1 ttl=63 ", ping(machine, near, FAR))
    assert re.search(r"64 bytes from 10.7.0.50: icmp_seq=1 ", ping(machine, far, "10.7.0.50"))
    assert "icmp" not in machine.run("zfwctl conn")

    # Round robin hands out the interface's second address first, then the third, then the first.
    for port in (42000, 42001, 42002):
        udp_from(near, machine, [port])
    # Hashing gives every flow between two addresses the same one.
    near.run("ip", "addr", "add", f"{SECOND_INSIDE}/24", "dev", "tap0")
    for source in (PEER, SECOND_INSIDE):
        udp_from(near, machine, range(43000, 43010), port=10, source=source)
    chosen = {}
    for inside, outside in re.findall(rf"^udp ([\d.]+):43\d+ -> {FAR}:10 on le1 out .* nat ([\d.]+):\d+$",
                                      machine.run("zfwctl conn"), re.M):
        chosen.setdefault(inside, []).append(outside)
    assert sorted(chosen) == sorted([PEER, SECOND_INSIDE]), chosen
    assert all(len(found) == 10 and len(set(found)) == 1 for found in chosen.values()), chosen
    # An inbound policy sends the far side's connections to port 80 on to the inside host's 8080.
    received = tmp_path / "received"
    listener = near.listen(8080, "socat", "-u", "TCP-LISTEN:8080,reuseaddr", f"CREATE:{received}")
    output = far.run_beside(machine, "sh", "-c", f"echo forwarded | socat -u - TCP:{GUEST_FAR}:80,connect-timeout=10")
    for _ in range(120):
        if listener.poll() is not None:
            break
        machine.run_for(0.25)
    assert received.read_text() == "forwarded\n", output
    machine.halt()

    far_pcap = tmp_path / "far.pcap"
    sources = [address for address, _ in far_sources(far_pcap)]
    assert sources == ["10.8.0.3", "10.8.0.4", GUEST_FAR], sources
    echoes = tshark_fields(far_pcap, "icmp.type == 8", "ip.src", "ip.dst")
    assert ["10.7.0.50", FAR] in echoes, echoes
    bad = tshark_fields(far_pcap, "ip.checksum.status == 0 || udp.checksum.status == 0 || icmp.checksum.status == 0",
                        "frame.number")
    assert not bad, bad


@needs_root
def test_traceroute_and_the_path_mtu_cross_the_translation(two_links, tmp_path):  # noqa: F811
    """Errors about translated packets come back to the inside sender with the quote it sent, through the ICMP
    gateway: traceroute's port unreachable from the far end, and the guest's own "fragmentation needed" for
    le1's 1,000 bytes."""
    machine, near, far = two_links
    configure(machine, "/tmp/nat.conf", NAT)
    # The ping comes first, so that no probe waits for the far end's address to resolve.
    assert re.search(rf"64 bytes from {FAR}: icmp_seq=1 ttl=63 ", ping(machine, near, FAR))
    route = near.run_beside(machine, "traceroute", "-n", "-q", "1", "-w", "2", "-m", "3", FAR)
    assert re.search(rf"^ 2  {FAR} ", route, re.M), route

    # A translated TCP transfer with DF set learns the narrower link from the guest's error, and completes.
    data = tmp_path / "data"
    data.write_bytes(bytes(range(251)) * 800)
    received = tmp_path / "received"
    listener = far.listen(5003, "socat", "-u", "TCP-LISTEN:5003,reuseaddr", f"CREATE:{received}")
    output = near.run_beside(machine, "socat", "-u", f"OPEN:{data}", f"TCP:{FAR}:5003,connect-timeout=20,mss=1460")
    for _ in range(240):
        if listener.poll() is not None:
            break
        machine.run_for(0.25)
    assert listener.poll() == 0, output
    assert hashlib.sha256(received.read_bytes()).digest() == hashlib.sha256(data.read_bytes()).digest()

    path = near.run_beside(machine, "tracepath", "-n", "-m", "3", FAR)
    assert re.search(r"pmtu 1000\b", path), path

    # Without the gateway the quote comes back as the far end saw it, which the sender does not know.
    machine.run("zfwctl flush")  # the translations the gateway took part in hold it
    machine.guest("zfw/module", "unload", "zfw_alg_icmp")
    machine.run("zfwctl load /tmp/nat.conf")
    route = near.run_beside(machine, "traceroute", "-n", "-q", "1", "-w", "2", "-m", "2", FAR)
    assert re.search(r"^ 2  \*$", route, re.M), route
    machine.guest("zfw/module", "load", "zfw_alg_icmp")
    machine.halt()

    # The guest's "fragmentation needed" for the transfer reached the inside host with a good checksum, quoting
    # the segment as that host sent it.
    needed = tshark_fields(tmp_path / "near.pcap", "icmp.type == 3 && icmp.code == 4 && tcp.dstport == 5003",
                           "ip.src", "ip.dst", "icmp.mtu", "icmp.checksum.status")
    assert needed and all(row == [f"{GUEST},{PEER}", f"{PEER},{FAR}", "1000", "1"] for row in needed), needed


FORWARDED = f"""
nat in on le1 {PEER} port 8080 proto udp to {GUEST_FAR} port 80
pass all
"""
CLIENT_PORT = 41000


@needs_root
def test_the_inside_hosts_error_reaches_the_client_of_an_inbound_translation(two_links, tmp_path):  # noqa: F811
    """The inside host's "port unreachable" for a datagram sent on to its closed port goes back through the
    translation quoting the datagram as the far client sent it, so that Linux refuses the client's connected
    socket; and no inside address shows on the far side."""
    machine, near, far = two_links
    configure(machine, "/tmp/forward.conf", FORWARDED)
    code = ("import socket, sys\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.bind(('', int(sys.argv[2])))\n"
            "s.connect((sys.argv[1], 80))\n"
            "s.settimeout(5)\n"
            "for _ in range(3):\n"
            "    s.send(b'knock')\n"
            "    try:\n"
            "        s.recv(64)\n"
            "    except ConnectionRefusedError:\n"
            "        print('refused')\n"
            "        break\n"
            "    except TimeoutError:\n"
            "        print('no answer')\n")
    output = far.run_beside(machine, "/usr/bin/python3", "-c", code, GUEST_FAR, str(CLIENT_PORT))
    machine.halt()
    assert "refused" in output, output

    # The client saw the error, so it crossed tap1; on a busy host the far tshark may still be behind it by
    # more than the quiet time that ending the capture allows.
    unreachable = "icmp.type == 3 && icmp.code == 3"
    deadline = time.monotonic() + 20
    while not tshark_fields(tmp_path / "far.pcap", unreachable, "frame.number", live=True):
        if time.monotonic() > deadline:
            break
        time.sleep(0.5)
    errors = tshark_fields(tmp_path / "far.pcap", unreachable, "ip.src", "ip.dst",
                           "udp.srcport", "udp.dstport", "icmp.checksum.status", "ip.checksum.status",
                           "udp.checksum.status")
    quoted = [f"{GUEST_FAR},{FAR}", f"{FAR},{GUEST_FAR}", str(CLIENT_PORT), "80", "1", "1,1", "1"]
    assert errors and all(row == quoted for row in errors), errors

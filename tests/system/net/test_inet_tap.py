"""IPv4, ICMP, UDP and DHCP against Linux's stack in a network namespace of their own, behind a TAP.

The namespace keeps the host's own network out of reach. These need root, as CI has; without it they are
skipped and say why."""

import os
import re
import secrets
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from decsim import Simulator
from machine import BUILD, Machine
from net.echoes import echoes, replies

PEER = "10.9.0.1"
GUEST = "10.9.0.2"
GUEST_MAC = "08:00:2b:12:34:56"
PEER6 = "2001:db8:9::1"
GUEST6 = "2001:db8:9::2"

needs_root = pytest.mark.skipif(
    os.geteuid() != 0 or not shutil.which("ip") or not os.path.exists("/dev/net/tun"),
    reason="needs root, iproute2 and /dev/net/tun to make a network namespace with a TAP",
)


def run(*command, check=True, timeout=60, **options):
    return subprocess.run(command, check=check, timeout=timeout, capture_output=True, text=True, **options)


_capturing = {}  # the tshark still writing each capture file, by its path


class Namespace:
    def __init__(self, folder):
        self.name = f"zvk-{secrets.token_hex(4)}"
        self.folder = folder
        run("ip", "netns", "add", self.name)
        self.run("ip", "link", "set", "lo", "up")
        self.run("ip", "tuntap", "add", "dev", "tap0", "mode", "tap")
        self.run("ip", "addr", "add", f"{PEER}/24", "dev", "tap0")
        self.run("ip", "link", "set", "tap0", "up")
        self.background = []

    def run(self, *command, **options):
        return run("ip", "netns", "exec", self.name, *command, **options)

    def start(self, *command, **options):
        process = subprocess.Popen(["ip", "netns", "exec", self.name, *command], **options)
        self.background.append(process)
        return process

    def listen(self, port, *command, **options):
        """Starts a server of its own, such as socat, and returns once something listens on TCP `port`: a
        process just started may not have reached its listen() when the client's SYN comes."""
        process = self.start(*command, **options)
        for _ in range(100):
            if f":{port} " in self.run("ss", "-ltnH").stdout or process.poll() is not None:
                break
            time.sleep(0.1)
        return process

    def run_beside(self, machine, *command, timeout=120):
        """Runs a command in the namespace while the machine runs too: between its own commands the simulator
        waits for the next, and a peer's frames would wait with it."""
        process = subprocess.Popen(["ip", "netns", "exec", self.name, *command], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + timeout
        while process.poll() is None and time.monotonic() < deadline:
            machine.run_for(0.25)
        if process.poll() is None:
            process.kill()
        return process.communicate()[0]

    def capture(self, path, interface="tap0"):
        """tshark on an interface of the namespace, until the namespace goes or stop() ends it; a reader of the
        file ends it first (ended())."""
        process = self.start("tshark", "-q", "-i", interface, "-w", str(path), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        process.pcap = Path(path)
        _capturing[process.pcap] = process
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and "Capturing on" not in (process.stderr.readline() or "Capturing on"):
            pass
        return process

    @staticmethod
    def stop(capture, quiet=1.0):
        """Ends a capture before its file is read, once the file has not grown for `quiet` seconds: on a busy
        host tshark may be behind the wire, and ended then it loses the frames it has not written. Read while
        tshark still writes it, the file may end inside a frame, which a reading tshark reports as an error."""
        step, size, unchanged = 0.2, -1, 0.0
        deadline = time.monotonic() + 20
        while unchanged < quiet and time.monotonic() < deadline:
            time.sleep(step)
            now = capture.pcap.stat().st_size if capture.pcap.exists() else 0
            unchanged = unchanged + step if now == size else 0.0
            size = now
        capture.terminate()
        capture.wait(timeout=10)
        _capturing.pop(capture.pcap, None)

    def close(self):
        for process in self.background:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        run("ip", "netns", "delete", self.name, check=False)


def ended(pcap):
    """The capture file `pcap`, its tshark stopped first if one still writes it: a test reads a capture once
    it has sent all it will, and stop() lets tshark write what it still holds."""
    capture = _capturing.get(Path(pcap))
    if capture is not None:
        Namespace.stop(capture)
    return pcap


def received_copy(listener, path, timeout=30):
    """What a listening socat wrote to `path`, once it has ended; nothing if no connection came."""
    try:
        listener.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        pass  # no connection yet, or one that stalled: what was written so far is the copy
    return path.read_bytes() if path.exists() else b""


def first_difference(expected, got):
    """A copy's fault in words: short, long or changed, and where."""
    offset = next((i for i, (a, b) in enumerate(zip(expected, got)) if a != b), min(len(expected), len(got)))
    return f"{len(got)} bytes of {len(expected)}, the first wrong or missing at offset {offset}"


class NamespacedMachine(Machine):
    """A machine whose simulator runs inside the namespace, where its TAP is."""

    def __init__(self, namespace, disks, options, kernel="GENERIC_USB", board="5000/200"):
        wrapper = namespace.folder / "decsim-in-namespace"
        wrapper.write_text(f'#!/bin/sh\nexec ip netns exec {namespace.name} {BUILD / "decsim"} "$@"\n')
        wrapper.chmod(0o755)
        self.disks = disks
        self.status = None
        Simulator.__init__(self, wrapper, BUILD / f"zorvik-{kernel}", board=board, disks=disks, options=options)


@pytest.fixture
def namespace(tmp_path):
    made = Namespace(tmp_path)
    yield made
    made.close()


def guest_on_tap(lab, namespace, address=GUEST, wire=""):
    machine = NamespacedMachine(namespace, [lab.root_disk()], ["--net", f"builtin=tap:tap0,mac={GUEST_MAC}{wire}"])
    lab._machines.append(machine)
    machine.await_shell()
    if address:
        machine.run(f"ifconfig le0 inet {address}/24 up")
    return machine


def tshark_fields(pcap, display_filter, *fields, live=False):
    """The rows of `fields` of the frames that `display_filter` selects. The capture is ended first, unless
    `live`: then the frames written so far are read, and a file that ends inside a frame is no error."""
    command = ["tshark", "-r", str(pcap if live else ended(pcap)), "-o", "ip.check_checksum:TRUE",
               "-o", "udp.check_checksum:TRUE", "-Y", display_filter, "-T", "fields"]
    for field in fields:
        command += ["-e", field]
    result = run(*command, check=not live)
    if result.returncode != 0 and "cut short in the middle of a packet" not in result.stderr:
        raise subprocess.CalledProcessError(result.returncode, command, result.stdout, result.stderr)
    return [line.split("\t") for line in result.stdout.splitlines() if line]


def check_fragments(pcap, source, payload):
    """tshark finds no bad checksum, and the fragments from `source` of each datagram of `payload` ICMP bytes
    lie end to end, 1480 bytes of data behind each header but the last."""
    assert not tshark_fields(pcap, "ip.checksum.status == 0 || icmp.checksum.status == 0", "frame.number")
    fragments = tshark_fields(pcap, f"ip.src == {source} && (ip.flags.mf == 1 || ip.frag_offset > 0)",
                              "ip.id", "ip.frag_offset", "ip.flags.mf", "ip.len")
    assert fragments
    by_datagram = {}
    for identification, offset, more, length in fragments:
        # tshark gives the offset in eight-byte units.
        by_datagram.setdefault(identification, []).append((int(offset) * 8, more in ("1", "True"), int(length)))
    for parts in by_datagram.values():
        parts.sort()
        expected = 0
        for offset, more, length in parts:
            assert offset == expected
            if more:
                assert length == 1500
            expected += length - 20
        assert not parts[-1][1] and expected == payload


def guest_pings(lab, namespace, pcap, size):
    """The guest pings the namespace, whole and in fragments both ways; tshark judges what went over."""
    namespace.capture(pcap)
    machine = guest_on_tap(lab, namespace)
    # The first resolves the peer's address; only then can a datagram of many fragments leave whole.
    output = machine.run(f"ping -c 3 {PEER}", seconds=60)
    assert (3, 3, 0) in echoes(output)
    assert re.search(rf"64 bytes from {PEER}: icmp_seq=0 ttl=64", output)
    big = machine.run(f"ping -c 2 -s {size} {PEER}", seconds=120, status=None)
    assert (2, 0) in replies(big)
    assert re.search(rf"{size + 8} bytes from {PEER}: icmp_seq=1", big)
    neighbours = namespace.run("ip", "neigh", "show", "dev", "tap0").stdout
    assert GUEST in neighbours and GUEST_MAC in neighbours
    assert re.search(rf"{PEER} at [0-9a-f:]{{17}} on le0", machine.run("arp -a"))
    check_fragments(pcap, GUEST, size + 8)
    check_fragments(pcap, PEER, size + 8)
    return machine


@needs_root
def test_the_guest_pings_the_namespace_in_whole_and_in_fragments(lab, namespace, tmp_path):
    guest_pings(lab, namespace, tmp_path / "tap.pcap", 20000)


@needs_root
def test_the_guest_pings_the_namespace_with_65000_bytes(lab, namespace, tmp_path):
    guest_pings(lab, namespace, tmp_path / "tap.pcap", 65000)


@needs_root
def test_ping_and_ping6_count_repeated_replies_apart(lab, namespace):
    """A wire that sends every frame twice, both ways: Linux answers each request twice and each answer comes
    twice, so one reply in four is the first for its sequence. The others are marked and counted apart, and
    the loss is taken from the first ones only."""
    namespace.run("ip", "-6", "addr", "add", f"{PEER6}/64", "dev", "tap0", "nodad")
    machine = guest_on_tap(lab, namespace, wire=",dup=1")
    machine.run(f"ifconfig le0 inet6 {GUEST6}/64 && sleep 2", seconds=60)
    for command, peer in (("ping", PEER), ("ping6", PEER6)):
        output = machine.run(f"{command} -c 3 {peer}", seconds=60)
        assert "3 packets transmitted, 3 packets received, +9 duplicates, 0% packet loss" in output, output
        for sequence in range(3):
            lines = re.findall(rf"^\d+ bytes from {peer}: icmp_seq={sequence} .*$", output, re.M)
            assert [line.endswith("(DUP!)") for line in lines] == [False, True, True, True], output


@needs_root
def test_the_namespace_pings_the_idle_guest(lab, namespace):
    machine = guest_on_tap(lab, namespace)
    for size in (56, 65000):
        answer = namespace.run_beside(machine, "ping", "-c", "3", "-W", "5", "-s", str(size), GUEST)
        assert " 0% packet loss" in answer, answer


@needs_root
def test_udp_datagrams_echo_through_socat(lab, namespace):
    machine = guest_on_tap(lab, namespace)
    namespace.start("socat", "UDP4-RECVFROM:7777,fork", "EXEC:cat", stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    time.sleep(1)
    machine.run("echo hello-zorvik > /tmp/line")
    output = machine.run(f"nc -u -w 3 {PEER} 7777 < /tmp/line", seconds=60)
    assert "hello-zorvik" in output


ECHO_SERVER = """
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 7777))
while True:
    data, peer = s.recvfrom(70000)
    s.sendto(data, peer)
"""


@needs_root
def test_datagrams_of_the_sizes_that_matter_echo_and_closed_ports_answer(lab, namespace):
    namespace.start("python3", "-c", ECHO_SERVER, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    machine = guest_on_tap(lab, namespace)
    machine.guest("net/udp_wire", "echoes", seconds=120)
    # And the other way: a closed port of the guest answers the namespace's connected socket.
    probe = ("import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5); "
             f"s.connect(('{GUEST}', 9)); s.send(b'x')\ntry:\n    s.recv(10)\nexcept OSError as e:\n    print(type(e).__name__)")
    assert "ConnectionRefusedError" in namespace.run_beside(machine, "python3", "-c", probe)
    # The guest's netstat and the namespace's ss see the same datagram sockets from either end: each
    # connected pair once, with the ends swapped, and the namespace's unconnected server.
    peer_end = ("import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                f"s.bind(('{PEER}', 7778)); s.connect(('{GUEST}', 5555)); time.sleep(100)")
    namespace.start("python3", "-c", peer_end, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    machine.run(f"sleep 100 | nc -u -p 5555 {PEER} 7778 > /dev/null &")
    machine.run(f"sleep 100 | nc -u -p 5556 {PEER} 7777 > /dev/null &")
    machine.run_for(1)
    ss = namespace.run("ss", "-una").stdout
    netstat = machine.run("netstat -a")
    guest_pairs = {(local, foreign) for local, foreign in
                   re.findall(r"^udp\s+\d+\s+\d+\s+(\S+)\s+(\S+)", netstat, re.M) if foreign.startswith(PEER + ".")}
    peer_pairs = {(foreign.replace(":", "."), local.replace(":", ".")) for local, foreign in
                  re.findall(r"^\S+\s+\d+\s+\d+\s+(\S+)\s+(\S+)", ss, re.M) if foreign.startswith(GUEST + ":")}
    assert guest_pairs == {(f"{GUEST}.5555", f"{PEER}.7778"), (f"{GUEST}.5556", f"{PEER}.7777")}, netstat
    assert peer_pairs == {(f"{GUEST}.5555", f"{PEER}.7778")}, ss
    assert re.search(r"0\.0\.0\.0:7777", ss), ss
    machine.run("kill %1 %2", status=None)


@pytest.mark.long
@needs_root
@pytest.mark.skipif(not shutil.which("dnsmasq"), reason="needs dnsmasq")
def test_dhcp_gets_an_address_and_a_default_route_from_dnsmasq(lab, namespace, tmp_path):
    log = tmp_path / "dnsmasq.log"
    namespace.start("dnsmasq", "--no-daemon", "--port=0", "--interface=tap0", "--bind-interfaces",
                    "--dhcp-range=10.9.0.100,10.9.0.150,255.255.255.0,2m", "--dhcp-option=3,10.9.0.1",
                    f"--log-facility={log}", "--log-dhcp", "--dhcp-leasefile=" + str(tmp_path / "leases"),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    machine = guest_on_tap(lab, namespace, address=None)
    output = machine.run("dhcp -b le0", seconds=120)
    bound = re.search(r"bound to (10\.9\.0\.\d+) \(mask 255\.255\.255\.0, router 10\.9\.0\.1\)", output)
    assert bound, output
    assert re.search(rf"inet {re.escape(bound[1])} netmask 0xffffff00", machine.run("ifconfig le0"))
    assert (2, 0) in replies(machine.run("ping -c 2 10.9.0.1", seconds=60))
    assert re.search(r"default\s+10\.9\.0\.1\s+UGS", machine.run("netstat -r"))
    # Half the two-minute lease on, the client asks the server that gave it to renew, and keeps its address.
    bound_at = time.monotonic()
    machine.run("sleep 70", seconds=120)
    acks = [line for line in log.read_text().splitlines() if f"DHCPACK(tap0) {bound[1]}" in line]
    assert len(acks) == 2, log.read_text()
    assert time.monotonic() - bound_at > 55
    assert re.search(rf"inet {re.escape(bound[1])} netmask 0xffffff00", machine.run("ifconfig le0"))


# The start of the scripted DHCP servers below: a socket on the tap's server port, the addresses they hand out,
# and the walk of a request's options (code to value; a pad is skipped, the end stops it).
SERVER_START = """
import socket, sys
SO_BINDTODEVICE = 25
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, b"tap0")
s.bind(("0.0.0.0", 67))
server, offered = socket.inet_aton("10.9.0.1"), socket.inet_aton("10.9.0.77")

def options_of(request):
    options, at, found = request[240:], 0, {}
    while at + 1 < len(options) and options[at] != 255:
        if options[at] == 0:
            at += 1
            continue
        found[options[at]] = options[at + 2:at + 2 + options[at + 1]]
        at += 2 + options[at + 1]
    return found
"""


# A server that overloads: the message type stays in the option area, the lease, the router and the mask go
# into the file name's field and the server name's.
OVERLOADING_SERVER = SERVER_START + """
while True:
    request, _ = s.recvfrom(2000)
    kind = options_of(request).get(53, b"\\0")[0]
    if kind not in (1, 3):
        continue
    reply = bytearray(236)
    reply[0:4] = bytes([2, 1, 6, 0])
    reply[4:8], reply[10:12], reply[28:44] = request[4:8], request[10:12], request[28:44]
    reply[16:20], reply[20:24] = offered, server
    reply[108:121] = bytes([51, 4, 0, 0, 0, 30, 3, 4]) + server + bytes([255])
    reply[44:51] = bytes([1, 4, 255, 255, 255, 0, 255])
    assert len(reply) == 236
    reply += bytes([99, 130, 83, 99, 53, 1, 2 if kind == 1 else 5, 54, 4]) + server + bytes([52, 1, 3, 255])
    s.sendto(bytes(reply.ljust(300, b"\\0")), ("255.255.255.255", 68))
"""


@needs_root
def test_dhcp_takes_the_options_an_overloading_server_puts_in_the_fixed_fields(lab, namespace):
    namespace.start("python3", "-c", OVERLOADING_SERVER, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    machine = guest_on_tap(lab, namespace, address=None)
    assert "bound to 10.9.0.77 (mask 255.255.255.0, router 10.9.0.1), lease 30 seconds" in \
        machine.run("dhcp -b le0", seconds=60)


# A server that offers 10.9.0.77 and writes each message it gets to the file its first argument names
# ("DISCOVER", "REQUEST", "RELEASE <ciaddr> <server identifier>"). Its second argument says what it does
# wrong or asks for: "router" gives a router off the network, "foreign-nak" and "foreign-ack" answer the first
# request with a NAK or an ACK (of 10.9.0.88) that another server's identifier signs before its own ACK,
# "own-nak" with its own NAK alone.
MISBEHAVING_SERVER = SERVER_START + """
log, mode = open(sys.argv[1], "a", buffering=1), sys.argv[2]
router = socket.inet_aton("10.8.0.1" if mode == "router" else "10.9.0.1")
requests = 0

def reply(request, kind, identifier=server, address=offered):
    out = bytearray(236)
    out[0:4] = bytes([2, 1, 6, 0])
    out[4:8], out[10:12], out[28:44] = request[4:8], request[10:12], request[28:44]
    if kind != 6:
        out[16:20], out[20:24] = address, identifier
    out += bytes([99, 130, 83, 99, 53, 1, kind, 54, 4]) + identifier
    if kind != 6:
        out += bytes([51, 4, 0, 0, 14, 16, 1, 4, 255, 255, 255, 0, 3, 4]) + router
    out += bytes([255])
    s.sendto(bytes(out.ljust(300, b"\\0")), ("255.255.255.255", 68))

while True:
    request, _ = s.recvfrom(2000)
    options = options_of(request)
    kind, identifier = options.get(53, b"\\0")[0], options.get(54, b"")
    if kind == 1:
        log.write("DISCOVER\\n")
        reply(request, 2)
    elif kind == 3:
        log.write("REQUEST\\n")
        requests += 1
        if requests == 1 and mode == "foreign-nak":
            reply(request, 6, socket.inet_aton("10.9.0.99"))
        if requests == 1 and mode == "foreign-ack":
            reply(request, 5, socket.inet_aton("10.9.0.99"), socket.inet_aton("10.9.0.88"))
        if requests == 1 and mode == "own-nak":
            reply(request, 6)
        else:
            reply(request, 5)
    elif kind == 7:
        log.write("RELEASE %s %s\\n" % (socket.inet_ntoa(request[12:16]), socket.inet_ntoa(identifier)))
"""


def dhcp_against(lab, namespace, tmp_path, mode):
    """What `dhcp -b le0` prints and its status, and what the server got, against MISBEHAVING_SERVER."""
    log = tmp_path / "server.log"
    namespace.start("python3", "-c", MISBEHAVING_SERVER, str(log), mode, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    time.sleep(1)
    machine = guest_on_tap(lab, namespace, address=None)
    output = machine.run("dhcp -b le0; echo status $?", seconds=60)
    return machine, output, log.read_text().splitlines()


@needs_root
def test_dhcp_gives_a_lease_back_when_its_router_is_refused(lab, namespace, tmp_path):
    machine, output, received = dhcp_against(lab, namespace, tmp_path, "router")
    assert "router 10.8.0.1" in output and "status 1" in output, output
    # Unicast to the server that gave it, from the address it gives back; then the address goes.
    assert received[-1] == "RELEASE 10.9.0.77 10.9.0.1", received
    assert "10.9.0.77" not in machine.run("ifconfig le0")


@needs_root
@pytest.mark.parametrize("mode, discovers", [("foreign-nak", 1), ("foreign-ack", 1), ("own-nak", 2)])
def test_dhcp_takes_an_answer_only_from_the_server_it_asked(lab, namespace, tmp_path, mode, discovers):
    machine, output, received = dhcp_against(lab, namespace, tmp_path, mode)
    # The lease is the asked server's; only its own NAK sends the client back to discovering.
    assert "bound to 10.9.0.77" in output and "status 0" in output, output
    assert received.count("DISCOVER") == discovers, received

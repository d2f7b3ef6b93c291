"""Asynchronous PPP between a DC7085 and a Z8530 line on the null-modem cable, each end run by pppmini, with the
line's capture judged by tshark."""

import functools
import hashlib
import random
import re
import struct
import subprocess
import threading
import zlib

import pytest

from net.hub import Hub, keep_running, run_side_by_side
from net.serial import (PPP_HDLC, RAW_IP, host_peer, peer_exchange, ppp_decode, ppp_encode, ppp_fcs, raw_ppp_frames,
                        read_capture, ppp_frames, write_pcap)

A, B = "10.0.1.1", "10.0.1.2"
FLAG, ESCAPE = 0x7E, 0x7D
VJ_COMPRESSED, VJ_UNCOMPRESSED, VJ_NEW_CONNECTION = 0x2D, 0x2F, 0x40  # protocols, and the bit of the change mask
TEXT_LINES = 76_000  # 4.2 MB
DATA = random.Random(21).randbytes(32 * 1024)  # every byte value, many times
MEGABYTE = random.Random(22).randbytes(1 << 20)


def hold_line(machine, node):
    """Opens the line and makes it raw at 19,200 bit/s, held so by a process, before the other end speaks: the
    first open of a line takes its default modes, and a character that came in before pppmini could change them
    would be echoed back to the peer."""
    machine.run(f"sleep 3600 < {node} &")
    machine.run(f"stty raw -echo clocal 19200 < {node}")


def start_ppp(machine, node, me, peer, options):
    machine.run(f"(pppmini -l {options} -s 19200 {node} {me}:{peer} > /tmp/ppp.log 2>&1 &)")
    for _ in range(100):
        log = machine.run("cat /tmp/ppp.log")
        if " up " in log and ("-b" not in options and "-z" not in options or "ccp up" in log) and (
                "-6" not in options or "fd00" in log):
            return
        machine.run_for(0.5)
    raise AssertionError("the link did not come up: " + machine.run("cat /tmp/ppp.log"))


def tshark(pcap, expression, field="frame.number"):
    # The random bytes sent to port 5000 are data: read as whatever protocol they resemble, they look malformed.
    words = ["tshark", "-r", str(pcap), "-o", "ppp.fcs_type:16-Bit", "-o", "ip.check_checksum:TRUE", "-d",
             "tcp.port==5000,data", "-Y", expression, "-T", "fields", "-e", field]
    return subprocess.run(words, check=True, capture_output=True, text=True).stdout.split()


def ppp_pair(lab, tmp_path, options, data, fault=None, seconds=900):
    """Two machines on the cable run pppmini with these options, ping each other and send `data` over TCP
    within `seconds` of the line's time; the results hold each end's interface and compression statistics,
    and its unit's statistics once the link was up ("unit before", "client unit before").
    `fault`, such as ("drop", 1), strikes the next characters that cross the cable two seconds into the
    transfer, whichever way they go."""
    hub = Hub(tmp_path / "hub", members=2)
    capture, server_capture = tmp_path / "dc2.txt", tmp_path / "scc0b.txt"
    ready, pinged, sent, finished = threading.Event(), threading.Event(), threading.Event(), threading.Event()
    held = threading.Event()  # the server's line is raw
    results, errors, disks, machines = {}, [], {}, {}

    def server():
        machine = None
        try:
            disks["server"] = lab.root_disk()
            machine = machines["server"] = lab.power_on(
                disks["server"], board="5000/240",
                options=["--serial", f"scc0b=hub:{hub.path}#cable", "--true-serial-speed"])
            machine.await_shell(seconds=120)
            if fault:  # to see which way the character went wrong
                machine.command("serial-capture", "scc0b", server_capture)
            hold_line(machine, "/dev/ttyB0")
            held.set()
            keep_running(machine, ready)  # the client's capture starts first
            start_ppp(machine, "/dev/ttyB0", B, A, options)
            keep_running(machine, pinged)  # one ping at a time: the line is slow
            results["server ping"] = machine.run(f"ping -c 2 {A}", seconds=120)
            results["unit before"] = machine.run("/tests/net/pppline /dev/null stats 0"), machine.time
            if "-6" in options:
                results["server ping6"] = machine.run("ping6 -c 2 fd00::1", seconds=120)
            machine.start("nc -l 5000 > /received")
            results["listening"] = True
            keep_running(machine, sent)
            machine.finish(seconds=600)
            results["stats"] = machine.run("netstat -i")
            results["unit"] = machine.run("/tests/net/pppline /dev/null stats 0"), machine.time
            results["compression"] = machine.run("/tests/net/pppline /dev/null cstats 0")
            finished.set()
            machine.halt()
        except Exception as error:  # raised again below
            errors.append(error)
            results["listening"] = True
            held.set()
            finished.set()
            if machine:
                machine.close()  # or the other machine waits for it on the hub

    def client():
        machine = None
        try:
            machine = machines["client"] = lab.power_on(
                lab.root_disk({"/sent": data}), board="5000/200",
                options=["--serial", f"dc2=hub:{hub.path}#cable", "--true-serial-speed"])
            machine.await_shell(seconds=120)
            machine.command("serial-capture", "dc2", capture)
            hold_line(machine, "/dev/tty02")
            keep_running(machine, held)
            ready.set()
            start_ppp(machine, "/dev/tty02", A, B, options)
            results["client ping"] = machine.run(f"ping -c 2 -s 300 {B}", seconds=120)
            results["client unit before"] = machine.run("/tests/net/pppline /dev/null stats 0"), machine.time
            pinged.set()
            while not results.get("listening"):
                machine.run_for(0.2)
            # A character lost or changed on the line spoils a frame, and VJ decompression tosses what follows until
            # TCP sends again.
            machine.start(f"nc -N {B} 5000 < /sent")
            machine.run_for(2)
            if fault:
                machine.command("serial-fault", "dc2", *fault)
            machine.finish(seconds=seconds)
            results["client stats"] = machine.run("netstat -i")
            results["client unit"] = machine.run("/tests/net/pppline /dev/null stats 0"), machine.time
            results["client compression"] = machine.run("/tests/net/pppline /dev/null cstats 0")
            sent.set()
            keep_running(machine, finished)
            machine.halt()
        except Exception as error:  # raised again below
            errors.append(error)
            ready.set()
            pinged.set()
            sent.set()
            if machine:
                machine.close()

    try:
        run_side_by_side(hub, errors, server, client)
    except AssertionError as error:
        # What the other end made of the line is half of the story: each console the message lacks goes too.
        consoles = "".join(f"\n--- the {name}'s console at {machine.time:.6f} s\n{machine.log[-6000:]}"
                           for name, machine in machines.items() if machine.log[-500:] not in str(error))
        error.args = (f"{error}{consoles}",)
        raise

    if fault:
        results["server characters"] = read_capture(server_capture)
    return results, disks["server"], read_capture(capture)


def slowest_echo(*outputs):
    """The longest round trip, in milliseconds, that ping printed. A frame's last few characters must not wait
    in the receiver's silo until its next scan, a second on."""
    return max(float(ms) for output in outputs for ms in re.findall(r"time=([\d.]+) ms", output))


def way(characters, direction):
    return [byte for _, going, byte, _ in characters if going == direction]


def missing(sent, received):
    """How many of the characters `sent` one way never arrived, `received` being what the other end's capture
    shows (each capture may stop a little before the other)."""
    count, j = 0, 0
    for byte in sent:
        if j == len(received):
            break
        if received[j] == byte:
            j += 1
        else:
            count += 1
    return count


def unit_counts(output):
    """A unit's (input errors, compressed TCP packets tossed), as pppline shows its statistics."""
    counted = re.search(r"ierrors=(\d+) .* tossed=(\d+)", output)
    return int(counted[1]), int(counted[2])


def receiver_errors(characters, since, until):
    """What the receiving end of the '<' characters must have counted after `since` and by `until` (seconds),
    as (input errors, compressed TCP packets tossed): one error for each frame that reached its flag spoilt (a frame
    aborted by an escape before its flag is lost silently), and after any lost frame one for each
    VJ-compressed packet, which header decompression tosses until an uncompressed one or one that names its
    slot arrives. Decompression starts out tossing, as it has nothing to go by. Frames that ended by `since`,
    the start-up's, are left out: one that was on its way as the end took up PPP reached it cut short, by luck
    of timing."""
    errors = tossed = 0
    toss, lost = True, False
    frame, escaped = bytearray(), False
    for seconds, going, byte, _ in characters:
        if going != "<" or seconds > until:
            continue
        counted = seconds > since
        if byte == ESCAPE and not escaped:
            escaped = True
            continue
        if byte != FLAG:
            frame.append(byte ^ 0x20 if escaped else byte)
            escaped = False
            continue
        if escaped:
            lost = True
        elif not frame:
            pass  # back-to-back flags
        elif len(frame) < 3 or ppp_fcs(bytes(frame[:-2])) != frame[-2:]:
            errors += counted
            lost = True
        else:
            toss |= lost
            lost = False
            body = frame[2:-2] if frame[:2] == b"\xff\x03" else frame[:-2]
            protocol, data = (body[0], body[1:]) if body[0] & 1 else (body[0] << 8 | body[1], body[2:])
            if protocol == VJ_UNCOMPRESSED or protocol == VJ_COMPRESSED and data[0] & VJ_NEW_CONNECTION:
                toss = False
            elif protocol == VJ_COMPRESSED and toss:
                tossed += counted
        frame, escaped = bytearray(), False
    return errors + tossed, tossed


def cable_capture(tmp_path, characters, spoilt):
    """The line's frames both ways as tshark reads them, after checking that `spoilt` frames at most fail
    their FCS, that no other is malformed, and that with the default map the control characters, the escape
    and the flag only ever travel escaped."""
    frames = [frame for way in "<>" for frame in ppp_frames(characters, way)]
    pcap = tmp_path / "dc2.pcap"
    write_pcap(pcap, PPP_HDLC, sorted(frames))
    assert len(tshark(pcap, "ppp.fcs.status == \"Bad\"")) <= spoilt
    assert tshark(pcap, "_ws.malformed && !(ppp.fcs.status == \"Bad\")") == []  # what a lost character left
    for raw in raw_ppp_frames(characters, ">"):
        assert all(byte >= 0x20 and byte != FLAG for byte in raw)
        for n, byte in enumerate(raw):
            if byte == ESCAPE:
                assert raw[n + 1] ^ 0x20 in set(range(0x20)) | {ESCAPE, FLAG}
    return pcap


def test_two_machines_run_ppp_over_the_cable(lab, tmp_path):
    results, server_disk, characters = ppp_pair(lab, tmp_path, "-v -6", DATA, ("drop", 1))
    assert len(re.findall(r"bytes from fd00::1", results["server ping6"])) == 2
    assert len(re.findall(r"bytes from 10\.0\.1\.2", results["client ping"])) == 2
    assert len(re.findall(r"bytes from 10\.0\.1\.1", results["server ping"])) == 2
    assert slowest_echo(results["client ping"], results["server ping"], results["server ping6"]) < 800
    assert hashlib.sha256(server_disk.read("/received")).digest() == hashlib.sha256(DATA).digest()
    # One character went missing, one way or the other. Each end counts what the framing and header
    # decompression rules make of what reached it: the frame that lost the character (unless it was a flag
    # that stood alone), and the compressed packets tossed after it until TCP sent one uncompressed.
    server = results["server characters"]
    assert missing(way(characters, ">"), way(server, "<")) + missing(way(server, ">"), way(characters, "<")) == 1
    for stats, unit, received in (("stats", "unit", server), ("client stats", "client unit", characters)):
        (before, since), (output, until) = results[unit + " before"], results[unit]
        counted, at_start = unit_counts(output), unit_counts(before)
        during = tuple(now - then for now, then in zip(counted, at_start))
        assert during == receiver_errors(received, since, until), (unit, before, output)
        assert int(re.search(r"^ppp0 +\d+ +\d+ +(\d+)", results[stats], re.M)[1]) == counted[0], results[stats]

    pcap = cable_capture(tmp_path, characters, spoilt=1)  # the spoilt frame, if it came this way
    assert len(tshark(pcap, "vjc")) > 40  # TCP went with compressed headers, each way
    assert tshark(pcap, "ppp.protocol == 0x002f")  # and a slot was named again after the loss
    assert {"1", "2"} <= set(tshark(pcap, "lcp", "ppp.code")) and tshark(pcap, "ipcp && ppp.code == 2")
    assert len(tshark(pcap, "icmp.type == 0")) == 4


@pytest.mark.long  # about six minutes: the megabyte takes some 650 s of the line's time
def test_a_megabyte_of_every_byte_value_crosses_the_cable_whole(lab, tmp_path):
    results, server_disk, characters = ppp_pair(lab, tmp_path, "-v", MEGABYTE, seconds=1800)
    assert hashlib.sha256(server_disk.read("/received")).digest() == hashlib.sha256(MEGABYTE).digest()
    # No input error while it crossed (the start-up may have cut a frame short, as the ends took up PPP).
    errors = [unit_counts(results[side][0])[0] - unit_counts(results[side + " before"][0])[0]
              for side in ("unit", "client unit")]
    assert errors == [0, 0], (errors, results["unit before"], results["client unit before"])
    cable_capture(tmp_path, characters, spoilt=0)


US, PEER = "10.0.2.2", "10.0.2.1"
EMSGSIZE, EINVAL, EOPNOTSUPP, ENOBUFS = 40, 22, 45, 55
SC_CCP_OPEN, SC_CCP_UP, SC_DECOMP_RUN, SC_DC_FERROR, SC_DEBUG = 0x40, 0x80, 0x2000, 0x8000, 0x10000
SC_REJ_COMP_AC, KERNEL_BITS, USER_BITS = 0x10, 0xF000FF00, 0x0FFF00FF


def unit_requests(machine, *steps):
    """Makes the requests of unit 0 through pppline: the results by their requests' names, or a list of
    (name, result) pairs if a name comes twice."""
    words = " ".join(f"{name} {value}" for name, value in steps)
    output = machine.run(f"/tests/net/pppline /dev/ttyB0 ppp 0 {words}")
    results = re.findall(r"\[(\w+)\] ([^\n]*)", output)[1:]  # after the unit's name
    return dict(results) if len(steps) == len({name for name, _ in steps}) else results


def unit_on_host_line(lab, tmp_path):
    """PPP unit 0 on a host peer's line at 19,200 bit/s, passing IPv4 between US and PEER, and held open by a
    process so that it lives across the requests' programs: the machine, peer_exchange() and unit_requests()
    for it."""
    machine, peer = host_peer(lab, tmp_path)
    machine.run("sleep 3600 < /dev/ttyB0 &")
    machine.run("/tests/net/pppline /dev/ttyB0 speed 19200 ppp 0 mode4 0")
    machine.run(f"ifconfig ppp0 inet {US} {PEER} up")
    return machine, functools.partial(peer_exchange, machine, peer), functools.partial(unit_requests, machine)


def test_framing_and_unit_requests_against_a_host_peer(lab, tmp_path):
    from scapy.all import ICMP, IP, raw

    from net.serial import ppp_decode, ppp_encode, ppp_fcs

    machine, run, requests = unit_on_host_line(lab, tmp_path)

    def unit_stats():
        return {name: int(value) for name, value in re.findall(r"(\w+)=(\d+)", requests(("stats", 0))["stats"])}

    def input_errors():
        return unit_stats()["ierrors"]

    def in_counters():
        """Ipkts and Ierrs of ppp0 in netstat -i: what the unit delivered or refused after decompression."""
        line = re.search(r"^ppp0\s+\S+\s+(\d+)\s+(\d+)", machine.run("netstat -i"), re.M)
        assert line, machine.run("netstat -i")
        return line.groups()

    def echo(seq, header=b"\xff\x03"):
        return header + b"\x00\x21" + raw(IP(src=PEER, dst=US) / ICMP(type=8, id=5, seq=seq) / bytes(range(64)))

    def replies(stream):
        found = []
        for frame, good in ppp_decode(stream):
            assert good, frame.hex()
            if frame[2:4] == b"\x00\x21" and IP(frame[4:]).haslayer(ICMP):
                found.append((IP(frame[4:])[ICMP].type, IP(frame[4:])[ICMP].seq))
        return found

    assert replies(run(send=ppp_encode(echo(1)))) == [(0, 1)]
    assert replies(run(send=ppp_encode(echo(2, header=b"")))) == [(0, 2)]  # no address and control fields
    errors = input_errors()
    spoilt = bytearray(echo(3))
    fcs = ppp_fcs(bytes(spoilt))
    spoilt[30] ^= 0x04
    assert replies(run(send=ppp_encode(bytes(spoilt))[:-3] + fcs + b"\x7e")) == []
    assert input_errors() == errors + 1
    run(send=b"\x7e\xff\x03\x00\x21\x45\x7d\x7e" + b"\x7e\x7e\x7e")  # aborted, then empty frames
    assert input_errors() == errors + 1
    requests(("flags", SC_REJ_COMP_AC))
    assert replies(run(send=ppp_encode(echo(4, header=b"")))) == []
    assert input_errors() == errors + 2
    requests(("flags", 0))

    results = requests(("write", 3), ("mru", 127))
    assert results == {"write": f"error {EMSGSIZE}", "mru": "1500"}
    frame = run(seconds=1.5, send=b"")
    results = requests(("write", 1505), ("compress", 18), ("filter", 513), ("oldfilter", 0), ("modex", 0),
                       ("maxcid", 16))
    assert results == {"write": f"error {EMSGSIZE}", "compress": f"error {EINVAL}", "filter": f"error {EINVAL}",
                       "oldfilter": f"error {EOPNOTSUPP}", "modex": f"error {EINVAL}", "maxcid": f"error {EINVAL}"}
    assert requests(("maxcid", 15), ("maxcid", -1)) == [("maxcid", ""), ("maxcid", "")]
    results = requests(("write", 1504), ("filter", 512), ("mru", 1400))
    assert results == {"write": "1504", "filter": "", "mru": "1400"}
    frames = ppp_decode(frame + run(seconds=2))
    assert [(len(f), good) for f, good in frames] == [(1504, True)]
    assert frames[0][0][4:] == bytes(n & 0xFF for n in range(1500))
    requests(("filter", 0))

    # A short read gives the frame's head; the rest of it is gone.
    run(send=ppp_encode(b"\xff\x03\xc0\x21" + bytes([9, 7, 0, 8]) + b"abcd"))
    assert requests(("read", 6))["read"] == "ff03c0210907"

    # The kernel's bits stay whatever is asked; the all-ones map still sends 0x20-0x3f and 0x5e as they are.
    flags = [int(value, 16) for name, value in requests(("getflags", 0), ("flags", -1), ("getflags", 0),
                                                          ("flags", 0)) if name == "getflags"]
    assert flags[1] & KERNEL_BITS == flags[0] & KERNEL_BITS and flags[1] & USER_BITS == USER_BITS
    words = [int(word, 16) for word in requests(("xmap", 0))["xmap"].split()]
    assert words[1] == 0 and not words[2] & 0x40000000 and words[3] & 0x60000000 == 0x60000000
    sent = unit_stats()["obytes"]
    requests(("write", 100))
    stream = run(seconds=1)
    assert unit_stats()["obytes"] == sent + len(stream)  # every character the line sent: flags, escapes, FCS
    assert ppp_decode(stream) == [(b"\xff\x03\xc0\x21" + bytes(range(96)), True)]  # 0x5d went as 0x7d 0x7d
    assert all(bytes([c]) in stream for c in list(range(0x20, 0x40)) + [0x5E])  # unescaped
    assert b"\x7d\x61" in stream and b"\x41" not in stream.replace(b"\x7d\x61", b"")  # 0x41 escaped

    # In mode queue IPv4 waits, counted as sent; back in pass it leaves in order. No more than 256 wait.
    requests(("mode4", 3))
    machine.run(f"ping -c 2 {PEER}", status=None)
    assert replies(run(seconds=0.5)) == []
    requests(("mode4", 0))
    assert replies(run(seconds=1)) == [(8, 0), (8, 1)]
    # BSD-Compress takes 9 to 15 bits; a received CLEAR with a byte after it, a first code not in the
    # dictionary, or a code beyond the one the peer can just have made (258 while 257 is the next) is fatal
    # and stops decompression until CCP agrees again.
    assert requests(("bsd", 0x28), ("rbsd", 0x30), ("compress", 21)) == {
        "bsd": f"error {ENOBUFS}", "rbsd": f"error {ENOBUFS}", "compress": f"error {ENOBUFS}"}
    assert requests(("bsd", 0x2F), ("rbsd", 0x29)) == {"bsd": "", "rbsd": ""}
    for codes, complaint in (("100000000" + "1111111" + "01000001", "bsd_decomp0: bad CLEAR"),
                             (f"{300:09b}" + "1111111", "bsd_decomp0: bad code 0x12c oldcode=0x100 "),
                             (f"{0x21:09b}" + f"{258:09b}" * 3 + "1111", "bsd_decomp0: bad code 0x102 oldcode=0x21 ")):
        requests(("flags", SC_CCP_OPEN | SC_DEBUG))
        run(send=ppp_encode(b"\xff\x03\x80\xfd" + bytes([2, 1, 0, 7, 21, 3, 0x29])))  # the peer's Ack
        flags = int(requests(("flags", SC_CCP_OPEN | SC_CCP_UP | SC_DEBUG), ("getflags", 0))["getflags"], 16)
        assert flags & (SC_DECOMP_RUN | SC_DC_FERROR) == SC_DECOMP_RUN
        run(send=ppp_encode(b"\xff\x03\x00\xfd\x00\x00" + int(codes, 2).to_bytes(len(codes) // 8, "big")))
        assert int(requests(("getflags", 0))["getflags"], 16) & SC_DC_FERROR
        assert complaint in machine.log
    # A packet of only CLEAR empties the dictionary and holds no frame: nothing is delivered, decompression
    # goes on, and the next packet, its bytes sent as 9-bit codes, is answered.
    requests(("flags", SC_CCP_OPEN | SC_DEBUG))
    run(send=ppp_encode(b"\xff\x03\x80\xfd" + bytes([2, 1, 0, 7, 21, 3, 0x29])))
    requests(("flags", SC_CCP_OPEN | SC_CCP_UP | SC_DEBUG))
    received = in_counters()
    run(send=ppp_encode(b"\xff\x03\x00\xfd\x00\x00" + int("100000000" + "1111111", 2).to_bytes(2, "big")))
    flags = int(requests(("getflags", 0))["getflags"], 16)
    assert flags & (SC_DECOMP_RUN | SC_DC_ERROR | SC_DC_FERROR) == SC_DECOMP_RUN
    assert in_counters() == received
    codes = "".join(f"{byte:09b}" for byte in echo(5)[3:]) + "1111111"
    codes = codes[:len(codes) // 8 * 8]
    packet = b"\xff\x03\x00\xfd\x00\x01" + int(codes, 2).to_bytes(len(codes) // 8, "big")
    assert replies(run(send=ppp_encode(packet))) == [(0, 5)]
    requests(("flags", 0))

    flooded = requests(("mode4", 3), ("flood", 300), ("mode6", 1), ("mode4", 1))
    assert dict(flooded)["flood"] == "sent=256 enobufs=44 other=0"
    requests(("mode4", 0))
    assert ppp_decode(run(seconds=1)) == []  # dropped with the mode, not sent


class Rfc1977Decoder:
    """The receiving end of BSD-Compress as RFC 1977 gives it: LZW codes from 9 bits up, most significant bit
    first, CLEAR (256) ending a packet, and uncompressed packets run through the dictionary as well."""

    CLEAR, FIRST = 256, 257

    def __init__(self, bits):
        self.limit = (1 << bits) - 1
        self.seq = 0
        self.clear()
        self.clears = 0  # CLEAR codes received

    def clear(self):
        self.strings = {code: bytes([code]) for code in range(256)}
        self.codes = {}  # (prefix code, byte) -> code
        self.last = self.FIRST - 1
        self.width = 9

    def add(self, prefix, byte, string):
        self.last += 1
        self.strings[self.last] = string
        self.codes[(prefix, byte)] = self.last

    def incompressible(self, data):
        """As the sender's compressor went through it."""
        self.seq += 1
        prefix = data[0]
        for byte in data[1:]:
            if (prefix, byte) in self.codes:
                prefix = self.codes[(prefix, byte)]
                continue
            if self.last < self.limit:
                if self.last >= (1 << self.width) - 1:
                    self.width += 1
                self.add(prefix, byte, self.strings[prefix] + bytes([byte]))
            prefix = byte
        if self.last >= (1 << self.width) - 1 and self.last < self.limit:
            self.width += 1

    def decompress(self, body):
        seq = body[0] << 8 | body[1]
        assert seq == self.seq, (seq, self.seq)
        self.seq += 1
        bits = "".join(f"{byte:08b}" for byte in body[2:])
        out, previous, at = b"", None, 0
        while at + self.width <= len(bits):
            code = int(bits[at:at + self.width], 2)
            at += self.width
            if code == self.CLEAR:
                assert set(bits[at:]) <= {"1"} and len(bits) - at < 8  # only padding follows
                self.clear()
                self.clears += 1
                return out
            assert code <= self.last + 1 and (previous is not None or code <= self.last), code
            string = self.strings[code] if code <= self.last else self.strings[previous] + self.strings[previous][:1]
            out += string
            if previous is not None and self.last < self.limit:
                self.add(previous, string[0], self.strings[previous] + string[:1])
                if self.last >= (1 << self.width) - 1 and self.last < self.limit:
                    self.width += 1
            previous = code
        assert set(bits[at:]) <= {"1"}  # the padding is ones
        return out


@pytest.mark.long  # about 3.5 minutes: 4.2 MB of text at the line's speed
def test_bsd_compress_between_two_machines(lab, tmp_path):
    # Lines whose numbers keep changing fill the dictionary with strings that soon stop matching, so that
    # the ratio falls and the sender clears it.
    text = "".join(f"line {n}: the quick brown fox jumps over the lazy dog\n" for n in range(TEXT_LINES)).encode()
    assert len(text) >= 4 << 20
    results, server_disk, characters = ppp_pair(lab, tmp_path, "-b 15", text, seconds=1800)
    assert server_disk.read("/received") == text

    # The captured frames from the client, decoded from the moment its compressor started.
    frames = [frame for _, frame in ppp_frames(characters, ">")]
    started = next(n for n, f in enumerate(frames) if f[2:4] == b"\x80\xfd" and f[4] == 2)
    decoder, packets, compressed = Rfc1977Decoder(15), [], 0
    for frame in frames[started + 1:]:
        body, protocol = frame[4:-2], frame[2] << 8 | frame[3]
        if protocol == 0x00FD:
            compressed += 1
            data = decoder.decompress(body)
            protocol, body = data[0], data[1:]
        elif protocol == 0x80FD and body[0] == 15:  # the Reset-Ack we sent resets our compressor
            decoder.seq = 0
            decoder.clear()
        elif 0x21 <= protocol <= 0xF9:
            decoder.incompressible(bytes([protocol]) + body)
        if protocol == 0x0021:
            packets.append((0.0, body))
    print(f"{len(text)} bytes of text: {compressed} compressed frames, {decoder.clears} dictionary clears")
    assert compressed > 20
    assert decoder.clears >= 2, decoder.clears
    # Each end counted every compressed frame of the capture, as sent and as received.
    sent = re.search(r"sent=(\d+)/\d+ ", results["client compression"])
    received = re.search(r"received=(\d+)/\d+", results["compression"])
    assert int(sent[1]) == int(received[1]) == compressed, (results["client compression"], results["compression"])
    pcap = tmp_path / "decoded.pcap"
    write_pcap(pcap, RAW_IP, packets)
    assert tshark(pcap, "ip.checksum.status == \"Bad\" || tcp.checksum.status == \"Bad\" || _ws.malformed") == []
    from scapy.all import IP, TCP

    segments, first = {}, None
    for _, packet in packets:
        segment = IP(packet)
        if TCP in segment and segment[TCP].dport == 5000 and segment[TCP].payload:
            first = segment[TCP].seq if first is None else first
            segments[(segment[TCP].seq - first) % (1 << 32)] = bytes(segment[TCP].payload)
    assert b"".join(segments[seq] for seq in sorted(segments)) == text


SC_DC_ERROR = 0x4000


def test_deflate_against_python_zlib(lab, tmp_path):
    from scapy.all import ICMP, IP, raw

    from net.serial import ppp_decode, ppp_encode

    machine, run, requests = unit_on_host_line(lab, tmp_path)

    def flags():
        return int(requests(("getflags", 0))["getflags"], 16)

    # Option 26 4 0x08 0, a window of 256 bytes, is too small to compress with but not to receive.
    assert requests(("deflate", 0x08), ("rdeflate", 0x08)) == {"deflate": f"error {ENOBUFS}", "rdeflate": ""}

    ours = {}

    def negotiate():
        """Both sides start afresh, as CCP agreeing again makes them."""
        assert requests(("flags", SC_CCP_OPEN), ("deflate", 0x78), ("rdeflate", 0x78), ("ccpack", 0x78)) == {
            "flags": "", "deflate": "", "rdeflate": "", "ccpack": ""}
        run(send=ppp_encode(b"\xff\x03\x80\xfd" + bytes([2, 1, 0, 8, 26, 4, 0x78, 0])))
        requests(("flags", SC_CCP_OPEN | SC_CCP_UP))
        ours.update(compressor=zlib.compressobj(wbits=-15), decompressor=zlib.decompressobj(-15), sent=0, seen=0)

    def compressed(data, skip=0):
        ours["sent"] += skip
        body = ours["compressor"].compress(data) + ours["compressor"].flush(zlib.Z_SYNC_FLUSH)
        assert body.endswith(b"\x00\x00\xff\xff")
        frame = b"\xff\x03\x00\xfd" + ours["sent"].to_bytes(2, "big") + body[:-4]
        ours["sent"] += 1
        ours["frame length"] = len(frame)
        return ppp_encode(frame)

    def echo(seq):
        return b"\x21" + raw(IP(src=PEER, dst=US) / ICMP(type=8, id=6, seq=seq) / (b"compressible " * 20))

    def replies(stream):
        """The machine's frames, decoded as the peer's zlib sees them."""
        found = []
        for frame, good in ppp_decode(stream):
            assert good
            protocol, body = frame[2] << 8 | frame[3], frame[4:]
            if protocol == 0x00FD:
                assert int.from_bytes(body[:2], "big") == ours["seen"]
                data = ours["decompressor"].decompress(body[2:] + b"\x00\x00\xff\xff")
                ours["compressed replies"] = ours.get("compressed replies", 0) + 1
                ours.setdefault("compressed lengths", set()).add(len(frame))
            elif protocol == 0x0021:
                data = b"\x21" + body  # sent as it is: the history takes it all the same
                ours["decompressor"].decompress(b"\x00" + len(data).to_bytes(2, "little")
                                                + (~len(data) & 0xFFFF).to_bytes(2, "little") + data)
            else:
                continue
            ours["seen"] += 1
            if data[0] == 0x21 and IP(data[1:]).haslayer(ICMP):
                found.append(IP(data[1:])[ICMP].seq)
        return found

    negotiate()
    assert replies(run(send=compressed(echo(10)))) == [10]
    # A frame Python sends uncompressed still goes into both histories; the next one leans on it.
    plain = echo(11)
    ours["compressor"].compress(plain)
    ours["compressor"].flush(zlib.Z_SYNC_FLUSH)
    ours["sent"] += 1
    assert replies(run(send=ppp_encode(b"\xff\x03\x00" + plain))) == [11]
    assert replies(run(send=compressed(echo(11)))) == [11]
    assert ours["compressed replies"] >= 2
    counts = re.fullmatch(r"sent=(\d+)/(\d+) received=(\d+)/(\d+)", requests(("cstats", 0))["cstats"])
    assert int(counts[1]) == ours["compressed replies"] and int(counts[3]) == 2 and int(counts[4]) == 3

    # Replies a little longer than a buffer with a packet header holds, with more and more noise in them,
    # until one compresses to exactly that buffer's room (184 bytes): each ends with one flush and reads back.
    noise = random.Random(53)
    for seq in range(100, 160):
        if 184 in ours["compressed lengths"]:
            break
        payload = noise.randbytes(130 + (seq - 100) // 2).ljust(190, b"\x00")
        request = b"\x21" + raw(IP(src=PEER, dst=US) / ICMP(type=8, id=7, seq=seq) / payload)
        assert replies(run(send=compressed(request))) == [seq]
    assert 184 in ours["compressed lengths"]

    # A gap in the sequence is recoverable: nothing is decompressed until the peer's Reset-Ack.
    assert replies(run(send=compressed(echo(12), skip=1))) == []
    assert flags() & SC_DC_ERROR
    run(send=ppp_encode(b"\xff\x03\x80\xfd" + bytes([15, 2, 0, 4])))
    assert not flags() & SC_DC_ERROR
    ours.update(compressor=zlib.compressobj(wbits=-15), sent=0)
    assert replies(run(send=compressed(echo(13)))) == [13]

    # A match reaching before the history's start is fatal, and delivers nothing.
    negotiate()
    # The bits in the order they travel: values least significant bit first, Huffman codes most significant first.
    bits = "0" + "10"  # not the last block; type 1, fixed codes
    bits += "00110000"  # the literal 0x00
    bits += "0000001" + f"{12:05b}" + "1" * 5  # length 3 at distance 65 + 31, with one byte of history
    bits += "0000000" + "000"  # end of block, then the sync flush's empty stored block
    bits += "0" * (-len(bits) % 8)
    packed = bytes(int(bits[n:n + 8][::-1], 2) for n in range(0, len(bits), 8))
    assert replies(run(send=ppp_encode(b"\xff\x03\x00\xfd\x00\x00" + packed))) == []
    assert flags() & SC_DC_FERROR
    assert "inflate returned -3 (invalid distance too far back)" in machine.log
    # A small frame that would inflate far past the MRU is refused whole, and its buffers come back.
    negotiate()
    before = machine.run("sysctl kern.mbuf.stats")
    bomb = compressed(b"\x21" + bytes(100_000))
    assert ours["frame length"] < 150
    assert replies(run(send=bomb)) == []
    assert flags() & SC_DC_FERROR
    assert "ppp_deflate0: exceeded mru (1505 > 1504)" in machine.log
    assert machine.run("sysctl kern.mbuf.stats") == before


def test_deflate_between_two_machines(lab, tmp_path):
    text = "".join(f"deflated line {n} of a long and repetitive text\n" for n in range(6000)).encode()
    # A bit flipped on the line during the transfer spoils a frame, whichever character it falls on (a lost
    # character spoils none when it is one of the two flags between frames sent apart): the receiving end's
    # decompressor is then out of step, asks for a reset, and the rest must still come through.
    results, server_disk, characters = ppp_pair(lab, tmp_path, "-z 15", text, ("flip", 1))
    assert server_disk.read("/received") == text
    assert len(re.findall(r"bytes from", results["client ping"])) == 2
    assert slowest_echo(results["client ping"]) < 800
    assert any(f[2:4] == b"\x80\xfd" and f[4] == 15 for way in "<>" for _, f in ppp_frames(characters, way))

    # Python's zlib reads the client's compressed frames, the uncompressed ones going into its history too;
    # the client's Reset-Ack starts its stream again.
    frames = [frame for _, frame in ppp_frames(characters, ">")]
    started = next(n for n, f in enumerate(frames) if f[2:4] == b"\x80\xfd" and f[4] == 2)
    decompressor, expected, packets, compressed = zlib.decompressobj(-15), 0, [], 0
    for frame in frames[started + 1:]:
        body, protocol = frame[4:-2], frame[2] << 8 | frame[3]
        if protocol == 0x80FD and body[0] in (2, 15):
            decompressor, expected = zlib.decompressobj(-15), 0
            continue
        if protocol == 0x00FD:
            assert int.from_bytes(body[:2], "big") == expected
            data = decompressor.decompress(body[2:] + b"\x00\x00\xff\xff")
            compressed += 1
        elif protocol <= 0x3FFF and protocol != 0x00FB:
            data = (bytes([protocol]) if protocol < 0x100 else protocol.to_bytes(2, "big")) + body
            decompressor.decompress(b"\x00" + len(data).to_bytes(2, "little") + (~len(data) & 0xFFFF).to_bytes(2, "little") + data)
        else:
            continue
        expected += 1
        if data[0] == 0x21:
            packets.append(data[1:])
    assert compressed > 20
    from scapy.all import IP, TCP

    segments = {}
    for packet in packets:
        segment = IP(packet)
        if TCP in segment and segment[TCP].dport == 5000 and segment[TCP].payload:
            segments[segment[TCP].seq] = bytes(segment[TCP].payload)
    assert b"".join(segments[seq] for seq in sorted(segments)) == text


class DeflatePeer:
    """A scripted far end for `pppmini -z 15` on a host peer's line: it answers LCP, IPCP and CCP requests as
    they come, asks for Deflate with a window of 15 bits itself, and keeps a zlib stream each way, reset as
    RFC 1979 says (each way by the Configure-Ack that starts it and by each Reset-Ack)."""

    LCP, IPCP, CCP = 0xC021, 0x8021, 0x80FD
    DEFLATE = bytes([26, 4, 0x78, 0])

    def __init__(self, machine, line):
        self.machine, self.line = machine, line
        self.stream, self.handled = b"", 0
        self.received = []  # (protocol, code) of each control packet from the machine
        self.replies = []  # the sequence numbers of the echo replies decoded
        self.reset_ids = []  # of the machine's Reset-Requests
        self.ignore_resets = 0  # Reset-Requests to let go unanswered, as if lost on the line
        self.hold_ccp = False  # leave the machine's CCP requests unanswered for now
        self.held = None
        self.unacked = {}  # our requests by protocol
        self.ccp_acked = self.ccp_ours_acked = False
        self.ident = self.steps = 0
        self.new_compressor()
        self.new_decompressor()

    def new_compressor(self):
        self.compressor, self.sent = zlib.compressobj(wbits=-15), 0

    def new_decompressor(self):
        self.decompressor, self.seen = zlib.decompressobj(-15), 0

    def send(self, frame):
        self.line.sendall(ppp_encode(b"\xff\x03" + frame))

    def control(self, protocol, code, ident, data=b""):
        self.send(struct.pack(">HBBH", protocol, code, ident, 4 + len(data)) + data)

    def request(self, protocol, data=b""):
        self.ident += 1
        self.unacked[protocol] = (self.ident, data)
        if protocol == self.CCP:
            self.ccp_ours_acked = False
        self.control(protocol, 1, self.ident, data)

    def ccp_open(self):
        return self.ccp_acked and self.ccp_ours_acked

    def echo(self, seq, skip=0):
        """An echo request to the machine, compressed; `skip` frames are counted as lost on the way."""
        from scapy.all import ICMP, IP, raw

        packet = b"\x21" + raw(IP(src="10.0.1.1", dst="10.0.1.2") / ICMP(type=8, id=7, seq=seq) / (b"squeeze " * 30))
        body = self.compressor.compress(packet) + self.compressor.flush(zlib.Z_SYNC_FLUSH)
        self.sent += skip
        self.send(b"\x00\xfd" + self.sent.to_bytes(2, "big") + body[:-4])
        self.sent += 1

    def answer_ccp(self, ident, data):
        self.control(self.CCP, 2, ident, data)
        self.new_compressor()  # the machine's decompressor starts as our Ack reaches it
        self.ccp_acked = True

    def handle(self, frame):
        protocol, body = frame[2] << 8 | frame[3], frame[4:]
        if protocol == 0x00FD:
            assert int.from_bytes(body[:2], "big") == self.seen
            self.seen += 1
            self.packet(self.decompressor.decompress(body[2:] + b"\x00\x00\xff\xff"))
            return
        if protocol == 0x0021:  # sent as it is: both histories take it all the same
            data = b"\x21" + body
            self.decompressor.decompress(b"\x00" + struct.pack("<HH", len(data), ~len(data) & 0xFFFF) + data)
            self.seen += 1
            self.packet(data)
            return
        code, ident, data = body[0], body[1], body[4:]
        self.received.append((protocol, code))
        if code == 1 and protocol == self.CCP:
            if self.ccp_open():  # restarted by the machine: ours goes again too (RFC 1661)
                self.request(self.CCP, self.DEFLATE)
            self.ccp_acked = False
            if self.hold_ccp:
                self.held = ident, data
            else:
                self.answer_ccp(ident, data)
        elif code == 1:
            self.control(protocol, 2, ident, data)
        elif code == 2 and self.unacked.get(protocol, (None,))[0] == ident:
            del self.unacked[protocol]
            if protocol == self.CCP:
                self.new_decompressor()  # the machine's compressor starts as its Ack leaves
                self.ccp_ours_acked = True
        elif protocol == self.CCP and code == 14:
            self.reset_ids.append(ident)
            if self.ignore_resets:
                self.ignore_resets -= 1
            else:
                self.control(self.CCP, 15, ident)
                self.new_compressor()
        elif protocol == self.CCP and code == 15:
            self.new_decompressor()

    def packet(self, data):
        from scapy.all import ICMP, IP

        if data[0] == 0x21 and IP(data[1:]).haslayer(ICMP) and IP(data[1:])[ICMP].type == 0:
            self.replies.append(IP(data[1:])[ICMP].seq)

    def run(self, seconds):
        """Lets the machine run, answering what it sends; our unanswered requests go again each second."""
        for _ in range(int(seconds / 0.05)):
            self.steps += 1
            if self.steps % 20 == 0:
                for protocol, (ident, data) in self.unacked.items():
                    self.control(protocol, 1, ident, data)
            self.machine.run_for(0.05)
            while True:
                try:
                    self.stream += self.line.recv(65536)
                except TimeoutError:
                    break
            frames = ppp_decode(self.stream)
            for frame, good in frames[self.handled:]:
                assert good, frame.hex()
                self.handle(frame)
            self.handled = len(frames)

    def log(self):
        return self.machine.run("cat /tmp/ppp.log")


def test_pppmini_keeps_deflate_going_against_a_host_peer(lab, tmp_path):
    """pppmini's CCP against a scripted peer: its restart interval is a second however many frames come, a
    request while CCP is open makes it negotiate afresh, a lost frame makes it ask for a reset until the
    peer answers, corrupt data makes it negotiate again; after each, compressed packets flow again."""
    machine, line = host_peer(lab, tmp_path)
    machine.run("(pppmini -l -z 15 -s 19200 /dev/ttyB0 10.0.1.2:10.0.1.1 > /tmp/ppp.log 2>&1 &)")
    peer = DeflatePeer(machine, line)
    LCP, IPCP, CCP = peer.LCP, peer.IPCP, peer.CCP
    peer.hold_ccp = True
    peer.request(LCP)
    for _ in range(40):
        peer.run(0.5)
        if peer.held and LCP not in peer.unacked:
            break
    assert peer.held, peer.received
    peer.request(IPCP, bytes([3, 6, 10, 0, 1, 1]))
    # A burst of frames while its CCP request waits does not make pppmini send the request again early.
    for n in range(12):
        peer.control(LCP, 9, 100 + n, bytes(4))
    peer.run(0.6)
    assert peer.received.count((LCP, 10)) == 12
    assert peer.received.count((CCP, 1)) == 1, peer.received
    peer.hold_ccp = False
    peer.answer_ccp(*peer.held)
    peer.request(CCP, peer.DEFLATE)

    def comes_up(times):
        for _ in range(20):
            peer.run(0.5)
            log = peer.log()
            if peer.ccp_open() and "ppp0 up" in log and log.count("ccp up") == times:
                return log
        raise AssertionError((peer.log(), peer.received))

    def answered(seq, skip=0):
        peer.echo(seq, skip)
        peer.run(1.5)
        return seq in peer.replies

    comes_up(1)
    assert answered(1)

    # A request while CCP is open, as from a peer whose Ack was lost: pppmini answers it and asks again
    # itself, both streams start afresh, and compressed packets flow again.
    requests = peer.received.count((CCP, 1))
    peer.request(CCP, peer.DEFLATE)
    assert "ccp down" in comes_up(2)
    assert peer.received.count((CCP, 1)) == requests + 1
    assert answered(2)

    # A frame lost on the way: pppmini asks for a reset, and asks again when the first request goes
    # unanswered; after the Reset-Ack both streams begin again.
    peer.ignore_resets = 1
    assert not answered(3, skip=1)
    peer.run(1.5)
    assert len(peer.reset_ids) >= 2 and len(set(peer.reset_ids)) == len(peer.reset_ids), peer.reset_ids
    assert answered(4)
    # The peer's own Reset-Request is answered, and the machine's stream starts again with it.
    peer.control(CCP, 14, 77)
    assert answered(5) and (CCP, 15) in peer.received

    # Corrupt data (a block of the reserved type) is fatal for the stream: CCP is negotiated again.
    peer.send(b"\x00\xfd" + peer.sent.to_bytes(2, "big") + b"\x06")
    assert "ccp down" in comes_up(3)
    assert answered(6)


def test_pap_and_chap_against_a_host_peer(lab, tmp_path):
    """pppmini authenticates itself to a scripted peer that asks for PAP or CHAP with MD5, with the name and
    secret from a file: the network protocols wait until the peer is satisfied, and a refusal ends the link."""
    from net.serial import ppp_decode, ppp_encode

    machine, peer = host_peer(lab, tmp_path)
    name, secret = b"zorvik", b"Secret word 21"
    machine.run(f"echo '{name.decode()} {secret.decode()}' > /tmp/secret")

    def packet(protocol, code, ident, data=b""):
        return ppp_encode(b"\xff\x03" + protocol + bytes([code, ident]) + struct.pack(">H", 4 + len(data)) + data)

    LCP, IPCP, PAP, CHAP = b"\xc0\x21", b"\x80\x21", b"\xc0\x23", b"\xc2\x23"
    ipcp_request = bytes([3, 6, 10, 0, 1, 1])
    cases = [  # the peer's authentication option, whether it accepts us, whether the link comes up
        ("pap", bytes([3, 4]) + PAP, secret, True),
        ("chap", bytes([3, 5]) + CHAP + b"\x05", secret, True),
        ("chap with a wrong secret", bytes([3, 5]) + CHAP + b"\x05", b"other", False),
        ("pap with a wrong secret", bytes([3, 4]) + PAP, b"other", False),
        # A Success for another identifier answers no response of ours; the Failure for ours then counts.
        ("chap success for another identifier", bytes([3, 5]) + CHAP + b"\x05", None, False),
    ]
    for label, option, expected, comes_up in cases:
        machine.run("(pppmini -l -a /tmp/secret -s 19200 /dev/ttyB0 10.0.1.2:10.0.1.1 > /tmp/ppp.log 2>&1; "
                    "echo exit $? >> /tmp/ppp.log) &")
        stream, handled = b"", 0
        lcp_acked = ours_acked = authenticated = False
        ipcp_before_auth = ipcp_after_auth = False
        log = []
        challenge = bytes(range(16))
        settled = False
        for step in range(400):
            if step % 10 == 0 and not ours_acked:
                peer.sendall(packet(LCP, 1, 1, option))
            machine.run_for(0.05)
            while True:
                try:
                    stream += peer.recv(65536)
                except TimeoutError:
                    break
            frames = ppp_decode(stream)
            for frame, good in frames[handled:]:
                assert good, frame.hex()
                protocol, code, ident, data = frame[2:4], frame[4], frame[5], frame[8:]
                log.append((protocol.hex(), code))
                if protocol == LCP and code == 1:
                    peer.sendall(packet(LCP, 2, ident, data))
                    lcp_acked = True
                elif protocol == LCP and code == 2:
                    ours_acked = True
                    # Our IPCP request before pppmini has authenticated is not heard; then a challenge.
                    peer.sendall(packet(IPCP, 1, 1, ipcp_request))
                    if option[2:4] == CHAP:
                        peer.sendall(packet(CHAP, 1, 7, bytes([16]) + challenge + b"peer"))
                elif protocol == PAP and code == 1:
                    assert data == bytes([len(name)]) + name + bytes([len(secret)]) + secret, label
                    authenticated = expected == secret
                    peer.sendall(packet(PAP, 2 if authenticated else 3, ident, bytes([2]) + b"ok"))
                elif protocol == CHAP and code == 2:
                    assert ident == 7 and data[0] == 16 and data[17:] == name, label
                    if expected is None:
                        peer.sendall(packet(CHAP, 3, 8, b"ok") + packet(CHAP, 4, 7, b"no"))
                        continue
                    authenticated = data[1:17] == hashlib.md5(bytes([7]) + expected + challenge).digest()
                    peer.sendall(packet(CHAP, 3 if authenticated else 4, 7, b"ok"))
                elif protocol == IPCP and code == 2:
                    ipcp_after_auth = authenticated
                    ipcp_before_auth |= not authenticated
                elif protocol == IPCP and code == 1:
                    peer.sendall(packet(IPCP, 2, ident, data))
                    if authenticated and not ipcp_after_auth:
                        peer.sendall(packet(IPCP, 1, 2, ipcp_request))
            handled = len(frames)
            if settled:
                break
            # Once it has come up or ended, one more pass: its last frames may still be on the line.
            output = machine.run("cat /tmp/ppp.log")
            settled = "exit" in output or " up " in output
        assert lcp_acked and ours_acked, (label, log)
        assert not ipcp_before_auth, (label, log)
        if comes_up:
            assert "authenticated" in output and "ppp0 up 10.0.1.2 10.0.1.1" in output, (label, output, log)
            assert ipcp_after_auth, label
            peer.sendall(packet(LCP, 5, 9))
            for _ in range(40):
                machine.run_for(0.05)
                if "exit 0" in machine.run("cat /tmp/ppp.log"):
                    break
            assert "exit 0" in machine.run("cat /tmp/ppp.log"), label
        else:
            assert "refused our authentication" in output and "exit 1" in output, (label, output)
            assert " up " not in output and "authenticated" not in output, (label, output)
        try:
            while peer.recv(65536):
                pass
        except TimeoutError:
            pass


def test_pppmini_naks_a_request_crowded_with_authentication_options_once(lab, tmp_path):
    """A peer's Configure-Request full of authentication options that name no way of ours: the Nak suggests
    CHAP with MD5 once, however many there were, and pppmini goes on."""
    machine, peer = host_peer(lab, tmp_path)
    machine.run("echo 'zorvik word' > /tmp/secret")
    machine.run("(pppmini -l -a /tmp/secret -s 19200 /dev/ttyB0 10.0.1.2:10.0.1.1 > /tmp/ppp.log 2>&1; "
                "echo exit $? >> /tmp/ppp.log) &")
    # Bytes that arrive before pppmini has set the line up meet another speed and are lost: the request goes
    # once its own first request has come.
    heard = b""
    for _ in range(50):
        heard += peer_exchange(machine, peer, seconds=0.1)
        if ppp_decode(heard):
            break
    options = bytes([3, 2]) * 700
    request = b"\xff\x03\xc0\x21" + bytes([1, 1]) + struct.pack(">H", 4 + len(options)) + options
    frames = ppp_decode(peer_exchange(machine, peer, ppp_encode(request), seconds=3))
    naks = [frame for frame, good in frames if good and frame[2:5] == b"\xc0\x21\x03"]
    assert [nak[8:] for nak in naks] == [bytes([3, 5, 0xC2, 0x23, 5])], frames
    assert "exit" not in machine.run("cat /tmp/ppp.log")


LCP_PROTOCOL, IPCP_PROTOCOL = b"\xc0\x21", b"\x80\x21"


def control_frame(protocol, code, ident, data=b""):
    return ppp_encode(b"\xff\x03" + protocol + bytes([code, ident]) + struct.pack(">H", 4 + len(data)) + data)


def converse_past_lcp(machine, peer, answer, done):
    """Plays a host peer to pppmini: acknowledges its LCP requests and sends ours until pppmini acknowledges
    it, and hands every frame of another protocol to answer(protocol, code, ident, data), which returns what
    to send; for 30 seconds of the line at most, or until done()."""
    acked, stream = False, b""
    for _ in range(30):
        send = b"" if acked else control_frame(LCP_PROTOCOL, 1, 1)
        for frame, good in ppp_decode(stream):
            protocol, code, ident, data = frame[2:4], frame[4], frame[5], frame[8:]
            acked |= protocol == LCP_PROTOCOL and code == 2
            if protocol == LCP_PROTOCOL and code == 1:
                send += control_frame(LCP_PROTOCOL, 2, ident, data)
            elif protocol != LCP_PROTOCOL:
                send += answer(protocol, code, ident, data)
        if done():
            return
        stream = peer_exchange(machine, peer, send, seconds=1)


def test_pppmini_ignores_a_nak_whose_address_runs_past_the_packet(lab, tmp_path):
    """A Configure-Nak of our IPv4 address whose option says six bytes where the packet holds four: the
    rest is not taken from whatever the buffer held before, and our request goes again unchanged."""
    machine, peer = host_peer(lab, tmp_path)
    machine.run("(pppmini -l -s 19200 /dev/ttyB0 10.0.1.2:10.0.1.1 > /tmp/ppp.log 2>&1 &)")
    # A Discard-Request, which leaves 0xab 0xcd in the bytes of the buffer that the short option runs into.
    stale = control_frame(LCP_PROTOCOL, 11, 1, bytes(4) + b"\xab\xcd" + bytes(8))
    short_nak = b"\xff\x03" + IPCP_PROTOCOL + bytes([3, 0]) + struct.pack(">H", 8) + bytes([3, 6, 10, 0])
    requests = []

    def answer(protocol, code, ident, data):
        if protocol != IPCP_PROTOCOL or code != 1:
            return b""
        requests.append(data)
        return stale + ppp_encode(short_nak[:5] + bytes([ident]) + short_nak[6:])

    converse_past_lcp(machine, peer, answer, lambda: len(requests) >= 4)
    assert len(requests) >= 2 and all(r[:6] == bytes([3, 6, 10, 0, 1, 2]) for r in requests), requests


def test_pppmini_naks_a_peer_asking_for_another_address_than_its_own(lab, tmp_path):
    """A peer that asks for an IPv4 address other than the REMOTE we were given is told REMOTE, as a peer
    asking for 0.0.0.0 is; once it asks for REMOTE it is acknowledged and the unit comes up with it."""
    machine, peer = host_peer(lab, tmp_path)
    machine.run("(pppmini -l -s 19200 /dev/ttyB0 10.0.1.2:10.0.1.1 > /tmp/ppp.log 2>&1 &)")
    remote = bytes([10, 0, 1, 1])
    asked = [bytes([10, 0, 1, 9]), bytes(4), remote]  # what our successive IPCP requests ask for
    answers = []

    def answer(protocol, code, ident, data):
        if protocol != IPCP_PROTOCOL:
            return b""
        if code == 1:  # pppmini's request, acknowledged; then our first
            first = control_frame(IPCP_PROTOCOL, 1, 0x40, bytes([3, 6]) + asked[0]) if not answers else b""
            return control_frame(IPCP_PROTOCOL, 2, ident, data) + first
        answers.append((code, ident, data))
        if len(answers) < len(asked):
            return control_frame(IPCP_PROTOCOL, 1, 0x40 + len(answers), bytes([3, 6]) + asked[len(answers)])
        return b""

    converse_past_lcp(machine, peer, answer, lambda: len(answers) == len(asked))
    nak = bytes([3, 6]) + remote
    assert answers == [(3, 0x40, nak), (3, 0x41, nak), (2, 0x42, nak)], answers
    machine.run_for(1)
    assert "up 10.0.1.2 10.0.1.1" in machine.run("cat /tmp/ppp.log")

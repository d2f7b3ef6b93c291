"""SLIP over the null-modem cable between a DC7085 and a Z8530 line, and against a host program on a line's
socket for what a peer can send."""

import functools
import re
import subprocess
import threading

from net.hub import keep_running, run_side_by_side
from net.serial import RAW_IP, host_peer, peer_exchange, read_capture, slip_frames, write_pcap

A, B = "10.0.0.1", "10.0.0.2"
ESC, END = 0xDB, 0xC0
SLIP_SETUP = ("ifconfig sl0 create && (slattach -l -s 19200 {node} > /dev/null &) && sleep 1 && "
              "ifconfig sl0 inet {me} {peer} up")


def tshark(pcap, expression, field="frame.number"):
    words = ["tshark", "-r", str(pcap), "-o", "ip.check_checksum:TRUE", "-Y", expression, "-T", "fields", "-e", field]
    return subprocess.run(words, check=True, capture_output=True, text=True).stdout.split()


def test_two_machines_on_slip_with_compression(lab, tmp_path):
    from net.hub import Hub

    hub = Hub(tmp_path / "hub", members=2)
    capture = tmp_path / "dc2.txt"
    ready, sent, finished = threading.Event(), threading.Event(), threading.Event()
    results, errors = {}, []

    def server():
        machine = None
        try:
            machine = lab.power_on(lab.root_disk(), board="5000/240",
                                   options=["--serial", f"scc0b=hub:{hub.path}#cable", "--true-serial-speed"])
            machine.await_shell(seconds=120)
            machine.run(SLIP_SETUP.format(node="/dev/ttyB0", me=B, peer=A) + " && ifconfig sl0 mtu 1900")
            machine.start("nc -l 5000 > /tmp/received")
            ready.set()
            keep_running(machine, sent)
            machine.finish(seconds=300)
            results["received"] = machine.run("cksum < /tmp/received")
            results["flags"] = machine.run("ifconfig sl0")
            finished.set()
            machine.halt()
        except Exception as error:  # raised again below
            errors.append(error)
            ready.set()
            finished.set()
            if machine:
                machine.close()  # or the other machine waits for it on the hub

    def client():
        machine = None
        try:
            machine = lab.power_on(lab.root_disk(), board="5000/200",
                                   options=["--serial", f"dc2=hub:{hub.path}#cable", "--true-serial-speed"])
            machine.await_shell(seconds=120)
            machine.command("serial-capture", "dc2", capture)
            machine.run(SLIP_SETUP.format(node="/dev/tty02", me=A, peer=B) + " && ifconfig sl0 mtu 1900 link0")
            machine.run("seq 1 2000 > /tmp/sent")
            keep_running(machine, ready)
            # A packet of the largest MTU takes a second each way at 19,200 bit/s.
            results["ping"] = machine.run(f"ping -c 2 -s 300 {B} && ping -c 2 -s 1872 {B}", seconds=300)
            machine.run(f"nc -N {B} 5000 < /tmp/sent", seconds=600)
            results["sent"] = machine.run("cksum < /tmp/sent")
            sent.set()
            keep_running(machine, finished)
            machine.halt()
        except Exception as error:  # raised again below
            errors.append(error)
            sent.set()
            if machine:
                machine.close()

    run_side_by_side(hub, errors, server, client)

    assert results["received"] == results["sent"]
    assert "LINK0" in results["flags"]  # the first uncompressed TCP frame turned compression on
    assert len(re.findall(r"308 bytes from 10\.0\.0\.2", results["ping"])) == 2
    assert re.search(r"1880 bytes from 10\.0\.0\.2", results["ping"])

    characters = read_capture(capture)
    raw = bytes(byte for _, way, byte, _ in characters if way == ">")
    assert bytes([ESC, 0xDC]) in raw and bytes([ESC, 0xDD]) in raw  # 0xc0 and 0xdb in the echo data
    frames = {way: slip_frames(characters, way) for way in "<>"}
    kinds = {way: {frame[0] >> 4 for _, frame in frames[way]} for way in "<>"}
    assert {0x4, 0x7} <= kinds[">"] and any(kind & 0x8 for kind in kinds[">"])  # plain, uncompressed, compressed
    assert 0x7 in kinds["<"]  # the other side sends its slots too (its acknowledgements' time stamps change)
    compressed = [frame for _, frame in frames[">"] if frame[0] & 0x80]
    # A full segment of 1,848 bytes goes behind a few header bytes instead of 52 (with its time stamps).
    assert 1848 < max(len(frame) for frame in compressed) <= 1848 + 8
    pcap = tmp_path / "dc2.pcap"
    write_pcap(pcap, RAW_IP, [(t, frame) for way in "<>" for t, frame in frames[way] if frame[0] >> 4 == 4])
    assert len(tshark(pcap, "icmp.type == 8 && ip.len == 328")) == 2
    assert len(tshark(pcap, "icmp.type == 0 && ip.len == 1900")) >= 1
    assert tshark(pcap, "ip.checksum.status == 0 || _ws.malformed") == []


def slip_frame(packet):
    body = bytes(packet).replace(bytes([ESC]), bytes([ESC, 0xDD])).replace(bytes([END]), bytes([ESC, 0xDC]))
    return bytes([END]) + body + bytes([END])


def input_errors(machine):
    row = re.search(r"^sl0 +\d+ +\d+ +(\d+)", machine.run("netstat -i"), re.M)
    return int(row[1])


def test_a_host_peer_on_slip_and_what_it_may_send(lab, tmp_path):
    from scapy.all import ICMP, IP, raw

    machine, peer = host_peer(lab, tmp_path)
    machine.run("ifconfig sl0 create && (slattach -s 19200 /dev/ttyB0 > /dev/null &) && sleep 1 && "
                f"ifconfig sl0 inet {B} {A} up")
    exchange = functools.partial(peer_exchange, machine, peer)

    # An echo request whose data hold both special bytes; the reply comes back framed the same way.
    load = bytes(range(256))
    answer = exchange(slip_frame(IP(src=A, dst=B) / ICMP(type=8, id=7, seq=1) / load))
    replies = [IP(frame) for _, frame in slip_frames([(0, ">", byte, set()) for byte in answer], ">")]
    assert [(r[ICMP].type, r[ICMP].id, r[ICMP].load) for r in replies] == [(0, 7, load)]

    # Two bytes between frame ends go silently; a frame over the 1,900 bytes is one input error.
    errors = input_errors(machine)
    exchange(bytes([END, 0x45, 0x00, END]))
    assert input_errors(machine) == errors
    too_long = raw(IP(src=A, dst=B) / ICMP(type=8) / bytes(1901 - 28))
    assert exchange(slip_frame(too_long), seconds=2) == b""
    assert input_errors(machine) == errors + 1

    assert "EINVAL" in machine.run("ifconfig sl0 mtu 1901; ifconfig sl0 mtu 2", status=None)
    machine.run("ifconfig sl0 mtu 1900")
    assert "ENETRESET" in machine.run(f"ifconfig sl0 link1 && ping -c 1 {A}", status=None)
    machine.run("ifconfig sl0 -link1")
    machine.set_modem("scc0b", 0)
    assert "EHOSTUNREACH" in machine.run(f"ping -c 1 {A}", status=None)
    assert "sl0: no carrier and not local" in machine.log
    machine.set_modem("scc0b", 1)

    # With the debug flag, three escapes a second apart close the line, and the unit goes down.
    machine.run("ifconfig sl0 debug")
    for _ in range(3):
        exchange(b"\x1b", seconds=1.2)
    assert "UP" not in machine.run("ifconfig sl0").split("<")[1].split(">")[0].split(",")
    assert "ENETDOWN" in machine.run(f"ping -c 1 {A}", status=None)

"""Asynchronous PPP between a DC7085 and a Z8530 line on the null-modem cable, each end run by pppmini, with the
line's capture judged by tshark."""

import hashlib
import random
import re
import subprocess
import threading

from net.hub import Hub
from net.serial import PPP_HDLC, raw_ppp_frames, read_capture, ppp_frames, write_pcap

A, B = "10.0.1.1", "10.0.1.2"
FLAG, ESCAPE = 0x7E, 0x7D
DATA = random.Random(21).randbytes(32 * 1024)  # every byte value, many times


def keep_running(machine, event):
    while not event.is_set():
        machine.run_for(0.2)


def start_ppp(machine, node, me, peer):
    machine.run(f"(pppmini -l -s 19200 {node} {me}:{peer} > /tmp/ppp.log 2>&1 &)")
    for _ in range(100):
        if " up " in machine.run("cat /tmp/ppp.log"):
            return
        machine.run_for(0.5)
    raise AssertionError("the link did not come up: " + machine.run("cat /tmp/ppp.log"))


def tshark(pcap, expression, field="frame.number"):
    words = ["tshark", "-r", str(pcap), "-o", "ppp.fcs_type:16-Bit", "-o", "ip.check_checksum:TRUE", "-Y",
             expression, "-T", "fields", "-e", field]
    return subprocess.run(words, check=True, capture_output=True, text=True).stdout.split()


def test_two_machines_run_ppp_over_the_cable(lab, tmp_path):
    hub = Hub(tmp_path / "hub", members=2)
    capture = tmp_path / "dc2.txt"
    ready, sent, finished = threading.Event(), threading.Event(), threading.Event()
    results, errors, disks = {}, [], {}

    def server():
        machine = None
        try:
            disks["server"] = lab.root_disk()
            machine = lab.power_on(disks["server"], board="5000/240",
                                   options=["--serial", f"scc0b=hub:{hub.path}#cable", "--true-serial-speed"])
            machine.await_shell(seconds=120)
            keep_running(machine, ready)  # the client's capture starts first
            start_ppp(machine, "/dev/ttyB0", B, A)
            results["server ping"] = machine.run(f"ping -c 2 {A}", seconds=120)
            machine.start("nc -l 5000 > /received")
            results["listening"] = True
            keep_running(machine, sent)
            machine.finish(seconds=600)
            results["stats"] = machine.run("netstat -i")
            finished.set()
            machine.halt()
        except Exception as error:  # raised again below
            errors.append(error)
            results["listening"] = True
            finished.set()
            if machine:
                machine.close()  # or the other machine waits for it on the hub

    def client():
        machine = None
        try:
            machine = lab.power_on(lab.root_disk({"/sent": DATA}), board="5000/200",
                                   options=["--serial", f"dc2=hub:{hub.path}#cable", "--true-serial-speed"])
            machine.await_shell(seconds=120)
            machine.command("serial-capture", "dc2", capture)
            ready.set()
            start_ppp(machine, "/dev/tty02", A, B)
            results["client ping"] = machine.run(f"ping -c 2 -s 300 {B}", seconds=120)
            while not results.get("listening"):
                machine.run_for(0.2)
            machine.run(f"nc -N {B} 5000 < /sent", seconds=900)
            sent.set()
            keep_running(machine, finished)
            machine.halt()
        except Exception as error:  # raised again below
            errors.append(error)
            ready.set()
            sent.set()
            if machine:
                machine.close()

    threads = [threading.Thread(target=server), threading.Thread(target=client)]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        hub.close()
    if errors:
        raise errors[0]

    assert len(re.findall(r"bytes from 10\.0\.1\.2", results["client ping"])) == 2
    assert len(re.findall(r"bytes from 10\.0\.1\.1", results["server ping"])) == 2
    assert hashlib.sha256(disks["server"].read("/received")).digest() == hashlib.sha256(DATA).digest()

    characters = read_capture(capture)
    frames = [frame for way in "<>" for frame in ppp_frames(characters, way)]
    pcap = tmp_path / "dc2.pcap"
    write_pcap(pcap, PPP_HDLC, sorted(frames))
    assert len(tshark(pcap, "ppp.fcs.status == \"Good\"")) == len(frames)
    assert tshark(pcap, "ppp.fcs.status == \"Bad\" || _ws.malformed") == []
    assert {"1", "2"} <= set(tshark(pcap, "lcp", "ppp.code")) and tshark(pcap, "ipcp && ppp.code == 2")
    assert len(tshark(pcap, "icmp.type == 0")) == 4
    # With the default map the control characters, the escape and the flag only ever travel escaped.
    for raw in raw_ppp_frames(characters, ">"):
        assert all(byte >= 0x20 and byte != FLAG for byte in raw)
        for n, byte in enumerate(raw):
            if byte == ESCAPE:
                assert raw[n + 1] ^ 0x20 in set(range(0x20)) | {ESCAPE, FLAG}

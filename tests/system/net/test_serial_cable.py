"""Serial cables: a null-modem cable between two machines on the hub, and a host program on a line's socket,
with the faults and the capture that the cable takes."""

import functools
import socket

from machine import pattern
from net.hub import Hub, run_side_by_side
from net.serial import read_capture, raw_ppp_frames, ppp_frames, slip_frames

TIOCM_DTR, TIOCM_CAR = 0x2, 0x40


def test_two_machines_on_a_null_modem_cable(lab, tmp_path):
    hub = Hub(tmp_path / "hub", members=2)
    capture = tmp_path / "dc2.txt"
    sides = {
        # Without flow control the kernels keep up only with the true speed. The 5000/200's DC7085 sends a pattern, then four characters at another speed, then hangs up.
        "dc7085": (dict(board="5000/200", options=["--serial", f"dc2=hub:{hub.path}#cable", "--true-serial-speed"]),
                   "/tests/tty/port /dev/tty02 speed 19200 write 10000 sleep 3000 speed 9600 write 4 sleep 500 "
                   "speed 19200 break 1 sleep 100 break 0 sleep 500"),
        # The 5000/240's Z8530 reads it, and sees the carrier come from the other's DTR.
        "z8530": (dict(board="5000/240", options=["--serial", f"scc0b=hub:{hub.path}#cable", "--true-serial-speed"]),
                  "/tests/tty/port /dev/ttyB0 cflag 32768 speed 19200 read 10000 modem 0 print 4 print 1 sleep 3000 "
                  "modem 0"),
    }
    outputs, errors = {}, []

    def play(name):
        options, command = sides[name]
        try:
            machine = lab.power_on(lab.root_disk(), **options)
            machine.await_shell(seconds=120)
            if name == "dc7085":
                machine.command("serial-capture", "dc2", capture)
            outputs[name] = machine.run(command, seconds=300)
            machine.halt()
        except Exception as error:  # raised again below
            errors.append(error)

    run_side_by_side(hub, errors, *(functools.partial(play, name) for name in sides))
    assert "error" not in outputs["dc7085"], outputs["dc7085"]
    reader = outputs["z8530"]
    assert "error" not in reader, reader
    modem_before, printed, modem_after = reader.split("[modem] ")[1][:2], reader.split("[print] ")[1][:8], \
        reader.split("[modem] ")[2].strip()
    assert int(modem_before, 16) & TIOCM_CAR
    assert printed == "00000000"  # speeds that differ give framing errors
    assert reader.split("[print] ")[2][:2] == "00"  # the break
    assert not int(modem_after, 16) & TIOCM_CAR  # the other end closed its line, dropping DTR
    sent = bytes(byte for _, way, byte, _ in read_capture(capture) if way == ">")
    assert sent == pattern(10000, 1) + pattern(4, 1)


def test_a_host_program_on_the_line_and_the_cable_faults(lab, tmp_path):
    path = str(tmp_path / "scc0b")
    capture = tmp_path / "scc0b.txt"
    machine = lab.boot(board="5000/240", options=["--serial", f"scc0b=socket:{path}", "--true-serial-speed"])
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.connect(path)
    machine.command("serial-capture", "scc0b", capture)
    machine.start("/tests/tty/port /dev/ttyB0 speed 19200 read 5000 write 5000 print 3 sleep 1000 modem 0")
    machine.expect("[read]")  # setting the speed flushed the input
    peer.sendall(pattern(5000, 1))
    machine.expect("[write]")
    received = b""
    while len(received) < 5000:
        machine.run_for(0.1)
        peer.settimeout(0.01)
        try:
            received += peer.recv(65536)
        except TimeoutError:
            pass
    assert received == pattern(5000, 1)
    machine.expect("[print] ")
    # In order: a flipped bit, a lost character, an inserted one; then the carrier goes after two more.
    for fault, byte in ((["flip", 1, 0x01], 0x10), (["drop", 1], 0x20), (["insert", 1, 0x55], 0x30)):
        machine.command("serial-fault", "scc0b", *fault)
        peer.sendall(bytes([byte]))
        machine.run_for(0.05)
    machine.expect("[sleep]")
    assert machine.before.startswith("115530\n"), machine.before
    machine.command("serial-fault", "scc0b", "carrier", 1)
    peer.sendall(b"\x40")
    output = machine.finish()
    assert not int(output.split("[modem] ")[1].split()[0], 16) & TIOCM_CAR
    characters = read_capture(capture)
    assert bytes(b for _, way, b, _ in characters if way == "<") == pattern(5000, 1) + b"\x11\x55\x30\x40"
    assert bytes(b for _, way, b, _ in characters if way == ">") == pattern(5000, 1)
    times = [t for t, way, _, _ in characters if way == ">"]
    assert times == sorted(times)


def test_captures_unframe_ppp_and_slip(tmp_path):
    capture = tmp_path / "line.txt"
    capture.write_text("0.1 > 7e\n0.1 > ff\n0.1 > 7d\n0.1 > 23\n0.2 > 7e\n0.3 > 41\n0.3 > 7d\n0.3 > 7e\n"
                       "0.35 > 7d\n0.35 > 7d\n0.35 > 7d\n0.35 > 60\n0.35 > 42\n0.36 > 7e\n"
                       "0.4 < c0\n0.4 < 45\n0.4 < db\n0.4 < dc\n0.4 < db\n0.4 < dd\n0.5 < c0\n")
    characters = read_capture(capture)
    # The escape before the flag aborts the second; in the third an escaped escape is 0x5d.
    assert ppp_frames(characters, ">") == [(0.2, b"\xff\x03"), (0.36, b"\x5d\x40\x42")]
    assert raw_ppp_frames(characters, ">") == [b"\xff\x7d\x23", b"\x41\x7d", b"\x7d\x7d\x7d\x60\x42"]
    assert slip_frames(characters, "<") == [(0.5, b"\x45\xc0\xdb")]

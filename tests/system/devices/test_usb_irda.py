"""IrDA on the SigmaTel bridge, which leaves SIR framing to the host: the frame the guest writes is judged by
tshark's SIR dissector, and the frame the test sends, built with crcmod's X.25 check, reaches the reader."""

import re

import pytest
import struct
import subprocess

import crcmod.predefined

from devices.test_usb import (
    config,
    script,
    unplug_under_a_stopped_reader,
    unplug_under_a_user,
    unplug_while_waiting,
    usb_boot,
)

x25 = crcmod.predefined.mkCrcFun("x-25")
STATUS_IDLE = {"bmRequestType": 0xC0, "bRequest": 1, "wValue": 0, "wIndex": 5, "reply": "00"}
WRITES = {"bmRequestType": 0x40, "bRequest": 3, "wValue": "*", "wIndex": "*", "reply": "ack"}
BRIDGE = {"device": {"vendor": 0x066F, "product": 0x4200},
          "configurations": [config("09 04 00 00 02 ff 00 00 00", "07 05 81 02 40 00 00", "07 05 02 02 40 00 00")],
          "rules": [STATUS_IDLE, WRITES],
          # The line is quiet: every read gets an empty packet until the test queues bytes.
          "endpoints": {"1": {"idle": ""}}}


def sir(data, ebofs=0):
    def escape(b):
        return bytes([0x7D, b ^ 0x20]) if b in (0xC0, 0xC1, 0x7D) else bytes([b])
    fcs = x25(data)
    body = b"".join(escape(b) for b in data + fcs.to_bytes(2, "little"))
    return b"\xff" * ebofs + b"\xc0" + body + b"\xc1"


def sir_pcap(path, frames):
    """Frames in a capture of link type 147, the first of the user types."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 147))
        for n, frame in enumerate(frames):
            f.write(struct.pack("<IIII", n, 0, len(frame), len(frame)) + frame)


def test_frames_each_way(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'bridge', BRIDGE)}")
    assert "ustir0 at uhub1 port 1\n" in machine.log, machine.log[-2000:]
    assert "irframe0 at ustir0: SIR, MIR, FIR\n" in machine.log, machine.log[-2000:]
    machine.command("usb-log", "r.1")
    machine.start("/tests/usb/irda a_frame_each_way")
    machine.run_for(2)
    # The test's frame, split over two USB packets with noise before it and a bad frame after.
    incoming = sir(bytes([0x10, 0xC0, 0x7D, 0x20]), ebofs=2)
    machine.command("usb-queue", "r.1", "1", "aa55" + incoming[:5].hex(), incoming[5:].hex(),
                    sir(b"\x01\x02")[:-3].hex() + "00c1")
    machine.expect("10c07d20\n")
    machine.finish()
    log = machine.command("usb-log", "r.1")
    stream = b"".join(bytes.fromhex(d) for d in re.findall(r"\d+:out:2:(\w+)", log))
    assert stream[:2] == b"\x55\xaa"
    length = int.from_bytes(stream[2:4], "little")
    frame = stream[4:4 + length]
    # At the default 12 extra BOFs, the frame as crcmod and the escaping rules make it.
    assert frame == sir(bytes([0xC0, 0xC1, 0x7D, 0x42]), ebofs=12)
    capture = tmp_path / "sir.pcap"
    sir_pcap(capture, [frame])
    fields = subprocess.run(
        ["tshark", "-r", str(capture), "-o", 'uat:user_dlts:"User 0 (DLT=147)","sir","0","","0",""',
         "-T", "fields", "-E", "separator=,", "-e", "sir.fcs.status", "-e", "sir.length", "-e", "irlap.a",
         "-e", "irlap.c", "-e", "data.data", "-e", "_ws.malformed"],
        capture_output=True, text=True, check=True).stdout.strip().split(",")
    # A good check sequence; the unescaped payload read as IrLAP: address c0, control c1, then 7d 42.
    assert fields == ["1", "4", "0xc0", "0xc1", "7d42", ""], fields
    # The speed registers at open: 9600 is 0x2077, low byte to register 2, high byte | 2 to register 1.
    assert re.search(r"\d+:setup:0:4003770002000000 \d+:setup:0:4003220001000000", log), log


def test_frames_back_in_any_cut(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'bridge', BRIDGE)}")
    machine.start("/tests/usb/irda frames_back")
    machine.run_for(2)
    first, second, third = b"\x01\x02\x03", b"\xc0\x7d", bytes(range(40))
    bad = bytearray(sir(b"\x55\x66"))
    bad[-2] ^= 0x01  # the check sequence no longer fits
    split = sir(third)
    # Two frames in one transfer, one over two transfers, one with a bad check, one of a single byte.
    machine.command("usb-queue", "r.1", "1", (sir(first) + sir(second)).hex(), split[:20].hex(),
                    split[20:].hex(), bytes(bad).hex(), "c042c1")
    assert machine.finish() == f"{first.hex()}\n{second.hex()}\n{third.hex()}\nok frames_back\n"


def test_parameters_are_checked(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'bridge', BRIDGE)}")
    machine.guest("usb/irda", "parameters_are_checked")


def counted(line, size=64):
    """Line bytes in interrupt packets that each begin with their count."""
    return [bytes([len(line[i:i + size - 1])]) + line[i:i + size - 1] for i in range(0, len(line), size - 1)]


ONE_SPEED_BRIDGE = {"device": {"vendor": 0x07C0, "product": 0x4200},
                    "configurations": [config("09 04 00 00 02 ff 00 00 00", "07 05 81 03 40 00 01",
                                              "07 05 02 03 40 00 01")],
                    "endpoints": {"1": {"idle": ""}}}


def test_the_one_speed_bridge_turns_around(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'udsir', ONE_SPEED_BRIDGE)}")
    assert "udsir0 at uhub1 port 1 configuration 1 interface 0\n" in machine.log, machine.log[-2000:]
    assert "irframe0 at udsir0: SIR\n" in machine.log
    machine.command("usb-log", "r.1")
    machine.start("/tests/usb/irda turns_around_twice")
    for round in (1, 2):
        machine.run_for(1)
        stream = b"".join(bytes.fromhex(d) for d in re.findall(r"\d+:out:2:(\w+)", machine.command("usb-log", "r.1")))
        # The frame alone, with no header, at no extra BOFs.
        assert stream == sir(bytes([0xA0, round])), stream.hex()
        # A line of noise and the answer, spread over packets with their counts; a count past the packet is cut.
        packets = counted(b"\x00\x11" + sir(bytes([0xB0, round])), size=4)
        machine.command("usb-queue", "r.1", "1", *(p.hex() for p in packets), "ff00")
        machine.expect(f"b0{round:02x}\n")
    machine.finish()


# The IrDA class descriptor: version 1.00, minimum turnaround 0x01, 2400 to 115200 bit/s.
IRDA_DESCRIPTOR = "0c21" "0001" "0101" "01" "3f00" "01" "00" "00"


def class_bridge(descriptor_inside=False, vendor=0x6666, product=0x0101, release=None, interface="09 04 00 00 02 fe 02 00 00"):
    descriptors = [interface, "07 05 81 02 40 00 00", "07 05 02 02 40 00 00"]
    rules = [{"bmRequestType": 0xA1, "bRequest": 6, "wValue": 0x2100, "wIndex": 0,
              "reply": "stall" if descriptor_inside else IRDA_DESCRIPTOR},
             {"bmRequestType": 0x40, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}]
    if descriptor_inside:
        descriptors.insert(1, IRDA_DESCRIPTOR)
        rules.append({"bmRequestType": 0x80, "bRequest": 6, "wValue": 0x2100, "wIndex": 0, "reply": "stall"})
    device = {"vendor": vendor, "product": product}
    if release is not None:
        device["release"] = release
    return {"device": device, "configurations": [config(*descriptors)], "rules": rules}


def bulk_out(machine):
    return re.findall(r"\d+:out:2:(\w+)", machine.command("usb-log", "r.1"))


def test_a_class_bridge_frames_for_itself(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'uirda', class_bridge(descriptor_inside=True))}")
    assert "uirda0 at uhub1 port 1 configuration 1 interface 0\n" in machine.log, machine.log[-2000:]
    assert "uirda0: USB-IrDA protocol version 1.00\n" in machine.log
    assert "irframe0 at uirda0: SIR\n" in machine.log
    machine.command("usb-log", "r.1")
    machine.start("/tests/usb/irda class_bridge")
    machine.run_for(1)
    # A frame of its header alone is skipped; the next one's bytes after the header reach the reader.
    machine.command("usb-queue", "r.1", "1", "00", "00a1a2a3")
    machine.expect("a1a2a3\n")
    machine.finish()
    # At open 9600 and the 48-BOF code (0x12); the size alone sends nothing; 115200 (0x06); 24 BOFs, which
    # the driver always asks as 48 (0x16); then the frame behind a header of no change.
    assert bulk_out(machine) == ["12", "06", "16", "0001020304"]


def sigmatel_image(marker=b"STMP"):
    return bytes(20) + b"\x1a" + marker + bytes(range(256)) * 10


@pytest.mark.parametrize("marker", [b"STMP", b"XXXX"])
def test_sigmatel_firmware_and_writes(lab, tmp_path, marker):
    disk = lab.root_disk({"/libdata/firmware/stuirda/42100101.sb": sigmatel_image(marker)})
    bridge = class_bridge(vendor=0x066F, product=0x4210, release=0x0101, interface="09 04 00 00 02 ff 00 00 00")
    machine = lab.boot(disk, options=["--card", "1:TC-USB:switches=9", "--usb", "r:hub",
                                      "--usb", f"r.1:script:{script(tmp_path, 'stuirda', bridge)}"])
    log = machine.log
    assert "stuirda0: needing to download firmware\n" in log, log[-3000:]
    assert "stuirda0: Attempting to load firmware 42100101.sb\n" in log
    if marker != b"STMP":
        assert "stuirda0: Bad firmware\n" in log and "irframe0" not in log, log[-3000:]
        return
    # The payload after the marker, in pieces of 1023 bytes after the switch to download mode.
    chunks = bulk_out(machine)
    payload = b"".join(bytes.fromhex(c) for c in chunks)
    assert payload == bytes(range(256)) * 10
    assert "stuirda0: written 2560\n" in log
    assert "irframe0 at stuirda0: SIR\n" in log
    machine.start("/tests/usb/irda sigmatel_writes")
    machine.run_for(1)
    # Its frames come behind a 3-byte header.
    machine.command("usb-queue", "r.1", "1", "000000", "000000b1b2")
    machine.expect("b1b2\n")
    machine.finish()
    writes = [bytes.fromhex(w) for w in bulk_out(machine)]
    frames, packet = [], b""
    for w in writes:  # 64-byte packets, the last of each transfer short
        packet += w
        if len(w) < 64:
            frames.append(packet)
            packet = b""
    # Open sends 0x12 first; then 128 bytes as 132, 512 as 515, 5 as 8.
    assert [len(f) for f in frames] == [1, 132, 515, 8], [len(f) for f in frames]
    assert frames[1][:3] == b"\x00\x01\x07" and frames[2][:3] == b"\x00\x00\x07"


@pytest.mark.parametrize("driver", ["ustir", "udsir", "uirda"])
def test_an_unplug_ends_a_waiting_read(lab, tmp_path, driver):
    bridge = {"ustir": BRIDGE, "udsir": ONE_SPEED_BRIDGE, "uirda": class_bridge(descriptor_inside=True)}[driver]
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, driver, bridge)}")
    assert f"irframe0 at {driver}0" in machine.log, machine.log[-2000:]
    output = unplug_under_a_user(machine, "dd if=/dev/irframe0 of=/dev/null bs=4096 count=1", driver)
    assert "Input/output error" in output
    assert "irframe0 detached" in machine.log or "irframe0: detached" in machine.log


@pytest.mark.parametrize("driver", ["ustir", "udsir", "uirda"])
def test_an_unplug_ends_a_waiting_poll(lab, tmp_path, driver):
    bridge = {"ustir": BRIDGE, "udsir": ONE_SPEED_BRIDGE, "uirda": class_bridge(descriptor_inside=True)}[driver]
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, driver, bridge)}", kernel="TEST")
    unplug_while_waiting(machine, "/tests/usb/irda a_poller_when_the_bridge_goes", "r.1")
    assert re.search(rf"\b{driver}0:? detached\n", machine.log), machine.log[-2000:]
    machine.halt()


def test_an_unplug_waits_for_a_stopped_reader(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'uirda', class_bridge(descriptor_inside=True))}",
                       kernel="TEST")
    unplug_under_a_stopped_reader(machine, "/tests/usb/irda a_stopped_reader_when_the_bridge_goes", "r.1", "uirda0")
    machine.halt()


def test_a_detach_ends_a_waiting_poll(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'uirda', class_bridge(descriptor_inside=True))}",
                       kernel="TEST")
    machine.guest("usb/irda", "a_poller_when_the_driver_goes")
    assert "uirda0: detached" in machine.log
    machine.halt()

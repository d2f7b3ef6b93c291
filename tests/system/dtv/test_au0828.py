"""The AU0828 receiver on its model: the bridge's children, the chips' set-up reaching them whole through
the bridge's I2C engine, an ffmpeg transport stream read whole through the DVR node with its sections
judged by tshark, and the demultiplexer's section filter and PID selection on such a stream."""

import re
import subprocess

from dtv import test_em28xx as em28xx
from dtv.test_xc5000 import PATH, firmware

CARD = ["--card", "1:TC-USB:switches=9"]
PACKET = 188


def test_au0828_attaches_its_children(lab):
    machine = lab.boot(options=[*CARD, "--usb", "r:au0828:board=950q"])
    machine.run("sleep 1")
    log = machine.log
    assert "auvitek0 at uhub0 port 1: AU0828\n" in log
    assert "dtv0 at auvitek0: WinTV HVR-950Q [ATSC]\n" in log
    assert "video0 at auvitek0: WinTV HVR-950Q\n" in log
    assert "uaudio0 at auvitek0 port 1 configuration 1 interface 1\n" in log
    # The bridge's sound interface is a USB audio device of its own: the line input, recorded.
    assert "audio0 at uaudio0: capture\n" in log
    assert "record.line=" in machine.run("sound -m /dev/mixer0 mixer")
    assert "xc5k: couldn't open firmware 'xc5k/dvb-fe-xc5000-1.6.114.fw' (error=2)\n" in log
    machine.guest("dtv/au0828", "the_frontend_needs_the_firmware")
    writes = machine.command("i2c-log", "r").split()
    demodulator = [w for w in writes if w.startswith("47:")]
    # Every write the demodulator was sent is one whole 3-byte register write.
    assert demodulator and all(len(w) == 3 + 6 and int(w[3:5], 16) & 0x80 for w in demodulator)
    machine.halt()


def test_the_stream_arrives_whole_through_the_dvr(lab, tmp_path):
    ts = tmp_path / "in.ts"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                    "-f", "lavfi", "-i", "sine=frequency=440", "-t", "2", "-c:v", "mpeg2video", "-c:a", "mp2",
                    "-f", "mpegts", str(ts)], check=True)
    source = ts.read_bytes()
    assert len(source) % PACKET == 0
    disk = lab.root_disk({PATH: firmware()})
    machine = lab.boot(disk, options=[*CARD, "--usb", f"r:au0828:board=950q,ts={ts}"])
    machine.command("i2c-set", "r", "0x47", "0x088", "3")  # locked
    machine.command("i2c-set", "r", "0x47", "0x311", "50")  # the SNR byte: 12.5 dB
    machine.guest("dtv/au0828", "frontend_and_the_whole_stream", seconds=600)
    writes = machine.command("i2c-log", "r").split()
    machine.guest("dtv/au0828", "analog_inputs_and_tuning")
    analog = [bytes.fromhex(w[3:]) for w in machine.command("i2c-log", "r").split() if w.startswith("61:")]
    machine.halt()

    # Once the root was mounted the tuner's firmware went through the bridge: each 100-byte write of the
    # file as its register and 62 bytes, then its register and the other 36.
    tuner = [bytes.fromhex(w[3:]) for w in writes if w.startswith("61:")]
    pieces = [w for w in tuner if len(w) > 4]
    wanted = []
    for i in range(40):
        data = bytes((i + 2 + k) & 0xff for k in range(98))
        wanted += [bytes([0x01, i]) + data[:62], bytes([0x01, i]) + data[62:]]
    assert pieces == wanted
    # 8-VSB at 473 MHz: the demodulator's table and its 6 MHz intermediate frequency, whole 3-byte writes
    # in order, then the tuner's registers.
    demodulator = [w[3:] for w in writes if w.startswith("47:") and len(w) == 3 + 6]
    vsb = ["809084", "c09211", "a00500"] + [f"8{r}{v}" for r, v in (
        pair.split("=") for pair in "091=80 0a3=0c 0a4=e8 081=c4 0a5=40 0a7=40 0a6=67 262=20 21c=30 0d8=1a 227=a0 "
        "121=ff 0a8=f0 0a9=05 0aa=77 0ab=f0 0ac=05 0ad=77 0ae=41 0af=66 21b=cc 21d=80 0a4=e8 231=13 0b5=fb 0b6=8e "
        "0b7=39".split())]
    assert len(vsb) == 27 + 3
    assert any(demodulator[i:i + len(vsb)] == vsb for i in range(len(demodulator))), demodulator
    registers = [(int.from_bytes(w[:2], "big"), int.from_bytes(w[2:], "big")) for w in tuner if len(w) == 4]
    assert registers[-6:] == [(13, 0), (1, 0x8002), (2, 0x00c0), (5, 6144), (11, 0x008a), (16, 30160)], registers

    # Analog: 100 MHz from the air, the same from cable once the input changes, then the lowest frequency,
    # each in the tuner's 15.625 kHz steps.
    analog = [(int.from_bytes(w[:2], "big"), int.from_bytes(w[2:], "big")) for w in analog if len(w) == 4]
    assert [v for r, v in analog if r == 13] == [0, 1, 1], analog
    assert [v for r, v in analog if r == 16] == [6400, 6400, 704 * 4], analog
    rate = re.search(r"dvr: (\d+) bytes in (\d+) ms, (\d+) KB/s", machine.log)
    assert rate, "the guest reports its rate"
    print(rate.group(0))
    got = disk.read("/dvr.ts")
    looped = source * (len(got) // len(source) + 1)
    assert got == looped[:len(got)]
    # The sections of what arrived, with their CRCs checked by tshark: the PAT, PMT and SDT are there and
    # every one is good.
    received = tmp_path / "dvr.ts"
    received.write_bytes(got)
    fields = subprocess.run(["tshark", "-r", str(received), "-o", "mpeg_sect.verify_crc:TRUE", "-T", "fields",
                             "-e", "mp2t.pid", "-e", "mpeg_sect.crc.status"],
                            check=True, capture_output=True, text=True).stdout.splitlines()
    sections = [line.split("\t") for line in fields if line.split("\t")[-1]]
    assert {int(pid, 16) for pid, _ in sections} >= {0x0000, 0x0011, 0x1000}
    assert all(status == "1" for _, status in sections)


def sections_of(ts, pid):
    """The sections that start in the packets of that PID, one a packet, with the packets' numbers."""
    found = []
    for number in range(len(ts) // PACKET):
        p = ts[number * PACKET:(number + 1) * PACKET]
        if (p[1] & 0x1f) << 8 | p[2] != pid or not p[1] & 0x40:
            continue
        at = 5 + p[4]  # after the pointer field
        length = ((p[at + 1] & 0x0f) << 8 | p[at + 2]) + 3
        found.append((number, at, p[at:at + length]))
    return found


def saved_sections(data):
    sections = []
    while data:
        length = int.from_bytes(data[:2], "little")
        sections.append(data[2:2 + length])
        data = data[2 + length:]
    return sections


def test_sections_and_a_pid_through_the_demultiplexer(lab, tmp_path):
    ts = tmp_path / "in.ts"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                    "-f", "lavfi", "-i", "sine=frequency=440", "-t", "2", "-c:v", "mpeg2video", "-c:a", "mp2",
                    "-f", "mpegts", str(ts)], check=True)
    source = bytearray(ts.read_bytes())
    # The third table's CRC is spoiled.
    number, at, section = sections_of(source, 0)[2]
    source[number * PACKET + at + len(section) - 1] ^= 0x01
    ts.write_bytes(source)
    fields = subprocess.run(["tshark", "-r", str(ts), "-o", "mpeg_sect.verify_crc:TRUE", "-Y", "mp2t.pid == 0",
                             "-T", "fields", "-e", "frame.number", "-e", "mpeg_sect.crc.status"],
                            check=True, capture_output=True, text=True).stdout.split()
    status = dict(zip(map(int, fields[::2]), fields[1::2]))
    tables = sections_of(source, 0)
    good = {bytes(s) for n, _, s in tables if status[n + 1] == "1"}
    bad = {bytes(s) for n, _, s in tables if status[n + 1] != "1"}
    assert len(bad) == 1 and len(good) >= 1 and sum(status[n + 1] != "1" for n, _, _ in tables) == 1

    disk = lab.root_disk({PATH: firmware()})
    machine = lab.boot(disk, options=[*CARD, "--usb", f"r:au0828:board=950q,ts={ts}"])
    machine.guest("dtv/au0828", "sections_and_the_video_pid", seconds=600)
    machine.guest("dtv/au0828", "the_last_close_of_a_twice_opened_frontend_closes_the_receiver", seconds=600)
    machine.halt()
    checked = saved_sections(disk.read("/checked.sec"))
    unchecked = saved_sections(disk.read("/unchecked.sec"))
    assert set(checked) <= good, "a section tshark calls bad passed the CRC check"
    assert set(unchecked) <= good | bad and bad <= set(unchecked)

    # The video PID's packets, in order, from wherever the stream stood when the filter started.
    video = b"".join(source[i:i + PACKET] for i in range(0, len(source), PACKET)
                     if (source[i + 1] & 0x1f) << 8 | source[i + 2] == 0x100)
    got = disk.read("/video.ts")
    looped = video * (len(got) // len(video) + 2)
    start = looped.find(got[:PACKET * 4])
    assert 0 <= start and start % PACKET == 0
    assert got == looped[start:start + len(got)]


def test_the_other_board(lab):
    machine = lab.boot(options=[*CARD, "--usb", "r:au0828:board=850"])
    machine.run("sleep 1")
    assert "dtv0 at auvitek0: WinTV HVR-850 [ATSC]\n" in machine.log
    assert "video0 at auvitek0: WinTV HVR-850\n" in machine.log
    machine.halt()


def test_an_i2c_engine_that_never_finishes(lab):
    """Each of the bridge's I2C waits runs out: the demodulator is not set up, the attach ends, and the
    frontend cannot be opened."""
    machine = lab.boot(options=[*CARD, "--usb", "r:au0828:board=950q,i2c-hang"])
    machine.run("sleep 1")
    assert "auvitek0: couldn't initialize decoder\n" in machine.log
    machine.guest("dtv/au0828", "the_frontend_needs_the_firmware")
    machine.halt()


def test_readers_when_the_receiver_goes(lab):
    # The test kernel fills freed memory with a pattern, which a reader left on the gone unit would meet.
    disk = lab.root_disk({PATH: firmware()})
    machine = lab.boot(disk, kernel="TEST", options=[*CARD, "--usb", "r:au0828:board=950q"])
    machine.start("/tests/dtv/au0828 readers_when_the_receiver_goes")
    machine.expect("waiting\n", 60)
    machine.command("usb-unplug", "r")
    machine.finish(60)
    assert "dtv0: detached\n" in machine.log


def test_a_write_given_its_data_apart_sends_it_after_the_command(lab):
    em28xx.check_writes_given_apart(lab, "r:au0828:board=950q", "auvitek_writes_the_data_after_the_command", "47")

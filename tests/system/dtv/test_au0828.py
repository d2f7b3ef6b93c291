"""The AU0828 receiver on its model: the bridge's children, the AU8522's set-up reaching the chip whole
through the bridge's I2C engine, and an ffmpeg transport stream read whole through the DVR node, its
sections judged by tshark."""

import re
import subprocess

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
    machine.guest("dtv/au0828", "frontend_and_the_whole_stream", seconds=600)
    machine.halt()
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

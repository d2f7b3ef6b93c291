"""Adaptive multi-rate retry on the software radio's air, as the radiotap rates of the air's capture show
them: a station of an access point (both clones of one guest) sends a stream of unicast frames; over a
clean air its rate climbs from 1 to 54 Mb/s, with 30 % of frames and acknowledgements lost it steps down, and
when the losses end it climbs again."""

import re
import shutil
import subprocess

import pytest

if not shutil.which("tshark"):
    pytest.skip("tshark is not installed", allow_module_level=True)

CAPTURE = "/air.pcap"
# Datagrams to an address that stands for the access point, in as many frames as the MTU makes them.
STREAM = "dd if=/dev/zero bs=1400 count=1500 2> /dev/null | nc -u -w 1 10.0.7.9 9"
PAUSE = 20  # seconds between the phases: the capture's gaps tell them apart


def phases(path, station):
    rows = subprocess.run(["tshark", "-n", "-r", str(path), "-Y", f"wlan.fc.type == 2 && wlan.ta == {station}",
                           "-T", "fields", "-e", "frame.time_relative", "-e", "radiotap.datarate"],
                          capture_output=True, text=True, timeout=120, check=True).stdout.split("\n")
    split, last = [[]], None
    for row in filter(None, rows):
        at, rate = row.split("\t")
        if last is not None and float(at) - last > PAUSE / 2:
            split.append([])
        split[-1].append(float(rate))
        last = float(at)
    return split


def test_amrr_steps_down_under_loss_and_up_again(lab, tmp_path):
    disk = lab.root_disk({}, root_options="rw")
    machine = lab.boot(disk, kernel="TEST")
    machine.run("sysctl -w debug.wlsim.rate_control=1")
    access_point = re.search(r"address (\S+)", machine.run("ifconfig wlsim0 create")).group(1)
    station = re.search(r"address (\S+)", machine.run("ifconfig wlsim1 create")).group(1)
    machine.run("wlan wlsim0 mode hostap phy 11g; wlan wlsim0 ssid zv; wlan wlsim0 channel 11; "
                "wlan wlsim1 ssid zv; ifconfig wlsim0 up; ifconfig wlsim1 inet 10.0.7.2/24 up; sleep 3")
    assert re.search(r" aid 1 ", machine.run("wlan wlsim0 stations"))
    machine.run(f"arp -s 10.0.7.9 {access_point}; sysctl -w net.inet.udp.sendspace=65536")
    machine.run(f"/tests/wlan/wlsimcap {CAPTURE} {4 * PAUSE + 60} > /dev/null & sleep 1", seconds=60)
    machine.run(f"{STREAM}; sleep {PAUSE}", seconds=600)
    machine.run("sysctl -w debug.wlsim.frame_loss=30 debug.wlsim.ack_loss=30")
    machine.run(f"{STREAM}; sleep {PAUSE}", seconds=600)
    machine.run("sysctl -w debug.wlsim.frame_loss=0 debug.wlsim.ack_loss=0")
    machine.run(f"{STREAM}; wait", seconds=900)
    machine.halt()
    path = tmp_path / "air.pcap"
    path.write_bytes(disk.read(CAPTURE))

    clean, lossy, healed = phases(path, station)[-3:]
    assert min(len(clean), len(lossy), len(healed)) > 50, (len(clean), len(lossy), len(healed))
    assert clean[0] == 1 and clean[-1] == 54, (clean[0], clean[-1])
    assert lossy[-1] < 24 and min(lossy) < clean[-1], lossy[-20:]
    assert healed[-1] > lossy[-1] and healed[-1] >= 36, healed[-20:]
    # Upwards the rate climbs, through most of the 11g set: each rate is first used after every lower one. (A
    # frame that loses its acknowledgement may send the next one a step lower, and the capture may miss frames
    # of a burst, so single steps are not counted.)
    for phase in (clean, healed):
        firsts = list(dict.fromkeys(phase))
        assert firsts == sorted(firsts), firsts
    assert len(set(clean) | set(healed)) >= 10, sorted(set(clean) | set(healed))

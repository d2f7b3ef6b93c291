"""A third clone in monitor mode on channel 6 captures, through the capture device's radiotap link type, every
frame that two ad-hoc demo clones exchange there, and sends nothing; a data clone's 802.11 link type shows
the headers of the frames it received."""

import re
import shutil
import subprocess

import pytest

if not shutil.which("tshark"):
    pytest.skip("tshark is not installed", allow_module_level=True)


def fields(path, names, display_filter=None):
    command = ["tshark", "-n", "-r", str(path), "-T", "fields", "-E", "separator=|"]
    if display_filter:
        command += ["-Y", display_filter]
    for name in names:
        command += ["-e", name]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return [line.split("|") for line in result.stdout.splitlines() if line]


def test_monitor_and_raw_taps(lab, tmp_path):
    disk = lab.root_disk({}, root_options="rw")
    machine = lab.boot(disk, kernel="TEST")
    # The pair the kernel test uses, made here first so that the captures can open them.
    machine.run("ifconfig wlsim0 create; ifconfig wlsim1 create")
    monitor_mac = re.search(r"wlsim2: address (\S+)", machine.run("ifconfig wlsim2 create")).group(1)
    machine.run("wlan wlsim2 mode monitor; wlan wlsim2 channel 6; ifconfig wlsim2 up")
    machine.run("pcap -i wlsim2 -y 127 -w /monitor.pcap -t 8 & pcap -i wlsim1 -y 105 -w /raw.pcap -t 8 & "
                "sleep 2; sysctl debug.run_test=wlan_adhoc_demo_data; wait", seconds=600)
    machine.halt()
    monitor, raw = tmp_path / "monitor.pcap", tmp_path / "raw.pcap"
    monitor.write_bytes(disk.read("/monitor.pcap"))
    raw.write_bytes(disk.read("/raw.pcap"))

    heard = fields(monitor, ["radiotap.channel.freq", "radiotap.dbm_antsignal", "wlan.ta", "wlan.fc.type"])
    assert len(heard) >= 20
    assert all(row[0] == "2437" and row[1] == "-40" for row in heard)
    assert all(row[3] == "2" for row in heard)  # data frames only: ad-hoc demo sends no management
    assert all(row[2] != monitor_mac for row in heard)

    received = fields(raw, ["wlan.fc.type", "wlan.bssid", "wlan.fc.protected"], "wlan")
    assert received, "no 802.11 headers on wlsim1's raw tap"
    assert all(row[1] == "02:00:00:00:06:06" for row in received)

"""Wireless events on the routing socket, as route monitor prints them: a station that scans every channel of
the software radio and finds no network reports the end of each pass as event 105."""

import re


def test_scan_end_is_an_event(lab):
    machine = lab.boot(kernel="TEST")
    machine.run("route monitor 50 > /tmp/monitor & echo $! > /tmp/pid")
    machine.run("ifconfig wlsim0 create; sleep 1; ifconfig wlsim0 up; sleep 6; ifconfig wlsim0 down")
    machine.run("sleep 1; kill $(cat /tmp/pid)", status=None)
    statistics = machine.run("wlan wlsim0 stats")
    machine.halt()
    lines = machine.disks[0].read("/tmp/monitor").decode().splitlines()
    events = [line for line in lines if line.startswith("RTM_IEEE80211")]
    assert events, lines
    assert all(re.fullmatch(r"RTM_IEEE80211: len 24 version 4 wlsim0 event 105", line) for line in events)
    # Each pass probes the active channels: the counter of active scans moved once a pass at least.
    passes = int(re.search(r"scan_active (\d+)", statistics).group(1))
    assert passes >= len(events)

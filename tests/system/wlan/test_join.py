"""A station joins an access point, both clones of the software radio in one guest, as tshark sees the air:
beacons with the network's name and a traffic indication map, authentication 1 and 2, the association
request and response with the first association id, and no malformed frame; the time stamps of the access
point's beacons and probe responses follow the capture's clock; route monitor prints the
station's join and the access point's new station."""

import re
import shutil

import pytest

from wlan.air import tshark

if not shutil.which("tshark"):
    pytest.skip("tshark is not installed", allow_module_level=True)

CAPTURE = "/air.pcap"


@pytest.fixture(scope="module")
def joined(tmp_path_factory):
    from machine import Lab

    folder = tmp_path_factory.mktemp("join")
    lab = Lab(folder)
    try:
        disk = lab.root_disk({}, root_options="rw")
        machine = lab.boot(disk, kernel="TEST")
        machine.run("ifconfig wlsim0 create; ifconfig wlsim1 create; wlan wlsim0 mode hostap phy 11g; "
                    "wlan wlsim0 ssid zv; wlan wlsim0 channel 11; wlan wlsim1 ssid zv")
        machine.run("route monitor 200 > /tmp/monitor & echo $! > /tmp/pid")
        machine.run(f"/tests/wlan/wlsimcap {CAPTURE} 8 > /dev/null & sleep 1; ifconfig wlsim0 up; sleep 1; "
                    "ifconfig wlsim1 up; sleep 5; wlan wlsim0 stations > /tmp/stations; sleep 2", seconds=120)
        machine.run("sleep 1; kill $(cat /tmp/pid)", status=None)
        machine.halt()
        stations = machine.disks[0].read("/tmp/stations").decode()
        monitor = machine.disks[0].read("/tmp/monitor").decode()
        path = folder / "air.pcap"
        path.write_bytes(disk.read(CAPTURE))
        yield path, stations, monitor
    finally:
        lab.close()


def test_the_air_shows_the_join_in_order(joined):
    path, _, _ = joined
    rows = tshark(path, ["wlan.fc.type_subtype", "wlan.fixed.auth_seq", "wlan.fixed.aid", "_ws.malformed",
                         "wlan.ssid", "wlan.tim.dtim_period", "radiotap.channel.freq"])
    assert rows
    assert not any(row[3] for row in rows)
    beacons = [row for row in rows if row[0] == "0x0008"]
    assert len(beacons) >= 20
    assert all(row[4] == b"zv".hex() and row[5] == "1" and row[6] == "2462" for row in beacons)
    kinds = [row[0] for row in rows if row[0] != "0x0008"]
    auth = [int(row[1], 0) for row in rows if row[0] == "0x000b"]
    assert auth[:2] == [1, 2], auth
    assert "0x0000" in kinds and "0x0001" in kinds
    assert kinds.index("0x000b") < kinds.index("0x0000") < kinds.index("0x0001")
    response = [row for row in rows if row[0] == "0x0001"][0]
    assert int(response[2], 0) & 0x3fff == 1


def test_time_stamps_count_microseconds_since_the_radio_was_made(joined):
    path, _, _ = joined
    rows = tshark(path, ["frame.time_epoch", "wlan.fixed.timestamp"],
                  "wlan.fc.type_subtype == 8 or wlan.fc.type_subtype == 5")
    stamps = [(float(at), int(stamp, 0)) for at, stamp in rows]
    assert len(stamps) >= 20 and stamps[0][1] > 0
    assert all(b[1] > a[1] for a, b in zip(stamps, stamps[1:])), stamps[:10]
    # The radio keeps time in ticks of 1/256 s: within a few of them of the capture's clock.
    (first_at, first), (last_at, last) = stamps[0], stamps[-1]
    assert abs((last - first) - (last_at - first_at) * 1e6) < 10_000, (first, last, first_at, last_at)


def test_both_sides_report_the_association(joined):
    _, stations, monitor = joined
    assert re.search(r"^[0-9a-f:]{17} aid 1 2462 MHz", stations, re.M), stations
    events = re.findall(r"wlsim(\d) event (\d+)", monitor)
    assert ("1", "100") in events or ("1", "101") in events, monitor
    assert ("0", "103") in events, monitor

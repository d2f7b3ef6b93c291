"""The guest access point's inactivity timeouts ("idle", channel 11) as a user writes them: a station counts
its idle ticks in 16 bits, so a timeout longer than that count holds (about 5.7 days), or one below none, is
refused and the setting stays. A scripted station that joins after such a refusal stays joined across the
station table's next two timeouts: it is neither sent a deauthentication nor dropped from the table."""

import re

import pytest

from wlan.air import BridgedAir, Station

pytestmark = pytest.mark.xdist_group("wlan_inactivity")

GUEST_LANCE = "08:00:2b:00:00:6a"
STATION = "02:00:00:00:0e:01"
TABLE_TICK = 15  # seconds between the station table's timeouts
LONGEST = 32767 * TABLE_TICK
SETTINGS = ("inact_auth", "inact_run", "inact_init", "inact_probe")


@pytest.fixture(scope="module")
def inactivity(tmp_path_factory):
    air = BridgedAir(tmp_path_factory.mktemp("inactivity"), peers=1)
    try:
        station = Station(air.hub.path, STATION, 11, "idle").start()
        machine = air.boot(GUEST_LANCE)
        bssid = air.access_point(machine, "idle", 11)
        vap = re.search(r"^(net\.link\.ieee80211\.vap\d+)\.parent = wlsim0$",
                        machine.run("sysctl net.link.ieee80211"), re.M)[1]

        def read(setting):
            return int(machine.run(f"sysctl {vap}.{setting}").split(" = ")[1])

        found = {"bssid": bssid, "before": {setting: read(setting) for setting in SETTINGS}, "written": {}}
        for setting in SETTINGS:
            for seconds in (LONGEST + TABLE_TICK, 10 * LONGEST, -TABLE_TICK):
                status = machine.run(f"sysctl -w {vap}.{setting}={seconds} > /dev/null 2>&1; echo $?")
                found["written"][setting, seconds] = (int(status), read(setting))
        machine.run(f"sysctl -w {vap}.inact_probe={LONGEST}")
        found["longest"] = read("inact_probe")
        machine.run(f"sysctl -w {vap}.inact_probe={found['before']['inact_probe']}")

        found["joined"] = station.now()
        station.join()
        machine.run(f"sleep {2 * TABLE_TICK + 5}", seconds=300)
        found["aid"] = station.aid
        found["nodes"] = machine.run("wlan wlsim0 nodes")
        found["station"] = station
        air.finish(machine)
        yield found
    finally:
        air.close()


def test_a_timeout_the_count_cannot_hold_is_refused(inactivity):
    before = inactivity["before"]
    for (setting, seconds), (status, after) in inactivity["written"].items():
        assert status != 0 and after == before[setting], (setting, seconds, status, after)
    assert inactivity["longest"] == LONGEST


def test_the_station_stays_joined_across_two_table_ticks(inactivity):
    from scapy.layers.dot11 import Dot11, Dot11Deauth

    assert inactivity["aid"], inactivity["station"].auth
    station = inactivity["station"]
    heard = [Dot11(raw) for arrival, _, _, raw in station.heard if arrival > inactivity["joined"]]
    drops = [f[Dot11Deauth].reason for f in heard
             if f.addr2 == inactivity["bssid"] and f.addr1 == STATION and f.haslayer(Dot11Deauth)]
    assert drops == [], drops
    assert STATION in inactivity["nodes"], inactivity["nodes"]

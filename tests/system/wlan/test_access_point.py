"""The guest as an access point ("zv", channel 11, 11g, WEP-104, open and shared-key authentication, at most
two stations) with scripted stations on its bridged air. Open and shared-key stations get association ids
0xc001 and 0xc002 and events 103; a shared-key answer sent in the clear, or with one byte wrong, gets
status 15; a station the "mac" policy denies gets status 1 and counts rx_acl; a third station gets status
17; request 45 and the node export list the ids tshark saw granted; a station that reassociates gives event 108 and one that leaves event 104; stations that reassociate
with the other short-slot capability and leave bring short slot time back; an 11b-only station turns protection
and the long preamble on in the ERP element, and off when it leaves. tshark reads the recorded air."""

import re
import shutil

import pytest

from wlan.air import CAP_ESS, CAP_PRIVACY, CAP_SHORT_SLOT, RATES_11B, BridgedAir, Station, tshark

if not shutil.which("tshark"):
    pytest.skip("tshark is not installed", allow_module_level=True)

pytestmark = pytest.mark.xdist_group("wlan_access_point")

GUEST_LANCE = "08:00:2b:00:00:62"
WEP_KEY = bytes.fromhex("0102030405060708090a0b0c0d")
CAP = CAP_ESS | CAP_PRIVACY
STATIONS = {  # name: (address, options)
    "open": ("02:00:00:00:0b:01", {"cap": CAP | CAP_SHORT_SLOT}),
    "shared": ("02:00:00:00:0b:02", {"wep_key": WEP_KEY}),
    "clear": ("02:00:00:00:0b:03", {"wep_key": WEP_KEY, "challenge": "clear"}),
    "wrong": ("02:00:00:00:0b:04", {"wep_key": WEP_KEY, "challenge": "wrong"}),
    "denied": ("02:00:00:00:0b:05", {}),
    "third": ("02:00:00:00:0b:06", {}),
    "11b": ("02:00:00:00:0b:07", {"rates": RATES_11B, "xrates": None}),
}
SHORT_SLOT_BIT = "wlan.fixed.capabilities.short_slot_time"


def counter(statistics, name):
    found = re.search(rf"^{name} (\d+)$", statistics, re.M)
    return int(found.group(1)) if found else 0


@pytest.fixture(scope="module")
def access_point(tmp_path_factory):
    air = BridgedAir(tmp_path_factory.mktemp("access_point"), peers=len(STATIONS))
    try:
        stations = {}
        for name, (mac, options) in STATIONS.items():
            stations[name] = Station(air.hub.path, mac, 11, "zv", **{"cap": CAP, **options}).start()
        machine = air.boot(GUEST_LANCE)
        machine.run("sysctl -w debug.wlsim.max_aid=3")
        bssid = re.search(r"address (\S+)", machine.run("ifconfig wlsim0 create"))[1]
        machine.run(f"wlan wlsim0 mode hostap phy 11g && wlan wlsim0 ssid zv && wlan wlsim0 channel 11 && "
                    f"wlan wlsim0 wep on key 1 {WEP_KEY.hex()} && wlan wlsim0 authmode 4 && "
                    f"wlan wlsim0 acl deny && wlan wlsim0 acl add {STATIONS['denied'][0]}")
        air.bridge(machine)
        machine.run("ifconfig wlsim0 inet 10.11.0.1/24 up; sleep 1")
        found = {"bssid": bssid, "stations": stations, "before": machine.run("wlan wlsim0 stats")}
        for name in ("open", "shared", "clear", "wrong", "denied", "third"):
            stations[name].join()
            machine.run("sleep 1")
        found["listed"] = machine.run("wlan wlsim0 stations")
        found["exported"] = machine.run("wlan wlsim0 nodes")
        found["after"] = machine.run("wlan wlsim0 stats")
        # Each reassociates with the other short-slot capability, then leaves.
        stations["open"].reassociate(CAP)
        machine.run("sleep 1")
        stations["open"].leave()
        machine.run("sleep 1")
        stations["shared"].reassociate(CAP | CAP_SHORT_SLOT)
        machine.run("sleep 1")
        found["reassociated"] = stations["shared"].now()
        stations["shared"].leave()
        machine.run("sleep 1")
        found["left"] = stations["shared"].now()
        stations["11b"].join()
        machine.run("sleep 2")
        found["11b joined"] = stations["11b"].now()
        stations["11b"].leave()
        machine.run("sleep 2")
        found["11b left"] = stations["11b"].now()
        found["monitor"] = air.finish(machine)
        found["pcap"] = air.pcap
        yield found
    finally:
        air.close()


def test_association_ids_and_statuses(access_point):
    stations = access_point["stations"]
    assert stations["open"].assoc_status == 0 and stations["shared"].assoc_status == 0
    assert stations["shared"].auth == [(2, 0), (4, 0)], stations["shared"].auth
    for name in ("clear", "wrong"):
        assert stations[name].auth == [(2, 0), (4, 15)], (name, stations[name].auth)
        assert stations[name].assoc_status is None
    assert stations["denied"].auth == [(2, 1)], stations["denied"].auth
    assert stations["third"].auth == [(2, 0)] and stations["third"].assoc_status == 17
    assert counter(access_point["after"], "rx_acl") == counter(access_point["before"], "rx_acl") + 1
    rows = tshark(access_point["pcap"], ["wlan.da", "wlan.fixed.aid", "wlan.fixed.status_code"],
                  f"wlan.fc.type_subtype == 1 and wlan.sa == {access_point['bssid']}")
    granted = {da: int(aid, 0) for da, aid, status in rows if int(status, 0) == 0}
    assert granted[STATIONS["open"][0]] == 1 and granted[STATIONS["shared"][0]] == 2, rows
    assert stations["open"].aid_field == 0xC001 and stations["shared"].aid_field == 0xC002
    listed = access_point["listed"]
    for name, aid in (("open", 1), ("shared", 2)):
        assert re.search(rf"^{STATIONS[name][0]} aid {aid} 2462 MHz", listed, re.M), listed
    assert STATIONS["third"][0] not in listed
    # The node export agrees with the air on who holds which id.
    exported = dict(re.findall(r"^(\S+) bssid \S+ aid (\d+) ", access_point["exported"], re.M))
    held = {STATIONS[name][0]: granted[STATIONS[name][0]] for name in ("open", "shared")}
    assert {mac: int(aid) for mac, aid in exported.items() if int(aid)} == held, access_point["exported"]


def test_join_leave_and_rejoin_events(access_point):
    events = re.findall(r"wlsim0 event (\d+) data ([0-9a-f ]+)", access_point["monitor"])
    by_station = {}
    for number, data in events:
        by_station.setdefault(":".join(data.split()[:6]), []).append(int(number))
    open_mac, shared_mac = STATIONS["open"][0], STATIONS["shared"][0]
    assert by_station.get(open_mac, [])[:3] == [103, 108, 104], access_point["monitor"]
    assert by_station.get(shared_mac, [])[:3] == [103, 108, 104], access_point["monitor"]
    assert STATIONS["third"][0] not in by_station and STATIONS["clear"][0] not in by_station


def beacons(access_point, start, end, fields):
    rows = tshark(access_point["pcap"], ["frame.time_epoch", *fields],
                  f"wlan.fc.type_subtype == 8 and wlan.sa == {access_point['bssid']}")
    return [row[1:] for row in rows if start * 1e-9 < float(row[0]) < end * 1e-9]


def test_short_slot_time_comes_back_after_a_reassociated_station_leaves(access_point):
    # The shared-key station associated without short slot time and reassociated with it; the open one
    # did the reverse, and left first.
    during = beacons(access_point, access_point["reassociated"] - 500_000_000, access_point["reassociated"],
                     [SHORT_SLOT_BIT])
    after = beacons(access_point, access_point["left"] - 500_000_000, access_point["left"], [SHORT_SLOT_BIT])
    assert during and all(row[0] in ("0", "False") for row in during), during
    assert after and all(row[0] in ("1", "True") for row in after), after


def test_an_11b_station_turns_protection_on_until_it_leaves(access_point):
    fields = ["wlan.erp_info.erp_present", "wlan.erp_info.use_protection", "wlan.erp_info.barker_preamble_mode"]
    joined = beacons(access_point, access_point["11b joined"] - 500_000_000, access_point["11b joined"], fields)
    left = beacons(access_point, access_point["11b left"] - 500_000_000, access_point["11b left"], fields)
    assert joined and all(row[1] in ("1", "True") and row[2] in ("1", "True") for row in joined), joined
    assert left and all(row[1] in ("0", "False") and row[2] in ("0", "False") for row in left), left

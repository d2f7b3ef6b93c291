"""A scripted station dozes in the guest access point's BSS ("ps", channel 11) on its bridged air. The access
point's group traffic then waits for the next beacon, whose TIM announces it, and follows it. Datagrams
for it are held: the 51st is dropped and noted, the next beacons' TIM marks its association id, and once it
polls, each PS-Poll fetches one frame, with more-data on all but the last, after which the TIM no longer
marks it and further polls get null data. Frames it never fetches go at the table tick after their
allowance, and the mark clears; those held when it wakes go at once; when it leaves, its mark goes. A
station that never answers is probed with null data at two table ticks and dropped with reason 2 at the
third. tshark finds every beacon well formed as its TIM changes, and DTIM periods of 0 and 16 and beacon
intervals of 24 and 1001 are refused."""

import re
import shutil

import pytest

from wlan.air import ELEMENT_TIM, FC_MORE_DATA, BridgedAir, Station, elements, mac_bytes, tim_bits, tshark

if not shutil.which("tshark"):
    pytest.skip("tshark is not installed", allow_module_level=True)

pytestmark = pytest.mark.xdist_group("wlan_power_save")

GUEST_LANCE = "08:00:2b:00:00:63"
SLEEPER, SLEEPER_IP = "02:00:00:00:0c:01", "10.12.0.9"
IDLE = "02:00:00:00:0c:02"
IDLE_LIMIT = 60  # seconds of inactivity allowed a new station, a quarter of the default
TABLE_TICK = 15  # seconds between the station table's timeouts
REFUSED = ["dtim 16", "dtim 0", "bintval 24", "bintval 1001"]
HELD_MOST = 50
DATA = 0x08  # frame control's first byte: a data frame, not null data
BEACON = 0x80
UNHELD_IP = "10.12.0.77"
TIM_GROUP = 0x01  # bitmap control: group traffic buffered
WOKEN_HELD = 3
MSG_WME = 0x400  # a debugging class that says nothing here, so that only the overflow's note is printed


def datagrams(count):
    return f"for i in $(seq 1 {count}); do echo $i | nc -u {SLEEPER_IP} 9; done"


@pytest.fixture(scope="module")
def power_save(tmp_path_factory):
    air = BridgedAir(tmp_path_factory.mktemp("power_save"), peers=2)
    try:
        sleeper = Station(air.hub.path, SLEEPER, 11, "ps", ip=SLEEPER_IP).start()
        idle = Station(air.hub.path, IDLE, 11, "ps").start()
        machine = air.boot(GUEST_LANCE)
        bssid = re.search(r"address (\S+)", machine.run("ifconfig wlsim0 create"))[1]
        machine.run("wlan wlsim0 mode hostap phy 11g && wlan wlsim0 ssid ps && wlan wlsim0 channel 11")
        vap = re.search(r"^(net\.link\.ieee80211\.vap\d+)\.parent = wlsim0$",
                        machine.run("sysctl net.link.ieee80211"), re.M)[1]
        air.bridge(machine)
        machine.run("ifconfig wlsim0 inet 10.12.0.1/24 up; sleep 1")
        machine.run(f"sysctl -w {vap}.debug={MSG_WME} && arp -s {SLEEPER_IP} {SLEEPER}")
        sleeper.join()
        machine.run("sleep 1")
        found = {"bssid": bssid, "sleeper": sleeper, "aid": sleeper.aid}
        found["refused"] = [machine.run(f"wlan wlsim0 {setting}", status=1) for setting in REFUSED]
        sleeper.doze(poll=False)
        machine.run("sleep 1")
        # The neighbour request for an address nobody holds goes to every station.
        found["group from"] = sleeper.now()
        machine.run(f"echo x | nc -u -w 1 {UNHELD_IP} 9; sleep 1")
        found["group until"] = sleeper.now()
        machine.run(datagrams(HELD_MOST + 1), seconds=300)
        machine.run("sleep 1")
        found["held"] = machine.run("dmesg | grep 'pwr save q overflow'", status=None)
        found["polled from"] = sleeper.now()
        sleeper.polling = True
        machine.run("sleep 2")
        found["polled until"] = sleeper.now()
        found["delivered"] = list(sleeper.delivered)

        sleeper.polling = False
        machine.run(datagrams(3))
        found["unfetched from"] = sleeper.now()
        machine.run("sleep 20", seconds=300)
        found["unfetched until"] = sleeper.now()
        sleeper.polling = True
        machine.run("sleep 1")
        found["fetched late"] = [raw for _, raw in sleeper.delivered[len(found["delivered"]):] if raw[0] == DATA]
        # Frames held while it dozes go once it wakes, with nothing else sent to carry them out.
        sleeper.doze(poll=False)
        machine.run("sleep 1")
        machine.run(datagrams(WOKEN_HELD))
        machine.run("sleep 1")
        found["woken"] = sleeper.now()
        sleeper.wake()
        machine.run("sleep 2")
        found["after waking"] = [raw for arrival, raw in sleeper.delivered
                                 if arrival > found["woken"] and raw[0] == DATA]
        # A station that never answers: probed twice at the table's ticks, then dropped.
        machine.run(f"sysctl -w {vap}.inact_auth={IDLE_LIMIT}")
        found["idle joined"] = idle.now()
        idle.join()
        machine.run(f"sleep {IDLE_LIMIT + 20}", seconds=600)
        found["idle"] = idle
        # A station that leaves while frames are held for it takes its mark out of the map.
        sleeper.doze(poll=False)
        machine.run(datagrams(WOKEN_HELD))
        machine.run("sleep 1")
        found["leaving"] = sleeper.now()
        sleeper.leave()
        machine.run("sleep 2")
        found["left"] = sleeper.now()
        air.finish(machine)
        found["pcap"] = air.pcap
        yield found
    finally:
        air.close()


def marked(power_save, start, end):
    """Whether each beacon between two hub times marked the sleeper."""
    return [power_save["aid"] in aids for arrival, aids in power_save["sleeper"].tims if start < arrival < end]


def test_group_traffic_follows_the_beacon_that_announces_it(power_save):
    from scapy.layers.dot11 import Dot11

    bssid = mac_bytes(power_save["bssid"])
    sent = [raw for arrival, _, _, raw in power_save["sleeper"].heard
            if power_save["group from"] < arrival < power_save["group until"] and raw[10:16] == bssid]
    kinds = ["group" if raw[0] == DATA and raw[4] & 1 else "beacon" if raw[0] == BEACON else raw[:1].hex()
             for raw in sent]
    assert "group" in kinds and set(kinds) == {"group", "beacon"}, kinds
    # Group frames come right after a beacon, and a beacon announces group traffic exactly when some follows.
    assert kinds[0] == "beacon", kinds
    for n, raw in enumerate(sent[:-1]):
        if kinds[n] == "beacon":
            announced = bool(dict(elements(Dot11(raw)))[ELEMENT_TIM][2] & TIM_GROUP)
            assert announced == (kinds[n + 1] == "group"), (n, kinds)
    assert kinds.count("beacon") > 2 * kinds.count("group"), kinds


def test_the_51st_held_frame_is_dropped_and_the_rest_fetched_one_by_one(power_save):
    assert power_save["aid"] == 1
    assert "drops 1 (size 50)" in power_save["held"], power_save["held"]
    before = marked(power_save, 0, power_save["polled from"])
    assert before and before[-1], power_save["sleeper"].tims[-5:]
    # Polls beyond the last frame are answered with null data.
    delivered = [(arrival, raw) for arrival, raw in power_save["delivered"] if raw[0] == DATA]
    assert len(delivered) == HELD_MOST, len(delivered)
    more = [raw[1] & FC_MORE_DATA != 0 for _, raw in delivered]
    assert more == [True] * (HELD_MOST - 1) + [False]
    assert power_save["sleeper"].polls >= HELD_MOST
    after = marked(power_save, delivered[-1][0], power_save["polled until"])
    assert after and not any(after), after


def test_unfetched_frames_age_out_and_the_mark_clears(power_save):
    during = marked(power_save, power_save["unfetched from"], power_save["unfetched until"])
    assert during and during[0] and not during[-1], during
    assert not power_save["fetched late"]


def test_what_was_held_goes_when_the_station_wakes(power_save):
    woken = power_save["after waking"]
    assert len(woken) == WOKEN_HELD, woken


def test_a_station_that_leaves_takes_its_mark_out_of_the_map(power_save):
    from scapy.layers.dot11 import Dot11

    bssid, aid = mac_bytes(power_save["bssid"]), power_save["aid"]
    beacons = [(arrival, tim_bits(Dot11(raw))) for arrival, _, _, raw in power_save["sleeper"].heard
               if raw[0] == BEACON and raw[10:16] == bssid]
    before = [aid in bits for arrival, bits in beacons if arrival < power_save["leaving"]]
    after = [aid in bits for arrival, bits in beacons if power_save["leaving"] < arrival < power_save["left"]]
    assert before and before[-1] and after and not after[-1], (before[-3:], after)


def test_every_beacon_is_well_formed_as_its_tim_changes(power_save):
    rows = tshark(power_save["pcap"], ["wlan.tim.partial_virtual_bitmap", "_ws.malformed"],
                  f"wlan.fc.type_subtype == 8 and wlan.sa == {power_save['bssid']}")
    assert len(rows) > 100
    assert not any(row[1] for row in rows)
    assert {row[0] for row in rows} >= {"00", "02"}, {row[0] for row in rows}


def test_a_silent_station_is_probed_twice_then_dropped(power_save):
    from scapy.layers.dot11 import Dot11, Dot11Deauth

    idle = power_save["idle"]
    assert idle.aid == 2
    ns = 1_000_000_000
    heard = [(arrival, Dot11(raw)) for arrival, _, _, raw in idle.heard if arrival > power_save["idle joined"]]
    mine = [(arrival, f) for arrival, f in heard if f.addr2 == power_save["bssid"] and f.addr1 == IDLE]
    probes = [arrival for arrival, f in mine if f.type == 2 and f.subtype == 4]
    drops = [(arrival, f[Dot11Deauth].reason) for arrival, f in mine if f.haslayer(Dot11Deauth)]
    assert len(probes) == 2 and len(drops) == 1, mine
    assert abs(probes[1] - probes[0] - TABLE_TICK * ns) < ns
    assert abs(drops[0][0] - probes[1] - TABLE_TICK * ns) < ns and drops[0][1] == 2
    # The first tick comes up to one tick after the join.
    assert IDLE_LIMIT - TABLE_TICK - 1 < (drops[0][0] - power_save["idle joined"]) / ns <= IDLE_LIMIT + 1


def test_beacon_settings_out_of_range_are_refused(power_save):
    assert all("EINVAL" in output for output in power_save["refused"]), power_save["refused"]


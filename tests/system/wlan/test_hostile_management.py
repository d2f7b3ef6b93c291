"""Hostile management frames from a scripted injector on the guest's bridged air, where the guest runs an
access point ("zv", channel 11) and a station joined to it: every subtype cut short, every element the
parser knows with every length and lengths past the frame, short TIMs and vendor elements, RSN elements
counting 0xffff suites, odd beacon intervals, a foreign channel, long SSIDs and too many rates. Only the
input and element counters move: the station stays joined and the shell answers. Then 3,000 probe requests
and authentications from random addresses: a scripted station still associates, and once the inactivity
timeouts have run the node table, the network's pools and the mbufs are back at their level."""

import re

import pytest

from net.levels import levels, settle
from wlan.air import BridgedAir, Injector, Station, hostile_management, random_requests

pytestmark = pytest.mark.xdist_group("wlan_hostile_management")

GUEST_LANCE = "08:00:2b:00:00:65"
HOSTILE, REAL = "02:00:00:00:ee:01", "02:00:00:00:ee:02"
SPACING = 2_000_000  # nanoseconds between injected frames
TIMEOUT = 30  # seconds of inactivity before a node that never associated goes
# What frames that the stack refuses may move, besides the frame counts of the clones.
REFUSALS = re.compile(r"^(rx_(elem_\w+|too_short|bad_\w+|mgt_discard|wrong_bss|ssid_mismatch|chan_mismatch|"
                      r"rates_too_big|not_assoc|assoc_\w+|auth_\w+|node_alloc|beacon|ctl|deauth_recv|"
                      r"disassoc_recv|ahdemo_mgt|acl|no_privacy|decap_fail|mcast_echo)|scan_\w+|tx_\w+)$")


def statistics(machine, clone):
    return {name: int(count) for name, count in
            re.findall(r"^(\w+) (\d+)$", machine.run(f"wlan {clone} stats"), re.M)}


def nodes(machine):
    return len(machine.run("wlan wlsim0 nodes").splitlines())


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    air = BridgedAir(tmp_path_factory.mktemp("hostile_management"), peers=2)
    try:
        injector = Injector(air.hub.path, HOSTILE, 11).start()
        real = Station(air.hub.path, REAL, 11, "zv").start()
        machine = air.boot(GUEST_LANCE)
        bssid = re.search(r"address (\S+)", machine.run("ifconfig wlsim0 create"))[1]
        machine.run("ifconfig wlsim1 create && wlan wlsim0 mode hostap phy 11g && wlan wlsim0 ssid zv && "
                    "wlan wlsim0 channel 11 && wlan wlsim1 ssid zv")
        vap = re.search(r"^(net\.link\.ieee80211\.vap\d+)\.parent = wlsim0$",
                        machine.run("sysctl net.link.ieee80211"), re.M)[1]
        machine.run(f"sysctl -w {vap}.inact_auth={TIMEOUT} && sysctl -w {vap}.inact_init={TIMEOUT}")
        air.bridge(machine)
        machine.run("ifconfig wlsim0 up; sleep 1; ifconfig wlsim1 up; sleep 3")
        found = {"joined": machine.run("wlan wlsim1")}
        found["level"], found["nodes"] = levels(machine), nodes(machine)
        found["before"] = {clone: statistics(machine, clone) for clone in ("wlsim0", "wlsim1")}
        frames = hostile_management(7, bssid, HOSTILE)
        injector.inject_all(frames, spacing=SPACING)
        machine.run(f"sleep {len(frames) * SPACING // 10**9 + 3}", seconds=600)
        found["after"] = {clone: statistics(machine, clone) for clone in ("wlsim0", "wlsim1")}
        found["still joined"] = machine.run("wlan wlsim1")

        requests = random_requests(8, bssid, 3000)
        injector.inject_all(requests, spacing=SPACING)
        machine.run(f"sleep {len(requests) * SPACING // 10**9 + 2}", seconds=600)
        found["crowded"] = nodes(machine)
        real.join()
        machine.run("sleep 2")
        found["real"] = (real.auth, real.assoc_status)
        found["crowd stats"] = machine.run("wlan wlsim0 stats; netstat -i")
        real.leave()
        machine.run(f"sleep {2 * TIMEOUT + 15}", seconds=900)
        found["after nodes"] = nodes(machine)
        settle(machine, found["level"], "the hostile management frames")
        air.finish(machine)
        yield found
    finally:
        air.close()


def test_only_refusal_counters_move_and_the_station_stays(hostile):
    assert "bssid 00:00:00:00:00:00" not in hostile["joined"], hostile["joined"]
    assert hostile["still joined"].splitlines()[0] == hostile["joined"].splitlines()[0], hostile["still joined"]
    for clone in ("wlsim0", "wlsim1"):
        before, after = hostile["before"][clone], hostile["after"][clone]
        moved = {name for name in after if after[name] != before.get(name, 0)}
        assert moved and all(REFUSALS.match(name) for name in moved), (clone, moved)
    elements = [name for name in ("rx_elem_missing", "rx_elem_too_big", "rx_elem_too_small", "rx_too_short")
                if hostile["after"]["wlsim1"].get(name, 0) > hostile["before"]["wlsim1"].get(name, 0)]
    assert len(elements) >= 3, elements


def test_a_real_station_associates_after_the_crowd_and_the_tables_empty(hostile):
    assert hostile["real"] == ([(2, 0)], 0), (hostile["real"], hostile["crowd stats"])
    assert hostile["crowded"] > hostile["nodes"] + 100, hostile["crowded"]
    assert hostile["after nodes"] <= hostile["nodes"], hostile["after nodes"]

"""How the guest station ranks scripted access points that share an SSID on its bridged air: of two whose
signals are within 5 of each other it joins the one with the higher rate, of two alike in that too the
one at 5 GHz, and of two whose signals differ by more the stronger, whatever its rates. An access point
that refuses every authentication is tried twice, then left out of a whole scan pass before the next try."""

import re

import pytest

from wlan.air import RATES_11B, AccessPoint, BridgedAir, mac_bytes

pytestmark = pytest.mark.xdist_group("wlan_ranking")

GUEST_LANCE = "08:00:2b:00:00:66"
REFUSER = "02:00:00:00:06:06"
AUTH = 0xB0  # frame control's first byte: authentication
RATES_11A = b"\x8c\x12\x98\x24\xb0\x48\x60\x6c"
# SSID: (the one to be joined, the other), each (BSSID, channel, options).
CASES = {
    "rate": (("02:00:00:00:03:06", 6, {}), ("02:00:00:00:03:01", 1, {"rates": RATES_11B, "xrates": None})),
    "band": (("02:00:00:00:04:24", 36, {"rates": RATES_11A, "xrates": None}), ("02:00:00:00:04:06", 6, {})),
    "signal": (("02:00:00:00:05:01", 1, {"rates": RATES_11B, "xrates": None, "signal": -40}),
               ("02:00:00:00:05:0b", 11, {"signal": -70})),
}


@pytest.fixture(scope="module")
def joined(tmp_path_factory):
    air = BridgedAir(tmp_path_factory.mktemp("ranking"), peers=2 * len(CASES) + 1)
    try:
        refuser = AccessPoint(air.hub.path, REFUSER, 6, "refuse", auth_status=1, count=1500).start()
        for ssid, pair in CASES.items():
            for bssid, channel, options in pair:
                AccessPoint(air.hub.path, bssid, channel, ssid, count=1500, **options).start()
        machine = air.boot(GUEST_LANCE)
        mac = re.search(r"address (\S+)", machine.run("ifconfig wlsim0 create"))[1]
        air.bridge(machine)
        found = {}
        for ssid in CASES:
            shown = machine.run(f"wlan wlsim0 ssid {ssid} && ifconfig wlsim0 up && sleep 5 && wlan wlsim0 && "
                                "ifconfig wlsim0 down", seconds=120)
            found[ssid] = re.search(r"bssid (\S+)", shown)[1]
        since = refuser.now()
        machine.run("wlan wlsim0 ssid refuse && ifconfig wlsim0 up && sleep 12 && ifconfig wlsim0 down", seconds=120)
        found["tries"] = [arrival for arrival, _, _, raw in refuser.heard
                          if arrival > since and raw[0] == AUTH and raw[10:16] == mac_bytes(mac)]
        air.finish(machine)
        yield found
    finally:
        air.close()


@pytest.mark.parametrize("ssid", CASES)
def test_the_better_access_point_is_joined(joined, ssid):
    assert joined[ssid] == CASES[ssid][0][0], (ssid, joined[ssid])


def test_two_failed_authentications_keep_an_access_point_out_of_one_pass(joined):
    tries = joined["tries"]
    assert len(tries) >= 4, tries
    gaps = [b - a for a, b in zip(tries, tries[1:])]
    # A try each pass, then one after every other pass: the failed pass forgives one failure.
    assert gaps[1] > 1.5 * gaps[0] and abs(gaps[2] - gaps[1]) < gaps[0] / 2, gaps


"""The guest access point ("rsn", channel 11) requires WPA2 with CCMP and a pre-shared key. Scripted stations
authenticate and ask to associate: one without an RSN element is sent away with deauthentication reason 11,
one that offers an unknown pairwise suite beside CCMP is associated, and one that offers only the unknown
suite is sent away with reason 13. The guest counts each refusal as a bad element."""

import re

import pytest

from wlan.air import BridgedAir, Station

pytestmark = pytest.mark.xdist_group("wlan_rsn_refusals")

GUEST_LANCE = "08:00:2b:00:00:65"
CCMP, UNKNOWN, PSK = bytes.fromhex("000fac04"), bytes.fromhex("000fac07"), bytes.fromhex("000fac02")
DEAUTHENTICATION = 12
INVALID_ELEMENT, INVALID_PAIRWISE_CIPHER = 11, 13


def rsn(*pairwise):
    """An RSN element's body: version 1, CCMP for group traffic, these pairwise suites, PSK, no capabilities."""
    count = len(pairwise).to_bytes(2, "little")
    return bytes.fromhex("0100") + CCMP + count + b"".join(pairwise) + bytes.fromhex("0100") + PSK + bytes(2)


STATIONS = {
    "02:00:00:00:0e:01": None,
    "02:00:00:00:0e:02": rsn(UNKNOWN, CCMP),
    "02:00:00:00:0e:03": rsn(UNKNOWN),
}


def bad_elements(statistics):
    found = re.search(r"^rx_assoc_bad_wpa_ie (\d+)$", statistics, re.M)  # counters at 0 are not printed
    return int(found[1]) if found else 0


@pytest.fixture(scope="module")
def refusals(tmp_path_factory):
    from scapy.layers.dot11 import Dot11, Dot11Deauth

    air = BridgedAir(tmp_path_factory.mktemp("rsn_refusals"), peers=len(STATIONS))
    try:
        stations = {mac: Station(air.hub.path, mac, 11, "rsn", rsn=element).start()
                    for mac, element in STATIONS.items()}
        machine = air.boot(GUEST_LANCE)
        bssid = air.access_point(machine, "rsn", 11, ["wpa 2", "ciphers 0x8", "mcastcipher 3", "keymgmt 0x2"])
        before = bad_elements(machine.run("wlan wlsim0 stats"))
        found = {}
        for mac, station in stations.items():
            station.join()
            machine.run("sleep 1")
            deauths = [Dot11(raw)[Dot11Deauth].reason for _, _, _, raw in station.heard
                       if Dot11(raw).addr2 == bssid and Dot11(raw).addr1 == mac and Dot11(raw).type == 0
                       and Dot11(raw).subtype == DEAUTHENTICATION]
            found[mac] = (station.auth, station.assoc_status, station.aid, deauths)
        found["bad elements"] = bad_elements(machine.run("wlan wlsim0 stats")) - before
        found["nodes"] = machine.run("wlan wlsim0 nodes")
        air.finish(machine)
        yield found
    finally:
        air.close()


def test_an_association_without_rsn_element_is_refused_with_reason_11(refusals):
    auth, status, aid, deauths = refusals["02:00:00:00:0e:01"]
    assert auth == [(2, 0)] and status is None and deauths == [INVALID_ELEMENT], refusals


def test_ccmp_beside_an_unknown_suite_is_chosen(refusals):
    auth, status, aid, deauths = refusals["02:00:00:00:0e:02"]
    assert auth == [(2, 0)] and status == 0 and aid == 1 and deauths == [], refusals
    assert re.search(r"^02:00:00:00:0e:02 .* aid 1 .*station-table", refusals["nodes"], re.M), refusals["nodes"]


def test_only_an_unknown_suite_is_refused_with_reason_13(refusals):
    auth, status, aid, deauths = refusals["02:00:00:00:0e:03"]
    assert auth == [(2, 0)] and status is None and deauths == [INVALID_PAIRWISE_CIPHER], refusals
    assert refusals["bad elements"] == 2

"""A TKIP network: the guest access point ("tk", channel 11) requires WPA2 with TKIP, and a scripted station
associates with an RSN element offering it; both hold the pairwise key, with the MIC halves each way round.
Echo requests protected by the station are answered under TKIP, which the station decrypts with scapy's
key mixing and Michael. Two frames with a right ICV and a wrong Michael value are dropped; each counts
rx_tkip_mic and raises event 107, carrying the station's and the access point's addresses. The guest then
plays the authenticator's part and turns countermeasures on for 60 s: meanwhile the station's frames are
discarded and counted, nothing protected reaches it, and another station's authentication is refused with
status 14; once they are off, echo requests are answered again."""

import re

import pytest
from scapy.layers.dot11 import Dot11
from scapy.layers.inet import ICMP, IP
from scapy.layers.l2 import LLC, SNAP

from wlan.air import FC_PROTECTED, BridgedAir, Station

pytestmark = pytest.mark.xdist_group("wlan_tkip_countermeasures")

GUEST_LANCE = "08:00:2b:00:00:66"
GUEST_IP = "10.14.0.1"
STATION, STATION_IP = "02:00:00:00:0f:01", "10.14.0.9"
LATECOMER = "02:00:00:00:0f:02"
TK, STATION_TX_MIC, STATION_RX_MIC = bytes(range(0x40, 0x50)), bytes(range(0x50, 0x58)), bytes(range(0x58, 0x60))
TKIP_SUITE, PSK = bytes.fromhex("000fac02"), bytes.fromhex("000fac02")
RSN_TKIP_PSK = bytes.fromhex("0100") + TKIP_SUITE + bytes.fromhex("0100") + TKIP_SUITE + bytes.fromhex("0100") + PSK
RSN_TKIP_PSK += bytes(2)
BLOCK = 60  # seconds of countermeasures after a second Michael failure
MICHAEL_FAILURE = "107"
CIPHER_TKIP = 1
STATUS_COUNTERMEASURES = 14


def counter(statistics, name):
    found = re.search(rf"^{name} (\d+)$", statistics, re.M)  # counters at 0 are not printed
    return int(found[1]) if found else 0


def answered(station, ident):
    """Whether an echo reply with this identifier reached the station under TKIP."""
    for _, raw in station.delivered:
        clear = station.keys.clear(raw) if raw[1] & FC_PROTECTED else None
        if clear is not None and Dot11(clear).haslayer(ICMP):
            icmp = Dot11(clear)[ICMP]
            if icmp.type == 0 and icmp.id == ident:
                return True
    return False


@pytest.fixture(scope="module")
def tkip(tmp_path_factory):
    air = BridgedAir(tmp_path_factory.mktemp("tkip_countermeasures"), peers=2)
    try:
        station = Station(air.hub.path, STATION, 11, "tk", ip=STATION_IP, rsn=RSN_TKIP_PSK,
                          tkip_key=TK + STATION_TX_MIC + STATION_RX_MIC).start()
        latecomer = Station(air.hub.path, LATECOMER, 11, "tk").start()
        machine = air.boot(GUEST_LANCE)
        wpa2_tkip = ["wpa 2", "ciphers 0x2", "mcastcipher 1", "keymgmt 0x2", "set 17 1"]  # 17: privacy
        bssid = air.access_point(machine, "tk", 11, wpa2_tkip, inet=GUEST_IP)
        machine.run(f"arp -s {STATION_IP} {STATION}")
        station.join()
        machine.run("sleep 1")
        guest_key = TK + STATION_RX_MIC + STATION_TX_MIC
        machine.run(f"wlan wlsim0 key tkip unicast {guest_key.hex()} mac {STATION} && "
                    f"wlan wlsim0 mlme authorize {STATION}")

        def ping(ident):
            request = station.to_ds(bssid) / LLC() / SNAP() / IP(src=STATION_IP, dst=GUEST_IP) / ICMP(id=ident)
            station.send(station.keys.protect(request))
            machine.run("sleep 1")
            return answered(station, ident)

        found = {"aid": station.aid, "answered": [ping(1)]}
        before = machine.run("wlan wlsim0 stats")
        station.keys.wrong_mic = True
        found["answered"] += [ping(2), ping(3)]
        station.keys.wrong_mic = False
        found["failures"] = (before, machine.run("wlan wlsim0 stats"))

        machine.run(f"(wlan wlsim0 set 25 1; sleep {BLOCK}; wlan wlsim0 set 25 0) > /dev/null 2>&1 &")
        machine.run("sleep 1")
        blocked_from = len(station.delivered)
        found["answered"].append(ping(4))
        latecomer.join()
        machine.run(f"ping -c 1 {STATION_IP}", status=None)
        machine.run(f"sleep {BLOCK - 10}", seconds=300)
        found["answered"].append(ping(5))
        found["blocked"] = (found["failures"][1], machine.run("wlan wlsim0 stats"))
        found["delivered while blocked"] = [raw for _, raw in station.delivered[blocked_from:]
                                            if raw[1] & FC_PROTECTED]
        found["latecomer"] = list(latecomer.auth)
        machine.run("sleep 10")
        found["answered"].append(ping(6))
        found["bssid"] = bssid
        found["monitor"] = air.finish(machine)
        yield found
    finally:
        air.close()


def test_protected_echo_requests_are_answered_under_tkip(tkip):
    assert tkip["aid"] == 1
    assert tkip["answered"][0], tkip["answered"]


def test_a_wrong_michael_value_is_dropped_counted_and_an_event(tkip):
    before, after = tkip["failures"]
    assert tkip["answered"][1:3] == [False, False]
    assert counter(after, "rx_tkip_mic") == counter(before, "rx_tkip_mic") + 2, after
    assert counter(after, "rx_tkip_icv") == counter(before, "rx_tkip_icv")
    events = re.findall(rf"^RTM_IEEE80211: .* wlsim0 event {MICHAEL_FAILURE} data ((?:[0-9a-f]{{2}} ?)+)$",
                        tkip["monitor"], re.M)
    assert len(events) == 2, tkip["monitor"][-2000:]
    data = bytes.fromhex(events[0].replace(" ", ""))
    addresses = bytes.fromhex(STATION.replace(":", "") + tkip["bssid"].replace(":", ""))
    assert data[:12] == addresses and data[12] == CIPHER_TKIP, events


def test_countermeasures_discard_frames_and_refuse_authentication_for_the_block(tkip):
    before, during = tkip["blocked"]
    assert tkip["answered"][3:5] == [False, False], tkip["answered"]
    assert counter(during, "crypto_tkip_cm") >= counter(before, "crypto_tkip_cm") + 3, during
    assert tkip["delivered while blocked"] == []
    assert tkip["latecomer"] == [(2, STATUS_COUNTERMEASURES)], tkip["latecomer"]
    assert counter(during, "rx_auth_countermeasures") == counter(before, "rx_auth_countermeasures") + 1


def test_frames_pass_again_after_the_block(tkip):
    assert tkip["answered"][5], tkip["answered"]

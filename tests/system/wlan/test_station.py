"""The guest as a station among scripted access points on its bridged air: "alpha" on channel 1, "beta" on
channel 6, one whose SSID is hidden on channel 11 and one on channel 13, which is passive. Told to join
beta, it probes for beta on every active channel, and on channel 13 only once it heard a beacon there,
authenticates, associates and pings through beta; a deauthentication brings it back at once while roaming
is automatic and not at all while it is manual; when beta falls silent it sends one directed probe, then
scans; and it joins the hidden network by the SSID a probe response told it, which the beacons' empty SSID
leaves alone. tshark judges the recorded air and route monitor's events."""

import re
import shutil

import pytest

from net.echoes import echoes
from wlan.air import AccessPoint, BridgedAir, frequency, tshark

if not shutil.which("tshark"):
    pytest.skip("tshark is not installed", allow_module_level=True)

pytestmark = pytest.mark.xdist_group("wlan_station")

GUEST_LANCE = "08:00:2b:00:00:61"
ALPHA, BETA, HIDDEN, PASSIVE = "02:00:00:00:01:01", "02:00:00:00:01:06", "02:00:00:00:01:0b", "02:00:00:00:01:0d"
BETA_IP, GUEST_IP = "10.6.0.1", "10.6.0.2"
ACTIVE_CHANNELS = [*range(1, 13), 14, 36, 40, 44, 48]  # 13 is passive only
AUTH, ASSOC_REQ, ASSOC_RESP, PROBE_REQ, DATA = "0x000b", "0x0000", "0x0001", "0x0004", "0x0020"


def sent_after(peer, since, mac, subtype):
    """(arrival, frame) of the management frames of `subtype` from `mac` a peer heard after `since`."""
    from scapy.layers.dot11 import Dot11

    found = []
    for arrival, _, _, raw in peer.heard:
        frame = Dot11(raw)
        if arrival > since and frame.type == 0 and frame.subtype == subtype and frame.addr2 == mac:
            found.append((arrival, frame))
    return found


@pytest.fixture(scope="module")
def station(tmp_path_factory):
    air = BridgedAir(tmp_path_factory.mktemp("station"), peers=4)
    try:
        AccessPoint(air.hub.path, ALPHA, 1, "alpha", count=1500).start()
        beta = AccessPoint(air.hub.path, BETA, 6, "beta", ip=BETA_IP, count=1500).start()
        hidden = AccessPoint(air.hub.path, HIDDEN, 11, "secret", hidden=True, count=1500).start()
        AccessPoint(air.hub.path, PASSIVE, 13, "thirteen", count=1500).start()
        machine = air.boot(GUEST_LANCE)
        mac = re.search(r"address (\S+)", machine.run("ifconfig wlsim0 create"))[1]
        air.bridge(machine)
        found = {"mac": mac}
        found["joined"] = machine.run(f"wlan wlsim0 ssid beta && ifconfig wlsim0 inet {GUEST_IP}/24 up && "
                                      "sleep 5 && wlan wlsim0", seconds=120)
        found["ping"] = machine.run(f"ping -c 3 {BETA_IP}", seconds=120)

        since = beta.now()
        beta.deauthenticate(mac, 3)
        machine.run("sleep 2")
        found["deauthenticated"] = (since, sent_after(beta, since, mac, 11))

        since = beta.now()
        beta.silence()
        machine.run("sleep 3")
        found["silenced"] = since
        found["probes after silence"] = [(arrival, body) for arrival, body in air.recorder.records if arrival > since]

        found["hidden"] = machine.run("wlan wlsim0 ssid secret && sleep 4 && wlan wlsim0 && sleep 1 && "
                                      "wlan wlsim0 results", seconds=120)
        machine.run("wlan wlsim0 roaming 2")
        since = hidden.now()
        hidden.deauthenticate(mac, 3)
        machine.run("sleep 3")
        found["manual"] = sent_after(hidden, since, mac, 11)
        found["monitor"] = air.finish(machine)
        found["pcap"] = air.pcap
        yield found
    finally:
        air.close()


def test_scan_probes_for_beta_on_every_active_channel(station):
    rows = tshark(station["pcap"], ["frame.time_epoch", "radiotap.channel.freq", "wlan.ssid"],
                  f"wlan.fc.type_subtype == 4 and wlan.sa == {station['mac']}")
    frequencies = {int(freq) for _, freq, ssid in rows if ssid == b"beta".hex()}
    assert frequencies >= {frequency(channel) for channel in ACTIVE_CHANNELS}, sorted(frequencies)
    # Channel 13 is passive until a beacon is heard there.
    heard = tshark(station["pcap"], ["frame.time_epoch"], f"wlan.fc.type_subtype == 8 and wlan.sa == {PASSIVE}")
    on_13 = [float(time) for time, freq, _ in rows if int(freq) == frequency(13)]
    assert on_13 and min(on_13) > float(heard[0][0]), (on_13[:3], heard[:1])


def test_join_and_ping_through_beta(station):
    assert BETA in station["joined"], station["joined"]
    assert (3, 3, 0) in echoes(station["ping"]), station["ping"]
    rows = tshark(station["pcap"], ["wlan.fc.type_subtype", "wlan.sa", "wlan.da", "wlan.fixed.auth_seq",
                                    "wlan.fixed.aid", "wlan.fixed.status_code", "_ws.malformed"],
                  f"wlan.addr == {station['mac']} and not wlan.fc.type_subtype == 4 and "
                  "not wlan.fc.type_subtype == 5")
    assert not any(row[6] for row in rows)
    kinds = [row[0] for row in rows]
    first = kinds.index(AUTH)
    assert [int(row[3], 0) for row in rows if row[0] == AUTH][:2] == [1, 2]
    assert first < kinds.index(ASSOC_REQ) < kinds.index(ASSOC_RESP) < kinds.index(DATA)
    response = rows[kinds.index(ASSOC_RESP)]
    assert int(response[4], 0) & 0x3FFF == 1 and int(response[5], 0) == 0


def test_events_scan_done_then_join_with_beta(station):
    events = re.findall(r"wlsim0 event (\d+)(?: data ([0-9a-f ]+))?", station["monitor"])
    numbers = [int(number) for number, _ in events]
    assert 105 in numbers and 100 in numbers, station["monitor"]
    join = numbers.index(100)
    assert numbers.index(105) < join
    assert events[join][1].strip().startswith(BETA.replace(":", " ")), events[join]


def test_deauthentication_brings_authentication_back_while_roaming_is_automatic(station):
    since, auths = station["deauthenticated"]
    assert auths, "no authentication after the deauthentication"
    assert auths[0][0] - since < 500_000_000, auths[0][0] - since
    assert not station["manual"], station["manual"]


def test_silent_beta_gets_one_directed_probe_then_a_scan(station):
    from scapy.layers.dot11 import Dot11, RadioTap

    since = station["silenced"]
    probes = []
    for arrival, body in station["probes after silence"]:
        frame = RadioTap(body)
        if frame.haslayer(Dot11) and frame[Dot11].type == 0 and frame[Dot11].subtype == 4 and \
                frame[Dot11].addr2 == station["mac"]:
            probes.append((arrival, frame[Dot11].addr1, frame.ChannelFrequency))
    directed = [p for p in probes if p[1] == BETA]
    assert len(directed) == 1, probes[:5]
    scan = [p for p in probes if p[1] == "ff:ff:ff:ff:ff:ff" and p[0] > directed[0][0]]
    assert len({freq for _, _, freq in scan}) >= 10, scan[:5]
    assert directed[0][0] - since > 500_000_000  # a whole beacon-miss timeout went first


def test_hidden_network_joined_by_its_probe_response(station):
    assert HIDDEN in station["hidden"], station["hidden"]
    assert re.search(rf'^{HIDDEN} {frequency(11)} MHz .*"secret"$', station["hidden"], re.M), station["hidden"]

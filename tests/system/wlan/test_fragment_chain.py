"""A scripted station in the guest access point's BSS ("frag", channel 11) sends echo requests in two
fragments. A whole pair is reassembled and answered. A first fragment whose second never comes is held by the
station's node, and freed by the station table's next timeout once it is a second old: the mbufs come back to
their level within one tick, and the second fragment sent after that is dropped, not joined to anything."""

import pytest
from scapy.layers.inet import ICMP, IP
from scapy.layers.l2 import LLC, SNAP

from net.levels import levels, settle
from wlan.air import BridgedAir, Station

pytestmark = pytest.mark.xdist_group("wlan_fragment_chain")

GUEST_LANCE = "08:00:2b:00:00:64"
GUEST_IP = "10.13.0.1"
STATION, STATION_IP = "02:00:00:00:0d:01", "10.13.0.9"
TABLE_TICK = 15  # seconds between the station table's timeouts
FC_MORE_FRAGMENTS = 0x04
ECHO_REPLY = 0


def fragments(station, bssid, sequence, ident):
    """An echo request to the guest from `station`, as fragments 0 (more to come) and 1 (the last)."""
    payload = bytes(LLC() / SNAP() / IP(src=STATION_IP, dst=GUEST_IP) / ICMP(id=ident, seq=1) / bytes(300))
    half = len(payload) // 2
    first = station.to_ds(bssid, flags=FC_MORE_FRAGMENTS)
    first.SC = sequence << 4
    last = station.to_ds(bssid)
    last.SC = sequence << 4 | 1
    return bytes(first) + payload[:half], bytes(last) + payload[half:]


def echo_replies(station, ident):
    from scapy.layers.dot11 import Dot11

    return [arrival for arrival, raw in station.delivered
            if Dot11(raw).haslayer(ICMP) and Dot11(raw)[ICMP].type == ECHO_REPLY and Dot11(raw)[ICMP].id == ident]


@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    air = BridgedAir(tmp_path_factory.mktemp("fragment_chain"), peers=1)
    try:
        station = Station(air.hub.path, STATION, 11, "frag", ip=STATION_IP).start()
        machine = air.boot(GUEST_LANCE)
        bssid = air.access_point(machine, "frag", 11, inet=GUEST_IP)
        machine.run(f"arp -s {STATION_IP} {STATION}")
        station.join()
        machine.run("sleep 1")
        found = {"aid": station.aid}

        first, last = fragments(station, bssid, 100, 1)
        station.send(first)
        station.send(last, station.now() + 2_000_000)
        machine.run("sleep 1")
        found["whole pair"] = echo_replies(station, 1)

        found["level"] = levels(machine)
        first, last = fragments(station, bssid, 101, 2)
        station.send(first)
        machine.run("sleep 0.5")
        found["held"] = levels(machine)
        found["held at"] = station.now()
        settle(machine, found["level"], "a first fragment left alone", tries=TABLE_TICK + 2, pause=1)
        found["freed by"] = station.now()
        station.send(last)
        machine.run("sleep 1")
        found["late last"] = echo_replies(station, 2)
        air.finish(machine)
        yield found
    finally:
        air.close()


def test_a_whole_pair_of_fragments_is_reassembled(chain):
    assert chain["aid"] == 1
    assert len(chain["whole pair"]) == 1, chain["whole pair"]


def test_an_incomplete_chain_is_freed_at_the_next_table_tick(chain):
    held, level = chain["held"], chain["level"]
    assert any(int(held.get(name, 0)) > int(count) for name, count in level.items()), (held, level)
    # settle() returned: the held mbufs are back within one tick of the table and a second.
    assert (chain["freed by"] - chain["held at"]) / 1e9 <= TABLE_TICK + 2
    assert chain["late last"] == []

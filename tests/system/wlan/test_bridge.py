"""Two guests share one air through wlsimbridge, each bridging its software radio to the hub segment of its
LANCE: their ad-hoc demo clones on channel 6, with one desired BSSID and an MTU of 1400, exchange pings of
56 and 1372 bytes both ways and 100 KB by nc, in the clear and then under WEP-104, TKIP (the second guest's
key with its MIC halves swapped) and CCMP, all global default keys. The records that cross the segment are
the bridge's frames; tshark, given the keys, decodes every data frame among them, and the counters of the
protected ones rise per sender."""

import functools
import shutil
import subprocess
import threading

import pytest

from net.echoes import echoes
from net.hub import Hub, run_side_by_side
from wlan.air import cipher_counters, counters_rise, tshark

if not shutil.which("tshark"):
    pytest.skip("tshark is not installed", allow_module_level=True)

MACS = {"a": "08:00:2b:00:00:41", "b": "08:00:2b:00:00:42"}
ADDRESSES = {"a": "10.0.6.1", "b": "10.0.6.2"}
BSSID = "02:00:00:00:06:06"
AIR_TYPE = "0x88b5"
WEP_KEY = "0102030405060708090a0b0c0d"
TKIP_TK, TKIP_MIC_A, TKIP_MIC_B = "112233445566778899aabbccddeeff00", "0102030405060708", "1112131415161718"
CCMP_KEY = "c97c1f67ce371185514a8a19f2bdd52f"
# Each phase: the cipher as wlan names it and each guest's key.
PHASES = {
    "clear": None,
    "wep": ("wep", {"a": WEP_KEY, "b": WEP_KEY}),
    "tkip": ("tkip", {"a": TKIP_TK + TKIP_MIC_A + TKIP_MIC_B, "b": TKIP_TK + TKIP_MIC_B + TKIP_MIC_A}),
    "ccmp": ("ccmp", {"a": CCMP_KEY, "b": CCMP_KEY}),
}
TSHARK_KEYS = [("wep", WEP_KEY), ("tk", TKIP_TK), ("tk", CCMP_KEY)]  # TKIP's temporal key alone


def air_records(segment, radiotap):
    """The air records among the segment's frames, as a capture of link type 127."""
    from scapy.all import Ether, RadioTap, rdpcap, wrpcap

    records = [RadioTap(bytes(packet[Ether].payload)) for packet in rdpcap(str(segment))
               if packet.haslayer(Ether) and packet[Ether].type == int(AIR_TYPE, 16)]
    wrpcap(str(radiotap), records, linktype=127)
    return records


def test_two_bridged_guests_talk_over_one_air(lab, tmp_path):
    pcap = tmp_path / "segment.pcap"
    hub = Hub(tmp_path / "hub", members=2, pcaps={"air": pcap})
    progress = {name: 0 for name in MACS}
    results, errors = {}, []

    def meet(machine, name):
        """Waits, with this guest's clock running, until the other has come as far."""
        progress[name] += 1
        other = "b" if name == "a" else "a"
        while progress[other] < progress[name] and not errors:
            machine.run_for(0.25)

    def play(name):
        machine = None
        try:
            other = ADDRESSES["b" if name == "a" else "a"]
            machine = lab.power_on(lab.root_disk(), kernel="TEST",
                                   options=["--net", f"builtin=hub:{hub.path}#air,mac={MACS[name]}"])
            machine.await_shell(seconds=120)
            machine.run(f"ifconfig le0 up && ifconfig wlsim0 create && wlan wlsim0 mode adhoc-demo && "
                        f"wlan wlsim0 channel 6 && wlan wlsim0 bssid {BSSID} && "
                        f"ifconfig wlsim0 inet {ADDRESSES[name]}/24 mtu 1400 up")
            machine.run("/tests/wlan/wlsimbridge le0 > /tmp/bridge & echo $! > /tmp/bridge.pid; sleep 1")
            machine.run("seq 1 20000 > /tmp/sent")
            results["sent"] = machine.run("cksum < /tmp/sent")
            for phase, protection in PHASES.items():
                if protection:
                    cipher, keys = protection
                    machine.run(f"wlan wlsim0 key {cipher} 0 {keys[name]} default && wlan wlsim0 set 17 1")
                if name == "b":
                    machine.run("nc -l 5000 > /tmp/received & echo $! > /tmp/listener.pid")
                meet(machine, name)
                results[name, phase, "pings"] = machine.run(f"ping -c 2 {other}; ping -c 2 -s 1372 {other}",
                                                            seconds=120)
                if name == "a":
                    machine.run(f"nc -N {other} 5000 < /tmp/sent", seconds=600)
                meet(machine, name)
                if name == "b":
                    results[phase, "received"] = machine.run("wait $(cat /tmp/listener.pid); cksum < /tmp/received",
                                                             seconds=300)
                meet(machine, name)
            machine.run("kill $(cat /tmp/bridge.pid); sleep 1")
            results[name, "bridge"] = machine.run("cat /tmp/bridge")
            machine.halt()
        except Exception as error:  # raised again below
            errors.append(error)
            if machine:
                machine.close()  # or the other machine waits for it on the hub

    run_side_by_side(hub, errors, *(functools.partial(play, name) for name in MACS))
    for phase in PHASES:
        for name in MACS:
            pings = results[name, phase, "pings"]
            assert echoes(pings).count((2, 2, 0)) == 2, (phase, pings)
            assert pings.count("1380 bytes from") == 2, (phase, pings)
        assert results[phase, "received"].split() == results["sent"].split(), phase
    assert int(results["sent"].split()[1]) > 100_000
    for name in MACS:
        assert "wlsimbridge:" in results[name, "bridge"], results[name, "bridge"]

    # What crossed the segment: the bridge's frames, each one air record to the broadcast address, none
    # longer than an Ethernet payload.
    rows = subprocess.run(["tshark", "-n", "-r", str(pcap), "-Y", f"eth.type == {AIR_TYPE}", "-T", "fields",
                           "-e", "eth.dst", "-e", "frame.len"], capture_output=True, text=True, timeout=120,
                          check=True).stdout.split("\n")
    frames = [row.split("\t") for row in rows if row]
    assert len(frames) > 4 * 100
    assert all(dst == "ff:ff:ff:ff:ff:ff" and int(length) <= 1514 for dst, length in frames)

    # Inside, data frames on channel 6 between the two clones in the BSS; with the keys tshark finds IP, ARP
    # or IPv6 in each, protected or not.
    radiotap = tmp_path / "air.pcap"
    air_records(pcap, radiotap)
    data = tshark(radiotap, ["frame.number", "radiotap.channel.freq", "wlan.bssid", "wlan.ta", "wlan.ra",
                             "wlan.fc.protected", "_ws.malformed", "ip.proto", "arp.opcode", "ipv6.nxt"],
                  "wlan.fc.type == 2", TSHARK_KEYS)
    assert len(data) > 4 * 100
    assert all(row[1] == "2437" and row[2] == BSSID and not row[6] for row in data)
    assert not [row[0] for row in data if not any(row[7:])]
    senders = {row[3] for row in data}
    unicast = {row[4] for row in data if not int(row[4][:2], 16) & 1}
    assert len(senders) == 2 and senders == unicast, (senders, unicast)
    per_sender = cipher_counters(radiotap)
    assert {cipher for cipher, _ in per_sender} == {"wep", "tkip", "ccmp"}
    assert all(len(seen) > 50 for seen in per_sender.values()), {key: len(seen) for key, seen in per_sender.items()}
    counters_rise(per_sender)

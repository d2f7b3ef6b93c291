"""Two guests share one air through wlsimbridge, each bridging its software radio to the hub segment of its
LANCE: their ad-hoc demo clones on channel 6, with one desired BSSID, exchange pings of 56 bytes both ways
and 100 KB by nc with an MTU of 1400, then pings of 56 and 1372 bytes under CCMP, and the records that cross the segment decode with tshark as the
bridge's frames."""

import functools
import shutil
import subprocess
import threading

import pytest

from net.hub import Hub, run_side_by_side

if not shutil.which("tshark"):
    pytest.skip("tshark is not installed", allow_module_level=True)

MACS = {"a": "08:00:2b:00:00:41", "b": "08:00:2b:00:00:42"}
ADDRESSES = {"a": "10.0.6.1", "b": "10.0.6.2"}
BSSID = "02:00:00:00:06:06"
AIR_TYPE = "0x88b5"
CCMP_KEY = "c97c1f67ce371185514a8a19f2bdd52f"


def test_two_bridged_guests_talk_over_one_air(lab, tmp_path):
    pcap = tmp_path / "segment.pcap"
    hub = Hub(tmp_path / "hub", members=2, pcaps={"air": pcap})
    listening, sent, finished = threading.Event(), threading.Event(), threading.Event()
    keyed = {name: threading.Event() for name in MACS}
    protected_done = {name: threading.Event() for name in MACS}
    results, errors = {}, []

    def wait(machine, event):
        while not event.is_set() and not errors:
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
            if name == "b":
                machine.start("nc -l 5000 > /tmp/received")
                listening.set()
                wait(machine, sent)
                machine.finish(seconds=300)
                results["received"] = machine.run("cksum < /tmp/received")
                results["b pings"] = machine.run(f"ping -c 3 {other}", seconds=120)
                finished.set()
            else:
                wait(machine, listening)
                results["a pings"] = machine.run(f"ping -c 3 {other}", seconds=120)
                machine.run("seq 1 20000 > /tmp/sent")
                results["sent"] = machine.run("cksum < /tmp/sent")
                machine.run(f"nc -N {other} 5000 < /tmp/sent", seconds=600)
                sent.set()
                wait(machine, finished)
            # Then under CCMP, with the key both know, pings of 56 and 1372 bytes.
            machine.run(f"wlan wlsim0 key ccmp 0 {CCMP_KEY} default && wlan wlsim0 set 17 1")
            keyed[name].set()
            wait(machine, keyed["b" if name == "a" else "a"])
            results[name, "protected pings"] = machine.run(f"ping -c 2 {other} && ping -c 2 -s 1372 {other}",
                                                           seconds=120)
            protected_done[name].set()
            wait(machine, protected_done["b" if name == "a" else "a"])
            machine.run("kill $(cat /tmp/bridge.pid); sleep 1")
            results[name, "bridge"] = machine.run("cat /tmp/bridge")
            results[name, "statistics"] = machine.run("wlan wlsim0 stats")
            machine.halt()
        except Exception as error:  # raised again below
            errors.append(error)
            for event in (listening, sent, finished, *keyed.values(), *protected_done.values()):
                event.set()
            if machine:
                machine.close()  # or the other machine waits for it on the hub

    run_side_by_side(hub, errors, *(functools.partial(play, name) for name in MACS))
    for name in ("a", "b"):
        assert "3 packets transmitted, 3 packets received" in results[f"{name} pings"], results[f"{name} pings"]
    assert results["received"] == results["sent"]
    assert int(results["sent"].split()[1]) > 100_000

    # What crossed the segment: the bridge's frames, each one air record with an 802.11 data frame of the
    # desired BSSID inside, none longer than an Ethernet payload.
    rows = subprocess.run(["tshark", "-n", "-r", str(pcap), "-Y", f"eth.type == {AIR_TYPE}", "-T", "fields",
                           "-e", "eth.dst", "-e", "frame.len"], capture_output=True, text=True, timeout=120,
                          check=True).stdout.split("\n")
    frames = [row.split("\t") for row in rows if row]
    assert len(frames) > 100
    assert all(dst == "ff:ff:ff:ff:ff:ff" and int(length) <= 1514 for dst, length in frames)
    for name in ("a", "b"):
        assert "wlsimbridge:" in results[name, "bridge"], results[name, "bridge"]

    # Scapy reads each record as radiotap on channel 6 and a data frame between the two clones in the BSS.
    from scapy.all import Dot11, Ether, RadioTap, rdpcap

    records = [RadioTap(bytes(packet[Ether].payload)) for packet in rdpcap(str(pcap))
               if packet.haslayer(Ether) and packet[Ether].type == int(AIR_TYPE, 16)]
    data = [r for r in records if r.haslayer(Dot11) and r[Dot11].type == 2]
    assert len(data) > 100
    assert all(r.ChannelFrequency == 2437 and r[Dot11].addr3 == BSSID for r in data)
    protected = [r for r in data if r[Dot11].FCfield & 0x40]
    assert len(protected) >= 8, len(protected)
    for name in ("a", "b"):
        assert results[name, "protected pings"].count("2 packets transmitted, 2 packets received") == 2, \
            results[name, "protected pings"]
    senders = {r[Dot11].addr2 for r in data}
    unicast = {r[Dot11].addr1 for r in data if not int(r[Dot11].addr1[:2], 16) & 1}
    assert len(senders) == 2 and senders == unicast, (senders, unicast)

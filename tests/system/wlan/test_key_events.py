"""Cipher failures as wireless events that route monitor prints: two ad-hoc demo clones of one guest under
CCMP, whose frames on the air are sent into it again: the receiver counts each copy as a replay and reports
event 106; then under TKIP with the receiver's MIC halves the wrong way round, so that every frame's ICV is
right and its Michael value wrong: it counts rx_tkip_mic and reports event 107."""

import re

BSSID = "02:00:00:00:06:06"
CCMP_KEY = "c97c1f67ce371185514a8a19f2bdd52f"
TKIP_KEY = "112233445566778899aabbccddeeff00" + "0102030405060708" + "1112131415161718"
STREAM = "dd if=/dev/zero bs=200 count=20 2> /dev/null | nc -u -w 1 10.0.8.9 9"
CAPTURE = "/air.pcap"


def counter(statistics, name):
    found = re.search(rf"^{name} (\d+)$", statistics, re.M)
    return int(found.group(1)) if found else 0


def test_replays_and_michael_failures_are_events(lab):
    machine = lab.boot(lab.root_disk({}, root_options="rw"), kernel="TEST")
    machine.run("ifconfig wlsim0 create")
    receiver = re.search(r"address (\S+)", machine.run("ifconfig wlsim1 create")).group(1)
    for clone, address in (("wlsim0", "10.0.8.1"), ("wlsim1", "10.0.9.2")):
        machine.run(f"wlan {clone} mode adhoc-demo && wlan {clone} channel 6 && wlan {clone} bssid {BSSID} && "
                    f"wlan {clone} key ccmp 0 {CCMP_KEY} default && wlan {clone} set 17 1 && "
                    f"ifconfig {clone} inet {address}/24 up")
    # Datagrams to an address that stands for the receiver: they cross the air to wlsim1.
    machine.run(f"arp -s 10.0.8.9 {receiver}; sysctl -w net.inet.udp.sendspace=65536")
    machine.run("route monitor 2000 > /tmp/monitor & echo $! > /tmp/pid")
    machine.run(f"/tests/wlan/wlsimcap {CAPTURE} 3 > /dev/null & sleep 1; {STREAM}; sleep 3", seconds=120)
    before = machine.run("wlan wlsim1 stats")
    assert "wlsiminject: " in machine.run(f"/tests/wlan/wlsiminject {CAPTURE}; sleep 1")
    replayed = machine.run("wlan wlsim1 stats")
    assert counter(replayed, "rx_ccmp_replay") > counter(before, "rx_ccmp_replay"), replayed

    # The sender's transmit MIC key is the receiver's transmit MIC key too, not its receive one.
    for clone in ("wlsim0", "wlsim1"):
        machine.run(f"wlan {clone} key tkip 0 {TKIP_KEY} default")
    machine.run(f"{STREAM}; sleep 1")
    after = machine.run("wlan wlsim1 stats")
    assert counter(after, "rx_tkip_mic") > counter(replayed, "rx_tkip_mic"), after
    assert counter(after, "rx_tkip_icv") == counter(replayed, "rx_tkip_icv")
    machine.run("sleep 1; kill $(cat /tmp/pid)", status=None)
    machine.halt()

    monitor = machine.disks[0].read("/tmp/monitor").decode()
    events = re.findall(r"^RTM_IEEE80211: .* (wlsim\d) event (\d+)", monitor, re.M)
    assert ("wlsim1", "106") in events and ("wlsim1", "107") in events, monitor[-2000:]

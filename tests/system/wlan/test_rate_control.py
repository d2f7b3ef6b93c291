"""Rate control on the software radio's air, as the radiotap rates of the air's capture show them: a station
of an access point (both clones of one guest) sends a stream of unicast frames in three phases, the air
changed between them.

Adaptive multi-rate retry: over a clean air the station's rate climbs from 1 to 54 Mb/s, with 30 % of frames
and acknowledgements lost it steps down, and when the losses end it climbs again. The same holds for the
guest's access point towards a scripted station on its bridged air, which acknowledges what it hears while
the hub loses 30 % of the frames to and from it in the second phase.

Signal adaptation, on an air whose frames fade by up to 3 dB: at -40 dBm the station sends at 54 Mb/s from
the start (nothing has failed yet); at -78 dBm, where a receiver hears 18 Mb/s only when the fading favours
it and nothing faster, the frames that fail teach it thresholds and its rates step down to those heard; back at -40 dBm the signal it
hears from its access point rises above what it learnt and it sends at 54 Mb/s again."""

import re
import shutil
import statistics
import subprocess

import pytest

from wlan.air import BridgedAir, Station

if not shutil.which("tshark"):
    pytest.skip("tshark is not installed", allow_module_level=True)

CAPTURE = "/air.pcap"
# Datagrams to an address that stands for the access point, in as many frames as the MTU makes them.
STREAM = "dd if=/dev/zero bs=1400 count=1500 2> /dev/null | nc -u -w 1 10.0.7.9 9"
PAUSE = 20  # seconds between the phases: the capture's gaps tell them apart


def phases(path, display_filter):
    """The radiotap rates of the frames that pass the filter, split where the capture pauses."""
    rows = subprocess.run(["tshark", "-n", "-r", str(path), "-Y", f"wlan.fc.type == 2 && {display_filter}",
                           "-T", "fields", "-e", "frame.time_relative", "-e", "radiotap.datarate"],
                          capture_output=True, text=True, timeout=120, check=True).stdout.split("\n")
    split, last = [[]], None
    for row in filter(None, rows):
        at, rate = row.split("\t")
        if last is not None and float(at) - last > PAUSE / 2:
            split.append([])
        split[-1].append(float(rate))
        last = float(at)
    return split


def streamed(lab, tmp_path, settings, changes, retries=True):
    """The rates of the station's data frames in each of three phases of streaming, with the sysctl
    `settings` made before the clones and the sysctl `changes` before the second and third phase; without
    `retries`, only each frame's first attempt."""
    disk = lab.root_disk({}, root_options="rw")
    machine = lab.boot(disk, kernel="TEST")
    machine.run(f"sysctl -w {settings}")
    access_point = re.search(r"address (\S+)", machine.run("ifconfig wlsim0 create")).group(1)
    station = re.search(r"address (\S+)", machine.run("ifconfig wlsim1 create")).group(1)
    machine.run("wlan wlsim0 mode hostap phy 11g; wlan wlsim0 ssid zv; wlan wlsim0 channel 11; "
                "wlan wlsim1 ssid zv; ifconfig wlsim0 up; ifconfig wlsim1 inet 10.0.7.2/24 up; sleep 3")
    assert re.search(r" aid 1 ", machine.run("wlan wlsim0 stations"))
    machine.run(f"arp -s 10.0.7.9 {access_point}; sysctl -w net.inet.udp.sendspace=65536")
    machine.run(f"/tests/wlan/wlsimcap {CAPTURE} {4 * PAUSE + 60} > /dev/null & sleep 1", seconds=60)
    machine.run(f"{STREAM}; sleep {PAUSE}", seconds=600)
    for change in changes:
        machine.run(f"sysctl -w {change}")
        machine.run(f"{STREAM}; sleep {PAUSE}" if change != changes[-1] else f"{STREAM}; wait", seconds=900)
    machine.halt()
    path = tmp_path / "air.pcap"
    path.write_bytes(disk.read(CAPTURE))
    found = phases(path, f"wlan.ta == {station}" + ("" if retries else " && wlan.fc.retry == 0"))[-3:]
    assert min(len(phase) for phase in found) > 50, [len(phase) for phase in found]
    return found


def test_amrr_steps_down_under_loss_and_up_again(lab, tmp_path):
    clean, lossy, healed = streamed(lab, tmp_path, "debug.wlsim.rate_control=1",
                                    ["debug.wlsim.frame_loss=30 debug.wlsim.ack_loss=30",
                                     "debug.wlsim.frame_loss=0 debug.wlsim.ack_loss=0"])
    assert clean[0] == 1 and clean[-1] == 54, (clean[0], clean[-1])
    assert lossy[-1] < 24 and min(lossy) < clean[-1], lossy[-20:]
    assert healed[-1] > lossy[-1] and healed[-1] >= 36, healed[-20:]
    # Upwards the rate climbs, through most of the 11g set: each rate is first used after every lower one. (A
    # frame that loses its acknowledgement may send the next one a step lower, and the capture may miss frames
    # of a burst, so single steps are not counted.)
    for phase in (clean, healed):
        firsts = list(dict.fromkeys(phase))
        assert firsts == sorted(firsts), firsts
    assert len(set(clean) | set(healed)) >= 10, sorted(set(clean) | set(healed))


def test_signal_adaptation_steps_down_with_the_signal_and_up_again(lab, tmp_path):
    # The rates each frame was given: a frame that fails goes again at its rate up to the retry limit, so a
    # threshold tried once more costs eight attempts, and how often that happens depends on where the
    # fading falls.
    strong, weak, restored = streamed(lab, tmp_path, "debug.wlsim.rate_control=2 debug.wlsim.fading=3",
                                      ["debug.wlsim.signal=-78", "debug.wlsim.signal=-40"], retries=False)
    assert strong.count(54) >= 0.9 * len(strong) and strong[-1] == 54, strong[-20:]
    # The first frames fail at the rates that worked, and how many frames the thresholds take to learn
    # depends on where the fading falls; once they have learnt, the rates are those a receiver hears at
    # -78 dBm when the fading allows.
    assert weak[0] == 54, weak[:20]
    settled = weak[len(weak) // 2 :]
    assert statistics.median(settled) <= 18, sorted(settled)
    assert sum(rate >= 36 for rate in settled) < 0.15 * len(settled), sorted(settled)
    late = restored[len(restored) // 2 :]
    assert late.count(54) >= 0.9 * len(late) and restored[-1] == 54, restored[-20:]


PEER, PEER_IP, GUEST_IP = "02:00:00:00:07:0b", "10.0.7.11", "10.0.7.1"
GUEST_LANCE = "08:00:2b:00:00:71"
ECHO_INTERVAL_NS = 50_000_000
PHASE_NS, GAP_NS = 15_000_000_000, PAUSE * 1_000_000_000


def test_amrr_steps_down_under_loss_towards_a_scripted_station_and_up_again(tmp_path):
    from scapy.layers.inet import ICMP, IP
    from scapy.layers.l2 import LLC, SNAP

    air = BridgedAir(tmp_path, peers=1)
    try:
        station = Station(air.hub.path, PEER, 6, "peer", ip=PEER_IP, acks=True).start()
        machine = air.boot(GUEST_LANCE)
        machine.run("sysctl -w debug.wlsim.rate_control=1 debug.wlsim.remote_ack_ms=40")
        bssid = air.access_point(machine, "peer", 6, inet=GUEST_IP)
        station.join(station.now())
        machine.run(f"sleep 2; arp -s {PEER_IP} {PEER}")
        assert station.aid == 1, (station.auth, station.assoc_status)
        # Echo requests from the station, each answered by one unicast frame of the access point's; the hub
        # loses 30 % of what the station sends and hears in the second of three phases.
        start = station.now() + 500_000_000
        requests, n = [], 0
        for phase in range(3):
            first = start + phase * (PHASE_NS + GAP_NS)
            for when in range(first, first + PHASE_NS, ECHO_INTERVAL_NS):
                n += 1
                request = station.to_ds(bssid) / LLC() / SNAP() / IP(src=PEER_IP, dst=GUEST_IP)
                requests.append((when, station.wrap(request / ICMP(type=8, id=7, seq=n % 65536) / bytes(32))))
        station.send_all(requests)
        station.command_at(start + PHASE_NS + GAP_NS // 2, f"impair {PEER} loss=0.3,seed=26")
        station.command_at(start + 2 * (PHASE_NS + GAP_NS) - GAP_NS // 2, f"impair {PEER} loss=0")
        machine.run(f"sleep {(3 * PHASE_NS + 2 * GAP_NS) // 1_000_000_000 + 3}", seconds=900)
        air.finish(machine)
        assert station.answers == ["ok", "ok"], station.answers
        found = phases(air.pcap, f"wlan.ta == {bssid} && wlan.ra == {PEER}")
    finally:
        air.close()

    assert len(found) == 3 and min(len(phase) for phase in found) > 50, [len(phase) for phase in found]
    clean, lossy, healed = found
    assert clean[0] == 1 and clean[-1] == 54, clean
    assert lossy[-1] < 24 and min(lossy) < clean[-1], lossy[-20:]
    assert healed[-1] > lossy[-1] and healed[-1] >= 36, healed[-20:]
    for phase in (clean, healed):
        firsts = list(dict.fromkeys(phase))
        assert firsts == sorted(firsts), firsts


def bss_rssi(machine, interface):
    """The RSSI a station's clone last heard its access point with."""
    return int(re.search(r"rssi (\d+) .* bss$", machine.run(f"wlan {interface} nodes"), re.M).group(1))


def test_signal_and_losses_of_one_pair_of_clones(lab, tmp_path):
    """An access point (wlsim0) and two stations of one guest under signal adaptation, the frames fading by up
    to 3 dB: the pair of wlsim0 and wlsim1 is at -78 dBm both ways, wlsim2 hears and is heard at the default
    -40 dBm. The RSSI each side records differs by pair, the access point's rates towards wlsim1 step down
    while towards wlsim2 they stay at 54 Mb/s, and cleared, the pair is at the default again. Then the pair
    wlsim0 to wlsim2 loses every acknowledgement: each frame to wlsim2 goes the retry limit's 7 times again."""
    disk = lab.root_disk({}, root_options="rw")
    machine = lab.boot(disk, kernel="TEST")
    machine.run("sysctl -w debug.wlsim.rate_control=2 debug.wlsim.fading=3")
    macs = [re.search(r"address (\S+)", machine.run(f"ifconfig wlsim{unit} create")).group(1) for unit in range(3)]
    machine.run("sysctl -w debug.wlsim.wlsim1.from0.signal=-78 debug.wlsim.wlsim0.from1.signal=-78")
    for bad in ("wlsim1.from0.frame_loss=101", "wlsim1.from0.ack_loss=-2", "wlsim1.from0.signal=1",
                "wlsim1.from1.signal=-50"):
        assert re.search("Invalid argument|No such", machine.run(f"sysctl -w debug.wlsim.{bad} 2>&1; true")), bad
    machine.run("wlan wlsim0 mode hostap phy 11g; wlan wlsim0 ssid zv; wlan wlsim0 channel 11; "
                "wlan wlsim1 ssid zv; wlan wlsim2 ssid zv; ifconfig wlsim0 inet 10.0.8.1/24 up; "
                "ifconfig wlsim1 up; ifconfig wlsim2 up; sleep 3")
    heard = {m.group(1): int(m.group(2))
             for m in re.finditer(r"^(\S+) aid \d+ \d+ MHz rssi (\d+)", machine.run("wlan wlsim0 stations"), re.M)}
    assert 22 - 3 <= heard[macs[1]] <= 22 + 3 and 60 - 3 <= heard[macs[2]] <= 60 + 3, heard
    assert 19 <= bss_rssi(machine, "wlsim1") <= 25 and 57 <= bss_rssi(machine, "wlsim2") <= 63
    machine.run(f"arp -s 10.0.8.2 {macs[1]}; arp -s 10.0.8.3 {macs[2]}; sysctl -w net.inet.udp.sendspace=65536")
    machine.run(f"/tests/wlan/wlsimcap {CAPTURE} {2 * PAUSE + 120} > /dev/null & sleep 1", seconds=60)
    # Datagrams in batches that the send queue holds: a queue a slow rate does not drain refuses more.
    stream = ("i=0; while [ $i -lt {} ]; do dd if=/dev/zero bs=1400 count=20 2> /dev/null | "
              "nc -u -w 1 10.0.8.{} 9; i=$((i + 1)); done")
    machine.run(f"{stream.format(25, 2)}; {stream.format(25, 3)}", seconds=900)
    machine.run("sysctl -w debug.wlsim.wlsim1.from0.signal=0 debug.wlsim.wlsim0.from1.signal=0; sleep 1")
    assert 57 <= bss_rssi(machine, "wlsim1") <= 63
    machine.run(f"sleep {PAUSE}; sysctl -w debug.wlsim.wlsim2.from0.ack_loss=100")
    machine.run(f"{stream.format(1, 3)}; sleep 5; sysctl -w debug.wlsim.wlsim2.from0.ack_loss=-1; wait",
                seconds=900)
    machine.halt()
    path = tmp_path / "air.pcap"
    path.write_bytes(disk.read(CAPTURE))

    # The access point's data frames but null data.
    shown = f"wlan.fc.type == 2 && wlan.ta == {macs[0]} && frame.len > 100"
    rows = subprocess.run(["tshark", "-n", "-r", str(path), "-Y", shown,
                           "-T", "fields", "-e", "frame.time_relative", "-e", "wlan.ra", "-e", "wlan.fc.retry",
                           "-e", "radiotap.datarate"],
                          capture_output=True, text=True, timeout=120, check=True).stdout.split("\n")
    frames = [(float(at), ra, retry in ("1", "True"), float(rate))
              for at, ra, retry, rate in (row.split("\t") for row in filter(None, rows))]
    pause = next(at for (at, *_), (later, *_) in zip(frames, frames[1:]) if later - at > PAUSE / 2)
    weak = [rate for at, ra, _, rate in frames if at <= pause and ra == macs[1]]
    strong = [rate for at, ra, _, rate in frames if at <= pause and ra == macs[2]]
    assert len(weak) > 300 and len(strong) > 300, (len(weak), len(strong))
    assert statistics.median(weak) <= 18 and statistics.median(weak[len(weak) // 2 :]) <= 18, sorted(weak)
    assert strong.count(54) >= 0.9 * len(strong) and strong[-1] == 54, strong[-20:]
    unacknowledged = [retry for at, ra, retry, _ in frames if at > pause and ra == macs[2]]
    assert len(unacknowledged) == 8 * unacknowledged.count(False) > 0, unacknowledged

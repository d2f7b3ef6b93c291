"""athn_usb, the USB front end of the Atheros chip code, against the simulator's AR9271 and AR7010 profiles
and a scripted access point on a hub's air.

The model logs every register write behind the firmware's commands, each WMI command with its payload and
every frame it sends; the expected values are computed here from the chips' rules, not taken from the
driver."""

import re

import pytest
from scapy.layers.dot11 import (Dot11, Dot11AssoReq, Dot11Auth, Dot11Beacon, Dot11Deauth, Dot11Elt, Dot11ProbeResp,
                                Dot11QoS)
from scapy.layers.l2 import LLC, SNAP

from net.echoes import echoes, replies
from wifi.air import AIR_NAME, BROADCAST, AccessPoint, Hub, Station
from wifi.mkfirmware import FIRMWARE, athn_images, athn_tables
from wifi.protected import CIPHERS, full_size_pings_protected, protected_exchange, secret_access_point
from wifi.test_ural import levels, model_log, needs_tshark, tshark, writes
from wifi.steps import (CARD, USB_CARD, addresses, fetched, guards_intact, joined, judge_traffic, no_filler_seen,
                        replug_under_traffic, sent_rates, start_capture, station_join, unplug_leaves, usb_boot)

GUEST_MAC = "00:11:22:33:44:71"
AP_MAC = "02:00:00:00:a7:71"
GUEST_IP, PEER_IP = "10.9.0.2", "10.9.0.1"
CHANNEL = 6

# profile: (model version, the attach line's name, the firmware the profile loads)
PROFILES = {
    "9271": ("Atheros AR9271", "athn-ar9271"),
    "9280": ("Atheros AR9280", "athn-ar7010"),
    "9287": ("Atheros AR9287", "athn-ar7010-11"),
}


def wmi_commands(entries):
    """(command, payload) of every WMI command the model took."""
    found = []
    for entry in entries:
        words = entry.split() if isinstance(entry, str) else []
        if len(words) >= 4 and words[1] == "wmi":
            payload = bytes.fromhex(words[4]) if len(words) > 4 else b""
            assert len(payload) == int(words[3]), entry
            found.append((int(words[2]), payload))
    return found


def guest_on_air(lab, tmp_path, version="9271", extra="", files=None, pcap=True, root_options=None, **ap_options):
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"} if pcap else None)
    ap = AccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=3000, **ap_options).start()
    disk = lab.root_disk({**athn_images(), **(files or {})}, root_options=root_options)
    machine = lab.boot(disk, kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=athn,version={version},mac={GUEST_MAC},"
                                f"air={hub.path}#test{extra}"])
    machine.disk = disk
    return hub, ap, machine


def register_writes(entries):
    """(address, value) of every register the driver wrote through WMI command 24, in order."""
    found = []
    for command, payload in wmi_commands(entries):
        if command == 24:
            found += [(int.from_bytes(payload[k:k + 4], "big"), int.from_bytes(payload[k + 4:k + 8], "big"))
                      for k in range(0, len(payload) - 7, 8)]
    return found


def counts(machine, name):
    """(input packets, input errors, output packets, output errors), from netstat -i."""
    for line in machine.run("netstat -i").splitlines():
        words = line.split()
        if words and words[0] == name:
            return tuple(int(word) for word in words[-5:-1])
    raise AssertionError(f"no {name} in netstat -i")


def rom_with(machine, port, base_words, changes, minor=None):
    """The model's ROM with bytes of the image changed, and the checksum made good again unless asked not
    to (changes may hold "flip": a bit flipped after the checksum)."""
    rom = bytearray.fromhex(machine.command("wifi-rom", port))
    base = 2 * base_words
    for offset, value in changes.items():
        if offset != "flip":
            rom[base + offset] = value
    if minor is not None:
        rom[base + 4] = minor
    size = int.from_bytes(rom[base:base + 2], "little")
    rom[base + 2:base + 4] = b"\0\0"
    total = 0
    for k in range(size // 2):
        total ^= int.from_bytes(rom[base + 2 * k:base + 2 * k + 2], "little")
    rom[base + 2:base + 4] = (total ^ 0xFFFF).to_bytes(2, "little")
    if "flip" in changes:
        rom[base + changes["flip"]] ^= 0x10
    return bytes(rom)


def test_profiles_attach_with_their_images_and_rom_faults_fail_cleanly(lab, tmp_path):
    """Each profile loads its own image and names its chip, and a verbose boot prints its revision, chains,
    ROM revision and address; a byte-swapped ROM gives the same address; an id outside the table attaches
    nothing. Plugged later: a ROM with a flipped bit, and a MAC version no family has, fail with their
    messages and leave no interface."""
    adapters = {"r.1": "version=9271,mac=00:11:22:33:44:01", "r.2": "version=9280,mac=00:11:22:33:44:02",
                "r.3": "version=9287,mac=00:11:22:33:44:03",
                "r.4": "version=9271,eeprom=swapped,mac=00:11:22:33:44:04", "r.5": "version=9271,id=0cf3:9999"}
    machine = lab.boot(lab.root_disk(athn_images()), kernel="GENERIC_USB",
                       options=[*USB_CARD, "--flags", "agv", "--usb", "r:hub:ports=7",
                                *[arg for port, extra in adapters.items()
                                  for arg in ("--usb", f"{port}:wifi:chip=athn,{extra}")]])
    machine.run("sleep 2")
    log = machine.log
    units = dict(re.findall(r"(athn\d) at uhub\d port (\d)\n", log))
    assert sorted(units.values()) == ["1", "2", "3", "4"], log
    port_of = {unit: port for unit, port in units.items()}
    sizes = {"1": 12288, "2": 9000, "3": 9216, "4": 12288}
    names = {"1": "AR9271", "2": "AR9280", "3": "AR9287", "4": "AR9271"}
    chains = {"1": "1T1R", "2": "2T2R", "3": "2T2R", "4": "1T1R"}
    for unit, port in port_of.items():
        assert f"{unit}: Atheros {names[port]}\n" in log, log
        # The model's ROMs are of version 14.22.
        assert re.search(rf"{unit}: rev \d+ \({chains[port]}\), ROM rev 22, address 00:11:22:33:44:0{port}\n", log), log
        uploaded = [e for e in model_log(machine, f"r.{port}") if isinstance(e, str) and " firmware " in e]
        assert any(f"firmware {sizes[port]} bytes, start 0x{0x9030 if port in '14' else 0x9060:04x}" in e
                   for e in uploaded), uploaded
        address = re.search(r"address: ([0-9a-f:]+)", machine.run(f"ifconfig {unit}"))[1]
        assert address == f"00:11:22:33:44:0{port}"
    assert "athn: maker's data absent" not in log and log.count("maker's data absent") == 1

    good = rom_with(machine, "r.1", 64, {"flip": 40})
    (tmp_path / "flipped.rom").write_bytes(good)
    machine.command("usb-plug", "r.6", "wifi", f"chip=athn,rom={tmp_path / 'flipped.rom'}")
    machine.expect("could not read ROM\n", seconds=60)
    assert re.search(r"athn\d: bad ROM checksum 0x[0-9a-f]{4}\n", machine.log), machine.log
    machine.command("usb-plug", "r.7", "wifi", "chip=athn,version=unknown")
    machine.expect("could not attach chip\n", seconds=60)
    assert machine.run("ifconfig -a").count("athn") == 4
    machine.halt()


def test_a_missing_image_prints_its_name_and_leaves_no_interface(lab):
    """Without its firmware file an AR9271 adapter names the file and the loader's error, and attaches no
    interface; the system goes on."""
    images = athn_images()
    del images[f"{FIRMWARE}/if_athn/athn-ar9271"]
    machine = lab.boot(lab.root_disk(images), kernel="GENERIC_USB", options=[*CARD, "--usb", "r:wifi:chip=athn"])
    machine.run("sleep 2")
    assert re.search(r"athn\d: failed to open firmware file athn-ar9271 \(2\)\n", machine.log), machine.log
    assert re.search(r"athn\d: could not load firmware \(2\)\n", machine.log), machine.log
    assert "athn" not in machine.run("ifconfig -a")
    machine.halt()


def test_an_up_right_after_a_request_that_queued_work_leaves_the_task_its_ring(lab):
    """The media request that makes a down interface an access point leaves commands for the driver's task,
    and an up that follows at once empties the task's ring while the task runs one of them: that run must
    not take a command off the emptied ring (it took the count below zero, and the task ran the empty slots
    and jumped to address 0). Then two hundred restarts in a row, and the access point runs."""
    machine = lab.boot(lab.root_disk(athn_images()), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", "r:wifi:chip=athn"])
    machine.run("wlan athn0 ssid zv")
    output = machine.run("/tests/wlan/restarts athn0 200", seconds=600)
    assert "restarts: 0 of 200 refused, running" in output, output
    machine.halt()


def test_register_transport_batches_writes_and_bounds_every_wait(lab):
    """32 writes go as one 256-byte command 24; a read sends the writes held back first (the radio revision:
    ten writes, 80 bytes, then command 23). A model that stops answering fails the up with ETIMEDOUT after
    the bounded waits, and unplugging it still detaches."""
    machine = lab.boot(lab.root_disk(athn_images()), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", "r:wifi:chip=athn"])
    commands = wmi_commands(model_log(machine))
    revision = next(n for n, (c, p) in enumerate(commands) if c == 23 and p[:4] == (0x9C00).to_bytes(4, "big"))
    assert commands[revision - 1][0] == 24 and len(commands[revision - 1][1]) == 80, commands[revision - 3:revision + 1]
    machine.run("wlan athn0 ssid nobody && ifconfig athn0 up")
    commands += wmi_commands(model_log(machine))
    assert any(c == 24 and len(p) == 256 for c, p in commands), sorted({len(p) for c, p in commands if c == 24})
    assert all(c != 24 or (len(p) % 8 == 0 and 8 <= len(p) <= 256) for c, p in commands)
    machine.run("ifconfig athn0 down")

    machine.command("wifi-fault", "r", "out", "silent")
    output = machine.run("ifconfig athn0 up 2>&1; echo status $?", seconds=120, status=None)
    assert "status 1" in output and ("timed out" in output or "ETIMEDOUT" in output), output
    machine.command("usb-unplug", "r")
    machine.expect("athn0: detached", seconds=120)
    assert "panic" not in machine.log
    machine.halt()


def test_the_chip_code_programs_channels_power_and_noise_immunity(lab, tmp_path):
    """The AR9280 in integer mode: 5180 MHz writes d = 259 with 0x0C000000 to 0x9874; 5745 MHz, not a
    multiple of 10, takes the fractional synthesizer and sets bit 27 of 0x7868. The AR9271's target power of 54 half-dB is written as 63, and its fast channel change loads
    the eight noise-immunity values. An AR9280 ROM of minor version 21 whose byte 41 holds -5 shifts no
    curve and raises every power by 10, as a minor version 20 ROM does."""
    machine = lab.boot(lab.root_disk(athn_images()), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", "r:hub:ports=4", "--usb", "r.1:wifi:chip=athn,version=9280",
                                "--usb", "r.2:wifi:chip=athn,version=9271,power=54"])
    units = {port: unit for unit, port in re.findall(r"(athn\d) at uhub\d port (\d)\n", machine.log)}
    ar9280, ar9271 = units["1"], units["2"]
    machine.run(f"wlan {ar9280} mode monitor phy 11a && ifconfig {ar9280} up")
    for channel, value in ((36, 0x0C000000 | 259 << 17), (149, 0x10000000 | 5745 * 32768 // 15)):
        model_log(machine, "r.1")
        machine.run(f"wlan {ar9280} channel {channel}")
        writes = register_writes(model_log(machine, "r.1"))
        synth = [v for a, v in writes if a == 0x9874]
        assert synth and synth[-1] & 0x3FFFFFFF == value, [hex(v) for v in synth]
        fractional = [v for a, v in writes if a == 0x7868]
        assert bool(fractional and fractional[-1] & 1 << 27) == (channel == 149), fractional
    machine.run(f"ifconfig {ar9280} down")

    model_log(machine, "r.2")
    machine.run(f"wlan {ar9271} ssid nobody && ifconfig {ar9271} up && sleep 3")
    writes = register_writes(model_log(machine, "r.2"))
    assert [v for a, v in writes if a == 0x9934][-1] == 0x3F3F3F3F
    ani = [(0x9850, 0x6D4000E2), (0x985C, 0x3139605E), (0x9858, 0x7EC84D2E), (0x986C, 0x06903881),
           (0x9868, 0x5AC640D0), (0xA208, 0x803E68C8), (0x9924, 0xD00A8007), (0x99C0, 0x05EEA6D4)]
    starts = [n for n in range(len(writes)) if writes[n:n + 8] == ani]
    assert starts, "no fast channel change loaded the values"
    machine.run(f"ifconfig {ar9271} down")

    curves = {}
    for port, minor, offset in (("3", 20, 0), ("4", 21, 0xFB)):
        rom = rom_with(machine, "r.1", 256, {41: offset}, minor=minor)
        (tmp_path / f"{port}.rom").write_bytes(rom)
        machine.command("usb-plug", f"r.{port}", "wifi", f"chip=athn,version=9280,rom={tmp_path / f'{port}.rom'}")
        machine.expect("Atheros AR9280\n", seconds=60)
        unit = re.findall(rf"(athn\d) at uhub\d port {port}\n", machine.log)[-1]
        model_log(machine, f"r.{port}")
        machine.run(f"wlan {unit} mode monitor && ifconfig {unit} up && wlan {unit} channel 6")
        writes = register_writes(model_log(machine, f"r.{port}"))
        curves[port] = [(a, v) for a, v in writes if 0xA280 <= a < 0xA300 or a == 0xA26C]
        assert [v for a, v in writes if a == 0x9934][-1] == 0x1E1E1E1E, port  # 20 half-dB raised by 10
    assert curves["3"] and curves["3"] == curves["4"]
    machine.halt()


class QosAccessPoint(AccessPoint):
    """Sends its data to stations as QoS data, whose three-address header the chip pads to 28 bytes."""

    def from_ds(self, dst, payload):
        return Dot11(type=2, subtype=8, FCfield=0x02, addr1=dst, addr2=self.mac, addr3=self.mac) / \
            Dot11QoS() / LLC() / SNAP() / payload


class ZeroIntervalAccessPoint(AccessPoint):
    """Announces a beacon interval of 0 in its beacons and probe responses."""

    def beacon(self, timestamp):
        return (Dot11(type=0, subtype=8, addr1=BROADCAST, addr2=self.mac, addr3=self.mac) /
                Dot11Beacon(timestamp=timestamp, beacon_interval=0, cap=self.cap) / self.elements())

    def answer(self, wh, rate):
        if wh.type == 0 and wh.subtype == 4:
            body = Dot11ProbeResp(beacon_interval=0, cap=self.cap) / self.elements()
            return [self.frame(self.management(5, wh.addr2, body))]
        return super().answer(wh, rate)


def join(machine):
    machine.run("wlan athn0 ssid alpha")
    machine.run(f"ifconfig athn0 inet {GUEST_IP}/24 up")
    assert joined(machine, "athn0"), machine.run("ifconfig athn0")


def test_an_unplugged_station_leaves_its_network(lab, tmp_path):
    hub, ap, machine = guest_on_air(lab, tmp_path, pcap=False, root_options="rw")
    try:
        join(machine)
        unplug_leaves(machine, "athn0")
        assert "panic" not in machine.log
        machine.halt()
    finally:
        hub.close()


@needs_tshark
@pytest.mark.parametrize("version", ["9271", "9280", "9287"])
def test_each_profile_joins_and_pings_with_good_frames(lab, tmp_path, version):
    """100 pings each of 56 and 1472 bytes, none lost; tshark finds a good check sequence on every frame the
    guest sent, nothing malformed, the channel, the air's signal and the rates the firmware was given, and
    in the guest's own capture the channel, rate and signal each frame of the access point had on the air.
    With MTU 2290 a full-size ping does not fit the 2360-byte buffer behind its headers: one output error
    each, and the next ping passes."""
    hub, ap, machine = guest_on_air(lab, tmp_path, version, root_options="rw")
    try:
        join(machine)
        log = model_log(machine)
        start_capture(machine, "athn0")
        for size in (56, 1472):
            # None lost; a request the model sent again before the peer's ACK reached it may be answered twice,
            # and ping counts the second answer apart.
            output = machine.run(f"ping -c 100 -s {size} {PEER_IP}", seconds=300, status=None)
            assert [counts[:2] for counts in echoes(output)] == [(100, 100)], output
        machine.run("ifconfig athn0 mtu 2290")
        before = counts(machine, "athn0")
        machine.run(f"ping -c 2 -s 2262 {PEER_IP}", seconds=60, status=None)
        assert counts(machine, "athn0")[3] == before[3] + 2
        guards_intact(machine)
        machine.run("ifconfig athn0 mtu 1500")
        assert (2, 0) in replies(machine.run(f"ping -c 2 -s 1400 {PEER_IP}", seconds=60, status=None))
        log += model_log(machine)
        assert not any("refused" in e for e in log if isinstance(e, str))
        machine.halt()
    finally:
        hub.close()
    judge_traffic(tmp_path / "air.pcap", GUEST_MAC, CHANNEL, sent_rates(log),
                  capture=fetched(machine, "/athn0.pcap", tmp_path), peer_mac=AP_MAC)


@needs_tshark
@pytest.mark.parametrize("cipher,key", CIPHERS)
def test_protected_pings_open_at_the_access_point_and_in_tshark(lab, tmp_path, cipher, key):
    """Pings under a static WEP or CCMP key open at the access point's outside ciphers and in tshark; with MTU
    2290 full-size ones cost one output error each."""
    protected_exchange(lab, tmp_path, "athn", athn_images(), cipher, key, GUEST_MAC, False, options="version=9271")


def lies_cost_input_errors_only(machine, air):
    """Lying receive records on interface athn0, joined to an access point at PEER_IP: a 1400-byte ping's
    reply makes a record of about 1500 bytes; cut delivers it once across two transfers (the filler before
    it is the error), huge skips it in both, and long and zero cost it; each is an input error, and nothing
    captured or sent on the air (`air`) holds the filler. A bad check sequence and an unknown rate code
    change nothing the driver checks: the frame passes. The mbufs and pools stay at their level."""
    baseline = levels(machine)
    with no_filler_seen(machine, "athn0", air=air):
        for kind, lost in (("cut", 0), ("huge", 1), ("long", 1), ("zero", 1)):
            before = counts(machine, "athn0")
            machine.command("wifi-lie", "r", kind, "1")
            output = machine.run(f"ping -c 3 -s 1400 {PEER_IP}", seconds=60, status=None)
            after = counts(machine, "athn0")
            assert after[1] > before[1], (kind, before, after)
            assert (3 - lost, 0) in replies(output) or lost and (3, 0) in replies(output), (kind, output)
    for kind in ("crc", "phy"):
        machine.command("wifi-lie", "r", kind, "1")
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None)), kind
    assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
    assert levels(machine) == baseline


def test_receive_records_lie_split_and_pad_and_a_zero_interval_does_not_trap(lab, tmp_path):
    """Frames from a QoS access point arrive with their header moved over the pad: pings pass. A record
    split over two transfers is delivered once; a 2049-byte one is skipped in both; lying lengths raise
    input errors only, and nothing captured or sent holds the bytes behind a frame whose length lied. Then
    an access point announcing a beacon interval of 0 is joined without a trap."""
    hub = Hub(tmp_path / "hub", members=3, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    QosAccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=3000).start()
    ZeroIntervalAccessPoint(hub.path, "02:00:00:00:a7:72", 11, "zero", "10.9.1.1", count=3000).start()
    machine = lab.boot(lab.root_disk(athn_images()), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=athn,mac={GUEST_MAC},air={hub.path}#test"])
    try:
        join(machine)
        assert (5, 0) in replies(machine.run(f"ping -c 5 {PEER_IP}", seconds=60, status=None))
        lies_cost_input_errors_only(machine, tmp_path / "air.pcap")

        machine.run("wlan athn0 ssid zero")
        machine.run("ifconfig athn0 inet 10.9.1.2/24")
        for _ in range(20):
            if "zero" in machine.run("ifconfig athn0") and "status: active" in machine.run("ifconfig athn0"):
                break
            machine.run("sleep 1")
        assert "panic" not in machine.log and "trap" not in machine.log.lower()
        machine.halt()
    finally:
        hub.close()


DTIM_PERIOD = 3
ALERT_INTERVAL = 0.1024  # seconds: the firmware's beacon alert comes every beacon interval, 100 TU


@needs_tshark
def test_a_host_ap_sends_a_beacon_at_each_alert_with_rising_sequence_numbers_and_its_dtim_count(lab, tmp_path):
    """A host AP with DTIM period 3 sends a beacon at the firmware's alerts, with rising sequence numbers
    and good check sequences, each beacon's TIM counting the DTIM down by one alert. While the bulk-out pipe
    holds a beacon for a second, the alerts send nothing but go on counting: the beacon that was held leaves
    late with its own count, and the next ones carry the count of their alerts."""
    hub = Hub(tmp_path / "hub", members=1, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    machine = lab.boot(lab.root_disk(athn_images()), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=athn,mac={GUEST_MAC},air={hub.path}#test"])
    try:
        machine.run(f"wlan athn0 mode hostap && wlan athn0 channel {CHANNEL} && wlan athn0 ssid zorvik && "
                    f"wlan athn0 dtim {DTIM_PERIOD}")
        machine.run("ifconfig athn0 up && sleep 2")
        machine.command("wifi-fault", "r", "out", "busy")
        machine.run("sleep 1")
        machine.command("wifi-fault", "r", "out", "clear")
        machine.run("sleep 2")
        entries = model_log(machine)
        alerts = [c for c, _ in wmi_commands(entries)]
        assert 21 in alerts
        machine.halt()
    finally:
        hub.close()
    beacons = tshark(tmp_path / "air.pcap", ["wlan.seq", "wlan.fcs.status", "frame.time_relative",
                                             "wlan.tim.dtim_count", "wlan.tim.dtim_period"],
                     f"wlan.fc.type_subtype == 8 && wlan.ta == {GUEST_MAC}", options=["-o", "wlan.check_checksum:TRUE"])
    seqs = [int(b[0]) for b in beacons]
    assert len(seqs) >= 20 and seqs == sorted(seqs) and len(set(seqs)) == len(seqs), seqs[:10]
    assert all(b[1] == "1" and b[4] == str(DTIM_PERIOD) for b in beacons), beacons[:3]
    # The alert each beacon answered, counted from the first: a beacon sent at its alert lies on their grid,
    # the one held leaves between two and answered the alert after the last beacon before it.
    first, count = float(beacons[0][2]), int(beacons[0][3])
    answered, late = [], 0
    for _, _, time, dtim, _ in beacons:
        at = (float(time) - first) / ALERT_INTERVAL
        alert = round(at) if abs(at - round(at)) < 0.1 else answered[-1] + 1
        late += abs(at - round(at)) >= 0.1
        answered.append(alert)
        assert (count - int(dtim)) % DTIM_PERIOD == alert % DTIM_PERIOD, (time, dtim, alert)
    gaps = [b - a for a, b in zip(answered, answered[1:])]
    assert late == 1 and max(gaps) >= 5, (late, gaps)


WMI_NODE_CREATE, WMI_NODE_REMOVE = 18, 19
JOINER_MAC = "02:00:00:00:a7:72"


def test_a_station_that_leaves_a_host_ap_is_taken_from_the_firmware_once(lab, tmp_path):
    """A station that joins a host AP gets a firmware node at its association id; when it leaves, the node is
    removed once. The stack cleans a node up as it leaves and again when its last reference goes, which may
    come later; by then a new station may hold the same index, which a second removal would take away."""
    hub = Hub(tmp_path / "hub", members=2)
    joiner = Station(hub.path, JOINER_MAC, CHANNEL, GUEST_MAC, PEER_IP).start()
    machine = lab.boot(lab.root_disk(athn_images()), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=athn,mac={GUEST_MAC},air={hub.path}#test"])
    try:
        machine.run(f"wlan athn0 mode hostap && wlan athn0 channel {CHANNEL} && wlan athn0 ssid zorvik")
        machine.run("ifconfig athn0 up && sleep 2")
        model_log(machine)

        def management(subtype, body):
            return joiner.frame(Dot11(type=0, subtype=subtype, addr1=GUEST_MAC, addr2=JOINER_MAC,
                                      addr3=GUEST_MAC) / body)

        joiner.send_all([(0, management(11, Dot11Auth(algo=0, seqnum=1, status=0)))])
        machine.run("sleep 1")
        request = Dot11AssoReq(cap="ESS", listen_interval=10) / Dot11Elt(ID=0, info=b"zorvik")
        joiner.send_all([(0, management(0, request / Dot11Elt(ID=1, info=b"\x82\x84\x8b\x96")))])
        machine.run("sleep 1")
        stations = machine.run("wlan athn0 stations")
        joiner.send_all([(0, management(12, Dot11Deauth(reason=3)))])
        machine.run("sleep 2")
        commands = wmi_commands(model_log(machine))
        assert "panic" not in machine.log
        machine.halt()
    finally:
        hub.close()
    assert JOINER_MAC in stations, stations
    assert WMI_NODE_CREATE in [command for command, _ in commands], commands
    assert [payload for command, payload in commands if command == WMI_NODE_REMOVE] == [bytes([1])], commands


def unplugs_under_traffic(machine, hub, ap, tmp_path, version):
    """Twenty unplugs of the profile `version`, joined to `ap`, under traffic; each replugged adapter of the
    same profile attaches as a new unit and joins again, and the last one's traffic passes the judgement
    of the first unit's."""
    chip = PROFILES[version][0]
    replug_under_traffic(machine, "athn", "athn0", ap, f"chip=athn,version={version}", f"{hub.path}#test",
                         addresses("00:11:22:33:45"), rf"(athn\d+): {chip}", station_join("alpha", GUEST_IP),
                         banner=f"{chip}\n", settle=10, pcap=tmp_path / "air.pcap", channel=CHANNEL,
                         capture={"peer_mac": AP_MAC})


@pytest.mark.long  # twenty unplugs, each in step with the air
def test_unplugging_under_traffic_detaches_and_a_new_adapter_attaches(lab, tmp_path):
    """Twenty unplugs during a ping flood and a TCP transfer: each detach completes, each replugged adapter
    attaches as a new unit and joins again, the last one passes the pings, and the mbufs and pools come back
    to level."""
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    ap = AccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=6000).start()
    machine = lab.boot(lab.root_disk(athn_images(), root_options="rw"), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=athn,mac={GUEST_MAC},air={hub.path}#test"])
    try:
        join(machine)
        unplugs_under_traffic(machine, hub, ap, tmp_path, "9271")
    finally:
        hub.close()


# The cipher of each later profile's protected full-size pings (the first profile's run under both).
LATER_PROFILES = {"9280": "wep", "9287": "tk"}


@needs_tshark
@pytest.mark.long  # twenty unplugs, each in step with the air
@pytest.mark.parametrize("version", LATER_PROFILES)
def test_the_ar7010_profiles_drop_what_does_not_fit_survive_lies_and_unplugs(lab, tmp_path, version):
    """The AR7010 profiles, whose open full-size pings the traffic test covers: with MTU 2290 a full-size
    protected ping does not fit behind its headers and costs one output error, and the next one passes;
    back on the open network lying receive records raise input errors only, and twenty unplugs under
    traffic leave no unit, mbuf or node behind, the last new unit's traffic judged as the first's."""
    cipher = LATER_PROFILES[version]
    key = dict(CIPHERS)[cipher]
    hub = Hub(tmp_path / "hub", members=3, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    ap = AccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=9000).start()
    secret = secret_access_point(hub.path, "02:00:00:00:a7:73", 11, cipher, key, count=9000)
    machine = lab.boot(lab.root_disk(athn_images(), root_options="rw"), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=athn,version={version},mac={GUEST_MAC},"
                                f"air={hub.path}#test"])
    try:
        assert f"athn0: {PROFILES[version][0]}" in machine.log, machine.log
        full_size_pings_protected(machine, "athn0", secret, ap, GUEST_MAC, cipher, key, False,
                                  station_join("alpha", GUEST_IP)("athn0"))
        lies_cost_input_errors_only(machine, tmp_path / "air.pcap")
        unplugs_under_traffic(machine, hub, ap, tmp_path, version)
    finally:
        hub.close()


def test_tables_are_written_in_order_and_a_contradicting_one_is_refused(lab):
    """C6: with no files one line names the absent tables and no row of them is written; with a synthetic
    AR9271 initialisation table every row is written in its order on each up; an AR5416 table whose first
    address differs from the documented one is refused with one line."""
    files = {**athn_images(), **athn_tables(("ar9271_ini", "ar5416_ini"), contradict=("ar5416_ini",))}
    machine = lab.boot(lab.root_disk(files), kernel="GENERIC_USB", options=[*CARD, "--usb", "r:wifi:chip=athn"])
    log = machine.log
    assert "athn0: table ar5416_ini refused: first addresses differ\n" in log, log
    absent = re.findall(r"athn0: maker's data absent: (.*)\n", log)
    assert len(absent) == 1 and "ar9271_ini" not in absent[0] and "ar9271_tx_gain 0 of 33 rows" in absent[0]
    model_log(machine)
    machine.run("wlan athn0 ssid nobody && ifconfig athn0 up")
    writes = register_writes(model_log(machine))
    rows = ztb1_rows(files[f"{FIRMWARE}/if_athn/ar9271_ini.tbl"])
    mode = [(r[0], r[2]) for r in rows[0]]      # the 2 GHz column on channel 1
    common = [(r[0], r[1]) for r in rows[1]]
    at = next(n for n in range(len(writes)) if writes[n] == mode[0])
    table_writes = [w for w in writes[at:] if 0xB000 <= w[0] < 0xB000 + 4 * 400]
    assert table_writes[:len(mode)] == mode and table_writes[len(mode):len(mode) + len(common)] == common
    machine.halt()


def ztb1_rows(data):
    """The sections of a table file as lists of rows."""
    import struct
    sections, at = [], 8
    for _ in range(int.from_bytes(data[4:8], "little")):
        rows, columns, width = struct.unpack_from("<IHH", data, at)
        at += 8
        fmt = {1: "B", 2: "H", 4: "I"}[width]
        section = []
        for _ in range(rows):
            section.append(struct.unpack_from("<" + fmt * columns, data, at))
            at += width * columns
        sections.append(section)
    return sections

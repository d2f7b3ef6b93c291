"""ural, the RT2500USB driver, against the simulator's RT2570 model and scripted peers on a hub's air.

The model logs every register write; the peers are hub members built on scapy; tshark judges the air's
capture and the guest's own, and the checks of descriptors and durations are computed here from the IEEE
802.11 rules, not taken from the driver."""

import re

import pytest

from net.echoes import echoes, replies
from wifi.air import AIR_NAME, AccessPoint, Hub, Station, frequency
from wifi.steps import (CARD, addresses, each_lie_costs_one_input_error, fetched, guards_intact,
                        hostile_frames_and_stalls, ibss_join, interface_counts, judge_traffic, monitor_capture, needs_tshark,
                        replug_under_traffic, sent_rates, start_capture, tshark, usb_boot)

GUEST_MAC = "00:11:22:33:44:55"
PEER_MAC = "02:00:00:00:00:01"
BSSID = "02:00:00:00:be:55"
GUEST_IP, PEER_IP = "10.7.0.2", "10.7.0.1"
CHANNEL = 6
SIGNAL = ("radiotap.db_antsignal", lambda dbm, _: dbm + 100)  # the descriptor's RSSI, in dB: dBm + 100

MAC_ROWS = [(0x044a, 0x8c8d), (0x044c, 0x8b8a), (0x044e, 0x8687), (0x0450, 0x0085), (0x041a, 0x1111),
            (0x041c, 0x1e11), (0x046a, 0xe78f), (0x0412, 0xff1d), (0x0416, 0x0002), (0x042c, 0x0053),
            (0x041e, 0x0000), (0x0410, 0x0780), (0x0466, 0x0000), (0x0464, 0x005a), (0x04c4, 0x0000),
            (0x0440, 0x1ec0), (0x04c8, 0x000f)]
BBP_ROWS = [(3, 0x02), (4, 0x19), (14, 0x1c), (15, 0x30), (16, 0xac), (17, 0x48), (18, 0x18), (19, 0xff),
            (20, 0x1e), (21, 0x08), (22, 0x08), (23, 0x08), (24, 0x80), (25, 0x50), (26, 0x08), (27, 0x23),
            (30, 0x10), (31, 0x2b), (32, 0xb9), (34, 0x12), (35, 0x50), (39, 0xc4), (40, 0x02), (41, 0x60),
            (53, 0x10), (54, 0x18), (56, 0x08), (57, 0x10), (58, 0x08), (61, 0x60), (62, 0x10), (75, 0xff)]
RF2525_R2 = [0x20327, 0x20328, 0x20329, 0x2032a, 0x2032b, 0x2032c, 0x2032d, 0x2032e, 0x2032f, 0x20340,
             0x20341, 0x20342, 0x20343, 0x20346]


def model_log(machine, port="r"):
    """The model's entries since the last call: (time, space, address, value) for writes, and text for the
    rest."""
    entries = []
    for entry in machine.command("wifi-log", port).split("; "):
        words = entry.split()
        if len(words) == 4 and words[1] in ("mac", "bbp", "rf"):
            entries.append((int(words[0]), words[1], int(words[2], 16), int(words[3], 16)))
        elif entry:
            entries.append(entry)
    return entries


def writes(entries, space):
    return [(address, value) for entry in entries if isinstance(entry, tuple) and entry[1] == space
            for address, value in [entry[2:]]]


def in_order(sequence, wanted):
    """Whether `wanted` occurs in `sequence` in its order, other items between."""
    items = iter(sequence)
    return all(any(item == w for item in items) for w in wanted)


def test_attach_prints_each_radio_and_the_rom_address(lab):
    adapters = [f"r.{n + 1}:wifi:chip=ural,radio={n},mac=00:11:22:33:44:{n:02x}" for n in range(7)]
    adapters.append("r.8:wifi:chip=ural,id=148f:2573")  # not in the driver's table
    machine = usb_boot(lab, *adapters, extra=["--usb", "r:hub:ports=8"])
    log = machine.log
    names = ["RT2522", "RT2523", "RT2524", "RT2525", "RT2525e", "RT2526", "unknown"]
    for n, name in enumerate(names):
        unit = re.search(rf"(ural\d) at uhub1 port {n + 1}\n", log)
        assert unit, log
        assert f"{unit[1]}: MAC/BBP RT2570 (rev 0x04), RF {name}\n" in log
        assert f"{unit[1]}: 802.11 address 00:11:22:33:44:{n:02x}\n" in log
    assert not re.search(r"ural\d at uhub1 port 8\n", log)


def test_a_hostile_rom_gives_an_unknown_radio_and_powers_within_the_field(lab, tmp_path):
    """Radio bits 7, every power byte 0xff: the radio is "unknown", nothing is programmed into it, and the
    interface still comes up."""
    rom = bytearray(128)
    rom[4:10] = bytes.fromhex("0011223344ee")
    rom[0x16:0x18] = (7 << 11 | 0x3 << 4 | 0x3 << 2).to_bytes(2, "little")
    rom[0x3c:0x4a] = b"\xff" * 14
    (tmp_path / "rom.bin").write_bytes(bytes(rom))
    machine = usb_boot(lab, f"r:wifi:chip=ural,rom={tmp_path / 'rom.bin'}")
    assert "ural0: MAC/BBP RT2570 (rev 0x04), RF unknown\n" in machine.log
    assert "ural0: 802.11 address 00:11:22:33:44:ee\n" in machine.log
    assert machine.command("wifi-rom", "r") == bytes(rom).hex()
    model_log(machine)
    machine.run("ifconfig ural0 up")
    entries = model_log(machine)
    assert writes(entries, "rf") == [] and writes(entries, "bbp")


URAL_IDS = ["0b05:1707", "0b05:1706", "050d:7050", "13b1:000d", "13b1:0011", "13b1:001a", "14b2:3c02",
            "2001:3c00", "1044:8007", "06f8:e000", "0411:0066", "0411:0067", "0411:005e", "0411:008b",
            "0db0:6861", "0db0:6865", "0db0:6869", "0eb0:9020", "148f:1706", "148f:2570", "148f:9020",
            "0707:ee13", "114b:0110", "0769:11f3", "0f88:3012", "5a57:0260"]


def test_every_id_of_the_table_attaches(lab):
    """Seven hubs of four ports behind one of seven carry an adapter of each id."""
    placements = ["r:hub:ports=7"] + [f"r.{n}:hub:ports=4" for n in range(1, 8)]
    ports = [f"r.{n}.{m}" for n in range(1, 8) for m in range(1, 5)]
    for port, device_id in zip(ports, URAL_IDS):
        placements.append(f"{port}:wifi:chip=ural,id={device_id}")
    machine = usb_boot(lab, *placements[1:], extra=["--usb", placements[0]])
    machine.run("sleep 5")
    attached = re.findall(r"ural\d+: vendor [0-9a-f]{4} \(0x([0-9a-f]{4})\) product [0-9a-f]{4} \(0x([0-9a-f]{4})\)",
                          machine.log)
    assert sorted(f"{v}:{p}" for v, p in attached) == sorted(URAL_IDS), machine.log


def test_up_writes_the_tables_in_order_and_a_sleeping_chip_fails_with_eio(lab):
    machine = usb_boot(lab, f"r:wifi:chip=ural,mac={GUEST_MAC},radio=3,power=20")
    model_log(machine)
    machine.run("ifconfig ural0 up")
    entries = model_log(machine)
    assert entries[0].split()[1:] == ["request", "1", "0x0004", "0x0001"], entries[:3]
    mac = writes(entries, "mac")
    assert mac[0] == (0x0308, 0x00f0)
    assert mac[mac.index((0x0444, 1)):][:3] == [(0x0444, 1), (0x0402, 3), (0x0402, 0)]  # the stop
    assert in_order(mac, MAC_ROWS + [(0x0402, 4), (0x0456, 0x015f)])
    assert in_order(writes(entries, "bbp"), BBP_ROWS)
    # The antennas, the station address and the four keys follow the tables.
    after_bbp = mac[mac.index((0x04ce, 75 << 8 | 0xff)):]
    assert in_order(after_bbp, [(0x04ca, 1), (0x04cc, 1), (0x0404, 0x1100), (0x0406, 0x3322), (0x0408, 0x5544)])
    keys = [address for address, _ in after_bbp if 0x0480 <= address < 0x04c0]
    assert keys == list(range(0x0480, 0x04c0, 2))
    # The radio: R2 of the hi table, then of the normal one, for the first channel; power 20 at limit 100.
    rf = writes(entries, "rf")
    assert rf[:8] == [(0, 0x08808), (2, 0x2032f), (1, 20 << 7 | 0x18044), (3, 0x00286),
                      (0, 0x08808), (2, RF2525_R2[0]), (1, 20 << 7 | 0x18044), (3, 0x00286)]
    assert rf[8:10] == [(0, 0x00808), (1, 20 << 7 | 0x18004)]  # tuning off
    machine.run("ifconfig ural0 down")

    machine.command("wifi-reg", "r", "mac", "0x0422", "0")
    machine.command("wifi-stick", "r", "mac", "0x0422", "0x1e0")
    output = machine.run("ifconfig ural0 up", status=1)
    assert "EIO" in output or "Input/output error" in output, output
    assert "ural0: timeout waiting for BBP/RF to wakeup\n" in machine.log
    assert "RUNNING" not in machine.run("ifconfig ural0")


def test_an_unplug_amid_down_and_up_requests_stops_the_adapter_once_at_a_time(lab):
    """While a loop takes the interface down and up, the adapter is unplugged: the request that the unplug
    wakes is still in the adapter's init or stop, and the detach's stop waits for it (every stop checks
    that it holds the interface's request lock, and panics otherwise). The detach completes, and a new
    adapter attaches and comes up."""
    machine = usb_boot(lab, f"r:wifi:chip=ural,mac={GUEST_MAC}")
    machine.run("ifconfig ural0 up")
    machine.start("for n in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do "
                  "ifconfig ural0 down; ifconfig ural0 up; done 2>/dev/null")
    machine.run_for(0.3)
    machine.command("usb-unplug", "r")
    machine.finish(seconds=120, status=None)
    assert "ural0: detached\n" in machine.log and "panic" not in machine.log, machine.log
    machine.command("usb-plug", "r", "wifi", "chip=ural,mac=00:11:22:33:44:56")
    machine.expect(re.compile(r"(ural\d+): MAC/BBP"), seconds=60)
    unit = re.findall(r"(ural\d+): MAC/BBP", machine.log)[-1]
    machine.run(f"ifconfig {unit} up")
    assert "RUNNING" in machine.run(f"ifconfig {unit}")


def test_restarts_in_a_row_wait_for_the_state_change_that_sends_the_beacon(lab):
    """Two hundred restarts in a row of an access point: each restart's stop meets the change to RUN that the
    one before left to the driver's task, which sends the beacon on the transmit pipe. The stop waits for it
    before it closes the pipes (the task went on into the closed pipe and the kernel trapped), and the
    access point ends up running."""
    machine = usb_boot(lab, f"r:wifi:chip=ural,mac={GUEST_MAC}")
    machine.run(f"wlan ural0 ssid zv; wlan ural0 channel {CHANNEL}")
    output = machine.run("/tests/wlan/restarts ural0 200", seconds=600)
    assert "restarts: 0 of 200 refused, running" in output, output
    assert "could not send beacon" not in machine.log


@pytest.mark.parametrize("limit,rom,power", [(50, 20, 14), (1, 0, 0), (99, 40, 31)])
def test_transmit_power_follows_the_limit_within_the_field(lab, limit, rom, power):
    """p = min(ROM, 31) - (100 - limit) / 8, kept to 0-31: a low limit would go negative, a high ROM value
    past the 5-bit field."""
    machine = usb_boot(lab, f"r:wifi:chip=ural,radio=3,power={rom}")
    machine.run(f"wlan ural0 txpower {limit}")
    model_log(machine)
    machine.run("ifconfig ural0 up")
    r3 = [value for address, value in writes(model_log(machine), "rf") if address == 1]
    assert r3[0] == power << 7 | 0x18044, [hex(v) for v in r3]


def plcp_of(length, rate, ofdm):
    """PLCP length and service of a frame of `length` bytes at `rate` (500 kb/s), as IEEE 802.11 counts
    them: OFDM gives the octets with the check sequence, DSSS/CCK the microseconds, with the length
    extension bit at 11 Mb/s when rounding up added a whole octet."""
    n = length + 4
    if ofdm:
        return n, 0x04
    micros = -(-16 * n // rate)
    extension = rate == 22 and 0 < (16 * n) % 22 < 7
    return micros, 0x84 if extension else 0x04


def ack_duration(rate, short_preamble):
    """An ACK's air time at the ACK rate plus SIFS, in µs, from the PHY's rules (14 bytes)."""
    if rate in (2, 4, 11, 22):
        preamble = 192 if rate == 2 or not short_preamble else 96
        return preamble + -(-14 * 16 // rate) + 10
    bits = 16 + 14 * 8 + 6
    return 20 + 4 * -(-bits // (2 * rate)) + 6 + 10


def tx_entries(entries):
    sent = []
    for entry in entries:
        if isinstance(entry, str) and " tx " in f" {entry} ":
            sent.append(dict(word.split("=") for word in entry.split()[2:]))
    return sent


def ibss_guest(lab, tmp_path, mtu=None, rate=None, wep=None, ccmp=None, root_options=None, **peer_options):
    """A guest in the IBSS of a scripted station; with `root_options` it boots from a root disk made with
    them."""
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    peer = Station(hub.path, PEER_MAC, CHANNEL, BSSID, PEER_IP, wep_key=bytes.fromhex(wep) if wep else None,
                   ccmp_key=bytes.fromhex(ccmp) if ccmp else None, **peer_options).start()
    adapter = f"r:wifi:chip=ural,mac={GUEST_MAC},air={hub.path}#test"
    if root_options:
        machine = lab.boot(lab.root_disk(root_options=root_options), kernel="GENERIC_USB",
                           options=[*CARD, "--usb", adapter])
    else:
        machine = usb_boot(lab, adapter)
    machine.run("wlan ural0 mode ibss" + (f" phy 11g rate {rate}" if rate else ""))
    machine.run(f"wlan ural0 channel {CHANNEL}")
    machine.run(f"wlan ural0 bssid {BSSID}")
    machine.run("wlan ural0 ssid zorvik")
    if mtu:
        machine.run(f"ifconfig ural0 mtu {mtu}")
    if wep:
        machine.run(f"wlan ural0 wep on key 1 {wep}")
    if ccmp:
        machine.run("wlan ural0 privacy 1")
        machine.run(f"wlan ural0 key ccmp 0 {ccmp} default")
    machine.run(f"ifconfig ural0 inet {GUEST_IP}/24 up")
    # The scan of every channel comes first; then the guest starts the network it was given.
    for _ in range(30):
        if "status: active" in machine.run("ifconfig ural0"):
            break
        machine.run("sleep 1")
    return hub, peer, machine


@needs_tshark
@pytest.mark.parametrize("rate", [None, 11])
def test_ibss_pings_cross_the_air_with_good_frames_and_descriptors(lab, tmp_path, rate):
    """100 pings each of 56 and 1472 bytes, none lost; every descriptor carries the PLCP length, service,
    transfer length and duration that IEEE 802.11's rules give; tshark finds every frame the guest sent with
    a good check sequence at the descriptor's rate, and the guest's own capture of its peer's frames with a
    64-byte radiotap header holding the channel, rate and signal the air gave them and a good check
    sequence."""
    hub, peer, machine = ibss_guest(lab, tmp_path, rate=rate, root_options="rw")
    try:
        model_log(machine)
        start_capture(machine, "ural0")
        for size in (56, 1472):
            output = machine.run(f"ping -c 100 -s {size} {PEER_IP}", seconds=300, status=None)
            assert (100, 100, 0) in echoes(output), output
        # Frames of 1500 bytes and of 108, whose transfer fills two packets exactly.
        for size in (1440, 48):
            output = machine.run(f"ping -c 3 -s {size} {PEER_IP}", seconds=60, status=None)
            assert (3, 3, 0) in echoes(output), output
        entries = model_log(machine)
        machine.halt()
    finally:
        hub.close()
    assert peer.echoes == 206
    assert not [e for e in entries if isinstance(e, str) and "refused" in e]
    sent = tx_entries(entries)
    assert len(sent) >= 200
    for tx in sent:
        length, rate = int(tx["len"]), int(tx["rate"])
        ofdm = bool(int(tx["flags"], 16) & 0x800)
        assert (int(tx["plcp"]), int(tx["service"], 16)) == plcp_of(length, rate, ofdm), tx
        xfer = (20 + length + 1) & ~1
        assert int(tx["xfer"]) == (xfer + 2 if xfer % 64 == 0 else xfer), tx
        if int(tx["flags"], 16) & 0x200:
            short = bool(int(tx["signal"], 16) & 0x08)
            ack_rate = {2: 2, 4: 4, 11: 11, 22: 22}.get(rate, 12 if rate < 24 else 24 if rate < 48 else 48)
            assert int(tx["dur"]) == ack_duration(ack_rate, short), tx

    # A 128-byte transfer leaves as 130.
    assert {int(tx["xfer"]) for tx in sent if int(tx["len"]) == 108} == {130}, [tx for tx in sent if tx["len"] == "108"]
    if rate == 11:
        # At a fixed 11 Mb/s the ACK comes back at 11 Mb/s: 117 µs with short preamble, 213 without.
        unicast = [tx for tx in sent if int(tx["flags"], 16) & 0x200 and int(tx["rate"]) == 22]
        assert unicast and {int(tx["dur"]) for tx in unicast} <= {117, 213}, unicast[:3]
        # 1500 bytes at 11 Mb/s: PLCP length 1094 µs, service 4.
        assert {(tx["plcp"], tx["service"]) for tx in sent if int(tx["len"]) == 1500} == {("1094", "0x04")}, sent[:3]
    # The air carries each frame at the rate its descriptor chose, the chip's beacons at 1 Mb/s, and the guest
    # saw its peer's as they were.
    judge_traffic(tmp_path / "air.pcap", GUEST_MAC, CHANNEL, sent_rates(entries) | {1},
                  capture=fetched(machine, "/ural0.pcap", tmp_path), peer_mac=PEER_MAC, signal=SIGNAL,
                  capture_fcs=True)
    # The chip repeats the guest's IBSS beacon every 100 TU.
    assert_beacons_every_100_tu(tmp_path / "air.pcap", GUEST_MAC)


def assert_beacons_every_100_tu(air, mac):
    """The beacons from `mac` on the air's capture `air` follow each other by 100 TU, the first gap aside
    (the timer starts anew when the beacon is handed over)."""
    beacons = [float(row[0]) for row in tshark(air, ["frame.time_relative"],
                                               f"wlan.ta == {mac} and wlan.fc.type_subtype == 0x08")]
    gaps = {round(b - a, 4) for a, b in zip(beacons[1:], beacons[2:])}
    assert len(beacons) > 50 and gaps == {0.1024}, (len(beacons), sorted(gaps)[:5])


WEP_KEY = "0102030405060708090a0b0c0d"
CCMP_TK = "c97c1f67ce371185514a8a19f2bdd52f"


@needs_tshark
@pytest.mark.parametrize("cipher,key", [("wep", WEP_KEY), ("tk", CCMP_TK)])
def test_protected_pings_agree_with_outside_ciphers_and_decrypt_in_tshark(lab, tmp_path, cipher, key):
    """The peer's WEP is python3-cryptography's RC4 with zlib's CRC, its CCMP that library's AES-CCM: every
    frame the guest protects opens there, and tshark, given the key, finds the pings inside the guest's
    frames on the air."""
    options = {"wep": key} if cipher == "wep" else {"ccmp": key}
    hub, peer, machine = ibss_guest(lab, tmp_path, **options)
    try:
        for size in (56, 1472):
            output = machine.run(f"ping -c 20 -s {size} {PEER_IP}", seconds=300, status=None)
            assert (20, 20, 0) in echoes(output), output
        machine.halt()
    finally:
        hub.close()
    assert peer.echoes == 40 and peer.undecryptable == 0
    air = tmp_path / "air.pcap"
    protected = tshark(air, ["frame.number"], f"wlan.sa == {GUEST_MAC} and wlan.fc.protected == 1")
    clear = tshark(air, ["frame.number"], f"wlan.sa == {GUEST_MAC} and wlan.fc.type == 2 and wlan.fc.protected == 0")
    assert len(protected) >= 40 and not clear
    keys = ["-o", "wlan.enable_decryption:TRUE", "-o", f'uat:80211_keys:"{cipher}","{key}"']
    requests = tshark(air, ["icmp.type", "data.len"], f"wlan.sa == {GUEST_MAC} and icmp", keys)
    assert sorted(int(row[1]) for row in requests) == [56] * 20 + [1472] * 20


ALPHA, BETA = "02:00:00:00:a1:01", "02:00:00:00:be:0b"


def data_rates(entries):
    """The rates of the unicast data frames the model sent, in order."""
    return [int(tx["rate"]) for tx in tx_entries(entries) if int(tx["flags"], 16) & 0x200 and int(tx["len"]) > 100]


def test_a_station_lists_both_networks_joins_the_shared_key_one_and_its_rate_follows_the_loss(lab, tmp_path):
    """Open "alpha" on channel 1 and "beta" on channel 11 under WEP are both listed with their channel and
    signal. Joining beta by shared-key authentication (the challenge comes back under the key) tunes the
    RT2525 with its R2 for channel 11 and programs beta's BSSID, the long slot, and a station's TSF at the
    beacon interval; WEP pings pass. AMRR, fed by the chip's statistics, lowers the rate while 30 % of the
    guest's frames are lost and raises it on a clean air again."""
    hub = Hub(tmp_path / "hub", members=3)
    AccessPoint(hub.path, ALPHA, 1, "alpha", "10.7.2.1", count=2000).start()
    beta = AccessPoint(hub.path, BETA, 11, "beta", PEER_IP, count=2000, cap="ESS+privacy", signal=-60,
                       wep_key=bytes.fromhex(WEP_KEY)).start()
    machine = usb_boot(lab, f"r:wifi:chip=ural,mac={GUEST_MAC},radio=3,air={hub.path}#test")
    load = f"for n in 1 2 3 4 5 6 7 8 9 10 11 12; do ping -c 12 -s 1000 {PEER_IP} >/dev/null & done; sleep 14"
    try:
        machine.run("ifconfig ural0 up && wlan ural0 scan && sleep 5", seconds=120)
        results = machine.run("wlan ural0 results")
        listed = {}
        for line in results.splitlines():
            found = re.match(r'([0-9a-f:]{17}) (\d+) MHz rssi (\d+) caps 0x[0-9a-f]+ "(.*)"', line)
            if found:
                listed[found[1]] = (int(found[2]), int(found[3]), found[4])
        assert listed == {ALPHA: (2412, 60, "alpha"), BETA: (2462, 40, "beta")}, results
        machine.run("ifconfig ural0 down")

        model_log(machine)
        machine.run(f"wlan ural0 wep on key 1 {WEP_KEY} && wlan ural0 authmode 2 && wlan ural0 ssid beta")
        machine.run(f"ifconfig ural0 inet {GUEST_IP}/24 up")
        for _ in range(30):
            if "status: active" in machine.run("ifconfig ural0"):
                break
            machine.run("sleep 1")
        assert GUEST_MAC in beta.shared and GUEST_MAC in beta.associated, machine.run("ifconfig ural0")
        assert (10, 0) in replies(machine.run(f"ping -c 10 {PEER_IP}", seconds=120, status=None))
        entries = model_log(machine)
        rf, mac = writes(entries, "rf"), writes(entries, "mac")
        assert (2, RF2525_R2[10]) in rf, [hex(v) for r, v in rf if r == 2]
        words = [int(BETA.replace(":", "")[4 * k:4 * k + 4], 16) for k in range(3)]
        bssid = [(0x040a + 2 * k, (w & 0xff) << 8 | w >> 8) for k, w in enumerate(words)]
        assert in_order(mac, [(0x0414, 20), *bssid, (0x0466, 0), (0x0464, 100 * 256), (0x0468, 6),
                              (0x0466, 0x000b)]), [w for w in mac if 0x040a <= w[0] <= 0x0414 or w[0] >= 0x0464]

        phases = []
        for loss in ("0", "0.3", "0"):
            beta.command_at(0, f"impair {GUEST_MAC} loss={loss}")
            machine.run(load, seconds=300, status=None)
            phases.append(data_rates(model_log(machine))[-20:])
        assert "panic" not in machine.log
        machine.halt()
    finally:
        hub.close()
    clean, lossy, again = (max(set(p), key=p.count) for p in phases)
    assert lossy < clean and again > lossy, phases


MEGABYTE = 1 << 20
HOST_AP = {"a": ("00:11:22:33:44:a1", "10.7.1.1", 5001), "b": ("00:11:22:33:44:b1", "10.7.1.2", 5002)}


def stream_sent(air, src, port, key):
    """The TCP stream from `src` to `port` as tshark, given the temporal key, decrypts it from the air's
    frames: each first transmission's payload at its relative sequence number."""
    keys = ["-o", "wlan.enable_decryption:TRUE", "-o", f'uat:80211_keys:"tk","{key}"']
    stream = bytearray()
    for seq, payload in tshark(air, ["tcp.seq", "tcp.payload"],
                               f"wlan.sa == {src} and tcp.dstport == {port} and tcp.len > 0", keys):
        at = int(seq) - 1
        data = bytes.fromhex(payload.replace(":", ""))
        stream[at:at + len(data)] = data
    return bytes(stream)


@needs_tshark
@pytest.mark.long  # a megabyte each way over the air, two machines in step
def test_a_host_ap_and_its_station_carry_a_megabyte_each_way_under_ccmp(lab, tmp_path):
    """Guest a is a host AP, guest b its station, both with the same CCMP key set by the wireless tool: a
    megabyte crosses by TCP each way and arrives with the SHA-256 it left with, and tshark with the temporal
    key decrypts the air's frames to the same two streams. The chip repeats a's beacon every 100 TU."""
    import hashlib
    import random
    import threading

    from net.hub import run_side_by_side

    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    data = {name: random.Random(name).randbytes(MEGABYTE) for name in HOST_AP}
    disks = {name: lab.root_disk({"/data": data[name]}, root_options="rw") for name in HOST_AP}
    listening = {name: threading.Event() for name in HOST_AP}
    finished = {name: threading.Event() for name in HOST_AP}
    errors = []

    def wait(machine, event):
        while not event.is_set() and not errors:
            machine.run_for(0.25)

    def play(name):
        other = "b" if name == "a" else "a"
        mac, ip, port = HOST_AP[name]
        try:
            machine = lab.boot(disks[name], options=[*CARD, "--usb", f"r:wifi:chip=ural,mac={mac},air={hub.path}#test"])
            settings = ["mode hostap", f"channel {CHANNEL}"] if name == "a" else []
            for setting in [*settings, "ssid zorvik-ap", "privacy 1", f"key ccmp 0 {CCMP_TK} default"]:
                machine.run(f"wlan ural0 {setting}")
            machine.run(f"ifconfig ural0 inet {ip}/24 up", seconds=120)
            machine.run(f"nc -l {port} < /dev/null > /received &")
            if name == "b":
                for _ in range(40):
                    if "status: active" in machine.run("ifconfig ural0"):
                        break
                    machine.run("sleep 1")
                assert (2, 0) in replies(machine.run(f"ping -c 2 {HOST_AP['a'][1]}", seconds=60, status=None))
            listening[name].set()
            wait(machine, listening[other])
            _, other_ip, other_port = HOST_AP[other]
            machine.run(f"nc -N {other_ip} {other_port} < /data", seconds=900)
            machine.run("wait", seconds=900)
            finished[name].set()
            wait(machine, finished[other])
            assert "panic" not in machine.log
            machine.halt()
        except Exception as error:  # raised again below
            errors.append(error)
            for event in (*listening.values(), *finished.values()):
                event.set()

    run_side_by_side(hub, errors, lambda: play("a"), lambda: play("b"))
    for name, other in (("a", "b"), ("b", "a")):
        received = disks[name].read("/received")
        assert hashlib.sha256(received).hexdigest() == hashlib.sha256(data[other]).hexdigest(), (name, len(received))
        mac, _, _ = HOST_AP[other]
        assert stream_sent(tmp_path / "air.pcap", mac, HOST_AP[name][2], CCMP_TK) == data[other], name
    clear = tshark(tmp_path / "air.pcap", ["frame.number"], "wlan.fc.type == 2 and wlan.fc.protected == 0 and "
                   "wlan.fc.type_subtype != 0x24 and wlan.fc.type_subtype != 0x2c")
    assert not clear, clear[:5]
    assert_beacons_every_100_tu(tmp_path / "air.pcap", HOST_AP["a"][0])


def levels(machine):
    """The mbufs in use by type and the network's pools, which must come back level."""
    return machine.run("/tests/abuse/network level")


def test_lying_units_hostile_frames_and_a_stalled_pipe_raise_only_counters(lab, tmp_path):
    """Each lie of the model about a receive unit is an input error, whose filler nobody sees; a hostile
    peer's management frames and a stall of either pipe cost nothing more than their frames."""
    hub, peer, machine = ibss_guest(lab, tmp_path)
    try:
        assert (10, 0) in replies(machine.run(f"ping -c 10 {PEER_IP}", seconds=120, status=None))
        each_lie_costs_one_input_error(machine, "ural0", PEER_IP)
        hostile_frames_and_stalls(machine, peer, BSSID, PEER_IP)
        # A transfer that never completes times out, and gives its slot back.
        machine.command("wifi-fault", "r", "out", "silent")
        machine.run(f"ping -c 2 {PEER_IP}", seconds=60, status=None)
        machine.command("wifi-fault", "r", "out", "clear")
        machine.run("sleep 6")
        assert "ural0: could not transmit buffer: TIMEOUT\n" in machine.log
        output = machine.run(f"ping -c 10 {PEER_IP}", seconds=120, status=None)
        assert (10, 10, 0) in echoes(output), output
        assert "panic" not in machine.log
        machine.halt()
    finally:
        hub.close()


def test_frames_too_long_for_the_transfer_are_dropped_one_error_each(lab, tmp_path):
    """With MTU 2290 a full-size ping no longer fits the 2068-byte transfer behind its descriptor: it is
    dropped with one output error, and the next ping passes."""
    hub, peer, machine = ibss_guest(lab, tmp_path, mtu=2290)
    try:
        assert (2, 0) in replies(machine.run(f"ping -c 2 {PEER_IP}", seconds=60, status=None))
        before = interface_counts(machine, "ural0")
        machine.run(f"ping -c 3 -s 2262 {PEER_IP}", seconds=60, status=None)
        after = interface_counts(machine, "ural0")
        assert after[3] - before[3] == 3, (before, after)
        guards_intact(machine)
        assert (2, 0) in replies(machine.run(f"ping -c 2 -s 1400 {PEER_IP}", seconds=60, status=None))
        assert not [e for e in model_log(machine) if isinstance(e, str) and "refused" in e]
        machine.halt()
    finally:
        hub.close()


@needs_tshark
def test_a_monitor_capture_shows_the_air_as_it_was(lab, tmp_path):
    rows = monitor_capture(lab, tmp_path, "ural", PEER_MAC, PEER_IP, model=f",mac={GUEST_MAC}", bssid=BSSID,
                           channel=CHANNEL,
                           fields=["radiotap.length", "radiotap.flags.fcs", "radiotap.datarate",
                                   "radiotap.channel.freq", "radiotap.db_antsignal", "_ws.malformed",
                                   "wlan.fcs.status"])
    for row in rows:
        assert row[:5] == ["64", "1", "11", str(frequency(CHANNEL)), str(-52 + 100)], row
        assert not row[5] and row[6] == "1", row
    # The same frames are on the air's own record, with the signal in dBm.
    air = tshark(tmp_path / "air.pcap", ["radiotap.dbm_antsignal", "radiotap.datarate"], f"wlan.ta == {PEER_MAC}")
    assert {tuple(row) for row in air} == {("-52", "11")}


@pytest.mark.long  # twenty unplugs, each in step with the air
def test_unplugging_under_traffic_detaches_and_new_adapters_attach(lab, tmp_path):
    """Twenty unplugs during a ping flood and a TCP transfer: each detach completes, each replugged adapter
    attaches as a new unit and joins the IBSS again, the last one passes the pings, and the mbufs and pools
    come back to level; the last one's own capture shows its peer's frames as the air carried them."""
    hub, peer, machine = ibss_guest(lab, tmp_path, root_options="rw")
    try:
        replug_under_traffic(machine, "ural", "ural0", peer, "chip=ural", f"{hub.path}#test",
                             addresses("00:11:22:33:45"), r"(ural\d+): MAC/BBP", ibss_join(CHANNEL, BSSID, GUEST_IP),
                             pcap=tmp_path / "air.pcap", channel=CHANNEL,
                             capture={"peer_mac": PEER_MAC, "signal": SIGNAL, "capture_fcs": True})
    finally:
        hub.close()

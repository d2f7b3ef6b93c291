"""run, the driver of Ralink RT2700/RT2800/RT3000/RT5000 adapters, against the simulator's profiles of them
and a scripted access point on a hub's air.

The microcode is made up by mkfirmware.py. The model logs every register write; tshark judges the air's
capture and the guest's own; lengths and ACK durations are computed here from IEEE 802.11, not taken from
the driver."""

import re

import pytest
from scapy.layers.dot11 import Dot11Deauth, Dot11Elt
from scapy.layers.inet import ICMP, IP
from scapy.layers.l2 import Ether
from scapy.utils import wrpcap

from net.dot11 import Protection
from net.echoes import echoes, replies
from wifi.air import AIR_NAME, AccessPoint, Hub, Station, frequency, hostile_frames
from wifi.mkfirmware import RUN_SLOT_CHANNELS, run_microcode, run_microcodes, run_rows, run_tables
from wifi.test_ural import in_order, model_log, needs_tshark, tshark, writes
from wifi.steps import (CARD, CHECKSUMS, USB_CARD, addresses, fetched, guards_intact, hostile_frames_and_stalls,
                        ibss_join, in_turn, joined, judge_traffic, no_filler_seen, replug_under_traffic, sent_rates,
                        start_capture, station_join, unplug_leaves)

GUEST_MAC = "00:11:22:33:44:55"
AP_MAC = "02:00:00:00:a9:01"
GUEST_IP, PEER_IP = "10.7.0.2", "10.7.0.1"
CHANNEL = 1  # a channel whose row the chip's documentation gives
FIRMWARE = "/libdata/firmware/run"

DEF_MAC = [(0x042C, 0xF8F0E8E0), (0x1408, 0x0000013F), (0x140C, 0x00008003), (0x1004, 0x00000000),
           (0x1104, 0x00000209), (0x1330, 0x00000000), (0x1334, 0x00080606), (0x1350, 0x00001020),
           (0x1348, 0x000A2090), (0x102C, 0x7F031E46), (0x0214, 0x00002273), (0x0218, 0x00002344),
           (0x021C, 0x000034AA), (0x040C, 0x1F3FBF9F), (0x134C, 0x47D01F0F), (0x1404, 0x00000013),
           (0x1364, 0x05740003), (0x1368, 0x05740003), (0x0408, 0x00F40006), (0x0208, 0x00000030),
           (0x1374, 0x01744004), (0x1378, 0x03F44084), (0x136C, 0x01744004), (0x1370, 0x03F44084),
           (0x1340, 0x0000583F), (0x1608, 0x00000002), (0x1344, 0x00092B20), (0x1380, 0x002400CA),
           (0x1100, 0x33A41010), (0x1204, 0x00000003)]

# version: (revision, RF name, transmit and receive chains, 5 GHz radio) as the model's profiles give them
PROFILES = {
    0x2860: (0x0102, "RT2850", 1, 2, True), 0x3070: (0x0201, "RT3020", 1, 1, False),
    0x3071: (0x0214, "RT3020", 1, 1, False), 0x3572: (0x0221, "RT3052", 2, 2, True),
    0x3593: (0x0211, "RT3053", 3, 3, True), 0x5390: (0x0502, "RT5370", 1, 1, False),
    0x5392: (0x0223, "RT5372", 2, 2, False), 0x5592: (0x0222, "RT5592", 2, 2, True),
}


def microcode_name(version):
    return "run-rt2870" if version in (0x2860, 0x2872, 0x3070) else "run-rt3071"


def units(log):
    """Unit name by hub port."""
    return {int(port): name for name, port in re.findall(r"(run\d+) at uhub1 port (\d+)\n", log)}


def offered(machine, name, channels):
    """The channels of `channels` the interface takes."""
    loop = " ".join(str(c) for c in channels)
    output = machine.run(f"for c in {loop}; do wlan {name} channel $c >/dev/null 2>&1 && echo yes $c; done; "
                         f"wlan {name} channel any")
    return {int(c) for c in re.findall(r"yes (\d+)", output)}


def window(entries):
    """The microcode window 0x3000-0x3fff as the writes left it."""
    words = {}
    for address, value in writes(entries, "mac"):
        if 0x3000 <= address < 0x4000:
            words[address] = value
    return b"".join(words.get(0x3000 + 4 * k, 0).to_bytes(4, "little") for k in range(1024))


def test_every_profile_attaches_refuses_a_wrong_microcode_and_comes_up(lab):
    """Each profile prints its chip, radio, chains and ROM address; without the maker's tables one line says
    what is missing and only the channels of the given rows are offered. A missing microcode and one of
    4095 or 4097 bytes fail the up before anything reaches the window; with the right file the window
    holds it, written in 64-byte blocks on the RT5390 alone, and the MAC table follows in order."""
    versions = list(PROFILES)
    disk = lab.root_disk({"/spare/short": run_microcode(4095)[f"{FIRMWARE}/run-rt2870"],
                          "/spare/long": run_microcode(4097)[f"{FIRMWARE}/run-rt2870"],
                          **{f"/spare/{path.rsplit('/', 1)[1]}": code for path, code in run_microcodes().items()}},
                         root_options="rw")
    options = [*USB_CARD, "--usb", f"r:hub:ports={len(versions) + 1}"]
    for port, version in enumerate(versions, 1):
        options += ["--usb", f"r.{port}:wifi:chip=run,version={version:x},mac=00:11:22:33:44:{port:02x}"]
    options += ["--usb", f"r.{len(versions) + 1}:wifi:chip=run,id=dead:beef"]
    machine = lab.boot(disk, kernel="GENERIC_USB", flags="avg", options=options)
    log = machine.log
    unit = units(log)
    assert sorted(unit) == list(range(1, len(versions) + 1)), log
    for port, version in enumerate(versions, 1):
        revision, rf, tx, rx, _ = PROFILES[version]
        assert (f"{unit[port]}: MAC/BBP RT{version:04X} (rev 0x{revision:04X}), RF {rf} (MIMO {tx}T{rx}R), "
                f"address 00:11:22:33:44:{port:02x}\n") in log, log
    absent = re.findall(r"run\d+: maker's data absent: (.*)\n", log)
    assert len(absent) == 1 and absent[0].startswith("rt2860_rf2850 3 of 53 rows, rt3070_freqs 4 of 53 rows"), absent

    for port, version in enumerate(versions, 1):
        five = PROFILES[version][4]
        if version == 0x5592:
            wanted = {1}  # only slot 0 is given in both of its crystal's tables
        elif version < 0x3070:
            wanted = {1, 2, 36}
        else:
            wanted = {1, 2, 14} | ({36} if five else set())
        assert offered(machine, unit[port], [1, 2, 3, 13, 14, 36, 40]) == wanted, version

    first = unit[1]
    model_log(machine, "r.1")
    machine.run(f"ifconfig {first} up", status=None)
    assert f"{first}: error 2, could not read firmware run-rt2870\n" in machine.log
    assert f"{first}: could not load 8051 microcode\n" in machine.log
    assert "RUNNING" not in machine.run(f"ifconfig {first}")
    machine.run(f"mkdir -p {FIRMWARE}")
    for wrong in ("short", "long"):
        machine.run(f"cp /spare/{wrong} {FIRMWARE}/run-rt2870")
        output = machine.run(f"ifconfig {first} up", status=None)
        assert "Invalid argument" in output or "EINVAL" in output, output
        assert not [w for w in writes(model_log(machine, "r.1"), "mac") if 0x3000 <= w[0] < 0x4000]
    assert machine.log.count(f"{first}: invalid firmware size (should be 4KB)\n") >= 2
    machine.run(f"cp /spare/run-rt2870 /spare/run-rt3071 {FIRMWARE}/")

    for port in unit:
        model_log(machine, f"r.{port}")
    for port in unit:
        machine.run(f"ifconfig {unit[port]} up", seconds=120)
    codes = run_microcodes()
    for port, version in enumerate(versions, 1):
        entries = model_log(machine, f"r.{port}")
        assert window(entries) == codes[f"{FIRMWARE}/{microcode_name(version)}"], version
        starts = [e for e in entries if isinstance(e, str) and " request 1 " in e]
        assert [e.split()[-1] for e in starts] == ["0x0008", "0x0001"], starts
        blocks = [e for e in entries if isinstance(e, str) and " block 0x3" in e]
        assert len(blocks) == (64 if version == 0x5390 else 0), version
        assert in_order(writes(entries, "mac"), DEF_MAC), version
        assert "RUNNING" in machine.run(f"ifconfig {unit[port]}"), version

    # Down and up again: the chip is programmed again, the microcode stays.
    machine.run(f"ifconfig {first} down && ifconfig {first} up")
    entries = model_log(machine, "r.1")
    assert in_order(writes(entries, "mac"), DEF_MAC)
    assert not [w for w in writes(entries, "mac") if 0x3000 <= w[0] < 0x4000]
    assert "panic" not in machine.log
    machine.halt()


def ack_duration(rate, short):
    """µs of an ACK at `rate` (500 kb/s) and a SIFS, by IEEE 802.11: DSSS/CCK after a long or short
    preamble, OFDM symbols of 4 µs after 20 µs."""
    if rate in (2, 4, 11, 22):
        return 10 + (192 if rate == 2 or not short else 96) + -(-14 * 16 // rate)
    return 16 + 20 + 4 * -(-(16 + 14 * 8 + 6) // (2 * rate))


def control_rate(rate):
    """The rate the ACK comes back at: the AP's basic rates are the CCK ones; OFDM takes the mandatory
    rate at or below."""
    return rate if rate in (2, 4, 11, 22) else 12 if rate < 24 else 24 if rate < 48 else 48


def tx_entries(entries):
    return [dict(word.split("=") for word in e.split()[2:]) for e in entries if isinstance(e, str) and " tx " in e]


@needs_tshark
@pytest.mark.long
def test_a_station_joins_and_its_pings_cross_the_air_as_tshark_reads_them(lab, tmp_path):
    """The RT3070 joins the scripted AP, which allows short preambles; 100 pings of 56 and of 1472 bytes come
    back. Every transfer carries the TXD length the frame needs, unicast data the ACK time of its control
    rate; tshark finds every frame
    the guest sent with a good check sequence on the AP's channel, and the guest's own capture shows the
    air's channel, rate and signal."""
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    ap = AccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=6000, cap="ESS+short-preamble").start()
    disk = lab.root_disk(run_microcodes(), root_options="rw")
    machine = lab.boot(disk, kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=run,version=3070,mac={GUEST_MAC},air={hub.path}#test"])
    try:
        model_log(machine)
        machine.run("wlan run0 ssid alpha")
        machine.run(f"ifconfig run0 inet {GUEST_IP}/24 up", seconds=120)
        assert joined(machine, "run0"), machine.run("ifconfig run0")
        start_capture(machine, "run0")
        for size in (56, 1472):
            output = machine.run(f"ping -c 100 -s {size} {PEER_IP}", seconds=300, status=None)
            assert (100, 100, 0) in echoes(output), output
        entries = model_log(machine)
        machine.halt()
    finally:
        hub.close()
    assert GUEST_MAC in ap.associated
    assert not [e for e in entries if isinstance(e, str) and "refused" in e]
    sent = tx_entries(entries)
    assert len(sent) >= 200
    for tx in sent:
        length, txd = int(tx["len"]), int(tx["txd"])
        assert txd == (16 + length + 3) & ~3 and int(tx["xfer"]) == txd + 8, tx
        if int(tx["xflags"], 16) & 0x01:
            short = bool(int(tx["phy"], 16) & 0x08)
            assert int(tx["dur"]) == ack_duration(control_rate(int(tx["rate"])), short), tx
    assert {int(tx["len"]) for tx in sent if int(tx["wcid"]) == 1} >= {24 + 8 + 28 + 56, 24 + 8 + 28 + 1472}
    # With the AP's short preamble, CCK rates above 1 Mb/s wait 162, 127 and 117 µs for the ACK.
    short = {int(tx["rate"]): int(tx["dur"]) for tx in sent if int(tx["phy"], 16) & 0x08}
    assert short and all(short[rate] == {4: 162, 11: 127, 22: 117}[rate] for rate in short), short

    # Probe requests go out on every channel of the scan; the rest on the AP's.
    judge_traffic(tmp_path / "air.pcap", GUEST_MAC, CHANNEL, sent_rates(entries),
                  capture=fetched(machine, "/run0.pcap", tmp_path), peer_mac=AP_MAC)


def interface_counts(machine, name="run0"):
    """(input packets, input errors, output packets, output errors), from netstat -i."""
    for line in machine.run("netstat -i").splitlines():
        words = line.split()
        if words and words[0] == name:
            return tuple(int(word) for word in words[-5:-1])
    raise AssertionError(f"no {name} in netstat -i")


def station(lab, tmp_path, version="3070"):
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    ap = AccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=6000).start()
    disk = lab.root_disk(run_microcodes(), root_options="rw")
    machine = lab.boot(disk, kernel="GENERIC_USB", options=[
        *CARD, "--usb", f"r:wifi:chip=run,version={version},mac={GUEST_MAC},air={hub.path}#test"])
    machine.run("wlan run0 ssid alpha")
    machine.run(f"ifconfig run0 inet {GUEST_IP}/24 up", seconds=120)
    assert joined(machine, "run0"), machine.run("ifconfig run0")
    return hub, ap, machine


def lies_cost_their_errors(machine, air):
    """Each lie of the model about a receive unit, under pings: a unit of length zero or with a failed check
    sequence is one input error; one whose RXWI length runs past the unit, one cut short and one with a PHY
    error are dropped without a count, as is the end of a transfer behind a unit whose DMA length is not
    whole words. Nothing captured on the interface or sent on the air (`air`) holds the bytes behind a
    frame whose length lied, and the next pings pass."""
    with no_filler_seen(machine, "run0", air=air):
        for lie, errors in (("long", 0), ("huge", 0), ("cut", 0), ("phy", 0), ("zero", 1), ("crc", 1)):
            before = interface_counts(machine)
            machine.command("wifi-lie", "r", lie, "1")
            machine.run(f"ping -c 2 {PEER_IP}", seconds=60, status=None)
            after = interface_counts(machine)
            assert after[1] - before[1] == errors, (lie, before, after)
        # Behind each unit, one whose DMA length is not whole words and a frame holding the filler: the walk
        # takes the first unit and ends at the second, counting nothing, so each ping is answered once and
        # the frame behind is never read.
        before = interface_counts(machine)
        machine.command("wifi-lie", "r", "odd", "1000")
        output = machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None)
        machine.command("wifi-lie", "r", "odd", "0")
        assert (3, 3, 0) in echoes(output), output
        assert interface_counts(machine)[1] == before[1], (before, interface_counts(machine))
    assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))


def oversized_clear_pings_cost_one_output_error_each(machine):
    """At MTU 2290 a ping of 2262 bytes in the clear does not fit the transfer with its TXD and TXWI: three
    are three output errors, the guard bytes stay intact, and the next ping passes."""
    machine.run("ifconfig run0 mtu 2290")
    before = interface_counts(machine)
    machine.run(f"ping -c 3 -s 2262 {PEER_IP}", seconds=60, status=None)
    after = interface_counts(machine)
    assert after[3] - before[3] == 3, (before, after)
    guards_intact(machine)
    assert (2, 0) in replies(machine.run(f"ping -c 2 -s 1400 {PEER_IP}", seconds=60, status=None))


def test_aggregates_lies_stalls_hostile_frames_and_oversized_frames_cost_only_counters(lab, tmp_path):
    """Three frames heard at once arrive in one transfer and are all delivered. Units whose length is zero or
    whose check sequence failed are input errors; one whose RXWI length runs past its unit, or cut short,
    is dropped without a count; a unit whose DMA length is not whole words ends the transfer's walk. Nothing
    captured on the interface or sent on the air holds the bytes behind a frame whose length lied. Stalled
    pipes and hostile management frames cost their frames; with MTU 2290 a frame too big for the transfer
    is dropped with one output error, and the next ping passes."""
    hub, ap, machine = station(lab, tmp_path)
    try:
        assert (5, 0) in replies(machine.run(f"ping -c 5 {PEER_IP}", seconds=60, status=None))
        model_log(machine)
        before = interface_counts(machine)
        for seq in range(3):
            ap.send_at(0, ap.frame(ap.from_ds(GUEST_MAC, IP(src=PEER_IP, dst=GUEST_IP) / ICMP(type=8, seq=seq))))
        machine.run("sleep 1")
        after = interface_counts(machine)
        assert after[0] - before[0] >= 3 and after[2] - before[2] >= 3, (before, after)
        assert len([e for e in model_log(machine) if isinstance(e, str) and "joins a transfer" in e]) >= 2

        lies_cost_their_errors(machine, tmp_path / "air.pcap")

        for frame in hostile_frames(27, AP_MAC, 300):
            ap.send_at(0, ap.frame(frame))
        machine.run("sleep 2")
        for pipe in ("out", "in"):
            machine.command("wifi-fault", "r", pipe, "stall")
            machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None)
        assert (5, 0) in replies(machine.run(f"ping -c 5 {PEER_IP}", seconds=60, status=None))

        oversized_clear_pings_cost_one_output_error_each(machine)
        assert not [e for e in model_log(machine) if isinstance(e, str) and "refused" in e]
        assert "panic" not in machine.log
        machine.halt()
    finally:
        hub.close()


def rt2860_rom(mac, power_36, rssi_offset):
    """An EEPROM of an RT2860 with an RT2850 radio, 1T2R: the words the driver reads, the rest blank."""
    words = [0xFFFF] * 0x100
    for i in range(3):
        words[2 + i] = int.from_bytes(bytes.fromhex(mac.replace(":", ""))[2 * i:2 * i + 2], "little")
    words[0x1A] = 2 << 8 | 1 << 4 | 2
    words[0x1B] = 0x0000
    words[0x22] = 0x1010
    words[0x23] = (rssi_offset & 0xFF) * 0x0101
    words[0x24] = 0x1000
    words[0x25] = 0x0000
    words[0x26] = 0x1000
    for w in range(7):
        words[0x29 + w] = words[0x30 + w] = 0x0505
    for w in range(20):
        words[0x3C + w] = words[0x53 + w] = 0x0505
    words[0x3C] = 0x0500 | (power_36 & 0xFF)  # slot 14, channel 36
    return b"".join(w.to_bytes(2, "little") for w in words)


def serial_powers(entries):
    """The chain 1 power in the last programming (three passes) of the RT2860's radio word 1."""
    return {v for v in [(value >> 7) & 0x1F for address, value in writes(entries, "rf") if address == 0x101][-3:]}


@needs_tshark
def test_rom_corrections_calibration_and_blank_efuse_blocks(lab, tmp_path):
    """A 5 GHz power of -8 is taken as 5 (programmed as 11 on the RT2860's word), -7 stays (programmed as 0);
    an RSSI offset of 11 is taken as 0, so a monitor's capture shows the air's signal. The RT3070's filter
    calibration, whose first stopband reading already passes its target, keeps the start value, which the
    channel programming then uses. An EFUSE block never programmed reads as all ones whatever its data
    registers hold: the RT3071 writes no per-rate power from them."""
    roms = {}
    for n, (power, rssi) in enumerate(((-8, 11), (-7, 0)), 1):
        roms[n] = tmp_path / f"rom{n}.bin"
        roms[n].write_bytes(rt2860_rom(f"00:11:22:33:44:0{n}", power, rssi))
    hub = Hub(tmp_path / "hub", members=2)
    ap = AccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=6000).start()
    disk = lab.root_disk(run_microcodes(), root_options="rw")
    options = [*CARD, "--usb", "r:hub:ports=4",
               "--usb", f"r.1:wifi:chip=run,version=2860,rom={roms[1]},air={hub.path}#test",
               "--usb", f"r.2:wifi:chip=run,version=2860,rom={roms[2]}",
               "--usb", "r.3:wifi:chip=run,version=3070",
               "--usb", "r.4:wifi:chip=run,version=3071"]
    machine = lab.boot(disk, kernel="GENERIC_USB", options=options)
    try:
        unit = units(machine.log)
        for port in unit:
            machine.run(f"wlan {unit[port]} mode monitor")
            model_log(machine, f"r.{port}")
            machine.run(f"ifconfig {unit[port]} up", seconds=120)
        rf3070 = writes(model_log(machine, "r.3"), "rf")
        mac3071 = writes(model_log(machine, "r.4"), "mac")
        for port in (1, 2):
            machine.run(f"wlan {unit[port]} channel 36")
        assert serial_powers(model_log(machine, "r.1")) == {5 * 2 + 1}
        assert serial_powers(model_log(machine, "r.2")) == {0}

        rf24 = [value for address, value in rf3070 if address == 24]
        assert rf24[:2] == [0x16, 0x07] and 0x27 in rf24 and rf24[-1] == 0x07, [hex(v) for v in rf24]
        # Groups 0-3 lie in blank blocks; group 4's high word is the ROM's first vendor baseband pair.
        assert [w for w in mac3071 if 0x1314 <= w[0] <= 0x1324] == [(0x1324, 0x0142FFFF)]
        assert in_order(mac3071, DEF_MAC)

        machine.run(f"wlan {unit[1]} channel {CHANNEL}")
        machine.run(f"pcap -i {unit[1]} -y 127 -w /mon.pcap -c 10 >/dev/null 2>&1", seconds=60, status=None)
        machine.halt()
    finally:
        hub.close()
    capture = tmp_path / "mon.pcap"
    capture.write_bytes(disk.read("/mon.pcap"))
    rows = tshark(capture, ["radiotap.dbm_antsignal", "radiotap.channel.freq"], f"wlan.ta == {AP_MAC}")
    assert rows and all(row == ["-40", str(frequency(CHANNEL))] for row in rows), rows[:3]


CCMP_TK = "c97c1f67ce371185514a8a19f2bdd52f"
BSSID = "02:00:00:00:be:55"
TXWI_SIZE = {0x5592: 20}  # bytes; 16 on the other chips


def protected_fit(version):
    """The largest ping whose CCMP frame fits the 2079-byte transfer: 8 bytes of TXD and end pad, then the
    TXWI and the frame rounded up to a word, at most 2068 bytes; the frame's header, CCMP header, LLC, IP
    and ICMP headers and MIC add 76 bytes to the ping's. With a 16-byte TXWI, 1976."""
    return (2079 - 8) // 4 * 4 - TXWI_SIZE.get(version, 16) - 76


def protected_pings_fill_the_transfer(machine, version):
    """At MTU 2290 under the CCMP key, the largest ping whose protected frame fits the transfer leaves whole;
    its answer, as long as the request, is delivered where it fits a 2048-byte receive cluster (the RT5592's
    with its 20-byte TXWI) and is otherwise one input error. A ping 4 bytes longer is one output error,
    though in the clear it would fit; the guard bytes stay intact."""
    machine.run("ifconfig run0 mtu 2290")
    fit = protected_fit(version)
    answered = 76 + fit <= 2048
    for size, errors in ((fit, (0 if answered else 2, 0)), (fit + 4, (0, 2))):
        before = interface_counts(machine)
        output = machine.run(f"ping -c 2 -s {size} {PEER_IP}", seconds=60, status=None)
        after = interface_counts(machine)
        assert (after[1] - before[1], after[3] - before[3]) == errors, (size, before, after)
        assert ((2, 0) in replies(output)) == (size == fit and answered), output
    guards_intact(machine)


@needs_tshark
def test_ibss_ccmp_pings_open_at_an_outside_aes_ccm_and_the_chip_repeats_the_beacon(lab, tmp_path):
    """An RT5390 in an IBSS with a static CCMP key: the peer's CCMP is python3-cryptography's AES-CCM, every
    frame the guest protects opens there, and tshark with the temporal key finds the pings inside. At MTU
    2290 the largest ping whose protected frame fits the transfer leaves whole, and one 4 bytes longer is
    dropped with one output error, the guard bytes intact. The TSF timer runs in IBSS mode with the beacon interval,
    and the chip repeats the guest's beacon every 100 TU."""
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    peer = Station(hub.path, "02:00:00:00:00:01", CHANNEL, BSSID, PEER_IP, ccmp_key=bytes.fromhex(CCMP_TK)).start()
    disk = lab.root_disk(run_microcodes(), root_options="rw")
    machine = lab.boot(disk, kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=run,version=5390,mac={GUEST_MAC},air={hub.path}#test"])
    try:
        for setting in ("mode ibss", f"channel {CHANNEL}", f"bssid {BSSID}", "ssid zorvik", "privacy 1",
                        f"key ccmp 0 {CCMP_TK} default"):
            machine.run(f"wlan run0 {setting}")
        model_log(machine)
        machine.run(f"ifconfig run0 inet {GUEST_IP}/24 up", seconds=120)
        assert joined(machine, "run0"), machine.run("ifconfig run0")
        for size in (56, 1472):
            output = machine.run(f"ping -c 20 -s {size} {PEER_IP}", seconds=300, status=None)
            assert (20, 20, 0) in echoes(output), output
        mac = writes(model_log(machine), "mac")
        protected_pings_fill_the_transfer(machine, 0x5390)
        assert not [e for e in model_log(machine) if isinstance(e, str) and "refused" in e]
        machine.halt()
    finally:
        hub.close()
    assert peer.echoes == 42 and peer.undecryptable == 0
    assert [v for reg, v in mac if reg == 0x1114][-1] & 0x001FFFFF == 0x140000 | 0x90000 | 100 * 16
    assert in_order(mac, [(0x1400, 0x14F97)])
    air = tmp_path / "air.pcap"
    clear = tshark(air, ["frame.number"], f"wlan.sa == {GUEST_MAC} and wlan.fc.type == 2 and wlan.fc.protected == 0")
    assert not clear
    keys = ["-o", "wlan.enable_decryption:TRUE", "-o", f'uat:80211_keys:"tk","{CCMP_TK}"']
    requests = tshark(air, ["data.len"], f"wlan.sa == {GUEST_MAC} and icmp.type == 8", keys)
    assert sorted(int(row[0]) for row in requests) == [56] * 20 + [1472] * 20 + [protected_fit(0x5390)] * 2
    beacons = [float(row[0]) for row in tshark(air, ["frame.time_relative"], f"wlan.ta == {GUEST_MAC} and "
                                               "wlan.fc.type_subtype == 0x08")]
    gaps = {round(b - a, 4) for a, b in zip(beacons[1:], beacons[2:])}
    assert len(beacons) > 20 and gaps == {0.1024}, sorted(gaps)[:5]


def counter(statistics, name):
    found = re.search(rf"^{name} (\d+)$", statistics, re.M)
    return int(found.group(1)) if found else 0


def test_a_mic_failure_the_chip_reports_counts_only_past_the_replay_check(lab, tmp_path):
    """An IBSS under a static TKIP key: the chip marks the Michael value of the peer's answer bad. A fresh
    answer counts as a MIC failure; one whose counter the peer has set back is a replay, and no MIC failure,
    as the software check would have it."""
    tk, guest_tx, guest_rx = "00112233445566778899aabbccddeeff", "0102030405060708", "1112131415161718"
    hub = Hub(tmp_path / "hub", members=2)
    peer = Station(hub.path, "02:00:00:00:00:01", CHANNEL, BSSID, PEER_IP)
    peer.keys = Protection(tkip_key=bytes.fromhex(tk + guest_rx + guest_tx))
    peer.start()
    machine = lab.boot(lab.root_disk(run_microcodes(), root_options="rw"), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=run,version=5390,mac={GUEST_MAC},air={hub.path}#test"])
    try:
        for setting in ("mode ibss", f"channel {CHANNEL}", f"bssid {BSSID}", "ssid zorvik", "privacy 1",
                        f"key tkip 0 {tk}{guest_tx}{guest_rx} default"):
            machine.run(f"wlan run0 {setting}")
        machine.run(f"ifconfig run0 inet {GUEST_IP}/24 up", seconds=120)
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
        seen = []
        for set_back in (False, True):
            before = machine.run("wlan run0 stats")
            if set_back:
                peer.keys.pn = 1
            machine.command("wifi-lie", "r", "mic", "1")
            machine.run(f"ping -c 1 {PEER_IP}", seconds=60, status=None)
            after = machine.run("wlan run0 stats")
            seen.append(tuple(counter(after, name) - counter(before, name)
                              for name in ("rx_tkip_mic", "rx_tkip_replay")))
        machine.halt()
    finally:
        hub.close()
    assert seen == [(1, 0), (0, 1)], seen


@pytest.mark.long  # twenty unplugs, each in step with the air
@pytest.mark.parametrize("version", list(PROFILES), ids=lambda version: f"{version:x}")
def test_each_profile_drops_what_does_not_fit_counts_lies_and_survives_unplugs(lab, tmp_path, version):
    """A profile in an IBSS with a scripted station: the model's lies, hostile management frames and
    stalled pipes cost only counters; at MTU 2290 the frames too big for the transfer, in the clear and
    under a static CCMP key, are one output error each, the guard bytes intact. Then, in the clear again,
    twenty unplugs during a ping flood and a TCP transfer: each detach completes, each replugged adapter of
    the profile attaches as a new unit and joins the IBSS again, the last one passes the pings and tshark,
    and the mbufs and pools come back to level."""
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    peer = Station(hub.path, "02:00:00:00:00:01", CHANNEL, BSSID, PEER_IP).start()
    disk = lab.root_disk(run_microcodes(), root_options="rw")
    model = f"chip=run,version={version:x}"
    machine = lab.boot(disk, kernel="GENERIC_USB", flags="avg",
                       options=[*USB_CARD, "--usb", f"r:wifi:{model},mac={GUEST_MAC},air={hub.path}#test"])
    join = ibss_join(CHANNEL, BSSID, GUEST_IP)
    try:
        revision, rf, tx, rx, _ = PROFILES[version]
        assert f"run0: MAC/BBP RT{version:04X} (rev 0x{revision:04X}), RF {rf} (MIMO {tx}T{rx}R)" in machine.log
        machine.run(join("run0"), seconds=120)
        assert joined(machine, "run0"), machine.run("ifconfig run0")
        assert (5, 0) in replies(machine.run(f"ping -c 5 {PEER_IP}", seconds=60, status=None))
        lies_cost_their_errors(machine, tmp_path / "air.pcap")
        hostile_frames_and_stalls(machine, peer, BSSID, PEER_IP)
        assert (5, 0) in replies(machine.run(f"ping -c 5 {PEER_IP}", seconds=60, status=None))
        oversized_clear_pings_cost_one_output_error_each(machine)

        peer.keys = Protection(ccmp_key=bytes.fromhex(CCMP_TK))
        machine.run("ifconfig run0 down")
        machine.run(f"wlan run0 privacy 1 && wlan run0 key ccmp 0 {CCMP_TK} default && ifconfig run0 up",
                    seconds=120)
        assert joined(machine, "run0"), machine.run("ifconfig run0")
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
        protected_pings_fill_the_transfer(machine, version)
        assert peer.undecryptable == 0
        machine.run("ifconfig run0 down && wlan run0 delkey 0 && wlan run0 privacy 0 && ifconfig run0 mtu 1500")
        peer.keys = Protection()

        replug_under_traffic(machine, "run", "run0", peer, model, f"{hub.path}#test", addresses("00:11:22:33:44"),
                             r"(run\d+): MAC/BBP", join, pcap=tmp_path / "air.pcap", channel=CHANNEL,
                             capture={"peer_mac": peer.mac})
    finally:
        hub.close()


@needs_tshark
@pytest.mark.long
@pytest.mark.parametrize("version", list(PROFILES), ids=lambda version: f"{version:x}")
def test_every_profile_joins_the_access_point_and_its_traffic_passes_tshark(lab, tmp_path, version):
    """Each profile tunes to the AP's channel through its own radio family's programming, joins, and 100
    pings of 56 and of 1472 bytes come back. tshark finds every frame it sent with a good check sequence and
    the air's signal, on the AP's channel at the rates its descriptors chose, and its own capture with the
    channel, rate and signal the air gave the access point's frames, its RSSI reckoned from its own ROM's
    gains."""
    versions = [version]
    hub = Hub(tmp_path / "hub", members=len(versions) + 1, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    ap = AccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=20000).start()
    disk = lab.root_disk(run_microcodes(), root_options="rw")
    options = [*CARD, "--usb", f"r:hub:ports={len(versions)}"]
    for port, version in enumerate(versions, 1):
        options += ["--usb", f"r.{port}:wifi:chip=run,version={version:x},mac=00:11:22:33:44:{port:02x},"
                    f"air={hub.path}#test"]
    machine = lab.boot(disk, kernel="GENERIC_USB", options=options)
    try:
        unit = units(machine.log)
        assert sorted(unit) == list(range(1, len(versions) + 1))
        # The guest's address moves from interface to interface.
        sent = in_turn(machine, unit, station_join("alpha", GUEST_IP), GUEST_IP, PEER_IP,
                       lambda port: model_log(machine, f"r.{port}"))
        machine.halt()
    finally:
        hub.close()
    assert sorted(ap.associated) == sorted(f"00:11:22:33:44:{port:02x}" for port in range(1, len(versions) + 1))
    for port, version in enumerate(versions, 1):
        assert not [e for e in sent[port] if isinstance(e, str) and "refused" in e], hex(version)
        judge_traffic(tmp_path / "air.pcap", f"00:11:22:33:44:{port:02x}", CHANNEL, sent_rates(sent[port]),
                      capture=fetched(machine, f"/{unit[port]}.pcap", tmp_path), peer_mac=AP_MAC)


def test_forty_state_changes_at_once_overflow_nothing_and_the_last_one_wins(lab, tmp_path):
    """Forty deauthentications heard within a few milliseconds each ask the driver for a state change while
    its task has not yet run the first: the ring of 32 commands takes what it can, the rest wait beside it
    with the latest winning, and the station ends joined again; a stop then finds the ring empty. (A full
    ring once looked empty to the task, which then never ran it.)"""
    hub, ap, machine = station(lab, tmp_path)
    try:
        deauth = ap.management(12, GUEST_MAC, Dot11Deauth(reason=7))
        ap.send_all([(0, ap.frame(deauth))] * 40)
        machine.run("sleep 2")
        assert joined(machine, "run0"), machine.run("ifconfig run0")
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
        assert "command ring full" not in machine.log
        machine.run("ifconfig run0 down", seconds=60)
        assert "RUNNING" not in machine.run("ifconfig run0")
        assert "panic" not in machine.log
        machine.halt()
    finally:
        hub.close()


def test_an_unplugged_station_leaves_its_network(lab, tmp_path):
    hub, ap, machine = station(lab, tmp_path)
    try:
        unplug_leaves(machine, "run0")
        assert "panic" not in machine.log
        machine.halt()
    finally:
        hub.close()


@needs_tshark
def test_a_host_ap_hands_the_chip_its_beacon(lab, tmp_path):
    """In host-AP mode the receive filter keeps PS-Polls and RTS, the TSF timer runs as an AP's with the
    beacon interval, and the chip repeats the beacon the driver left it every 100 TU, with its SSID."""
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    Station(hub.path, "02:00:00:00:00:01", CHANNEL, GUEST_MAC, PEER_IP).start()
    disk = lab.root_disk(run_microcodes(), root_options="rw")
    machine = lab.boot(disk, kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=run,version=3071,mac={GUEST_MAC},air={hub.path}#test"])
    try:
        for setting in ("mode hostap", f"channel {CHANNEL}", "ssid zorvik-ap"):
            machine.run(f"wlan run0 {setting}")
        model_log(machine)
        machine.run(f"ifconfig run0 inet {GUEST_IP}/24 up", seconds=120)
        machine.run("sleep 3")
        mac = writes(model_log(machine), "mac")
        machine.halt()
    finally:
        hub.close()
    assert [v for reg, v in mac if reg == 0x1400][-1] == 0x14F97
    assert [v for reg, v in mac if reg == 0x1114][-1] & 0x001FFFFF == 0x160000 | 0x90000 | 100 * 16
    rows = tshark(tmp_path / "air.pcap", ["frame.time_relative", "wlan.ssid"],
                  f"wlan.ta == {GUEST_MAC} and wlan.fc.type_subtype == 0x08")
    beacons = [float(row[0]) for row in rows]
    gaps = {round(b - a, 4) for a, b in zip(beacons[1:], beacons[2:])}
    assert len(beacons) > 20 and gaps == {0.1024}, sorted(gaps)[:5]
    assert {row[1] for row in rows} == {b"zorvik-ap".hex()}


def tuned(entries):
    return [int(e.split()[2]) for e in entries if isinstance(e, str) and " tuned " in e]


def test_the_makers_tables_program_every_channel_and_a_contradicting_one_is_refused(lab, tmp_path):
    """With every table from the maker each radio offers all its channels, and the model, given the same
    channel tables, hears each one the driver programs; the RT5390 writes its whole register table in
    order. A file that contradicts a given row is refused with one line, and its rows stay the given ones."""
    tables = run_tables(contradict={"rt5392_def_rf"})
    folder = tmp_path / "tables"
    folder.mkdir()
    for path, content in tables.items():
        (folder / path.rsplit("/", 1)[1]).write_bytes(content)
    disk = lab.root_disk({**run_microcodes(), **tables}, root_options="rw")
    options = [*CARD, "--usb", "r:hub:ports=4"]
    for port, version in enumerate(("3070", "2860", "5390", "5392"), 1):
        options += ["--usb", f"r.{port}:wifi:chip=run,version={version},tables={folder}"]
    machine = lab.boot(disk, kernel="GENERIC_USB", options=options)
    log = machine.log
    assert "maker's data absent" not in log
    assert re.findall(r"run\d+: table \S+ refused: .*\n", log) == ["run0: table rt5392_def_rf refused: a known row differs\n"]
    unit = units(log)
    assert offered(machine, unit[1], RUN_SLOT_CHANNELS) == set(range(1, 15))
    assert offered(machine, unit[2], RUN_SLOT_CHANNELS) == set(RUN_SLOT_CHANNELS)

    for port, channels in ((1, range(1, 15)), (2, RUN_SLOT_CHANNELS[12:20])):
        machine.run(f"wlan {unit[port]} mode monitor")
        machine.run(f"ifconfig {unit[port]} up", seconds=120)
        model_log(machine, f"r.{port}")
        loop = " ".join(str(c) for c in channels)
        machine.run(f"for c in {loop}; do wlan {unit[port]} channel $c; sleep 0.1; done", seconds=600)
        assert set(tuned(model_log(machine, f"r.{port}"))) >= {frequency(c) if c <= 14 else 5000 + 5 * c
                                                               for c in channels}, port
    for port, name in ((3, "rt5390_def_rf"), (4, "rt5392_def_rf")):
        machine.run(f"wlan {unit[port]} mode monitor")
        model_log(machine, f"r.{port}")
        machine.run(f"ifconfig {unit[port]} up", seconds=120)
        rf = writes(model_log(machine, f"r.{port}"), "rf")
        rows = run_rows(name) if port == 3 else [(1, 0x17), (3, 0x88), (5, 0x10), (6, 0xE0)]
        assert in_order(rf, rows), (name, rf[:20])
        if port == 4:
            assert (run_rows(name)[4][0], run_rows(name)[4][1]) not in rf[:8]
    assert "panic" not in machine.log
    machine.halt()


# The WME parameter element: the OUI, type 2, subtype 1, version 1, QoS info, a reserved byte, then per access
# category (best effort, background, video, voice) ACI and AIFSN, the contention window exponents and TXOP.
WME_PARAMETERS = bytes.fromhex("0050f2020101" "0000" "03a40000" "27a40000" "42435e00" "62322f00")


class WmeAccessPoint(AccessPoint):
    """Announces WME in its beacons, probe responses and association responses, so that its stations send
    QoS data."""

    def beacon(self, timestamp):
        return super().beacon(timestamp) / Dot11Elt(ID=221, info=WME_PARAMETERS)

    def management(self, subtype, dst, body):
        if subtype in (1, 3, 5):
            body = body / Dot11Elt(ID=221, info=WME_PARAMETERS)
        return super().management(subtype, dst, body)


# IPv4 type of service: the access category the stack gives it, the TID that category takes and the bulk OUT
# endpoint of the ring the driver gives that TID (0; 1-2; 3-5; 6-15).
CATEGORIES = {0x00: ("0", 1), 0x20: ("1", 2), 0xa0: ("5", 3), 0xe0: ("6", 4)}


@needs_tshark
def test_qos_data_crosses_the_air_whole_from_the_endpoint_of_its_category(lab, tmp_path):
    """Joined to an access point that announces WME, the guest sends QoS data, whose three-address header is
    two bytes longer than a whole number of words: pings of 56 and 1472 bytes pass, each frame whole on the
    air with a good check sequence, as best effort, whose TID 0 takes the first ring, on the first bulk-out
    endpoint. Frames whose type of service asks for background, video and voice carry TIDs 1, 5 and 6 on the
    air and leave on the second, third and fourth endpoints."""
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    WmeAccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=3000).start()
    frames = tmp_path / "tos.pcap"
    wrpcap(str(frames), [Ether(src=GUEST_MAC, dst=AP_MAC) / IP(src=GUEST_IP, dst=PEER_IP, tos=tos) /
                         ICMP(type=8, id=0x7777, seq=1000 + k) / (b"q" * (100 + k))
                         for k, tos in enumerate(CATEGORIES)])
    machine = lab.boot(lab.root_disk({**run_microcodes(), "/tmp/tos.pcap": frames.read_bytes()}),
                       kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=run,version=3070,mac={GUEST_MAC},air={hub.path}#test"])
    try:
        machine.run("wlan run0 ssid alpha")
        machine.run(f"ifconfig run0 inet {GUEST_IP}/24 up", seconds=120)
        assert joined(machine, "run0"), machine.run("ifconfig run0")
        model_log(machine)
        for size in (56, 1472):
            output = machine.run(f"ping -c 10 -s {size} {PEER_IP}", seconds=120, status=None)
            assert (10, 10, 0) in echoes(output), output
        pings = tx_entries(model_log(machine))
        assert "pcap:" not in machine.run("pcap -i run0 -S /tmp/tos.pcap 2>&1", status=None)
        machine.run("sleep 1")
        marked = tx_entries(model_log(machine))
        machine.halt()
    finally:
        hub.close()
    assert {int(tx["len"]) for tx in pings} >= {26 + 8 + 28 + 56, 26 + 8 + 28 + 1472}
    assert {int(tx["ep"]) for tx in pings} == {1}, pings[:5]
    for k, (tos, (_, endpoint)) in enumerate(CATEGORIES.items()):
        length = 26 + 8 + 28 + 100 + k
        assert [int(tx["ep"]) for tx in marked if int(tx["len"]) == length] == [endpoint], (hex(tos), marked)
    rows = tshark(tmp_path / "air.pcap", ["wlan.qos.tid", "wlan.fcs.status", "icmp.type"],
                  f"wlan.ta == {GUEST_MAC} and wlan.fc.type_subtype == 0x28 and icmp and icmp.seq < 1000",
                  CHECKSUMS)
    assert len(rows) >= 20 and {tuple(row) for row in rows} == {("0", "1", "8")}, rows[:5]
    rows = tshark(tmp_path / "air.pcap", ["icmp.seq", "wlan.qos.tid", "wlan.fcs.status"],
                  f"wlan.ta == {GUEST_MAC} and wlan.fc.type_subtype == 0x28 and icmp.ident == 0x7777", CHECKSUMS)
    assert sorted(tuple(row) for row in rows) == [(str(1000 + k), tid, "1")
                                                  for k, (tid, _) in enumerate(CATEGORIES.values())], rows

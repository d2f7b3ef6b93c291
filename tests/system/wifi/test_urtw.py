"""urtw, the RTL8187 and RTL8187B driver, against the simulator's profiles of both chips and a scripted
access point on a hub's air.

The model logs every register request and the radio's and baseband's registers as the driver's pins and
windows programme them; tshark judges the air's capture."""

import re

import pytest

from net.echoes import echoes, replies
from wifi.air import AIR_NAME, AccessPoint, Hub, Station, frequency
from wifi.mkfirmware import urtw_rows, urtw_tables
from wifi.protected import CIPHERS, FULL, full_size_pings, protected_exchange
from wifi.steps import (CARD, addresses, fetched, in_turn, interface_counts, joined, judge_traffic, no_filler_seen,
                        replug_under_traffic, sent_rates, station_join, station_on_air, usb_boot)
from wifi.test_ural import model_log, needs_tshark, tshark, writes

GUEST_MAC = "00:11:22:33:44:55"
AP_MAC = "02:00:00:00:a9:01"
GUEST_IP, PEER_IP = "10.7.0.2", "10.7.0.1"
CHANNEL = 6

# port: (model options, the attach line's chip and radio)
PROFILES = {
    1: ("version=8187,radio=1", "RTL8187 rev 0x01, RFv1"),
    2: ("version=8187,eeprom=93c46", "RTL8187 rev 0x01, RFv2"),
    3: ("version=8187d", "RTL8187 rev D, RFv2"),
    4: ("version=8187b", "RTL8187B rev B"),
    5: ("version=8187b-d,eeprom=93c46", "RTL8187B rev D"),
    6: ("version=8187b-e", "RTL8187B rev E"),
    7: ("version=8187b-early", "RTL8187B rev B (early)"),
}


def test_every_profile_attaches_with_its_revision_radio_and_rom_address(lab, tmp_path):
    """Both EEPROM sizes read the same address; an id outside the table attaches nothing, and an RTL8187
    whose EEPROM names radio chip 4 fails its attach."""
    adapters = [f"r.{port}:wifi:chip=urtw,{options},mac=00:11:22:33:44:{port:02x}"
                for port, (options, _) in PROFILES.items()]
    adapters.append("r.8:wifi:chip=urtw,id=0bda:8188")
    rom = bytearray(256)
    rom[0x0C:0x0E] = (4).to_bytes(2, "little")
    rom[0x0E:0x14] = bytes.fromhex("001122334499")
    (tmp_path / "rom.bin").write_bytes(bytes(rom))
    adapters.append(f"r.9:wifi:chip=urtw,version=8187,rom={tmp_path / 'rom.bin'}")
    machine = usb_boot(lab, *adapters, extra=["--usb", "r:hub:ports=9"])
    log = machine.log
    # An adapter's line is printed in two pieces, around the reads of its ROM; the disk's attach, from
    # another thread, may print between them. The address ties the second piece to its port.
    for port, (_, line) in PROFILES.items():
        head = line.split(",")[0]
        assert re.search(rf"urtw\d at uhub1 port {port}: {re.escape(head)}", log), log
        assert re.search(rf"{re.escape(line[len(head):])}, address 00:11:22:33:44:{port:02x}\n", log), log
    assert not re.search(r"urtw\d at uhub1 port 8", log)
    assert re.search(r"urtw\d at uhub1 port 9: RTL8187 rev 0x01: unsupported RF chip 4: urtw_attach failed!\n", log)
    assert "00:11:22:33:44:99" not in log
    assert "maker's data absent: urtw_8225_rf_part2 5 of 37 rows" in log


def tx_entries(entries):
    return [dict(word.split("=") for word in e.split()[2:]) for e in entries if isinstance(e, str) and " tx " in e]


@needs_tshark
@pytest.mark.long
def test_each_chip_and_radio_joins_and_its_pings_cross_the_air_as_tshark_reads_them(lab, tmp_path):
    """An RTL8187 with each radio and an RTL8187B, one at a time on one air: each tunes to the AP's channel
    through its radio's register 7, joins, and its pings of 56 and 1472 bytes come back. Every transfer is
    its descriptor and frame, one byte more where that fills whole packets; tshark finds the guest's frames
    with good check sequences, on the AP's channel, at the rates the descriptors named, and in each guest
    capture the channel and signal the air gave the access point's frames."""
    hub = Hub(tmp_path / "hub", members=4, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    ap = AccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=6000).start()
    variants = {1: ("version=8187,radio=1", 12), 2: ("version=8187", 12), 3: ("version=8187b", 32)}
    options = [*CARD, "--usb", "r:hub:ports=3"]
    for port, (variant, _) in variants.items():
        options += ["--usb", f"r.{port}:wifi:chip=urtw,{variant},mac=00:11:22:33:44:{port:02x},air={hub.path}#test"]
    disk = lab.root_disk({}, root_options="rw")
    machine = lab.boot(disk, kernel="GENERIC_USB", options=options)
    try:
        units = {int(port): name for name, port in re.findall(r"(urtw\d+) at uhub1 port (\d+)", machine.log)}
        assert sorted(units) == [1, 2, 3], machine.log
        sent = in_turn(machine, units, station_join("alpha", GUEST_IP), GUEST_IP, PEER_IP,
                       lambda port: model_log(machine, f"r.{port}"))
        machine.halt()
    finally:
        hub.close()
    assert sorted(ap.associated) == [f"00:11:22:33:44:{port:02x}" for port in variants]
    for port, (_, header) in variants.items():
        entries = sent[port]
        assert not [e for e in entries if isinstance(e, str) and "refused" in e], port
        frames = tx_entries(entries)
        for tx in frames:
            total = header + int(tx["len"])
            assert int(tx["xfer"]) == total + (1 if total % 64 == 0 else 0), tx
            assert (int(tx["cw"], 16), int(tx["retry"])) == ((0x73, 11) if header == 12 else (0, 11)), tx
        assert {int(tx["len"]) for tx in frames} >= {24 + 8 + 28 + 56, 24 + 8 + 28 + 1472}
        capture = fetched(machine, f"/{units[port]}.pcap", tmp_path)
        # The receive trailer names a rate, but the driver's radiotap header announces none: the guest's
        # capture is judged by channel and signal, the RTL8187B's in dBm and the RTL8187's as its estimate.
        judge_traffic(tmp_path / "air.pcap", f"00:11:22:33:44:{port:02x}", CHANNEL, sent_rates(entries),
                      capture=capture, peer_mac=AP_MAC, capture_rate=False,
                      signal=("radiotap.dbm_antsignal", (lambda dbm, rate: dbm) if header == 32 else rtl8187_estimate))


def rtl8187_estimate(dbm, rate):
    """The RTL8187's signal estimate, 0-100, from the AGC value the model gives for `dbm`, by the rule for
    CCK and for OFDM rates."""
    agc = min(max(-dbm, 0), 127)
    if rate in (1, 2, 5.5, 11):
        return 0 if agc > 90 else (95 - max(agc, 30)) * 100 // 65
    return (90 - max(25, min(agc, 90))) * 100 // 65


# The model's EEPROM gives every channel level 6 and base levels 6: the first radio's CCK level is 6, row 0 of
# its channel-14 table; the RTL8187B of revision B has 6 - 7 + 13 = 12, row 2 of its own.
@pytest.mark.parametrize("variant, row14", [("version=8187,radio=1", [0x18, 0x17, 0x15, 0x0C, 0, 0, 0, 0]),
                                            ("version=8187b", [0x30, 0x2F, 0x29, 0x15, 0, 0, 0, 0])])
def test_stalls_cost_only_their_frames_and_channel_14_takes_its_rows(lab, tmp_path, variant, row14):
    """Stalled pipes cost their frames only. Channel 14 writes radio register 7 = 0x0F72 and the channel-14
    CCK rows."""
    hub = Hub(tmp_path / "hub", members=2)
    AccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=6000).start()
    disk = lab.root_disk({}, root_options="rw")
    machine = lab.boot(disk, kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=urtw,{variant},mac={GUEST_MAC},air={hub.path}#test"])
    try:
        machine.run("wlan urtw0 ssid alpha")
        machine.run(f"ifconfig urtw0 inet {GUEST_IP}/24 up", seconds=120)
        assert joined(machine, "urtw0"), machine.run("ifconfig urtw0")
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
        for pipe in ("out", "in"):
            machine.command("wifi-fault", "r", pipe, "stall")
            machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None)
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))

        machine.run("ifconfig urtw0 down")
        model_log(machine)
        machine.run("wlan urtw0 ssid omega && wlan urtw0 channel 14 && ifconfig urtw0 up", seconds=120)
        machine.run("sleep 2")
        entries = model_log(machine)
        assert (7, 0x0F72) in writes(entries, "rf"), writes(entries, "rf")
        assert any(isinstance(e, str) and e.endswith("tuned 14") for e in entries)
        bbp = writes(entries, "bbp")
        cck = [value for address, value in bbp if 0x144 <= address <= 0x14B]
        assert cck[-8:] == row14, [hex(v) for v in cck]
        assert "panic" not in machine.log
        machine.halt()
    finally:
        hub.close()


def test_a_seventeenth_frame_marks_the_interface_busy_and_a_timed_out_transfer_returns_its_slot(lab, tmp_path):
    """While the bulk-out pipe answers every packet with NAK, sixteen transfers fill the RTL8187B's slots and the
    seventeenth frame marks the interface busy, waiting in the send queue. The first transfer times out: one
    output error, its slot given back. Taken down and up again, the interface passes pings."""
    hub = Hub(tmp_path / "hub", members=2)
    AccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=6000).start()
    machine = lab.boot(kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=urtw,version=8187b,mac={GUEST_MAC},air={hub.path}#test"])
    try:
        machine.run(station_join("alpha", GUEST_IP)("urtw0"), seconds=120)
        assert joined(machine, "urtw0"), machine.run("ifconfig urtw0")
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
        machine.command("wifi-fault", "r", "out", "busy")
        before = interface_counts(machine, "urtw0")
        machine.run(f"ping -f -c 24 {PEER_IP} >/dev/null 2>&1 &")
        machine.run("sleep 1")
        assert "OACTIVE" in machine.run("ifconfig urtw0")
        machine.run("sleep 10; wait", seconds=120)
        assert "urtw0: could not transmit buffer: TIMEOUT\n" in machine.log
        assert interface_counts(machine, "urtw0")[3] > before[3]
        machine.command("wifi-fault", "r", "out", "clear")
        machine.run("ifconfig urtw0 down && ifconfig urtw0 up", seconds=120)
        assert joined(machine, "urtw0"), machine.run("ifconfig urtw0")
        output = machine.run(f"ping -c 5 {PEER_IP}", seconds=60, status=None)
        assert (5, 5, 0) in echoes(output), output
        assert "panic" not in machine.log
        machine.halt()
    finally:
        hub.close()


def subsequence(sequence, wanted):
    items = iter(sequence)
    return all(any(item == w for item in items) for w in wanted)


def test_the_makers_tables_are_written_whole_in_order_and_a_contradicting_one_is_refused(lab):
    """With every table file the first radio's initialisation writes all 95 receive gains, the 128 AGC
    entries and both PHY programs in their order; a file that changes a given row is refused with one line,
    and only that table's given rows are written."""
    tables = urtw_tables()
    machine = lab.boot(lab.root_disk(tables), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=urtw,version=8187,radio=1,mac={GUEST_MAC}"])
    assert "maker's data absent" not in machine.log and "refused" not in machine.log, machine.log
    model_log(machine)
    machine.run("ifconfig urtw0 up", seconds=120)
    entries = model_log(machine)
    rf, bbp = writes(entries, "rf"), writes(entries, "bbp")
    gains = [row[0] & 0xFFF for row in urtw_rows("urtw_8225_rxgain")]
    assert subsequence(rf, [pair for i, g in enumerate(gains, 1) for pair in ((1, i), (2, g))])
    agc = [row[0] for row in urtw_rows("urtw_8225_agc")]
    assert subsequence(bbp, [pair for i, a in enumerate(agc) for pair in ((0x0B, a), (0x0A, 0x80 + i))])
    assert subsequence(bbp, [tuple(row) for row in urtw_rows("urtw_8225_rf_part2")])
    assert subsequence(bbp, [(0x100 | reg, value) for reg, value in urtw_rows("urtw_8225_rf_part3")])
    machine.halt()

    machine = lab.boot(lab.root_disk(urtw_tables(contradict=("urtw_8225_agc",))), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=urtw,version=8187,radio=1,mac={GUEST_MAC}"])
    assert machine.log.count("urtw0: table urtw_8225_agc refused: a known row differs\n") == 1, machine.log
    model_log(machine)
    machine.run("ifconfig urtw0 up", seconds=120)
    bbp = writes(model_log(machine), "bbp")
    # An AGC entry is a write of 0x0B and then of 0x0A: only the given one is left.
    assert [(a, b) for a, b in zip(bbp, bbp[1:]) if a[0] == 0x0B and b[0] == 0x0A] == [((0x0B, 0x9E), (0x0A, 0x80))]
    machine.halt()


URTW_IDS = ["0b05:171d", "1371:9401", "1737:0073", "0789:010c", "0846:6a00", "0bda:8187", "0df6:000d",
            "114b:0150", "0769:11f2", "050d:705e", "0846:4260", "0bda:8189", "0bda:8197", "0bda:8198", "0df6:0028"]


def test_every_id_of_the_table_attaches_as_its_chip(lab):
    """Four hubs of four ports carry an adapter of each id, the RTL8187 ones as RTL8187s and the others as
    RTL8187Bs: each attaches with its address."""
    placements = ["r:hub:ports=4"] + [f"r.{n}:hub:ports=4" for n in range(1, 5)]
    ports = [f"r.{n}.{m}" for n in range(1, 5) for m in range(1, 5)]
    for k, (port, device_id) in enumerate(zip(ports, URTW_IDS)):
        version = "8187" if k < 9 else "8187b"
        placements.append(f"{port}:wifi:chip=urtw,version={version},id={device_id},mac=00:11:22:33:55:{k:02x}")
    machine = usb_boot(lab, *placements[1:], extra=["--usb", placements[0]])
    for k in range(len(URTW_IDS)):
        chip = "RTL8187 rev 0x01, RFv2" if k < 9 else "RTL8187B rev B"
        assert f": {chip}, address 00:11:22:33:55:{k:02x}\n" in machine.log, (k, machine.log)


def lies_cost(machine, costs):
    """Each lie of the model, once, costs urtw0 the input errors `costs` gives it; nothing the interface hands
    up holds the filler of a lie."""
    with no_filler_seen(machine, "urtw0"):
        for lie, errors in costs.items():
            before = interface_counts(machine, "urtw0")
            machine.command("wifi-lie", "r", lie, "1")
            machine.run(f"ping -c 2 {PEER_IP}", seconds=60, status=None)
            after = interface_counts(machine, "urtw0")
            assert after[1] - before[1] == errors, (lie, before, after)


@needs_tshark
@pytest.mark.long  # twenty unplugs, each in step with the air
@pytest.mark.parametrize("variant", [PROFILES[port][0] for port in (1, 2, 4)], ids=["rfv1", "rfv2", "8187b"])
def test_full_size_frames_lies_and_unplugs_under_traffic(lab, tmp_path, variant):
    """Each chip and radio, joined: at MTU 2290 full-size pings leave whole, since the transmit buffer holds
    them, and each answer, longer than a receive transfer, is one input error, the guard bytes intact. A
    length past the transfer, a zero length and a transfer shorter than the trailer are input errors; a bad
    check sequence or an unknown rate index is the peer's affair. Then twenty unplugs during a ping flood and
    a TCP transfer: each detach completes, each replugged adapter attaches as a new unit and joins again, the
    last one passes the pings with its traffic judged as the first unit's, and the mbufs and pools come back
    to level."""
    hub, ap, machine = station_on_air(lab, tmp_path, "urtw", GUEST_MAC, AP_MAC, CHANNEL, PEER_IP, GUEST_IP, {},
                                      extra=f",{variant}", root_options="rw")
    try:
        model_log(machine)
        full_size_pings(machine, "urtw0", PEER_IP, True, reply_errors=2)
        assert [int(tx["len"]) for tx in tx_entries(model_log(machine))].count(24 + 8 + 28 + FULL) == 2
        lies_cost(machine, {"long": 1, "huge": 1, "zero": 1, "cut": 1, "crc": 0, "phy": 0})
        # The RTL8187 reports a signal estimate, the RTL8187B the signal itself.
        signal = ("radiotap.dbm_antsignal", (lambda dbm, rate: dbm) if "8187b" in variant else rtl8187_estimate)
        replug_under_traffic(machine, "urtw", "urtw0", ap, f"chip=urtw,{variant}", f"{hub.path}#test",
                             addresses("00:11:22:33:44"), r"(urtw\d+) at uhub",
                             station_join("alpha", GUEST_IP, CHANNEL), pcap=tmp_path / "air.pcap", channel=CHANNEL,
                             capture={"peer_mac": AP_MAC, "capture_rate": False, "signal": signal})
    finally:
        hub.close()


@needs_tshark
def test_a_monitor_capture_shows_the_chips_signal_estimates(lab, tmp_path):
    """Two peers send broadcast frames, one at 54 Mb/s from -20 dBm (AGC 20 on the model's RTL8187), one at
    11 Mb/s from -95 dBm (AGC 95). The RTL8187's estimate is 100 for the first and 0 for the second; the
    RTL8187B's trailer gives the signal itself. Every capture has the monitor's channel and radiotap length
    64."""
    hub = Hub(tmp_path / "hub", members=4)
    near = Station(hub.path, "02:00:00:00:00:01", CHANNEL, AP_MAC, PEER_IP, rate=108, signal=-20).start()
    far = Station(hub.path, "02:00:00:00:00:02", CHANNEL, AP_MAC, "10.7.0.3", rate=22, signal=-95).start()
    for n in range(1000):
        for k, peer in enumerate((near, far)):
            frame = peer.data("ff:ff:ff:ff:ff:ff", b"monitor %03d" % n)
            peer.send_at(5_000_000_000 + n * 50_000_000 + k * 10_000_000, peer.frame(frame))
    disk = lab.root_disk(root_options="rw")
    options = [*CARD, "--usb", "r:hub:ports=2"]
    for port, variant in ((1, "version=8187"), (2, "version=8187b")):
        options += ["--usb", f"r.{port}:wifi:chip=urtw,{variant},mac=00:11:22:33:44:{port:02x},air={hub.path}#test"]
    machine = lab.boot(disk, kernel="GENERIC_USB", options=options)
    try:
        units = {int(port): name for name, port in re.findall(r"(urtw\d+) at uhub1 port (\d+)", machine.log)}
        for port, name in units.items():
            machine.run(f"wlan {name} mode monitor && wlan {name} channel {CHANNEL} && ifconfig {name} up")
        machine.run(" & ".join(f"pcap -i {name} -y 127 -w /monitor{port}.pcap -c 20" for port, name in units.items())
                    + " & wait", seconds=120)
        machine.halt()
    finally:
        hub.close()
    expected = {1: {"02:00:00:00:00:01": "100", "02:00:00:00:00:02": "0"},
                2: {"02:00:00:00:00:01": "-20", "02:00:00:00:00:02": "-95"}}
    for port in units:
        capture = tmp_path / f"monitor{port}.pcap"
        capture.write_bytes(disk.read(f"/monitor{port}.pcap"))
        rows = tshark(capture, ["wlan.ta", "radiotap.length", "radiotap.channel.freq", "radiotap.dbm_antsignal",
                                "_ws.malformed"], "wlan.fc.type == 2")
        assert len(rows) >= 10, (port, rows)
        for ta, length, freq, signal, malformed in rows:
            assert (length, freq, malformed) == ("64", str(frequency(CHANNEL)), ""), (port, ta, length, freq)
            assert signal == expected[port][ta], (port, ta, signal)


@needs_tshark
@pytest.mark.parametrize("chip", ["version=8187", "version=8187b"])
@pytest.mark.parametrize("cipher,key", CIPHERS)
def test_protected_pings_open_at_the_access_point_and_in_tshark(lab, tmp_path, cipher, key, chip):
    """Pings under a static WEP or CCMP key open at the access point's outside ciphers and in tshark; with MTU
    2290 full-size ones leave, since the transmit buffer holds them on both chips. Each reply is longer than
    the receive transfer: it costs one input error, and neither of its two pieces is read as a frame (whose
    rate, taken from whatever bytes stand where the chip's trailer would, would be the one later frames go
    at)."""
    protected_exchange(lab, tmp_path, "urtw", {}, cipher, key, "00:11:22:33:44:5c", True, options=chip,
                       reply_errors=2)

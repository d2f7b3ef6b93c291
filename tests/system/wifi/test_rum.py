"""rum, the RT2573 driver, against the simulator's RT2573 model and a scripted station on a hub's air.

The microcode and the maker's channel tables are made up by mkfirmware.py. The model logs every register
write; tshark judges the air's capture and the guest's own; PLCP fields, transfer lengths and durations
are computed here from the IEEE 802.11 rules, not taken from the driver."""

import re

import pytest

from net.echoes import echoes, replies
from wifi.air import AIR_NAME, AccessPoint, Hub, Station
from wifi.mkfirmware import RUM_CHANNELS, RUM_GIVEN, rum_microcode, rum_rows, rum_tables
from wifi.steps import (CARD, addresses, each_lie_costs_one_input_error, fetched, guards_intact,
                        hostile_frames_and_stalls, ibss_join, interface_counts, judge_traffic, replug_under_traffic,
                        sent_rates, start_capture)
from wifi.test_ural import (ack_duration, in_order, model_log, needs_tshark, plcp_of, tshark, tx_entries,
                            writes)

GUEST_MAC = "00:11:22:33:44:55"
PEER_MAC = "02:00:00:00:00:01"
BSSID = "02:00:00:00:be:55"
GUEST_IP, PEER_IP = "10.7.0.2", "10.7.0.1"
CHANNEL = 1  # a channel whose row the chip's documentation gives, so no table is needed
SIGNAL = ("radiotap.db_antsignal", lambda dbm, _: dbm + 100)  # the descriptor's RSSI, in dB: dBm + 100
MICROCODE = "/libdata/firmware/rum/rum-rt2573"

DEF_MAC = [(0x3040, 0x025FB032), (0x3044, 0x9EAA9EAF), (0x3048, 0x8A8B8C8D), (0x304C, 0x00858687),
           (0x305C, 0x2E31353B), (0x3060, 0x2A2A2A2C), (0x307C, 0x0000000F), (0x3018, 0x00000FFF),
           (0x3020, 0x016C030A), (0x3028, 0x00000718), (0x3030, 0x00000004), (0x3034, 0x00007F00),
           (0x30A0, 0), (0x30A4, 0), (0x30B4, 0), (0x3084, 0x000023B0), (0x3094, 0x00040A06),
           (0x3098, 0x00080606), (0x309C, 0x00000408), (0x0400, 0x00002273), (0x0404, 0x00002344),
           (0x0408, 0x000034AA), (0x2400, 0), (0x2500, 0), (0x2600, 0), (0x2700, 0)]
DEF_BBP = [(3, 0x80), (15, 0x30), (17, 0x20), (21, 0xC8), (22, 0x38), (23, 0x06), (24, 0xFE), (25, 0x0A),
           (26, 0x0D), (32, 0x0B), (34, 0x12), (37, 0x07), (39, 0xF8), (41, 0x60), (53, 0x10), (54, 0x18),
           (60, 0x10), (61, 0x04), (62, 0x04), (75, 0xFE), (86, 0xFE), (88, 0xFE), (90, 0x0F), (99, 0x00),
           (102, 0x16), (107, 0x04)]
RADIOS = {1: "RT5226", 2: "RT2528", 3: "RT5225 (MIMO XR)", 4: "RT2527 (MIMO XR)"}
RF5225_RADIOS = (3, 4)


def rf_passes(row, power):
    """The radio words of one channel: three passes over R1-R4, the middle one with bit 0 of R3 set."""
    _, r1, r2, r3, r4 = row
    words = []
    for middle in (0, 1, 0):
        words += [(0, r1), (2, r2), (1, r3 | power << 7 | middle), (3, r4)]
    return words


def units(log):
    """Unit name by hub port."""
    return {int(port): name for name, port in re.findall(r"(rum\d+) at uhub1 port (\d+)\n", log)}


def test_attach_channels_microcode_and_init_of_each_radio(lab):
    """No tables: one line says what is missing, and only the given rows' channels are offered. The first
    up finds no microcode and fails; with the file it uploads the whole words, then writes the tables in
    order and programs the channel with the power the ROM gives. A chip that never wakes fails the up."""
    code = rum_microcode(4 * 512 + 3)[MICROCODE]
    disk = lab.root_disk({"/spare/rum-rt2573": code}, root_options="rw")
    powers = {1: -3, 2: 35, 3: 20, 4: 20}
    adapters = [f"r.{radio}:wifi:chip=rum,radio={radio},power={powers[radio] & 0xff},"
                f"mac=00:11:22:33:44:{radio:02x}" for radio in RADIOS]
    adapters.append("r.5:wifi:chip=rum,id=dead:beef")
    options = [*CARD, "--usb", "r:hub:ports=5"]
    for adapter in adapters:
        options += ["--usb", adapter]
    machine = lab.boot(disk, kernel="GENERIC_USB", options=options)
    log = machine.log
    unit = units(log)
    assert sorted(unit) == [1, 2, 3, 4], log
    for radio, name in RADIOS.items():
        assert (f"{unit[radio]}: MAC/BBP RT2573 (rev 0x2573a), RF {name}, address 00:11:22:33:44:{radio:02x}\n"
                in log)
    absent = re.findall(r"rum\d+: maker's data absent: (.*)\n", log)
    assert absent == ["rum_rf5225 2 of 42 rows, rum_rf5226 1 of 42 rows"], log

    # Only channel 1, and 165 on the RT5225, have rows; the rest stay out of the active set.
    for radio in RADIOS:
        offered = {1, 165} if radio == 3 else {1}
        for chan in (1, 2, 14, 36, 165):
            status = machine.run(f"wlan {unit[radio]} channel {chan} >/dev/null 2>&1; echo $?", status=None)
            assert status.strip().endswith("0") == (chan in offered), (radio, chan, status)
        machine.run(f"wlan {unit[radio]} channel any")

    first = unit[1]
    output = machine.run(f"ifconfig {first} up", status=1)
    assert "ENOENT" in output, output
    assert f"{first}: failed firmware_open of file rum-rt2573 (error 2)\n" in machine.log
    assert "RUNNING" not in machine.run(f"ifconfig {first}")
    machine.run("mkdir -p /libdata/firmware/rum && cp /spare/rum-rt2573 /libdata/firmware/rum/")

    for radio in RADIOS:
        model_log(machine, f"r.{radio}")
    for radio in (1, 2, 3):
        machine.run(f"ifconfig {unit[radio]} up")
    machine.run("sleep 1")
    for radio in (1, 2, 3):
        entries = model_log(machine, f"r.{radio}")
        mac = writes(entries, "mac")
        # Whole words at 0x0800 in order, the three bytes of the tail left out, then the start.
        words = [(0x0800 + 4 * k, int.from_bytes(code[4 * k:4 * k + 4], "little")) for k in range(512)]
        assert [w for w in mac if 0x0800 <= w[0] < 0x1000] == words
        starts = [e for e in entries if isinstance(e, str) and e.split()[1:3] == ["request", "1"]]
        assert [e.split()[3:] for e in starts] == [["0x0008", "0x0000"]], starts
        assert in_order(mac, DEF_MAC + [(0x3004, 3), (0x3004, 0), (0x3004, 4)]), mac[:40]
        bbp = writes(entries, "bbp")
        assert in_order(bbp, DEF_BBP + [(0x5F, 0x40)]), bbp[:40]
        assert (0x7F, 0x12) not in bbp and (0, 0x12) not in bbp  # overrides naming no register
        # Power -3 lowers the baseband by 3 with power 0, 35 raises it by 4 with power 31, 20 leaves it.
        power, bbp94 = {1: (0, [3]), 2: (31, [10]), 3: (20, [])}[radio]
        assert [value for reg, value in bbp if reg == 94][:1] == bbp94
        table = "rum_rf5225" if radio in RF5225_RADIOS else "rum_rf5226"
        row = (1, *RUM_GIVEN[table][1])
        # Without tables only the given rows are ever written: never a row of zeros.
        rf = writes(entries, "rf")
        rf = rf[:len(rf) - len(rf) % 12]  # the scan may be programming a channel as the log is read
        assert rf[:12] == rf_passes(row, power)
        given = [rf_passes((chan, *words), power if chan <= 14 else 24) for chan, words in RUM_GIVEN[table].items()]
        assert all(rf[k:k + 12] in given for k in range(0, len(rf), 12)), rf
        assert "RUNNING" in machine.run(f"ifconfig {unit[radio]}")

    # The next up programs the chip again, but the microcode stays.
    machine.run(f"ifconfig {first} down && ifconfig {first} up")
    mac = writes(model_log(machine, "r.1"), "mac")
    assert in_order(mac, DEF_MAC) and not [w for w in mac if 0x0800 <= w[0] < 0x1000]

    # The RT2527 whose radio never wakes: ETIMEDOUT, and the interface stays down.
    stuck = unit[4]
    machine.command("wifi-stick", "r.4", "mac", "0x3030", "0x8")
    output = machine.run(f"ifconfig {stuck} up", status=1)
    assert "ETIMEDOUT" in output or "timed out" in output, output
    assert f"{stuck}: timeout waiting for BBP/RF to wakeup\n" in machine.log
    assert "RUNNING" not in machine.run(f"ifconfig {stuck}")
    assert "panic" not in machine.log
    machine.halt()


RUM_IDS = ["07b8:b21b", "07b8:b21c", "07b8:b21d", "07b8:b21e", "07b8:b21f", "18c5:0002", "0b05:1723", "0b05:1724",
           "050d:705a", "050d:905b", "050d:905c", "13b1:0028", "13b1:0020", "13b1:0023", "14b2:3c22", "14b2:3c24",
           "07aa:002d", "07aa:002e", "1371:9032", "1371:9022", "07d1:3c03", "07d1:3c04", "07d1:3c07", "07d1:3c06",
           "7392:7318", "7392:7618", "1044:8008", "1044:800a", "1690:0722", "1631:c019", "06f8:e010", "06f8:e020",
           "1472:0009", "0411:00d9", "0411:00d8", "0411:00f4", "0411:0137", "0db0:6874", "0db0:6877", "0db0:a861",
           "0db0:a874", "0eb0:9021", "2019:ab01", "2019:ab50", "2019:ed02", "18e8:6196", "18e8:6229", "18e8:6238",
           "148f:2573", "148f:2671", "0df6:9712", "0df6:90ac", "15a9:0004", "0769:31f3", "0812:3101", "0586:3415"]


def test_every_id_of_the_table_attaches(lab):
    """Seven hubs of eight ports behind one of seven carry an adapter of each id."""
    placements = ["r:hub:ports=7"] + [f"r.{n}:hub:ports=8" for n in range(1, 8)]
    ports = [f"r.{n}.{m}" for n in range(1, 8) for m in range(1, 9)]
    for port, device_id in zip(ports, RUM_IDS):
        placements.append(f"{port}:wifi:chip=rum,id={device_id}")
    options = [*CARD]
    for placement in placements:
        options += ["--usb", placement]
    machine = lab.boot(kernel="GENERIC_USB", options=options)
    machine.run("sleep 5")
    attached = re.findall(r"rum\d+: vendor [0-9a-f]{4} \(0x([0-9a-f]{4})\) product [0-9a-f]{4} \(0x([0-9a-f]{4})\)",
                          machine.log)
    assert sorted(f"{v}:{p}" for v, p in attached) == sorted(RUM_IDS), machine.log


def test_every_row_of_a_table_file_programs_its_channel(lab, tmp_path):
    """With the maker's tables every channel of the radio's bands is offered, and each programs R1-R4
    three times from its row; the model, given the same tables, tunes to it."""
    tables = rum_tables()
    folder = tmp_path / "tables"
    folder.mkdir()
    for path, content in tables.items():
        (folder / path.rsplit("/", 1)[1]).write_bytes(content)
    disk = lab.root_disk({**rum_microcode(2048), **tables})
    options = [*CARD, "--usb", "r:hub:ports=2"]
    for radio in (1, 3):
        options += ["--usb", f"r.{radio // 2 + 1}:wifi:chip=rum,radio={radio},power=20,tables={folder}"]
    machine = lab.boot(disk, kernel="GENERIC_USB", options=options)
    assert "maker's data absent" not in machine.log and "table rum" not in machine.log
    unit = units(machine.log)
    for radio in (1, 3):
        name, port = unit[radio // 2 + 1], f"r.{radio // 2 + 1}"
        machine.run(f"wlan {name} mode monitor")
        machine.run(f"ifconfig {name} up")
        # A monitor drops only frames with errors, and its receiver is on.
        filters = [value for reg, value in writes(model_log(machine, port), "mac") if reg == 0x3040]
        assert filters[-1] & 0x03FF0000 == 0x00060000, [hex(f) for f in filters]
        loop = " ".join(str(c) for c in RUM_CHANNELS)
        output = machine.run(f"for c in {loop}; do wlan {name} channel $c || echo no $c; done",
                             seconds=600)
        assert "EINVAL" not in output, output
        rf = writes(model_log(machine, port), "rf")
        rows = rum_rows("rum_rf5225" if radio in RF5225_RADIOS else "rum_rf5226")
        blocks = [rf_passes(row, 20 if row[0] <= 14 else 24) for row in rows]
        groups = [rf[k:k + 12] for k in range(0, len(rf), 12)]
        assert in_order(groups, blocks), (radio, len(rf))
    assert "panic" not in machine.log
    machine.halt()


def ibss_guest(lab, tmp_path, disk_files=None, ccmp=None, radio=2, **peer_options):
    """A guest whose rum adapter with `radio` (the model's default, an RT2528, unless given) is in an IBSS
    with a scripted station on channel 1, keyed with the CCMP temporal key `ccmp` where given. Returns
    (hub, peer, machine, disk)."""
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    peer = Station(hub.path, PEER_MAC, CHANNEL, BSSID, PEER_IP, ccmp_key=bytes.fromhex(ccmp) if ccmp else None,
                   **peer_options).start()
    disk = lab.root_disk({**rum_microcode(2048), **(disk_files or {})}, root_options="rw")
    machine = lab.boot(disk, kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=rum,radio={radio},mac={GUEST_MAC},air={hub.path}#test"])
    assert f"rum0: MAC/BBP RT2573 (rev 0x2573a), RF {RADIOS[radio]}, address {GUEST_MAC}\n" in machine.log, \
        machine.log
    machine.run("wlan rum0 mode ibss")
    machine.run(f"wlan rum0 channel {CHANNEL}")
    machine.run(f"wlan rum0 bssid {BSSID}")
    machine.run("wlan rum0 ssid zorvik")
    if ccmp:
        machine.run("wlan rum0 privacy 1")
        machine.run(f"wlan rum0 key ccmp 0 {ccmp} default")
    machine.run(f"ifconfig rum0 inet {GUEST_IP}/24 up")
    for _ in range(30):
        if "status: active" in machine.run("ifconfig rum0"):
            break
        machine.run("sleep 1")
    return hub, peer, machine, disk


def airtime(length, rate, short):
    """Microseconds of `length` bytes at `rate` (500 kb/s) by IEEE 802.11: OFDM symbols of 4 µs after 20 µs,
    with 6 µs of signal extension; DSSS/CCK bits after a long or short preamble."""
    if rate in (2, 4, 11, 22):
        return (192 if rate == 2 or not short else 96) + -(-16 * length // rate)
    return 20 + 4 * -(-(16 + 8 * length + 6) // (4 * rate)) + 6


def ack_rate(rate):
    return rate if rate in (2, 4, 11, 22) else 12 if rate < 24 else 24 if rate < 48 else 48


@needs_tshark
def test_ibss_pings_with_rts_cross_the_air_with_good_frames_and_descriptors(lab, tmp_path):
    hub, peer, machine, disk = ibss_guest(lab, tmp_path)
    try:
        machine.run("wlan rum0 rts 1000")
        start_capture(machine, "rum0")
        model_log(machine)
        for size in (56, 1472):
            output = machine.run(f"ping -c 100 -s {size} {PEER_IP}", seconds=300, status=None)
            assert (100, 100, 0) in echoes(output), output
        # 24 + 104 bytes would fill two packets exactly: four more go.
        assert (3, 0) in replies(machine.run(f"ping -c 3 -s 44 {PEER_IP}", seconds=60, status=None))
        entries = model_log(machine)
        machine.halt()
    finally:
        hub.close()
    assert peer.echoes == 203
    assert not [e for e in entries if isinstance(e, str) and "refused" in e]
    sent = tx_entries(entries)
    data = []
    for k, tx in enumerate(sent):
        length, rate, flags = int(tx["len"]), int(tx["rate"]), int(tx["flags"], 16)
        ofdm = bool(flags & 0x20)
        assert (int(tx["plcp"]), int(tx["service"], 16)) == plcp_of(length, rate, ofdm), tx
        assert (flags >> 16) & 0xFFF == length
        if flags & 0x04:
            continue  # a protection frame, sent as it is
        xfer = (24 + length + 3) & ~3
        assert int(tx["xfer"]) == (xfer + 4 if xfer % 64 == 0 else xfer), tx
        short = bool(int(tx["signal"], 16) & 0x08)
        if flags & 0x08:
            assert int(tx["dur"]) == ack_duration(ack_rate(rate), short), tx
        if length + 4 > 1000 and flags & 0x08:
            # An RTS went first, with the NAV of CTS, data and ACK; the data frame follows a protection frame.
            rts = sent[k - 1]
            assert int(rts["len"]) == 16 and int(rts["flags"], 16) & 0xFF == 0x0E, rts
            pr = int(rts["rate"])
            nav = airtime(length + 4, rate, short) + airtime(14, ack_rate(rate), short) + 30 + \
                airtime(14, ack_rate(pr), short)
            assert int(rts["dur"]) == nav, (rts, tx)
            assert flags & 0xFD == 0xC8, tx
            data.append(tx)
        elif flags & 0x08:
            assert flags & 0xC0 == 0, tx
    assert len(data) >= 100
    assert {int(tx["xfer"]) for tx in sent if int(tx["len"]) == 104} == {132}

    air = tmp_path / "air.pcap"
    # The guest's capture carries the air's channel, rate and signal.
    judge_traffic(air, GUEST_MAC, CHANNEL, sent_rates(entries), count=300,
                  capture=fetched(machine, "/rum0.pcap", tmp_path), peer_mac=PEER_MAC, signal=SIGNAL, capture_fcs=True)
    rows = tshark(air, ["wlan.fcs.status", "_ws.malformed", "radiotap.channel.freq", "radiotap.dbm_antsignal",
                        "wlan.fc.type_subtype", "frame.len"], f"wlan.ta == {GUEST_MAC}")
    # The chip repeats the guest's IBSS beacon every 100 TU.
    beacons = [float(row[0]) for row in tshark(air, ["frame.time_relative"], f"wlan.ta == {GUEST_MAC} and "
                                               "wlan.fc.type_subtype == 0x08")]
    gaps = {round(b - a, 4) for a, b in zip(beacons[1:], beacons[2:])}  # the first starts the timer anew
    assert len(beacons) > 100 and gaps == {0.1024}, sorted(gaps)[:5]
    # On the air every large data frame follows its RTS (the chip's own beacons aside).
    rows = [row for row in rows if int(row[4], 16) != 0x08]
    kinds = [int(row[4], 16) for row in rows]
    large = [k for k, row in enumerate(rows) if kinds[k] == 0x20 and int(row[5]) > 1000]
    bad = [rows[k - 2:k + 1] for k in large if kinds[k - 1] != 0x1B]
    assert len(large) >= 100 and not bad, bad[:3]


@pytest.mark.parametrize("radio", RADIOS)
def test_lies_hostile_frames_stalls_failures_and_oversized_frames_cost_only_counters(lab, tmp_path, radio):
    """Each lie of the model about a receive unit is one input error; hostile management frames and stalls
    cost their frames; eight transfers that never complete give their slots back, so output goes on; with
    MTU 2290 a frame too big for the transfer is dropped with one output error; and a channel table that
    contradicts a known row is refused with one line."""
    tables = rum_tables(contradict={"rum_rf5226"})
    hub, peer, machine, _ = ibss_guest(lab, tmp_path, disk_files=tables, radio=radio)
    try:
        assert re.findall(r"rum0: table \S+ refused: .*\n", machine.log) == \
            ["rum0: table rum_rf5226 refused: a known row differs\n"]
        assert (10, 0) in replies(machine.run(f"ping -c 10 {PEER_IP}", seconds=120, status=None))
        # A media change while up re-initialises the adapter, whose requests sleep under the media lock.
        machine.run("wlan rum0 mode ibss phy 11g rate 11")
        assert "panic" not in machine.log
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=120, status=None))
        each_lie_costs_one_input_error(machine, "rum0", PEER_IP)
        hostile_frames_and_stalls(machine, peer, BSSID, PEER_IP)

        before = interface_counts(machine, "rum0")
        machine.command("wifi-fault", "r", "out", "silent")
        machine.run(f"ping -c 8 {PEER_IP}", seconds=60, status=None)
        machine.run("sleep 12")
        machine.command("wifi-fault", "r", "out", "clear")
        after = interface_counts(machine, "rum0")
        assert after[3] - before[3] >= 8, (before, after)
        assert machine.log.count("rum0: could not transmit buffer: TIMEOUT\n") >= 8
        output = machine.run(f"ping -c 10 {PEER_IP}", seconds=120, status=None)
        assert (10, 10, 0) in echoes(output), output

        machine.run("ifconfig rum0 mtu 2290")
        before = interface_counts(machine, "rum0")
        machine.run(f"ping -c 3 -s 2262 {PEER_IP}", seconds=60, status=None)
        after = interface_counts(machine, "rum0")
        assert after[3] - before[3] == 3, (before, after)
        guards_intact(machine)
        assert (2, 0) in replies(machine.run(f"ping -c 2 -s 1400 {PEER_IP}", seconds=60, status=None))
        assert not [e for e in model_log(machine) if isinstance(e, str) and "refused" in e]
        assert "panic" not in machine.log
        machine.halt()
    finally:
        hub.close()


CCMP_TK = "c97c1f67ce371185514a8a19f2bdd52f"


@needs_tshark
@pytest.mark.parametrize("radio", RADIOS)
def test_ccmp_pings_open_at_an_outside_aes_ccm_and_a_full_protected_frame_is_dropped(lab, tmp_path, radio):
    """The peer's CCMP is python3-cryptography's AES-CCM: every frame the guest protects opens there, and
    tshark with the temporal key finds the pings inside. With MTU 2290 a full-size protected frame does not
    fit the transfer: one output error each, and the next ping passes."""
    hub, peer, machine, _ = ibss_guest(lab, tmp_path, ccmp=CCMP_TK, radio=radio)
    try:
        for size in (56, 1472):
            output = machine.run(f"ping -c 20 -s {size} {PEER_IP}", seconds=300, status=None)
            assert (20, 20, 0) in echoes(output), output
        machine.run("ifconfig rum0 mtu 2290")
        before = interface_counts(machine, "rum0")
        machine.run(f"ping -c 2 -s 2262 {PEER_IP}", seconds=60, status=None)
        after = interface_counts(machine, "rum0")
        assert after[3] - before[3] == 2, (before, after)
        guards_intact(machine)
        assert (2, 0) in replies(machine.run(f"ping -c 2 -s 1400 {PEER_IP}", seconds=60, status=None))
        machine.halt()
    finally:
        hub.close()
    assert peer.echoes == 42 and peer.undecryptable == 0
    air = tmp_path / "air.pcap"
    clear = tshark(air, ["frame.number"], f"wlan.sa == {GUEST_MAC} and wlan.fc.type == 2 and wlan.fc.protected == 0")
    assert not clear
    keys = ["-o", "wlan.enable_decryption:TRUE", "-o", f'uat:80211_keys:"tk","{CCMP_TK}"']
    requests = tshark(air, ["data.len"], f"wlan.sa == {GUEST_MAC} and icmp.type == 8", keys)
    assert sorted(int(row[0]) for row in requests) == [56] * 20 + [1400] * 2 + [1472] * 20


@pytest.mark.long  # twenty unplugs, each in step with the air
@pytest.mark.parametrize("radio", RADIOS)
def test_unplugging_under_traffic_detaches_and_new_adapters_attach(lab, tmp_path, radio):
    """Twenty unplugs during a ping flood and a TCP transfer: each detach completes, each replugged adapter
    of the same radio attaches as a new unit and joins the IBSS again, the last one passes the pings, and
    the mbufs and pools come back to level."""
    hub, peer, machine, _ = ibss_guest(lab, tmp_path, radio=radio)
    try:
        replug_under_traffic(machine, "rum", "rum0", peer, f"chip=rum,radio={radio}", f"{hub.path}#test",
                             addresses("00:11:22:33:44"), r"(rum\d+): MAC/BBP", ibss_join(CHANNEL, BSSID, GUEST_IP),
                             pcap=tmp_path / "air.pcap", channel=CHANNEL,
                             capture={"peer_mac": PEER_MAC, "signal": SIGNAL, "capture_fcs": True})
    finally:
        hub.close()


def data_rates(entries):
    """The rates of the unicast frames the model sent, in order."""
    return [int(tx["rate"]) for tx in tx_entries(entries) if int(tx["flags"], 16) & 0x08 and int(tx["len"]) > 60]


def test_a_station_joins_an_access_point_and_its_rate_follows_the_loss(lab, tmp_path):
    """Station mode: the guest finds the scripted AP, joins it and programs its BSSID and beacon timer; AMRR,
    fed by the chip's statistics, lowers the rate while half the guest's frames are lost and raises it on a
    clean air again."""
    ap_mac = "02:00:00:00:a9:01"
    hub = Hub(tmp_path / "hub", members=2)
    ap = AccessPoint(hub.path, ap_mac, CHANNEL, "alpha", PEER_IP, count=2000).start()
    disk = lab.root_disk({**rum_microcode(2048)})
    machine = lab.boot(disk, kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=rum,mac={GUEST_MAC},air={hub.path}#test"])
    load = f"for n in 1 2 3 4 5 6 7 8 9 10 11 12; do ping -c 12 -s 1000 {PEER_IP} >/dev/null & done; sleep 14"
    try:
        model_log(machine)
        machine.run("wlan rum0 ssid alpha")
        machine.run(f"ifconfig rum0 inet {GUEST_IP}/24 up")
        for _ in range(30):
            if "status: active" in machine.run("ifconfig rum0"):
                break
            machine.run("sleep 1")
        assert (10, 0) in replies(machine.run(f"ping -c 10 {PEER_IP}", seconds=120, status=None))
        assert GUEST_MAC in ap.associated
        mac = writes(model_log(machine), "mac")
        assert (0x3010, 0x000002) in mac and (0x3014, 0x301a9) in mac, [w for w in mac if w[0] in (0x3010, 0x3014)]
        assert [v for reg, v in mac if reg == 0x3064][-1] & 0x00FFFFFF == 0x0B0000 | 100 * 16

        phases = []
        for loss in ("0", "0.5", "0"):
            ap.command_at(0, f"impair {GUEST_MAC} loss={loss}")
            machine.run(load, seconds=300, status=None)
            phases.append(data_rates(model_log(machine))[-20:])
        machine.halt()
    finally:
        hub.close()
    clean, lossy, again = (max(set(p), key=p.count) for p in phases)
    assert lossy < clean and again > lossy, phases

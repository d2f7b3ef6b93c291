"""zyd, the ZD1211 and ZD1211B driver, against the simulator's ZD1211 model and a scripted access point.

The firmware and the makers' tables are made up by mkfirmware.py with the given rows at their places. The
model logs the firmware pieces, every register write ("reg"), the radio words it decodes and every frame's
descriptor fields; the expected values are computed here from the text's rules."""

import functools
import re

import pytest

from net.echoes import replies
from wifi.mkfirmware import zyd_firmware, zyd_rows, zyd_tables
from wifi.protected import CCMP_TK, CIPHERS, full_size_pings_protected, protected_exchange, secret_access_point
from wifi.steps import (CARD, addresses, fetched, guards_intact, interface_counts, judge_traffic, monitor_capture,
                        no_filler_seen, replace_adapter, replug_under_traffic, sent_rates, start_capture,
                        station_join, station_on_air, wait_active)
from wifi.test_ural import needs_tshark, tshark

PEER_IP, GUEST_IP = "10.8.2.1", "10.8.2.2"


def words_of(entries):
    return [e.split()[1:] for e in entries if isinstance(e, str)]


def writes(entries):
    return [(address, value) for _, space, address, value in (e for e in entries if isinstance(e, tuple))
            if space == "reg"]


def table_folder(tmp_path, tables):
    folder = tmp_path / "tables"
    folder.mkdir(exist_ok=True)
    for path, content in tables.items():
        (folder / path.rsplit("/", 1)[1]).write_bytes(content)
    return folder


def model_entries(machine, port="r"):
    """Like model_log, with the chip's register space kept as writes."""
    entries = []
    for entry in machine.command("wifi-log", port).split("; "):
        words = entry.split()
        if len(words) == 4 and words[1] == "reg":
            entries.append((int(words[0]), words[1], int(words[2], 16), int(words[3], 16)))
        elif entry:
            entries.append(entry)
    return entries


def test_firmware_tables_and_attach(lab):
    """A 150-byte image goes as 64, 64 and 22 bytes at 0xee00, 0xee20 and 0xee40, and the attach line shows
    the model's address; without table files one line names the absent tables and only their given rows
    are written (the AL2230's first PHY row and radio word, the chip's first PHY row). A radio of type 6
    is not supported, an old release is refused, and an id outside the table finds no driver."""
    adapters = {"r.1": "mac=00:11:22:33:77:01", "r.2": "radio=6", "r.3": "version=4329", "r.4": "id=dead:beef"}
    opts = [*CARD, "--usb", "r:hub:ports=4"]
    for port, extra in adapters.items():
        opts += ["--usb", f"{port}:wifi:chip=zyd,{extra}"]
    machine = lab.boot(lab.root_disk(zyd_firmware()), kernel="GENERIC_USB", options=opts)
    machine.run("sleep 3")
    log = machine.log
    entries = model_entries(machine, "r.1")
    assert re.findall(r"zyd\d+: HMAC ZD1211, FW 43.30, RF AL2230, PA 1, address ([0-9a-f:]+)\n", log) == \
        ["00:11:22:33:77:01"], (log, entries[:10])
    pieces = [(w[1], w[2]) for w in words_of(entries) if w[0] == "fw"]
    assert pieces == [("0xee00", "64"), ("0xee20", "64"), ("0xee40", "22")], pieces
    absent = re.findall(r"zyd\d+: maker's data absent: (.*)\n", log)
    assert absent and absent[0] == ("zyd_def_phy 1 of 176 rows, zyd_al2230_phyini 1 of 56 rows, "
                                    "zyd_al2230_rfini 1 of 22 rows, zyd_al2230_rfprog 0 of 14 rows"), absent
    written = writes(entries)
    assert (0x9000, 0x0A) in written and (0x9000 + 4 * 15, 0x20) in written
    assert [w[1] for w in words_of(entries) if w[0] == "rf"] == ["0x03f790"]
    assert 'sorry, radio "THETA" is not supported yet\n' in log and "could not attach RF\n" in log
    assert "device version mismatch: 0x4329 (only >= 43.30 supported)\n" in log
    assert machine.run("ifconfig -a").count("zyd") == 1
    # No channel row is given: every channel stays out of the active set.
    for chan in (1, 6, 14):
        assert machine.run(f"wlan zyd0 channel {chan} >/dev/null 2>&1; echo $?", status=None).strip() != "0"
    machine.halt()


def test_every_row_of_the_tables_is_written_and_a_contradiction_refused(lab, tmp_path):
    """With the tables every PHY row is written in order and the radio words follow; every channel is
    offered. A file whose given row differs is refused with one line."""
    tables = zyd_tables(contradict=("zyd_def_phyB",))
    opts = [*CARD, "--usb", "r:hub:ports=2", "--usb", "r.1:wifi:chip=zyd",
            "--usb", "r.2:wifi:chip=zyd,id=083a:4505"]
    machine = lab.boot(lab.root_disk({**zyd_firmware(), **tables}), kernel="GENERIC_USB", options=opts)
    machine.run("sleep 3")
    log = machine.log
    assert log.count("table zyd_def_phyB refused: a given row differs\n") == 1, log
    assert "maker's data absent" in log and "zyd_def_phyB 1 of 137 rows" in log
    entries = model_entries(machine, "r.1")
    written = writes(entries)
    phy = [(a, v) for a, v in zyd_rows("zyd_def_phy")]
    positions = [written.index(row) for row in phy]
    assert positions == sorted(positions), "PHY rows out of order"
    rf = [w[1] for w in words_of(entries) if w[0] == "rf"]
    assert rf == [f"0x{v:06x}" for (v,) in zyd_rows("zyd_al2230_rfini")], rf
    for chan in (1, 6, 14):
        assert machine.run(f"wlan zyd0 channel {chan} >/dev/null 2>&1; echo $?", status=None).strip() == "0"
    machine.halt()


AP_MAC = "02:00:00:00:12:01"


def joined(lab, tmp_path, guest_mac, extra="", root_options=None, peers=()):
    tables = zyd_tables()
    folder = table_folder(tmp_path, tables)
    return station_on_air(lab, tmp_path, "zyd", guest_mac, AP_MAC, 6, PEER_IP, GUEST_IP,
                          {**zyd_firmware(), **tables}, f",tables={folder}{extra}", root_options, peers=peers)


def plcp(length, rate):
    total = length + 4
    service = 0x80 if rate == 22 and 1 <= (16 * total) % 22 <= 6 else 0
    return (16 * total + rate - 1) // rate, service


# chip: the model options that give it (the first row of the table is a ZD1211)
CHIPS = {"ZD1211": "", "ZD1211B": ",id=083a:4505"}


@needs_tshark
@pytest.mark.parametrize("chip", CHIPS)
def test_joins_pings_and_frames_carry_their_lengths(lab, tmp_path, chip):
    """Each chip joins the access point on channel 6 with the synthetic channel rows and sends 100 pings
    each of 56 and 1472 bytes, none lost; every descriptor's PLCP length and service follow the rule (100
    bytes at 11 Mb/s give 76 and 0, 102 bytes 78 and 0x80). One frame too long for the transfer is dropped
    with one output error; lying units cost input errors only, and nothing captured or sent holds the bytes
    behind a unit whose length lied. tshark finds every frame the guest sent
    whole, on the channel at the rates its descriptors chose, and the guest's own capture with the air's
    channel and rate."""
    guest_mac = "00:11:22:33:77:0a"
    hub, ap, machine = joined(lab, tmp_path, guest_mac, CHIPS[chip], root_options="rw")
    assert f"HMAC {chip}, " in machine.log, machine.log
    log = []

    def drained():
        """The model's entries since the last call, kept for the judgement of the air."""
        entries = model_entries(machine)
        log.extend(entries)
        return entries

    try:
        start_capture(machine, "zyd0")
        tuned = [w[1] for w in words_of(drained()) if w[0] == "tuned"]
        assert "2437" in tuned, tuned
        assert plcp(100, 22) == (76, 0) and plcp(102, 22) == (78, 0x80)
        for size in (56, 1472):
            output = machine.run(f"ping -c 100 -s {size} {PEER_IP}", seconds=300, status=None)
            assert (100, 0) in replies(output), output
        tx = [(int(w[1].split("=")[1]), int(w[2].split("=")[1]), int(w[3].split("=")[1], 16),
               int(w[4].split("=")[1])) for w in words_of(drained()) if w[0] == "tx"]
        assert tx and all((p, s) == plcp(length - 4, rate) for length, p, s, rate in tx), tx[:5]
        assert not any("refused" in e for e in drained() if isinstance(e, str))

        # At a fixed 11 Mb/s, frames of 100 and 102 bytes (pings of 40 and 42) carry the lengths of the rule.
        machine.run("wlan zyd0 mode station phy 11b rate 11")
        wait_active(machine, "zyd0")
        drained()
        for size in (40, 42):
            assert (1, 0) in replies(machine.run(f"ping -c 1 -s {size} {PEER_IP}", seconds=60, status=None))
        sent = {tuple(w[1:5]) for w in words_of(drained()) if w[0] == "tx"}
        assert ("len=104", "plcp=76", "service=0x00", "rate=22") in sent, sent
        assert ("len=106", "plcp=78", "service=0x80", "rate=22") in sent, sent
        machine.run("wlan zyd0 mode station phy auto")
        wait_active(machine, "zyd0")

        machine.run("ifconfig zyd0 mtu 2290")
        before = interface_counts(machine, "zyd0")
        machine.run(f"ping -c 2 -s 2262 {PEER_IP}", seconds=60, status=None)
        assert interface_counts(machine, "zyd0")[3] == before[3] + 2
        guards_intact(machine)
        machine.run("ifconfig zyd0 mtu 1500")
        assert (2, 0) in replies(machine.run(f"ping -c 2 -s 1400 {PEER_IP}", seconds=60, status=None))

        # A cut unit or a failed check is an input error; a unit whose length, in the descriptor of units
        # sent together, runs past the transfer or is zero ends that transfer's walk without a count.
        with no_filler_seen(machine, "zyd0", air=tmp_path / "air.pcap"):
            for kind, counted in (("cut", True), ("crc", True), ("long", False), ("huge", False), ("zero", False)):
                before = interface_counts(machine, "zyd0")
                machine.command("wifi-lie", "r", kind, "2")
                machine.run(f"ping -c 4 {PEER_IP}", seconds=60, status=None)
                after = interface_counts(machine, "zyd0")
                assert (after[1] > before[1], after[3]) == (counted, before[3]), (kind, before, after)
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
        drained()
        machine.halt()
    finally:
        hub.close()
    # The driver's radiotap header carries no signal.
    judge_traffic(tmp_path / "air.pcap", guest_mac, 6, sent_rates(log),
                  capture=fetched(machine, "/zyd0.pcap", tmp_path), peer_mac=AP_MAC, signal=None)


def test_replies_match_by_address_and_a_silent_device_times_out(lab, tmp_path):
    """Reads are matched to their requests by the registers a reply carries: a reply in the wrong order and
    short notifications change nothing. A device that stops answering gives a timeout after a second per
    read, without a crash, and comes back when it answers again."""
    hub, ap, machine = joined(lab, tmp_path, "00:11:22:33:77:0b")
    try:
        machine.run("ifconfig zyd0 down")
        for mode in ("2", "3"):
            machine.command("wifi-reg", "r", "intr", "0", mode)
            machine.run("ifconfig zyd0 up")
            wait_active(machine, "zyd0")
            assert "zyd_read sleep timeout" not in machine.log
            assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None)), mode
            machine.run("ifconfig zyd0 down")
        machine.command("wifi-reg", "r", "intr", "0", "1")
        machine.run("ifconfig zyd0 up", seconds=120, status=None)
        stamps = [float(t) for t in re.findall(r"\[ *([0-9.]+)\] zyd0: zyd_read sleep timeout", machine.log)]
        assert len(stamps) >= 2 and all(b - a >= 0.99 for a, b in zip(stamps, stamps[1:])), stamps
        machine.run("ifconfig zyd0 down", seconds=120, status=None)
        machine.command("wifi-reg", "r", "intr", "0", "0")
        machine.run("ifconfig zyd0 up")
        wait_active(machine, "zyd0")
        assert "panic" not in machine.log
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
        machine.halt()
    finally:
        hub.close()


def test_an_unplug_ends_the_commands_queued_behind_a_held_one(lab, tmp_path):
    """While the chip holds a command (it answers NAK), a stop sends its own and the task's state change
    queues its read behind on the same pipe. The unplug cancels the held command, which stops the pipe's
    queue, so nothing would ever start or end the one behind: the detach still completes, and a new adapter
    attaches, joins and passes pings."""
    hub, ap, machine = joined(lab, tmp_path, "00:11:22:33:77:0d")
    folder = tmp_path / "tables"
    try:
        model_entries(machine)
        machine.command("wifi-reg", "r", "intr", "0", "4")
        machine.start("ifconfig zyd0 down")
        held = []
        for _ in range(100):
            held += [e for e in model_entries(machine) if isinstance(e, str) and e.endswith(" held")]
            if held:
                break
            machine.run_for(0.01)
        assert held, machine.log
        machine.run_for(0.2)  # well inside the held command's second
        machine.command("usb-unplug", "r")
        machine.finish(seconds=120, status=None)
        mac = "00:11:22:33:77:0e"
        name = replace_adapter(machine, "zyd", 0, lambda n: f"chip=zyd,mac={mac},tables={folder},air={hub.path}#test",
                               lambda n: f"address {mac}\n", r"(zyd\d+): HMAC", settle=30)
        machine.run(station_join("alpha", GUEST_IP)(name), seconds=120)
        wait_active(machine, name)
        assert "panic" not in machine.log
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
        machine.halt()
    finally:
        hub.close()


def unplugs_under_traffic(machine, hub, ap, tmp_path, chip):
    """Twenty unplugs of `chip`, joined to `ap` with the tables of joined(), under traffic; each replugged
    adapter of the same chip attaches as a new unit and joins again, and the last one's traffic passes the
    judgement of the first unit's."""
    replug_under_traffic(machine, "zyd", "zyd0", ap, f"chip=zyd,tables={tmp_path / 'tables'}{CHIPS[chip]}",
                         f"{hub.path}#test", addresses("00:11:22:33:78"), rf"(zyd\d+): HMAC {chip},",
                         station_join("alpha", GUEST_IP), pcap=tmp_path / "air.pcap", channel=6,
                         capture={"peer_mac": AP_MAC, "signal": None})


@pytest.mark.long  # twenty unplugs, each in step with the air
def test_unplugging_under_traffic_detaches_and_new_adapters_attach(lab, tmp_path):
    """Twenty unplugs during a ping flood and a TCP transfer: each detach completes, each replugged adapter
    attaches as a new unit and joins again, the last one passes the pings, and the mbufs and pools come back
    to level."""
    hub, ap, machine = joined(lab, tmp_path, "00:11:22:33:77:0c", root_options="rw")
    try:
        unplugs_under_traffic(machine, hub, ap, tmp_path, "ZD1211")
    finally:
        hub.close()


@needs_tshark
@pytest.mark.long  # twenty unplugs, each in step with the air
@pytest.mark.parametrize("chip", list(CHIPS)[1:])
def test_the_later_chips_drop_protected_frames_that_do_not_fit_and_survive_unplugs(lab, tmp_path, chip):
    """The chips after the first, whose open full-size pings and lying units the traffic test covers: with
    MTU 2290 a full-size CCMP ping does not fit the transfer and costs one output error, and the next one
    passes; back on the open network twenty unplugs under traffic leave no unit, mbuf or node behind, the
    last new unit's traffic judged as the first's."""
    guest_mac = "00:11:22:33:77:0f"
    secret = functools.partial(secret_access_point, mac="02:00:00:00:12:02", channel=11, cipher="tk", key=CCMP_TK,
                               count=9000)
    hub, ap, machine = joined(lab, tmp_path, guest_mac, CHIPS[chip], root_options="rw", peers=[secret])
    try:
        assert f"HMAC {chip}, " in machine.log, machine.log
        full_size_pings_protected(machine, "zyd0", hub.peers[0], ap, guest_mac, "tk", CCMP_TK, False,
                                  "wlan zyd0 ssid alpha")
        unplugs_under_traffic(machine, hub, ap, tmp_path, chip)
    finally:
        hub.close()


ZYD_IDS = """6891:a727 07b8:6001 0b05:170c 129b:1666 0675:0550 2019:ed01 2019:c007 14ea:ab10 14ea:ab13 079b:004a
1740:2000 0df6:9071 5173:1809 0b3b:1630 0b3b:5630 0b3b:6630 126f:a006 157e:3204 157e:300a 157e:300b 1435:0711
0cde:0011 0ace:1211 0586:3409 0586:3401 0586:3407 083a:4505 083a:e503 083a:e506 083a:e501 0b05:171b 050d:705c
050d:4050 07fa:1196 13b1:0024 129b:1667 1582:6003 0411:00da 0471:1236 0471:1237 2019:5303 079b:0062 0df6:0036
0df6:9075 054c:0257 157e:300d 0053:5301 0105:0105 1233:1233 0baf:0121 0f88:3014 0cde:001a 0ace:1215 0ace:b215
0586:340a 0586:340f""".split()


def test_every_id_of_the_table_attaches_with_its_chip(lab):
    """An adapter of each id, plugged in one after the other: each loads the image of its chip and attaches
    as a ZD1211 or a ZD1211B."""
    machine = lab.boot(lab.root_disk(zyd_firmware()), kernel="GENERIC_USB", options=[*CARD])
    for k, device_id in enumerate(ZYD_IDS):
        machine.command("usb-plug", "r", "wifi", f"chip=zyd,id={device_id},mac=00:11:22:33:79:{k:02x}")
        machine.expect(f"address 00:11:22:33:79:{k:02x}\n", seconds=60)
        machine.command("usb-unplug", "r")
        machine.run("sleep 1")
    chips = re.findall(r"HMAC (ZD1211B?), FW [^\n]*address 00:11:22:33:79:([0-9a-f]{2})\n", machine.log)
    assert [chip for chip, _ in chips] == ["ZD1211"] * 26 + ["ZD1211B"] * 30, chips
    machine.halt()


def test_a_missing_or_oversized_image_leaves_no_interface(lab):
    """Without the file the open fails with its error; an image longer than the 16-bit word addresses from
    0xee00 reach (9216 bytes) is refused before any piece is sent. Either way no interface is made."""
    for files, message in (({}, "failed to open firmware zyd-zd1211 (error=2)\n"),
                           (zyd_firmware(size=9218), "could not load firmware (error=27)\n")):
        machine = lab.boot(lab.root_disk(files), kernel="GENERIC_USB", options=[*CARD, "--usb", "r:wifi:chip=zyd"])
        machine.run("sleep 1")
        assert message in machine.log, machine.log
        assert not [w for w in words_of(model_entries(machine)) if w[0] == "fw"]
        assert "zyd" not in machine.run("ifconfig -a")
        machine.halt()


@needs_tshark
def test_a_monitor_capture_shows_the_air_as_it_was(lab, tmp_path):
    """In monitor mode the guest's capture of a peer's broadcasts decodes in tshark with radiotap length
    64, the check sequence flagged and good, 11 Mb/s and the channel the air gave."""
    from wifi.air import frequency
    tables = zyd_tables()
    folder = table_folder(tmp_path, tables)
    rows = monitor_capture(lab, tmp_path, "zyd", "02:00:00:00:12:09", PEER_IP, {**zyd_firmware(), **tables},
                           model=f",tables={folder}",
                           fields=["radiotap.length", "radiotap.flags.fcs", "radiotap.datarate",
                                   "radiotap.channel.freq", "_ws.malformed", "wlan.fcs.status"])
    assert all(row == ["64", "1", "11", str(frequency(6)), "", "1"] for row in rows), rows[:3]


@needs_tshark
@pytest.mark.parametrize("cipher,key", CIPHERS)
def test_protected_pings_open_at_the_access_point_and_in_tshark(lab, tmp_path, cipher, key):
    """Pings under a static WEP or CCMP key open at the access point's outside ciphers and in tshark; with MTU
    2290 full-size ones cost one output error each."""
    tables = zyd_tables()
    protected_exchange(lab, tmp_path, "zyd", {**zyd_firmware(), **tables}, cipher, key, "00:11:22:33:12:5c", False,
                       options=f"tables={table_folder(tmp_path, tables)}")

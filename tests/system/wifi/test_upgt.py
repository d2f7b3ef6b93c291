"""upgt, the PrismGT (GW3887) driver, against the simulator's GW3887 model and a scripted access point.

The image is made up by mkfirmware.py with a Boot Record Area and escape bytes placed at block ends. The
model logs the upload (header, blocks, the image's length and CRC-32) and every command; the expected bytes
are computed here from the model's option image and the message layouts, not taken from the driver."""

import re
import struct
import zlib

import pytest

from net.echoes import replies
from wifi.mkfirmware import FIRMWARE, upgt_firmware
from wifi.protected import CIPHERS, protected_exchange
from wifi.steps import (CARD, addresses, fetched, judge_traffic, lies_cost_input_errors, monitor_capture,
                        oversized_pings_cost_one_output_error_each, replug_under_traffic, sent_rates, start_capture,
                        station_join, station_on_air)
from wifi.test_ural import model_log, needs_tshark, tshark

PEER_IP, GUEST_IP = "10.8.1.1", "10.8.1.2"
IMAGE = f"{FIRMWARE}/upgt/upgt-gw3887"


def entries_with(entries, word):
    return [e.split() for e in entries if isinstance(e, str) and len(e.split()) > 1 and e.split()[1] == word]


def options(rom):
    """The option image's options: {type: data}, as the text lays them out."""
    found, at = {}, 12 + struct.unpack_from("<H", rom, 6)[0]
    while True:
        words, kind = struct.unpack_from("<HH", rom, at)
        if kind == 0:
            return found
        found[kind] = rom[at + 4:at + 4 + (words - 1) * 2]
        at += 4 + (words - 1) * 2


def channel_bytes(rom, channel):
    """Bytes 44-131 of the channel command for `channel`, from the calibration options."""
    freq = 2484 if channel == 14 else 2407 + 5 * channel
    opts = options(rom)
    cal3 = {struct.unpack_from("<H", opts[0x1903], 2 + 8 * i)[0]: opts[0x1903][2 + 8 * i:10 + 8 * i]
            for i in range(opts[0x1903][1])}
    settings = opts[0x1904][2]
    cal4 = {}
    for i in range(opts[0x1904][1]):
        element = opts[0x1904][4 + 52 * i:56 + 52 * i]
        records = b"".join(element[2 + 7 * k:9 + 7 * k] + b"\0" for k in range(settings))
        cal4[struct.unpack_from("<H", element)[0]] = records.ljust(64, b"\0")
    cal6 = {struct.unpack_from("<H", opts[0x1906], 10 * i)[0]: opts[0x1906][10 * i:10 * i + 10]
            for i in range(len(opts[0x1906]) // 10)}
    return cal6[freq] + bytes([settings, 0x48]) + cal3[freq][2:6] + cal4[freq] + cal3[freq][2:6] + bytes(4)


def test_upload_arrives_whole_and_attach_reads_the_eeprom(lab):
    """The image reaches the model whole although escapes fall at block ends and in the last block, the
    first block stopping short of a split pair; the EEPROM is read in blocks of 1020 bytes (the last 32) and
    its MAC printed. A first-generation adapter is refused, an id outside the table finds no driver, and an
    EEPROM answer that claims more than it carries is ignored: the wait times out and no interface is made."""
    firmware = upgt_firmware()
    image = firmware[IMAGE]
    adapters = {
        "r.1": "mac=00:11:22:33:66:01",
        "r.2": "id=06b9:0120",
        "r.3": "id=dead:beef",
        "r.4": "id=0cde:0008,version=long-eeprom,mac=00:11:22:33:66:04",
    }
    opts = [*CARD, "--usb", "r:hub:ports=4"]
    for port, extra in adapters.items():
        opts += ["--usb", f"{port}:wifi:chip=upgt,{extra}"]
    machine = lab.boot(lab.root_disk(firmware), kernel="GENERIC_USB", options=opts)
    machine.run("sleep 3")
    log = machine.log
    entries = model_log(machine, "r.1")
    assert re.findall(r"upgt\d+: address ([0-9a-f:]+)\n", log) == ["00:11:22:33:66:01"], (log, entries[:20])
    assert "version 1 devices not supported yet\n" in log
    assert "timeout while waiting for EEPROM data\n" in log and "upgt_attach_hook failed\n" in log
    assert "dead" not in " ".join(re.findall(r"upgt\d+: vendor .*\n", log))
    assert machine.run("ifconfig -a").count("upgt") == 1

    words = [e.split()[1:] for e in entries if isinstance(e, str)]
    assert [w[0] for w in words[:3]] == ["init", "start", "x2"] and words[2][1] == str(len(image)), words[:4]
    assert ["firmware", str(len(image)), f"{zlib.crc32(image):08x}"] in words, words
    assert not any("refused" in w or "overruns" in w for w in words), words
    blocks = [int(w[2]) for w in words if w[0] == "block"]
    assert blocks[0] == 511 and blocks[1] == 512, blocks
    eeprom = [(int(w[1]), int(w[2])) for w in words if w[0] == "eeprom"]
    assert eeprom == [(n, 1020) for n in range(0, 8160, 1020)] + [(8160, 32)], eeprom
    assert len(entries_with(model_log(machine, "r.4"), "eeprom")) == 1
    machine.halt()


def words_of(entries):
    return [e.split()[1:] for e in entries if isinstance(e, str)]


def test_a_missing_or_unbootable_image_leaves_no_interface(lab):
    """Without the file the two messages of the missing firmware appear; an image of zero words has no Boot
    Record Area. Either way the hook fails and no interface exists."""
    for files, message in (({}, "firmware file upgt-gw3887 is not installed\n"),
                           (upgt_firmware(size=2048, bra=False), "firmware Boot Record Area not found\n")):
        machine = lab.boot(lab.root_disk(files), kernel="GENERIC_USB",
                           options=[*CARD, "--usb", "r:wifi:chip=upgt"])
        machine.run("sleep 1")
        assert message in machine.log, machine.log
        if not files:
            assert "the firmware file must be installed separately\n" in machine.log
            assert "man page" not in machine.log
        assert "upgt_attach_hook failed\n" in machine.log
        assert "upgt" not in machine.run("ifconfig -a")
        machine.halt()


AP_MAC = "02:00:00:00:38:01"
# The frame's RSSI, in dB, is the model's signal in dBm + 100.
SIGNAL = ("radiotap.db_antsignal", lambda dbm, _: dbm + 100)


def joined(lab, tmp_path, guest_mac, pcap=True, root_options=None):
    return station_on_air(lab, tmp_path, "upgt", guest_mac, AP_MAC, 6, PEER_IP, GUEST_IP, upgt_firmware(),
                          root_options=root_options, pcap=pcap)


@needs_tshark
def test_joins_pings_and_keeps_its_frames_whole(lab, tmp_path):
    """The guest scans, joins the access point on channel 6 with the channel command carrying that
    channel's calibration bytes, and sends 100 pings each of 56 and 1472 bytes, none lost. Every message is
    66 bytes of header and the frame padded to a word; one too long for the 2048-byte buffer is dropped with
    one output error. Lying receive units cost input errors only. tshark finds every frame the guest sent
    with a good check sequence, on the channel at the rates its messages chose, and the guest's own capture
    with the air's channel, rate and signal."""
    guest_mac = "00:11:22:33:66:0a"
    hub, ap, machine = joined(lab, tmp_path, guest_mac, root_options="rw")
    try:
        rom = bytes.fromhex(machine.command("wifi-rom", "r"))
        entries = model_log(machine)
        log = list(entries)
        start_capture(machine, "upgt0")
        channels = {int(w[1]): w[2] for w in words_of(entries) if w[0] == "channel"}
        assert 2437 in channels and bytes.fromhex(channels[2437]) == channel_bytes(rom, 6), channels.keys()
        assert bytes.fromhex(channels[2412]) == channel_bytes(rom, 1)
        filters = [w for w in words_of(entries) if w[0] == "filter"]
        run_filter = bytes.fromhex(filters[-1][2])
        assert filters[-1][1] == "0x01" and run_filter[2:8] == bytes.fromhex(guest_mac.replace(":", ""))
        assert run_filter[8:14] == bytes.fromhex("020000003801")
        assert struct.unpack_from("<HIHIH", run_filter, 14) == (2, 0x18000 - 0x3500, 0x0CA8, 0x12, 0xFFFF)

        for size in (56, 1472):
            output = machine.run(f"ping -c 100 -s {size} {PEER_IP}", seconds=300, status=None)
            assert (100, 0) in replies(output), output
        for size in (41, 42, 43, 44):
            machine.run(f"ping -c 1 -s {size} {PEER_IP}", seconds=60, status=None)
        log += model_log(machine)
        tx = [(int(w[1].split("=")[1]), int(w[2].split("=")[1])) for w in words_of(log[len(entries):])
              if w[0] == "tx"]
        assert tx and all(xfer == (66 + length + 3) & ~3 for length, xfer in tx), tx
        assert {length % 4 for length, _ in tx} == {0, 1, 2, 3}, tx

        oversized_pings_cost_one_output_error_each(machine, "upgt0", PEER_IP)
        lies_cost_input_errors(machine, "upgt0", PEER_IP)
        log += model_log(machine)
        assert not any("refused" in e for e in log if isinstance(e, str))
        machine.halt()
    finally:
        hub.close()
    judge_traffic(tmp_path / "air.pcap", guest_mac, 6, sent_rates(log),
                  capture=fetched(machine, "/upgt0.pcap", tmp_path), peer_mac=AP_MAC, signal=SIGNAL)


# The ping's last fragment is the shortest, at 700 bytes; IPv6's own messages, a listener report or a neighbour
# solicitation of 104, may leave at any moment and are not the ping's.
SHORTEST_FRAGMENT = 700


def fragments_sent(machine):
    """The ping's fragments among the frames the model has sent since the last look."""
    return [w for w in words_of(model_log(machine))
            if w[0] == "tx" and int(w[1].removeprefix("len=")) >= SHORTEST_FRAGMENT]


def test_a_seventh_frame_waits_for_the_reports(lab, tmp_path):
    """A ping of 11000 bytes leaves as eight fragments at once. The adapter holds its transmit-done reports:
    the first fragment is parked and the rest wait. Its report lets six be parked and sent while the eighth
    stays queued; their reports bring the count back to zero and it leaves."""
    hub, ap, machine = joined(lab, tmp_path, "00:11:22:33:66:0b", pcap=False)
    try:
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
        model_log(machine)
        machine.command("wifi-reg", "r", "reports", "0", "1")
        machine.start(f"ping -c 1 -s 11000 {PEER_IP}")
        machine.run_for(2)
        assert len(fragments_sent(machine)) == 1
        machine.command("wifi-reg", "r", "reports", "0", "2")
        machine.run_for(2)
        parked = fragments_sent(machine)
        assert len(parked) == 6 and len({w[3] for w in parked}) == 6, parked
        machine.command("wifi-reg", "r", "reports", "0", "0")
        machine.run_for(1)
        assert len(fragments_sent(machine)) == 1
        machine.finish(seconds=60, status=None)
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))

        # A media change re-initialises the interface (it sleeps under the media lock): a fixed 11 Mb/s in
        # 11b mode sends every data frame with the device code of 11 Mb/s.
        machine.run("wlan upgt0 mode station phy 11b rate 11")
        for _ in range(40):
            if "status: active" in machine.run("ifconfig upgt0"):
                break
            machine.run("sleep 1")
        model_log(machine)
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
        rates = {w[4] for w in words_of(model_log(machine)) if w[0] == "tx" and w[1] == "len=116"}
        assert rates == {"rate=22"}, rates
        machine.halt()
    finally:
        hub.close()


@pytest.mark.long  # twenty unplugs, each in step with the air
def test_unplugging_under_traffic_detaches_and_new_adapters_attach(lab, tmp_path):
    """Twenty unplugs during a ping flood and a TCP transfer: each detach completes, each replugged adapter
    loads its firmware, attaches as a new unit and joins again, the last one passes the pings, and the mbufs,
    pools and node counts come back to level."""
    hub, ap, machine = joined(lab, tmp_path, "00:11:22:33:66:0c", root_options="rw")
    try:
        replug_under_traffic(machine, "upgt", "upgt0", ap, "chip=upgt", f"{hub.path}#test",
                             addresses("00:11:22:33:67"), r"(upgt\d+): address", station_join("alpha", GUEST_IP),
                             pcap=tmp_path / "air.pcap", channel=6, capture={"peer_mac": AP_MAC, "signal": SIGNAL})
    finally:
        hub.close()


UPGT_IDS = """083a:4521 06b9:0121 050d:7050 13b1:000c 13b1:000a 0d8e:3762 07aa:0020 413c:8102 413c:8104 2001:3704
0bf8:1009 0915:2000 0915:2002 09aa:1000 124a:4025 0471:1230 04dd:90fd 0707:ee13 0baf:0118 1435:0427 0572:2000
0572:2002 0cde:0006 0cde:0008""".split()
# ural's table holds these too, and ural comes first in the configuration.
SHARED_WITH_URAL = {"050d:7050", "0707:ee13"}


def test_every_id_of_the_table_attaches(lab):
    """An adapter of each supported id that ural does not claim first, plugged in one after the other (each keeps its receive transfer
    polling, so that many at once would crowd the bus): each loads its firmware and attaches with its own
    address, and detaches when unplugged."""
    machine = lab.boot(lab.root_disk(upgt_firmware()), kernel="GENERIC_USB", options=[*CARD])
    for k, device_id in enumerate(UPGT_IDS):
        if device_id in SHARED_WITH_URAL:
            continue
        machine.command("usb-plug", "r", "wifi", f"chip=upgt,id={device_id},mac=00:11:22:33:68:{k:02x}")
        machine.expect(f"address 00:11:22:33:68:{k:02x}\n", seconds=60)
        machine.command("usb-unplug", "r")
        machine.run("sleep 1")
    assert "upgt" not in machine.run("ifconfig -a")
    assert "failed" not in machine.log
    machine.halt()


@needs_tshark
def test_a_monitor_capture_shows_the_air_as_it_was(lab, tmp_path):
    """In monitor mode the guest's capture of a peer's broadcasts decodes in tshark with radiotap length
    64, the check sequence flagged and good, 11 Mb/s, the channel and the signal the air gave."""
    from wifi.air import frequency
    # The capture's rate is given in 11b and 11g modes.
    rows = monitor_capture(lab, tmp_path, "upgt", "02:00:00:00:38:09", PEER_IP, upgt_firmware(), phy="11g",
                           fields=["radiotap.length", "radiotap.flags.fcs", "radiotap.datarate",
                                   "radiotap.channel.freq", "radiotap.db_antsignal", "_ws.malformed",
                                   "wlan.fcs.status"])
    assert all(row == ["64", "1", "11", str(frequency(6)), "48", "", "1"] for row in rows), rows[:3]


@needs_tshark
@pytest.mark.parametrize("cipher,key", CIPHERS)
def test_protected_pings_open_at_the_access_point_and_in_tshark(lab, tmp_path, cipher, key):
    """Pings under a static WEP or CCMP key open at the access point's outside ciphers and in tshark; with MTU
    2290 full-size ones cost one output error each."""
    protected_exchange(lab, tmp_path, "upgt", upgt_firmware(), cipher, key, "00:11:22:33:38:5c", False)

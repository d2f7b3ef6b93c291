"""otus, the AR9170 driver, against the simulator's AR9170 model and a scripted access point.

The firmware images and the makers' tables are made up by mkfirmware.py. The model logs the firmware's
pieces, every register write ("reg"), each frequency command with its record and every frame's header; the
expected values are computed here from the chip's rules."""

import re
import zlib

import pytest

from net.echoes import replies
from wifi.mkfirmware import FIRMWARE, otus_firmware, otus_rows, otus_tables
from wifi.protected import CIPHERS, protected_exchange
from wifi.steps import (CARD, addresses, fetched, guards_intact, interface_counts, judge_traffic, no_filler_seen,
                        replug_under_traffic, sent_rates, start_capture, station_join, station_on_air, wait_active)
from wifi.test_ural import needs_tshark
from wifi.test_zyd import model_entries, words_of, writes

PEER_IP, GUEST_IP = "10.8.3.1", "10.8.3.2"
SYNTH_DATA, SYNTH_CTL, PWR_RESET = 0x1C58B0, 0x1C58E8, 0x1D4004


def synth_words(mhz):
    """The two synthesizer words for a frequency, from the chip's rule."""
    if mhz > 4000:
        chansel, d0 = (mhz - 4800) // 5, 0x29 if ((mhz - 4800) // 5) & 1 else 0x25
    elif mhz == 2484:
        chansel, d0 = (10 + (2484 - 2274) // 5) * 4, 0x2B
    else:
        chansel, d0 = (16 + (mhz - 2272) // 5) * 4, 0x29
    d1 = int(f"{chansel & 0xFF:08b}"[::-1], 2)
    return ((d1 & 0x1F) << 5) | (d0 & 0x1F), (d1 & 0xE0) | (d0 >> 5)


def delta_slope(coeff):
    b = coeff.bit_length() - 1
    return 22 - b, (coeff + (1 << (b - 15))) >> (b - 14)


def frequency_record(mhz, assoc=False):
    coeff = (100 << 24) // mhz
    return [mhz * 1000, 0, 1, *delta_slope(coeff), *delta_slope(coeff * 9 // 10), 2000 if assoc else 1000]


def test_both_images_arrive_whole_then_the_echo_and_the_eeprom(lab):
    """otus-init goes to 0x102800 and otus-main to 0x200000 in pieces of 4096 bytes with a short last one,
    each image whole; then the firmware is started, the echo answered and the EEPROM read. Each model's
    radio and chains give the attach line, a 60-byte echo answer corrupts nothing, the absent tables are
    named once, and an id outside the table finds no driver."""
    firmware = otus_firmware()
    adapters = {"r.1": "mac=00:11:22:33:91:01", "r.2": "version=2ghz-1t1r,mac=00:11:22:33:91:02",
                "r.3": "version=2ghz-2t2r+long-echo,mac=00:11:22:33:91:03", "r.4": "id=dead:beef"}
    opts = [*CARD, "--usb", "r:hub:ports=4"]
    for port, extra in adapters.items():
        opts += ["--usb", f"{port}:wifi:chip=otus,{extra}"]
    machine = lab.boot(lab.root_disk(firmware), kernel="GENERIC_USB", options=opts)
    machine.run("sleep 3")
    log = machine.log
    lines = re.findall(r"otus\d+: MAC/BBP AR9170, RF (AR\w+), MIMO (\dT\dR), address ([0-9a-f:]+)\n", log)
    assert sorted(lines) == [("AR9101", "1T1R", "00:11:22:33:91:02"), ("AR9102", "2T2R", "00:11:22:33:91:03"),
                             ("AR9104", "2T2R", "00:11:22:33:91:01")], log
    assert "echo " not in log.replace("echo @", "") and "EEPROM" not in log
    words = words_of(model_entries(machine, "r.1"))
    pieces = [(w[1], int(w[2])) for w in words if w[0] == "fw"]
    assert pieces == [("0x1028", 4096), ("0x1038", 904), ("0x2000", 4096), ("0x2010", 4096),
                      ("0x2020", 4096), ("0x2030", 1)], pieces
    images = [(int(w[1]), w[2]) for w in words if w[0] == "firmware"]
    assert images == [(len(firmware[f"{FIRMWARE}/if_otus/{name}"]),
                       f"{zlib.crc32(firmware[f'{FIRMWARE}/if_otus/{name}']):08x}")
                      for name in ("otus-init", "otus-main")], images
    assert re.findall(r"maker's data absent: (.*)\n", log)[0] == \
        "ar5416_phy 2 of 329 rows, ar5416_banks 2 of 68 rows"
    assert machine.run("ifconfig -a").count("otus") == 3
    machine.halt()

    machine = lab.boot(lab.root_disk({}), kernel="GENERIC_USB", options=[*CARD, "--usb", "r:wifi:chip=otus"])
    machine.run("sleep 1")
    assert "could not load init firmware\n" in machine.log and "otus" not in machine.run("ifconfig -a")
    machine.halt()


def freq_entries(entries):
    """(code, MHz, record) of each frequency command, in order."""
    out = []
    for w in words_of(entries):
        if w[0] == "freq":
            out.append((int(w[1], 16), int(w[2]), [int(x) for x in w[3:]]))
    return out


def test_scanning_programs_each_channel_and_a_calibration_error_forces_a_cold_reset(lab):
    """Without tables the scan tunes every channel: the synthesizer words and the frequency record follow
    the rules (0x1A9/0x001 at 2412 MHz, 0x16B/0x001 at 2484, 0x245/0x021 at 5180, 0x3A9/0x0A1 at 5745), a
    band change reprograms the known PHY and bank rows and sends 0x31, a same-band change 0x30 alone. A
    calibration error in a reply makes the next change a cold reset."""
    machine = lab.boot(lab.root_disk(otus_firmware()), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", "r:wifi:chip=otus"])
    machine.run("sleep 1")
    model_entries(machine)
    machine.run("ifconfig otus0 up && sleep 12")
    entries = model_entries(machine)
    written = writes(entries)
    assert (PWR_RESET, 0x800) in written, written[:40]
    for mhz, words in ((2412, (0x1A9, 0x001)), (2484, (0x16B, 0x001)), (5180, (0x245, 0x021)),
                       (5745, (0x3A9, 0x0A1))):
        assert synth_words(mhz) == words
        pairs = list(zip(written, written[1:]))
        assert ((SYNTH_DATA, words[0]), (SYNTH_CTL, words[1])) in pairs, mhz
    freqs = freq_entries(entries)
    assert freqs[0] == (0x31, 2412, frequency_record(2412)), freqs[:2]
    assert frequency_record(2412) == [2412000, 0, 1, 3, 21737, 3, 19563, 1000]
    assert (0x30, 2417, frequency_record(2417)) in freqs
    tuned = {}
    for code, mhz, record in freqs:
        if record == frequency_record(mhz):
            tuned.setdefault(mhz, code)
    assert tuned.get(5180) == 0x30 and tuned.get(2484) == 0x30, tuned
    assert next(code for code, mhz, _ in freqs if mhz > 4000) == 0x31
    # Probe requests go unacknowledged at 1 Mb/s CCK on 2 GHz and at 6 Mb/s OFDM (rate code 0xB, both
    # chains) on 5 GHz.
    sent = {tuple(w[2:4]) for w in words_of(entries) if w[0] == "tx"}
    assert sent == {("mac=0x020c", "phy=0x00028000"), ("mac=0x020c", f"phy=0x{1 | 5 << 15 | 0xB << 18:08x}")}, sent
    # The given PHY rows of each band are written on a band change; without the bank table its two rows.
    for given in ((0x1C5844, 0x137216A4), (0x1C5844, 0x1372161E), (0x1C5848, 0x001A6A65),
                  (0x1C58F0, 0x01C00018), (0x1C58E0, 0x400)):
        assert given in written, given

    machine.command("wifi-reg", "r", "status", "0", "4")
    machine.run("sleep 2")
    entries = model_entries(machine)
    first = next(i for i, e in enumerate(entries) if isinstance(e, str) and " freq " in e)
    resets = [v for _, space, a, v in (e for e in entries[first:] if isinstance(e, tuple))
              if space == "reg" and a == PWR_RESET and v]
    assert resets and resets[0] == 0x800, resets
    machine.halt()


def test_a_failed_up_leaves_the_interface_down_and_returns_its_error(lab):
    """A device whose replies stop: the first command of the MAC set-up times out after a second, the up
    fails with that error and leaves the interface down, and once the replies come again an up works."""
    machine = lab.boot(lab.root_disk(otus_firmware()), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", "r:wifi:chip=otus"])
    machine.run("sleep 1")
    machine.command("wifi-reg", "r", "mute", "0", "1")
    assert machine.run("ifconfig otus0 up; echo status $?", seconds=60, status=None).split()[-1] != "0"
    assert "timeout waiting for command 0x01 reply\n" in machine.log
    assert "could not initialize MAC\n" in machine.log
    assert "UP" not in machine.run("ifconfig otus0").split("\n")[0]
    machine.command("wifi-reg", "r", "mute", "0", "0")
    machine.run("ifconfig otus0 up")
    assert "UP" in machine.run("ifconfig otus0").split("\n")[0]
    machine.halt()


def test_the_makers_tables_are_written_whole_and_a_contradiction_refused(lab):
    """With both files every PHY row is written in the table's order on the first channel, and the banks
    follow; a bank table whose given row differs is refused with one line and only its known rows stay."""
    machine = lab.boot(lab.root_disk({**otus_firmware(), **otus_tables(contradict=("ar5416_banks",))}),
                       kernel="GENERIC_USB", options=[*CARD, "--usb", "r:wifi:chip=otus"])
    machine.run("sleep 1")
    log = machine.log
    assert log.count("table ar5416_banks refused: a known row differs\n") == 1, log
    assert re.findall(r"maker's data absent: (.*)\n", log) == ["ar5416_banks 2 of 68 rows"]
    model_entries(machine)
    machine.run("wlan otus0 channel 1 && ifconfig otus0 up && sleep 1")
    written = writes(model_entries(machine))
    phy = [(0x1C5800 + 4 * reg, v2) for reg, v2, _ in otus_rows("ar5416_phy")]
    positions = [written.index(row) for row in phy]
    assert positions == sorted(positions), "PHY rows out of order"
    machine.halt()


AP_MAC = "02:00:00:00:91:01"
# The receive tail's RSSI, in dB, is the model's signal in dBm + 100.
SIGNAL = ("radiotap.db_antsignal", lambda dbm, _: dbm + 100)


def joined(lab, tmp_path, guest_mac, root_options=None):
    return station_on_air(lab, tmp_path, "otus", guest_mac, AP_MAC, 6, PEER_IP, GUEST_IP, otus_firmware(),
                          root_options=root_options)


@needs_tshark
def test_joins_pings_full_size_frames_and_the_stream_splits(lab, tmp_path):
    """The guest joins the access point on channel 6 and sends 100 pings each of 56 and 1472 bytes, none
    lost and none sent twice, and with MTU 2290 full-size pings pass, since the transfer holds them. One
    transfer holding two frames and a command reply is split in three. Lying records cost input errors only,
    and nothing captured or sent holds the bytes behind a record whose length lied; after a stall of the
    bulk-in pipe reception, and with it the command replies, resumes without a new up. tshark finds every
    frame the guest sent whole, on the channel at the rates its descriptors chose, and the guest's own
    capture with the air's channel, rate and signal."""
    guest_mac = "00:11:22:33:91:0a"
    hub, ap, machine = joined(lab, tmp_path, guest_mac, root_options="rw")
    try:
        log = model_entries(machine)
        tuned = [w[1] for w in words_of(log) if w[0] == "tuned"]
        assert "2437" in tuned, tuned
        start_capture(machine, "otus0")
        for size in (56, 1472):
            output = machine.run(f"ping -c 100 -s {size} {PEER_IP}", seconds=300, status=None)
            assert (100, 0) in replies(output), output
        # The access point acknowledges at once on a clean air: nothing was sent twice.
        assert ap.repeats == 0, ap.repeats
        log += model_entries(machine)
        tx = [w for w in words_of(log) if w[0] == "tx"]
        assert tx and not any(w[0] == "tx" and w[1] == "refused:" for w in tx), tx[:3]

        machine.run("ifconfig otus0 mtu 2290")
        assert (2, 0) in replies(machine.run(f"ping -c 2 -s 2262 {PEER_IP}", seconds=60, status=None))
        guards_intact(machine)
        machine.run("ifconfig otus0 mtu 1500")

        # Beacons and the reply to the first command of a stop, in one transfer.
        machine.command("wifi-reg", "r", "hold", "0", "3")
        machine.run("sleep 1 && ifconfig otus0 down", seconds=30)
        recent = model_entries(machine)
        log += recent
        held = [re.search(r" in (\d+) records (\d+) frames ", e) for e in recent if isinstance(e, str)]
        held = [tuple(map(int, h.groups())) for h in held if h]
        assert held and held[0][0] >= 3 and held[0][1] >= 2, held
        assert "timeout waiting" not in machine.log
        # The reply behind the frames was found: the stop's commands did not time out.
        machine.run("ifconfig otus0 up")
        wait_active(machine, "otus0")

        with no_filler_seen(machine, "otus0", air=tmp_path / "air.pcap"):
            for kind in ("cut", "crc", "zero", "long", "huge"):
                before = interface_counts(machine, "otus0")
                machine.command("wifi-lie", "r", kind, "1")
                machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None)
                after = interface_counts(machine, "otus0")
                assert after[1] >= before[1] and after[3] == before[3], kind
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))

        # The stall ends the transfer in flight; the driver clears it and reads again, with no new up: the
        # link stays and pings pass, and the commands of the stop that follows find their replies.
        machine.command("wifi-fault", "r", "in", "stall")
        machine.run("sleep 1")
        assert "status: active" in machine.run("ifconfig otus0")
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
        machine.run("ifconfig otus0 down", seconds=30)
        assert "timeout waiting" not in machine.log
        machine.run("ifconfig otus0 up", seconds=30)
        wait_active(machine, "otus0")
        assert (3, 0) in replies(machine.run(f"ping -c 3 {PEER_IP}", seconds=60, status=None))
        assert "panic" not in machine.log
        log += model_entries(machine)
        machine.halt()
    finally:
        hub.close()
    judge_traffic(tmp_path / "air.pcap", guest_mac, 6, sent_rates(log),
                  capture=fetched(machine, "/otus0.pcap", tmp_path), peer_mac=AP_MAC, signal=SIGNAL)


@pytest.mark.long  # twenty unplugs, each in step with the air
def test_unplugging_under_traffic_detaches_and_new_adapters_attach(lab, tmp_path):
    """Twenty unplugs during a ping flood and a TCP transfer: each detach completes, each replugged adapter
    attaches as a new unit and joins again, the last one passes the pings, and the mbufs and pools come back
    to level."""
    hub, ap, machine = joined(lab, tmp_path, "00:11:22:33:91:0c", root_options="rw")
    try:
        replug_under_traffic(machine, "otus", "otus0", ap, "chip=otus", f"{hub.path}#test",
                             addresses("00:11:22:33:92"), r"(otus\d+): MAC/BBP", station_join("alpha", GUEST_IP),
                             pcap=tmp_path / "air.pcap", channel=6, capture={"peer_mac": AP_MAC, "signal": SIGNAL})
    finally:
        hub.close()


@needs_tshark
@pytest.mark.parametrize("cipher,key", CIPHERS)
def test_protected_pings_open_at_the_access_point_and_in_tshark(lab, tmp_path, cipher, key):
    """Pings under a static WEP or CCMP key open at the access point's outside ciphers and in tshark; with MTU
    2290 full-size ones leave, since the transmit buffer holds them."""
    protected_exchange(lab, tmp_path, "otus", otus_firmware(), cipher, key, "00:11:22:33:91:5c", True)

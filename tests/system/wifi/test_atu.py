"""atu, the AT76C50x driver, against the simulator's AT76C50x model and a scripted access point on a hub's air.

The firmware images are made up by mkfirmware.py at the sizes the driver takes. The model logs the images it
collected (length and CRC-32), the blocks, and every command with its bytes; the expected bytes are built here
from the command layouts, not taken from the driver."""

import re
import struct
import zlib

import pytest

from net.echoes import replies
from wifi.air import AIR_NAME, AccessPoint, Hub
from wifi.mkfirmware import FIRMWARE, atu_images
from wifi.protected import WEP_KEY, protected_exchange
from wifi.steps import (CARD, addresses, interface_counts, judge_traffic, lies_cost_input_errors,
                        oversized_pings_cost_one_output_error_each, replug_under_traffic, station_join)
from wifi.test_ural import model_log, needs_tshark

PEER_IP, GUEST_IP = "10.8.0.1", "10.8.0.2"
CHANNEL = 10
# The transmit header's rate field is always 4, a request for the firmware's own choice, not a rate: what
# the guest sends is judged against the model firmware's rate, 1 Mb/s. The driver taps no radiotap header.
FIRMWARE_RATES = {1}
HEADER_RATE = 4


def commands(entries):
    """(code, payload bytes) of each command the model took."""
    found = []
    for entry in entries:
        words = entry.split() if isinstance(entry, str) else []
        if len(words) >= 3 and words[1] == "command" and words[2].isdigit():
            found.append((int(words[2]), bytes.fromhex(words[3]) if len(words) > 3 else b""))
    return found


def mib(type_, index, value):
    """The payload of a set-MIB command (after the 4-byte command header)."""
    return bytes([type_, len(value), index, 0]) + value


def startup(mac_channel=10, ssid=b""):
    block = bytearray(108)
    block[0] = 11
    block[2:4] = (104).to_bytes(2, "little")
    block[5], block[6] = 1, 7
    block[8:10] = (2347).to_bytes(2, "little")
    block[10:12] = (2346).to_bytes(2, "little")
    block[12:16] = b"\x82\x84\x8b\x96"
    block[16], block[17] = 1, mac_channel
    block[20:20 + len(ssid)] = ssid
    block[104] = len(ssid)
    block[106:108] = (100).to_bytes(2, "little")
    return bytes(block[4:])


def mac_bytes(text):
    return bytes(int(part, 16) for part in text.split(":"))


def test_firmware_paths_attach_and_the_configuration_sequence(lab):
    """DFU download then re-enumeration (RFMD, card configuration in the 95-byte form), external blocks into
    a device without flash (Intersil, 40-byte form), a radio type with no image, a missing file, a file of
    the wrong size and an id outside the table; then each attached adapter's up sends the configuration."""
    images = atu_images(sizes={"atmel_fw_rfmd2958_smc_int": 20235})
    del images[f"{FIRMWARE}/atu/atmel_fw_rfmd2958_int"]
    disk = lab.root_disk(images)
    adapters = {
        "r.1": "version=dfu,mac=00:11:22:33:44:01",                   # 0506:0a01, RFMD
        "r.2": "version=ext,id=04a5:9000,mac=00:11:22:33:44:02",      # Intersil
        "r.3": "version=ext,id=03eb:7604",                            # radio type 4: no image
        "r.4": "version=dfu,id=12fd:1001",                            # its file is missing
        "r.5": "version=dfu,id=03eb:7614",                            # its file is a byte short
        "r.6": "version=net,id=dead:beef",                            # not ours
    }
    options = [*CARD, "--usb", "r:hub:ports=6"]
    for port, extra in adapters.items():
        options += ["--usb", f"{port}:wifi:chip=atu,{extra}"]
    machine = lab.boot(disk, kernel="GENERIC_USB", options=options)
    machine.run("sleep 3")
    log = machine.log
    attached = dict(re.findall(r"(atu\d+): MAC address ([0-9a-f:]+)\n", log))
    assert sorted(attached.values()) == ["00:11:22:33:44:01", "00:11:22:33:44:02"], log
    assert "reattaching after firmware upload\n" in log
    assert log.count("no firmware found\n") == 3, log
    assert "failed firmware_open of file atmel_fw_rfmd2958_int (error 2)" in log
    assert "firmware file atmel_fw_rfmd2958_smc_int has 20235 bytes, not 20236" in log
    assert "dead" not in " ".join(re.findall(r"atu\d+: vendor .*\n", log))

    dfu = model_log(machine, "r.1")
    rfmd = images[f"{FIRMWARE}/atu/atmel_fw_rfmd_int"]
    assert any(e.endswith(f"firmware dfu {len(rfmd)} {zlib.crc32(rfmd):08x}") for e in dfu if isinstance(e, str)), dfu
    assert any(e.endswith(" remap") for e in dfu if isinstance(e, str))

    ext = model_log(machine, "r.2")
    intersil = images[f"{FIRMWARE}/atu/atmel_fw_intersil_ext"]
    blocks = [tuple(map(int, e.split()[3:5])) for e in ext if isinstance(e, str) and " ext block " in e]
    assert blocks == [(0, 1024), (1, 1024), (2, 1024), (3, 1024), (4, 1024), (5, 712), (6, 0)], blocks
    assert any(e.endswith(f"firmware ext 5832 {zlib.crc32(intersil):08x}") for e in ext if isinstance(e, str))
    assert not any("firmware" in e for e in model_log(machine, "r.3") if isinstance(e, str))

    units = {mac: unit for unit, mac in attached.items()}
    for port, mac, radio_switch in (("r.1", "00:11:22:33:44:01", True), ("r.2", "00:11:22:33:44:02", False)):
        machine.run(f"wlan {units[mac]} ssid alpha")
        machine.run(f"ifconfig {units[mac]} up && sleep 1")
        sent = commands(model_log(machine, port))
        expected = [(1, mib(2, 0, mac_bytes(mac))), (11, startup(10, b"alpha"))]
        if radio_switch:
            expected.append((6, b""))
        expected += [(1, mib(1, 9, b"\x01")), (1, mib(3, 8, b"\x2a\x09")), (1, mib(3, 10, b"\x2b\x09")),
                     (1, mib(1, 3, b"\x01")), (1, mib(5, 53, b"\x01"))]
        assert sent[:len(expected)] == expected, (port, sent[:12])
        # The device scans by itself on the channel the driver names.
        scans = [payload for code, payload in sent if code == 3]
        assert scans and scans[0][0:6] == b"\xff" * 6 and scans[0][39] == 10 and scans[0][6:11] == b"alpha"
        assert scans[0][46] == 5 and scans[0][47] == 0xC1


SHORT_FRAME = "/short.pcap"
SHORT_PAYLOAD = b"zorvik-42!"  # behind the 24-byte header and the 8-byte LLC/SNAP: a 42-byte frame


def short_frame_capture(dst, src):
    """A capture file (Ethernet) of one frame from `src` to `dst` of a local experimental type that holds
    SHORT_PAYLOAD."""
    frame = mac_bytes(dst) + mac_bytes(src) + struct.pack(">H", 0x88B5) + SHORT_PAYLOAD
    return struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1) + struct.pack("<IIII", 0, 0, len(frame),
                                                                                  len(frame)) + frame


def padded(length):
    """The transfer of a frame of `length` bytes: its 8-byte header, and padding that leaves 50 to 60 bytes
    in the last 64-byte packet."""
    r = (length + 8) % 64
    return length + 8 + (50 - r if r < 50 else 114 - r if r > 60 else 0)


@needs_tshark
def test_the_device_scans_and_joins_and_pings_cross_the_air_padded(lab, tmp_path):
    """The guest scans on channel 10 through the device, joins the scripted access point and sends 100 pings
    each of 56 and 1472 bytes, none lost; every transfer is padded by the rule, frames of 100, 110 and 117
    bytes go as 114, 118 and 178, and one too long for the buffer is dropped, each header with rate field 4;
    tshark finds every frame the guest sent with a good check sequence, on the channel at the firmware's rate
    and the air's signal. Each received frame counts once as input. Then lying receive units raise only
    input errors, and a command that stays in progress fails the up with ETIMEDOUT."""
    ap_mac, guest_mac = "02:00:00:00:a7:01", "00:11:22:33:44:0a"
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    ap = AccessPoint(hub.path, ap_mac, CHANNEL, "alpha", PEER_IP, count=3000).start()
    short = short_frame_capture(ap_mac, guest_mac)
    disk = lab.root_disk({**atu_images(), SHORT_FRAME: short})
    machine = lab.boot(disk, kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=atu,version=net,mac={guest_mac},air={hub.path}#test"])
    try:
        assert f"atu0: MAC address {guest_mac}\n" in machine.log
        machine.run("wlan atu0 ssid alpha")
        machine.run(f"ifconfig atu0 inet {GUEST_IP}/24 up")
        for _ in range(40):
            if "status: active" in machine.run("ifconfig atu0"):
                break
            machine.run("sleep 1")
        assert guest_mac in ap.associated, machine.run("ifconfig atu0")
        entries = model_log(machine)
        sent = commands(entries)
        joins = [payload for code, payload in sent if code == 4]
        assert len(joins) == 1, sent
        assert joins[0][0:6] == mac_bytes(ap_mac) and joins[0][6:11] == b"alpha"
        assert joins[0][38] == 2 and joins[0][39] == 10 and joins[0][40:42] == (2000).to_bytes(2, "little")
        assert joins[0][42] == 5
        first_join = next(n for n, (code, _) in enumerate(sent) if code == 4)
        assert any(code == 3 for code, _ in sent[:first_join])
        for size in (56, 1472):
            output = machine.run(f"ping -c 100 -s {size} {PEER_IP}", seconds=300, status=None)
            assert (100, 0) in replies(output), output
        for size in (40, 50, 57):
            machine.run(f"ping -c 1 -s {size} {PEER_IP}", seconds=60, status=None)
        # No IP packet makes a frame shorter than 60 bytes: a 10-byte payload goes out by the capture device.
        machine.run(f"pcap -i atu0 -S {SHORT_FRAME}")
        tx = [tuple(int(w.split("=")[1]) for w in e.split()[2:6]) for e in model_log(machine)
              if isinstance(e, str) and " tx len=" in e]
        assert tx and all(xfer == padded(length) and pad == xfer - 8 - length for length, pad, xfer, _ in tx), tx
        assert {rate for *_, rate in tx} == {HEADER_RATE}, tx
        assert not any("refused" in e for e in entries if isinstance(e, str))
        by_length = {length: xfer for length, _, xfer, _ in tx}
        assert {n: by_length.get(n) for n in (42, 100, 110, 117)} == {42: 50, 100: 114, 110: 118, 117: 178}, \
            sorted(by_length)
        assert by_length.get(1532) == padded(1532)

        # Each frame the device hands over is one input packet, a data frame as much as a beacon: the
        # counter, read inside the model's window, has every data frame once and no more than all frames.
        machine.command("wifi-reg", "r", "rxlog", "0", "1")
        model_log(machine)
        before = interface_counts(machine, "atu0")[0]
        machine.run(f"ping -c 50 {PEER_IP}", seconds=120, status=None)
        counted = interface_counts(machine, "atu0")[0] - before
        kinds = [e.split()[2] for e in model_log(machine) if isinstance(e, str) and e.split()[1:2] == ["rx"]]
        machine.command("wifi-reg", "r", "rxlog", "0", "0")
        assert kinds.count("data") >= 50 and kinds.count("data") <= counted <= len(kinds), \
            (counted, kinds.count("data"), len(kinds))

        # A frame the 2350-byte buffer cannot hold with header and padding is dropped: one output error.
        oversized_pings_cost_one_output_error_each(machine, "atu0", PEER_IP)

        # Lying units cost input errors only; the next ping passes. The driver taps no radiotap header.
        lies_cost_input_errors(machine, "atu0", PEER_IP, links=(1,))

        # A start-up command that never leaves "in progress" ends the wait after 80 polls.
        machine.run("ifconfig atu0 down")
        machine.command("wifi-reg", "r", "status", "0x0b", "8")
        output = machine.run("ifconfig atu0 up 2>&1; echo status $?", seconds=60, status=None)
        assert "ETIMEDOUT" in output and "status 1" in output, output
        assert "atu0: command 11 did not complete" in machine.log
        machine.halt()
    finally:
        hub.close()
    judge_traffic(tmp_path / "air.pcap", guest_mac, CHANNEL, FIRMWARE_RATES)


ATU_IDS = """0506:0a01 07b8:b000 083a:3501 04a5:9000 04a5:9001 1668:7605 05dd:ff31 12fd:1001 069a:0821 069a:0320
069a:0321 03eb:7603 03eb:7604 03eb:7605 03eb:7606 03eb:7613 03eb:7614 03eb:7617 03eb:4102 050d:0050 14b2:7100
14b2:7110 049f:0032 07aa:7613 1371:0013 1371:0002 1371:0014 1371:5743 2001:3200 1044:8003 1690:0701 03f0:011c
8086:0200 04bb:0919 05dc:a002 066b:2211 077b:2219 077b:2219 1915:2233 0db0:1020 0864:4100 0864:4102 1557:0002
2019:3220 04e8:a000 0681:001b 0d5c:a001 0d5c:a002 0b3b:1612 0cde:0001""".split()


def test_every_id_of_the_table_attaches(lab):
    """Seven hubs of eight ports behind one of seven carry an adapter of each id, running its network
    firmware: each attaches and reads its address from the card configuration of its radio type's form."""
    placements = ["r:hub:ports=7"] + [f"r.{n}:hub:ports=8" for n in range(1, 8)]
    ports = [f"r.{n}.{m}" for n in range(1, 8) for m in range(1, 9)]
    for k, (port, device_id) in enumerate(zip(ports, ATU_IDS)):
        placements.append(f"{port}:wifi:chip=atu,version=net,id={device_id},mac=00:11:22:33:55:{k:02x}")
    options = [*CARD]
    for placement in placements:
        options += ["--usb", placement]
    machine = lab.boot(kernel="GENERIC_USB", options=options)
    machine.run("sleep 5")
    attached = re.findall(r"atu\d+: vendor [0-9a-f]{4} \(0x([0-9a-f]{4})\) product [0-9a-f]{4} \(0x([0-9a-f]{4})\)",
                          machine.log)
    assert sorted(f"{v}:{p}" for v, p in attached) == sorted(ATU_IDS), machine.log
    macs = re.findall(r"atu\d+: MAC address 00:11:22:33:55:([0-9a-f]{2})\n", machine.log)
    assert sorted(int(m, 16) for m in macs) == list(range(len(ATU_IDS))), machine.log


@pytest.mark.long  # twenty unplugs, each in step with the air
def test_unplugging_under_traffic_detaches_and_new_adapters_attach(lab, tmp_path):
    """Twenty unplugs during a ping flood and a TCP transfer: each detach completes, each replugged adapter
    attaches as a new unit and joins again, the last one passes the pings, and the mbufs and pools come back
    to level."""
    guest_mac = "00:11:22:33:44:0b"
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"})
    ap = AccessPoint(hub.path, "02:00:00:00:a7:02", CHANNEL, "alpha", PEER_IP, count=6000).start()
    machine = lab.boot(lab.root_disk(atu_images()), kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=atu,version=net,mac={guest_mac},air={hub.path}#test"])
    join = station_join("alpha", GUEST_IP)
    try:
        machine.run(join("atu0"))
        replug_under_traffic(machine, "atu", "atu0", ap, "chip=atu,version=net", f"{hub.path}#test",
                             addresses("00:11:22:33:44"), r"(atu\d+): MAC address", join,
                             banner="MAC address {mac}\n", pcap=tmp_path / "air.pcap", channel=CHANNEL,
                             rates=FIRMWARE_RATES)
        machine.halt()
    finally:
        hub.close()


@needs_tshark
@pytest.mark.parametrize("key", ["0a0b0c0d0e", WEP_KEY])
def test_wep_pings_open_at_the_access_point_and_in_tshark(lab, tmp_path, key):
    """The firmware does WEP from the card configuration the start-up command carries (encryption type 1
    for a 5-byte key, 2 for a 13-byte one): pings under the key open at the access point's outside RC4, and
    tshark given the key finds them inside the guest's frames, none in the clear. Full-size ones do not fit
    the 2350-byte buffer: one output error each."""
    protected_exchange(lab, tmp_path, "atu", atu_images(), "wep", key, "00:11:22:33:44:5c", False,
                       options="version=net", channel=10)

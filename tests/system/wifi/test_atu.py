"""atu, the AT76C50x driver, against the simulator's AT76C50x model and a scripted access point on a hub's air.

The firmware images are made up by mkfirmware.py at the sizes the driver takes. The model logs the images it
collected (length and CRC-32), the blocks, and every command with its bytes; the expected bytes are built here
from the command layouts, not taken from the driver."""

import re
import zlib

from devices.test_usb import CARD
from wifi.air import AccessPoint, Hub
from wifi.mkfirmware import FIRMWARE, atu_images
from wifi.test_ural import model_log

PEER_IP, GUEST_IP = "10.8.0.1", "10.8.0.2"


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

"""bwfm, the FullMAC driver on USB, against the simulator's FullMAC model and scripted access points on a
hub's air.

The images are made up by mkfirmware.py in the TRX form the boot ROM takes. The model logs the boot ROM's
requests, the image it collected (length and CRC-32), every firmware command and variable with its bytes,
the keys, the events it sent and the frames it took; the expected bytes are built here from the record
layouts, not taken from the driver."""

import re
import struct
import zlib

from devices.test_usb import CARD
from wifi.air import AIR_NAME, AccessPoint, Hub
from wifi.mkfirmware import FIRMWARE, bwfm_images, bwfm_trx
from wifi.test_ural import levels, model_log, needs_tshark, tshark

PEER_IP, GUEST_IP = "10.9.0.1", "10.9.0.2"


def entries_with(entries, word):
    return [e for e in entries if isinstance(e, str) and f" {word} " in f"{e} "]


def variables(entries, name, kind="set"):
    """The values the driver gave (or asked for) variable `name`, in order."""
    found = []
    for e in entries_with(entries, "var"):
        words = e.split()
        if words[1] == "var" and words[2] == name and words[3] == kind:
            found.append(bytes.fromhex(words[4]) if len(words) > 4 else b"")
    return found


def commands(entries, number, kind="set"):
    found = []
    for e in entries_with(entries, "cmd"):
        words = e.split()
        if words[1] == "cmd" and words[2] == str(number) and words[3] == kind:
            found.append(bytes.fromhex(words[4]) if len(words) > 4 else b"")
    return found


def test_boot_rom_downloads_pick_the_image_by_chip_and_revision(lab):
    """Each chip of the table gets its image in 1500-byte blocks and reports 0xA123 once it runs; a running
    firmware is not downloaded again; a rev-4 43236 finds no firmware row, a missing file and an image
    without "HDR0" or its flag leave no interface; an id outside the table does not match."""
    images = bwfm_images(brcmfmac43242a=None)
    images[f"{FIRMWARE}/if_bwfm/brcmfmac4373.bin"] = bwfm_trx(1600, "bad", flags=0)
    disk = lab.root_disk(images)
    adapters = {
        "r.1": "mac=02:90:4c:00:01:01",                              # 43143 rev 2, 4500 bytes: 3 blocks
        "r.2": "version=43236:3,id=0a5c:bd17,mac=02:90:4c:00:01:02",  # 3217 bytes
        "r.3": "version=43236:4,id=0a5c:bd1f",                       # no row for revision 4
        "r.4": "version=43242:1,id=0a5c:bd27",                       # its file is missing
        "r.5": "version=0x4373:0,id=0a5c:0bdc",                      # no uncompressed flag
        "r.6": "version=running,id=0a5c:bd1e,mac=02:90:4c:00:01:06",  # already running
        "r.7": "version=running,id=0a5c:bd00",                       # not ours
    }
    options = [*CARD, "--usb", "r:hub:ports=7"]
    for port, extra in adapters.items():
        options += ["--usb", f"{port}:wifi:chip=bwfm,{extra}"]
    machine = lab.boot(disk, kernel="GENERIC_USB", options=options)
    machine.run("sleep 3")
    log = machine.log
    attached = sorted(re.findall(r"bwfm\d+: address ([0-9a-f:]+)\n", log))
    assert attached == ["02:90:4c:00:01:01", "02:90:4c:00:01:02", "02:90:4c:00:01:06"], log
    assert "No firmware entry for chip 0xa8e4/43236 rev 4 model (none)" in log
    assert "Firmware file not available" in log
    assert "invalid firmware" in log and "could not load microcode" in log
    for port, name in (("r.1", "brcmfmac43143"), ("r.2", "brcmfmac43236b")):
        image = images[f"{FIRMWARE}/if_bwfm/{name}.bin"]
        entries = model_log(machine, port)
        states = [e.split()[3:] for e in entries_with(entries, "STATE")]
        blocks = [int(count) for state, count in states]
        expected = list(range(1500, len(image), 1500)) + [len(image)]
        assert blocks[:len(expected)] == expected, (port, states)
        assert states[len(expected)] == ["4", str(len(image))], states
        assert any(e.endswith(f"firmware {len(image)} {zlib.crc32(image):08x}") for e in entries if isinstance(e, str))
        assert entries_with(entries, "GO") and entries_with(entries, "RESETCFG")
        assert "firmware running" in " ".join(e for e in entries if isinstance(e, str))
    running = model_log(machine, "r.6")
    assert not entries_with(running, "START") and entries_with(running, "RESETCFG")
    for port in ("r.3", "r.4", "r.5"):
        assert not any("firmware running" in e for e in model_log(machine, port) if isinstance(e, str))
    assert len(re.findall(r"bwfm\d+ at ", log)) == 6, log
    assert "ifconfig: " not in machine.run("ifconfig bwfm0")

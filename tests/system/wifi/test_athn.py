"""athn_usb, the USB front end of the Atheros chip code, against the simulator's AR9271 and AR7010 profiles
and a scripted access point on a hub's air.

The model logs every register write behind the firmware's commands, each WMI command with its payload and
every frame it sends; the expected values are computed here from the chips' rules, not taken from the
driver."""

import re

import pytest

from devices.test_usb import CARD, usb_boot
from wifi.air import AIR_NAME, AccessPoint, Hub
from wifi.mkfirmware import FIRMWARE, athn_images, athn_tables
from wifi.test_ural import levels, model_log, needs_tshark, tshark, writes

GUEST_MAC = "00:11:22:33:44:71"
AP_MAC = "02:00:00:00:a7:71"
GUEST_IP, PEER_IP = "10.9.0.2", "10.9.0.1"
CHANNEL = 6

# profile: (model version, the attach line's name, the firmware the profile loads)
PROFILES = {
    "9271": ("Atheros AR9271", "athn-ar9271"),
    "9280": ("Atheros AR9280", "athn-ar7010"),
    "9287": ("Atheros AR9287", "athn-ar7010-11"),
}


def wmi_commands(entries):
    """(command, payload) of every WMI command the model took."""
    found = []
    for entry in entries:
        words = entry.split() if isinstance(entry, str) else []
        if len(words) >= 4 and words[1] == "wmi":
            found.append((int(words[2]), bytes.fromhex(words[4]) if len(words) > 4 else b""))
    return found


def joined(machine, name):
    for _ in range(40):
        if "status: active" in machine.run(f"ifconfig {name}"):
            return True
        machine.run("sleep 1")
    return False


def guest_on_air(lab, tmp_path, version="9271", extra="", files=None, pcap=True, **ap_options):
    hub = Hub(tmp_path / "hub", members=2, pcaps={AIR_NAME: tmp_path / "air.pcap"} if pcap else None)
    ap = AccessPoint(hub.path, AP_MAC, CHANNEL, "alpha", PEER_IP, count=3000, **ap_options).start()
    disk = lab.root_disk({**athn_images(), **(files or {})})
    machine = lab.boot(disk, kernel="GENERIC_USB",
                       options=[*CARD, "--usb", f"r:wifi:chip=athn,version={version},mac={GUEST_MAC},"
                                f"air={hub.path}#test{extra}"])
    return hub, ap, machine


def test_the_ar9271_loads_its_firmware_joins_and_pings(lab, tmp_path):
    hub, ap, machine = guest_on_air(lab, tmp_path)
    try:
        log = machine.log
        assert re.search(r"athn0 at uhub\d port \d\n", log), log
        assert "athn0: Atheros AR9271\n" in log, log
        machine.run("wlan athn0 ssid alpha")
        machine.run(f"ifconfig athn0 inet {GUEST_IP}/24 up")
        assert joined(machine, "athn0"), machine.run("ifconfig athn0")
        output = machine.run(f"ping -c 10 {PEER_IP}", seconds=120, status=None)
        assert "10 packets received" in output, output
        machine.halt()
    finally:
        hub.close()

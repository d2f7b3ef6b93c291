"""urtw, the RTL8187 and RTL8187B driver, against the simulator's profiles of both chips and a scripted
access point on a hub's air.

The model logs every register request and the radio's and baseband's registers as the driver's pins and
windows programme them; tshark judges the air's capture."""

import re

import pytest

from devices.test_usb import CARD, usb_boot
from wifi.air import AIR_NAME, AccessPoint, Hub, frequency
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


def test_every_profile_attaches_with_its_revision_radio_and_rom_address(lab):
    """Both EEPROM sizes read the same address; an id outside the table attaches nothing."""
    adapters = [f"r.{port}:wifi:chip=urtw,{options},mac=00:11:22:33:44:{port:02x}"
                for port, (options, _) in PROFILES.items()]
    adapters.append("r.8:wifi:chip=urtw,id=0bda:8188")
    machine = usb_boot(lab, *adapters, extra=["--usb", "r:hub:ports=8"])
    log = machine.log
    for port, (_, line) in PROFILES.items():
        assert re.search(rf"urtw\d at uhub1 port {port}: {re.escape(line)}, address 00:11:22:33:44:{port:02x}\n",
                         log), log
    assert not re.search(r"urtw\d at uhub1 port 8", log)
    assert "maker's data absent: urtw_8225_rf_part2 5 of 37 rows" in log

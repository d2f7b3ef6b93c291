"""3G cards in their storage mode: the switch driver tells each the way its table says, claims it before the
disk driver can, and the card comes back as a modem. The blocks on the wire are judged by tshark's
mass-storage dissector."""

import re

import pytest

from devices.test_usb import config, script, tshark, usb_boot

STORAGE = config("09 04 00 00 02 08 06 50 00", "07 05 81 02 40 00 00", "07 05 02 02 40 00 00")
ACK_ALL = [{"bmRequestType": t, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}
           for t in (0x00, 0x40)]


def card(vendor, product, configuration=STORAGE, **more):
    return {"device": {"vendor": vendor, "product": product}, "configurations": [configuration],
            "rules": ACK_ALL, **more}


def wrapper(tag, command, command_length):
    """A 31-byte command block wrapper with no data stage, as the log shows it."""
    return (b"USBC" + tag.to_bytes(4, "little") + bytes(4) + bytes([0, 0, command_length]) +
            bytes(command).ljust(16, b"\0")).hex()


def bulk_out(log):
    return re.findall(r"\d+:out:2:(\w+)", log)


SCSI_EJECT = wrapper(1, [0x1B, 0, 0, 0, 0x02], 6)
ATA_EJECT = wrapper(1, [0x85, 0, 0, 0, 0x24], 6)
HUAWEI_SHORT = wrapper(0, [0x11, 0x06], 0)


@pytest.mark.parametrize("vendor, product, blocks", [
    (0x12D1, 0x1446, [HUAWEI_SHORT]),
    (0x1410, 0x5010, [SCSI_EJECT]),
    (0x19D2, 0x2000, [ATA_EJECT, SCSI_EJECT]),
])
def test_storage_cards_are_told_to_switch(lab, tmp_path, vendor, product, blocks):
    capture = tmp_path / "usb.pcap"
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'card', card(vendor, product))}",
                       capture=capture)
    log = machine.log
    assert "umodeswitch0 at uhub1 port 1: Switching off umass mode\n" in log, log[-2000:]
    assert "umass0 at" not in log
    assert bulk_out(machine.command("usb-log", "r.1")) == blocks
    machine.command("usb-unplug", "r.1")
    machine.run_for(0.5)
    # The mass-storage dissector reads the same wrappers off the bus.
    rows = tshark(capture, "usbms.dCBWSignature", "usbms.dCBWTag", "usbms.dCBWCBLength",
                  filter="usbms.dCBWSignature")
    assert len(rows) == len(blocks), rows
    assert all(row.startswith("0x43425355") for row in rows), rows


def test_a_card_leaves_and_comes_back_as_a_modem(lab, tmp_path):
    interfaces = [d for n in range(3) for d in (f"09 04 {n:02x} 00 02 ff ff ff 00",
                                                f"07 05 {0x81 + n:02x} 02 40 00 00",
                                                f"07 05 {0x01 + n:02x} 02 40 00 00")]
    modem = card(0x1C9E, 0x9603, config(*interfaces, interfaces=3))
    modem["device"]["product_name"] = 1
    modem["strings"] = {"1": "3G Modem"}
    script(tmp_path, "modem", modem)
    storage = card(0x1C9E, 0xF000, disconnect_on_out={"2": "modem.json"})
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'storage', storage)}")
    machine.run_for(2)
    log = machine.log
    assert "umodeswitch0 at uhub1 port 1: Switching off umass mode\n" in log, log[-2000:]
    assert re.findall(r"u3g\d+ at uhub1 port 1 configuration 1 interface (\d)", log) == ["0", "1", "2"], log[-3000:]
    assert "3G Modem" in log
    assert re.search(r"ucom2 at u3g\d+ portno", log), log[-3000:]


@pytest.mark.parametrize("product, interfaces, claimed", [
    (0x1001, 1, True),    # a disk still: it gets the feature request
    (0x1001, 2, False),   # a modem already
    (0x1465, 1, False),   # left alone by name
])
def test_huawei_feature_request(lab, tmp_path, product, interfaces, claimed):
    # Vendor-class interfaces, so that no other driver is drawn in; the switch looks at their number only.
    descriptors = [d for n in range(interfaces) for d in (f"09 04 {n:02x} 00 02 ff ff ff 00",
                                                          f"07 05 {0x81 + 2 * n:02x} 02 40 00 00",
                                                          f"07 05 {0x02 + 2 * n:02x} 02 40 00 00")]
    configuration = config(*descriptors, interfaces=interfaces)
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'card', card(0x12D1, product, configuration))}")
    log = machine.log
    assert ("Switching off umass mode" in log) == claimed, log[-2000:]
    feature = re.findall(r"\d+:setup:0:(0003010002000000)", machine.command("usb-log", "r.1"))
    assert bool(feature) == claimed


def test_a_card_that_cannot_be_configured_is_left_to_the_disk_driver(lab, tmp_path):
    refusing = card(0x12D1, 0x1446)
    refusing["rules"] = [{"bmRequestType": 0, "bRequest": 9, "wValue": "*", "wIndex": "*", "reply": "stall"},
                         *ACK_ALL]
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'card', refusing)}")
    log = machine.log
    assert "send_bulkmsg: failed to set config index\n" in log, log[-2000:]
    assert "umodeswitch" not in log
    assert bulk_out(machine.command("usb-log", "r.1")) == []

"""Option 3G modems: the switch out of their storage mode, the ports each interface's specification gives,
the multiplexed channels over the default pipe, the bulk ports with their modem lines, and the network
port of raw IPv4. The test is the modem's brain: it queues what the modem would answer ahead of time."""

import re

from devices.test_usb import CARD, config, script, tshark, usb_boot
from machine import pattern

SET_LINE_STATE = "2122"   # class, interface: SET_CONTROL_LINE_STATE
SEND_ENCAPSULATED = "2100"
GET_ENCAPSULATED = "a101"

# Interface 0 carries the Control channel (mask 0x01 in its class-specific descriptor), on interrupt 1,
# and the network port on bulk 2; interface 1 is the Diagnostic port, interface 2 the Modem port with its
# notifications on interrupt 5.
MODEM_INTERFACES = (
    "09 04 00 00 03 ff ff ff 00", "03 24 01",
    "07 05 81 03 10 00 05", "07 05 82 02 40 00 00", "07 05 02 02 40 00 00",
    "09 04 01 00 02 ff ff ff 00", "07 05 83 02 40 00 00", "07 05 03 02 40 00 00",
    "09 04 02 00 03 ff ff ff 00", "07 05 84 02 40 00 00", "07 05 04 02 40 00 00", "07 05 85 03 10 00 05",
)
ACK_CLASS = {"bmRequestType": 0x21, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}


def modem(mask="01", responses=()):
    interfaces = [d if d != "03 24 01" else f"03 24 {mask}" for d in MODEM_INTERFACES]
    return {"device": {"vendor": 0x0AF0, "product": 0x6911, "class": 0xFF},
            "configurations": [config(*interfaces, interfaces=3)],
            "rules": [ACK_CLASS, {"bmRequestType": 0xA1, "bRequest": 1, "wValue": "*", "wIndex": "*",
                                  "reply": "", "replies": list(responses)}],
            "endpoints": {"0x81": {}, "0x82": {}, "0x84": {}, "0x85": {}, "0x83": {}}}


def boot_modem(lab, tmp_path, **more):
    return usb_boot(lab, f"r:script:{script(tmp_path, 'modem', modem(**more))}")


def setups(log, request):
    """The setup packets of one request, as hexadecimal, each with the data that followed it."""
    return re.findall(rf"\d+:setup:0:({request}\w{{12}})(?: \d+:out:0:(\w+))?", log)


def test_ports_of_a_modem_in_modem_mode(lab, tmp_path):
    machine = boot_modem(lab, tmp_path)
    log = machine.log
    lines = re.findall(r"uhso0: (\w+ \(port \d+\) attached as [\w ]+)\n", log)
    assert lines == ["Control (port 0) attached as mux tty", "Network (port 11) attached as ifnet",
                     "Diagnostic (port 1) attached as bulk tty", "Modem (port 8) attached as bulk tty"], log[-3000:]
    assert "umass" not in log


def test_mask_chooses_the_channels(lab, tmp_path):
    machine = boot_modem(lab, tmp_path, mask="05")
    lines = re.findall(r"uhso0: (\w+(?: \w+)? \(port \d+\)) attached as mux tty", machine.log)
    assert lines == ["Control (port 0)", "PC Smartcard (port 7)"], machine.log[-3000:]


def test_mux_channel_reads_what_the_interrupt_announces(lab, tmp_path):
    machine = boot_modem(lab, tmp_path, responses=["68656c6c6f", "2121"])
    machine.command("usb-log", "r")
    machine.start("/tests/tty/port /dev/ttyHS0.0 write 10 print 7")
    machine.expect("[print] ")
    log = machine.command("usb-log", "r")
    # Nothing is fetched until the interrupt says the channel has data.
    assert not setups(log, GET_ENCAPSULATED), log
    writes = setups(log, SEND_ENCAPSULATED)
    assert writes == [("2100000000000a00", pattern(10, 1).hex())], log
    machine.command("usb-queue", "r", "1", "01")
    assert machine.finish() == "68656c6c6f2121\n"
    log = machine.command("usb-log", "r")
    # Two answers with data, then the empty one that ends the chain.
    assert [s[0] for s in setups(log, GET_ENCAPSULATED)] == ["a101000000000004"] * 3, log

"""Serial adapters that send less than they should: status packets shorter than the byte the state is in,
from interrupt endpoints of packet size 0 and 1, and a CDC notification of the wrong length. The port
carries data through it all, and the modem lines keep their last state."""

import re

import pytest

from devices.test_usb import config, script, usb_boot
from devices.test_usb_serial import CP210X, adapter, ch341, mcs7840, mct

HELLO = b"hello".hex()


def pl2303(size):
    device = adapter(0x067B, 0x2303, [f"07 05 81 03 {size:02x} 00 01", "07 05 82 02 40 00 00", "07 05 02 02 40 00 00"],
                     [{"bmRequestType": 0xC0, "bRequest": 1, "wValue": "*", "wIndex": "*", "reply": "00"},
                      {"bmRequestType": 0x21, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}])
    return device, "2", "83"


def belkin(size):
    device = adapter(0x050D, 0x0103, [f"07 05 81 03 {size:02x} 00 01", "07 05 82 02 40 00 00",
                                      "07 05 02 02 40 00 00"], [])
    return device, "2", "b0"


def acm(size):
    interfaces = ["09 04 00 00 01 02 02 01 00", "05 24 00 10 01", "05 24 01 03 01", "04 24 02 06", "05 24 06 00 01",
                  f"07 05 83 03 {size:02x} 00 10", "09 04 01 00 02 0a 00 00 00", "07 05 81 02 40 00 00",
                  "07 05 02 02 40 00 00"]
    body = config(*interfaces)
    device = {"device": {"vendor": 0x6666, "product": 0x0031},
              "configurations": [body[:8] + "02" + body[10:]],
              "rules": [{"bmRequestType": 0x21, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}]}
    return device, "1", "a1"


@pytest.mark.parametrize("make", [pl2303, belkin, acm], ids=["uplcom", "ubsa", "umodem"])
@pytest.mark.parametrize("size", [0, 1])
def test_short_status_packets_change_nothing(lab, tmp_path, make, size):
    device, data_endpoint, status = make(size)
    status_endpoint = "1" if make is not acm else "3"
    device["endpoints"] = {status_endpoint: {"queue": [status[:2 * size]] * 3}, data_endpoint: {}}
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'adapter', device)}")
    if size == 0 and make is not acm:
        # The status endpoint is the adapters' only one: without a usable one there is no port.
        assert "Could not find interrupt in\n" in machine.log and "ucom0" not in machine.log, machine.log[-2000:]
        return
    assert "ucom0 at" in machine.log, machine.log[-2000:]
    # The dial-out node, since no carrier can come through such an endpoint.
    machine.start("/tests/tty/port /dev/dtyU0 modem 0 sleep 500 print 5 modem 0")
    before = machine.expect(re.compile(r"\[modem\] (\w+)\n\[sleep\] ")).group(1)
    machine.command("usb-queue", "r.1", status_endpoint, *[status[:2 * size]] * 3)
    machine.command("usb-queue", "r.1", data_endpoint, HELLO)
    assert machine.finish() == f"\n[print] {HELLO}\n[modem] {before}\n"
    assert not int(before, 16) & 0x40  # no carrier came from nothing
    assert "panic" not in machine.log


def test_cdc_notification_of_the_wrong_length_is_reported_and_ignored(lab, tmp_path):
    device, _, _ = acm(16)
    device["endpoints"] = {"3": {}, "1": {}}
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'acm', device)}")
    machine.start("/tests/tty/port /dev/dtyU0 sleep 500 modem 0 sleep 500 modem 0")
    machine.expect("[sleep] ")
    machine.command("usb-queue", "r.1", "3", "a12000000000020003 00".replace(" ", ""))  # carrier and DSR
    first = machine.expect(re.compile(r"\[modem\] (\w+)\n\[sleep\] ")).group(1)
    machine.command("usb-queue", "r.1", "3", "a1200000000003000000 00".replace(" ", ""))  # none, in wLength 3
    assert machine.finish().endswith(f"\n[modem] {first}\n")
    assert int(first, 16) & 0x140 == 0x140
    assert "umodem0: Invalid notification length! (3)\n" in machine.log, machine.log[-2000:]


@pytest.mark.parametrize("device, data_endpoint", [(mct(0x0230), "1"), (CP210X, "1"), (mcs7840(0x7840, False), "1")],
                         ids=["umct", "uslsa", "umcs"])
def test_speed_zero_divides_nothing(lab, tmp_path, device, data_endpoint):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'adapter', device)}")
    machine.start("/tests/tty/port /dev/dtyU0 speed 0 sleep 300 print 5")
    machine.expect("[sleep] ")
    machine.command("usb-queue", "r.1", data_endpoint, HELLO)
    assert machine.finish().endswith(f"[print] {HELLO}\n")
    assert "panic" not in machine.log and "trap" not in machine.log


def test_ch341_status_is_active_low_and_a_short_packet_keeps_it(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'ch341', ch341(0x30))}")
    machine.start("/tests/tty/port /dev/dtyU0 sleep 500 modem 0 sleep 500 modem 0")
    machine.expect("[sleep] ")
    # Byte 2 holds the lines inverted: 0x06 leaves CTS (bit 0) and carrier (bit 3) on.
    machine.command("usb-queue", "r.1", "1", "0000f600")
    first = machine.expect(re.compile(r"\[modem\] (\w+)\n\[sleep\] ")).group(1)
    machine.command("usb-queue", "r.1", "1", "00")
    assert machine.finish().endswith(f"[modem] {first}\n")
    # Carrier and CTS, not DSR. (Ring shows as the trailing edge of the ring line that was on before.)
    assert int(first, 16) & 0x160 == 0x60, first

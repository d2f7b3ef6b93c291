"""USB touch panels and thermometers: HID touch screens and eGalax panels become absolute pointers, and
TEMPer thermometers environmental sensors."""

import json
import re

from devices.test_usb import config, plug_and_wait, script, usb_boot
from devices.test_usb_hid import hid_device, watch

BUTTON_UP, BUTTON_DOWN, POS_X, POS_Y, POS_Z = 4, 5, 8, 9, 11

# Output reports of 8 bytes and feature reports of 32, as the thermometers have.
THERMOMETER = "0600ff0901a1011500 26ff00 7508 9508 0902 9102 9520 0903 b102 c0".replace(" ", "")
SHT1X, TEMPER = "575a130014005300", "5758140014005300"
START, END = "0a0b0c0d00000200", "0a0b0c0d00000100"


def thermometer(identity):
    device = hid_device(THERMOMETER)
    device["device"] = {"vendor": 0x1130, "product": 0x660C}
    device["rules"].insert(0, answer(identity))
    return device


def answer(data):
    """The thermometer's feature report: its answer to the last command."""
    return {"bmRequestType": 0xA1, "bRequest": 1, "wValue": 0x0300, "wIndex": 0,
            "reply": data if data == "stall" else data.ljust(64, "0")}


def commands(log):
    """The output reports the thermometer received, in order."""
    return re.findall(r"\d+:setup:0:2109000200000800 \d+:out:0:(\w+)", log)


def test_thermometers_read_through_commands(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'sht', thermometer(SHT1X))}")
    assert "uthum0 at uhidev0\n" in machine.log
    # Identification: the start, the command, seven empty reports and the end.
    assert commands(machine.command("usb-log", "r.1")) == [START, "52" + "0" * 14] + ["0" * 16] * 7 + [END]

    machine.command("usb-rule", "r.1", json.dumps(answer("22c405dc")))
    machine.guest("usb/panels", "sht1x_reads_temperature_and_humidity")
    assert "48" + "0" * 14 in commands(machine.command("usb-log", "r.1"))
    machine.command("usb-rule", "r.1", json.dumps(answer("stall")))
    machine.guest("usb/panels", "failed_read_leaves_the_sensors_invalid")

    machine.command("usb-unplug", "r.1")
    plug_and_wait(machine, "r.1", script(tmp_path, "temper", thermometer(TEMPER)))
    machine.command("usb-rule", "r.1", json.dumps(answer("ff00")))
    machine.guest("usb/panels", "temper_reads_below_freezing")
    assert "54" + "0" * 14 in commands(machine.command("usb-log", "r.1"))

    # A device that names itself otherwise gets no sensors.
    machine.command("usb-unplug", "r.1")
    plug_and_wait(machine, "r.1", script(tmp_path, "odd", thermometer("0102030405060708")))
    machine.guest("usb/panels", "no_sensors")
    assert "panic" not in machine.log


# Tip switch and in range, six bits of padding, then X and Y of 16 bits from 0 to 4095.
TOUCH_SCREEN = ("050d0904a101 0942 0932 1500 2501 7501 9502 8102 9506 8101"
                " 0501 0930 0931 1500 26ff0f 7510 9502 8102 c0").replace(" ", "")
NO_TIP_SWITCH = TOUCH_SCREEN.replace("0942", "0933")
NO_RANGE = TOUCH_SCREEN.replace("0932", "0933")


def touch_screen(descriptor, vendor=0x6666):
    device = hid_device(descriptor)
    device["device"] = {"vendor": vendor, "product": 0x0077}
    return device


def test_hid_touch_screen(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'touch', touch_screen(TOUCH_SCREEN))}")
    assert "uts0 at uhidev0\n" in machine.log
    assert "wsmouse1 at uts0 mux 0\n" in machine.log
    queue = lambda report: machine.command("usb-queue", "r.1", "1", report)

    def move():
        queue("0300080004")  # touching at 2048, 1024
        queue("0200080004")  # lifted, still in range
        queue("0200080004")  # the same again: nothing
        queue("0000080004")  # out of range

    events = watch(machine, "mux0", move)
    assert events == [(POS_X, 2048), (POS_Y, 1024), (POS_Z, 1), (BUTTON_DOWN, 0), (BUTTON_UP, 0), (POS_Z, 0)]

    # Without a tip switch there is no touch screen; an ELAN screen without in-range still is one.
    for name, descriptor, vendor, attaches, message in [
            ("no_tip", NO_TIP_SWITCH, 0x6666, False, "touchscreen has no tip switch report"),
            ("no_range", NO_RANGE, 0x6666, False, "touchscreen has no range report"),
            ("elan", NO_RANGE, 0x04F3, True, None)]:
        machine.command("usb-unplug", "r.1")
        start = len(machine.log)
        plug_and_wait(machine, "r.1", script(tmp_path, name, touch_screen(descriptor, vendor)))
        seen = machine.log[start:]
        assert ("wsmouse1 at uts0" in seen) == attaches, name
        if message:
            assert message in seen, name
    events = watch(machine, "mux0", lambda: queue("0300080004"))
    assert (POS_Z, 1) not in events and (BUTTON_DOWN, 0) in events
    assert "panic" not in machine.log


EGALAX = {"device": {"vendor": 0x0EEF, "product": 0x0001},
          "configurations": [config("09 04 00 00 01 ff 00 00 00", "07 05 81 03 08 00 0a")],
          "rules": [{"bmRequestType": 0x40, "bRequest": 0x0A, "wValue": "*", "wIndex": "*", "reply": "ack"}]}


def test_egalax_panel(lab, tmp_path):
    panel = script(tmp_path, "egalax", EGALAX)
    machine = usb_boot(lab, "r:hub", f"r.1:script:{panel}")
    assert "uep0 at uhub1 port 1\n" in machine.log and "wsmouse1 at uep0 mux 0\n" in machine.log
    assert re.search(r"\d+:setup:0:400a410000000100 \d+:out:0:00\b", machine.command("usb-log", "r.1"))
    queue = lambda packet: machine.command("usb-queue", "r.1", "1", packet)

    def move():
        queue("810f7f0f7f")  # 11 bits, touching, raw x and y 2047
        queue("0000000000")  # no sync bit: dropped
        queue("8000000000")  # released at raw 0, 0

    assert watch(machine, "mux0", move) == [(POS_X, 670), (POS_Y, -51), (BUTTON_DOWN, 0),
                                             (POS_X, -28), (POS_Y, 537), (BUTTON_UP, 0)]
    assert "uep0: bad input packet format\n" in machine.log

    machine.guest("usb/panels", "panel_identifies_itself_and_takes_a_calibration")
    machine.command("usb-unplug", "r.1")
    plug_and_wait(machine, "r.1", panel)
    machine.guest("usb/panels", "panel_calibration_survives_a_replug")
    assert "panic" not in machine.log

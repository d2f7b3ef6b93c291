"""USB printers, the charging requests of tablets and phones, and the random-number generator, each on a
script device."""

import re

import pytest

import subprocess

from devices.test_usb import PID_IN, config, packets, script, unplug_under_a_user, usb_boot

GET_PORT_STATUS = {"bmRequestType": 0xA1, "bRequest": 1, "wValue": 0, "wIndex": 0}
SELECTED, OUT_OF_PAPER = "18", "38"  # the raw port status: no error and selected; and the paper gone


def printer(status=SELECTED):
    return {"device": {"vendor": 0x03F0, "product": 0x1004},
            "configurations": [config("09 04 00 00 02 07 01 02 00", "07 05 81 02 40 00 00", "07 05 02 02 40 00 00")],
            "rules": [{**GET_PORT_STATUS, "reply": status},
                      *({"bmRequestType": t, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}
                        for t in (0x21, 0x23))]}


def set_status(machine, status):
    machine.command("usb-rule", "r.1", f'{{"bmRequestType": 161, "bRequest": 1, "wValue": 0, "wIndex": 0, '
                                       f'"reply": "{status}"}}')


def soft_resets(log):
    return re.findall(r"\d+:setup:0:(23|21)02000000000000", log)


def printed(log):
    return b"".join(bytes.fromhex(data) for data in re.findall(r"\d+:out:2:(\w+)", log))


@pytest.fixture
def desk(lab, tmp_path):
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'printer', printer())}")
    assert "ulpt0 at uhub1 port 1 configuration 1 interface 0\n" in machine.log
    assert re.search(r"ulpt0: .*, iclass 7/1\n", machine.log)
    assert "ulpt0: using bi-directional mode\n" in machine.log
    machine.run("dd if=/dev/zero bs=1000 count=10 | tr '\\0' P > /tmp/job")
    machine.command("usb-log", "r.1")
    return machine


def test_printer_job_reset_and_paper(desk):
    machine = desk
    machine.run("cat /tmp/job > /dev/ulpt0")
    log = machine.command("usb-log", "r.1")
    assert soft_resets(log) == ["23"] and printed(log) == b"P" * 10000
    # The minor with 0x40 leaves the printer unreset.
    machine.run("cat /tmp/job > /dev/ulpn0")
    assert soft_resets(machine.command("usb-log", "r.1")) == []
    # Out of paper is logged once while it lasts, and again when it comes back; the job still goes out.
    set_status(machine, OUT_OF_PAPER)
    machine.run("cat /tmp/job > /dev/ulpt0; cat /tmp/job > /dev/ulpt0")
    set_status(machine, SELECTED)
    machine.run("cat /tmp/job > /dev/ulpt0")
    set_status(machine, OUT_OF_PAPER)
    machine.run("cat /tmp/job > /dev/ulpt0")
    assert machine.log.count("ulpt0: out of paper\n") == 2
    assert len(printed(machine.command("usb-log", "r.1"))) == 40000


def test_printer_takes_a_long_job_and_drains_the_printer_meanwhile(lab, tmp_path):
    capture = tmp_path / "usb.pcap"
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'printer', printer())}", capture=capture)
    machine.run("dd if=/dev/urandom of=/tmp/job bs=65536 count=16 2>/dev/null")
    wanted = machine.run("cksum < /tmp/job").split()
    machine.command("usb-log", "r.1")
    machine.run("cat /tmp/job > /dev/ulpt0", seconds=300)
    got = printed(machine.command("usb-log", "r.1"))
    # The guest's checksum of the job equals the host's of what reached the printer.
    host = subprocess.run(["cksum"], input=got, capture_output=True, check=True).stdout.split()
    assert [int(w) for w in host] == [int(w) for w in wanted] and len(got) == 1 << 20
    # Open for writing only, the background reader's reads come every 200 ms while the job is open, and
    # stop with the close.
    machine.run("sleep 2 > /dev/ulpt0; sleep 1")
    machine.halt()
    frames = [frame for pid, where, _, frame in packets(capture) if pid == PID_IN and where.endswith(".1")]
    starts = [f for f, previous in zip(frames[1:], frames) if f - previous > 100]
    assert len(starts) >= 8, frames[-20:]
    assert frames[-1] - starts[-1] < 200


def test_printer_reads_and_a_silent_printer(desk):
    machine = desk
    machine.command("usb-queue", "r.1", "1", "68656c6c6f")
    assert machine.run("dd if=/dev/ulpt0 bs=100 count=1 2>/dev/null") == "hello"
    # A printer that never answers its status makes the open give up after 16 s.
    set_status(machine, "stall")
    start = machine.time
    assert "Device busy" in machine.run("cat /tmp/job > /dev/ulpt0", status=1, seconds=60)
    assert 16 <= machine.time - start < 20


def test_printer_read_that_a_signal_ends_keeps_what_came(desk):
    machine = desk
    machine.command("usb-queue", "r.1", "1", "41" * 64)
    assert machine.run("/tests/usb/printer interrupted_read").strip() == "64 " + "A" * 64


def charger(vendor, product, power=0x32):
    return {"device": {"vendor": vendor, "product": product},
            "configurations": [config("09 04 00 00 00 ff 00 00 00", power=power)],
            "rules": [{"bmRequestType": 0xC0, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "0000"},
                      {"bmRequestType": 0x40, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}]}


@pytest.mark.parametrize("driver, product, requests", [
    ("uipad", 0x129A, ["4040006400640000"]),
    ("uberry", 0x0001, ["c0a5000001000200", "40a2000001000000", "0009010000000000"]),
    ("uberry", 0x0006, ["c0a5000001000200", "40a2000001000000", "0009010000000000", "c0a9010001000200",
                        "0009010000000000"]),
])
def test_charging_requests(lab, tmp_path, driver, product, requests):
    vendor = 0x05AC if driver == "uipad" else 0x0FCA
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'phone', charger(vendor, product))}")
    assert f"{driver}0 at uhub1 port 1\n" in machine.log, machine.log[-2000:]
    log = machine.command("usb-log", "r.1")
    setups = re.findall(r"\d+:setup:0:(\w{16})", log)
    # What follows the enumeration's own requests: the first SET_CONFIGURATION is the core's for uberry.
    wanted = [s for s in setups if s[:2] in ("40", "c0") or s.startswith("0009")]
    assert wanted[-len(requests):] == requests, setups
    machine.command("usb-unplug", "r.1")
    machine.run_for(0.5)
    assert f"{driver}0: detached" in machine.log or f"{driver}0 detached" in machine.log


def test_random_number_generator(lab, tmp_path):
    generator = {"device": {"vendor": 0x12D8, "product": 0x0001},
                 "configurations": [config("09 04 00 00 01 ff 00 00 00", "07 05 81 02 40 00 00")],
                 "endpoints": {"1": {"queue": [bytes(range(64)).hex()], "repeat": True}}}
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'alea', generator)}",
                       kernel="TEST")
    assert "ualea0 at uhub1 port 1 configuration 1 interface 0\n" in machine.log, machine.log[-2000:]
    machine.run("sysctl debug.run_test=ualea_reads_packets_until_the_request_is_met")
    # Four spoiled exchanges use up the controller's retries: the read fails.
    machine.command("usb-fault", "r.1", "1", "in", "timeout", "4")
    machine.run("sysctl debug.run_test=ualea_read_error_ends_the_request")
    assert machine.log.count("ualea0: xfer failed: ") == 1


def set_reports(log, report_id):
    """The data of each SET_REPORT of a feature report with that id, on interface 2."""
    return re.findall(rf"\d+:setup:0:2109{report_id:02x}0302000300 \d+:out:0:(\w+)", log)


def test_fm_tuners(lab, tmp_path):
    dsbr = {"device": {"vendor": 0x04B4, "product": 0x1002},
            "configurations": [config("09 04 00 00 00 ff 00 00 00")],
            "rules": [{"bmRequestType": 0xC0, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "00"}]}
    machine = usb_boot(lab, "r:hub", f"r.1:script:{script(tmp_path, 'dsbr', dsbr)}")
    assert "radio0 at udsbr0" in machine.log, machine.log[-2000:]
    machine.command("usb-log", "r.1")
    machine.guest("usb/radio", "vendor_request_tuner")
    setups = re.findall(r"\d+:setup:0:c0(\w{14})", machine.command("usb-log", "r.1"))
    # 100,000 kHz is divider 8856 (0x2298); then the tuning word, and the output on; volume 0 turns it off.
    assert setups[:4] == ["01220098000100", "009600b7000100", "000000c7000100", "02010000000100"], setups
    assert "02000000000100" in setups[4:], setups

    si470x = {"device": {"vendor": 0x06E1, "product": 0xA155},
              "configurations": [config("09 04 00 00 00 ff 00 00 00", "09 04 01 00 00 ff 00 00 00",
                                        "09 04 02 00 00 03 00 00 00", interfaces=3)],
              "rules": [*({"bmRequestType": 0xA1, "bRequest": 1, "wValue": 0x0300 | report, "wIndex": 2,
                           "reply": f"{report:02x}{value:04x}"}
                          for report, value in ((3, 0x0000), (6, 0x000F), (0x0B, 0x4100), (0x0C, 0x000A))),
                        {"bmRequestType": 0x21, "bRequest": 9, "wValue": "*", "wIndex": "*", "reply": "ack"}]}
    machine.command("usb-unplug", "r.1")
    machine.command("usb-plug", "r.1", "script", str(script(tmp_path, "si470x", si470x)))
    machine.run_for(2)
    assert re.search(r"slurm0 at uhub1 port 1 configuration 1 interface 2\n", machine.log), machine.log[-2000:]
    machine.command("usb-log", "r.1")
    machine.guest("usb/radio", "si470x_tuner")
    log = machine.command("usb-log", "r.1")
    # Channel (100,000 - 87,500) / 200 = 62, with the tune bit and then without; unmuted, stereo, seeking up.
    # The tunes refused afterwards send nothing; the last tune's volume beyond the scale is full volume.
    assert set_reports(log, 4) == ["04803e", "04003e"] * 2, log
    assert set_reports(log, 3) == ["03c000", "030300", "030200", "03c000"], log
    assert set_reports(log, 6) == ["06000f"] * 2, log
    assert "panic" not in machine.log


@pytest.mark.parametrize("status, command, error", [
    # A read that waits for the printer's data, whose transfer the detach ends.
    (SELECTED, "dd if=/dev/ulpt0 of=/dev/null bs=100 count=1", "Input/output error"),
    # An open that waits for the printer to be selected, outside any transfer: the detach waits for it.
    ("stall", "cat /tmp/job > /dev/ulpt0", "Device not configured"),
])
def test_an_unplug_ends_a_waiting_user(desk, status, command, error):
    set_status(desk, status)
    assert error in unplug_under_a_user(desk, command, "ulpt")

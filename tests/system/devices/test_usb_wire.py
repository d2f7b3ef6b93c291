"""The USB bus under the kernel's own driver, judged from the capture by tshark."""

import json
import re
import subprocess

LOOPBACK = {
    "device": {"packet_size": 8, "vendor": "0x6666", "product": "0x1234", "manufacturer": 1, "product_name": 2},
    "configurations": [
        "09 02 20 00 01 01 00 80 32  09 04 00 00 02 ff 00 00 00  07 05 81 02 40 00 00  07 05 02 02 40 00 00"
    ],
    "strings": {"1": "Zorvik", "2": "Loop"},
    "loopback": True,
}


def tshark(capture, *arguments):
    words = ["tshark", "-n", "-o", "usbll.global_pref_dissect_unknown_speed_as:Full-Speed", "-r", capture]
    return subprocess.run([*map(str, words), *arguments], capture_output=True, text=True, check=True).stdout


def test_a_boot_with_a_hub_and_a_device_has_good_checks_and_sequences(lab):
    script, capture = lab.folder / "loop.json", lab.folder / "usb.pcap"
    script.write_text(json.dumps(LOOPBACK))
    machine = lab.boot(
        options=["--card=1:TC-USB:switches=9", "--usb=r:hub", f"--usb=r.1:script:{script}", f"--usb-capture={capture}"]
    )
    machine.run("sleep 1")
    # The device took its address only after the status stage of SET_ADDRESS, and then answered there.
    setups = re.findall(r":setup:0:([0-9a-f]{16})", machine.command("usb-log", "r.1"))
    addresses = [s for s in setups if s.startswith("0005")]
    assert addresses and setups.index(addresses[0]) < len(setups) - 1

    # Pulled out and put back, it is enumerated again.
    machine.command("usb-unplug", "r.1")
    machine.run_for(1)
    machine.command("usb-plug", "r.1", "script", script)
    machine.run_for(2)
    setups = re.findall(r":setup:0:([0-9a-f]{16})", machine.command("usb-log", "r.1"))
    assert any(s.startswith("0005") for s in setups)
    machine.halt()

    fields = ["-e", "usbll.pid", "-e", "usbll.crc5.status", "-e", "usbll.crc16.status"]
    rows = [line.split(",") for line in tshark(capture, "-T", "fields", "-E", "separator=,", *fields).splitlines()]
    tokens = [row for row in rows if row[1]]
    data = [row for row in rows if row[2]]
    assert len(tokens) > 1000 and len(data) > 50
    assert all(row[1] == "1" for row in tokens) and all(row[2] == "1" for row in data)
    assert tshark(capture, "-Y", "usbll.invalid_pid_sequence || usbll.invalid_pid") == ""

    # The first transfers as the analyser reassembled them: the hub's enumeration, then the device's.
    requests = tshark(capture, "-Y", "usb.setup.bRequest", "-T", "fields", "-e", "usb.setup.bRequest").split()
    assert requests[:2] == ["6", "5"] and "9" in requests


def test_every_model_is_enumerated_over_a_clean_wire(lab):
    image, floppy, iso = lab.folder / "disk.img", lab.folder / "floppy.img", lab.folder / "disc.iso"
    capture = lab.folder / "usb.pcap"
    for made in (image, floppy, iso):
        made.write_bytes(bytes(1 << 20))
    models = {
        "r.1": "keyboard",
        "r.2": "mouse",
        "r.3": f"bbb:{image},luns=2",
        "r.4": f"cbi:{floppy},ufi,cci",
        "r.5": f"cd:{iso}",
        "r.6": "usscanner:scanjet",
    }
    options = ["--card=1:TC-USB", "--usb=r:hub:ports=6", f"--usb-capture={capture}"]
    machine = lab.boot(options=options + [f"--usb={port}:{kind}" for port, kind in models.items()])
    machine.run("sleep 2")
    for port in models:
        setups = re.findall(r":setup:0:([0-9a-f]{16})", machine.command("usb-log", port))
        assert any(s.startswith("0005") for s in setups), port
    machine.halt()

    statuses = tshark(capture, "-T", "fields", "-E", "separator=,", "-e", "usbll.crc5.status", "-e", "usbll.crc16.status")
    assert set(statuses.split()) <= {"1,", ",1", ","}
    assert tshark(capture, "-Y", "usbll.invalid_pid_sequence || usbll.invalid_pid") == ""

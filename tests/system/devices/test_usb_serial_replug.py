"""Every serial adapter can be pulled out with its port open and a read asleep on it: the read ends, the
adapter detaches at once, and many such replugs leave the kernel's memory where it was."""

import re

from devices.test_usb import config, script, usb_boot
from devices.test_usb_serial import (ARK3116, CP210X, GENSA, adapter, bulk_pair, ch341, exar, ftdi,
                                     handheld, mcs7840, mct, pl2303, suntac)


def belkin():
    return adapter(0x050D, 0x0103, ["07 05 81 03 08 00 01", "07 05 82 02 40 00 00", "07 05 02 02 40 00 00"], [])


def sierra():
    interfaces = [d for n in range(2) for d in (f"09 04 {n:02x} 00 02 ff ff ff 00", *bulk_pair(n + 1))]
    configuration = config(*interfaces)
    return {"device": {"vendor": 0x1199, "product": 0x68A3},
            "configurations": [configuration[:8] + "02" + configuration[10:]],
            "rules": [{"bmRequestType": t, "bRequest": "*", "wValue": "*", "wIndex": "*", "reply": "ack"}
                      for t in (0x02, 0x21)]}


ADAPTERS = {
    "uftdi": ftdi(0x0600), "uslsa": CP210X, "uchcom": ch341(0x30), "uark": ARK3116, "ugensa": GENSA,
    "uplcom": pl2303(False), "umct": mct(0x0230), "ubsa": belkin(), "uxrcom": exar(),
    "umcs": mcs7840(0x7840, False), "uvscom": suntac("0409"), "u3g": sierra(),
    "uvisor": handheld(0x0830, 0x0001, 4, "0101" + "0000" + "00000000" + "00" + "82" + "0000" + "00" * 56,
                       bulk_pair(2) + bulk_pair(8)),
}


def test_unplug_with_a_read_asleep_on_each_adapter(lab, tmp_path):
    machine = usb_boot(lab, "r:hub")
    for driver, device in ADAPTERS.items():
        start = len(machine.log)
        machine.command("usb-plug", "r.1", "script", script(tmp_path, driver, device))
        machine.run_for(3)
        assert f"{driver}0 at uhub1 port 1" in machine.log[start:], (driver, machine.log[start:])
        machine.start("/tests/tty/port /dev/dtyU0 print 1")
        machine.expect("[print] ")
        machine.run_for(0.5)
        unplugged = machine.time
        machine.command("usb-unplug", "r.1")
        machine.finish(status=None)
        machine.run_for(1)
        assert machine.time - unplugged < 5, driver
        gone = machine.log[start:]
        assert re.search(r"ucom0: detached\n|ucom0 detached\n", gone) and f"{driver}0: detached" in gone, \
            (driver, gone)
        assert "didn't detach" not in gone, driver
    assert "panic" not in machine.log


def test_replugs_leave_memory_level(lab, tmp_path):
    machine = usb_boot(lab, "r:hub")
    files = [script(tmp_path, driver, device) for driver, device in ADAPTERS.items()]

    def replug(times):
        for n in range(times):
            machine.command("usb-plug", "r.1", "script", files[n % len(files)])
            machine.run_for(2)
            machine.run("/tests/tty/port /dev/dtyU0 speed 19200", status=None)
            machine.command("usb-unplug", "r.1")
            machine.run_for(1)

    def free_pages():
        return int(machine.guest("proc/free_pages"))

    replug(2 * len(files))  # the caches fill
    before = free_pages()
    replug(2 * len(files))
    after = free_pages()
    assert before - after < 4, (before, after)
    assert "panic" not in machine.log

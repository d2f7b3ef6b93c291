"""The AR3k firmware loader against the model of a controller without firmware: what it sends, in which
requests, and the controller coming back as one that ubt drives."""

import pytest

CARD = ["--card", "1:TC-USB:switches=9"]
FIRMWARE = "/libdata/firmware/ubt/"


def image(size, seed):
    return bytes((seed * 7 + i * 13) & 0xff for i in range(size))


def loaded(machine):
    return dict(part.split(" ", 1) for part in machine.command("ar3k-loaded", "r").split("; "))


def test_ar3011_takes_its_image_and_comes_back(lab):
    fw = image(9000, 1)
    disk = lab.root_disk({FIRMWARE + "ath3k-1.fw": fw})
    machine = lab.boot(disk, options=[*CARD, "--usb", f"r:ar3k:3011,size={len(fw)}"])
    machine.run("sleep 1")
    record = loaded(machine)
    assert record["request"] == fw[:20].hex()
    assert int(record["bulk"]) == len(fw) - 20 and int(record["total"]) == len(fw)
    assert "aubtfwl0 at uhub0" in machine.log
    assert "ubt0 at uhub0" in machine.log
    machine.run("btunit ubt0 up")
    machine.halt()


@pytest.mark.parametrize("state, files, requests", [
    (0x00, ["AthrBT_0x31010000.dfu", "ramps_0x31010000_40.dfu"], [9, 5, 1, 1, 7, 10]),
    (0x80, ["ramps_0x31010000_40.dfu"], [9, 5, 1, 7, 10]),
    (0x0e, ["AthrBT_0x31010000.dfu", "ramps_0x31010000_40.dfu"], [9, 5, 1, 1, 10]),
])
def test_ar3012_loads_by_its_state(lab, state, files, requests):
    patch, ramps = image(5000, 2), image(20, 3)
    disk = lab.root_disk({FIRMWARE + "ar3k/AthrBT_0x31010000.dfu": patch,
                          FIRMWARE + "ar3k/ramps_0x31010000_40.dfu": ramps})
    machine = lab.boot(disk, options=[*CARD, "--usb", f"r:ar3k:3012,rom=0x31010000,clock=1,state={state:#x}"])
    machine.run("sleep 1")
    record = loaded(machine)
    assert [int(r) for r in record["requests"].split()] == requests
    sizes = {"AthrBT_0x31010000.dfu": len(patch), "ramps_0x31010000_40.dfu": len(ramps)}
    assert int(record["total"]) == sum(sizes[f] for f in files)
    # The last download was the configuration, which is exactly the 20 bytes of the first request.
    assert record["request"] == ramps.hex()
    assert "ubt0 at uhub0" in machine.log
    machine.halt()


def test_missing_image_and_later_releases(lab):
    machine = lab.boot(options=[*CARD, "--usb", "r:ar3k:3012,rom=0x31010000,clock=1"])
    machine.run("sleep 1")
    assert "aubtfwl0: 'ar3k/AthrBT_0x31010000.dfu' open fail 2\n" in machine.log
    assert "ubt0" not in machine.log
    machine.halt()
    machine = lab.boot(options=[*CARD, "--usb", "r:ar3k:3012,release=2"])
    assert "aubtfwl0" not in machine.log
    machine.halt()


def test_unplugging_during_the_load_at_start_up(lab):
    """The load runs in a thread of its own after the root is mounted: the controller's detach waits for it,
    and the load, finding the device gone, gives up."""
    fw = image(400000, 1)
    disk = lab.root_disk({FIRMWARE + "ath3k-1.fw": fw})
    machine = lab.power_on(disk, options=[*CARD, "--usb", f"r:ar3k:3011,size={len(fw)}"])
    machine.expect("root file system type")
    machine.run_for(0.05)
    machine.command("usb-unplug", "r")
    machine.await_shell()
    machine.run("sleep 1")
    assert "aubtfwl0: xfer failed" in machine.log and "aubtfwl0: detached" in machine.log
    assert "ubt0" not in machine.log
    machine.halt()

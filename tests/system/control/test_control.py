"""Device control, the configuration editor, monitoring, firmware and verified exec."""

import hashlib
import plistlib
import re

import pytest

from machine import TEST_TREE

EPERM, ENOENT, EINVAL = 1, 2, 22
DRVCTL_COMMAND = 0xC008447D
ENVSYS_GET, ENVSYS_SET, ENVSYS_REMOVE = 0xC0084500, 0xC0084501, 0xC0084502
VERIEXEC_LOAD, VERIEXEC_DELETE, VERIEXEC_QUERY, VERIEXEC_DUMP = 0x80085801, 0x80085803, 0xC0085804, 0x40085805
VERIEXEC_FLUSH = 0x20005806


def requests(*lists):
    return b"".join(plistlib.dumps(one) + b"\0" for one in lists)


def ask(machine, device, request, file="", status=0):
    answer = machine.run(f"/tests/control/plist /dev/{device} {request} {file}", status=status)
    return plistlib.loads(answer.encode()) if "<plist" in answer else None


def test_drvctl(lab):
    query = {"drvctl-command": "get-properties", "drvctl-arguments": {"device-name": "sd1"}}
    machine = lab.boot(lab.root_disk({"/query": requests(query)}), lab.disk())
    answer = ask(machine, "drvctl", DRVCTL_COMMAND, "/query")
    assert answer["drvctl-error"] == 0
    assert answer["drvctl-result-data"]["disk-info"]["geometry"]["sector-size"] == 512
    machine.guest("control/devices", "idle_disk_is_detached_and_found_again")


def test_configuration_editor(lab):
    machine = lab.power_on(flags="ac")
    for command, answer in [
        ("disable -1", "Unknown"),
        ("disable 100000", "Unknown devno"),
        ("frobnicate", "Unknown command"),
        ("disable sd", re.compile(r"sd\* disabled")),
        ("find sd*", re.compile(r"sd\* at scsibus\? disable target \? lun \?")),
        ("disable dz", "disabled"),
        ("enable dz", "enabled"),
        ("quit", "Continuing..."),
    ]:
        machine.expect("uc> ")
        machine.send(command + "\r")
        machine.expect(answer)
    machine.expect("root device")
    assert "scsibus0 at" in machine.log and "dz0 at" in machine.log and "sd0 at" not in machine.log


@pytest.mark.parametrize("reboots", [0, 1])
def test_watchdog(machine, reboots):
    machine.guest("control/devices", "tickled_watchdog_stays_quiet")
    machine.run(f"sysctl hw.swwdog.reboot={reboots}")
    machine.guest("control/devices", "watchdog_is_left_alone")
    machine.expect("2 second timer expired", 3)
    machine.expect("rebooting" if reboots else "panic: watchdog timer expired")


def test_watchdog_module(machine):
    machine.guest("control/devices", "watchdog_requests_are_checked")
    machine.guest("control/devices", "watchdog_comes_back_with_its_module")
    assert machine.log.count("swwdog0: software watchdog initialized") == 3


def test_monitoring_minors(machine):
    machine.guest("control/devices", "only_power_events_are_read")


def test_sensor(lab):
    files = {
        "/limit": requests({"thermo0": [{"index": "sensor0", "critical-max": 400_000_000}]}),
        "/stray": requests({"thermo0": [{"index": "sensor1", "critical-max": 1}]}),
        "/reset": requests({"envsys-remove-props": True}),
    }
    machine = lab.boot(lab.root_disk(files), kernel="TEST")
    sensor = lambda: ask(machine, "sysmon", ENVSYS_GET)["thermo0"][0]

    machine.run("sysctl debug.run_test=plug_in_thermometer")
    assert sensor().items() >= {"description": "core", "cur-value": 300_000_000, "state": "valid"}.items()
    ask(machine, "sysmon", ENVSYS_SET, "/stray", status=EINVAL)
    ask(machine, "sysmon", ENVSYS_SET, "/limit")
    machine.guest("control/devices", "crossing_a_limit_is_reported_once")
    assert sensor()["critical-max"] == 400_000_000

    # Without a daemon the kernel says it itself.
    machine.run("sysctl debug.thermometer=300000000")
    machine.expect("thermo0: normal state on 'core'")
    ask(machine, "sysmon", ENVSYS_REMOVE, "/reset")
    assert "critical-max" not in sensor()
    machine.run("sysctl debug.run_test=unplug_thermometer")
    assert ask(machine, "sysmon", ENVSYS_GET) == {}
    machine.guest("control/devices", "sensors_wait_for_their_service", seconds=60)


def test_pins_and_firmware(lab):
    machine = lab.boot(lab.root_disk({"/second/demo/image": "firmware"}), kernel="TEST")
    machine.run("sysctl debug.run_test=plug_in_pins")
    machine.guest("control/devices", "write_shows_on_the_pin")
    machine.run("sysctl debug.run_test=drivers_claim_pins")

    assert "Invalid argument" in machine.run("sysctl hw.firmware.path=/first:second", status=1)
    machine.run("sysctl hw.firmware.path=/first:/second")
    machine.run("sysctl debug.run_test=load_firmware")


def test_verified_exec(lab):
    program = (TEST_TREE / "bin/echo").read_bytes()
    programs = ["/intact", "/altered", "/grown", "/mapped", "/layered"]
    files = {f"/data/{i}": b"%d" % i for i in range(298)} | {"/kept": b"kept"}
    files |= {path: program for path in programs}
    entries = [
        {"file": path, "fp-type": "SHA256", "fp": hashlib.sha256(content).digest(), "keep-filename": True,
         "entry-type": 1 if path in programs else 4}
        for path, content in files.items()
    ]
    files = {path: (content, 0o755) for path, content in files.items()}
    files |= {"/altered": (program + b"!", 0o755), "/data/7": "eight"}
    files |= {"/entries": requests(*entries), "/one": requests({"file": "/data/9"})}
    machine = lab.boot(lab.root_disk(files))

    ask(machine, "veriexec", VERIEXEC_LOAD, "/entries")
    assert ask(machine, "veriexec", VERIEXEC_QUERY, "/one")["fp"] == hashlib.sha256(b"9").digest()
    ask(machine, "veriexec", VERIEXEC_DELETE, "/one")
    ask(machine, "veriexec", VERIEXEC_QUERY, "/one", status=ENOENT)
    ask(machine, "veriexec", VERIEXEC_DELETE, "/one", status=ENOENT)
    assert machine.sysctl("kern.veriexec.count.table0.nentries") == len(entries) - 1
    assert len(ask(machine, "veriexec", VERIEXEC_DUMP)) == len(entries) - 1
    ask(machine, "veriexec", VERIEXEC_FLUSH)
    assert ask(machine, "veriexec", VERIEXEC_DUMP) == []
    ask(machine, "veriexec", VERIEXEC_LOAD, "/entries")
    assert "learning" in machine.run("/altered learning")

    machine.run("sysctl kern.veriexec.strict=1")
    assert machine.run("/intact yes") == "yes\n"
    assert machine.run("cat /data/297") == "297"
    for command in ["/altered", "cat /data/7", "rm /intact", "sysctl kern.veriexec.strict=0"]:
        assert "not permitted" in machine.run(command, status=None)
    ask(machine, "veriexec", VERIEXEC_LOAD, "/entries", status=EPERM)

    # A verdict does not outlast a write, whichever way it comes.
    machine.run("echo >> /intact")
    assert "not permitted" in machine.run("/intact", status=None)
    machine.guest("control/fingerprints", "program_grown_by_name_is_checked_again")
    machine.guest("control/fingerprints", "program_changed_through_a_mapping_is_checked_again")
    machine.guest("control/fingerprints", "program_written_through_a_loopback_mount_is_checked_again")
    machine.guest("control/fingerprints", "fingerprinted_file_keeps_its_size")


def test_buttons_and_a_flat_battery(lab):
    machine = lab.boot(kernel="TEST")
    machine.guest("control/devices", "daemon_hears_the_lid")
    machine.guest("control/devices", "a_full_queue_leaves_the_event_to_the_kernel")
    assert re.search(r"event 0 lost; queue full\n[^\n]*lid0: lid closed\.\n", machine.log)
    assert "WARNING: 3 power events lost by exiting daemon\n" in machine.log
    assert "lid0: lid closed." in machine.run("sysctl debug.run_test=close_lid")
    machine.start("sysctl debug.run_test=plug_in_flat_battery")
    machine.expect("sysmon: LOW POWER! SHUTTING DOWN.", 120)
    assert machine.wait_exit() == "halted"
    machine.close()
    machine.disks[0].check("--clean")

"""The simulator's controls, with the real kernel running."""

import pytest

from machine import pattern


def test_runs_are_repeatable_and_skip_idle_time(lab):
    def session():
        machine = lab.boot()
        machine.run("ls /bin | cat > /tmp/list; sleep 20")
        return machine.log, machine.counters()

    log, counters = session()
    assert (log, counters) == session()
    assert counters["idle_cycles"] > 0.8 * 20 * counters["hz"] and counters["load_delay_hazards"] == 0


@pytest.mark.parametrize("write_cache", [True, False])
def test_a_power_cut_drops_what_was_not_flushed(lab, write_cache):
    disk = lab.blank_disk(1 << 20)
    root = lab.root_disk({"/data": pattern(8192, 1)})
    machine = lab.boot(root, disk, options=[] if write_cache else ["--no-write-cache"])
    machine.cut_power(at_write=1, disk=1)
    machine.send("cat /data > /dev/rsd1c\r")
    assert machine.wait_exit() == "power-cut"
    machine.close()
    assert disk.path.read_bytes()[:512] == (bytes(512) if write_cache else pattern(512, 1))


def test_profile(machine):
    before = machine.counters()["instructions"]
    machine.start_profile()
    machine.run("echo hello")
    profile = machine.stop_profile()
    assert sum(profile.values()) == pytest.approx(machine.counters()["instructions"] - before, rel=0.01)
    assert profile["ttwrite"] > 0 and profile["[user]"] > 0


def test_chosen_sectors_fail(lab):
    machine = lab.boot(lab.root_disk({"/data": pattern(8192, 1)}), lab.blank_disk(1 << 16))
    machine.fail_disk("write", first=100, count=1, disk=1)
    machine.run("cat /data > /dev/rsd1c")
    machine.fail_disk("write", first=3, count=1, disk=1)
    assert "Input/output error" in machine.run("cat /data > /dev/rsd1c", status=1)
    machine.heal_disk(1)
    machine.run("cat /data > /dev/rsd1c")
    machine.fail_disk("read", first=3, count=1, disk=1)
    assert "Input/output error" in machine.run("cat /dev/rsd1c > /dev/null", status=1)

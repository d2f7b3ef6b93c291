"""A journalled load on the second disk, cut off at one of its writes, and what must hold after the replay."""

import re

from decsim import Simulator
from machine import pattern
from ffs.volume import boot_with, checksum, finish, volume

FORMATS = {"ufs1": ("--log-space", 2), "ufs2": ("--ufs2", "--user-quota")}


def cut_during_load(machine, at_write, keep):
    """Cuts the power at that write of the second disk while the crash load runs, keeping `keep` of its write
    cache; the files the load called safe, by name, with what they must hold."""
    machine.cut_power(at_write, seed=keep, disk=1)
    try:
        # A load that a failing disk stopped with EIO has done its part: what it called safe must hold.
        machine.expect("stopped by an error\n", seconds=300)
        machine.cut_power(seed=keep)
    except AssertionError:
        if machine.state != "power-cut":
            raise
    machine.close()
    return {f"/{name}": pattern(int(size), int(n))
            for name, n, size in re.findall(r"safe (\S+) (\d+) (\d+)\n", machine.log)}


def survives_power_cut(lab, options, at_write, failures=(), load=1, kept=None, replay_cut=None):
    """The checker is silent after the next mount, and every file that was fsynced is whole; also when some
    reads and writes failed meanwhile, each (operation, first sector, count, times). `load` seeds the load;
    `kept` says how much of the disk's write cache survives (by default, as `at_write` chooses); with
    `replay_cut` the power is cut again at that write of the first replay."""
    disk = volume(lab, None, *options, size=32)
    machine = boot_with(lab, disk)
    machine.start(f"/tests/ffs/crash_load log {load}")
    machine.expect("loaded\n")
    for failure in failures:
        machine.fail_disk(*failure, disk=1)
    if kept is None:
        keep = at_write if at_write % 2 else 0
    else:
        keep = {"none": 0, "some": at_write | 1, "all": Simulator.KEEP_EVERY_SECTOR}[kept]
    safe = cut_during_load(machine, at_write, keep)

    if replay_cut:
        machine = boot_with(lab, disk)
        machine.start("mount -o log /dev/sd1a /mnt")
        machine.cut_power(replay_cut, disk=1)
        try:
            machine.finish(seconds=120, status=None)
            machine.halt()
        except AssertionError:
            if machine.state != "power-cut":
                raise
        machine.close()

    # A read-only mount replays to memory alone, and sees what the real replay will leave.
    crashed = disk.path.read_bytes()
    machine = boot_with(lab, disk, mount="ro")
    seen = machine.guest("ffs/walk", "/mnt")
    assert disk.path.read_bytes() == crashed
    machine.run("mount -u -o rw,log /mnt" if at_write % 3 else "umount /mnt; mount -o log /dev/sd1a /mnt")
    finish(machine, disk)
    for path, content in safe.items():
        assert f".{path} 100644 {len(content)} {checksum(content)}\n" in seen
        assert disk.read(path) == content
    return len(safe)

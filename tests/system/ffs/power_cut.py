"""A journalled load on the second disk, cut off at one of its writes, and what must hold after the replay."""

import re

from machine import pattern
from ffs.volume import boot_with, checksum, finish, volume

FORMATS = {"ufs1": ("--log-space", 2), "ufs2": ("--ufs2", "--user-quota")}


def survives_power_cut(lab, options, at_write, failures=()):
    """The checker is silent after the next mount, and every file that was fsynced is whole; also when some
    reads and writes failed meanwhile, each (operation, first sector, count, times)."""
    disk = volume(lab, None, *options, size=32)
    machine = boot_with(lab, disk)
    machine.start("/tests/ffs/crash_load log")
    machine.expect("loaded\n")
    for failure in failures:
        machine.fail_disk(*failure, disk=1)
    machine.cut_power(at_write, seed=at_write if at_write % 2 else 0, disk=1)
    assert machine.wait_exit(300) == "power-cut", "the load stopped before the power was cut"
    machine.close()
    safe = {f"/kept{n}": pattern(int(size), int(n)) for n, size in re.findall(r"safe (\d+) (\d+)\n", machine.log)}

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

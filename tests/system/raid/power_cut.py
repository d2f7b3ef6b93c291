"""A journalled load on an array that configures itself at boot, the power cut at one write of a component,
and what must hold after the next boot: the parity map names the dirty regions, the rewrite leaves every
parity unit and mirror right, and the file system is whole with every file that was fsynced."""

import re
import time

from decsim import Simulator
from machine import BUILD, Disk, pattern, tool
from raid import layout

MB = 1 << 20
SECTOR = layout.SECTOR
ARRAYS = {"level5": ("5", 3, 9 * MB), "level1": ("1", 2, 17 * MB)}
VOLUME_MB = 16
SU = 32


def array_disks(lab, level, n, size):
    volume = lab.disk({}, "--no-dev", "--swap", 0, "--log-space", 2, size=VOLUME_MB - 2)
    images = layout.lay_out(volume.path.read_bytes(), level, n, SU, size // SECTOR, serial=21, autoconfigure=1)
    disks = []
    for image in images:
        disk = lab.blank_disk(size)
        tool(BUILD / "mkimage", disk, "--raid-component", size)
        data = bytearray(disk.path.read_bytes())
        data[SECTOR:] = image[SECTOR:]
        disk.path.write_bytes(data)
        disks.append(disk)
    return disks


def wait_for(machine, command, text, tries=120):
    for _ in range(tries):
        if text in machine.run(command, status=None):
            return
        machine.run("sleep 1")
    raise AssertionError(f"{command!r} never printed {text!r}")


def survives_power_cut(lab, kind, at_write, load=1, kept="none"):
    level, n, size = ARRAYS[kind]
    disks = array_disks(lab, level, n, size)
    machine = lab.boot(lab.root_disk(), *disks)
    machine.start(f"/tests/ffs/crash_load log {load} /dev/raid0a")
    machine.expect("loaded\n")
    keep = {"none": 0, "some": at_write | 1, "all": Simulator.KEEP_EVERY_SECTOR}[kept]
    machine.cut_power(at_write, seed=keep, disk=1)
    try:
        machine.expect("stopped by an error\n", seconds=300)
        machine.cut_power(seed=keep)
    except AssertionError:
        if machine.state != "power-cut":
            raise
    machine.close()
    safe = {f"/{name}": pattern(int(size), int(number))
            for name, number, size in re.findall(r"safe (\S+) (\d+) (\d+)\n", machine.log)}

    machine = lab.boot(lab.root_disk(), *disks)
    assert "raid0: RAID Level" in machine.log
    status = machine.run("parvane map raid0 status")
    assert re.search(r"dirty: \d", status), status  # the writes of the last cooldown
    machine.run("parvane parity raid0 rewrite")
    wait_for(machine, "parvane parity raid0", "parity is clean")
    machine.run("mount -o log /dev/raid0a /mnt && umount /mnt")
    machine.halt()

    images = [bytearray(disk.path.read_bytes()) for disk in disks]
    columns = layout.by_column(images)
    sectors = ((size // SECTOR - layout.DATA_START) // SU) * SU
    assert layout.bad_stripes(columns, level, n, SU, sectors) == []
    volume = Disk(lab.folder / f"assembled-{time.monotonic_ns()}.img")
    volume.path.write_bytes(layout.assemble(columns, level, n, SU, sectors)[:VOLUME_MB * MB])
    assert volume.check() == ""
    for path, content in safe.items():
        assert volume.read(path) == content, path
    return len(safe)

"""A journalled load on an array that configures itself at boot, the power cut at one write of a component,
and what must hold after the next boot: the parity map names the dirty regions, the rewrite reads those
regions alone and leaves every parity unit and mirror right, also while a file is written during it, and the
file system is whole with every file that was fsynced."""

import re
import time

from decsim import Simulator
from ffs.power_cut import cut_during_load
from machine import BUILD, Disk, pattern, tool
from raid import layout

MB = 1 << 20
SECTOR = layout.SECTOR
ARRAYS = {"level5": ("5", 3, 9 * MB), "level1": ("1", 2, 17 * MB)}
VOLUME_MB = 16
SU = 32
REGIONS = 256  # of the parity map: a few stripes each, so that a load leaves most of them clean
DURING = 96 * 1024  # the file written while the parity is rewritten
READS = {0x08: (1, 3, 4), 0x28: (2, 4, 7)}  # READ(6) and READ(10): where the block number and length are


def array_disks(lab, level, n, size):
    volume = lab.disk({}, "--no-dev", "--swap", 0, "--log-space", 2, size=VOLUME_MB - 2)
    images = layout.lay_out(volume.path.read_bytes(), level, n, SU, size // SECTOR, serial=21, autoconfigure=1,
                            pm_flags=3, pm_tick_ms=40000, pm_cooldown=8, pm_regions=REGIONS)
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


def component_reads(machine, target):
    """(first sector, count) of every read a SCSI target received since the last call."""
    reads = []
    for text in machine.command("scsi-log", target).split():
        cdb = bytes.fromhex(text)
        if cdb[0] in READS:
            at, width, length = READS[cdb[0]]
            first = int.from_bytes(cdb[at:at + width], "big") & (0x1FFFFF if cdb[0] == 0x08 else ~0)
            count = int.from_bytes(cdb[length:length + (1 if cdb[0] == 0x08 else 2)], "big")
            reads.append((first, count))
    return reads


def survives_power_cut(lab, kind, at_write, load=1, kept="none", write_during_rewrite=False):
    level, n, size = ARRAYS[kind]
    disks = array_disks(lab, level, n, size)
    machine = lab.boot(lab.root_disk(), *disks)
    machine.start(f"/tests/ffs/crash_load log {load} /dev/raid0a")
    machine.expect("loaded\n")
    keep = {"none": 0, "some": at_write | 1, "all": Simulator.KEEP_EVERY_SECTOR}[kept]
    safe = cut_during_load(machine, at_write, keep)

    during = pattern(DURING, load)
    machine = lab.boot(lab.root_disk({"/during": during}), *disks)
    assert "raid0: RAID Level" in machine.log
    status = machine.run("parvane map raid0 status")
    regions = re.search(r"regions (\d+) region size (\d+)", status)
    assert regions and int(regions.group(1)) == REGIONS, status
    region_size = int(regions.group(2))
    dirty = {int(r) for r in re.search(r"^dirty:(.*)$", status, re.M).group(1).split()}
    assert dirty, status  # the writes of the last cooldown
    if write_during_rewrite:
        machine.run("mount -o log /dev/raid0a /mnt && (cp /during /mnt/during; sync) & parvane parity raid0 rewrite; "
                    "wait")
        wait_for(machine, "parvane parity raid0", "parity is clean")
        machine.run("umount /mnt")
    else:
        for target in range(1, n + 1):
            component_reads(machine, target)
        machine.run("parvane parity raid0 rewrite")
        wait_for(machine, "parvane parity raid0", "parity is clean")
        # Whatever the rewrite read lies in a region the map named; the label area comes first.
        stripe_sectors = layout.data_columns(level, n) * SU
        for target in range(1, n + 1):
            for first, count in component_reads(machine, target):
                if first >= layout.DATA_START:
                    for row in {(first - layout.DATA_START) // SU, (first + count - 1 - layout.DATA_START) // SU}:
                        assert row * stripe_sectors // region_size in dirty, (target, first, count, sorted(dirty))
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
    if write_during_rewrite:
        assert volume.read("/during") == during
    return len(safe)

"""A writable log-structured volume whose power goes at one of the writes of a load, and what must hold
afterwards: the image passes the checker for its last complete checkpoint, mounts, and the next writable
mount and unmount leave it clean."""

import re

import pytest

from decsim import Simulator
from ffs.volume import DEVICE
from lfs.volume import cat, check, lfs_volume, summary
from machine import pattern

MEMORY = 32
# A run of checkpoints, or a thousand delayed writes of a file's blocks with a checkpoint behind them.
LOADS = {
    "syncs": ("GENERIC_USB", "for i in $(seq 200); do sync; done; echo loaded"),
    "blocks": ("TEST", "sysctl debug.run_test=lfs_many_delayed_writes_are_flushed; echo loaded"),
    "appends": ("GENERIC_USB", "for i in $(seq 60); do cat /mnt/src >> /mnt/scratch; sync; done; echo loaded"),
}
# What the appends add each time: some whole blocks and a fragment tail.
SOURCE = bytes((at * 29 + at // 509) & 0xFF for at in range(9000))
KEPT = {"none": lambda at_write: 0, "some": lambda at_write: at_write | 1, "all": lambda _: Simulator.KEEP_EVERY_SECTOR}


def checker_is_silent(disk, *options):
    status, output = check(disk, *options)
    assert status == 0 and not output.strip(), output


def survives_power_cut(lab, form, at_write, load="syncs", kept="none"):
    """True when the power went during the load, False when the load ended first."""
    files = {"/a/file": "text", "/scratch": ""}
    if load == "appends":
        files["/src"] = SOURCE
    disk = lfs_volume(lab, form, files)
    kernel, command = LOADS[load]
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY, kernel=kernel)
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    machine.cut_power(at_write, seed=KEPT[kept](at_write), disk=1)
    machine.start(command)
    cut = True
    try:
        machine.expect("loaded\n", seconds=600)
        cut = False
    except AssertionError:
        if machine.state != "power-cut":
            raise
    machine.close()
    if not cut:
        return False
    checker_is_silent(disk)
    if load == "appends":  # what the checkpoint kept of the appends is whole, though it may end inside one
        scratch = cat(disk, "/scratch")
        assert scratch == (SOURCE * (len(scratch) // len(SOURCE) + 1))[: len(scratch)], len(scratch)
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    assert machine.run("cat /mnt/a/file") == "text"
    machine.run("umount /mnt")
    machine.close()
    checker_is_silent(disk, "--clean")
    return True


def cuts_during(lab, form, writes, load, kept="none"):
    for at_write in writes:
        if not survives_power_cut(lab, form, at_write, load, kept):
            pytest.fail(f"the {load} ended before write {at_write}")


def names_survive_power_cut(lab, form, at_write, seed=1):
    """A load that makes, links, renames and removes names and fsyncs files, cut at one of its writes: the
    image passes the checker, every file called safe is whole, and the next writable mount frees the file
    that was open without a name."""
    disk = lfs_volume(lab, form, size=16)
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.start(f"/tests/ffs/crash_load lfs {seed}")
    machine.expect("loaded\n")
    machine.cut_power(at_write, seed=at_write if at_write % 2 else 0, disk=1)
    try:
        machine.expect("stopped by an error\n", seconds=300)
        machine.cut_power()
    except AssertionError:
        if machine.state != "power-cut":
            raise
    machine.close()
    safe = {f"/{name}": pattern(int(size), int(n)) for name, n, size in re.findall(r"safe (\S+) (\d+) (\d+)\n", machine.log)}
    checker_is_silent(disk)
    for path, contents in safe.items():
        assert cat(disk, path) == contents, path
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt; umount /mnt")
    machine.close()
    checker_is_silent(disk, "--clean")
    assert summary(disk)["orphans"] == 0
    return len(safe)

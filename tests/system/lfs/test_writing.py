"""Writable mounts: the segment writer, checkpoints and their superblocks, judged by the checker."""

import pytest

from ffs.volume import DEVICE
from lfs.damage import Image
from lfs.volume import FORMS, check, lfs_volume

MEMORY = 32


def mount_writable(lab, disk, **options):
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY, **options)
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    return machine


def clean(disk):
    status, output = check(disk, "--clean")
    assert status == 0 and not output.strip(), output


@pytest.mark.parametrize("form", FORMS)
def test_a_mount_without_changes_is_left_clean(lab, form):
    disk = lfs_volume(lab, form, {"/a/file": "text", "/b": "more"})
    machine = mount_writable(lab, disk)
    image = Image(disk)
    assert image.sb("pflags") & 1 == 0, "PF_CLEAN stays set while mounted"
    assert machine.run("cat /mnt/a/file") == "text"
    machine.run("sync")
    machine.run("umount /mnt")
    assert image.sb("pflags") & 1 == 1
    clean(disk)
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    assert machine.run("cat /mnt/b") == "more"
    machine.run("umount /mnt")
    machine.halt()
    clean(disk)

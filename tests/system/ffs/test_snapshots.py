"""Snapshots that a file system keeps in its own files."""

import re
import subprocess

import pytest

from ffs.volume import SMALL_BLOCKS, Image, boot_with, finish, volume
from machine import BUILD

KERNEL_MESSAGE = re.compile(r"\[\s*\d+\.\d+\] ")


def space_on_volume(machine):
    """df's line for the volume; a kernel message that the console printed meanwhile is passed over."""
    return [line for line in machine.run("sync; df").splitlines() if not KERNEL_MESSAGE.match(line)][-1]


@pytest.mark.parametrize(
    "mount, options, removal",
    [
        ("rw", SMALL_BLOCKS, (1, 2)),
        ("rw", ("--ufs2", "--user-quota"), (2, 1)),
        ("log", ("--ufs2", *SMALL_BLOCKS), (1, 2)),
        ("log", ("--log-space", 1), (2, 1)),
    ],
)
def test_snapshots_keep_the_past_and_give_their_space_back(lab, tmp_path, mount, options, removal):
    disk = volume(lab, None, *options, size=8)
    machine = boot_with(lab, disk, mount)
    machine.guest("ffs/snapshots", "write 3")
    free = space_on_volume(machine)
    machine.guest("ffs/snapshots", "write 1 take 1 write 2 take 2 write 4 verify 1 verify 2 export 2")
    finish(machine, disk)

    # The image is a sound file system: without the older snapshot's blocks, the nameless files or the log.
    # Its quota files, which a read-only mount never opens, still count the nameless files.
    image = tmp_path / "image"
    image.write_bytes(machine.disks[0].read("/image2").ljust(disk.path.stat().st_size, b"\0"))
    done = subprocess.run([BUILD / "checkimage", image], capture_output=True, text=True)
    assert [line for line in (done.stdout + done.stderr).splitlines() if "quota of id" not in line] == []

    machine = boot_with(lab, disk, mount)
    machine.guest("ffs/snapshots", "write 5 verify 1 verify 2")
    first, second = removal
    machine.run(f"rm /mnt/snapshot{first}")
    machine.guest("ffs/snapshots", f"write 6 write 3 verify {second}")
    machine.run(f"rm /mnt/snapshot{second}")
    assert space_on_volume(machine) == free
    finish(machine, disk)


def test_a_snapshot_without_room_leaves_an_ordinary_file(lab):
    disk = volume(lab, {"/ballast": b"x" * 1_600_000}, size=2)
    machine = boot_with(lab, disk, mount="rw")
    machine.guest("ffs/snapshots", "crowd 0")
    finish(machine, disk)


def test_a_listed_snapshot_that_no_longer_maps_the_volume_is_left_out(lab):
    """A snapshot that has lost its first indirect block, to one garbled word of its inode, would fail nearly every
    write in the copy that the write asks of it, and leave blocks and inodes lost: the mount leaves it out."""
    disk = volume(lab, None, size=8)
    machine = boot_with(lab, disk, "rw")
    machine.guest("ffs/snapshots", "write 1 take 1")
    machine.halt()
    image = Image(disk)
    image.put(image.inode(disk.files()["/snapshot1"]) + 88, 0)  # a UFS1 inode's first indirect block

    machine = boot_with(lab, disk, "rw")
    machine.run("cp /bin/sh /mnt/copy; mkdir /mnt/d; touch /mnt/d/new")
    assert "does not map the file system" in machine.log
    machine.halt()
    assert disk.read("/copy") == machine.disks[0].read("/bin/sh")


# Only the syncer may write the pages of the file whose blocks the snapshot has yet to save, and the writer
# waits for them: it must not wait for the file's turn on the syncer's wheel, 30 s apart, which took the flood
# 130 to 220 s. Memory that a file in /tmp holds for good leaves it only a few pages at a time, and the reading
# of the snapshot afterwards just as little room. A buffer cache that keeps more for itself leaves the page
# daemon less to take; what it gives up then must reach the reader at once, not after its pools' empty pages
# have idled for seconds, which took the flood about 135 s where it now takes about 35.
@pytest.mark.parametrize("taken_pages, kept_kb", [(0, 0), (16, 0), (0, 128), (0, 256)])
def test_overwriting_more_than_memory_and_the_log_hold(lab, taken_pages, kept_kb):
    disk = volume(lab, size=32)
    machine = boot_with(lab, disk, mount="log", memory=8)
    if taken_pages:
        machine.run(f"dd if=/dev/zero of=/tmp/taken bs=4k count={taken_pages}")
    if kept_kb:
        machine.run(f"sysctl -w vm.bufmem_lowater={machine.sysctl('vm.bufmem_lowater') + kept_kb * 1024}")
    machine.guest("ffs/snapshots", "flood 10", seconds=60)
    finish(machine, disk)

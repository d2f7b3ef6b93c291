"""Several processes at once, with snapshots being taken, the power failing and the disk refusing."""

import pytest

from ffs.volume import SMALL_BLOCKS, Image, boot_with, finish, volume

QUOTAS = ("--user-quota", "--group-quota")
CLEAN_FLAG = 209


@pytest.mark.parametrize(
    "seed, mount, options, size, snapshots",
    [
        (1, "rw", ("--ufs2", *QUOTAS), 3, ""),
        (2, "log,discard", ("--log-space", 1), 3, ""),
        (3, "async", SMALL_BLOCKS, 24, "snapshots"),
        (21, "log", (*SMALL_BLOCKS, *QUOTAS), 24, "snapshots"),
    ],
)
def test_a_crowd_leaves_the_file_system_sound(lab, seed, mount, options, size, snapshots):
    disk = volume(lab, None, *options, size=size)
    # The general kernel leaves 8 MB too little for a crowd on a machine without swap: it runs on 10 MB.
    machine = boot_with(lab, disk, mount, memory=10)
    machine.inject_interrupts(seed, 20000)
    machine.guest("ffs/crowd", seed, 500, snapshots)
    finish(machine, disk)


# On 8 MB the general kernel now leaves about 2.2 MB, and a crowd among snapshots can keep the page daemon
# turning without end before the cut comes (a fault of the paging code still open): these run on 10 MB.
@pytest.mark.parametrize("at_write", [150, 500, 900, 1300])
def test_a_power_cut_among_snapshots(lab, at_write):
    disk = volume(lab, None, *QUOTAS, size=24)
    machine = boot_with(lab, disk, mount="log", memory=10)
    machine.start(f"/tests/ffs/crowd {at_write} 100000 snapshots")
    machine.cut_power(at_write, seed=at_write, disk=1)
    assert machine.wait_exit(600) == "power-cut"
    machine.close()
    finish(boot_with(lab, disk, mount="log"), disk)


def test_lost_metadata_leaves_the_file_system_marked(lab):
    disk = volume(lab)
    image = Image(disk)
    machine = boot_with(lab, disk, mount="async")
    machine.run("mkdir /mnt/directory")
    machine.fail_disk("write", first=image.group(0) // 512, count=1, disk=1)
    machine.run("cp /bin/sh /mnt/sh; sync; sleep 1")
    machine.heal_disk(1)
    machine.halt()
    assert image.get(image.superblock + CLEAN_FLAG, "B") == 0

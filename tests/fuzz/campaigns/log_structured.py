"""Log-structured volumes whose metadata a disk has garbled at random: mounting, reading and writing them must
fail cleanly, never stop the kernel, and leave the root file system sound."""

import random

from campaign import campaign
from campaigns.file_systems import garble, mount_and_work, tree_of_files
from ffs.volume import DEVICE
from lfs.damage import Image
from lfs.volume import FORMS, lfs_volume, listing, make_tree, quiet

FILES = tree_of_files(400_000, 300_000, 60)
WORK = [
    "/tests/ffs/walk /mnt",
    "cat /mnt/small /mnt/big /mnt/sparse > /dev/null",
    "ls -l /mnt /mnt/d /mnt/d/e",
    "cp /mnt/big /tmp/big",
    "/tests/lfs/volume names /mnt/d/e",
    "/tests/lfs/volume statvfs /mnt",
]


def places(image, paths, dice):
    """Where metadata lies: both superblocks, the index file, inode blocks, directories and an indirect block."""
    yield 8192, 512
    yield image.sb("sboffs1") * image.unit, 512
    for block in range(image.sb("cleansz") + image.sb("segtabsz") + 1):
        yield image.ifile_block(block), image.bsize
    for path in ("/", "/d/e", "/big", dice.choice(list(paths))):
        number = paths[path]
        yield image.inode(number), image.inode_size
        first = image.get(image.pointer(number, 0), image.address)
        if first:
            yield image.frag(first), image.fsize
    single = image.get(image.pointer(paths["/big"], 12), image.address)
    yield image.frag(single), image.bsize


def damaged_volume(lab, dice):
    """A volume of FILES in one of the forms with its metadata garbled, and how many bytes were."""
    disk = lfs_volume(lab, dice.choice(list(FORMS)), FILES)
    paths = listing(disk)
    image = Image(disk)
    found = list(places(image, paths, dice))  # before anything is garbled
    return disk, garble(image, found, dice, 0.4, disk.path.stat().st_size)


def work_on(lab, disk, options, commands):
    """How many of the commands had to be interrupted, and whether the volume mounted at all."""
    machine = lab.boot(lab.root_disk(), disk)
    outcome = mount_and_work(machine, f"mount -t lfs {options} {DEVICE} /mnt", commands)
    machine.disks[0].check()
    return outcome


@campaign(short=3, long=300)
def damaged_log_structured_volumes(lab, seed):
    dice = random.Random(seed)
    disk, flips = damaged_volume(lab, dice)
    interrupted, _ = work_on(lab, disk, "-o ro", dice.sample(WORK, dice.randint(3, len(WORK))))
    return {"bytes garbled": flips, "commands interrupted": interrupted}


# What a writable mount adds: look-ups of names that are not there, new blocks, removals and checkpoints.
WRITES = [
    "cp /mnt/big /mnt/d/copy",
    "mkdir -p /mnt/d/new/deeper",
    "mv /mnt/d/e/7 /mnt/d/new/seven",
    "rm -r /mnt/d/e",
    "cp /mnt/sparse /mnt/fill; ls -l /mnt /mnt/d",
    "dd if=/dev/zero of=/mnt/zeros bs=8k count=100",
    "sync",
]


@campaign(short=3, long=300)
def damaged_writable_log_structured_volumes(lab, seed):
    """The same damage under a writable mount: the writer must not take the garbled places for its own."""
    dice = random.Random(seed)
    disk, flips = damaged_volume(lab, dice)
    commands = dice.sample(WORK + WRITES, dice.randint(3, len(WORK + WRITES)))
    interrupted, mounted = work_on(lab, disk, "", commands)
    return {"bytes garbled": flips, "commands interrupted": interrupted, "writable mounts": int(mounted)}


@campaign(short=3, long=300)
def failing_log_structured_reads(lab, seed):
    """Sectors that fail to read: mounting and reading give errors, never a panic, and whatever a walk reads
    is what the maker wrote."""
    dice = random.Random(seed)
    _, expected = make_tree(lab.folder / f"shapes{seed}")
    disk = lfs_volume(lab, dice.choice(list(FORMS)), tree=lab.folder / f"shapes{seed}")
    sectors = disk.path.stat().st_size // 512
    machine = lab.boot(lab.root_disk(), disk)
    failures = 0
    for _ in range(dice.randint(1, 4)):
        machine.fail_disk("read", dice.randrange(sectors), dice.randint(1, 64), dice.randint(1, 3), disk=1)
        failures += 1
    machine.run(f"mount -t lfs -o ro {DEVICE} /mnt", status=None)
    read = 0
    if machine.status == 0:
        for line in quiet(machine.run("/tests/ffs/walk /mnt", status=None)).splitlines():
            if line.startswith("./") and " error " not in line and not line.startswith("./dev"):
                assert line in expected, line
                read += 1
        machine.run("umount -f /mnt", seconds=600, status=None)
    machine.halt()
    machine.disks[0].check()
    return {"failed ranges": failures, "names read back": read}

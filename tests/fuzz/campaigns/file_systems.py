"""File systems whose metadata a disk or a disc has garbled at random: reading, writing and unmounting them
must fail cleanly, never stop the kernel, and leave the root file system sound."""

import random

from campaign import campaign
from ffs.volume import DEVICE, SMALL_BLOCKS, Image, boot_with, noise, volume
from machine import tool

FORMATS = [
    (), ("--ufs2",), SMALL_BLOCKS, ("--ufs2", *SMALL_BLOCKS), ("--old-format",), ("--user-quota", "--group-quota"),
    ("--ufs2", "--extattr", "--user-quota"), ("--log-space", 2), ("--ufs2", "--clusters", 8),
]  # fmt: skip
# In a group's record: where its tables lie, and how many blocks the cluster map has.
TABLE_FIELDS = (84, 88, 92, 96, 100, 104, 108, 112)


def tree_of_files(big, hole, names):
    """What a volume holds, by path: a small file, a big one, one that is mostly a hole of `hole` bytes, and
    `names` small ones two directories down."""
    return {
        "/small": noise(300, 1),
        "/big": noise(big, 2),
        "/sparse": bytes(hole) + noise(100, 3),
        **{f"/d/e/{number}": noise(number * 37, number) for number in range(names)},
    }


FILES = tree_of_files(600_000, 5_000_000, 40)
WORK = [
    "/tests/ffs/walk /mnt",
    "cat /mnt/small /mnt/big /mnt/sparse > /dev/null",
    "cp /mnt/big /mnt/d/copy",
    "mkdir -p /mnt/d/new/deeper",
    "mv /mnt/d/e/7 /mnt/d/new/seven",
    "ln /mnt/small /mnt/d/e/link",
    "rm -r /mnt/d/e",
    "cp /mnt/sparse /mnt/fill; cp /mnt/sparse /mnt/d/fill; ls -l /mnt /mnt/d",
    "sync",
]


def places(image, dice):
    """Where metadata lies: the superblock, a group's record, inodes, and the root and a deeper directory."""
    yield image.superblock, 1376
    group = dice.randrange(image.ncg)
    yield image.group(group), image.cgsize
    yield image.inode(group * image.ipg), 64 * (256 if image.ufs2 else 128)
    first_data = image.inode(0) + image.ipg * (256 if image.ufs2 else 128)  # indirect blocks, quotas, attributes
    yield first_data, 64 * image.bsize
    for number in (2, dice.randrange(3, 50)):
        if image.data(number) > image.superblock:  # an inode without blocks points at the label
            yield image.data(number), image.fsize


def garbled(dice, byte):
    """What a disk may make of a byte: all zeros, all ones, any value, or the byte with one bit flipped."""
    return dice.choice([0, 0xFF, dice.randrange(256), byte ^ 1 << dice.randrange(8)])


def garble(image, places, dice, skip, end):
    """Garbles a few bytes in each of the places, (start, size) pairs, that the dice do not pass over (with the
    chance `skip`) and that end by `end`; how many bytes were garbled."""
    flips = 0
    for start, size in places:
        if dice.random() < skip or start + size > end:
            continue
        for _ in range(dice.randint(1, 6)):
            at = start + dice.randrange(size)
            image.put(at, garbled(dice, image.get(at, "B")), "B")
            flips += 1
    return flips


def mount_and_work(machine, mount, commands):
    """Runs the mount command and, once it works, the commands, then unmounts and halts the machine. How many of
    the commands had to be interrupted, and whether the volume mounted at all."""
    machine.run(mount, status=None)
    mounted, interrupted = machine.status == 0, 0
    if mounted:
        for command in commands:
            interrupted += run_or_interrupt(machine, command)
        machine.run("umount -f /mnt", seconds=600, status=None)
    machine.halt()
    return interrupted, mounted


def run_or_interrupt(machine, command):
    """A garbled size can make a file of terabytes of holes, which takes its time to read but must give way to
    ^C. A kernel that has lost its way does not. True if it was interrupted."""
    machine.start(command)
    try:
        machine.finish(seconds=120, status=None)
        return False
    except AssertionError as failure:
        if machine.state != "running" or "debugger" in str(failure):
            raise
    machine.send("\x03")
    machine.expect("# ", seconds=60)
    return True


@campaign(short=3, long=300)
def damaged_file_systems(lab, seed):
    dice = random.Random(seed)
    disk = volume(lab, FILES, *dice.choice(FORMATS))
    image = Image(disk)
    end = disk.path.stat().st_size
    flips = garble(image, list(places(image, dice)), dice, 0.3, end)  # found before anything is garbled

    if dice.random() < 0.3:
        # The superblock may be garbled by now, and where it puts the groups with it: a place that is not on the
        # disk is passed over, rather than written, which would leave an image that the simulator refuses.
        at = image.group(dice.randrange(max(image.ncg, 1))) + dice.choice(TABLE_FIELDS)
        value = dice.choice([dice.randrange(84, 200, 4), dice.randrange(2**32)])
        if at + 4 <= end:
            image.put(at, value)
            flips += 1

    machine = boot_with(lab, disk)
    options = dice.choice(["ro", "rw", "rw,log"])
    commands = dice.sample(WORK, dice.randint(3, len(WORK)))
    interrupted, _ = mount_and_work(machine, f"mount -o {options} {DEVICE} /mnt", commands)
    machine.disks[0].check()
    return {"bytes garbled": flips, "commands interrupted": interrupted}


ISO_SECTOR = 2048
ISO_OPTIONS = ["", "-o norrip", "-o norrip,nojoliet", "-o norrip,nojoliet,versions", "-o rrcaseins"]
ISO_WORK = [
    "/tests/ffs/walk /mnt",
    "ls -la /mnt /mnt/d /mnt/d/e",
    "cat /mnt/small /mnt/big > /dev/null",
    "ls -la /mnt/link /mnt/d/e/1",
]


@campaign(short=3, long=300)
def damaged_discs(lab, seed):
    """ISO 9660 discs with Rock Ridge and Joliet whose descriptors and directories are garbled."""
    dice = random.Random(seed)
    tree = lab.folder / "tree"
    for name, content in FILES.items():
        (tree / name[1:]).parent.mkdir(parents=True, exist_ok=True)
        (tree / name[1:]).write_bytes(content)
    (tree / "link").symlink_to("d/e/" + "x" * dice.randrange(1, 200))
    iso = lab.folder / "disc.iso"
    tool("xorriso", "-as", "mkisofs", "-R", "-J", "-o", iso, tree)
    image = bytearray(iso.read_bytes())
    # The descriptors, and the blocks of directories and continuation areas that follow them.
    metadata_end = min(len(image), (16 + dice.randint(4, 40)) * ISO_SECTOR)
    flips = 0
    for _ in range(dice.randint(1, 12)):
        at = dice.randrange(16 * ISO_SECTOR, metadata_end)
        image[at] = garbled(dice, image[at])
        flips += 1
    iso.write_bytes(image)

    machine = lab.boot(options=[f"--scsi=1:cd:{iso}"])
    mount = f"mount -t cd9660 {dice.choice(ISO_OPTIONS)} /dev/cd0a /mnt"
    mount_and_work(machine, mount, dice.sample(ISO_WORK, dice.randint(2, len(ISO_WORK))))
    return {"bytes garbled": flips}

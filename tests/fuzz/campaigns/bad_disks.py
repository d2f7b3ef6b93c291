"""Damaged labels and journals, and failing disks: a mutated label (its checksum mended or not), or a journal
left for the next mount to replay, gives errors, never a panic; and data reported safe while reads and writes
failed is on the disk. (damaged_file_systems garbles the rest of the metadata.)"""

import functools
import operator
import random
import struct

from campaign import campaign
from ffs.power_cut import FORMATS, survives_power_cut
from ffs.volume import DEVICE, Image, boot_with, volume
from machine import pattern

FILES = {f"/d{n}/f{k}": pattern(300 + 5000 * k, n * 10 + k) for n in range(3) for k in range(4)}
SECTOR = 512
JOURNAL_RECORD = 0x5741424C  # the type word of a commit record


LABEL_MAGIC = 0x82564557
LABEL_CHECKSUM, LABEL_COUNT, LABEL_PARTITIONS = 136, 138, 148
PARTITION_SIZE = 16
# Fields that a label can lie about and still pass its checksum: (offset, width).
LABEL_FIELDS = [(40, 4), (44, 4), (48, 4), (52, 4), (56, 4), (60, 4), (LABEL_COUNT, 2)] + [
    (LABEL_PARTITIONS + PARTITION_SIZE * n + field, width) for n in range(8) for field, width in ((0, 4), (4, 4), (8, 4), (12, 1), (13, 1))
]  # fmt: skip


def seal(image, at):
    """Gives the label at `at` the checksum that makes it valid again, as a careless tool would."""
    count = min(image.get(at + LABEL_COUNT, "<H"), 8)
    image.put(at + LABEL_CHECKSUM, 0, "<H")
    words = struct.unpack(f"<{(LABEL_PARTITIONS + PARTITION_SIZE * count) // 2}H", image.read(at, LABEL_PARTITIONS + PARTITION_SIZE * count))
    image.put(at + LABEL_CHECKSUM, functools.reduce(operator.xor, words, 0), "<H")


def lie_in_label(image, dice):
    """A label whose fields lie but whose checksum holds: the reader cannot tell it from an honest one."""
    at = next(at for at in range(0, SECTOR, 4) if image.get(at) == LABEL_MAGIC)
    for _ in range(dice.randint(1, 4)):
        offset, width = dice.choice(LABEL_FIELDS)
        value = dice.choice([0, 1, 3, 8, 9, 511, 513, 1536, 4096, 1 << 16, 1 << 30, dice.randrange(1 << 16)]) % (1 << 8 * width)
        image.put(at + offset, value, {1: "<B", 2: "<H", 4: "<I"}[width])
    seal(image, at)


def mutate(disk, dice):
    """The label, or the first records of a journal if one was written."""
    image = Image(disk)
    journal = disk.path.read_bytes().find(JOURNAL_RECORD.to_bytes(4, "little"))
    if (journal <= 0 or dice.random() >= 0.7) and dice.random() < 0.5:
        lie_in_label(image, dice)
        return "label, sealed"
    name, offset, size = ("journal", journal, 4 * SECTOR) if journal > 0 and dice.random() < 0.7 else ("label", 0, SECTOR)
    for _ in range(dice.randint(1, 8)):
        spot = offset + dice.randrange(size)
        byte = image.read(spot, 1)[0]
        image.write(spot, bytes([dice.choice([0, 0xFF, byte ^ (1 << dice.randrange(8)), dice.randrange(256)])]))
    return name


def damaged(lab, dice):
    kind = dice.choice(list(FORMATS))
    disk = volume(lab, FILES, *FORMATS[kind], size=8)
    if dice.random() < 0.7:  # leave the journal running, for the next mount to replay
        machine = boot_with(lab, disk, mount="log")
        machine.run("rm /mnt/d0/f1; cp /mnt/d1/f2 /mnt/d2/new; sync")
        machine.cut_power()
        machine.close()
    where = mutate(disk, dice)
    machine = boot_with(lab, disk)
    if where == "label, sealed":  # every partition that the label claims, read
        for letter in "abdefgh":
            machine.run(f"dd if=/dev/rsd1{letter} of=/dev/null bs=8k count=4; dd if=/dev/sd1{letter} of=/dev/null bs=3k count=3", status=None)
    mount = dice.choice(["ro", "rw", "log"])
    machine.run(f"mount -o {mount} {DEVICE} /mnt", status=None)
    if machine.status == 0:
        machine.run("/tests/ffs/walk /mnt", status=None)
        machine.run("cat /mnt/d1/* > /dev/null; ls -l /mnt /mnt/d1 /mnt/d2", status=None)
        if mount != "ro":
            machine.run("cp /bin/sh /mnt/d1/sh; mkdir /mnt/d2/x; mv /mnt/d0/f0 /mnt/d2/x; rm -r /mnt/d1", status=None)
        machine.run("umount /mnt", status=None)
    machine.halt()
    return {f"mutated {where}": 1}


def failing(lab, dice):
    """A load that fsyncs its files while sectors fail: what it was told is safe must be there, whole."""
    kind = dice.choice(list(FORMATS))
    sectors = 32 * 2048
    failures = [(dice.choice(["read", "write"]), dice.randrange(sectors), dice.randint(1, 64), dice.randint(1, 3))
                for _ in range(dice.randint(1, 4))]
    kept = survives_power_cut(lab, FORMATS[kind], dice.randint(20, 400), failures)
    return {f"failing disks ({kind})": 1, "fsynced files checked": kept}


@campaign(short=3, long=400)
def bad_disks(lab, seed):
    dice = random.Random(seed)
    return (failing if seed % 3 == 2 else damaged)(lab, dice)

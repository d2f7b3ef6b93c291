"""A second disk for the file-system tests, and a view of its bytes."""

import random
import struct
import sys
from array import array

DEVICE = "/dev/sd1a"
SMALL_BLOCKS = ("--block-size", 4096, "--fragment-size", 512)

# Offsets in the superblock.
FIELDS = dict(
    sblkno=8, cblkno=12, iblkno=16, dblkno=20, cgoffset=24, cgmask=28, ncg=44, bsize=48, fsize=52, frag=56, bshift=80, sbsize=104, nindir=116, inopb=120,
    cssize=156, cgsize=160, ipg=184, fpg=188, maxsymlinklen=1320, magic=1372,
)  # fmt: skip


def volume(lab, files=None, *options, **more):
    return lab.disk(files, "--no-dev", "--swap", 0, *options, **more)


def boot_with(lab, disk, mount=None, **options):
    """A machine that has the disk as its second; with `mount`, mounted on /mnt with those options."""
    machine = lab.boot(lab.root_disk(), disk, **options)
    if mount:
        machine.run(f"mount -o {mount} {DEVICE} /mnt")
    return machine


def finish(machine, disk):
    """Unmounts in order. The checker must be silent, and the file system marked clean."""
    machine.halt()
    assert disk.check("--clean") == ""


def noise(size, seed=0):
    return random.Random(seed).randbytes(size)


def checksum(data):
    """That of tests/guest/ffs/walk.cpp."""
    words = array("I", data + bytes(-len(data) % 4))
    assert sys.byteorder == "little"
    return sum(number * word for number, word in enumerate(words, 1) if word) % 2**32


class Image:
    """Reads and changes a disk in place. Attributes are the superblock's fields."""

    def __init__(self, disk):
        self.path = disk.path
        self.ufs2 = self.get(8192 + FIELDS["magic"]) != 0x11954
        self.superblock = 65536 if self.ufs2 else 8192

    def __getattr__(self, field):
        return self.get(self.superblock + FIELDS[field])

    def read(self, offset, size):
        with open(self.path, "rb") as image:
            image.seek(offset)
            return image.read(size)

    def write(self, offset, data):
        with open(self.path, "r+b") as image:
            image.seek(offset)
            image.write(data)

    def get(self, offset, form="<I"):
        return struct.unpack(form, self.read(offset, struct.calcsize(form)))[0]

    def put(self, offset, value, form="<I"):
        self.write(offset, struct.pack(form, value))

    def group(self, number):
        """Where its record is."""
        return (number * self.fpg + self.cblkno) * self.fsize

    def inode(self, number):
        group, index = divmod(number, self.ipg)
        return (group * self.fpg + self.iblkno) * self.fsize + index * (256 if self.ufs2 else 128)

    def first_pointer(self, number):
        return self.inode(number) + (112 if self.ufs2 else 40)

    def data(self, number):
        """Where the inode's first block is."""
        return self.get(self.first_pointer(number)) * self.fsize

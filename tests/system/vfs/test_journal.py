"""Logs written here on the host, and what the kernel makes of them."""

import struct

import pytest

from ffs.power_cut import FORMATS, survives_power_cut
from ffs.volume import Image, volume
from machine import pattern

BLOCK = 512
COMMIT, INODES, REVOKE, BLOCKS = range(0x5741424C, 0x57414250)
HEADER = struct.Struct("<4I2qiI2i4q")
FIELDS = "type length checksum generation reserved seconds nanoseconds version log_shift fs_shift head tail start size"
ORIGINAL = pattern(8 * BLOCK, 7)
MOUNT = "mount -o log /dev/sd1a /mnt"


class Log:
    """A disk whose journal was left running, with a file of eight blocks to aim records at."""

    def __init__(self, lab):
        self.disk = lab.disk({"/target": ORIGINAL}, "--log-space", 1, "--swap", 0, size=4)
        self.machine = lab.boot(lab.root_disk(), self.disk)
        self.machine.run(f"{MOUNT}; sync")
        self.image = bytearray(self.disk.path.read_bytes())
        self.target = self.image.index(ORIGINAL) // BLOCK
        self.offset = self.image.index(struct.pack("<I", COMMIT))
        self.header = dict(zip(FIELDS.split(), HEADER.unpack_from(self.image, self.offset)))

    def record(self, kind, blocks, data=b"", count=None):
        entries = b"".join(struct.pack("<qIi", self.target + block, 0, BLOCK) for block in blocks)
        head = struct.pack("<4I", kind, BLOCK + len(data), count or len(blocks), 0)
        return (head + entries).ljust(BLOCK, b"\0") + data

    def copy(self, blocks, letters, **damage):
        return self.record(BLOCKS, blocks, b"".join(bytes([letter]) * BLOCK for letter in letters), **damage)

    def write(self, records, **changes):
        """The records begin two blocks before the end of the circular area."""
        self.machine.close()
        start, size = self.header["start"], self.header["size"]
        data, first = b"".join(records), size - 2 * BLOCK
        for done in range(0, len(data), BLOCK):
            at = self.offset + start + (first + done) % size
            self.image[at : at + BLOCK] = data[done : done + BLOCK]
        newest = {"generation": 101, "tail": start + first, "head": start + (first + len(data)) % size}
        HEADER.pack_into(self.image, self.offset + BLOCK, *{**self.header, **newest, **changes}.values())
        self.disk.path.write_bytes(self.image)


def test_replay(lab):
    log = Log(lab)
    log.write([
        log.copy([0, 1, 2], b"abc"),  # wraps around
        log.copy([1, 4, 5], b"def"),
        log.record(REVOKE, [2, 4]),
        log.copy([4], b"g"),
    ])
    machine = lab.boot(lab.root_disk(), log.disk)
    machine.run(MOUNT)
    machine.halt()

    expected = bytearray(ORIGINAL)
    for block, letter in {0: b"a", 1: b"d", 4: b"g", 5: b"f"}.items():
        expected[block * BLOCK : (block + 1) * BLOCK] = letter * BLOCK
    log.disk.check()
    assert log.disk.read("/target") == expected


@pytest.mark.parametrize("count, header", [
    (100_000, {}),
    (None, {"fs_shift": 40}),
    (None, {"size": 0}),
    (None, {"head": 1 << 40}),
])
def test_a_damaged_log_writes_nothing(lab, count, header):
    log = Log(lab)
    log.write([log.copy([0, 1], b"ab"), log.copy([2], b"c", count=count)], **header)
    machine = lab.boot(lab.root_disk(), log.disk)
    assert "Inappropriate file type or format" in machine.run(MOUNT, status=1)
    machine.halt()
    assert log.disk.path.read_bytes() == log.image


def test_no_commit_follows_a_failed_log_write(lab):
    log = Log(lab)
    area = log.offset + log.header["start"]
    log.machine.fail_disk("write", area // BLOCK, log.header["size"] // BLOCK, times=1, disk=1)
    log.machine.guest("vfs/storage", "failed_log_write")
    assert log.disk.path.read_bytes()[log.offset : area] == log.image[log.offset : area]


def test_a_block_that_failed_to_reach_home_is_logged_again(lab):
    """The disk keeps a stale copy, and memory the only good one: the next transaction must start from it."""
    disk = volume(lab, None, *FORMATS["ufs1"], size=32)
    image = Image(disk)
    inodes = image.iblkno * image.fsize // BLOCK  # the block with the first files' inodes
    assert survives_power_cut(lab, FORMATS["ufs1"], 200, [("write", inodes, image.bsize // BLOCK, 1)]) > 0

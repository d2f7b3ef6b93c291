"""Damaged ISO 9660 discs: every walk ends with an error or a result, never a panic, and no name shows a byte
that the disc does not hold."""

import struct

import pytest

from machine import tool

SECTOR = 2048
VICTIM = b"v" * 60  # a long Rock Ridge name, so that its NM entry has room for anything
LINK = b"link"


def master(lab):
    tree = lab.folder / "tree"
    (tree / "dir").mkdir(parents=True)
    (tree / "dir" / VICTIM.decode()).write_bytes(b"victim")
    (tree / "dir" / "plain").write_bytes(b"plain")
    (tree / "dir" / LINK.decode()).symlink_to("some/where/else")
    iso = lab.folder / "disc.iso"
    tool("xorriso", "-as", "mkisofs", "-R", "-o", iso, tree)
    return iso


def entry(image, signature, name):
    """The offset of a SUSP entry in the directory record of a Rock Ridge name."""
    nm = image.find(b"NM" + bytes([5 + len(name), 1, 0]) + name)
    assert nm >= 0
    start = record_of(image, nm)
    at = image.find(signature, start, start + image[start])
    assert at >= 0
    return at


def record_of(image, at):
    """The start of the directory record that holds offset `at`."""
    block = at - at % SECTOR
    offset = block
    while image[offset] and offset + image[offset] <= at:
        offset += image[offset]
    return offset


def nm_past_its_area(image):
    image[entry(image, b"NM", VICTIM) + 2] = 255


def continuation_of_itself(image):
    at = entry(image, b"NM", VICTIM)
    length = image[at + 2]
    block, offset = divmod(at, SECTOR)
    ce = b"CE" + bytes([28, 1]) + struct.pack("<I", block) * 2 + struct.pack("<I", offset) * 2
    ce += struct.pack("<I", length) * 2
    image[at : at + length] = ce + b"ZZ" + bytes([length - 28, 1]) + bytes(length - 32)


def continuation_past_its_block(image):
    at = entry(image, b"NM", VICTIM)
    length = image[at + 2]
    ce = b"CE" + bytes([28, 1]) + struct.pack("<I", 30) * 2 + struct.pack("<I", 2000) * 2
    ce += struct.pack("<I", 0xFFFFFF00) * 2
    image[at : at + length] = ce + b"ZZ" + bytes([length - 28, 1]) + bytes(length - 32)


def px_too_short(image):
    image[entry(image, b"PX", VICTIM) + 2] = 12


def sl_component_past_its_entry(image):
    at = entry(image, b"SL", LINK)
    image[at + 6] = 250  # the first component's length


def record_crossing_its_block(image):
    at = record_of(image, entry(image, b"NM", VICTIM))
    image[at] = 255 if at % SECTOR + 255 > SECTOR else min(255, SECTOR - at % SECTOR + 10)


def name_longer_than_its_record(image):
    at = record_of(image, entry(image, b"NM", VICTIM))
    image[at + 32] = 250


def block_size(size):
    def damage(image):
        image[16 * SECTOR + 128 : 16 * SECTOR + 132] = struct.pack("<H", size) + struct.pack(">H", size)

    damage.__name__ = f"block_size_{size}"
    return damage


def no_terminator(image):
    for number in range(17, 20):
        if image[number * SECTOR] == 255 and image[number * SECTOR + 1 : number * SECTOR + 6] == b"CD001":
            image[number * SECTOR] = 3
            return
    raise AssertionError("no terminator")


DAMAGE = [
    nm_past_its_area,
    continuation_of_itself,
    continuation_past_its_block,
    px_too_short,
    sl_component_past_its_entry,
    record_crossing_its_block,
    name_longer_than_its_record,
    block_size(300),
    block_size(4096),
    no_terminator,
]


@pytest.mark.parametrize("damage", DAMAGE, ids=[d.__name__ for d in DAMAGE])
def test_a_damaged_disc_gives_errors_not_panics(lab, damage):
    iso = master(lab)
    image = bytearray(iso.read_bytes())
    damage(image)
    iso.write_bytes(image)
    machine = lab.boot(options=[f"--scsi=1:cd:{iso}"])
    machine.run("mount -t cd9660 /dev/cd0a /mnt", status=None)
    if machine.status == 0:
        listing = machine.run("ls -la /mnt /mnt/dir", status=None)
        walk = machine.run("/tests/ffs/walk /mnt", seconds=120, status=None)
        machine.run(f"ls /mnt/dir/{LINK.decode()}", status=None)
        present = set(image)
        for line in walk.splitlines():
            if not line.startswith("./"):  # the kernel's messages, or the walk's own failure
                continue
            name = line.split(" ")[0].rsplit("/", 1)[-1]
            assert set(name.encode("latin-1")) <= present, line
        assert "panic" not in listing
        # A root that cannot be loaded cannot be named either; halting unmounts it all the same.
        machine.run("umount /mnt", status=None)
    machine.halt()

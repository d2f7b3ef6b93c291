"""The disk tools that the installer uses, judged by what the kernel and the host's tools make of their disks."""

import struct

SECTOR = 512
MEGABYTE = 1 << 20

# Root, swap, the whole disk, and the rest; sizes with and without suffixes.
PROTOTYPE = """\
# a blank disk, cut in three
label: scratch
a: 8M 0 ffs 1024 8 16
b: 4096 * swap
d: * * ffs
"""


def read_label(image):
    """The partitions (size, offset, type) of the label in an image's first sector, as the format says."""
    with open(image, "rb") as disk:
        sector = disk.read(SECTOR)
    label = sector[64 : 64 + 280]
    (magic,) = struct.unpack_from("<I", label, 0)
    magic2, checksum, count = struct.unpack_from("<IHH", label, 132)
    assert magic == magic2 == 0x82564557
    words = struct.unpack_from(f"<{(148 + 16 * count) // 2}H", label)
    total = 0
    for word in words:
        total ^= word
    assert total == 0, "the label's checksum is wrong"
    pack = label[24:40].rstrip(b"\0").decode()
    return pack, [struct.unpack_from("<II", label, 148 + 16 * i) + (label[148 + 16 * i + 12],) for i in range(count)]


def test_a_blank_disk_is_labelled_from_a_prototype(lab):
    disk = lab.blank_disk(32 * MEGABYTE)
    prototypes = {"/proto": PROTOTYPE, "/bad": "a: 40M 0 ffs\n", "/overlap": "a: 8M 0 ffs\nb: 4M 4M swap\n"}
    machine = lab.boot(lab.root_disk(prototypes), disk)
    machine.run("disklabel -R sd1 /proto")
    printed = machine.run("disklabel sd1")
    assert "label: scratch" in printed
    assert " a:      16384          0  ffs       1024     8   16" in printed
    assert " b:       4096      16384  swap" in printed
    assert " c:      65536          0  unused" in printed
    assert " d:      45056      20480  ffs" in printed

    # What is printed reads back as the same label.
    machine.run("disklabel sd1 > /tmp/again && disklabel -R -n sd1 /tmp/again > /tmp/twice")
    assert machine.run("diff /tmp/again /tmp/twice; echo same") == "same\n"

    # A partition past the end, or two that share sectors, are refused, and the label stays as it was.
    assert "ends beyond the end" in machine.run("disklabel -R sd1 /bad 2>&1", status=1)
    assert "partitions a and b overlap" in machine.run("disklabel -R sd1 /overlap 2>&1", status=1)
    assert machine.run("disklabel sd1") == printed
    machine.halt()

    pack, partitions = read_label(disk)
    assert pack == "scratch"
    assert partitions == [(16384, 0, 7), (4096, 16384, 1), (65536, 0, 0), (45056, 20480, 7)]

    # The next boot finds the same label on the disk.
    machine = lab.boot(lab.root_disk(), disk)
    assert machine.run("disklabel sd1") == printed
    machine.halt()

"""The disk tools that the installer uses, judged by what the kernel and the host's tools make of their disks."""

import re
import struct

from machine import tool

SECTOR = 512
MEGABYTE = 1 << 20

# Root, swap, the whole disk, and the rest; sizes with and without suffixes.
PROTOTYPE = """\
# a blank disk, cut in three
label: scratch
type: vnd
flags: removable
a: 8M 0 ffs 1024 8 16
b: 4096 * swap
d: * * ffs
"""


def read_label(image):
    """The pack name, drive type, flags and partitions (size, offset, type) of the label in an image's first
    sector, as the format says."""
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
    (drive_type,), (flags,) = struct.unpack_from("<H", label, 4), struct.unpack_from("<I", label, 88)
    return pack, drive_type, flags, [struct.unpack_from("<II", label, 148 + 16 * i) + (label[148 + 16 * i + 12],) for i in range(count)]


def test_a_blank_disk_is_labelled_from_a_prototype(lab):
    disk = lab.blank_disk(32 * MEGABYTE)
    prototypes = {"/proto": PROTOTYPE, "/bad": "a: 40M 0 ffs\n", "/overlap": "a: 8M 0 ffs\nb: 4M 4M swap\n",
                  "/flag": "flags: shiny\na: 8M 0 ffs\n", "/unsized": "bytes/sector: 0\na: 8M 0 ffs\n",
                  "/moved": "a: 4M 0 ffs\nb: 4096 * swap\n"}
    machine = lab.boot(lab.root_disk(prototypes), disk)
    machine.run("disklabel -R sd1 /proto")
    printed = machine.run("disklabel sd1")
    assert "label: scratch" in printed and "type: vnd\n" in printed and "flags: removable\n" in printed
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
    assert "no such flag" in machine.run("disklabel -R sd1 /flag 2>&1", status=1)
    assert "needs bytes/sector" in machine.run("disklabel -R sd1 /unsized 2>&1", status=1)
    # Nor may the swap area in use move.
    machine.run("swapctl -a /dev/sd1b")
    assert "Device busy" in machine.run("disklabel -R sd1 /moved 2>&1", status=1)
    machine.run("swapctl -d /dev/sd1b")
    assert machine.run("disklabel sd1") == printed
    machine.halt()

    pack, drive_type, flags, partitions = read_label(disk)
    assert (pack, drive_type, flags) == ("scratch", 12, 1)  # vnd, removable
    assert partitions == [(16384, 0, 7), (4096, 16384, 1), (65536, 0, 0), (45056, 20480, 7)]

    # The next boot finds the same label on the disk.
    machine = lab.boot(lab.root_disk(), disk)
    assert machine.run("disklabel sd1") == printed
    machine.halt()


def sleuth_read(image, offset, path):
    """A file's bytes in the partition at `offset` sectors, as The Sleuth Kit finds them."""
    listing = tool("fls", "-f", "ufs", "-o", offset, "-r", "-p", image).decode("latin-1")
    inodes = {name: inode for inode, name in re.findall(r"^\S+ (\d+):\t(.*)$", listing, re.M)}
    return tool("icat", "-f", "ufs", "-o", offset, image, inodes[path])


def test_newfs_makes_file_systems_that_others_accept(lab):
    disk = lab.blank_disk(64 * MEGABYTE)
    machine = lab.boot(lab.root_disk({"/proto": PROTOTYPE}), disk)
    machine.run("disklabel -R sd1 /proto")
    machine.run("newfs -O 1 -b 16384 -f 2048 -i 4096 -m 8 sd1a")
    # Small blocks give this one several groups; -N shows the layout and writes nothing.
    assert "2 groups of" in machine.run("newfs -N -O 2 -b 4096 -f 1024 sd1d")
    machine.run("fsck -n sd1d > /dev/null 2>&1", status=2)
    assert "2 groups of" in machine.run("newfs -O 2 -b 4096 -f 1024 sd1d")
    # Too large a size, and a block size that is no power of two, are refused.
    assert "larger than the partition" in machine.run("newfs -s 99999 sd1a 2>&1", status=1)
    assert "power of two" in machine.run("newfs -b 12000 sd1a 2>&1", status=1)
    for device in ("sd1a", "sd1d"):
        machine.run(f"mount /dev/{device} /mnt && mkdir /mnt/dir && echo {device} > /mnt/dir/note")
        machine.run("cp /bin/sh /mnt/dir/sh && umount /mnt")
        assert machine.run(f"fsck -n {device}").endswith(" 0 problems found, 0 mended\n")
    machine.halt()

    for partition, offset, version in (("a", 0, "UFS 1"), ("d", 20480, "UFS 2")):
        disk.check("--partition", partition, "--clean")
        assert sleuth_read(disk, offset, "dir/note") == f"sd1{partition}\n".encode()
        program = sleuth_read(disk, offset, "dir/sh")
        assert len(program) > 100_000
        assert version in tool("fsstat", "-f", "ufs", "-o", offset, disk).decode("latin-1")

    # The kernel reads back what it wrote after a fresh boot.
    machine = lab.boot(lab.root_disk(), disk)
    assert machine.run("mount -o ro /dev/sd1d /mnt && cat /mnt/dir/note && cmp /bin/sh /mnt/dir/sh") == "sd1d\n"
    machine.halt()


def test_newfs_with_fragments_larger_than_a_superblock(lab):
    disk = lab.blank_disk(32 * MEGABYTE)
    machine = lab.boot(lab.root_disk({"/proto": PROTOTYPE}), disk)
    machine.run("disklabel -R sd1 /proto")
    for options in ("-O 1 -b 16384 -f 16384 -i 16384", "-O 2 -b 65536 -f 65536 -i 65536"):
        machine.run(f"newfs {options} sd1a > /dev/null")
        machine.run("mount /dev/sd1a /mnt && echo kept > /mnt/note && umount /mnt")
        assert machine.run("fsck -n sd1a") == "/dev/rsd1a: 0 problems found, 0 mended\n", options
        assert machine.run("mount -o ro /dev/sd1a /mnt && cat /mnt/note && umount /mnt") == "kept\n", options
    machine.halt()
    disk.check("--clean")


def test_newfs_refuses_a_partition_in_use(lab):
    disk = lab.blank_disk(32 * MEGABYTE)
    machine = lab.boot(lab.root_disk({"/proto": PROTOTYPE}), disk)
    machine.run("disklabel -R sd1 /proto && newfs sd1a > /dev/null")
    machine.run("mount /dev/sd1a /mnt && echo kept > /mnt/note && swapctl -a /dev/sd1b")
    # The partition, the whole disk around it, the system's own root, and the swap area.
    for device, user in (("sd1a", "/dev/sd1a is mounted on /mnt"), ("sd1c", "/dev/sd1a is mounted on /mnt"),
                         ("sd0a", "is mounted on /\n"), ("sd1b", "/dev/sd1b is swapped on")):
        said = machine.run(f"newfs {device} 2>&1", status=1)
        assert f"newfs: /dev/r{device} is in use: " in said and user in said, said
    # A partition beside them, and a dry run, are still made.
    assert "groups of" in machine.run("newfs sd1d && newfs -N sd1a")
    machine.run("swapctl -d /dev/sd1b && umount /mnt")
    assert machine.run("fsck -n sd1a") == "/dev/rsd1a: 0 problems found, 0 mended\n"
    assert machine.run("mount /dev/sd1a /mnt && cat /mnt/note") == "kept\n"
    machine.halt()


UFS1_MAGIC, UFS2_MAGIC = 0x00011954, 0x19540119


def geometry(data, inode):
    """Where an inode's group record and the inode itself lie in a made image, and whether it is UFS2."""
    for location in (65536, 8192):
        if struct.unpack_from("<i", data, location + 1372)[0] in (UFS1_MAGIC, UFS2_MAGIC):
            break
    ufs2 = struct.unpack_from("<i", data, location + 1372)[0] == UFS2_MAGIC
    cblkno, iblkno, _, cgoffset, cgmask = struct.unpack_from("<iiiiI", data, location + 12)
    fsize = struct.unpack_from("<i", data, location + 52)[0]
    ipg, fpg = struct.unpack_from("<Ii", data, location + 184)
    group, index = divmod(inode, ipg)
    start = group * fpg + (cgoffset * (group & ~cgmask & 0xFFFFFFFF) if not ufs2 else 0)
    return (start + cblkno) * fsize, index, (start + iblkno) * fsize + index * (256 if ufs2 else 128), ufs2


def damage(disk, path):
    """Breaks a made disk's counts, its inode map and one file's link count, as a crash in the middle might."""
    inode = disk.files()[path]
    with open(disk, "r+b") as image:
        data = bytearray(image.read())
        record, index, at, _ = geometry(data, inode)
        nbfree = struct.unpack_from("<i", data, record + 28)[0]
        struct.pack_into("<i", data, record + 28, nbfree + 3)
        inode_map = record + struct.unpack_from("<I", data, record + 92)[0]
        data[inode_map + index // 8] &= ~(1 << index % 8)
        struct.pack_into("<h", data, at + 2, 5)
        image.seek(0)
        image.write(data)


def damage_blocks(disk, counted, shared, outside):
    """Gives `counted` two sectors more than it holds, `shared` the first block of `counted`, and `outside` a
    first block past the end. Returns the sectors that `counted` holds."""
    inodes = disk.files()
    with open(disk, "r+b") as image:
        data = bytearray(image.read())
        # di_blocks, and the first direct block, as each version lays them out.
        _, _, at, ufs2 = geometry(data, inodes[counted])
        blocks, direct = (("<q", 24), ("<q", 112)) if ufs2 else (("<I", 104), ("<I", 40))
        held = struct.unpack_from(blocks[0], data, at + blocks[1])[0]
        struct.pack_into(blocks[0], data, at + blocks[1], held + 2)
        first = struct.unpack_from(direct[0], data, at + direct[1])[0]
        struct.pack_into(direct[0], data, geometry(data, inodes[shared])[2] + direct[1], first)
        struct.pack_into(direct[0], data, geometry(data, inodes[outside])[2] + direct[1], 0x7FFFFF00)
        image.seek(0)
        image.write(data)
    return held


def test_fsck_accepts_what_mkimage_made_and_mends_damage(lab):
    disk = lab.disk({"/file": "some text\n", "/dir/other": "more\n"})
    machine = lab.boot(lab.root_disk(), disk)
    assert machine.run("fsck -n sd1a") == "/dev/rsd1a: 0 problems found, 0 mended\n"
    machine.halt()

    damage(disk, "/file")
    machine = lab.boot(lab.root_disk(), disk)
    found = machine.run("fsck -n sd1a", status=1)
    assert "link count 5, named 1 times" in found
    assert "is in use but marked free" in found
    assert "the count of free blocks is" in found
    mended = machine.run("fsck -y sd1a")
    assert mended.endswith("mended\n") and "0 problems" not in mended
    assert machine.run("fsck -n sd1a") == "/dev/rsd1a: 0 problems found, 0 mended\n"
    assert machine.run("mount /dev/sd1a /mnt && cat /mnt/file") == "some text\n"
    machine.halt()
    disk.check()


def test_fsck_finds_blocks_claimed_twice_or_outside_and_wrong_counts(lab):
    disk = lab.disk({"/one": "first file\n", "/two": "second file\n", "/three": "third file\n"})
    inodes = disk.files()
    held = damage_blocks(disk, "/one", "/two", "/three")
    machine = lab.boot(lab.root_disk(), disk)
    found = machine.run("fsck -n sd1a", status=1)
    assert f"inode {inodes['/one']}: {held} sectors counted, {held + 2} held" in found
    assert re.search(rf"inode {inodes['/two']}: fragment \d+ has another owner", found)
    assert f"inode {inodes['/three']}: block {0x7FFFFF00} lies outside the file system" in found
    # Asked, and answered yes on the standard input, it mends the count; a block with two owners is only reported.
    assert "set the count? " in machine.run("yes | fsck sd1a 2>&1", status=None)
    found = machine.run("fsck -n sd1a", status=1)
    assert "sectors counted" not in found and "has another owner" in found
    machine.halt()


def superblock_at(data):
    """The offset of a made image's superblock."""
    return next(at for at in (65536, 8192) if struct.unpack_from("<i", data, at + 1372)[0] in (UFS1_MAGIC, UFS2_MAGIC))


def damaged_copies(lab, disk, changes):
    """A copy of `disk` for each change: a function that alters the image's bytes in place."""
    copies = []
    for change in changes:
        copy = lab.copy(disk)
        with open(copy, "r+b") as image:
            data = bytearray(image.read())
            change(data)
            image.seek(0)
            image.write(data)
        copies.append(copy)
    return copies


def test_fsck_gives_up_on_records_and_superblocks_that_point_outside_themselves(lab):
    # Offsets within a group's record and within the superblock, as the format lays them out.
    inode_map, cluster_summary, cluster_map = 92, 104, 108
    sbsize, csaddr = 104, 1096

    def put(kind, field, value, superblock=False):
        def change(data):
            at = superblock_at(data) if superblock else geometry(data, 2)[0]  # else the first group's record
            struct.pack_into(kind, data, at + field, value)
        return change

    cases = {  # what is damaged: the change
        "an inode map whose offset wraps around": put("<I", inode_map, 0x100000000 - 16),
        "a cluster map far outside the record": put("<I", cluster_map, 0x40000000),
        "a cluster summary far outside the record": put("<I", cluster_summary, 0x40000000),
        "a superblock larger than its place": put("<i", sbsize, 65536, superblock=True),
        "a summary area far past the end": put("<q", csaddr, 0x40000000, superblock=True),
    }
    disk = lab.disk({"/file": "some text\n"}, "--clusters", "8")
    copies = damaged_copies(lab, disk, cases.values())
    machine = lab.boot(lab.root_disk(), disk, *copies)
    assert machine.run("fsck -n sd1a") == "/dev/rsd1a: 0 problems found, 0 mended\n"
    for number, label in enumerate(cases, 2):
        said = machine.run(f"fsck -y sd{number}a 2>&1", status=None)
        assert machine.status == 2 and ("lie outside its record" in said or "inconsistent" in said), (label, said)
    machine.halt()


# Places in the superblock, as the format lays them out: superblock copy, then where an old superblock moves
# each group's metadata to; the file system's size in fragments is a 64-bit word.
SBLKNO, IBLKNO, DBLKNO, CGOFFSET, CGMASK, NCG, FRAG, INOPB, IPG, FPG, FS_SIZE = (
    8, 16, 20, 24, 28, 44, 56, 120, 184, 188, 1080)


def superblock_word(data, at, offset):
    return struct.unpack_from("<i", data, at + offset)[0]


def change_superblock(*fields):
    def apply(data):
        at = superblock_at(data)
        for field, value in fields:
            struct.pack_into("<i", data, at + field, value(data, at) if callable(value) else value)
    return apply


def one_group_of(inodes, sized=False):
    """A change to a single group of `inodes` inodes and a block of data, laid out as the format would; `sized`
    gives the file system the size to match."""
    def count(data, at):
        return inodes + superblock_word(data, at, INOPB)

    def past_inodes(data, at, blocks=0):  # where the group's data would start, and `blocks` further
        inode_blocks = count(data, at) // superblock_word(data, at, INOPB)
        return superblock_word(data, at, IBLKNO) + (inode_blocks + blocks) * superblock_word(data, at, FRAG)

    group = change_superblock((NCG, 1), (IPG, count), (DBLKNO, past_inodes),
                              (FPG, lambda data, at: past_inodes(data, at, 1)))

    def apply(data):
        group(data)
        if sized:
            at = superblock_at(data)
            struct.pack_into("<q", data, at + FS_SIZE, superblock_word(data, at, FPG))
    return apply


def test_fsck_gives_up_on_groups_whose_metadata_lies_outside_them(lab):
    change = change_superblock
    cases = {  # what is damaged: the change
        "a superblock copy far before its group": change((SBLKNO, -0x40000000)),
        "groups moved by a whole group": change((CGOFFSET, lambda data, at: superblock_word(data, at, FPG)),
                                                (CGMASK, 0)),
        "groups moved back, before their start": change((CGOFFSET, -1), (CGMASK, 0)),
        # Their tables would wrap on 32 bits: 128 bytes for each of 2^25 inodes.
        "one group with more inodes than the disk holds": one_group_of(1 << 25),
    }
    disk = lab.disk({"/file": "some text\n"})
    copies = damaged_copies(lab, disk, cases.values())
    machine = lab.boot(lab.root_disk(), disk, *copies)
    assert machine.run("fsck -n sd1a") == "/dev/rsd1a: 0 problems found, 0 mended\n"
    for number, label in enumerate(cases, 2):
        said = machine.run(f"fsck -n sd{number}a 2>&1", status=None)
        assert machine.status == 2 and "inconsistent" in said, (label, said)
    machine.halt()


def test_fsck_gives_up_on_a_file_system_larger_than_its_partition(lab):
    # One group of 2^21 inodes on a 16 MB disk, with a size to match: every check of the superblock against
    # itself holds, and the tables made for so many inodes took all memory and swap, fsck killed for it.
    disk = lab.disk({"/file": "some text\n"})
    copies = damaged_copies(lab, disk, [one_group_of(1 << 21, sized=True)])
    machine = lab.boot(lab.root_disk(), disk, *copies)
    said = machine.run("fsck -n sd2a 2>&1", status=2)
    assert "larger than its partition" in said, said
    machine.halt()


def test_fsck_leaves_a_link_count_alone_that_cannot_hold_its_names(lab):
    # A file that a damaged directory names 32768 times more, in entries of one letter that fill 512-byte blocks.
    entry, per_block, names = 12, 42, 32768
    disk = lab.disk({"/file": "some text\n", "/names": b""})
    inodes = disk.files()

    def block(count):
        entries = [struct.pack("<IHBB", inodes["/file"], entry, 8, 1) + b"a\0\0\0" for _ in range(count)]
        entries[-1] = entries[-1][:4] + struct.pack("<H", 512 - entry * (count - 1)) + entries[-1][6:]
        return b"".join(entries).ljust(512, b"\0")

    blocks = [block(min(per_block, names - at)) for at in range(0, names, per_block)]
    disk = lab.disk({"/file": "some text\n", "/names": b"".join(blocks)})
    assert disk.files() == inodes
    with open(disk, "r+b") as image:
        data = bytearray(image.read())
        struct.pack_into("<H", data, geometry(data, inodes["/names"])[2], 0o40755)  # now a directory
        image.seek(0)
        image.write(data)
    machine = lab.boot(lab.root_disk(), disk)
    cut = f"inode {inodes['/file']}: link count 1, named {names + 1} times, more than a link count holds"
    assert cut in machine.run("fsck -y sd1a", status=1)
    assert cut in machine.run("fsck -n sd1a", status=1)
    machine.halt()


def test_fsck_reads_a_directory_whose_indirect_block_points_at_itself_once(lab):
    disk = lab.disk({"/dir/name": "text\n"})
    inode = disk.files()["/dir"]
    with open(disk, "r+b") as image:
        data = bytearray(image.read())
        at = superblock_at(data)
        bsize, fsize, frag = struct.unpack_from("<iii", data, at + 48)
        size = struct.unpack_from("<q", data, at + 1080)[0]
        _, _, place, ufs2 = geometry(data, inode)
        kind, triple = ("<q", 208 + 16) if ufs2 else ("<I", 88 + 8)  # the third indirect address
        looped = (size // frag - 1) * frag  # the last block, which nothing holds
        struct.pack_into(kind, data, place + triple, looped)
        width = struct.calcsize(kind)
        for entry in range(bsize // width):
            struct.pack_into(kind, data, looped * fsize + entry * width, looped)
        image.seek(0)
        image.write(data)
    machine = lab.boot(lab.root_disk(), disk)
    machine.run("fsck -n sd1a > /tmp/found", status=1)
    assert int(machine.run("grep -c 'has another owner' /tmp/found")) > 0
    assert machine.run("tail -n 1 /tmp/found").startswith("/dev/rsd1a: ")
    machine.halt()


def clean_flag(disk):
    with open(disk, "rb") as image:
        data = image.read()
    return data[superblock_at(data) + 209]


def test_fsck_marks_a_volume_clean_only_when_nothing_is_left_wrong(lab):
    shared = lab.disk({"/one": "first file\n", "/two": "second file\n"})
    inodes = shared.files()
    with open(shared, "r+b") as image:
        data = bytearray(image.read())
        _, _, one, ufs2 = geometry(data, inodes["/one"])
        kind, direct = ("<q", 112) if ufs2 else ("<I", 40)
        first = struct.unpack_from(kind, data, one + direct)[0]
        struct.pack_into(kind, data, geometry(data, inodes["/two"])[2] + direct, first)
        data[superblock_at(data) + 209] = 0  # as a crash leaves it
        image.seek(0)
        image.write(data)
    sound = lab.disk({"/one": "first file\n"})
    with open(sound, "r+b") as image:
        data = bytearray(image.read())
        data[superblock_at(data) + 209] = 0
        image.seek(0)
        image.write(data)
    machine = lab.boot(lab.root_disk(), shared, sound)
    found = machine.run("fsck -y sd1a", status=1)
    assert "has another owner" in found and "the count of free blocks is" in found, found
    assert machine.run("fsck -n sd2a && fsck -y sd2a") == "/dev/rsd2a: 0 problems found, 0 mended\n" * 2
    # Checked and found sound, it mounts without the kernel asking for a check.
    assert "not clean" not in machine.run("mount /dev/sd2a /mnt 2>&1 && dmesg | tail -n 3")
    # While the kernel writes on it, the disk goes on saying so whatever fsck finds.
    machine.run("fsck -y sd2a")
    machine.cut_power(seed=machine.KEEP_EVERY_SECTOR)
    machine.close()
    assert clean_flag(shared) == 0 and clean_flag(sound) == 2  # in use, and sound when it was mounted


def test_fsck_finds_directory_entries_the_kernel_calls_damaged(lab):
    def entry_of(data, name):
        """Where the root directory's entry for `name` lies."""
        _, _, root, ufs2 = geometry(data, 2)
        fsize = struct.unpack_from("<i", data, superblock_at(data) + 52)[0]
        block = struct.unpack_from("<q" if ufs2 else "<I", data, root + (112 if ufs2 else 40))[0] * fsize
        at = block
        while data[at + 8:at + 8 + data[at + 7]] != name:
            at += struct.unpack_from("<H", data, at + 4)[0]
        return at

    def long_name(data):
        data[entry_of(data, b"file") + 7] = 200  # a name longer than the entry holds

    def nul_in_name(data):
        data[entry_of(data, b"file") + 9] = 0

    def no_name(data):
        at = entry_of(data, b"file")
        data[at + 7 : at + 12] = bytes(5)

    def slash_in_name(data):
        data[entry_of(data, b"file") + 9] = ord("/")

    # Each damage, what fsck calls it, and how the kernel meets it: it refuses the directory, lists a name it
    # cannot find, or lists an entry without a name or with a slash in it (which ls leaves out).
    cases = {
        long_name: ("a damaged entry", "bad dir ino 2"),
        nul_in_name: ("a damaged entry", "/mnt/f: No such file"),
        no_name: ("has no name", "/mnt: the entry for inode"),
        slash_in_name: ("has a slash in its name", "/mnt: the entry for inode"),
    }
    disk = lab.disk({"/file": "some text\n", "/other": "more\n"})
    machine = lab.boot(lab.root_disk(), *damaged_copies(lab, disk, cases))
    for number, (called, symptom) in enumerate(cases.values(), 1):
        found = machine.run(f"fsck -n sd{number}a", status=1)
        assert called in found, found
        said = machine.run(f"mount -o ro /dev/sd{number}a /mnt && ls /mnt 2>&1; umount /mnt", status=None)
        assert symptom in said, said
    # The entries that the kernel lists but that no path can name are cleared, and walkers meet them no more.
    for number in (3, 4):
        machine.run(f"fsck -y sd{number}a", status=None)
        machine.run(f"mount -o ro /dev/sd{number}a /mnt")  # not clean: the file is named by no directory now
        assert machine.run("ls /mnt 2>&1; umount /mnt").split() == ["dev", "other"]
    machine.halt()


def test_fsck_knows_the_files_that_the_superblock_names(lab):
    # A journal kept as a file inside the file system, and quota files kept there, are named by the
    # superblock alone.
    journalled = lab.disk({"/file": "some text\n"})
    quotas = lab.disk({"/file": "some text\n"}, "--ufs2", "--user-quota", "--group-quota")
    machine = lab.boot(lab.root_disk(), journalled, quotas)
    for number in (1, 2):
        machine.run(f"mount -o log /dev/sd{number}a /mnt && echo more > /mnt/other && umount /mnt")
    machine.halt()
    before = [disk.path.read_bytes() for disk in (journalled, quotas)]
    for disk in (journalled, quotas):
        assert "journal_location 2" in disk.check("--summary")
    machine = lab.boot(lab.root_disk(), journalled, quotas)
    for number in (1, 2):
        sound = f"/dev/rsd{number}a: 0 problems found, 0 mended\n"
        assert machine.run(f"fsck -n sd{number}a && fsck -y sd{number}a") == sound * 2
    machine.halt()
    assert [disk.path.read_bytes() for disk in (journalled, quotas)] == before


def test_swap_on_a_label_of_other_sectors_is_as_large_as_its_partition(lab):
    """A label written for 4096-byte sectors on a disk of 512-byte ones: the disk still counts the label's
    entries in its own sectors, so the swap area is the partition's 4096 sectors, not eight times as many,
    and paging out never reaches past its end."""
    disk = lab.blank_disk(32 * MEGABYTE)
    prototype = "bytes/sector: 4096\na: 8M 0 ffs\nb: 4096 16384 swap\nd: 4096 20480 ffs\n"
    machine = lab.boot(lab.root_disk({"/proto": prototype}), disk)
    machine.run("disklabel -R sd1 /proto")
    assert " b:       4096      16384  swap" in machine.run("disklabel sd1")
    machine.run("swapctl -a /dev/sd1b")
    listed = machine.run("swapctl -l")
    assert re.search(r"^/dev/sd1b\s+2048\s", listed, re.M), listed
    machine.run("swapctl -d /dev/sd1b")
    machine.halt()

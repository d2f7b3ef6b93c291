"""Reading file systems that the kernel did not make, sound and damaged."""

import stat
import struct
import subprocess

import pytest

from decsim import Simulator
from machine import BUILD
from ffs.volume import DEVICE, FIELDS, SMALL_BLOCKS, Image, boot_with, checksum, finish, noise, volume


@pytest.mark.parametrize("options", [(), ("--ufs2",), ("--old-format",)])
def test_a_walk_finds_the_hosts_tree(lab, tmp_path, options):
    tree = tmp_path / "tree"
    (tree / "deep/er").mkdir(parents=True)
    files = {f"deep/{size}": noise(size, size) for size in (0, 1, 511, 4096, 4097, 49152, 49153, 300_000)}
    files["double"] = noise(100) + bytes(4_300_000) + noise(9000)
    files["deep/er/" + "n" * 255] = b"longest"
    expected = {f"./{name} {(tree / name).stat().st_mode:o}" for name in ("deep", "deep/er")}
    for (name, content), mode in zip(files.items(), [0o644, 0o4755, 0o400, 0o2711] * 3):
        (tree / name).write_bytes(content)
        (tree / name).chmod(mode)
        expected.add(f"./{name} {stat.S_IFREG | mode:o} {len(content)} {checksum(content)}")
    for length in (1, 59, 60, 119, 120, 600):
        text = ("x/y" * 200)[:length]
        (tree / f"link{length}").symlink_to(text)
        expected.add(f"./link{length} {text}")

    disk = volume(lab, None, *SMALL_BLOCKS, *options, tree=tree)
    before = disk.path.read_bytes()
    machine = boot_with(lab, disk, mount="ro")
    assert set(machine.guest("ffs/walk", "/mnt").splitlines()) == expected
    machine.halt()
    assert disk.path.read_bytes() == before


def test_ufs2_serves_as_the_root(lab):
    disk = lab.root_disk({"/text": "hello\n"}, "--ufs2")
    machine = lab.boot(disk)
    machine.run("cp /text /copy")
    machine.halt()
    assert disk.check("--clean") == "" and disk.read("/copy") == b"hello\n"


BAD_SUPERBLOCKS = [
    ("magic", 0), ("bsize", 2048), ("bsize", 1 << 17), ("bsize", 12288), ("fsize", 256), ("fsize", 0), ("frag", 3),
    ("bshift", 40), ("sbsize", 1 << 20), ("ncg", 0), ("ncg", 1 << 28), ("cssize", 0), ("cssize", 1 << 30),
    ("cgsize", 1 << 20), ("nindir", 4096), ("inopb", 0), ("ipg", 0), ("fpg", 0), ("maxsymlinklen", 61),
]  # fmt: skip


def test_damaged_superblocks_are_refused(lab):
    disk = volume(lab)
    image = Image(disk)
    machine = boot_with(lab, disk)
    for field, value in BAD_SUPERBLOCKS:
        sound = getattr(image, field)
        image.put(image.superblock + FIELDS[field], value)
        assert "nvalid argument" in machine.run(f"mount {DEVICE} /mnt", status=1), (field, value)
        image.put(image.superblock + FIELDS[field], sound)
    machine.run(f"mount {DEVICE} /mnt")


# Inodes and records are written where the superblock places them: in each group, in order, apart and inside it.
MISPLACED = {
    "the record over the superblock's copy": lambda image: {"cblkno": image.sblkno},
    "the inodes over the record": lambda image: {"iblkno": image.cblkno},
    "the data over the last inodes": lambda image: {"dblkno": image.dblkno - image.frag},
    "the inodes past the group's end": lambda image: {
        "iblkno": image.fpg + image.frag - (image.dblkno - image.iblkno),
        "dblkno": image.fpg + image.frag,
    },
    "each group moved onto the next": lambda image: {"cgoffset": image.fpg, "cgmask": 0},
}


def test_misplaced_groups_are_refused(lab):
    disk = volume(lab)
    image = Image(disk)
    assert not image.ufs2 and image.ncg > 2  # the groups move only in UFS1
    machine = boot_with(lab, disk)
    for case, change in MISPLACED.items():
        fields = change(image)
        sound = {field: getattr(image, field) for field in fields}
        for field, value in fields.items():
            image.put(image.superblock + FIELDS[field], value)
        assert "nvalid argument" in machine.run(f"mount {DEVICE} /mnt", status=1), case
        for field, value in sound.items():
            image.put(image.superblock + FIELDS[field], value)
    machine.run(f"mount {DEVICE} /mnt")


SUMMARY_AT = 1096  # in the superblock: the fragment where the groups' counts are kept


# Over group 0's inodes, group 1's record, and the last block of group 1, which its map gives to no one.
SUMMARY_PLACES = {
    "inodes": lambda image: image.iblkno + 1,
    "record": lambda image: image.cblkno + image.fpg,
    "free data": lambda image: 2 * image.fpg - image.frag,
}


@pytest.mark.parametrize("frag", SUMMARY_PLACES)
def test_a_summary_placed_over_a_groups_records_is_refused(lab, frag):
    """The counts are written back where the superblock says they are: there, over a group's inodes or its
    record, each change of a count would change them; over free blocks, a file's data."""
    files = {f"/{number}": noise(number * 100, number) for number in range(20)}
    disk = volume(lab, files)
    image = Image(disk)
    place = SUMMARY_PLACES[frag](image)
    image.put(image.superblock + SUMMARY_AT, place)
    before = image.read(place * image.fsize, image.fsize)
    machine = boot_with(lab, disk)
    machine.run(f"mount {DEVICE} /mnt && cp /bin/sh /mnt/sh && sync", status=None)
    refused = machine.status != 0
    machine.halt()
    assert image.read(place * image.fsize, image.fsize) == before
    assert all(disk.read(name) == content for name, content in files.items())
    assert refused and "nvalid argument" in machine.log


def test_damaged_directories_and_inodes_give_errors(lab):
    # Offsets in the first entry behind "." and "..": number 0, length 4, name length 7.
    entries = dict(
        zero=(4, 0, "<H"), odd=(4, 13, "<H"), overlong=(4, 600, "<H"), short=(4, 8, "<H"), beyond=(0, 1 << 30, "<I")
    )  # fmt: skip
    disk = volume(lab, {f"/{name}/file": "text" for name in [*entries, "sound", "wild", "huge"]})
    image, numbers = Image(disk), disk.files()
    for name, (offset, value, form) in entries.items():
        image.put(image.data(numbers[f"/{name}"]) + 24 + offset, value, form)
    image.put(image.first_pointer(numbers["/wild/file"]), 1 << 30)
    image.put(image.inode(numbers["/huge"]) + 8, 1 << 63, "<Q")

    machine = boot_with(lab, disk, mount="rw")
    assert "./sound/file 100644 4" in machine.guest("ffs/walk", "/mnt")
    for name in [*entries, "wild", "huge"]:
        machine.run(f"cat /mnt/{name}/file", status=1)
        machine.run(f"cp /mnt/sound/file /mnt/{name}/new; rm -r /mnt/{name}", status=None)
    assert machine.run("cat /mnt/sound/file") == "text"
    machine.halt()


FS_SIZE = 1080  # in the superblock: how many fragments the file system has


@pytest.mark.parametrize("pointer", ["data", "indirect"])
def test_a_block_that_runs_past_the_end_is_refused(lab, pointer):
    """A garbled pointer to the last fragment makes a block whose other fragments lie behind the file system,
    here where a journal would be: the file's writes must not reach them."""
    disk = volume(lab, {"/file": noise(13 * 8192, 4)}, "--block-size", 8192, "--fragment-size", 1024, "--log-space", 2)
    image, number = Image(disk), disk.files()["/file"]
    end = image.get(image.superblock + FS_SIZE, "<q")
    # Fragment-sized pieces of the file that would lie behind the end: its data block's second, or the second
    # fragment of the indirect block, whose entries there map the file from block 12 + 256 on.
    slot, offset = {"data": (0, 1024), "indirect": (12, (12 + 256) * 8192)}[pointer]
    image.put(image.first_pointer(number) + 4 * slot, end - 1)
    before = image.read(end * 1024, 1 << 20)

    machine = boot_with(lab, disk, mount="rw")
    machine.run(f"dd if=/bin/sh of=/mnt/file bs=1k count=4 seek={offset // 1024} conv=notrunc", status=None)
    machine.run("sync")
    machine.halt()
    assert image.read(end * 1024, 1 << 20) == before
    assert f"bad block {end - 1}" in machine.log


@pytest.mark.parametrize("offset, value", [(12, 99), (92, 1 << 20), (96, 1 << 31)], ids=["index", "inodes", "blocks"])
def test_a_damaged_group_is_not_allocated_from(lab, offset, value):
    disk = volume(lab)
    image = Image(disk)
    image.put(image.group(0) + offset, value)
    before = image.read(image.group(0), image.bsize)
    machine = boot_with(lab, disk, mount="rw")
    machine.run("cp /bin/sh /mnt/sh", status=None)
    machine.halt()
    assert image.read(image.group(0), image.bsize) == before


# Offsets in a group's record: where its tables are.
INODE_MAP, FRAGMENT_MAP, CLUSTER_COUNTS, CLUSTER_MAP = 92, 96, 104, 108
OVERLAPS = {
    # A table that overlaps the record's fixed part would change where the tables are as it changes.
    "cluster counts over the header": (CLUSTER_COUNTS, 100),
    "cluster map over the header": (CLUSTER_MAP, 88),
    "inode map over the header": (INODE_MAP, 120),
    # One that overlaps another would have a new inode free a fragment in use, say; the value is the other's.
    "inode map over the fragment map": (INODE_MAP, FRAGMENT_MAP),
    "cluster map over the inode map": (CLUSTER_MAP, INODE_MAP),
    "cluster counts over the fragment map": (CLUSTER_COUNTS, FRAGMENT_MAP),
}


@pytest.mark.parametrize("offset, value", OVERLAPS.values(), ids=OVERLAPS.keys())
def test_a_group_whose_tables_overlap_is_refused(lab, offset, value):
    disk = volume(lab, None, "--ufs2", "--clusters", 8)
    image = Image(disk)
    if value in (INODE_MAP, FRAGMENT_MAP):
        value = image.get(image.group(0) + value)
    image.put(image.group(0) + offset, value)
    before = image.read(image.group(0), image.bsize)
    machine = boot_with(lab, disk, mount="rw")
    machine.run("cp /bin/sh /mnt/sh; rm /mnt/sh; cp /bin/sh /mnt/sh", status=None)
    assert "cylinder group 0: bad record" in machine.log
    machine.halt()
    assert image.read(image.group(0), image.bsize) == before


def test_cluster_counts_whose_unused_word_lies_on_the_fragment_map_are_kept(lab):
    """The counts are kept by run length from 1 up; file systems made elsewhere put the word for length 0,
    which nothing reads or writes, on the last word of the fragment map. Such a group is sound."""
    disk = volume(lab, None, "--ufs2", "--clusters", 8)
    image = Image(disk)
    group = image.group(0)
    counts = image.get(group + CLUSTER_COUNTS)
    fragment_map_end = image.get(group + FRAGMENT_MAP) + (image.fpg + 7) // 8
    assert counts == fragment_map_end and counts % 4 == 0
    stored = [image.get(group + counts + 4 * length) for length in range(1, 9)]
    image.put(group + CLUSTER_COUNTS, counts - 4)
    for length, count in enumerate(stored, 1):
        image.put(group + counts - 4 + 4 * length, count)
    machine = boot_with(lab, disk, mount="rw")
    machine.run("cp /bin/sh /mnt/sh && cmp /bin/sh /mnt/sh && rm /mnt/sh && cp /bin/sh /mnt/sh")
    assert "bad record" not in machine.log
    finish(machine, disk)


OLD_CYLINDER_TOTALS, OLD_POSITIONS = 84, 88


# The counts are 32 and 16 bits wide, and kept only where they are aligned.
@pytest.mark.parametrize("offset, over, shift", [(OLD_CYLINDER_TOTALS, FRAGMENT_MAP, 2), (OLD_POSITIONS, INODE_MAP, 0)],
                         ids=["cylinder totals over the fragment map", "positions over the inode map"])
def test_old_rotational_counts_over_a_map_leave_it_alone(lab, offset, over, shift):
    """The oldest format counts free blocks by cylinder and rotational position, in tables of the group's record
    that nothing here reads. A count that lies on a map would change it: each block taken would mark fragments
    of the group's own superblock and record free, or inodes in use free."""
    disk = volume(lab, None, "--old-format")
    image = Image(disk)
    table = image.get(image.group(0) + over) + shift
    image.put(image.group(0) + offset, table)
    machine = boot_with(lab, disk, mount="rw")
    machine.run("cp /bin/sh /mnt/sh; sync")
    machine.halt()
    checked = subprocess.run([BUILD / "checkimage", disk], capture_output=True, text=True)
    # Where the record puts them, the totals cannot be kept.
    faults = [line for line in checked.stdout.splitlines() if "cylinder total" not in line]
    assert checked.returncode in (0, 1) and faults == [], (checked.stdout, checked.stderr)


def test_a_reload_sees_a_repair(lab):
    disk = volume(lab, {"/file": "text"})
    image, number = Image(disk), disk.files()["/file"]
    machine = boot_with(lab, disk, mount="ro")
    assert machine.run("cat /mnt/file") == "text"
    image.put(image.inode(number) + 8, 2, "<Q")
    assert machine.run("mount -u -o ro,reload /mnt; cat /mnt/file") == "te"


def test_a_synchronous_read_writes_out_a_changed_inode(lab):
    """With O_SYNC and O_RSYNC the inode goes to the disk before the read returns, with its access time, when it
    has changes to write; after a plain read they stay in memory."""
    disk = volume(lab, {"/plain": "text", "/changed": "text"})
    image, numbers = Image(disk), disk.files()
    # A UFS1 inode's size, then its access time in seconds and nanoseconds.
    inodes = {name: image.inode(numbers[f"/{name}"]) for name in ("plain", "changed")}

    def on_disk():
        return {name: struct.unpack("<QII", image.read(inode + 8, 16)) for name, inode in inodes.items()}

    before = on_disk()
    machine = boot_with(lab, disk, mount="rw")
    machine.start("/tests/ffs/synchronous read_beside_a_writer")
    machine.expect("read\n")
    machine.cut_power(seed=Simulator.KEEP_EVERY_SECTOR)
    machine.close()
    after = on_disk()
    assert after["plain"] == before["plain"]
    assert after["changed"][0] == 9 and after["changed"][1:] != before["changed"][1:]


# Joined to the directory's path, the one would name the directory again, and the other its parent.
@pytest.mark.parametrize("name, fault", [(b"", "has no name"), (b"/..", "has a slash in its name")])
def test_walkers_pass_over_a_damaged_name(lab, name, fault):
    disk = volume(lab, {"/d/one": "1", "/d/two": "2", "/d/sub/three": "3", "/outside": "o"})
    image, numbers = Image(disk), disk.files()
    # The first entry behind "." and "..", with its name and name length replaced (all three names are as long).
    entry = image.data(numbers["/d"]) + 24
    lost = image.read(entry + 8, image.get(entry + 7, "B")).decode()
    kept = {"one", "two", "sub"} - {lost}
    image.put(entry + 7, len(name), "B")
    image.write(entry + 8, name.ljust(4, b"\0"))

    machine = boot_with(lab, disk, mount="rw")
    complaint = f": /mnt/d: the entry for inode {numbers['/d/' + lost]} {fault}\n"
    for command in ["find /mnt/d", "du -a /mnt/d", "ls -R /mnt/d", "tar cf /dev/null /mnt/d", "cp -R /mnt/d /tmp",
                    "grep -r x /mnt/d", "chmod -R go-w /mnt/d", "rm -r /mnt/d"]:
        output = machine.run(f"{command} 2>&1", seconds=60, status=None)
        assert machine.status != 0 and complaint in output, (command, output)
    assert machine.run("ls /tmp/d").split() == sorted(kept)
    assert machine.run("cat /mnt/outside") == "o"
    machine.halt()


def test_walkers_do_not_go_round_a_directory_linked_inside_itself(lab):
    disk = volume(lab, {"/d/one": "1", "/d/sub/two": "2", "/outside": "o"})
    image, numbers = Image(disk), disk.files()
    # d/sub/two becomes a second name of d, as only damage makes it.
    entry = image.data(numbers["/d/sub"]) + 24
    assert image.read(entry + 8, 3) == b"two"
    image.put(entry, numbers["/d"])
    image.put(entry + 6, stat.S_IFDIR >> 12, "B")

    machine = boot_with(lab, disk, mount="rw")
    complaint = ": /mnt/d/sub/two: a directory that lies inside itself; not entered again\n"
    for command in ["find /mnt/d", "du -a /mnt/d", "ls -R /mnt/d", "tar cf /dev/null /mnt/d", "cp -R /mnt/d /tmp",
                    "grep -r x /mnt/d", "chmod -R go-w /mnt/d", "chown -R 0 /mnt/d", "rm -r /mnt/d"]:
        output = machine.run(f"{command} 2>&1", seconds=60, status=None)
        assert machine.status != 0 and complaint in output and output.count("\n") < 10, (command, output)
    assert machine.run("cd /tmp && find d") == "d\nd/one\nd/sub\n"
    assert machine.run("cat /mnt/outside") == "o"
    # fsck knows which entry is d's own, the one in the directory that d's ".." names, and clears the other.
    machine.run("umount /mnt")
    found = machine.run("fsck -y sd1a", status=None)
    assert f"directory {numbers['/d/sub']}: the entry at 24 names directory {numbers['/d']}, whose parent is 2\n" \
        "clear the entry? yes\n" in found, found
    assert "inside itself" not in machine.run(f"mount {DEVICE} /mnt && ls -R /mnt/d 2>&1")
    # A followed link that leads back up is met in the same way.
    machine.run("mkdir -p /tmp/g/h && echo x > /tmp/g/h/f && ln -s .. /tmp/g/h/up")
    assert sorted(machine.run("grep -r x /tmp/g 2>&1", status=2).splitlines()) == \
        ["/tmp/g/h/f:x", "grep: /tmp/g/h/up: a directory that lies inside itself; not entered again"]
    machine.halt()


def test_a_name_of_an_inode_without_links_is_refused(lab):
    """Only damage leaves a name on an inode whose link count is 0: handed out, it would be freed at its last
    close while the name still led to it."""
    disk = volume(lab, {"/lost": "text", "/kept": "kept"})
    image, number = Image(disk), disk.files()["/lost"]
    image.put(image.inode(number) + 2, 0, "<h")  # the link count

    machine = boot_with(lab, disk, mount="rw")
    machine.run("cat /mnt/lost", status=1)
    assert machine.run("cat /mnt/kept") == "kept"
    machine.halt()
    assert f"bad inode {number}" in machine.log
    assert image.get(image.inode(number), "<H") != 0, "the inode was freed under its name"

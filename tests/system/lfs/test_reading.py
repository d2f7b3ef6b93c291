"""Volumes that the maker wrote, mounted read-only in the guest."""

import struct

import pytest

from ffs.volume import DEVICE
from lfs.damage import Image
from lfs.volume import FORMS, lfs_volume, listing, make_tree, quiet, summary


def boot_with(lab, disk, options="ro"):
    machine = lab.boot(lab.root_disk(), disk)
    machine.run(f"mount -t lfs -o {options} {DEVICE} /mnt")
    return machine


@pytest.mark.parametrize("form", FORMS)
def test_a_walk_finds_the_hosts_tree(lab, tmp_path, form):
    _, expected = make_tree(tmp_path / "tree")
    disk = lfs_volume(lab, form, tree=tmp_path / "tree")
    before = disk.path.read_bytes()
    machine = boot_with(lab, disk)
    walked = set(walk(machine, "/mnt"))
    assert {line for line in walked if not line.startswith("./dev")} == expected
    assert {"./dev/null 20666", "./dev/sd0a 60640", "./dev/fd/3 20666"} <= walked
    machine.halt()
    assert disk.path.read_bytes() == before


def test_owners_times_and_link_counts(lab):
    disk = lfs_volume(lab, "v2", {"/a/b/file": "text", "/a/c/other": "more"})
    machine = boot_with(lab, disk)
    time = 1767225600  # mkimage's default
    lines = machine.guest("lfs/volume", "stat", "/mnt/a/b/file", "/mnt/a", "/mnt").splitlines()
    assert f"/mnt/a/b/file 0 0 1 {time} {time} {time}" in lines
    assert f"/mnt/a 0 0 4 {time} {time} {time}" in lines
    assert f"/mnt 0 0 4 {time} {time} {time}" in lines  # a and dev below it


# Superblock fields and values that mount must refuse, by name in the damage helper's table.
BAD_SUPERBLOCKS = [
    ("magic", 0x12345678), ("magic", 0x62010700), ("sboffs1", 0), ("sboffs1", 8), ("sepb", 0), ("ifpb", 0),
    ("inopb", 0), ("nseg", 0), ("fsbpseg", 0), ("bshift", 11), ("bmask", 4095), ("ffshift", 10),
    ("nseg", 1 << 20), ("cleansz", 100000), ("segtabsz", 0), ("version", 3), ("inodefmt", 1), ("bsize", 1 << 17),
]  # fmt: skip


@pytest.mark.parametrize("form", ["v2", "64"])
def test_damaged_superblocks_are_refused(lab, form):
    disk = lfs_volume(lab, form, {"/file": "text"})
    image = Image(disk)
    machine = lab.boot(lab.root_disk(), disk)
    links = 61 if form == "v2" else 121
    for field, value in [*BAD_SUPERBLOCKS, ("maxsymlinklen", links)]:
        sound = image.sb(field)
        image.set_sb(field, value)
        output = machine.run(f"mount -t lfs -o ro {DEVICE} /mnt", status=None)
        assert machine.status == 1 and "nvalid argument" in output, (field, value, output)
        image.set_sb(field, sound)
    machine.run(f"mount -t lfs -o ro {DEVICE} /mnt")
    assert machine.run("cat /mnt/file") == "text"


@pytest.mark.parametrize("form, order", [("v2", "serial"), ("64", "serial"), ("v1", "inopf")])
def test_the_older_superblock_copy_is_mounted(lab, form, order):
    disk = lfs_volume(lab, form, {"/file": "text"})
    image = Image(disk)
    free = image.sb("bfree")
    image.set_sb("bfree", free - 100, copies=(1,))
    machine = lab.boot(lab.root_disk(), disk)
    machine.run(f"mount -t lfs -o ro {DEVICE} /mnt")
    primary = statvfs(machine)
    machine.run("umount /mnt")
    image.set_sb(order, image.sb(order) - 1, copies=(1,))
    machine.run(f"mount -t lfs -o ro {DEVICE} /mnt")
    assert statvfs(machine)["bfree"] == primary["bfree"] - 100
    assert machine.run("cat /mnt/file") == "text"


def statvfs(machine):
    output = machine.guest("lfs/volume", "statvfs", "/mnt")
    return {key: int(value) for key, value in (line.split() for line in output.splitlines() if " " in line)}


@pytest.mark.parametrize("form", FORMS)
def test_statvfs_follows_the_counts(lab, form):
    disk = lfs_volume(lab, form, {f"/files/{n}": "x" * n * 100 for n in range(40)})
    counts = summary(disk)
    machine = boot_with(lab, disk)
    shown = statvfs(machine)
    cmeta = counts["dmeta"] * counts["clean_segments"] // counts["segments"]
    nonmeta = counts["dsize"] - counts["dmeta"] - cmeta
    free = max(counts["bfree"] - cmeta, 0)
    reserved = nonmeta * counts["minfree"] // 100
    files = counts["bfree"] // -(-counts["ibsize"] // counts["fsize"]) * counts["inopb"]
    assert shown == dict(
        bsize=counts["bsize"], frsize=counts["fsize"], blocks=nonmeta - counts["ifile_blocks"], bfree=free,
        bavail=max(free - reserved, 0), bresvd=reserved, files=files, ffree=files - counts["nfiles"],
    )  # fmt: skip


@pytest.mark.parametrize("form", ["v2", "64"])
def test_file_handles(lab, form):
    disk = lfs_volume(lab, form, {"/file": "contents"})
    ident, number = summary(disk)["ident"], listing(disk)["/file"]
    machine = boot_with(lab, disk)
    handle, text = machine.guest("lfs/volume", "handle", "/mnt/file").split()
    assert text == "contents"
    whole = bytes.fromhex(handle)  # the file system's id, then its own handle
    assert struct.unpack_from("<HHIiI", whole, 8) == (16, 0, number, 1, ident)
    stranger = (whole[:8] + struct.pack("<HHIiI", 16, 0, number, 1, ident ^ 1) + whole[24:]).hex()
    assert machine.guest("lfs/volume", "open", stranger).strip() == "70"  # ESTALE
    assert machine.guest("lfs/volume", "open", handle).strip() == "0"


def test_a_listing_is_at_most_64_kib(lab):
    disk = lfs_volume(lab, "v2", {f"/big/{n:06}": "" for n in range(3000)})
    machine = boot_with(lab, disk)
    got, error = map(int, machine.guest("lfs/volume", "getdents", "/mnt/big", 1 << 30).split())
    assert error == 0 and 60_000 < got <= 65536
    names = machine.guest("lfs/volume", "names", "/mnt/big").split()
    assert len(names) == 2 * 3002


# Damage to the third entry of a directory's first block: (offset in the entry, value, form) by form.
def damaged_entry(wide, kind):
    reclen, namlen = (8, 11) if wide else (4, 7)
    return {
        "zero": [(reclen, 0, "<H")],
        "unaligned": [(reclen, 13, "<H")],
        "past_block": [(reclen, 600, "<H")],
        "long_name": [(namlen, 250, "<B")],
    }[kind]


@pytest.mark.parametrize("form", ["v2", "64"])
def test_damaged_directories_are_mangled_but_harmless(lab, form):
    kinds = ["zero", "unaligned", "past_block", "long_name"]
    files = {f"/{kind}/{n:03}": "" for kind in kinds for n in range(60)}
    disk = lfs_volume(lab, form, {**files, "/sound": "text"})
    image, paths = Image(disk), listing(disk)
    third = 32 if image.wide else 24
    for kind in kinds:
        block = image.frag(image.get(image.pointer(paths[f"/{kind}"], 0), image.address))
        for offset, value, form_ in damaged_entry(image.wide, kind):
            image.put(block + third + offset, value, form_)
    machine = boot_with(lab, disk)
    for kind in kinds:
        output = machine.guest("lfs/volume", "names", f"/mnt/{kind}")
        assert "mangled entry" in output, kind
        names = {line.split()[1] for line in output.splitlines() if line[:1].isdigit()}
        assert names <= {".", "..", *(f"{n:03}" for n in range(60))}, (kind, names)
        # The lookup goes on in the next block.
        assert f"/mnt/{kind}/059\n" in machine.run(f"ls /mnt/{kind}/059")
        machine.run(f"rmdir /mnt/{kind}", status=None)
        assert machine.status != 0
    assert machine.run("cat /mnt/sound") == "text"


@pytest.mark.parametrize("form", FORMS)
def test_a_directory_larger_than_its_blocks_ends_at_the_first_hole(lab, form):
    """A directory's blocks are never holes: a size beyond its last block is damage, and a look-up that
    meets the hole stops there with an error, rather than reading and reporting every piece of it."""
    disk = lfs_volume(lab, form, {**{f"/d/{n:03}": "" for n in range(60)}, "/sound": "text"})
    image, paths = Image(disk), listing(disk)
    image.put(image.inode(paths["/d"]) + (16 if image.wide else 8), 1 << 30, "<Q")
    machine = boot_with(lab, disk)
    machine.run("ls /mnt/d/059 /mnt/d/missing", seconds=30, status=1)
    reports = [line for line in machine.log.splitlines() if "/mnt: bad dir ino" in line]
    assert reports and all(line.endswith(": hole") for line in reports), reports
    assert machine.run("cat /mnt/sound") == "text"


def walk(machine, path):
    output = quiet(machine.guest("ffs/walk", path))
    return [line for line in output.splitlines() if line.startswith("./")]


def remount(machine):
    machine.run(f"umount /mnt; mount -t lfs -o ro {DEVICE} /mnt")


def test_hashed_and_scanned_directories_agree(lab):
    # Four and five 512-byte blocks of 16-byte entries behind "." and "..".
    files = {f"/many/file{n}": "" for n in range(2000)}
    files |= {f"/four/n{n:03}": "" for n in range(126)} | {f"/five/n{n:03}": "" for n in range(127)}
    disk = lfs_volume(lab, "v2", files)
    machine = boot_with(lab, disk)
    assert machine.sysctl("vfs.ulfs.dirhash.maxmem") == 0  # too little memory to hash by default
    scanned = walk(machine, "/mnt/many")
    assert len(scanned) == 2000
    assert machine.sysctl("vfs.ulfs.dirhash.memused") == 0

    machine.run("sysctl vfs.ulfs.dirhash.maxmem=4000000")
    remount(machine)
    machine.run("ls /mnt/four/n000")
    assert machine.sysctl("vfs.ulfs.dirhash.memused") == 0
    machine.run("ls /mnt/five/n000")
    assert machine.sysctl("vfs.ulfs.dirhash.memused") > 0
    for check in (0, 1):
        machine.run(f"sysctl vfs.ulfs.dirhash.docheck={check}")
        remount(machine)
        assert walk(machine, "/mnt/many") == scanned
        assert machine.sysctl("vfs.ulfs.dirhash.memused") > 0
        assert "/mnt/many/file1999\n" in machine.run("ls /mnt/many/file1999")
        machine.run("ls /mnt/many/absent", status=1)
    machine.run("umount /mnt")
    assert machine.sysctl("vfs.ulfs.dirhash.memused") == 0


def test_the_settings_are_under_vfs_lfs(machine):
    assert [machine.sysctl(f"vfs.lfs.{name}") for name in ("flushindir", "dostats", "ignore_lazy_sync")] == [1, 1, 1]
    machine.run("sysctl vfs.lfs.dostats=0")
    assert machine.sysctl("vfs.lfs.dostats") == 0 and machine.sysctl("vfs.lfs.stats.segsused") == 0


def test_a_small_machine_refuses_writing_and_a_busy_mount_stays(lab):
    disk = lfs_volume(lab, "v2", {"/file": "text"})
    before = disk.path.read_bytes()
    machine = lab.boot(lab.root_disk(), disk, memory=8)
    assert "File too large" in machine.run(f"mount -t lfs {DEVICE} /mnt", status=1)
    machine.run(f"mount -t lfs -o ro {DEVICE} /mnt")
    assert "File too large" in machine.run("mount -u -o rw /mnt", status=1)
    assert "Read-only file system" in machine.run("cp /mnt/file /mnt/copy", status=1)
    machine.run("cd /mnt; umount /mnt", status=1)
    machine.run("cd /; umount /mnt")
    assert machine.run("mount").count("/mnt") == 0
    machine.halt()
    assert disk.path.read_bytes() == before


def test_a_volume_serves_as_the_root(lab):
    machine = lab.boot(lab.root_disk(None, "--lfs"))
    assert "on / type lfs" in machine.run("mount")
    machine.run("echo text > /dev/null")  # device nodes are written on a read-only mount too
    assert "./echo 100755" in machine.guest("ffs/walk", "/bin")
    machine.halt()


def test_damaged_inodes_give_errors(lab):
    files = {f"/{name}": "text" for name in ("moved", "outside", "mode", "huge")}
    disk = lfs_volume(lab, "v2", {**files, "/sound": "fine"})
    image, paths = Image(disk), listing(disk)
    image.set_map(paths["/moved"], "daddr", image.segment_start(0) + 8192 // image.unit)  # a summary
    image.set_map(paths["/outside"], "daddr", 1 << 30)
    image.put(image.inode(paths["/mode"]), 0o170644, "<H")
    image.put(image.inode(paths["/huge"]) + 8, 1 << 62, "<Q")
    machine = boot_with(lab, disk)
    messages = {
        "moved": "lfs_loadvnode: dinode not found",
        "outside": "lies outside the segments",
        "mode": "bad inode",
        "huge": "bad inode",
    }
    for name, message in messages.items():
        assert message in machine.run(f"cat /mnt/{name}", status=1), name
    assert machine.run("cat /mnt/sound") == "fine"


@pytest.mark.parametrize("form", FORMS)
def test_a_size_beyond_what_the_pointers_address_is_damage(lab, form):
    """A garbled superblock limit does not let in a file larger than its pointers can address, and a
    forced unmount of a sparse file far larger than its pages still returns at once."""
    disk = lfs_volume(lab, form, {"/huge": "text", "/sparse": "text", "/sound": "fine"})
    image, paths = Image(disk), listing(disk)
    image.set_sb("maxfilesize", 1 << 62, copies=(0, 1))
    for copy in (0, 1):
        image.seal_superblock(copy)
    size_at = 16 if image.wide else 8
    image.put(image.inode(paths["/huge"]) + size_at, 0xAD_0910_E000, "<Q")
    # Just below what the pointers of 1 KiB blocks address: 4-byte ones reach 16 GiB, 8-byte ones 2 GiB.
    image.put(image.inode(paths["/sparse"]) + size_at, 1 << (31 if image.wide else 34), "<Q")
    machine = boot_with(lab, disk)
    assert "bad inode" in machine.run("dd if=/mnt/huge bs=512 count=1", status=1)
    assert machine.run("dd if=/mnt/sparse bs=512 count=1 2>/dev/null").startswith("text")
    assert machine.run("cat /mnt/sound") == "fine"
    machine.run("umount -f /mnt", seconds=5)

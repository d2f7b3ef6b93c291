"""What the kernel writes, judged by checkimage and The Sleuth Kit."""

import re
import struct

import pytest

from machine import Disk, pattern
from ffs.power_cut import FORMATS, survives_power_cut
from ffs.volume import DEVICE, SMALL_BLOCKS, Image, boot_with, checksum, finish, volume

CLEAN_AT, IS_CLEAN = 209, 0x1  # the superblock's byte that says the file system was unmounted cleanly

MODELS = [
    ("rw", SMALL_BLOCKS),
    ("rw", ("--ufs2", "--clusters", 8)),
    ("async", ("--old-format", *SMALL_BLOCKS)),
    ("sync,discard", ("--block-size", 32768, "--fragment-size", 4096)),
    ("log", ("--ufs2", "--user-quota", *SMALL_BLOCKS)),
    ("log", ("--log-space", 2)),
]


@pytest.mark.parametrize("seed", range(len(MODELS)))
def test_random_changes_match_a_model(lab, seed):
    mount, options = MODELS[seed]
    disk = volume(lab, None, *options, size=32)
    machine = boot_with(lab, disk, memory=16)
    machine.guest("ffs/model", mount, seed, 600)
    finish(machine, disk)


@pytest.mark.parametrize("mount, options", [("async", ()), ("log", ("--ufs2", "--log-space", 2))])
def test_a_full_disk_recovers(lab, mount, options):
    disk = volume(lab, None, "--bytes-per-inode", 16384, *options, size=8)
    machine = boot_with(lab, disk, mount)
    machine.guest("ffs/limits", "fill")
    finish(machine, disk)


@pytest.mark.parametrize("mount, options", [("rw", ()), ("log", ("--ufs2", "--user-quota"))])
def test_far_offsets_handles_and_a_forced_unmount(lab, mount, options):
    disk = volume(lab, None, *SMALL_BLOCKS, *options)
    machine = boot_with(lab, disk, mount)
    machine.guest("ffs/limits", "far_offsets", "handles_go_stale", "forced_unmount")
    finish(machine, disk)


def test_a_fault_inside_a_journalled_write_nests(lab):
    disk = volume(lab, None, "--log-space", 2)
    machine = boot_with(lab, disk, mount="log")
    machine.guest("ffs/journal", seconds=120)
    finish(machine, disk)


# In the superblock: where the journal's log begins, in sectors from the start of the partition.
LOG_START = 872


@pytest.mark.parametrize("options", [(), ("--log-space", 2)], ids=["in a file", "behind the file system"])
def test_a_log_placed_over_the_file_system_is_refused(lab, options):
    """A superblock whose log lies over other blocks, as one garbled word of it can say, would have the journal
    written over them: a mount with the journal is refused, and one without it goes on."""
    content = pattern(200_000, 5)
    disk = volume(lab, {"/file": content}, *options)
    boot_with(lab, disk, mount="log").halt()  # which places the log
    image = Image(disk)
    image.put(image.superblock + LOG_START, image.data(disk.files()["/file"]) // 512, "<Q")

    machine = boot_with(lab, disk)
    machine.run(f"mount -o log {DEVICE} /mnt", status=1)
    assert "would lie over other blocks; not journaling" in machine.log
    machine.run(f"mount -o rw {DEVICE} /mnt; mkdir /mnt/d; cp /mnt/file /mnt/d/copy")
    machine.halt()
    assert disk.read("/file") == content and disk.read("/d/copy") == content


JOURNAL_COMMIT, JOURNAL_BLOCKS = 0x5741424C, 0x5741424F
COMMIT = struct.Struct("<4I Q q 4i 4q")  # type, length, checksum, generation, ..., head, tail, area start, size


def logged_blocks(image):
    """Where the first live block list of a crashed file system's log lies in the image, and where the log does:
    (record, log start, log length), in bytes."""
    start, count, sector = struct.unpack("<3Q", image.read(image.superblock + LOG_START, 24))
    start, length = start * sector, count * sector
    headers = [COMMIT.unpack(image.read(start + slot * sector, COMMIT.size)) for slot in (0, 1)]
    newest = max(headers, key=lambda header: header[3])
    head, tail, area_start, area_size = newest[-4:]
    assert newest[0] == JOURNAL_COMMIT and tail != 0, newest
    offset = tail
    while offset != head:
        kind, size, count = struct.unpack("<3I", image.read(start + offset, 12))
        if kind == JOURNAL_BLOCKS and count > 0:
            return start + offset, start, length
        offset += size
        if offset >= area_start + area_size:
            offset -= area_size
    raise AssertionError("no block list in the log")


# How the volume is made (mkimage's options, or the sectors that newfs leaves unused behind it), and where the
# garbled list sends a block: into the log's last sector, where none of this run's records lie, or into the last
# sector of the partition.
GARBLED_PLACES = {
    "into a log in a file": ((), None, "log"),
    "into a log behind the file system": (("--log-space", 2), None, "log"),
    "behind a file system smaller than its partition": ((), 256, "partition"),
}


@pytest.mark.parametrize("options, unused, target", GARBLED_PLACES.values(), ids=GARBLED_PLACES.keys())
def test_a_log_that_sends_a_block_outside_the_file_system_is_not_replayed(lab, options, unused, target):
    """A replay writes each logged block to the place its list gives. A garbled place in the log itself would
    have the replay write over the records it has still to read, and one behind the file system over what is
    not the file system's. Such a log is refused, and nothing is written."""
    disk = volume(lab, {"/file": "text"}, *options)
    machine = boot_with(lab, disk)
    partition = disk.path.stat().st_size // 512
    if unused:
        machine.run(f"newfs -s {partition - unused} sd1a")
    machine.run(f"mount -o log {DEVICE} /mnt; mkdir /mnt/d; cp /bin/sh /mnt/d/sh; rm -f /mnt/file; sync")
    machine.cut_power(seed=machine.KEEP_EVERY_SECTOR)
    machine.close()
    image = Image(disk)
    record, start, length = logged_blocks(image)
    place = start + length - 512 if target == "log" else (partition - 1) * 512
    image.put(record + 16, place // 512, "<Q")
    before = disk.path.read_bytes()

    machine = boot_with(lab, disk)
    machine.run(f"mount -o log {DEVICE} /mnt", status=None)
    refused = machine.status != 0
    machine.halt()
    after = disk.path.read_bytes()
    assert after[place : place + 512] == before[place : place + 512] and after == before
    assert refused
    assert ("log holds blocks outside the file system" if unused else "wapbl_replay: corrupted records") in machine.log


JOURNAL_INODES = 0x5741424D


def test_a_log_of_many_inode_lists_replays_in_time(lab):
    """A commit's list of the files without a name may take many records, each adding to the list. A log full
    of them (with numbers that no inode has, as garbage has) is read in time: before, each record copied the
    whole list again, and 4,000 records of 62 took the replay minutes."""
    disk = volume(lab, None, "--log-space", 4)
    machine = boot_with(lab, disk, mount="log")
    machine.run("mkdir /mnt/d; sync")
    machine.cut_power(seed=machine.KEEP_EVERY_SECTOR)
    machine.close()
    image = Image(disk)
    start, _, sector = struct.unpack("<3Q", image.read(image.superblock + LOG_START, 24))
    start *= sector
    header = list(COMMIT.unpack(image.read(start, COMMIT.size)))
    area_start = header[-2]
    records, per_record = 4000, (sector - 16) // 8  # 248,000 entries: fewer than a list may have
    entries = b"".join(struct.pack("<II", 1 << 30 | n, 0o100644) for n in range(per_record))
    log = b"".join(struct.pack("<4I", JOURNAL_INODES, sector, per_record, n == 0) + entries for n in range(records))
    image.write(start + area_start, log)
    header[3] += 10  # the generation
    header[-4:-2] = [area_start + len(log), area_start]
    for slot in (0, 1):
        image.write(start + slot * sector, COMMIT.pack(*header).ljust(sector, b"\0"))

    machine = boot_with(lab, disk)
    assert machine.run(f"mount -o ro {DEVICE} /mnt && ls /mnt", seconds=20).endswith("\nd\n")
    machine.halt()


def test_hashing_does_not_change_a_directory(lab):
    disk = volume(lab)
    machine = boot_with(lab, disk, mount="async")
    machine.guest("ffs/limits", "names_unhashed", "names_hashed", seconds=1200)
    finish(machine, disk)


def test_read_only_and_back(lab):
    disk = volume(lab)
    machine = boot_with(lab, disk, mount="rw")
    for number, options in enumerate(["rw,log", "rw", "rw,log"]):
        machine.run(f"cp /bin/sh /mnt/{number}; mount -u -o ro /mnt")
        assert disk.check("--clean") == ""
        machine.run("mkdir /mnt/no", status=1)
        machine.run(f"mount -u -o {options} /mnt")
    finish(machine, disk)
    assert disk.read("/2") == machine.disks[0].read("/bin/sh")


@pytest.mark.parametrize("mount", ["rw", "log", "tmpfs"])
def test_a_link_that_races_a_remove_keeps_its_file(lab, mount):
    """Each link looks its file up, then waits for the disk while copying in the new name; a remove takes the
    file's only name meanwhile. Either the link fails, or the file lives on under its new name: after a
    remount, after a crash and the journal's replay, and in memory."""
    rounds, directory = 20, "/mnt/t" if mount == "tmpfs" else "/mnt/r"
    disk = volume(lab, {**{f"/n{i}": f"{directory}/b{i}\0" for i in range(rounds)}, "/r/keep": "k", "/t/keep": "k"})
    machine = boot_with(lab, disk, "rw" if mount == "tmpfs" else mount)
    if mount == "tmpfs":
        machine.run("mount -t tmpfs tmpfs /mnt/t")
    # The racing program of the log-structured tests serves any file system.
    raced = machine.guest("lfs/volume", "relink", directory, "/mnt/n", rounds)
    linked, gone = map(int, re.fullmatch(r"linked (\d+) gone (\d+)\n", raced).groups())
    assert linked + gone == rounds
    if mount == "rw":
        machine.run(f"umount /mnt && mount {DEVICE} /mnt")
    elif mount == "log":
        machine.run("sync")
        machine.cut_power(seed=machine.KEEP_EVERY_SECTOR)
        machine.close()
        machine = boot_with(lab, disk, "log")
    names = machine.run(f"(cd {directory} && for name in b*; do [ -f $name ] && echo $name; done)", status=None)
    assert len(names.split()) == linked, names
    if mount == "tmpfs":
        machine.run("rm /mnt/t/b* && umount /mnt/t")
    finish(machine, disk)


@pytest.mark.parametrize("options", FORMATS.values(), ids=["at_end", "inside"])
@pytest.mark.parametrize("at_write", [1, 7, 20, 45, 98, 211])
def test_the_journal_survives_a_power_cut(lab, options, at_write):
    survives_power_cut(lab, options, at_write)


@pytest.mark.parametrize("at_write", [30, 111])
def test_without_a_journal_synced_files_survive_too(lab, at_write):
    disk = volume(lab)
    machine = boot_with(lab, disk)
    machine.start("/tests/ffs/crash_load rw")
    machine.expect(re.compile(r"safe \S+ 1 "))
    machine.cut_power(at_write, seed=at_write, disk=1)
    assert machine.wait_exit(300) == "power-cut"
    machine.close()
    for name, number, size in re.findall(r"safe (\S+) (\d+) (\d+)\n", machine.log):
        assert disk.read(f"/{name}") == pattern(int(size), int(number))
    assert "not clean" in boot_with(lab, disk, mount="ro").log


@pytest.mark.parametrize("at_write, seed, disks", [(45, 3, ()), (90, 8, ()), (90, 8, ("--no-fua",))])
def test_without_a_journal_a_power_cut_keeps_inodes_before_their_names(lab, at_write, seed, disks):
    """Each name reaches the disk after its inode, and goes before the link count drops, also past the disk's
    write cache, whether the disk can force a write through it or not: what a cut keeps may leave blocks and
    inodes marked wrongly in their maps, and link counts too high, but no name of a free inode and no count
    below its names."""
    disk = volume(lab)
    machine = boot_with(lab, disk, "rw", options=disks)
    machine.start("(while :; do sync; done) & cd /mnt && for i in $(seq 60); do echo > a; ln a b$i; rm a; done")
    machine.cut_power(at_write, seed=seed, disk=1)
    assert machine.wait_exit(300) == "power-cut"
    machine.close()
    found = boot_with(lab, disk).run("fsck -n sd1a", status=None)
    assert "names free inode" not in found, found
    for count, named in re.findall(r"link count (\d+), named (\d+) times", found):
        assert int(count) >= int(named), found


def test_without_a_journal_an_unmount_cut_short_is_not_called_clean(lab):
    """An unmount is cut off at each of its writes in turn, and the disk loses its write cache: what is left
    is whole, or is not marked clean, which sends it to fsck. The mark goes past the cache with forced unit
    access, so the cut at the unmount's last write finds it marked."""
    marked_clean = False
    for at_write in range(1, 100):
        disk = volume(lab)
        machine = boot_with(lab, disk, "rw")
        machine.run("cd /mnt && for i in $(seq 20); do mkdir d$i && echo x > d$i/f; done && cd / && sync")
        machine.cut_power(at_write, disk=1)
        try:
            machine.run("umount /mnt")
            machine.halt()
        except AssertionError:
            if machine.state != "power-cut":
                raise
        machine.close()
        if machine.state != "power-cut":
            break
        image = Image(disk)
        marked_clean = bool(image.get(image.superblock + CLEAN_AT, "<B") & IS_CLEAN)
        if marked_clean:
            assert disk.check() == "", f"cut at write {at_write}"
    assert marked_clean


def test_the_memory_file_system(lab, tmp_path):
    image = lab.disk(None, "--no-dev", "--no-label", "--bytes", 1 << 20, size=None)
    root = lab.root_disk({"/image": image.path.read_bytes()})
    machine = lab.boot(root)
    machine.guest("ffs/memory")
    machine.halt()
    served = Disk(tmp_path / "served")
    served.path.write_bytes(root.read("/served"))
    assert served.check("--clean") == ""


@pytest.mark.parametrize("mount", ["rw", "log"])
def test_quotas_of_format_2(lab, mount):
    disk = volume(lab, None, "--user-quota", "--group-quota")
    machine = boot_with(lab, disk, mount)
    assert "write failed, user file limit reached" in machine.guest("ffs/quota", "limits")
    machine.guest("ffs/quota", "entries_come_and_go")
    machine.guest("ffs/quota", "long_grace")
    finish(machine, disk)


@pytest.mark.parametrize("command", [f"mount -u -o ro {DEVICE} /mnt", "umount /mnt"], ids=["downgrade", "unmount"])
def test_a_stop_that_the_log_refuses_keeps_snapshots_and_quotas(lab, command):
    """Flushing the files for a downgrade to read-only or an unmount stops the snapshots and the quotas; the
    journal can still refuse to stop after that (its records cannot be written here), and the file system then
    goes on writable, with its snapshots kept up and its quotas charged."""
    disk = volume(lab, None, "--ufs2", "--user-quota", "--log-space", 2)
    machine = boot_with(lab, disk, "log")
    machine.run("mkdir -m 777 /mnt/home")
    machine.guest("ffs/snapshots", "write 1 take 1")
    machine.run("sync; sleep 2; sync")
    image = Image(disk)
    start, count, sector = struct.unpack("<3Q", image.read(image.superblock + LOG_START, 24))
    records = (start + 2) * sector // 512  # behind the two header slots
    machine.fail_disk("write", first=records, count=(count - 2) * sector // 512, disk=1)
    machine.run(command, status=1)
    machine.heal_disk(disk=1)
    assert "(rw,log)" in machine.run("mount")
    machine.guest("ffs/snapshots", "write 2 verify 1")
    machine.guest("ffs/quota", "charges_go_on")
    machine.halt()
    assert disk.check() == ""


def test_quotas_of_format_1(lab):
    disk = volume(lab)
    machine = boot_with(lab, disk, mount="rw")
    output = machine.guest("ffs/quota", "limits")
    for text in ("warning, user disk quota exceeded", "disk limit reached", "for too long", "inode limit reached"):
        assert text in output
    machine.guest("ffs/quota", "long_grace", "busy_files_keep_quotas_on")

    # An unmount whose own flush of the file system fails in the end (here on the quota file's inode, which the
    # records written at the unmount's sync have changed) is refused, and the quotas stay on.
    machine.run("mkdir /mnt/far; sync; sync; touch /mnt/far/new")
    machine.fail_disk("write", first=Image(disk).inode(disk.files()["/quota0"]) // 512, count=1, disk=1)
    machine.run("umount /mnt", status=1)
    machine.heal_disk(disk=1)
    machine.guest("ffs/quota", "charges_go_on")
    machine.halt()
    assert disk.check() == ""
    assert struct.unpack_from("<6I", disk.read("/quota0"), 70 * 32) == (129, 65, 0, 4, 0, 1)


@pytest.mark.parametrize("mount", ["rw", "log"])
def test_attribute_areas(lab, mount):
    disk = volume(lab, None, "--ufs2", "--extattr", "--user-quota")
    machine = boot_with(lab, disk, mount)
    machine.guest("ffs/attributes", "in_areas")
    finish(machine, disk)

    image, value = Image(disk), pattern(5, 5) + bytes(3)
    inode = image.inode(int(machine.log.partition("inode of file: ")[2].split()[0]))
    area = image.get(inode + 96) * image.fsize
    assert image.read(area, image.get(inode + 92)) == (
        struct.pack("<IBBB1s", 16, 1, 3, 1, b"a") + value + struct.pack("<IBBB9s", 24, 1, 3, 2, b"bc") + value
    )

    # A record of no length ends the area.
    image.put(area + 16, 0)
    boot_with(lab, disk, mount="ro").guest("ffs/attributes", "damaged_area")


def test_attributes_in_backing_files(lab):
    disk = volume(lab)
    machine = boot_with(lab, disk, mount="rw")
    machine.guest("ffs/attributes", "in_backing_files", "a_refused_set_keeps_the_old_value")
    finish(machine, disk)

    backing, number = disk.read("/.attribute/user/bc"), disk.files()["/file"]
    generation = Image(disk).get(Image(disk).inode(number) + 108)
    assert struct.unpack_from("<3I", backing) == (0x00B5D5EC, 3, 1024)
    assert struct.unpack_from("<3I5s", backing, 12 + number * 1036) == (1, 5, generation, pattern(5, 5))

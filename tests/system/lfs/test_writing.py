"""Writable mounts: the segment writer, checkpoints and their superblocks, judged by the checker."""

import calendar

import pytest

from ffs.volume import DEVICE, noise
from lfs.damage import Image
from lfs.power_cut import cuts_during
from lfs.volume import FORMS, cat, check, listing, lfs_volume, quiet, summary

MEMORY = 32


def mount_writable(lab, disk, **options):
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY, **options)
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    return machine


def clean(disk):
    status, output = check(disk, "--clean")
    assert status == 0 and not output.strip(), output


@pytest.mark.parametrize("form", FORMS)
def test_a_mount_without_changes_is_left_clean(lab, form):
    disk = lfs_volume(lab, form, {"/a/file": "text", "/b": "more"})
    machine = mount_writable(lab, disk)
    image = Image(disk)
    assert image.sb("pflags") & 1 == 0, "PF_CLEAN stays set while mounted"
    assert machine.run("cat /mnt/a/file") == "text"
    machine.run("sync")
    machine.run("umount /mnt")
    assert image.sb("pflags") & 1 == 1
    clean(disk)
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    assert machine.run("cat /mnt/b") == "more"
    machine.run("umount /mnt")
    machine.halt()
    clean(disk)


WRITE_6, WRITE_10, SYNCHRONIZE_CACHE = 0x0A, 0x2A, 0x35


def writes(machine, target=1):
    """The sectors and lengths of the writes since the last call, in order; None marks a cache flush."""
    found = []
    for command in machine.command("scsi-log", target).split():
        cdb = bytes.fromhex(command)
        if cdb[0] == WRITE_6:
            found.append((int.from_bytes(cdb[1:4], "big") & 0x1FFFFF, cdb[4] or 256))
        elif cdb[0] == WRITE_10:
            found.append((int.from_bytes(cdb[2:6], "big"), int.from_bytes(cdb[7:9], "big")))
        elif cdb[0] == SYNCHRONIZE_CACHE:
            found.append(None)
    return found


@pytest.mark.parametrize("form", FORMS)
def test_checkpoints_append_to_the_log_and_then_write_the_superblocks(lab, form):
    disk = lfs_volume(lab, form, {"/file": "text"})
    machine = mount_writable(lab, disk)
    image = Image(disk)
    copies = {16, image.sb("sboffs1") * image.unit // 512}
    segment_sectors = image.sb("fsbpseg") * image.unit // 512
    first_sector, block_sectors = image.s0addr * image.unit // 512, image.bsize // 512
    for _ in range(12):  # far enough for the log to move on to another segment
        writes(machine)
        machine.run("sync")
        log = writes(machine)
        superblocks = [write for write in log if write and write[0] in copies]
        assert {sector for sector, _ in superblocks} == copies and all(n == 16 for _, n in superblocks), log
        first = log.index(superblocks[0])
        segment = [write for write in log[:first] if write]
        assert segment and log[first - 1] is None, log  # the cache is flushed before the superblocks
        # Ascending inside a segment; the log moves on to the next when less than a block of it is left.
        for (sector, length), (following, _) in zip(segment, segment[1:]):
            end = sector + length
            into_next = (following - first_sector) % segment_sectors  # past a superblock copy, or 0
            moved_on = into_next in (0, 16) and following - into_next - end <= block_sectors
            assert following == end or moved_on, log
        for sector, length in segment:
            assert length <= 128, log
            assert (sector - first_sector) // segment_sectors == (sector + length - 1 - first_sector) // segment_sectors
    serial = image.sb("serial")
    machine.run("umount /mnt")
    clean(disk)
    if form != "v1":
        assert image.sb("serial") > serial


@pytest.mark.parametrize("form", FORMS)
def test_a_failed_write_fails_fsync_and_keeps_the_last_checkpoint(lab, form):
    disk = lfs_volume(lab, form, {"/a/file": "text"})
    machine = mount_writable(lab, disk)
    image = Image(disk)
    machine.run("sync")
    superblocks = [image.read(16 * 512, 8192), image.read(image.sb("sboffs1") * image.unit, 8192)]
    machine.fail_disk("write", disk=1)
    assert machine.guest("lfs/volume", "fsync", "/mnt/a/file").splitlines()[-1] == "5"
    assert [image.read(16 * 512, 8192), image.read(image.sb("sboffs1") * image.unit, 8192)] == superblocks
    status, output = check(disk)
    assert status == 0 and not output.strip(), output
    assert "Input/output error" in machine.run("umount /mnt", status=1)
    machine.heal_disk(1)
    assert machine.guest("lfs/volume", "fsync", "/mnt/a/file").splitlines()[-1] == "0"
    assert machine.run("cat /mnt/a/file") == "text"
    machine.run("umount /mnt")
    clean(disk)
    machine.run(f"mount -t lfs -o ro {DEVICE} /mnt")
    assert machine.run("cat /mnt/a/file") == "text"


@pytest.mark.parametrize("form", FORMS)
def test_a_power_cut_leaves_the_last_complete_checkpoint(lab, form):
    cuts_during(lab, form, (1, 2, 3, 4, 7, 19, 61, 150, 299), "syncs", kept="none")
    cuts_during(lab, form, (5, 40, 150), "syncs", kept="some")


@pytest.mark.parametrize("form", FORMS)
def test_a_power_cut_among_delayed_writes_of_a_file(lab, form):
    cuts_during(lab, form, (2, 5, 9, 14, 20), "blocks", kept="some")


@pytest.mark.parametrize("form", FORMS)
def test_a_power_cut_among_appends_through_the_page_cache(lab, form):
    cuts_during(lab, form, (2, 7, 16, 33, 70), "appends", kept="some")


def pattern(lbn, length):
    return bytes((lbn * 31 + at * 7 + 1) & 0xFF for at in range(length))


@pytest.mark.parametrize("form", FORMS)
def test_allocated_blocks_reach_the_log(lab, form):
    disk = lfs_volume(lab, form, {"/scratch": "", "/starve": "before\n", "/pending": "", "/flushed": ""})
    image = Image(disk)
    bsize, fsize, nindir = image.bsize, image.fsize, image.bsize // (8 if form == "64" else 4)
    machine = mount_writable(lab, disk, kernel="TEST")
    machine.run("sysctl debug.run_test=lfs_writer_places_allocated_blocks")
    machine.run("sysctl debug.run_test=lfs_rewind_that_stays_keeps_the_room")
    machine.run("sysctl debug.run_test=lfs_segment_lock_nests_and_excludes")
    machine.run("sysctl debug.run_test=lfs_registered_blocks_count_once")
    machine.run("sysctl debug.run_test=lfs_starved_log_waits_for_the_cleaner")
    machine.run("sysctl debug.run_test=lfs_check_waits_for_open_directory_operations")
    machine.run("sysctl debug.run_test=lfs_flush_with_a_directory_operation_open_does_not_wait_for_it")
    machine.run("sysctl debug.run_test=lfs_flush_of_directory_operations_leaves_file_data_to_the_pages")
    machine.run("sysctl debug.run_test=lfs_size_hook_rounds_only_the_last_direct_block")
    machine.run("sysctl debug.run_test=lfs_checkpoint_counts_only_blocks_in_the_log")
    machine.run("umount /mnt")
    clean(disk)
    assert cat(disk, "/starve") == b"starved\n"
    assert cat(disk, "/pending") == pattern(0, bsize)
    assert cat(disk, "/fresh") == b"fresh\n" and "/made" in listing(disk)
    blocks = {0: pattern(0, fsize) + bytes(bsize - fsize)}
    blocks.update({lbn: pattern(lbn, bsize) for lbn in (3, 12, 12 + nindir)})
    expected = b"".join(blocks.get(lbn, bytes(bsize)) for lbn in range(12 + nindir + 1))
    assert cat(disk, "/scratch") == expected


def test_many_delayed_writes_are_flushed_on_the_way(lab):
    disk = lfs_volume(lab, "v2", {"/scratch": ""})
    bsize = Image(disk).bsize
    machine = mount_writable(lab, disk, kernel="TEST")
    machine.run("sysctl debug.run_test=lfs_many_delayed_writes_are_flushed", seconds=600)
    flushes = int(machine.run("sysctl vfs.lfs.stats.flush_invoked").split("=")[1])
    machine.run("umount /mnt")
    clean(disk)
    assert flushes > 0
    assert cat(disk, "/scratch") == b"".join(pattern(lbn, bsize) for lbn in range(1000))


def test_remounts_between_read_only_and_writable(lab):
    disk = lfs_volume(lab, "v2", {"/file": "text"})
    image = Image(disk)
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs -o ro {DEVICE} /mnt")
    machine.run("mount -u -o rw /mnt")
    assert image.sb("pflags") & 1 == 0
    machine.run("sync")
    machine.run("mount -u -o ro /mnt")
    assert image.sb("pflags") & 1 == 1
    clean(disk)
    assert machine.run("cat /mnt/file") == "text"
    machine.run("mount -u -o rw /mnt; umount /mnt")
    clean(disk)


def test_checkpoints_give_emptied_segments_back(lab):
    disk = lfs_volume(lab, "v2", {"/file": "text"})
    machine = mount_writable(lab, disk)
    before = summary(disk)
    machine.run("for i in $(seq 150); do sync; done", seconds=600)
    reclaimed = int(machine.run("sysctl vfs.lfs.stats.segs_reclaimed").split("=")[1])
    used = int(machine.run("sysctl vfs.lfs.stats.segsused").split("=")[1])
    machine.run("umount /mnt")
    clean(disk)
    assert used > 3 and reclaimed > 0, (used, reclaimed)
    assert summary(disk)["clean_segments"] >= before["clean_segments"] - 3


def test_a_forced_unmount_leaves_a_failing_disk_at_its_last_checkpoint(lab):
    disk = lfs_volume(lab, "v2", {"/file": "text"})
    machine = mount_writable(lab, disk)
    machine.run("sync")
    machine.fail_disk("write", disk=1)
    assert "Input/output error" in machine.run("umount /mnt", status=1)
    machine.run("umount -f /mnt")
    assert machine.run("mount").count("/mnt") == 0
    machine.heal_disk(1)
    status, output = check(disk)
    assert status == 0 and not output.strip(), output
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    assert machine.run("cat /mnt/file") == "text"
    machine.run("umount /mnt")
    clean(disk)


def test_msync_reports_a_write_that_failed_again(lab):
    """A failed cluster is kept and tried once more before a synchronous msync returns: a disk that fails it
    twice fails the msync; one that takes the second try does not, and the stores reach the log."""
    disk = lfs_volume(lab, "v2", {"/file": "o" * 8192})
    machine = mount_writable(lab, disk)
    machine.run("sync")
    machine.fail_disk("write", disk=1)
    assert quiet(machine.guest("lfs/volume", "msync", "/mnt/file", "a")) == "5\n"
    machine.heal_disk(1)
    machine.fail_disk("write", disk=1, times=1)
    assert quiet(machine.guest("lfs/volume", "msync", "/mnt/file", "b")) == "0\n"
    machine.run("umount /mnt")
    clean(disk)
    assert cat(disk, "/file") == b"b" * 4096 + b"o" * 4096


@pytest.mark.parametrize("form", FORMS)
def test_attribute_changes_reach_the_log(lab, form):
    disk = lfs_volume(lab, form, {"/a/file": "text"})
    machine = mount_writable(lab, disk)
    machine.run("chmod 600 /mnt/a/file; chown 5:7 /mnt/a/file; touch -t 202001021230 /mnt/a/file")
    machine.run("umount /mnt")
    clean(disk)
    machine.run(f"mount -t lfs -o ro {DEVICE} /mnt")
    when = calendar.timegm((2020, 1, 2, 12, 30, 0))
    assert machine.guest("lfs/volume", "stat", "/mnt/a/file").split()[1:6] == ["5", "7", "1", str(when), str(when)]
    assert "./a/file 100600 4 " in machine.guest("ffs/walk", "/mnt")


@pytest.mark.parametrize("form", FORMS)
def test_reading_on_a_writable_mount_sets_the_access_time(lab, form):
    disk = lfs_volume(lab, form, {"/file": "text"})
    machine = mount_writable(lab, disk)
    before = machine.guest("lfs/volume", "stat", "/mnt/file").split()
    machine.run("sleep 2; cat /mnt/file")
    machine.run("umount /mnt")
    clean(disk)
    machine.run(f"mount -t lfs -o ro {DEVICE} /mnt")
    after = machine.guest("lfs/volume", "stat", "/mnt/file").split()
    assert int(after[5]) > int(before[5]) and after[4] == before[4], (before, after)


def test_written_files_survive_a_remount(lab):
    """Appends and overwrites through the page cache: fragment tails that grow into whole blocks, a hole,
    and blocks behind single indirect blocks; judged by the checker and read back after a remount."""
    for form in FORMS:
        source = bytes((at * 13 + at // 251) & 0xFF for at in range(100_000))
        disk = lfs_volume(lab, form, {"/src": source, "/tail": "abc", "/empty": "", "/big": source[:20_000]})
        bsize = Image(disk).bsize
        machine = mount_writable(lab, disk)
        machine.run("cat /mnt/src >> /mnt/tail")
        machine.run("echo more >> /mnt/empty")
        machine.run(f"dd if=/mnt/src of=/mnt/big bs={bsize} seek=20 count=2 conv=notrunc")
        machine.run("dd if=/mnt/src of=/mnt/big bs=100 seek=3 count=1 conv=notrunc")
        expected = {
            "/tail": b"abc" + source,
            "/empty": b"more\n",
            "/big": bytearray(source[:20_000] + bytes(20 * bsize - 20_000) + source[: 2 * bsize]),
        }
        expected["/big"][300:400] = source[:100]
        sums = machine.run("cksum /mnt/tail /mnt/big /mnt/empty")
        machine.run("umount /mnt")
        machine.halt()
        clean(disk)
        for path, data in expected.items():
            assert cat(disk, path) == bytes(data), (form, path)
        machine = mount_writable(lab, disk)
        assert machine.run("cksum /mnt/tail /mnt/big /mnt/empty") == sums, form
        machine.run("echo again >> /mnt/empty; sync")
        assert machine.run("cat /mnt/empty") == "more\nagain\n"
        machine.run("umount /mnt")
        machine.halt()
        clean(disk)
        assert cat(disk, "/empty") == b"more\nagain\n"


def test_truncation_shrinks_and_grows_files(lab):
    """Sizes set by ftruncate and O_TRUNC: dropped blocks are given back, what comes back after regrowth
    reads as zeros, and the checker finds the free counts, block counts and live bytes in agreement."""
    for form in FORMS:
        source = bytes((at * 17 + at // 241) & 0xFF for at in range(40_000))
        disk = lfs_volume(lab, form, {"/src": source[:1]})
        image = Image(disk)
        bsize, nindir = image.bsize, image.bsize // (8 if form == "64" else 4)
        files = {"/shrink": source[: 5 * bsize + 300], "/zero": source[:3000], "/grow": b"abc",
                 "/subpage": source[:3000], "/big": source[: 14 * bsize]}
        deep = (12 + nindir + 20) * bsize
        if deep <= 1 << 20:  # into the double indirect block
            files["/deep"] = (source * (deep // len(source) + 1))[:deep]
        disk = lfs_volume(lab, form, files)
        machine = mount_writable(lab, disk)
        truncate = "dd if=/dev/null of=/mnt/{} bs=1 seek={} count=0"
        machine.run(truncate.format("shrink", bsize + 100) + "; echo xyz >> /mnt/shrink")
        machine.run(": > /mnt/zero; echo hi >> /mnt/zero")
        machine.run(truncate.format("grow", 3 * bsize + 5))
        machine.run(truncate.format("subpage", 500) + "; sync; " + truncate.format("subpage", 3000))
        machine.run(truncate.format("big", 3))
        kept = (12 + 5) * bsize + 7
        if "/deep" in files:
            machine.run(truncate.format("deep", kept) + "; echo end >> /mnt/deep")
        expected = {
            "/shrink": source[: bsize + 100] + b"xyz\n",
            "/zero": b"hi\n",
            "/grow": b"abc" + bytes(3 * bsize + 2),
            "/subpage": source[:500] + bytes(2500),
            "/big": source[:3],
        }
        if "/deep" in files:
            expected["/deep"] = files["/deep"][:kept] + b"end\n"
        sums = machine.run("cksum " + " ".join(f"/mnt{path}" for path in expected))
        machine.run("umount /mnt")
        machine.halt()
        clean(disk)
        for path, data in expected.items():
            assert cat(disk, path) == data, (form, path)
        machine = mount_writable(lab, disk)
        assert machine.run("cksum " + " ".join(f"/mnt{path}" for path in expected)) == sums, form
        machine.run("umount /mnt")
        machine.halt()


def test_freed_bytes_beyond_a_damaged_usage_table_are_reported(lab):
    """A truncated file's segment loses the bytes when its inode is written, and a removed one's at the
    checkpoint of its removal: a usage entry that holds fewer is reported, stops at 0, and nothing stops."""
    disk = lfs_volume(lab, "v2", {"/truncated": bytes(20_000), "/removed": bytes(20_000), "/kept": "kept"})
    image = Image(disk)
    image.put(image.usage(0), 100, "<I")  # seg_livebytes of the segment that holds them all
    machine = mount_writable(lab, disk)
    machine.run(": > /mnt/truncated && rm /mnt/removed")
    assert "lfs_finalize_seguse" not in machine.log  # nothing is taken before the inodes are written
    machine.run("sync")
    assert machine.log.count("lfs_finalize_seguse: segment 0 short by") == 2, machine.log
    assert machine.run("cat /mnt/kept; test -e /mnt/removed || wc -c < /mnt/truncated") == "kept0\n"
    machine.run("umount /mnt")
    status, output = check(disk)
    assert "segment 0" in output, output  # the damage itself stays for the checker to name


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("field", ["offset", "nextseg"])
def test_a_log_end_among_live_blocks_is_not_written(lab, form, field):
    """A superblock whose log ends in a full segment before the current one, or goes on into such a segment
    next: a writer would take it over from the files that live there. Such a volume is only read."""
    big = noise(200_000, 2)
    disk = lfs_volume(lab, form, {"/big": big})
    image = Image(disk)
    first = image.get(image.pointer(listing(disk)["/big"], 0), image.address)
    segment = (first - image.s0addr) // image.sb("fsbpseg")
    assert image.segment_start(segment) < image.sb("curseg")
    image.set_sb(field, first if field == "offset" else image.segment_start(segment), copies=(0, 1))
    damaged = disk.path.read_bytes()
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt", status=None)
    refused = machine.status
    if refused:
        machine.run(f"mount -t lfs -o ro {DEVICE} /mnt")
        machine.run("mount -u -o rw /mnt", status=1)
    machine.run("dd if=/dev/zero of=/mnt/new bs=1k count=300; sync", status=None)
    machine.run("umount /mnt")
    machine.halt()
    assert cat(disk, "/big", sound=False) == big
    assert refused and machine.log.count("is not where it can go on; not writable") == 2, machine.log
    assert disk.path.read_bytes() == damaged


@pytest.mark.parametrize("form, where", [(form, where) for form in FORMS for where in ("earlier", "inside")])
def test_a_log_end_before_the_last_partial_segment_is_not_written(lab, form, where):
    """Partial segments follow one another in a segment: a superblock whose log ends in the current segment
    in an earlier one, or inside the last one written, would have the writer take that over from the files
    living there (their inodes were lost). Such a volume is only read."""
    disk = lfs_volume(lab, form, {"/big": noise(200_000, 2)})
    if where == "earlier":
        machine = mount_writable(lab, disk)
        machine.run("for n in 1 2 3; do echo $n > /mnt/f$n; sync; done; umount /mnt")
        machine.halt()
    image = Image(disk)
    current = [address for address, s in image.partials() if image.segment_start(s) == image.sb("curseg")]
    if where == "earlier":
        assert len(current) > 1 and current[-2] < image.sb("lastpseg"), (current, image.sb("lastpseg"))
        image.set_sb("offset", current[-2], copies=(0, 1))
    else:  # as made, the last partial segment is the one the superblock names
        last_end = image.partial_end(current[-1])
        assert current[-1] == image.sb("lastpseg") and last_end - current[-1] >= 2
        image.set_sb("offset", (current[-1] + last_end) // 2, copies=(0, 1))
    damaged = disk.path.read_bytes()
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt", status=None)
    refused = machine.status
    if not refused:
        machine.run("dd if=/dev/zero of=/mnt/new bs=1k count=300; sync; umount /mnt")
    machine.halt()
    assert refused and "is not where it can go on; not writable" in machine.log, machine.log
    assert disk.path.read_bytes() == damaged


@pytest.mark.parametrize("form", ["v2", "64"])  # version 1 has a summary size of its own
def test_a_summary_larger_than_a_block_is_only_read(lab, form):
    """The writer starts a partial segment wherever more than a block is left: a garbled summary size that
    does not fit there stopped the system at the next checkpoint. Such a volume is only read."""
    disk = lfs_volume(lab, form, {"/big": noise(400_000, 2), "/small": "text"})
    image = Image(disk)
    image.set_sb("sumsize", image.sb("sumsize") | image.bsize * 16, copies=(0, 1))
    machine = lab.boot(lab.root_disk(), disk)
    machine.run(f"mount -t lfs {DEVICE} /mnt", status=None)
    if machine.status == 0:
        machine.run("cp /mnt/big /mnt/copy; dd if=/dev/zero of=/mnt/zeros bs=8k count=100; umount /mnt")
    assert "is not one the writer can write; not writable" in machine.log
    machine.run(f"mount -t lfs -o ro {DEVICE} /mnt")
    assert machine.run("cat /mnt/small") == "text"


@pytest.mark.parametrize("form", ["v2", "64"])  # version 1 has a summary size of its own
def test_a_summary_smaller_than_a_fragment_keeps_the_blocks_after_it_in_place(lab, form):
    """A summary takes whole fragments on disk, but its buffer was only the garbled size long: the blocks
    packed after it went to the wrong places and the disk waited for the rest of the transfer, so sync hung."""
    zeros = 100 * 8192
    disk = lfs_volume(lab, form, {"/big": noise(400_000, 2), "/nothing": bytes(zeros)})
    image = Image(disk)
    smaller = 100  # above the header of either form, below the 512-byte fragment
    image.set_sb("sumsize", smaller, copies=(0, 1))
    machine = mount_writable(lab, disk)
    machine.run(f"cp /mnt/big /mnt/copy; dd if=/dev/zero of=/mnt/zeros bs=8192 count={zeros // 8192}; sync")
    machine.run(f"umount /mnt && mount -t lfs -o ro {DEVICE} /mnt")
    machine.run("cmp /mnt/big /mnt/copy && cmp /mnt/nothing /mnt/zeros")


def test_a_write_that_runs_out_of_space_is_taken_back(lab):
    source = bytes((at * 11 + at // 253) & 0xFF for at in range(50_000))
    disk = lfs_volume(lab, "v2", {"/src": source, "/fill": ""}, size=4)
    machine = mount_writable(lab, disk)
    # An ordinary user stops at the reserve that root may still write into.
    machine.run("chmod 1777 /mnt")
    assert quiet(machine.run("/tests/lfs/cleaner /mnt /dev/rsd1a userfill /mnt/user", seconds=600)) == "28\n"
    machine.run("cat /mnt/src >> /mnt/fill && rm /mnt/user")
    output = machine.run("while cat /mnt/src >> /mnt/fill; do :; done 2>&1 | head -n 1", seconds=600)
    assert "No space left on device" in output, output
    size = int(machine.run("wc -c < /mnt/fill"))
    machine.run("umount /mnt")
    machine.halt()
    clean(disk)
    kept = cat(disk, "/fill")
    assert len(kept) == size and kept == (source * (size // len(source) + 1))[:size]


def test_stores_through_mappings_larger_than_memory_reach_the_log(lab):
    """The page daemon cannot put LFS pages itself: it hands the files to the writer thread, which writes
    the pages into the log. What they held is read back from the disk after a new boot."""
    disk = lfs_volume(lab, "v2", {"/keep": "kept"}, size=112)
    machine = mount_writable(lab, disk)
    machine.run("swapctl -a /dev/sd0b && sysctl -w vfs.lfs.dostats=1")
    flushes = machine.sysctl("vfs.lfs.stats.flush_invoked")
    assert quiet(machine.guest("lfs/volume", "mapped", "/mnt/mapped", 64, 4, seconds=1200)) == "whole\n"
    assert machine.sysctl("vfs.lfs.stats.flush_invoked") > flushes
    machine.run("umount /mnt")
    machine.halt()
    clean(disk)
    machine = mount_writable(lab, disk)
    assert quiet(machine.guest("lfs/volume", "mapped_check", "/mnt/mapped", 64, 4, seconds=600)) == "whole\n"
    machine.run("umount /mnt")
    machine.halt()
    clean(disk)


@pytest.mark.parametrize("form", FORMS)
def test_stores_past_the_end_stay_out_of_a_growing_file(lab, form):
    """A store through a shared mapping into the last page, past the end of the file, is not the file's: a
    growth by ftruncate or by a write beyond the end brings zeros there, whether the page stayed in memory
    or went to the log and was read back."""
    disk = lfs_volume(lab, form, {"/keep": "kept"})
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /tmp")  # where the guest tests make their folders
    machine.guest("uvm/mapping_test", "stores_past_the_end_stay_out_of_the_file")
    machine.run("umount /tmp")
    machine.halt()
    clean(disk)


@pytest.mark.parametrize("form", FORMS)
def test_a_file_revoked_after_a_rewrite_keeps_the_new_block(lab, form):
    """Revoking the file writes the rewritten page, which gives its indirect block a new pointer; that block
    must reach the log too, not be thrown away with the vnode's buffers."""
    disk = lfs_volume(lab, form, {"/keep": "kept"})
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    assert machine.guest("lfs/volume", "rewrite_revoke", "/mnt/file") == "new\n"
    machine.run("umount /mnt")
    clean(disk)


def test_no_partial_segment_holds_more_indirect_blocks_than_the_writer_can_copy(lab):
    """The writer may have to copy every indirect block of a partial segment, and keeps the copies until the
    segment is on the disk. With memory short they come from a reserve of 16: a segment that needed more would
    wait for ever for copies it holds itself. 8 MiB in 1 KiB blocks have 32 indirect blocks, written at once."""
    disk = lfs_volume(lab, "v2", {"/keep": "kept"}, size=32)
    machine = mount_writable(lab, disk)
    machine.run("dd if=/dev/zero of=/mnt/big bs=64k count=128 2>/dev/null && sync")
    machine.run("umount /mnt")
    machine.halt()
    clean(disk)
    image = Image(disk)
    indirect = [sum(lbn < 0 for lbn in image.partial_lbns(address)) for address, _ in image.partials()]
    assert sum(indirect) > 32 and max(indirect) <= 16, indirect


def test_a_block_larger_than_a_page_is_written_whole(lab):
    """Stores into the second page of each 8 KiB block only: the first pages go into the log with them."""
    disk = lab.disk({"/keep": "kept"}, "--lfs", "--block-size", 8192, "--fragment-size", 1024, "--segment-size",
                    262144, "--swap", 0, size=16)
    assert Image(disk).bsize == 8192
    machine = mount_writable(lab, disk)
    assert quiet(machine.guest("lfs/volume", "second_pages", "/mnt/sparse", 40, 8192)) == "stored\n"
    machine.run("umount /mnt")
    machine.halt()
    clean(disk)
    assert cat(disk, "/sparse") == (b"a" * 4096 + b"b" * 4096) * 40


def test_a_writer_killed_in_a_full_log_leaves_the_volume_usable(lab):
    """Root rewriting a file in a full log waits for the cleaner; killed there, the blocks it had committed
    must not keep the removal that makes room waiting for ever."""
    disk = lfs_volume(lab, "v2", {"/keep": "kept"}, size=4)
    machine = mount_writable(lab, disk)
    machine.run("dd if=/dev/zero of=/mnt/full bs=8k 2>/dev/null; sync", seconds=600, status=None)
    machine.run("dd if=/dev/zero of=/mnt/full bs=8k conv=notrunc 2>/dev/null & echo $! > /tmp/writer")
    machine.run("until ps -A -o wchan,comm | grep -q '^cleaner *dd'; do sleep 1; done", seconds=600)
    machine.run("kill -9 $(cat /tmp/writer); wait")
    machine.run("rm /mnt/full && sync", seconds=120)
    machine.run("dd if=/dev/zero of=/mnt/again bs=8k count=64 2>/dev/null && sync")
    assert machine.run("wc -c < /mnt/again").split() == [str(64 * 8192)]
    assert machine.run("cat /mnt/keep") == "kept"
    machine.run("umount /mnt")
    clean(disk)

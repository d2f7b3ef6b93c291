"""What reaches the disk through vnodes, pages and buffers, and when."""

import re

import pytest

from ffs.volume import Image, volume
from machine import SOURCE, pattern

SECTOR = 512


def test_more_files_than_vnodes(lab):
    files = {f"/many/{i // 100}/{i}": "x" * (i % 7) for i in range(5000)}
    lab.boot(lab.root_disk(files)).guest("vfs/storage", "more_files_than_vnodes")


def test_the_syncer_writes_within_35_seconds(lab):
    disk = lab.root_disk()
    machine = lab.boot(disk)
    machine.run("echo never synced > /tmp/late")
    machine.run_for(35)
    machine.close()
    assert disk.read("/tmp/late") == b"never synced\n"


def test_block_device(lab):
    expected = bytearray(pattern((1 << 20) + SECTOR, 1))
    disk = lab.blank_disk(0)
    disk.path.write_bytes(expected)
    machine = lab.boot(lab.root_disk(), disk)
    machine.guest("vfs/storage", "block_device")
    machine.fail_disk("write", disk=1)
    machine.guest("vfs/storage", "failed_close_frees_the_device")
    machine.heal_disk(1)
    machine.halt()

    expected[5000:5006], expected[-3:] = b"within", b"end"
    assert disk.path.read_bytes() == expected


def test_a_synced_sparse_file_survives_a_power_cut(lab):
    disk = lab.root_disk()
    machine = lab.boot(disk)
    machine.guest("vfs/storage", "sparse_file")
    machine.cut_power()
    machine.close()

    expected = bytearray(910_000)
    for offset in 5_000, 300_000, 900_000:
        expected[offset : offset + 10_000] = pattern(10_000, 2)
    assert disk.read("/sparse") == expected


def test_fsync_reports_a_failed_page_write(lab):
    marked = pattern(65536, 9)
    disk = lab.root_disk({"/marked": marked})
    machine = lab.boot(disk)
    machine.fail_disk("write", first=disk.path.read_bytes().index(marked[:4096]) // SECTOR, count=1)
    machine.guest("vfs/storage", "failed_page_write")


@pytest.mark.parametrize("case", ["earlier_failed_page_write", "earlier_failed_page_write_in_range",
                                  "earlier_failed_page_write_of_a_mapping"])
def test_fsync_reports_an_earlier_failed_page_write(lab, case):
    marked = pattern(65536, 9)
    disk = lab.root_disk({"/marked": marked})
    machine = lab.boot(disk)
    machine.fail_disk("write", first=disk.path.read_bytes().index(marked[:4096]) // SECTOR, count=1)
    machine.guest("vfs/storage", case)


@pytest.mark.parametrize("case", ["earlier_failed_page_write_with_a_journal",
                                  "earlier_failed_page_write_in_range_with_a_journal"])
def test_fsync_with_a_journal_reports_an_earlier_failed_page_write(lab, case):
    marked = pattern(65536, 9)
    disk = lab.disk({"/marked": marked}, "--log-space", 1, "--swap", 0, size=4)
    machine = lab.boot(lab.root_disk(), disk)
    machine.run("mount -o log /dev/sd1a /mnt")
    machine.fail_disk("write", first=disk.path.read_bytes().index(marked[:4096]) // SECTOR, count=1, disk=1)
    machine.guest("vfs/storage", case)


def test_the_configured_vnode_limit_is_a_floor(lab):
    """The image's `limit vnodes` holds on a board whose memory alone would allow fewer; more memory, more."""
    configuration = (SOURCE / "sys/arch/pmax/conf/GENERIC_USB").read_text()
    configured = int(re.search(r"^limit\s+vnodes\s+(\d+)", configuration, re.M).group(1))
    small = lab.boot(board="3100")
    assert small.sysctl("kern.maxvnodes") == configured
    small.halt()
    assert lab.boot(board="5000/200").sysctl("kern.maxvnodes") > configured


def test_a_failed_metadata_write_keeps_the_block(lab):
    """The cylinder group's write fails once. Read again from the disk, the group would give the first file's
    blocks and inode to the second; kept, it is written by the next sync."""
    disk = volume(lab)
    group = Image(disk).group(0) // SECTOR
    first, second = pattern(262144, 1), pattern(262144, 2)
    machine = lab.boot(lab.root_disk({"/first": first, "/second": second}), disk)
    machine.run("mount /dev/sd1a /mnt")
    machine.fail_disk("write", group, count=8, times=1, disk=1)
    machine.run("cp /first /mnt/first; sync; sleep 1")
    assert "error writing" in machine.log
    machine.run("cp /second /mnt/second; sync; cmp /first /mnt/first; cmp /second /mnt/second")
    machine.halt()
    assert disk.check() == ""


def test_a_disk_that_fails_every_write_leaves_the_cache_working(lab):
    """Every write of the mounted disk fails while files keep coming, with a small cache: only so many failed
    blocks are kept, the rest go as they did before, and nothing waits for a buffer for ever."""
    disk = volume(lab)
    machine = lab.boot(lab.root_disk({"/first": pattern(65536, 1)}), disk)
    machine.run("sysctl -w vm.bufmem_lowater=65536 && sysctl -w vm.bufmem_hiwater=262144")
    machine.run("mount -o async /dev/sd1a /mnt")
    machine.fail_disk("write", disk=1)
    for batch in range(24):
        files = f"cd /mnt/d{batch} && for i in $(seq 60); do echo $i > f$i; done"
        machine.run(f"mkdir /mnt/d{batch} && {files}; sync", status=None, seconds=300)
    assert "error writing" in machine.log
    machine.run("umount /mnt", status=None)
    machine.run("umount -f /mnt")
    machine.run("cmp /first /first && sync")
    machine.halt()

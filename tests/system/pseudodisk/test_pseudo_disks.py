"""Disks made of other disks, of files and of mounted file systems."""

import pytest

from lfs.volume import check, lfs_volume
from machine import pattern

SECTOR = 512


def run_on_small_disks(lab, test):
    """Returns the contents of two disks of 64 and 32 sectors afterwards."""
    disks = [lab.blank_disk(sectors * SECTOR) for sectors in (64, 32)]
    machine = lab.boot(lab.root_disk(), *disks)
    machine.guest("pseudodisk/units", test)
    machine.halt()
    return [disk.path.read_bytes() for disk in disks]


@pytest.mark.parametrize("test, layout", [
    ("striped", [[0, 2, 4, 5], [1, 3]]),
    ("concatenated", [[0, 1, 2, 3], [4, 5]]),
])
def test_concatenated_disk(lab, test, layout):
    stripe = 16 * SECTOR
    expected = [b"".join(pattern(stripe, 1, n * stripe) for n in stripes) for stripes in layout]
    assert run_on_small_disks(lab, test) == expected


def test_wedges(lab):
    first, _ = run_on_small_disks(lab, "wedges")
    assert first == bytes(20 * SECTOR) + pattern(10 * SECTOR, 5) + bytes(34 * SECTOR)


def test_file_backed_disk(lab):
    image = lab.disk({"/greeting": "hello"}, "--swap", 0, "--no-dev", size=2)
    root = lab.root_disk({"/image": image.path.read_bytes()})
    machine = lab.boot(root)
    machine.guest("pseudodisk/units", "dense_image", "sparse_image", "image_requests", "ccd_of_large_sectors",
                  "swap_on_a_label_of_other_sectors", "label_of_sectors_too_large")
    machine.halt()
    root.check()
    for copy in "/dense", "/sparse":
        image.path.write_bytes(root.read(copy))
        image.check()
        assert image.read("/written") == pattern(65536, 3)


@pytest.mark.parametrize("where", ["in_a_file", "on_a_disk", "in_the_file_system"])
def test_snapshot(lab, where):
    disk = lab.disk({}, size=4)
    machine = lab.boot(lab.root_disk(), disk, lab.blank_disk(8 << 20))
    machine.guest("pseudodisk/units", f"snapshot_{where}")
    machine.halt()
    disk.check()
    assert disk.read("/greeting") == b"after"


def test_file_backed_disk_over_a_shrunk_file(lab):
    disk = lab.disk({}, "--no-dev", size=4)
    machine = lab.boot(lab.root_disk(), disk)
    machine.guest("pseudodisk/units", "shrunk_image")
    machine.halt()
    disk.check()


def test_file_backed_disk_on_a_log(lab):
    disk = lfs_volume(lab, "v2", size=4)
    machine = lab.boot(lab.root_disk(), disk)
    machine.guest("pseudodisk/units", "image_on_a_log")
    machine.halt()
    status, output = check(disk)
    assert status == 0 and not output.strip(), output

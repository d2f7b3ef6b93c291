"""Volumes that the maker wrote, mounted read-only in the guest."""

import pytest

from ffs.volume import DEVICE
from lfs.volume import FORMS, lfs_volume, make_tree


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
    walked = {line for line in machine.guest("ffs/walk", "/mnt").splitlines() if line.startswith("./")}
    assert {line for line in walked if not line.startswith("./dev")} == expected
    assert {"./dev/null 20666", "./dev/sd0a 60640", "./dev/fd/3 20666"} <= walked
    machine.halt()
    assert disk.path.read_bytes() == before

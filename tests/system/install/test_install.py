"""The install kernel."""

import pytest

from machine import BOARDS


@pytest.mark.parametrize("board", BOARDS)
def test_shell_without_a_disk(lab, board):
    machine = lab.boot(kernel="RAMDISK", board=board, disks=[])
    assert "md0: internal 4200 KB image area" in machine.log
    assert machine.run("echo hello | cat > /tmp/a; cat /tmp/a") == "hello\n"
    machine.halt()


def test_pipes_and_memory_disks(lab):
    machine = lab.boot(kernel="RAMDISK")
    machine.run("mount /dev/sd0a /mnt && /mnt/tests/install/install")


def test_an_oversized_tree_is_refused(lab):
    with pytest.raises(AssertionError, match="do not fit"):
        lab.disk({"/big": b"x" * 4_300_800}, "--bytes", 4_300_800, "--no-label", size=None)

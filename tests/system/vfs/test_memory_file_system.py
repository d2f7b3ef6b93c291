"""The memory file system against FFS and under memory pressure; the file systems from the shell."""

import pytest

from ffs.volume import SMALL_BLOCKS, boot_with, finish, volume

SEEDS = [3, 8]


@pytest.mark.parametrize("seed", SEEDS)
def test_random_changes_match_the_model_as_on_ffs(lab, seed):
    """The same steps, with the same expected errors, on both; the memory file system gives all back."""
    disk = volume(lab, None, *SMALL_BLOCKS, size=32)
    machine = boot_with(lab, disk, memory=128)
    machine.guest("ffs/model", "rw", seed, 600)
    machine.guest("ffs/model", "tmpfs", seed, 600)
    finish(machine, disk)


def test_a_file_larger_than_memory_lives_in_swap(lab):
    machine = lab.boot(memory=8)
    machine.guest("uvm/paging", "add_partition")
    machine.guest("tmpfs/pressure", "larger_than_memory", seconds=900)
    machine.halt()


@pytest.mark.long
def test_a_directory_at_the_link_limit_takes_no_more(lab):
    machine = lab.boot()
    machine.guest("tmpfs/pressure", "full_directory", seconds=3000)
    machine.halt()

def test_mounted_from_the_shell(lab):
    machine = lab.boot()
    machine.run("mount -t tmpfs -s 1m -n 40 -m 1777 tmpfs /mnt")
    assert "tmpfs on /mnt type tmpfs" in machine.run("mount")
    machine.run("cp /bin/echo /mnt/echo")
    assert "from memory" in machine.run("/mnt/echo from memory")
    assert "drwxrwxrwt" in machine.run("ls -la /mnt")
    machine.run("mount -t tmpfs -s 100 -n 2 -u 0 -o update tmpfs /mnt")
    machine.run("mount -t tmpfs -s 4k -o update tmpfs /mnt", status=1)
    machine.run("umount /mnt")
    # A negative size, or one that overflows (2^34 GB), is refused, not taken for no limit.
    for size in ("-5m", "17179869184g"):
        assert "Invalid argument" in machine.run(f"mount -t tmpfs -s {size} tmpfs /mnt 2>&1", status=1), size
    assert "/mnt" not in machine.run("mount")
    machine.halt()
    machine.disks[0].check()


def test_pseudo_file_systems_from_the_shell(lab):
    machine = lab.boot()
    machine.run("mkdir /tmp/pts /tmp/fd /tmp/kern /tmp/proc")
    machine.run("mount -t ptyfs -o gid=4,mode=620 ptyfs /tmp/pts")
    machine.run("mount -t fdesc fdesc /tmp/fd")
    listing = machine.run("ls /tmp/fd")
    for name in ("fd", "stdin", "stdout", "stderr"):
        assert name in listing
    assert "fd/0" in machine.run("ls -la /tmp/fd")
    assert "ptyfs on /tmp/pts type ptyfs" in machine.run("mount")
    machine.run("mount -t kernfs kernfs /tmp/kern")
    assert machine.run("cat /tmp/kern/hz").strip() == "256"
    assert "kernfs on /tmp/kern type kernfs" in machine.run("mount")
    machine.run("mount -t procfs -o linux procfs /tmp/proc")
    assert machine.run("cat /tmp/proc/loadavg").strip().endswith(" 30000")
    assert machine.run("cat /tmp/proc/curproc/emul").strip() == "zorvik"
    machine.run("umount /tmp/proc; umount /tmp/kern; umount /tmp/fd; umount /tmp/pts")
    machine.halt()

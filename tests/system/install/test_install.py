"""The install kernel."""

import pytest

from machine import BOARDS, BUILD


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


def test_the_installer_installs_a_system_that_boots(lab):
    target, medium = lab.blank_disk(96 << 20), lab.copy(BUILD / "root.img")
    machine = lab.boot(target, medium, kernel="RAMDISK")
    machine.run("printf 'sd0\\nsd1\\n48\\n16\\nyes\\n' > /tmp/answers")
    log = machine.run("sh /install < /tmp/answers 2>&1", seconds=600)
    assert "The system is installed on sd0" in log
    machine.halt()

    for partition in "ad":
        target.check("--partition", partition, "--clean")
    files = target.files()
    assert "/bin/sh" in files and "/etc/rc" in files
    assert target.read("/etc/fstab") == b"/dev/sd0a / ffs rw\n/dev/sd0b none swap sw\n/dev/sd0d /home ffs rw\n"

    # Without a network the start-up waits a simulated minute for a DHCP server before the shell comes.
    machine = lab.power_on(target).await_shell(seconds=300)
    assert "root on sd0a" in machine.log
    assert "/dev/sd0b" in machine.run("swapctl -l")
    assert "/dev/sd0d" in machine.run("mount") and "/home" in machine.run("mount")  # from fstab at start-up
    assert machine.run("echo kept > /home/note && cat /home/note") == "kept\n"
    machine.halt()

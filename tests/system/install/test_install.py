"""The install kernel."""

import pytest

from machine import BOARDS, BUILD, SOURCE, tool

ANSWERS_FROM_CD = "printf 'sd0\\ncd0\\n48\\n16\\nyes\\n' > /tmp/answers"


def install_cd(lab):
    """The CD a user masters from the built tree and the skeleton, as docs/running.md tells."""
    iso = lab.folder / "install.iso"
    tool("python3", SOURCE / "tools/build/install_cd.py", iso, BUILD / "root", SOURCE / "user/skeleton")
    return iso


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
    # The target is the second disk, sd1, here; started alone, as the installer says, it is sd0.
    target, medium = lab.blank_disk(96 << 20), lab.copy(BUILD / "root.img")
    machine = lab.boot(medium, target, kernel="RAMDISK")
    # A root too big for the disk is refused once the medium is mounted; the next try must find it unmounted.
    machine.run("printf 'sd1\\nsd0\\n480\\n16\\nyes\\n' > /tmp/answers")
    log = machine.run("sh /install < /tmp/answers 2>&1", seconds=600, status=1)
    assert "install: the label could not be written" in log
    machine.run("printf 'sd1\\nsd0\\n48\\n16\\nyes\\n' > /tmp/answers")
    log = machine.run("sh /install < /tmp/answers 2>&1", seconds=600)
    assert "The system is installed on sd1" in log and "decsim --disk <the image of sd1>" in log
    machine.halt()

    for partition in "ad":
        target.check("--partition", partition, "--clean")
    files = target.files()
    assert "/bin/sh" in files and "/etc/rc" in files
    assert target.read("/etc/fstab") == b"/dev/sd0a / ffs rw\n/dev/sd0b none swap sw\n/dev/sd0d /home ffs rw\n"

    # Without a network the start-up waits ten simulated seconds for a DHCP server before the shell comes.
    machine = lab.power_on(target).await_shell(seconds=300)
    assert "root on sd0a" in machine.log
    assert "/dev/sd0b" in machine.run("swapctl -l")
    assert "/dev/sd0d on /home type ffs" in machine.run("mount")  # from fstab at start-up
    assert machine.run("echo kept > /home/note && cat /home/note") == "kept\n"
    machine.halt()


def test_a_target_in_use_is_refused(lab):
    machine = lab.boot(lab.disk({"/note": "kept\n"}), lab.disk(), kernel="RAMDISK")
    machine.run("mount /dev/sd0a /mnt && printf 'sd0\\nsd1\\n8\\n4\\nyes\\n' > /tmp/answers")
    log = machine.run("sh /install < /tmp/answers 2>&1", status=1)
    assert "install: sd0 is in use" in log
    assert machine.run("cat /mnt/note") == "kept\n"
    machine.halt()


def test_an_answer_naming_two_disks_is_refused(lab):
    # Both are in the list of disks, side by side; the target's partition is in use, which the check must see.
    machine = lab.boot(lab.disk({"/note": "kept\n"}), lab.disk(), kernel="RAMDISK")
    machine.run("mount /dev/sd0a /mnt")
    for answers, disk in (("sd0 sd1\\nsd1", "sd0 sd1"), ("sd0\\nsd1 md0", "sd1 md0")):
        machine.run(f"printf '{answers}\\n8\\n4\\nyes\\n' > /tmp/answers")
        log = machine.run("sh /install < /tmp/answers 2>&1", status=1)
        assert f"install: there is no disk {disk}\n" in log and "Labelling" not in log, log
    assert machine.run("cat /mnt/note") == "kept\n"
    machine.halt()


def test_the_installer_installs_from_a_cd(lab):
    target, iso = lab.blank_disk(96 << 20), install_cd(lab)
    machine = lab.boot(target, kernel="RAMDISK", options=[f"--scsi=1:cd:{iso}"])
    # No swap this time, and the last line as an editor may leave it.
    machine.run(ANSWERS_FROM_CD.replace("16\\nyes\\n", "0\\nyes"))
    log = machine.run("sh /install < /tmp/answers 2>&1", seconds=600)
    assert "Checking the files of cd0" in log and "The system is installed on sd0" in log
    assert "swap" not in machine.run("disklabel sd0")
    machine.halt()

    target.check("--partition", "a", "--clean")
    files = target.files()
    assert "/bin/cksum" in files and "/etc/rc" in files and "/CHECKSUMS" not in files
    assert target.read("/etc/fstab") == b"/dev/sd0a / ffs rw\n/dev/sd0d /home ffs rw\n"
    machine = lab.power_on(target).await_shell(seconds=300)
    assert "root on sd0a" in machine.log and "swapctl" not in machine.log
    assert machine.run("swapctl -s") == "total: 0 KB swap, 0 KB used, 0 KB available\n"
    # Rock Ridge keeps the modes, and the disc gives root every file.
    assert machine.run("ls -l /bin/ping").split()[0:3] == ["-rwsr-xr-x", "1", "0"]
    machine.halt()


@pytest.mark.parametrize(
    "was, now, message",
    [
        (b"kern.root_device)", b"kern.root_devicf)", "etc/rc on cd0 does not match its checksum"),
        (b" etc/rc\n", b" etc/rx\n", "the files on cd0 are not those of its list"),
    ],
    ids=["a changed file", "a file the list leaves out"],
)
def test_a_damaged_cd_changes_nothing(lab, was, now, message):
    target, iso = lab.blank_disk(96 << 20), install_cd(lab)
    image = bytearray(iso.read_bytes())
    where = image.find(was)
    assert where > 0 and image.find(was, where + 1) < 0
    image[where : where + len(was)] = now
    iso.write_bytes(image)
    machine = lab.boot(target, kernel="RAMDISK", options=[f"--scsi=1:cd:{iso}"])
    machine.run(ANSWERS_FROM_CD)
    log = machine.run("sh /install < /tmp/answers 2>&1", seconds=600, status=1)
    assert message in log and "install: the medium is damaged; nothing was changed" in log
    machine.halt()
    assert target.path.read_bytes().count(0) == 96 << 20

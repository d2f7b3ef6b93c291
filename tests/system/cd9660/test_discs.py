"""ISO 9660 discs mastered by xorriso, read back from the CD drive and judged by what osirrox extracts."""

import os
import stat

import pytest

from ffs.volume import checksum, noise
from machine import tool

WALK = "ffs/walk"


def master(lab, tree, *options):
    iso = lab.folder / "disc.iso"
    tool("xorriso", "-as", "mkisofs", *options, "-o", iso, tree)
    return iso


def extracted(lab, iso):
    """What the disc holds, as the outside tool reads it: the lines of the guest's walk."""
    out = lab.folder / "extracted"
    tool("osirrox", "-indev", iso, "-extract", "/", out)
    expected = set()
    for folder, directories, files in os.walk(out):
        for name in directories + files:
            path = os.path.join(folder, name)
            # The console shows the guest's bytes one character each.
            shown = ("." + path[len(str(out)) :]).encode().decode("latin-1")
            status = os.lstat(path)
            if stat.S_ISLNK(status.st_mode):
                expected.add(f"{shown} {os.readlink(path)}")
            elif stat.S_ISDIR(status.st_mode):
                expected.add(f"{shown} {status.st_mode:o}")
            else:
                data = open(path, "rb").read()
                expected.add(f"{shown} {status.st_mode:o} {len(data)} {checksum(data)}")
    return expected


def boot_with_disc(lab, iso):
    return lab.boot(options=[f"--scsi=1:cd:{iso}"])


@pytest.fixture
def tree(tmp_path):
    tree = tmp_path / "tree"
    (tree / "deep/er/still").mkdir(parents=True)
    files = {f"deep/{size}": noise(size, size) for size in (0, 1, 2047, 2048, 2049, 70_000)}
    files["deep/er/" + "n" * 200] = b"long name"
    files["Mixed Case.Text"] = b"mixed"
    files["caf\u00e9"] = b"accented"
    for (name, content), mode in zip(files.items(), [0o644, 0o4755, 0o400, 0o2711, 0o600] * 3):
        (tree / name).write_bytes(content)
        (tree / name).chmod(mode)
    (tree / "deep/er/still").chmod(0o750)
    for target in ("deep/1", "/etc/motd", "..", "/"):
        (tree / f"link{len(target)}").symlink_to(target)
    return tree


def test_rock_ridge_tree_reads_as_extracted(lab, tree):
    iso = master(lab, tree, "-R", "-J")
    expected = extracted(lab, iso)
    machine = boot_with_disc(lab, iso)
    machine.run("mount -t cd9660 /dev/cd0a /mnt")
    assert "on /mnt type cd9660 (ro)" in machine.run("mount")
    assert set(machine.guest(WALK, "/mnt").splitlines()) == expected
    machine.run("umount /mnt")
    machine.halt()


def test_joliet_and_plain_names(lab, tree):
    iso = master(lab, tree, "-R", "-J")
    machine = boot_with_disc(lab, iso)
    machine.run("mount -t cd9660 -o norrip /dev/cd0a /mnt")
    listing = machine.run("ls /mnt")
    assert "Mixed Case.Text" in listing and "caf\u00e9".encode().decode("latin-1") in listing
    assert machine.run("cat '/mnt/Mixed Case.Text'").strip() == "mixed"
    machine.run("umount /mnt")
    machine.run("mount -t cd9660 -o norrip,nojoliet /dev/cd0a /mnt")
    listing = machine.run("ls /mnt/deep")
    assert "2047" in listing and ";1" not in listing
    machine.run("umount /mnt")
    machine.run("mount -t cd9660 -o norrip,nojoliet,versions /dev/cd0a /mnt")
    assert ";1" in machine.run("ls /mnt/deep")
    machine.run("mount -t cd9660 /dev/cd0a /mnt", status=1)
    machine.run("umount /mnt")
    machine.halt()

"""Log-structured volumes for the tests: the three forms, and a tree that reaches every corner of the format."""

import os
import re
import subprocess

from machine import BUILD, Disk, tool
from ffs.volume import checksum, noise

# Small blocks, so that a modest file reaches the double-indirect block.
FORMS = {
    "v2": ("--lfs", "--block-size", 1024, "--fragment-size", 512, "--segment-size", 65536),
    "v1": ("--lfs", "--lfs-version", 1, "--block-size", 1024, "--segment-size", 65536),
    "64": ("--lfs", "--lfs64", "--block-size", 1024, "--fragment-size", 512, "--segment-size", 65536),
}
LINK_LENGTHS = (59, 60, 61, 119, 120, 121)
MANY = 2000


def make_tree(root):
    """Files of many shapes; returns what a guest walk of them prints, less the device nodes."""
    files = {
        "empty": b"", "tail": noise(1500, 1), "block": noise(1024, 2), "direct": noise(12 * 1024, 3),
        "single": noise(13 * 1024 + 7, 4), "double": noise(300_000, 5), "hole": noise(10) + bytes(200_000) + noise(9, 6),
        "deep/er/" + "n" * 255: b"longest",
    }  # fmt: skip
    (root / "deep/er").mkdir(parents=True)
    (root / "many").mkdir()
    expected = {f"./{name} {0o40755:o}" for name in ("deep", "deep/er", "many")}
    for name, content in files.items():
        (root / name).write_bytes(content)
        (root / name).chmod(0o644)
        expected.add(f"./{name} {0o100644:o} {len(content)} {checksum(content)}")
    for number in range(MANY):
        (root / f"many/file{number}").write_bytes(b"")
        expected.add(f"./many/file{number} {0o100644:o} 0 0")
    for length in LINK_LENGTHS:
        text = ("x/y" * 100)[:length]
        (root / f"link{length}").symlink_to(text)
        expected.add(f"./link{length} {text}")
    os.mkfifo(root / "fifo", 0o640)
    expected.add(f"./fifo {0o10640:o}")
    for directory in (root, root / "deep", root / "deep/er", root / "many"):
        directory.chmod(0o755)
    return files, expected


def lfs_volume(lab, form, files=None, tree=None, size=16, *more):
    """A volume of `files` (as for Lab.disk), or of the folder `tree` as it is (FIFOs cannot be copied)."""
    if tree is None:
        return lab.disk(files, *FORMS[form], "--swap", 0, *more, size=size)
    disk = Disk(lab.folder / f"{tree.name}-{form}.img")
    tool(BUILD / "mkimage", disk, "--from", tree, *FORMS[form], "--swap", 0, "--size", size, *more)
    return disk


def check(disk, *options):
    """checkimage's exit status and its output."""
    done = subprocess.run([BUILD / "checkimage", *options, disk], capture_output=True)
    return done.returncode, done.stdout.decode("latin-1") + done.stderr.decode("latin-1")


def listing(disk):
    """Inode numbers by path, as the checker sees them."""
    status, output = check(disk, "--list")
    assert status == 0, output
    return {path: int(number) for number, path in (line.split(" ", 1) for line in output.splitlines())}


def cat(disk, path, sound=True):
    """A file's bytes as the checker reads them; unless `sound`, whatever it finds wrong elsewhere is let be."""
    done = subprocess.run([BUILD / "checkimage", "--cat", path, disk], capture_output=True)
    assert done.returncode == 0 or not sound, done.stderr
    return done.stdout


def summary(disk):
    status, output = check(disk, "--summary")
    assert status == 0, output
    return {key: int(value) if value.isdigit() else value for key, value in (line.split() for line in output.splitlines())}


# A line the kernel prints on the console may land in the middle of a program's output.
KERNEL_MESSAGE = re.compile(r"\[ *\d+\.\d+\] [^\n]*\n")


def quiet(output):
    """A program's output without the kernel's console lines."""
    return KERNEL_MESSAGE.sub("", output)

"""ISO 9660 discs mastered by xorriso, read back from the CD drive and judged by what osirrox extracts."""

import os
import shutil
import stat

import pytest

from ffs.volume import checksum, noise
from machine import BUILD, Disk, tool

WALK = "ffs/walk"


def master(lab, tree, *options):
    iso = lab.folder / "disc.iso"
    tool("xorriso", "-as", "mkisofs", *options, "-o", iso, tree)
    return iso


def link_counts(iso):
    """The Rock Ridge link counts, as isoinfo lists them: the extraction has the host's own."""
    counts, folder = {}, None
    for line in tool("isoinfo", "-R", "-l", "-i", iso).decode().splitlines():
        if line.startswith("Directory listing of "):
            folder = line[len("Directory listing of ") :].rstrip("/")
        elif line[:1] in "-dlcbpfs" and line.strip():
            name = line.rsplit("]", 1)[1].strip()
            if name not in (".", ".."):
                counts[f".{folder}/{name}"] = int(line[10:].split()[0])
    return counts


def walk_lines(top):
    """The guest's walk of a host tree."""
    expected = set()
    for folder, directories, files in os.walk(top):
        for name in directories + files:
            path = os.path.join(folder, name)
            # The console shows the guest's bytes one character each.
            shown = ("." + path[len(str(top)) :]).encode().decode("latin-1")
            status = os.lstat(path)
            if stat.S_ISLNK(status.st_mode):
                expected.add(f"{shown} {os.readlink(path)}")
            elif stat.S_ISREG(status.st_mode):
                data = open(path, "rb").read()
                expected.add(f"{shown} {status.st_mode:o} {len(data)} {checksum(data)}")
            else:
                expected.add(f"{shown} {status.st_mode:o}")
    return expected


def extracted(lab, iso, details=False):
    """What the disc holds, as the outside tool reads it: the lines of the guest's walk (with -l, `details`)."""
    out = lab.folder / "extracted"
    tool("xorriso", "-osirrox", "on", "-hardlinks", "on", "-indev", iso, "-extract", "/", out)
    counts = link_counts(iso) if details else {}
    expected = set()
    for folder, directories, files in os.walk(out):
        for name in directories + files:
            path = os.path.join(folder, name)
            # The console shows the guest's bytes one character each.
            shown = ("." + path[len(str(out)) :]).encode().decode("latin-1")
            status = os.lstat(path)
            more = ""
            if details:
                mtime = max(int(status.st_mtime), 0)  # dates before 1970 read as 0
                links = counts[shown.encode("latin-1").decode()]
                more = f" {status.st_uid} {status.st_gid} {links} {mtime}"
                if stat.S_ISCHR(status.st_mode) or stat.S_ISBLK(status.st_mode):
                    more += f" {os.major(status.st_rdev) << 8 | os.minor(status.st_rdev):x}"
            if stat.S_ISLNK(status.st_mode):
                expected.add(f"{shown} {os.readlink(path)}")
            elif stat.S_ISREG(status.st_mode):
                data = open(path, "rb").read()
                expected.add(f"{shown} {status.st_mode:o}{more} {len(data)} {checksum(data)}")
            else:
                expected.add(f"{shown} {status.st_mode:o}{more}")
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
    files["\u03a9mega"] = b"greek"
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
    mapped = machine.guest("cd9660/disc", "mapped", "/mnt/deep/2049", "/mnt/deep/70000", "/mnt/deep/1")
    assert mapped.count(" same") == 3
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
    # Without UTF-8, Joliet names are Latin-1, and what Latin-1 lacks is '?'.
    machine.run("sysctl -w vfs.cd9660.utf8_joliet=0")
    machine.run("mount -t cd9660 -o norrip /dev/cd0a /mnt")
    listing = machine.run("ls /mnt").split()
    assert "caf\u00e9" in listing and "?mega" in listing
    assert machine.run("cat /mnt/?mega") == "greek"
    machine.run("umount /mnt")
    machine.run("sysctl -w vfs.cd9660.utf8_joliet=1")
    machine.run("mount -t cd9660 -o norrip,nojoliet /dev/cd0a /mnt")
    listing = machine.run("ls /mnt/deep")
    assert "2047" in listing and ";1" not in listing
    machine.run("umount /mnt")
    machine.run("mount -t cd9660 -o norrip,nojoliet,versions /dev/cd0a /mnt")
    assert ";1" in machine.run("ls /mnt/deep")
    machine.run("mount -t cd9660 /dev/cd0a /mnt", status=1)
    machine.run("umount /mnt")
    machine.halt()


def test_owners_modes_times_and_special_files(lab, tmp_path):
    tree = tmp_path / "tree"
    deep = tree / "/".join(f"level{n}" for n in range(12))
    deep.mkdir(parents=True)
    (deep / "bottom").write_bytes(b"deepest")
    for number, mode in enumerate([0, 0o7777, 0o4000, 0o1777, 0o644]):
        path = tree / f"mode{mode:o}"
        path.write_bytes(noise(number * 1000, number))
        os.chown(path, number * 15000, 60000 - number)
        path.chmod(mode)
    for year, stamp in [(1969, -86400 * 30), (2030, 1_900_000_000), (2040, 2_200_000_000)]:
        (tree / f"year{year}").write_bytes(b"")
        os.utime(tree / f"year{year}", (stamp, stamp))
    (tree / "first").write_bytes(b"shared")
    os.link(tree / "first", tree / "second")
    os.mkfifo(tree / "fifo")
    os.mknod(tree / "device", 0o620 | stat.S_IFCHR, os.makedev(9, 33))
    (tree / "device").chmod(0o620)
    iso = master(lab, tree, "-R", "-J")
    expected = extracted(lab, iso, details=True)
    expected.add(f"./device 20620 0 0 1 {int((tree / 'device').stat().st_mtime)} {9 << 8 | 33:x}")
    machine = boot_with_disc(lab, iso)
    machine.run("mount -t cd9660 /dev/cd0a /mnt")
    assert set(machine.guest(WALK, "-l", "/mnt").splitlines()) == expected
    machine.run("umount /mnt")
    machine.halt()


def test_relocated_directories_are_followed_and_hidden(lab, tmp_path):
    """genisoimage moves directories deeper than eight levels to rr_moved, with child and parent links."""
    tree = tmp_path / "tree"
    deep = tree / "/".join(f"d{n}" for n in range(12))
    deep.mkdir(parents=True)
    (deep / "bottom").write_bytes(noise(3000, 3))
    (tree / "d0/d1/d2/d3/d4/d5/d6/d7/d8/side").write_bytes(b"side")
    iso = lab.folder / "relocated.iso"
    tool("genisoimage", "-quiet", "-R", "-J", "-o", iso, tree)
    assert "rr_moved" in tool("isoinfo", "-R", "-l", "-i", iso).decode()
    machine = boot_with_disc(lab, iso)
    machine.run("mount -t cd9660 /dev/cd0a /mnt")
    # The holding directory stays; the entries in it are reached through their child links alone.
    assert set(machine.guest(WALK, "/mnt").splitlines()) == walk_lines(tree) | {"./rr_moved 40555"}
    assert "d11" in machine.run("ls /mnt/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10")
    assert machine.run("cat /mnt/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/../../../side") == "side"
    machine.run("umount /mnt")
    machine.halt()


def test_versions_and_the_argument_query(lab, tmp_path):
    """A plain disc, with one name given a second version by hand."""
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "FOO.TXT").write_bytes(b"first")
    (tree / "FOP.TXT").write_bytes(b"second")
    iso = lab.folder / "plain.iso"
    tool("genisoimage", "-quiet", "-o", iso, tree)
    image = bytearray(iso.read_bytes())
    assert image.count(b"FOP.TXT;1") == 1
    image[image.find(b"FOP.TXT;1") : image.find(b"FOP.TXT;1") + 9] = b"FOO.TXT;2"
    iso.write_bytes(image)
    machine = boot_with_disc(lab, iso)
    machine.run("mount -t cd9660 /dev/cd0a /mnt")
    assert machine.guest("cd9660/disc", "arguments", "/mnt").strip() == f"flags {0x1:x}"  # no Rock Ridge found
    assert machine.run("ls /mnt").split() == ["foo.txt"]
    assert machine.run("cat /mnt/foo.txt") == "second"
    assert machine.run("cat /mnt/FOO.TXT\\;1") == "first"
    assert "beyond the volume -1 70" in machine.guest("cd9660/disc", "handles", "/mnt")
    machine.run("umount /mnt")
    machine.run("mount -t cd9660 -o versions /dev/cd0a /mnt")
    assert machine.run("ls /mnt").split() == ["foo.txt;1", "foo.txt;2"]
    assert machine.guest("cd9660/disc", "arguments", "/mnt").strip() == f"flags {0x3:x}"
    machine.run("umount /mnt")
    machine.halt()


# Joliet: the supplementary descriptor's volume size counts from the session's start, as the primary's does.
@pytest.mark.parametrize("names", ["-R", "-J"])
def test_the_last_session_of_a_disc_is_read(lab, tmp_path, names):
    """A second session made by genisoimage -C -M holds the first's files and its own."""
    one, two = tmp_path / "one", tmp_path / "two"
    one.mkdir()
    two.mkdir()
    (one / "old").write_bytes(b"first session")
    (two / "new").write_bytes(b"second session")
    first, second, disc = (lab.folder / name for name in ("first.iso", "second.iso", "disc.iso"))
    tool("genisoimage", "-quiet", names, "-o", first, one)
    start = -(-first.stat().st_size // 2048)
    tool("genisoimage", "-quiet", names, "-C", f"0,{start}", "-M", first, "-o", second, two)
    disc.write_bytes(first.read_bytes().ljust(start * 2048, b"\0") + second.read_bytes())
    blocks = disc.stat().st_size // 2048

    machine = lab.boot(options=[f"--scsi=1:cd:{disc}:sessions=0,{start}"])
    machine.run("mount -t cd9660 /dev/cd0a /mnt")
    listed = machine.run("ls /mnt").split()
    # genisoimage names the first session's file in the second's Joliet tree after its ISO 9660 name.
    old = "old" if names == "-R" else "OLD."
    assert listed == sorted(["new", old])
    assert machine.run("cat /mnt/new") == "second session"
    assert machine.run(f"cat /mnt/{old}") == "first session"
    assert f" {blocks * 2} " in machine.run("df /mnt")  # in kilobytes
    machine.run("umount /mnt")
    machine.halt()

    # On a disk nothing says where the last session begins.
    machine = lab.boot(lab.root_disk(), Disk(disc))  # the raw partition: the image has no label
    machine.run("mount -t cd9660 /dev/sd1c /mnt")
    assert machine.run("ls /mnt").split() == ["old"]
    machine.run("umount /mnt")
    machine.halt()


def test_a_disc_is_the_root(lab, tmp_path):
    """The user space on a disc, booted from it: the root is mounted read-only as ISO 9660 and init runs."""
    root = tmp_path / "root"
    shutil.copytree(BUILD / "root", root, symlinks=True)
    (root / "dev").mkdir()
    (root / "tmp").mkdir()
    for name, major, minor in [("console", 0, 0), ("tty", 2, 0), ("null", 3, 2)]:
        os.mknod(root / "dev" / name, 0o600 | stat.S_IFCHR, os.makedev(major, minor))
    iso = lab.folder / "root.iso"
    tool("xorriso", "-as", "mkisofs", "-R", "-o", iso, root)
    machine = lab.boot(disks=[], options=[f"--scsi=1:cd:{iso}", "--boot-path", "5/rz1/zorvik"])
    assert "on / type cd9660 (ro)" in machine.run("mount")
    assert "sh" in machine.run("ls /bin")
    machine.halt()


def test_the_install_kernel_reads_discs(lab, tree):
    iso = master(lab, tree, "-R", "-J")
    machine = lab.boot(disks=[], kernel="RAMDISK", options=[f"--scsi=1:cd:{iso}"])
    machine.run("mount -t cd9660 /dev/cd0a /mnt")
    assert machine.run("cat /mnt/deep/er/" + "n" * 200) == "long name"
    machine.run("umount /mnt")
    machine.halt()

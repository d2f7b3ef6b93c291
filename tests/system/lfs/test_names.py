"""Names on writable mounts: creating, linking, removing and renaming, judged by the checker."""

import re

import pytest

from ffs.volume import DEVICE
from lfs.damage import Image
from lfs.power_cut import checker_is_silent, names_survive_power_cut
from machine import pattern
from lfs.volume import FORMS, cat, check, listing, lfs_volume, quiet, summary

MEMORY = 32
ENOENT, EIO, EINVAL, ENOTEMPTY = 2, 5, 22, 66  # the system's numbers


def clean(disk):
    status, output = check(disk, "--clean")
    assert status == 0 and not output.strip(), output


@pytest.mark.parametrize("form", FORMS)
def test_names_are_made_and_removed(lab, form):
    disk = lfs_volume(lab, form, {"/old": "old text"})
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    machine.run("echo hello > /mnt/new && mkdir /mnt/dir && echo inside > /mnt/dir/f && ln /mnt/new /mnt/dir/hard")
    machine.run("ln -s /mnt/new /mnt/short && rm /mnt/old")
    assert machine.run("cat /mnt/dir/hard") == "hello\n"
    machine.run("umount /mnt")
    clean(disk)
    names = listing(disk)
    assert {"/new", "/dir", "/dir/f", "/dir/hard", "/short"} <= set(names), names
    assert "/old" not in names
    assert names["/new"] == names["/dir/hard"]
    assert cat(disk, "/dir/f") == b"inside\n"



@pytest.mark.parametrize("form", FORMS)
def test_a_link_finds_its_file_gone_when_a_remove_took_the_last_name(lab, form):
    """Each link looks its file up, then waits for the disk while copying in the new name; a remove takes the
    file's only name meanwhile. The link must fail: a name given to the removed file would outlive it, since
    the next mount frees the file as an orphan. A link that the scheduler lets finish before the remove
    keeps its file under the new name."""
    rounds = 20
    files = {f"/n{i}": f"/mnt/r/b{i}\0" for i in range(rounds)}
    disk = lfs_volume(lab, form, {**files, "/r/keep": "kept"})
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    raced = machine.guest("lfs/volume", "relink", "/mnt/r", "/mnt/n", rounds)
    linked, gone = map(int, re.fullmatch(r"linked (\d+) gone (\d+)\n", raced).groups())
    assert linked + gone == rounds and gone > rounds // 2, raced
    machine.run(f"umount /mnt && mount -t lfs {DEVICE} /mnt && umount /mnt")
    clean(disk)
    assert len([path for path in listing(disk) if path.startswith("/r/b")]) == linked


@pytest.mark.parametrize("kind", ["file", "dir"])
def test_a_name_revoked_as_it_is_made_leaves_a_sound_volume(lab, kind):
    """The new name still waits for the writer, with its node and a directory's blocks held for it, when the
    revoke takes the node."""
    disk = lfs_volume(lab, "v2", {"/keep": "kept"})
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    assert quiet(machine.guest("lfs/volume", "revoke", kind, "/mnt/fresh")) == f"0 {EIO}\n"
    machine.run("ls -a /mnt/fresh" if kind == "dir" else "ls /mnt/fresh")
    machine.run("umount /mnt")
    clean(disk)
    assert {"/fresh", "/keep"} <= set(listing(disk))


def links(machine, *paths):
    """The link count of each path, as stat gives it."""
    found = {}
    for line in machine.guest("lfs/volume", "stat", *paths).splitlines():
        path, _uid, _gid, nlink, *_times = line.split()
        found[path] = int(nlink)
    return found


@pytest.mark.parametrize("form", FORMS)
def test_renames_keep_names_links_and_parents(lab, form):
    disk = lfs_volume(lab, form, {"/keep": "kept"})
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    machine.run("mkdir /mnt/r /mnt/p1 /mnt/p2 /mnt/p1/c /mnt/e1 /mnt/e2 && echo a > /mnt/r/aaaaaaaa")
    machine.run("echo inner > /mnt/p1/c/f && echo over > /mnt/r/victim && echo new > /mnt/r/src")
    machine.run("mv /mnt/r/aaaaaaaa /mnt/r/b")  # the new entry lands in the old one's block
    machine.run("mv /mnt/p1/c /mnt/p2/c")  # a directory to a new parent
    machine.run("mkdir /mnt/r/full && echo x > /mnt/r/full/x")
    renames = [
        ("/mnt/e1", "/mnt/e2", 0),  # over an empty directory in the same parent
        ("/mnt/r/src", "/mnt/r/victim", 0),  # over a file
        ("/mnt/e2", "/mnt/r/full", ENOTEMPTY),
        ("/mnt/p2", "/mnt/p2/c/below", EINVAL),  # below one of its own descendants
        ("/mnt/r/.", "/mnt/r/dot", EINVAL),
        ("/mnt/r/b", "/mnt/r/b", 0),
    ]
    for source, target, error in renames:
        assert machine.guest("lfs/volume", "rename", source, target) == f"{error}\n", (source, target)
    assert links(machine, "/mnt", "/mnt/p1", "/mnt/p2", "/mnt/r") == {"/mnt": 7, "/mnt/p1": 2, "/mnt/p2": 3, "/mnt/r": 3}
    assert machine.run("cat /mnt/r/b /mnt/p2/c/f /mnt/r/victim; ls -1 /mnt/r") == "a\ninner\nnew\nb\nfull\nvictim\n"
    machine.run("rm /mnt/r/full/x && rmdir /mnt/r/full /mnt/e2 && rm /mnt/r/b")
    machine.run("umount /mnt")
    clean(disk)
    names = listing(disk)
    assert set(names) >= {"/p2/c", "/p2/c/f", "/r/victim", "/keep"}, names
    assert not {"/e1", "/e2", "/p1/c", "/r/src", "/r/b", "/r/full"} & set(names), names


@pytest.mark.parametrize("form", FORMS)
def test_a_file_removed_while_open_is_freed_after_a_crash(lab, form):
    disk = lfs_volume(lab, form, {"/a": "x"})
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    machine.run("cp /bin/sh /mnt/open; (sleep 1000 < /mnt/open) &")
    machine.run("rm /mnt/open; sync")
    machine.cut_power()
    machine.wait_exit()
    machine.close()
    status, output = check(disk)
    assert status == 0 and not output.strip(), output
    crashed = summary(disk)
    assert crashed["orphans"] == 1
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt; umount /mnt")
    clean(disk)
    after = summary(disk)
    assert after["orphans"] == 0 and after["nfiles"] == crashed["nfiles"] - 1
    assert after["bfree"] > crashed["bfree"] + 300  # the 170 KB of the shell's copy


@pytest.mark.parametrize("form", FORMS)
def test_random_changes_match_a_model(lab, form):
    disk = lfs_volume(lab, form, size=32)
    machine = lab.boot(lab.root_disk(), disk, memory=64)
    machine.guest("ffs/model", "lfs", 7, 400)
    clean(disk)


@pytest.mark.parametrize("form", FORMS)
def test_a_rename_that_cannot_read_the_moved_directory_changes_nothing(lab, form):
    disk = lfs_volume(lab, form, {"/keep": "kept"})
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt && mkdir -p /mnt/p1/c /mnt/p2 && umount /mnt")
    image = Image(disk)
    block = image.get(image.pointer(listing(disk)["/p1/c"], 0), image.address)
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    machine.fail_disk("read", block * image.fsize // 512, image.fsize // 512, disk=1)
    assert quiet(machine.guest("lfs/volume", "rename", "/mnt/p1/c", "/mnt/p2/c")) == f"{EIO}\n"
    machine.heal_disk(1)
    assert links(machine, "/mnt/p1", "/mnt/p2") == {"/mnt/p1": 3, "/mnt/p2": 2}
    assert machine.run("ls /mnt/p1 /mnt/p2") == "/mnt/p1:\nc\n\n/mnt/p2:\n"
    assert quiet(machine.guest("lfs/volume", "rename", "/mnt/p1/c", "/mnt/p2/c")) == "0\n"
    machine.run("umount /mnt")
    clean(disk)
    assert "/p2/c" in listing(disk)


def test_nothing_is_renamed_into_a_removed_working_directory(lab):
    """The shell's working directory is removed under it: a file or a directory moved into it would vanish with
    it, and the directory would count a link from a child it no longer lists."""
    disk = lfs_volume(lab, "v2", {"/keep": "kept"})
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt && mkdir /mnt/gone /mnt/sub && echo text > /mnt/file")
    moved = machine.run("cd /mnt/gone && rmdir /mnt/gone && for from in /mnt/file /mnt/sub; do "
                        "/tests/lfs/volume rename $from moved; done; cd /")
    assert quiet(moved) == f"{ENOENT}\n{ENOENT}\n"
    assert links(machine, "/mnt", "/mnt/sub", "/mnt/file") == {"/mnt": 4, "/mnt/sub": 2, "/mnt/file": 1}
    machine.run("umount /mnt")
    clean(disk)
    names = listing(disk)
    assert {"/file", "/sub"} <= set(names) and "/gone" not in names, names


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("at_write", [40, 157])
def test_synced_files_survive_a_power_cut_among_name_changes(lab, form, at_write):
    assert names_survive_power_cut(lab, form, at_write) > 0


@pytest.mark.parametrize("form", FORMS)
def test_fsyncs_renames_and_truncations_of_many_files_go_on(lab, form):
    files, rounds, size = 64, 6, 14 * 1024 + 100
    disk = lfs_volume(lab, form, size=32)
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt && mkdir /mnt/churn")
    output = machine.guest("lfs/volume", "churn", "/mnt/churn", files, rounds, seconds=240)
    assert quiet(output) == f"rounds {rounds}\n"
    machine.run("umount /mnt")
    clean(disk)
    for i in (0, 37, files - 1):
        assert cat(disk, f"/churn/a{i}") == pattern(size, (rounds - 1) * files + i)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("at_write", [300, 900])
def test_a_power_cut_among_fsyncs_renames_and_truncations(lab, form, at_write):
    """Truncations' freed bytes leave their segments with the inodes' next copies: every image the power
    leaves passes the checker, and the next writable mount and unmount leave it clean."""
    disk = lfs_volume(lab, form, size=32)
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt && mkdir /mnt/churn")
    machine.cut_power(at_write, seed=at_write | 1, disk=1)
    machine.start("/tests/lfs/volume churn /mnt/churn 64 6")
    with pytest.raises(AssertionError):
        machine.expect("rounds 6\n", seconds=600)
    assert machine.state == "power-cut"
    machine.close()
    checker_is_silent(disk)
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt && ls /mnt/churn > /dev/null && umount /mnt")
    machine.close()
    checker_is_silent(disk, "--clean")


@pytest.mark.parametrize("form", FORMS)
def test_a_directory_loses_its_emptied_last_blocks(lab, form):
    disk = lfs_volume(lab, form, {"/keep": "kept"})
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    long = "n" * 40
    # Hashed, and checked against the blocks, so that the hash must follow the shortening.
    machine.run("sysctl vfs.ulfs.dirhash.maxmem=4000000 && sysctl vfs.ulfs.dirhash.docheck=1")
    machine.run(f"mount -t lfs {DEVICE} /mnt && mkdir /mnt/d")
    machine.run(f"i=0; while [ $i -lt 60 ]; do echo $i > /mnt/d/$i-{long}; i=$((i+1)); done")
    size = lambda: int(machine.run("ls -ld /mnt/d").split()[4])
    grown = size()
    machine.run(f"i=20; while [ $i -lt 60 ]; do rm /mnt/d/$i-{long}; i=$((i+1)); done")
    assert size() == grown  # removing leaves the blocks
    machine.run("echo new > /mnt/d/new")
    shrunk = size()
    assert 512 <= shrunk < grown and shrunk % 512 == 0, (grown, shrunk)
    expected = sorted([f"{i}-{long}" for i in range(20)] + ["new"])
    assert machine.run("ls /mnt/d").split() == expected
    assert machine.run(f"cat /mnt/d/7-{long} /mnt/d/new") == "7\nnew\n"
    assert machine.sysctl("vfs.ulfs.dirhash.memused") > 0
    machine.run("umount /mnt")
    clean(disk)
    names = listing(disk)
    assert sorted(path[3:] for path in names if path.startswith("/d/")) == expected
    assert cat(disk, f"/d/19-{long}") == b"19\n"
    machine.run(f"mount -t lfs {DEVICE} /mnt && echo more > /mnt/d/more && cat /mnt/d/new")
    machine.run("umount /mnt")
    clean(disk)

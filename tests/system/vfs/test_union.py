"""The union file system over the disk's own tree, judged after halt by The Sleuth Kit and the image checker."""


def summary(disk):
    return dict(line.split(" ", 1) for line in disk.check("--summary").splitlines())


def test_changes_above_leave_the_disk_below_as_it_was(lab):
    disk = lab.root_disk({"/srv/below/kept": "kept\n", "/srv/below/gone": "gone\n", "/srv/below/dir/inner": "in\n"})
    machine = lab.boot(disk)
    machine.run("mkdir /tmp/above; mount -t tmpfs tmpfs /tmp/above; mount -t union /tmp/above /srv/below")
    assert "<above>:/tmp/above on /srv/below type union" in machine.run("mount")
    machine.run("echo more >> /srv/below/kept; rm /srv/below/gone /srv/below/dir/inner; echo new > /srv/below/new")
    assert machine.run("cat /srv/below/kept") == "kept\nmore\n"
    # Each name once, as the highest layer has it; the removed ones not at all.
    assert machine.run("ls -a /srv/below").split() == [".", "..", "dir", "kept", "new"]
    assert machine.run("ls /tmp/above").split() == ["dir", "kept", "new"]  # the whiteout is not listed
    machine.run("umount /srv/below; umount /tmp/above")
    machine.halt()
    disk.check()
    files = disk.files()
    for path in ("/srv/below/kept", "/srv/below/gone", "/srv/below/dir/inner"):
        assert path in files
    assert "/srv/below/new" not in files
    assert disk.read("/srv/below/kept") == b"kept\n"
    assert disk.read("/srv/below/gone") == b"gone\n"


def test_the_disk_as_the_upper_layer_keeps_whiteouts(lab):
    disk = lab.root_disk({"/srv/above/own": "own\n"})
    machine = lab.boot(disk)
    machine.run("mkdir /tmp/mem; mount -t tmpfs tmpfs /tmp/mem; echo x > /tmp/mem/one; echo y > /tmp/mem/two")
    machine.run("mount -t union -b /tmp/mem /srv/above")
    assert machine.run("ls /srv/above").split() == ["one", "own", "two"]
    machine.run("rm /srv/above/one /srv/above/two; echo z > /srv/above/three")
    assert machine.run("ls /srv/above").split() == ["own", "three"]
    machine.run("umount /srv/above")
    assert machine.run("cat /tmp/mem/one") == "x\n"
    machine.halt()
    assert summary(disk)["whiteouts"] == "2"
    assert disk.read("/srv/above/three") == b"z\n"

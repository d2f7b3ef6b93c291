"""Stacked mounts from the shell."""


def test_layers_mounted_from_the_shell(lab):
    machine = lab.boot()
    machine.run("mkdir /tmp/below /tmp/above; echo kept > /tmp/below/file")
    machine.run("mount -t null -o ro /tmp/below /tmp/above")
    assert "/tmp/below on /tmp/above type null" in machine.run("mount")
    assert machine.run("cat /tmp/above/file").strip() == "kept"
    machine.run("rm /tmp/above/file", status=1)
    machine.run("umount /tmp/above")
    machine.run("mount -t overlay overlay /tmp/below")
    assert "overlay on /tmp/below type overlay" in machine.run("mount")
    machine.run("echo added > /tmp/below/new")
    machine.run("umount /tmp/below")
    assert machine.run("cat /tmp/below/new").strip() == "added"
    machine.run("chmod 777 /tmp/below; mount -t umap -u 1000:2000 -g 1000:2000 /tmp/below /tmp/above")
    assert "/tmp/below on /tmp/above type umap" in machine.run("mount")
    # Root's file is in no pair, so it shows as owned by the unmapped ids.
    listing = machine.run("ls -l /tmp/above/new").split()
    assert listing[2:4] == ["32767", "65534"]
    assert "refused" in machine.run("mount -t umap -u 1:2:3 /tmp/below /tmp/above || echo refused")
    machine.run("umount /tmp/above")
    machine.halt()
    machine.disks[0].check()

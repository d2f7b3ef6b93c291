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
    machine.halt()
    machine.disks[0].check()

"""Finding the root, and mounting a second disk."""

from lfs.volume import lfs_volume
from machine import tool


def test_root_is_announced(lab):
    machine = lab.power_on()
    machine.expect("root on sd0a dumps on sd0b")
    machine.expect("root file system type: ffs")
    machine.await_shell()


def test_second_disk(lab):
    disk = lab.disk({}, "--extattr")
    machine = lab.boot(lab.root_disk(), disk)
    machine.guest("vfs/second_disk", "crossing_a_mount_point", "options_and_updates", "extended_attributes",
                  "revoking_a_mount_root")
    machine.halt()
    disk.check()


def test_forced_unmount_and_halt_leave_clean_images(lab):
    root, disk = lab.root_disk(), lab.disk()
    machine = lab.boot(root, disk)
    machine.guest("vfs/second_disk", "forced_unmount")
    machine.run("mkdir /tmp/m; mount /dev/sd1a /tmp/m; cd /tmp/m; cp unsynced copy")
    machine.halt()
    root.check()
    disk.check()
    assert disk.read("/copy") == b"kept"


def test_a_mount_that_fails_leaves_nothing_behind(lab):
    volume = lfs_volume(lab, "v2", {"/file": "kept"})
    (lab.folder / "disc").mkdir()
    (lab.folder / "disc/file").write_text("kept")
    tool("xorriso", "-as", "mkisofs", "-R", "-o", lab.folder / "disc.iso", lab.folder / "disc")
    # The test image fills freed memory, which whatever still points at a discarded mount would then use.
    machine = lab.boot(lab.root_disk(), volume, kernel="TEST", options=[f"--scsi=2:cd:{lab.folder / 'disc.iso'}"])
    machine.guest("vfs/failed_mounts")
    machine.halt()
    machine.disks[0].check()

"""Calls with arguments made up at random: requests to disks, pseudo-disks and monitoring devices
(tests/guest/device/abuse.cpp, with a scratch disk to take what they write), and file-system calls on a
second disk (tests/guest/vfs/abuse.cpp), FFS or log-structured, which must check clean afterwards, and calls on the
process, kernel and descriptor file systems with layers above them and forced unmounts beneath the callers
(tests/guest/vfs/pseudo_abuse.cpp), on the kernel that fills freed memory with a pattern."""

from campaign import campaign
from lfs.volume import FORMS, lfs_volume

ROUNDS = 20
PSEUDO_ROUNDS = 8


@campaign(short=2, long=100)
def device_requests(lab, seed):
    root = lab.root_disk()
    machine = lab.boot(root, lab.blank_disk(1 << 20))
    machine.guest("device/abuse", seed * ROUNDS, ROUNDS, seconds=3600)
    machine.halt()
    root.check()
    return {"requests": ROUNDS * 300}


def abuse_calls(lab, seed, disk, *words):
    """The random calls of vfs/abuse on `disk` (its further words name the file system), then both checks."""
    root = lab.root_disk()
    machine = lab.boot(root, disk)
    machine.guest("vfs/abuse", seed * ROUNDS, ROUNDS, *words, seconds=3600)
    machine.halt()
    root.check()
    disk.check()
    return {"file system calls": ROUNDS * 300}


@campaign(short=2, long=100)
def file_system_calls(lab, seed):
    return abuse_calls(lab, seed, lab.disk({}, "--extattr"))


@campaign(short=1, long=100)
def log_structured_calls(lab, seed):
    return abuse_calls(lab, seed, lfs_volume(lab, list(FORMS)[seed % len(FORMS)], {}), "lfs")


@campaign(short=1, long=100)
def pseudo_file_system_calls(lab, seed):
    machine = lab.boot(kernel="TEST")
    machine.guest("vfs/pseudo_abuse", seed * PSEUDO_ROUNDS, PSEUDO_ROUNDS, seconds=3600)
    machine.halt()
    machine.disks[0].check()
    return {"pseudo file system calls": PSEUDO_ROUNDS * 3 * 150}

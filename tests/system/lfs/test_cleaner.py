"""The cleaner's calls, driven by the small cleaner of the tests, judged by the checker."""

import re

import pytest

from ffs.volume import DEVICE
from lfs.volume import FORMS, check, lfs_volume, quiet, summary

MEMORY = 32
CLEANER = "/tests/lfs/cleaner /mnt /dev/rsd1a"
EPERM, ENOENT, EINTR, EFAULT, EBUSY, EINVAL = 1, 2, 4, 14, 16, 22  # the system's
EFBIG, ENOSPC, EROFS, EAGAIN, EALREADY, EOPNOTSUPP, ESHUTDOWN = 27, 28, 30, 35, 37, 45, 58


def mounted(lab, disk):
    """A machine booted with the volume mounted read-write on /mnt."""
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    return machine


def answers_of(machine, command, seconds=120):
    """The cleaner test program's answers to `command`, a line each: name, then value."""
    return dict(line.split() for line in quiet(machine.run(f"{CLEANER} {command}", seconds=seconds)).splitlines())


def clean(disk):
    status, output = check(disk, "--clean")
    assert status == 0 and not output.strip(), output


def reclaimed(machine):
    return machine.sysctl("vfs.lfs.stats.segs_reclaimed")


@pytest.mark.parametrize("form", FORMS)
def test_cleaning_lets_writing_go_on_in_a_full_log(lab, form):
    """Two files written in turn fill every segment half with each; removing one frees no segment whole."""
    disk = lfs_volume(lab, form, size=4)
    machine = lab.boot(lab.root_disk(), disk, memory=MEMORY)
    machine.run(f"mount -t lfs {DEVICE} /mnt && sysctl -w vfs.lfs.dostats=1")
    fill = "dd if=/bin/sh bs=8k count=2 >> /mnt/keep 2>/dev/null; dd if=/dev/zero bs=8k count=2 >> /mnt/churn 2>/dev/null"
    machine.run(f"i=0; while [ $i -lt 70 ]; do {fill}; sync; i=$((i+1)); done", seconds=120)
    expected = quiet(machine.run("cksum < /mnt/keep"))
    machine.run("rm /mnt/churn; sync")
    assert "No space left on device" in machine.run("dd if=/dev/zero of=/mnt/new bs=64k count=20", status=1)
    machine.run("rm /mnt/new; sync")
    before = reclaimed(machine)
    cleaned = int(quiet(machine.run(f"{CLEANER} clean 100", seconds=120)).split()[-1])
    assert cleaned >= 10 and reclaimed(machine) >= before + cleaned
    machine.run("dd if=/dev/zero of=/mnt/new bs=64k count=20 2>/dev/null; sync")
    assert machine.run("ls -l /mnt/new").split()[4] == str(20 * 65536)
    assert quiet(machine.run("cksum < /mnt/keep")) == expected
    machine.run("umount /mnt")
    clean(disk)
    machine.run(f"mount -t lfs -o ro {DEVICE} /mnt")
    assert quiet(machine.run("cksum < /mnt/keep")) == expected


def test_a_rewrite_that_the_full_log_has_no_room_for_is_refused(lab):
    """Live blocks moved again and again on a log filled by root: the rewrite that would leave the segment
    writer without a clean segment to go on to is refused, and the volume stays sound."""
    disk = lfs_volume(lab, "v2", size=4)
    machine = mounted(lab, disk)
    assert "No space left on device" in machine.run("dd if=/dev/zero of=/mnt/full bs=8k count=1000 2>&1; sync")
    expected = quiet(machine.run("cksum < /mnt/full"))
    assert quiet(machine.run(f"{CLEANER} move 3", seconds=300)).endswith(f", refused {ENOSPC}\n")
    assert quiet(machine.run("cksum < /mnt/full")) == expected
    machine.run("umount /mnt")
    clean(disk)


def test_the_calls_refuse_what_they_cannot_do(lab):
    disk = lfs_volume(lab, "v2", {"/file": "text"})
    machine = mounted(lab, disk)
    answers = answers_of(machine, "errors")
    assert answers == {
        "markv-ino0": str(EINVAL), "bmapv-count": str(EINVAL), "markv-count": str(EINVAL),
        "segclean-nseg": str(EINVAL), "bmapv-nowhere": str(ENOENT), "bmapv-fault": str(EFAULT),
        "bmapv-beyond": "0", "bmapv-nonblocks-found": "0",
    }  # fmt: skip
    # Waits of two simulated seconds return 0, through the current call and the earlier release's.
    assert quiet(machine.run(f"{CLEANER} wait 2")) == "0 2\n"
    assert quiet(machine.run(f"{CLEANER} oldwait 2")) == "0 2\n"
    machine.run("umount /mnt")
    clean(disk)


def test_the_calls_answer_for_the_volume_as_it_is_now(lab):
    """A signalled wait, segments in use or already clean, a block that moved since it was looked up, blocks
    of a device node and answers that cannot be copied back are refused, and the volume stays sound."""
    disk = lfs_volume(lab, "v2", {"/file": "text"})
    machine = mounted(lab, disk)
    output = quiet(machine.run(f"{CLEANER} stale", seconds=120))
    answers = {line.split()[0]: line.split()[1:] for line in output.splitlines()}
    assert answers == {
        "segwait-signal": [str(EINTR), "early"], "segclean-current": [str(EBUSY)], "segclean-live": [str(EBUSY)],
        "segclean-clean": [str(EALREADY)], "markv-moved": [str(EAGAIN)], "markv-device-near": [str(EAGAIN)],
        "markv-device-far": [str(EAGAIN)], "bmapv-readonly": [str(EFAULT)],
        "bmap-readonly": [str(EFAULT)],
    }, output  # fmt: skip
    assert machine.run("cat /mnt/file") == "text"
    machine.run("umount /mnt")
    clean(disk)


def test_file_control_commands_and_an_ordinary_user(lab):
    disk = lfs_volume(lab, "v2", {"/file": "text"})
    machine = mounted(lab, disk)
    answers = {line.split()[0]: line.split()[1:] for line in quiet(machine.run(f"{CLEANER} control")).splitlines()}
    assert answers.pop("ifile-read")[0] != "-1"  # the index file opens by the handle the command gives
    assert answers == {
        "wrapstate": ["0", "0"], "pass-unstopped": [str(EALREADY)], "stop": ["0"], "stop-again": [str(EALREADY)],
        "wrapstate-stopped": ["0", "0"], "go": ["0"], "go-again": [str(EBUSY)], "stop-after-holder": ["0"],
        "bmap": ["0", "same"],
        "bmap-count": [str(EINVAL)], "ifilehandle": ["0"], "wait": ["0"], "reclaim": ["0"],
    }  # fmt: skip
    refusals = answers_of(machine, "nonroot")
    assert refusals == dict.fromkeys(("bmapv", "markv", "segclean", "segwait", "wrapstate"), str(EPERM))
    machine.run("umount /mnt")
    clean(disk)


@pytest.mark.parametrize("form", ["v2", "64"])
def test_resizing_moves_the_inode_map_and_keeps_every_file(lab, form):
    disk = lfs_volume(lab, form, {"/a": "x", "/b": "y" * 30000}, size=4)
    segments = summary(disk)["segments"]
    machine = mounted(lab, disk)

    def control(command, value):
        return int(quiet(machine.run(f"{CLEANER} {command} {value}")))

    expected = quiet(machine.run("cksum /mnt/a /mnt/b"))
    assert control("resize", segments - 20) == EBUSY  # the segments to go are not marked invalid
    assert control("resize", segments + 1) == EFBIG  # past the partition
    assert control("invalidate", 0) == EBUSY  # live
    keep = segments * 2 // 3  # fewer blocks of the usage table: the inode map moves down, and up again
    assert all(control("invalidate", segment) == 0 for segment in range(keep, segments))
    assert control("resize", keep) == 0
    machine.run("umount /mnt")
    clean(disk)
    assert summary(disk)["segments"] == keep
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    assert control("resize", segments) == 0
    assert quiet(machine.run("cksum /mnt/a /mnt/b")) == expected
    machine.run("umount /mnt")
    clean(disk)
    assert summary(disk)["segments"] == segments


def test_shrinking_keeps_the_segment_the_log_goes_on_to(lab):
    """The log moved up and emptied behind it: the segment the writer has chosen next lies above the last live
    one, and a resize to the live segments is refused."""
    disk = lfs_volume(lab, "v2", {"/a": "x"}, size=4)
    segments = summary(disk)["segments"]
    machine = mounted(lab, disk)
    machine.run("dd if=/dev/zero of=/mnt/big bs=64k count=30 2>/dev/null && rm /mnt/big && sync")
    error, _ = quiet(machine.run(f"{CLEANER} shrink")).split()
    assert int(error) == EBUSY
    machine.run("cp /bin/sh /mnt/after && sync")
    expected = quiet(machine.run("cksum < /bin/sh"))
    machine.run("umount /mnt")
    clean(disk)  # nothing was written past the segments
    assert summary(disk)["segments"] == segments
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    assert quiet(machine.run("cksum < /mnt/after")) == expected


def log_moved_up(lab, form):
    """A mounted volume holding /a whose log has moved up past segments that two checkpoints left clean: the
    machine, its disk and the segments that still hold live records."""
    disk = lfs_volume(lab, form, {"/a": "x"}, size=4)
    machine = mounted(lab, disk)
    machine.run("dd if=/dev/zero of=/mnt/big bs=64k count=30 2>/dev/null && rm /mnt/big && sync && sync")
    live = re.findall(r"^segment (\d+): \d+ live records", quiet(machine.run(f"{CLEANER} clean 0 trace")), re.M)
    return machine, disk, live


def check_written_where_the_log_went(machine, disk):
    """Writes a copy of /bin/sh where the log goes on, and finds it and /a on the volume once checked and
    mounted again."""
    machine.run("cp /bin/sh /mnt/after && sync")
    expected = quiet(machine.run("cksum < /bin/sh"))
    machine.run("umount /mnt")
    clean(disk)
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    assert quiet(machine.run("cksum < /mnt/after")) == expected and machine.run("cat /mnt/a") == "x"


@pytest.mark.parametrize("form", ["v2", "64"])
def test_a_rewound_log_goes_on_where_the_volume_finds_it(lab, form):
    """Rewound from the last live segment, the log goes on in the lowest clean one behind it, and what it
    writes there is found."""
    machine, disk, live = log_moved_up(lab, form)
    assert len(live) >= 2
    assert quiet(machine.run(f"{CLEANER} rewind {live[-1]}")) == "0\n"
    check_written_where_the_log_went(machine, disk)


def test_a_rewind_that_comes_while_the_volume_turns_read_only_is_refused(lab):
    """A rewind waiting at the stopped wrap holds the segment lock while the volume is made read-only; a
    second one asked meanwhile must wait for the change and be refused, not move the log of a volume that
    has been written for the last time."""
    machine, disk, live = log_moved_up(lab, "64")
    answers = answers_of(machine, f"rewind-read-only {live[-1]}")
    assert answers == {"first-waits": "1", "go": "0", "first": "0", "update": "0", "second": str(EROFS)}
    machine.run("mount -u -o rw /mnt")
    check_written_where_the_log_went(machine, disk)


def test_version_1_does_not_resize(lab):
    disk = lfs_volume(lab, "v1", {"/a": "x"}, size=4)
    machine = mounted(lab, disk)
    assert int(quiet(machine.run(f"{CLEANER} resize 10"))) == EOPNOTSUPP


def test_a_stopped_log_waits_at_its_wrap(lab):
    disk = lfs_volume(lab, "v2", {"/file": "text"}, size=4)
    machine = mounted(lab, disk)
    output = quiet(machine.run(f"{CLEANER} wrap", seconds=900))
    answers = dict(line.split() for line in output.splitlines())
    assert answers == {
        "stop": "0", "state-before": "0", "held": "1", "writer-waits": "1", "pass": "0", "held-again": "1",
        "second-stop-waits": "1", "go": "0", "second-stop": "0", "writer-done": "1", "state-after": "0",
    }, output  # fmt: skip
    assert "waiting at log wrap" in machine.log and "lfs_close: releasing log wrap control" in machine.log
    machine.run("umount /mnt")
    clean(disk)


def test_a_forced_unmount_sends_a_stopper_waiting_behind_the_holder_away(lab):
    """Neither this waiter nor the next test's may sleep on in the record that the unmount frees."""
    disk = lfs_volume(lab, "v2", {"/file": "text"})
    machine = mounted(lab, disk)
    answers = answers_of(machine, "forced")
    assert answers["holder"] != "waits"
    assert answers == {"unmount": "0", "holder": answers["holder"], "waiter": str(ESHUTDOWN)}
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    assert machine.run("cat /mnt/file") == "text"
    machine.run("umount /mnt")
    clean(disk)


def test_a_forced_unmount_wakes_a_holder_waiting_at_the_wrap(lab):
    disk = lfs_volume(lab, "v2", {"/file": "text"})
    machine = mounted(lab, disk)
    answers = answers_of(machine, "forced-at-wrap")
    assert answers == {"unmount": "0", "holder": str(ESHUTDOWN)}
    machine.run(f"mount -t lfs {DEVICE} /mnt")
    assert machine.run("cat /mnt/file") == "text"
    machine.run("umount /mnt")
    clean(disk)

"""Sizing, paging and swap. The guest's side is tests/guest/uvm/paging.cpp."""

import re

import pytest

from decsim import SimulatorError
from lfs.volume import check, lfs_volume
from machine import BOTH_PROCESSORS, SOURCE, pattern

MEGABYTE = 1 << 20
SECTOR = 512
SEED = 5
FILE_SYSTEM_SIZE = 128 * MEGABYTE  # the swap partition follows it


def steps(machine, *names):
    return machine.guest("uvm/paging", *names, seconds=900)


def holds_pattern(disk):
    swap = disk.path.read_bytes()[FILE_SYSTEM_SIZE:]
    return any(pattern(4096, SEED, offset) in swap for offset in range(0, MEGABYTE, MEGABYTE // 4))


def test_the_root_disk_swaps_from_boot(lab):
    # The test image leaves the start-up out; its network half would wait for a DHCP server here.
    start_up = (SOURCE / "user/skeleton/etc/rc").read_text().partition("esac\n")
    start_up = start_up[0] + start_up[1]
    machine = lab.boot(lab.root_disk({"/etc/rc": start_up}))
    assert re.search(r"^/dev/sd0b +32768 +\d+ ", machine.run("swapctl -l"), re.M)


@pytest.mark.parametrize("megabytes, low, high", [(8, 2048, 2048), (16, 2048, 2048), (128, 7900, 8192)])
def test_kernel_arena_follows_memory(lab, megabytes, low, high):
    machine = lab.boot(memory=megabytes)
    assert low <= machine.read_word(machine.symbol("nkmempages")) <= high


def test_swap_on_a_partition(lab):
    # 12 MB, so that the pages removal brings back fit beside the kernel once the ballast is gone.
    machine = lab.boot(board="5000/260", memory=12)
    steps(machine, "add_partition", "three_times_the_memory", "copies_on_write_under_pressure")
    steps(machine, "removal_brings_pages_back")
    machine.halt()
    assert holds_pattern(machine.disks[0])


def test_swap_on_a_file(lab):
    # 12 MB, as for the partition: the pages removal brings back must fit beside the kernel.
    machine = lab.boot(lab.root_disk({"/swap": b"\xff" * 32 * MEGABYTE}), memory=12)
    steps(machine, "add_file", "three_times_the_memory", "removal_brings_pages_back")
    machine.halt()
    machine.disks[0].check()


def test_a_file_on_a_log_is_refused(lab):
    disk = lfs_volume(lab, "v2", size=4)
    machine = lab.boot(lab.root_disk(), disk)
    steps(machine, "file_on_a_log_is_refused")
    machine.halt()
    status, output = check(disk)
    assert status == 0 and not output.strip(), output


def test_encrypted_swap_survives_write_errors(lab):
    machine = lab.boot(memory=8)
    machine.run("sysctl vm.swap_encrypt=1")
    machine.fail_disk("write", (FILE_SYSTEM_SIZE + MEGABYTE // 2) // SECTOR, MEGABYTE // 8 // SECTOR)
    assert "sd0" in steps(machine, "add_partition", "a_little_more_than_the_memory")
    machine.halt()
    assert not holds_pattern(machine.disks[0])


# On the IOASIC boards 8 MB leaves less to programs: the kernel's records of the swapped-out pages take the
# last of it before swap is full, and the hog must still be killed rather than page against itself for good.
@pytest.mark.parametrize("board", ["5000/200", "5000/240"])
def test_a_hog_is_killed_without_swap_and_when_it_is_full(lab, board):
    machine = lab.boot(memory=8, board=board)
    assert "killed: out of swap" in steps(machine, "hog_is_killed")
    assert "killed: out of swap" in steps(machine, "add_partition", "hog_is_killed")
    machine.halt()


def test_init_waits_for_memory_rather_than_refaulting(lab):
    # Process 1 takes no default action: a kill for its refused fault would be thrown away, the fault refused
    # again at once and a line printed each time.
    machine = lab.boot(memory=8)
    machine.send("exec /tests/uvm/paging init_starts_a_shell_while_memory_is_held\r")
    machine.await_shell(seconds=300)
    assert "still here" in machine.run("echo still here")
    assert "pid 1.1 (init) waits for memory" in machine.log
    assert "pid 1.1 (init), uid 0 killed" not in machine.log
    machine.halt()


def test_a_log_is_refused_rather_than_waited_for_without_memory(lab):
    machine = lab.boot(lab.root_disk(), lab.disk(), memory=8)
    steps(machine, "a_log_without_memory_is_refused")
    machine.halt()
    machine.disks[1].check()


def test_a_shell_killed_under_its_command_is_told_at_once(lab):
    # With no swap the shell that doubles a string is killed and init starts another: the status never comes.
    machine = lab.boot(memory=8)
    with pytest.raises(AssertionError, match="the shell running the command was killed"):
        machine.run('x=doubled; while :; do x="$x$x"; done', seconds=600)
    assert machine.time < 60


def test_notes_beyond_memory_are_given_back(lab):
    # The pages of anonymous objects (the kernel's pageable memory, shared anonymous memory) need swap as
    # much as a program's own: with none, the page daemon must give up on them, or the program waits for a
    # page for good and the machine with it.
    machine = lab.boot(memory=8)
    assert "killed: out of swap" in steps(machine, "notes_beyond_memory")
    assert "still here" in machine.run("echo still here")
    machine.halt()


def test_hoarders_that_lost_their_text_are_killed(lab):
    machine = lab.boot()
    assert "killed: out of swap" in steps(machine, "hoarders_that_lost_their_text_are_killed")
    assert "still here" in machine.run("echo still here")
    machine.halt()


# On 8 MB the general kernel now leaves some 175 pages free or pageable at the prompt: the 640 KB (160 pages)
# that the program wires would leave the page daemon short of its target of 42, and the wiring is refused.
def test_anonymous_pages_go_while_wired_file_pages_are_over_their_share(lab):
    machine = lab.boot(memory=10)
    machine.run("sysctl vm.anonmax=100")
    steps(machine, "add_partition", "anonymous_pages_go_while_wired_file_pages_are_over_their_share")
    machine.halt()


def test_mapped_stores_reach_the_disk(lab):
    machine = lab.boot(memory=8)
    steps(machine, "mapped_file_larger_than_memory")
    machine.cut_power()
    machine.close()
    assert machine.disks[0].read("/mapped") == pattern(10 * MEGABYTE, SEED)


# On 8 MB the general kernel, with all its drivers, now holds all but a few of the pages the churn and the
# races need, and without swap on the root disk they cannot finish: they run on 10 MB.
@pytest.mark.parametrize("program, board", zip(["churn", "races"], BOTH_PROCESSORS))
def test_seeded_use_under_pressure(lab, program, board):
    machine = lab.boot(lab.root_disk(root_options="rw,log"), board=board, memory=10)
    steps(machine, "add_partition")
    machine.inject_interrupts(SEED, 20000)
    machine.guest(f"uvm/{program}", SEED, 400, seconds=1500)
    machine.halt()
    machine.disks[0].check()


# On the smallest machine that holds it, the general kernel ends near the end of memory, and as it grows it
# leaves no room there even for the firmware's memory bitmap; 7 MB is the largest machine it must refuse. For
# the RAMDISK image 8 MB is both. The 3100 sizes memory by probing, the others from the bitmap. Once the general
# image with its symbols outgrows 6 MB, the firmware cannot load it there and the machine does not start at
# all; the smallest machine that holds it is then the 7 MB one.
@pytest.mark.parametrize(
    "kernel, megabytes, board",
    [
        ("GENERIC_USB", 6, "5000/200"),
        ("GENERIC_USB", 6, "3100"),
        ("GENERIC_USB", 7, "5000/200"),
        ("RAMDISK", 8, "5000/200"),
        ("RAMDISK", 8, "3100"),
    ],
)
def test_a_machine_too_small_refuses_to_start(lab, kernel, megabytes, board):
    try:
        machine = lab.power_on(
            kernel=kernel, board=board, memory=megabytes, **({"disks": []} if kernel == "RAMDISK" else {})
        )
    except SimulatorError as error:
        assert kernel == "GENERIC_USB" and megabytes < 7 and "does not fit in memory" in str(error), error
        return
    machine.expect(re.compile(rf"not enough memory: {megabytes * 1024} KB, at least \d+ KB needed"))
    machine.expect("halted.")
    assert machine.wait_exit() == "halted"

"""Locks under stress, the clocks of each board, and the security level."""

import calendar
import re

import pytest

from machine import BOTH_PROCESSORS

COUNTERS = {
    "3100": "clockinterrupt",
    "5000/200": "clockinterrupt",
    "5000/150": "mips3_cp0_counter",
    "5000/240": "turbochannel_counter",
}


def seconds(text):
    return calendar.timegm([int(field) for field in re.findall(r"\d+", text)[:6]])


@pytest.mark.parametrize("board", BOTH_PROCESSORS)
def test_locks_hold_wherever_an_interrupt_strikes(lab, board):
    machine = lab.boot(kernel="TEST", board=board)
    machine.inject_interrupts(seed=1, spacing=5000)
    machine.run("sysctl debug.run_test=counters_stay_exact_under_contention")


# A pipe's read and write stamp their times from the clock's snapshot; a tick between the two looks at its
# generation makes them read it again, which a tick every few hundred instructions makes common.
@pytest.mark.parametrize("board", BOTH_PROCESSORS)
def test_pipe_transfers_hold_wherever_an_interrupt_strikes(lab, board):
    machine = lab.boot(board=board)
    machine.inject_interrupts(seed=2, spacing=1000)
    machine.guest("fd/pipe_test", "a_megabyte_arrives_intact", "transfers_stamp_the_times")
    assert "load delay" not in machine.warnings


@pytest.mark.parametrize("board", COUNTERS)
def test_the_boards_counter_keeps_true_time(lab, board):
    machine = lab.boot(board=board)
    assert machine.sysctl("kern.timecounter.hardware") == COUNTERS[board]
    assert COUNTERS[board] in machine.sysctl("kern.timecounter.choice")
    start = machine.time
    machine.run("sleep 100")
    assert 100 <= machine.time - start < 101


@pytest.mark.parametrize("date", ["2027-03-01 00:00:10", "2028-02-29 12:00:00", "2029-12-31 23:00:00"])
def test_the_date_survives_a_reboot(lab, date):
    machine = lab.boot()
    machine.run(f"date @{seconds(date)}")
    machine.send("reboot\r")
    machine.expect("root on")
    machine.await_shell()
    assert 0 <= seconds(machine.run("date")) - seconds(date) < 60
    assert "WARNING: using" not in machine.log


def test_an_unbelievable_clock_gives_way_to_the_file_systems_time(lab):
    written = seconds("2010-06-01 00:00:00")
    disk = lab.root_disk(None, "--time", written)
    machine = lab.boot(disk)  # the chip knows no year, and so shows a date in 2010 or 2011
    assert "WARNING: using filesystem time" in machine.log
    assert "WARNING: CHECK AND RESET THE DATE!" in machine.log
    assert 0 <= seconds(machine.run("date")) - written < 60


def test_securelevel(lab):
    lab.boot(lab.root_disk(), lab.disk()).guest("sysctl/securelevel")

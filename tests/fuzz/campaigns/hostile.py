"""An unprivileged program's random calls, native, old and Ultrix, and random instruction words, on the test
image, which fills freed memory and new kernel stacks with a pattern that must never reach the program:
tests/guest/abuse/hostile.cpp and its Ultrix twin."""

import re

from campaign import campaign
from ecoff import ZMAGIC, ecoff_program
from machine import BOTH_PROCESSORS

CALLS = 100_000


@campaign(short=2, long=40)
def hostile_calls(lab, seed):
    twin = ecoff_program("abuse/hostile_ultrix", ZMAGIC, "ultrix_start")
    disk = lab.root_disk({"/tests/abuse/hostile-ultrix": (twin, 0o755)})
    machine = lab.boot(disk, board=BOTH_PROCESSORS[seed % 2], kernel="TEST")
    output = machine.guest("abuse/hostile", seed, CALLS, seconds=1800)
    crashed, nodes = map(int, re.search(r"(\d+) batches ended by a signal, (\d+) sysctl nodes", output).groups())
    least = machine.read_word(machine.symbol("kstack_least_free"))
    machine.halt()
    machine.disks[0].check()
    return {"calls": CALLS, "batches ended by a signal": crashed, "most sysctl nodes known": nodes,
            "least kernel stack left (bytes)": least}
